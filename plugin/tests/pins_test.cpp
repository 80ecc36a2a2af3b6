// The pin tool as a user plays it in the 2D viewer, over a box on a probe node that stands in for
// the pin node: adding, dragging, fine dragging, removing, pinning and unpinning, one undo step per
// gesture, the pin stores' script forms and the legacy "handlers" tables of old scripts.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "DDImage/Knob.h"
#include "DDImage/Op.h"
#include "DDImage/Table_KnobI.h"
#include "gl_matrix.h"
#include "hostsim/session.h"
#include "hostsim/viewer.h"
#include "probe/pins_probe.h"

namespace {

using DD::Image::Vector2;
// Modifier bits passed in an event's options; only their combinations matter in these tests.
constexpr int CTRL = 0x04000000;
constexpr int SHIFT = 0x02000000;
// Handle context that marks a pin's point handle among the viewer's handles.
constexpr int POINT_HANDLE = 0;

// A 640 x 480 image and frames 1 to 10; the model is posed at frame 1.
hostsim::SessionOptions options() {
    hostsim::SessionOptions o;
    o.width = 640;
    o.height = 480;
    o.first = 1;
    o.last = 10;
    return o;
}

// A 2-unit box 10 units in front of a camera of f = 800 pixels over a 640 x 480 image: its front
// face spans about 178 pixels around the image centre.
class PinTool : public ::testing::Test {
protected:
    void SetUp() override {
        // Every test starts at frame 1 with the model placed at start; undoing back to an empty
        // pin list restores exactly this pose.
        s.loadPlugin(ZP_CN_PROBE_PATH);
        node = s.createNode("CnPinsProbe");
        ASSERT_NE(node, nullptr);
        s.openPanel(node);
        s.select(node);
        s.setFrame(1);
        ASSERT_TRUE(s.act([&] { probe().placeAt(1, array16(start)); }));
    }
    cnprobe::PinsProbeI& probe() { return dynamic_cast<cnprobe::PinsProbeI&>(*s.op(node)); }
    hostsim::Viewer& viewer() {
        auto& v = s.viewer(node, hostsim::View2D, {640, 480});
        // The 2D view is set again on each fetch, so every test works in the same 2D view.
        v.setView2D(1, 0, 0);
        return v;
    }
    // Projects a model-space point at frame 1 to image pixels; z = 1 lies on the box's front face,
    // so clicks there hit the model.
    Vector2 image(float x, float y, float z) {
        const auto p = probe().projectAt(1, x, y, z);
        return Vector2(p[0], p[1]);
    }
    // Each pin reads as x, y and an enabled value: 1 when it is pinned at that frame, 0 when it is
    // not.
    std::vector<std::array<float, 3>> pins(int frame = 1) { return probe().pinsAt(frame); }
    // A pin added by a click on the model, the gesture released where it began.
    void addPin(hostsim::Viewer& v, Vector2 at) {
        ASSERT_TRUE(v.push(at));
        ASSERT_TRUE(v.release(at));
    }
    int pointHandles(hostsim::Viewer& v) {
        // Counts only point handles, so other handles the tool draws do not change the count.
        int n = 0;
        for (const auto& h : v.handles()) n += h.context == POINT_HANDLE ? 1 : 0;
        return n;
    }

    hostsim::Session s{options()};
    DD::Image::Node* node = nullptr;
    // Moves the model 10 units along -z, in front of the camera.
    const glm::mat4 start = glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, -10));
};

TEST_F(PinTool, ClickOnTheModelAddsAPinThatTheDragMoves) {
    auto& v = viewer();
    ASSERT_TRUE(v.redraw());
    const std::size_t steps = s.undoSteps();

    // Off the model the press is refused, and the drag and release that follow must change
    // nothing.
    EXPECT_FALSE(v.push(20, 20)) << "off the model";
    v.drag(60, 20);
    v.release(60, 20);
    EXPECT_TRUE(pins().empty());
    EXPECT_EQ(probe().transformWrites(), 0) << "a refused press moves nothing";
    EXPECT_EQ(s.undoSteps(), steps);

    const Vector2 at = image(0.3f, 0.2f, 1.0f);
    ASSERT_TRUE(v.push(at));
    ASSERT_EQ(pins().size(), 1u);
    // The new pin lands at the click, in image coordinates, and starts pinned.
    EXPECT_NEAR(pins()[0][0], at.x, 1e-4);
    EXPECT_NEAR(pins()[0][1], at.y, 1e-4);
    EXPECT_EQ(pins()[0][2], 1.0f);
    const Vector2 to(at.x + 40, at.y - 25);
    ASSERT_TRUE(v.drag(to));
    EXPECT_NEAR(pins()[0][0], to.x, 1e-4) << "the drag moves the new pin at once";
    // The pose is solved so that the pinned surface point follows the pin to within 0.05 pixels.
    EXPECT_NEAR(image(0.3f, 0.2f, 1.0f).x, to.x, 0.05) << "and the pose follows";
    EXPECT_NEAR(image(0.3f, 0.2f, 1.0f).y, to.y, 0.05);
    ASSERT_TRUE(v.release(to));
    EXPECT_GE(probe().keysSet(), 1);
    // Creating the pin and dragging it share one undo step, so one undo removes the pin and
    // restores the start pose.
    EXPECT_EQ(s.undoSteps(), steps + 1) << "add and drag are one gesture";

    ASSERT_TRUE(s.undo());
    EXPECT_TRUE(pins().empty());
    EXPECT_EQ(probe().modelAt(1), array16(start));
}

