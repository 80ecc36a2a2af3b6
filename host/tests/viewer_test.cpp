#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "DDImage/GeoOp.h"
#include "DDImage/Iop.h"
#include "DDImage/ViewerContext.h"
#include "DDImage/gl.h"
#include "hostsim/gl/gl_counts.h"
#include "hostsim/session.h"
#include "probe/viewer_probe.h"
#include "synth/image_codecs.h"

using DD::Image::Node;
using DD::Image::Op;
using hostsim::EventOptions;
using hostsim::Session;
using hostsim::Viewer;

namespace {

bool green(const hostsim::RgbaImage& image, int x, int y) {
    const auto* p = image.at(x, y);
    return p && p[1] > 200 && p[0] < 50 && p[2] < 50;
}

// Root format 320x240 in a 640x480 window: window = 2 x image.
class ViewerTest : public ::testing::Test {
protected:
    void SetUp() override {
        s.loadPlugin(HOST_PROBE_MODULE);
        a = s.createNode("ViewerProbe");
        ASSERT_NE(a, nullptr);
        s.openPanel(a);
    }
    probe::ViewerProbeState& state(Node* n) { return dynamic_cast<probe::ViewerProbeI&>(*s.op(n)).viewerState(); }
    std::vector<probe::ViewerEventRecord> eventsOf(Node* n, const std::string& handle) {
        std::vector<probe::ViewerEventRecord> out;
        for (const auto& e : state(n).events)
            if (e.handle == handle) out.push_back(e);
        return out;
    }

