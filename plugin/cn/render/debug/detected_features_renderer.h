#pragma once

#include <vector>

#include <glm/mat4x4.hpp>

#include "tracking/solvers/rigid/point_pair.h"

namespace cn::render::debug {

// The 2D-3D pairs of a pose detection: a magenta cross at each image point and a faint cyan residual
// line to where the model puts the pair's object point.
class DetectedFeaturesRenderer {
public:
    explicit DetectedFeaturesRenderer(const std::vector<cn::pnp::PointPair>& pairs);
    void operator()(const glm::mat4& modelView, const glm::mat4& projection) const;

private:
    std::vector<cn::pnp::PointPair> m_pairs;
};

}  // namespace cn::render::debug
