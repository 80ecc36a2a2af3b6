#pragma once

#include <cstddef>

namespace mw {

// Reversible in-place scrambling of a byte buffer: each whole 4-byte word is xored with the next value
// of a fixed linear congruential sequence, so applying it twice restores the bytes. A trailing part
// shorter than a word is left as it is. The modifier model files and the model-argument texts saved in
// users' scripts are written with these constants: changing them makes every such file unreadable.
void encodeModel(void* data, size_t size);

namespace detail {
constexpr unsigned SCRAMBLE_SEED = 0x5A6E7472u;
constexpr unsigned SCRAMBLE_MULTIPLIER = 1664525u;
constexpr unsigned SCRAMBLE_INCREMENT = 1013904223u;
}  // namespace detail

}  // namespace mw