    Session s;
    Node* a = nullptr;
};

TEST_F(ViewerTest, TriangleAndPointHandleAreDrawnWhereTheyProject) {
    Viewer& v = s.viewer(a, hostsim::View2D, {640, 480});
    ASSERT_TRUE(v.redraw());
    const auto image = v.readPixels();
    ASSERT_EQ(image.width, 640);
    ASSERT_EQ(image.height, 480);
    // Image triangle (40, 40), (140, 40), (40, 140) covers window (80, 80) to (280, 280).
    EXPECT_TRUE(green(image, 120, 120));
    EXPECT_TRUE(green(image, 85, 270));
    EXPECT_FALSE(green(image, 270, 270));
    EXPECT_FALSE(green(image, 60, 60));

    // The point handle at image (100, 200) sits at window (200, 400), drawn in red.
    const auto handles = v.handles();
    ASSERT_EQ(handles.size(), 3u);
    EXPECT_EQ(handles[0].context, DD::Image::POINT_HANDLE);
    EXPECT_EQ(handles[1].context, DD::Image::VIEWER_HANDLE);
    EXPECT_EQ(handles[2].context, DD::Image::KEYBOARD_HANDLE);
    EXPECT_TRUE(handles[0].projected);
    EXPECT_NEAR(handles[0].window.x, 200, 1e-3);
    EXPECT_NEAR(handles[0].window.y, 400, 1e-3);
    const auto* red = image.at(200, 400);
    EXPECT_GT(red[0], 200);
    EXPECT_LT(red[1], 50);

    // Cleared depth where nothing drew with depth.
    EXPECT_FLOAT_EQ(v.readDepth().at(10, 10), 1.f);
    EXPECT_TRUE(v.stateIssues().empty());
}

TEST_F(ViewerTest, PushWithinFivePixelsReachesThePointHandle) {
    Viewer& v = s.viewer(a, hostsim::View2D, {640, 480});
    v.redraw();
    struct Case {
        double x, y;  // image pixels; two window pixels each
        bool reachesPoint;
    };
    const Case cases[] = {
        {100, 200, true}, {102, 200, true}, {101.5, 201.5, true}, {103, 200, false}, {100, 197, false}};
    for (const auto& c : cases) {
        state(a).events.clear();
        EXPECT_EQ(v.push(c.x, c.y), c.reachesPoint) << c.x << " " << c.y;
        const auto points = eventsOf(a, "point");
        const auto viewers = eventsOf(a, "viewer");
        EXPECT_EQ(points.size(), c.reachesPoint ? 1u : 0u) << c.x << " " << c.y;
        // A push the point handle takes never reaches the viewer-wide handle.
        EXPECT_EQ(viewers.size(), c.reachesPoint ? 0u : 1u) << c.x << " " << c.y;
        if (c.reachesPoint) {
            EXPECT_EQ(points[0].event, DD::Image::PUSH);
            EXPECT_EQ(points[0].button, 1);
            EXPECT_FLOAT_EQ(points[0].x, static_cast<float>(c.x));
            EXPECT_FLOAT_EQ(points[0].y, static_cast<float>(c.y));
        }
        v.release(c.x, c.y);
    }
}

TEST_F(ViewerTest, DragAndReleaseGoOnlyToTheHandleThatTookThePush) {
    Node* b = s.createNode("ViewerProbe", {{"handle_x", "150"}, {"handle_y", "100"}});
    ASSERT_NE(b, nullptr);
    s.select(b);
    Viewer& v = s.viewer(a, hostsim::View2D, {640, 480});
    v.redraw();
    ASSERT_TRUE(v.push(150, 100, {3, DD::Image::SHIFT_MODIFIER, true}));
    EXPECT_TRUE(v.gestureTaken());
    state(a).events.clear();
    state(b).events.clear();
    EXPECT_TRUE(v.drag(170, 120));
    EXPECT_TRUE(v.release(180, 130));
    EXPECT_TRUE(state(a).events.empty());
    const auto points = eventsOf(b, "point");
    ASSERT_EQ(points.size(), 2u);
    ASSERT_EQ(state(b).events.size(), 2u);
    EXPECT_EQ(points[0].event, DD::Image::DRAG);
    EXPECT_FLOAT_EQ(points[0].x, 170);
    EXPECT_EQ(points[1].event, DD::Image::RELEASE);
    EXPECT_FLOAT_EQ(points[1].y, 130);
    EXPECT_FALSE(v.gestureTaken());

    // The first push reached b's handle with its button and modifiers.
    // An untaken push gets no drag or release.
    state(b).events.clear();
    EXPECT_FALSE(v.push(5, 5));
    state(a).events.clear();
    state(b).events.clear();
    EXPECT_FALSE(v.drag(6, 6));
    EXPECT_FALSE(v.release(6, 6));
    EXPECT_TRUE(state(a).events.empty());
    EXPECT_TRUE(state(b).events.empty());
}

TEST_F(ViewerTest, AGestureEndsWhenItsNodeIsDeleted) {
    Viewer& v = s.viewer(a, hostsim::View2D, {640, 480});
    v.redraw();
    ASSERT_TRUE(v.push(100, 200));
    s.deleteNode(a);
    EXPECT_FALSE(v.drag(110, 200));
    EXPECT_FALSE(v.release(110, 200));
    EXPECT_FALSE(v.gestureTaken());
    EXPECT_TRUE(v.redraw());
}

TEST_F(ViewerTest, ViewerWideHandleTakesWhatNoPointTakesLatestFirst) {
    Node* b = s.createNode("ViewerProbe", {{"viewer_takes", "1"}});
    s.openPanel(b);
    s.setKnob(a, "viewer_takes", 1);
    Viewer& v = s.viewer(a, hostsim::View2D, {640, 480});
    EXPECT_TRUE(v.push(10, 10));
    // b registered its handles after a, so it is asked first and takes the gesture.
    EXPECT_EQ(eventsOf(b, "viewer").size(), 1u);
    EXPECT_TRUE(eventsOf(a, "viewer").empty());
    EXPECT_TRUE(v.drag(20, 20, EventOptions::noRedraw()));
    EXPECT_EQ(eventsOf(b, "viewer").back().event, DD::Image::DRAG);
    EXPECT_TRUE(eventsOf(a, "viewer").empty());
}

TEST_F(ViewerTest, KeysReachKeyboardHandlesAndMovesReachViewerHandles) {
    Viewer& v = s.viewer(a, hostsim::View2D, {640, 480});
    EXPECT_TRUE(v.key('v'));
    auto keys = eventsOf(a, "key");
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].event, DD::Image::KEY);
    EXPECT_EQ(keys[0].key, 'v');
    EXPECT_EQ(keys[0].state, 0);
    EXPECT_FALSE(v.key('x', DD::Image::CTRL_MODIFIER));
    keys = eventsOf(a, "key");
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[1].key, 'x');
    EXPECT_EQ(keys[1].state, DD::Image::CTRL_MODIFIER);
    EXPECT_FALSE(v.key(DD::Image::ESCAPE_KEY));
    EXPECT_EQ(eventsOf(a, "key").back().key, DD::Image::ESCAPE_KEY);
    // Keys go to keyboard handles only.
    EXPECT_TRUE(eventsOf(a, "point").empty());
    EXPECT_TRUE(eventsOf(a, "viewer").empty());

    EXPECT_FALSE(v.move(30, 40));
    const auto moves = eventsOf(a, "viewer");
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0].event, DD::Image::MOVE);
    EXPECT_EQ(moves[0].button, 0);
    EXPECT_FLOAT_EQ(moves[0].x, 30);
    EXPECT_EQ(v.context().mouse_x(), 60);
    EXPECT_EQ(v.context().mouse_y(), 480 - 80);
}

