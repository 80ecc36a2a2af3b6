/*
 * Turns an image point into an enabled pin by unprojecting it through mvp onto the surface of geo;
 * when the unprojection reports no face, no pin is made.
 */
#include "zantrope_cpp/detail/pin_placement.h"

#include "rigged_geo/scene/geometer.h"
#include "zantrope_cpp/detail/convert.h"

namespace zp::detail {

boost::optional<Pin> pinOnSurface(const rg::Geo& geo, const cn::scene::Mvp& mvp, const glm::vec2& imagePoint) {
    const cn::scene::BruteForceGeometer geometer(geo, mvp, true);
    rg::SurfacePoint hit;
    if (geometer.unproject(imagePoint, nullptr, &hit) == rg::NO_FACE) {
        return boost::none;
    }
    return Pin(imagePoint, convert(hit), true);
}

}  // namespace zp::detail
