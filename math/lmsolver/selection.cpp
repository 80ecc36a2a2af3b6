#include "math/lmsolver/selection.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace cn {
namespace pnp {

namespace {

constexpr std::size_t COMPARISON_SELECTION_BELOW = 256;
// Non-negative doubles have a zero sign bit: the first digit is the 11-bit exponent, then 11-bit slices
// of the mantissa.
constexpr int DIGIT_BITS = 11;
constexpr int FIRST_SHIFT = 52;
constexpr std::uint64_t DIGIT_MASK = (std::uint64_t{1} << DIGIT_BITS) - 1;

std::uint64_t bitsOf(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

double valueOf(std::uint64_t bits) {
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

}  // namespace

double selectNonNegative(std::vector<double>& values, std::size_t k) {
    if (values.size() < COMPARISON_SELECTION_BELOW) {
        std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
        return values[k];
    }
    thread_local std::vector<std::uint64_t> keys;
    thread_local std::vector<std::uint64_t> next;
    keys.resize(values.size());
    // Adding +0 turns -0 into +0, whose bit pattern orders correctly.
    for (std::size_t i = 0; i < values.size(); ++i) keys[i] = bitsOf(values[i] + 0.0);

    std::array<std::uint32_t, std::size_t{1} << DIGIT_BITS> counts;
    // Most significant digit first; each pass keeps only the keys in the bucket that holds position k.
    for (int shift = FIRST_SHIFT; shift >= 0 && keys.size() >= COMPARISON_SELECTION_BELOW; shift -= DIGIT_BITS) {
        counts.fill(0);
        for (std::uint64_t key : keys) ++counts[(key >> shift) & DIGIT_MASK];
        std::uint64_t bucket = 0;
        while (k >= counts[bucket]) k -= counts[bucket++];
        next.clear();
        for (std::uint64_t key : keys)
            if (((key >> shift) & DIGIT_MASK) == bucket) next.push_back(key);
        keys.swap(next);
    }
    std::nth_element(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(k), keys.end());
    return valueOf(keys[k]);
}

}  // namespace pnp
}  // namespace cn
