/*
 * Tests the feature calculator's parts: a patch radius derived from the key point size, masking of
 * key points by their rounded and clamped pixel, and the saturation-value histogram of a patch,
 * checked against OpenCV's calcHist at every bin border. It also tests computeKeyFrameData on
 * textured, flat, thin and invalid frames. The histogram has 16 x 16 bins, indexed saturation bin
 * * 16 + value bin. A histogram with nothing counted in it is NaN.
 */
#include "features/feature_calculator.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "support/textured_scene.h"
#include "synth/texture.h"
#include "utils/base_exception.h"

namespace features {
namespace {

using detail::patchHistogram;
using detail::patchRadius;
using detail::unmaskedKeyPoints;

// The radius is half the size, rounded away from zero, then clamped to 2..32. For example, 5 gives
// 2.5 and then 3, 63 gives 31.5 and then 32, 100 clamps to 32, and 0 or NaN gives 2.
TEST(FeaturePatch, RadiusIsHalfTheSizeRoundedAwayAndClamped) {
    const struct {
        float size;
        int radius;
    } cases[] = {{0.0f, 2},   {2.0f, 2},    {5.0f, 3},
                 {6.0f, 3},   {7.0f, 4},    {63.0f, 32},
                 {64.0f, 32}, {100.0f, 32}, {std::numeric_limits<float>::quiet_NaN(), 2}};
    for (const auto& c : cases) EXPECT_EQ(patchRadius(c.size), c.radius) << c.size;
}

TEST(FeatureMask, PointsTestTheirRoundedClampedPixel) {
    // A 4 x 5 mask with one ignored pixel; each key point lands on it or not.
    const struct {
        float x, y;
        int maskedColumn, maskedRow;
        bool kept;
    } cases[] = {
        {-0.4f, 1.0f, 0, 1, false},  // clamps to column 0
        {4.6f, 1.0f, 4, 1, false},   // 5 - 0.4: the last column
        {2.5f, 1.0f, 3, 1, false},   // halves away from zero
        {2.49f, 1.0f, 3, 1, true},  {1.0f, -0.5f, 1, 0, false}, {1.0f, 100.0f, 1, 3, false}, {1.0f, 1.0f, 2, 2, true},
    };
    for (const auto& c : cases) {
        cv::Mat_<unsigned char> mask(4, 5, static_cast<unsigned char>(0));
        mask(c.maskedRow, c.maskedColumn) = 255;
        const std::vector<cv::KeyPoint> points{cv::KeyPoint(c.x, c.y, 4.0f)};
        EXPECT_EQ(unmaskedKeyPoints(points, mask).size(), c.kept ? 1u : 0u) << c.x << ", " << c.y;
        EXPECT_EQ(unmaskedKeyPoints(points, cv::Mat_<unsigned char>()).size(), 1u);
    }
}

// Hue is fixed; saturation rises from 0 to 1 left to right and value from 0 to 1 top to bottom.
cv::Mat_<cv::Vec3f> hsvRamp(int rows, int cols, float hue) {
    cv::Mat_<cv::Vec3f> hsv(rows, cols);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            hsv(r, c) = cv::Vec3f(hue, static_cast<float>(c) / (cols - 1), static_cast<float>(r) / (rows - 1));
    return hsv;
}

std::vector<float> histogramOf(const cv::Mat_<cv::Vec3f>& hsv, cv::Point2f centre, int radius) {
    std::vector<float> row(HIST_DESCRIPTOR_ROW_SIZE);
    patchHistogram(hsv, centre, radius, row.data());
    return row;
}

TEST(FeaturePatch, HistogramSumsToOneAlsoWhenClippedAndIgnoresHue) {
    // Centres at the border, or beyond it at (-3, 5), give clipped patches that must still be
    // normalised to one.
    const cv::Mat_<cv::Vec3f> hsv = hsvRamp(40, 40, 10.0f);
    for (const cv::Point2f centre :
         {cv::Point2f(20, 20), cv::Point2f(0, 0), cv::Point2f(39.4f, 1), cv::Point2f(-3, 5)}) {
        const std::vector<float> h = histogramOf(hsv, centre, 5);
        EXPECT_NEAR(std::accumulate(h.begin(), h.end(), 0.0), 1.0, 1e-5) << centre;
    }
    // The corner patch (rows and columns 0..5): saturation and value bins 0 (3 pixels each way), 1 (2), 2 (1).
    const std::vector<float> corner = histogramOf(hsv, cv::Point2f(0, 0), 5);
    // Value r/39 falls in bin 0 for r <= 2, bin 1 for r = 3..4 and bin 2 for r = 5, and saturation
    // likewise by column, so bin 0 holds 3 x 3 of the 36 pixels.
    EXPECT_NEAR(corner[0], 9.0f / 36.0f, 1e-6);
    EXPECT_NEAR(corner[1 * 16 + 1], 4.0f / 36.0f, 1e-6);
    EXPECT_NEAR(corner[2 * 16 + 2], 1.0f / 36.0f, 1e-6);
    // Saturation is the major index: low saturation (left columns) with high value (rows 15..25).
    const std::vector<float> left = histogramOf(hsv, cv::Point2f(0, 20), 5);
    // Value bin 8 covers [0.5, 0.5625), rows 20 and 21. Saturation bin 8 would need columns near
    // 20, which are outside the patch.
    EXPECT_GT(left[0 * 16 + 8], 0.0f);
    EXPECT_EQ(left[8 * 16 + 0], 0.0f);

    cv::Mat_<cv::Vec3f> otherHue = hsvRamp(40, 40, 300.0f);
    EXPECT_EQ(histogramOf(hsv, cv::Point2f(20, 20), 5), histogramOf(otherHue, cv::Point2f(20, 20), 5));
}

TEST(FeaturePatch, BinsAgreeWithOpenCvHistogramsAtEveryBinBorder) {
    // Saturations and values a few ulps either side of each bin border, out of range on both sides,
    // and between: each patch's histogram is OpenCV's uniform histogram of the same pixels.
    std::vector<float> values;
    // The upper bound lies just above 1 because calcHist excludes its upper bound, and a value of
    // exactly 1 must still land in the last bin.
    const float upper = 1.0f + 8.0f * FLT_EPSILON;
    // For each of the 17 bin borders, seven floats are taken, from three ulps below the border to
    // three above it.
    for (int k = 0; k <= 16; ++k) {
        float v = static_cast<float>(k * static_cast<double>(upper) / 16.0);
        for (int i = 0; i < 3; ++i) v = std::nextafter(v, -1.0f);
        for (int i = 0; i < 7; ++i, v = std::nextafter(v, 2.0f)) values.push_back(v);
    }
    values.insert(values.end(), {-0.0f, -1e-30f, -0.5f, 1.5f, 0.3f, 0.77f});
    cv::Mat_<cv::Vec3f> hsv(21, 23);
    std::size_t i = 0;
    for (cv::Vec3f& p : hsv) {
        // Saturation and value step through the list with different strides, so the pixels pair
        // many combinations.
        p = cv::Vec3f(0.0f, values[i % values.size()], values[(i * 7 + 3) % values.size()]);
        ++i;
    }
    for (const cv::Point2f centre : {cv::Point2f(10, 10), cv::Point2f(2, 19), cv::Point2f(22, 0)}) {
        const int radius = 6;
        // The patch is the integer centre plus or minus the radius, clipped to columns 0..22 and
        // rows 0..20.
        const int x0 = std::max(0, static_cast<int>(centre.x) - radius),
                  x1 = std::min(22, static_cast<int>(centre.x) + radius);
        const int y0 = std::max(0, static_cast<int>(centre.y) - radius),
                  y1 = std::min(20, static_cast<int>(centre.y) + radius);
        const cv::Mat patch = hsv(cv::Range(y0, y1 + 1), cv::Range(x0, x1 + 1));
        const int channels[] = {1, 2};
        const int sizes[] = {16, 16};
        const float range[] = {0.0f, upper};
        const float* ranges[] = {range, range};
        cv::Mat counts;
        cv::calcHist(&patch, 1, channels, cv::Mat(), counts, 2, sizes, ranges, true, false);
        const float total = static_cast<float>(cv::sum(counts)[0]);
        const std::vector<float> h = histogramOf(hsv, centre, radius);
        for (int k = 0; k < HIST_DESCRIPTOR_ROW_SIZE; ++k)
            EXPECT_EQ(h[k], counts.ptr<float>()[k] * (1.0f / total)) << k;
    }
}

TEST(FeaturePatch, SaturationOrValueOfOneCountsInTheLastBinAndNothingCountedIsNan) {
    cv::Mat_<cv::Vec3f> hsv(9, 9, cv::Vec3f(0.0f, 1.0f, 1.0f));
    const std::vector<float> top = histogramOf(hsv, cv::Point2f(4, 4), 2);
    // Saturation 1 and value 1 fall in the last bin, index 255.
    EXPECT_EQ(top[255], 1.0f);

    hsv.setTo(cv::Vec3f(0.0f, 0.5f, 1.5f));  // value out of range everywhere
    const std::vector<float> none = histogramOf(hsv, cv::Point2f(4, 4), 2);
    // With every value out of range, nothing is counted, and normalising by a zero total gives
    // NaN.
    EXPECT_TRUE(std::isnan(none[0]));
    // Far outside the image, or at a NaN position: no patch at all.
    EXPECT_TRUE(std::isnan(histogramOf(hsvRamp(9, 9, 0.0f), cv::Point2f(100, 4), 2)[0]));
    EXPECT_TRUE(std::isnan(histogramOf(hsvRamp(9, 9, 0.0f), cv::Point2f(NAN, 4), 2)[0]));
}

// The mask covers columns 0..79, so the kept points are those whose rounded x is at least 80.
// Masking must not change their descriptors: they are compared in order with those from the
// unmasked run, at Hamming distance 0.
TEST(FrameFeatures, TexturedFrameGivesDescribedKeyPointsAndTheMaskRemovesThoseItCovers) {
    const cv::Mat_<cv::Vec3f> rgb = synth::makeColourFrame(160, 120, 11);
    const FrameDetectionData all = computeKeyFrameData(rgb, cv::Mat_<unsigned char>());
    ASSERT_GT(all.keyPoints.size(), 20u);
    ASSERT_EQ(all.descriptors.rows, static_cast<int>(all.keyPoints.size()));
    ASSERT_EQ(all.descriptors.cols, DESCRIPTOR_ROW_SIZE);
    ASSERT_EQ(all.histograms.rows, static_cast<int>(all.keyPoints.size()));
    for (int i = 0; i < all.histograms.rows; ++i) EXPECT_NEAR(cv::sum(all.histograms.row(i))[0], 1.0, 1e-4);

    cv::Mat_<unsigned char> mask(rgb.size(), static_cast<unsigned char>(0));
    mask.colRange(0, 80).setTo(1);
    const FrameDetectionData right = computeKeyFrameData(rgb, mask);
    std::size_t expected = 0;
    for (const cv::KeyPoint& k : all.keyPoints) expected += std::round(k.pt.x) >= 80.0f ? 1 : 0;
    ASSERT_EQ(right.keyPoints.size(), expected);
    ASSERT_GT(expected, 0u);
    // The kept points keep their descriptors: equal to those of the unmasked run.
    std::size_t j = 0;
    for (std::size_t i = 0; i < all.keyPoints.size(); ++i) {
        if (std::round(all.keyPoints[i].pt.x) < 80.0f) continue;
        EXPECT_EQ(cv::norm(all.descriptors.row(static_cast<int>(i)), right.descriptors.row(static_cast<int>(j)),
                           cv::NORM_HAMMING),
                  0.0);
        ++j;
    }
}

// A flat frame has no key points, and its serialized empty data takes 24 bytes. Frames too thin
// for any key point still give empty matrices with the usual column counts. An empty image, a mask
// of another size (29 rows against 30) and an image holding a NaN are all refused with
// BaseException.
TEST(FrameFeatures, FlatAndThinFramesHaveNoKeyPointsAndBadInputIsRefused) {
    const FrameDetectionData flat =
        computeKeyFrameData(cv::Mat_<cv::Vec3f>(64, 48, cv::Vec3f(0.3f, 0.3f, 0.3f)), cv::Mat_<unsigned char>());
    EXPECT_TRUE(flat.keyPoints.empty());
    std::vector<char> bytes;
    FrameDetectionData::serialize(flat, bytes);
    EXPECT_EQ(bytes.size(), 24u);

    for (const cv::Size size : {cv::Size(1, 1), cv::Size(1, 50), cv::Size(50, 1), cv::Size(2, 2)}) {
        const FrameDetectionData thin = computeKeyFrameData(synth::makeColourFrame(size.width, size.height, 1), {});
        EXPECT_TRUE(thin.keyPoints.empty()) << size;
        EXPECT_EQ(thin.descriptors.cols, DESCRIPTOR_ROW_SIZE) << size;
        EXPECT_EQ(thin.histograms.cols, HIST_DESCRIPTOR_ROW_SIZE) << size;
    }

    const cv::Mat_<cv::Vec3f> rgb = synth::makeColourFrame(40, 30, 2);
    EXPECT_THROW(computeKeyFrameData(cv::Mat_<cv::Vec3f>(), cv::Mat_<unsigned char>()), utils::BaseException);
    EXPECT_THROW(computeKeyFrameData(rgb, cv::Mat_<unsigned char>(29, 40)), utils::BaseException);
    cv::Mat_<cv::Vec3f> nan = rgb.clone();
    nan(3, 4)[1] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_THROW(computeKeyFrameData(nan, cv::Mat_<unsigned char>()), utils::BaseException);
}

}  // namespace
}  // namespace features
