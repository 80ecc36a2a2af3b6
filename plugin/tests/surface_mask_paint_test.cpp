// Painting the surface mask with the brush in the stand-in's viewer, as a user does: strokes must hit
// exactly the faces the user sees under the brush (frame-filling, tiny, thin and tilted models,
// hidden and culled faces), undo in one step, resize with Shift, and draw the painted faces.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "DDImage/Knob.h"
#include "gl_matrix.h"
#include "hostsim/session.h"
#include "hostsim/viewer.h"
#include "probe/masks_probe.h"
#include "synth/simple_meshes.h"

namespace {

// W and H size both the viewer window and the image: the projection below maps the camera's view
// onto 0..W and 0..H. clipToWindow treats W - 1 and H - 1 as the last pixel.
constexpr int W = 320;
constexpr int H = 240;
// Modifier bits for the second field of hostsim::EventOptions. A press carrying CTRL must be
// refused by the brush, and a press carrying SHIFT turns the drag into a resize of the brush.
constexpr int CTRL = 0x04000000;
constexpr int SHIFT = 0x02000000;

// A mesh as plain points and faces.
struct Shape {
    // faces hold indices into points in the mesh's order, and that order sets each face's winding.
    // Reversing it (see HiddenAndCulledFacesAreNotPainted) turns the face away from the camera.
    std::vector<std::array<float, 3>> points;
    std::vector<std::vector<unsigned>> faces;
};

// Copies points and index lists out of rg::Mesh into plain containers, so tests can shift or
// reorder them before handing them to the probe through setGeometry.
Shape shapeOf(const rg::Mesh& mesh) {
    Shape s;
    for (const glm::vec3& p : mesh.points()) s.points.push_back({p.x, p.y, p.z});
    for (std::size_t f = 0; f < mesh.facesCount(); ++f) {
        std::vector<unsigned> face;
        for (std::uint32_t i : mesh.face(f)) face.push_back(i);
        s.faces.push_back(face);
    }
    return s;
}

// A flat grid of n x n quads of the given size, centred at the origin in the z = 0 plane, facing +z.
Shape grid(int n, float size) {
    // x and y are shifted by half the size, so a grid that starts at the origin ends up centred on
    // the camera axis, at image (160, 120). z is left as it is.
    Shape s = shapeOf(synth::gridMesh(n, size));
    for (auto& p : s.points) {
        p[0] -= size / 2;
        p[1] -= size / 2;
    }
    return s;
}

// The part of a polygon inside the viewer's window (x in [0, W - 1], y in [0, H - 1]).
std::vector<glm::vec2> clipToWindow(std::vector<glm::vec2> polygon) {
    // Sutherland–Hodgman clipping, one window edge per call. Each edge a->b emits a if it is
    // inside, and also the crossing point when a and b lie on different sides. The result replaces
    // polygon before the next edge is clipped.
    const auto clip = [&](auto inside, auto cross) {
        std::vector<glm::vec2> out;
        for (std::size_t i = 0; i < polygon.size(); ++i) {
            const glm::vec2 a = polygon[i], b = polygon[(i + 1) % polygon.size()];
            if (inside(a)) out.push_back(a);
            if (inside(a) != inside(b)) out.push_back(cross(a, b));
        }
        polygon = out;
    };
    // Linear interpolation along a->b. For example, a.x = -10 and b.x = 30 give t = 10 / 40 =
    // 0.25, and the crossing lands at x = 0.
    const auto at = [](glm::vec2 a, glm::vec2 b, float t) { return a + t * (b - a); };
    const float right = W - 1, top = H - 1;
    clip([](glm::vec2 p) { return p.x >= 0; }, [&](glm::vec2 a, glm::vec2 b) { return at(a, b, -a.x / (b.x - a.x)); });
    clip([&](glm::vec2 p) { return p.x <= right; },
         [&](glm::vec2 a, glm::vec2 b) { return at(a, b, (right - a.x) / (b.x - a.x)); });
    clip([](glm::vec2 p) { return p.y >= 0; }, [&](glm::vec2 a, glm::vec2 b) { return at(a, b, -a.y / (b.y - a.y)); });
    clip([&](glm::vec2 p) { return p.y <= top; },
         [&](glm::vec2 a, glm::vec2 b) { return at(a, b, (top - a.y) / (b.y - a.y)); });
    return polygon;
}

// Distance from a point to a polygon; 0 inside.
float distanceToPolygon(const std::vector<glm::vec2>& polygon, const glm::vec2& p) {
    // A face wholly outside the window clips to nothing and counts as infinitely far.
    // expectPaintedAround then requires it to stay unpainted.
    if (polygon.empty()) return INFINITY;
    bool inside = false;
    float best = INFINITY;
    // Even-odd ray cast: j trails i by one vertex, so each pass sees the edge (polygon[j],
    // polygon[i]), and a ray from p towards +x flips inside at every edge it crosses. The same
    // pass keeps the nearest point on the segment, with t clamped to [0, 1].
    for (std::size_t i = 0, j = polygon.size() - 1; i < polygon.size(); j = i++) {
        const glm::vec2 a = polygon[j], b = polygon[i];
        if ((b.y > p.y) != (a.y > p.y) && p.x < (a.x - b.x) * (p.y - b.y) / (a.y - b.y) + b.x) inside = !inside;
        const glm::vec2 e = b - a;
        const float t = glm::clamp(glm::dot(p - a, e) / glm::dot(e, e), 0.0f, 1.0f);
        best = std::min(best, glm::length(a + t * e - p));
    }
    // Inside wins, so a brush centre on a face gives 0 however far away that face's edges are.
    return inside ? 0.0f : best;
}

// Drives a CnMasksProbe node through a hostsim session. The fixture keeps its own copies of the
// projection, model and shape, so it can compute where each face lands on screen and compare that
// with the faces the probe reports as painted.
class SurfaceMaskPaint : public ::testing::Test {
protected:
    void SetUp() override {
        s.loadPlugin(ZP_CN_PROBE_PATH);
        node = s.createNode("CnMasksProbe");
        ASSERT_NE(node, nullptr);
        // Input 0 gets an opaque black constant image for the viewer to show.
        s.connect(node, 0, s.createNode("Constant", {{"color", "0 0 0 1"}}));
        // A camera at the origin looking along -z, 257 pixels of focal length, onto a 320 x 240 image.
        projection = glm::translate(glm::mat4(1.0f), glm::vec3(W / 2, H / 2, 0)) *
                     glm::scale(glm::mat4(1.0f), glm::vec3(W / 2, H / 2, 1)) *
                     glm::perspective(glm::radians(50.0f), float(W) / float(H), 0.1f, 100.0f);
        // The camera transform is the identity, and the same projection is kept for image(). NDC 0
        // scales and translates onto pixel (160, 120), and NDC ±1 onto the window's borders.
        s.act([&] { probe().setCamera(array16(glm::mat4(1.0f)), array16(projection)); });
        s.openPanel(node);
        // Enabled here, so every test starts with a brush that takes strokes.
        // ModifiersGuardsAndAnEmptySceneLeaveTheMaskAlone turns it off to check the refusal.
        ASSERT_TRUE(s.setKnob(node, "enable_surface_mask_brush", 1));
    }
    cnprobe::MasksProbeI& probe() { return dynamic_cast<cnprobe::MasksProbeI&>(*s.op(node)); }
    // Each call reapplies zoom 1 and no pan.
    hostsim::Viewer& viewer() {
        auto& v = s.viewer(node, hostsim::View2D, {W, H});
        v.setView2D(1, 0, 0);  // image pixels are window pixels
        return v;
    }
    // Keeps the shape and model before sending them, because faceOnScreen reprojects from these
    // copies. The two probe calls share one s.act.
    void place(const Shape& shape, const glm::mat4& m) {
        current = shape;
        model = m;
        s.act([&] {
            probe().setGeometry(shape.points, shape.faces);
            probe().setModel(array16(m));
        });
    }
    glm::vec2 image(const glm::vec3& p) const {
        const glm::vec4 q = projection * model * glm::vec4(p, 1.0f);
        // Perspective divide. Because projection already ends in pixels, the result is an image
        // pixel position.
        return glm::vec2(q) / q.w;
    }
    std::vector<glm::vec2> faceOnScreen(std::size_t f) const {
        // Vertices are taken in face order, so the polygon keeps the face's winding. There is no
        // clipping here.
        std::vector<glm::vec2> polygon;
        for (unsigned i : current.faces[f]) {
            polygon.push_back(image(glm::vec3(current.points[i][0], current.points[i][1], current.points[i][2])));
        }
        return polygon;
    }
    std::set<std::size_t> painted() {
        // Turned into a set, so comparisons ignore order and repeats.
        const auto v = probe().paintedFaces();
        return std::set<std::size_t>(v.begin(), v.end());
    }
    // One click of the brush: a stroke without a drag.
    bool dab(hostsim::Viewer& v, glm::vec2 at, hostsim::EventOptions options = {}) {
        // Returns whether the viewer took the press; the release's result is ignored. Tests read
        // false as the brush refusing the stroke.
        const bool taken = v.push(at.x, at.y, options);
        v.release(at.x, at.y, options);
        return taken;
    }
    // Every face whose part in the window lies at least `margin` pixels inside the brush is painted,
    // none `margin` outside it.
    void expectPaintedAround(glm::vec2 centre, float radius, float margin) {
        // Faces within margin of the brush edge may go either way. With radius 10 and margin 1.5,
        // a face 8 px away must be painted, one 12 px away must not be, and 8.5 to 11.5 px is left
        // unchecked.
        const std::set<std::size_t> got = painted();
        for (std::size_t f = 0; f < current.faces.size(); ++f) {
            // Only the face's part inside the window counts, so a face reaching off screen is
            // judged by what the user can see.
            const float d = distanceToPolygon(clipToWindow(faceOnScreen(f)), centre);
            if (d < radius - margin) {
                EXPECT_TRUE(got.count(f)) << "face " << f << " at " << d << " px";
            }
            if (d > radius + margin) {
                EXPECT_FALSE(got.count(f)) << "face " << f << " at " << d << " px";
            }
        }
    }

