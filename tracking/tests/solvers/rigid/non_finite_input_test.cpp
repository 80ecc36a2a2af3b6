/*
 * Feeds NaN coordinates into every rigid pose entry point and checks that each returns a finite
 * pose and, where there is one, a finite focal value. The scene has 30 projected points with noise
 * level 0.5. Pair 4 gets a NaN image x and pair 9 a NaN object z, and each solver then runs from a
 * perturbed start. The sample consensus run is checked only when it reports success, and then
 * neither poisoned index may appear among its inliers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "math/lmsolver/loss_function.h"
#include "support/rigid_scene.h"
#include "tracking/solvers/rigid/closed_form_pnp.h"
#include "tracking/solvers/rigid/pnp.h"
#include "tracking/solvers/rigid/rigid_tackmark_solver.h"
#include "tracking/solvers/rigid/sample_consensus.h"

namespace {

// Walks all sixteen entries column by column and returns false at the first NaN or infinity.
bool allFinite(const glm::mat4& m) {
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            if (!std::isfinite(m[c][r])) {
                return false;
            }
        }
    }
    return true;
}

// A pair with a NaN coordinate (a lost track, a broken pin) never turns into a NaN pose.
TEST(NonFiniteInput, NeverYieldsANonFinitePose) {
    std::mt19937 rng(3);
    cn::scene::Mvp mvp = rigid_test::makeCamera();
    rigid_test::Pairs data = rigid_test::makePairs(mvp, rigid_test::randomObjectPoints(rng, 30), rng, 0.5f);
    mvp.model = rigid_test::perturb(mvp.model, 0.05f, 0.1f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    data.pairs[4].m_imagePoint.x = nan;
    data.pairs[9].m_objectPoint.z = nan;
    const std::vector<cn::pnp::PointPair>& pairs = data.pairs;

    EXPECT_TRUE(allFinite(cn::pnp::solveP1P(pairs[4], mvp)));
    EXPECT_TRUE(allFinite(cn::pnp::solveP2P(pairs[9], pairs[0], mvp)));
    EXPECT_TRUE(allFinite(cn::pnp::solveEPnP(pairs, mvp)));
    // The single plain pass and the Huber-then-Tukey schedule both go through the same poisoned
    // pairs.
    for (const cn::pnp::LossSchedule& losses : {cn::pnp::LossSchedule(1), cn::pnp::buildHuberAndTukeyBundle()}) {
        EXPECT_TRUE(allFinite(cn::pnp::solvePnP(pairs, mvp, {}, losses, {}, {})));
        const std::pair<glm::mat4, float> withFocal =
            cn::pnp::solvePnPWithFocalLengthEstimation(pairs, mvp, {}, losses, {}, {});
        EXPECT_TRUE(allFinite(withFocal.first) && std::isfinite(withFocal.second));
    }
    const std::pair<glm::mat4, float> searched = cn::pnp::solvePnPWithFocalLengthDirectSearch(pairs, mvp, {});
    EXPECT_TRUE(allFinite(searched.first) && std::isfinite(searched.second));

    std::vector<std::size_t> inliers, helperInliers;
    if (cn::pnp::runParallelRansac(mvp, pairs, {}, {}, {}, 3.0f, 50, 0.5, false, inliers, helperInliers)) {
        EXPECT_EQ(std::count(inliers.begin(), inliers.end(), 4u), 0);
        EXPECT_EQ(std::count(inliers.begin(), inliers.end(), 9u), 0);
    }

    const cn::pnp::RigidTackmarkSolver solver(mvp, {});
    // A single pin whose image x is NaN, with no fixed flags.
    EXPECT_TRUE(allFinite(solver.findTransformation({glm::vec2(nan, 0.0f)}, {glm::vec3(0.0f)})));
}

}  // namespace
