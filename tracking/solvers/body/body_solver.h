#pragma once

#include "face_core/model/lk_model.h"
#include "math/lmsolver/matrix.h"
#include "math/lmsolver/objective.h"
#include "rigged_geo/geo.h"
#include "rigged_geo/rigged/scene_holder.h"
#include "tracking/solvers/face/key_frame_matchings.h"
#include "tracking/solvers/rigged/rigged_pose_split.h"

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>

#include <cstddef>
#include <vector>

namespace body {

struct BodySolveResult {
    std::vector<glm::mat4> modelMatrices;   // each keyframe's model matrix, unchanged
    std::vector<glm::mat4> boneTransforms;  // solved local transform per bone
    std::vector<double> modelArgs;          // the given model arguments
};

// Stacked reprojection residuals of every keyframe (keyframe k owns rows errorOffsets()[k] to
// errorOffsets()[k + 1] - 1). Each keyframe places the body by its own model matrix over the holder's
// initial global transform and projects through its own camera. The holder, split and keyframes are
// borrowed and must outlive the objective.
class BodyLMObjective : public cn::pnp::ObjectiveFunctionBase<cn::pnp::MatrixCv<double>> {
public:
    using Matrix = cn::pnp::MatrixCv<double>;

    BodyLMObjective(const rg::SceneHolder& holder, const rg::detail::SplittedParams& split,
                    const std::vector<mw::solver::KeyFrameMatchings>& keyFrames);

    bool computeView(const std::vector<double>& params, cn::pnp::ResidualRange& residuals, Matrix& jacobian,
                     bool computeJacobian) const override;
    bool computeViewForFrame(size_t frame, const std::vector<double>& params, cn::pnp::ResidualRange& residuals,
                             Matrix& jacobian, bool computeJacobian) const;

    size_t frames() const { return m_keyFrames->size(); }
    const std::vector<size_t>& errorOffsets() const { return m_errorOffsets; }

private:
    const rg::SceneHolder* m_holder;
    const rg::detail::SplittedParams* m_split;
    const std::vector<mw::solver::KeyFrameMatchings>* m_keyFrames;
    std::vector<size_t> m_errorOffsets;
    std::vector<std::vector<rg::SurfacePoint>> m_surfacePoints;
    std::vector<std::vector<glm::vec2>> m_imagePoints;
};

// Fits the bone rotations shared by all keyframes; every keyframe's placement and every bone translation stay.
// Only bones that move a matched surface point, or are an ancestor of one that does, may turn. The model and
// the count are passed through unread. Throws rg::RiggedPoseException when the bone transforms or the
// surface points do not fit the holder.
BodySolveResult solveBodyPnP(const rg::SceneHolder& holder, const mw::model::LKModel& model,
                             const std::vector<double>& modelArgs, const std::vector<glm::mat4>& boneTransforms,
                             const std::vector<mw::solver::KeyFrameMatchings>& keyFrames, size_t count);

namespace detail {

size_t calcMeasurementCount(const std::vector<mw::solver::KeyFrameMatchings>& keyFrames);
// 0, then the running sums of 2 x matchings per keyframe.
std::vector<size_t> buildErrorOffsets(const std::vector<mw::solver::KeyFrameMatchings>& keyFrames);
// 6n + 6 flags, all set except the rotation entries of every bone.
std::vector<bool> fixedAllButBoneRotations(size_t bonesCount);
void matchingsToSurfaceImgPoints(const std::vector<mw::solver::KeyFrameMatchings>& keyFrames,
                                 std::vector<std::vector<rg::SurfacePoint>>& surfacePoints,
                                 std::vector<std::vector<glm::vec2>>& imagePoints);
std::vector<rg::SurfacePoint> flatten(const std::vector<std::vector<rg::SurfacePoint>>& lists);
// Writes the six parameters of model over the first six fixed values (the global transform).
void setModelMat(const glm::mat4& model, rg::detail::SplittedParams& split);
void fillResultBoneTransforms(const std::vector<double>& solved, rg::detail::SplittedParams split,
                              BodySolveResult& result);

}  // namespace detail

}  // namespace body
