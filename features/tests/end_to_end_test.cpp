#include <map>

#include <glm/gtc/matrix_transform.hpp>
#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include "edges/edge_adjustment.h"
#include "edges/edge_keyframe.h"
#include "edges/edge_mesh.h"
#include "features/detection.h"
#include "features/detector.h"
#include "features/edge_adjustment.h"
#include "features/feature_calculator.h"
#include "math/geometry.h"
#include "support/textured_box.h"
#include "support/textured_scene.h"
#include "synth/box_mesh.h"
#include "synth/renderer.h"
#include "synth/texture.h"
#include "utils/progress.h"

namespace features {
namespace {

// A textured box rendered at two keyframe poses and at a new pose: detection from real AKAZE features
// puts the box where it is, within a pixel.
TEST(DetectPositionEndToEnd, TexturedBoxFromTwoKeyFrames) {
    constexpr int W = 400;
    constexpr int H = 300;
    feature_test::TexturedBox box(glm::vec3(1.6f, 1.2f, 0.9f), synth::makeTexture(768, 512, 5, 12), W, H);
    const std::vector<cn::scene::Mvp> keyViews{box.viewAt(glm::vec3(0.35f, 0.45f, 0.0f), glm::vec3(0.0f)),
                                               box.viewAt(glm::vec3(0.3f, -0.5f, 0.1f), glm::vec3(0.1f, 0.0f, 0.0f))};
    std::vector<detail::KeyFrameInfo> keyFrames;
    for (std::size_t k = 0; k < keyViews.size(); ++k) {
        keyFrames.push_back({static_cast<double>(k * 10), keyViews[k], box.dataOf(keyViews[k])});
    }
    const cn::scene::Mvp truth = box.viewAt(glm::vec3(0.4f, 0.1f, 0.05f), glm::vec3(-0.15f, 0.1f, -0.3f));
    const detail::FrameData current = box.dataOf(truth);

    cn::scene::Mvp start = truth;
    start.model = glm::mat4(1.0f);  // the detector needs no initial pose
    const detail::PositionDetection d =
        detail::detectPositionImpl(start, box.geo, rg::FaceIdSet(), current, W, H, keyFrames, {}, {});
    ASSERT_TRUE(d.found);
    EXPECT_GE(d.inliers.size(), 20u);
    // Every matched surface point lands within a pixel; the corners, some hidden and all beyond the
    // matched points, within two.
    std::vector<glm::vec3> matched;
    for (const cn::pnp::PointPair& p : d.inliers) matched.push_back(p.m_objectPoint);
    EXPECT_LT(feature_test::maxReprojectionGap(truth, d.model, matched), 1.0f);
    EXPECT_LT(feature_test::maxReprojectionGap(truth, d.model, feature_test::boxCorners(box.size)), 2.0f);
}

// Host frames of a textured box, one pose per frame; keyframe edge data from the edges library. Both
// kinds of frame data are computed once, as a caller's cache would.
class BoxClip final : public DetectionClient {
public:
    static constexpr int W = 240;
    static constexpr int H = 180;

    explicit BoxClip(glm::vec3 boxSize = glm::vec3(1.6f, 1.2f, 0.9f), int width = W, int height = H,
                     synth::RenderSettings settings = {})
        : size(boxSize),
          width(width),
          height(height),
          m_renderer(geo, synth::makeTexture(512, 384, 5, 12), width, height, settings) {
        utils::NoProgressCallback progress;
        mesh = edges::createMesh(geo, rg::FaceIdSet(), progress);
    }

    cn::scene::Mvp mvpAt(const glm::vec3& angles, const glm::vec3& t) const { return mvpOf(math::toMat4(angles, t)); }
    cn::scene::Mvp mvpOf(const glm::mat4& model) const { return feature_test::cameraAt(width, height, 4.0f, model); }
    void addFrame(double frame, const cn::scene::Mvp& mvp) {
        m_poses[frame] = mvp;
        m_frames[frame] = synth::toHostFrame(m_renderer.render(mvp));
    }

