#include "edges/gradient.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "edges/recycling_allocator.h"

namespace edges::detail {
namespace {

// Columns left of `stepColumn` hold 0, the others 1.
cv::Mat_<float> stepImage(int rows, int cols, int stepColumn) {
    cv::Mat_<float> image(rows, cols, 0.0f);
    image.colRange(stepColumn, cols).setTo(1.0f);
    return image;
}

// A smooth image whose derivatives differ from pixel to pixel in both directions.
cv::Mat_<float> bumpyImage(int rows, int cols) {
    cv::Mat_<float> image(rows, cols);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            image(r, c) = 0.3f * c * c + 0.7f * r * r + 0.5f * r * c;
        }
    }
    return image;
}

float length(const cv::Vec2f& g) { return std::hypot(g[0], g[1]); }

TEST(GradientTest, ConstantImageStaysZeroAndNormalisedMaximumIsOne) {
    for (const bool normalize : {false, true}) {
        const Gradient gradient(cv::Mat_<float>(6, 7, 3.0f), normalize, Gradient::BILINEAR, Gradient::SOBEL);
        EXPECT_EQ(gradient.maxMagnitude(), normalize ? 1.0f : 0.0f);
        EXPECT_EQ(cv::countNonZero(gradient.image().reshape(1)), 0);
    }
}

TEST(GradientTest, StepEdgeHasHalfUnitDerivativeBesideTheStep) {
    struct Case {
        Gradient::DerivationMethod method;
        float expected;  // both filters see the same 0 -> 1 difference over two pixels
    };
    for (const Case& c : {Case{Gradient::SOBEL, 0.5f}, Case{Gradient::SCHARR, 0.5f}}) {
        const Gradient gradient(stepImage(5, 10, 5), false, Gradient::NEAREST, c.method);
        for (int r = 0; r < 5; ++r) {
            EXPECT_FLOAT_EQ(gradient.image()(r, 4)[0], c.expected);
            EXPECT_FLOAT_EQ(gradient.image()(r, 5)[0], c.expected);
            EXPECT_EQ(gradient.image()(r, 3)[0], 0.0f);
            EXPECT_EQ(gradient.image()(r, 5)[1], 0.0f);
        }
        EXPECT_FLOAT_EQ(gradient.maxMagnitude(), c.expected);
    }
}

TEST(GradientTest, NearlyUniformMagnitudeNormalisesToUnitLength) {
    // A ramp of slope a: every pixel but the two border columns (reflected, so flat) has magnitude a.
    for (const float slope : {1e-3f, 0.25f, 40.0f}) {
        cv::Mat_<float> image(20, 50);
        for (int r = 0; r < image.rows; ++r) {
            for (int c = 0; c < image.cols; ++c) image(r, c) = slope * c;
        }
        const Gradient gradient(image, true, Gradient::BILINEAR, Gradient::SOBEL);
        EXPECT_EQ(gradient.maxMagnitude(), 1.0f);
        for (int r = 0; r < image.rows; ++r) {
            EXPECT_EQ(length(gradient.image()(r, 0)), 0.0f);
            EXPECT_NEAR(gradient.image()(r, 25)[0], 1.0f, 1e-3f) << slope;
            EXPECT_EQ(length(gradient.image()(r, image.cols - 1)), 0.0f);
        }
    }
}

