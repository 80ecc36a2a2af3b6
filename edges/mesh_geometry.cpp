/*
 * Turns a geometry into one flat, welded vertex and face list and derives what each view needs
 * from it. flattenGeo copies points and faces with geometry-wide indices. joinVertices then welds
 * close vertices and cleans and deduplicates the faces, and it must run before triangulateFaces,
 * buildFacePlanes and buildEdgeInfos, which index its output by face position. Per view,
 * detectTypesOfFaces reads the image positions from doProjection through the representative
 * triangles, while detectTypesOfUnknownFaces decides listed faces from their planes.
 */
#include "edges/mesh_geometry.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <glm/geometric.hpp>

#include "rigged_geo/geo.h"

namespace edges::detail {

namespace {

// Larger than any vertex index, so joinVertices's bound check catches a corner marked with it; in
// the replacement map it means a vertex not yet welded.
constexpr std::uint32_t NO_REPLACEMENT = std::numeric_limits<std::uint32_t>::max();

FacesWithIds buildFaces(const rg::Geo& geo) {
    FacesWithIds faces;
    faces.reserve(geo.facesCount());
    for (std::size_t m = 0; m < geo.meshesCount(); ++m) {
        const rg::Mesh& mesh = geo.mesh(m);
        // Points of mesh m follow those of the meshes before it, so local index i becomes
        // pointBase + i; face ids are offset the same way by faceBase.
        const auto pointBase = static_cast<std::uint32_t>(geo.cumulativePointsCount(m));
        const std::uint64_t faceBase = geo.cumulativeFacesCount(m);
        for (std::size_t f = 0; f < mesh.facesCount(); ++f) {
            FaceIndices indices;
            for (const std::uint32_t i : mesh.face(f)) {
                // A corner naming no point of its mesh is marked, so that welding drops the face.
                indices.push_back(i < mesh.pointsCount() ? pointBase + i : NO_REPLACEMENT);
            }
            faces.emplace_back(std::move(indices), faceBase + f);
        }
    }
    return faces;
}

// NaN keys sort last, so the order stays strict and weak whatever the vertices hold.
bool keyLess(float a, float b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

// (count of representatives, replacement of every vertex).
std::pair<std::size_t, std::vector<std::uint32_t>> buildEqualVertexReplacements(const std::vector<glm::vec3>& vertices,
                                                                                float tolerance) {
    // Keys are projections onto the unit PLANE_NORMAL, so vertices within distance tolerance
    // differ in key by at most tolerance; only the key window around each vertex needs the full
    // distance test.
    const std::size_t n = vertices.size();
    std::vector<std::pair<float, std::uint32_t>> sorted(n);
    for (std::size_t i = 0; i < n; ++i) {
        sorted[i] = {glm::dot(vertices[i], PLANE_NORMAL), static_cast<std::uint32_t>(i)};
    }
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        if (keyLess(a.first, b.first)) return true;
        if (keyLess(b.first, a.first)) return false;
        return a.second < b.second;
    });

    std::vector<std::uint32_t> replacement(n, NO_REPLACEMENT);
    std::size_t count = 0;
    const float toleranceSq = tolerance * tolerance;
    // [low, high] spans the sorted positions whose keys lie within tolerance of the current key;
    // both ends only move forward as keys grow.
    std::size_t low = 0, high = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const float k = sorted[i].first;
        if (std::isnan(k)) {
            // Welds with nothing; an empty window keeps a run of such vertices linear.
            low = high = i;
        } else {
            while (low < i && std::fabs(sorted[low].first - k) >= tolerance) ++low;
            if (high < i) high = i;
            while (high + 1 < n && std::fabs(sorted[high + 1].first - k) < tolerance) ++high;
        }

        const std::uint32_t v = sorted[i].second;
        // Vertices already welded are skipped, so welding never chains: with tolerance 0.01, A at
        // key 0.000, B at 0.005 (0.008 from A) and C at 0.012 (0.009 from B, 0.015 from A), B
        // joins A and C becomes its own representative.
        if (replacement[v] != NO_REPLACEMENT) continue;
        ++count;
        // Set explicitly: a vertex with a NaN coordinate is at no distance from itself.
        replacement[v] = v;
        const glm::vec3& p = vertices[v];
        for (std::size_t j = low; j <= high; ++j) {
            const std::uint32_t w = sorted[j].second;
            if (replacement[w] != NO_REPLACEMENT) continue;
            const glm::vec3 d = vertices[w] - p;
            if (glm::dot(d, d) <= toleranceSq) replacement[w] = v;
        }
    }
    return {count, std::move(replacement)};
}

