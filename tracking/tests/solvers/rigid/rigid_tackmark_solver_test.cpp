/*
 * Checks how RigidTackmarkSolver picks a solver from the pin count and its flags. It also checks
 * that pins land on their image points and that its focal mode matches the direct focal search.
 * Pins are random object points projected exactly under the true camera, and the solver starts
 * from a slightly perturbed pose. makePointPairs pairs image and model points by index.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "support/rigid_scene.h"
#include "tracking/solvers/rigid/closed_form_pnp.h"
#include "tracking/solvers/rigid/pnp.h"
#include "tracking/solvers/rigid/rigid_tackmark_solver.h"

namespace {

using cn::pnp::RigidTackmarkSolver;

struct Pins {
    std::vector<glm::vec2> image;
    std::vector<glm::vec3> model;
};

// Pins whose image points are the projections under the true pose; the solver starts elsewhere.
Pins makePins(const cn::scene::Mvp& truth, std::size_t n) {
    // Seeded from n, so the same pin count gives the same pins in every test.
    std::mt19937 rng(static_cast<unsigned>(n) + 17);
    Pins pins;
    pins.model = rigid_test::randomObjectPoints(rng, n);
    for (const glm::vec3& p : pins.model) {
        pins.image.push_back(rigid_test::project(truth, p));
    }
    return pins;
}

cn::scene::Mvp startOf(const cn::scene::Mvp& truth) {
    cn::scene::Mvp start = truth;
    start.model = rigid_test::perturb(truth.model, 0.05f, 0.15f);
    return start;
}

TEST(RigidTackmarkSolver, DispatchesByPinCountAndFlags) {
    const cn::scene::Mvp truth = rigid_test::makeCamera();
    const cn::scene::Mvp start = startOf(truth);
    const std::vector<bool> noFlags;
    const std::vector<bool> allFalse(6, false);
    const std::vector<bool> depthFixed{false, false, false, false, false, true};
    const cn::pnp::LossSchedule plain(1);

    struct Case {
        std::vector<bool> flags;
        bool fixed;
    };
    // No flags and six false flags both leave everything free; fixing only the last flag makes the
    // fixed case.
    for (const Case& c : {Case{noFlags, false}, Case{allFalse, false}, Case{depthFixed, true}}) {
        const std::vector<bool>& flags = c.flags;
        const bool fixed = c.fixed;
        const RigidTackmarkSolver solver(start, flags);
        // With no pins the start model comes back unchanged.
        EXPECT_EQ(solver.findTransformation({}, {}), start.model);

        for (std::size_t n : {1u, 2u, 3u, 6u}) {
            const Pins pins = makePins(truth, n);
            const std::vector<cn::pnp::PointPair> pairs = cn::pnp::makePointPairs(pins.image, pins.model);
            glm::mat4 expected;
            // With nothing fixed, one pin goes to solveP1P and two to solveP2P. A fixed flag or
            // three or more pins go to solvePnP with one plain pass and default smoothing.
            if (!fixed && n == 1) {
                expected = cn::pnp::solveP1P(pairs[0], start);
            } else if (!fixed && n == 2) {
                expected = cn::pnp::solveP2P(pairs[0], pairs[1], start);
            } else {
                expected = cn::pnp::solvePnP(pairs, start, flags, plain, {}, cn::pnp::SmoothingConfig());
            }
            const glm::mat4 solved = solver.findTransformation(pins.image, pins.model);
            // Exact equality shows that the solver calls the same routine with the same inputs.
            EXPECT_EQ(solved, expected) << "pins " << n << " fixed " << fixed;
            // Every call starts again from the stored view.
            EXPECT_EQ(solver.findTransformation(pins.image, pins.model), solved);
        }
    }
}

// Wherever the free degrees of freedom can fit every pin, they do: also when few pins leave the
// iterative solve underdetermined (a fixed flag with one or two pins).
TEST(RigidTackmarkSolver, PinsLandOnTheirImagePoints) {
    const cn::scene::Mvp truth = rigid_test::makeCamera();
    const std::vector<bool> depthFixed{false, false, false, false, false, true};
    const std::vector<bool> rotationFixed{true, true, true, false, false, false};
    struct Case {
        std::vector<bool> flags;
        std::size_t pins;
    };
    // The fixed cases with one or two pins are the underdetermined ones.
    const Case cases[] = {{{}, 1}, {{}, 4}, {depthFixed, 1}, {depthFixed, 2}, {rotationFixed, 1}};
    for (const Case& c : cases) {
        const RigidTackmarkSolver solver(startOf(truth), c.flags);
        const Pins pins = makePins(truth, c.pins);
        cn::scene::Mvp solved = truth;
        solved.model = solver.findTransformation(pins.image, pins.model);
        for (std::size_t i = 0; i < c.pins; ++i) {
            // Each pin must project within 0.05 of its image point.
            EXPECT_LT(glm::distance(rigid_test::project(solved, pins.model[i]), pins.image[i]), 0.05f)
                << "pins " << c.pins << " pin " << i << " flags " << ::testing::PrintToString(c.flags);
        }
    }
}

TEST(RigidTackmarkSolver, FocalModeUsesTheDirectSearch) {
    const cn::scene::Mvp truth = rigid_test::makeCamera();
    const cn::scene::Mvp start = startOf(truth);
    const RigidTackmarkSolver solver(start, {});
    const Pins pins = makePins(truth, 5);
    const std::pair<glm::mat4, float> result = solver.findTransformationAndFocalLength(pins.image, pins.model);
    const std::pair<glm::mat4, float> expected =
        cn::pnp::solvePnPWithFocalLengthDirectSearch(cn::pnp::makePointPairs(pins.image, pins.model), start, {});
    EXPECT_EQ(result.first, expected.first);
    EXPECT_EQ(result.second, expected.second);
    // Five exact pins recover makeCamera's focal of 1500 within 30.
    EXPECT_NEAR(result.second, 1500.0f, 30.0f);
}

TEST(MakePointPairs, PairsByIndexUpToTheShorterList) {
    const std::vector<glm::vec2> image{{1, 2}, {3, 4}, {5, 6}};
    const std::vector<glm::vec3> model{{7, 8, 9}, {10, 11, 12}};
    const std::vector<cn::pnp::PointPair> pairs = cn::pnp::makePointPairs(image, model);
    // Three image points against two model points: the third image point is dropped.
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[1].imagePoint(), glm::vec2(3, 4));
    EXPECT_EQ(pairs[1].objectPoint(), glm::vec3(10, 11, 12));
}

}  // namespace