    hostsim::Session s;
    DD::Image::Node* node = nullptr;
    glm::mat4 projection{1.0f};
    glm::mat4 model{1.0f};
    // faceOnScreen indexes current.faces with the probe's face indices, so this copy must keep the
    // order handed to setGeometry.
    Shape current;
};

TEST_F(SurfaceMaskPaint, ADabHitsTheFacesUnderTheBrushOnFrameFillingTinyAndTiltedModels) {
    struct Case {
        const char* name;
        Shape shape;
        glm::mat4 model;
        float radius;
        std::vector<glm::vec2> dabs;  // image pixels
    };
    // 5 units down -z, straight ahead of the camera, which looks along -z.
    const glm::mat4 ahead = glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, -5));
    // At 5 units each unit spans about 257 / 5 ≈ 51 px. The 0.16-unit grid is therefore about 8 px
    // across, and the 8-unit grid overfills the window, so dabs near the corners measure clipped
    // faces.
    const Case cases[] = {
        {"frame-filling grid", grid(20, 8), ahead, 10, {{160, 120}, {37, 200}, {300, 20}, {3, 3}}},
        {"tiny grid, 8 px across", grid(4, 0.16f), ahead, 5, {{160, 120}, {163, 118}, {172, 120}}},
        {"grid seen at a grazing 80 degrees",
         grid(10, 2),
         glm::rotate(ahead, glm::radians(80.0f), glm::vec3(0, 1, 0)),
         6,
         {{160, 120}, {158, 150}, {175, 120}}},
        {"large brush over a mid grid", grid(12, 2), ahead, 40, {{160, 120}, {120, 90}}},
    };
    auto& v = viewer();
    for (const Case& c : cases) {
        place(c.shape, c.model);
        ASSERT_TRUE(s.setKnob(node, "surface_mask_brush_radius", c.radius));
        for (const glm::vec2& at : c.dabs) {
            SCOPED_TRACE(testing::Message() << c.name << " at " << at.x << ", " << at.y);
            // Cleared before each dab, so painted() holds that dab's faces alone.
            ASSERT_TRUE(s.press(node, "clear_surface_mask"));
            dab(v, at);
            // Measured from the dab rounded to whole pixels, with 1.5 px of leeway on each side of
            // the radius.
            expectPaintedAround(glm::round(at), c.radius, 1.5f);
        }
    }
    // At least one dab must have painted something.
    EXPECT_FALSE(painted().empty());
    // Every issue the viewer reports about its state fails the test.
    for (const auto& issue : v.stateIssues()) ADD_FAILURE() << issue.where << ": " << issue.what;
}

