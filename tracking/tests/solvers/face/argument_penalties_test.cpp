/*
 * Pins the values and slopes of the face solver's penalty shapes and activation functions to
 * hand-computed numbers, including points at their kinks and walls. The derivatives of single and
 * paired penalty terms are compared against central differences, and the ELU inverse is checked by
 * round trips and by clamping raw starts into reach. Unknown types, null shapes and wrongly sized
 * index lists must throw.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tracking/solvers/face/activation.h"
#include "tracking/solvers/face/argument_penalties.h"
#include "utils/base_exception.h"

namespace {

using namespace mw::solver;
using namespace mw::solver::detail;

TEST(PenaltyShape, ValuesAndSlopes) {
    struct Case {
        std::size_t type;
        double coefficient;
        double x;
        double value;
        double slope;
    };
    // The expected numbers fit c·x for the normal shape, c·x² with slope 2·c·x for the squared
    // shape, and −c·ln(1 − x) with slope c/(1 − x) for the log shape at x ≥ 0. Below zero, both
    // log cases give 100·x with slope 100, whatever c is. The no-regularization shape ignores its
    // coefficient of 7 and returns tiny fixed values.
    const Case cases[] = {
        {NO_REGULARIZATION, 7.0, 2.0, 2e-10, 1e-10},   {NORMAL_REGULARIZATION, 1.0, 0.3, 0.3, 1.0},
        {NORMAL_REGULARIZATION, 2.5, -0.4, -1.0, 2.5}, {SQUARED_REGULARIZATION, 3.0, -0.5, 0.75, -3.0},
        {LOG_REGULARIZATION, 4.0, 0.0, 0.0, 4.0},      {LOG_REGULARIZATION, 4.0, -0.01, -1.0, 100.0},
        {LOG_REGULARIZATION, 0.5, -0.01, -1.0, 100.0}, {LOG_REGULARIZATION, 2.0, 0.5, 2.0 * std::log(2.0), 4.0},
    };
    for (const Case& c : cases) {
        const auto shape = getRegularizationFunction(c.type, c.coefficient);
        ASSERT_TRUE(shape);
        EXPECT_NEAR(shape->calcFunction(c.x), c.value, 1e-12) << c.type << " at " << c.x;
        EXPECT_NEAR(shape->calcDerivative(c.x), c.slope, 1e-12) << c.type << " at " << c.x;
    }
    // Type 4 is unknown, so no shape comes back.
    EXPECT_FALSE(getRegularizationFunction(4, 1.0));
    // Beyond the wall of the logarithmic shape nothing finite comes back.
    EXPECT_FALSE(std::isfinite(getRegularizationFunction(LOG_REGULARIZATION, 1.0)->calcFunction(1.0)));
}

TEST(PenaltyTerm, PullAndTieWithTheirDerivatives) {
    const std::vector<double> params{0.7, 0.3, -0.2, 0.3};

    // A single term applies its shape to one parameter minus a shift: parameter 1 is 0.3, and the
    // normal shape with c = 1 gives 0.3 with one derivative of 1.
    const FaceArgumentRegularization pull(1, 0.0, getRegularizationFunction(NORMAL_REGULARIZATION, 1.0));
    EXPECT_DOUBLE_EQ(pull.computeRegularizationPenalty(params), 0.3);
    std::vector<double> d;
    pull.fillDerivativesByAffectedParams(params, 0.0, d);
    EXPECT_EQ(d, std::vector<double>{1.0});

    const FaceArgumentRegularization shifted(2, 0.3, getRegularizationFunction(SQUARED_REGULARIZATION, 2.0));
    // Parameter 2 minus the shift is −0.2 − 0.3 = −0.5, and the squared shape with c = 2 gives 2 ·
    // 0.25 = 0.5.
    EXPECT_NEAR(shifted.computeRegularizationPenalty(params), 2.0 * 0.25, 1e-15);

    const FaceArgumentRegularizationWithSymmetry equal({1, 3}, getRegularizationFunction(LOG_REGULARIZATION, 2.0));
    // A paired term shapes the difference of its two parameters. Parameters 1 and 3 are both 0.3,
    // so the log shape sees 0 and gives 0. Its slope there is c = 2, positive for the first
    // parameter and negative for the second.
    EXPECT_DOUBLE_EQ(equal.computeRegularizationPenalty(params), 0.0);
    equal.fillDerivativesByAffectedParams(params, 0.0, d);
    ASSERT_EQ(d.size(), 2u);
    EXPECT_DOUBLE_EQ(d[0], 2.0);
    EXPECT_DOUBLE_EQ(d[1], -2.0);

    // Analytic derivatives agree with central differences off the kinks.
    const FaceArgumentRegularizationWithSymmetry tie({0, 2}, getRegularizationFunction(SQUARED_REGULARIZATION, 1.5));
    tie.fillDerivativesByAffectedParams(params, 0.0, d);
    const double h = 1e-6;
    for (std::size_t k = 0; k < 2; ++k) {
        std::vector<double> plus = params, minus = params;
        plus[tie.affectedParamsIds()[k]] += h;
        minus[tie.affectedParamsIds()[k]] -= h;
        const double numeric =
            (tie.computeRegularizationPenalty(plus) - tie.computeRegularizationPenalty(minus)) / (2.0 * h);
        EXPECT_NEAR(d[k], numeric, 1e-6);
    }

    // A null shape must throw, and so must a paired term given only one index.
    EXPECT_THROW(FaceArgumentRegularization(0, 0.0, nullptr), utils::BaseException);
    EXPECT_THROW(FaceArgumentRegularizationWithSymmetry({0}, getRegularizationFunction(1, 1.0)), utils::BaseException);
}

TEST(Activation, IdentityAndEluValuesSlopesAndInverse) {
    // Each kind is created once and shared, so both ELU slots point to the same object.
    const auto functions = fillActivationFunctions({IDENTITY_ACTIVATION, ELU_ACTIVATION, ELU_ACTIVATION});
    ASSERT_EQ(functions.size(), 3u);
    EXPECT_EQ(functions[1], functions[2]);  // one object per kind
    const ActivationFunction& identity = *functions[0];
    const ActivationFunction& elu = *functions[1];

    // The expected values fit x for x ≥ 0 and 0.1·(eˣ − 1) below zero, with slope 1 from 0 upward
    // and 0.1·eˣ below.
    EXPECT_NEAR(elu.calcFunction(-1.0), 0.1 * (std::exp(-1.0) - 1.0), 1e-15);
    EXPECT_EQ(elu.calcFunction(0.4), 0.4);
    EXPECT_EQ(elu.calcDerivative(0.4), 1.0);
    EXPECT_EQ(elu.calcDerivative(0.0), 1.0);
    EXPECT_NEAR(elu.calcDerivative(-2.0), 0.1 * std::exp(-2.0), 1e-15);
    EXPECT_EQ(identity.calcDerivative(-3.0), 1.0);

    for (double x : {-5.0, -1.0, -0.3, -1e-9, 0.0, 1e-9, 0.5, 3.0}) {
        // The tolerance grows like e^(−x) for negative x, because the ELU is almost flat there and
        // its inverse magnifies rounding: at x = −5 the slope is only 0.1·e⁻⁵.
        EXPECT_NEAR(elu.calcInverse(elu.calcFunction(x)), x, 1e-9 * (1.0 + std::abs(x) * std::exp(-x))) << x;
        EXPECT_EQ(identity.calcInverse(identity.calcFunction(x)), x);
    }
    // The slope is the derivative of the function itself on both sides of the kink at 0.
    for (double x : {-5.0, -1.0, -0.3, 0.5, 3.0}) {
        const double h = 1e-6;
        EXPECT_NEAR(elu.calcDerivative(x), (elu.calcFunction(x + h) - elu.calcFunction(x - h)) / (2 * h), 1e-8) << x;
    }
    // The ELU only approaches −0.1 and never reaches it, so there is no finite inverse at −0.1 or
    // below.
    EXPECT_FALSE(std::isfinite(elu.calcInverse(-0.1)));
    EXPECT_FALSE(std::isfinite(elu.calcInverse(-0.5)));

    // Type 2 is unknown and must throw, while an empty list gives an empty result.
    EXPECT_THROW(fillActivationFunctions({0, 2}), utils::BaseException);
    EXPECT_TRUE(fillActivationFunctions({}).empty());
}

// A start outside what the raw bounds reach becomes the bound, never a NaN raw value.
TEST(Activation, RawStartIsClampedIntoTheReachableRange) {
    const auto functions = fillActivationFunctions({IDENTITY_ACTIVATION, ELU_ACTIVATION});
    const ActivationFunction& identity = *functions[0];
    const ActivationFunction& elu = *functions[1];
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const ActivationFunction* f;
        double activated;
        double raw;
    };
    // The raw range is [−1, 1]. The ELU at −1 is 0.1·(e⁻¹ − 1) ≈ −0.063, so −0.07, −0.1 and −0.5
    // all clamp to −1. A NaN clamps to the lower bound, and infinity to the upper bound.
    const Case cases[] = {
        {&identity, 0.25, 0.25},
        {&identity, -2.0, -1.0},
        {&identity, 1.5, 1.0},
        {&identity, nan, -1.0},
        {&elu, -0.1, -1.0},
        {&elu, -0.5, -1.0},
        {&elu, -0.07, -1.0},
        {&elu, 0.1 * std::expm1(-0.5), -0.5},
        {&elu, 0.3, 0.3},
        {&elu, nan, -1.0},
        {&elu, std::numeric_limits<double>::infinity(), 1.0},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(toRawArg(*c.f, c.activated), c.raw, 1e-12) << c.activated;
    }
}

}  // namespace
