// The bone knobs (table, scene holder, skeleton viewer logic) on small test operators.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/trigonometric.hpp>

#include "DDImage/Enumeration_KnobI.h"
#include "DDImage/Knob.h"
#include "DDImage/Op.h"
#include "DDImage/Table_KnobI.h"
#include "hostsim/session.h"
#include "math/geometry.h"
#include "plugin/ald/scene_holder_knob.h"
#include "plugin/cn/undo.h"

namespace {

using namespace DD::Image;
namespace col = ald::table_columns;

template <bool FIXED>
class BonesTestOp : public Op {
public:
    explicit BonesTestOp(Node* node) : Op(node) {}
    // Operator class names depend on FIXED: AldFixedBonesTestOp when true, AldBonesTestOp when
    // false. The Op::Description entries below register the same strings, and BonesSession::make
    // creates nodes by them, so the three must match.
    const char* Class() const override { return FIXED ? "AldFixedBonesTestOp" : "AldBonesTestOp"; }
    // processKnob can return null, so the result and colour knobs are added only when the bones
    // knob exists. FIXED is passed on, and the tests show that true adds the fix buttons and the
    // global_fixed knobs and shows the flag columns.
    void knobs(Knob_Callback f) override {
        m_bones = ald::SceneHolderKnob::processKnob(f, "bones");
        if (m_bones) {
            m_bones->processResultKnobs(f, FIXED);
            m_bones->processColorSetupKnobs(f);
        }
    }
    // The table, buttons and axis transform react only through this hook, so the tests below call
    // knob_changed by hand after changing a table selection directly. It returns 1 only when the
    // bones knob exists and reports the change as handled.
    int knob_changed(Knob* k) override { return m_bones && m_bones->knob_changed(k) ? 1 : 0; }
    // Always reports handles, so the host builds the joint and manipulator handles that the viewer
    // tests look up.
    int doAnyHandles(ViewerContext*) override { return 1; }

private:
    ald::SceneHolderKnob* m_bones = nullptr;
};

Op* buildPlain(Node* node) { return new BonesTestOp<false>(node); }
Op* buildFixed(Node* node) { return new BonesTestOp<true>(node); }
// The registered names must equal the strings Class() returns and the strings make passes to
// createNode.
const Op::Description PLAIN("AldBonesTestOp", buildPlain);
const Op::Description FIXED("AldFixedBonesTestOp", buildFixed);

glm::mat4 shift(float x, float y, float z) { return glm::translate(glm::mat4(1.0f), glm::vec3(x, y, z)); }

// Builds the node for bone b and gives it every bone c whose parent is b as a child, scanning in
// index order, so siblings keep their index order. Every level gets the same local matrix. The
// parents must form a forest for the recursion to stop.
rg::GeoNode boneNode(const std::vector<std::string>& names, const std::vector<int>& parents, std::size_t b,
                     const glm::mat4& local) {
    rg::GeoNode node(names[b], local);
    for (std::size_t c = 0; c < names.size(); ++c)
        if (parents[c] == static_cast<int>(b)) node.addChild(boneNode(names, parents, c, local));
    return node;
}

// A skeleton of named bones (parent -1: a root), each one unit above its parent, skinning one quad.
rg::SceneHolder skeleton(const std::vector<std::string>& names, const std::vector<int>& parents) {
    rg::MeshBuilder quad;
    quad.addPoint({0, 0, 0}).addPoint({1, 0, 0}).addPoint({1, 1, 0}).addPoint({0, 1, 0});
    quad.addFace(std::vector<unsigned>{0, 1, 2, 3});
    rg::Geo geo;
    geo.addMesh(quad.mesh());
    std::vector<rg::Bone> bones(names.size());
    // Every bone's local transform is one unit up in y. With the identity root, Hips sits at y 1,
    // Spine at y 2, and Leg, also a child of Hips, at y 2. The drawing and axis tests rely on
    // these positions.
    const std::vector<glm::mat4> locals(names.size(), shift(0, 1, 0));
    for (std::size_t b = 0; b < names.size(); ++b) {
        bones[b].name = names[b];
        // Each bone has an identity offset and one weight list, and only bone 0 is given weights.
        bones[b].offsets = {glm::mat4(1.0f)};
        bones[b].weights.resize(1);
    }
    // The guard lets skeleton({}, {}) build a scene with no bones. Bone 0 then weights all four
    // quad points at 1.
    if (!names.empty()) bones[0].weights[0] = {{0, 1.0f}, {1, 1.0f}, {2, 1.0f}, {3, 1.0f}};
    rg::GeoNode root("scene", glm::mat4(1.0f));
    for (std::size_t b = 0; b < names.size(); ++b)
        if (parents[b] < 0) root.addChild(boneNode(names, parents, b, shift(0, 1, 0)));
    return rg::SceneHolder(rg::RiggedGeo(geo, bones, root, locals, false), glm::mat4(1.0f));
}

// Hips is the root, and Spine and Leg are both its children, so the table rows come out in the
// order Hips, Spine, Leg.
rg::SceneHolder hipsSpineLeg() { return skeleton({"Hips", "Spine", "Leg"}, {-1, 0, 0}); }

class BonesSession : public ::testing::Test {
protected:
    // EXPECT_NE is used instead of ASSERT_NE because gtest's ASSERT macros only compile in
    // functions that return void. Callers still get a null node back if creation fails.
    Node* make(bool fixed) {
        Node* n = s.createNode(fixed ? "AldFixedBonesTestOp" : "AldBonesTestOp");
        EXPECT_NE(n, nullptr);
        return n;
    }
    // Looks up the knob named bones and casts it without a check. Every node made by make carries
    // one.
    ald::SceneHolderKnob& bones(Node* n) { return *dynamic_cast<ald::SceneHolderKnob*>(s.knob(n, "bones")); }
    Table_KnobI& table(Node* n) { return *s.knob(n, "bone_transformations")->tableKnob(); }
    // The reload runs inside s.act so that its knob writes happen as one host action. The ASSERT
    // stops the test if the action fails.
    void reload(Node* n, rg::SceneHolder scene, const std::vector<rg::Animation>& animations = {}) {
        ASSERT_TRUE(s.act([&] { bones(n).onSceneReloaded(std::move(scene), animations); }));
    }
    // The table's whole text, cells and keys included, is compared to detect any change at all.
    std::string tableText(Node* n) { return s.knobText(n, "bone_transformations"); }