TEST_F(SurfaceMaskPaint, HiddenAndCulledFacesAreNotPainted) {
    // A thin slab straight ahead: its back face lies under the brush but behind the front face.
    const Shape slab = shapeOf(synth::boxMesh(glm::vec3(0), glm::vec3(1, 1, 0.01f)));
    place(slab, glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, -5)));
    auto& v = viewer();
    ASSERT_TRUE(dab(v, {160, 120}));
    EXPECT_EQ(painted(), (std::set<std::size_t>{1})) << "only the front face (+z)";
    // visibleFaces lists the faces that own a visible pixel. Counting index 0 checks that the
    // hidden back face is absent.
    const auto visible = probe().visibleFaces();
    EXPECT_EQ(std::count(visible.begin(), visible.end(), 0u), 0) << "the back face has no visible pixel";

    // One quad turned away from the camera: paintable where it shows unless back faces are culled.
    Shape away = grid(1, 2);
    // Reversed winding makes the quad face -z, away from the camera.
    std::reverse(away.faces[0].begin(), away.faces[0].end());
    place(away, glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, -5)));
    for (const bool cull : {true, false}) {
        SCOPED_TRACE(cull ? "culling" : "no culling");
        s.act([&] { probe().setBackFaceCulling(cull); });
        ASSERT_TRUE(s.press(node, "clear_surface_mask"));
        dab(v, {160, 120});
        EXPECT_EQ(painted().size(), cull ? 0u : 1u);
    }
}

