#pragma once

#include "rigged_geo/geo.h"
#include "rigged_geo/rigged/scene_holder.h"
#include "tracking/solvers/rigged/rigged_pose_split.h"
#include "tracking/solvers/rigged/smoothing_config.h"

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>

#include <cstddef>
#include <vector>

namespace rg {

struct RiggedGeoPnPResult {
    RiggedGeoPnPResult(const DecomposedTransforms& transforms_, float error_)
        : transforms(transforms_), error(error_) {}

    DecomposedTransforms transforms;  // global first, then one per bone
    float error;                      // share of point residuals the Tukey pass keeps; 0 when nothing was solved
};

// One frame of rigged tracking: a Huber pass then a Tukey pass of Levenberg-Marquardt over the free pose
// parameters, both pulled towards the starting pose by the smoothing weights. Bones that move none of the
// surface points keep their transforms. The last tolerances.size() point pairs are user tracks. Throws
// RiggedPoseException for input that does not fit the holder (see detail::checkRiggedPoseInput) and for more
// tolerances than point pairs.
RiggedGeoPnPResult solveRiggedGeoPnP(const SceneHolder& holder, const glm::mat4& view, const glm::mat4& projection,
                                     const std::vector<bool>& fixedFlags,
                                     const std::vector<SurfacePoint>& surfacePoints,
                                     const std::vector<glm::vec2>& imagePoints, const DecomposedTransforms& start,
                                     const std::vector<double>& tolerances, const SmoothingConfig& weights);

}  // namespace rg
