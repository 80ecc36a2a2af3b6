#pragma once

#include <memory>
#include <vector>

namespace DD {
namespace Image {

// A primitive of an object: a face over some of the object's vertices; vertex(i) names a point.
class Primitive {
public:
    explicit Primitive(unsigned vertices = 0) : m_points(vertices, 0u) {}
    virtual ~Primitive() = default;
    virtual const char* Class() const { return "Primitive"; }
    virtual Primitive* duplicate() const { return new Primitive(*this); }

    unsigned vertices() const { return static_cast<unsigned>(m_points.size()); }
    unsigned& vertex(unsigned i) { return m_points.at(i); }
    unsigned vertex(unsigned i) const { return m_points.at(i); }
    unsigned faces() const { return 1; }
    // Index of this primitive's first vertex in the object's vertex list.
    unsigned vertex_offset() const { return m_offset; }
    void vertex_offset(unsigned offset) { m_offset = offset; }

private:
    std::vector<unsigned> m_points;
    unsigned m_offset = 0;
};

}  // namespace Image
}  // namespace DD