TEST(GradientTest, NormalisedLengthsAreClippedToUnitRangeAndKeepDirection) {
    const cv::Mat_<float> image = bumpyImage(30, 40);
    const Gradient raw(image, false, Gradient::NEAREST, Gradient::SOBEL);
    const Gradient normalised(image, true, Gradient::NEAREST, Gradient::SOBEL);
    cv::Mat_<float> magnitude(image.size());
    for (int r = 0; r < image.rows; ++r) {
        for (int c = 0; c < image.cols; ++c) magnitude(r, c) = length(raw.image()(r, c));
    }
    const auto [low, high] = calcCorrectedMinMaxMagnitude(magnitude);
    ASSERT_GT(low, 0.0);
    ASSERT_GT(high - low, 1e-3);
    int below = 0, above = 0;
    for (int r = 0; r < image.rows; ++r) {
        for (int c = 0; c < image.cols; ++c) {
            const float m = magnitude(r, c);
            const cv::Vec2f g = normalised.image()(r, c);
            if (m < low) {
                ++below;
                EXPECT_EQ(length(g), 0.0f);
            } else {
                const float expected = std::min(1.0f, static_cast<float>((m - low) / (high - low)));
                EXPECT_NEAR(length(g), expected, 1e-5f);
                if (m > high) ++above;
                if (expected > 0.0f) {
                    EXPECT_NEAR(g.dot(raw.image()(r, c)) / (length(g) * m), 1.0f, 1e-5f);
                }
            }
        }
    }
    EXPECT_GT(below, 0);
    EXPECT_GT(above, 0);
}

TEST(GradientTest, PercentilesComeFromPartialSelection) {
    cv::Mat_<float> values(1, 1000);
    for (int i = 0; i < 1000; ++i) values(0, i) = static_cast<float>((i * 7919) % 1000);  // a permutation
    const auto [low, high] = calcCorrectedMinMaxMagnitude(values);
    EXPECT_FLOAT_EQ(static_cast<float>(low), 0.99f * 100.0f);
    EXPECT_EQ(high, 995.0);

    const auto [oneLow, oneHigh] = calcCorrectedMinMaxMagnitude(cv::Mat_<float>(1, 1, 2.0f));
    EXPECT_FLOAT_EQ(static_cast<float>(oneLow), 1.98f);
    EXPECT_EQ(oneHigh, 2.0);

    // Values crowded into a few neighbouring floats, repeated, with zeros and a huge one among them: the
    // very ranks a full sort gives.
    cv::Mat_<float> crowded(37, 53);
    std::uint32_t state = 12345;
    for (float& v : crowded) {
        state = state * 1664525u + 1013904223u;
        v = (state >> 8) % 7 == 0 ? 0.0f : 1.0f + static_cast<float>((state >> 8) % 5000) * 1e-7f;
    }
    crowded(3, 4) = 3e38f;
    std::vector<float> sorted(crowded.begin(), crowded.end());
    std::sort(sorted.begin(), sorted.end());
    const auto [crowdedLow, crowdedHigh] = calcCorrectedMinMaxMagnitude(crowded);
    EXPECT_EQ(crowdedLow, 0.99f * sorted[static_cast<std::size_t>(sorted.size() * 0.1)]);
    EXPECT_EQ(crowdedHigh, sorted[static_cast<std::size_t>(sorted.size() * 0.995)]);
}

TEST(GradientTest, CanTakeAtNeedsAllFourBilinearPixels) {
    const Gradient gradient(bumpyImage(4, 6), false, Gradient::BILINEAR, Gradient::SOBEL);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        glm::vec2 point;
        bool expected;
    };
    const Case cases[] = {
        {{0.5f, 0.5f}, true},   {{0.49f, 0.5f}, false}, {{0.5f, 0.49f}, false},
        {{5.49f, 3.49f}, true}, {{5.5f, 0.5f}, false},  {{0.5f, 3.5f}, false},
        {{nan, 1.0f}, false},   {{1.0f, nan}, false},   {{-3.0f, 2.0f}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gradient.canTakeAt(c.point), c.expected) << c.point.x << ", " << c.point.y;
    }
    const Gradient empty;
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_FALSE(empty.canTakeAt({0.5f, 0.5f}));
    EXPECT_FALSE(empty.canTakeAt({1.5f, 1.5f}));
    EXPECT_TRUE(Gradient(cv::Mat_<float>(), true, Gradient::BILINEAR, Gradient::SOBEL).isEmpty());
}