TEST_F(ViewerTest, NodeWithClosedPanelAndNotSelectedDrawsNothing) {
    Viewer& v = s.viewer(a, hostsim::View2D, {640, 480});
    v.redraw();
    EXPECT_TRUE(green(v.readPixels(), 120, 120));
    s.closePanel(a);
    const int passes = state(a).buildPasses;
    v.redraw();
    EXPECT_FALSE(green(v.readPixels(), 120, 120));
    EXPECT_TRUE(v.handles().empty());
    EXPECT_TRUE(v.drawCalls().empty());
    EXPECT_EQ(state(a).buildPasses, passes);
    EXPECT_FALSE(v.key('v'));
    EXPECT_FALSE(v.push(100, 200));
    // Selected is enough.
    s.select(a);
    v.redraw();
    EXPECT_TRUE(green(v.readPixels(), 120, 120));
}

TEST_F(ViewerTest, StateCheckerReportsAnUnbalancedMatrixStack) {
    Viewer& v = s.viewer(a, hostsim::View2D, {640, 480});
    v.redraw();
    EXPECT_TRUE(v.stateIssues().empty());
    s.setKnob(a, "broken", 1);
    v.redraw();
    bool stack = false, lineWidth = false;
    for (const auto& issue : v.stateIssues()) {
        if (issue.error && issue.what.find("unbalanced model-view matrix stack") != std::string::npos) stack = true;
        if (!issue.error && issue.what.find("line width") != std::string::npos) lineWidth = true;
        EXPECT_NE(issue.where.find("draw callback"), std::string::npos) << issue.where;
    }
    EXPECT_TRUE(stack);
    EXPECT_TRUE(lineWidth);
    // The surplus entry was dropped: many broken redraws do not overflow the stack.
    for (int i = 0; i < 40; ++i) v.redraw();
    for (const auto& issue : v.stateIssues()) EXPECT_EQ(issue.what.find("OpenGL error"), std::string::npos);
}

TEST_F(ViewerTest, AThrowingCallbackFailsTheRedrawAndLeavesNoStackBehind) {
    Viewer& v = s.viewer(a, hostsim::View2D, {64, 48});
    s.setKnob(a, "throws", 1);
    EXPECT_FALSE(v.redraw());
    EXPECT_NE(s.lastLog('X').find("probe failure"), std::string::npos);
    bool stack = false;
    for (const auto& issue : v.stateIssues()) stack = stack || issue.what.find("unbalanced") != std::string::npos;
    EXPECT_TRUE(stack);
    v.clearStateIssues();
    s.setKnob(a, "throws", 0);
    EXPECT_TRUE(v.redraw());
    EXPECT_TRUE(v.stateIssues().empty());
}

TEST_F(ViewerTest, TextIsLoggedWithPositionAndColour) {
    Viewer& v = s.viewer(a, hostsim::View2D, {640, 480});
    v.redraw();
    const auto texts = v.texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].text, "probe");
    EXPECT_TRUE(texts[0].visible);
    EXPECT_FLOAT_EQ(texts[0].position.x, 200);
    EXPECT_FLOAT_EQ(texts[0].window.x, 400);
    EXPECT_FLOAT_EQ(texts[0].window.y, 200);
    EXPECT_FLOAT_EQ(texts[0].colour[0], 1);
    EXPECT_FLOAT_EQ(texts[0].colour[1], 0.5f);
    EXPECT_FLOAT_EQ(texts[0].colour[2], 0);
    EXPECT_FLOAT_EQ(texts[0].colour[3], 1);
    // The glyphs are drawn in the text colour, right of and above the position.
    const auto image = v.readPixels();
    int lit = 0;
    for (int y = 200; y < 213; ++y)
        for (int x = 400; x < 440; ++x) {
            const auto* p = image.at(x, y);
            if (p[0] > 200 && p[1] > 100 && p[1] < 160 && p[2] < 50) ++lit;
        }
    EXPECT_GT(lit, 20);
}

