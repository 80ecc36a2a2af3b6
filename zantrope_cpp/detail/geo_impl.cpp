/*
 * Provides index-checked access to a mesh, validated mesh building, conversions between API and
 * core geometry types, and two projection helpers. Every MeshImpl accessor checks its indices and
 * throws InvalidArgumentException on any out-of-range value. Per-corner uv and normal access first
 * resolves face f, corner k to a position in the flat corner list, then maps that position to an
 * attribute index according to the attribute type. MeshBuilderImpl rejects bad point indices as
 * each face is added, and checks attribute list sizes only when mesh() is called, after which it
 * starts over empty.
 */
#include "zantrope_cpp/detail/geo_impl.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include <glm/common.hpp>

#include "geo_processing/placement.h"
#include "zantrope_cpp/exceptions.h"

namespace zp::detail {

namespace {

// Being noreturn lets callers rely on control never passing the failed check.
[[noreturn]] void throwIndex(const char* what, std::size_t index, std::size_t count) {
    throw InvalidArgumentException(std::string(what) + " " + std::to_string(index) + " is out of range (" +
                                   std::to_string(count) + " in all)");
}

// The valid range is 0 to count - 1. With count 5, index 5 throws, and with count 0 every index
// throws.
void checkIndex(const char* what, std::size_t index, std::size_t count) {
    if (index >= count) {
        throwIndex(what, index, count);
    }
}

// An absent attribute passes with any count. For example, two triangles have 6 corners, so a
// VERTEX_BASED list must hold exactly 6 entries, while a POINT_BASED list must match the point
// count.
void checkAttributeSize(const char* what, AttributeType type, std::size_t count, std::size_t points,
                        std::size_t corners) {
    if (type == POINT_BASED && count != points) {
        throw InvalidArgumentException(std::string(what) + ": " + std::to_string(count) + " per-point entries for " +
                                       std::to_string(points) + " points");
    }
    if (type == VERTEX_BASED && count != corners) {
        throw InvalidArgumentException(std::string(what) + ": " + std::to_string(count) + " per-corner entries for " +
                                       std::to_string(corners) + " face corners");
    }
}

}  // namespace

AttributeType MeshImpl::uvsAttribute() const { return convertAttributeType(m_mesh.uvsAttribute()); }

AttributeType MeshImpl::normalsAttribute() const { return convertAttributeType(m_mesh.normalsAttribute()); }

// The face index is checked before face(f) reads the mesh.
std::size_t MeshImpl::faceSize(std::size_t f) const {
    checkIndex("face", f, m_mesh.facesCount());
    return m_mesh.face(f).size();
}

std::size_t MeshImpl::corner(std::size_t f, std::size_t k) const {
    // faceSize checks f, and this line then checks k against that face's size.
    checkIndex("corner", k, faceSize(f));
    return m_mesh.flatVertexIdx(f, k);
}

// With POINT_BASED attributes, the corner's point index is the attribute index; with VERTEX_BASED,
// the flat corner position is. For two triangles, f=1, k=2 gives flat position 5. A point-based
// lookup then reads facePoints()[5], and the result is still checked against count.
std::size_t MeshImpl::attributeIndex(rg::AttributeType type, std::size_t count, std::size_t f, std::size_t k,
                                     const char* what) const {
    const std::size_t flat = corner(f, k);
    std::size_t index = 0;
    switch (type) {
        case rg::POINT_BASED:
            index = m_mesh.facePoints()[flat];
            break;
        case rg::VERTEX_BASED:
            index = flat;
            break;
        // A mesh with no such attribute has no valid per-corner lookup, so any request throws.
        default:
            throw InvalidArgumentException(std::string("the mesh has no ") + what);
    }
    checkIndex(what, index, count);
    return index;
}

const glm::vec3& MeshImpl::point(std::size_t i) const {
    checkIndex("point", i, m_mesh.pointsCount());
    return m_mesh.point(i);
}

glm::vec3& MeshImpl::point(std::size_t i) {
    checkIndex("point", i, m_mesh.pointsCount());
    return m_mesh.point(i);
}

std::uint32_t MeshImpl::facePoint(std::size_t f, std::size_t k) const { return m_mesh.facePoints()[corner(f, k)]; }

std::uint32_t& MeshImpl::facePoint(std::size_t f, std::size_t k) {
    // corner is called only for its range checks, and its result is discarded.
    corner(f, k);
    return m_mesh.facePoint(f, k);
}

const glm::vec2& MeshImpl::uv(std::size_t i) const {
    checkIndex("uv", i, m_mesh.uvsCount());
    return m_mesh.uv(i);
}

glm::vec2& MeshImpl::uv(std::size_t i) {
    checkIndex("uv", i, m_mesh.uvsCount());
    return m_mesh.uv(i);
}

const glm::vec2& MeshImpl::uv(std::size_t f, std::size_t k) const {
    return m_mesh.uv(attributeIndex(m_mesh.uvsAttribute(), m_mesh.uvsCount(), f, k, "uv"));
}

glm::vec2& MeshImpl::uv(std::size_t f, std::size_t k) {
    return m_mesh.uv(attributeIndex(m_mesh.uvsAttribute(), m_mesh.uvsCount(), f, k, "uv"));
}

const glm::vec3& MeshImpl::normal(std::size_t i) const {
    checkIndex("normal", i, m_mesh.normalsCount());
    return m_mesh.normal(i);
}

glm::vec3& MeshImpl::normal(std::size_t i) {
    checkIndex("normal", i, m_mesh.normalsCount());
    return m_mesh.normal(i);
}

const glm::vec3& MeshImpl::normal(std::size_t f, std::size_t k) const {
    return m_mesh.normal(attributeIndex(m_mesh.normalsAttribute(), m_mesh.normalsCount(), f, k, "normal"));
}

glm::vec3& MeshImpl::normal(std::size_t f, std::size_t k) {
    return m_mesh.normal(attributeIndex(m_mesh.normalsAttribute(), m_mesh.normalsCount(), f, k, "normal"));
}

void MeshBuilderImpl::addPoint(const glm::vec3& point) { m_builder.addPoint(point); }

// Every index is checked before the builder changes, so a rejected face adds nothing and leaves
// m_corners as it was.
void MeshBuilderImpl::addFace(const std::vector<std::uint32_t>& pointIndices) {
    const std::size_t points = m_builder.pointsCount();
    for (std::uint32_t index : pointIndices) {
        if (index >= points) {
            throw InvalidArgumentException("face corner names point " + std::to_string(index) + " of " +
                                           std::to_string(points) + " points added so far");
        }
    }
    m_builder.addFace(pointIndices);
    // The running corner total is what mesh() compares VERTEX_BASED lists against.
    m_corners += pointIndices.size();
}

void MeshBuilderImpl::setUvsAttribute(AttributeType type, const std::vector<glm::vec2>& uvs) {
    const rg::AttributeType kind = convertAttributeType(type);
    m_builder.setUvsAttribute(kind, uvs);
    // The type makes a round trip through the core enum, so an unknown API value is recorded as
    // NOT_PRESENTED. When the type is absent, the old count stays but is no longer checked.
    m_uvsType = convertAttributeType(kind);
    if (kind != rg::NOT_PRESENTED) {
        m_uvsCount = uvs.size();
    }
}

void MeshBuilderImpl::setNormalsAttribute(AttributeType type, const std::vector<glm::vec3>& normals) {
    const rg::AttributeType kind = convertAttributeType(type);
    m_builder.setNormalsAttribute(kind, normals);
    m_normalsType = convertAttributeType(kind);
    if (kind != rg::NOT_PRESENTED) {
        m_normalsCount = normals.size();
    }
}

// Sizes are checked against the final point and corner totals. The builder is then reset, so the
// next mesh starts with no points, faces or attributes.
rg::Mesh MeshBuilderImpl::mesh() {
    checkAttributeSize("uvs", m_uvsType, m_uvsCount, m_builder.pointsCount(), m_corners);
    checkAttributeSize("normals", m_normalsType, m_normalsCount, m_builder.pointsCount(), m_corners);
    rg::Mesh built = m_builder.mesh();
    *this = MeshBuilderImpl();
    return built;
}

// Any core value other than the two listed types maps to NOT_PRESENTED.
AttributeType convertAttributeType(rg::AttributeType type) {
    switch (type) {
        case rg::POINT_BASED:
            return POINT_BASED;
        case rg::VERTEX_BASED:
            return VERTEX_BASED;
        default:
            return NOT_PRESENTED;
    }
}

rg::AttributeType convertAttributeType(AttributeType type) {
    switch (type) {
        case POINT_BASED:
            return rg::POINT_BASED;
        case VERTEX_BASED:
            return rg::VERTEX_BASED;
        default:
            return rg::NOT_PRESENTED;
    }
}

// Returns a copy of the wrapped core geometry by value.
rg::Geo convert(const Geo& geo) { return geo.impl().geo(); }

rg::Mesh convert(const Mesh& mesh) { return mesh.impl().mesh(); }

// The new wrapper owns its own copy of the geometry.
Geo convert(const rg::Geo& geo) { return Geo(ImplPtr<GeoImpl>(new GeoImpl(geo))); }

Mesh convert(const rg::Mesh& mesh) { return Mesh(ImplPtr<MeshImpl>(new MeshImpl(mesh))); }

Mesh convert(rg::Mesh&& mesh) { return Mesh(ImplPtr<MeshImpl>(new MeshImpl(std::move(mesh)))); }

// P[1][1] is rescaled using the old P[0][0], so this line must run before P[0][0] changes. For
// example, P00=2, P11=3 and focal 4 give P11 = 3 / 2 * 4 = 6 and P00 = 4, keeping the aspect of
// 1.5.
void setFocalLength(glm::mat4& projection, float focal) {
    projection[1][1] = projection[1][1] / projection[0][0] * focal;
    projection[0][0] = focal;
}

glm::mat4 centerModelMat(const rg::Geo& geo, const glm::mat4& projection) {
    const float big = std::numeric_limits<float>::max();
    // The box starts inverted at the float extremes, so the first point sets both corners.
    glm::vec3 lo(big), hi(-big);
    for (auto it = geo.pBegin(); it != geo.pEnd(); ++it) {
        lo = glm::min(lo, *it);
        hi = glm::max(hi, *it);
    }
    return geo_processing::scene::calcCenteringMat({lo, hi}, projection, glm::mat4(1.0f));
}

}  // namespace zp::detail
