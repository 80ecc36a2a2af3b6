#include "features/detection.h"

#include <algorithm>
#include <random>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>
#include <opencv2/core.hpp>

#include "math/geometry.h"
#include "math/lmsolver/loss_function.h"
#include "support/crafted_scene.h"
#include "support/textured_box.h"
#include "support/textured_scene.h"
#include "synth/texture.h"
#include "tracking/solvers/rigid/pnp.h"
#include "tracking/solvers/rigid/smoothing_config.h"
#include "utils/base_exception.h"

namespace features::detail {
namespace {

using feature_test::BOX;
using feature_test::H;
using feature_test::Scene;
using feature_test::W;

TEST(DetectPosition, RecoversThePoseFromTwoKeyFramesDespiteWrongMatches) {
    Scene s;
    FrameData frame;
    std::vector<KeyFrameInfo> keyFrames{s.addKeyFrame(glm::vec3(0.3f, 0.4f, 0.0f), 30, frame),
                                        s.addKeyFrame(glm::vec3(0.6f, 0.9f, 0.2f), 30, frame)};
    // A quarter of the current key points sit at wrong places.
    std::uniform_real_distribution<float> x(0.0f, W), y(0.0f, H);
    for (std::size_t i = 0; i < frame.keyPoints.size(); i += 4) frame.keyPoints[i].pt = cv::Point2f(x(s.rng), y(s.rng));

    const PositionDetection d = detectPositionImpl(s.current, s.geo, rg::FaceIdSet(), frame, W, H, keyFrames, {}, {});
    ASSERT_TRUE(d.found);
    EXPECT_LT(feature_test::maxReprojectionGap(s.current, d.model, feature_test::boxCorners(BOX)), 0.05f);
    EXPECT_GE(d.inliers.size(), 40u);
    EXPECT_LE(d.inliers.size(), 45u);
}

TEST(DetectPosition, FlatAndFrameFillingObjects) {
    struct Case {
        const char* name;
        glm::vec3 size;
        float distance;
    };
    const Case cases[] = {
        {"a flat board", glm::vec3(1.6f, 1.2f, 0.01f), 5.0f},
        {"a box filling the frame", BOX, 1.8f},
    };
    for (const Case& c : cases) {
        Scene s(c.size, c.distance);
        FrameData frame;
        std::vector<KeyFrameInfo> keyFrames{s.addKeyFrame(glm::vec3(0.3f, 0.4f, 0.0f), 40, frame)};
        const PositionDetection d =
            detectPositionImpl(s.current, s.geo, rg::FaceIdSet(), frame, W, H, keyFrames, {}, {});
        ASSERT_TRUE(d.found) << c.name;
        // Every key point that lifts onto the model (points on a thin side may not) is an inlier.
        const std::size_t lifted =
            unproject(keyFrames[0].data, s.geo, rg::FaceIdSet(), keyFrames[0].mvp, W, H).keyPoints.size();
        EXPECT_GE(lifted, 10u) << c.name;
        EXPECT_EQ(d.inliers.size(), lifted) << c.name;
        EXPECT_LT(feature_test::maxReprojectionGap(s.current, d.model, feature_test::boxCorners(c.size)), 0.05f)
            << c.name;
    }
}

// A small textured box on a flat background that fills most of the frame, seen by one keyframe and
// found again after turns in the image plane and out of it. The frames' equalisation must leave the
// box's texture enough of the grey range for key points that are many and placed to the pixel.
TEST(DetectPosition, SmallBoxOnAFlatBackgroundAtOtherPoses) {
    constexpr int width = 400;
    constexpr int height = 300;
    feature_test::TexturedBox box(glm::vec3(1.6f, 1.2f, 0.9f), synth::makeTexture(1024, 683, 5, 24), width, height);
    const cn::scene::Mvp keyView = box.viewAt(glm::vec3(0.35f, 0.45f, 0.0f), glm::vec3(0.0f));
    const std::vector<KeyFrameInfo> keyFrames{{0.0, keyView, box.dataOf(keyView)}};
    struct Case {
        const char* name;
        glm::vec3 angles;
        glm::vec3 shift;
    };
    const Case cases[] = {
        {"turned a radian in the image plane and tilted", {0.6f, 0.2f, 1.0f}, {0.0f, 0.1f, 0.0f}},
        {"turned about the vertical", {0.35f, -0.1f, 0.0f}, {0.0f, 0.0f, 0.0f}},
    };
    for (const Case& c : cases) {
        const cn::scene::Mvp truth = box.viewAt(c.angles, c.shift);
        cn::scene::Mvp start = truth;
        start.model = glm::mat4(1.0f);
        const PositionDetection d =
            detectPositionImpl(start, box.geo, rg::FaceIdSet(), box.dataOf(truth), width, height, keyFrames, {}, {});
        ASSERT_TRUE(d.found) << c.name;
        EXPECT_LT(feature_test::maxReprojectionGap(truth, d.model, feature_test::boxCorners(box.size)), 1.0f) << c.name;
    }
}

TEST(DetectPosition, NeedsEightDistinctImagePoints) {
    struct Case {
        const char* name;
        std::size_t points;
        int keyFrames;  // all seeing the same points
        bool found;
    };
    const Case cases[] = {
        {"8 points", 8, 1, true},
        {"7 points", 7, 1, false},
        {"7 points matched from two keyframes", 7, 2, false},
    };
    for (const Case& c : cases) {
        Scene s;
        FrameData frame;
        std::vector<KeyFrameInfo> keyFrames{s.addKeyFrame(glm::vec3(0.3f, 0.4f, 0.0f), c.points, frame)};
        for (int k = 1; k < c.keyFrames; ++k) {
            KeyFrameInfo again = keyFrames[0];
            again.frame = k;
            keyFrames.push_back(again);
        }
        const PositionDetection d =
            detectPositionImpl(s.current, s.geo, rg::FaceIdSet(), frame, W, H, keyFrames, {}, {});
        EXPECT_EQ(d.found, c.found) << c.name;
        if (!d.found) {
            EXPECT_TRUE(d.inliers.empty()) << c.name;
            EXPECT_EQ(d.model, glm::mat4(1.0f)) << c.name;
        }
    }
}

TEST(DetectPosition, IgnoredFacesAndHelperPairs) {
    Scene s;
    FrameData frame;
    std::vector<KeyFrameInfo> keyFrames{s.addKeyFrame(glm::vec3(0.3f, 0.4f, 0.0f), 20, frame)};
    rg::FaceIdSet everyFace;
    for (std::size_t f = 0; f < s.geo.facesCount(); ++f) everyFace.add(f);
    EXPECT_FALSE(detectPositionImpl(s.current, s.geo, everyFace, frame, W, H, keyFrames, {}, {}).found);

    // Exact user tracks join the pose and come last among the inliers.
    std::vector<cn::pnp::PointPair> helpers;
    for (const glm::vec3& p : feature_test::boxCorners(BOX))
        helpers.push_back({feature_test::project(s.current, p), p});
    helpers.resize(3);
    const PositionDetection d =
        detectPositionImpl(s.current, s.geo, rg::FaceIdSet(), frame, W, H, keyFrames, helpers, {5.0, 5.0, 5.0});
    ASSERT_TRUE(d.found);
    ASSERT_EQ(d.inliers.size(), 23u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(d.inliers[20 + i].m_objectPoint, helpers[i].m_objectPoint);
    EXPECT_LT(feature_test::maxReprojectionGap(s.current, d.model, feature_test::boxCorners(BOX)), 0.05f);

    EXPECT_THROW(detectPositionImpl(s.current, s.geo, rg::FaceIdSet(), frame, W, H, keyFrames, helpers, {5.0}),
                 utils::BaseException);
    FrameData broken = frame;
    broken.histograms = broken.histograms.rowRange(0, 3);
    EXPECT_THROW(detectPositionImpl(s.current, s.geo, rg::FaceIdSet(), broken, W, H, keyFrames, {}, {}),
                 utils::BaseException);
}

// The weighted refinement lands exactly on the pose its weighty pairs agree on, whatever pairs of a
// negligible weight say and from a start well off.
TEST(DetectPosition, WeightedRefinementFollowsTheWeightyPairs) {
    Scene s;
    std::mt19937 rng(3);
    const std::vector<glm::vec3> points = feature_test::visiblePoints(s.geo, BOX, s.current, 40, rng);
    cn::scene::Mvp other = s.current;
    other.model = math::toMat4(glm::vec3(0.55f, 0.6f, 0.1f), glm::vec3(0.13f, -0.2f, 0.0f));
    std::vector<cn::pnp::PointPair> pairs;
    std::vector<double> weights;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const bool weighty = i % 2 == 0;
        pairs.push_back({feature_test::project(weighty ? s.current : other, points[i]), points[i]});
        weights.push_back(weighty ? 1.0 : 1e-9);
    }
    const glm::mat4 start = math::toMat4(glm::vec3(0.4f, 0.7f, 0.0f), glm::vec3(0.3f, -0.1f, 0.2f));
    EXPECT_LT(feature_test::maxReprojectionGap(s.current, refineWeighted(pairs, weights, s.current, start),
                                               feature_test::boxCorners(BOX)),
              1e-3f);
    std::swap_ranges(weights.begin(), weights.end() - 1, weights.begin() + 1);  // the other half now weighs
    EXPECT_LT(feature_test::maxReprojectionGap(other, refineWeighted(pairs, weights, s.current, start),
                                               feature_test::boxCorners(BOX)),
              1e-3f);
    EXPECT_THROW(refineWeighted(pairs, {1.0}, s.current, start), utils::BaseException);
}

// Key points from the detector's coarse levels stray further. The detected pose trusts them less than
// those placed on the finest level, and pairs a few pixels off (still within the consensus threshold)
// take no part, so it is far nearer the truth than a fit that weighs every inlier alike.
TEST(DetectPosition, FinalPoseWeighsPairsByHowPreciselyTheirKeyPointsArePlaced) {
    Scene s;
    FrameData frame;
    std::vector<KeyFrameInfo> keyFrames{s.addKeyFrame(glm::vec3(0.3f, 0.4f, 0.0f), 80, frame)};
    std::normal_distribution<float> fine(0.0f, 0.05f), coarse(0.0f, 1.5f);
    std::uniform_real_distribution<float> off(3.0f, 6.0f);
    for (std::size_t i = 0; i < frame.keyPoints.size(); ++i) {
        cv::KeyPoint& k = frame.keyPoints[i];
        if (i % 10 == 9) {
            k.pt += cv::Point2f(off(s.rng), 0.5f * off(s.rng));  // a few pixels off, one way
        } else if (i % 2 == 1) {
            k.octave = 3;
            k.pt += cv::Point2f(coarse(s.rng), coarse(s.rng));
        } else {
            k.pt += cv::Point2f(fine(s.rng), fine(s.rng));
        }
    }
    const PositionDetection d = detectPositionImpl(s.current, s.geo, rg::FaceIdSet(), frame, W, H, keyFrames, {}, {});
    ASSERT_TRUE(d.found);
    // The robust fit alone: plain least squares, then Huber, then Tukey, every inlier alike.
    const cn::pnp::LossSchedule losses{boost::shared_ptr<cn::pnp::LossFunction>(),
                                       boost::make_shared<cn::pnp::HuberLoss>(),
                                       boost::make_shared<cn::pnp::TukeyLoss>()};
    cn::scene::Mvp from = s.current;
    from.model = d.model;
    const glm::mat4 alike =
        cn::pnp::solvePnP(d.inliers, from, std::vector<bool>(6, false), losses, {}, cn::pnp::SmoothingConfig());
    const float gap = feature_test::maxReprojectionGap(s.current, d.model, feature_test::boxCorners(BOX));
    EXPECT_LT(gap, 0.1f);
    EXPECT_LT(3.0f * gap, feature_test::maxReprojectionGap(s.current, alike, feature_test::boxCorners(BOX)));
}

// A current key point matched from several keyframes brings its one placement error into each of those
// pairs. Ten key points placed 1.5 px off, one way, are also seen by five more keyframes: counted once
// each, they barely move the pose the fifty well placed ones give.
TEST(DetectPosition, FinalPoseCountsAKeyPointMatchedFromSeveralKeyFramesOnce) {
    Scene s;
    FrameData frame;
    std::vector<KeyFrameInfo> keyFrames{s.addKeyFrame(glm::vec3(0.3f, 0.4f, 0.0f), 60, frame)};
    const KeyFrameInfo first = keyFrames[0];
    std::normal_distribution<float> fine(0.0f, 0.05f);
    for (cv::KeyPoint& k : frame.keyPoints) k.pt += cv::Point2f(fine(s.rng), fine(s.rng));
    for (int i = 0; i < 10; ++i) frame.keyPoints[static_cast<std::size_t>(i)].pt += cv::Point2f(1.5f, 0.0f);
    const FrameData offPoints{
        std::vector<cv::KeyPoint>(first.data.keyPoints.begin(), first.data.keyPoints.begin() + 10),
        first.data.descriptors.rowRange(0, 10), first.data.histograms.rowRange(0, 10)};
    for (int k = 1; k <= 5; ++k) keyFrames.push_back({static_cast<double>(k), first.mvp, offPoints});

    const PositionDetection d = detectPositionImpl(s.current, s.geo, rg::FaceIdSet(), frame, W, H, keyFrames, {}, {});
    ASSERT_TRUE(d.found);
    EXPECT_EQ(d.inliers.size(), 110u);
    EXPECT_LT(feature_test::maxReprojectionGap(s.current, d.model, feature_test::boxCorners(BOX)), 0.8f);
}

// A keyframe that saw the surface at a grazing angle places its points on the surface poorly along the
// slant: a fraction of a pixel there is a few pixels in a frame that sees the surface squarely. With every
// key point placed alike (0.4 px), the final pose trusts such pairs the less along the slant, the more the
// frame magnifies their surface; weighing them alike ends about twice as far off.
TEST(DetectPosition, FinalPoseTrustsKeyFramesThatSawTheSurfaceAtAGrazingAngleLess) {
    Scene s;
    FrameData frame;
    std::vector<KeyFrameInfo> keyFrames{s.addKeyFrame(glm::vec3(0.5f, 0.6f, 0.1f), 40, frame),
                                        s.addKeyFrame(glm::vec3(0.5f, 1.8f, 0.1f), 40, frame)};
    std::normal_distribution<float> placement(0.0f, 0.4f);
    for (KeyFrameInfo& k : keyFrames) {
        for (cv::KeyPoint& p : k.data.keyPoints) p.pt += cv::Point2f(placement(s.rng), placement(s.rng));
    }
    for (cv::KeyPoint& p : frame.keyPoints) p.pt += cv::Point2f(placement(s.rng), placement(s.rng));
    const PositionDetection d = detectPositionImpl(s.current, s.geo, rg::FaceIdSet(), frame, W, H, keyFrames, {}, {});
    ASSERT_TRUE(d.found);
    EXPECT_EQ(d.inliers.size(), 80u);
    EXPECT_LT(feature_test::maxReprojectionGap(s.current, d.model, feature_test::boxCorners(BOX)), 0.4f);
}

TEST(DetectPosition, PoolKeepsEarlierEntriesFirstOnEqualDistances) {
    std::vector<Correspondence> pool{{glm::vec2(0), glm::vec3(0), 1.0f}, {glm::vec2(1), glm::vec3(0), 2.0f}};
    mergeByDistance(
        pool,
        {{glm::vec2(2), glm::vec3(0), 1.0f}, {glm::vec2(3), glm::vec3(0), 2.0f}, {glm::vec2(4), glm::vec3(0), 3.0f}});
    std::vector<float> order;
    for (const Correspondence& c : pool) order.push_back(c.imagePoint.x);
    EXPECT_EQ(order, (std::vector<float>{0, 2, 1, 3, 4}));
}

}  // namespace
}  // namespace features::detail