TEST_F(ViewerTest, ThreeDViewHandlesProjectThroughTheViewMatrices) {
    // Where each view's camera stands as seen from the point it looks at, and on which side of the
    // window's centre the handle at (1, 2, 0) shows (-1 left or below, 0 on the centre line, +1 right
    // or above), from what the views mean rather than from the matrices the viewer builds: the
    // perspective camera stands above and in front, the side views look along an axis with y up (top
    // and bottom with -z and +z up).
    struct Case {
        int mode;
        DD::Image::Vector3 side;  // the camera's direction from the target
        int right, up;
    };
    const Case cases[] = {
        {hostsim::View3D, {0.0f, 0.29f, 0.96f}, 1, 1}, {hostsim::ViewRight, {1, 0, 0}, 0, 1},
        {hostsim::ViewLeft, {-1, 0, 0}, 0, 1},         {hostsim::ViewTop, {0, 1, 0}, 1, 0},
        {hostsim::ViewBottom, {0, -1, 0}, 1, 0},       {hostsim::ViewFront, {0, 0, 1}, 1, 1},
        {hostsim::ViewBack, {0, 0, -1}, -1, 1},
    };
    auto sideOf = [](float offset) { return offset > 0.5f ? 1 : offset < -0.5f ? -1 : 0; };
    for (const Case& c : cases) {
        s.setKnob(a, "handle_x", 1);
        s.setKnob(a, "handle_y", 2);
        Viewer& v = s.viewer(a, c.mode, {320, 240});
        v.setCamera(DD::Image::Vector3(0, 3, 10), DD::Image::Vector3(0, 0, 0));
        ASSERT_TRUE(v.redraw());
        const auto& ctx = v.context();
        EXPECT_EQ(ctx.viewer_mode(), c.mode);
        const auto handles = v.handles();
        ASSERT_FALSE(handles.empty());
        EXPECT_EQ(sideOf(handles[0].window.x - 160), c.right) << c.mode;
        EXPECT_EQ(sideOf(handles[0].window.y - 120), c.up) << c.mode;
        const DD::Image::Vector3 eye = ctx.camera_position();
        const float distance = std::sqrt(eye.x * eye.x + eye.y * eye.y + eye.z * eye.z);
        EXPECT_NEAR(eye.x / distance, c.side.x, 0.01) << c.mode;
        EXPECT_NEAR(eye.y / distance, c.side.y, 0.01) << c.mode;
        EXPECT_NEAR(eye.z / distance, c.side.z, 0.01) << c.mode;

        float x, y, z;
        ASSERT_TRUE(DD::Image::GLProject(1, 2, 0, ctx.projection() * ctx.modelview(), ctx.viewport(), &x, &y, &z));
        EXPECT_NEAR(handles[0].window.x, x, 1e-3) << c.mode;
        EXPECT_NEAR(handles[0].window.y, y, 1e-3) << c.mode;
        // The camera position is the eye of the view matrix.
        const auto viewEye = ctx.viewMatrix().inverse().transform(DD::Image::Vector3(0, 0, 0));
        EXPECT_NEAR(viewEye.x, eye.x, 1e-4);
        EXPECT_NEAR(viewEye.y, eye.y, 1e-4);
        EXPECT_NEAR(viewEye.z, eye.z, 1e-4);
        // Clicking on the handle in window pixels reaches it.
        state(a).events.clear();
        EXPECT_TRUE(v.push(x + 1, y));
        ASSERT_EQ(eventsOf(a, "point").size(), 1u) << c.mode;
    }
}

