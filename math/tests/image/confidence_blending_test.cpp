/*
 * Tests the confidence-weighted texture merger: each texel's colour is the weight-weighted mean of
 * the added images, and its fourth channel is either the summed weight or 1. Results are built by
 * buildResult, which leaves the sums in place and may be called again, or by finalize, which
 * empties the merger. confidenceBlendingMerge over a list must give the same as adding its images
 * one by one.
 */
#include <gtest/gtest.h>

#include <vector>

#include "math/image/confidence_blending.h"
#include "utils/base_exception.h"

namespace {

using Texel = cv::Vec4f;
using Texture = cv::Mat_<Texel>;

Texture single(const Texel& t) { return Texture(1, 1, t); }

void expectTexel(const Texel& actual, const Texel& expected, float tol = 1e-6f) {
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(actual[i], expected[i], tol) << "channel " << i;
    }
}

TEST(ConfidenceBlendingMerger, WeightedAverageWithAndWithoutWeight) {
    for (bool keepWeight : {false, true}) {
        math::ConfidenceBlendingMerger merger(1, 1);
        merger.addImg(single({0.5f, 0.5f, 0.5f, 1.0f})).addImg(single({1.0f, 0.0f, 0.0f, 3.0f}));
        const Texture result = merger.finalize(keepWeight);
        // Weights 1 and 3: (0.5 * 1 + 1.0 * 3) / 4 = 0.875 and 0.5 / 4 = 0.125; the fourth channel
        // is the total weight 4, or 1 when the weight is not kept.
        expectTexel(result(0, 0), {0.875f, 0.125f, 0.125f, keepWeight ? 4.0f : 1.0f});
    }
}

TEST(ConfidenceBlendingMerger, TinyOrMissingWeightGivesZeroTexel) {
    math::ConfidenceBlendingMerger merger(1, 3);
    Texture img(1, 3, Texel(0.3f, 0.6f, 0.9f, 0.0f));
    // Weight 5e-8 still counts as none and 2e-7 does not, so the cut-off lies between them.
    img(0, 1) = Texel(0.3f, 0.6f, 0.9f, 5e-8f);
    img(0, 2) = Texel(0.3f, 0.6f, 0.9f, 2e-7f);
    merger.addImg(img);
    const Texture result = merger.buildResult(true);
    expectTexel(result(0, 0), {0, 0, 0, 0});
    expectTexel(result(0, 1), {0, 0, 0, 0});
    expectTexel(result(0, 2), {0.3f, 0.6f, 0.9f, 2e-7f}, 1e-5f);
}

TEST(ConfidenceBlendingMerger, ZeroConfidenceTexelsAreNotAdded) {
    math::ConfidenceBlendingMerger merger(1, 1);
    merger.addImg(single({0.2f, 0.2f, 0.2f, 1.0f}));
    // Colour of a texel nobody saw must not leak in, even when it is garbage.
    merger.addImg(single({1e30f, -7.0f, std::numeric_limits<float>::quiet_NaN(), 0.0f}));
    expectTexel(merger.finalize(false)(0, 0), {0.2f, 0.2f, 0.2f, 1.0f});
}

TEST(ConfidenceBlendingMerger, BuildResultLeavesAccumulatorAndFinalizeEmptiesIt) {
    math::ConfidenceBlendingMerger merger(2, 2);
    merger.addImg(Texture(2, 2, Texel(1.0f, 0.0f, 0.0f, 1.0f)));
    const Texture a = merger.buildResult(false);
    const Texture b = merger.buildResult(false);
    EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0);
    // Each call returns a new buffer, so later adds cannot change results already handed out.
    EXPECT_NE(a.data, b.data);

    merger.addImg(Texture(2, 2, Texel(0.0f, 1.0f, 0.0f, 1.0f)));
    const Texture c = merger.buildResult(true);
    // Equal weights of 1: the mean of red and green, with total weight 2.
    expectTexel(c(1, 1), {0.5f, 0.5f, 0.0f, 2.0f});
    expectTexel(a(1, 1), {1.0f, 0.0f, 0.0f, 1.0f});  // earlier results are copies

    const Texture last = merger.finalize(false);
    expectTexel(last(0, 1), {0.5f, 0.5f, 0.0f, 1.0f});
    // After finalize the merger is empty.
    EXPECT_EQ(merger.rows(), 0);
    EXPECT_EQ(merger.cols(), 0);
}