// Only one transform write is served between redraws; a second drag before the next redraw has to
// wait.
TEST_F(PinTool, OneDragStepIsServedPerRedraw) {
    auto& v = viewer();
    ASSERT_TRUE(v.redraw());
    const Vector2 a = image(0.3f, 0.2f, 1.0f);
    addPin(v, a);
    ASSERT_TRUE(v.redraw());
    const int writes = probe().transformWrites();
    ASSERT_TRUE(v.push(a));
    v.drag(a.x + 10, a.y, hostsim::EventOptions::noRedraw());
    v.drag(a.x + 20, a.y, hostsim::EventOptions::noRedraw());
    EXPECT_EQ(probe().transformWrites(), writes + 1);
    // After two drags with no redraw, the pin sits at +10, the first step, not at +20.
    EXPECT_NEAR(pins()[0][0], a.x + 10, 1e-4) << "the second step waits for the next redraw";
    ASSERT_TRUE(v.redraw());
    // After a redraw the +20 drag is served, making two writes in all.
    v.drag(a.x + 20, a.y, hostsim::EventOptions::noRedraw());
    EXPECT_NEAR(pins()[0][0], a.x + 20, 1e-4);
    EXPECT_EQ(probe().transformWrites(), writes + 2);
    v.release(a.x + 20, a.y);
}

TEST_F(PinTool, CtrlAloneDragsAThirdOfTheMouse) {
    auto& v = viewer();
    ASSERT_TRUE(v.redraw());
    const Vector2 a = image(-0.4f, 0.1f, 1.0f);
    addPin(v, a);
    struct Case {
        int modifiers;
        float moved;
    };
    // Ctrl alone divides the mouse motion by 3.333, so a 100-pixel drag moves the pin about
    // 30.003; with Shift added, or with no modifier, the pin moves the full 100.
    for (const Case& c : {Case{CTRL, 100.0f / 3.333f}, Case{CTRL | SHIFT, 100.0f}, Case{0, 100.0f}}) {
        ASSERT_TRUE(v.redraw());
        const Vector2 from(pins()[0][0], pins()[0][1]);
        ASSERT_TRUE(v.push(from));
        ASSERT_TRUE(v.drag(from.x + 100, from.y, {1, c.modifiers, true}));
        EXPECT_NEAR(pins()[0][0] - from.x, c.moved, 1e-3) << std::hex << c.modifiers;
        EXPECT_NEAR(pins()[0][1], from.y, 1e-3);
        ASSERT_TRUE(v.release(from.x + 100, from.y, {1, c.modifiers, true}));
        // Each case is undone so that its gesture does not pile up on the next one.
        ASSERT_TRUE(s.undo());
    }
}

TEST_F(PinTool, RightReleaseRemovesAPinInOneStep) {
    auto& v = viewer();
    ASSERT_TRUE(v.redraw());
    const Vector2 a = image(-0.5f, -0.5f, 1.0f), b = image(0.5f, 0.4f, 1.0f);
    addPin(v, a);
    addPin(v, b);
    ASSERT_EQ(pins().size(), 2u);
    ASSERT_TRUE(v.redraw());
    const std::size_t steps = s.undoSteps();
    // A right press on a pin is accepted, but neither the press nor the drag moves or removes
    // anything.
    EXPECT_TRUE(v.push(a, hostsim::EventOptions::right()));
    v.drag(a.x + 30, a.y, hostsim::EventOptions::right());
    EXPECT_EQ(pins().size(), 2u) << "a right press and drag do nothing";
    EXPECT_TRUE(v.release(a.x + 30, a.y, hostsim::EventOptions::right()));
    // The release removes the pressed pin a even though it happens 30 pixels away; b is the pin
    // left.
    ASSERT_EQ(pins().size(), 1u);
    EXPECT_NEAR(pins()[0][0], b.x, 1e-3);
    // The removal is one undo step.
    EXPECT_EQ(s.undoSteps(), steps + 1);
    ASSERT_TRUE(s.undo());
    EXPECT_EQ(pins().size(), 2u);
}

