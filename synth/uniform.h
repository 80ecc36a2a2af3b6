#pragma once

#include <random>

namespace synth::detail {

// Uniform in [0, 1) from the generator's raw bits, so that the values do not depend on the standard
// library's distributions.
inline double uniform(std::mt19937_64& rng) { return static_cast<double>(rng() >> 11) * (1.0 / 9007199254740992.0); }

}  // namespace synth::detail
