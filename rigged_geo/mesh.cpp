/*
 * Implements the Mesh and MeshBuilder members. A face is the run of m_facePoints that starts at
 * its m_faceOffsets entry and ends at the next entry, or at the array's end for the last face.
 * faceBounds finds that run, and every face view and corner view is built on it. Per-corner
 * normals and UVs are reached through attributeIndex, move and copy assignment go through swap,
 * and mesh() moves out the builder's private Mesh.
 */
#include "rigged_geo/mesh.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "math/geometry.h"

namespace rg {

namespace {

// Attribute kinds outside the enumeration, or a lookup through NOT_PRESENTED, are programming errors.
[[noreturn]] void badAttributeKind() { std::terminate(); }

// Accepts all three enumerators, NOT_PRESENTED included, because the builder may clear an
// attribute; any other value terminates.
void checkAttributeKind(AttributeType kind) {
    if (kind != POINT_BASED && kind != VERTEX_BASED && kind != NOT_PRESENTED) {
        badAttributeKind();
    }
}

// Maps the flat corner index v to an index into the attribute array. With facePoints {4, 7, 2} and
// v = 1, POINT_BASED gives 7 and VERTEX_BASED gives 1. Neither result is bounds-checked.
std::size_t attributeIndex(AttributeType kind, const std::vector<std::uint32_t>& facePoints, std::size_t v) {
    switch (kind) {
        case POINT_BASED:
            return facePoints[v];
        case VERTEX_BASED:
            return v;
        default:
            badAttributeKind();
    }
}

// Compares component by component with ==, where T::length() is the glm vector's component count;
// the sizes must match first.
template <typename T>
bool exactlyEqual(const std::vector<T>& a, const std::vector<T>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        for (int c = 0; c < T::length(); ++c) {
            if (!(a[i][c] == b[i][c])) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

Mesh::Mesh(Mesh&& other) noexcept { swap(*this, other); }

// Other receives this mesh's former contents rather than an empty mesh.
Mesh& Mesh::operator=(Mesh&& other) noexcept {
    swap(*this, other);
    return *this;
}

// The copy is made before anything changes, so a throwing copy leaves *this as it was and
// self-assignment works.
Mesh& Mesh::operator=(const Mesh& other) {
    Mesh copy(other);
    swap(*this, copy);
    return *this;
}

const glm::vec3& Mesh::vertexNormal(std::size_t v) const {
    return m_normals[attributeIndex(m_normalsAttribute, m_facePoints, v)];
}

glm::vec3& Mesh::vertexNormal(std::size_t v) { return m_normals[attributeIndex(m_normalsAttribute, m_facePoints, v)]; }

const glm::vec2& Mesh::vertexUv(std::size_t v) const { return m_uvs[attributeIndex(m_uvsAttribute, m_facePoints, v)]; }

glm::vec2& Mesh::vertexUv(std::size_t v) { return m_uvs[attributeIndex(m_uvsAttribute, m_facePoints, v)]; }

// Returns [first, last) in m_facePoints. With offsets {0, 3, 7} and 10 indices, the second offset
// gives {3, 7} and the last gives {7, 10}. The end iterator gives an empty range at the array's
// end.
std::pair<std::size_t, std::size_t> Mesh::faceBounds(OffsetIt offsetIt) const {
    if (offsetIt == m_faceOffsets.cend()) {
        return {m_facePoints.size(), m_facePoints.size()};
    }
    const OffsetIt next = offsetIt + 1;
    return {*offsetIt, next == m_faceOffsets.cend() ? m_facePoints.size() : *next};
}

Mesh::ConstFaceView Mesh::getFaceView(OffsetIt offsetIt) const {
    const auto [first, last] = faceBounds(offsetIt);
    return {m_facePoints.cbegin() + first, m_facePoints.cbegin() + last};
}

Mesh::FaceView Mesh::getFaceView(OffsetIt offsetIt) {
    const auto [first, last] = faceBounds(offsetIt);
    return {m_facePoints.begin() + first, m_facePoints.begin() + last};
}

// v is the corner's position in m_facePoints, which VERTEX_BASED attributes index directly; the
// point pointer uses the stored index unchecked.
Mesh::ConstFaceVertex Mesh::faceVertex(ConstIndexIt it) const {
    ConstFaceVertex vertex;
    if (it == m_facePoints.cend()) {
        return vertex;
    }
    const std::size_t v = flatVertexIdx(it);
    vertex.point = &m_points[*it];
    if (m_normalsAttribute != NOT_PRESENTED) {
        vertex.normal = &vertexNormal(v);
    }
    if (m_uvsAttribute != NOT_PRESENTED) {
        vertex.uv = &vertexUv(v);
    }
    return vertex;
}

// Reuses the const lookup; the pointers address this mesh's own non-const vectors.
Mesh::FaceVertex Mesh::faceVertex(IndexIt it) {
    const ConstFaceVertex c = static_cast<const Mesh&>(*this).faceVertex(ConstIndexIt(it));
    return {const_cast<glm::vec3*>(c.point), const_cast<glm::vec3*>(c.normal), const_cast<glm::vec2*>(c.uv)};
}

// Each iterator keeps this mesh, so every step calls faceVertex again. The last face's end
// iterator sits at m_facePoints.cend(), where faceVertex returns null pointers.
Mesh::ConstFaceVerticesView Mesh::getFaceVerticesView(OffsetIt offsetIt) const {
    const ConstFaceView view = getFaceView(offsetIt);
    return {ConstVerticesIt(view.begin(), this), ConstVerticesIt(view.end(), this)};
}

Mesh::FaceVerticesView Mesh::getFaceVerticesView(OffsetIt offsetIt) {
    const FaceView view = getFaceView(offsetIt);
    return {VerticesIt(view.begin(), this), VerticesIt(view.end(), this)};
}

// Must exchange every data member; a member left out would not travel with move construction or
// move assignment.
void swap(Mesh& a, Mesh& b) noexcept {
    using std::swap;
    swap(a.m_points, b.m_points);
    swap(a.m_facePoints, b.m_facePoints);
    swap(a.m_faceOffsets, b.m_faceOffsets);
    swap(a.m_normals, b.m_normals);
    swap(a.m_normalsAttribute, b.m_normalsAttribute);
    swap(a.m_uvs, b.m_uvs);
    swap(a.m_uvsAttribute, b.m_uvsAttribute);
}

// Faces are compared index by index through their views. Normals and UVs are compared as whole
// arrays even when their kind is NOT_PRESENTED, so arrays left behind by
// setNormalsAttribute(NOT_PRESENTED, ...) still make two meshes differ.
bool operator==(const Mesh& a, const Mesh& b) {
    if (!exactlyEqual(a.points(), b.points())) {
        return false;
    }
    if (a.facesCount() != b.facesCount()) {
        return false;
    }
    for (std::size_t f = 0; f < a.facesCount(); ++f) {
        const Mesh::ConstFaceView fa = a.face(f);
        const Mesh::ConstFaceView fb = b.face(f);
        if (fa.size() != fb.size() || !std::equal(fa.begin(), fa.end(), fb.begin())) {
            return false;
        }
    }
    if (a.normalsAttribute() != b.normalsAttribute() || !exactlyEqual(a.normals(), b.normals())) {
        return false;
    }
    return a.uvsAttribute() == b.uvsAttribute() && exactlyEqual(a.uvs(), b.uvs());
}

bool operator!=(const Mesh& a, const Mesh& b) { return !(a == b); }

void transformInPlace(Mesh& mesh, const glm::mat4& m) {
    const bool affine = math::detail::noProjectionTransformation(m);
    for (glm::vec3& p : mesh.m_points) {
        const glm::vec4 q = m * glm::vec4(p, 1.0f);
        p = affine ? glm::vec3(q) : glm::vec3(q) / q.w;
    }
    // glm::mat3(m) is the upper-left 3x3 block, so translation never reaches normals; every normal
    // is transformed whatever the kind.
    const glm::mat3 linear(m);
    for (glm::vec3& n : mesh.m_normals) {
        n = linear * n;
    }
}

MeshBuilder::MeshBuilder(const Mesh& source, std::size_t flags) {
    checkAttributeKind(source.m_normalsAttribute);
    checkAttributeKind(source.m_uvsAttribute);
    if (flags & COPY_POINTS) {
        m_mesh.m_points = source.m_points;
    }
    if (flags & COPY_FACES) {
        // Same result as adding the faces one by one, without the per-face growth.
        m_mesh.m_facePoints = source.m_facePoints;
        m_mesh.m_faceOffsets = source.m_faceOffsets;
    }
    // An attribute is copied only when the flag for its own kind is set. For example,
    // COPY_POINT_BASED_ATTRIBUTES (0xc) on a source with vertex-based normals and point-based UVs
    // copies only the UVs and leaves the normals NOT_PRESENTED.
    if (((flags & COPY_POINT_BASED_NORMALS) && source.m_normalsAttribute == POINT_BASED) ||
        ((flags & COPY_VERTEX_BASED_NORMALS) && source.m_normalsAttribute == VERTEX_BASED)) {
        m_mesh.m_normals = source.m_normals;
        m_mesh.m_normalsAttribute = source.m_normalsAttribute;
    }
    if (((flags & COPY_POINT_BASED_UVS) && source.m_uvsAttribute == POINT_BASED) ||
        ((flags & COPY_VERTEX_BASED_UVS) && source.m_uvsAttribute == VERTEX_BASED)) {
        m_mesh.m_uvs = source.m_uvs;
        m_mesh.m_uvsAttribute = source.m_uvsAttribute;
    }
}

// The array is copied as given; its size is not checked against the points or corners.
MeshBuilder& MeshBuilder::setNormalsAttribute(AttributeType kind, const std::vector<glm::vec3>& normals) {
    checkAttributeKind(kind);
    if (kind != NOT_PRESENTED) {
        m_mesh.m_normals = normals;
    }
    m_mesh.m_normalsAttribute = kind;
    return *this;
}

MeshBuilder& MeshBuilder::setUvsAttribute(AttributeType kind, const std::vector<glm::vec2>& uvs) {
    checkAttributeKind(kind);
    if (kind != NOT_PRESENTED) {
        m_mesh.m_uvs = uvs;
    }
    m_mesh.m_uvsAttribute = kind;
    return *this;
}

// Mesh's move constructor swaps with a default mesh, which is what leaves m_mesh empty.
Mesh MeshBuilder::mesh() {
    Mesh result(std::move(m_mesh));
    return result;
}

}  // namespace rg