TEST_F(PinTool, PinUnpinTogglesTheFrameAndUnpinnedPinsHideWhileDragging) {
    auto& v = viewer();
    ASSERT_TRUE(v.redraw());
    const Vector2 a = image(-0.5f, -0.5f, 1.0f), b = image(0.5f, 0.4f, 1.0f);
    addPin(v, a);
    addPin(v, b);
    const auto enabled = [&] { return std::vector<float>{pins()[0][2], pins()[1][2]}; };
    // pin_unpin toggles every pin's enabled value at the current frame; all pins start pinned, so
    // the first press unpins both.
    ASSERT_TRUE(s.press(node, "pin_unpin"));
    EXPECT_EQ(enabled(), (std::vector<float>{0, 0}));
    ASSERT_TRUE(s.press(node, "pin_unpin"));
    EXPECT_EQ(enabled(), (std::vector<float>{1, 1}));
    ASSERT_TRUE(s.undo());
    EXPECT_EQ(enabled(), (std::vector<float>{0, 0})) << "each press is one step";

    ASSERT_TRUE(v.redraw());
    // With both pins unpinned and no gesture under way, both point handles are drawn.
    EXPECT_EQ(pointHandles(v), 2);
    ASSERT_TRUE(v.push(a));  // pressing a pin pins it
    ASSERT_TRUE(v.redraw());
    EXPECT_EQ(pointHandles(v), 1) << "the other, unpinned pin is hidden during the gesture";
    ASSERT_TRUE(v.release(a));
    ASSERT_TRUE(v.redraw());
    EXPECT_EQ(pointHandles(v), 2);
    // Only the pressed pin a ends up pinned; b stays unpinned.
    EXPECT_EQ(enabled(), (std::vector<float>{1, 0}));
}

TEST_F(PinTool, ScriptRoundTripKeepsThePinsExactly) {
    auto& v = viewer();
    ASSERT_TRUE(v.redraw());
    const Vector2 a = image(-0.37f, 0.11f, 1.0f);
    ASSERT_TRUE(v.push(a));
    // A fractional drag checks that non-integer pin positions survive the round trip.
    ASSERT_TRUE(v.drag(a.x + 13.37, a.y + 7.1));
    ASSERT_TRUE(v.release(a.x + 13.37, a.y + 7.1));
    addPin(v, image(0.41f, -0.23f, 1.0f));
    // Unpinning both pins puts enabled values of 0 into the saved text as well.
    ASSERT_TRUE(s.press(node, "pin_unpin"));
    const std::string text = s.saveScript();
    const std::string pinsText = s.knobText(node, "animated_pins_storage");
    // The saved store is a braced text that opens with the archive header.
    EXPECT_NE(text.find("animated_pins_storage {22 serialization::archive"), std::string::npos);
    const auto before = pins();

    s.loadScript(text);
    // Loading a script replaces the nodes, so the node pointer is fetched again.
    node = s.nodes().at(0);
    EXPECT_EQ(s.knobText(node, "animated_pins_storage"), pinsText);
    EXPECT_EQ(pins(), before);
    // Saving again gives byte-identical text, so loading changed nothing.
    EXPECT_EQ(s.saveScript(), text);
}

TEST_F(PinTool, StoreTextsAndRefusedTexts) {
    const std::string empty = s.knobText(node, "animated_pins_storage");
    // Read unquoted, the store text begins directly with the archive header.
    EXPECT_EQ(empty.rfind("22 serialization::archive", 0), 0u) << "written without braces when unquoted";
    EXPECT_NE(s.saveNode(node).find("animated_pins_storage {22 serialization::archive"), std::string::npos)
        << "an empty store is written, in braces";

    auto& v = viewer();
    ASSERT_TRUE(v.redraw());
    addPin(v, image(0.1f, 0.1f, 1.0f));
    const std::string one = s.knobText(node, "animated_pins_storage");
    // A blank, a foreign word, bare braces and a truncated header are each refused, and the
    // one-pin store stays as it was.
    for (const char* bad : {"", "   ", "pins", "{}", "22 serialization::archiv"}) {
        EXPECT_FALSE(s.setKnobText(node, "animated_pins_storage", bad)) << '"' << bad << '"';
        EXPECT_EQ(s.knobText(node, "animated_pins_storage"), one) << '"' << bad << '"';
    }
}

