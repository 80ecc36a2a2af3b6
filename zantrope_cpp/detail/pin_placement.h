#pragma once

#include <boost/optional.hpp>
#include <glm/vec2.hpp>

#include "rigged_geo/geo.h"
#include "rigged_geo/scene/mvp.h"
#include "zantrope_cpp/pin.h"

namespace zp::detail {

// An enabled pin at the image point on the first front-facing face of geo seen through mvp; none
// when the point hits no face.
boost::optional<Pin> pinOnSurface(const rg::Geo& geo, const cn::scene::Mvp& mvp, const glm::vec2& imagePoint);

}  // namespace zp::detail