TEST_F(ViewerTest, PanAndZoomMoveWhatIsDrawnAndWherePushesLand) {
    Viewer& v = s.viewer(a, hostsim::View2D, {640, 480});
    v.setView2D(1, 10, 20);
    v.redraw();
    ASSERT_FALSE(v.handles().empty());
    EXPECT_NEAR(v.handles()[0].window.x, 110, 1e-3);
    EXPECT_NEAR(v.handles()[0].window.y, 220, 1e-3);
    EXPECT_FLOAT_EQ(v.context().zoom(), 1);
    EXPECT_TRUE(green(v.readPixels(), 60, 70));  // image (50, 50)
    // Four image pixels away is four window pixels now: inside the pick radius.
    EXPECT_TRUE(v.push(104, 200));
    EXPECT_EQ(eventsOf(a, "point").size(), 1u);
}

TEST_F(ViewerTest, ALiveViewerRedrawsAfterEverySessionAction) {
    Viewer& v = s.viewer(a, hostsim::View2D, {640, 480});
    v.redraw();
    const int passes = state(a).buildPasses;
    s.setKnob(a, "triangle", 0);
    EXPECT_EQ(state(a).buildPasses, passes);  // not live: the window still shows the triangle
    EXPECT_TRUE(green(v.readPixels(), 120, 120));
    v.setLive(true);
    s.setKnob(a, "handle_x", 50);
    EXPECT_EQ(state(a).buildPasses, passes + 1);
    EXPECT_FALSE(green(v.readPixels(), 120, 120));
    EXPECT_NEAR(v.handles()[0].window.x, 100, 1e-3);
    // Its own events redraw once, and not at all when asked not to.
    v.push(10, 10, EventOptions::noRedraw());
    EXPECT_EQ(state(a).buildPasses, passes + 2);  // the push's own pass
    s.setFrame(3);
    EXPECT_EQ(state(a).buildPasses, passes + 3);
}

// A node moving its context asking for an update (a track run, a refine returning to its frame, a
// reload) has every viewer redraw once when the user's action ends. A redraw in the middle of the
// action leaves the update to the action's end, since the action may write more after it; an
// action that fails takes its update with it; an update asked for in a viewer's own event redraws
// the other viewers, and that viewer as the event says.
TEST_F(ViewerTest, AnUpdateAskedForRedrawsEveryViewerOnceWhenTheActionEnds) {
    Node* walk = s.createNode("FrameWalkProbe");
    ASSERT_NE(walk, nullptr);
    Viewer& v = s.viewer(a, hostsim::View2D, {64, 48});
    s.viewer(a, hostsim::View2D, {64, 48});  // a second window on the same node
    auto passes = [&](const std::function<void()>& act) {
        const int before = state(a).buildPasses;
        act();
        return state(a).buildPasses - before;
    };
    EXPECT_EQ(passes([&] { ASSERT_TRUE(s.press(walk, "walk")); }), 0) << "no update asked for";
    EXPECT_EQ(passes([&] { ASSERT_TRUE(s.press(walk, "walk_shown")); }), 2) << "ten moves, one redraw each";
    EXPECT_EQ(passes([&] { ASSERT_TRUE(s.setKnob(a, "handle_x", 60)); }), 0) << "nothing left for the next action";
    s.duringFrame(10, [&] { v.redraw(); });
    EXPECT_EQ(passes([&] { ASSERT_TRUE(s.press(walk, "walk_shown")); }), 3) << "a redraw at the last step, then both";
    EXPECT_EQ(passes([&] {
                  EXPECT_FALSE(s.act([&] {
                      s.op(walk)->gotoContext(DD::Image::OutputContext(4), true);
                      throw std::runtime_error("failed after asking for an update");
                  }));
              }),
              0);
    EXPECT_EQ(passes([&] { ASSERT_TRUE(s.setKnob(a, "handle_x", 70)); }), 0) << "the failed action's update went";
    // The key's own pass, then the other viewer and this one.
    EXPECT_EQ(passes([&] { EXPECT_TRUE(v.key('u')); }), 3);
    EXPECT_EQ(passes([&] { EXPECT_TRUE(v.key('u', 0, false)); }), 2);
    EXPECT_EQ(passes([&] { EXPECT_TRUE(v.key('v')); }), 2) << "no update: this viewer alone";
}

TEST_F(ViewerTest, CentringRequestAndPlaybackFlag) {
    Viewer& v = s.viewer(a, hostsim::View2D, {64, 48});
    EXPECT_FALSE(v.takeCentringRequest());
    EXPECT_FALSE(v.context().playing());
    v.setPlaying(true);
    EXPECT_TRUE(v.context().playing());
    v.context().centerOn(12, 34);
    const auto c = v.takeCentringRequest();
    ASSERT_TRUE(c);
    EXPECT_FLOAT_EQ(c->x, 12);
    EXPECT_FLOAT_EQ(c->y, 34);
    EXPECT_FALSE(v.takeCentringRequest());
}

