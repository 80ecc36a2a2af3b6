#pragma once

#include "rigged_geo/geo.h"
#include "rigged_geo/rigged/scene_holder.h"

#include <cstddef>
#include <vector>

namespace rg::detail {

// Change-penalty weight of every free global parameter: the global transform is never held back.
constexpr double DEF_GLOBAL_PENALTY = 0.0;
// Change-penalty weight of every free bone parameter when no pin is dragged.
constexpr double DEF_PENALTY = 5.0;
// Skeleton distance given to bones that cannot be reached from the dragged pin, and the cap of all distances.
constexpr size_t MAX_BONE_DISTANCE = 7;
// Lowest weight of a bone parameter, for the bones that move the dragged pin itself.
constexpr double MIN_BONE_PENALTY = 0.3;

// One weight per free parameter (clear flag), in increasing full index. With a dragged pin (draggedIdx not
// null, an index into surfacePoints) a bone's weight is the barycentric mix of its skeleton distances from
// the bones moving the pin's three face points, at least MIN_BONE_PENALTY; bones near the pin give way
// first.
std::vector<double> calculateParamChangePenalties(const SceneHolder& holder, const std::vector<bool>& fixedFlags,
                                                  const std::vector<SurfacePoint>& surfacePoints,
                                                  const size_t* draggedIdx);

}  // namespace rg::detail
