/*
 * Refits the free pose parameters of a rigged model during a pin drag with one Levenberg–Marquardt
 * run over the reprojection residuals plus per-parameter pulls towards the drag-start values. The
 * pose is validated, split into free and fixed values, solved in the split's free vector and
 * merged back into pairs.
 */
#include "tracking/solvers/rigged/rigged_geo_tackmark.h"

#include "math/lmsolver/lm_solver.h"
#include "math/lmsolver/objective.h"
#include "tracking/solvers/rigged/pin_drag_penalties.h"
#include "tracking/solvers/rigged/rigged_geo_lm_objective.h"

#include <boost/make_shared.hpp>

#include <cfloat>

namespace rg {

DecomposedTransforms solveRiggedGeoPnPForTackmark(const SceneHolder& holder, const glm::mat4& camera,
                                                  const std::vector<bool>& fixedFlags,
                                                  const std::vector<SurfacePoint>& surfacePoints,
                                                  const std::vector<glm::vec2>& imagePoints,
                                                  const DecomposedTransforms& current,
                                                  const DecomposedTransforms& dragStart, const size_t* draggedIdx) {
    detail::checkRiggedPoseInput(holder, fixedFlags, surfacePoints, imagePoints.size(), current);
    if (dragStart.size() != current.size()) {
        throw RiggedPoseException("the drag-start transforms do not match the current ones");
    }
    detail::SplittedParams split = detail::createSplittedParams(holder, surfacePoints, current, fixedFlags);
    // With every parameter fixed there is nothing to solve and the input pose is returned as is.
    if (split.freeParams.empty()) {
        return current;
    }
    const auto objective =
        boost::make_shared<RiggedGeoLMObjective>(holder.riggedGeo(), holder.getInitialGlobalTransform(), camera,
                                                 surfacePoints, imagePoints, split.fixedValues, split.fixedFlags);
    const std::vector<double> weights =
        detail::calculateParamChangePenalties(holder, split.fixedFlags, surfacePoints, draggedIdx);
    // Built from the split's flags, which include bones fixed for moving no pin, so targets line
    // up one to one with split.freeParams and the weights.
    const std::vector<double> targets = detail::decomposedTransformationsToParams(dragStart, split.fixedFlags);
    const cn::pnp::LMObjectiveWithPenalties penalized(objective, targets, weights);

    cn::pnp::LMSolver<cn::pnp::MatrixCv<double>> solver;
    // At most ten iterations bound each drag step; the result is then read back from
    // split.freeParams.
    solver.maxIterations = 10;
    solver.tolerance = FLT_EPSILON;
    solver.lastError = FLT_MAX;
    solver.run(split.freeParams, penalized, false);
    return detail::paramsToDecomposedTransformations(detail::mergeParams(split));
}

}  // namespace rg
