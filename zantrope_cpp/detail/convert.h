#pragma once

#include "rigged_geo/geo.h"
#include "zantrope_cpp/pin.h"

namespace zp::detail {

// Indices keep their low 32 bits: the core API's surface points index at most 2^32 points.
SurfacePoint convert(const rg::SurfacePoint& sp);
rg::SurfacePoint convert(const SurfacePoint& sp);

}  // namespace zp::detail
