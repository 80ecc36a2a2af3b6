/*
 * Implements MeshMask, a per-face boolean selection of mesh 0. The constructors build the flag
 * vector from a face count, a list of face indices or given flags. The compound operators combine
 * two equal-sized masks face by face, and the binary operators apply them to a copy. apply
 * rebuilds the geometry from the flagged faces only.
 */
#include "face_core/geo/mesh_mask.h"

#include <algorithm>
#include <utility>

#include "face_core/model/h_model_exception.h"

namespace mw::geo {

MeshMask::MeshMask(std::size_t facesCount) : MeshMask("unnamed", facesCount) {}

MeshMask::MeshMask(std::string name, std::size_t facesCount) : name(std::move(name)), flags(facesCount, false) {}

MeshMask::MeshMask(std::string name, std::size_t facesCount, const std::vector<std::size_t>& faceIndices)
    : MeshMask(std::move(name), facesCount) {
    // A duplicate index just sets the same flag again.
    for (const std::size_t face : faceIndices) {
        if (face >= facesCount) {
            throw HModelException("mask face index out of range");
        }
        flags[face] = true;
    }
}

MeshMask::MeshMask(std::string name, std::vector<bool> flags) : name(std::move(name)), flags(std::move(flags)) {}

MeshMask& MeshMask::operator|=(const MeshMask& other) {
    if (other.flags.size() != flags.size()) {
        throw HModelException("masks of different face counts");
    }
    for (std::size_t i = 0; i < flags.size(); ++i) {
        flags[i] = flags[i] || other.flags[i];
    }
    return *this;
}

MeshMask& MeshMask::operator&=(const MeshMask& other) {
    if (other.flags.size() != flags.size()) {
        throw HModelException("masks of different face counts");
    }
    for (std::size_t i = 0; i < flags.size(); ++i) {
        flags[i] = flags[i] && other.flags[i];
    }
    return *this;
}

MeshMask operator|(const MeshMask& a, const MeshMask& b) {
    MeshMask result = a;
    result |= b;
    return result;
}

MeshMask operator&(const MeshMask& a, const MeshMask& b) {
    MeshMask result = a;
    result &= b;
    return result;
}

// Both the name and every flag must match, so masks that differ only by name compare unequal.
bool operator==(const MeshMask& a, const MeshMask& b) { return a.name == b.name && a.flags == b.flags; }

void MeshMask::apply(rg::Geo& geo) const {
    // With no false flag, an empty mask included, geo is left as it is and the size check below is
    // not reached.
    if (std::find(flags.begin(), flags.end(), false) == flags.end()) {
        return;
    }
    const rg::Mesh& source = geo.mesh(0);
    if (flags.size() < source.facesCount()) {
        throw HModelException("mask has fewer faces than the geometry");
    }
    // Point-based attributes have one entry per point, and every point is kept, so they are copied
    // whole. Vertex-based ones hold one entry per face corner and are gathered below only for kept
    // faces.
    const rg::AttributeType normalsKind = source.normalsAttribute();
    const rg::AttributeType uvsKind = source.uvsAttribute();
    std::vector<glm::vec3> normals;
    std::vector<glm::vec2> uvs;
    if (normalsKind == rg::POINT_BASED) {
        normals = source.normals();
    }
    if (uvsKind == rg::POINT_BASED) {
        uvs = source.uvs();
    }

    rg::MeshBuilder builder;
    // Every point of geo is copied unfiltered, so the kept faces' point indices need no remapping.
    for (auto it = geo.pBegin(); it != geo.pEnd(); ++it) {
        builder.addPoint(*it);
    }
    for (std::size_t f = 0; f < source.facesCount(); ++f) {
        if (!flags[f]) {
            continue;
        }
        builder.addFace(source.face(f));
        // Corner attributes are appended face by face, corner by corner, in the same order the
        // builder receives faces, so they stay aligned with the new faces.
        const std::size_t corners = source.face(f).size();
        for (std::size_t k = 0; k < corners; ++k) {
            const std::size_t v = source.flatVertexIdx(f, k);
            if (normalsKind == rg::VERTEX_BASED) {
                normals.push_back(source.normal(v));
            }
            if (uvsKind == rg::VERTEX_BASED) {
                uvs.push_back(source.uv(v));
            }
        }
    }
    builder.setNormalsAttribute(normalsKind, normals);
    builder.setUvsAttribute(uvsKind, uvs);
    rg::Geo result;
    result.addMesh(builder.mesh());
    // The result holds a single mesh; other meshes of geo survive only through their points.
    geo = std::move(result);
}

}  // namespace mw::geo
