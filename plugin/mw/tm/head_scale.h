#pragma once

#include <cstddef>

namespace mw {
class FaceModel;
}
namespace rg {
class Geo;
}

namespace mw::tm {

constexpr std::size_t HEAD_SCALE_SAMPLES = 333;

// The scale s of a built head g against the model's neutral head n: g = s (n + sum_j a_j d_j) is
// linear in (s, s a_j), so s is the first unknown of the least-squares fit over the sampled vertices
// k * (points / samples). The same vertex index is read in both heads, so g must have the model's
// point count. When the normal equations are singular the ratio of the bounding boxes' diagonals
// stands in.
float detectScale(const mw::FaceModel& model, const rg::Geo& geo, std::size_t samples = HEAD_SCALE_SAMPLES);

}  // namespace mw::tm
