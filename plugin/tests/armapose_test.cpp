// The Armapose component on a test operator fed by a rigged source.

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/trigonometric.hpp>

#include "DDImage/GeometryList.h"
#include "DDImage/Knobs.h"
#include "DDImage/ModifyGeo.h"
#include "DDImage/SourceGeo.h"
#include "DDImage/Table_KnobI.h"
#include "hostsim/session.h"
#include "plugin/ald/scene_holder_knob.h"
#include "plugin/armapose.h"
#include "plugin/armapose_adapter.h"
#include "plugin/cn/undo.h"
#include "plugin/rg/geo_list.h"

namespace {

using namespace DD::Image;
namespace col = ald::table_columns;

// Translation by (x, y, z); used for Spine's local offset of one unit up and for the opposite
// shift stored with its bone.
glm::mat4 boneShift(float x, float y, float z) { return glm::translate(glm::mat4(1.0f), glm::vec3(x, y, z)); }

// Two bones (Hips, Spine one unit above) skinning a strip of two quads; "lift" moves every point up.
class RigSource : public SourceGeo {
public:
    explicit RigSource(Node* node) : SourceGeo(node) {}
    const char* Class() const override { return "AldRigSource"; }
    void knobs(Knob_Callback f) override {
        Double_knob(f, &m_lift, "lift");
        SetFlags(f, Knob::MODIFIES_GEOMETRY);
    }
    void create_geometry(Scene&, GeometryList& out) override {
        rg::MeshBuilder strip;
        for (int row = 0; row < 3; ++row)
            strip.addPoint({0.0f, float(row + m_lift), 0.0f}).addPoint({1.0f, float(row + m_lift), 0.0f});
        // The two quads share the middle row, points 2 and 3.
        strip.addFace(std::vector<unsigned>{0, 1, 3, 2}).addFace(std::vector<unsigned>{2, 3, 5, 4});
        rg::Geo geo;
        geo.addMesh(strip.mesh());
        const std::vector<glm::mat4> locals{boneShift(0, 0, 0), boneShift(0, 1, 0)};
        std::vector<rg::Bone> bones(2);
        // Hips owns row 0 fully and the middle row at half weight. Spine takes the other half of
        // the middle row and all of row 2, so every point's weights add up to 1.
        bones[0] = {"Hips", {glm::mat4(1.0f)}, {{{0, 1.0f}, {1, 1.0f}, {2, 0.5f}, {3, 0.5f}}}};
        bones[1] = {"Spine", {boneShift(0, -1, 0)}, {{{2, 0.5f}, {3, 0.5f}, {4, 1.0f}, {5, 1.0f}}}};
        // Hierarchy: scene, then Hips at the origin, then Spine one unit above.
        rg::GeoNode root("scene", glm::mat4(1.0f)), hips("Hips", locals[0]), spine("Spine", locals[1]);
        hips.addChild(spine);
        root.addChild(hips);
        const rg::RiggedGeo rig(geo, bones, root, locals, false);
        rg::writeRiggedGeo(out, rig, rig.transformed());
    }

private:
    // Exposed as the "lift" knob with MODIFIES_GEOMETRY, so changing it changes the source's
    // geometry and forces a fresh read downstream.
    double m_lift = 0;
};

// Both counters are reset in SetUp, after the graph is built, so each test counts only its own
// reads and scale callbacks.
int g_reads = 0;
int g_scaleCallbacks = 0;

class PoseTestOp;

class CountingAdapter : public ArmaposeAdapter<PoseTestOp> {
public:
    using ArmaposeAdapter<PoseTestOp>::ArmaposeAdapter;
    // Counts every read of the input, then forwards it to the base adapter unchanged.
    void inputGeometryAt(double frame, rg::RiggedGeo& rigged, glm::mat4& matrix) override {
        ++g_reads;
        ArmaposeAdapter<PoseTestOp>::inputGeometryAt(frame, rigged, matrix);
    }
};

class PoseTestOp : public ModifyGeo {
public:
    explicit PoseTestOp(Node* node) : ModifyGeo(node), armapose(boost::make_shared<CountingAdapter>(this, 0)) {
        // Wraps the component's own scale handler so tests can count how often it runs, for
        // example that undo does not run it again.
        armapose.setScaleChangeCallback([this](float from, float to, cn::Undo& undo) {
            ++g_scaleCallbacks;
            armapose.onScaleChangeCallback(from, to, undo);
        });
    }
    const char* Class() const override { return "AldPoseTestOp"; }
    void knobs(Knob_Callback f) override {
        armapose.processSceneHolderKnobs(f);
        armapose.processResultKnobs(f, false);
        ModifyGeo::knobs(f);
        armapose.processColorsSetupKnobs(f);
    }
    // The component handles its own knobs first; any knob it does not take falls through to
    // ModifyGeo.
    int knob_changed(Knob* k) override { return armapose.knob_changed(k) ? 1 : ModifyGeo::knob_changed(k); }
    // The geometry hash comes only from the component at the output frame.
    void get_geometry_hash() override { armapose.getGeometryHashAt(outputContext().frame()); }
    void geometry_engine(Scene& scene, GeometryList& list) override {
        const double t = outputContext().frame();
        // Clears the list, copies in the input's objects when input 0 is another GeoOp, then
        // overwrites their points with the posed geometry and their matrices with the global
        // transform.
        list.delete_objects();
        if (auto* in = dynamic_cast<GeoOp*>(input(0)); in && in != this) in->get_geometry(scene, list);
        rg::rewritePoints(armapose.transformedGeoAt(t), list);
        rg::rewriteGlobalTransforms(armapose.globalTransformationMatAt(t), list);
    }
    // Empty, since geometry_engine builds the whole output itself.
    void modify_geometry(int, Scene&, GeometryList&) override {}

