#pragma once

#include <cstdint>

#include "DDImage/Channel.h"

namespace DD {
namespace Image {

// A set of channels as a bit mask: channel c is bit c - 1, so red, green and blue make 7.
class ChannelSet {
public:
    ChannelSet() = default;
    explicit ChannelSet(std::uint32_t mask) : m_mask(mask) {}
    ChannelSet(Channel c) : m_mask(c == Chan_Black ? 0u : 1u << (c - 1)) {}  // NOLINT: a channel is a set of one

    std::uint32_t value() const { return m_mask; }
    bool contains(Channel c) const { return c != Chan_Black && (m_mask >> (c - 1)) & 1u; }
    bool empty() const { return m_mask == 0; }
    ChannelSet& operator+=(Channel c) {
        m_mask |= ChannelSet(c).m_mask;
        return *this;
    }
    ChannelSet operator|(const ChannelSet& o) const { return ChannelSet(m_mask | o.m_mask); }
    bool operator==(const ChannelSet& o) const { return m_mask == o.m_mask; }
    bool operator!=(const ChannelSet& o) const { return m_mask != o.m_mask; }

private:
    std::uint32_t m_mask = 0;
};

const ChannelSet Mask_RGB(7u);
const ChannelSet Mask_RGBA(15u);

}  // namespace Image
}  // namespace DD
