/*
 * Checks the PnP residual and Jacobian object directly. Residuals are projected minus observed
 * pixels, two per point, over six pose parameters or seven with a focal value, and a
 * ParametersFixer may hold any of these fixed. The Jacobian computed with the residuals is
 * compared column by column with central differences of residualsAt, which reruns computeImpl
 * without a Jacobian. Further tests cover the focal value's effect on both diagonal focal entries
 * and the clamped w for a point on the camera plane. They also check that mismatched sizes,
 * negative tolerances and wrong parameter counts throw.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <random>
#include <vector>

#include "math/lmsolver/parameters_fixer.h"
#include "support/rigid_scene.h"
#include "tracking/solvers/rigid/pnp_objective.h"
#include "tracking/solvers/rigid/rigid_params.h"
#include "utils/base_exception.h"

namespace {

using cn::pnp::MatrixCv;
using cn::pnp::ParametersFixer;
using cn::pnp::PnPObjective;
using cn::pnp::ResidualRange;

// Object and image coordinates taken from the same generated pairs, so index k in both lists
// belongs to one pair.
struct Points {
    std::vector<glm::vec3> object;
    std::vector<glm::vec2> image;
};

// Generates n random object points, projects them with noise level 3 and splits the pairs into two
// lists; the same seed always gives the same points.
Points makePoints(const cn::scene::Mvp& mvp, std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    const rigid_test::Pairs data = rigid_test::makePairs(mvp, rigid_test::randomObjectPoints(rng, n), rng, 3.0f);
    Points points;
    for (const cn::pnp::PointPair& pair : data.pairs) {
        points.object.push_back(pair.objectPoint());
        points.image.push_back(pair.imagePoint());
    }
    return points;
}

// Computes residuals only, without the Jacobian. A failed compute is reported as a test failure,
// but the vector is still returned.
std::vector<double> residualsAt(const PnPObjective& objective, const std::vector<double>& params) {
    std::vector<double> r(objective.measurementCount());
    ResidualRange range(r);
    MatrixCv<double> unused;
    EXPECT_TRUE(objective.computeImpl(params, range, unused, false));
    return r;
}

// The analytic Jacobian against central differences of the residuals, for both rotation forms,
// with and without the focal value and with fixed degrees of freedom.
TEST(PnPObjective, JacobianMatchesCentralDifferences) {
    // A case picks Euler or Rodrigues rotation, with or without the seventh focal parameter, and
    // which merged parameters are fixed; an empty list fixes nothing.
    struct Case {
        bool rodrigues;
        bool focal;
        std::vector<bool> fixed;
    };
    const Case cases[] = {
        {true, false, {}},
        {false, false, {}},
        {true, true, {}},
        {false, true, {}},
        {false, false, {true, false, false, false, false, false}},
        {false, true, {false, true, false, false, false, true, false}},
        {true, false, {false, false, false, true, false, true}},
        {true, true, {true, true, true, false, false, false, false}},
    };
    const cn::scene::Mvp mvp = rigid_test::makeCamera();
    const Points points = makePoints(mvp, 15, 3);
    const glm::mat4 start = rigid_test::perturb(mvp.model, 0.1f, 0.2f);
    for (const Case& c : cases) {
        const std::vector<double> full = c.focal
                                             ? cn::pnp::detail::buildParamsWithFocalLength(c.rodrigues, start, 1400.0)
                                             : cn::pnp::detail::matrixToRotationTranslationVec(start, c.rodrigues);
        const ParametersFixer fixer(full, c.fixed);
        const PnPObjective objective(points.object, points.image, mvp.view, mvp.projection, fixer, c.rodrigues, nullptr,
                                     {});
        ASSERT_EQ(objective.measurementCount(), 2 * points.object.size());
        ASSERT_EQ(objective.paramCount(), fixer.notFixedSize());

        // Only free parameters are passed, so Jacobian column i belongs to the i-th free
        // parameter, not to merged index i.
        const std::vector<double> params = fixer.separateNotFixedParams(full);
        MatrixCv<double> jacobian = objective.initializeJacobian();
        std::vector<double> r(objective.measurementCount());
        ResidualRange range(r);
        ASSERT_TRUE(objective.computeImpl(params, range, jacobian, true));
        // Requesting the Jacobian must not change the residuals: they must equal a residual-only
        // run exactly.
        EXPECT_EQ(r, residualsAt(objective, params));

        for (std::size_t i = 0; i < params.size(); ++i) {
            // notFixedToAllIdx maps the free index back to the merged one. Merged index 6 is the
            // focal value, around 1400 pixels, so it gets a step of 1e-2 instead of the 1e-6 used
            // for angles and translations.
            const double step = fixer.notFixedToAllIdx(i) == 6 ? 1e-2 : 1e-6;
            std::vector<double> plus = params, minus = params;
            plus[i] += step;
            minus[i] -= step;
            const std::vector<double> rp = residualsAt(objective, plus), rm = residualsAt(objective, minus);
            for (std::size_t row = 0; row < r.size(); ++row) {
                const double numeric = (rp[row] - rm[row]) / (2 * step);
                // The tolerance is relative: 1e-4 times one plus the derivative's size, so a
                // numeric derivative of 1000 may differ by about 0.1.
                EXPECT_NEAR(jacobian(row, i), numeric, 1e-4 * (1.0 + std::abs(numeric)))
                    << "rodrigues " << c.rodrigues << " focal " << c.focal << " column " << i << " row " << row;
            }
        }
    }
}

TEST(PnPObjective, ResidualsAreProjectedMinusObservedPixels) {
    const cn::scene::Mvp mvp = rigid_test::makeCamera();
    const Points points = makePoints(mvp, 6, 5);
    // Rodrigues parameters of the true model, so each residual reduces to the negated noise that
    // the expected values reproduce.
    const std::vector<double> full = cn::pnp::detail::matrixToRotationTranslationVec(mvp.model, true);
    const ParametersFixer fixer(full, {});
    const PnPObjective objective(points.object, points.image, mvp.view, mvp.projection, fixer, true, nullptr, {});
    const std::vector<double> r = residualsAt(objective, full);
    for (std::size_t k = 0; k < points.object.size(); ++k) {
        const glm::vec2 expected = rigid_test::project(mvp, points.object[k]) - points.image[k];
        // Residuals are interleaved: x of point k at 2k, y at 2k+1.
        EXPECT_NEAR(r[2 * k], expected.x, 1e-3);
        EXPECT_NEAR(r[2 * k + 1], expected.y, 1e-3);
    }
}

// The focal value drives [0][0] and [1][1] keeps its ratio to it; the stored projection is untouched.
TEST(PnPObjective, FocalValueScalesBothFocalEntries) {
    cn::scene::Mvp mvp = rigid_test::makeCamera();
    // The y focal is set to twice the x focal, so there is a ratio that must be kept.
    mvp.projection[1][1] = 2.0f * mvp.projection[0][0];
    const Points points = makePoints(mvp, 5, 9);
    // With f the x entry, the focal parameter is 2f. The x entry must therefore become 2f and the
    // y entry 4f, which is exactly both entries doubled.
    const std::vector<double> full =
        cn::pnp::detail::buildParamsWithFocalLength(true, mvp.model, 2.0 * mvp.projection[0][0]);
    const ParametersFixer fixer(full, {});
    const PnPObjective objective(points.object, points.image, mvp.view, mvp.projection, fixer, true, nullptr, {});
    const std::vector<double> r = residualsAt(objective, full);

    cn::scene::Mvp doubled = mvp;
    doubled.projection[0][0] *= 2.0f;
    doubled.projection[1][1] *= 2.0f;
    for (std::size_t k = 0; k < points.object.size(); ++k) {
        const glm::vec2 expected = rigid_test::project(doubled, points.object[k]) - points.image[k];
        EXPECT_NEAR(r[2 * k], expected.x, 1e-2);
        EXPECT_NEAR(r[2 * k + 1], expected.y, 1e-2);
    }
}

// A point on the plane through the camera centre parallel to the image: w is clamped, so the
// residual is huge but finite.
TEST(PnPObjective, PointOnTheCameraPlaneGivesAFiniteResidual) {
    cn::scene::Mvp mvp;
    mvp.projection = rigid_test::makeProjection(1000.0f);
    const std::vector<glm::vec3> object{{2.0f, 1.0f, 0.0f}};
    const std::vector<glm::vec2> image{{0.0f, 0.0f}};
    const std::vector<double> full(6, 0.0);
    const ParametersFixer fixer(full, {});
    const PnPObjective objective(object, image, mvp.view, mvp.projection, fixer, true, nullptr, {});
    const std::vector<double> r = residualsAt(objective, full);
    ASSERT_TRUE(std::isfinite(r[0]) && std::isfinite(r[1]));
    // The expected residual is 2000 over FLT_EPSILON, the value w is clamped to, about 1.68e10;
    // the 1e3 tolerance is tiny beside that.
    EXPECT_NEAR(r[0], 2000.0 / FLT_EPSILON, 1e3);
}

TEST(PnPObjective, RejectsInconsistentInput) {
    // Three object points against two image points: the size mismatch must throw.
    const std::vector<glm::vec3> object(3);
    const std::vector<glm::vec2> image(2);
    const ParametersFixer fixer(std::vector<double>(6, 0.0), {});
    const glm::mat4 identity(1.0f);
    EXPECT_THROW(PnPObjective(object, image, identity, identity, fixer, true, nullptr, {}), utils::BaseException);
    // Four tolerances for three points are refused as well.
    EXPECT_THROW(PnPObjective(object, std::vector<glm::vec2>(3), identity, identity, fixer, true, nullptr,
                              std::vector<double>(4, 1.0)),
                 utils::BaseException);
    // A user-track tolerance at or below -0.5 px closes the tolerance band.
    EXPECT_THROW(PnPObjective(object, std::vector<glm::vec2>(3), identity, identity, fixer, true, nullptr, {1.0, -0.5}),
                 utils::BaseException);
}

// The residuals read exactly six or seven merged parameters; any other fixer length is refused
// before it can read or write past them.
TEST(PnPObjective, RejectsFixersOfOtherLengths) {
    const cn::scene::Mvp mvp = rigid_test::makeCamera();
    const Points points = makePoints(mvp, 5, 11);
    // The lengths 0, 3, 5, 8 and 9 surround the accepted six and seven.
    for (std::size_t length : {0u, 3u, 5u, 8u, 9u}) {
        const ParametersFixer fixer(std::vector<double>(length, 0.1), {});
        EXPECT_THROW(PnPObjective(points.object, points.image, mvp.view, mvp.projection, fixer, true, nullptr, {}),
                     utils::BaseException)
            << length;
    }
    const ParametersFixer fixer(std::vector<double>(6, 0.1), {});
    const PnPObjective objective(points.object, points.image, mvp.view, mvp.projection, fixer, true, nullptr, {});
    std::vector<double> r(objective.measurementCount());
    ResidualRange range(r);
    MatrixCv<double> unused;
    // Five parameters where the fixer leaves six free are refused at compute time too.
    EXPECT_THROW(objective.computeImpl(std::vector<double>(5, 0.1), range, unused, false), utils::BaseException);
}

}  // namespace