    hostsim::Session s;
};

TEST_F(BonesSession, TableColumnsAndButtonsFollowTheFixedSetting) {
    for (bool fixed : {false, true}) {
        Node* n = make(fixed);
        Table_KnobI& t = table(n);
        ASSERT_EQ(t.getColumnCount(), col::COUNT);
        const char* names[col::COUNT] = {"bone_name", "R_X",   "F_R_X", "R_Y",   "F_R_Y", "R_Z",   "F_R_Z",
                                         "T_X",       "F_T_X", "T_Y",   "F_T_Y", "T_Z",   "F_T_Z", "bone_idx"};
        for (int c = 0; c < col::COUNT; ++c) {
            EXPECT_EQ(t.getColumnName(c), names[c]);
            // Even columns 2 to 12 are the F_ flag columns. For example, column 4, F_R_Y, is
            // hidden when fixed is false and shown when it is true. bone_idx is hidden in both
            // cases.
            const bool flagColumn = c >= 2 && c <= 12 && c % 2 == 0;
            EXPECT_EQ(t.isColumnHidden(c), c == col::BONE_IDX || (flagColumn && !fixed)) << c;
        }
        // Only the odd value columns, R_X through T_Z, are listed.
        EXPECT_EQ(t.columnList(), (std::vector<int>{1, 3, 5, 7, 9, 11}));
        EXPECT_FALSE(s.knob(n, "bone_transformations")->isVisible()) << "hidden until a scene with bones";
        for (const char* button : {"fix_selected", "unfix_selected", "to_default_selected"}) {
            Knob* k = s.op(n)->knob(button);
            // The buttons exist only on the fixed variant, and they start disabled because no row
            // is selected.
            ASSERT_EQ(k != nullptr, fixed) << button;
            if (k) {
                EXPECT_FALSE(k->isEnabled()) << button;
            }
        }
        EXPECT_EQ(s.op(n)->knob("global_fixed_rx") != nullptr, fixed);

        reload(n, hipsSpineLeg());
        EXPECT_TRUE(s.knob(n, "bone_transformations")->isVisible());
        ASSERT_EQ(t.getRowCount(), 3);
        const auto flags = bones(n).getTransformationFixedFlags(1);
        // A new row's default flags have the three rotation flags off and the three translation
        // flags on. The enable states of the fix buttons follow from this.
        EXPECT_EQ(flags, (ald::TransformationsTableKnob::FixedFlags{false, false, false, true, true, true}));
    }
}

TEST_F(BonesSession, RowsAreAnIndentedTreeThatSurvivesReloadsOfUnchangedBones) {
    Node* n = make(false);
    reload(n, hipsSpineLeg());
    Table_KnobI& t = table(n);
    EXPECT_EQ(t.getCellString(0, col::NAME), "  -Hips");
    EXPECT_EQ(t.getCellString(1, col::NAME), "   |-Spine");
    EXPECT_EQ(t.getCellString(2, col::NAME), "    -Leg");
    // A new row's T_Y is 1 because every bone's local transform lifts it one unit.
    EXPECT_DOUBLE_EQ(t.getValueAt(1, col::T_Y, 1), 1.0) << "new rows hold the bone's local transform";

    ASSERT_TRUE(s.act([&] {
        // Keys every row at frame 7 with rotation 0.1 and translation b, next to the keys made at
        // frame 1 when the rows were created.
        for (std::size_t b = 0; b < 3; ++b) bones(n).setBoneRotAndTrAt(b, glm::vec3(0.1f), glm::vec3(float(b)), 7);
    }));
    const std::string keyed = tableText(n);
    reload(n, hipsSpineLeg());
    EXPECT_EQ(tableText(n), keyed) << "the same skeleton keeps every row and key";

    // Renaming Spine to Chest rebuilds row 1 and every row after it, even Leg, whose name did not
    // change. Hips keeps its keys at 1 and 7.
    reload(n, skeleton({"Hips", "Chest", "Leg"}, {-1, 0, 0}));
    EXPECT_EQ(t.getCellString(1, col::NAME), "   |-Chest");
    EXPECT_EQ(t.getKeyCount(0, col::R_X), 2) << "Hips kept its keys at 1 and 7";
    EXPECT_EQ(t.getKeyCount(1, col::R_X), 1) << "the renamed bone's row was made anew";
    EXPECT_EQ(t.getKeyCount(2, col::R_X), 1) << "rows from the renamed bone on are made anew";

    reload(n, skeleton({"Hips"}, {-1}));
    EXPECT_EQ(t.getRowCount(), 1);
    // A scene with no bones leaves the rows in place but hides the table.
    reload(n, skeleton({}, {}));
    EXPECT_EQ(t.getRowCount(), 1) << "a scene without bones keeps the old rows";
    EXPECT_FALSE(s.knob(n, "bone_transformations")->isVisible());
}

TEST_F(BonesSession, CellsKeyOnlyTheFramesWritten) {
    Node* n = make(false);
    reload(n, hipsSpineLeg());
    Table_KnobI& t = table(n);
    ald::SceneHolderKnob& k = bones(n);
    ASSERT_TRUE(s.act([&] {
        // After this call, row 0 holds only the key written at frame 10, so its creation key at
        // frame 1 has gone.
        k.removeAnimation(0, true, true);
        k.writeBoneRotationAt(10, 0, glm::vec3(glm::radians(30.0f), 0, 0));
    }));
    ASSERT_EQ(t.getKeyCount(0, col::R_X), 1);
    EXPECT_DOUBLE_EQ(t.getKeyTime(0, col::R_X, 0), 10);
    // The rotation is written in radians and the cell holds degrees: 30 degrees in, 30 read back.
    EXPECT_NEAR(t.getValueAt(0, col::R_X, 10), 30, 1e-4);

    const std::string before = tableText(n);
    ASSERT_TRUE(s.act([&] { k.removeTableKeyAt(5); }));
    EXPECT_EQ(tableText(n), before) << "no key at 5: nothing changes";
    ASSERT_TRUE(s.act([&] { k.removeTableKeyAt(10); }));
    EXPECT_EQ(t.getKeyCount(0, col::R_X), 0);
    // Only row 0 lost its key, so rows 1 and 2 still hold their creation keys at frame 1.
    EXPECT_EQ(k.getTableKeyFrames(), (std::set<int>{1})) << "the other rows' keys from their creation remain";
}

TEST_F(BonesSession, CellsRoundTripRigidMatrices) {
    Node* n = make(false);
    reload(n, hipsSpineLeg());
    ald::SceneHolderKnob& k = bones(n);
    struct Case {
        glm::vec3 degrees;
        glm::vec3 translation;
    };
    // The cases are a 90 degree y rotation, a general pose, angles close to ±180 with a tiny
    // translation, and the identity.
    const Case cases[] = {{{0, 90, 0}, {0, 0, 0}},
                          {{30, -45, 120}, {1, -2, 3}},
                          {{-170, 10, 179}, {0.001f, 0, -50}},
                          {{0, 0, 0}, {0, 0, 0}}};
    for (const Case& c : cases) {
        const glm::mat4 m = math::toMat4(glm::radians(c.degrees), c.translation);
        ASSERT_TRUE(s.act([&] { k.writeBoneTransform(1, 4, m); }));
        // The argument order is the reverse of writeBoneTransform. The write takes bone then
        // frame, as in (1, 4), and the read takes frame then bone, as in (4, 1). The read returns
        // the bone index first.
        const auto back = k.getBoneTransform(4, 1);
        EXPECT_EQ(back.first, 1u) << "Spine's index";
        for (int i = 0; i < 4; ++i)
            // At ry = 90 the float cells cost about sqrt(2 * float epsilon) of the angle.
            for (int j = 0; j < 4; ++j) EXPECT_NEAR(back.second[i][j], m[i][j], 5e-4) << i << j;
    }
    const glm::mat4 ry90 = glm::rotate(glm::mat4(1.0f), glm::radians(90.0f), glm::vec3(0, 1, 0));
    ASSERT_TRUE(s.act([&] { k.writeBoneTransform(0, 3, ry90); }));
    // A pure 90 degree y rotation lands in the R_Y cell as 90 degrees.
    EXPECT_NEAR(table(n).getValueAt(0, col::R_Y, 3), 90, 1e-3);
}

TEST_F(BonesSession, ScalingTranslationsMultipliesKeysInOneUndoStep) {
    Node* n = make(false);
    reload(n, hipsSpineLeg());
    Table_KnobI& t = table(n);
    ald::SceneHolderKnob& k = bones(n);
    ASSERT_TRUE(s.act([&] {
        k.writeBoneTranslationAt(5, 0, glm::vec3(1, 2, -3));
        // Row 2's T_Z becomes a constant 0.75 with no keys, to show that scaling leaves unkeyed
        // cells alone.
        t.clearAnimated(2, col::T_Z);
        t.setCellFloat(2, col::T_Z, 0.75);
    }));
    const std::string before = s.saveNode(n);
    ASSERT_TRUE(s.act([&] {
        cn::Undo undo;
        // Every change made through this one cn::Undo object becomes a single undo step, so one
        // s.undo() below restores the saved node.
        k.multiplyAllTranslationsBy(2, undo);
    }));
    // Each key is multiplied: x 1 becomes 2, z -3 becomes -6, and row 1's creation key T_Y 1
    // becomes 2.
    EXPECT_DOUBLE_EQ(t.getValueAt(0, col::T_X, 5), 2);
    EXPECT_DOUBLE_EQ(t.getValueAt(0, col::T_Z, 5), -6);
    EXPECT_DOUBLE_EQ(t.getValueAt(1, col::T_Y, 1), 2) << "the key from the row's creation";
    EXPECT_DOUBLE_EQ(t.getValueAt(2, col::T_Z, 9), 0.75) << "a cell without keys keeps its value";
    EXPECT_TRUE(s.undo());
    EXPECT_EQ(s.saveNode(n), before);
}

TEST_F(BonesSession, FixButtonsFollowTheSelectedRows) {
    Node* n = make(true);
    reload(n, hipsSpineLeg());
    Table_KnobI& t = table(n);
    Knob* tableKnob = s.knob(n, "bone_transformations");
    // Returns the enabled state of the fix, unfix and reset buttons, in that order, as a string
    // such as "110".
    auto enabled = [&] {
        std::string e;
        for (const char* b : {"fix_selected", "unfix_selected", "to_default_selected"})
            e += s.knob(n, b)->isEnabled() ? '1' : '0';
        return e;
    };
    // Selecting through Table_KnobI sends no notice, so knob_changed on the table knob is sent
    // afterwards to refresh the buttons.
    auto selectRows = [&](const std::vector<int>& rows) {
        t.clearSelection();
        for (int r : rows) t.selectRow(r, true);
        ASSERT_TRUE(s.act([&] { bones(n).knob_changed(tableKnob); }));
    };
    selectRows({});
    EXPECT_EQ(enabled(), "000");
    selectRows({0, 2});
    // Default rows have rotations unfixed and translations fixed. So fix and unfix both have work
    // to do, and reset would change nothing.
    EXPECT_EQ(enabled(), "110") << "default flags: only reset is off";

    const std::string before = s.saveNode(n);
    ASSERT_TRUE(s.press(n, "fix_selected"));
    EXPECT_EQ(bones(n).getTransformationFixedFlags(2), (ald::TransformationsTableKnob::FixedFlags{1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(bones(n).getTransformationFixedFlags(1)[0], false) << "unselected rows stay";
    // Row 2 is now fully fixed, so fix is off. It also differs from the defaults, so reset is on.
    EXPECT_EQ(enabled(), "011");
    selectRows({0, 1});
    EXPECT_EQ(enabled(), "111") << "one row fixed, one default";
    ASSERT_TRUE(s.press(n, "unfix_selected"));
    // After unfix, every flag of rows 0 and 1 is off. Nothing is left to unfix, and the rows now
    // differ from the defaults, which keeps reset on.
    EXPECT_EQ(enabled(), "101");

    ASSERT_TRUE(s.setKnob(n, "global_fixed_tz", 1));
    const std::vector<bool> flags = bones(n).getTransformationsFixedFlags();
    ASSERT_EQ(flags.size(), 24u);
    // The global z translation flag is the sixth of the first six flags.
    EXPECT_EQ(std::vector<bool>(flags.begin(), flags.begin() + 6), (std::vector<bool>{0, 0, 0, 0, 0, 1}));

    // Three steps are undone in reverse order.
    EXPECT_TRUE(s.undo());  // global_fixed_tz
    EXPECT_TRUE(s.undo());  // unfix
    EXPECT_TRUE(s.undo());  // fix
    EXPECT_EQ(s.saveNode(n), before);
}

TEST_F(BonesSession, AnimationsFillTheMenuAndLoadAsKeys) {
    Node* n = make(false);
    Knob* menu = s.knob(n, "animation_name");
    reload(n, hipsSpineLeg());
    EXPECT_FALSE(menu->isVisible());
    EXPECT_FALSE(s.knob(n, "animation_load")->isVisible());

    // wave has tracks for three bones: positions for bone 0, and rotations for bones 0 and 2. nod
    // is empty.
    rg::Animation wave{"wave", {}, {}}, nod{"nod", {}, {}};
    wave.positions.resize(3);
    wave.rotations.resize(3);
    wave.positions[0] = {{glm::vec3(0, 1, 0), 1.0}, {glm::vec3(0, 2, 0), 12.5}};
    wave.rotations[0] = {{glm::angleAxis(glm::radians(40.0f), glm::vec3(0, 0, 1)), 12.5}};
    wave.rotations[2] = {{glm::angleAxis(glm::radians(-20.0f), glm::vec3(1, 0, 0)), 3.0}};
    Table_KnobI& t = table(n);
    // A translation key on row 2 at frame 8, placed before the load, to check that the load leaves
    // it in place.
    ASSERT_TRUE(s.act([&] { bones(n).writeBoneTranslationAt(8, 2, glm::vec3(0, 5, 0)); }));
    reload(n, hipsSpineLeg(), {wave, nod});
    EXPECT_TRUE(menu->isVisible());
    EXPECT_EQ(menu->enumerationKnob()->menu(), (std::vector<std::string>{"wave", "nod"}));
    // The first animation is selected by default.
    EXPECT_EQ(menu->enumerationKnob()->getSelectedItemString(), "wave");

    ASSERT_TRUE(s.press(n, "animation_load"));
    EXPECT_EQ(t.getKeyCount(0, col::T_Y), 2);
    EXPECT_DOUBLE_EQ(t.getValueAt(0, col::T_Y, 12.5), 2) << "fractional frames are kept";
    // A 40 degree rotation about z lands in R_Z.
    EXPECT_NEAR(t.getValueAt(0, col::R_Z, 12.5), 40, 1e-3);
    EXPECT_NEAR(t.getValueAt(2, col::R_X, 3), -20, 1e-3);
    EXPECT_DOUBLE_EQ(t.getValueAt(2, col::T_Y, 8), 5) << "rotation keys only: the translation keys stay";
    EXPECT_EQ(t.getKeyCount(1, col::R_X), 1) << "a bone without keys is not touched";
    EXPECT_TRUE(s.undo());
    EXPECT_EQ(t.getKeyCount(0, col::T_Y), 1);

    // Choosing index 1 selects nod. Reloading with only nod keeps nod selected while its index
    // becomes 0, so the selection follows the name and not the index.
    ASSERT_TRUE(s.setKnob(n, "animation_name", 1));
    reload(n, hipsSpineLeg(), {wave, nod});
    EXPECT_EQ(menu->enumerationKnob()->getSelectedItemString(), "nod") << "the same animations keep the choice";
    reload(n, hipsSpineLeg(), {nod});
    EXPECT_EQ(menu->enumerationKnob()->getSelectedItemString(), "nod");
    EXPECT_EQ(menu->get_value(), 0);
}

TEST_F(BonesSession, GlobalTransformKeysAndHash) {
    Node* n = make(false);
    reload(n, hipsSpineLeg());
    ald::SceneHolderKnob& k = bones(n);
    // Keys only translate.x, value 2, at frame 5. The global transformation is not counted as
    // keyed until setGlobalTransformationKeyAt keys the rest.
    ASSERT_TRUE(s.setKnob(n, "translate.x", 2, 5.0));
    EXPECT_FALSE(k.isGlobalTransformationKeyAt(5)) << "only translate is keyed at 5";
    ASSERT_TRUE(s.act([&] { k.setGlobalTransformationKeyAt(5); }));
    EXPECT_TRUE(k.isGlobalTransformationKeyAt(5));

    // Hashes the knob's state at time t, so a change at frame 5 must change this value.
    auto hashAt = [&](double t) {
        Hash h;
        k.append(h, t);
        return h;
    };
    const Hash before = hashAt(5);
    ASSERT_TRUE(s.act([&] { k.setGlobalRotAndTrAt(glm::vec3(0, glm::radians(10.0f), 0), glm::vec3(2, 0, 0), 5); }));
    EXPECT_NE(hashAt(5), before);
    const auto global = k.getGlobalRotRadAndTrAt(5);
    EXPECT_NEAR(global.first.y, glm::radians(10.0f), 1e-6);
    // Frame 1 comes from the keys made when the rows were created, and frame 5 from the global
    // key.
    EXPECT_EQ(k.getAllKnobKeyFrames(), (std::vector<double>{1, 5}));
    ASSERT_TRUE(s.act([&] { k.removeAllKeysAt(5); }));
    EXPECT_EQ(k.getAllKnobKeyFrames(), (std::vector<double>{1}));
}

TEST_F(BonesSession, SkeletonDrawsAJointPerBoneAndALinePerChild) {
    Node* n = make(false);
    reload(n, hipsSpineLeg());
    ald::SceneHolderKnob& k = bones(n);
    ASSERT_TRUE(s.setKnob(n, "translate.x", 3));
    auto drawing = k.skeletonDrawing();
    // The drawing carries the global translation, 3 here, separately from the joint positions.
    EXPECT_FLOAT_EQ(drawing.global.x, 3);
    ASSERT_EQ(drawing.joints.size(), 3u);
    EXPECT_EQ(drawing.joints[0].name, " Hips");
    EXPECT_EQ(drawing.joints[2].name, " Leg");
    EXPECT_FLOAT_EQ(drawing.joints[1].position.y, 2) << "Spine sits on Hips, one unit up each";
    // A line is drawn from each parent to each child, so both of Hips' lines start at joint 0.
    ASSERT_EQ(drawing.lines.size(), 2u) << "Hips has two children";
    EXPECT_EQ(drawing.lines[0].first, drawing.joints[0].position);
    EXPECT_EQ(drawing.lines[1].first, drawing.joints[0].position);

    // Starting the axis transform on bone 1 drops that joint's point and name from the drawing but
    // keeps its lines.
    ASSERT_TRUE(s.act([&] { k.startAxisTransform(1); }));
    drawing = k.skeletonDrawing();
    ASSERT_EQ(drawing.joints.size(), 2u) << "the moved bone's point and name give way to the manipulator";
    EXPECT_EQ(drawing.lines.size(), 2u);
    const float* pivots = k.bonePivotsColor();
    // The default pivot colour is opaque blue, and the joining lines have alpha 0.7.
    EXPECT_EQ(std::vector<float>(pivots, pivots + 4), (std::vector<float>{0, 0, 1, 1}));
    EXPECT_FLOAT_EQ(k.boneJoiningColor()[3], 0.7f);
}

TEST_F(BonesSession, AxisTransformStartsOnPressAndStopsOnClickFrameChangeOrOtherRowEdit) {
    Node* n = make(false);
    reload(n, hipsSpineLeg());
    ald::SceneHolderKnob& k = bones(n);
    Knob* axis = s.knob(n, "current_transform_");
    EXPECT_TRUE(axis->flag(0x8000)) << "no handle while idle";
    EXPECT_TRUE(axis->flag(0x200)) << "never saved";

    // Event 7 on index 2 starts the transform and selects row 2. Event 8 is taken without change,
    // and event 10 is not taken.
    ASSERT_TRUE(s.act([&] { EXPECT_TRUE(k.onPointEvent(7, 2)); }));
    EXPECT_TRUE(k.axisTransform().active());
    EXPECT_EQ(k.axisTransform().idx(), 2u);
    EXPECT_FALSE(axis->flag(0x8000));
    EXPECT_EQ(table(n).getSelectedRows(), (std::vector<int>{2}));
    // Axis values 3 to 5 hold the manipulator's translation, so value 4 is y, and Leg is at y 2.
    EXPECT_FLOAT_EQ(axis->get_value(4), 2) << "Leg sits two units up in the scene";
    EXPECT_TRUE(k.onPointEvent(8, 1));
    EXPECT_EQ(k.axisTransform().idx(), 2u) << "a drag changes nothing";
    EXPECT_FALSE(k.onPointEvent(10, 1));

    EXPECT_FALSE(k.onFieldEvent(0x4000000)) << "a button beyond the first is the host's";
    EXPECT_TRUE(k.axisTransform().active());
    // An event with no button bits, 0, ends the transform.
    ASSERT_TRUE(s.act([&] { EXPECT_TRUE(k.onFieldEvent(0)); }));
    EXPECT_FALSE(k.axisTransform().active());
    EXPECT_TRUE(axis->flag(0x8000));

    // Selecting exactly one row starts it; an edit of another bone's row stops it.
    Table_KnobI& t = table(n);
    Knob* tableKnob = s.knob(n, "bone_transformations");
    // With false the call replaces the selection and with true it adds to it, as the row counts
    // below show.
    t.selectRow(0, false);
    t.selectRow(1, true);
    ASSERT_TRUE(s.act([&] { k.knob_changed(tableKnob); }));
    EXPECT_FALSE(k.axisTransform().active()) << "two rows selected";
    t.selectRow(1, false);
    ASSERT_TRUE(s.act([&] { k.knob_changed(tableKnob); }));
    EXPECT_EQ(k.axisTransform().idx(), 1u);
    ASSERT_TRUE(s.editCell(n, "bone_transformations", 1, col::T_X, "0.5"));
    EXPECT_TRUE(k.axisTransform().active()) << "the moved bone's own row restarts it";
    // The edit of row 1 restarted the transform there, and the manipulator's x translation shows
    // the new 0.5.
    EXPECT_NEAR(axis->get_value(3), 0.5, 1e-6);
    ASSERT_TRUE(s.editCell(n, "bone_transformations", 2, col::T_X, "0.25"));
    EXPECT_FALSE(k.axisTransform().active());

    ASSERT_TRUE(s.act([&] { k.startAxisTransform(ald::SceneHolderKnob::TRANSFORM_GLOBAL); }));
    s.setFrame(3);
    // A frame change alone does not end the transform. The next handle build finds that the frame
    // differs from the start frame and ends it.
    ASSERT_TRUE(s.act([&] { k.build_handle(nullptr); }));
    EXPECT_FALSE(k.axisTransform().active()) << "a frame change ends it at the next handle build";
}

TEST_F(BonesSession, AxisEditsWriteKeysAtTheStartFrameEachAsOneUndoStep) {
    Node* n = make(false);
    reload(n, hipsSpineLeg());
    ald::SceneHolderKnob& k = bones(n);
    s.setFrame(4);
    ASSERT_TRUE(s.act([&] { k.startAxisTransform(ald::SceneHolderKnob::TRANSFORM_GLOBAL); }));
    const std::string before = s.saveNode(n);
    s.setFrame(6);  // no handle build in between: the transform is still the one started at 4
    // Value 3 is x translation and value 1 is y rotation. Both edits key the global transform at
    // frame 4, the frame the transform started at, not at the current frame 6.
    ASSERT_TRUE(s.setKnob(n, "current_transform_.3", 1.5));
    const std::string afterFirst = s.saveNode(n);
    ASSERT_TRUE(s.setKnob(n, "current_transform_.1", 30));
    Knob* translate = s.knob(n, "translate");
    EXPECT_TRUE(translate->is_key_at(4, 0));
    EXPECT_FALSE(translate->is_key_at(6, 0));
    EXPECT_FLOAT_EQ(translate->get_value_at(4, 0), 1.5f);
    EXPECT_NEAR(s.knob(n, "rotate")->get_value_at(4, 1), 30, 1e-3);
    EXPECT_TRUE(s.knob(n, "current_transform_")->flag(0x80000)) << "the manipulator keeps no undo of its own";

    // The first undo takes back the rotation edit and also ends the transform.
    ASSERT_TRUE(s.undo());
    EXPECT_FALSE(k.axisTransform().active()) << "undo ends the axis transform";
    EXPECT_EQ(s.saveNode(n), afterFirst);
    ASSERT_TRUE(s.undo());
    EXPECT_EQ(s.saveNode(n), before);

    ASSERT_TRUE(s.act([&] { k.startAxisTransform(1); }));
    ASSERT_TRUE(s.setKnob(n, "current_transform_.5", 0.25));
    // With the transform on bone 1, started at frame 6, value 5 is z translation, so the bone's
    // global z becomes 0.25.
    EXPECT_NEAR(k.getBoneGlobalTransform(1)[3][2], 0.25, 1e-5) << "the bone follows the manipulator";
    EXPECT_EQ(table(n).getKeyCount(1, col::T_Z), 2) << "keys at its creation frame and at the current frame";
    // A single undo returns to the snapshot taken before the first edit.
    ASSERT_TRUE(s.undo());
    EXPECT_EQ(s.saveNode(n), before);
}

TEST_F(BonesSession, ViewerJointsStartTheAxisTransformAndFrameChangesOrClicksElsewhereEndIt) {
    Node* n = make(false);
    reload(n, skeleton({"Hips", "Spine", "Head"}, {-1, 0, 1}));
    ald::SceneHolderKnob& k = bones(n);
    s.openPanel(n);
    s.select(n);
    hostsim::Viewer& v = s.viewer(n, hostsim::View3D, {320, 240});
    v.setCamera({0, 1.5f, 8}, {0, 1.5f, 0});
    ASSERT_TRUE(v.redraw());
    // Returns the window position of the bones knob's handle with context 0 and the given index,
    // if that handle was built in the last redraw.
    auto handleAt = [&](int index) -> std::optional<DD::Image::Vector2> {
        for (const auto& h : v.handles())
            if (h.knob == &k && h.context == 0 && h.index == index) return h.window;
        return std::nullopt;
    };
    const int global = static_cast<int>(ald::SceneHolderKnob::TRANSFORM_GLOBAL);
    // One handle exists for the global point and one for each of the three bones.
    for (int index : {global, 0, 1, 2}) EXPECT_TRUE(handleAt(index)) << index;
    int names = 0;
    for (const auto& t : v.texts()) names += t.text == " Spine" || t.text == " Hips" || t.text == " Head";
    EXPECT_EQ(names, 3);

    const auto spine = handleAt(1);
    ASSERT_TRUE(spine);
    EXPECT_TRUE(v.push(*spine));
    v.release(*spine);
    EXPECT_TRUE(k.axisTransform().active());
    EXPECT_EQ(k.axisTransform().idx(), 1u);
    EXPECT_FALSE(handleAt(1)) << "the manipulator takes the moved joint's place";

    // A colour's alpha hides what it draws, not the handles.
    ASSERT_TRUE(s.setKnob(n, "bone_pivots_color.a", 0));
    ASSERT_TRUE(v.redraw());
    const auto hips = handleAt(0);
    ASSERT_TRUE(hips);
    EXPECT_TRUE(v.push(*hips));
    v.release(*hips);
    EXPECT_EQ(k.axisTransform().idx(), 0u);

    // A click away from the joints with the first button ends it.
    EXPECT_TRUE(v.push(5, 5));
    v.release(5, 5);
    EXPECT_FALSE(k.axisTransform().active());

    // Pressing the global point starts it at this frame; a frame change ends it at the next pass.
    ASSERT_TRUE(v.redraw());
    const auto globalPoint = handleAt(global);
    ASSERT_TRUE(globalPoint);
    EXPECT_TRUE(v.push(*globalPoint));
    v.release(*globalPoint);
    EXPECT_EQ(k.axisTransform().idx(), ald::SceneHolderKnob::TRANSFORM_GLOBAL);
    const std::string before = s.saveNode(n);
    // Value 4 is y translation, and it is keyed at frame 1, the frame where the global transform
    // started.
    ASSERT_TRUE(s.setKnob(n, "current_transform_.4", 0.75));
    EXPECT_TRUE(s.knob(n, "translate")->is_key_at(1, 1));
    EXPECT_FLOAT_EQ(s.knob(n, "translate")->get_value_at(1, 1), 0.75f);
    ASSERT_TRUE(s.undo());
    EXPECT_EQ(s.saveNode(n), before) << "the manipulator's change is one undo step";

    ASSERT_TRUE(s.act([&] { k.startAxisTransform(2); }));
    // Changing the frame and redrawing ends the joint transform started at the earlier frame.
    s.setFrame(3);
    ASSERT_TRUE(v.redraw());
    EXPECT_FALSE(k.axisTransform().active());
    EXPECT_TRUE(v.stateIssues().empty());
}

}  // namespace
