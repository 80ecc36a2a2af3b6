#pragma once

#include "rigged_geo/geo.h"
#include "rigged_geo/rigged/scene_holder.h"
#include "tracking/solvers/rigged/rigged_pose_split.h"

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>

#include <cstddef>
#include <vector>

namespace rg {

// Refits a rigged pose while a pin is dragged: the pins' surface points follow their image points, and every
// free parameter is pulled towards its value at the start of the drag, bone parameters more strongly the
// farther the bone is in the skeleton from the bones moving the dragged pin (draggedIdx, an index into
// surfacePoints; null when no pin is dragged). The global transform is not held back. camera is
// projection · view, to pixels. Throws RiggedPoseException for input that does not fit the holder.
DecomposedTransforms solveRiggedGeoPnPForTackmark(const SceneHolder& holder, const glm::mat4& camera,
                                                  const std::vector<bool>& fixedFlags,
                                                  const std::vector<SurfacePoint>& surfacePoints,
                                                  const std::vector<glm::vec2>& imagePoints,
                                                  const DecomposedTransforms& current,
                                                  const DecomposedTransforms& dragStart, const size_t* draggedIdx);

}  // namespace rg
