#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace DD {
namespace Image {

// 64-bit FNV-1a over the little-endian bytes of each appended value, followed by a mix of the
// whole state after every append, so that hashes are the same on every machine and never depend
// on addresses. A default hash holds the FNV offset basis.
class Hash {
public:
    static constexpr std::uint64_t OFFSET_BASIS = 0xcbf29ce484222325ull;

    Hash() = default;
    explicit Hash(std::uint64_t value) : m_value(value) {}

    void reset() { m_value = OFFSET_BASIS; }
    std::uint64_t value() const { return m_value; }
    void value(std::uint64_t v) { m_value = v; }

    void append(bool v);
    void append(int v);
    void append(unsigned v);
    void append(long v);
    void append(unsigned long v);  // size_t on this platform
    void append(long long v);
    void append(unsigned long long v);
    void append(float v);
    void append(double v);
    void append(const char* text);
    void append(const std::string& text);
    void append(const void* bytes, std::size_t n);
    void append(const Hash& other);

    bool operator==(const Hash& o) const { return m_value == o.m_value; }
    bool operator!=(const Hash& o) const { return m_value != o.m_value; }
    bool operator<(const Hash& o) const { return m_value < o.m_value; }

private:
    std::uint64_t m_value = OFFSET_BASIS;
};

}  // namespace Image
}  // namespace DD
