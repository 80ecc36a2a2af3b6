// Export to host nodes through the export probe, with the embedded Python building real host nodes.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "DDImage/Knob.h"
#include "DDImage/Matrix4.h"
#include "DDImage/Op.h"
#include "hostsim/nodes/builtin_nodes.h"
#include "hostsim/session.h"
#include "probe/export_probe.h"

namespace {

// Nine spaces that every menu entry carries at its end; the expected menus below are built by
// appending this to each plain name, so a change in the padding breaks every menu comparison at
// once.
const std::string PAD(9, ' ');

// Plain double 4 x 4 matrices, row by row, for results computed apart from GLM and the host.
typedef std::array<std::array<double, 4>, 4> Mat;

Mat identity() {
    // Mat{} value-initialises all sixteen entries to zero, so only the diagonal needs setting.
    Mat m{};
    for (int i = 0; i < 4; ++i) m[i][i] = 1;
    return m;
}

Mat operator*(const Mat& a, const Mat& b) {
    // The product accumulates with +=, so it relies on Mat{} starting every entry at zero.
    Mat m{};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            for (int k = 0; k < 4; ++k) m[r][c] += a[r][k] * b[k][c];
    return m;
}

Mat translation(double x, double y, double z) {
    // The offsets go in the last column: these matrices act on column vectors, so translation(1,
    // 2, 3) maps the origin to (1, 2, 3).
    Mat m = identity();
    m[0][3] = x, m[1][3] = y, m[2][3] = z;
    return m;
}

// A turn of a radians about axis 0 (x), 1 (y) or 2 (z).
Mat turn(int axis, double a) {
    Mat m = identity();
    // The two other axes in cyclic order: axis 0 gives (1, 2), axis 1 gives (2, 0), axis 2 gives
    // (0, 1). Keeping the cyclic order puts -sin at [2][0] and +sin at [0][2] for y, so all three
    // turns come out as the usual right-handed rotations about x, y and z.
    const int i = (axis + 1) % 3, j = (axis + 2) % 3;
    m[i][i] = std::cos(a), m[i][j] = -std::sin(a);
    m[j][i] = std::sin(a), m[j][j] = std::cos(a);
    return m;
}

// Euler angles in degrees, about x first: Rz * Ry * Rx.
Mat eulerXYZ(double x, double y, double z) {
    // Degrees to radians: 90 degrees becomes pi / 2.
    const double d = M_PI / 180;
    // With column vectors the rightmost factor acts first, so a point is turned about x, then y,
    // then z.
    return turn(2, z * d) * turn(1, y * d) * turn(0, x * d);
}

// The inverse of a rigid transform: transposed rotation, rotated negated translation.
Mat rigidInverse(const Mat& m) {
    // Only valid when the upper 3 x 3 block is a pure rotation. With a scale or shear in it, the
    // transpose is no longer its inverse.
    Mat inv = identity();
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) inv[r][c] = m[c][r];
    // Each inverse offset is -(R^T t) for its row. For example, translation(1, 2, 3) with no turn
    // gives back translation(-1, -2, -3).
    for (int r = 0; r < 3; ++r) inv[r][3] = -(inv[r][0] * m[0][3] + inv[r][1] * m[1][3] + inv[r][2] * m[2][3]);
    return inv;
}

// The Matrix4 is indexed as actual[c][r] against expected[r][c], so its first index is taken to be
// the column. Each mismatch is reported with its row and column after the caller's label.
void expectNear(const DD::Image::Matrix4& actual, const Mat& expected, double tolerance, const std::string& what) {
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_NEAR(actual[c][r], expected[r][c], tolerance) << what << " [" << r << "][" << c << "]";
}