// Old scripts kept pins in the table "handlers": x2d, y2d and unpinned keyed per frame, the
// surface point in bx, by, bz and p01, p11, p21.
TEST_F(PinTool, LegacyTableRowsBecomeAnimatedPins) {
    auto& v = viewer();
    ASSERT_TRUE(v.redraw());
    addPin(v, image(0.1f, 0.1f, 1.0f));
    const std::string stored = s.knobText(node, "animated_pins_storage");
    const std::string table =
        "{x2d y2d bx by bz p01 p11 p21 unpinned}"
        " {{curve x1 100 x5 110} {curve x1 200 x5 210} 0.2 0.3 0.5 0 1 2 {curve x5 0.5}}"
        " {{curve x1 300 x5 310} {curve x1 250 x5 260} 0.2 0.3 0.5 0 1 2 {curve x1 0 x5 1}}"
        " {{curve x-0.5 60 x3.7 50} {curve x-0.5 70 x3.7 80} 0.2 0.3 0.5 0 1 2 0}";
    // The old table and a one-pin store are both given; the table's three rows win.
    DD::Image::Node* old = s.createNode("CnPinsProbe", {{"handlers", table}, {"animated_pins_storage", stored}});
    ASSERT_NE(old, nullptr);
    auto& p = dynamic_cast<cnprobe::PinsProbeI&>(*s.op(old));
    struct Case {
        int frame;
        std::size_t pin;
        float x, y, enabled;
    };
    // Curves give per-frame positions: pin 1's unpinned curve is 1 at frame 5, so the pin is
    // disabled there, while pin 0's value of 0.5 leaves it enabled; pin 2's keys at the fractional
    // frames -0.5 and 3.7 yield exactly their values at frames 0 and 3.
    const Case cases[] = {{1, 0, 100, 200, 1}, {5, 0, 110, 210, 1}, {1, 1, 300, 250, 1},
                          {5, 1, 310, 260, 0}, {3, 2, 50, 80, 1},   {0, 2, 60, 70, 1}};
    for (const Case& c : cases) {
        const auto at = p.pinsAt(c.frame);
        ASSERT_EQ(at.size(), 3u) << "the table's rows replace the stored pins";
        EXPECT_EQ(at[c.pin], (std::array<float, 3>{c.x, c.y, c.enabled})) << "frame " << c.frame << " pin " << c.pin;
    }
    // After the conversion the table is left empty.
    EXPECT_EQ(s.knob(old, "handlers")->tableKnob()->getRowCount(), 0);
    EXPECT_EQ(s.saveNode(old).find("x3.7"), std::string::npos) << "saved again, the pins are only in the store";
}

TEST(FacePins, LegacyHeadBuilderRowsGoToTheirKeyframes) {
    hostsim::Session s(options());
    s.loadPlugin(ZP_CN_PROBE_PATH);
    const std::string table =
        "{x2d y2d bx by bz p01 p11 p21 unpinned frame}"
        " {{curve x12 10 x15 11} {curve x12 20 x15 21} 0.2 0.3 0.5 0 1 2 {curve x12 1} 12}"
        " {{curve x12 30 x15 31} {curve x12 40 x15 41} 0.2 0.3 0.5 3 4 5 0 15}"
        " {{curve x12 50} {curve x12 60} 0.2 0.3 0.5 6 7 8 0 12}";
    DD::Image::Node* n = s.createNode("CnFacePinsProbe", {{"handlers", table}});
    ASSERT_NE(n, nullptr);
    auto& p = dynamic_cast<cnprobe::FacePinsProbeI&>(*s.op(n));
    // The frame column picks each row's keyframe: rows at frames 12 and 15 give two keyframes, and
    // frame 12 holds rows 0 and 2 in that order.
    EXPECT_EQ(p.keyframes(), (std::vector<int>{12, 15}));
    EXPECT_EQ(p.pinsAt(12), (std::vector<std::array<float, 3>>{{10, 20, 1}, {50, 60, 1}}));
    // Row 1 takes its curves' values at its own frame 15, which are 31 and 41.
    EXPECT_EQ(p.pinsAt(15), (std::vector<std::array<float, 3>>{{31, 41, 1}}));
    EXPECT_EQ(s.knob(n, "handlers")->tableKnob()->getRowCount(), 0);
    // The converted pins go to pins_storage, whose text opens with the archive header.
    EXPECT_EQ(s.knobText(n, "pins_storage").rfind("22 serialization::archive", 0), 0u);
}

}  // namespace
