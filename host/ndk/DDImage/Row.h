#pragma once

#include <vector>

#include "DDImage/Channel.h"
#include "DDImage/ChannelSet.h"

namespace DD {
namespace Image {

// One row of pixels from x to r (exclusive), one float buffer per channel, indexed by the
// absolute x coordinate.
class Row {
public:
    Row(int x, int r) : m_x(x), m_r(r < x ? x : r) {}

    int getLeft() const { return m_x; }
    int getRight() const { return m_r; }
    // The channel's pixels indexed by x; zeros until written.
    float* writable(Channel c) {
        auto& buffer = m_channels[slot(c)];
        if (buffer.empty()) buffer.assign(static_cast<std::size_t>(m_r - m_x), 0.f);
        return buffer.data() - m_x;
    }
    const float* operator[](Channel c) const {
        auto& buffer = const_cast<Row*>(this)->m_channels[slot(c)];
        if (buffer.empty()) buffer.assign(static_cast<std::size_t>(m_r - m_x), 0.f);
        return buffer.data() - m_x;
    }
    void erase(ChannelSet channels) {
        for (int c = 1; c < MAX_CHANNELS; ++c)
            if (channels.contains(static_cast<Channel>(c))) m_channels[static_cast<std::size_t>(c)].clear();
    }

    static constexpr int MAX_CHANNELS = 8;

private:
    static std::size_t slot(Channel c) { return c > 0 && c < MAX_CHANNELS ? static_cast<std::size_t>(c) : 0; }

    int m_x, m_r;
    std::vector<float> m_channels[MAX_CHANNELS];
};

}  // namespace Image
}  // namespace DD