class ExportSession : public ::testing::Test {
protected:
    void SetUp() override {
        // Every test starts from a fresh session holding the probe plugin and one probe node; an
        // ASSERT failure here skips the test body.
        s.loadPlugin(ZP_CN_PROBE_PATH);
        node = s.createNode("CnExportProbe");
        ASSERT_NE(node, nullptr);
    }
    // A reference dynamic_cast, so a node whose op is not an ExportProbeI throws std::bad_cast
    // rather than returning null.
    cnprobe::ExportProbeI& probe() { return dynamic_cast<cnprobe::ExportProbeI&>(*s.op(node)); }
    void setRig(const std::vector<std::string>& bones) {
        // Goes through s.act, as the other direct probe calls in these tests do, so the rig change
        // and the menu rebuild it sets off run inside the session.
        s.act([&] { probe().setRig(bones); });
    }
    // Nodes of exactly this class, in the session's node order. Tests that export twice rely on
    // that order to tell the first node from the second.
    std::vector<DD::Image::Node*> created(const std::string& cls) {
        std::vector<DD::Image::Node*> found;
        for (DD::Image::Node* n : s.nodes())
            if (std::string(s.op(n)->Class()) == cls) found.push_back(n);
        return found;
    }
    void keyObject() {
        // Keys only at frames 1, 2 and 4, so frame 3 and the half frames check interpolation
        // between keys. At t = 2 the object sits at (0.2, -0.5, 6) with rotations (20, -14, 35)
        // degrees.
        for (double t : {1.0, 2.0, 4.0}) {
            s.setKnob(node, "translate.x", 0.1 * t, t);
            s.setKnob(node, "translate.y", -2.5 + t, t);
            s.setKnob(node, "translate.z", 3.0 * t, t);
            s.setKnob(node, "rotate.x", 10 * t, t);
            s.setKnob(node, "rotate.y", -7 * t, t);
            s.setKnob(node, "rotate.z", 33 + t, t);
        }
    }

    // The probe's object and camera, rebuilt apart from the component and the host.
    Mat objectAt(double t) {
        // Reads the probe's own knob curves at time t, so the expected matrix comes from the keys
        // alone and not from anything the probe computes.
        const auto v = [&](const char* knob, int c) { return s.knob(node, knob)->get_value_at(t, c); };
        // Translation times rotation: the point is turned first and then moved, in the same order
        // as eulerXYZ.
        return translation(v("translate", 0), v("translate", 1), v("translate", 2)) *
               eulerXYZ(v("rotate", 0), v("rotate", 1), v("rotate", 2));
    }
    // The camera pose the tests expect the probe to solve against: 0.3 radians about y, set back
    // along z by 10 + 0.1 t, so at t = 2 the origin is at (0, 0, 10.2).
    static Mat cameraAt(double t) { return translation(0, 0, 10 + 0.1 * t) * turn(1, 0.3); }
    void exportMode(int index, bool link) {
        // link_output is set before export_mode, and the mode before the press; the press then
        // reads both values.
        ASSERT_TRUE(s.setKnob(node, "link_output", link));
        ASSERT_TRUE(s.setKnob(node, "export_mode", index));
        ASSERT_TRUE(s.press(node, "export"));
        // Any answers the test queued must be used up by this press; one left over means a
        // question was expected but not asked.
        EXPECT_EQ(s.pendingAnswers(), 0u);
    }
    std::vector<double> keysOf(DD::Image::Node* n, const char* knob, int channel) {
        const DD::Image::Knob* k = s.knob(n, knob);
        std::vector<double> keys;
        // Key times of one channel, in key index order.
        for (int i = 0; i < k->getNumKeys(channel); ++i) keys.push_back(k->getKeyTime(i, channel));
        return keys;
    }

    hostsim::Session s;
    DD::Image::Node* node = nullptr;
};

// Takes the list by value and pads the copy, so a braced list can be passed in directly.
std::vector<std::string> padded(std::vector<std::string> items) {
    for (auto& item : items) item += PAD;
    return items;
}

