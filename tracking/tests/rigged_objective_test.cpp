/*
 * Tests RiggedGeoLMObjective, which maps a pose vector for a rigged tube to two reprojection
 * residuals per surface point and their Jacobian. It also tests RiggedGeoLMObjectiveWithSmoothing,
 * which appends penalty rows after those point rows. Parameters come six per transform, the global
 * transform first and then one block per bone; fixed flags take entries out of the solved vector,
 * and fixed values supply them in flag order. residualsAt and jacobianAt call computeView without
 * and with a Jacobian. The tests cover parameter counts, agreement with finite differences,
 * per-bone sparsity, failure at w = 0, zero columns for an unplaced bone, rejection of mismatched
 * input, and penalty rows.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "support/tube_rig.h"
#include "tracking/solvers/rigged/rigged_geo_lm_objective.h"
#include "tracking/solvers/rigged/rigged_geo_smoothing_objective.h"
#include "tracking/solvers/rigged/rigged_pose_split.h"
#include "utils/base_exception.h"

namespace {

using namespace rg::testing;
using Matrix = cn::pnp::MatrixCv<double>;

// A pose away from the bind pose in every transform.
std::vector<double> testPose() {
    // Each row is one transform's six parameters, in the 30-entry layout that the tube's objective
    // takes.
    return {0.05, -0.1, 0.08, 0.2, -0.1,  0.3,   // global
            0.1,  0.05, -0.1, 0.0, 0.1,   0.0,   // b0
            0.2,  -0.1, 0.3,  1.0, 0.0,   0.05,  // b1
            -0.2, 0.1,  0.15, 1.0, -0.05, 0.0,   // b2
            0.0,  0.0,  0.0,  0.0, 3.0,   0.0};  // other
}

// An empty matrix and false ask for residuals only; the evaluation must succeed.
std::vector<double> residualsAt(const cn::pnp::ObjectiveFunctionI<Matrix>& objective,
                                const std::vector<double>& params) {
    std::vector<double> r(objective.measurementCount());
    cn::pnp::ResidualRange range(r);
    Matrix empty;
    EXPECT_TRUE(objective.computeView(params, range, empty, false));
    return r;
}

// initializeJacobian gives a matrix of the right shape for computeView to fill; the residuals from
// the same pass are optionally returned.
Matrix jacobianAt(const cn::pnp::ObjectiveFunctionI<Matrix>& objective, const std::vector<double>& params,
                  std::vector<double>* residuals = nullptr) {
    std::vector<double> r(objective.measurementCount());
    cn::pnp::ResidualRange range(r);
    Matrix j = objective.initializeJacobian();
    EXPECT_TRUE(objective.computeView(params, range, j, true));
    if (residuals) {
        *residuals = r;
    }
    return j;
}

// Every image point is set to (600, 400), so the residuals are non-zero. pre shifts the tube, and
// camera combines projection and view.
struct Scene {
    rg::RiggedGeo rigged = makeTubeRigged();
    std::vector<rg::SurfacePoint> surface = tubeSurfacePoints();
    std::vector<glm::vec2> image = std::vector<glm::vec2>(surface.size(), glm::vec2(600.0f, 400.0f));
    glm::mat4 pre = translation(-0.5f, 0.2f, 0.0f);
    glm::mat4 camera = testProjection() * testView();
};

TEST(RiggedGeoLMObjective, ParameterLayout) {
    const Scene s;
    const rg::RiggedGeoLMObjective allFree(s.rigged, s.pre, s.camera, s.surface, s.image, {}, {});
    // 30 parameters is five transforms of six; there are two measurements, x and y, per image
    // point.
    EXPECT_EQ(allFree.paramCount(), 30u);
    EXPECT_EQ(allFree.measurementCount(), 2 * s.image.size());

    std::vector<bool> flags(30, false);
    // Three flags remove three parameters, leaving 27, and {1, 2, 3} supplies one value per flag.
    flags[0] = flags[7] = flags[29] = true;
    const rg::RiggedGeoLMObjective someFixed(s.rigged, s.pre, s.camera, s.surface, s.image, {1, 2, 3}, flags);
    EXPECT_EQ(someFixed.paramCount(), 27u);

    // With everything fixed there are no parameters, yet evaluating an empty vector still gives
    // every residual row.
    const rg::RiggedGeoLMObjective allFixed(s.rigged, s.pre, s.camera, s.surface, s.image, testPose(),
                                            std::vector<bool>(30, true));
    EXPECT_EQ(allFixed.paramCount(), 0u);
    std::vector<double> r;
    jacobianAt(allFixed, {}, &r);
    EXPECT_EQ(r.size(), 2 * s.image.size());

    // Without bones only the global transform is solved, on the geometry as given.
    const rg::RiggedGeo noBones(makeTubeRigged().transformed(), {}, rg::GeoNode("root", glm::mat4(1.0f)), {}, false);
    const rg::RiggedGeoLMObjective global(noBones, s.pre, s.camera, s.surface, s.image, {}, {});
    EXPECT_EQ(global.paramCount(), 6u);
    const Matrix j = jacobianAt(global, {0.1, 0.2, 0.3, 0.0, 0.0, 0.5});
    EXPECT_EQ(j.cols(), 6u);
    // With no bones and no parameters, a point comes back exactly as the transformed geometry
    // holds it.
    EXPECT_EQ(noBones.transformedPoint<double>(7, {}), glm::dvec3(makeTubeRigged().transformed().point(7)));
}

// The subtree-only Jacobian equals forward differences of full evaluations, and is a derivative: it agrees
// with central differences up to the forward difference's own truncation error.
TEST(RiggedGeoLMObjective, JacobianMatchesFiniteDifferences) {
    const Scene s;
    const rg::RiggedGeoLMObjective objective(s.rigged, s.pre, s.camera, s.surface, s.image, {}, {});
    const std::vector<double> x = testPose();
    std::vector<double> r0;
    const Matrix j = jacobianAt(objective, x, &r0);
    // The residuals from the Jacobian pass must equal those from the residual-only pass exactly.
    EXPECT_EQ(r0, residualsAt(objective, x));

    for (size_t k = 0; k < x.size(); ++k) {
        SCOPED_TRACE(k);
        std::vector<double> plus = x, minus = x, forward = x;
        forward[k] += 0.01;
        plus[k] += 1e-4;
        minus[k] -= 1e-4;
        const std::vector<double> rf = residualsAt(objective, forward);
        const std::vector<double> rp = residualsAt(objective, plus);
        const std::vector<double> rm = residualsAt(objective, minus);
        // scale is the largest magnitude in column k, so both tolerances grow with the column. For
        // example, a maximum of 200 allows 2.0002e-4 against the 0.01 forward step and 11.001
        // against the central step.
        double scale = 0.0;
        for (size_t i = 0; i < r0.size(); ++i) {
            scale = std::max(scale, std::abs(j(i, k)));
        }
        for (size_t i = 0; i < r0.size(); ++i) {
            // The forward step of 0.01 is checked to 1e-6 relative, the equality that the test's
            // heading claims.
            ASSERT_NEAR(j(i, k), (rf[i] - r0[i]) / 0.01, 1e-6 * (1.0 + scale)) << "row " << i;
            // The central difference with a step of 1e-4 is checked loosely, allowing for the
            // truncation error of the 0.01 forward step.
            ASSERT_NEAR(j(i, k), (rp[i] - rm[i]) / 2e-4, 0.05 * scale + 1e-3) << "row " << i;
        }
    }
}

// A bone's columns touch only the rows of surface points that it or its descendants move.
TEST(RiggedGeoLMObjective, BoneColumnsTouchOnlyTheirPoints) {
    const Scene s;
    const rg::RiggedGeoLMObjective objective(s.rigged, s.pre, s.camera, s.surface, s.image, {}, {});
    const Matrix j = jacobianAt(objective, testPose());
    for (size_t i = 0; i < s.surface.size(); ++i) {
        // Sections 0 to 3 are moved by b0 and b1 only.
        const bool b2Moves = s.surface[i].pointIdx[0] >= tubePoint(4, 0) || s.surface[i].pointIdx[1] >= tubePoint(4, 0);
        for (size_t c = 0; c < 6; ++c) {
            // Bone b's block starts at column 6*(b + 1), because the global transform takes
            // columns 0 to 5; BONE_OTHER's columns must be zero in both rows of every point.
            EXPECT_EQ(j(2 * i, 6 * (BONE_OTHER + 1) + c), 0.0);
            EXPECT_EQ(j(2 * i + 1, 6 * (BONE_OTHER + 1) + c), 0.0);
            if (!b2Moves) {
                // Only the x row is checked for b2.
                EXPECT_EQ(j(2 * i, 6 * (BONE_B2 + 1) + c), 0.0) << i;
            }
        }
    }
}

TEST(RiggedGeoLMObjective, PointOnTheCameraPlaneFailsTheEvaluation) {
    Scene s;
    // Camera at the tube's axis: the points at angle 0 have camera-space z = 0, so w = 0.
    s.camera = testProjection();
    s.pre = glm::mat4(1.0f);
    rg::SurfacePoint onPlane;
    onPlane.barycentric = {0.2f, 0.3f, 0.5f};
    onPlane.pointIdx = {tubePoint(1, 0), tubePoint(2, 0), tubePoint(3, 0)};
    s.surface.push_back(onPlane);
    s.image.push_back(glm::vec2(0.0f));
    const rg::RiggedGeoLMObjective objective(s.rigged, s.pre, s.camera, s.surface, s.image, {}, {});
    std::vector<double> r(objective.measurementCount());
    cn::pnp::ResidualRange range(r);
    Matrix j = objective.initializeJacobian();
    // The translation entries match testPose's for b1, b2 and other, with every rotation left at
    // zero.
    std::vector<double> x(30, 0.0);
    x[6 * (BONE_B1 + 1) + 3] = 1.0;
    x[6 * (BONE_B2 + 1) + 3] = 1.0;
    x[6 * (BONE_OTHER + 1) + 4] = 3.0;
    // The evaluation must fail both with and without a Jacobian.
    EXPECT_FALSE(objective.computeView(x, range, j, true));
    EXPECT_FALSE(objective.computeView(x, range, j, false));
}

// A bone without a node keeps the identity global transform whatever its parameters, so its columns are 0,
// as the residuals' own differences say.
TEST(RiggedGeoLMObjective, UnplacedBoneHasNoDerivative) {
    Scene s;
    s.rigged = makeTubeWithUnplacedBone();
    const rg::RiggedGeoLMObjective objective(s.rigged, s.pre, s.camera, s.surface, s.image, {}, {});
    // One more transform gives 36 parameters.
    ASSERT_EQ(objective.paramCount(), 36u);
    std::vector<double> x = testPose();
    x.insert(x.end(), {0.3, -0.2, 0.1, 0.0, 0.0, 1.0});
    std::vector<double> r0;
    Matrix j = objective.initializeJacobian();
    j.mat().setTo(7.0);  // stale entries must be overwritten
    std::vector<double> r(objective.measurementCount());
    cn::pnp::ResidualRange range(r);
    ASSERT_TRUE(objective.computeView(x, range, j, true));
    // Columns 30 to 35 are the unplaced bone's. Moving each by 0.5 must leave the residuals
    // identical, and its Jacobian column must be exactly 0.
    for (size_t c = 30; c < 36; ++c) {
        std::vector<double> moved = x;
        moved[c] += 0.5;
        EXPECT_EQ(residualsAt(objective, moved), r) << c;
        for (size_t i = 0; i < r.size(); ++i) {
            ASSERT_EQ(j(i, c), 0.0) << "row " << i << " col " << c;
        }
    }
    // The tip section, which the bone half-weighs, still has derivatives by b2.
    bool tipMoves = false;
    // Column 6*(BONE_B2 + 1) is b2's first parameter; it must be non-zero in at least one row.
    for (size_t i = 0; i < r.size(); ++i) {
        tipMoves = tipMoves || j(i, 6 * (BONE_B2 + 1)) != 0.0;
    }
    EXPECT_TRUE(tipMoves);
}

TEST(RiggedGeoLMObjective, RejectsInputThatDoesNotFit) {
    const Scene s;
    const rg::SceneHolder holder(makeTubeRigged(), s.pre);
    rg::SurfacePoint outside = tubeSurfacePoint(0, 0);
    // Index 10000 lies outside the tube's points.
    outside.pointIdx[1] = 10000;
    const std::vector<rg::SurfacePoint> bad{outside};
    const std::vector<glm::vec2> one(1);
    // One fixed flag requires exactly one fixed value, so {} is too few and {1.0, 2.0} too many.
    const std::vector<bool> someFixed = [] {
        std::vector<bool> f(30, false);
        f[3] = true;
        return f;
    }();
    struct Case {
        const char* what;
        const std::vector<rg::SurfacePoint>& surface;
        const std::vector<glm::vec2>& image;
        std::vector<double> fixedValues;
        std::vector<bool> flags;
    };
    const Case cases[] = {
        {"surface point outside the geometry", bad, one, {}, {}},
        {"fewer surface points than image points", s.surface, std::vector<glm::vec2>(s.surface.size() + 1), {}, {}},
        {"flags of another bone count", s.surface, one, {}, std::vector<bool>(24, false)},
        {"fixed values missing", s.surface, one, {}, someFixed},
        {"fixed values in excess", s.surface, one, {1.0, 2.0}, someFixed},
    };
    // Each case must throw from both the plain and the smoothing constructor.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_THROW(rg::RiggedGeoLMObjective(s.rigged, s.pre, s.camera, c.surface, c.image, c.fixedValues, c.flags),
                     rg::RiggedPoseException);
        // The start vector is sized as 30 minus the number of fixed values given.
        const std::vector<double> start(30 - c.fixedValues.size(), 0.0);
        EXPECT_THROW(
            rg::RiggedGeoLMObjectiveWithSmoothing(rg::SmoothingConfig(1, 1, 1, 1, 1), start, holder, testView(),
                                                  testProjection(), c.surface, c.image, c.fixedValues, c.flags, {}, {}),
            rg::RiggedPoseException);
    }
    // A user-track tolerance that closes the tolerance band.
    EXPECT_THROW(rg::RiggedGeoLMObjective(s.rigged, s.pre, s.camera, s.surface, s.image, {}, {}, {}, {-0.6}),
                 utils::BaseException);
    // Evaluating at a parameter vector of another length.
    const rg::RiggedGeoLMObjective objective(s.rigged, s.pre, s.camera, s.surface, s.image, {}, {});
    // computeView must throw on a 29-entry vector where 30 are free.
    std::vector<double> r(objective.measurementCount());
    cn::pnp::ResidualRange range(r);
    Matrix j;
    EXPECT_THROW(objective.computeView(std::vector<double>(29), range, j, false), rg::RiggedPoseException);
    // A start vector that does not match the free parameters.
    EXPECT_THROW(
        rg::RiggedGeoLMObjectiveWithSmoothing(rg::SmoothingConfig(1, 1, 1, 1, 1), std::vector<double>(29), holder,
                                              testView(), testProjection(), s.surface, s.image, {}, {}, {}, {}),
        rg::RiggedPoseException);
}

// Splits the full vector by flags, in order, into free start values and fixed values, the form the
// smoothing constructor takes.
rg::RiggedGeoLMObjectiveWithSmoothing makeSmoothing(const rg::SceneHolder& holder, const Scene& s,
                                                    const rg::SmoothingConfig& weights, const std::vector<bool>& flags,
                                                    const std::vector<double>& full) {
    rg::detail::SplittedParams split;
    split.fixedFlags = flags;
    for (size_t i = 0; i < full.size(); ++i) {
        (flags[i] ? split.fixedValues : split.freeParams).push_back(full[i]);
    }
    return rg::RiggedGeoLMObjectiveWithSmoothing(weights, split.freeParams, holder, testView(), testProjection(),
                                                 s.surface, s.image, split.fixedValues, split.fixedFlags, {}, {});
}

// Keeps the unflagged entries in order, matching the free values that makeSmoothing passes as the
// start.
std::vector<double> freeOf(const std::vector<double>& full, const std::vector<bool>& flags) {
    std::vector<double> out;
    for (size_t i = 0; i < full.size(); ++i) {
        if (!flags[i]) {
            out.push_back(full[i]);
        }
    }
    return out;
}

TEST(RiggedGeoLMObjectiveWithSmoothing, PenaltyRowsVanishAtTheStart) {
    const Scene s;
    const rg::SceneHolder holder(makeTubeRigged(), s.pre);
    const std::vector<bool> flags(30, false);
    const auto objective = makeSmoothing(holder, s, rg::SmoothingConfig(1, 2, 3, 4, 5), flags, testPose());
    const size_t m = 2 * s.image.size();
    EXPECT_EQ(objective.measurementCount(), m + 6);  // depth, bone rotations, bone translations, rotation, x, y
    std::vector<double> r;
    const Matrix j = jacobianAt(objective, freeOf(testPose(), flags), &r);
    // The residuals are evaluated at the start vector itself, so every penalty row is within 1e-3
    // of zero.
    for (size_t row = m; row < r.size(); ++row) {
        EXPECT_NEAR(r[row], 0.0, 1e-3) << row;
    }
    // The point rows are those of the plain objective.
    const rg::RiggedGeoLMObjective plain(holder.riggedGeo(), s.pre, testProjection() * testView(), s.surface, s.image,
                                         {}, flags, {}, {});
    // The plain objective gets the full pose, while the smoothing one gets only the free part; the
    // point rows must still match exactly.
    const std::vector<double> pr = residualsAt(plain, testPose());
    for (size_t i = 0; i < m; ++i) {
        EXPECT_DOUBLE_EQ(r[i], pr[i]);
    }
}

TEST(RiggedGeoLMObjectiveWithSmoothing, PointlessPenaltiesAreLeftOut) {
    const Scene s;
    const rg::SceneHolder holder(makeTubeRigged(), s.pre);
    const size_t m = 2 * s.image.size();
    struct Case {
        rg::SmoothingConfig weights;
        std::vector<size_t> fixed;
        size_t rows;
    };
    // With all weights 1, fixing entries 3 to 5 leaves 3 penalty rows instead of 6. With only the
    // third weight set, fixing entries 0 to 2 leaves none.
    const Case cases[] = {
        {{0, 0, 0, 0, 0}, {}, 0},        {{1, 1, 1, 1, 1}, {3, 4, 5}, 3},  // no depth, no xy
        {{1, 0, 0, 0, 0}, {3, 4}, 1},                                      // one free translation keeps the depth row
        {{0, 1, 0, 0, 0}, {}, 2},                                          // xy: one row per view axis
        {{0, 0, 1, 0, 0}, {0, 1, 2}, 0},
    };
    for (const Case& c : cases) {
        std::vector<bool> flags(30, false);
        // Each listed index fixes that entry of the 30-entry vector.
        for (size_t i : c.fixed) flags[i] = true;
        EXPECT_EQ(makeSmoothing(holder, s, c.weights, flags, testPose()).measurementCount(), m + c.rows);
    }
}

// A move of (+1, -1) along the view's x and y axes is held back on both axes.
TEST(RiggedGeoLMObjectiveWithSmoothing, DiagonalMoveIsPenalised) {
    const Scene s;
    const rg::SceneHolder holder(makeTubeRigged(), s.pre);
    const std::vector<bool> flags(30, false);
    const std::vector<double> start = testPose();
    const auto objective = makeSmoothing(holder, s, rg::SmoothingConfig(0, 2, 0, 0, 0), flags, start);
    // The inverse view maps the view-space shift (1, -1, 0) into world space, where it is added to
    // the global translation, entries 3 to 5.
    const glm::dmat4 viewInverse = glm::inverse(glm::dmat4(testView()));
    const glm::dvec3 shift = glm::dvec3(viewInverse * glm::dvec4(1.0, -1.0, 0.0, 0.0));
    std::vector<double> moved = start;
    for (size_t c = 0; c < 3; ++c) {
        moved[3 + c] += shift[c];
    }
    const std::vector<double> r = residualsAt(objective, moved);
    const size_t m = 2 * s.image.size();
    ASSERT_EQ(r.size(), m + 2);
    // Only the second weight, 2, is set, so there are two rows, one per view axis, and each unit
    // of move on an axis gives a residual of ±2.
    EXPECT_NEAR(r[m], 2.0, 1e-4);
    EXPECT_NEAR(r[m + 1], -2.0, 1e-4);
}

TEST(RiggedGeoLMObjectiveWithSmoothing, PenaltyJacobianMatchesForwardDifferences) {
    const Scene s;
    const rg::SceneHolder holder(makeTubeRigged(), s.pre);
    std::vector<bool> flags(30, false);
    // Fixing entries 1 and 10 leaves 28 free parameters.
    flags[1] = flags[10] = true;
    const auto objective = makeSmoothing(holder, s, rg::SmoothingConfig(1, 2, 3, 4, 5), flags, testPose());
    std::vector<double> x = freeOf(testPose(), flags);
    // Each value is shifted by 0.05, so the penalties are evaluated away from the start, where
    // they are zero.
    for (double& v : x) v += 0.05;
    std::vector<double> r0;
    const Matrix j = jacobianAt(objective, x, &r0);
    const size_t m = 2 * s.image.size();
    for (size_t k = 0; k < x.size(); ++k) {
        std::vector<double> xp = x;
        xp[k] += 0.01;
        const std::vector<double> rp = residualsAt(objective, xp);
        // Only the penalty rows, from m onwards, are checked, each against a 0.01 forward step
        // with a 5% relative tolerance plus 0.05.
        for (size_t row = m; row < r0.size(); ++row) {
            // Bone translations use the exact derivative, the others forward differences.
            EXPECT_NEAR(j(row, k), (rp[row] - r0[row]) / 0.01, 0.05 * (1.0 + std::abs(j(row, k))))
                << "row " << row << " col " << k;
        }
    }
}

// Empty flags leave every parameter free, as for the plain objective: the same rows and penalties.
TEST(RiggedGeoLMObjectiveWithSmoothing, EmptyFlagsMeanAllFree) {
    const Scene s;
    const rg::SceneHolder holder(makeTubeRigged(), s.pre);
    const rg::SmoothingConfig weights(1, 2, 3, 4, 5);
    std::vector<double> start = testPose();
    // One objective gets empty flags and the other 30 explicit false flags; both must give the
    // same count.
    const rg::RiggedGeoLMObjectiveWithSmoothing empty(weights, start, holder, testView(), testProjection(), s.surface,
                                                      s.image, {}, {}, {}, {});
    const rg::RiggedGeoLMObjectiveWithSmoothing explicitFlags(weights, start, holder, testView(), testProjection(),
                                                              s.surface, s.image, {}, std::vector<bool>(30, false), {},
                                                              {});
    ASSERT_EQ(empty.measurementCount(), explicitFlags.measurementCount());
    // The residuals are compared away from the start vector, so equal point rows alone could not
    // satisfy the test.
    for (double& v : start) v += 0.05;
    EXPECT_EQ(residualsAt(empty, start), residualsAt(explicitFlags, start));
}

}  // namespace
