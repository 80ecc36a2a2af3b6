#pragma once

#include <utility>
#include <vector>

#include <glm/vec3.hpp>

namespace ot::tracking {

// The solution of one tracked frame as a solver hands it to the tracking engine.
struct ExecutorResult {
    // The global (object) transform first, then one per bone of rigged geometry: (rotation as Euler
    // angles x, y, z in radians with R = Rz * Ry * Rx, translation); math::toMat4 makes the matrix.
    std::vector<std::pair<glm::vec3, glm::vec3>> transforms;
    // The projection's focal term (its element [0][0]), pixels.
    float focal = 0.0f;
    // The head model's (expression) arguments, activated; empty without a face model.
    std::vector<double> faceArgs;
};

}  // namespace ot::tracking
