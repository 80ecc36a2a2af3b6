/*
 * Splits non-convex faces into convex pieces and rebuilds each mesh through MeshBuilder. For each
 * face, consecutive corners at equal positions are merged and the outline is projected onto the
 * plane of its two widest box axes. The outline is then made non-clockwise, handed to
 * optimalConvexPartition, and the pieces are mapped back to the face's own corners. Each piece, or
 * the face itself when any step fails, is appended by addConvexFace. That function also gathers
 * vertex-based normals and UVs in corner order, and these are set once every face is done.
 */
#include "rigged_geo/non_convex_faces.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "rigged_geo/convex_partition.h"

namespace rg {
namespace detail {
namespace {

struct Box {
    glm::vec3 lo;
    glm::vec3 hi;
};

// The face's outline in the plane of the two widest box axes, centred and scaled to the box.
std::vector<glm::dvec2> toPlaneFace(const Mesh::ConstFaceView& face, const std::vector<std::size_t>& corners,
                                    const std::vector<glm::vec3>& points, const Box& box) {
    // Centring and dividing by the diagonal puts every coordinate within half a unit of zero; the
    // caller has already rejected a zero or non-finite diagonal.
    const glm::vec3 centre = (box.lo + box.hi) * 0.5f;
    const glm::vec3 extent = box.hi - box.lo;
    const float scale = 1.0f / std::sqrt(extent.x * extent.x + extent.y * extent.y + extent.z * extent.z);
    std::vector<glm::dvec2> outline;
    outline.reserve(corners.size());
    for (std::size_t k : corners) {
        const glm::vec3 q = (points[face.begin()[k]] - centre) * scale;
        // Drops the axis of least extent, with ties dropping x before y: extent (4, 0, 2) keeps
        // (x, z), and extent (1, 1, 0) keeps (x, y).
        if (extent.x <= extent.y && extent.x <= extent.z) {
            outline.emplace_back(q.z, q.y);
        } else if (extent.y <= extent.z) {
            outline.emplace_back(q.x, q.z);
        } else {
            outline.emplace_back(q.x, q.y);
        }
    }
    return outline;
}

// Pieces of one face as corner lists; empty when the face stays whole.
std::vector<std::vector<std::size_t>> toConvexFaces(const Mesh::ConstFaceView& face,
                                                    const std::vector<std::size_t>& corners,
                                                    const std::vector<glm::vec3>& points) {
    Box box{points[face.begin()[corners[0]]], points[face.begin()[corners[0]]]};
    for (std::size_t k : corners) {
        box.lo = glm::min(box.lo, points[face.begin()[k]]);
        box.hi = glm::max(box.hi, points[face.begin()[k]]);
    }
    const glm::vec3 extent = box.hi - box.lo;
    // Also catches NaN and infinite corners, whose box has no usable size.
    const float halfDiagonal = 0.5f * std::sqrt(extent.x * extent.x + extent.y * extent.y + extent.z * extent.z);
    if (!(halfDiagonal > 0.0f) || !std::isfinite(halfDiagonal)) {
        return {};
    }
    std::vector<glm::dvec2> outline = toPlaneFace(face, corners, points, box);
    const PolygonOrientation orientation = polygonOrientation(outline);
    // An empty result tells the caller to keep the face whole; a failed partition below does the
    // same.
    if (orientation == PolygonOrientation::DEGENERATE) {
        return {};
    }
    // The partition is never given clockwise order, and reversed remembers the flip so the pieces
    // can be mapped back.
    const bool reversed = orientation == PolygonOrientation::CLOCKWISE;
    if (reversed) {
        std::reverse(outline.begin(), outline.end());
    }
    std::vector<std::vector<std::size_t>> pieces;
    if (!optimalConvexPartition(outline, pieces)) {
        return {};
    }
    const std::size_t n = corners.size();
    for (auto& piece : pieces) {
        for (auto& idx : piece) {
            // Piece indices are positions in outline. After a flip, position idx held original
            // position n - 1 - idx, so with n = 5, idx 0 maps to corners[4]. Reversing each piece
            // then restores the source winding.
            idx = corners[reversed ? n - 1 - idx : idx];
        }
        if (reversed) {
            std::reverse(piece.begin(), piece.end());
        }
    }
    return pieces;
}

// Vertex-based attributes are appended in corner order, so the new face's flat corner indices line
// up with the new arrays. Point indices are kept, so point-based attributes need no change.
void addConvexFace(const Mesh& mesh, std::size_t face, const std::vector<std::size_t>& corners,
                   std::vector<glm::vec3>& normals, std::vector<glm::vec2>& uvs, MeshBuilder& builder) {
    std::vector<std::uint32_t> indices;
    indices.reserve(corners.size());
    for (std::size_t k : corners) {
        if (mesh.normalsAttribute() == VERTEX_BASED) {
            normals.push_back(mesh.normal(face, k));
        }
        if (mesh.uvsAttribute() == VERTEX_BASED) {
            uvs.push_back(mesh.uv(face, k));
        }
        indices.push_back(mesh.facePoint(face, k));
    }
    builder.addFace(indices);
}

// Exact comparison in which NaN differs from everything, itself included.
bool samePoint(const glm::vec3& a, const glm::vec3& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

// Faces and vertex-based attributes are left out of the copy because both are rebuilt below.
Mesh transformNonConvexFaces(const Mesh& mesh) {
    MeshBuilder builder(mesh, MeshBuilder::COPY_POINTS | MeshBuilder::COPY_POINT_BASED_ATTRIBUTES);
    std::vector<glm::vec3> normals;
    std::vector<glm::vec2> uvs;
    const std::vector<glm::vec3>& points = mesh.points();
    std::vector<std::size_t> corners;
    for (std::size_t f = 0; f < mesh.facesCount(); ++f) {
        const Mesh::ConstFaceView face = mesh.face(f);
        const std::size_t n = static_cast<std::size_t>(face.size());
        corners.clear();
        // A corner naming a point the mesh lacks leaves the face exactly as it came.
        const bool indicesValid =
            std::all_of(face.begin(), face.end(), [&](std::uint32_t idx) { return idx < points.size(); });
        // Every corner is kept, repeats included, because their points cannot be read.
        if (!indicesValid) {
            for (std::size_t k = 0; k < n; ++k) corners.push_back(k);
        } else if (n > 0) {
            // A corner is kept only when its position differs from the last kept one: positions A
            // A B C C A keep corners 0, 2, 3 and 5, and the final A is then dropped. Equality is
            // by coordinates, so distinct indices at one position merge, while NaN corners never
            // merge.
            corners.push_back(0);
            for (std::size_t j = 1; j < n; ++j) {
                if (!samePoint(points[face.begin()[j]], points[face.begin()[corners.back()]])) {
                    corners.push_back(j);
                }
            }
            // When every corner sits at one non-NaN position, only corner 0 is kept, and this
            // removes it, so the face is appended with no corners.
            if (samePoint(points[face.begin()[corners.front()]], points[face.begin()[corners.back()]])) {
                corners.pop_back();
            }
        }
        // Faces of three or fewer kept corners are appended as they are.
        if (indicesValid && corners.size() >= 4) {
            const auto pieces = toConvexFaces(face, corners, points);
            if (!pieces.empty()) {
                for (const auto& piece : pieces) {
                    addConvexFace(mesh, f, piece, normals, uvs, builder);
                }
                continue;
            }
        }
        addConvexFace(mesh, f, corners, normals, uvs, builder);
    }
    // Point-based attributes already came over with the builder's copy, and a NOT_PRESENTED kind
    // stays unset.
    if (mesh.normalsAttribute() == VERTEX_BASED) {
        builder.setNormalsAttribute(VERTEX_BASED, normals);
    }
    if (mesh.uvsAttribute() == VERTEX_BASED) {
        builder.setUvsAttribute(VERTEX_BASED, uvs);
    }
    return builder.mesh();
}

}  // namespace

Geo transformNonConvexFaces(const Geo& geo) {
    Geo result;
    for (auto it = geo.mBegin(); it != geo.mEnd(); ++it) {
        result.addMesh(transformNonConvexFaces(*it));
    }
    return result;
}

}  // namespace detail
}  // namespace rg
