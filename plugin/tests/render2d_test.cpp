// The viewer component inside a node: its knob groups, the camera and model warnings in the node's
// warning panel, the bone-colour knob's visibility and the drawing suppression.

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "DDImage/Knob.h"
#include "DDImage/Op.h"
#include "gl_matrix.h"
#include "hostsim/session.h"
#include "probe/render_probe.h"

namespace {

// Maps a camera-space point to pixels of the probe's 640 x 480 image. The perspective gives clip
// coordinates, and the translation adds 320·w and 240·w, so dividing by w turns NDC −1..1 into
// 0..640 across and 0..480 up. A point on the view axis lands on (320, 240).
glm::mat4 projectionToPixels(float nearPlane, float farPlane) {
    return glm::translate(glm::mat4(1.0f), glm::vec3(320, 240, 0)) *
           glm::scale(glm::mat4(1.0f), glm::vec3(320, 240, 1)) *
           glm::perspective(glm::radians(50.0f), 640.0f / 480.0f, nearPlane, farPlane);
}

// Every test gets its own session with the probe plugin loaded and one CnRenderProbe node, and the
// ASSERT in SetUp stops the test when the node can't be created.
class Render2dSession : public ::testing::Test {
protected:
    void SetUp() override {
        s.loadPlugin(ZP_CN_PROBE_PATH);
        node = s.createNode("CnRenderProbe");
        ASSERT_NE(node, nullptr);
    }
    // The reference dynamic_cast throws std::bad_cast instead of returning null if the node's op
    // is not a RenderProbeI.
    cnprobe::RenderProbeI& probe() { return dynamic_cast<cnprobe::RenderProbeI&>(*s.op(node)); }
    DD::Image::Knob* knob(const char* name) { return s.knob(node, name); }
    std::string warnings() {
        std::string keys;
        // Joins the warning keys with single spaces in the probe's order. An empty list gives "",
        // and the expected strings below must list their keys in that same order.
        for (const auto& k : probe().warningKeys()) keys += (keys.empty() ? "" : " ") + k;
        return keys;
    }

    hostsim::Session s;
    DD::Image::Node* node = nullptr;
};

TEST_F(Render2dSession, KnobGroupsWithTheirDefaultsRangesAndFlags) {
    struct Case {
        const char* name;
        double value;
        unsigned long long flags;
    };
    // Each knob's flags are checked as a mask: the knob passes if it has all the listed bits,
    // whatever other bits it carries.
    const Case cases[] = {
        {"lit_wireframe", 1, 0x4100},     {"adaptive_opacity", 1, 0x6100},   {"back_face_culling", 1, 0x4100},
        {"draw_bone_weights", 1, 0x6100}, {"enable_motion_blur", 0, 0x6100}, {"samples", 8, 0x4112},
        {"shutter", 0.5, 0x4112},         {"shutter_offset", 0, 0x4000},     {"shutter_custom_offset", 0, 0x4112},
        {"center_view", 0, 0x4100},
    };
    for (const Case& c : cases) {
        DD::Image::Knob* k = knob(c.name);
        ASSERT_NE(k, nullptr) << c.name;
        EXPECT_DOUBLE_EQ(k->get_value(), c.value) << c.name;
        EXPECT_EQ(k->flags() & c.flags, c.flags) << c.name;
    }
    EXPECT_EQ(knob("textured_wireframe"), nullptr) << "no texture, no textured wireframe";
    EXPECT_DOUBLE_EQ(knob("samples")->rangeMin(), 1);
    EXPECT_DOUBLE_EQ(knob("samples")->rangeMax(), 16);
    EXPECT_DOUBLE_EQ(knob("shutter_custom_offset")->rangeMin(), -1);
    // Colour knobs are read by component index rather than as a whole value.
    EXPECT_DOUBLE_EQ(knob("wireframe_color")->get_value(1), 1);
    EXPECT_DOUBLE_EQ(knob("wireframe_color")->get_value(3), 0.5);
    EXPECT_DOUBLE_EQ(knob("bone_weights_color")->get_value(2), 1);
    EXPECT_EQ(knob("center_view")->tooltip(), "Pan viewer so the geometry is in the middle while playing.");
    EXPECT_EQ(knob("shutter_custom_offset")->tooltip(),
              "Specify custom shutter offset (used only if shutter offset set to 'custom').");
}

TEST_F(Render2dSession, CameraAndModelWarningsInThePanel) {
    const glm::mat4 inFront = glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, -10));
    struct Case {
        const char* what;
        float box;
        glm::mat4 model;
        float nearPlane;
        const char* expected;
    };
    // The cases run in order on one node, so each one starts from the state the previous one left.
    // The near limit falls between 0.0005 (warned) and 0.001 (not warned). A box at z = +10 sits
    // behind a camera looking down −z. The last case, with an empty box, expects the previous
    // case's warnings to stay.
    const Case cases[] = {
        {"a good camera", 2, inFront, 0.1f, ""},
        {"near 0.0005", 2, inFront, 0.0005f, "RENDER_WARNING_ZERO_NEAR"},
        {"near 0.001", 2, inFront, 0.001f, ""},
        {"behind the camera", 2, glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, 10)), 0.1f,
         "RENDER_WARNING_NEAR RENDER_WARNING_Z_FIGHTING"},
        {"an empty geometry keeps what was shown", 0, inFront, 0.1f, "RENDER_WARNING_NEAR RENDER_WARNING_Z_FIGHTING"},
    };
    for (const Case& c : cases) {
        s.act([&] {
            probe().setBox(c.box);
            probe().setModel(array16(c.model));
            probe().setCamera(array16(glm::mat4(1.0f)), array16(projectionToPixels(c.nearPlane, 100.0f)));
            probe().processRenderWarnings();
        });
        EXPECT_EQ(warnings(), c.expected) << c.what;
    }
}

TEST_F(Render2dSession, BoundingBoxOfThePosedGeometry) {
    s.act([&] { probe().setBox(0); });
    const auto empty = probe().boundingBox();
    // An empty box comes back inverted, with index 0 above index 3, not as a zero-size box at the
    // origin.
    EXPECT_GT(empty[0], empty[3]);
    s.act([&] { probe().setBox(4); });
    const auto box = probe().boundingBox();
    // With no model set, a box of size 4 spans −2..2; its limits are read here at indices 0 and 5.
    EXPECT_FLOAT_EQ(box[0], -2.0f);
    EXPECT_FLOAT_EQ(box[5], 2.0f);
}

TEST_F(Render2dSession, BoneColourKnobOnlyWithBonesAndTwoColours) {
    // Argument 0 hides both bone knobs, and 2 shows the mode knob. The colour knob appears only
    // for mode 0 (two colours), not for the default 1 (depth rainbow) or for 3.
    EXPECT_TRUE(s.act([&] { probe().sceneChanged(0); }));
    EXPECT_FALSE(knob("draw_bone_weights")->isVisible());
    EXPECT_FALSE(knob("bone_weights_color")->isVisible());
    s.act([&] { probe().sceneChanged(2); });
    EXPECT_TRUE(knob("draw_bone_weights")->isVisible());
    EXPECT_FALSE(knob("bone_weights_color")->isVisible()) << "depth rainbow uses no painting colour";
    s.setKnob(node, "draw_bone_weights", 0.0);
    EXPECT_TRUE(knob("bone_weights_color")->isVisible());
    s.setKnob(node, "draw_bone_weights", 3.0);
    EXPECT_FALSE(knob("bone_weights_color")->isVisible());
}

}  // namespace