// (kept vertices in ascending input index, input-to-new index map).
std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>> buildJoiningMaps(
    const std::vector<glm::vec3>& vertices, float tolerance) {
    auto [count, replacement] = buildEqualVertexReplacements(vertices, tolerance);
    std::vector<std::uint32_t> kept;
    kept.reserve(count);
    std::vector<std::uint32_t> newIndex(vertices.size(), 0);
    // Representatives are the vertices replaced by themselves, numbered in input order. Example:
    // replacement {0, 0, 2, 2, 4} gives kept {0, 2, 4} and, after the second pass, newIndex {0, 0,
    // 1, 1, 2}.
    for (std::size_t i = 0; i < vertices.size(); ++i) {
        if (replacement[i] == i) {
            newIndex[i] = static_cast<std::uint32_t>(kept.size());
            kept.push_back(static_cast<std::uint32_t>(i));
        }
    }
    // A replacement is always a representative with a smaller key, so its new index is set by now.
    for (std::size_t i = 0; i < vertices.size(); ++i) {
        newIndex[i] = newIndex[replacement[i]];
    }
    return {std::move(kept), std::move(newIndex)};
}

// Compares index lists alone, for std::unique: after sorting, equal lists sit together in
// ascending id, so the face kept is the one with the smallest id.
bool compareFacesOnly(const FaceWithId& a, const FaceWithId& b) { return a.first == b.first; }

// Consecutive repeats and a closing repeat of the first index go; false when fewer than three remain.
bool cleanFace(FaceIndices& face) {
    if (face.empty()) return false;
    std::size_t taken = 1;
    // Compacts in place against the last index kept. Example: {5, 5, 7, 9, 5} becomes {5, 7, 9,
    // 5}, the closing 5 repeats the first and goes, leaving {5, 7, 9} and true; {5, 5, 5} leaves
    // {5} and false.
    for (std::size_t j = 1; j < face.size(); ++j) {
        if (face[j] != face[taken - 1]) face[taken++] = face[j];
    }
    if (taken > 1 && face[taken - 1] == face[0]) --taken;
    face.resize(taken);
    return taken >= 3;
}

glm::vec3 triangleNormal(const std::vector<glm::vec3>& vertices, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    const glm::vec3& pa = vertices[a];
    return glm::normalize(glm::cross(vertices[b] - pa, vertices[c] - pa));
}

glm::uvec3 representativeTriangle(const FaceIndices& face) {
    const std::size_t n = face.size();
    if (n == 0) return glm::uvec3(0u);
    // Spreads three corners over the polygon: n = 3 gives (0, 1, 2), n = 4 gives (0, 1, 3), n = 6
    // gives (0, 2, 4). Below 3, k is 0 and the last corner drops to n - 1, keeping it in range: n
    // = 2 gives (0, 0, 1).
    const std::size_t k = n / 3;
    return glm::uvec3(face[0], face[k], face[n - k - (k == 0 ? 1 : 0)]);
}

glm::vec3 calcNormal(const FaceIndices& face, const std::vector<glm::vec3>& vertices) {
    const glm::uvec3 t = representativeTriangle(face);
    return triangleNormal(vertices, t.x, t.y, t.z);
}

glm::vec2 project(const glm::vec3& p, const glm::mat4& m) {
    const glm::vec4 q = m * glm::vec4(p, 1.0f);
    return glm::vec2(q.x / q.w, q.y / q.w);
}

}  // namespace

void flattenGeo(const rg::Geo& geo, std::vector<glm::vec3>& vertices, FacesWithIds& faces) {
    vertices.assign(geo.pBegin(), geo.pEnd());
    faces = buildFaces(geo);
}