TEST_F(SurfaceMaskPaint, FacesSeenNearlyEdgeOnAreNotPaintable) {
    auto& v = viewer();
    ASSERT_TRUE(s.setKnob(node, "surface_mask_brush_radius", 10));
    // One quad straight ahead turned so that it is seen `tilt` degrees off edge-on.
    for (const float tilt : {0.0f, 2.0f, 3.0f, 4.0f, 10.0f}) {
        SCOPED_TRACE(testing::Message() << tilt << " degrees");
        // A tilt of 0 is exactly edge-on. At 4 degrees the 2-unit quad spans 2·sin 4° ≈ 0.14
        // units, about 7 px, and it must take paint. At 3 degrees, about 5 px, it must not.
        const glm::mat4 m = glm::rotate(glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, -5)),
                                        glm::radians(90.0f - tilt), glm::vec3(0, 1, 0));
        place(grid(1, 2), m);
        ASSERT_TRUE(s.press(node, "clear_surface_mask"));
        dab(v, {160, 120});
        EXPECT_EQ(painted().size(), tilt >= 4.0f ? 1u : 0u);
    }
}

TEST_F(SurfaceMaskPaint, TheViewIsAnalysedOncePerChange) {
    place(grid(4, 2), glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, -5)));
    auto& v = viewer();
    dab(v, {160, 120});
    // The first dab analyses the view once.
    const std::size_t first = probe().recomputations();
    EXPECT_EQ(first, 1u);
    dab(v, {150, 110});
    dab(v, {170, 130});
    EXPECT_EQ(probe().recomputations(), first) << "nothing changed between the presses";
    struct Change {
        const char* what;
        std::function<void()> apply;
    };
    // Each change must cost exactly one new analysis at the next dab and none at the dab right
    // after it. pan keeps the zoom that zoom set and moves only the offset.
    const Change changes[] = {
        {"zoom", [&] { v.setView2D(1.25f, -40, -30); }},
        {"pan", [&] { v.setView2D(1.25f, -35, -30); }},
        {"pose", [&] { s.act([&] {
                           probe().setModel(array16(glm::translate(glm::mat4(1.0f), {0.1f, 0, -5})));
                       }); }},
        {"camera",
         [&] {
             s.act([&] {
                 probe().setCamera(array16(glm::translate(glm::mat4(1.0f), {0, 0.1f, 0})), array16(projection));
             });
         }},
        {"geometry", [&] { s.act([&] { probe().setGeometry(current.points, current.faces); }); }},
        {"culling", [&] { s.act([&] { probe().setBackFaceCulling(true); }); }},
    };
    std::size_t expected = first;
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        c.apply();
        dab(v, {160, 120});
        EXPECT_EQ(probe().recomputations(), ++expected);
        dab(v, {161, 121});
        EXPECT_EQ(probe().recomputations(), expected);
    }
}

