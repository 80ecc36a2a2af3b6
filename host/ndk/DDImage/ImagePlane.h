#pragma once

#include <vector>

#include "DDImage/Box.h"
#include "DDImage/Channel.h"
#include "DDImage/ChannelSet.h"

namespace DD {
namespace Image {

// A block of pixels over a box and a set of channels; row 0 of an image is its bottom row.
class ImagePlane {
public:
    ImagePlane() = default;
    ImagePlane(const Box& bounds, ChannelSet channels)
        : m_bounds(bounds),
          m_channels(channels),
          m_data(
              static_cast<std::size_t>(bounds.w() > 0 && bounds.h() > 0 ? bounds.w() * bounds.h() : 0) * MAX_CHANNELS,
              0.f) {}

    const Box& bounds() const { return m_bounds; }
    ChannelSet channels() const { return m_channels; }
    bool empty() const { return m_data.empty(); }

    // Pixel (x, y) of channel c, in absolute coordinates; 0 outside the box or the channels.
    float at(int x, int y, Channel c) const {
        if (!inside(x, y, c)) return 0.f;
        return m_data[index(x, y, c)];
    }
    float& writableAt(int x, int y, Channel c) {
        static float sink;
        if (!inside(x, y, c)) return sink = 0.f;
        return m_data[index(x, y, c)];
    }
    bool operator==(const ImagePlane& o) const {
        return m_bounds == o.m_bounds && m_channels == o.m_channels && m_data == o.m_data;
    }

    static constexpr int MAX_CHANNELS = 8;

private:
    bool inside(int x, int y, Channel c) const {
        return x >= m_bounds.x() && x < m_bounds.r() && y >= m_bounds.y() && y < m_bounds.t() &&
               m_channels.contains(c) && c < MAX_CHANNELS;
    }
    std::size_t index(int x, int y, Channel c) const {
        return (static_cast<std::size_t>((y - m_bounds.y()) * m_bounds.w() + (x - m_bounds.x()))) * MAX_CHANNELS +
               static_cast<std::size_t>(c);
    }

    Box m_bounds;
    ChannelSet m_channels;
    std::vector<float> m_data;
};

}  // namespace Image
}  // namespace DD
