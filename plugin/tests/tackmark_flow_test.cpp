// The pin node as a user works with it: a plate of a textured box at a known pose, the box's
// geometry and the camera connected; "center geo", then pins dragged in the viewer onto the plate.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include <assimp/scene.h>
#include "DDImage/GeometryList.h"
#include "DDImage/Knob.h"
#include "DDImage/Op.h"
#include "hostsim/session.h"
#include "hostsim/viewer.h"

#include "box_plate_fixture.h"
#include "support/scene_fixture.h"

namespace {

using DD::Image::Node;
using DD::Image::Vector2;
using namespace box_plate;

// The plate's box is 1.6 x 1.2 x 0.9 at this pose (T * Rz * Ry * Rx, degrees), seen by a camera at
// the origin looking along -z.
class TackmarkFlow : public BoxPlateSession {
protected:
    TackmarkFlow() : BoxPlateSession(1, 10) {}
    void SetUp() override {
        tm = build("Tackmark", {{"translate", "0.1 -0.2 -6"}, {"rotate", "15 30 5"}});
        ASSERT_NE(tm, nullptr);
        truth = glm::translate(glm::mat4(1.0f), glm::vec3(0.1f, -0.2f, -6.0f)) *
                glm::rotate(glm::mat4(1.0f), glm::radians(5.0f), glm::vec3(0, 0, 1)) *
                glm::rotate(glm::mat4(1.0f), glm::radians(30.0f), glm::vec3(0, 1, 0)) *
                glm::rotate(glm::mat4(1.0f), glm::radians(15.0f), glm::vec3(1, 0, 0));
    }

    glm::mat4 nodeModel() { return cn::toGlm(s.geometryAt(tm, 1)[0].matrix); }
    double focalMm() { return s.knob(tm, "focal_length")->get_value_at(1); }
    hostsim::Viewer& viewer() { return viewerOf(tm); }
    // Presses the model point where the node shows it and drags it in steps to where the plate has it.
    void dragOnto(hostsim::Viewer& v, const glm::vec3& q, float focal = FOCAL_PX) {
        dragPin(v, pixel(nodeModel(), q, focal), pixel(truth, q));
    }
    double worstError(const std::vector<glm::vec3>& points, float focal = FOCAL_PX) {
        double worst = 0;
        const glm::mat4 model = nodeModel();
        for (const glm::vec3& q : points) {
            const Vector2 a = pixel(model, q, focal), b = pixel(truth, q);
            worst = std::max(worst, std::hypot(double(a.x) - b.x, double(a.y) - b.y));
        }
        return worst;
    }