TEST_F(SurfaceMaskPaint, AStrokeIsOneUndoStepAndTheRightButtonRemoves) {
    place(grid(10, 3), glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, -5)));
    auto& v = viewer();
    ASSERT_TRUE(s.setKnob(node, "surface_mask_brush_radius", 6));
    const std::size_t steps = s.undoSteps();
    // A press, fourteen drags and a release across the 3-unit grid must make one undo step. The
    // painted mask then shows in the saved node as a mask3d block.
    ASSERT_TRUE(v.push(90, 120));
    for (int x = 100; x <= 230; x += 10) v.drag(x, 120);
    v.release(230, 120);
    const std::set<std::size_t> stroke = painted();
    EXPECT_GE(stroke.size(), 8u);
    EXPECT_EQ(s.undoSteps(), steps + 1);
    EXPECT_NE(s.saveNode(node).find("mask3d {"), std::string::npos);

    // Erase the middle of the stroke with the right button.
    const hostsim::EventOptions right = hostsim::EventOptions::right();
    // The right button erases along 150..170 px.
    ASSERT_TRUE(v.push(150, 120, right));
    v.drag(170, 120, right);
    v.release(170, 120, right);
    const std::set<std::size_t> erased = painted();
    EXPECT_LT(erased.size(), stroke.size());
    // Erasing only removes faces, so the result is a subset of the stroke. std::includes needs
    // sorted ranges, which sets give.
    EXPECT_TRUE(std::includes(stroke.begin(), stroke.end(), erased.begin(), erased.end()));
    for (std::size_t f = 0; f < current.faces.size(); ++f) {
        // Faces within 4 px of (160, 120) lie well inside the radius-6 brush as it passes, so each
        // must be cleared.
        if (distanceToPolygon(faceOnScreen(f), {160, 120}) < 4.0f) {
            EXPECT_FALSE(erased.count(f)) << f;
        }
    }
    // Two strokes give two steps, and undoing them restores the stroke and then the empty mask.
    EXPECT_EQ(s.undoSteps(), steps + 2);

    ASSERT_TRUE(s.undo());
    EXPECT_EQ(painted(), stroke);
    ASSERT_TRUE(s.undo());
    EXPECT_TRUE(painted().empty());
}

TEST_F(SurfaceMaskPaint, ModifiersGuardsAndAnEmptySceneLeaveTheMaskAlone) {
    auto& v = viewer();
    EXPECT_FALSE(dab(v, {160, 120})) << "no geometry";
    place(grid(4, 2), glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, -5)));
    // The CTRL press is refused, and the brush radius is still 10 after it.
    EXPECT_FALSE(dab(v, {160, 120}, hostsim::EventOptions{1, CTRL, true})) << "Ctrl press";
    EXPECT_FLOAT_EQ(probe().brushRadius(), 10.0f);
    // Holds the mask drawing off, as a run does; strokes are refused until it is released.
    s.act([&] { probe().holdMaskDrawingDisabled(true); });
    EXPECT_FALSE(dab(v, {160, 120})) << "while a run holds the drawing off";
    s.act([&] { probe().holdMaskDrawingDisabled(false); });
    ASSERT_TRUE(s.setKnob(node, "enable_surface_mask_brush", 0));
    EXPECT_FALSE(dab(v, {160, 120})) << "brush off";
    EXPECT_TRUE(painted().empty());
    ASSERT_TRUE(s.setKnob(node, "enable_surface_mask_brush", 1));
    EXPECT_TRUE(dab(v, {160, 120}));
    EXPECT_FALSE(painted().empty());

    // A model smaller than a pixel on screen, or wholly off it, offers nothing to paint.
    for (const glm::vec3& at : {glm::vec3(0, 0, -5), glm::vec3(40, 0, -5)}) {
        // at.x == 0 picks a 0.01-unit grid straight ahead, about 0.5 px across. The other is a
        // 2-unit grid 40 units to the right, some 2000 px off screen.
        place(grid(2, at.x == 0 ? 0.01f : 2.0f), glm::translate(glm::mat4(1.0f), at));
        ASSERT_TRUE(s.press(node, "clear_surface_mask"));
        dab(v, {160, 120});
        EXPECT_TRUE(painted().empty());
        EXPECT_TRUE(probe().visibleFaces().empty());
    }
}

