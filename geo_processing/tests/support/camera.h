#pragma once

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

namespace test_support {

// Camera space to image pixels (y up, origin at the lower-left corner): focal f in pixels,
// principal point (cx, cy), OpenGL depth between the near and far planes.
glm::mat4 pixelProjection(float f, float cx, float cy, float near = 0.1f, float far = 1000.0f);

glm::vec2 toPixel(const glm::mat4& projection, const glm::vec3& cameraPoint);

}  // namespace test_support
