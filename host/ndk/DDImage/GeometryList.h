#pragma once

#include <vector>

#include "DDImage/GeoInfo.h"

namespace DD {
namespace Image {

// The objects a geometry operator outputs.
class GeometryList {
public:
    GeometryList() = default;
    GeometryList(const GeometryList& o) : m_objects(o.m_objects) {}
    GeometryList& operator=(const GeometryList& o) {
        m_objects = o.m_objects;
        m_contexts.clear();
        return *this;
    }

    unsigned objects() const { return static_cast<unsigned>(m_objects.size()); }
    unsigned size() const { return objects(); }
    GeoInfo& object(unsigned i) { return m_objects.at(i); }
    const GeoInfo& object(unsigned i) const { return m_objects.at(i); }
    GeoInfo& operator[](unsigned i) { return object(i); }
    const GeoInfo& operator[](unsigned i) const { return object(i); }

    void delete_objects() { m_objects.clear(); }
    // Makes object i (and any before it) exist.
    void add_object(unsigned i);
    // The object's points, made when missing.
    PointList* writable_points(unsigned obj);
    // Takes ownership of the primitive.
    void add_primitive(unsigned obj, Primitive* primitive);
    void delete_primitives(unsigned obj);
    // The attribute of that name and group, made (or retyped) when needed; its size follows the
    // group's element count (one for the object group).
    AttribContext* writable_attribcontext(unsigned obj, GroupType group, const char* name, AttribType type);
    Attribute* writable_attribute(unsigned obj, GroupType group, const char* name, AttribType type);

private:
    std::vector<GeoInfo> m_objects;
    std::vector<std::unique_ptr<AttribContext>> m_contexts;
};

}  // namespace Image
}  // namespace DD
