#pragma once

#include "DDImage/Primitive.h"

namespace DD {
namespace Image {

// A polygon of n vertices, open or closed.
class Polygon : public Primitive {
public:
    explicit Polygon(unsigned vertices, bool closed = true) : Primitive(vertices), m_closed(closed) {}
    const char* Class() const override { return "Polygon"; }
    Primitive* duplicate() const override { return new Polygon(*this); }
    bool closed() const { return m_closed; }

private:
    bool m_closed;
};

}  // namespace Image
}  // namespace DD
