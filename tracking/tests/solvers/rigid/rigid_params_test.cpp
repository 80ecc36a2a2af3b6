/*
 * Tests conversions between a rigid 4x4 model and its parameter vector. The vector holds three
 * rotation values, as Euler angles or a Rodrigues axis-angle vector, then three translations,
 * optionally followed by a focal value. shouldUseRodrigues picks the rotation form from the flags,
 * and getConstraints gives per-parameter bounds. The round trip from matrix to parameters and back
 * is checked over ordinary angles and near the Euler gimbal lock.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "math/geometry.h"
#include "support/rigid_scene.h"
#include "tracking/solvers/rigid/rigid_params.h"

namespace {

using namespace cn::pnp;
using namespace cn::pnp::detail;

TEST(ShouldUseRodrigues, DependsOnRotationFlagsOnly) {
    struct Case {
        std::vector<bool> flags;
        bool rodrigues;
    };
    // Rodrigues is chosen unless the three rotation flags are mixed. All free or all fixed gives
    // true, any mix gives false, and translation flags never matter.
    const Case cases[] = {
        {{}, true},
        {{false, false, false, false, false, false}, true},
        {{true, true, true, false, false, false}, true},
        {{true, false, false, false, false, false}, false},
        {{false, true, true, false, false, false}, false},
        {{false, false, false, true, true, true}, true},
        {{true, true, true, true, true, true}, true},
        {{false, true, false, true, false, true}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shouldUseRodrigues(c.flags), c.rodrigues) << ::testing::PrintToString(c.flags);
    }
}

TEST(GetConstraints, FocalBoundGoesToTheLastFreeParameter) {
    // Unbounded means plus or minus MAX_GLOBAL_PARAM_VALUE, which equals the largest float as a
    // double.
    const auto unbounded = std::make_pair(-MAX_GLOBAL_PARAM_VALUE, MAX_GLOBAL_PARAM_VALUE);
    const auto focal = std::make_pair(100.0, 400000.0);
    using Bounds = std::vector<std::pair<double, double> >;
    EXPECT_EQ(getConstraints(6, false), Bounds(6, unbounded));

    Bounds expected(6, unbounded);
    expected.push_back(focal);
    EXPECT_EQ(getConstraints(7, true), expected);

    // With four parameters and focal on, the bound goes to index 3, the last entry, whatever the
    // count.
    EXPECT_EQ(getConstraints(4, true), (Bounds{unbounded, unbounded, unbounded, focal}));
    EXPECT_EQ(MAX_GLOBAL_PARAM_VALUE, 3.4028234663852886e+38);
}

TEST(RotationTranslationVecToMatrix, EulerAxesTurnAsDocumented) {
    const float halfPi = static_cast<float>(M_PI / 2);
    // Entries 0 to 2 are angles about x, y and z; a quarter turn about z sends the x axis to y.
    const glm::mat4 aboutZ = rotationTranslationVecToMatrix({0.0, 0.0, halfPi, 0.0, 0.0, 0.0}, false);
    const glm::vec3 x = glm::vec3(aboutZ * glm::vec4(1.0f, 0.0f, 0.0f, 0.0f));
    EXPECT_NEAR(glm::distance(x, glm::vec3(0.0f, 1.0f, 0.0f)), 0.0f, 1e-6f);

    const glm::mat4 aboutX = rotationTranslationVecToMatrix({halfPi, 0.0, 0.0, 1.0, 2.0, 3.0}, false);
    const glm::vec3 y = glm::vec3(aboutX * glm::vec4(0.0f, 1.0f, 0.0f, 0.0f));
    EXPECT_NEAR(glm::distance(y, glm::vec3(0.0f, 0.0f, 1.0f)), 0.0f, 1e-6f);
    // Entries 3 to 5 land exactly in column 3, with w set to 1.
    EXPECT_EQ(glm::vec3(aboutX[3]), glm::vec3(1.0f, 2.0f, 3.0f));
    EXPECT_EQ(aboutX[3][3], 1.0f);
}

TEST(RotationTranslationVecToMatrix, RodriguesIsAxisTimesAngle) {
    // 90 degrees about z.
    const glm::mat4 m = rotationTranslationVecToMatrix({0.0, 0.0, M_PI / 2, -1.0, 0.5, 4.0}, true);
    const glm::vec3 x = glm::vec3(m * glm::vec4(1.0f, 0.0f, 0.0f, 0.0f));
    EXPECT_NEAR(glm::distance(x, glm::vec3(0.0f, 1.0f, 0.0f)), 0.0f, 1e-6f);
    EXPECT_EQ(glm::vec4(m[3]), glm::vec4(-1.0f, 0.5f, 4.0f, 1.0f));
    // A seventh (focal) entry is ignored.
    EXPECT_EQ(rotationTranslationVecToMatrix({0.0, 0.0, M_PI / 2, -1.0, 0.5, 4.0, 1234.0}, true), m);
}

// Matrix -> parameters -> matrix in both forms, with and without the focal value, including the
// Euler gimbal lock where the asin argument reaches +-1.
TEST(MatrixToRotationTranslationVec, RoundTripsRigidMatrices) {
    const float halfPi = static_cast<float>(M_PI / 2);
    // Includes y exactly at plus and minus a quarter turn, and within 1e-3 and 2e-4 of it, where
    // the asin argument nears 1.
    const glm::vec3 angleSets[] = {
        {0.0f, 0.0f, 0.0f},     {0.3f, -0.7f, 1.1f}, {-2.9f, 0.2f, 3.0f},           {0.0f, halfPi, 0.4f},
        {0.5f, -halfPi, -0.1f}, {3.1f, 1.4f, -3.1f}, {0.7f, halfPi - 1e-3f, -0.3f}, {-1.2f, 2e-4f - halfPi, 2.2f}};
    for (const glm::vec3& angles : angleSets) {
        const glm::mat4 model = math::toMat4(angles, glm::vec3(0.5f, -2.0f, 7.0f));
        for (bool rodrigues : {false, true}) {
            const std::vector<double> params = matrixToRotationTranslationVec(model, rodrigues);
            ASSERT_EQ(params.size(), 6u);
            // Every entry must round-trip within 2e-6.
            EXPECT_LT(rigid_test::maxAbsDifference(rotationTranslationVecToMatrix(params, rodrigues), model), 2e-6)
                << "angles " << angles.x << " " << angles.y << " " << angles.z << " rodrigues " << rodrigues;

            const std::vector<double> withFocal = buildParamsWithFocalLength(rodrigues, model, 1234.5);
            ASSERT_EQ(withFocal.size(), 7u);
            EXPECT_EQ(withFocal[6], 1234.5);
            // The first six entries with focal equal the plain conversion exactly.
            EXPECT_EQ(std::vector<double>(withFocal.begin(), withFocal.begin() + 6), params);
        }
    }
}

TEST(MatrixToRotationTranslationVec, EulerAnglesComeBackWithinHalfTurnAboutY) {
    const std::vector<double> params =
        matrixToRotationTranslationVec(math::toMat4(glm::vec3(0.3f, -0.7f, 1.1f), glm::vec3(1.0f)), false);
    // Angles inside the principal ranges come back as given, not as an equivalent set.
    EXPECT_NEAR(params[0], 0.3, 1e-6);
    EXPECT_NEAR(params[1], -0.7, 1e-6);
    EXPECT_NEAR(params[2], 1.1, 1e-6);
}

TEST(ConvertToRotationTranslationVec, ConcatenatesBothTriples) {
    const double r[3] = {1.0, 2.0, 3.0};
    const double t[3] = {4.0, 5.0, 6.0};
    EXPECT_EQ(convertToRotationTranslationVec(r, t), (std::vector<double>{1, 2, 3, 4, 5, 6}));
}

}  // namespace
