#pragma once

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "rigged_geo/geo.h"
#include "rigged_geo/scene/mvp.h"

namespace tmk {

// Where a surface point of the posed model appears in the image at a frame.
class Projector {
public:
    // The point's model-space position at time t; false when it is not on the posed geometry.
    virtual bool getSurfacePoint(double t, const rg::SurfacePoint& surfacePoint, glm::vec3& position) const = 0;
    virtual cn::scene::Mvp getMvp(double t) const = 0;
    virtual ~Projector() = default;

    // Image pixels of the point at t; false, with imagePoint untouched, when it cannot be placed.
    bool project(double t, const rg::SurfacePoint& surfacePoint, glm::vec2& imagePoint) const;
};

}  // namespace tmk
