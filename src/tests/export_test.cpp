// Export to host nodes through the export probe, with the embedded Python building real host nodes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DDImage/Knob.h"
#include "DDImage/Matrix4.h"
#include "DDImage/Op.h"
#include "hostsim/nodes/builtin_nodes.h"
#include "hostsim/session.h"
#include "probe/export_probe.h"

namespace {

// Every menu entry the probe reports ends in these nine spaces; padded appends them so that
// expected lists compare equal.
const std::string PAD(9, ' ');

// Each test gets a fresh session with the probe plugin loaded and one CnExportProbe node. The
// ASSERT in SetUp ends the test early if the node isn't created.
class ExportSession : public ::testing::Test {
protected:
    void SetUp() override {
        s.loadPlugin(ZP_CN_PROBE_PATH);
        node = s.createNode("CnExportProbe");
        ASSERT_NE(node, nullptr);
    }
    // The reference dynamic_cast throws std::bad_cast if the node's op does not implement
    // ExportProbeI.
    cnprobe::ExportProbeI& probe() { return dynamic_cast<cnprobe::ExportProbeI&>(*s.op(node)); }
    void setRig(const std::vector<std::string>& bones) {
        s.act([&] { probe().setRig(bones); });
    }
    // Returns nodes of the given class in the session's node order; the probe node is included if
    // its class matches.
    std::vector<DD::Image::Node*> created(const std::string& cls) {
        std::vector<DD::Image::Node*> found;
        for (DD::Image::Node* n : s.nodes())
            if (std::string(s.op(n)->Class()) == cls) found.push_back(n);
        return found;
    }
    // Keys translate and rotate at frames 1, 2 and 4 only, so tests that sample frame 3 or half
    // frames read interpolated values.
    void keyObject() {
        for (double t : {1.0, 2.0, 4.0}) {
            s.setKnob(node, "translate.x", 0.1 * t, t);
            s.setKnob(node, "translate.y", -2.5 + t, t);
            s.setKnob(node, "translate.z", 3.0 * t, t);
            s.setKnob(node, "rotate.x", 10 * t, t);
            s.setKnob(node, "rotate.y", -7 * t, t);
            s.setKnob(node, "rotate.z", 33 + t, t);
        }
    }

    hostsim::Session s;
    DD::Image::Node* node = nullptr;
};

std::vector<std::string> padded(std::vector<std::string> items) {
    for (auto& item : items) item += PAD;
    return items;
}

TEST_F(ExportSession, MenuFollowsTheRigsBones) {
    setRig({});
    EXPECT_EQ(probe().menu(), padded({"TransformGeo", "Axis", "Camera", "tracked Camera"}));
    EXPECT_EQ(probe().tooltip().rfind("Specify export mode: <ul><li><b>TransformGeo:</b> create TransformGeo", 0), 0u);

    // With a rig, Armapose follows Axis, and one bone entry per bone follows tracked Camera, so
    // two bones give 7 entries.
    setRig({"root", "arm"});
    EXPECT_EQ(probe().menu(),
              padded({"TransformGeo", "Axis", "Armapose", "Camera", "tracked Camera", "bone 'root'", "bone 'arm'"}));
    // Every bone entry maps to export mode 5, with the bone index counted from menu index 5: index
    // 6 is mode 5, bone 1.
    ASSERT_TRUE(s.setKnob(node, "export_mode", 6));
    EXPECT_EQ(probe().exportMode(), 5);
    EXPECT_EQ(probe().exportedBone(), 1);
    EXPECT_FALSE(s.knob(node, "link_output")->isEnabled());
    ASSERT_TRUE(s.setKnob(node, "export_mode", 5));
    EXPECT_EQ(probe().exportedBone(), 0);

    // Another rig with the same modes but other bones renames the entries.
    ASSERT_TRUE(s.setKnob(node, "export_mode", 6));
    setRig({"hip", "leg", "foot"});
    // Three bones give 4 + 1 + 3 = 8 entries. Index 6 is still in range, so the selection stays at
    // 6, which now names 'leg'.
    EXPECT_EQ(probe().menu().back(), "bone 'foot'" + PAD);
    EXPECT_EQ(probe().menu().size(), 8u);
    EXPECT_EQ(s.knob(node, "export_mode")->get_value(), 6);

    // Removing the rig drops the selection past the end.
    setRig({});
    EXPECT_EQ(s.knob(node, "export_mode")->get_value(), 0);
    EXPECT_EQ(probe().menu().size(), 4u);
}

TEST_F(ExportSession, ExportedTransformGeoReproducesTheObjectMatrix) {
    setRig({});
    keyObject();
    ASSERT_TRUE(s.setKnob(node, "link_output", 0));
    s.answer(false);  // no camera, thanks
    // The answer has to be queued before the press, because the question is asked during it.
    ASSERT_TRUE(s.press(node, "export"));
    EXPECT_NE(probe().pythonRuns().back().find("export_transform_geo(nuke.thisNode(), False)"), std::string::npos);
    const auto geos = created("TransformGeo");
    ASSERT_EQ(geos.size(), 1u);
    EXPECT_TRUE(created("Camera").empty());
    for (double t = 1; t <= 4; t += 0.5) {
        const DD::Image::Matrix4 m = hostsim::nodes::transformAt(*geos[0], t);
        const std::vector<float> expected = probe().objectMatrix(t);
        // objectMatrix is flat, with column c at indices c*4 to c*4+3. The tolerance is relative:
        // for an element of 100 it is 2e-5 × 101 = 2.02e-3.
        for (int c = 0; c < 4; ++c)
            for (int r = 0; r < 4; ++r)
                EXPECT_NEAR(m[c][r], expected[c * 4 + r], 2e-5f * (1 + std::abs(expected[c * 4 + r])))
                    << "frame " << t << " [" << c << "][" << r << "]";
    }
}

TEST_F(ExportSession, CameraQuestions) {
    setRig({});
    // Each case holds the menu index, the has_camera value, the answers to queue, the last line
    // logged with '?', and the classes of the nodes the export must create, in order.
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
        // Deleting every node but the probe before each case lets made list only the nodes this
        // case created.
        for (DD::Image::Node* n : s.nodes())
            if (n != node) s.deleteNode(n);
        ASSERT_TRUE(s.setKnob(node, "has_camera", c.camera));
        ASSERT_TRUE(s.setKnob(node, "export_mode", c.mode));
        for (bool a : c.answers) s.answer(a);
        s.clearLog();
        ASSERT_TRUE(s.press(node, "export"));
        // Zero pending answers means each queued answer was used, such as the single one for the
        // question in the first case.
        EXPECT_EQ(s.pendingAnswers(), 0u);
        EXPECT_EQ(s.lastLog('?'), c.question) << c.mode;
        std::vector<std::string> made;
        for (DD::Image::Node* n : s.nodes())
            if (n != node) made.push_back(s.op(n)->Class());
        EXPECT_EQ(made, c.nodes) << "mode " << c.mode << " camera " << c.camera;
    }
}

