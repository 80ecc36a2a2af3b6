#include "support/camera.h"

#include <glm/vec4.hpp>

namespace test_support {

glm::mat4 pixelProjection(float f, float cx, float cy, float near, float far) {
    glm::mat4 p(0.0f);
    p[0][0] = f;
    p[1][1] = f;
    p[2][0] = -cx;
    p[2][1] = -cy;
    p[2][2] = -(far + near) / (far - near);
    p[2][3] = -1.0f;
    p[3][2] = -2.0f * far * near / (far - near);
    return p;
}

glm::vec2 toPixel(const glm::mat4& projection, const glm::vec3& cameraPoint) {
    const glm::vec4 h = projection * glm::vec4(cameraPoint, 1.0f);
    return glm::vec2(h) / h.w;
}

}  // namespace test_support
