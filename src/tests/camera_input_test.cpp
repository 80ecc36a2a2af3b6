#include "src/cn/camera_input.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <map>

#include "DDImage/CameraOp.h"
#include "DDImage/Format.h"
#include "DDImage/OutputContext.h"
#include "hostsim/session.h"
#include "src/cn/undo.h"

namespace {

using namespace DD::Image;

// The test sets camera, context, format and keys directly. The key methods read and write the keys
// map, so globalTransformationAt throws for a time with no key.
class FakeNode : public CameraInputI {
public:
    Op* cameraInput() const override { return camera; }
    const OutputContext& uiContext() const override { return context; }
    std::vector<double> globalTransformationKeyFrames() const override {
        std::vector<double> frames;
        for (const auto& key : keys) frames.push_back(key.first);
        return frames;
    }
    void setGlobalTransformationAt(double t, const glm::vec3& r, const glm::vec3& tr, cn::Undo&) override {
        keys[t] = {r, tr};
    }
    std::pair<glm::vec3, glm::vec3> globalTransformationAt(double t) const override { return keys.at(t); }
    const Format& imageFormat() const override { return format; }

    Op* camera = nullptr;
    OutputContext context{1};
    std::map<double, std::pair<glm::vec3, glm::vec3>> keys;
    Format format{320, 240};
};

// Pixel of a world point through a view-projection, y up from the format's bottom.
glm::vec2 pixelOf(const glm::mat4& viewProj, const glm::vec3& p) {
    // Only divides by w, so the view-projection must already yield pixels.
    const glm::vec4 h = viewProj * glm::vec4(p, 1);
    return glm::vec2(h) / h.w;
}

TEST(CameraInput, DefaultCameraProjectsThroughItsFilmBack) {
    hostsim::Session s;
    auto node = boost::make_shared<FakeNode>();
    node->camera = CameraOp::default_camera();
    CameraInput input(node);
    EXPECT_TRUE(input.isDefaultCamera());
    // 50 mm on a 24.576 mm film back over 320 px.
    const float f = 50.0f / 24.576f * 320;
    struct Case {
        double aspect;
        float p11;
    };
    // The second case doubles pixel aspect: p[0][0] stays f while p[1][1] doubles, and the
    // reported focal length is still f.
    for (const Case& c : {Case{1, f}, Case{2, 2 * f}}) {
        SCOPED_TRACE(c.aspect);
        node->format = Format(320, 240, c.aspect);
        const glm::mat4 p = input.cameraProjMatAt(1);
        EXPECT_NEAR(p[0][0], f, 1e-3);
        EXPECT_NEAR(p[1][1], c.p11, 1e-3);
        EXPECT_NEAR(input.cameraFocalLengthAt(1), f, 1e-3);
        // With f about 651.04 px, the px-to-mm coefficient must be about 50 / 651.04 ≈ 0.0768, and
        // the mm-to-px coefficient its inverse.
        EXPECT_NEAR(input.camerafocalLengthPxToMmCoefAt(1) * f, 50, 1e-4);
        EXPECT_NEAR(input.camerafocalLengthMmToPxCoefAt(1) * 50, f, 1e-2);
    }
    node->format = Format(320, 240);
    const glm::mat4 inverseView = input.cameraInverseViewMatAt(1);
    // The default camera sits at the origin with no rotation, so its inverse view is the identity.
    EXPECT_EQ(inverseView, glm::mat4(1.0f));
    // A point straight ahead lands on the format's centre; one to the side moves by f x / depth.
    const glm::vec2 centre = pixelOf(input.cameraViewProjMatAt(1), glm::vec3(0, 0, -2));
    EXPECT_NEAR(centre.x, 160, 1e-3);
    EXPECT_NEAR(centre.y, 120, 1e-3);
    const glm::vec2 side = pixelOf(input.cameraViewProjMatAt(1), glm::vec3(0.1f, 0.05f, -2));
    // Worked example: x 0.1 at depth 2 gives 160 + 651.04 × 0.05 ≈ 192.55, and y 0.05 gives 120 +
    // 16.28 ≈ 136.28.
    EXPECT_NEAR(side.x, 160 + f * 0.05f, 1e-2);
    EXPECT_NEAR(side.y, 120 + f * 0.025f, 1e-2);
}

TEST(CameraInput, ConnectedCameraPlacesAndScalesTheModel) {
    hostsim::Session s;
    Node* cam = s.createNode("Camera", {{"focal", "35"}, {"translate", "1 2 3"}});
    auto node = boost::make_shared<FakeNode>();
    node->camera = s.op(cam);
    CameraInput input(node);
    EXPECT_FALSE(input.isDefaultCamera());
    const glm::mat4 inverseView = input.cameraInverseViewMatAt(1);
    // Column 3 of the inverse view is the camera position, which is the Camera node's translate
    // (1,2,3).
    EXPECT_EQ(glm::vec3(inverseView[3]), glm::vec3(1, 2, 3));
    EXPECT_NEAR(input.camerafocalLengthPxToMmCoefAt(1) * input.cameraFocalLengthAt(1), 35, 1e-4);

    node->keys[1] = {glm::vec3(0.1f, 0.2f, 0.3f), glm::vec3(0, 0, -5)};
    node->keys[4] = {glm::vec3(0), glm::vec3(1, 1, 1)};
    const auto before = node->keys;
    cn::Undo undo;
    // A first argument of 0 must leave every key unchanged. With 1 and 2, each translation is
    // doubled and then the camera position (1,2,3) is subtracted, so the key at frame 4 goes from
    // (1,1,1) to (1,0,-1); rotations stay as they were.
    input.onScaleChangeCallback(0, 2, undo);
    EXPECT_EQ(node->keys, before);
    input.onScaleChangeCallback(1, 2, undo);
    for (const auto& key : before) {
        EXPECT_EQ(node->keys[key.first].first, key.second.first);
        EXPECT_EQ(node->keys[key.first].second, 2.0f * key.second.second - glm::vec3(1, 2, 3));
    }
}

}  // namespace
