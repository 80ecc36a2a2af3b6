/*
 * Tests the feature step of the precalculation: how detection settings scale with the pixel count,
 * and how tracked features merge with fresh detections under an eigenvalue threshold, image
 * bounds, a minimum distance and a cap of 50000. It also covers how ids are handed out, how sparse
 * optical flow moves features, and how the banded eigenvalue map and detection agree with OpenCV's
 * own calls. Lists are built with small helpers and checked mostly by id. Each test builds its own
 * Features object; only OpenCV's global thread count is changed, and it is set back afterwards.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "precalc/calculation.h"
#include "precalc/features.h"
#include "support/precalc_fixtures.h"
#include "synth/clip.h"

namespace {

using ot::precalc::FeatureInfo;
using ot::precalc::detail::Features;

// Detections built by feature() keep id 0, so this id marks the one tracked feature in a merged
// list.
constexpr std::uint32_t TRACKED_ID = 1000000;

// Builds a feature with only position, eigenvalue, id and flow validity set; flow validity
// defaults to 1, as detections have.
FeatureInfo feature(float x, float y, float eigen, std::uint32_t id = 0, std::uint8_t valid = 1) {
    FeatureInfo f;
    f.id = id;
    f.x = x;
    f.y = y;
    f.minEigenValue = eigen;
    f.flowQuality.valid = valid;
    return f;
}

// True if any entry carries the id; merged lists are checked this way because their order is not
// relied on.
bool hasId(const std::vector<FeatureInfo>& list, std::uint32_t id) {
    return std::any_of(list.begin(), list.end(), [id](const FeatureInfo& f) { return f.id == id; });
}

TEST(FeatureSettings, FollowTheImageSize) {
    struct Case {
        unsigned long pixels;
        int distance;
        int levels;
        int window;  // the flow's, which covers the same share of a smaller frame
    };
    // Example: a 1920 x 1080 frame gives a distance of 6, which alone gives 3 pyramid levels. In
    // these cases distances 0 to 2 all give 2 levels, and the flow window stays between 7 and 31
    // while the distance keeps growing to 18.
    const Case cases[] = {{1920ul * 1080, 6, 3, 31}, {640ul * 480, 2, 2, 31}, {320ul * 240, 1, 2, 15},
                          {160ul * 120, 0, 2, 7},    {49999, 0, 2, 11},       {1, 0, 2, 7},
                          {4096ul * 4096, 18, 5, 31}};
    for (const Case& c : cases) {
        EXPECT_EQ(ot::precalc::detail::minimumDistanceFor(c.pixels), c.distance) << c.pixels;
        // The level count is derived from the distance, not from the pixel count.
        EXPECT_EQ(ot::precalc::detail::pyramidMaxLevelFor(c.distance), c.levels) << c.pixels;
        EXPECT_EQ(ot::precalc::detail::flowWindowFor(c.pixels), c.window) << c.pixels;
    }
}

// 20000 detections, one per pixel of a 200 x 100 image, with eigenvalues 3, 4, ... except the three
// weakest: 2.0, 1.0 and 0.5. The threshold is the detection at index floor(0.9999 * 20000) = 19998 of
// the strongest-first order: 1.0. One tracked feature per case meets them.
TEST(FeatureMerge, ThresholdTiesBoundsAndValidity) {
    const cv::Size size(200, 100);
    const cv::Point weakest(10, 10), secondWeakest(20, 10), thirdWeakest(30, 10), strongest(199, 99);
    std::vector<FeatureInfo> detections;
    float next = 3.0f;
    for (int r = 0; r < size.height; ++r) {
        for (int c = 0; c < size.width; ++c) {
            const cv::Point p(c, r);
            // next only advances on the other pixels, so they get 3 to 19999. Sorted strongest
            // first, 2.0, 1.0 and 0.5 take indices 19997 to 19999.
            const float eigen = p == weakest ? 0.5f : p == secondWeakest ? 1.0f : p == thirdWeakest ? 2.0f : next++;
            detections.push_back(feature(static_cast<float>(c), static_cast<float>(r), eigen));
        }
    }
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        FeatureInfo tracked;
        bool kept;
    };
    const Case cases[] = {
        {"at the threshold beats the strongest detection", feature(199.f, 99.f, 1.0f, TRACKED_ID), true},
        {"below the threshold loses to a stronger detection", feature(30.f, 10.f, 0.9f, TRACKED_ID), false},
        {"equal to a weak detection: the detection wins", feature(10.f, 10.f, 0.5f, TRACKED_ID), false},
        {"stronger than a weak detection wins", feature(10.f, 10.f, 0.6f, TRACKED_ID), true},
        {"lost by the flow but in the image stays", feature(199.f, 99.f, 1.5f, TRACKED_ID, 0), true},
        {"left of the image", feature(-0.01f, 50.f, 9.f, TRACKED_ID), false},
        {"below the last row", feature(50.f, 99.01f, 9.f, TRACKED_ID), false},
        {"past the last column", feature(199.5f, 50.f, 9.f, TRACKED_ID), false},
        {"NaN position", feature(nan, 50.f, 9.f, TRACKED_ID), false},
    };
    // 20000 pixels give a minimum distance of 0, so only the threshold and same-pixel ties decide
    // these cases.
    Features features(size.area());
    ASSERT_EQ(features.minimumDistance(), 0);
    for (const Case& c : cases) {
        // The merge is given fresh copies each time, since its list arguments are non-const.
        std::vector<FeatureInfo> tracked{c.tracked};
        std::vector<FeatureInfo> detected = detections;
        std::vector<std::size_t> admitted;
        const std::vector<FeatureInfo> merged = features.mergeFeatureLists(tracked, detected, size, &admitted);
        EXPECT_EQ(hasId(merged, TRACKED_ID), c.kept) << c.name;
        // A kept tracked feature takes the place of the detection at its pixel, so the merged
        // length matches the detection count either way.
        EXPECT_EQ(merged.size(), detections.size() - (c.kept ? 1 : 0) + (c.kept ? 1 : 0)) << c.name;
        // admitted holds the positions in merged of the detections that got in, which is every
        // entry but the tracked one when it is kept.
        EXPECT_EQ(admitted.size(), merged.size() - (c.kept ? 1 : 0)) << c.name;
        for (const std::size_t p : admitted) {
            // Admitted detections still carry id 0; ids are given separately by giveIds.
            EXPECT_EQ(merged[p].id, 0u) << c.name;
        }
        if (c.kept) {
            const auto it =
                std::find_if(merged.begin(), merged.end(), [](const FeatureInfo& f) { return f.id == TRACKED_ID; });
            // The merge keeps the tracked feature's flow validity as it was, including 0 for a
            // feature the flow lost.
            EXPECT_EQ(it->flowQuality.valid, c.tracked.flowQuality.valid) << c.name;
        }
    }
}

// With a minimum distance of 2 pixels, a feature closer than that to a stronger one is dropped.
TEST(FeatureMerge, MaskKeepsTheMinimumDistance) {
    struct Case {
        float dx, dy;
        bool weakerKept;
    };
    // With ids 1 and 2 at eigenvalues 9 and 8, a gap of exactly 2 along an axis still drops the
    // weaker one, while the diagonal (2, 2), about 2.83 apart, keeps it.
    const Case cases[] = {{0.0f, 0.0f, false}, {1.0f, 0.0f, false}, {2.0f, 0.0f, false}, {1.4f, 1.4f, false},
                          {3.0f, 0.0f, true},  {2.0f, 2.0f, true},  {0.0f, -3.0f, true}};
    // 200000 pixels give a minimum distance of 2, as the settings table's scale implies and the
    // assertion checks.
    Features features(4ul * 50000);
    ASSERT_EQ(features.minimumDistance(), 2);
    for (const Case& c : cases) {
        std::vector<FeatureInfo> tracked{feature(20.f, 20.f, 9.f, 1), feature(20.f + c.dx, 20.f + c.dy, 8.f, 2)};
        std::vector<FeatureInfo> detected;
        const auto merged = features.mergeFeatureLists(tracked, detected, cv::Size(40, 40));
        EXPECT_TRUE(hasId(merged, 1));
        EXPECT_EQ(hasId(merged, 2), c.weakerKept) << c.dx << ", " << c.dy;
    }
    std::vector<FeatureInfo> none;
    std::vector<FeatureInfo> alsoNone;
    // Two empty lists merge to an empty list.
    EXPECT_TRUE(features.mergeFeatureLists(none, alsoNone, cv::Size(40, 40)).empty());
}

TEST(FeatureMerge, KeepsAtMostFiftyThousandOfTheStrongest) {
    const cv::Size size(300, 200);
    std::vector<FeatureInfo> tracked;
    // 60000 tracked features, one per pixel, with eigenvalues 0 to 59999, so nothing is dropped
    // for distance or bounds and only the cap trims.
    for (int i = 0; i < size.area(); ++i) {
        tracked.push_back(feature(static_cast<float>(i % size.width), static_cast<float>(i / size.width),
                                  static_cast<float>(i), static_cast<std::uint32_t>(i)));
    }
    std::vector<FeatureInfo> detected;
    Features features(100);
    const auto merged = features.mergeFeatureLists(tracked, detected, size);
    ASSERT_EQ(merged.size(), 50000u);
    const auto weakest = std::min_element(merged.begin(), merged.end(), [](const FeatureInfo& a, const FeatureInfo& b) {
        return a.minEigenValue < b.minEigenValue;
    });
    // Keeping the 50000 strongest of 0 to 59999 leaves 10000 as the weakest.
    EXPECT_EQ(weakest->minEigenValue, static_cast<float>(size.area() - 50000));
}

TEST(FeatureIds, CountOnAndRefuseToWrap) {
    Features features(100);
    std::vector<FeatureInfo> list(3);
    // Ids are given in the order of the index list, starting from the next id, here 0: index 2
    // gets 0, index 0 gets 1.
    features.giveIds(list, {2, 0});
    EXPECT_EQ(list[2].id, 0u);
    EXPECT_EQ(list[0].id, 1u);
    EXPECT_EQ(features.nextId(), 2u);

    // Two ids remain before the counter would wrap: max - 1, then max.
    features.setNextId(std::numeric_limits<std::uint32_t>::max() - 1ull);
    features.giveIds(list, {0, 1});
    EXPECT_EQ(list[1].id, std::numeric_limits<std::uint32_t>::max());
    list[2].id = 7;
    // A third id would wrap to 0, so giveIds throws and leaves the entry's id as it was.
    EXPECT_THROW(features.giveIds(list, {2}), ot::precalc::CalculationException);
    EXPECT_EQ(list[2].id, 7u);
}

TEST(SparseFlow, FollowsAKnownShiftBothWays) {
    const cv::Mat previous = precalc_test::noiseFrame(120, 100, 4);
    cv::Mat next;
    // Translation by +2 in x and -1 in y; warpAffine moves the content by that much, which the
    // flow should recover.
    const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, 2.0, 0, 1, -1.0);
    cv::warpAffine(previous, next, shift, previous.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
    std::vector<FeatureInfo> features;
    for (int k = 0; k < 9; ++k) {
        // Points sit well inside the 120 x 100 image, and start with validity 0 so that the 1 seen
        // afterwards comes from the flow.
        features.push_back(feature(40.f + 5.f * (k % 3), 40.f + 6.f * (k / 3), 0.1f * k, 100u + k, 0));
    }
    const auto moved = ot::precalc::detail::moveFeaturesBySparseFlow(previous, next, features);
    ASSERT_EQ(moved.size(), features.size());
    for (std::size_t i = 0; i < moved.size(); ++i) {
        EXPECT_EQ(moved[i].id, features[i].id);
        EXPECT_EQ(moved[i].minEigenValue, features[i].minEigenValue);
        EXPECT_NEAR(moved[i].x - features[i].x, 2.0f, 0.05f);
        EXPECT_NEAR(moved[i].y - features[i].y, -1.0f, 0.05f);
        EXPECT_EQ(moved[i].flowQuality.valid, 1);
        // Following the flow back from the moved points should land near where they started.
        EXPECT_LT(moved[i].flowQuality.forwardBackwardDistance, 0.05f);
    }
    // An empty feature list gives an empty result.
    EXPECT_TRUE(ot::precalc::detail::moveFeaturesBySparseFlow(previous, next, {}).empty());
}

// Enough points for several pool tasks, checked against OpenCV's own two calls on the whole images.
TEST(SparseFlow, MatchesOneCallOnTheWholeImages) {
    const cv::Mat previous = precalc_test::noiseFrame(160, 120, 6);
    cv::Mat next;
    const cv::Mat warp = (cv::Mat_<double>(2, 3) << 1.01, 0.02, 1.3, -0.01, 0.99, 0.6);
    cv::warpAffine(previous, next, warp, previous.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
    std::vector<FeatureInfo> features;
    std::vector<cv::Point2f> p;
    for (int k = 0; k < 2000; ++k) {
        // Spread over the whole image, borders included, some points off it.
        const float x = -2.0f + static_cast<float>((k * 37) % 164);
        // x runs from -2 to 161 and y from -2 to 121, so some points lie off the 160 x 120 image.
        const float y = -2.0f + static_cast<float>((k * 53) % 124);
        features.push_back(feature(x, y, 0.0f, static_cast<std::uint32_t>(k)));
        p.emplace_back(x, y);
    }
    // The points go to the pool in chunks; OpenCV's own thread count changes no result.
    const int openCvThreads = cv::getNumThreads();
    // The first run uses a single OpenCV thread, the second the earlier count, and their results
    // must agree exactly; the count is restored so later tests are unaffected.
    cv::setNumThreads(1);
    const auto moved = ot::precalc::detail::moveFeaturesBySparseFlow(previous, next, features);
    cv::setNumThreads(openCvThreads);
    const auto movedByOpenCv = ot::precalc::detail::moveFeaturesBySparseFlow(previous, next, features);

    using namespace ot::precalc::detail;
    std::vector<cv::Point2f> q, r;
    std::vector<std::uint8_t> s1, s2;
    std::vector<float> e1, e2;
    const cv::TermCriteria criteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, FLOW_MAX_ITERATIONS, FLOW_EPSILON);
    const int side = flowWindowFor(static_cast<unsigned long>(previous.total()));
    // Reference: one forward call from previous to next, then one backward call from the found
    // points, with the same window, levels, criteria and eigenvalue threshold, and no initial
    // guess for the flow.
    cv::calcOpticalFlowPyrLK(previous, next, p, q, s1, e1, cv::Size(side, side), FLOW_MAX_LEVEL, criteria, 0,
                             FLOW_MIN_EIGEN_THRESHOLD);
    cv::calcOpticalFlowPyrLK(next, previous, q, r, s2, e2, cv::Size(side, side), FLOW_MAX_LEVEL, criteria, 0,
                             FLOW_MIN_EIGEN_THRESHOLD);
    ASSERT_EQ(moved.size(), p.size());
    for (std::size_t i = 0; i < p.size(); ++i) {
        ASSERT_EQ(moved[i].id, i);
        EXPECT_NEAR(moved[i].x, q[i].x, 1e-3f) << i;
        EXPECT_NEAR(moved[i].y, q[i].y, 1e-3f) << i;
        EXPECT_NEAR(moved[i].flowQuality.trackerError, e1[i], 1e-3f) << i;
        // A feature counts as valid only when both the forward and the backward call report
        // success.
        EXPECT_EQ(moved[i].flowQuality.valid, s1[i] && s2[i] ? 1 : 0) << i;
        // The forward-backward distance is how far the point returned by the backward call lies
        // from the starting point.
        const double fb = std::hypot(static_cast<double>(r[i].x) - p[i].x, static_cast<double>(r[i].y) - p[i].y);
        EXPECT_NEAR(moved[i].flowQuality.forwardBackwardDistance, fb, 1e-3) << i;
        EXPECT_EQ(movedByOpenCv[i].x, moved[i].x) << i;
        EXPECT_EQ(movedByOpenCv[i].y, moved[i].y) << i;
        EXPECT_EQ(movedByOpenCv[i].flowQuality.valid, moved[i].flowQuality.valid) << i;
    }
}

// The banded map must equal OpenCV's whole-image call bit for bit, band edges and image borders included:
// textured, saturated-edge, flat and rendered images, bands of every kind of size, and a sub-image whose
// parent's pixels OpenCV reads across its edges.
TEST(Detection, EigenvalueMapInBandsEqualsTheWholeImageCall) {
    cv::Mat edges(97, 131, CV_8U, cv::Scalar(0));
    cv::rectangle(edges, cv::Rect(20, 11, 60, 40), cv::Scalar(255), cv::FILLED);
    cv::line(edges, cv::Point(0, 96), cv::Point(130, 0), cv::Scalar(255), 1);
    const cv::Mat parent = precalc_test::noiseFrame(180, 150, 4);
    // A rendered frame's smooth shading gives products of very different sizes, whose running sums round.
    synth::ClipSettings settings;
    settings.frames = 1;
    settings.seed = 2024;
    // Frame 0 of a one-frame synthetic clip with a fixed seed, so the image is the same on each
    // run.
    const cv::Mat rendered = synth::SyntheticClip(settings).frame(0);
    struct Case {
        const char* name;
        cv::Mat image;
    };
    const Case cases[] = {
        {"textured", precalc_test::noiseFrame(160, 120, 9)}, {"saturated edges", edges},
        {"flat", cv::Mat(70, 50, CV_8U, cv::Scalar(200))},   {"one row", precalc_test::noiseFrame(40, 1, 2)},
        {"sub-image", parent(cv::Rect(7, 13, 150, 111))},    {"rendered", rendered}};
    for (const Case& c : cases) {
        cv::Mat whole;
        cv::cornerMinEigenVal(c.image, whole, ot::precalc::detail::EIGEN_BLOCK_SIZE,
                              ot::precalc::detail::EIGEN_APERTURE);
        // Band heights include 1, a height larger than any image, and 0.
        for (const int rows : {1, 2, 3, 7, 64, 0, 1000}) {
            const cv::Mat banded = ot::precalc::detail::minEigenValueMap(c.image, rows);
            ASSERT_EQ(banded.type(), CV_32F) << c.name;
            ASSERT_EQ(banded.size(), whole.size()) << c.name;
            // Bit for bit: memcmp also tells -0 from 0.
            bool same = true;
            for (int r = 0; r < whole.rows; ++r) {
                // Compared row by row over the pixel bytes, so a row stride that differs between
                // the two maps cannot affect the result.
                same = same && std::memcmp(banded.ptr(r), whole.ptr(r), whole.cols * sizeof(float)) == 0;
            }
            EXPECT_TRUE(same) << c.name << ", bands of " << rows << " rows";
        }
    }
}

TEST(Detection, GivesPlacesInTheImageAndTheirEigenvalues) {
    const cv::Mat image = precalc_test::noiseFrame(160, 120, 9);
    Features features(static_cast<unsigned long>(image.total()));
    // Detection returns both the found features and the full eigenvalue map they were taken from.
    const auto [found, eigen] = features.detectFeaturesAndCorners(image);
    ASSERT_FALSE(found.empty());
    ASSERT_EQ(eigen.type(), CV_32F);
    ASSERT_EQ(eigen.size(), image.size());
    for (const FeatureInfo& f : found) {
        ASSERT_TRUE(f.x >= 0.f && f.x <= 159.f && f.y >= 0.f && f.y <= 119.f);
        EXPECT_EQ(f.minEigenValue,
                  eigen.at<float>(static_cast<int>(std::lround(f.y)), static_cast<int>(std::lround(f.x))));
        EXPECT_EQ(f.flowQuality.valid, 1);
        // A fresh detection has no flow history, so its quality fields hold 1, 0 and 0.
        EXPECT_EQ(f.flowQuality.forwardBackwardDistance, 0.f);
        EXPECT_EQ(f.flowQuality.trackerError, 0.f);
    }
    // Nothing to find on a flat image, nor on a tiny one.
    EXPECT_TRUE(features.detectFeaturesAndCorners(cv::Mat(120, 160, CV_8U, cv::Scalar(77))).first.empty());
    // An image 3 wide and 2 tall must not make detection throw; what it finds is not checked.
    EXPECT_NO_THROW(features.detectFeaturesAndCorners(precalc_test::noiseFrame(3, 2, 1)));
}

}  // namespace