TEST_F(ExportSession, MenuFollowsTheRigsBones) {
    // With no rig the menu has four entries and no bone entries.
    setRig({});
    EXPECT_EQ(probe().menu(), padded({"TransformGeo", "Axis", "Camera", "tracked Camera"}));
    EXPECT_EQ(probe().tooltip().rfind("Specify export mode: <ul><li><b>TransformGeo:</b> create TransformGeo", 0), 0u);

    setRig({"root", "arm"});
    // A rig adds Armapose after Axis and one bone entry per bone at the end, so the bone entries
    // start at index 5.
    EXPECT_EQ(probe().menu(),
              padded({"TransformGeo", "Axis", "Armapose", "Camera", "tracked Camera", "bone 'root'", "bone 'arm'"}));
    ASSERT_TRUE(s.setKnob(node, "export_mode", 6));
    // Every bone entry maps to export mode 5. The chosen bone is the menu index minus 5: index 6
    // gives bone 1, which is 'arm'.
    EXPECT_EQ(probe().exportMode(), 5);
    EXPECT_EQ(probe().exportedBone(), 1);
    // The link switch is disabled while a bone is chosen.
    EXPECT_FALSE(s.knob(node, "link_output")->isEnabled());
    ASSERT_TRUE(s.setKnob(node, "export_mode", 5));
    EXPECT_EQ(probe().exportedBone(), 0);

    // Another rig with the same modes but other bones renames the entries.
    ASSERT_TRUE(s.setKnob(node, "export_mode", 6));
    setRig({"hip", "leg", "foot"});
    // The three-bone rig gives eight entries, so index 6 stays valid and now names 'leg'. The
    // selection is kept by index, not by name.
    EXPECT_EQ(probe().menu().back(), "bone 'foot'" + PAD);
    EXPECT_EQ(probe().menu().size(), 8u);
    EXPECT_EQ(s.knob(node, "export_mode")->get_value(), 6);

    // Removing the rig drops the selection past the end.
    setRig({});
    // With the rig gone the menu has four entries, and index 6 falls past the end, so the
    // selection falls back to 0.
    EXPECT_EQ(s.knob(node, "export_mode")->get_value(), 0);
    EXPECT_EQ(probe().menu().size(), 4u);
}

TEST_F(ExportSession, ExportSectionKnobs) {
    struct Case {
        const char* name;
        const char* label;
        unsigned long long flags;
        const char* tooltip;
    };
    // Flags are given as bit masks, and only the listed bits are checked. A null tooltip means the
    // tooltip is not compared.
    const Case cases[] = {
        {"export_mode", " ", 0x85200, nullptr},
        {"export", "export", 0x4000, "Create a node of the selected type."},
        {"link_output", "link output", 0x4100,
         "If checked all result changes in Solidtrail will be passed to an exported node. If you want to move "
         "exported data (copy to another script for example) uncheck this"},
        {"cam_rotate", "", 0x4400, nullptr},
        {"cam_translate", "", 0x4400, nullptr},
    };
    for (const Case& c : cases) {
        const DD::Image::Knob* k = s.knob(node, c.name);
        ASSERT_NE(k, nullptr) << c.name;
        EXPECT_EQ(k->label(), c.label) << c.name;
        // Every bit of the expected mask must be set; any other bits the knob carries are ignored.
        EXPECT_EQ(k->flags() & c.flags, c.flags) << c.name;
        if (c.tooltip) {
            EXPECT_EQ(k->tooltip(), c.tooltip) << c.name;
        }
    }
    EXPECT_EQ(s.knob(node, "cam_rotate")->channels(), 3);
    // Linking the output is on by default.
    EXPECT_TRUE(s.knob(node, "link_output")->get_value());
}

TEST_F(ExportSession, ExportedTransformGeoReproducesTheObjectMatrix) {
    setRig({});
    keyObject();
    // A baked export. The Python call below shows False as its second argument.
    ASSERT_TRUE(s.setKnob(node, "link_output", 0));
    s.answer(false);  // no camera, thanks
    ASSERT_TRUE(s.press(node, "export"));
    // The last Python text the probe ran must contain the TransformGeo export call for this node.
    EXPECT_NE(probe().pythonRuns().back().find("export_transform_geo(nuke.thisNode(), False)"), std::string::npos);
    const auto geos = created("TransformGeo");
    ASSERT_EQ(geos.size(), 1u);
    EXPECT_TRUE(created("Camera").empty());
    // Half-frame steps cover the keys at 1, 2 and 4 and the interpolated frames between them.
    for (double t = 1; t <= 4; t += 0.5) {
        const DD::Image::Matrix4 m = hostsim::nodes::transformAt(*geos[0], t);
        // The probe's matrix comes as 16 floats, column after column, so entry [c][r] sits at c *
        // 4 + r.
        const std::vector<float> expected = probe().objectMatrix(t);
        for (int c = 0; c < 4; ++c)
            for (int r = 0; r < 4; ++r)
                EXPECT_NEAR(m[c][r], expected[c * 4 + r], 2e-5f * (1 + std::abs(expected[c * 4 + r])))
                    << "frame " << t << " [" << c << "][" << r << "]";
    }
}

