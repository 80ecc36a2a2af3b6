/*
 * Tests the closed-form pose solvers: turning a projection into a pixel calibration, moving a pose
 * so one or two pins land on their pixels, EPnP over many pairs, solving a consensus sample, and
 * judging whether a sample is flat. Each test builds a camera with the rigid_test helpers and
 * projects known object points into image/object pairs, sometimes with noise or a pin moved off
 * its pixel. Every solver reads the start pose from the Mvp's model matrix and returns a new model
 * matrix, which is compared with the true one or measured by reprojection. On degenerate input the
 * solve* functions return the start pose unchanged, while the trySolve* functions return no pose.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "support/rigid_scene.h"
#include "tracking/solvers/rigid/closed_form_pnp.h"

namespace {

using cn::pnp::PointPair;
using rigid_test::maxAbsDifference;

// Maps an object point through the model and view matrices only, so the z it returns is
// camera-space depth before any projection; w is taken as 1.
glm::vec3 cameraPoint(const cn::scene::Mvp& mvp, const glm::vec3& objectPoint) {
    return glm::vec3(mvp.view * mvp.model * glm::vec4(objectPoint, 1.0f));
}

// The Mvp is taken by value, so the caller's camera keeps its own model matrix and only the
// returned copy carries the new pose.
cn::scene::Mvp withModel(cn::scene::Mvp mvp, const glm::mat4& model) {
    mvp.model = model;
    return mvp;
}

// glm indexes [column][row], so p holds rows 0 = (1000, 0, -320, 0), 1 = (0, 1000, -240, 0) and 3
// = (0, 0, -1, 0). Keeping columns 0 to 2 of these rows and negating column 2 gives (1000, 0,
// 320), (0, 1000, 240) and (0, 0, 1). The column-major expected matrix spells out exactly these
// rows.
TEST(ToCvCalibration, TakesRowsZeroOneAndThreeWithTheThirdColumnNegated) {
    glm::mat4 p(0.0f);
    p[0][0] = 1000.0f;
    p[1][1] = 1000.0f;
    p[2][0] = -320.0f;
    p[2][1] = -240.0f;
    p[2][3] = -1.0f;
    p[2][2] = -1.2f;  // depth row and column 3 play no part
    p[3][2] = -3.0f;
    const glm::dmat3 k = cn::pnp::detail::toCvCalibration(p);
    const glm::dmat3 expected(1000.0, 0.0, 0.0, 0.0, 1000.0, 0.0, 320.0, 240.0, 1.0);
    EXPECT_EQ(k, expected);
}

TEST(SolveP1P, ExactPairKeepsThePose) {
    const cn::scene::Mvp mvp = rigid_test::makeCamera();
    const glm::vec3 object(0.3f, -0.2f, 0.5f);
    const PointPair pair{rigid_test::project(mvp, object), object};
    EXPECT_LT(maxAbsDifference(cn::pnp::solveP1P(pair, mvp), mvp.model), 1e-4);
}

// The image point is moved 40 px right and 25 px up. The three checks pin down what solveP1P may
// change: the point lands on its new pixel, its camera depth stays the same, and the rotation
// block stays the same. Only a translation parallel to the image plane satisfies all three.
TEST(SolveP1P, MovesParallelToTheImagePlaneOntoTheRay) {
    const cn::scene::Mvp mvp = rigid_test::makeCamera();
    const glm::vec3 object(0.3f, -0.2f, 0.5f);
    const PointPair pair{rigid_test::project(mvp, object) + glm::vec2(40.0f, -25.0f), object};
    const glm::mat4 model = cn::pnp::solveP1P(pair, mvp);
    const cn::scene::Mvp moved = withModel(mvp, model);

    EXPECT_LT(glm::distance(rigid_test::project(moved, object), pair.imagePoint()), 1e-2f);
    EXPECT_NEAR(cameraPoint(moved, object).z, cameraPoint(mvp, object).z, 1e-4f);
    // Casting through mat3 keeps just the upper-left 3x3 block, so this compares rotations and
    // ignores the translation column.
    EXPECT_LT(maxAbsDifference(glm::mat4(glm::mat3(model)), glm::mat4(glm::mat3(mvp.model))), 1e-5);
}

TEST(SolveP2P, FittingPairLeavesThePoseAlone) {
    const cn::scene::Mvp mvp = rigid_test::makeCamera();
    const glm::vec3 a(0.5f, 0.4f, -0.3f), b(-0.6f, -0.2f, 0.1f);
    const PointPair pa{rigid_test::project(mvp, a), a};
    const PointPair pb{rigid_test::project(mvp, b), b};
    EXPECT_LT(maxAbsDifference(cn::pnp::solveP2P(pa, pb, mvp), mvp.model), 1e-4);
}

// Only the first pin is moved, by (12, 7) px. Swapping the arguments must give the same pose to
// 1e-6, so neither pin is treated as the anchor. The last check requires R times R transposed to
// equal the identity, so the turn did not shear or scale the model.
TEST(SolveP2P, DraggedPinReachesItsTargetAndTheOtherStays) {
    const cn::scene::Mvp mvp = rigid_test::makeCamera();
    const glm::vec3 a(0.5f, 0.4f, -0.3f), b(-0.6f, -0.2f, 0.1f);
    const PointPair dragged{rigid_test::project(mvp, a) + glm::vec2(12.0f, 7.0f), a};
    const PointPair resting{rigid_test::project(mvp, b), b};

    const glm::mat4 forward = cn::pnp::solveP2P(dragged, resting, mvp);
    const glm::mat4 backward = cn::pnp::solveP2P(resting, dragged, mvp);
    EXPECT_LT(maxAbsDifference(forward, backward), 1e-6);

    const cn::scene::Mvp moved = withModel(mvp, forward);
    EXPECT_LT(glm::distance(rigid_test::project(moved, a), dragged.imagePoint()), 0.05f);
    EXPECT_LT(glm::distance(rigid_test::project(moved, b), rigid_test::project(mvp, b)), 0.05f);
    EXPECT_LT(maxAbsDifference(glm::mat4(glm::mat3(forward)) * glm::transpose(glm::mat4(glm::mat3(forward))),
                               glm::mat4(1.0f)),
              1e-5);
}

// EXPECT_EQ compares exactly: on degenerate input the start matrix must come back bit for bit,
// with no partial update.
TEST(ClosedForms, DegenerateInputReturnsTheStartingPose) {
    const cn::scene::Mvp mvp = rigid_test::makeCamera();
    const glm::vec3 a(0.5f, 0.4f, -0.3f);
    const PointPair pa{rigid_test::project(mvp, a) + glm::vec2(5.0f, 5.0f), a};

    // One object point for both pins: A lies on B's axis and there is nothing to turn.
    const PointPair same{rigid_test::project(mvp, a), a};
    EXPECT_EQ(cn::pnp::solveP2P(pa, same, mvp), mvp.model);

    // A projection without perspective: pixel rays parallel to the image plane.
    cn::scene::Mvp flat = mvp;
    flat.projection = glm::mat4(1.0f);
    EXPECT_EQ(cn::pnp::solveP1P(pa, flat), mvp.model);

    // Too few pairs for EPnP.
    EXPECT_EQ(cn::pnp::solveEPnP({pa, same, pa}, mvp), mvp.model);
}

// A consensus sample whose pairs fix no pose gets none, not the start pose: too few pairs, object
// points on one line (a row of a board, a slanted line, one point repeated) or a non-finite one. Five
// corners across two rows of a board do fix one.
TEST(TrySolveSample, NoPoseWhereTheSampleFixesNone) {
    // The start pose is perturbed away from the truth, so a sample that fixes no pose cannot pass
    // by quietly returning a start that already fits.
    std::mt19937 rng(9);
    const cn::scene::Mvp truth = rigid_test::makeCamera();
    const cn::scene::Mvp start = withModel(truth, rigid_test::perturb(truth.model, 0.3f, 0.2f));
    const auto pairsOf = [&](const std::vector<glm::vec3>& points) {
        return rigid_test::makePairs(truth, points, rng, 0.3f).pairs;
    };
    std::vector<PointPair> withNan = pairsOf(rigid_test::randomObjectPoints(rng, 8));
    // The NaN goes into an object coordinate rather than a pixel. This exercises the non-finite
    // check on the 3D side of a pair.
    withNan[2].m_objectPoint.y = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<PointPair> pairs;
    };
    // Every case but the first lies on one line. The row case has constant y = -0.1 and z = 0.3.
    // Each slanted point is the first one plus a multiple (1, 2, 4, 5) of (0.1, 0.2, -0.2).
    const Case cases[] = {
        {"three pairs", pairsOf(rigid_test::randomObjectPoints(rng, 3))},
        {"a row of a board", pairsOf(rigid_test::boardPoints(rng, 12, 1, 0.1f, 0.0f))},
        {"five corners of a row", pairsOf({{-0.35f, -0.1f, 0.3f},
                                           {-0.15f, -0.1f, 0.3f},
                                           {-0.05f, -0.1f, 0.3f},
                                           {0.05f, -0.1f, 0.3f},
                                           {0.15f, -0.1f, 0.3f}})},
        {"a slanted line",
         pairsOf(
             {{0.1f, 0.2f, 0.3f}, {0.2f, 0.4f, 0.1f}, {0.3f, 0.6f, -0.1f}, {0.5f, 1.0f, -0.5f}, {0.6f, 1.2f, -0.7f}})},
        {"one point", pairsOf(std::vector<glm::vec3>(6, glm::vec3(0.2f, -0.1f, 0.4f)))},
        {"a non-finite point", withNan},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(cn::pnp::trySolveSample(c.pairs, start).has_value()) << c.name;
    }
    // With the same three pairs, trySolveEPnP also returns no pose, so the three-pair case fails
    // in the EPnP path as well as in trySolveSample.
    EXPECT_FALSE(cn::pnp::trySolveEPnP(cases[0].pairs, start).has_value());

    // The five corners lie on z = 0 across the rows y = 0 and y = 0.1, so they span a plane rather
    // than a line. That is the smallest sample shape above that should yield a pose.
    const std::vector<glm::vec3> corners = {
        {0.0f, 0.0f, 0.0f}, {0.1f, 0.0f, 0.0f}, {0.3f, 0.0f, 0.0f}, {0.0f, 0.1f, 0.0f}, {0.2f, 0.1f, 0.0f}};
    const std::optional<glm::mat4> posed =
        cn::pnp::trySolveSample(rigid_test::makePairs(truth, corners, rng).pairs, start);
    ASSERT_TRUE(posed.has_value());
    EXPECT_LT(rigid_test::rotationErrorDeg(*posed, truth.model), 0.1);
}

TEST(SolveEPnP, RecoversTheKnownPoseFromAnyStart) {
    std::mt19937 rng(7);
    const cn::scene::Mvp truth = rigid_test::makeCamera();
    const rigid_test::Pairs data = rigid_test::makePairs(truth, rigid_test::randomObjectPoints(rng, 12), rng);

    // The starts are the truth itself, the identity, and two large perturbations. All of them must
    // reach the same accuracy, so EPnP may not depend on a nearby start.
    const glm::mat4 starts[] = {truth.model, glm::mat4(1.0f), rigid_test::perturb(truth.model, 0.8f, 1.5f),
                                rigid_test::perturb(truth.model, -2.5f, 0.3f)};
    for (const glm::mat4& start : starts) {
        const glm::mat4 model = cn::pnp::solveEPnP(data.pairs, withModel(truth, start));
        EXPECT_LT(rigid_test::rotationErrorDeg(model, truth.model), 0.01);
        EXPECT_LT(rigid_test::translationError(model, truth.model), 1e-3);
    }
}

// Root mean square pixel distance of the pairs under a model matrix.
double rmsReprojection(const cn::scene::Mvp& mvp, const glm::mat4& model, const std::vector<PointPair>& pairs) {
    const cn::scene::Mvp posed = withModel(mvp, model);
    double sum = 0.0;
    for (const PointPair& pair : pairs) {
        const double d = glm::distance(rigid_test::project(posed, pair.objectPoint()), pair.imagePoint());
        sum += d * d;
    }
    return std::sqrt(sum / static_cast<double>(pairs.size()));
}

// Flat and thin objects (a 9 x 6 corner board, coplanar or 1 % to 10 % of its extent thick) at many
// orientations and distances, seen with 0.3 px noise: the pose from 5, 6 or all 54 corners fits
// them within a pixel, and with all corners it also places the noise-free corners within a pixel.
TEST(SolveEPnP, FlatAndThinObjectsFitWithinAPixel) {
    struct Case {
        std::size_t pairs;
        float thickness;  // share of the board's extent
    };
    const Case cases[] = {{5, 0.0f},   {6, 0.0f},  {54, 0.0f}, {5, 0.01f}, {6, 0.01f},
                          {54, 0.01f}, {5, 0.04f}, {6, 0.04f}, {6, 0.1f},  {54, 0.1f}};
    // Nine corners at 0.1 spacing span 8 gaps, so extent is 0.8. A thickness share of 0.04
    // therefore gives a board 0.032 units deep.
    const float spacing = 0.1f, extent = 0.8f;
    std::mt19937 rng(33);
    std::uniform_real_distribution<float> distance(1.5f, 20.0f), tilt(0.0f, 1.2f);
    for (const Case& c : cases) {
        double worst = 0.0, worstTruth = 0.0, worstSample = 0.0;
        // Each case keeps the worst value over 40 random poses, so one bad pose fails the case.
        for (int pose = 0; pose < 40; ++pose) {
            cn::scene::Mvp truth = rigid_test::makeCamera();
            truth.model = rigid_test::facingModel(truth, distance(rng), tilt(rng), rng);
            const std::vector<glm::vec3> corners = rigid_test::boardPoints(rng, 9, 6, spacing, c.thickness * extent);
            rigid_test::Pairs data = rigid_test::makePairs(truth, corners, rng, 0.3f);
            // Shuffling before truncating keeps a random subset of c.pairs corners. With 54 pairs
            // this keeps every corner, in shuffled order.
            std::shuffle(data.pairs.begin(), data.pairs.end(), rng);
            data.pairs.resize(c.pairs);

            const cn::scene::Mvp start = withModel(truth, rigid_test::perturb(truth.model, 0.4f, 0.5f));
            const glm::mat4 model = cn::pnp::solveEPnP(data.pairs, start);
            worst = std::max(worst, rmsReprojection(truth, model, data.pairs));
            // A consensus sample of the board is solved as well as by both methods.
            worstSample =
                std::max(worstSample, rmsReprojection(truth, cn::pnp::solveSample(data.pairs, start), data.pairs));
            // Only when every corner is kept is the fitted pose also checked against noise-free
            // projections. That measures the pose error itself rather than the fit to noisy
            // pixels.
            if (c.pairs == corners.size()) {
                std::vector<PointPair> clean;
                for (const glm::vec3& corner : corners) {
                    clean.push_back({rigid_test::project(truth, corner), corner});
                }
                worstTruth = std::max(worstTruth, rmsReprojection(truth, model, clean));
            }
        }
        EXPECT_LT(worst, 1.0) << c.pairs << " pairs, thickness " << c.thickness;
        EXPECT_LT(worstSample, 1.0) << c.pairs << " pairs, thickness " << c.thickness;
        EXPECT_LT(worstTruth, 1.0) << c.pairs << " pairs, thickness " << c.thickness;
    }
}

// A sample's flatness decides its solver: boards, thin boards and degenerate samples are flat; points
// spread through a box, or a board with one point well off it, are not.
TEST(IsNearPlanar, FollowsTheSpreadAcrossTheFlattestDirection) {
    std::mt19937 rng(21);
    const cn::scene::Mvp mvp = rigid_test::makeCamera();
    const auto pairsOf = [&](const std::vector<glm::vec3>& points) {
        std::vector<PointPair> pairs;
        for (const glm::vec3& p : points) pairs.push_back({rigid_test::project(mvp, p), p});
        return pairs;
    };
    // A 5-point sample of a board, turned so that its plane is no coordinate plane.
    const auto boardSample = [&](float thickness) {
        // Only 5 of the 54 corners are kept, the size of the smallest flat sample tested above.
        std::vector<glm::vec3> points = rigid_test::boardPoints(rng, 9, 6, 0.1f, thickness);
        std::shuffle(points.begin(), points.end(), rng);
        points.resize(5);
        const glm::mat4 turn = math::toMat4(glm::vec3(0.7f, -0.4f, 1.1f), glm::vec3(0.0f));
        for (glm::vec3& p : points) p = glm::vec3(turn * glm::vec4(p, 1.0f));
        return points;
    };
    struct Case {
        const char* name;
        std::vector<glm::vec3> points;
        bool planar;
    };
    // The lifted squares bound the flatness threshold. A centre raised by half the side counts as
    // solid, while 5 % of the side still counts as flat. The 0.008 thickness is 1 % of the board's
    // 0.8 extent. Lines and repeated points count as flat.
    const Case cases[] = {
        {"board", boardSample(0.0f), true},
        {"board 1 % thick", boardSample(0.008f), true},
        {"box", rigid_test::randomObjectPoints(rng, 5), false},
        {"many box points", rigid_test::randomObjectPoints(rng, 200), false},
        {"square with its centre lifted by half",
         {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {0.5f, 0.5f, 0.5f}},
         false},
        {"square with its centre lifted by 5 %",
         {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {0.5f, 0.5f, 0.05f}},
         true},
        {"collinear", {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}}, true},
        {"one point repeated", {{1, 2, 3}, {1, 2, 3}, {1, 2, 3}, {1, 2, 3}}, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cn::pnp::detail::isNearPlanar(pairsOf(c.points)), c.planar) << c.name;
    }
}

// The pose depends on the pairs and the camera only, not on the model matrix the search starts from.
TEST(SolveEPnP, StartPoseDoesNotChangeTheResult) {
    std::mt19937 rng(5);
    // Resizing without a shuffle keeps the first 5 corners in boardPoints' order, unlike the
    // shuffled subsets above.
    for (std::size_t count : {5u, 54u}) {
        cn::scene::Mvp truth = rigid_test::makeCamera();
        truth.model = rigid_test::facingModel(truth, 6.0f, 0.9f, rng);
        rigid_test::Pairs data =
            rigid_test::makePairs(truth, rigid_test::boardPoints(rng, 9, 6, 0.1f, 0.0f), rng, 0.3f);
        data.pairs.resize(count);
        const glm::mat4 starts[] = {truth.model, glm::mat4(1.0f), rigid_test::perturb(truth.model, 2.5f, 3.0f)};
        const glm::mat4 first = cn::pnp::solveEPnP(data.pairs, withModel(truth, starts[0]));
        EXPECT_LT(rmsReprojection(truth, first, data.pairs), 1.0) << count;
        // starts[0] is solved a second time here, so the loop also checks that repeated solves
        // from one start agree to 1e-5.
        for (const glm::mat4& start : starts) {
            EXPECT_LT(maxAbsDifference(cn::pnp::solveEPnP(data.pairs, withModel(truth, start)), first), 1e-5) << count;
        }
    }
}

TEST(SolveEPnP, IgnoresTheProjectionsDepthRowAndLastColumn) {
    std::mt19937 rng(11);
    const cn::scene::Mvp truth = rigid_test::makeCamera();
    const rigid_test::Pairs data = rigid_test::makePairs(truth, rigid_test::randomObjectPoints(rng, 8), rng, 0.5f);

    cn::scene::Mvp start = withModel(truth, rigid_test::perturb(truth.model, 0.2f, 0.4f));
    const glm::mat4 reference = cn::pnp::solveEPnP(data.pairs, start);
    // These entries are (row 2, column 2), (row 2, column 3) and (row 3, column 3). All three lie
    // outside the rows 0, 1 and 3 by columns 0 to 2 that toCvCalibration reads, so the pose must
    // not change.
    start.projection[2][2] = 3.0f;
    start.projection[3][2] = 7.0f;
    start.projection[3][3] = 2.0f;
    EXPECT_LT(maxAbsDifference(cn::pnp::solveEPnP(data.pairs, start), reference), 1e-5);
}

}  // namespace
