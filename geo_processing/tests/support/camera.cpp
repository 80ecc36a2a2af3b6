/*
 * Test helpers that forward to the library's pixel projection and take a camera-space point to
 * pixel coordinates.
 */
#include "support/camera.h"

#include <glm/vec4.hpp>

#include "rigged_geo/scene/mvp.h"

namespace test_support {

glm::mat4 pixelProjection(float f, float cx, float cy, float near, float far) {
    return cn::scene::pixelProjection(f, cx, cy, near, far);
}

glm::vec2 toPixel(const glm::mat4& projection, const glm::vec3& cameraPoint) {
    const glm::vec4 h = projection * glm::vec4(cameraPoint, 1.0f);
    // Perspective divide by w.
    return glm::vec2(h) / h.w;
}

}  // namespace test_support