TEST_F(ViewerTest, SavePngWritesTheWindowTopRowFirst) {
    Viewer& v = s.viewer(a, hostsim::View2D, {640, 480});
    v.redraw();
    const std::string path = ::testing::TempDir() + "viewer_test.png";
    v.savePNG(path);
    const cv::Mat png = synth::codecs::imread(path, cv::IMREAD_COLOR);
    ASSERT_EQ(png.cols, 640);
    ASSERT_EQ(png.rows, 480);
    const auto px = png.at<cv::Vec3b>(480 - 1 - 120, 120);  // window (120, 120), BGR
    EXPECT_GT(px[1], 200);
    EXPECT_LT(px[0], 50);
    EXPECT_LT(px[2], 50);
    std::remove(path.c_str());
}

TEST_F(ViewerTest, CallCounterCountsPlugInCallsOnly) {
#ifdef ZP_GL_CALLS_COUNTED
    ASSERT_TRUE(hostsim::GlCallCounter::active())
        << "linked to count OpenGL calls, but the executable exports no counting entry points";
#else
    if (!hostsim::GlCallCounter::active()) GTEST_SKIP() << "the test executable is not linked to count OpenGL calls";
#endif
    Viewer& v = s.viewer(a, hostsim::View2D, {64, 48});
    hostsim::GlCallCounter::reset();
    v.redraw();
    // The triangle and the point handle.
    EXPECT_EQ(hostsim::GlCallCounter::count("glBegin"), 2);
    EXPECT_EQ(hostsim::GlCallCounter::count("glClear"), 0);  // the viewer's own clear is not counted
    s.closePanel(a);
    hostsim::GlCallCounter::reset();
    v.redraw();
    EXPECT_EQ(hostsim::GlCallCounter::count("glBegin"), 0);
}

TEST(GeometryViewerTest, GeometryNodesDrawTheirFacesIn3dViewsOnly) {
    Session s;
    Node* cube = s.createNode("Cube");
    ASSERT_NE(cube, nullptr);
    s.select(cube);
    auto greyPixels = [](const hostsim::RgbaImage& image) {
        int n = 0;
        for (int y = 0; y < image.height; ++y)
            for (int x = 0; x < image.width; ++x) {
                const auto* p = image.at(x, y);
                if (p[0] > 150 && p[0] == p[1] && p[1] == p[2]) ++n;
            }
        return n;
    };
    Viewer& v3 = s.viewer(cube, hostsim::View3D, {160, 120});
    ASSERT_TRUE(v3.redraw());
    EXPECT_EQ(v3.drawCalls().size(), 1u);
    EXPECT_GT(greyPixels(v3.readPixels()), 50);
    EXPECT_TRUE(v3.stateIssues().empty());
    Viewer& v2 = s.viewer(cube, hostsim::View2D, {160, 120});
    ASSERT_TRUE(v2.redraw());
    EXPECT_TRUE(v2.drawCalls().empty());
    EXPECT_EQ(greyPixels(v2.readPixels()), 0);
}

// A model hundreds of units across, seen from far enough to fit, is drawn whole in every view kind.
TEST(GeometryViewerTest, ALargeModelSeenFromAfarIsNotClipped) {
    Session s;
    Node* cube = s.createNode("Cube");
    Node* big = s.createNode("TransformGeo");
    s.connect(big, 0, cube);
    for (const char* axis : {"scaling.x", "scaling.y", "scaling.z"}) ASSERT_TRUE(s.setKnob(big, axis, 400));
    s.select(big);
    for (int mode : {int(hostsim::View3D), int(hostsim::ViewFront)}) {
        SCOPED_TRACE(mode);
        Viewer& v = s.viewer(big, mode, {160, 120});
        v.setCamera({0, 0, 1600}, {0, 0, 0});
        ASSERT_TRUE(v.redraw());
        const hostsim::RgbaImage image = v.readPixels();
        int lit = 0;
        for (int y = 0; y < image.height; ++y)
            for (int x = 0; x < image.width; ++x) lit += image.at(x, y)[0] > 150 ? 1 : 0;
        EXPECT_GT(lit, 50);
    }
}

