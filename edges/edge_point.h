#pragma once

#include <glm/vec3.hpp>

namespace edges {

// A keyframe edge point; all three vectors are in the model space of the geometry.
struct EdgePoint {
    glm::vec3 position{0.0f};           // the surface point under the edge pixel
    glm::vec3 normal{0.0f};             // unit normal of the face under the pixel
    glm::vec3 gradientDirection{0.0f};  // points along the keyframe's image gradient as seen from its camera
};

// One edge sample of a pose, for inspection.
struct EdgeResponseAtPoint {
    glm::vec3 point{0.0f};      // model-space position of the sample
    glm::vec3 direction{0.0f};  // unit direction of the edge in model space
    double response = 0.0;
};

}  // namespace edges