TEST_F(ExportSession, CameraQuestions) {
    setRig({});
    struct Case {
        int mode;
        bool camera;
        std::vector<bool> answers;
        std::string question;  // the last question asked; empty for none
        std::vector<std::string> nodes;
    };
    const std::string tracked =
        "You have a connected camera and don't use custom focal length. Do you want to export tracked Camera instead?";
    const std::string too =
        "You are using the default camera or custom focal length, would you like to export a Camera node too?";
    // Each row gives the mode, whether a camera is connected, the answers queued before the press,
    // the question expected to be asked last, and the nodes expected afterwards, in creation
    // order.
    const Case cases[] = {
        {0, false, {true}, too, {"TransformGeo", "Camera"}},
        {1, false, {false}, too, {"Axis"}},
        {0, true, {}, "", {"TransformGeo"}},
        {2, false, {}, "", {"Camera"}},  // index 2 is "Camera" without a rig
        {2, true, {true}, tracked, {"Camera"}},
        {2, true, {false}, tracked, {}},
        {3, true, {}, "", {"Camera"}},
    };
    for (const Case& c : cases) {
        // Deleting every node but the probe keeps each case's list of made nodes free of earlier
        // exports.
        for (DD::Image::Node* n : s.nodes())
            if (n != node) s.deleteNode(n);
        ASSERT_TRUE(s.setKnob(node, "has_camera", c.camera));
        ASSERT_TRUE(s.setKnob(node, "export_mode", c.mode));
        for (bool a : c.answers) s.answer(a);
        // Clearing the log makes lastLog('?') come back empty when this press asks nothing.
        s.clearLog();
        ASSERT_TRUE(s.press(node, "export"));
        EXPECT_EQ(s.pendingAnswers(), 0u);
        EXPECT_EQ(s.lastLog('?'), c.question) << c.mode;
        std::vector<std::string> made;
        for (DD::Image::Node* n : s.nodes())
            if (n != node) made.push_back(s.op(n)->Class());
        EXPECT_EQ(made, c.nodes) << "mode " << c.mode << " camera " << c.camera;
    }
}

TEST_F(ExportSession, BoneCurvesReadBackExactly) {
    // Two identity matrices from frame 1: each of the 16 entries becomes one curve holding one
    // value per matrix, and the curves are grouped in fours by braces.
    EXPECT_EQ(
        probe()
            .animationText({std::vector<float>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1},
                            std::vector<float>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
                           1)
            .rfind("{{curve x1 1 1} {curve x1 0 0} {curve x1 0 0} {curve x1 0 0}} {{curve x1 0 0} {curve x1 1 1}", 0),
        0u);
    setRig({"root", "arm"});
    keyObject();
    // With a rig, index 5 is the first bone.
    ASSERT_TRUE(s.setKnob(node, "export_mode", 5));  // bone 'root'
    ASSERT_TRUE(s.press(node, "export"));
    EXPECT_EQ(s.pendingAnswers(), 0u);
    const auto geos = created("TransformGeo");
    ASSERT_EQ(geos.size(), 1u);
    const DD::Image::Knob* matrix = s.knob(geos[0], "matrix");
    // Whole frames only, where the bone matrix is written as keys.
    for (double t = 1; t <= 4; ++t) {
        const std::vector<float> expected = probe().boneMatrix(0, t);
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ(static_cast<float>(matrix->get_value_at(t, i)), expected[i]) << "frame " << t << " " << i;
    }
}

TEST_F(ExportSession, StaleBoneSelectionIsRefused) {
    setRig({"root", "arm"});
    keyObject();
    ASSERT_TRUE(s.setKnob(node, "export_mode", 6));
    // The scene loses a bone behind the menu's back: the callback rebuilds, so the index now falls
    // outside the menu and the selection resets instead of naming another bone.
    setRig({"root"});
    // The index 6 held before now lies outside the two-bone... one-bone menu of six entries, so it
    // resets to 0 instead of naming another bone.
    EXPECT_EQ(s.knob(node, "export_mode")->get_value(), 0);
    ASSERT_TRUE(s.setKnob(node, "export_mode", 5));
    // Index 5 is still a valid bone ('root'), so the export goes ahead and makes its node.
    ASSERT_TRUE(s.press(node, "export"));
    ASSERT_EQ(created("TransformGeo").size(), 1u);
}

