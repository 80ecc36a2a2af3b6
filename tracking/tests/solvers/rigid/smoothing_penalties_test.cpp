/*
 * Checks the smoothing penalties of the rigid pose solver: which penalties the configure functions
 * append for given weights and fixed parameters, and what values and derivatives the translation,
 * rotation and focal penalties give. The pose parameters are laid out as three rotation values
 * followed by three translation values. A ParametersFixer drops the fixed ones, and a penalty
 * built on the reduced vector indexes into that reduced vector. Penalty lists are compared as
 * strings of one letter per penalty, in list order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <typeinfo>
#include <vector>

#include <boost/make_shared.hpp>

#include "support/rigid_scene.h"
#include "tracking/solvers/rigid/rigid_params.h"
#include "tracking/solvers/rigid/smoothing_penalties.h"

namespace {

using namespace cn::pnp;
using Penalties = std::vector<boost::shared_ptr<RegularizationI> >;

// Maps each penalty to R, T or F by trying dynamic_cast in turn, and to "?" for any other type, so
// an unexpected kind shows up in the expected string.
std::string kinds(const Penalties& penalties) {
    std::string s;
    for (const auto& p : penalties) {
        s += dynamic_cast<const RotationRegularization*>(p.get())               ? "R"
             : dynamic_cast<const ModelViewTranslationRegularization*>(p.get()) ? "T"
             : dynamic_cast<const FocalLengthRegularization*>(p.get())          ? "F"
                                                                                : "?";
    }
    return s;
}

TEST(ConfigureGlobalTransformSmoothing, SelectsPenaltiesByWeightAndFreeParameters) {
    struct Case {
        float xy, depth, rotation;
        std::vector<bool> fixed;
        std::string expected;
        std::size_t translationIds;  // affected indices of the first translation penalty
    };
    const std::vector<bool> none;
    const std::vector<bool> translationFixed{false, false, false, true, true, true};
    const std::vector<bool> rotationFixed{true, true, true, false, false, false};
    const std::vector<bool> xFixed{false, false, false, true, false, false};
    // xy adds two translation penalties and depth adds one, so all three weights give TTTR. Fixing
    // index 3, the x translation, leaves two affected ids. A NaN xy weight still yields TT.
    const Case cases[] = {
        {0, 0, 0, none, "", 0},
        {1, 0, 0, none, "TT", 3},
        {0, 2, 0, none, "T", 3},
        {0, 0, 3, none, "R", 0},
        {1, 2, 3, none, "TTTR", 3},
        {1, 2, 3, translationFixed, "R", 0},
        {1, 2, 3, rotationFixed, "TTT", 3},
        {1, 0, 0, xFixed, "TT", 2},
        {NAN, 0, 0, none, "TT", 3},
    };
    const std::vector<double> start{0.1, 0.2, 0.3, 1.0, 2.0, 3.0};
    const glm::mat4 view = rigid_test::makeCamera().view;
    for (const Case& c : cases) {
        const ParametersFixer fixer(start, c.fixed);
        Penalties penalties;
        penalties.push_back(boost::make_shared<FocalLengthRegularization>(1.0, 0, 1.0));  // caller's own, stays first
        // The penalties are built on the free parameters, so fixed components must already be
        // absent from that vector.
        configureGlobalTransformSmoothingRegularization(c.xy, c.depth, c.rotation, fixer.separateNotFixedParams(start),
                                                        view, true, fixer, penalties);
        EXPECT_EQ(kinds(penalties), "F" + c.expected) << c.xy << " " << c.depth << " " << c.rotation;
        // Rotation-only or empty cases have no translation penalty at index 1, so the count check
        // is skipped.
        if (c.translationIds > 0) {
            EXPECT_EQ(penalties[1]->affectedParamsIds().size(), c.translationIds);
        }
    }
}

TEST(ConfigureFocalLengthSmoothing, NeedsAWeightAndAFreeFocal) {
    Penalties penalties;
    // A zero weight and an undefined focal index must both add nothing.
    configureFocalLengthSmoothingRegularization(0.0f, 1000.0, 6, penalties);
    configureFocalLengthSmoothingRegularization(1.0f, 1000.0, ParametersFixer::UNDEFINED_IDX, penalties);
    EXPECT_TRUE(penalties.empty());
    configureFocalLengthSmoothingRegularization(0.5f, 1000.0, 4, penalties);
    ASSERT_EQ(kinds(penalties), "F");
    std::vector<double> params{0, 0, 0, 0, 1100.0};
    // With weight 0.5, focal 1000 and params[4] = 1100, the penalty is 0.5 x |1100 - 1000| = 50.
    EXPECT_DOUBLE_EQ(penalties[0]->computeRegularizationPenalty(params), 50.0);
    std::vector<double> derivative(1);
    // One affected parameter, so one derivative, equal to the weight for a focal above its start.
    penalties[0]->fillDerivativesByAffectedParams(params, 50.0, derivative);
    EXPECT_EQ(derivative[0], 0.5);
}

// Moving the model along the camera's own x axis changes the row-0 penalty by weight x distance and
// leaves the depth penalty alone; derivatives are exact.
TEST(ModelViewTranslationRegularization, MeasuresMotionAlongOneCameraAxis) {
    const glm::mat4 view = rigid_test::makeCamera().view;
    const std::vector<double> start{0.1, 0.2, 0.3, 1.0, 2.0, 3.0};
    const ParametersFixer fixer(start, {});
    // glm matrices are column-major, so view[c][r] picks row r; row 0 holds the camera's x axis
    // and row 2 its depth axis.
    auto row = [&view](int r) { return glm::vec4(view[0][r], view[1][r], view[2][r], view[3][r]); };
    const ModelViewTranslationRegularization alongX(start, row(0), AFFECTED_TR_IDS, fixer, 2.5);
    const ModelViewTranslationRegularization alongZ(start, row(2), AFFECTED_TR_IDS, fixer, 2.5);
    EXPECT_EQ(alongX.computeRegularizationPenalty(start), 0.0);

    const glm::vec3 cameraX = glm::vec3(row(0));  // the camera's x axis in world coordinates
    std::vector<double> moved = start;
    for (int k = 0; k < 3; ++k) {
        moved[3 + k] += cameraX[k];
    }
    // cameraX is a unit vector, so a weight of 2.5 gives 2.5 x 1. Rows of the view rotation are
    // orthogonal, so the depth penalty stays 0.
    EXPECT_NEAR(alongX.computeRegularizationPenalty(moved), 2.5, 1e-6);
    EXPECT_NEAR(alongZ.computeRegularizationPenalty(moved), 0.0, 1e-6);

    std::vector<double> analytic(3), numeric(3);
    alongX.fillDerivativesByAffectedParams(moved, alongX.computeRegularizationPenalty(moved), analytic);
    // The qualified call bypasses the override and runs the base-class derivative, which the
    // override must match.
    alongX.RegularizationBase::fillDerivativesByAffectedParams(moved, alongX.computeRegularizationPenalty(moved),
                                                               numeric);
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(analytic[k], numeric[k], 1e-9);
    }
}

TEST(ModelViewTranslationRegularization, FixedComponentsDropOut) {
    const std::vector<double> start{0.1, 0.2, 0.3, 1.0, 2.0, 3.0};
    const ParametersFixer fixer(start, {false, false, false, true, false, false});
    const std::vector<double> free = fixer.separateNotFixedParams(start);
    // With x fixed, the free vector has five entries and translation y, z sit at 3 and 4. The
    // row's 7 goes with the fixed x and its 10 multiplies no change.
    const ModelViewTranslationRegularization penalty(free, glm::vec4(7.0f, 8.0f, 9.0f, 10.0f), AFFECTED_TR_IDS, fixer,
                                                     1.0);
    EXPECT_EQ(penalty.affectedParamsIds(), (std::vector<std::size_t>{3, 4}));
    std::vector<double> moved = free;
    moved[3] += 1.0;
    moved[4] += 2.0;
    // 8 x 1 + 9 x 2 = 26 at weight 1.
    EXPECT_DOUBLE_EQ(penalty.computeRegularizationPenalty(moved), 8.0 + 18.0);
}

TEST(RotationRegularization, IsTheWeightTimesTheRotationAngle) {
    const double halfPi = M_PI / 2;
    struct Case {
        bool rodrigues;
        std::vector<double> start, current;
        double angle;
    };
    const Case cases[] = {
        {true, {0, 0, 0}, {0, 0, halfPi}, halfPi},
        {true, {0.2, -0.4, 0.1}, {0.2, -0.4, 0.1}, 0.0},
        {false, {0, 0, 0}, {halfPi, 0, 0}, halfPi},
        {false, {0.3, 0.1, -0.2}, {0.3, 0.1, -0.2 + halfPi}, halfPi},
        // Rodrigues vectors of nearly half a turn about opposite axes: the rotations differ by 0.02 rad,
        // although the quaternion of their difference has a scalar part near -1.
        {true, {0, 0, M_PI - 0.01}, {0, 0, -(M_PI - 0.01)}, 0.02},
        // Euler angles a whole turn apart are the same rotation.
        {false, {0.0, 0.0, 3.0}, {0.0, 0.0, 3.0 - 2 * M_PI}, 0.0},
    };
    // Translations differ between start and current, and the penalty must ignore them and see only
    // the rotation.
    for (const Case& c : cases) {
        std::vector<double> start = c.start, current = c.current;
        start.insert(start.end(), {1.0, 2.0, 3.0});
        current.insert(current.end(), {4.0, 5.0, 6.0});
        const ParametersFixer fixer(start, {});
        const RotationRegularization penalty(start, AFFECTED_ROT_IDS, fixer, 3.0, c.rodrigues);
        // Weight 3, so a quarter turn gives 3 x pi/2.
        EXPECT_NEAR(penalty.computeRegularizationPenalty(current), 3.0 * c.angle, 1e-5)
            << "rodrigues " << c.rodrigues << " angle " << c.angle;
    }
}

TEST(RotationRegularization, FixedAnglesCountAsZero) {
    const std::vector<double> start{0.4, 0.1, 0.2, 1.0, 2.0, 3.0};
    const ParametersFixer fixer(start, {true, false, false, false, false, false});
    const std::vector<double> free = fixer.separateNotFixedParams(start);
    const RotationRegularization penalty(free, AFFECTED_ROT_IDS, fixer, 1.0, false);
    // Fixing angle 0 shifts the remaining two angles to free indices 0 and 1.
    EXPECT_EQ(penalty.affectedParamsIds(), (std::vector<std::size_t>{0, 1}));
    std::vector<double> turned = free;
    // Free index 1 is original index 2 once index 0 is removed.
    turned[1] += 0.3;  // angle about z
    EXPECT_NEAR(penalty.computeRegularizationPenalty(turned), 0.3, 1e-5);
}

}  // namespace
