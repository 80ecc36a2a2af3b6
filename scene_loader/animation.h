#pragma once

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include <string>
#include <utility>
#include <vector>

namespace rg {

// One animation of a rigged geometry, keyed per bone index. Frames are host frame numbers (24 frames
// per second, the animation's start at frame 1). Keys keep the order the file gives them; bones
// without keys have empty lists. Scale keys are not kept.
struct Animation {
    std::string name;
    std::vector<std::vector<std::pair<glm::vec3, double>>> positions;
    std::vector<std::vector<std::pair<glm::quat, double>>> rotations;
};

}  // namespace rg
