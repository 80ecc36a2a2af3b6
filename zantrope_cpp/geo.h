#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "zantrope_cpp/api.h"
#include "zantrope_cpp/impl_ptr.h"

namespace zp {

// How a mesh's normals or UVs are indexed.
enum AttributeType : int {
    POINT_BASED = 0,    // one entry per point; a face corner uses the entry of its point
    VERTEX_BASED = 1,   // one entry per face corner, in the order of the flat list of face point indices
    NOT_PRESENTED = 2,  // the mesh has none
};

// "POINT_BASED", "VERTEX_BASED" or "NOT_PRESENTED"; any other value gives "NOT_PRESENTED".
ZP_API std::string toString(AttributeType type);
// Exact, case-sensitive match of a text form; every other text gives NOT_PRESENTED.
ZP_API AttributeType fromString(const std::string& text);

namespace detail {
class MeshImpl;
class GeoImpl;
class MeshBuilderImpl;
}  // namespace detail

// One polygon mesh. Copies are deep. A moved-from mesh may only be destroyed or assigned to; other calls
// on it, and indices at or beyond the counts, throw InvalidArgumentException.
class ZP_API Mesh {
public:
    explicit Mesh(detail::ImplPtr<detail::MeshImpl> impl);
    Mesh(const Mesh& other);
    Mesh(Mesh&& other) noexcept;
    Mesh& operator=(const Mesh& other);
    Mesh& operator=(Mesh&& other) noexcept;
    ~Mesh();

    std::size_t pointsCount() const;
    std::size_t facesCount() const;
    const glm::vec3& point(std::size_t i) const;
    std::size_t faceSize(std::size_t f) const;
    std::uint32_t facePoint(std::size_t f, std::size_t k) const;
    std::size_t uvsCount() const;
    const glm::vec2& uv(std::size_t i) const;
    // The UV of corner k of face f, looked up as uvsAttribute() says; throws for NOT_PRESENTED.
    const glm::vec2& uv(std::size_t f, std::size_t k) const;
    std::size_t normalsCount() const;
    const glm::vec3& normal(std::size_t i) const;
    const glm::vec3& normal(std::size_t f, std::size_t k) const;
    AttributeType uvsAttribute() const;
    AttributeType normalsAttribute() const;

    const detail::MeshImpl& impl() const;

private:
    detail::ImplPtr<detail::MeshImpl> m_impl;
};

// Geometry made of meshes; points and faces are numbered geometry-wide, mesh after mesh. Copies are deep.
class ZP_API Geo {
public:
    Geo();
    explicit Geo(detail::ImplPtr<detail::GeoImpl> impl);
    Geo(const Geo& other);
    Geo(Geo&& other) noexcept;
    Geo& operator=(const Geo& other);
    Geo& operator=(Geo&& other) noexcept;
    ~Geo();

    // True without faces, even when there are points.
    bool empty() const;
    std::size_t facesCount() const;
    std::size_t pointsCount() const;
    std::size_t meshesCount() const;
    // A copy of mesh i, independent of this geometry.
    Mesh mesh(std::size_t i) const;
    void addMesh(const Mesh& mesh);

    const detail::GeoImpl& impl() const;

private:
    detail::ImplPtr<detail::GeoImpl> m_impl;
};

// Builds a mesh point by point and face by face. Copies share one builder state.
class ZP_API MeshBuilder {
public:
    MeshBuilder();

    MeshBuilder& addPoint(const glm::vec3& point);
    MeshBuilder& addPoints(const std::vector<glm::vec3>& points);
    // Any number of corners; every index must name a point added before (InvalidArgumentException
    // otherwise, and nothing is added).
    MeshBuilder& addFace(const std::vector<std::uint32_t>& pointIndices);
    // POINT_BASED and VERTEX_BASED replace the list; NOT_PRESENTED only sets the kind.
    MeshBuilder& setUvsAttribute(AttributeType type, const std::vector<glm::vec2>& uvs);
    MeshBuilder& setNormalsAttribute(AttributeType type, const std::vector<glm::vec3>& normals);
    // Moves the mesh built so far out; the builder starts over. Throws InvalidArgumentException, and keeps
    // its state, when a UV or normal list does not hold one entry per point (POINT_BASED) or per face
    // corner (VERTEX_BASED).
    Mesh mesh();

private:
    std::shared_ptr<detail::MeshBuilderImpl> m_impl;
};

}  // namespace zp
