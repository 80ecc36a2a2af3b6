// The viewer component drawing in the session's headless viewer: when it registers its callbacks,
// what the wireframe looks like, the extra passes, the centring during playback, and the GL state
// around every callback.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "DDImage/Knob.h"
#include "DDImage/Op.h"
#include "gl_matrix.h"
#include "hostsim/gl/gl_counts.h"
#include "hostsim/session.h"
#include "hostsim/viewer.h"
#include "probe/render_probe.h"

namespace {

// The viewer window is exactly half the probe's 640 x 480 image, matching the 0.5 zoom set in
// viewer().
constexpr int W = 320;
constexpr int H = 240;

class Render2dViewer : public ::testing::Test {
protected:
    void SetUp() override {
        s.loadPlugin(ZP_CN_PROBE_PATH);
        node = s.createNode("CnRenderProbe");
        ASSERT_NE(node, nullptr);
        // A 2-unit box 6 units in front of a camera at the origin; the probe's image is 640 x 480,
        // shown at half size so that the viewer shows all of it.
        projection = glm::translate(glm::mat4(1.0f), glm::vec3(320, 240, 0)) *
                     glm::scale(glm::mat4(1.0f), glm::vec3(320, 240, 1)) *
                     glm::perspective(glm::radians(50.0f), 640.0f / 480.0f, 0.1f, 100.0f);
        model = glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, -6));
        s.act([&] {
            probe().setBox(2);
            probe().setModel(array16(model));
            probe().setCamera(array16(glm::mat4(1.0f)), array16(projection));
        });
    }
    cnprobe::RenderProbeI& probe() { return dynamic_cast<cnprobe::RenderProbeI&>(*s.op(node)); }
    // Zoom 0.5 with no pan is reapplied on every call, so window() can map image pixels to window
    // pixels by halving them.
    hostsim::Viewer& viewer() {
        auto& v = s.viewer(node, hostsim::View2D, {W, H});
        v.setView2D(0.5f, 0, 0);
        return v;
    }
    // Counts the node's own draw callbacks, those with no knob attached, and expects each of them
    // to carry flags 16.
    int callbacksOfNode(hostsim::Viewer& v) {
        int n = 0;
        for (const auto& call : v.drawCalls()) {
            if (!call.knob && call.node == node) {
                EXPECT_EQ(call.flags, 16);
                ++n;
            }
        }
        return n;
    }

public:
    // Image pixels of a model point, then window pixels of the half-size view.
    glm::vec2 window(const glm::vec3& p) {
        // This is public so the free function edgeShare can call it. For example, the front-face
        // corner (1, 1, 1) sits at z = −5 in camera space, and with the 50° field of view it lands
        // near (422.9, 342.9) in the image and (211.5, 171.5) in the window.
        const glm::vec4 q = projection * model * glm::vec4(p, 1.0f);
        return glm::vec2(q) / q.w * 0.5f;
    }

protected:
    hostsim::Session s;
    DD::Image::Node* node = nullptr;
    glm::mat4 projection{1.0f};
    glm::mat4 model{1.0f};
};

TEST_F(Render2dViewer, CallbacksOnlyWithTheOpenPanelAndNoSuppression) {
    auto& v = viewer();
    s.select(node);  // the viewer asks a selected node for handles even with its panel closed
    ASSERT_TRUE(v.redraw());
    EXPECT_EQ(callbacksOfNode(v), 0) << "closed panel";
    s.openPanel(node);
    ASSERT_TRUE(v.redraw());
    // With the panel open, the node registers two callbacks per redraw. A suppression scope held
    // through holdDrawingDisabled drops both callbacks until it is released.
    EXPECT_EQ(callbacksOfNode(v), 2);
    s.act([&] { probe().holdDrawingDisabled(true); });
    ASSERT_TRUE(v.redraw());
    EXPECT_EQ(callbacksOfNode(v), 0) << "inside a suppression scope";
    s.act([&] { probe().holdDrawingDisabled(false); });
    ASSERT_TRUE(v.redraw());
    EXPECT_EQ(callbacksOfNode(v), 2);
}

