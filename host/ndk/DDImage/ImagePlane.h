#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#include "DDImage/Box.h"
#include "DDImage/Channel.h"
#include "DDImage/ChannelSet.h"

namespace DD {
namespace Image {

namespace kit {

// Memory the system gives already zeroed, and left so when a container value-initialises it: the pages
// of a large plane are then zeroed as they are first written, between the rows of a drawing that an
// interrupt can stop, instead of all at once before its first pixel (half a second at 4096x4096).
template <typename T>
struct ZeroedAllocator {
    using value_type = T;
    ZeroedAllocator() = default;
    template <typename U>
    ZeroedAllocator(const ZeroedAllocator<U>&) {}
    T* allocate(std::size_t n) {
        if (void* p = std::calloc(n, sizeof(T))) return static_cast<T*>(p);
        throw std::bad_alloc();
    }
    void deallocate(T* p, std::size_t) { std::free(p); }
    template <typename U>
    void construct(U*) noexcept {}
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <typename U>
    bool operator==(const ZeroedAllocator<U>&) const {
        return true;
    }
    template <typename U>
    bool operator!=(const ZeroedAllocator<U>&) const {
        return false;
    }
};

}  // namespace kit

// A block of pixels over a box and a set of channels; row 0 of an image is its bottom row. The
// pixels are zero until written; memory is taken at the first write, so a plane that only says
// what to fetch costs nothing.
class ImagePlane {
public:
    ImagePlane() = default;
    ImagePlane(const Box& bounds, ChannelSet channels)
        : m_bounds(bounds), m_channels(channels), m_stride(strideOf(channels)) {
        for (int c = 1; c < MAX_CHANNELS; ++c)
            m_offsets[c] = static_cast<std::uint8_t>(__builtin_popcount(channels.value() & ((1u << (c - 1)) - 1)));
    }

    const Box& bounds() const { return m_bounds; }
    ChannelSet channels() const { return m_channels; }
    bool empty() const { return size() == 0; }

    // Pixel (x, y) of channel c, in absolute coordinates; 0 outside the box or the channels.
    float at(int x, int y, Channel c) const {
        if (!inside(x, y, c) || m_data.empty()) return 0.f;
        return m_data[index(x, y, c)];
    }
    float& writableAt(int x, int y, Channel c) {
        static float sink;
        if (!inside(x, y, c)) return sink = 0.f;
        if (m_data.empty()) m_data.resize(size());
        return m_data[index(x, y, c)];
    }
    bool operator==(const ImagePlane& o) const {
        if (!(m_bounds == o.m_bounds && m_channels == o.m_channels)) return false;
        if (m_data.empty() || o.m_data.empty()) return allZero(m_data) && allZero(o.m_data);
        return m_data == o.m_data;
    }

    static constexpr int MAX_CHANNELS = 8;

private:
    // Only the plane's own channels take memory: a colour plane is fetched at every viewer redraw.
    static constexpr std::uint32_t STORED = (1u << (MAX_CHANNELS - 1)) - 1;  // channels 1 to MAX_CHANNELS - 1
    // Worked out once: counting the bits at every pixel's index cost more than the rest of a copy.
    static std::size_t strideOf(ChannelSet channels) {
        return static_cast<std::size_t>(__builtin_popcount(channels.value() & STORED));
    }
    std::size_t size() const {
        return static_cast<std::size_t>(m_bounds.w() > 0 && m_bounds.h() > 0 ? m_bounds.w() * m_bounds.h() : 0) *
               m_stride;
    }
    using Pixels = std::vector<float, kit::ZeroedAllocator<float>>;
    static bool allZero(const Pixels& data) {
        for (float v : data)
            if (v != 0.f) return false;
        return true;
    }
    bool inside(int x, int y, Channel c) const {
        return x >= m_bounds.x() && x < m_bounds.r() && y >= m_bounds.y() && y < m_bounds.t() &&
               m_channels.contains(c) && c < MAX_CHANNELS;
    }
    std::size_t index(int x, int y, Channel c) const {
        return (static_cast<std::size_t>((y - m_bounds.y()) * m_bounds.w() + (x - m_bounds.x()))) * m_stride +
               m_offsets[c];
    }

    Box m_bounds;
    ChannelSet m_channels;
    std::size_t m_stride = 0;
    std::uint8_t m_offsets[MAX_CHANNELS] = {};  // of each channel within a pixel
    Pixels m_data;
};

}  // namespace Image
}  // namespace DD
