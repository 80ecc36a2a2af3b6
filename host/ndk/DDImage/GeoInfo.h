#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "DDImage/Attribute.h"
#include "DDImage/Matrix4.h"
#include "DDImage/Primitive.h"
#include "DDImage/Vector3.h"

namespace DD {
namespace Image {

using PointList = std::vector<Vector3>;

class GeoInfo;
namespace kit {
// About what the object holds in memory: its points, primitives, vertices and every attribute.
std::size_t heldBytes(const GeoInfo& object);
}  // namespace kit

// One object of a geometry list: points, primitives over them, attributes per group, a matrix.
class GeoInfo {
public:
    GeoInfo() = default;
    GeoInfo(const GeoInfo& o);
    GeoInfo& operator=(const GeoInfo& o);
    GeoInfo(GeoInfo&&) = default;
    GeoInfo& operator=(GeoInfo&&) = default;

    // Null when the object has no points yet.
    const PointList* point_list() const { return m_points.get(); }
    unsigned points() const { return m_points ? static_cast<unsigned>(m_points->size()) : 0u; }
    unsigned primitives() const { return static_cast<unsigned>(m_primitives.size()); }
    const Primitive* primitive(unsigned i) const { return m_primitives.at(i).get(); }
    // Every vertex of every primitive, in order; vertex v uses point vertex_to_point()[v].
    unsigned vertices() const { return static_cast<unsigned>(m_vertexPoints.size()); }
    const std::vector<unsigned>& vertex_to_point() const { return m_vertexPoints; }

    // Null when there is no such attribute in the group.
    const Attribute* get_group_attribute(GroupType group, const char* name) const;
    // The first attribute of that name in any group.
    const Attribute* get_attribute(const char* name) const;

    Matrix4 matrix;

private:
    friend class GeometryList;
    friend std::size_t kit::heldBytes(const GeoInfo& object);
    struct GroupAttribute {
        GroupType group;
        Attribute attribute;
    };
    // Callers set a primitive's points before adding it, so only its own vertices are new.
    void appendVertices(Primitive& primitive);

    std::shared_ptr<PointList> m_points;
    std::vector<std::unique_ptr<Primitive>> m_primitives;
    std::vector<unsigned> m_vertexPoints;
    std::list<GroupAttribute> m_attributes;  // a list: writers keep pointers to attributes
};

}  // namespace Image
}  // namespace DD
