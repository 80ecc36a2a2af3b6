/*
 * Writes and reads surface points and pins as space-separated text, using rg::SurfacePoint's
 * stream operators through detail::convert. Reads parse into locals and assign to the target only
 * after every field has succeeded.
 */
#include "zantrope_cpp/pin.h"

#include <istream>
#include <ostream>

#include "rigged_geo/geo.h"
#include "zantrope_cpp/detail/convert.h"

namespace zp {

std::ostream& operator<<(std::ostream& out, const SurfacePoint& sp) { return out << detail::convert(sp); }

std::istream& operator>>(std::istream& in, SurfacePoint& sp) {
    rg::SurfacePoint read;
    if (in >> read) {
        sp = detail::convert(read);
    }
    return in;
}

std::ostream& operator<<(std::ostream& out, const Pin& pin) {
    return out << pin.imgPos().x << ' ' << pin.imgPos().y << ' ' << pin.surfacePoint() << ' '
               << (pin.enabled() ? 1 : 0);
}

std::istream& operator>>(std::istream& in, Pin& pin) {
    glm::vec2 pos;
    SurfacePoint sp;
    int enabled = 0;
    // Any nonzero integer reads as enabled.
    if (in >> pos.x >> pos.y >> sp >> enabled) {
        pin = Pin(pos, sp, enabled != 0);
    }
    return in;
}

}  // namespace zp