TEST_F(ExportSession, BoneCurvesReadBackExactly) {
    // For two identity matrices starting at frame 1, each element becomes curve text that holds
    // that element once per matrix. Only the prefix is checked.
    EXPECT_EQ(
        probe()
            .animationText({std::vector<float>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1},
                            std::vector<float>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
                           1)
            .rfind("{{curve x1 1 1} {curve x1 0 0} {curve x1 0 0} {curve x1 0 0}} {{curve x1 0 0} {curve x1 1 1}", 0),
        0u);
    setRig({"root", "arm"});
    keyObject();
    ASSERT_TRUE(s.setKnob(node, "export_mode", 5));  // bone 'root'
    ASSERT_TRUE(s.press(node, "export"));
    EXPECT_EQ(s.pendingAnswers(), 0u);
    const auto geos = created("TransformGeo");
    ASSERT_EQ(geos.size(), 1u);
    const DD::Image::Knob* matrix = s.knob(geos[0], "matrix");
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
    EXPECT_EQ(s.knob(node, "export_mode")->get_value(), 0);
    // Menu index 5 is now bone 'root', the only bone, and exporting it still makes one
    // TransformGeo.
    ASSERT_TRUE(s.setKnob(node, "export_mode", 5));
    ASSERT_TRUE(s.press(node, "export"));
    ASSERT_EQ(created("TransformGeo").size(), 1u);
}

TEST_F(ExportSession, CameraRelativeToTheObject) {
    keyObject();
    ASSERT_TRUE(s.setKnob(node, "has_camera", 1));
    // Independent: the camera's pose in object space rebuilt from the published values lands where
    // the camera is.
    for (double t : {1.0, 2.5, 4.0}) {
        const std::vector<double> r = probe().cameraRelative(0, t);
        const std::vector<double> p = probe().cameraRelative(1, t);
        const std::vector<float> object = probe().objectMatrix(t);
        // Camera origin in world = object * p.
        double world[3];
        // Translation sits at indices 12 to 14, and the basis columns start at 0, 4 and 8.
        for (int i = 0; i < 3; ++i)
            world[i] = object[12 + i] + object[i] * p[0] + object[4 + i] * p[1] + object[8 + i] * p[2];
        EXPECT_NEAR(world[0], 0, 1e-3);
        EXPECT_NEAR(world[1], 0, 1e-3);
        // The expected camera z grows with the frame: 10.1 at frame 1, 10.25 at 2.5 and 10.4 at 4.
        // The rotation part is checked only for its size.
        EXPECT_NEAR(world[2], 10 + 0.1 * t, 1e-3);
        EXPECT_EQ(r.size(), 3u);
    }
}

}  // namespace
