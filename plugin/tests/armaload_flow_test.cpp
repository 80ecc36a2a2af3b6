// A rigged scene file read by Armaload and posed by Armapose, through the plug-in module.

#include <gtest/gtest.h>

#include <assimp/scene.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "DDImage/Enumeration_KnobI.h"
#include "DDImage/GeometryList.h"
#include "DDImage/Knob.h"
#include "DDImage/Op.h"
#include "DDImage/Table_KnobI.h"
#include "hostsim/runner/run_command.h"
#include "hostsim/session.h"
#include "plugin/ald/base_scene_holder_knob.h"
#include "support/scene_fixture.h"

namespace {

using namespace DD::Image;
using namespace scene_fixture;

constexpr int R_Z = 5;
constexpr int T_X = 7;

// Every point and every matrix of every object, in order.
std::vector<float> flatten(const GeometryList& list) {
    std::vector<float> values;
    for (unsigned i = 0; i < list.objects(); ++i) {
        if (const PointList* points = list[i].point_list())
            for (const auto& p : *points) values.insert(values.end(), {p.x, p.y, p.z});
        values.insert(values.end(), list[i].matrix.array(), list[i].matrix.array() + 16);
    }
    return values;
}

std::vector<float> pointsOf(const GeometryList& list) {
    std::vector<float> values;
    for (unsigned i = 0; i < list.objects(); ++i)
        if (const PointList* points = list[i].point_list())
            for (const auto& p : *points) values.insert(values.end(), {p.x, p.y, p.z});
    return values;
}

// The bytes in base64 with padding, as a data URI holds them.
std::string base64(const std::vector<unsigned char>& bytes) {
    static const char* const DIGITS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 3; ++k) group = (group << 8) | (k < n ? bytes[i + k] : 0u);
        for (std::size_t k = 0; k < 4; ++k) out += k <= n ? DIGITS[(group >> (18 - 6 * k)) & 63u] : '=';
    }
    return out;
}

// A text glTF of one triangle in a mesh named `mesh`, its points and indices in an embedded buffer.
// glTF keeps floats as their bytes, so a file can hold points at infinity that no JSON number spells.
std::string triangleGltf(const std::string& mesh, const std::vector<aiVector3D>& points) {
    std::vector<unsigned char> buffer;
    for (const aiVector3D& p : points)
        for (float value : {p.x, p.y, p.z}) {
            unsigned char bytes[4];
            std::memcpy(bytes, &value, 4);
            buffer.insert(buffer.end(), bytes, bytes + 4);
        }
    for (std::uint16_t index : {0, 1, 2})
        buffer.insert(buffer.end(), {std::uint8_t(index & 0xFF), std::uint8_t(index >> 8)});
    std::ostringstream out;
    out << R"({"asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [0]}],)"
        << R"("nodes": [{"name": "prop", "mesh": 0}],)"
        << R"("meshes": [{"name": ")" << mesh
        << R"(", "primitives": [{"attributes": {"POSITION": 0}, "indices": 1}]}],)"
        << R"("buffers": [{"byteLength": )" << buffer.size() << R"(, "uri": "data:application/octet-stream;base64,)"
        << base64(buffer) << R"("}],)"
        << R"("bufferViews": [{"buffer": 0, "byteOffset": 0, "byteLength": 36},)"
        << R"({"buffer": 0, "byteOffset": 36, "byteLength": 6}],)"
        << R"("accessors": [{"bufferView": 0, "componentType": 5126, "count": 3, "type": "VEC3"},)"
        << R"({"bufferView": 1, "componentType": 5123, "count": 3, "type": "SCALAR"}]})";
    return out.str();
}

SceneSpec renamed(SceneSpec spec) {
    spec.meshes[0].bones[1].name = "shin";
    spec.meshes[1].bones[0].name = "shin";
    spec.root.children[0].children[0].children[0].name = "shin";
    spec.animations[0].channels[0].node = "shin";
    return spec;
}

