#pragma once

// Internal: the cipher constants of the modifier model files. The readers and the writer of test
// data include this one header so that they can never disagree. Changing a value makes every
// existing model file unreadable.

#include <array>
#include <cstddef>

namespace mw::detail {

constexpr std::size_t MODEL_KEY_SIZE = 16;
constexpr std::size_t MODEL_IV_SIZE = 8;

// Blowfish, CBC mode, PKCS #5 padding.
constexpr std::array<unsigned char, MODEL_KEY_SIZE> MODEL_KEY = {0x3c, 0x91, 0x5e, 0x07, 0xa4, 0x2b, 0xd8, 0x66,
                                                                 0x19, 0xf3, 0x70, 0xce, 0x45, 0x8a, 0xb2, 0x0d};
constexpr std::array<unsigned char, MODEL_IV_SIZE> MODEL_IV = {0x6b, 0x12, 0xe9, 0x34, 0x80, 0x5f, 0xc7, 0x2a};

// zfp settings of the compressed offset array: a 2-D float field of nx = 3A (fast) by ny = V values,
// fixed accuracy, no header in the stream.
constexpr double MODEL_ZFP_TOLERANCE = 1e-4;

constexpr char MODEL_FILE_MAGIC[4] = {'L', 'K', '0', '2'};
constexpr std::size_t MODEL_FILE_HEADER_SIZE = 16;

}  // namespace mw::detail