    Node* tm = nullptr;
    glm::mat4 truth{1.0f};
    // Two points on the side face the camera sees, and corners.
    const std::vector<glm::vec3> side = {{-0.8f, -0.3f, -0.25f}, {-0.8f, 0.35f, 0.2f}};
    const std::vector<glm::vec3> corners = {{-0.8f, -0.6f, 0.45f}, {0.8f, -0.6f, 0.45f},   {0.8f, 0.6f, 0.45f},
                                            {-0.8f, 0.6f, 0.45f},  {-0.8f, -0.6f, -0.45f}, {-0.8f, 0.6f, -0.45f}};
};

TEST_F(TackmarkFlow, FourPinsDraggedOntoThePlateRecoverThePose) {
    ASSERT_TRUE(s.press(tm, "center_geo"));
    EXPECT_EQ(s.knobText(tm, "keyframes"), "1");
    const std::size_t steps = s.undoSteps();
    ASSERT_TRUE(s.press(tm, "center_geo"));
    EXPECT_EQ(s.undoSteps(), steps) << "the second press finds the object centred";

    auto& v = viewer();
    for (const glm::vec3& q : front) dragOnto(v, q);
    EXPECT_LT(worstError(front), 0.01);
    EXPECT_LT(worstError(corners), 0.05);
    EXPECT_EQ(s.undoSteps(), steps + front.size()) << "each gesture is one undo step";

    // The output carries the input's points and the solved pose as its matrix.
    const DD::Image::GeometryList out = s.geometryAt(tm, 1);
    ASSERT_EQ(out.objects(), 1u);
    EXPECT_EQ(out[0].point_list()->size(), 8u);

    const std::string text = s.saveScript();
    const std::vector<float> geometry = flatten(s.geometryAt(tm, 1));
    s.loadScript(text);
    tm = nullptr;
    for (Node* n : s.nodes())
        if (std::string(s.op(n)->Class()) == "Tackmark") tm = n;
    ASSERT_NE(tm, nullptr);
    EXPECT_EQ(s.saveScript(), text);
    EXPECT_EQ(flatten(s.geometryAt(tm, 1)), geometry);
}

TEST_F(TackmarkFlow, OneUndoTakesBackAWholeDrag) {
    ASSERT_TRUE(s.press(tm, "center_geo"));
    auto& v = viewer();
    dragOnto(v, front[0]);
    dragOnto(v, front[1]);
    const std::string before = s.saveNode(tm);
    const glm::mat4 model = nodeModel();
    dragOnto(v, front[2]);
    EXPECT_NE(nodeModel(), model);
    ASSERT_TRUE(s.undo());
    EXPECT_EQ(s.saveNode(tm), before);
    EXPECT_EQ(nodeModel(), model);
}

TEST_F(TackmarkFlow, SixPinsEstimateAFocalLengthSetTwentyPercentOff) {
    ASSERT_TRUE(s.setKnob(tm, "focal_length_mode", 1));
    ASSERT_TRUE(s.setKnob(tm, "focal_length", 30.72 * 1.2));
    EXPECT_TRUE(s.knob(tm, "estimate_focal_length")->isEnabled());
    ASSERT_TRUE(s.press(tm, "center_geo"));
    ASSERT_TRUE(s.setKnob(tm, "estimate_focal_length", 1));
    auto& v = viewer();
    std::vector<glm::vec3> pins = front;
    pins.insert(pins.end(), side.begin(), side.end());
    for (const glm::vec3& q : pins) {
        const float focal = static_cast<float>(focalMm() / 30.72 * FOCAL_PX);
        dragOnto(v, q, focal);
    }
    EXPECT_NEAR(focalMm(), 30.72, 30.72 * 0.005);
    EXPECT_LT(worstError(pins, static_cast<float>(focalMm() / 30.72 * FOCAL_PX)), 0.05);

    // Back to the camera's focal length: estimation is greyed out and off.
    ASSERT_TRUE(s.setKnob(tm, "focal_length_mode", 0));
    EXPECT_FALSE(s.knob(tm, "estimate_focal_length")->isEnabled());
    EXPECT_EQ(s.knob(tm, "estimate_focal_length")->get_value(), 0);
}

TEST_F(TackmarkFlow, EstimationEndsOnAnotherFrame) {
    ASSERT_TRUE(s.setKnob(tm, "focal_length_mode", 1));
    ASSERT_TRUE(s.setKnob(tm, "estimate_focal_length", 1));
    auto& v = viewer();
    ASSERT_TRUE(v.redraw());
    EXPECT_EQ(s.knob(tm, "estimate_focal_length")->get_value(), 1);
    s.setFrame(2);
    ASSERT_TRUE(v.redraw());
    EXPECT_EQ(s.knob(tm, "estimate_focal_length")->get_value(), 0);
}

TEST_F(TackmarkFlow, NoWireframeOrPinsWhileAnotherNodeIsActive) {
    ASSERT_TRUE(s.press(tm, "center_geo"));
    auto& v = viewer();
    dragOnto(v, front[0]);
    ASSERT_TRUE(v.redraw());
    EXPECT_FALSE(v.handles().empty());
    Node* other = s.createNode("Tackmark");
    s.connect(other, 0, plate);
    s.connect(other, 2, cam);
    s.openPanel(other);
    s.select(other);
    ASSERT_TRUE(v.redraw());
    for (const auto& h : v.handles()) EXPECT_NE(h.node, tm) << "the inactive node draws no pins";
}

// The pin's pixel as the last redraw left it: red channel and alpha.
std::pair<int, int> pinPixel(hostsim::Viewer& v, Node* node) {
    for (const auto& h : v.handles()) {
        if (h.node != node || h.context != 0) continue;
        auto image = v.readPixels();
        const std::uint8_t* p =
            image.at(static_cast<int>(std::floor(h.window.x)), static_cast<int>(std::floor(h.window.y)));
        return p ? std::make_pair(int(p[0]), int(p[3])) : std::make_pair(-1, -1);
    }
    return {-1, -1};
}

TEST_F(TackmarkFlow, PinsBehindTheModelAreFaded) {
    ASSERT_TRUE(s.press(tm, "center_geo"));
    auto& v = viewer();
    dragOnto(v, front[0]);
    ASSERT_TRUE(v.redraw());
    const auto seen = pinPixel(v, tm);
    EXPECT_GT(seen.first, 230);
    EXPECT_GT(seen.second, 240) << "a pin on the visible face keeps its alpha";
    // Turned about y, the pinned face is at the back: the pin shows through at 40 % of its alpha.
    ASSERT_TRUE(s.setKnob(tm, "rotate.y", s.knob(tm, "rotate")->get_value_at(1, 1) + 180, 1));
    ASSERT_TRUE(v.redraw());
    const auto hidden = pinPixel(v, tm);
    EXPECT_NEAR(hidden.second, 0.4 * 255, 3);
    for (const auto& issue : v.stateIssues()) ADD_FAILURE() << issue.where << ": " << issue.what;
}

// "spring pins back" off keeps each pin where it was dropped; switching it on springs the frame's
// pins back onto the model at once, as one undo step.
TEST_F(TackmarkFlow, SpringingBackIsOneStep) {
    ASSERT_TRUE(s.press(tm, "center_geo"));
    ASSERT_TRUE(s.setKnob(tm, "spring_pins_back", 0));
    auto& v = viewer();
    dragOnto(v, front[0]);
    dragOnto(v, front[1]);
    dragOnto(v, front[2]);
    const std::string dropped = s.knobText(tm, "animated_pins_storage");
    ASSERT_TRUE(s.setKnob(tm, "spring_pins_back", 1));
    EXPECT_NE(s.knobText(tm, "animated_pins_storage"), dropped);
    ASSERT_TRUE(s.undo());
    EXPECT_EQ(s.knobText(tm, "animated_pins_storage"), dropped);
}

// In custom constant mode an edit of the focal length re-solves the keyed frames so that the model
// keeps its place in the image; undoing the edit re-solves nothing.
TEST_F(TackmarkFlow, ConstantFocalEditKeepsTheImageOfKeyedFrames) {
    ASSERT_TRUE(s.setKnob(tm, "focal_length_mode", 1));
    ASSERT_TRUE(s.press(tm, "center_geo"));
    auto& v = viewer();
    for (const glm::vec3& q : front) dragOnto(v, q);
    const std::string before = s.saveNode(tm);
    const glm::mat4 model = nodeModel();
    ASSERT_TRUE(s.setKnob(tm, "focal_length", 30.72 * 1.1));
    EXPECT_NE(nodeModel(), model) << "frame 1 is keyed: it is solved again";
    double worst = 0;
    for (const glm::vec3& q : corners) {
        const Vector2 a = pixel(nodeModel(), q, FOCAL_PX * 1.1f), b = pixel(model, q);
        worst = std::max(worst, std::hypot(double(a.x) - b.x, double(a.y) - b.y));
    }
    EXPECT_LT(worst, 1.0);
    while (s.saveNode(tm) != before && s.undo()) {
    }
    EXPECT_EQ(s.saveNode(tm), before);
    EXPECT_EQ(nodeModel(), model);
}

TEST_F(TackmarkFlow, RemovingAKeyframeInVaryingModeDropsItsFocalKeyAndPins) {
    ASSERT_TRUE(s.setKnob(tm, "focal_length_mode", 2));
    ASSERT_TRUE(s.press(tm, "center_geo"));
    auto& v = viewer();
    dragOnto(v, front[0]);
    DD::Image::Knob* focal = s.knob(tm, "focal_length");
    EXPECT_TRUE(focal->is_key_at(1));
    const std::string pins = s.knobText(tm, "animated_pins_storage");
    ASSERT_TRUE(s.metaKey(tm, "meta_keyframes", 1, 1));
    EXPECT_FALSE(focal->is_key_at(1));
    EXPECT_NE(s.knobText(tm, "animated_pins_storage"), pins);
    EXPECT_EQ(s.knobText(tm, "keyframes"), "");
}

// Hip and knee carry a flat two-quad bar; with every global degree of freedom fixed a single pin
// bends the bar by its bones alone.
TEST_F(TackmarkFlow, ARiggedBarIsPosedByItsBones) {
    scene_fixture::TempDir dir;
    const std::string path = dir.file("bar.assbin");
    ASSERT_EQ(scene_fixture::exportScene(*scene_fixture::buildScene(scene_fixture::character(24)), "assbin", path), "");
    Node* load = s.createNode("Armaload", {{"file_name", path}});
    ASSERT_NE(load, nullptr);
    ASSERT_TRUE(s.validate(tm));
    EXPECT_FALSE(s.knob(tm, "reset_bones")->isVisible()) << "hidden for plain geometry";
    s.connect(tm, 1, load);
    ASSERT_TRUE(s.validate(tm));
    EXPECT_TRUE(s.knob(tm, "reset_bones")->isVisible()) << "shown as soon as rigged geometry arrives";
    for (const char* name : {"global_fixed_rx", "global_fixed_ry", "global_fixed_rz", "global_fixed_tx",
                             "global_fixed_ty", "global_fixed_tz"})
        ASSERT_TRUE(s.setKnob(tm, name, 1));
    ASSERT_TRUE(s.press(tm, "center_geo"));
    const glm::mat4 model = nodeModel();
    const std::vector<float> rest = flatten(s.geometryAt(tm, 1));

    auto& v = viewer();
    const glm::vec3 knee(0.5f, 1.8f, 0.0f);  // on the upper quad, which the knee moves
    const Vector2 from = pixel(model, knee);
    ASSERT_TRUE(v.redraw());
    ASSERT_TRUE(v.push(from));
    for (int i = 1; i <= 5; ++i) v.drag(from.x + 6 * i, from.y);
    ASSERT_TRUE(v.release(from.x + 30, from.y));
    EXPECT_EQ(nodeModel(), model) << "the global transform is fixed";
    EXPECT_NE(flatten(s.geometryAt(tm, 1)), rest) << "the bones bent the bar";

    const std::size_t steps = s.undoSteps();
    ASSERT_TRUE(s.press(tm, "reset_bones"));
    EXPECT_EQ(s.undoSteps(), steps + 1);
    EXPECT_EQ(flatten(s.geometryAt(tm, 1)), rest);
}

}  // namespace