// The cases expect radius = 10 + the drag's share along 65°, kept within 5..100. That gives 10 +
// 40 = 50, 10 + 200 capped at 100, 10 - 200 held at 5, and 10 + 10 = 20 for the sideways drag.
TEST_F(SurfaceMaskPaint, ShiftDragResizesTheBrushAlongSixtyFiveDegrees) {
    place(grid(4, 2), glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, -5)));
    auto& v = viewer();
    const float a = glm::radians(65.0f);
    const glm::vec2 along(std::cos(a), std::sin(a));
    struct Case {
        const char* what;
        std::vector<glm::vec2> drags;  // offsets from the press
        float radius;
        float tolerance;
    };
    const Case cases[] = {
        {"40 px up and to the right", {along * 40.0f}, 50, 0.5f},
        {"far up and to the right", {along * 20.0f, along * 200.0f}, 100, 0},
        {"far the other way", {-along * 200.0f}, 5, 0},
        {"sideways only by the share along the direction",
         {glm::vec2(along.y, -along.x) * 30.0f + along * 10.0f},
         20,
         1},
        // Back on the press the drag has no direction: the radius stays as the last drag left it.
        {"on the press", {glm::vec2(0)}, 10, 0},
        {"back to the press", {along * 30.0f, glm::vec2(0)}, 40, 0.5f},
    };
    const hostsim::EventOptions shift{1, SHIFT, true};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(s.setKnob(node, "surface_mask_brush_radius", 10));
        const glm::vec2 at(100, 100);
        ASSERT_TRUE(v.push(at.x, at.y, shift));
        // Each drag must be taken by the viewer.
        for (const glm::vec2& d : c.drags) EXPECT_TRUE(v.drag(at.x + d.x, at.y + d.y, shift));
        const glm::vec2 end = at + c.drags.back();
        v.release(end.x, end.y, shift);
        EXPECT_NEAR(probe().brushRadius(), c.radius, c.tolerance);
        EXPECT_NEAR(s.knob(node, "surface_mask_brush_radius")->get_value(), c.radius, c.tolerance);
    }
    EXPECT_TRUE(painted().empty()) << "resizing paints nothing";
}

// Pixels of the last redraw at an image point (the view shows image pixels 1:1).
const std::uint8_t* rgbaAt(const hostsim::RgbaImage& image, glm::vec2 at) {
    // Floors to the pixel that contains the point. The colour lambdas treat a null result as not
    // matching.
    return image.at(int(std::floor(at.x)), int(std::floor(at.y)));
}