void joinVertices(float tolerance, std::vector<glm::vec3>& vertices, FacesWithIds& faces) {
    // Taken before vertices shrinks: corners are checked against the count they were written for,
    // which also catches NO_REPLACEMENT marks.
    const std::size_t originalCount = vertices.size();
    auto [kept, newIndex] = buildJoiningMaps(vertices, tolerance);

    std::vector<glm::vec3> compacted;
    compacted.reserve(kept.size());
    for (const std::uint32_t i : kept) compacted.push_back(vertices[i]);
    vertices.swap(compacted);
    vertices.shrink_to_fit();

    FacesWithIds cleaned;
    cleaned.reserve(faces.size());
    for (FaceWithId& face : faces) {
        bool valid = true;
        for (std::uint32_t& i : face.first) {
            if (i >= originalCount) {
                valid = false;
                break;
            }
            i = newIndex[i];
        }
        if (!valid || !cleanFace(face.first)) continue;
        // Rotating to the smallest index makes one cycle entered at different corners compare
        // equal: {7, 3, 5} and {5, 7, 3} both become {3, 5, 7}. Reversed winding stays different.
        const auto smallest = std::min_element(face.first.begin(), face.first.end());
        std::rotate(face.first.begin(), smallest, face.first.end());
        cleaned.push_back(std::move(face));
    }
    std::sort(cleaned.begin(), cleaned.end(), [](const FaceWithId& a, const FaceWithId& b) {
        if (a.first != b.first) return a.first < b.first;
        return a.second < b.second;
    });
    cleaned.erase(std::unique(cleaned.begin(), cleaned.end(), compareFacesOnly), cleaned.end());
    faces.swap(cleaned);
}

std::vector<glm::uvec3> triangulateFaces(const Faces& faces) {
    std::vector<glm::uvec3> triangles;
    triangles.reserve(faces.size());
    for (const FaceIndices& face : faces) triangles.push_back(representativeTriangle(face));
    return triangles;
}

std::vector<math::Plane> buildFacePlanes(const std::vector<glm::vec3>& vertices,
                                         const std::vector<glm::uvec3>& triangles) {
    std::vector<math::Plane> planes;
    planes.reserve(triangles.size());
    for (const glm::uvec3& t : triangles) {
        // The first corner lies on the plane. With a NaN normal, the dot test in
        // detectTypesOfUnknownFaces fails and the face counts as back.
        planes.push_back({vertices[t.x], triangleNormal(vertices, t.x, t.y, t.z)});
    }
    return planes;
}

std::vector<EdgeInfo> buildEdgeInfos(const std::vector<glm::vec3>& vertices, const Faces& faces) {
    // Every face side as (smaller vertex, larger vertex, face), sorted: the users of an edge then lie
    // side by side in face order. Sorting one flat list costs a fraction of a tree of edges.
    struct Side {
        std::uint32_t a;
        std::uint32_t b;
        std::uint32_t face;
        bool operator<(const Side& o) const {
            if (a != o.a) return a < o.a;
            if (b != o.b) return b < o.b;
            return face < o.face;
        }
    };
    std::size_t count = 0;
    for (const FaceIndices& face : faces) count += face.size();
    std::vector<Side> sides;
    sides.reserve(count);
    for (std::uint32_t f = 0; f < faces.size(); ++f) {
        const FaceIndices& face = faces[f];
        const std::size_t n = face.size();
        for (std::size_t j = 0; j < n; ++j) {
            // The last side closes the polygon, and ordering the pair gives both windings one key.
            // Example: faces 0 {0, 1, 2} and 1 {0, 2, 3} both give side (0, 2), so (0, 2, 0) and
            // (0, 2, 1) sit together and make one edge.
            const std::uint32_t a = face[j], b = face[(j + 1) % n];
            sides.push_back({std::min(a, b), std::max(a, b), f});
        }
    }
    std::sort(sides.begin(), sides.end());
    // Only edges with exactly two users (a face may use one edge twice) are kept.
    std::vector<EdgeInfo> infos;
    for (std::size_t i = 0; i < sides.size();) {
        std::size_t j = i + 1;
        while (j < sides.size() && sides[j].a == sides[i].a && sides[j].b == sides[i].b) ++j;
        // Boundary edges (one user) and edges with three or more users are dropped. Sides sort by
        // face last, so face0 is never greater than face1.
        if (j - i == 2) infos.push_back({sides[i].a, sides[i].b, sides[i].face, sides[i + 1].face, false});
        i = j;
    }
    detectSharpEdges(vertices, faces, infos);
    return infos;
}

