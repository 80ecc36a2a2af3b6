#include <gtest/gtest.h>

#include "features/detection.h"
#include "features/feature_calculator.h"
#include "math/geometry.h"
#include "support/textured_scene.h"
#include "synth/box_mesh.h"
#include "synth/renderer.h"
#include "synth/texture.h"

namespace features {
namespace {

// A textured box rendered at two keyframe poses and at a new pose: detection from real AKAZE features
// puts the box where it is, within a pixel.
TEST(DetectPositionEndToEnd, TexturedBoxFromTwoKeyFrames) {
    constexpr int W = 400;
    constexpr int H = 300;
    const glm::vec3 size(1.6f, 1.2f, 0.9f);
    const rg::Geo geo = synth::makeBoxGeo(size);
    synth::Renderer renderer(geo, synth::makeTexture(768, 512, 5, 12), W, H);

    const auto mvpAt = [&](const glm::vec3& angles, const glm::vec3& t) {
        return feature_test::cameraAt(W, H, 4.0f, math::toMat4(angles, t));
    };
    const auto dataOf = [&](const cn::scene::Mvp& mvp) {
        return details::toFrameData(computeKeyFrameData(feature_test::toHostFrame(renderer.render(mvp)), {}));
    };
    const std::vector<cn::scene::Mvp> keyViews{mvpAt(glm::vec3(0.35f, 0.45f, 0.0f), glm::vec3(0.0f)),
                                               mvpAt(glm::vec3(0.3f, -0.5f, 0.1f), glm::vec3(0.1f, 0.0f, 0.0f))};
    std::vector<details::KeyFrameInfo> keyFrames;
    for (std::size_t k = 0; k < keyViews.size(); ++k) {
        keyFrames.push_back({static_cast<double>(k * 10), keyViews[k], dataOf(keyViews[k])});
    }
    const cn::scene::Mvp truth = mvpAt(glm::vec3(0.4f, 0.1f, 0.05f), glm::vec3(-0.15f, 0.1f, -0.3f));
    const details::FrameData current = dataOf(truth);

    cn::scene::Mvp start = truth;
    start.model = glm::mat4(1.0f);  // the detector needs no initial pose
    const details::PositionDetection d =
        details::detectPositionImpl(start, geo, rg::FaceIdSet(), current, W, H, keyFrames, {}, {});
    ASSERT_TRUE(d.found);
    EXPECT_GE(d.inliers.size(), 20u);
    // Every matched surface point lands within a pixel; the corners, some hidden and all beyond the
    // matched points, within two.
    std::vector<glm::vec3> matched;
    for (const cn::pnp::PointPair& p : d.inliers) matched.push_back(p.m_objectPoint);
    EXPECT_LT(feature_test::maxReprojectionGap(truth, d.model, matched), 1.0f);
    EXPECT_LT(feature_test::maxReprojectionGap(truth, d.model, feature_test::boxCorners(size)), 2.0f);
}

}  // namespace
}  // namespace features