TEST_F(ExportSession, CameraRelativeToTheObject) {
    keyObject();
    ASSERT_TRUE(s.setKnob(node, "has_camera", 1));
    // Independent: the camera's pose in object space rebuilt from the published values lands where
    // the camera is.
    for (double t : {1.0, 2.5, 4.0}) {
        // Channel 0 is the camera's rotation as three angles and channel 1 its position, both in
        // object space.
        const std::vector<double> r = probe().cameraRelative(0, t);
        const std::vector<double> p = probe().cameraRelative(1, t);
        const std::vector<float> object = probe().objectMatrix(t);
        // Camera origin in world = object * p.
        double world[3];
        for (int i = 0; i < 3; ++i)
            world[i] = object[12 + i] + object[i] * p[0] + object[4 + i] * p[1] + object[8 + i] * p[2];
        EXPECT_NEAR(world[0], 0, 1e-3);
        EXPECT_NEAR(world[1], 0, 1e-3);
        // The expected origin is cameraAt's: (0, 0, 10 + 0.1 t), for example 10.25 at t = 2.5.
        EXPECT_NEAR(world[2], 10 + 0.1 * t, 1e-3);
        EXPECT_EQ(r.size(), 3u);
    }
}

TEST_F(ExportSession, LinkedObjectExportsFollowTheNode) {
    setRig({});
    keyObject();
    for (int index : {0, 1}) {  // TransformGeo, Axis
        // One "no" for the camera question each press asks, since no camera is connected.
        s.answer(false);
        exportMode(index, true);
    }
    // at(0) throws if either export made no node.
    const std::vector<DD::Image::Node*> made = {created("TransformGeo").at(0), created("Axis").at(0)};
    for (DD::Image::Node* target : made) {
        // Linked exports hold expressions that name the probe node and its channel.
        EXPECT_EQ(s.knob(target, "translate")->expression(0), "CnExportProbe1.translate.x");
        EXPECT_EQ(s.knob(target, "rotate")->expression(2), "CnExportProbe1.rotate.z");
        // Frames before the first key, between keys and past the last key all follow the probe's
        // own curves through the expressions.
        for (double t : {0.0, 1.0, 1.5, 2.0, 3.25, 4.0, 9.0})
            expectNear(hostsim::nodes::transformAt(*target, t), objectAt(t), 1e-4, "frame " + std::to_string(t));
    }
    // A later edit of the node reaches the exported nodes.
    ASSERT_TRUE(s.setKnob(node, "translate.x", 7.5, 2));
    ASSERT_TRUE(s.setKnob(node, "rotate.y", 45, 3));
    for (DD::Image::Node* target : made)
        for (double t : {2.0, 2.5, 3.0})
            expectNear(hostsim::nodes::transformAt(*target, t), objectAt(t), 1e-4,
                       "edited, frame " + std::to_string(t));
}

