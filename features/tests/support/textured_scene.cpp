/*
 * Places a camera at a given distance with a centred pixel projection, projects object points
 * through it, and measures how far the projections move between two model poses.
 */
#include "support/textured_scene.h"

#include <algorithm>

#include <opencv2/core.hpp>

namespace feature_test {

cn::scene::Mvp cameraAt(int width, int height, float distance, const glm::mat4& model) {
    cn::scene::Mvp mvp;
    mvp.model = model;
    mvp.view = glm::mat4(1.0f);
    // Translating the view by -distance along z puts the camera at (0, 0, distance), looking down
    // -z at the origin.
    mvp.view[3][2] = -distance;
    mvp.viewInverse = glm::inverse(mvp.view);
    // At width 320 the focal length is 288 pixels and the principal point is (160, 120) for a
    // height of 240.
    const float focal = 0.9f * static_cast<float>(width);
    mvp.projection = cn::scene::pixelProjection(focal, 0.5f * static_cast<float>(width),
                                                0.5f * static_cast<float>(height), 0.05f, 1000.0f);
    return mvp;
}

glm::vec2 project(const cn::scene::Mvp& mvp, const glm::vec3& objectPoint) {
    const glm::vec4 p = mvp.projection * mvp.view * mvp.model * glm::vec4(objectPoint, 1.0f);
    // The perspective divide gives pixel coordinates.
    return glm::vec2(p.x / p.w, p.y / p.w);
}

float maxReprojectionGap(const cn::scene::Mvp& mvp, const glm::mat4& other, const std::vector<glm::vec3>& points) {
    cn::scene::Mvp moved = mvp;
    moved.model = other;
    // With no points, the gap stays 0.
    float gap = 0.0f;
    for (const glm::vec3& p : points) gap = std::max(gap, glm::length(project(mvp, p) - project(moved, p)));
    return gap;
}

std::vector<glm::vec3> boxCorners(const glm::vec3& size) {
    std::vector<glm::vec3> corners;
    for (int i = 0; i < 8; ++i) {
        // Bits 0, 1 and 2 of i pick the sign on x, y and z; i = 5 gives (+x, -y, +z).
        corners.emplace_back((i & 1 ? 0.5f : -0.5f) * size.x, (i & 2 ? 0.5f : -0.5f) * size.y,
                             (i & 4 ? 0.5f : -0.5f) * size.z);
    }
    return corners;
}

}  // namespace feature_test
