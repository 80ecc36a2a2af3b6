#include "edges/integral_kf.h"

#include <cmath>

#include <gtest/gtest.h>
#include <glm/gtc/matrix_transform.hpp>

#include "support/edge_scenes.h"

namespace edges::details {
namespace {

constexpr float PI = 3.14159265358979f;

// A normal tilted `degrees` away from the direction to a camera straight in front (+z).
glm::vec3 tilted(float degrees) {
    const float a = degrees * PI / 180.0f;
    return {std::sin(a), 0.0f, std::cos(a)};
}

TEST(KfIntegralTest, CountsPointsThatFaceTheCameraProjectInsideAndAreNotMasked) {
    // 40 x 30 image, camera space = model space, a point 10 in front of the camera projects at
    // (20 + 10 x, 15 + 10 y); the ramp's gradient there is (1, 0).
    const glm::mat4 projection = testing::pinhole(100.0f, 20.0f, 15.0f);
    Gradient gradient(testing::rampImage(30, 40, 1.0f), false, Gradient::BILINEAR, Gradient::SOBEL);
    Mask2D mask(30, 40, std::uint8_t(0));
    mask(15, 25) = 255;  // under a point projecting at (25.3, 14.8)

    struct Case {
        const char* name;
        EdgePoint point;
        bool useMask;
        bool counted;
        double response;
    };
    const glm::vec3 x(1, 0, 0);
    const Case cases[] = {
        {"facing", {{0, 0, -10}, {0, 0, 1}, x}, false, true, 1.0},
        {"69.9 degrees", {{0, 0, -10}, tilted(69.9f), x}, false, true, 1.0},
        {"70.1 degrees", {{0, 0, -10}, tilted(70.1f), x}, false, false, 0.0},
        {"facing away", {{0, 0, -10}, {0, 0, -1}, x}, false, false, 0.0},
        {"against the gradient", {{0, 0, -10}, {0, 0, 1}, -x}, false, true, -1.0},
        {"across the gradient", {{0, 0, -10}, {0, 0, 1}, {0, 1, 0}}, false, true, 0.0},
        {"left border, 0.4 px", {{-1.96f, 0, -10}, {0, 0, 1}, x}, false, false, 0.0},
        {"left border, 0.6 px", {{-1.94f, 0, -10}, {0, 0, 1}, x}, false, true, 0.0},
        {"bottom border", {{0, -1.46f, -10}, {0, 0, 1}, x}, false, false, 0.0},
        {"top border", {{0, 1.46f, -10}, {0, 0, 1}, x}, false, false, 0.0},
        {"masked pixel", {{0.53f, -0.02f, -10}, {0, 0, 1}, x}, true, false, 0.0},
        {"empty mask", {{0.53f, -0.02f, -10}, {0, 0, 1}, x}, false, true, 1.0},
        {"next to the masked pixel", {{0.43f, -0.02f, -10}, {0, 0, 1}, x}, true, true, 1.0},
        {"direction seen end-on", {{0, 0, -10}, {0, 0, 1}, {0, 0, 1}}, false, false, 0.0},
        {"point at the camera", {{0, 0, 0}, {0, 0, 1}, x}, false, false, 0.0},
    };
    for (const Case& c : cases) {
        KfBasedIntegralCalculator integral({c.point}, c.useMask ? mask : Mask2D());
        integral.setGradient(gradient);
        const auto [count, sum] = integral.calcSumAndCount(glm::mat4(1.0f), projection);
        EXPECT_EQ(count, c.counted ? 1u : 0u) << c.name;
        const auto responses = integral.calcEdgeResponses(glm::mat4(1.0f), projection);
        ASSERT_EQ(responses.size(), count) << c.name;
        EXPECT_FALSE(std::isnan(integral(glm::mat4(1.0f), projection))) << c.name;
        if (c.counted && std::string(c.name).find("border") == std::string::npos) {
            EXPECT_NEAR(sum, c.response, 1e-5) << c.name;
            EXPECT_NEAR(responses[0].response, c.response, 1e-5) << c.name;
            EXPECT_EQ(responses[0].point, c.point.position) << c.name;
        }
    }
}

TEST(KfIntegralTest, MeanOverPointsAndZeroWithoutPoints) {
    const glm::mat4 projection = testing::pinhole(100.0f, 20.0f, 15.0f);
    // Gradient (2, 0): points along +x respond 2, along -x respond -2.
    Gradient gradient(testing::rampImage(30, 40, 2.0f), false, Gradient::NEAREST, Gradient::SOBEL);
    const glm::vec3 n(0, 0, 1);
    std::vector<EdgePoint> points = {
        {{0, 0, -10}, n, {1, 0, 0}},
        {{0.5f, 0.2f, -10}, n, {3, 0, 0}},
        {{-0.5f, 0, -10}, n, {-1, 0, 0}},
        {{0, 0, -10}, -n, {1, 0, 0}},  // faces away
    };
    KfBasedIntegralCalculator integral(points, Mask2D());
    EXPECT_EQ(integral(glm::mat4(1.0f), projection), 0.0);  // no gradient yet: nothing can be sampled
    integral.setGradient(gradient);
    const auto [count, sum] = integral.calcSumAndCount(glm::mat4(1.0f), projection);
    EXPECT_EQ(count, 3u);
    EXPECT_NEAR(sum, 2.0, 1e-5);
    EXPECT_NEAR(integral(glm::mat4(1.0f), projection), 2.0 / 3.0, 1e-6);
    const auto responses = integral.calcEdgeResponses(glm::mat4(1.0f), projection);
    ASSERT_EQ(responses.size(), 3u);
    // The edge runs across the gradient direction, in the surface.
    EXPECT_NEAR(std::abs(responses[0].direction.y), 1.0f, 1e-6f);

    // A model-view moves the points: shifted 0.5 to the right every point still counts.
    const glm::mat4 shifted = glm::translate(glm::mat4(1.0f), glm::vec3(0.5f, 0.0f, 0.0f));
    EXPECT_EQ(integral.calcSumAndCount(shifted, projection).first, 3u);
    // Far to the right they all leave the image.
    const glm::mat4 away = glm::translate(glm::mat4(1.0f), glm::vec3(5.0f, 0.0f, 0.0f));
    EXPECT_EQ(integral.calcSumAndCount(away, projection).first, 0u);
    EXPECT_EQ(integral(away, projection), 0.0);

    const KfBasedIntegralCalculator none({}, Mask2D());
    EXPECT_EQ(none(glm::mat4(1.0f), projection), 0.0);
    EXPECT_TRUE(none.calcEdgeResponses(glm::mat4(1.0f), projection).empty());
}

}  // namespace
}  // namespace edges::details
