/*
 * Checks the image preprocessing routines: the grey weights, the scan for values outside [0, 1],
 * clamping, binned histogram equalisation, difference-of-Gaussians contrast enhancement, CLAHE on
 * 8-bit images, and preprocessForBetterPrecalc, which chains these into an 8-bit image. Inputs are
 * built by hand or from a seeded cv::RNG, so every run sees the same pixels. The banded test
 * rebuilds the same chain step by step over the whole image and demands an exact match. The stop
 * tests pass a callback that returns true on a chosen call, then count how often it was called.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "math/image/preprocessing.h"
#include "utils/base_exception.h"

namespace {

// Used as a table value; NaN compares unequal to everything, so the tests check it with std::isnan
// or by its expected flag, never with ==.
const float QUIET_NAN = std::numeric_limits<float>::quiet_NaN();

TEST(ImagePreprocessing, GreyWeightsSumToOne) {
    // A sum of one means a pixel with equal channels keeps its value when turned grey.
    EXPECT_NEAR(math::RGB_TO_GRAY_COEFFS.x + math::RGB_TO_GRAY_COEFFS.y + math::RGB_TO_GRAY_COEFFS.z, 1.0f, 1e-6f);
    EXPECT_FLOAT_EQ(math::RGB_TO_GRAY_COEFFS.y, 0.715158f);
}

TEST(ImagePreprocessing, AbnormalValuesTable) {
    struct Case {
        float value;
        bool abnormal;
    };
    // Values in the closed range [0, 1] pass, including both ends; anything below 0 or above 1,
    // and -infinity, is abnormal; NaN is not counted as abnormal.
    const Case cases[] = {{0.0f, false},
                          {1.0f, false},
                          {0.5f, false},
                          {-0.001f, true},
                          {1.001f, true},
                          {QUIET_NAN, false},
                          {-std::numeric_limits<float>::infinity(), true}};
    // Each value is planted in one pixel of a grey image and, in turn, in each channel of one
    // pixel of a colour image, so the scan must read every channel and not just the first.
    for (const Case& c : cases) {
        cv::Mat_<float> grey(3, 4, 0.25f);
        grey(2, 3) = c.value;
        EXPECT_EQ(math::containsAbnormalValues(grey), c.abnormal) << c.value;

        for (int channel = 0; channel < 3; ++channel) {
            cv::Mat_<cv::Vec3f> colour(2, 2, cv::Vec3f(0.0f, 1.0f, 0.5f));
            colour(1, 0)[channel] = c.value;
            EXPECT_EQ(math::containsAbnormalValues(colour), c.abnormal) << c.value << " channel " << channel;
        }
    }
    // Empty matrices of either type hold no pixels and so are never abnormal.
    EXPECT_FALSE(math::containsAbnormalValues(cv::Mat_<float>()));
    EXPECT_FALSE(math::containsAbnormalValues(cv::Mat_<cv::Vec3f>()));
}

TEST(ImagePreprocessing, AbnormalValueScanHonoursRowStep) {
    // A region of interest whose rows are not contiguous; the abnormal pixel lies outside it.
    cv::Mat_<float> big(6, 6, 0.5f);
    // Column 5 lies outside the 4-wide region. A scan that read 16 floats straight on from the
    // first row would reach it: row 0 holds 6 floats, so (1, 5) is the 12th.
    big(1, 5) = 7.0f;
    cv::Mat_<float> roi = big(cv::Rect(0, 0, 4, 4));
    EXPECT_FALSE(roi.isContinuous());
    EXPECT_FALSE(math::containsAbnormalValues(roi));
    // The region shares its data with big, so a write through big at (3, 3), inside the region,
    // must now be seen.
    big(3, 3) = -1.0f;
    EXPECT_TRUE(math::containsAbnormalValues(roi));
}

TEST(ImagePreprocessing, TruncateClampsAndKeepsNaN) {
    cv::Mat_<float> src = (cv::Mat_<float>(1, 5) << -2.0f, 0.5f, 3.0f, 1.0f, QUIET_NAN);
    cv::Mat_<float> dst;
    math::truncate(src, dst);
    // Values below 0 become 0, values above 1 become 1, and values inside the range and NaN pass
    // through unchanged.
    ASSERT_EQ(dst.size(), src.size());
    EXPECT_EQ(dst(0, 0), 0.0f);
    EXPECT_EQ(dst(0, 1), 0.5f);
    EXPECT_EQ(dst(0, 2), 1.0f);
    EXPECT_EQ(dst(0, 3), 1.0f);
    EXPECT_TRUE(std::isnan(dst(0, 4)));
}

TEST(ImagePreprocessing, EqualizeHistOfSmallImages) {
    struct Case {
        cv::Mat_<float> src;
        int bins;
        cv::Mat_<float> expected;
        // Defaults to 1.0, so only the last case caps the share any one level may take.
        double levelShareLimit = 1.0;
    };
    const Case cases[] = {
        {(cv::Mat_<float>(2, 2) << 0, 1, 2, 3), 4, (cv::Mat_<float>(2, 2) << 0.25f, 0.5f, 0.75f, 1.0f)},
        {cv::Mat_<float>(3, 2, 0.7f), 8, cv::Mat_<float>(3, 2, 1.0f)},
        // Two values in one bin share the count of that bin.
        {(cv::Mat_<float>(1, 4) << 0.0f, 0.1f, 0.95f, 1.0f), 2, (cv::Mat_<float>(1, 4) << 0.5f, 0.5f, 0.75f, 1.0f)},
        // The maximum always maps to 1, whatever its neighbours.
        {(cv::Mat_<float>(1, 3) << -5.0f, 10.0f, 10.0f), 8192, (cv::Mat_<float>(1, 3) << 1.0f / 3.0f, 1.0f, 1.0f)},
        // A flat level limited to a third of the pixels counts for two of six, not four: 2/4, 3/4, 4/4.
        {(cv::Mat_<float>(1, 6) << 0, 0, 0, 0, 1, 2), 2, (cv::Mat_<float>(1, 6) << 0.5f, 0.5f, 0.5f, 0.5f, 0.75f, 1.0f),
         1.0 / 3.0},
    };
    for (const Case& c : cases) {
        cv::Mat_<float> dst;
        math::equalizeHist(c.src, dst, c.bins, c.levelShareLimit);
        ASSERT_EQ(dst.size(), c.src.size());
        for (int r = 0; r < dst.rows; ++r) {
            for (int col = 0; col < dst.cols; ++col) {
                EXPECT_NEAR(dst(r, col), c.expected(r, col), 1e-6f) << "bins " << c.bins << " at " << r << "," << col;
            }
        }
    }
}

// A bin count of zero throws. An empty source leaves dst empty even though dst held a 2x2 image,
// so the output is replaced and not kept.
TEST(ImagePreprocessing, EqualizeHistBadInput) {
    cv::Mat_<float> dst(2, 2, 5.0f);
    EXPECT_THROW(math::equalizeHist(cv::Mat_<float>(2, 2, 0.1f), dst, 0), utils::BaseException);
    math::equalizeHist(cv::Mat_<float>(), dst, 16);
    EXPECT_TRUE(dst.empty());
    // A NaN must not crash or poison the other pixels' ranks beyond (0, 1].
    cv::Mat_<float> src = (cv::Mat_<float>(1, 3) << 0.0f, QUIET_NAN, 1.0f);
    math::equalizeHist(src, dst, 16);
    for (int c = 0; c < 3; ++c) {
        EXPECT_GT(dst(0, c), 0.0f);
        EXPECT_LE(dst(0, c), 1.0f);
    }
}

TEST(ImagePreprocessing, DogKeepsConstantImages) {
    for (bool smooth : {false, true}) {
        cv::Mat_<float> src(20, 30, 0.375f);
        cv::Mat_<float> dst;
        // Blurring a constant image gives the same constant, so the difference of blurs is zero
        // and the output must equal the input whether or not smoothing is on.
        math::enhanceContrastWithDog(src, dst, 10.0f, smooth);
        ASSERT_EQ(dst.size(), src.size());
        EXPECT_LE(cv::norm(dst - 0.375f, cv::NORM_INF), 1e-6) << smooth;
    }
}

TEST(ImagePreprocessing, DogMatchesIndependentComposition) {
    cv::Mat_<float> src(24, 31);
    cv::RNG rng(7);
    rng.fill(src, cv::RNG::UNIFORM, 0.0, 1.0);
    cv::Mat g1, g2, base;
    cv::GaussianBlur(src, g1, cv::Size(5, 5), 0);
    cv::GaussianBlur(g1, g2, cv::Size(11, 11), 0);
    cv::GaussianBlur(src, base, cv::Size(3, 3), 0);
    for (bool smooth : {false, true}) {
        // Pins the composition: 2.5 times the difference between a 5x5 blur and an 11x11 blur of
        // that blur, added to the source or, with smoothing on, to a 3x3 blur of it.
        cv::Mat expected = (smooth ? base : cv::Mat(src)) + 2.5 * (g1 - g2);
        cv::Mat_<float> dst;
        math::enhanceContrastWithDog(src, dst, 2.5f, smooth);
        EXPECT_LE(cv::norm(dst, expected, cv::NORM_INF), 1e-5) << smooth;
    }
}

TEST(ImagePreprocessing, PrecalcImageIsEightBitOfSourceSize) {
    cv::Mat_<float> src(37, 53);
    cv::RNG rng(3);
    // The range -0.2 to 1.2 puts some pixels outside [0, 1], so clamping is exercised before the
    // 8-bit conversion.
    rng.fill(src, cv::RNG::UNIFORM, -0.2, 1.2);
    cv::Mat_<unsigned char> dst;
    EXPECT_TRUE(math::preprocessForBetterPrecalc(src, dst));
    EXPECT_EQ(dst.type(), CV_8UC1);
    EXPECT_EQ(dst.size(), src.size());

    // An empty source still reports success and yields an empty result.
    EXPECT_TRUE(math::preprocessForBetterPrecalc(cv::Mat_<float>(), dst));
    EXPECT_TRUE(dst.empty());
}

// The bands of rows must join without a seam: every size, thinner than a blur or many bands tall,
// gives exactly what the steps give over the whole image.
TEST(ImagePreprocessing, PrecalcImageInBandsEqualsWholeImageSteps) {
    // cv::Size takes width first: Size(9, 2) is only two rows tall, thinner than the blurs, and
    // Size(3, 700) is many bands tall.
    for (const cv::Size size :
         {cv::Size(1, 1), cv::Size(9, 2), cv::Size(3, 700), cv::Size(41, 64), cv::Size(67, 65), cv::Size(53, 301)}) {
        cv::Mat_<float> src(size);
        // Seeding with the area gives each size its own data.
        cv::RNG rng(static_cast<std::uint64_t>(size.area()));
        rng.fill(src, cv::RNG::UNIFORM, -0.1, 1.1);
        cv::Mat_<float> enhanced;
        // The reference chain uses the gain 10 and smoothing, clamps, scales [0, 1] to 0..255 and
        // applies CLAHE.
        math::enhanceContrastWithDog(src, enhanced, 10.0f, true);
        cv::Mat_<float> clamped;
        math::truncate(enhanced, clamped);
        cv::Mat bytes;
        clamped.convertTo(bytes, CV_8U, 255.0, 0.0);
        cv::Mat_<unsigned char> expected;
        math::equalizeHistWithClahe(bytes, expected);

        cv::Mat_<unsigned char> dst;
        ASSERT_TRUE(math::preprocessForBetterPrecalc(src, dst)) << size;
        ASSERT_EQ(dst.size(), size);
        // A norm of exactly zero allows no difference of even one grey level anywhere.
        EXPECT_EQ(cv::norm(dst, expected, cv::NORM_INF), 0.0) << size;
    }
}

// A stop asked for during a large frame ends the work at the next round of bands, not at its end.
TEST(ImagePreprocessing, PrecalcImageStopsBetweenBands) {
    const cv::Mat_<float> src(2000, 16, 0.5f);
    // The callback returns true on its first or second call; the run must stop right there and
    // return false.
    for (const int stopAtQuestion : {1, 2}) {
        int questions = 0;
        cv::Mat_<unsigned char> dst(3, 3, static_cast<unsigned char>(7));
        EXPECT_FALSE(math::preprocessForBetterPrecalc(src, dst, [&] { return ++questions == stopAtQuestion; }));
        EXPECT_EQ(questions, stopAtQuestion);
        // dst starts as a filled 3x3 image, so this shows a stopped run empties the output rather
        // than leaving the old image.
        EXPECT_TRUE(dst.empty()) << "a stopped frame leaves nothing that could pass for an image";
    }
    int questions = 0;
    cv::Mat_<unsigned char> dst;
    // A callback that never returns true lets the run finish.
    EXPECT_TRUE(math::preprocessForBetterPrecalc(src, dst, [&] { return ++questions < 0; }));
    EXPECT_GE(questions, 2) << "asked before the bands and again before the equalisation";
}

TEST(ImagePreprocessing, ClaheKeepsSizeAndStretchesFlatRamp) {
    cv::Mat_<unsigned char> src(64, 64);
    for (int r = 0; r < src.rows; ++r) {
        for (int c = 0; c < src.cols; ++c) {
            // Columns 0..63 divided by 8 give values 100 to 107: a spread of 7 grey levels in
            // bands 8 pixels wide.
            src(r, c) = static_cast<unsigned char>(100 + c / 8);
        }
    }
    cv::Mat_<unsigned char> dst;
    math::equalizeHistWithClahe(src, dst);
    ASSERT_EQ(dst.size(), src.size());
    double lo, hi;
    cv::minMaxLoc(dst, &lo, &hi);
    // The output must span at least as many levels as the input ramp's 7.
    EXPECT_GE(hi - lo, 7.0);
}

}  // namespace
