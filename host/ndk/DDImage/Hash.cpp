/*
 * Implements Hash. Each append runs FNV-1a over the given bytes and then passes the whole state
 * through a SplitMix64 mix. Scalars are widened or narrowed to a fixed width and fed in lowest
 * byte first, so the hashed bytes depend on the value's width, not on the platform's type sizes.
 */
#include "DDImage/Hash.h"

#include <cstring>

namespace DD {
namespace Image {

namespace {

constexpr std::uint64_t FNV_PRIME = 0x100000001b3ull;

// The finaliser of SplitMix64: spreads every input bit over the whole word, so that hashes of
// short appends differ in their high bits too.
std::uint64_t mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

template <class T>
void appendLittleEndian(Hash& h, T value) {
    unsigned char bytes[sizeof(T)];
    std::uint64_t bits = 0;
    static_assert(sizeof(T) <= sizeof(bits), "scalar wider than 64 bits");
    std::memcpy(&bits, &value, sizeof(T));
    // Exactly sizeof(T) bytes are appended, taken from the bits by shifting, lowest first. So an
    // int 5 (four bytes) and a long 5 (eight bytes) give different hashes.
    for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<unsigned char>(bits >> (8 * i));
    h.append(bytes, sizeof(T));
}

}  // namespace

void Hash::append(const void* data, std::size_t n) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::uint64_t h = m_value;
    for (std::size_t i = 0; i < n; ++i) {
        h ^= bytes[i];
        h *= FNV_PRIME;
    }
    // mix runs even when n is 0, so appending an empty string still moves the hash.
    m_value = mix(h);
}

// A bool is hashed as the single byte 1 or 0.
void Hash::append(bool v) {
    const unsigned char b = v ? 1 : 0;
    append(&b, 1);
}
void Hash::append(int v) { appendLittleEndian(*this, static_cast<std::int32_t>(v)); }
void Hash::append(unsigned v) { appendLittleEndian(*this, static_cast<std::uint32_t>(v)); }
void Hash::append(long v) { appendLittleEndian(*this, static_cast<std::int64_t>(v)); }
void Hash::append(unsigned long v) { appendLittleEndian(*this, static_cast<std::uint64_t>(v)); }
void Hash::append(long long v) { appendLittleEndian(*this, static_cast<std::int64_t>(v)); }
void Hash::append(unsigned long long v) { appendLittleEndian(*this, static_cast<std::uint64_t>(v)); }
void Hash::append(float v) { appendLittleEndian(*this, v); }
void Hash::append(double v) { appendLittleEndian(*this, v); }
// A null pointer hashes like the empty string: both append zero bytes and only the mix runs.
void Hash::append(const char* text) { append(text, text ? std::strlen(text) : 0); }
void Hash::append(const std::string& text) { append(text.data(), text.size()); }
// Folds in another hash's 64-bit value as eight bytes, which is how a modifier's seed can take in
// its input's hash.
void Hash::append(const Hash& other) { appendLittleEndian(*this, other.value()); }

}  // namespace Image
}  // namespace DD