class RiggedFlow : public ::testing::Test {
protected:
    static hostsim::SessionOptions options() {
        hostsim::SessionOptions o;
        o.first = 1;
        o.last = 25;
        return o;
    }
    void SetUp() override {
        s.loadPlugin(ZP_PLUGIN_PATH);
        path = write("walk.assbin", character(24));
    }
    std::string write(const std::string& name, const SceneSpec& spec) {
        const std::string file = dir.file(name);
        EXPECT_EQ(exportScene(*buildScene(spec), "assbin", file), "");
        return file;
    }
    Table_KnobI& table(Node* n) { return *s.knob(n, "bone_transformations")->tableKnob(); }
    // A 3D viewer looking at the bones, the node's panel open.
    hostsim::Viewer& boneViewer(Node* n) {
        s.openPanel(n);
        s.select(n);
        hostsim::Viewer& v = s.viewer(n, hostsim::View3D, {320, 240});
        v.setCamera({0, 1, 8}, {0, 1, 0});
        return v;
    }
    // The texts the viewer's last redraw showed.
    static std::vector<std::string> shownNames(const hostsim::Viewer& v) {
        std::vector<std::string> shown;
        for (const auto& t : v.texts()) shown.push_back(t.text);
        return shown;
    }
    std::vector<std::string> rowNames(Node* n) {
        std::vector<std::string> names;
        for (int r = 0; r < table(n).getRowCount(); ++r) names.push_back(table(n).getCellString(r, 0));
        return names;
    }

    TempDir dir;
    hostsim::Session s{options()};
    std::string path;
};

TEST_F(RiggedFlow, ArmaloadReadsReloadsAndReportsFiles) {
    Node* load = s.createNode("Armaload");
    ASSERT_NE(load, nullptr);
    EXPECT_FALSE(s.knob(load, "bone_transformations")->isVisible());
    ASSERT_TRUE(s.setKnobText(load, "file_name", path));
    EXPECT_EQ(rowNames(load), (std::vector<std::string>{"  -hip", "    -knee"}));
    EXPECT_TRUE(s.knob(load, "bone_transformations")->isVisible());
    Knob* menu = s.knob(load, "animation_name");
    EXPECT_TRUE(menu->isVisible());
    EXPECT_EQ(menu->enumerationKnob()->menu(), (std::vector<std::string>{"walk"}));
    EXPECT_TRUE(s.validate(load));

    // The same path again reads nothing, even when the file changed; "reload" reads it.
    write("walk.assbin", renamed(character(24)));
    const Hash before = s.op(load)->hash();
    ASSERT_TRUE(s.setKnobText(load, "file_name", path));
    EXPECT_EQ(rowNames(load)[1], "    -knee");
    EXPECT_EQ(s.op(load)->hash(), before);
    ASSERT_TRUE(s.press(load, "reload_rg"));
    EXPECT_EQ(rowNames(load)[1], "    -shin");
    EXPECT_NE(s.op(load)->hash(), before) << "the reload count is part of the hash";

    SceneSpec still = character(24);
    still.animations.clear();
    ASSERT_TRUE(s.setKnobText(load, "file_name", write("still.assbin", still)));
    EXPECT_FALSE(menu->isVisible()) << "no animations: no menu";
    EXPECT_FALSE(s.knob(load, "animation_load")->isVisible());
    EXPECT_TRUE(s.knob(load, "bone_transformations")->isVisible());

    const std::string missing = dir.file("missing.fbx");
    ASSERT_TRUE(s.setKnobText(load, "file_name", missing));
    EXPECT_FALSE(s.validate(load));
    EXPECT_FALSE(s.op(load)->errorText().empty());
    EXPECT_EQ(s.lastLog('E'), s.op(load)->errorText());
    EXPECT_FALSE(s.knob(load, "bone_transformations")->isVisible());
    EXPECT_EQ(s.geometryAt(load, 1).objects(), 0u);
    EXPECT_FALSE(s.validate(load)) << "the node stays in error until a file loads";

    ASSERT_TRUE(s.setKnobText(load, "file_name", path));
    EXPECT_TRUE(s.validate(load));
    EXPECT_GT(s.geometryAt(load, 1).objects(), 0u);
}

