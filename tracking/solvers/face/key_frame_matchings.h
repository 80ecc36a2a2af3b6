#pragma once

#include "rigged_geo/geo.h"
#include "rigged_geo/scene/mvp.h"

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include <vector>

namespace mw::solver {

// One correspondence of a fit: an image point (pixels) tied to a point on the model surface.
struct Matching {
    glm::vec2 imagePoint{0.0f};
    rg::SurfacePoint surfacePoint;
};

// One keyframe of a fit. eulerAngles and translation are the keyframe's model matrix as
// math::toEulerAnglesAndTranslation splits it (radians, rotation Rz·Ry·Rx).
struct KeyFrameMatchings {
    std::vector<Matching> matchings;  // in the order their residuals are laid out
    cn::scene::Mvp mvp;
    glm::vec3 eulerAngles{0.0f};
    glm::vec3 translation{0.0f};
};

}  // namespace mw::solver
