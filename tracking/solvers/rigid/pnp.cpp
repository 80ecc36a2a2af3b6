/*
 * Refines an object's rigid model matrix, and optionally the focal value, with the
 * Levenberg-Marquardt solver over 2D-3D pairs. The pose becomes six parameters, Rodrigues or Euler
 * depending on which rotation flags are fixed. A ParametersFixer splits out the free ones, and the
 * solver works on that free vector before it is merged back and turned into a matrix.
 * solvePnPIteratively runs one solve per loss in the schedule, with smoothing penalties. The
 * direct search instead restarts plain least squares from a grid of focal values and keeps the
 * lowest error.
 */
#include "tracking/solvers/rigid/pnp.h"

#include <cfloat>
#include <cstddef>

#include <boost/make_shared.hpp>

#include "math/lmsolver/lm_solver.h"
#include "math/lmsolver/objective.h"
#include "math/lmsolver/parameters_fixer.h"
#include "tracking/solvers/rigid/pnp_objective.h"
#include "tracking/solvers/rigid/rigid_params.h"
#include "tracking/solvers/rigid/smoothing_penalties.h"
#include "utils/base_exception.h"

namespace cn::pnp {
namespace {

constexpr std::size_t POSE_PARAM_COUNT = 6;
// The focal value follows the six pose entries, so it is the last full parameter; because it is
// never fixed, it is also the last free one.
constexpr std::size_t FOCAL_INDEX = 6;
// The solver's factorisations (Cholesky, LU) fall back to the SVD's least-norm step when the
// normal matrix is singular, so well-posed steps come several times cheaper than a full SVD of
// every damped system and rank-deficient ones (few pins) still get the SVD's answer.
constexpr bool SOLVE_BY_SVD = false;
// Final errors of the focal search closer than this, in pixels, are a tie. With few pins many
// runs fit exactly and their errors differ only by rounding (1e-13 px); without this margin that
// noise would pick the focal value, and successive drags of one pin would jump between focal
// values hundreds of times apart instead of staying with the current one.
constexpr double FOCAL_SEARCH_TIE = 1e-4;

// One flag per full parameter, as the fixer expects: the caller's pose flags, the rest free.
std::vector<bool> fullFlags(const std::vector<bool>& fixedFlags, std::size_t paramCount) {
    if (fixedFlags.size() > POSE_PARAM_COUNT) {
        throw utils::BaseException("rigid PnP: more than six fixed-degree-of-freedom flags");
    }
    std::vector<bool> flags(fixedFlags);
    // Missing flags become free: {true, true} with seven parameters gives two fixed rotation
    // entries and five free ones, the focal value among them.
    flags.resize(paramCount, false);
    return flags;
}

void buildObjImgPoints(const std::vector<PointPair>& pairs, std::vector<glm::vec3>& objectPoints,
                       std::vector<glm::vec2>& imagePoints) {
    // Appends to whatever the vectors already hold.
    objectPoints.reserve(objectPoints.size() + pairs.size());
    imagePoints.reserve(imagePoints.size() + pairs.size());
    for (const PointPair& pair : pairs) {
        objectPoints.push_back(pair.objectPoint());
        imagePoints.push_back(pair.imagePoint());
    }
}

void solvePnPIteratively(std::vector<double>& params, const std::vector<PointPair>& pairs, const scene::Mvp& mvp,
                         bool useRodrigues, const LossSchedule& losses, const std::vector<double>& helperTolerances,
                         const std::vector<bool>& fixedFlags, const SmoothingConfig& smoothing) {
    const ParametersFixer fixer(params, fixedFlags);
    // With nothing free, no pairs or no losses, params stay as given.
    if (fixer.notFixedSize() == 0 || pairs.empty() || losses.empty()) {
        return;
    }
    std::vector<glm::vec3> objectPoints;
    std::vector<glm::vec2> imagePoints;
    buildObjImgPoints(pairs, objectPoints, imagePoints);

    LMSolver<MatrixWithRegularization, MatrixWithRegularizationTraits> solver{20, FLT_EPSILON, FLT_MAX};
    std::vector<double> free = fixer.separateNotFixedParams(params);

    std::vector<boost::shared_ptr<RegularizationI> > penalties;
    // Built once from the starting free values, before any loss runs, so every stage is penalised
    // for its change from the starting pose, not from where the previous stage ended.
    configureGlobalTransformSmoothingRegularization(smoothing.xyTranslation, smoothing.depth, smoothing.rotation, free,
                                                    mvp.view, useRodrigues, fixer, penalties);
    std::vector<std::pair<double, double> > bounds;
    if (params.size() > POSE_PARAM_COUNT) {
        configureFocalLengthSmoothingRegularization(smoothing.focalLength, mvp.projection[0][0],
                                                    fixer.allToNotFixedIdx(FOCAL_INDEX), penalties);
        // getConstraints puts the focal bounds on the last free entry, which is the focal value
        // since it is never fixed; the pose entries get the wide symmetric bounds.
        bounds = detail::getConstraints(fixer.notFixedSize(), true);
    }
    // Each stage gets a fresh objective but starts from the free values the previous stage left.
    // The objective refers to the local point vectors and fixer, which live until this function
    // returns.
    for (const boost::shared_ptr<LossFunction>& loss : losses) {
        const boost::shared_ptr<PnPObjective> objective = boost::make_shared<PnPObjective>(
            objectPoints, imagePoints, mvp.view, mvp.projection, fixer, useRodrigues, loss, helperTolerances);
        const ObjectiveWithRegularization wrapped(objective, penalties, 1.0);
        solver.run(free, wrapped, SOLVE_BY_SVD, bounds);
    }
    // Fixed entries come back as they were in params.
    params = fixer.mergeParams(free);
}

}  // namespace

glm::mat4 solvePnP(const std::vector<PointPair>& pairs, const scene::Mvp& mvp, const std::vector<bool>& fixedFlags,
                   const LossSchedule& losses, const std::vector<double>& helperTolerances,
                   const SmoothingConfig& smoothing) {
    // Rodrigues when the rotation flags are all fixed or all free; a partial set uses Euler angles
    // so that single angles can be held.
    const bool useRodrigues = shouldUseRodrigues(fixedFlags);
    std::vector<double> params = detail::matrixToRotationTranslationVec(mvp.model, useRodrigues);
    solvePnPIteratively(params, pairs, mvp, useRodrigues, losses, helperTolerances,
                        fullFlags(fixedFlags, POSE_PARAM_COUNT), smoothing);
    return detail::rotationTranslationVecToMatrix(params, useRodrigues);
}

std::pair<glm::mat4, float> solvePnPWithFocalLengthEstimation(
    const std::vector<PointPair>& pairs, const scene::Mvp& mvp, const std::vector<bool>& fixedFlags,
    const LossSchedule& losses, const std::vector<double>& helperTolerances, const SmoothingConfig& smoothing) {
    const bool useRodrigues = shouldUseRodrigues(fixedFlags);
    std::vector<double> params = detail::buildParamsWithFocalLength(useRodrigues, mvp.model, mvp.projection[0][0]);
    solvePnPIteratively(params, pairs, mvp, useRodrigues, losses, helperTolerances,
                        fullFlags(fixedFlags, POSE_PARAM_COUNT + 1), smoothing);
    // The focal value is narrowed to float on return.
    return {detail::rotationTranslationVecToMatrix(params, useRodrigues), static_cast<float>(params[FOCAL_INDEX])};
}

std::pair<glm::mat4, float> solvePnPWithFocalLengthDirectSearch(const std::vector<PointPair>& pairs,
                                                                const scene::Mvp& mvp,
                                                                const std::vector<bool>& fixedFlags) {
    const bool useRodrigues = shouldUseRodrigues(fixedFlags);
    // Built before the empty check, so more than six flags throw even without pairs.
    const std::vector<bool> flags = fullFlags(fixedFlags, POSE_PARAM_COUNT + 1);
    if (pairs.empty()) {
        return {mvp.model, mvp.projection[0][0]};
    }
    const std::vector<double> start = detail::buildParamsWithFocalLength(useRodrigues, mvp.model, mvp.projection[0][0]);
    std::vector<glm::vec3> objectPoints;
    std::vector<glm::vec2> imagePoints;
    buildObjImgPoints(pairs, objectPoints, imagePoints);
    const ParametersFixer fixer(start, flags);

    LMSolver<MatrixCv<double>, DefaultMatrixTraits<MatrixCv<double> > > solver{10, FLT_EPSILON, FLT_MAX};
    // A null loss with no tolerances is left unwrapped, giving plain least squares.
    const PnPObjective objective(objectPoints, imagePoints, mvp.view, mvp.projection, fixer, useRodrigues,
                                 boost::shared_ptr<LossFunction>(), std::vector<double>());
    const std::vector<std::pair<double, double> > bounds = detail::getConstraints(fixer.notFixedSize(), true);

    // The first run starts at the current focal value and is the one a tie keeps.
    std::vector<double> best = fixer.separateNotFixedParams(start);
    solver.run(best, objective, SOLVE_BY_SVD, bounds);
    double bestError = solver.lastError;
    double focal = detail::MIN_FOCAL_LENGTH;
    // Starting focal values are 100 + 10000 k for k = 0..39: 100, 10100, ..., 390100.
    for (int k = 0; k < 40; ++k, focal += 10000.0) {
        // Each candidate restarts from the starting pose, not from the best pose so far.
        std::vector<double> candidate =
            fixer.separateNotFixedParams(detail::buildParamsWithFocalLength(useRodrigues, mvp.model, focal));
        // Cleared so that the comparison below sees only this run's error.
        solver.lastError = FLT_MAX;
        solver.run(candidate, objective, SOLVE_BY_SVD, bounds);
        // A candidate must win by more than the tie margin. With a best of 2.0, a candidate at
        // 1.99995 is not taken, so exact fits that differ only by rounding keep the earlier focal
        // value.
        if (solver.lastError < bestError - FOCAL_SEARCH_TIE) {
            best.swap(candidate);
            bestError = solver.lastError;
        }
    }
    const std::vector<double> full = fixer.mergeParams(best);
    return {detail::rotationTranslationVecToMatrix(full, useRodrigues), static_cast<float>(full[FOCAL_INDEX])};
}

}  // namespace cn::pnp