TEST_F(Render2dViewer, VisibleFrontEdgesAreGreenAndTheStateIsKept) {
    s.openPanel(node);
    auto& v = viewer();
    ASSERT_TRUE(v.redraw());
    const auto image = v.readPixels();
    // A sample counts as green if any pixel in the 3 x 3 block around it has green above 40 and at
    // least 20 above both red and blue. A null pixel from image.at counts as a miss.
    const auto green = [&](glm::vec2 at) {
        for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) {
                const std::uint8_t* p =
                    image.at(static_cast<int>(std::floor(at.x)) + dx, static_cast<int>(std::floor(at.y)) + dy);
                if (p && p[1] > 40 && p[1] > p[0] + 20 && p[1] > p[2] + 20) return true;
            }
        }
        return false;
    };
    // The front face's four edges, seen straight on.
    const glm::vec3 corners[4] = {{-1, -1, 1}, {1, -1, 1}, {1, 1, 1}, {-1, 1, 1}};
    int samples = 0, hits = 0;
    // Samples i = 1..19 on each edge skip the corners, where edges meet. That gives 76 samples,
    // and at least 68 of them must hit.
    for (int e = 0; e < 4; ++e) {
        for (int i = 1; i < 20; ++i) {
            ++samples;
            hits += green(window(glm::mix(corners[e], corners[(e + 1) % 4], i / 20.0f))) ? 1 : 0;
        }
    }
    EXPECT_GE(hits, samples * 9 / 10);
    // Each GL state issue the viewer recorded fails the test and reports where it happened.
    for (const auto& issue : v.stateIssues()) ADD_FAILURE() << issue.where << ": " << issue.what;
    EXPECT_EQ(probe().extraPassesRun(), 1) << "extra passes run in the line pass only";
}

// The share of the front face's edge samples whose pixel within 1 px passes the colour test.
double edgeShare(Render2dViewer& t, hostsim::Viewer& v, bool (*colour)(const std::uint8_t*)) {
    // Uses the same sampling as the green test, but the colour test is passed in and the 3 x 3
    // search stops at the first hit.
    const auto image = v.readPixels();
    const glm::vec3 corners[4] = {{-1, -1, 1}, {1, -1, 1}, {1, 1, 1}, {-1, 1, 1}};
    int samples = 0, hits = 0;
    for (int e = 0; e < 4; ++e) {
        for (int i = 1; i < 20; ++i) {
            const glm::vec2 at = t.window(glm::mix(corners[e], corners[(e + 1) % 4], i / 20.0f));
            bool hit = false;
            for (int dy = -1; dy <= 1 && !hit; ++dy) {
                for (int dx = -1; dx <= 1 && !hit; ++dx) {
                    const std::uint8_t* p =
                        image.at(static_cast<int>(std::floor(at.x)) + dx, static_cast<int>(std::floor(at.y)) + dy);
                    hit = p && colour(p);
                }
            }
            ++samples;
            hits += hit ? 1 : 0;
        }
    }
    return double(hits) / samples;
}

TEST_F(Render2dViewer, BoneColoursFollowTheModeAndThePaintingColour) {
    s.openPanel(node);
    s.act([&] { probe().setBones(true); });
    // Lighting and adaptive opacity are turned off so that the drawn pixels keep the plain colours
    // the thresholds below look for.
    s.setKnob(node, "lit_wireframe", 0.0);
    s.setKnob(node, "adaptive_opacity", 0.0);
    s.setKnob(node, "draw_bone_weights", 0.0);  // two colors: the root bone (depth 1, odd) gets the painting colour
    auto& v = viewer();
    const auto magenta = [](const std::uint8_t* p) { return p[0] > 40 && p[2] > 40 && p[1] + 20 < p[0]; };
    const auto blue = [](const std::uint8_t* p) { return p[2] > 40 && p[0] + 20 < p[2] && p[1] + 20 < p[2]; };
    const auto green = [](const std::uint8_t* p) { return p[1] > 40 && p[0] + 20 < p[1] && p[2] + 20 < p[1]; };
    ASSERT_TRUE(v.redraw());
    // The default painting colour gives magenta. Zeroing its red component leaves blue, which only
    // shows if the lists are rebuilt with the new colour.
    EXPECT_GE(edgeShare(*this, v, magenta), 0.9);
    s.setKnob(node, "bone_weights_color.r", 0.0);
    ASSERT_TRUE(v.redraw());
    EXPECT_GE(edgeShare(*this, v, blue), 0.9) << "a new painting colour rebuilds the lists";
    // Mode 3 switches bone colouring off, and the edges go back to the green wireframe colour.
    s.setKnob(node, "draw_bone_weights", 3.0);
    ASSERT_TRUE(v.redraw());
    EXPECT_GE(edgeShare(*this, v, green), 0.9) << "disabled: the wireframe colour";
}

