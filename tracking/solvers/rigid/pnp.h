#pragma once

#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <glm/mat4x4.hpp>

#include "rigged_geo/scene/mvp.h"
#include "tracking/solvers/rigid/point_pair.h"
#include "tracking/solvers/rigid/smoothing_config.h"

// Iterative rigid PnP: Levenberg-Marquardt refinement of an object's model matrix (and, on
// request, the focal length) from 2D-3D pairs, starting at the Mvp's model matrix, which must be
// rigid. The view stays fixed; the projection too, except for its focal entries when the focal
// length is refined ([0][0] is the focal value and [1][1] keeps its ratio to it).
namespace cn::pnp {

class LossFunction;

using LossSchedule = std::vector<boost::shared_ptr<LossFunction> >;

// Fixed flags: up to six entries (rotation 0-2, translation 3-5), missing ones free; more than six
// throw utils::BaseException. Losses: one complete solve per entry, in order, each starting where
// the previous ended; a null entry is plain least squares and an empty schedule solves nothing.
// Helper tolerances: one per user-track pair, those pairs being the last entries of `pairs`.
// Smoothing penalties measure the change from the starting pose throughout.
glm::mat4 solvePnP(const std::vector<PointPair>& pairs, const scene::Mvp& mvp, const std::vector<bool>& fixedFlags,
                   const LossSchedule& losses, const std::vector<double>& helperTolerances,
                   const SmoothingConfig& smoothing);

// As solvePnP, with the focal value as a seventh, always free parameter bounded to
// [100, 400000] pixels. Returns the model matrix and the focal value.
std::pair<glm::mat4, float> solvePnPWithFocalLengthEstimation(
    const std::vector<PointPair>& pairs, const scene::Mvp& mvp, const std::vector<bool>& fixedFlags,
    const LossSchedule& losses, const std::vector<double>& helperTolerances, const SmoothingConfig& smoothing);

// Plain least squares restarted from the starting pose with the current focal value, then with
// 100, 10100, ..., 390100 pixels; the run with the smallest final error wins, the earlier one on
// a tie (errors within 1e-4 pixels), so with pins that every run fits exactly the focal value
// stays near the current one. Without pairs the starting pose and focal value are returned.
std::pair<glm::mat4, float> solvePnPWithFocalLengthDirectSearch(const std::vector<PointPair>& pairs,
                                                                const scene::Mvp& mvp,
                                                                const std::vector<bool>& fixedFlags);

}  // namespace cn::pnp
