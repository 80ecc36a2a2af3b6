#pragma once

#include <tuple>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "tracking/executor.h"

namespace cn::render::debug {

// The tracked features of a tracking run, per frame: each feature's image point with a cross
// (inliers in pink) and a residual line to where the model puts its surface point now.
class TrackRenderer {
public:
    explicit TrackRenderer(const ot::tracking::detail::DebugRendererDataCollector::DebugRendererData& data);

    // Draws nothing for a frame outside the run.
    void renderAt(int frame, const glm::mat4& modelView, const glm::mat4& projection) const;

private:
    struct Feature {
        glm::vec3 objectPoint;
        glm::vec2 imagePoint;
        bool inlier;
    };

    int m_firstFrame;
    std::vector<std::vector<Feature>> m_frames;
};

}  // namespace cn::render::debug