TEST_F(Render2dViewer, ListsBuiltOnceAndMotionBlurCopiesCounted) {
    // Without an active GL call counter every count below would be meaningless, so the test stops
    // here.
    ASSERT_TRUE(hostsim::GlCallCounter::active());
    using Counter = hostsim::GlCallCounter;
    s.openPanel(node);
    auto& v = viewer();
    Counter::reset();
    ASSERT_TRUE(v.redraw());
    EXPECT_EQ(Counter::count("glNewList"), 1);
    EXPECT_EQ(Counter::count("glCallList"), 2) << "depth pre-pass and wireframe";
    Counter::reset();
    ASSERT_TRUE(v.redraw());
    EXPECT_EQ(Counter::count("glNewList"), 0) << "an unchanged model replays its list";

    // Motion blur stays on through all the cases. The knobs are set before the reset, so only the
    // redraw's GL calls are counted.
    s.setKnob(node, "enable_motion_blur", 1.0);
    struct Case {
        double samples, shutter, mode, custom;
        long copies;
    };
    // No copies are drawn with one sample, or with a shutter of 0 or 0.001 in modes 0 and 1.
    // Otherwise there is one copy per sample, so 8 samples with shutter 2 expect 3 + 8 = 11 list
    // calls.
    const Case cases[] = {{1, 0.5, 0, 0, 0}, {8, 0, 0, 0, 0},   {8, 0.001, 0, 0, 0}, {8, 0.001, 1, 0, 0},
                          {8, 2, 0, 0, 8},   {8, 0.5, 3, 1, 8}, {8, 0.5, 3, -1, 8},  {5, 0.5, 2, 0, 5}};
    for (const Case& c : cases) {
        s.setKnob(node, "samples", c.samples);
        s.setKnob(node, "shutter", c.shutter);
        s.setKnob(node, "shutter_offset", c.mode);
        s.setKnob(node, "shutter_custom_offset", c.custom);
        Counter::reset();
        ASSERT_TRUE(v.redraw());
        // The stencil mask is one more list call when copies are drawn.
        EXPECT_EQ(Counter::count("glCallList"), c.copies == 0 ? 2 : 3 + c.copies)
            << "samples " << c.samples << " shutter " << c.shutter << " mode " << c.mode << " offset " << c.custom;
        EXPECT_EQ(Counter::count("glNewList"), 0) << "the options are not part of the lists";
    }
    // State issues are checked again once the motion-blur redraws are done.
    for (const auto& issue : v.stateIssues()) ADD_FAILURE() << issue.where << ": " << issue.what;
}

TEST_F(Render2dViewer, WarningsComeWithTheRedraw) {
    s.openPanel(node);
    s.act([&] {
        // The near plane of 0.0005 is under the warning limit. No processRenderWarnings call is
        // made, so the single warning must come from the redraw itself.
        probe().setCamera(array16(glm::mat4(1.0f)),
                          array16(glm::translate(glm::mat4(1.0f), glm::vec3(320, 240, 0)) *
                                  glm::scale(glm::mat4(1.0f), glm::vec3(320, 240, 1)) *
                                  glm::perspective(glm::radians(50.0f), 640.0f / 480.0f, 0.0005f, 100.0f)));
    });
    ASSERT_TRUE(viewer().redraw());
    ASSERT_EQ(probe().warningKeys().size(), 1u);
    EXPECT_EQ(probe().warningKeys()[0], "RENDER_WARNING_ZERO_NEAR");
}

TEST_F(Render2dViewer, CentresTheGeometryWhilePlaying) {
    s.openPanel(node);
    auto& v = viewer();
    ASSERT_TRUE(v.redraw());
    // Each check follows a fresh redraw. A request appears only with center_view on and the viewer
    // playing.
    EXPECT_FALSE(v.takeCentringRequest().has_value()) << "centring is off by default";
    s.setKnob(node, "center_view", 1.0);
    ASSERT_TRUE(v.redraw());
    EXPECT_FALSE(v.takeCentringRequest().has_value()) << "not playing";
    v.setPlaying(true);
    ASSERT_TRUE(v.redraw());
    const auto request = v.takeCentringRequest();
    ASSERT_TRUE(request.has_value());
    // The box's centre lies on the view axis, so it maps to the image centre (320, 240). The
    // request is in image pixels, not window pixels.
    EXPECT_NEAR(request->x, 320.0f, 1e-3f);
    EXPECT_NEAR(request->y, 240.0f, 1e-3f);
}

}  // namespace