TEST_F(ExportSession, BakedObjectExportKeepsTheNodesKeys) {
    setRig({});
    keyObject();
    // An extra key at 2.5 on one channel only, so the copied key times differ between channels.
    ASSERT_TRUE(s.setKnob(node, "translate.z", 0.25, 2.5));  // a key between frames
    s.answer(false);
    exportMode(0, false);
    DD::Image::Node* geo = created("TransformGeo").at(0);
    for (const char* knob : {"translate", "rotate"}) {
        for (int c = 0; c < 3; ++c) {
            // A baked copy holds the same key times as the probe on every channel, and no
            // expressions.
            EXPECT_EQ(keysOf(geo, knob, c), keysOf(node, knob, c)) << knob << " " << c;
            EXPECT_TRUE(s.knob(geo, knob)->expression(c).empty());
        }
    }
    EXPECT_EQ(keysOf(geo, "translate", 2), (std::vector<double>{1, 2, 2.5, 4}));
    // The same keys under the same interpolation: the same output between frames and beyond the keys.
    const DD::Image::Matrix4 before = hostsim::nodes::transformAt(*geo, 3);
    // Frames -3 and 50 lie outside the keys, so the copy must also extrapolate as the probe does.
    for (double t : {-3.0, 1.0, 1.5, 2.5, 3.3, 4.0, 50.0})
        expectNear(hostsim::nodes::transformAt(*geo, t), objectAt(t), 1e-4, "frame " + std::to_string(t));
    // A baked copy stays as it was when the node changes.
    ASSERT_TRUE(s.setKnob(node, "translate.x", 99, 3));
    // Exact equality: the probe edit must not reach the baked copy at all.
    EXPECT_EQ(hostsim::nodes::transformAt(*geo, 3), before);

    // A knob without animation gives one value and no keys.
    for (DD::Image::Node* n : s.nodes())
        if (n != node) s.deleteNode(n);
    // Clearing the animation leaves translate with plain values; setting y without a time then
    // sets a constant 4.
    ASSERT_TRUE(s.act([&] { s.knob(node, "translate")->clear_animated(); }));
    ASSERT_TRUE(s.setKnob(node, "translate.y", 4));
    s.answer(false);
    exportMode(1, false);
    DD::Image::Node* axis = created("Axis").at(0);
    // An unanimated channel is exported as one value without keys, while rotate still carries its
    // keys.
    EXPECT_FALSE(s.knob(axis, "translate")->is_animated());
    EXPECT_EQ(s.knob(axis, "translate")->get_value(1), 4);
    EXPECT_EQ(keysOf(axis, "rotate", 0), keysOf(node, "rotate", 0));
}

TEST_F(ExportSession, TrackedCameraIsTheCameraSeenFromTheStaticObject) {
    setRig({});
    keyObject();
    // Rotations in every branch of the angle extraction: about y past 90 degrees, and a half turn.
    ASSERT_TRUE(s.setKnob(node, "rotate.y", 130, 5));
    ASSERT_TRUE(s.setKnob(node, "rotate.x", -170, 6));
    ASSERT_TRUE(s.setKnob(node, "has_camera", 1));
    const std::vector<double> frames = {1, 2, 3, 4, 5, 6};

    // The published angles stand for Rz * Ry * Rx, about x first, like the host's rotations.
    for (double t : frames) {
        // The camera in object space: the inverse of the object pose times the camera pose.
        const Mat expected = rigidInverse(objectAt(t)) * cameraAt(t);
        const std::vector<double> r = probe().cameraRelative(0, t);
        const std::vector<double> p = probe().cameraRelative(1, t);
        ASSERT_EQ(r.size(), 3u);
        // Rebuilding the pose from the published position and angles must give that matrix back.
        const Mat rebuilt = translation(p[0], p[1], p[2]) * eulerXYZ(r[0], r[1], r[2]);
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) EXPECT_NEAR(rebuilt[i][j], expected[i][j], 1e-4) << "frame " << t;
    }

    for (bool link : {true, false}) {
        for (DD::Image::Node* n : s.nodes())
            if (n != node) s.deleteNode(n);
        // With a camera connected this export asks no question, so no answers are queued.
        exportMode(3, link);  // "tracked Camera"
        const auto cameras = created("Camera");
        ASSERT_EQ(cameras.size(), 1u);
        for (double t : frames) {
            const std::string what = (link ? "linked, frame " : "baked, frame ") + std::to_string(t);
            expectNear(hostsim::nodes::transformAt(*cameras[0], t), rigidInverse(objectAt(t)) * cameraAt(t), 1e-4,
                       what);
            // Mode 0: the focal length the node takes from its (zooming) camera.
            EXPECT_NEAR(hostsim::nodes::cameraFocalAt(*cameras[0], t), 30 + 0.5 * t, 1e-9) << what;
        }
        // A linked camera has an expression on rotate, and a baked one has none.
        EXPECT_EQ(s.knob(cameras[0], "rotate")->expression(0).empty(), !link);
    }
}

