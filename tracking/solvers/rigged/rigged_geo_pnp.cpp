/*
 * Solves one frame of rigged pose. The input is checked, then split into free and fixed
 * parameters. Two Levenberg-Marquardt passes of at most 10 iterations then run in place on the
 * same free vector: a Huber objective first, then a Tukey objective. The result merges the solved
 * free values back with the fixed ones and reports the Tukey objective's inlier share.
 */
#include "tracking/solvers/rigged/rigged_geo_pnp.h"

#include "math/lmsolver/lm_solver.h"
#include "tracking/solvers/rigged/rigged_geo_smoothing_objective.h"

#include <cfloat>

namespace rg {

RiggedGeoPnPResult solveRiggedGeoPnP(const SceneHolder& holder, const glm::mat4& view, const glm::mat4& projection,
                                     const std::vector<bool>& fixedFlags,
                                     const std::vector<SurfacePoint>& surfacePoints,
                                     const std::vector<glm::vec2>& imagePoints, const DecomposedTransforms& start,
                                     const std::vector<double>& tolerances, const SmoothingConfig& weights) {
    detail::checkRiggedPoseInput(holder, fixedFlags, surfacePoints, imagePoints.size(), start);
    // Each tolerance claims one of the last point pairs, so there cannot be more tolerances than
    // pairs.
    if (tolerances.size() > imagePoints.size()) {
        throw RiggedPoseException("more user-track tolerances than point pairs");
    }
    detail::SplittedParams split = detail::createSplittedParams(holder, surfacePoints, start, fixedFlags);
    // With nothing free the start pose is returned unchanged, with error 0.
    if (split.freeParams.empty()) {
        return RiggedGeoPnPResult(start, 0.0f);
    }
    cn::pnp::LMSolver<cn::pnp::MatrixCv<double>> solver;
    solver.maxIterations = 10;
    solver.tolerance = FLT_EPSILON;
    solver.lastError = FLT_MAX;

    // Both objectives are built before either pass runs, each from the split taken before solving.
    const RiggedGeoLMObjectiveWithSmoothing huber(
        weights, split.freeParams, holder, view, projection, surfacePoints, imagePoints, split.fixedValues,
        split.fixedFlags, boost::shared_ptr<cn::pnp::LossFunction>(new cn::pnp::HuberLoss()), tolerances);
    const RiggedGeoLMObjectiveWithSmoothing tukey(
        weights, split.freeParams, holder, view, projection, surfacePoints, imagePoints, split.fixedValues,
        split.fixedFlags, boost::shared_ptr<cn::pnp::LossFunction>(new cn::pnp::TukeyLoss()), tolerances);
    // A failed pass leaves the parameters where they were; the next pass or the result starts from there.
    solver.run(split.freeParams, huber, true);
    // Tukey starts where Huber stopped. Huber's loss keeps growing for large residuals, while
    // Tukey's levels off, so the second pass stops far outliers from pulling the pose.
    solver.run(split.freeParams, tukey, true);
    // The error is measured by the Tukey objective at the final free parameters.
    const float error = tukey.getInliersCoeff(split.freeParams, 0.0);
    // mergeParams puts the fixed values back between the solved free ones before converting to
    // transforms.
    return RiggedGeoPnPResult(detail::paramsToDecomposedTransformations(detail::mergeParams(split)), error);
}

}  // namespace rg
