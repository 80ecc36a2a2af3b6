/*
 * Runs the rigged solvers end to end on the tube rig. A pose is built from known parameters,
 * surface points are projected with the test camera to make exact image points, and the solver
 * must recover the hidden values. The tests also require that fixed bones and bones that move no
 * point come back as they started, that smoothing weights hold the pose back, and that input of
 * the wrong size throws. Transforms are indexed with the global transform at 0 and bone b at b +
 * 1, and flags use six entries per transform in the same order. The tackmark variant drags one pin
 * and checks that bones near it turn more than distant ones.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "support/tube_rig.h"
#include "tracking/solvers/rigged/rigged_geo_pnp.h"
#include "tracking/solvers/rigged/rigged_geo_tackmark.h"
#include "tracking/solvers/rigged/rigged_params.h"

namespace {

using namespace rg::testing;

// The holder's initial matrix, a small shift. The truth poses below are applied on top of the rig,
// so this matrix is not the global pose the solver must find.
const glm::mat4 INITIAL = translation(-0.5f, 0.2f, 0.0f);

rg::DecomposedTransforms bindPose(const rg::SceneHolder& holder) {
    // An identity global transform plus the rig's own bone locals: the neutral start pose for most
    // tests.
    return rg::detail::matsToDecomposed(glm::mat4(1.0f), holder.getBoneLocalTransforms());
}

glm::mat4 toMat(const std::pair<glm::vec3, glm::vec3>& t) {
    // Converts through the same six-value layout the solver uses, so truth and result are compared
    // on one convention.
    const std::vector<double> p{t.first.x, t.first.y, t.first.z, t.second.x, t.second.y, t.second.z};
    return glm::mat4(rg::detail::paramsToMatrix(p.cbegin()));
}

void expectNear(const glm::vec3& a, const glm::vec3& b, float tol) {
    EXPECT_NEAR(a.x, b.x, tol);
    EXPECT_NEAR(a.y, b.y, tol);
    EXPECT_NEAR(a.z, b.z, tol);
}

// Fixed: b0 entirely (it moves every point, like the global transform) and every bone translation.
std::vector<bool> rotationFlags() {
    // Entries 6 to 11 fix all of b0. The loop fixes the translations of bones 1 to 3 (for bone 1,
    // entries 15 to 17), so only the global pose and the rotations of b1, b2 and other stay free.
    std::vector<bool> flags(30, false);
    for (size_t i = 6; i < 12; ++i) flags[i] = true;
    for (size_t b = 1; b < 4; ++b) {
        flags[6 * b + 9] = flags[6 * b + 10] = flags[6 * b + 11] = true;
    }
    return flags;
}

TEST(SolveRiggedGeoPnP, RecoversGlobalPoseAndBoneRotation) {
    rg::SceneHolder holder(makeTubeRigged(), INITIAL);
    const rg::DecomposedTransforms start = bindPose(holder);

    // The truth: a global pose and a turned b1, projected exactly.
    rg::DecomposedTransforms truth = start;
    truth[0] = {glm::vec3(0.1f, -0.15f, 0.05f), glm::vec3(0.3f, -0.2f, 0.5f)};
    // Only b1's rotation changes. Its translation and the other bones keep their start values, so
    // the tolerances below measure how well that one rotation is recovered.
    truth[BONE_B1 + 1].first = glm::vec3(0.15f, -0.1f, 0.25f);
    rg::SceneHolder posed = holder;
    posed.setBoneTransformation(BONE_B1, toMat(truth[BONE_B1 + 1]));
    const std::vector<rg::SurfacePoint> surface = tubeSurfacePoints();
    // The image points are exact projections of the posed rig, so a perfect fit exists.
    const std::vector<glm::vec2> image =
        projectSurfacePoints(posed, toMat(truth[0]), testProjection() * testView(), surface);

    const rg::RiggedGeoPnPResult result =
        rg::solveRiggedGeoPnP(holder, testView(), testProjection(), rotationFlags(), surface, image, start, {},
                              rg::SmoothingConfig(0, 0, 0, 0, 0));
    ASSERT_EQ(result.transforms.size(), 5u);
    expectNear(result.transforms[0].first, truth[0].first, 2e-3f);
    expectNear(result.transforms[0].second, truth[0].second, 1e-2f);
    expectNear(result.transforms[BONE_B1 + 1].first, truth[BONE_B1 + 1].first, 5e-3f);
    // The truth for b2 is its start value, so this checks that b2 is not moved to make up for b1.
    expectNear(result.transforms[BONE_B2 + 1].first, truth[BONE_B2 + 1].first, 5e-3f);
    EXPECT_EQ(result.transforms[BONE_OTHER + 1], start[BONE_OTHER + 1]) << "a bone that moves no point stays";
    // b0 is fully fixed by the flags, so its result must equal the start exactly, not merely come
    // close.
    EXPECT_EQ(result.transforms[BONE_B0 + 1], start[BONE_B0 + 1]);
    EXPECT_GT(result.error, 0.5f);
}

// A bone that weighs tracked points but that no node carries cannot move them: it comes back as it was, and
// the fit of the others is not thrown off by it.
TEST(SolveRiggedGeoPnP, UnplacedBoneStaysAndTheFitStillConverges) {
    const rg::SceneHolder holder(makeTubeWithUnplacedBone(), INITIAL);
    rg::DecomposedTransforms start = rg::detail::matsToDecomposed(glm::mat4(1.0f), holder.getBoneLocalTransforms());
    // A nonzero rotation on the unplaced bone would show if the solver reset it to the bind pose.
    start[BONE_GHOST + 1].first = glm::vec3(0.2f, -0.1f, 0.3f);
    rg::DecomposedTransforms truth = start;
    truth[BONE_B2 + 1].first = glm::vec3(0.1f, 0.05f, -0.2f);
    rg::SceneHolder posed = holder;
    posed.setBoneTransformation(BONE_B2, toMat(truth[BONE_B2 + 1]));
    const std::vector<rg::SurfacePoint> surface = tubeSurfacePoints();
    const std::vector<glm::vec2> image =
        projectSurfacePoints(posed, glm::mat4(1.0f), testProjection() * testView(), surface);

    // Six transforms need 36 flags. Entries 0 to 11 fix the global transform and b0, and the loop
    // fixes each bone's translation.
    std::vector<bool> flags(36, false);
    for (size_t i = 0; i < 12; ++i) flags[i] = true;  // global and b0
    for (size_t b = 1; b < 5; ++b) {
        flags[6 * b + 9] = flags[6 * b + 10] = flags[6 * b + 11] = true;
    }
    const rg::RiggedGeoPnPResult result = rg::solveRiggedGeoPnP(holder, testView(), testProjection(), flags, surface,
                                                                image, start, {}, rg::SmoothingConfig(0, 0, 0, 0, 0));
    ASSERT_EQ(result.transforms.size(), 6u);
    // Exact equality: the bone moves no tracked point, so nothing may change it.
    EXPECT_EQ(result.transforms[BONE_GHOST + 1], start[BONE_GHOST + 1]);
    expectNear(result.transforms[BONE_B2 + 1].first, truth[BONE_B2 + 1].first, 5e-3f);
    // b1 is unchanged in the truth, so this checks that the free b1 rotation is not pulled off to
    // make up for the ghost bone.
    expectNear(result.transforms[BONE_B1 + 1].first, truth[BONE_B1 + 1].first, 5e-3f);
}

TEST(SolveRiggedGeoPnP, SmoothingHoldsThePoseBack) {
    const rg::SceneHolder holder(makeTubeRigged(), INITIAL);
    const rg::DecomposedTransforms start = bindPose(holder);
    const std::vector<rg::SurfacePoint> surface = tubeSurfacePoints();
    // Every image point 20 px to the right: the global pose would follow, unless held back.
    std::vector<glm::vec2> image =
        projectSurfacePoints(holder, glm::mat4(1.0f), testProjection() * testView(), surface);
    // A shift of the whole image is best explained by moving the global pose, which the smoothing
    // weights should resist.
    for (glm::vec2& p : image) p.x += 20.0f;
    const auto moved = [&](const rg::SmoothingConfig& w) {
        const auto result =
            rg::solveRiggedGeoPnP(holder, testView(), testProjection(), rotationFlags(), surface, image, start, {}, w);
        // The measure is how far the global translation moved from the start.
        return glm::length(result.transforms[0].second - start[0].second);
    };
    const float free = moved(rg::SmoothingConfig(0, 0, 0, 0, 0));
    // Only the first two smoothing weights are raised, to 1000.
    const float held = moved(rg::SmoothingConfig(1000, 1000, 0, 0, 0));
    EXPECT_GT(free, 0.2f);
    // Holding back must cut the global movement to below a fifth of the unsmoothed run.
    EXPECT_LT(held, 0.2f * free);
}

TEST(SolveRiggedGeoPnP, EverythingFixedReturnsTheStart) {
    const rg::SceneHolder holder(makeTubeRigged(), INITIAL);
    rg::DecomposedTransforms start = bindPose(holder);
    start[0].first = glm::vec3(0.1f, 0.2f, 0.3f);
    const std::vector<rg::SurfacePoint> surface = tubeSurfacePoints();
    const std::vector<glm::vec2> image(surface.size(), glm::vec2(1.0f, 2.0f));
    // With every flag fixed, the solver must return the start untouched and report an error of
    // exactly zero, even though the image points fit nothing and the smoothing weights are
    // nonzero.
    const auto result = rg::solveRiggedGeoPnP(holder, testView(), testProjection(), std::vector<bool>(30, true),
                                              surface, image, start, {}, rg::SmoothingConfig(1, 1, 1, 1, 1));
    EXPECT_EQ(result.transforms, start);
    EXPECT_EQ(result.error, 0.0f);
}

TEST(SolveRiggedGeoPnP, FailedEvaluationsLeaveTheStart) {
    const rg::SceneHolder holder(makeTubeRigged(), glm::mat4(1.0f));
    const rg::DecomposedTransforms start = bindPose(holder);
    rg::SurfacePoint onPlane;  // camera-space z = 0 under the identity view
    onPlane.barycentric = {0.2f, 0.3f, 0.5f};
    // All three corners come from the section whose points lie on the camera plane, so their
    // projection cannot be divided through.
    onPlane.pointIdx = {tubePoint(1, 0), tubePoint(2, 0), tubePoint(3, 0)};
    const auto result = rg::solveRiggedGeoPnP(holder, glm::mat4(1.0f), testProjection(), {}, {onPlane},
                                              {glm::vec2(1.0f)}, start, {}, rg::SmoothingConfig(0, 0, 0, 0, 0));
    // When evaluations fail, the start pose comes back unchanged.
    EXPECT_EQ(result.transforms, start);
}

TEST(SolveRiggedGeoPnP, RejectsMismatchedInput) {
    const rg::SceneHolder holder(makeTubeRigged(), INITIAL);
    const rg::DecomposedTransforms start = bindPose(holder);
    const std::vector<rg::SurfacePoint> surface = tubeSurfacePoints();
    // One more image point than surface points must throw.
    const std::vector<glm::vec2> image(surface.size() + 1);
    EXPECT_THROW(rg::solveRiggedGeoPnP(holder, testView(), testProjection(), {}, surface, image, start, {},
                                       rg::SmoothingConfig(0, 0, 0, 0, 0)),
                 rg::RiggedPoseException);
    const std::vector<glm::vec2> pairs(surface.size());
    EXPECT_THROW(
        rg::solveRiggedGeoPnP(holder, testView(), testProjection(), {}, surface, pairs, start,
                              std::vector<double>(surface.size() + 1, 1.0), rg::SmoothingConfig(0, 0, 0, 0, 0)),
        rg::RiggedPoseException);
}

TEST(SolveRiggedGeoPnPForTackmark, DraggedPinMovesTheNearestBones) {
    const rg::SceneHolder holder(makeTubeRigged(), INITIAL);
    const rg::DecomposedTransforms start = bindPose(holder);
    const glm::mat4 camera = testProjection() * testView();
    // Pins on the root section (b0) and the tip (b2); the tip pin is dragged 40 px up.
    const std::vector<rg::SurfacePoint> pins{tubeSurfacePoint(0, 1), tubeSurfacePoint(0, 5), tubeSurfacePoint(5, 2)};
    // The pins are projected from the unposed rig, so before the drag the image points match the
    // start pose exactly.
    std::vector<glm::vec2> image = projectSurfacePoints(holder, glm::mat4(1.0f), camera, pins);
    const glm::vec2 before = image[2];
    image[2].y += 40.0f;
    std::vector<bool> flags(30, false);
    for (size_t i = 0; i < 6; ++i) flags[i] = true;  // the global transform stays
    const size_t dragged = 2;
    // The sixth argument is the current pose and the seventh is a second pose; here both are the
    // bind pose.
    const rg::DecomposedTransforms result =
        rg::solveRiggedGeoPnPForTackmark(holder, camera, flags, pins, image, start, start, &dragged);
    ASSERT_EQ(result.size(), 5u);
    EXPECT_EQ(result[BONE_OTHER + 1], start[BONE_OTHER + 1]);

    rg::SceneHolder posed = holder;
    // The result is applied to a copy of the rig to see where the dragged pin lands in the image.
    for (size_t b = 0; b < 4; ++b) posed.setBoneTransformation(b, toMat(result[b + 1]));
    const glm::vec2 after = projectSurfacePoints(posed, glm::mat4(1.0f), camera, {pins[2]})[0];
    // The dragged pin must follow more than half of its 40-pixel drag.
    EXPECT_GT(after.y - before.y, 20.0f) << "the dragged pin follows";
    const float b0Turn = glm::length(result[BONE_B0 + 1].first - start[BONE_B0 + 1].first);
    const float b2Turn = glm::length(result[BONE_B2 + 1].first - start[BONE_B2 + 1].first);
    // Given the penalties tested in the params test, b2 next to the dragged pin should turn more
    // than b0 at the far end.
    EXPECT_GT(b2Turn, b0Turn) << "bones near the pin give way first";
}

TEST(SolveRiggedGeoPnPForTackmark, EverythingFixedReturnsTheCurrentPose) {
    const rg::SceneHolder holder(makeTubeRigged(), INITIAL);
    rg::DecomposedTransforms current = bindPose(holder);
    current[2].first.x = 0.4f;
    const std::vector<rg::SurfacePoint> pins{tubeSurfacePoint(5, 2)};
    const size_t dragged = 0;
    // With everything fixed, the result equals the current pose, including its changed b1 angle,
    // and not the bind pose passed as the seventh argument.
    EXPECT_EQ(rg::solveRiggedGeoPnPForTackmark(holder, testProjection() * testView(), std::vector<bool>(30, true), pins,
                                               {glm::vec2(5.0f)}, current, bindPose(holder), &dragged),
              current);
}

}  // namespace
