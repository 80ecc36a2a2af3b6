/*
 * Exercises solvePnP and its two focal variants on synthetic scenes. Each scene has a known
 * camera, random object points projected with optional noise and outliers, and a start pose
 * perturbed from the truth. Each test solves from that start and measures rotation error in
 * degrees and translation error against the truth, or against the start where something should
 * stay put. Covered are plain and robust loss schedules, fixed degrees of freedom, empty or fully
 * fixed problems, and smoothing anchored at the start. So are trailing user tracks, bounded focal
 * estimation, and the direct focal search including exact fits.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "math/lmsolver/loss_function.h"
#include "support/rigid_scene.h"
#include "tracking/solvers/rigid/pnp.h"
#include "utils/base_exception.h"

namespace {

using cn::pnp::LossSchedule;
using cn::pnp::SmoothingConfig;
using rigid_test::maxAbsDifference;
using rigid_test::rotationErrorDeg;
using rigid_test::translationError;

// One plain least-squares pass; buildHuberAndTukeyBundle gives the robust schedule.
const LossSchedule PLAIN(1);

struct Scene {
    cn::scene::Mvp truth;
    cn::scene::Mvp start;
    rigid_test::Pairs data;
};

// The seed fixes points, noise, outliers and perturbation. The start equals the truth except for
// its model, which perturb moves by turn and shift, so view and projection stay exact.
Scene makeScene(unsigned seed, std::size_t n, float noise = 0.0f, float outliers = 0.0f, float turn = 0.08f,
                float shift = 0.3f) {
    std::mt19937 rng(seed);
    Scene s;
    s.truth = rigid_test::makeCamera();
    s.data = rigid_test::makePairs(s.truth, rigid_test::randomObjectPoints(rng, n), rng, noise, outliers);
    s.start = s.truth;
    s.start.model = rigid_test::perturb(s.truth.model, turn, shift);
    return s;
}

TEST(SolvePnP, RecoversTheKnownPoseFromAPerturbedStart) {
    const Scene s = makeScene(1, 30);
    // An empty flag list and six false flags must both mean that nothing is fixed.
    for (const std::vector<bool>& flags : {std::vector<bool>{}, std::vector<bool>(6, false)}) {
        const glm::mat4 model = cn::pnp::solvePnP(s.data.pairs, s.start, flags, PLAIN, {}, SmoothingConfig());
        EXPECT_LT(rotationErrorDeg(model, s.truth.model), 1e-3);
        EXPECT_LT(translationError(model, s.truth.model), 1e-4);
    }
}

TEST(SolvePnP, HuberThenTukeyIgnoresOutliers) {
    // 150 points with noise level 0.5 and outlier setting 0.2.
    const Scene s = makeScene(2, 150, 0.5f, 0.2f);
    const glm::mat4 robust =
        cn::pnp::solvePnP(s.data.pairs, s.start, {}, cn::pnp::buildHuberAndTukeyBundle(), {}, SmoothingConfig());
    EXPECT_LT(rotationErrorDeg(robust, s.truth.model), 0.05);
    EXPECT_LT(translationError(robust, s.truth.model), 5e-3);

    // Plain least squares is dragged away by the same outliers.
    const glm::mat4 plain = cn::pnp::solvePnP(s.data.pairs, s.start, {}, PLAIN, {}, SmoothingConfig());
    // The robust result must be more than ten times closer in translation.
    EXPECT_GT(translationError(plain, s.truth.model), 10 * translationError(robust, s.truth.model));
}

TEST(SolvePnP, FixedDegreesOfFreedomAreHeldExactly) {
    const Scene s = makeScene(3, 40, 0.5f);
    const glm::mat4 start = s.start.model;

    const glm::mat4 turned =
        cn::pnp::solvePnP(s.data.pairs, s.start, {false, false, false, true, true, true}, PLAIN, {}, SmoothingConfig());
    EXPECT_EQ(glm::vec3(turned[3]), glm::vec3(start[3]));
    EXPECT_GT(rotationErrorDeg(turned, start), 0.5);

    // Only rotation x fixed: Euler angles, whose x entry must not move.
    const glm::mat4 partly = cn::pnp::solvePnP(s.data.pairs, s.start, {true, false, false, false, false, false}, PLAIN,
                                               {}, SmoothingConfig());
    // Comparing Euler angles of the same convention checks x to 1e-5, while the translation must
    // still have moved by at least 0.01.
    const std::pair<glm::vec3, glm::vec3> before = math::toEulerAnglesAndTranslation(start);
    const std::pair<glm::vec3, glm::vec3> after = math::toEulerAnglesAndTranslation(partly);
    EXPECT_NEAR(after.first.x, before.first.x, 1e-5);
    EXPECT_GT(glm::distance(after.second, before.second), 1e-2);
}

TEST(SolvePnP, NothingToSolveReturnsTheStart) {
    const Scene s = makeScene(4, 20);
    // Six fixed flags leave no free parameter.
    const glm::mat4 allFixed = cn::pnp::solvePnP(s.data.pairs, s.start, std::vector<bool>(6, true), PLAIN, {}, {});
    EXPECT_LT(maxAbsDifference(allFixed, s.start.model), 1e-6);
    // An empty loss schedule runs no pass.
    EXPECT_LT(maxAbsDifference(cn::pnp::solvePnP(s.data.pairs, s.start, {}, {}, {}, {}), s.start.model), 1e-6);
    // With no pairs there is nothing to fit.
    EXPECT_LT(maxAbsDifference(cn::pnp::solvePnP({}, s.start, {}, PLAIN, {}, {}), s.start.model), 1e-6);
    // Seven flags are refused: flags only cover the six pose parameters.
    EXPECT_THROW(cn::pnp::solvePnP(s.data.pairs, s.start, std::vector<bool>(7, false), PLAIN, {}, {}),
                 utils::BaseException);
}

TEST(SolvePnP, SmoothingPullsTowardsTheStart) {
    const Scene s = makeScene(5, 30, 0.3f);
    const glm::mat4 free = cn::pnp::solvePnP(s.data.pairs, s.start, {}, PLAIN, {}, SmoothingConfig());
    // Exact equality with all-zero weights shows that zero weights switch smoothing off just as
    // the default config does.
    const glm::mat4 zero = cn::pnp::solvePnP(s.data.pairs, s.start, {}, PLAIN, {}, SmoothingConfig(0, 0, 0, 0));
    EXPECT_EQ(free, zero);

    // Depth is the z of the model origin in camera space, taken from column 3 of view times model.
    auto depth = [&s](const glm::mat4& model) { return (s.truth.view * model)[3].z; };
    // A large first weight must keep the depth change below a tenth of the unsmoothed change.
    const glm::mat4 held = cn::pnp::solvePnP(s.data.pairs, s.start, {}, PLAIN, {}, SmoothingConfig(1e5f, 0, 0, 0));
    EXPECT_LT(std::abs(depth(held) - depth(s.start.model)), 0.1 * std::abs(depth(free) - depth(s.start.model)));

    // A large third weight does the same for rotation.
    const glm::mat4 still = cn::pnp::solvePnP(s.data.pairs, s.start, {}, PLAIN, {}, SmoothingConfig(0, 0, 1e5f, 0));
    EXPECT_LT(rotationErrorDeg(still, s.start.model), 0.1 * rotationErrorDeg(free, s.start.model));
}

// The penalties stay anchored at the starting pose for the whole schedule: further passes return to
// the same compromise instead of creeping on from where the previous pass ended.
TEST(SolvePnP, SmoothingIsAnchoredAtTheStartForEveryPass) {
    // A small turn but a large shift of 0.8 gives the depth room to move, so the compromise is
    // measurable.
    const Scene s = makeScene(11, 30, 0.3f, 0.0f, 0.05f, 0.8f);
    auto depth = [&s](const glm::mat4& model) { return (s.truth.view * model)[3].z; };
    const SmoothingConfig smoothing(200.0f, 0, 0, 0);
    const glm::mat4 free = cn::pnp::solvePnP(s.data.pairs, s.start, {}, PLAIN, {}, SmoothingConfig());
    const glm::mat4 once = cn::pnp::solvePnP(s.data.pairs, s.start, {}, PLAIN, {}, smoothing);
    // Four passes with the same smoothing must end at the single pass's depth, within a thousandth
    // of the free change.
    const glm::mat4 fourTimes = cn::pnp::solvePnP(s.data.pairs, s.start, {}, LossSchedule(4), {}, smoothing);

    const float freeChange = depth(free) - depth(s.start.model);
    const float heldChange = depth(once) - depth(s.start.model);
    // A real compromise: the depth moves, but clearly less than without smoothing.
    ASSERT_GT(std::abs(heldChange), 0.05f * std::abs(freeChange));
    ASSERT_LT(std::abs(heldChange), 0.8f * std::abs(freeChange));
    EXPECT_NEAR(depth(fourTimes), depth(once), 1e-3f * std::abs(freeChange));
    EXPECT_LT(rotationErrorDeg(fourTimes, once), 1e-3);
}

// User tracks at the end of the list pull the pose towards their points within their tolerance.
TEST(SolvePnP, UserTracksTakePart) {
    Scene s = makeScene(6, 30, 0.5f);
    const std::size_t ordinary = s.data.pairs.size();
    std::mt19937 rng(60);
    // Three helper pairs from a separate seed, appended after the 30 ordinary ones.
    const rigid_test::Pairs helpers = rigid_test::makePairs(s.truth, rigid_test::randomObjectPoints(rng, 3), rng);
    s.data.pairs.insert(s.data.pairs.end(), helpers.pairs.begin(), helpers.pairs.end());
    const glm::mat4 model = cn::pnp::solvePnP(s.data.pairs, s.start, {}, cn::pnp::buildHuberAndTukeyBundle(),
                                              {1.0, 1.0, 1.0}, SmoothingConfig());
    EXPECT_LT(rotationErrorDeg(model, s.truth.model), 0.1);
    for (std::size_t i = ordinary; i < s.data.pairs.size(); ++i) {
        cn::scene::Mvp solved = s.truth;
        solved.model = model;
        // Each user track must project within 1.5 of its image point under the solved model.
        EXPECT_LT(
            glm::distance(rigid_test::project(solved, s.data.pairs[i].objectPoint()), s.data.pairs[i].imagePoint()),
            1.5f);
    }
}

TEST(SolvePnPWithFocalLengthEstimation, RecoversAKnownFocalLength) {
    Scene s = makeScene(7, 60, 0.3f);
    s.start.projection = rigid_test::makeProjection(1100.0f);  // truth: 1500
    const std::pair<glm::mat4, float> result =
        cn::pnp::solvePnPWithFocalLengthEstimation(s.data.pairs, s.start, {}, PLAIN, {}, SmoothingConfig());
    // Within 15 of 1500, one percent, from a start of 1100.
    EXPECT_NEAR(result.second, 1500.0f, 15.0f);
    EXPECT_LT(rotationErrorDeg(result.first, s.truth.model), 0.2);
}

TEST(SolvePnPWithFocalLengthEstimation, FocalStaysWithinItsBounds) {
    Scene s = makeScene(8, 30);
    // Points pulled towards the principal point ask for a tiny focal length.
    for (cn::pnp::PointPair& pair : s.data.pairs) {
        // Each image point is moved to 1% of its distance from (960, 540), keeping its direction.
        pair.m_imagePoint = glm::vec2(960.0f, 540.0f) + 0.01f * (pair.m_imagePoint - glm::vec2(960.0f, 540.0f));
    }
    // All six pose flags are fixed, so only the focal value is free; its bounds are 100 and
    // 400000, as getConstraints gives.
    const float focal = cn::pnp::solvePnPWithFocalLengthEstimation(
                            s.data.pairs, s.start, {true, true, true, true, true, true}, PLAIN, {}, SmoothingConfig())
                            .second;
    EXPECT_GE(focal, 100.0f);
    EXPECT_LE(focal, 400000.0f);
}

TEST(SolvePnPWithFocalLengthDirectSearch, FindsTheFocalFromAFarStart) {
    Scene s = makeScene(9, 40, 0.0f, 0.0f, 0.05f, 0.2f);
    // A true focal of 10000 against a start of 800, a factor of 12.5.
    s.truth.projection = rigid_test::makeProjection(10000.0f);
    s.start.projection = rigid_test::makeProjection(800.0f);
    std::mt19937 rng(90);
    // A long lens sees the object from afar.
    s.truth.model[3] = glm::vec4(0.0f, 0.0f, -40.0f, 1.0f);
    // The position is set as (0, 0, -40) in camera space and then mapped through viewInverse into
    // model space.
    s.truth.model = s.truth.viewInverse * s.truth.model;
    // The pairs are regenerated for the moved truth.
    s.data = rigid_test::makePairs(s.truth, rigid_test::randomObjectPoints(rng, 40), rng);
    s.start.model = rigid_test::perturb(s.truth.model, 0.02f, 0.5f);

    const std::pair<glm::mat4, float> result = cn::pnp::solvePnPWithFocalLengthDirectSearch(s.data.pairs, s.start, {});
    EXPECT_NEAR(result.second, 10000.0f, 500.0f);
    EXPECT_LT(rotationErrorDeg(result.first, s.truth.model), 1.0);

    // With no pairs the start model and its focal of 800 come back unchanged.
    const std::pair<glm::mat4, float> none = cn::pnp::solvePnPWithFocalLengthDirectSearch({}, s.start, {});
    EXPECT_EQ(none.first, s.start.model);
    EXPECT_EQ(none.second, 800.0f);
}

// One or two pins are fitted exactly by every focal value tried; the errors of those runs differ by
// rounding only, which must not choose the focal: it stays with the current one, and the pins land.
TEST(SolvePnPWithFocalLengthDirectSearch, ExactFitsKeepTheCurrentFocal) {
    for (unsigned seed = 10; seed < 20; ++seed) {
        for (std::size_t n : {1u, 2u}) {
            std::mt19937 rng(seed);
            const cn::scene::Mvp truth = rigid_test::makeCamera();
            const rigid_test::Pairs pins = rigid_test::makePairs(truth, rigid_test::randomObjectPoints(rng, n), rng);
            cn::scene::Mvp start = truth;
            start.model = rigid_test::perturb(truth.model, 0.1f, 0.3f);
            start.projection = rigid_test::makeProjection(1200.0f);

            const std::pair<glm::mat4, float> result =
                cn::pnp::solvePnPWithFocalLengthDirectSearch(pins.pairs, start, {});
            // The focal must stay between half and double the start value of 1200.
            EXPECT_GT(result.second, 600.0f) << "seed " << seed << " pins " << n;
            EXPECT_LT(result.second, 2400.0f) << "seed " << seed << " pins " << n;
            cn::scene::Mvp solved = start;
            solved.model = result.first;
            // [1][1] is scaled by new over old before [0][0] is overwritten; swapping these lines
            // would make the ratio 1.
            solved.projection[1][1] *= result.second / solved.projection[0][0];
            solved.projection[0][0] = result.second;
            for (const cn::pnp::PointPair& pin : pins.pairs) {
                // Every pin must project within 0.01 of its image point under the returned model
                // and focal.
                EXPECT_LT(glm::distance(rigid_test::project(solved, pin.objectPoint()), pin.imagePoint()), 0.01f);
            }
        }
    }
}

}  // namespace
