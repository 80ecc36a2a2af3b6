#pragma once

#include <glm/vec4.hpp>

namespace cn::render::debug {

// RGBA.
const glm::dvec4 RESIDUAL_COLOR(0.75, 0.75, 0.75, 0.75);
const glm::dvec4 OUTLIER_COLOR(0.75, 0.75, 0.75, 0.75);
const glm::dvec4 INLIER_COLOR(1.0, 0.1, 0.5, 1.0);

// Model space through projection x modelView to image pixels (x and y).
glm::vec2 projectToImage(const glm::mat4& projectionModelView, const glm::vec3& p);

}  // namespace cn::render::debug