TEST(GradientTest, SamplesAtPixelCentresAndBetweenThem) {
    const cv::Mat_<float> image = bumpyImage(8, 9);
    const Gradient nearest(image, false, Gradient::NEAREST, Gradient::SOBEL);
    const Gradient bilinear(image, false, Gradient::BILINEAR, Gradient::SOBEL);
    const auto pixel = [&](int r, int c) {
        const cv::Vec2f g = nearest.image()(r, c);
        return glm::vec2(g[0], g[1]);
    };
    struct Case {
        glm::vec2 point;
        int row, col;  // the pixel NEAREST must return
    };
    const Case cases[] = {
        {{0.5f, 0.5f}, 0, 0}, {{1.0f, 1.0f}, 1, 1},  // half a pixel off the centre rounds away from zero
        {{3.5f, 2.5f}, 2, 3}, {{3.9f, 2.1f}, 2, 3}, {{4.0f, 2.9f}, 2, 4},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nearest.at(c.point), pixel(c.row, c.col)) << c.point.x << ", " << c.point.y;
    }
    EXPECT_EQ(bilinear.at({3.5f, 2.5f}), pixel(2, 3));
    const glm::vec2 middle = 0.25f * (pixel(2, 3) + pixel(2, 4) + pixel(3, 3) + pixel(3, 4));
    EXPECT_NEAR(bilinear.at({4.0f, 3.0f}).x, middle.x, 1e-4f);
    EXPECT_NEAR(bilinear.at({4.0f, 3.0f}).y, middle.y, 1e-4f);
    const glm::vec2 quarter = 0.75f * pixel(5, 6) + 0.25f * pixel(5, 7);
    EXPECT_NEAR(bilinear.at({6.75f, 5.5f}).x, quarter.x, 1e-4f);
}

// A blurred vertical step at a fractional column: where along a row is the sampled response largest?
// Bilinear samples peak on a pixel centre whatever the edge's phase (up to half a pixel off); cubic
// samples peak within a tenth of a pixel of the edge. Cubic samples equal the pixels at their centres.
TEST(GradientTest, CubicSamplesPeakWhereTheEdgeIs) {
    constexpr int COLS = 40;
    const auto peakAlongRow = [](const Gradient& g) {
        float best = -1.0f, at = 0.0f;
        for (float x = 14.0f; x <= 26.0f; x += 0.01f) {
            const float v = std::abs(g.at({x, 5.5f}).x);
            if (v > best) best = v, at = x;
        }
        return at;
    };
    for (const float edge : {20.1f, 20.2f, 20.35f, 20.5f, 20.75f, 20.9f}) {
        cv::Mat_<float> image(11, COLS);
        for (int c = 0; c < COLS; ++c) {
            // A step at `edge` seen through a Gaussian of sigma 0.8: the normal integral across it.
            image.col(c).setTo(0.5f * (1.0f + std::erf((float(c) + 0.5f - edge) / (0.8f * std::sqrt(2.0f)))));
        }
        const Gradient bilinear(image, false, Gradient::BILINEAR, Gradient::SOBEL);
        const Gradient cubic(image, false, Gradient::BICUBIC, Gradient::SOBEL);
        EXPECT_NEAR(peakAlongRow(cubic), edge, 0.12f) << edge;
        const float pinned = peakAlongRow(bilinear);
        EXPECT_NEAR(pinned - std::floor(pinned), 0.5f, 0.011f) << edge;  // a pixel centre
        const cv::Vec2f centre = cubic.image()(5, 18);
        EXPECT_NEAR(cubic.at({18.5f, 5.5f}).x, centre[0], 1e-5f);
    }
}

