/*
 * Implements the public geometry types as handles over implementation objects. Mesh and Geo
 * forward each query to their implementation, MeshBuilder gathers points, faces and attributes and
 * then converts them into a Mesh, and toString and fromString map AttributeType to and from its
 * name. Every Mesh and Geo access goes through held, so a moved-from handle throws
 * InvalidArgumentException instead of reaching an empty pointer.
 */
#include "zantrope_cpp/geo.h"

#include <utility>

#include "zantrope_cpp/detail/geo_impl.h"
#include "zantrope_cpp/exceptions.h"

namespace zp {

namespace {

// Guards each access to a handle's implementation: a pointer that tests false, as after a move,
// becomes an exception instead of a dereference.
template <class T>
const T& held(const detail::ImplPtr<T>& impl) {
    if (!impl) {
        throw InvalidArgumentException("the object was moved from");
    }
    return *impl.get();
}

}  // namespace

// Any value other than the two named ones gives "NOT_PRESENTED", so fromString(toString(t))
// returns t for each of the three names.
std::string toString(AttributeType type) {
    switch (type) {
        case POINT_BASED:
            return "POINT_BASED";
        case VERTEX_BASED:
            return "VERTEX_BASED";
        default:
            return "NOT_PRESENTED";
    }
}

// Matching is exact and case-sensitive; any other text, such as "point_based", gives NOT_PRESENTED
// and not an error.
AttributeType fromString(const std::string& text) {
    if (text == "POINT_BASED") {
        return POINT_BASED;
    }
    if (text == "VERTEX_BASED") {
        return VERTEX_BASED;
    }
    return NOT_PRESENTED;
}

Mesh::Mesh(detail::ImplPtr<detail::MeshImpl> impl) : m_impl(std::move(impl)) {}
Mesh::Mesh(const Mesh& other) = default;
Mesh::Mesh(Mesh&& other) noexcept = default;
Mesh& Mesh::operator=(const Mesh& other) = default;
Mesh& Mesh::operator=(Mesh&& other) noexcept = default;
Mesh::~Mesh() = default;

// This layer makes no range check on the indices below; it passes them on to the implementation as
// given.
const detail::MeshImpl& Mesh::impl() const { return held(m_impl); }
std::size_t Mesh::pointsCount() const { return impl().pointsCount(); }
std::size_t Mesh::facesCount() const { return impl().facesCount(); }
const glm::vec3& Mesh::point(std::size_t i) const { return impl().point(i); }
std::size_t Mesh::faceSize(std::size_t f) const { return impl().faceSize(f); }
std::uint32_t Mesh::facePoint(std::size_t f, std::size_t k) const { return impl().facePoint(f, k); }
std::size_t Mesh::uvsCount() const { return impl().uvsCount(); }
const glm::vec2& Mesh::uv(std::size_t i) const { return impl().uv(i); }
const glm::vec2& Mesh::uv(std::size_t f, std::size_t k) const { return impl().uv(f, k); }
std::size_t Mesh::normalsCount() const { return impl().normalsCount(); }
const glm::vec3& Mesh::normal(std::size_t i) const { return impl().normal(i); }
const glm::vec3& Mesh::normal(std::size_t f, std::size_t k) const { return impl().normal(f, k); }
AttributeType Mesh::uvsAttribute() const { return impl().uvsAttribute(); }
AttributeType Mesh::normalsAttribute() const { return impl().normalsAttribute(); }

Geo::Geo() : m_impl(new detail::GeoImpl()) {}
Geo::Geo(detail::ImplPtr<detail::GeoImpl> impl) : m_impl(std::move(impl)) {}
Geo::Geo(const Geo& other) = default;
Geo::Geo(Geo&& other) noexcept = default;
Geo& Geo::operator=(const Geo& other) = default;
Geo& Geo::operator=(Geo&& other) noexcept = default;
Geo::~Geo() = default;

const detail::GeoImpl& Geo::impl() const { return held(m_impl); }
bool Geo::empty() const { return impl().geo().empty(); }
std::size_t Geo::facesCount() const { return impl().geo().facesCount(); }
std::size_t Geo::pointsCount() const { return impl().geo().pointsCount(); }
std::size_t Geo::meshesCount() const { return impl().geo().meshesCount(); }

// The index is checked before any conversion; for example, mesh(3) on a geometry of 3 meshes
// throws "mesh 3 is out of range (3 in all)".
Mesh Geo::mesh(std::size_t i) const {
    const rg::Geo& geo = impl().geo();
    if (i >= geo.meshesCount()) {
        throw InvalidArgumentException("mesh " + std::to_string(i) + " is out of range (" +
                                       std::to_string(geo.meshesCount()) + " in all)");
    }
    return detail::convert(geo.mesh(i));
}

// The mesh is converted before the handle is checked or changed, so a conversion that throws
// leaves the geometry as it was. held runs here only for its moved-from check, because the change
// needs the non-const pointer.
void Geo::addMesh(const Mesh& mesh) {
    rg::Mesh copy = detail::convert(mesh);
    held(m_impl);
    m_impl.get()->geo().addMesh(std::move(copy));
}

MeshBuilder::MeshBuilder() : m_impl(std::make_shared<detail::MeshBuilderImpl>()) {}

// Each builder method returns *this so calls can be chained, as in builder.addPoint(p).addFace(f).
MeshBuilder& MeshBuilder::addPoint(const glm::vec3& point) {
    m_impl->addPoint(point);
    return *this;
}

// Adds the points in the given order, the same as one addPoint call each.
MeshBuilder& MeshBuilder::addPoints(const std::vector<glm::vec3>& points) {
    for (const glm::vec3& point : points) {
        m_impl->addPoint(point);
    }
    return *this;
}

MeshBuilder& MeshBuilder::addFace(const std::vector<std::uint32_t>& pointIndices) {
    m_impl->addFace(pointIndices);
    return *this;
}

MeshBuilder& MeshBuilder::setUvsAttribute(AttributeType type, const std::vector<glm::vec2>& uvs) {
    m_impl->setUvsAttribute(type, uvs);
    return *this;
}

MeshBuilder& MeshBuilder::setNormalsAttribute(AttributeType type, const std::vector<glm::vec3>& normals) {
    m_impl->setNormalsAttribute(type, normals);
    return *this;
}

Mesh MeshBuilder::mesh() { return detail::convert(m_impl->mesh()); }

}  // namespace zp
