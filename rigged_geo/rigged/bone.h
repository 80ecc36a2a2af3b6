#pragma once

#include <glm/mat4x4.hpp>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace rg {

// A skinning bone. offsets[j] takes a bind-pose point of mesh j into the bone's space; weights[j] lists
// (point index within mesh j, weight) for the points of mesh j the bone moves.
struct Bone {
    std::string name;
    std::vector<glm::mat4> offsets;
    std::vector<std::vector<std::pair<size_t, float>>> weights;
};

// One bone's influence on one point.
struct PointBoneAffection {
    PointBoneAffection(float weight_, size_t boneIdx_) : weight(weight_), boneIdx(boneIdx_) {}
    float weight;
    size_t boneIdx;
};

}  // namespace rg