// Past the 99.5th percentile a clipped gradient has unit length, a kept one continues the linear map.
TEST(GradientTest, KeptStrongEndContinuesTheLinearMap) {
    const cv::Mat_<float> image = bumpyImage(30, 40);
    const Gradient raw(image, false, Gradient::NEAREST, Gradient::SOBEL);
    const Gradient clipped(image, true, Gradient::NEAREST, Gradient::SOBEL, Gradient::CLIP);
    const Gradient kept(image, true, Gradient::NEAREST, Gradient::SOBEL, Gradient::KEEP);
    cv::Mat_<float> magnitude(image.size());
    for (int r = 0; r < image.rows; ++r) {
        for (int c = 0; c < image.cols; ++c) magnitude(r, c) = length(raw.image()(r, c));
    }
    const auto [low, high] = calcCorrectedMinMaxMagnitude(magnitude);
    int above = 0;
    for (int r = 0; r < image.rows; ++r) {
        for (int c = 0; c < image.cols; ++c) {
            const float m = magnitude(r, c);
            if (m < low) continue;
            const float expected = static_cast<float>((m - low) / (high - low));
            EXPECT_NEAR(length(kept.image()(r, c)), expected, 1e-4f * std::max(1.0f, expected));
            EXPECT_NEAR(length(clipped.image()(r, c)), std::min(1.0f, expected), 1e-5f);
            if (m > high) ++above;
        }
    }
    EXPECT_GT(above, 0);
}

TEST(GradientTest, UnknownMethodsGiveNoGradient) {
    const cv::Mat_<float> image = stepImage(6, 8, 4);
    EXPECT_TRUE(Gradient(image, true, Gradient::BILINEAR, static_cast<Gradient::DerivationMethod>(7)).isEmpty());
    const Gradient unknownSampling(image, false, static_cast<Gradient::InterpolationMethod>(5), Gradient::SOBEL);
    ASSERT_TRUE(unknownSampling.canTakeAt({4.5f, 2.5f}));
    EXPECT_EQ(unknownSampling.at({4.5f, 2.5f}), glm::vec2(0.0f));
}

TEST(GradientTest, NonFinitePixelsCarryNoGradient) {
    cv::Mat_<float> image = stepImage(9, 9, 4);
    image(4, 4) = std::numeric_limits<float>::quiet_NaN();
    image(1, 7) = std::numeric_limits<float>::infinity();
    for (const bool normalize : {false, true}) {
        const Gradient gradient(image, normalize, Gradient::BILINEAR, Gradient::SOBEL);
        for (int r = 0; r < image.rows; ++r) {
            for (int c = 0; c < image.cols; ++c) {
                ASSERT_TRUE(std::isfinite(gradient.image()(r, c)[0]) && std::isfinite(gradient.image()(r, c)[1]));
            }
        }
        EXPECT_EQ(length(gradient.image()(4, 3)), 0.0f);  // a step pixel beside the NaN
        EXPECT_EQ(length(gradient.image()(3, 4)), 0.0f);
        EXPECT_GT(length(gradient.image()(7, 4)), 0.0f);  // the step away from the bad pixels survives
        EXPECT_TRUE(std::isfinite(gradient.maxMagnitude()));
    }
}

// A refinement builds its gradient images afresh each time: once a level is gone its images serve the
// next level of that size instead of fresh pages, and the gradient comes out the same.
TEST(GradientTest, LevelImagesAreRecycledForTheNextLevel) {
    cv::Mat_<float> image(90, 120);
    for (int r = 0; r < image.rows; ++r) {
        for (int c = 0; c < image.cols; ++c) image(r, c) = std::sin(0.2f * c) + 0.05f * static_cast<float>(r);
    }
    cv::Mat_<cv::Vec2f> first;
    std::size_t idle = 0;
    {
        const Gradient gradient(image, true, Gradient::BILINEAR, Gradient::SOBEL);
        first = gradient.image().clone();
        idle = recycledBytes();
    }
    // The level's own image joins the three working images it left behind.
    EXPECT_GE(recycledBytes(), idle + first.total() * sizeof(cv::Vec2f));
    idle = recycledBytes();
    const Gradient again(image, true, Gradient::BILINEAR, Gradient::SOBEL);
    EXPECT_LT(recycledBytes(), idle);
    EXPECT_EQ(cv::norm(again.image(), first, cv::NORM_INF), 0.0);
    EXPECT_LE(recycledBytes(), MAX_RECYCLED_BYTES);
}

}  // namespace
}  // namespace edges::detail
