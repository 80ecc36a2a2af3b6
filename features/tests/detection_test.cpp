#include "features/detection.h"

#include <random>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "math/geometry.h"
#include "rigged_geo/scene/geometer.h"
#include "support/textured_scene.h"
#include "synth/box_mesh.h"
#include "utils/base_exception.h"

namespace features::details {
namespace {

constexpr int W = 320;
constexpr int H = 240;
const glm::vec3 BOX(1.6f, 1.2f, 0.9f);

// Surface points of the box that the view sees (checked by ray casting), away from the face borders.
std::vector<glm::vec3> visiblePoints(const rg::Geo& geo, const cn::scene::Mvp& mvp, std::size_t count,
                                     std::mt19937& rng) {
    std::uniform_real_distribution<float> inset(-0.4f, 0.4f);
    std::uniform_int_distribution<int> axis(0, 5);
    const cn::scene::BruteForceGeometer geometer(geo, mvp, true);
    std::vector<glm::vec3> points;
    while (points.size() < count) {
        const int a = axis(rng);
        glm::vec3 p(inset(rng) * BOX.x, inset(rng) * BOX.y, inset(rng) * BOX.z);
        p[a / 2] = (a % 2 ? 0.5f : -0.5f) * BOX[a / 2];
        glm::vec3 hit;
        if (geometer.unproject(feature_test::project(mvp, p), &hit, nullptr) != rg::NO_FACE &&
            glm::length(hit - p) < 1e-3f) {
            points.push_back(p);
        }
    }
    return points;
}

cv::Mat_<unsigned char> randomDescriptors(int n, std::mt19937& rng) {
    cv::Mat_<unsigned char> d(n, DESCRIPTOR_ROW_SIZE);
    std::uniform_int_distribution<int> byte(0, 255);
    for (unsigned char& b : d) b = static_cast<unsigned char>(byte(rng));
    return d;
}

cv::Mat_<float> randomHistograms(int n, std::mt19937& rng) {
    cv::Mat_<float> h(n, HIST_DESCRIPTOR_ROW_SIZE);
    std::uniform_real_distribution<float> value(0.0f, 1.0f);
    for (float& v : h) v = value(rng);
    return h;
}

// Key points of the given object points as seen by mvp, each with its own descriptor and histogram row.
FrameData frameOf(const cn::scene::Mvp& mvp, const std::vector<glm::vec3>& points,
                  const cv::Mat_<unsigned char>& descriptors, const cv::Mat_<float>& histograms) {
    FrameData f;
    for (const glm::vec3& p : points) {
        const glm::vec2 q = feature_test::project(mvp, p);
        f.keyPoints.emplace_back(q.x, q.y, 6.0f);
    }
    f.descriptors = descriptors;
    f.histograms = histograms;
    return f;
}

struct Scene {
    rg::Geo geo = synth::makeBoxGeo(BOX);
    cn::scene::Mvp current =
        feature_test::cameraAt(W, H, 5.0f, math::toMat4(glm::vec3(0.5f, 0.6f, 0.1f), glm::vec3(0.1f, -0.2f, 0.0f)));
    std::mt19937 rng{7};

    cn::scene::Mvp keyFrameView(const glm::vec3& angles) const {
        return feature_test::cameraAt(W, H, 5.0f, math::toMat4(angles, glm::vec3(0.0f)));
    }

    // A keyframe with `count` visible points, and the current frame's key points of the same points
    // (same descriptors), appended to `frame`.
    KeyFrameInfo addKeyFrame(const glm::vec3& angles, std::size_t count, FrameData& frame) {
        const cn::scene::Mvp view = keyFrameView(angles);
        const std::vector<glm::vec3> points = visiblePoints(geo, view, count, rng);
        const cv::Mat_<unsigned char> d = randomDescriptors(static_cast<int>(count), rng);
        const cv::Mat_<float> h = randomHistograms(static_cast<int>(count), rng);
        const FrameData seen = frameOf(current, points, d, h);
        frame.keyPoints.insert(frame.keyPoints.end(), seen.keyPoints.begin(), seen.keyPoints.end());
        frame.descriptors.push_back(d);
        frame.histograms.push_back(h);
        return KeyFrameInfo{0.0, view, frameOf(view, points, d, h)};
    }
};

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
}  // namespace features::details