    Armapose armapose;
};

Op* buildSource(Node* node) { return new RigSource(node); }
Op* buildPose(Node* node) { return new PoseTestOp(node); }
// Registers both classes by name so the session's createNode can build them.
const Op::Description SOURCE("AldRigSource", buildSource);
const Op::Description POSE("AldPoseTestOp", buildPose);

class PoseSession : public ::testing::Test {
protected:
    void SetUp() override {
        source = s.createNode("AldRigSource");
        pose = s.createNode("AldPoseTestOp");
        ASSERT_NE(pose, nullptr);
        s.connect(pose, 0, source);
        g_reads = g_scaleCallbacks = 0;
    }
    // The Armapose of the op behind the pose node.
    Armapose& component() { return dynamic_cast<PoseTestOp&>(*s.op(pose)).armapose; }
    // The bone table, with one row per bone.
    Table_KnobI& table() { return *s.knob(pose, "bone_transformations")->tableKnob(); }

    hostsim::Session s;
    Node* source = nullptr;
    Node* pose = nullptr;
};

// All four queries hit an unchanged input, so the adapter reads it only once, and the table gets
// one row per bone (Hips, Spine). Raising lift by 0.5 changes the input's hash, so the next query
// reads it again, and point 0 (row 0, x = 0) moves from y = 0 to 0.5.
TEST_F(PoseSession, AnUnchangedInputIsReadOnce) {
    ASSERT_TRUE(s.act([&] {
        component().sceneHolderAt(1);
        component().sceneHolderAt(2);
        component().transformedGeoAt(3);
        component().allTransformationsAt(4);
    }));
    EXPECT_EQ(g_reads, 1);
    EXPECT_EQ(table().getRowCount(), 2);
    ASSERT_TRUE(s.setKnob(source, "lift", 0.5));
    ASSERT_TRUE(s.act([&] { component().sceneHolderAt(1); }));
    EXPECT_EQ(g_reads, 2) << "a changed input is read again";
    EXPECT_FLOAT_EQ(component().sceneHolder().transformedGeo().mesh(0).point(0).y, 0.5f);
}

// Scaling multiplies translation keys by to/from. Spine's frame-10 key T_Y = 3 becomes 6 at scale
// 2, and then 6 × 0.5/2 = 1.5 at scale 0.5. The frame-1 key is 2 because Spine's input local
// translation of 1 was already scaled by 2 when the row was made. Undo restores 6 without calling
// the callback, and a call with from = 0 leaves the saved node unchanged.
TEST_F(PoseSession, ScaleChangesMultiplyBoneTranslationKeysOnceAndUndoDoesNotRepeatIt) {
    ASSERT_TRUE(s.act([&] {
        component().sceneHolderAt(1);
        cn::Undo undo;
        component().setBoneTransformationAt(10, 1, glm::vec3(0), glm::vec3(0, 3, 0), undo);
    }));
    ASSERT_TRUE(s.setKnob(pose, "scale", 2));
    EXPECT_EQ(g_scaleCallbacks, 1);
    EXPECT_DOUBLE_EQ(table().getValueAt(1, col::T_Y, 10), 6);
    EXPECT_DOUBLE_EQ(table().getValueAt(1, col::T_Y, 1), 2) << "the key the row was made with";
    EXPECT_FLOAT_EQ(component().sceneHolder().getInitialBoneLocalTransform(1)[3][1], 2.0f)
        << "the scene is rebuilt from the input scaled by 2";

    ASSERT_TRUE(s.setKnob(pose, "scale", 0.5));
    EXPECT_DOUBLE_EQ(table().getValueAt(1, col::T_Y, 10), 1.5);
    const std::size_t steps = s.undoSteps();
    while (s.undoSteps() > steps - 2) ASSERT_TRUE(s.undo());
    EXPECT_EQ(g_scaleCallbacks, 2) << "undo replays no scale change";
    EXPECT_FLOAT_EQ(s.knob(pose, "scale")->get_value(), 2.0f);
    EXPECT_DOUBLE_EQ(table().getValueAt(1, col::T_Y, 10), 6);

    const std::string before = s.saveNode(pose);
    ASSERT_TRUE(s.act([&] {
        cn::Undo undo;
        component().onScaleChangeCallback(0, 2, undo);
    }));
    EXPECT_EQ(s.saveNode(pose), before) << "from 0 nothing is scaled";
}

// Bone R_X keys of 170° and -170° differ by 340°, so unbreaking rewrites the second as 190°, a 20°
// step. The global rotate.y key of 350° becomes -10° in the same way. Angles are set in radians
// but read back from the table and knob in degrees.
TEST_F(PoseSession, UnbreakRotationMakesKeyedAnglesContinuous) {
    // Building geometry at frame 1 creates the rows with keys at that single frame, so unbreak has
    // nothing to change.
    s.geometryAt(pose, 1);
    const std::string fresh = s.saveNode(pose);
    ASSERT_TRUE(s.press(pose, "unbreak_rotation"));
    EXPECT_EQ(s.saveNode(pose), fresh) << "one key frame: nothing to unbreak";

    ASSERT_TRUE(s.act([&] {
        cn::Undo undo;
        component().setBoneTransformationAt(1, 0, glm::vec3(glm::radians(170.0f), 0, 0), glm::vec3(0), undo);
        component().setBoneTransformationAt(2, 0, glm::vec3(glm::radians(-170.0f), 0, 0), glm::vec3(0), undo);
        component().setGlobalTransformationAt(2, glm::vec3(0, glm::radians(350.0f), 0), glm::vec3(1, 0, 0), undo);
    }));
    const std::string before = s.saveNode(pose);
    ASSERT_TRUE(s.press(pose, "unbreak_rotation"));
    EXPECT_NEAR(table().getValueAt(0, col::R_X, 2), 190, 1e-3);
    EXPECT_NEAR(s.knob(pose, "rotate")->get_value_at(2, 1), -10, 1e-3);
    // Spine got no keys of its own, yet it ends up keyed at both frames 1 and 2.
    EXPECT_EQ(table().getKeyCount(1, col::R_X), 2) << "every transform gets a key at every key frame";
    ASSERT_TRUE(s.undo());
    EXPECT_EQ(s.saveNode(pose), before) << "one undo step";
}

// The cell edits key Spine's row at the current frame 1. Loading at frame 6 writes Spine's input
// local transform there (T_Y 1, R_Z 0) and leaves frame 1's keys alone.
TEST_F(PoseSession, InitialBoneTransformsComeBackFromTheInput) {
    s.geometryAt(pose, 1);
    ASSERT_TRUE(s.editCell(pose, "bone_transformations", 1, col::T_Y, "4"));
    ASSERT_TRUE(s.editCell(pose, "bone_transformations", 1, col::R_Z, "30"));
    ASSERT_TRUE(s.act([&] {
        cn::Undo undo;
        component().loadInitialBoneTransforms(6, undo);
    }));
    EXPECT_DOUBLE_EQ(table().getValueAt(1, col::T_Y, 6), 1) << "Spine's local transform in the input";
    EXPECT_DOUBLE_EQ(table().getValueAt(1, col::R_Z, 6), 0);
    EXPECT_DOUBLE_EQ(table().getValueAt(1, col::T_Y, 1), 4) << "other frames keep their keys";
    const std::vector<bool> flags = component().fixedDoF();
    // Eighteen flags; the test checks only entries 6 to 11.
    EXPECT_EQ(flags.size(), 18u);
    EXPECT_EQ(std::vector<bool>(flags.begin() + 6, flags.begin() + 12), (std::vector<bool>{0, 0, 0, 1, 1, 1}));
}

// Group hashes are read after the component computes them at frame 1. A global translate changes
// only the matrix group (4). A bone edit changes the points (2) and attributes (5) groups but not
// the matrix or primitives (0) groups.
TEST_F(PoseSession, GroupHashesFollowWhatChanged) {
    auto hashes = [&] {
        std::vector<Hash> h;
        s.act([&] {
            auto& op = dynamic_cast<PoseTestOp&>(*s.op(pose));
            op.armapose.getGeometryHashAt(1);
            for (int g = 0; g < 6; ++g) h.push_back(op.hash(g));
        });
        return h;
    };
    s.geometryAt(pose, 1);
    const std::vector<Hash> start = hashes();
    ASSERT_TRUE(s.setKnob(pose, "translate.x", 1));
    const std::vector<Hash> moved = hashes();
    EXPECT_NE(moved[4], start[4]) << "matrix";
    EXPECT_EQ(moved[2], start[2]) << "points";
    EXPECT_EQ(moved[5], start[5]) << "attributes";

    ASSERT_TRUE(s.editCell(pose, "bone_transformations", 1, col::R_Z, "45"));
    const std::vector<Hash> bent = hashes();
    EXPECT_NE(bent[2], moved[2]);
    EXPECT_NE(bent[5], moved[5]);
    EXPECT_EQ(bent[4], moved[4]);
    EXPECT_EQ(bent[0], moved[0]) << "primitives";

    const GeometryList out = s.geometryAt(pose, 1);
    ASSERT_GE(out.objects(), 1u);
    // translate.x = 1 shows up as the object's matrix translation.
    EXPECT_FLOAT_EQ(out[0].matrix[3][0], 1.0f) << "the global transform places every object";
    // Spine bent 45 degrees about z moves its top points off x = 0 and x = 1.
    const auto& top = (*out[0].point_list())[4];
    // Top point 4 sits at (0, 2), one unit above Spine's joint at (0, 1). Rotating it 45° about z
    // gives (-sin 45°, 1 + cos 45°), about (-0.707, 1.707).
    EXPECT_NEAR(top.x, -std::sin(glm::radians(45.0f)), 1e-5);
    EXPECT_NEAR(top.y, 1 + std::cos(glm::radians(45.0f)), 1e-5);
}

}  // namespace
