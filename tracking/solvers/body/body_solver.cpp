/*
 * Fits bone poses of a rigged body to 2D-3D matchings gathered over several key frames at once.
 * Only the first three slots of each bone are free, and each frame keeps its own model, view and
 * projection. BodyLMObjective stacks one residual block per key frame; for each block it copies
 * the shared split parameters, writes that frame's model matrix into the fixed global values and
 * runs a rigged-geometry objective. solveBodyPnP builds the split from identity plus the given
 * bone transforms and runs a short penalized Levenberg-Marquardt solve. It returns the solved bone
 * transforms next to the key frames' own model matrices.
 */
#include "tracking/solvers/body/body_solver.h"

#include "math/geometry.h"
#include "math/lmsolver/lm_solver.h"
#include "tracking/solvers/rigged/pin_drag_penalties.h"
#include "tracking/solvers/rigged/rigged_geo_lm_objective.h"

#include <boost/make_shared.hpp>

#include <cfloat>
#include <string>

namespace body {

namespace detail {

// Two residuals, x and y, per matching. For example, frames with 3 and 4 matchings give 14.
size_t calcMeasurementCount(const std::vector<mw::solver::KeyFrameMatchings>& keyFrames) {
    size_t count = 0;
    for (const mw::solver::KeyFrameMatchings& k : keyFrames) {
        count += 2 * k.matchings.size();
    }
    return count;
}

// Prefix sums with one more entry than there are frames: 3 and 4 matchings give {0, 6, 14}, and
// frame k owns rows [offsets[k], offsets[k+1]).
std::vector<size_t> buildErrorOffsets(const std::vector<mw::solver::KeyFrameMatchings>& keyFrames) {
    std::vector<size_t> offsets{0};
    for (const mw::solver::KeyFrameMatchings& k : keyFrames) {
        offsets.push_back(offsets.back() + 2 * k.matchings.size());
    }
    return offsets;
}

// Six global slots plus six per bone, all fixed except the first three of each bone's block. For
// example, 2 bones give 18 flags with only 6, 7, 8, 12, 13 and 14 free.
std::vector<bool> fixedAllButBoneRotations(size_t bonesCount) {
    std::vector<bool> flags(6 * bonesCount + 6, true);
    for (size_t b = 0; b < bonesCount; ++b) {
        flags[6 * b + 6] = flags[6 * b + 7] = flags[6 * b + 8] = false;
    }
    return flags;
}

void matchingsToSurfaceImgPoints(const std::vector<mw::solver::KeyFrameMatchings>& keyFrames,
                                 std::vector<std::vector<rg::SurfacePoint>>& surfacePoints,
                                 std::vector<std::vector<glm::vec2>>& imagePoints) {
    // assign resets both outer lists to one empty list per key frame, so earlier contents never
    // leak in.
    surfacePoints.assign(keyFrames.size(), {});
    imagePoints.assign(keyFrames.size(), {});
    for (size_t k = 0; k < keyFrames.size(); ++k) {
        for (const mw::solver::Matching& m : keyFrames[k].matchings) {
            surfacePoints[k].push_back(m.surfacePoint);
            imagePoints[k].push_back(m.imagePoint);
        }
    }
}

std::vector<rg::SurfacePoint> flatten(const std::vector<std::vector<rg::SurfacePoint>>& lists) {
    std::vector<rg::SurfacePoint> out;
    for (const auto& list : lists) {
        out.insert(out.end(), list.begin(), list.end());
    }
    return out;
}

// Decomposes the model matrix with no bones and no fixed flags to get its six global parameters.
// These overwrite the first six fixed values, so a frame is evaluated under its own model matrix.
void setModelMat(const glm::mat4& model, rg::detail::SplittedParams& split) {
    const std::vector<double> params =
        rg::detail::decomposedTransformationsToParams(rg::detail::matsToDecomposed(model, {}), std::vector<bool>(6));
    for (size_t i = 0; i < 6; ++i) {
        split.fixedValues[i] = params[i];
    }
}

void fillResultBoneTransforms(const std::vector<double>& solved, rg::detail::SplittedParams split,
                              BodySolveResult& result) {
    split.freeParams = solved;
    const rg::DecomposedTransforms transforms =
        rg::detail::paramsToDecomposedTransformations(rg::detail::mergeParams(split));
    for (size_t t = 1; t < transforms.size(); ++t) {
        result.boneTransforms.push_back(math::toMat4(transforms[t]));
    }
}

}  // namespace detail

// Keeps raw pointers to holder, split and keyFrames, so all three must outlive the objective. The
// per-frame surface and image points are built once here instead of on every evaluation.
BodyLMObjective::BodyLMObjective(const rg::SceneHolder& holder, const rg::detail::SplittedParams& split,
                                 const std::vector<mw::solver::KeyFrameMatchings>& keyFrames)
    : cn::pnp::ObjectiveFunctionBase<Matrix>(split.freeParams.size(), detail::calcMeasurementCount(keyFrames)),
      m_holder(&holder),
      m_split(&split),
      m_keyFrames(&keyFrames),
      m_errorOffsets(detail::buildErrorOffsets(keyFrames)) {
    detail::matchingsToSurfaceImgPoints(keyFrames, m_surfacePoints, m_imagePoints);
}

bool BodyLMObjective::computeView(const std::vector<double>& params, cn::pnp::ResidualRange& residuals,
                                  Matrix& jacobian, bool computeJacobian) const {
    if (computeJacobian) {
        // The whole Jacobian is zeroed once, and then each frame fills only its own row block.
        jacobian.mat().setTo(0.0);
    }
    for (size_t k = 0; k < frames(); ++k) {
        const size_t begin = m_errorOffsets[k], end = m_errorOffsets[k + 1];
        // Frames without matchings own no rows and are skipped. The first frame that fails stops
        // the evaluation with false.
        if (begin == end) {
            continue;
        }
        cn::pnp::ResidualRange frameResiduals(residuals.begin() + std::ptrdiff_t(begin),
                                              residuals.begin() + std::ptrdiff_t(end));
        // Without a Jacobian the full matrix is passed through untouched as a placeholder, because
        // no row view is needed.
        Matrix frameJacobian = computeJacobian ? jacobian.view(begin, end, 0, paramCount()) : jacobian;
        if (!computeViewForFrame(k, params, frameResiduals, frameJacobian, computeJacobian)) {
            return false;
        }
    }
    return true;
}

bool BodyLMObjective::computeViewForFrame(size_t frame, const std::vector<double>& params,
                                          cn::pnp::ResidualRange& residuals, Matrix& jacobian,
                                          bool computeJacobian) const {
    const mw::solver::KeyFrameMatchings& keyFrame = (*m_keyFrames)[frame];
    // Works on a copy, so writing this frame's model matrix never changes the shared split that
    // the other frames read.
    rg::detail::SplittedParams split = *m_split;
    detail::setModelMat(keyFrame.mvp.model, split);
    const glm::mat4 camera = keyFrame.mvp.projection * keyFrame.mvp.view;
    const rg::RiggedGeoLMObjective objective(m_holder->riggedGeo(), m_holder->getInitialGlobalTransform(), camera,
                                             m_surfacePoints[frame], m_imagePoints[frame], split.fixedValues,
                                             split.fixedFlags);
    return objective.computeImpl(params, residuals, jacobian, computeJacobian);
}

BodySolveResult solveBodyPnP(const rg::SceneHolder& holder, const mw::model::LKModel& /*model*/,
                             const std::vector<double>& modelArgs, const std::vector<glm::mat4>& boneTransforms,
                             const std::vector<mw::solver::KeyFrameMatchings>& keyFrames, size_t /*count*/) {
    const size_t bones = holder.getBonesCount();
    // A count mismatch throws. For example, 3 bones with 2 transforms gives "expected 3 bone
    // transforms, got 2".
    if (boneTransforms.size() != bones) {
        throw rg::RiggedPoseException("expected " + std::to_string(bones) + " bone transforms, got " +
                                      std::to_string(boneTransforms.size()));
    }
    std::vector<std::vector<rg::SurfacePoint>> surfacePoints;
    std::vector<std::vector<glm::vec2>> imagePoints;
    detail::matchingsToSurfaceImgPoints(keyFrames, surfacePoints, imagePoints);
    const std::vector<rg::SurfacePoint> all = detail::flatten(surfacePoints);

    const rg::DecomposedTransforms start = rg::detail::matsToDecomposed(glm::mat4(1.0f), boneTransforms);
    const std::vector<bool> flags = detail::fixedAllButBoneRotations(bones);
    rg::detail::checkRiggedPoseInput(holder, flags, all, 0, start);
    const rg::detail::SplittedParams split = rg::detail::createSplittedParams(holder, all, start, flags);

    std::vector<double> solved = split.freeParams;
    // With no free parameters, for example zero bones, the solve is skipped and the starting bone
    // transforms are returned.
    if (!solved.empty()) {
        // Targets come from the starting pose under the same flags, and the change penalties pull
        // the solve toward them.
        const std::vector<double> targets = rg::detail::decomposedTransformationsToParams(start, split.fixedFlags);
        const std::vector<double> weights =
            rg::detail::calculateParamChangePenalties(holder, split.fixedFlags, all, nullptr);
        const auto objective = boost::make_shared<BodyLMObjective>(holder, split, keyFrames);
        const cn::pnp::LMObjectiveWithPenalties penalized(objective, targets, weights);
        cn::pnp::LMSolver<cn::pnp::MatrixCv<double>> solver;
        // At most six iterations, with the stopping tolerance at single-float epsilon.
        solver.maxIterations = 6;
        solver.tolerance = FLT_EPSILON;
        solver.lastError = FLT_MAX;
        solver.run(solved, penalized, false);
    }

    BodySolveResult result;
    for (const mw::solver::KeyFrameMatchings& k : keyFrames) {
        // Model matrices are copied unchanged from the key frames, and modelArgs passes straight
        // through; only bone transforms are solved.
        result.modelMatrices.push_back(k.mvp.model);
    }
    detail::fillResultBoneTransforms(solved, split, result);
    result.modelArgs = modelArgs;
    return result;
}

}  // namespace body