// A model whose points are not finite is bad input, whichever the coordinate: the node's error names
// the file and the mesh, and it outputs no geometry (it once output every point at nan, with no error).
TEST_F(RiggedFlow, PointsThatAreNotFiniteAreAnErrorNamingFileAndMesh) {
    const float inf = std::numeric_limits<float>::infinity();
    const auto writeTriangle = [&](const std::string& name, const std::string& mesh, const aiVector3D& corner) {
        const std::string file = dir.file(name);
        std::ofstream(file) << triangleGltf(mesh, {aiVector3D(0, 0, 0), aiVector3D(1, 0, 0), corner});
        return file;
    };
    Node* load = s.createNode("Armaload");
    ASSERT_NE(load, nullptr);
    // The same file with finite points loads: what fails below is the points, not the file.
    ASSERT_TRUE(s.setKnobText(load, "file_name", writeTriangle("plate.gltf", "Plate", {0, 1, 0})));
    ASSERT_TRUE(s.validate(load)) << s.op(load)->errorText();
    ASSERT_EQ(pointsOf(s.geometryAt(load, 1)).size(), 9u);

    struct Case {
        const char* file;
        const char* mesh;
        aiVector3D corner;
    };
    const Case cases[] = {{"lid.gltf", "Lid", {inf, 1, 0}},
                          {"base.gltf", "Base", {0, 1, -inf}},
                          {"rim.gltf", "Rim", {0, std::numeric_limits<float>::quiet_NaN(), 0}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string file = writeTriangle(c.file, c.mesh, c.corner);
        ASSERT_TRUE(s.setKnobText(load, "file_name", file));
        EXPECT_FALSE(s.validate(load));
        const std::string error = s.op(load)->errorText();
        EXPECT_NE(error.find(file), std::string::npos) << error;
        EXPECT_NE(error.find("mesh \"" + std::string(c.mesh) + "\""), std::string::npos) << error;
        EXPECT_NE(error.find("not finite"), std::string::npos) << error;
        EXPECT_EQ(s.geometryAt(load, 1).objects(), 0u);
    }
    EXPECT_EQ(s.logCount('X'), 0u) << s.lastLog('X');
}

TEST_F(RiggedFlow, TranslateMovesOnlyTheObjectMatrices) {
    Node* load = s.createNode("Armaload", {{"file_name", path}});
    ASSERT_NE(load, nullptr);
    const GeometryList at = s.geometryAt(load, 1);
    ASSERT_TRUE(s.setKnob(load, "translate.x", 2));
    const GeometryList moved = s.geometryAt(load, 1);
    EXPECT_EQ(pointsOf(moved), pointsOf(at));
    ASSERT_EQ(moved.objects(), at.objects());
    for (unsigned i = 0; i < moved.objects(); ++i) EXPECT_FLOAT_EQ(moved[i].matrix[3][0], at[i].matrix[3][0] + 2);
}

TEST_F(RiggedFlow, DraggingAJointInTheViewerKeysItsRow) {
    Node* load = s.createNode("Armaload", {{"file_name", path}});
    ASSERT_NE(load, nullptr);
    ASSERT_TRUE(s.validate(load));
    s.openPanel(load);
    s.select(load);
    s.setFrame(3);
    hostsim::Viewer& v = s.viewer(load, hostsim::View3D, {320, 240});
    v.setCamera({0, 1, 8}, {0, 1, 0});
    ASSERT_TRUE(v.redraw());
    const int knee = static_cast<int>(table(load).getCellFloat(1, 13));
    std::optional<Vector2> at;
    for (const auto& h : v.handles())
        if (h.knob == s.knob(load, "bones_controls") && h.context == 0 && h.index == knee) at = h.window;
    ASSERT_TRUE(at);
    const std::vector<float> before = pointsOf(s.geometryAt(load, 3));
    const std::string saved = s.saveNode(load);
    EXPECT_TRUE(v.push(*at));
    v.release(*at);
    ASSERT_TRUE(s.setKnob(load, "current_transform_.3", 0.5));
    EXPECT_NEAR(table(load).getValueAt(1, T_X, 3), 0.5, 1e-5) << "the knee sits right under the hip";
    EXPECT_NE(pointsOf(s.geometryAt(load, 3)), before);
    ASSERT_TRUE(s.undo());
    EXPECT_EQ(s.saveNode(load), saved);
    EXPECT_TRUE(v.stateIssues().empty());
}

// Only the posed geometry is drawn downstream: the unposed input and its joint handles would sit over it.
TEST_F(RiggedFlow, PosingNodesLeaveTheirInputUndrawn) {
    const std::vector<std::pair<const char*, int>> nodes{{"Armapose", 0}, {"Tackmark", 1}, {"Solidtrail", 1}};
    for (const auto& [kind, geoInput] : nodes) {
        SCOPED_TRACE(kind);
        Node* load = s.createNode("Armaload", {{"file_name", path}});
        Node* pose = s.createNode(kind);
        ASSERT_NE(pose, nullptr);
        s.connect(pose, geoInput, load);
        s.openPanel(pose);
        s.select(pose);
        hostsim::Viewer& v = s.viewer(pose, hostsim::View3D, {160, 120});
        v.setCamera({0, 1, 8}, {0, 1, 0});
        v.redraw();
        bool drewOwn = false;
        for (const auto& call : v.drawCalls()) {
            EXPECT_NE(call.node, load);
            drewOwn = drewOwn || call.node == pose;
        }
        EXPECT_TRUE(drewOwn);
        s.deleteNode(pose);
        s.deleteNode(load);
    }
}

// Bone names that would overlap in the window are thinned, the parent's kept; apart, all are shown.
TEST_F(RiggedFlow, OverlappingBoneNamesAreThinned) {
    Node* load = s.createNode("Armaload", {{"file_name", path}});
    ASSERT_NE(load, nullptr);
    ASSERT_TRUE(s.validate(load));
    hostsim::Viewer& v = boneViewer(load);
    ASSERT_TRUE(v.redraw());
    EXPECT_EQ(shownNames(v), (std::vector<std::string>{" hip", " knee"}));
    v.setCamera({0, 1, 400}, {0, 1, 0});  // the knee one unit above the hip is a pixel or two away
    ASSERT_TRUE(v.redraw());
    EXPECT_EQ(shownNames(v), (std::vector<std::string>{" hip"}));
    int joints = 0;
    for (const auto& h : v.handles()) joints += h.knob == s.knob(load, "bones_controls") && h.context == 0;
    EXPECT_EQ(joints, 3) << "every joint keeps its handle: the global one, the hip and the knee";
}

// The posing node's operators at other frames share one posed scene, built from the animated input
// of whichever frame was read last. An edit at the viewer's frame after a read at another frame
// poses the viewer frame's own input: the viewer and the output show what a reopened script does.
TEST_F(RiggedFlow, AnEditAfterAReadAtAnotherFramePosesItsOwnFramesInput) {
    Node* load = s.createNode("Armaload", {{"file_name", path}});
    ASSERT_NE(load, nullptr);
    ASSERT_TRUE(s.press(load, "animation_load"));
    Node* pose = s.createNode("Armapose");
    ASSERT_NE(pose, nullptr);
    s.connect(pose, 0, load);
    s.setFrame(5);
    hostsim::Viewer& v = boneViewer(pose);
    ASSERT_TRUE(v.redraw());
    ASSERT_NE(flatten(s.geometryAt(pose, 20)), flatten(s.geometryAt(pose, 5))) << "the animation moves the knee";
    s.geometryAt(pose, 20);
    ASSERT_TRUE(s.editCell(pose, "bone_transformations", 0, R_Z, "15"));
    ASSERT_TRUE(v.redraw());
    const std::vector<float> at5 = flatten(s.geometryAt(pose, 5)), at20 = flatten(s.geometryAt(pose, 20));

    s.loadScript(s.saveScript());
    Node* reopened = s.node("Armapose1");
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(flatten(s.geometryAt(reopened, 5)), at5);
    EXPECT_EQ(flatten(s.geometryAt(reopened, 20)), at20);
    EXPECT_EQ(s.logCount('X'), 0u) << s.lastLog('X');
}

// The node's operators at other frames share the scene read from the file through the bones knob
// they share: asking for many frames copies the scene into the knob once, and each frame is posed as
// the animation says whichever frames were asked before it.
TEST_F(RiggedFlow, OperatorsAtOtherFramesShareTheSceneReadOnce) {
    Node* load = s.createNode("Armaload", {{"file_name", path}});
    ASSERT_NE(load, nullptr);
    ASSERT_TRUE(s.press(load, "animation_load"));
    const auto* bones = dynamic_cast<const ald::BaseSceneHolderKnob*>(s.knob(load, "bones_controls"));
    ASSERT_NE(bones, nullptr);
    std::vector<std::vector<float>> frames{pointsOf(s.geometryAt(load, 1))};
    const auto bindData = [&] { return bones->getScene().riggedGeo().untransformed().affections.data(); };
    const auto* first = bindData();
    ASSERT_NE(first, nullptr);
    for (int t = 2; t <= 25; ++t) {
        frames.push_back(pointsOf(s.geometryAt(load, t)));
        EXPECT_EQ(bindData(), first) << "the operator at frame " << t << " copied the scene into the knob again";
    }
    EXPECT_NE(frames.front(), frames.back()) << "the animation moves the knee";
    for (int t : {25, 1, 13}) EXPECT_EQ(pointsOf(s.geometryAt(load, t)), frames[t - 1]) << "frame " << t;
}

// A reload asks the host for an update: the viewer shows the reloaded bones without being told to
// redraw. An edit that asks for none leaves a viewer that is not live as it last drew.
TEST_F(RiggedFlow, ReloadRedrawsTheViewer) {
    Node* load = s.createNode("Armaload", {{"file_name", path}});
    ASSERT_NE(load, nullptr);
    ASSERT_TRUE(s.validate(load));
    hostsim::Viewer& v = boneViewer(load);
    ASSERT_TRUE(v.redraw());
    ASSERT_EQ(shownNames(v), (std::vector<std::string>{" hip", " knee"}));
    write("walk.assbin", renamed(character(24)));
    ASSERT_TRUE(s.setKnob(load, "translate.x", 0.5));
    EXPECT_EQ(shownNames(v), (std::vector<std::string>{" hip", " knee"})) << "no update asked for";
    ASSERT_TRUE(s.press(load, "reload_rg"));
    EXPECT_EQ(shownNames(v), (std::vector<std::string>{" hip", " shin"}));
}

TEST_F(RiggedFlow, AnimatedScenePosedDownstreamRoundTripsThroughTheScript) {
    Node* load = s.createNode("Armaload");
    ASSERT_TRUE(s.setKnobText(load, "file_name", path));
    ASSERT_TRUE(s.press(load, "animation_load"));
    EXPECT_EQ(table(load).getKeyCount(1, R_Z), 2) << "the knee's rotation keys at frames 1 and 25";
    Node* pose = s.createNode("Armapose");
    ASSERT_NE(pose, nullptr);
    s.connect(pose, 0, load);
    s.setFrame(5);
    EXPECT_TRUE(rowNames(pose).empty()) << "the input is read when geometry is first asked for";
    EXPECT_TRUE(s.validate(pose));
    EXPECT_EQ(rowNames(pose), (std::vector<std::string>{"  -hip", "    -knee"}));
    ASSERT_TRUE(s.editCell(pose, "bone_transformations", 0, R_Z, "15"));
    ASSERT_TRUE(s.editCell(pose, "bone_transformations", 1, T_X, "0.25"));
    ASSERT_TRUE(s.setKnob(load, "translate.y", 0.5));
    ASSERT_TRUE(s.setKnob(pose, "scale", 2));

    std::vector<std::vector<float>> frames;
    for (int t = 1; t <= 25; ++t) frames.push_back(flatten(s.geometryAt(pose, t)));
    EXPECT_NE(frames.front(), frames.back()) << "the animation moves the knee";

    const std::string script = s.saveScript();
    s.loadScript(script);
    EXPECT_EQ(s.saveScript(), script);
    Node* reopened = s.node("Armapose1");
    ASSERT_NE(reopened, nullptr);
    for (int t = 1; t <= 25; ++t) EXPECT_EQ(flatten(s.geometryAt(reopened, t)), frames[t - 1]) << "frame " << t;
    EXPECT_EQ(s.logCount('X'), 0u) << s.lastLog('X');
    EXPECT_EQ(s.logCount('K'), 0u) << s.lastLog('K');
}

// An animation that starts after frame 1 holds its first key before it and its last key after it,
// as a host curve does, instead of starting from the rest pose.
TEST_F(RiggedFlow, BonesHoldTheFirstAndLastKeysOutsideTheAnimation) {
    SceneSpec late = character(24);
    const aiQuaternion bent(aiVector3D(0, 0, 1), 0.5f);
    late.animations[0].duration = 48;
    late.animations[0].channels[0].positions = {{10.0, aiVector3D(0, 1.5f, 0)}, {20.0, aiVector3D(0, 1.2f, 0)}};
    late.animations[0].channels[0].rotations = {{10.0, bent}, {20.0, aiQuaternion()}};
    Node* load = s.createNode("Armaload", {{"file_name", write("late.assbin", late)}});
    ASSERT_NE(load, nullptr);
    s.setFrame(1);
    const std::vector<float> rest = pointsOf(s.geometryAt(load, 1));
    ASSERT_FALSE(rest.empty()) << s.lastLog('E');
    ASSERT_TRUE(s.press(load, "animation_load"));
    ASSERT_EQ(table(load).getKeyCount(1, R_Z), 2) << "only the animation's own keys";
    const double firstKey = table(load).getKeyTime(1, R_Z, 0), lastKey = table(load).getKeyTime(1, R_Z, 1);
    ASSERT_GT(firstKey, 3);
    const std::vector<float> first = pointsOf(s.geometryAt(load, firstKey)),
                             last = pointsOf(s.geometryAt(load, lastKey));
    EXPECT_NE(first, rest);
    EXPECT_NE(first, last);
    for (double t : {1.0, 2.0, firstKey - 1}) EXPECT_EQ(pointsOf(s.geometryAt(load, t)), first) << "frame " << t;
    for (double t : {lastKey + 1, lastKey + 30}) EXPECT_EQ(pointsOf(s.geometryAt(load, t)), last) << "frame " << t;
}

// Pressing "load" on a node fresh from a script, before anything evaluated it, reads the file and
// loads the animation rather than doing nothing.
TEST_F(RiggedFlow, LoadingAnAnimationFirstReadsTheFile) {
    Node* load = s.createNode("Armaload", {{"file_name", path}});
    ASSERT_NE(load, nullptr);
    ASSERT_TRUE(s.press(load, "animation_load"));
    EXPECT_EQ(rowNames(load), (std::vector<std::string>{"  -hip", "    -knee"}));
    EXPECT_EQ(table(load).getKeyCount(1, R_Z), 2);
    ASSERT_TRUE(s.undo());
    EXPECT_EQ(table(load).getKeyCount(1, R_Z), 1) << "one undo takes the animation's keys back";
}

// An ordinary session writes no knob outside an undo step: a reload and an animation load on nodes
// fresh from a script (which fill the animation menu), the first geometry build, an animation load,
// a new file, undo and redo.
TEST_F(RiggedFlow, AnOrdinarySessionWritesNoKnobOutsideAnUndoStep) {
    for (const char* button : {"reload_rg", "animation_load"}) {
        Node* fresh = s.createNode("Armaload", {{"file_name", path}});
        ASSERT_TRUE(s.press(fresh, button));
        EXPECT_EQ(s.knob(fresh, "animation_name")->enumerationKnob()->menu(), (std::vector<std::string>{"walk"}));
        EXPECT_EQ(s.logCount('U'), 0u) << button << ": " << s.lastLog('U');
        ASSERT_TRUE(s.undo());
        ASSERT_TRUE(s.redo());
        EXPECT_EQ(s.logCount('U'), 0u) << button << ", undone and redone: " << s.lastLog('U');
        s.deleteNode(fresh);
    }
    Node* load = s.createNode("Armaload", {{"file_name", path}});
    Node* pose = s.createNode("Armapose");
    s.connect(pose, 0, load);
    for (int t : {1, 5, 25}) s.geometryAt(pose, t);
    ASSERT_TRUE(s.press(load, "animation_load"));
    s.geometryAt(pose, 3);
    ASSERT_TRUE(s.setKnobText(load, "file_name", write("shin.assbin", renamed(character(24)))));
    s.geometryAt(pose, 4);
    ASSERT_TRUE(s.undo());
    ASSERT_TRUE(s.redo());
    s.geometryAt(pose, 2);
    EXPECT_EQ(s.logCount('U'), 0u) << s.lastLog('U');
}

// The runner, as a user runs it on a script whose model file is missing: the run fails with the
// node's error, and neither the geometry nor the saved script is written.
TEST(RiggedRunner, ANodeErrorFailsTheRunAndSavesNothing) {
    TempDir dir;
    const std::string script = dir.file("shot.zps");
    std::ofstream(script) << "#! zp_host script 1\nArmaload {\n name Armaload1\n file_name " << dir.file("gone.fbx")
                          << "\n}\n";
    struct Case {
        std::string action;
        std::string output;  // a file the action would write
    };
    for (const Case& c :
         {Case{"geometry Armaload1 1-3 " + dir.file("out.obj"), dir.file("out.obj")},
          Case{"set Armaload1.file_name " + dir.file("gone2.fbx"), ""}, Case{"press Armaload1.reload_rg", ""}}) {
        std::ofstream(dir.file("do.txt")) << c.action << "\nsave " << dir.file("late.zps") << "\n";
        std::ostringstream out, err;
        EXPECT_EQ(hostsim::runner::zpHostMain({"run", script, "--do", dir.file("do.txt"), "--plugin", ZP_PLUGIN_PATH,
                                               "--save", dir.file("saved.zps")},
                                              out, err),
                  1)
            << c.action << "\n"
            << out.str();
        EXPECT_NE(err.str().find("line 1: node Armaload1 is in error: "), std::string::npos) << err.str();
        for (const std::string& file : {c.output, dir.file("late.zps"), dir.file("saved.zps")})
            if (!file.empty()) {
                EXPECT_FALSE(std::filesystem::exists(file)) << c.action << ": " << file;
            }
    }
}

// A cell of the posing node's table edited as the README writes it, on a script fresh from the disk:
// the node fills its table from its input as the host's panel shows it, without an export first.
TEST(RiggedRunner, ATableCellIsEditedAsWrittenOnAFreshScript) {
    TempDir dir;
    ASSERT_EQ(exportScene(*buildScene(character(24)), "assbin", dir.file("walk.assbin")), "");
    const std::string script = dir.file("shot.zps");
    std::ofstream(script) << "#! zp_host script 1\nArmaload {\n name Armaload1\n file_name " << dir.file("walk.assbin")
                          << "\n}\nArmapose {\n name Armapose1\n inputs {Armaload1}\n}\n";
    struct Case {
        std::string actions;
        int status;
        std::string said;
    };
    const std::string print = "print Armapose1.bone_transformations\n";
    const std::string knee = "{\"    -knee\" {curve x1 0} false {curve x1 -0} false {curve x1 15} false";
    for (const Case& c : {Case{"set Armapose1.bone_transformations[1,R_Z] 15\n" + print, 0, knee},
                          Case{"open Armapose1\nset Armapose1.bone_transformations[1,R_Z] 15\n" + print, 0, knee},
                          Case{"set Armapose1.bone_transformations[2,R_Z] 15\n", 1,
                               "line 1: table Armapose1.bone_transformations has 2 rows, no row 2"}}) {
        std::ofstream(dir.file("do.txt")) << c.actions;
        std::ostringstream out, err;
        EXPECT_EQ(hostsim::runner::zpHostMain({"run", script, "--do", dir.file("do.txt"), "--plugin", ZP_PLUGIN_PATH,
                                               "--save", dir.file("saved.zps")},
                                              out, err),
                  c.status)
            << c.actions << err.str();
        EXPECT_NE((out.str() + err.str()).find(c.said), std::string::npos) << out.str() << err.str();
    }
    std::ifstream saved(dir.file("saved.zps"));
    std::stringstream text;
    text << saved.rdbuf();
    EXPECT_NE(text.str().find(knee), std::string::npos) << text.str();
}

}  // namespace
