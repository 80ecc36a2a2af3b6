/*
 * Checks the robust losses of cn::pnp against hand-worked numbers. The weighted losses (Huber,
 * Tukey, Cauchy) square a scale built from their own coefficient and a sample-size factor, then
 * multiply it by the median squared residual to get a squared threshold, and map each squared
 * residual against that threshold to a weight. compute multiplies the residuals in place by those
 * weights and can also write them into a factor range. HelpersLoss splits the range: trailing
 * user-track residuals, two per tolerance, go through a banded transform, and the rest go to an
 * optional base loss or are scaled by a count-dependent factor.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include <boost/make_shared.hpp>

#include "math/lmsolver/loss_function.h"
#include "utils/base_exception.h"

namespace {

using cn::pnp::ConstResidualRange;
using cn::pnp::ResidualRange;

// Returns one weight per residual, as the tests check by size, and takes r by const reference, so
// it can read weights from an input that compute later overwrites.
std::vector<double> weightsOf(const cn::pnp::LossFunction& loss, const std::vector<double>& r) {
    return cn::pnp::computeWeights(loss, r);
}

TEST(WeightedLoss, SmallSampleScaleAndMedianThreshold) {
    struct Case {
        std::size_t n;
        double scale;
    };
    // Sizes 1 and 3 share the scale 5.1891, while from 4 on it is 1.4826 times a factor that
    // shrinks with n, for example 1 + 5/194 at 100 residuals.
    const Case cases[] = {
        {1, 5.1891}, {3, 5.1891}, {4, 1.4826 * 3.5}, {5, 1.4826 * 2.25}, {100, 1.4826 * (1 + 5.0 / 194)}};
    for (const Case& c : cases) EXPECT_NEAR(cn::pnp::WeightedLossFunctionBase::smallSampleScale(c.n), c.scale, 1e-12);
    // 1.4826 × 3.5 is exactly 5.1891, so the small-sample table meets the formula at n = 4 without
    // a jump.
    EXPECT_NEAR(cn::pnp::WeightedLossFunctionBase::smallSampleScale(4),
                cn::pnp::WeightedLossFunctionBase::smallSampleScale(3), 1e-12);

    // (3, 4): the median square is the upper middle one, 16.
    const std::vector<double> r{3, 4};
    cn::pnp::HuberLoss huber;
    // Traced: (1.4826 × 5.1891)² × 16 is the Huber coefficient times the two-residual scale,
    // squared, times the median square.
    EXPECT_NEAR(huber.squaredThreshold(ConstResidualRange(r)), 1.4826 * 1.4826 * 5.1891 * 5.1891 * 16, 1e-9);
    const std::vector<double> odd{-5, 1, 2, 100, -3};  // squares 25 1 4 10000 9 -> median 9
    // Five residuals take the scale 1.4826 × 2.25. Multiplied by the coefficient 1.4826 and
    // squared, that is scaled by the median square 9.
    EXPECT_NEAR(huber.squaredThreshold(ConstResidualRange(odd)), std::pow(1.4826 * 1.4826 * 2.25, 2) * 9, 1e-9);
}

TEST(WeightedLoss, WeightsAtTheBoundaries) {
    cn::pnp::HuberLoss huber;
    cn::pnp::TukeyLoss tukey;
    cn::pnp::CauchyLoss cauchy;
    struct Case {
        const cn::pnp::WeightedLossFunctionBase* loss;
        double r2, t2, weight;
    };
    // Huber gives 1 when r2 is at or below t2, including 0 and 0. 16 against 1 gives 0.5, the
    // fourth root of t2/r2, and a zero threshold zeroes any nonzero residual. Tukey gives 1 −
    // r2/t2 inside, so 1 against 4 gives 0.75, and 0 from the threshold outwards, even when both
    // are 0. Every Cauchy row listed gives 0.5.
    const Case cases[] = {
        {&huber, 4, 4, 1.0}, {&huber, 1, 4, 1.0},  {&huber, 16, 1, 0.5}, {&huber, 0, 0, 1.0},
        {&huber, 1, 0, 0.0}, {&tukey, 4, 4, 0.0},  {&tukey, 1, 4, 0.75}, {&tukey, 0, 0, 0.0},
        {&tukey, 9, 4, 0.0}, {&cauchy, 3, 1, 0.5}, {&cauchy, 7, 0, 0.5}, {&cauchy, 0, 0, 0.5},
    };
    // The streamed r2 and t2 identify the failing row.
    for (const Case& c : cases) EXPECT_NEAR(c.loss->computeWeight(c.r2, c.t2), c.weight, 1e-15) << c.r2 << " " << c.t2;
    // The coefficients are compared exactly; Tukey and Cauchy share 4.6851.
    EXPECT_EQ(huber.sigmaScaleCoeff(), 1.4826);
    EXPECT_EQ(tukey.sigmaScaleCoeff(), 4.6851);
    EXPECT_EQ(cauchy.sigmaScaleCoeff(), 4.6851);
}

TEST(WeightedLoss, ComputeScalesResidualsAndReportsFactors) {
    // Five small residuals and one at 40 keep the median square small, so only the last residual
    // lands outside the threshold.
    std::vector<double> r{0.1, -0.2, 0.15, 0.05, -0.1, 40.0};
    const std::vector<double> original = r;
    cn::pnp::HuberLoss huber;
    // Weights are read first; compute below overwrites r in place, and original keeps the input
    // for the checks.
    const std::vector<double> w = weightsOf(huber, r);
    ASSERT_EQ(w.size(), r.size());
    EXPECT_EQ(w[0], 1.0);
    EXPECT_LT(w[5], 0.2);  // the outlier
    // Two extra factor slots show that compute writes only as many factors as there are residuals.
    std::vector<double> factors(r.size() + 2, 1.0);
    ResidualRange rr(r), fr(factors);
    huber.compute(rr, fr);
    for (std::size_t i = 0; i < r.size(); ++i) {
        EXPECT_DOUBLE_EQ(r[i], original[i] * w[i]);
        EXPECT_DOUBLE_EQ(factors[i], w[i]);
    }
    EXPECT_EQ(factors[6], 1.0);  // beyond the residuals: untouched
    std::vector<double> few(2, 1.0);
    ResidualRange fewRange(few);
    // A factor range shorter than the residual range is refused with BaseException.
    EXPECT_THROW(huber.compute(rr, fewRange), utils::BaseException);

    // Huber cost outside the threshold is t |r|: (w r)^2 = t |r|.
    const double t = std::sqrt(huber.squaredThreshold(ConstResidualRange(original)));
    EXPECT_NEAR(r[5] * r[5], t * 40.0, 1e-9);
}

TEST(WeightedLoss, DegenerateInputs) {
    cn::pnp::HuberLoss huber;
    cn::pnp::TukeyLoss tukey;
    // An empty input gives no weights.
    EXPECT_TRUE(weightsOf(huber, {}).empty());
    std::vector<double> none;
    ResidualRange empty(none);
    huber.compute(empty);  // no effect, no crash

    // More than half exactly zero: zero threshold.
    const std::vector<double> mostlyZero{0, 0, 0, 1, 2};
    // The squares are 0 0 0 1 4 with median 0, so t2 = 0. Huber keeps 1 where r2 ≤ 0 and gives 0
    // elsewhere, and Tukey gives 0 everywhere, as in the boundary rows.
    EXPECT_EQ(weightsOf(huber, mostlyZero), (std::vector<double>{1, 1, 1, 0, 0}));
    EXPECT_EQ(weightsOf(tukey, mostlyZero), (std::vector<double>(5, 0.0)));

    // NaN residuals pass through without disturbing the threshold of the others.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> withNan{0.1, nan, 0.2, 0.1, 0.3};
    const std::vector<double> w = weightsOf(huber, withNan);
    EXPECT_TRUE(std::isnan(w[1]));
    EXPECT_EQ(w[0], 1.0);
}

// ---- User tracks ----

constexpr double TRANSITION_DIFF = 53.598150033144236;

TEST(HelpersLoss, ResidualScale) {
    struct Case {
        std::size_t m;
        double x;
    };
    // Up to 107 residuals the factor is 1. At 108 it drops to √(TRANSITION_DIFF / 54), and at 200
    // it is about 0.73211.
    const Case cases[] = {{0, 1.0}, {1, 1.0}, {107, 1.0}, {108, std::sqrt(TRANSITION_DIFF / 54)}, {200, 0.73211}};
    for (const Case& c : cases) EXPECT_NEAR(cn::pnp::HelpersLoss::computeResidualsWeights(c.m), c.x, 1e-5) << c.m;
    // Pins TRANSITION_DIFF to e⁴ + e⁻³⁶ − e⁻³² − 1, so a change to the constant fails here as well
    // as in the table.
    EXPECT_NEAR(std::exp(4.0) + std::exp(-36.0) - std::exp(-32.0) - 1.0, TRANSITION_DIFF, 1e-12);
}

TEST(HelpersLoss, TransformIsContinuousAndSlopeMatchesDerivative) {
    const double tolerances[] = {0.0, 1.0, 3.5};
    const double scales[] = {1.0, 0.5};
    for (double b : tolerances) {
        for (double x : scales) {
            // d is the band half-width, tolerance plus 0.5.
            const double d = b + 0.5;
            // Continuity across both band edges.
            for (double sign : {1.0, -1.0}) {
                const double edge = sign * d;
                // A point 1e-9 inside each edge must match the value at the edge within a relative
                // 1e-6, so the inner branch and the line branch meet.
                const double inside = cn::pnp::HelpersLoss::helperLossFunction(edge - sign * 1e-9, b, x);
                const double at = cn::pnp::HelpersLoss::helperLossFunction(edge, b, x);
                EXPECT_NEAR(inside, at, 1e-6 * std::abs(at)) << b << " " << x << " " << sign;
            }
            // The factor is the derivative of the transform (central differences), inside and outside.
            for (double a : {-3.0 * d, -d - 0.2, -0.7 * d, -0.1, 0.0, 0.3 * d, 0.9 * d, d + 0.4, 2.5 * d}) {
                const double h = 1e-6;
                const double numeric = (cn::pnp::HelpersLoss::helperLossFunction(a + h, b, x) -
                                        cn::pnp::HelpersLoss::helperLossFunction(a - h, b, x)) /
                                       (2 * h);
                const double analytic = cn::pnp::HelpersLoss::helperLossDerivative(a, b, x);
                // The tolerance is relative for large slopes and absolute below 1, since outside
                // the band the slope can reach the hundreds (see g1 below).
                EXPECT_NEAR(analytic, numeric, 1e-5 * std::max(1.0, std::abs(numeric))) << b << " " << x << " " << a;
            }
            // Nearly free inside, steep outside.
            const double centre = cn::pnp::HelpersLoss::helperLossFunction(0.0, b, x);
            // One unit beyond the band edge costs more than 20 above the centre value.
            EXPECT_GT(cn::pnp::HelpersLoss::helperLossFunction(d + 1.0, b, x), centre + 20.0);
        }
    }
    // At |a| = d exactly the line branch is taken: its slope is g'(d), not the inner derivative.
    const double b = 1.0, d = 1.5;
    // With b = 1 and d = 1.5: 8e⁴ − 8e⁻²⁰ + 1/1.5 ≈ 436.79 + 0.67 ≈ 437.45.
    const double g1 = 8 * std::exp(-8 * (b - d)) - 8 * std::exp(-8 * (b + d)) + d / (d * d);
    EXPECT_NEAR(cn::pnp::HelpersLoss::helperLossDerivative(d, b, 1.0), g1, 1e-9);
    // The derivative is odd, so −d gives −g1.
    EXPECT_NEAR(cn::pnp::HelpersLoss::helperLossDerivative(-d, b, 1.0), -g1, 1e-9);
}

TEST(HelpersLoss, WithoutTolerancesEqualsBaseLoss) {
    auto huber = boost::make_shared<cn::pnp::HuberLoss>();
    // An empty tolerance list means no user-track residuals, so the whole range is ordinary.
    const cn::pnp::HelpersLoss helpers({}, huber);
    std::vector<double> r(150);
    // Every 17th residual is multiplied by 30 to give the base loss outliers.
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = std::sin(0.37 * double(i)) * (i % 17 == 0 ? 30 : 1);
    std::vector<double> a = r, b = r, fa(r.size(), 1.0), fb(r.size(), 1.0);
    ResidualRange ra(a), rb(b), rfa(fa), rfb(fb);
    helpers.compute(ra, rfa);
    huber->compute(rb, rfb);
    // Here compute's residuals and factors equal the base loss's own bit for bit.
    EXPECT_EQ(a, b);
    EXPECT_EQ(fa, fb);
    // Weights are the base weights times x, which is below 1 above 107 residuals.
    const std::vector<double> wh = weightsOf(helpers, r), wb = weightsOf(*huber, r);
    // 150 residuals exceed 107, so x < 1 and the product check below is not trivial.
    const double x = cn::pnp::HelpersLoss::computeResidualsWeights(150);
    EXPECT_LT(x, 1.0);
    for (std::size_t i = 0; i < r.size(); ++i) EXPECT_DOUBLE_EQ(wh[i], x * wb[i]);
}

TEST(HelpersLoss, UserTrackResidualsWithoutBaseLoss) {
    const std::vector<double> tolerances{1.0, 2.0};
    const cn::pnp::HelpersLoss helpers(tolerances, nullptr);
    // Each tolerance covers two residuals at the end of the range, so user-track residual k uses
    // tolerance k/2.
    EXPECT_EQ(helpers.helperResidualCount(), 4u);
    EXPECT_EQ(helpers.helperTolerance(0), 1.0);
    EXPECT_EQ(helpers.helperTolerance(1), 1.0);
    EXPECT_EQ(helpers.helperTolerance(3), 2.0);

    std::vector<double> r(200, 0.5);
    const std::vector<double> track{0.3, -0.4, -5.0, 2.5};
    // 200 ordinary residuals are followed by four user-track ones, and x comes from the ordinary
    // count alone.
    r.insert(r.end(), track.begin(), track.end());
    std::vector<double> factors(r.size(), 1.0);
    std::vector<double> weighted = r;
    ResidualRange rr(weighted), fr(factors);
    helpers.compute(rr, fr);
    const double x = cn::pnp::HelpersLoss::computeResidualsWeights(200);
    EXPECT_NEAR(x, 0.73211, 1e-5);
    for (std::size_t i = 0; i < 200; ++i) {
        // Without a base loss each ordinary residual is scaled by x and its factor is x.
        EXPECT_DOUBLE_EQ(weighted[i], 0.5 * x);
        EXPECT_DOUBLE_EQ(factors[i], x);
    }
    for (std::size_t k = 0; k < 4; ++k) {
        const double b = tolerances[k / 2];
        EXPECT_DOUBLE_EQ(weighted[200 + k], cn::pnp::HelpersLoss::helperLossFunction(track[k], b, x));
        // The factor written for a user-track residual is the transform's derivative at the raw
        // residual.
        EXPECT_DOUBLE_EQ(factors[200 + k], cn::pnp::HelpersLoss::helperLossDerivative(track[k], b, x));
    }

    // Weights: ordinary ones stay 1; a user-track residual weighs its transform over its magnitude, so a
    // negative residual weighs the same as its positive twin.
    const std::vector<double> w = weightsOf(helpers, r);
    EXPECT_EQ(w[0], 1.0);
    // Index 201 is the second user-track residual, −0.4.
    EXPECT_NEAR(w[201], cn::pnp::HelpersLoss::helperLossFunction(-0.4, 1.0, x) / 0.4, 1e-12);
    const std::vector<double> mirrored{0.4, -0.4};
    const cn::pnp::HelpersLoss one({1.0}, nullptr);
    // With one tolerance and two residuals, both are user-track and none is ordinary.
    const std::vector<double> wm = weightsOf(one, mirrored);
    EXPECT_DOUBLE_EQ(wm[0], wm[1]);
    EXPECT_LT(wm[1], 10.0);

    // No user-track residuals and no base loss: compute leaves the residuals alone.
    const cn::pnp::HelpersLoss plain({}, nullptr);
    std::vector<double> same{1.0, -2.0, 300.0};
    ResidualRange sr(same);
    plain.compute(sr);
    EXPECT_EQ(same, (std::vector<double>{1.0, -2.0, 300.0}));
}

TEST(HelpersLoss, OnlyUserTracksAndShortVectors) {
    auto tukey = boost::make_shared<cn::pnp::TukeyLoss>();
    // The single tolerance takes both residuals, leaving nothing for the Tukey base loss.
    const cn::pnp::HelpersLoss helpers({0.5}, tukey);
    std::vector<double> r{0.2, -3.0};
    ResidualRange rr(r);
    helpers.compute(rr);  // the base loss sees an empty range
    // x is 1 because there are zero ordinary residuals, as the factor table gives for 0.
    EXPECT_DOUBLE_EQ(r[0], cn::pnp::HelpersLoss::helperLossFunction(0.2, 0.5, 1.0));
    EXPECT_EQ(weightsOf(helpers, {0.2, -3.0}).size(), 2u);

    std::vector<double> tooShort{1.0};
    ResidualRange sr(tooShort);
    // One residual cannot hold the two user-track residuals that one tolerance needs, so compute
    // throws.
    EXPECT_THROW(helpers.compute(sr), utils::BaseException);
}

// The band half-width is tolerance + 0.5: tolerances at or below -0.5 would turn every user-track
// residual into NaN, so they are refused; those just above still give finite residuals.
TEST(HelpersLoss, RejectsTolerancesThatCloseTheBand) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // NaN fails the comparison as well, so the constructor throws for it too.
    for (double bad : {-0.5, -0.7, -3.0, nan}) {
        EXPECT_THROW(cn::pnp::HelpersLoss({1.0, bad}, nullptr), utils::BaseException) << bad;
    }
    // −0.49 leaves a half-width of 0.01, narrow but still open.
    for (double good : {-0.49, 0.0, 2.0}) {
        const cn::pnp::HelpersLoss helpers({good}, nullptr);
        std::vector<double> r{0.3, 0.0, -4.0};
        ResidualRange rr(r);
        helpers.compute(rr);
        for (double v : r) EXPECT_TRUE(std::isfinite(v)) << good;
    }
}

TEST(HelpersLoss, BundleIsHuberThenTukey) {
    const auto bundle = cn::pnp::buildHuberAndTukeyBundle();
    ASSERT_EQ(bundle.size(), 2u);
    // dynamic_cast yields null for a wrong dynamic type, so these lines check both the kind and
    // the order.
    EXPECT_NE(dynamic_cast<cn::pnp::HuberLoss*>(bundle[0].get()), nullptr);
    EXPECT_NE(dynamic_cast<cn::pnp::TukeyLoss*>(bundle[1].get()), nullptr);
}

}  // namespace