TEST_F(SurfaceMaskPaint, PaintedFacesShowBlueOrGreyWhereTheyAreSeen) {
    const Shape slab = shapeOf(synth::boxMesh(glm::vec3(0), glm::vec3(1, 1, 0.01f)));
    place(slab, glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, -5)));
    auto& v = viewer();
    // Strong blue with weak red and green.
    const auto blue = [](const std::uint8_t* p) { return p && p[2] > 200 && p[0] < 40 && p[1] < 40; };

    // The back face alone is painted: the front face hides it.
    ASSERT_TRUE(s.act([&] { s.knob(node, "mask3d")->from_script("0"); }));
    ASSERT_TRUE(v.redraw());
    EXPECT_FALSE(blue(rgbaAt(v.readPixels(), {160, 120})));

    // Face 1 is the +z front face, so the centre now shows the painted colour.
    ASSERT_TRUE(s.act([&] { s.knob(node, "mask3d")->from_script("1"); }));
    ASSERT_TRUE(v.redraw());
    auto image = v.readPixels();
    EXPECT_TRUE(blue(rgbaAt(image, {160, 120})));
    EXPECT_NEAR(rgbaAt(image, {160, 120})[3], 128, 3) << "half opacity";
    EXPECT_FALSE(blue(rgbaAt(image, {10, 10}))) << "outside the model";

    // With the mask ignored, painted faces draw grey rather than blue.
    ASSERT_TRUE(s.setKnob(node, "ignore_surface_mask", 1));
    ASSERT_TRUE(v.redraw());
    image = v.readPixels();
    const std::uint8_t* p = rgbaAt(image, {160, 120});
    EXPECT_NEAR(p[0], 128, 3);
    EXPECT_NEAR(p[1], 128, 3);
    EXPECT_NEAR(p[2], 128, 3);
    EXPECT_NEAR(p[3], 84, 3) << "two thirds of the colour's alpha";
    ASSERT_TRUE(s.setKnob(node, "ignore_surface_mask", 0));
    ASSERT_TRUE(v.redraw());
    EXPECT_TRUE(blue(rgbaAt(v.readPixels(), {160, 120})));
    for (const auto& issue : v.stateIssues()) ADD_FAILURE() << issue.where << ": " << issue.what;
}

TEST_F(SurfaceMaskPaint, TheBrushCircleFollowsThePointer) {
    place(grid(4, 2), glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, -5)));
    auto& v = viewer();
    ASSERT_TRUE(s.setKnob(node, "surface_mask_brush_radius", 20));
    const auto yellow = [](const std::uint8_t* p) { return p && p[0] > 200 && p[1] > 200 && p[2] < 60; };
    for (const glm::vec2& at : {glm::vec2(60, 60), glm::vec2(250, 180)}) {
        SCOPED_TRACE(testing::Message() << at.x << ", " << at.y);
        v.move(at.x, at.y);
        const auto image = v.readPixels();
        int found = 0;
        // Eight samples on the 20 px circle, turned 10 degrees off the axes. Each searches a 3x3
        // neighbourhood to allow for line rasterisation, and seven of the eight must hit.
        for (int k = 0; k < 8; ++k) {
            const float angle = glm::radians(45.0f * float(k) + 10.0f);
            bool near = false;
            for (int dy = -1; dy <= 1 && !near; ++dy) {
                for (int dx = -1; dx <= 1 && !near; ++dx) {
                    near = yellow(
                        rgbaAt(image, at + 20.0f * glm::vec2(std::cos(angle), std::sin(angle)) + glm::vec2(dx, dy)));
                }
            }
            found += near ? 1 : 0;
        }
        EXPECT_GE(found, 7);
        EXPECT_FALSE(yellow(rgbaAt(image, at))) << "an outline, not a disc";
    }
}

// In 3D the viewer's camera decides which face is in front. From z = 6 the +z face (1) is hit;
// from z = -6 it is face 0.
TEST_F(SurfaceMaskPaint, InA3dViewerTheViewersOwnCameraDecides) {
    const Shape slab = shapeOf(synth::boxMesh(glm::vec3(0), glm::vec3(1, 1, 0.01f)));
    place(slab, glm::mat4(1.0f));
    auto& v = s.viewer(node, hostsim::View3D, {W, H});
    v.setCamera({0, 0, 6}, {0, 0, 0});
    ASSERT_TRUE(dab(v, {W / 2.0f, H / 2.0f}));
    EXPECT_EQ(painted(), (std::set<std::size_t>{1}));
    v.setCamera({0, 0, -6}, {0, 0, 0});
    ASSERT_TRUE(s.press(node, "clear_surface_mask"));
    ASSERT_TRUE(dab(v, {W / 2.0f, H / 2.0f}));
    EXPECT_EQ(painted(), (std::set<std::size_t>{0})) << "seen from behind";
    // setDisplay3d(0) makes the node draw nothing in 3D, so the press must be refused.
    s.act([&] { probe().setDisplay3d(0); });
    EXPECT_FALSE(dab(v, {W / 2.0f, H / 2.0f})) << "a node that draws nothing in 3D takes no strokes there";
}

}  // namespace
