#pragma once

#include "DDImage/Box.h"

namespace DD {
namespace Image {

// An image format: full width and height, the displayed box and the pixel aspect.
class Format : public Box {
public:
    Format() = default;
    Format(int width, int height, double pixelAspect = 1.0)
        : Box(0, 0, width, height), m_width(width), m_height(height), m_pixelAspect(pixelAspect) {}

    int width() const { return m_width; }
    int height() const { return m_height; }
    double pixel_aspect() const { return m_pixelAspect; }
    void width(int w) { m_width = w; }
    void height(int h) { m_height = h; }
    void pixel_aspect(double a) { m_pixelAspect = a; }

    bool operator==(const Format& o) const {
        return Box::operator==(o) && m_width == o.m_width && m_height == o.m_height && m_pixelAspect == o.m_pixelAspect;
    }
    bool operator!=(const Format& o) const { return !(*this == o); }

private:
    int m_width = 0, m_height = 0;
    double m_pixelAspect = 1.0;
};

// The full-size and proxy formats a format knob stores.
struct FormatPair {
    Format format;
    Format fullSizeFormat;
};

}  // namespace Image
}  // namespace DD