    cv::Mat_<cv::Vec<float, 3> > loadImageAt(double frame) override { return m_frames.at(frame); }
    cv::Mat_<unsigned char> loadIgnorableMaskAt(double) override { return {}; }
    edges::KeyFrameData loadFrameEdgeDataAt(double frame) override {
        auto it = m_edgeData.find(frame);
        if (it == m_edgeData.end()) {
            cv::Mat_<float> grey;
            cv::cvtColor(m_frames.at(frame), grey, cv::COLOR_RGB2GRAY);
            it = m_edgeData
                     .emplace(frame,
                              edges::buildKeyFrameData(grey, {}, *mesh, geo, rg::FaceIdSet(), m_poses.at(frame), 2.0))
                     .first;
        }
        return it->second;
    }
    FrameDetectionData loadFrameDetectionDataAt(double frame) override {
        auto it = m_detectionData.find(frame);
        if (it == m_detectionData.end()) {
            it = m_detectionData.emplace(frame, DetectionClient::loadFrameDetectionDataAt(frame)).first;
        }
        return it->second;
    }
    void showWarning(const std::string& message) const override { ADD_FAILURE() << message; }

    const glm::vec3 size;
    const int width;
    const int height;
    const rg::Geo geo = synth::makeBoxGeo(size);
    std::shared_ptr<edges::detail::Mesh> mesh;

private:
    synth::Renderer m_renderer;
    std::map<double, cn::scene::Mvp> m_poses;
    std::map<double, cv::Mat_<cv::Vec3f> > m_frames;
    std::map<double, edges::KeyFrameData> m_edgeData;
    std::map<double, FrameDetectionData> m_detectionData;
};

// The refinement of the tests below: its own stop rules, with at most 200 hops in place of at most
// three seconds and no least number in place of its least 0.2 seconds, from a seeded engine: the refined
// pose does not depend on how fast or how loaded the machine is.
const detail::EdgesLibraryAdjustment BUDGETED_REFINEMENT(edges::detail::HopLimits{0, 200});

// Answers stop to every report past `stopAfter`.
class StoppingProgress final : public utils::ProgressCallback {
public:
    explicit StoppingProgress(double stopAfter) : m_stopAfter(stopAfter) {}
    bool setProgressAndCheckAbort(double p) override {
        reports.push_back(p);
        return p > m_stopAfter;
    }
    std::vector<double> reports;

private:
    double m_stopAfter;
};

// Detection from two keyframes, then the real edge refinement: the box ends where it is, and a stop
// asked during the refinement only shortens it.
TEST(DetectAndAdjustEndToEnd, TexturedBoxDetectedAndRefined) {
    BoxClip clip;
    ASSERT_TRUE(clip.mesh);
    const PosedKeyFrames keyFrames{{0.0, clip.mvpAt(glm::vec3(0.35f, 0.45f, 0.0f), glm::vec3(0.0f))},
                                   {10.0, clip.mvpAt(glm::vec3(0.3f, -0.5f, 0.1f), glm::vec3(0.1f, 0.0f, 0.0f))}};
    for (const auto& k : keyFrames) clip.addFrame(k.first, k.second);
    const cn::scene::Mvp truth = clip.mvpAt(glm::vec3(0.4f, 0.1f, 0.05f), glm::vec3(-0.15f, 0.1f, -0.3f));
    clip.addFrame(5.0, truth);
    cn::scene::Mvp current = truth;
    current.model = math::toMat4(glm::vec3(0.2f, 0.0f, 0.0f), glm::vec3(0.3f, 0.0f, 0.0f));  // well off
    const math::AABBox<int> imageBox{0, 0, BoxClip::W, BoxClip::H};
    const std::pair<glm::vec3, glm::vec3> geoBox{-0.5f * clip.size, 0.5f * clip.size};
    const std::vector<glm::vec3> corners = feature_test::boxCorners(clip.size);
    ASSERT_GT(feature_test::maxReprojectionGap(truth, current.model, corners), 20.0f);

    struct Case {
        const char* name;
        double stopAfter;
    };
    const Case cases[] = {{"run to the end", 2.0}, {"stopped in the refinement", 0.5}};
    for (const Case& c : cases) {
        StoppingProgress progress(c.stopAfter);
        const DetectionResult r =
            detail::detectAndAdjustPosition(clip, progress, 5.0, imageBox, current, clip.geo, rg::FaceIdSet(),
                                            *clip.mesh, geoBox, keyFrames, {}, {}, BUDGETED_REFINEMENT);
        ASSERT_TRUE(r.success) << c.name;
        EXPECT_GE(r.pointPairs.size(), 10u) << c.name;
        EXPECT_LT(feature_test::maxReprojectionGap(truth, r.modelMatrix, corners), 2.0f) << c.name;
        ASSERT_TRUE(r.edgeResponses) << c.name;
        EXPECT_FALSE(r.edgeResponses->contourResponses.empty()) << c.name;
        EXPECT_FALSE(r.edgeResponses->keyFrameResponses.empty()) << c.name;
        ASSERT_FALSE(progress.reports.empty());
        // A stop seen keeps the driver from reporting the end.
        EXPECT_EQ(progress.reports.back() == 1.0, c.stopAfter > 1.0) << c.name;
    }
}

// The mean distance between where two model matrices put the points in the image.
float meanReprojectionGap(const cn::scene::Mvp& mvp, const glm::mat4& other, const std::vector<glm::vec3>& points) {
    cn::scene::Mvp moved = mvp;
    moved.model = other;
    float sum = 0.0f;
    for (const glm::vec3& p : points)
        sum += glm::length(feature_test::project(mvp, p) - feature_test::project(moved, p));
    return sum / static_cast<float>(points.size());
}

// A flat card seen at a keyframe and again after a known turn within its own plane, in front of a still,
// textured backdrop: key points are bound where the host camera sees them and the final pose weighs
// each pair by how precisely its key points are placed, so the detected pose puts the card where it is,
// however far it turned. A key point bound half a pixel off would move the card by about half a pixel
// times |turn - identity|, some 1.4 px after the half turn. The backdrop matters: on a flat background
// that fills most of the frame, the equalisation before the detector leaves the card a fifth of the
// grey range and its key points stray by half a pixel. The frames average each pixel over its area, as
// a camera does: a silhouette sampled at pixel centres alone is a staircase whose steps pull the edge
// refinement up to a tenth of a pixel off the true pose. The refinement's coarse stage, bounded in time
// for users, runs a fixed number of hops here: on the clock its pose spread by a few hundredths of a
// pixel from run to run and landed a tenth of a pixel off after the half turn on a loaded machine.
TEST(DetectAndAdjustEndToEnd, CardTurnedInItsPlaneLandsWhereItIs) {
    constexpr int CARD_W = 640;
    constexpr int CARD_H = 480;
    const glm::vec3 cardSize(2.0f, 1.4f, 0.02f);
    std::vector<glm::vec3> face;  // a grid over the card's front face
    for (int i = 0; i <= 4; ++i)
        for (int j = 0; j <= 4; ++j)
            face.emplace_back(cardSize.x * (0.25f * float(i) - 0.5f), cardSize.y * (0.25f * float(j) - 0.5f),
                              0.5f * cardSize.z);
    synth::RenderSettings settings;
    settings.backdrop = synth::makeTexture(CARD_W, CARD_H, 77, 0);
    settings.supersample = 4;
    const glm::mat4 keyPose = math::toMat4(glm::vec3(0.2f, -0.25f, 0.0f), glm::vec3(0.0f));
    BoxClip clip(cardSize, CARD_W, CARD_H, settings);
    ASSERT_TRUE(clip.mesh);
    const PosedKeyFrames keyFrames{{0.0, clip.mvpOf(keyPose)}};
    clip.addFrame(0.0, keyFrames[0].second);
    const math::AABBox<int> imageBox{0, 0, clip.width, clip.height};
    const std::pair<glm::vec3, glm::vec3> geoBox{-0.5f * cardSize, 0.5f * cardSize};
    double frame = 5.0;
    for (const float degrees : {20.0f, 170.0f}) {
        // The card's normal is its own z axis: the turn keeps it in its plane.
        const glm::mat4 motion = glm::translate(glm::mat4(1.0f), glm::vec3(0.12f, -0.08f, 0.0f)) *
                                 glm::rotate(glm::mat4(1.0f), glm::radians(degrees), glm::vec3(0.0f, 0.0f, 1.0f));
        const cn::scene::Mvp truth = clip.mvpOf(keyPose * motion);
        frame += 1.0;
        clip.addFrame(frame, truth);
        cn::scene::Mvp start = truth;
        start.model = keyPose;  // where the card was, not where it is

        utils::NoProgressCallback progress;
        const DetectionResult detected = detectPosition(clip, progress, frame, imageBox, start, clip.geo,
                                                        rg::FaceIdSet(), geoBox, keyFrames, {}, {});
        ASSERT_TRUE(detected.success) << degrees;
        EXPECT_LT(meanReprojectionGap(truth, detected.modelMatrix, face), 0.1f) << degrees << " degrees, detected";

        const DetectionResult refined =
            detail::detectAndAdjustPosition(clip, progress, frame, imageBox, start, clip.geo, rg::FaceIdSet(),
                                            *clip.mesh, geoBox, keyFrames, {}, {}, BUDGETED_REFINEMENT);
        ASSERT_TRUE(refined.success) << degrees;
        EXPECT_LT(meanReprojectionGap(truth, refined.modelMatrix, face), 0.1f) << degrees << " degrees, refined";
    }
}

}  // namespace
}  // namespace features