TEST(ConfidenceBlendingMerger, LargerImagesAddTheirTopLeftAndSmallerOnesAreRejected) {
    math::ConfidenceBlendingMerger merger(2, 3);
    Texture big(4, 5, Texel(0.0f, 0.0f, 1.0f, 2.0f));
    // The region is exactly 2x3 but sits inside a wider image, so its rows are not contiguous in
    // memory.
    Texture view = big(cv::Rect(1, 1, 3, 2));  // rows of a region are not contiguous
    view(0, 0) = Texel(1.0f, 0.0f, 0.0f, 1.0f);
    merger.addImg(view);
    const Texture result = merger.buildResult(true);
    expectTexel(result(0, 0), {1.0f, 0.0f, 0.0f, 1.0f});
    expectTexel(result(1, 2), {0.0f, 0.0f, 1.0f, 2.0f});

    // Images with fewer columns or fewer rows than the merger are rejected with
    // utils::BaseException.
    EXPECT_THROW(merger.addImg(Texture(2, 2, Texel(1, 1, 1, 1))), utils::BaseException);
    EXPECT_THROW(merger.addImg(Texture(1, 3, Texel(1, 1, 1, 1))), utils::BaseException);
}

TEST(ConfidenceBlendingMerger, LargeImagesMatchTexelByTexelArithmetic) {
    // Big enough to be split over threads.
    const int rows = 270, cols = 290;
    Texture a(rows, cols), b(rows, cols);
    cv::RNG rng(9);
    rng.fill(a, cv::RNG::UNIFORM, 0.0, 1.0);
    rng.fill(b, cv::RNG::UNIFORM, 0.0, 1.0);
    math::ConfidenceBlendingMerger merger(rows, cols);
    merger.addImg(a).addImg(b);
    const Texture result = merger.finalize(true);
    for (int r = 0; r < rows; r += 7) {
        for (int c = 0; c < cols; c += 5) {
            const float w = a(r, c)[3] + b(r, c)[3];
            for (int j = 0; j < 3; ++j) {
                ASSERT_NEAR(result(r, c)[j], (a(r, c)[3] * a(r, c)[j] + b(r, c)[3] * b(r, c)[j]) / w, 1e-5f);
            }
            ASSERT_NEAR(result(r, c)[3], w, 1e-6f);
        }
    }
}

TEST(ConfidenceBlendingMerger, MergeOfListEqualsSequentialMerger) {
    std::vector<Texture> images = {Texture(2, 2, Texel(0.1f, 0.2f, 0.3f, 0.5f)),
                                   Texture(2, 2, Texel(0.9f, 0.8f, 0.7f, 1.5f))};
    // The zero weight leaves (0, 0) with the first image's colour; at (1, 1) the mean is (0.5 *
    // 0.1 + 1.5 * 0.9) / 2 = 0.7.
    images[1](0, 0)[3] = 0.0f;
    const Texture merged = math::confidenceBlendingMerge(images, 2, 2);
    expectTexel(merged(0, 0), {0.1f, 0.2f, 0.3f, 1.0f});
    expectTexel(merged(1, 1), {0.7f, 0.65f, 0.6f, 1.0f});
    // An empty list still gives an image of 3 rows by 2 columns; cv::Size takes the width first.
    EXPECT_TRUE(math::confidenceBlendingMerge({}, 3, 2).size() == cv::Size(2, 3));
}

}  // namespace