// A geometry operator shows its input's geometry as well as its own, through add_input_handle.
TEST(GeometryViewerTest, AGeometryOperatorDrawsItsInputsToo) {
    Session s;
    Node* cube = s.createNode("Cube");
    Node* moved = s.createNode("TransformGeo");
    ASSERT_NE(moved, nullptr);
    s.connect(moved, 0, cube);
    s.select(moved);
    Viewer& v = s.viewer(moved, hostsim::View3D, {160, 120});
    ASSERT_TRUE(v.redraw());
    std::vector<Node*> drawn;
    for (const auto& call : v.drawCalls()) drawn.push_back(call.node);
    EXPECT_EQ(drawn, (std::vector<Node*>{cube, moved}));
}

// An image operator with no handles of its own, reading its geometry input at frame 1 and showing
// it at the frame it chooses, if any.
class GeometryReader : public DD::Image::Iop {
public:
    static std::optional<double> uiFrame;

    using Iop::Iop;
    const char* Class() const override { return "TestGeometryReader"; }
    bool test_input(int, Op* op) const override { return dynamic_cast<DD::Image::GeoOp*>(op) != nullptr; }
    Op* default_input(int) const override { return nullptr; }
    void inputContext(int, int, DD::Image::OutputContext& context) const override {
        context = DD::Image::OutputContext(1);
    }
    const DD::Image::OutputContext* inputUIContext(int, DD::Image::OutputContext& context) const override {
        if (!uiFrame) return nullptr;
        context = DD::Image::OutputContext(*uiFrame);
        return &context;
    }
    void engine(int, int, int, DD::Image::ChannelSet, DD::Image::Row&) override {}
};
std::optional<double> GeometryReader::uiFrame;
Op* buildGeometryReader(Node* node) { return new GeometryReader(node); }
const Op::Description GEOMETRY_READER("TestGeometryReader", buildGeometryReader);

// An operator without handles shows its inputs' handles, at the context it answers for them or else
// at its input's own.
TEST(GeometryViewerTest, AnOperatorShowsItsInputsWhereItsUserInterfaceSeesThem) {
    Session s;
    Node* cube = s.createNode("Cube");
    Node* place = s.createNode("TransformGeo");
    Node* reader = s.createNode("TestGeometryReader");
    ASSERT_NE(reader, nullptr);
    s.connect(place, 0, cube);
    s.connect(reader, 0, place);
    ASSERT_TRUE(s.setKnob(place, "translate.x", -5, 1));
    ASSERT_TRUE(s.setKnob(place, "translate.x", 5, 3));
    s.select(reader);
    s.setFrame(2);
    Viewer& v = s.viewer(reader, hostsim::View3D, {160, 120});
    v.setCamera({0, 0, 20}, {0, 0, 0});
    // Where the translated cube's outlines (light grey) are: -1 left, 1 right, 0 in the middle.
    auto side = [&v] {
        const hostsim::RgbaImage image = v.readPixels();
        int left = 0, right = 0;
        for (int y = 0; y < image.height; ++y)
            for (int x = 0; x < image.width; ++x) {
                const auto* p = image.at(x, y);
                if (p[0] < 150 || p[0] != p[1] || p[1] != p[2]) continue;
                left += x < image.width * 3 / 8 ? 1 : 0;
                right += x > image.width * 5 / 8 ? 1 : 0;
            }
        return left > 0 && right == 0 ? -1 : right > 0 && left == 0 ? 1 : 0;
    };
    const std::optional<double> none;
    for (auto [uiFrame, expected] : {std::make_pair(none, -1), std::make_pair(std::optional<double>(3), 1),
                                     std::make_pair(std::optional<double>(2), 0)}) {
        SCOPED_TRACE(uiFrame ? *uiFrame : -1);
        GeometryReader::uiFrame = uiFrame;
        ASSERT_TRUE(v.redraw());
        std::vector<Node*> drawn;
        for (const auto& call : v.drawCalls()) drawn.push_back(call.node);
        EXPECT_EQ(drawn, (std::vector<Node*>{cube, place}));
        EXPECT_EQ(side(), expected);
    }
    GeometryReader::uiFrame.reset();
}

