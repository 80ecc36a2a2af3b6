#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <glm/mat4x4.hpp>

#include "rigged_geo/geo.h"
#include "rigged_geo/mesh.h"
#include "zantrope_cpp/geo.h"

namespace zp::detail {

// Holds one mesh. Every accessor checks its indices and throws InvalidArgumentException, so that no
// index a caller passes through the API reads outside the mesh.
class MeshImpl {
public:
    explicit MeshImpl(const rg::Mesh& mesh) : m_mesh(mesh) {}
    explicit MeshImpl(rg::Mesh&& mesh) : m_mesh(std::move(mesh)) {}

    const rg::Mesh& mesh() const { return m_mesh; }

    std::size_t pointsCount() const { return m_mesh.pointsCount(); }
    std::size_t facesCount() const { return m_mesh.facesCount(); }
    std::size_t uvsCount() const { return m_mesh.uvsCount(); }
    std::size_t normalsCount() const { return m_mesh.normalsCount(); }
    AttributeType uvsAttribute() const;
    AttributeType normalsAttribute() const;
    std::size_t faceSize(std::size_t f) const;

    const glm::vec3& point(std::size_t i) const;
    glm::vec3& point(std::size_t i);
    std::uint32_t facePoint(std::size_t f, std::size_t k) const;
    std::uint32_t& facePoint(std::size_t f, std::size_t k);
    const glm::vec2& uv(std::size_t i) const;
    glm::vec2& uv(std::size_t i);
    const glm::vec2& uv(std::size_t f, std::size_t k) const;
    glm::vec2& uv(std::size_t f, std::size_t k);
    const glm::vec3& normal(std::size_t i) const;
    glm::vec3& normal(std::size_t i);
    const glm::vec3& normal(std::size_t f, std::size_t k) const;
    glm::vec3& normal(std::size_t f, std::size_t k);

private:
    // Position of corner k of face f in the flat list of face corners.
    std::size_t corner(std::size_t f, std::size_t k) const;
    // Index into the attribute list of corner k of face f, checked against the list's size.
    std::size_t attributeIndex(rg::AttributeType type, std::size_t count, std::size_t f, std::size_t k,
                               const char* what) const;

    rg::Mesh m_mesh;
};

class GeoImpl {
public:
    GeoImpl() = default;
    explicit GeoImpl(const rg::Geo& geo) : m_geo(geo) {}
    explicit GeoImpl(rg::Geo&& geo) : m_geo(std::move(geo)) {}

    const rg::Geo& geo() const { return m_geo; }
    rg::Geo& geo() { return m_geo; }

private:
    rg::Geo m_geo;
};

// The builder with what it needs to check faces and attribute lists before a mesh leaves it.
class MeshBuilderImpl {
public:
    void addPoint(const glm::vec3& point);
    void addFace(const std::vector<std::uint32_t>& pointIndices);
    void setUvsAttribute(AttributeType type, const std::vector<glm::vec2>& uvs);
    void setNormalsAttribute(AttributeType type, const std::vector<glm::vec3>& normals);
    rg::Mesh mesh();

private:
    rg::MeshBuilder m_builder;
    std::size_t m_corners = 0;
    AttributeType m_uvsType = NOT_PRESENTED;
    std::size_t m_uvsCount = 0;
    AttributeType m_normalsType = NOT_PRESENTED;
    std::size_t m_normalsCount = 0;
};

AttributeType convertAttributeType(rg::AttributeType type);
rg::AttributeType convertAttributeType(AttributeType type);

rg::Geo convert(const Geo& geo);
rg::Mesh convert(const Mesh& mesh);
Geo convert(const rg::Geo& geo);
Mesh convert(const rg::Mesh& mesh);
Mesh convert(rg::Mesh&& mesh);

// Sets the focal length (pixels) of a projection, keeping its pixel aspect P[1][1] / P[0][0].
void setFocalLength(glm::mat4& projection, float focal);

// The model matrix that places the geometry's bounding box, centred, in front of a camera at the origin
// looking along -z. Geometry without points gives the centring of the unbounded start box; callers pass
// geometry with points.
glm::mat4 centerModelMat(const rg::Geo& geo, const glm::mat4& projection);

}  // namespace zp::detail
