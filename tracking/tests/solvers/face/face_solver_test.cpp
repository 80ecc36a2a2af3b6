/*
 * Tests the face solver end to end on synthetic data. Each test builds a head geometry and model,
 * then generates matchings by projecting random surface points of the head, deformed by known
 * arguments and placed at known poses. The solver starts away from the truth and must recover
 * those arguments, the poses and, when asked, the focal length. Further cases cover held pose
 * flags and arguments, activation bounds, empty or non-finite input, rejected inputs, the
 * history-based argument prediction, and solveFacePnP, the single-frame fit that writes into an
 * ExecutorResult.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "face_core/model/h_model_options.h"
#include "face_core/model/lk_model.h"
#include "math/geometry.h"
#include "math/lmsolver/loss_function.h"
#include "support/face_scene.h"
#include "tracking/solvers/face/face_solver.h"
#include "tracking/solvers/face/rigidity.h"
#include "utils/base_exception.h"

namespace {

using mw::solver::Solver;
using mw::solver::SolverArguments;
using mw::solver::SolverResult;

// Count of model arguments; activationTypes, TRUE_ARGS and every start vector must have this
// length, which the rejection test checks.
constexpr std::size_t SHAPE_ARGS = 8;

// The default options pull every argument towards 0; `unpulled` gives every argument a term of
// vanishing slope instead, so that a fit of exact matchings lands on the true arguments.
struct SolverScene {
    rg::Geo geo = face_test::makeHeadGeo();
    mw::model::LKModel model{face_test::makeModifiers(geo, SHAPE_ARGS)};
    mw::model::HModelOptions options{SHAPE_ARGS};
    explicit SolverScene(bool unpulled = false) {
        // Per the tests below, type 0 is an identity activation and type 1 an exponential linear
        // unit of the form 0.1 * (e^raw - 1). So arguments 1, 3 and 6 stay above -0.1, while the
        // others take their raw value.
        options.activationTypes = {0, 1, 0, 1, 0, 0, 1, 0};
        if (!unpulled) return;
        for (std::size_t j = 0; j < SHAPE_ARGS; ++j) {
            mw::model::RegularizationDescription d;
            // Once the list is non-empty only its terms apply, so no default pull towards 0 is
            // added (see the regularization tests).
            d.firstArg = d.secondArg = j;
            options.regularizations.push_back(d);
        }
    }
};

// Ground-truth arguments used to generate matchings; each lies inside its activation's range, e.g.
// -0.05 for the exponential unit at index 3 is above its -0.1 floor.
const std::vector<double> TRUE_ARGS{0.5, 0.3, -0.4, -0.05, 0.2, -0.6, 0.7, 0.1};

// A head pose as Euler angles plus translation, in the layout result.transforms uses (first the
// angles, second the translation).
struct Pose {
    glm::vec3 angles;
    glm::vec3 translation;
    glm::mat4 matrix() const { return math::toMat4(angles, translation); }
};

// Views of the head from the front, the left and the right, and starts away from them.
const Pose TRUE_POSES[] = {{{0.15f, -0.25f, 0.1f}, {0.1f, -0.05f, 0.2f}},
                           {{-0.1f, 0.6f, 0.0f}, {-0.2f, 0.1f, -0.3f}},
                           {{0.05f, -0.7f, -0.1f}, {0.15f, 0.0f, 0.4f}}};
// Entry k pairs with TRUE_POSES[k]; with three entries, makeArguments supports at most three
// keyframes.
const Pose START_POSES[] = {{{0.05f, -0.15f, 0.02f}, {0.0f, 0.05f, 0.0f}},
                            {{-0.02f, 0.5f, 0.08f}, {-0.1f, 0.0f, -0.1f}},
                            {{0.12f, -0.6f, -0.02f}, {0.05f, 0.1f, 0.2f}}};

// Builds one keyframe per index k. Surface points are drawn at random and projected from the head
// deformed by args at TRUE_POSES[k], through a camera of the given focal length and with the given
// pixel noise. Each keyframe starts at START_POSES[k], and a fixed seed makes every test
// reproducible.
SolverArguments makeArguments(const SolverScene& scene, std::size_t keyFrames, std::size_t matchings, double noise,
                              float focal, unsigned seed, const std::vector<double>& args = TRUE_ARGS) {
    // One generator feeds every keyframe in turn, so keyframes get different point sets and noise.
    std::mt19937 rng(seed);
    SolverArguments arguments;
    for (std::size_t k = 0; k < keyFrames; ++k) {
        arguments.keyFrames.push_back(face_test::makeKeyFrame(
            scene.model, scene.geo, args, face_test::makeCamera(focal), TRUE_POSES[k].angles, TRUE_POSES[k].translation,
            face_test::randomSurfacePoints(scene.geo, matchings, rng), rng, noise, START_POSES[k].angles,
            START_POSES[k].translation));
    }
    return arguments;
}

// Keeps the matchings' order so the returned points line up index by index with the image points
// of the same keyframe.
std::vector<rg::SurfacePoint> surfacePoints(const mw::solver::KeyFrameMatchings& keyFrame) {
    std::vector<rg::SurfacePoint> points;
    for (const auto& m : keyFrame.matchings) points.push_back(m.surfacePoint);
    return points;
}

// Derives the regularization scale from the geometry and keyframes; a failed derivation is
// reported by the expectation and returns 0.0.
double scaleOf(const SolverScene& scene, const SolverArguments& arguments) {
    double scale = 0.0;
    EXPECT_TRUE(mw::reg::findRegularization(scene.geo, arguments.keyFrames, scale));
    return scale;
}

// An argument moves the few dozen matchings near its modifier's centre by up to 0.2 units (about 25
// pixels): 1 pixel of noise leaves it uncertain by about 0.01. Every fit also pulls each raw argument
// towards 0 with strength 1 against image residuals weighted by about 0.26 (the rigidity of a head
// some 230 pixels tall), which shrinks the less visible arguments by up to about 0.04 here. Hence 0.05.
constexpr double ARGS_TOLERANCE = 0.05;

// With 1 pixel of noise and all-zero start arguments, one and three keyframes must both recover
// every argument within ARGS_TOLERANCE. Each pose must reach a mean reprojection gap under 0.5 and
// angles within 0.02.
TEST(FaceSolver, FitsPoseAndExpressionBackFromNoisyMatchings) {
    const SolverScene scene;
    for (std::size_t keyFrames : {1, 3}) {
        SCOPED_TRACE(keyFrames);
        const SolverArguments arguments = makeArguments(scene, keyFrames, 300, 1.0, 800.0f, 17);
        Solver solver(scene.model, scene.geo, std::vector<double>(SHAPE_ARGS, 0.0), scaleOf(scene, arguments),
                      scene.options, {}, {}, {}, mw::solver::SmoothingConfig());
        const SolverResult result = solver.solve(arguments);
        ASSERT_EQ(result.transforms.size(), keyFrames);
        ASSERT_EQ(result.modelArgs.size(), SHAPE_ARGS);
        // The focal length is not estimated here, and the result reports 0 rather than the
        // camera's value.
        EXPECT_EQ(result.focalLength, 0.0f);
        for (std::size_t j = 0; j < SHAPE_ARGS; ++j)
            EXPECT_NEAR(result.modelArgs[j], TRUE_ARGS[j], ARGS_TOLERANCE) << j;
        for (std::size_t k = 0; k < keyFrames; ++k) {
            // The gap compares true and fitted projections of the same surface points, so the
            // pixel noise on the matchings does not enter it.
            const double gap = face_test::meanReprojectionGap(
                scene.model, scene.geo, face_test::makeCamera(800.0f), surfacePoints(arguments.keyFrames[k]), TRUE_ARGS,
                TRUE_POSES[k].matrix(), result.modelArgs, math::toMat4(result.transforms[k]));
            EXPECT_LT(gap, 0.5) << k;
            EXPECT_LT(glm::distance(result.transforms[k].first, TRUE_POSES[k].angles), 0.02f) << k;
        }
        // After solve, the solver's current arguments are the ones it returned.
        EXPECT_EQ(solver.currentArgs(), result.modelArgs);
    }
}

// Matchings come from focal 1400 while every keyframe's camera claims 1000; the estimate must land
// within 3 percent, and the arguments get twice the usual tolerance.
TEST(FaceSolver, EstimatesTheFocalLength) {
    const SolverScene scene;
    SolverArguments arguments = makeArguments(scene, 3, 200, 0.5, 1400.0f, 23);
    // Assigning a whole new camera also replaces its model matrix, so the next line restores each
    // keyframe's start pose.
    for (auto& keyFrame : arguments.keyFrames) keyFrame.mvp = face_test::makeCamera(1000.0f);
    for (std::size_t k = 0; k < 3; ++k) arguments.keyFrames[k].mvp.model = START_POSES[k].matrix();
    arguments.estimateFocalLength = true;
    // The focal length is estimated through keyframe 1; the rejection test shows that an index
    // past the last keyframe throws.
    arguments.focalKeyFrameIndex = 1;
    Solver solver(scene.model, scene.geo, std::vector<double>(SHAPE_ARGS, 0.0), scaleOf(scene, arguments),
                  scene.options, {}, {}, {}, mw::solver::SmoothingConfig());
    const SolverResult result = solver.solve(arguments);
    EXPECT_NEAR(result.focalLength, 1400.0f, 0.03f * 1400.0f);
    for (std::size_t j = 0; j < SHAPE_ARGS; ++j)
        EXPECT_NEAR(result.modelArgs[j], TRUE_ARGS[j], 2 * ARGS_TOLERANCE) << j;
}

// A focal length the matchings put below the lower bound ends on the bound, never beyond it.
TEST(FaceSolver, EstimatedFocalLengthStaysWithinItsBounds) {
    const SolverScene scene;
    // Exact matchings from focal 120 with a camera claiming 800; fitting them freely would need a
    // focal length below MIN_FACE_FOCAL_LENGTH.
    SolverArguments arguments = makeArguments(scene, 1, 150, 0.0, 120.0f, 29);
    arguments.keyFrames[0].mvp = face_test::makeCamera(800.0f);
    arguments.keyFrames[0].mvp.model = START_POSES[0].matrix();
    arguments.estimateFocalLength = true;
    Solver solver(scene.model, scene.geo, std::vector<double>(SHAPE_ARGS, 0.0), scaleOf(scene, arguments),
                  scene.options, {}, {}, {}, mw::solver::SmoothingConfig());
    EXPECT_FLOAT_EQ(solver.solve(arguments).focalLength, float(mw::solver::MIN_FACE_FOCAL_LENGTH));
}

// Held pose parameters keep the keyframe's values, also when only some angles are held (where the
// fit works in Euler angles), and the free ones are still found.
TEST(FaceSolver, FixedPoseFlagsHoldTheirStart) {
    // Unpulled arguments and noiseless matchings make the exact fit the optimum, which the tight
    // tolerances below rely on.
    const SolverScene scene(true);
    struct Case {
        std::vector<bool> fixed;
    };
    // Flag order is three angles then three translations; the second and third cases hold only
    // some angles, and the last holds the whole pose so only the arguments move.
    const Case cases[] = {
        {{true, false, false, false, false, false}},
        {{false, true, true, false, false, false}},
        {{true, false, true, false, false, true}},
        {{true, true, true, true, true, true}},
    };
    for (const Case& c : cases) {
        SolverArguments arguments = makeArguments(scene, 1, 200, 0.0, 800.0f, 31);
        // Held parameters start at their true values, the others away from them.
        Pose start = START_POSES[0];
        for (int j = 0; j < 3; ++j) {
            if (c.fixed[j]) start.angles[j] = TRUE_POSES[0].angles[j];
            if (c.fixed[3 + j]) start.translation[j] = TRUE_POSES[0].translation[j];
        }
        // The keyframe's Euler angles, translation and model matrix are all set to the same start,
        // so the solver sees one consistent pose.
        arguments.keyFrames[0].eulerAngles = start.angles;
        arguments.keyFrames[0].translation = start.translation;
        arguments.keyFrames[0].mvp.model = start.matrix();
        arguments.fixedDoF = c.fixed;
        Solver solver(scene.model, scene.geo, std::vector<double>(SHAPE_ARGS, 0.0), scaleOf(scene, arguments),
                      scene.options, {}, {}, {}, mw::solver::SmoothingConfig());
        const SolverResult result = solver.solve(arguments);
        for (int j = 0; j < 3; ++j) {
            if (c.fixed[j]) {
                EXPECT_FLOAT_EQ(result.transforms[0].first[j], start.angles[j]) << j;
            }
            if (c.fixed[3 + j]) {
                EXPECT_FLOAT_EQ(result.transforms[0].second[j], start.translation[j]) << j;
            }
        }
        // Free parameters must still reach the true pose: held ones started there, and there is no
        // noise to absorb.
        EXPECT_LT(glm::distance(result.transforms[0].first, TRUE_POSES[0].angles), 2e-3f);
        EXPECT_LT(glm::distance(result.transforms[0].second, TRUE_POSES[0].translation), 5e-3f);
        for (std::size_t j = 0; j < SHAPE_ARGS; ++j) EXPECT_NEAR(result.modelArgs[j], TRUE_ARGS[j], 0.02) << j;
    }
}

TEST(FaceSolver, FixedArgumentsKeepTheirStartAndRawBoundsHold) {
    const SolverScene scene(true);
    // Arguments beyond the bounds: identity 1.5 (raw bound 1) and an exponential linear unit at -0.09
    // (raw value about -2.3, bound -1).
    std::vector<double> args = TRUE_ARGS;
    args[2] = 1.5;
    args[3] = -0.09;
    const SolverArguments arguments = makeArguments(scene, 1, 200, 0.0, 800.0f, 41, args);
    // Arguments 5 and 6 are listed as fixed in the Solver call below, so their nonzero starts must
    // come back as given.
    std::vector<double> start(SHAPE_ARGS, 0.0);
    start[5] = 0.25;
    start[6] = -0.02;
    Solver solver(scene.model, scene.geo, start, scaleOf(scene, arguments), scene.options, {5, 6}, {}, {},
                  mw::solver::SmoothingConfig());
    const SolverResult result = solver.solve(arguments);
    // Argument 5 is an identity and comes back bit for bit; argument 6 is an exponential unit and
    // is allowed a rounding error of 1e-15.
    EXPECT_EQ(result.modelArgs[5], 0.25);
    EXPECT_NEAR(result.modelArgs[6], -0.02, 1e-15);
    // Generated at 1.5, argument 2 stops at its raw bound 1; argument 3 stops at raw -1, i.e. 0.1
    // * (e^-1 - 1), about -0.063.
    EXPECT_DOUBLE_EQ(result.modelArgs[2], 1.0);
    EXPECT_DOUBLE_EQ(result.modelArgs[3], 0.1 * (std::exp(-1.0) - 1.0));
}

// A start below what an exponential linear unit can take never turns into NaN.
TEST(FaceSolver, StartOutsideTheActivationRangeIsClamped) {
    const SolverScene scene(true);
    const SolverArguments arguments = makeArguments(scene, 1, 100, 0.0, 800.0f, 43);
    std::vector<double> start(SHAPE_ARGS, 0.0);
    // -0.1 is the exponential unit's floor itself and -0.5 lies below it; neither has a finite raw
    // value, so both must be clamped.
    start[1] = -0.1;
    start[3] = -0.5;
    Solver solver(scene.model, scene.geo, start, scaleOf(scene, arguments), scene.options, {}, {}, {},
                  mw::solver::SmoothingConfig(0.0f, 0.0f, 0.0f, 0.01f));
    const SolverResult result = solver.solve(arguments);
    for (std::size_t j = 0; j < SHAPE_ARGS; ++j) {
        EXPECT_TRUE(std::isfinite(result.modelArgs[j])) << j;
        EXPECT_NEAR(result.modelArgs[j], TRUE_ARGS[j], 0.05) << j;
    }
}

TEST(FaceSolver, WithoutMatchingsOnlyThePenaltiesAct) {
    const SolverScene scene;
    // Zero matchings per keyframe, and a scale of 0.01 given directly instead of derived.
    SolverArguments arguments = makeArguments(scene, 1, 0, 0.0, 800.0f, 47);
    arguments.estimateFocalLength = true;
    const std::vector<double> start{0.4, 0.2, -0.3, 0.0, 0.1, 0.0, 0.0, 0.0};
    Solver solver(scene.model, scene.geo, start, 0.01, scene.options, {}, {}, {}, mw::solver::SmoothingConfig());
    const SolverResult result = solver.solve(arguments);
    // Every focal length fits equally well: the run from the current one is kept.
    EXPECT_FLOAT_EQ(result.focalLength, 800.0f);
    // Default options pull every argument towards 0 and nothing opposes the pull, so the nonzero
    // start ends within 1e-3 of 0 while the pose stays at its start.
    for (std::size_t j = 0; j < SHAPE_ARGS; ++j) EXPECT_NEAR(result.modelArgs[j], 0.0, 1e-3) << j;
    EXPECT_LT(glm::distance(result.transforms[0].first, START_POSES[0].angles), 1e-6f);
    EXPECT_LT(glm::distance(result.transforms[0].second, START_POSES[0].translation), 1e-6f);
}

// A NaN pixel makes every run fail at its start: the fit keeps its start, finite, and says so by
// returning it unchanged.
TEST(FaceSolver, NonFiniteImagePointLeavesTheStart) {
    const SolverScene scene;
    SolverArguments arguments = makeArguments(scene, 1, 50, 0.0, 800.0f, 59);
    // Matching 7 gets a NaN y coordinate; the start arguments are nonzero so an unchanged result
    // can be told apart from a fit that went to 0.
    arguments.keyFrames[0].matchings[7].imagePoint.y = std::numeric_limits<float>::quiet_NaN();
    const std::vector<double> start{0.1, 0.0, 0.2, 0.0, 0.0, -0.1, 0.0, 0.3};
    Solver solver(scene.model, scene.geo, start, scaleOf(scene, arguments), scene.options, {}, {}, {},
                  mw::solver::SmoothingConfig());
    const SolverResult result = solver.solve(arguments);
    for (std::size_t j = 0; j < SHAPE_ARGS; ++j) EXPECT_NEAR(result.modelArgs[j], start[j], 1e-12) << j;
    EXPECT_LT(glm::distance(result.transforms[0].first, START_POSES[0].angles), 1e-6f);
    EXPECT_LT(glm::distance(result.transforms[0].second, START_POSES[0].translation), 1e-6f);
}

TEST(FaceSolver, InputsThatDoNotFitAreRejected) {
    const SolverScene scene;
    const auto make = [&](const std::vector<double>& start, const std::vector<std::size_t>& fixedArgs,
                          const mw::model::HModelOptions& options) {
        return Solver(scene.model, scene.geo, start, 1.0, options, fixedArgs, {}, {}, mw::solver::SmoothingConfig());
    };
    // A start of two values for eight arguments is rejected.
    EXPECT_THROW(make({0.1, 0.2}, {}, scene.options), utils::BaseException);
    // A fixed-argument index equal to SHAPE_ARGS is out of range; an empty start by itself is
    // accepted, as the calls below show.
    EXPECT_THROW(make({}, {SHAPE_ARGS}, scene.options), utils::BaseException);
    mw::model::HModelOptions wrongTypes = scene.options;
    // Seven activation types for eight arguments.
    wrongTypes.activationTypes.pop_back();
    EXPECT_THROW(make({}, {}, wrongTypes), utils::BaseException);
    EXPECT_NO_THROW(make({}, {}, mw::model::HModelOptions()));  // no types: identity activations

    Solver solver = make({}, {}, scene.options);
    SolverArguments none;
    // A solve with no keyframes throws.
    EXPECT_THROW(solver.solve(none), utils::BaseException);
    SolverArguments arguments = makeArguments(scene, 2, 5, 0.0, 800.0f, 53);
    // Index 2 names a keyframe past the two that exist.
    arguments.focalKeyFrameIndex = 2;
    EXPECT_THROW(solver.solve(arguments), utils::BaseException);
}

// predictModelArgs extrapolates linearly in raw space from the last two history entries, 2 * last
// - previous, then maps the result back through each activation. A single entry is returned as it
// is, an empty entry counts as all zeros, and an empty history or a wrongly sized entry throws.
TEST(FaceSolver, PredictionExtrapolatesRawArguments) {
    const auto activations = mw::solver::fillActivationFunctions({0, 1, 1});
    const double f = 0.1 * std::expm1(-0.3);  // the unit's value at raw -0.3
    struct Case {
        std::vector<std::vector<double>> history;
        std::vector<double> expected;
    };
    // For the exponential unit in the second case, 0.1 is raw 0.1 and f is raw -0.3, so the
    // prediction is raw 2 * (-0.3) - 0.1 = -0.7. In the third case the first entry is ignored: 2 *
    // 0.2 - 0.0 = 0.4.
    const Case cases[] = {
        {{{0.2, 0.1, f}}, {0.2, 0.1, f}},
        {{{0.2, 0.1, 0.1}, {0.4, 0.3, f}}, {0.6, 0.5, 0.1 * std::expm1(-0.7)}},
        {{{9.0, 9.0, 9.0}, {0.0, 0.1, 0.2}, {0.2, 0.2, 0.2}}, {0.4, 0.3, 0.2}},
        {{{}}, {0.0, 0.0, 0.0}},
        {{{}, {0.1, 0.2, 0.0}}, {0.2, 0.4, 0.0}},
    };
    for (const Case& c : cases) {
        const std::vector<double> predicted = mw::solver::predictModelArgs(c.history, activations);
        ASSERT_EQ(predicted.size(), 3u);
        for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(predicted[j], c.expected[j], 1e-12) << j;
    }
    // An empty history, and entries shorter or longer than the three activations, are rejected.
    EXPECT_THROW(mw::solver::predictModelArgs({}, activations), utils::BaseException);
    EXPECT_THROW(mw::solver::predictModelArgs({{0.1, 0.2}}, activations), utils::BaseException);
    EXPECT_THROW(mw::solver::predictModelArgs({{0.1}, {0.1, 0.2, 0.3}}, activations), utils::BaseException);
    EXPECT_THROW(mw::solver::predictModelArgs({{0.1, 0.2, 0.3, 0.4}}, activations), utils::BaseException);
}

// The tracking engine's frame fit: from the previous frame's pose and arguments to this frame's,
// through 10 % gross outliers and two user tracks.
TEST(FacePnP, FitsOneFrameThroughOutliers) {
    const SolverScene scene;
    SolverArguments arguments = makeArguments(scene, 1, 300, 0.5, 800.0f, 61);
    mw::solver::KeyFrameMatchings& keyFrame = arguments.keyFrames[0];
    std::mt19937 rng(62);
    std::uniform_real_distribution<float> pixel(0.0f, 400.0f);
    // Every tenth matching (30 of 300) is shifted by 40 to 440 pixels in +x and 40 to 440 pixels
    // in -y.
    for (std::size_t i = 0; i < keyFrame.matchings.size(); i += 10)
        keyFrame.matchings[i].imagePoint += glm::vec2(40.0f + pixel(rng), -40.0f - pixel(rng));
    std::vector<rg::SurfacePoint> points = surfacePoints(keyFrame);
    std::vector<glm::vec2> image;
    for (const auto& m : keyFrame.matchings) image.push_back(m.imagePoint);

    std::vector<double> previous(SHAPE_ARGS, 0.0);
    previous[3] = -0.2;  // below the unit's range: the prediction must stay finite
    ot::tracking::ExecutorResult result;
    // Preset to a nonzero value so the check below shows that the call overwrites it.
    result.focal = 123.0f;
    mw::solver::solveFacePnP(scene.model, scene.geo, scene.options, {previous}, scaleOf(scene, arguments), keyFrame.mvp,
                             std::vector<bool>(6, false), {}, mw::solver::SmoothingConfig(), false, points, image,
                             {3.0, 3.0}, result);
    ASSERT_EQ(result.transforms.size(), 1u);
    ASSERT_EQ(result.faceArgs.size(), SHAPE_ARGS);
    EXPECT_EQ(result.focal, 0.0f);
    const double gap =
        face_test::meanReprojectionGap(scene.model, scene.geo, face_test::makeCamera(800.0f), points, TRUE_ARGS,
                                       TRUE_POSES[0].matrix(), result.faceArgs, math::toMat4(result.transforms[0]));
    EXPECT_LT(gap, 0.5);

    // An empty image point list against 300 surface points throws.
    EXPECT_THROW(mw::solver::solveFacePnP(scene.model, scene.geo, scene.options, {previous}, 0.01, keyFrame.mvp, {}, {},
                                          mw::solver::SmoothingConfig(), false, points, {}, {}, result),
                 utils::BaseException);
}

TEST(FacePnP, WithoutPointsOnlyThePenaltiesAct) {
    const SolverScene scene;
    // With no points nothing moves the pose or focal length: they stay at this camera's values,
    // and the check expects its focal length of 800.
    cn::scene::Mvp mvp = face_test::makeCamera();
    mvp.model = START_POSES[0].matrix();
    ot::tracking::ExecutorResult result;
    mw::solver::solveFacePnP(scene.model, scene.geo, scene.options, {std::vector<double>(SHAPE_ARGS, 0.1)}, 0.01, mvp,
                             {}, {}, mw::solver::SmoothingConfig(1.0f, 1.0f, 1.0f, 1.0f), true, {}, {}, {}, result);
    ASSERT_EQ(result.transforms.size(), 1u);
    EXPECT_LT(glm::distance(result.transforms[0].first, START_POSES[0].angles), 1e-5f);
    EXPECT_LT(glm::distance(result.transforms[0].second, START_POSES[0].translation), 1e-5f);
    EXPECT_FLOAT_EQ(result.focal, 800.0f);
    // The penalties pull each argument from its history value 0.1 towards 0.
    for (double a : result.faceArgs) EXPECT_LT(std::abs(a), 0.1);
}

}  // namespace