TEST_F(ExportSession, ExportedCameraTakesTheFocalLengthAndFilmBackTheNodeSolvesWith) {
    setRig({});
    // A camera with a 36 horizontal aperture on the probe's input 0, whose film back the export
    // must take.
    DD::Image::Node* source = s.createNode("Camera", {{"haperture", "36"}});
    s.connect(node, 0, source);
    ASSERT_TRUE(s.setKnob(node, "has_camera", 1));
    // Mode 2 with keys of 35 at frame 10 and 70 at frame 20 gives a focal length that the export
    // must copy.
    ASSERT_TRUE(s.setKnob(node, "focal_length_mode", 2));
    ASSERT_TRUE(s.setKnob(node, "focal_length", 35, 10));
    ASSERT_TRUE(s.setKnob(node, "focal_length", 70, 20));
    const auto exported = [&](bool link) {
        for (DD::Image::Node* n : s.nodes())
            if (n != node && n != source) s.deleteNode(n);
        exportMode(2, link);  // "Camera": custom focal length, so no question
        const auto cameras = created("Camera");
        EXPECT_EQ(cameras.size(), 2u);
        return cameras.back();
    };

    DD::Image::Node* baked = exported(false);
    EXPECT_EQ(keysOf(baked, "focal", 0), (std::vector<double>{10, 20}));
    // Halfway between the keys at 10 and 20: (35 + 70) / 2 = 52.5.
    EXPECT_DOUBLE_EQ(hostsim::nodes::cameraFocalAt(*baked, 15), 52.5);
    EXPECT_DOUBLE_EQ(hostsim::nodes::cameraApertureAt(*baked, 1), 36);

    DD::Image::Node* linked = exported(true);
    // A linked camera reads the probe's focal_length_view.
    EXPECT_EQ(s.knob(linked, "focal")->expression(0), "CnExportProbe1.focal_length_view");
    ASSERT_TRUE(s.setKnob(node, "focal_length", 50, 20));
    // Re-keying frame 20 reaches the linked camera.
    EXPECT_DOUBLE_EQ(hostsim::nodes::cameraFocalAt(*linked, 20), 50);
    ASSERT_TRUE(s.setKnob(source, "haperture", 24));
    // The aperture is linked to the source camera too: changing its haperture to 24 shows up
    // without exporting again.
    EXPECT_DOUBLE_EQ(hostsim::nodes::cameraApertureAt(*linked, 1), 24);

    // Constant mode: one value, no keys.
    ASSERT_TRUE(s.act([&] { s.knob(node, "focal_length")->clear_animated(); }));
    ASSERT_TRUE(s.setKnob(node, "focal_length_mode", 1));
    ASSERT_TRUE(s.setKnob(node, "focal_length", 42));
    // With the animation cleared and mode 1, the baked camera gets one focal value, the same at
    // every frame.
    DD::Image::Node* constant = exported(false);
    EXPECT_FALSE(s.knob(constant, "focal")->is_animated());
    EXPECT_DOUBLE_EQ(hostsim::nodes::cameraFocalAt(*constant, 7), 42);
}

}  // namespace

namespace {

TEST_F(ExportSession, ArmaposeExportCarriesTheObjectsKeys) {
    // Loads the plugin at ZP_PLUGIN_PATH into this session, next to the probe plugin SetUp loaded,
    // before the Armapose export.
    s.loadPlugin(ZP_PLUGIN_PATH);
    setRig({"root", "arm"});
    keyObject();
    ASSERT_TRUE(s.setKnob(node, "link_output", 0));
    // With a rig, index 2 is Armapose.
    ASSERT_TRUE(s.setKnob(node, "export_mode", 2));  // Armapose
    s.answer(false);                                 // no camera
    ASSERT_TRUE(s.press(node, "export"));
    EXPECT_EQ(s.pendingAnswers(), 0u);
    const auto poses = created("Armapose");
    ASSERT_EQ(poses.size(), 1u);
    for (const char* knob : {"translate", "rotate"}) {
        for (int c = 0; c < 3; ++c) {
            // Both the key times and the values at the keyed frames must match the probe's curves
            // on every channel.
            EXPECT_EQ(keysOf(poses[0], knob, c), keysOf(node, knob, c)) << knob << c;
            for (double t : {1.0, 2.0, 4.0})
                EXPECT_EQ(s.knob(poses[0], knob)->get_value_at(t, c), s.knob(node, knob)->get_value_at(t, c))
                    << knob << c << " at " << t;
        }
    }
}

}  // namespace