void detectSharpEdges(const std::vector<glm::vec3>& vertices, const Faces& faces, std::vector<EdgeInfo>& edges) {
    const float pi = 3.14159265358979f;
    for (EdgeInfo& e : edges) {
        const glm::vec3 n0 = calcNormal(faces[e.face0], vertices);
        const glm::vec3 n1 = calcNormal(faces[e.face1], vertices);
        // Rounding can push the dot of nearly opposite normals past -1; acos would give NaN there.
        const float d = glm::dot(n0, n1);
        const float angle = std::isnan(d) ? d : std::acos(std::clamp(d, -1.0f, 1.0f));
        // pi - angle is the crease angle. Coplanar faces (d = 1) give pi and are not sharp.
        // Normals 135 degrees apart (d about -0.707) give about pi / 4, the bound. Faces folded
        // flat back (d = -1) give 0 and are sharp. A NaN angle makes the test false.
        e.isSharp = pi - angle <= maxSharpAngle;
    }
}

void doProjection(const std::vector<glm::vec3>& vertices, const glm::mat4& m, std::vector<glm::vec2>& projected) {
    projected.resize(vertices.size(), glm::vec2(0.0f));
    for (std::size_t i = 0; i < vertices.size(); ++i) projected[i] = project(vertices[i], m);
}

namespace {

template <typename Indices>
void projectListed(const std::vector<glm::vec3>& vertices, const Indices& indices, const glm::mat4& m,
                   std::vector<glm::vec2>& projected) {
    // Unlisted vertices keep what earlier projections left, or zero where the vector just grew;
    // every listed index must be below the vertex count.
    projected.resize(vertices.size(), glm::vec2(0.0f));
    for (const std::uint32_t i : indices) projected[i] = project(vertices[i], m);
}

template <typename Indices>
void decideListed(const std::vector<math::Plane>& planes, const glm::vec3& viewPoint, const Indices& faces,
                  std::vector<std::uint8_t>& types) {
    for (const std::uint32_t f : faces) {
        const math::Plane& plane = planes[f];
        // The known bits are set even when the plane test fails or is NaN; the face is then back.
        std::uint8_t bits = FACE_TYPE_KNOWN_MASK;
        if (glm::dot(plane.normal, viewPoint - plane.point) > 0.0f) bits |= FACE_TYPE_FRONT_BIT;
        // OR, not assignment: a hidden or front bit already set stays. types is not resized here.
        types[f] |= bits;
    }
}

}  // namespace

void doProjection(const std::vector<glm::vec3>& vertices, const std::vector<std::uint32_t>& indices, const glm::mat4& m,
                  std::vector<glm::vec2>& projected) {
    projectListed(vertices, indices, m, projected);
}

void doProjection(const std::vector<glm::vec3>& vertices, const IndexSet& indices, const glm::mat4& m,
                  std::vector<glm::vec2>& projected) {
    projectListed(vertices, indices, m, projected);
}

void detectTypesOfFaces(const std::vector<glm::uvec3>& triangles, const std::vector<glm::vec2>& projected,
                        std::vector<std::uint8_t>& types) {
    types.resize(triangles.size(), 0);
    for (std::size_t f = 0; f < triangles.size(); ++f) {
        const glm::uvec3& t = triangles[f];
        const glm::vec2 ab = projected[t.y] - projected[t.x];
        const glm::vec2 ac = projected[t.z] - projected[t.x];
        // The z of the 2D cross product of the triangle's sides. Example: a (0, 0), b (1, 0), c
        // (0, 1) gives s = 1 and FRONT; collinear corners give 0 and BACK; a NaN s fails the test
        // and gives FRONT.
        const float s = ab.x * ac.y - ab.y * ac.x;
        // Assignment, so any hidden bit set before is lost; hidden bits have to be ORed in after
        // this call.
        types[f] = s <= 0.0f ? FACE_TYPE_BACK : FACE_TYPE_FRONT;
    }
}

void detectTypesOfUnknownFaces(const std::vector<math::Plane>& planes, const glm::vec3& viewPoint,
                               const std::vector<std::uint32_t>& faces, std::vector<std::uint8_t>& types) {
    decideListed(planes, viewPoint, faces, types);
}

void detectTypesOfUnknownFaces(const std::vector<math::Plane>& planes, const glm::vec3& viewPoint,
                               const IndexSet& faces, std::vector<std::uint8_t>& types) {
    decideListed(planes, viewPoint, faces, types);
}

}  // namespace edges::detail
