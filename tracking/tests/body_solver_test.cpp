/*
 * Tests the body solver on a small tube rig. The checks cover how it counts rows, offsets and
 * fixed flags across keyframes, and that it recovers one bone's rotation from two views while
 * leaving model matrices and bone translations as they were. They also check that it returns the
 * bind when nothing is matched, rejects a bind of the wrong size, and that each keyframe's
 * residual rows depend only on that keyframe. makeKeyFrame and matchAll build the keyframe inputs
 * the tests share.
 */
#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>

#include "math/geometry.h"
#include "support/tube_rig.h"
#include "tracking/solvers/body/body_solver.h"

namespace {

using namespace rg::testing;

const glm::mat4 INITIAL = translation(-0.5f, 0.2f, 0.0f);

// Every pose field comes from view and model; the matchings are placeholders, pairing image point
// (i, i) with tubeSurfacePoint(i % 6, i).
mw::solver::KeyFrameMatchings makeKeyFrame(const glm::mat4& view, const glm::mat4& model, size_t matchings) {
    mw::solver::KeyFrameMatchings k;
    k.mvp.view = view;
    k.mvp.viewInverse = glm::inverse(view);
    k.mvp.projection = testProjection();
    k.mvp.model = model;
    const auto rt = math::toEulerAnglesAndTranslation(model);
    k.eulerAngles = rt.first;
    k.translation = rt.second;
    for (size_t i = 0; i < matchings; ++i) {
        k.matchings.push_back({glm::vec2(float(i)), tubeSurfacePoint(i % 6, i)});
    }
    return k;
}

// Matchings of every tube surface point, projected under the holder's current bone transforms.
void matchAll(mw::solver::KeyFrameMatchings& k, const rg::SceneHolder& posed) {
    const std::vector<rg::SurfacePoint> surface = tubeSurfacePoints();
    // The image points are where the posed rig puts the surface points, so the posed bones give
    // zero residuals.
    const std::vector<glm::vec2> image =
        projectSurfacePoints(posed, k.mvp.model, k.mvp.projection * k.mvp.view, surface);
    k.matchings.clear();
    for (size_t i = 0; i < surface.size(); ++i) {
        k.matchings.push_back({image[i], surface[i]});
    }
}

TEST(BodySolver, Bookkeeping) {
    const std::vector<mw::solver::KeyFrameMatchings> frames{makeKeyFrame(testView(), glm::mat4(1.0f), 4),
                                                            makeKeyFrame(testView(), glm::mat4(1.0f), 0),
                                                            makeKeyFrame(testView(), glm::mat4(1.0f), 2)};
    // Two rows per matching: 2 * (4 + 0 + 2) = 12.
    EXPECT_EQ(body::detail::calcMeasurementCount(frames), 12u);
    // The start offset of each frame, then the end; the frame with no matchings repeats 8.
    EXPECT_EQ(body::detail::buildErrorOffsets(frames), (std::vector<size_t>{0, 8, 8, 12}));
    // Six global values, then six for the one bone; only indices 6 to 8 are free.
    EXPECT_EQ(body::detail::fixedAllButBoneRotations(1),
              (std::vector<bool>{true, true, true, true, true, true, false, false, false, true, true, true}));
    std::vector<std::vector<rg::SurfacePoint>> surface;
    std::vector<std::vector<glm::vec2>> image;
    body::detail::matchingsToSurfaceImgPoints(frames, surface, image);
    ASSERT_EQ(surface.size(), 3u);
    EXPECT_EQ(surface[2].size(), 2u);
    // makeKeyFrame puts matching i at image point (i, i), so the fourth is (3, 3).
    EXPECT_EQ(image[0][3], glm::vec2(3.0f));
    // Concatenates the per-frame lists: 4 + 0 + 2.
    EXPECT_EQ(body::detail::flatten(surface).size(), 6u);
}

TEST(BodySolver, RecoversABoneRotationFromTwoKeyFrames) {
    const rg::SceneHolder holder(makeTubeRigged(), INITIAL);
    std::vector<glm::mat4> bind = holder.getBoneLocalTransforms();
    bind[BONE_OTHER] = translation(0, 3, 0) * rotationXYZ(0.3f, 0.0f, 0.0f);  // moves no point
    const glm::vec3 turn(0.2f, -0.15f, 0.25f);

    rg::SceneHolder posed = holder;
    // Only B1 is turned in the matched pose; the solve starts from holder's unturned bones.
    posed.setBoneTransformation(BONE_B1, translation(1, 0, 0) * rotationXYZ(turn.x, turn.y, turn.z));
    // Two different views and model matrices, so the turn is seen from two sides.
    std::vector<mw::solver::KeyFrameMatchings> frames{
        makeKeyFrame(testView(), translation(0.2f, 0.1f, 0.0f) * rotationXYZ(0.1f, 0.2f, 0.0f), 0),
        makeKeyFrame(glm::lookAt(glm::vec3(3, 9, 9), glm::vec3(3, 0, 0), glm::vec3(0, 1, 0)),
                     translation(-0.3f, 0.0f, 0.4f) * rotationXYZ(-0.2f, 0.0f, 0.3f), 0)};
    matchAll(frames[0], posed);
    matchAll(frames[1], posed);

    const std::vector<double> args{1.0, 2.0};
    const body::BodySolveResult result = body::solveBodyPnP(holder, mw::model::LKModel(), args, bind, frames, 0);
    // The test expects the model arguments and the frames' model matrices to come back unchanged.
    EXPECT_EQ(result.modelArgs, args);
    ASSERT_EQ(result.modelMatrices.size(), 2u);
    EXPECT_EQ(result.modelMatrices[1], frames[1].mvp.model);
    ASSERT_EQ(result.boneTransforms.size(), 4u);

    const auto b1 = math::toEulerAnglesAndTranslation(result.boneTransforms[BONE_B1]);
    EXPECT_NEAR(b1.first.x, turn.x, 5e-3f);
    EXPECT_NEAR(b1.first.y, turn.y, 5e-3f);
    EXPECT_NEAR(b1.first.z, turn.z, 5e-3f);
    for (size_t b = 0; b < 4; ++b) {
        // Translations never change.
        EXPECT_NEAR(glm::length(glm::vec3(result.boneTransforms[b][3]) - glm::vec3(bind[b][3])), 0.0f, 1e-6f) << b;
    }
    const auto b2 = math::toEulerAnglesAndTranslation(result.boneTransforms[BONE_B2]);
    // B2 is not turned in the matched pose, so its angles stay near zero.
    EXPECT_LT(glm::length(b2.first), 5e-3f);
    const auto other = math::toEulerAnglesAndTranslation(result.boneTransforms[BONE_OTHER]);
    EXPECT_NEAR(other.first.x, 0.3f, 1e-6f) << "a bone that moves no matched point keeps its angles";
}

TEST(BodySolver, NoMatchingsLeavesEveryBone) {
    const rg::SceneHolder holder(makeTubeRigged(), INITIAL);
    const std::vector<glm::mat4> bind = holder.getBoneLocalTransforms();
    const std::vector<mw::solver::KeyFrameMatchings> frames{makeKeyFrame(testView(), glm::mat4(1.0f), 0)};
    // With no matchings, each bone comes back exactly as the bind gave it.
    const body::BodySolveResult result = body::solveBodyPnP(holder, mw::model::LKModel(), {}, bind, frames, 0);
    ASSERT_EQ(result.boneTransforms.size(), 4u);
    for (size_t b = 0; b < 4; ++b) {
        EXPECT_EQ(result.boneTransforms[b], bind[b]);
    }
    // A bind with one matrix for a four-bone rig throws.
    EXPECT_THROW(body::solveBodyPnP(holder, mw::model::LKModel(), {}, {glm::mat4(1.0f)}, frames, 0),
                 rg::RiggedPoseException);
}

// Moving one keyframe's camera changes only that keyframe's rows.
TEST(BodyLMObjective, KeyFramesOwnTheirRows) {
    const rg::SceneHolder holder(makeTubeRigged(), INITIAL);
    std::vector<mw::solver::KeyFrameMatchings> frames{makeKeyFrame(testView(), glm::mat4(1.0f), 5),
                                                      makeKeyFrame(testView(), glm::mat4(1.0f), 3)};
    const std::vector<rg::SurfacePoint> all = body::detail::flatten({{tubeSurfacePoint(5, 0)}});
    const auto split = rg::detail::createSplittedParams(
        holder, all, rg::detail::matsToDecomposed(glm::mat4(1.0f), holder.getBoneLocalTransforms()),
        body::detail::fixedAllButBoneRotations(4));
    // The objective is rebuilt on each call, so it is built from the frames as they are at that
    // moment.
    auto residuals = [&]() {
        const body::BodyLMObjective objective(holder, split, frames);
        std::vector<double> r(objective.measurementCount());
        cn::pnp::ResidualRange range(r);
        cn::pnp::MatrixCv<double> j = objective.initializeJacobian();
        EXPECT_TRUE(objective.computeView(split.freeParams, range, j, true));
        return r;
    };
    const std::vector<double> before = residuals();
    // 5 + 3 matchings, two rows each.
    ASSERT_EQ(before.size(), 16u);
    // Shifting the second frame's view moves only its projections.
    frames[1].mvp.view = translation(0.1f, 0.1f, 0.0f) * frames[1].mvp.view;
    const std::vector<double> after = residuals();
    for (size_t i = 0; i < 16; ++i) {
        // Rows 0 to 9 belong to frame 0's five matchings and rows 10 to 15 to frame 1's three;
        // exact equality shows frame 0's rows do not depend on frame 1.
        if (i < 10) {
            EXPECT_EQ(after[i], before[i]) << i;
        } else {
            EXPECT_NE(after[i], before[i]) << i;
        }
    }
}

}  // namespace
