/*
 * Tests KfBasedIntegralCalculator, which projects 3D edge points through a model-view and a
 * projection. It keeps points that face the camera, land where the gradient can be sampled and are
 * not masked. Each kept point is scored by the gradient component along its projected gradient
 * direction, and no point counts until setGradient is called. Single-point cases pin down each
 * rule and a small set checks the mean. A large set is compared exactly against
 * referenceResponses, a point-by-point restatement of the same rules, and its chunk sums against
 * the total.
 */
#include "edges/integral_kf.h"

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <glm/gtc/matrix_transform.hpp>

#include "math/geometry.h"
#include "support/edge_scenes.h"

namespace edges::detail {
namespace {

constexpr float PI = 3.14159265358979f;

// A normal tilted `degrees` away from the direction to a camera straight in front (+z).
glm::vec3 tilted(float degrees) {
    const float a = degrees * PI / 180.0f;
    // A rotation about y, so the angle to +z is exactly degrees; the cases straddle a 70 degree
    // limit.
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
    // Each point sits 10 in front, so model x and y are pixel offsets divided by 10. A facing
    // angle of 69.9 degrees counts and 70.1 does not. x = -1.96 lands at column 0.4 and x = -1.94
    // at 0.6, while y = ±1.46 lands at rows 0.4 and 29.6; only 0.6 keeps the half-pixel margin
    // bilinear sampling needs. A direction along z projects to a zero-length step, and a point at
    // the camera has no direction to it, so neither counts.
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
        // An empty Mask2D turns masking off, as the "empty mask" case shows against "masked
        // pixel".
        KfBasedIntegralCalculator integral({c.point}, c.useMask ? mask : Mask2D());
        integral.setGradient(gradient);
        const auto [count, sum] = integral.calcSumAndCount(glm::mat4(1.0f), projection);
        EXPECT_EQ(count, c.counted ? 1u : 0u) << c.name;
        const auto responses = integral.calcEdgeResponses(glm::mat4(1.0f), projection);
        ASSERT_EQ(responses.size(), count) << c.name;
        // The mean must not be NaN even when no point counts.
        EXPECT_FALSE(std::isnan(integral(glm::mat4(1.0f), projection))) << c.name;
        // Border points are checked only for being counted: the sample there does not see the
        // ramp's full slope, so their listed response is not compared.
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
    // With gradient (2, 0), the first two point along +x and respond 2 whatever their length. The
    // third responds -2 and the fourth faces away, giving count 3, sum 2 and mean 2/3.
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
    // A shift of 0.5 moves each projection 5 pixels right, from columns 20, 25 and 15 to 25, 30
    // and 20, all inside 40 columns; a shift of 5 moves them 50 pixels, past the image.
    EXPECT_EQ(integral.calcSumAndCount(shifted, projection).first, 3u);
    // Far to the right they all leave the image.
    const glm::mat4 away = glm::translate(glm::mat4(1.0f), glm::vec3(5.0f, 0.0f, 0.0f));
    EXPECT_EQ(integral.calcSumAndCount(away, projection).first, 0u);
    // With nothing counted the mean is 0 rather than a division by zero.
    EXPECT_EQ(integral(away, projection), 0.0);

    // No points at all also gives a mean of 0 and no responses.
    const KfBasedIntegralCalculator none({}, Mask2D());
    EXPECT_EQ(none(glm::mat4(1.0f), projection), 0.0);
    EXPECT_TRUE(none.calcEdgeResponses(glm::mat4(1.0f), projection).empty());
}

// The point-by-point form of the integral: every point's response, or none when it does not count.
std::vector<double> referenceResponses(const std::vector<EdgePoint>& points, const Gradient& gradient,
                                       const Mask2D& mask, const glm::mat4& modelView, const glm::mat4& projection) {
    // Applies the calculator's rules in order: a facing test against cos 70 degrees (0.34202), a
    // sampling and mask check at the projected position, then a nonzero finite projected length.
    // Failing points are skipped, so outputs stay in input order.
    std::vector<double> out;
    const glm::mat4 pmv = projection * modelView;
    for (const EdgePoint& point : points) {
        const glm::vec3 c = math::transform(point.position, modelView);
        // The normal is carried through the model-view as the difference of two transformed
        // points, so translation drops out.
        const glm::vec3 n = math::transform(point.position + point.normal, modelView) - c;
        // Written as a negated >= so that the NaN from a point at the camera is also skipped.
        if (!(glm::dot(-c / glm::length(c), n) >= 0.34202f)) continue;
        const glm::vec2 p(math::transform(point.position, pmv));
        if (!gradient.canTakeAt(p) || isMasked(mask, p)) continue;
        const glm::vec2 q(math::transform(point.position + point.gradientDirection, pmv));
        const float length = glm::length(q - p);
        if (!(length > 0.0f) || !std::isfinite(length)) continue;
        // The unit projected direction dotted with the sampled gradient, computed in float and
        // widened to double.
        out.push_back(static_cast<double>(glm::dot((q - p) / length, gradient.at(p))));
    }
    return out;
}

TEST(KfIntegralTest, ManyPointsGiveThePointByPointResponsesAndTheirChunksAddUp) {
    // A sphere of points with assorted gradient directions, seen in perspective from an angle over a
    // smooth image with a masked block: several blocks and chunks, points facing either way, some
    // outside the image.
    const glm::mat4 projection = testing::pinhole(60.0f, 32.0f, 24.0f);
    cv::Mat_<float> image(48, 64);
    for (int r = 0; r < 48; ++r) {
        for (int c = 0; c < 64; ++c) image(r, c) = std::sin(0.3f * c) * std::cos(0.2f * r) + 0.01f * c;
    }
    const Gradient gradient(image, true, Gradient::BILINEAR, Gradient::SOBEL);
    Mask2D mask(48, 64, std::uint8_t(0));
    mask(cv::Rect(30, 20, 8, 8)).setTo(1);
    std::vector<EdgePoint> points;
    // Enough points to fill two chunks and spill into a third, which the chunkCount check expects.
    const int n = static_cast<int>(2 * KfBasedIntegralCalculator::CHUNK_POINTS + 700);
    for (int i = 0; i < n; ++i) {
        // Spreads points evenly over a sphere: t comes from equal steps in cos, and phi steps by
        // the golden angle.
        const float t = std::acos(1.0f - 2.0f * (static_cast<float>(i) + 0.5f) / static_cast<float>(n));
        const float phi = 2.39996323f * static_cast<float>(i);
        const glm::vec3 u(std::sin(t) * std::cos(phi), std::sin(t) * std::sin(phi), std::cos(t));
        const glm::vec3 along = glm::normalize(glm::cross(u, glm::vec3(std::sin(0.1f * i), 1.0f, 0.3f)));
        // Radius 1.5 with an outward normal. The gradient direction is tangent, with a length from
        // 0.5 to 0.506 that only the projected direction's normalisation absorbs.
        points.push_back({1.5f * u, u, along * (0.5f + 0.001f * static_cast<float>(i % 7))});
    }
    // Set 6 in front and turned, so some points face away and some project outside the 64 x 48
    // image or onto the masked block.
    const glm::mat4 modelView =
        glm::rotate(glm::translate(glm::mat4(1.0f), glm::vec3(0.3f, -0.2f, -6.0f)), 0.7f, glm::vec3(0.2f, 1.0f, 0.1f));

    KfBasedIntegralCalculator integral(points, mask);
    integral.setGradient(gradient);
    const std::vector<double> expected = referenceResponses(points, gradient, mask, modelView, projection);
    const auto responses = integral.calcEdgeResponses(modelView, projection);
    // Exact equality: the calculator must take the same float steps as the reference, not merely
    // close ones.
    ASSERT_EQ(responses.size(), expected.size());
    // Between 500 and all of the points count, so both kept and skipped points are exercised.
    ASSERT_GT(expected.size(), 500u);
    ASSERT_LT(expected.size(), points.size());
    double reference = 0.0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(responses[i].response, expected[i]) << i;
        reference += expected[i];
    }

    ASSERT_EQ(integral.chunkCount(), 3u);
    std::uint64_t count = 0;
    double sum = 0.0;
    for (std::size_t chunk = 0; chunk < integral.chunkCount(); ++chunk) {
        const auto [chunkCount, chunkSum] = integral.calcChunkSumAndCount(chunk, modelView, projection);
        count += chunkCount;
        sum += chunkSum;
    }
    // The total must equal the chunk results added in chunk order, bit for bit. Against the
    // point-by-point sum only a tolerance scaled by the count is asked, since the additions are
    // grouped differently.
    EXPECT_EQ(integral.calcSumAndCount(modelView, projection), std::make_pair(count, sum));
    EXPECT_EQ(count, expected.size());
    EXPECT_NEAR(sum, reference, 1e-9 * static_cast<double>(expected.size()));
}

}  // namespace
}  // namespace edges::detail
