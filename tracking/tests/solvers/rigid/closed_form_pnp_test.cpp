#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "support/rigid_scene.h"
#include "tracking/solvers/rigid/closed_form_pnp.h"

namespace {

using cn::pnp::PointPair;
using rigid_test::maxAbsDifference;

glm::vec3 cameraPoint(const cn::scene::Mvp& mvp, const glm::vec3& objectPoint) {
    return glm::vec3(mvp.view * mvp.model * glm::vec4(objectPoint, 1.0f));
}

cn::scene::Mvp withModel(cn::scene::Mvp mvp, const glm::mat4& model) {
    mvp.model = model;
    return mvp;
}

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

TEST(SolveP1P, MovesParallelToTheImagePlaneOntoTheRay) {
    const cn::scene::Mvp mvp = rigid_test::makeCamera();
    const glm::vec3 object(0.3f, -0.2f, 0.5f);
    const PointPair pair{rigid_test::project(mvp, object) + glm::vec2(40.0f, -25.0f), object};
    const glm::mat4 model = cn::pnp::solveP1P(pair, mvp);
    const cn::scene::Mvp moved = withModel(mvp, model);

    EXPECT_LT(glm::distance(rigid_test::project(moved, object), pair.imagePoint()), 1e-2f);
    EXPECT_NEAR(cameraPoint(moved, object).z, cameraPoint(mvp, object).z, 1e-4f);
    EXPECT_LT(maxAbsDifference(glm::mat4(glm::mat3(model)), glm::mat4(glm::mat3(mvp.model))), 1e-5);
}

TEST(SolveP2P, FittingPairLeavesThePoseAlone) {
    const cn::scene::Mvp mvp = rigid_test::makeCamera();
    const glm::vec3 a(0.5f, 0.4f, -0.3f), b(-0.6f, -0.2f, 0.1f);
    const PointPair pa{rigid_test::project(mvp, a), a};
    const PointPair pb{rigid_test::project(mvp, b), b};
    EXPECT_LT(maxAbsDifference(cn::pnp::solveP2P(pa, pb, mvp), mvp.model), 1e-4);
}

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

TEST(SolveEPnP, RecoversTheKnownPoseFromAnyStart) {
    std::mt19937 rng(7);
    const cn::scene::Mvp truth = rigid_test::makeCamera();
    const rigid_test::Pairs data = rigid_test::makePairs(truth, rigid_test::randomObjectPoints(rng, 12), rng);

    const glm::mat4 starts[] = {truth.model, glm::mat4(1.0f), rigid_test::perturb(truth.model, 0.8f, 1.5f),
                                rigid_test::perturb(truth.model, -2.5f, 0.3f)};
    for (const glm::mat4& start : starts) {
        const glm::mat4 model = cn::pnp::solveEPnP(data.pairs, withModel(truth, start));
        EXPECT_LT(rigid_test::rotationErrorDeg(model, truth.model), 0.01);
        EXPECT_LT(rigid_test::translationError(model, truth.model), 1e-3);
    }
}

TEST(SolveEPnP, IgnoresTheProjectionsDepthRowAndLastColumn) {
    std::mt19937 rng(11);
    const cn::scene::Mvp truth = rigid_test::makeCamera();
    const rigid_test::Pairs data = rigid_test::makePairs(truth, rigid_test::randomObjectPoints(rng, 8), rng, 0.5f);

    cn::scene::Mvp start = withModel(truth, rigid_test::perturb(truth.model, 0.2f, 0.4f));
    const glm::mat4 reference = cn::pnp::solveEPnP(data.pairs, start);
    start.projection[2][2] = 3.0f;
    start.projection[3][2] = 7.0f;
    start.projection[3][3] = 2.0f;
    EXPECT_LT(maxAbsDifference(cn::pnp::solveEPnP(data.pairs, start), reference), 1e-5);
}

}  // namespace