TEST(BackgroundViewerTest, The2dViewerShowsTheNodesImageUnderTheOverlays) {
    Session s;
    Node* plate = s.createNode("Constant");
    ASSERT_NE(plate, nullptr);
    s.setKnob(plate, "color.r", 0.2);
    s.setKnob(plate, "color.g", 0.4);
    s.setKnob(plate, "color.b", 0.6);
    s.setKnob(plate, "color.a", 0.5);
    Viewer& v = s.viewer(plate, hostsim::View2D, {400, 480});  // 320x240 at 1.25, 90 rows above and below
    ASSERT_TRUE(v.redraw());
    const auto image = v.readPixels();
    const auto* inside = image.at(200, 240);
    EXPECT_NEAR(inside[0], 51, 1);
    EXPECT_NEAR(inside[1], 102, 1);
    EXPECT_NEAR(inside[2], 153, 1);
    EXPECT_EQ(inside[3], 255);  // the viewer shows colour, not alpha
    EXPECT_EQ(image.at(200, 80)[2], 0);
    EXPECT_EQ(image.at(200, 400)[2], 0);
    EXPECT_NEAR(image.at(200, 95)[2], 153, 1);

    // A redraw over an unchanged image draws the image the viewer has, without fetching it again.
    s.abortNextFetch(plate);
    EXPECT_TRUE(v.redraw());
    EXPECT_NEAR(v.readPixels().at(200, 240)[2], 153, 1);

    // A changed image is fetched; an aborted fetch leaves the window black for one redraw, and the
    // overlays still come.
    s.setKnob(plate, "color.b", 0.8);
    EXPECT_TRUE(v.redraw());
    EXPECT_EQ(v.readPixels().at(200, 240)[2], 0);
    EXPECT_TRUE(v.redraw());
    EXPECT_NEAR(v.readPixels().at(200, 240)[2], 204, 1);
}

TEST(GLProjectTest, RoundTripsThroughPerspectiveAndOrthographicMatrices) {
    DD::Image::Matrix4 persp;
    const float n = 0.1f, f = 100.f, t = 1.f / std::tan(0.4f);
    persp[0][0] = t / 1.5f;
    persp[1][1] = t;
    persp[2][2] = (f + n) / (n - f);
    persp[2][3] = -1;
    persp[3][2] = 2 * f * n / (n - f);
    persp[3][3] = 0;
    DD::Image::Matrix4 move;
    move[3][0] = 0.5f;
    move[3][1] = -0.25f;
    move[3][2] = -5;
    DD::Image::Matrix4 scale;
    scale[0][0] = 2;
    scale[1][1] = 3;
    scale[2][2] = 0.5f;
    const DD::Image::Box viewport(10, 20, 810, 620);
    const DD::Image::Vector3 points[] = {{0, 0, 0}, {1, 2, -3}, {-0.7f, 0.3f, 2}, {0.01f, -0.02f, 0.5f}};
    for (const auto& m : {persp * move, scale, persp * move * scale}) {
        for (const auto& p : points) {
            float wx, wy, wz, x, y, z;
            ASSERT_TRUE(DD::Image::GLProject(p.x, p.y, p.z, m, viewport, &wx, &wy, &wz));
            ASSERT_TRUE(DD::Image::GLUnproject(wx, wy, wz, m, viewport, &x, &y, &z));
            EXPECT_NEAR(x, p.x, 1e-3);
            EXPECT_NEAR(y, p.y, 1e-3);
            EXPECT_NEAR(z, p.z, 1e-3);
        }
    }
    // Identity: the viewport's centre and depth one half.
    float wx, wy, wz;
    ASSERT_TRUE(DD::Image::GLProject(0, 0, 0, DD::Image::Matrix4(), DD::Image::Box(0, 0, 800, 600), &wx, &wy, &wz));
    EXPECT_FLOAT_EQ(wx, 400);
    EXPECT_FLOAT_EQ(wy, 300);
    EXPECT_FLOAT_EQ(wz, 0.5f);
    // A singular matrix does not unproject.
    DD::Image::Matrix4 flat;
    flat[2][2] = 0;
    float x, y, z;
    EXPECT_FALSE(DD::Image::GLUnproject(1, 1, 0.5f, flat, DD::Image::Box(0, 0, 8, 8), &x, &y, &z));
}

}  // namespace
