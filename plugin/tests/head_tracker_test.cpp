// The head tracker's side of the head components through a probe that stands on LikenerInput,
// FaceEmotionsGeo and the expression knob as the node does: a built head read from a file, its
// version, scale and expressions, checked against the head model itself.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "DDImage/Knob.h"
#include "DDImage/Polygon.h"
#include "DDImage/SourceGeo.h"
#include "heads_fixture.h"
#include "kit/runtime.h"
#include "plugin/mw/tm/head_scale.h"
#include "zantrope_cpp/model_args_animated_storage.h"

namespace {

using namespace DD::Image;

// Two closed boxes as two objects: geometry that no head builder makes.
class TwoBoxes : public SourceGeo {
public:
    explicit TwoBoxes(Node* node) : SourceGeo(node) {}
    const char* Class() const override { return "TestTwoBoxes"; }
    void create_geometry(Scene&, GeometryList& out) override {
        out.delete_objects();
        for (unsigned obj = 0; obj < 2; ++obj) {
            out.add_object(obj);
            auto& points = *out.writable_points(obj);
            for (int i = 0; i < 8; ++i)
                points.push_back(Vector3(static_cast<float>(i & 1) + 3.f * obj, static_cast<float>((i >> 1) & 1),
                                         static_cast<float>((i >> 2) & 1)));
            const unsigned faces[6][4] = {{0, 1, 3, 2}, {4, 6, 7, 5}, {0, 4, 5, 1},
                                          {2, 3, 7, 6}, {0, 2, 6, 4}, {1, 5, 7, 3}};
            for (const auto& f : faces) {
                auto* poly = new Polygon(4, true);
                for (unsigned i = 0; i < 4; ++i) poly->vertex(i) = f[i];
                out.add_primitive(obj, poly);
            }
        }
    }
};
Op* buildTwoBoxes(Node* node) { return new TwoBoxes(node); }
const Op::Description TWO_BOXES("TestTwoBoxes", buildTwoBoxes);

class HeadTracker : public HeadSession {
protected:
    void SetUp() override {
        HeadSession::SetUp();
        node = s.createNode("HeadTrackerProbe");
        ASSERT_NE(node, nullptr) << s.lastLog('X');
        s.openPanel(node);
    }
    cnprobe::HeadTrackerProbeI& probe() { return dynamic_cast<cnprobe::HeadTrackerProbeI&>(*s.op(node)); }

    // A head as the head builder writes it: a version's neutral head with a shape, at a scale.
    rg::Geo builtHead(int version, float scale) {
        const mw::FaceModel m = model(version);
        rg::Geo head = m.mesh();
        std::vector<double> shape(m.faceMods().model.argsCount());
        for (std::size_t i = 0; i < shape.size(); ++i) shape[i] = 0.3 * std::sin(1.0 + static_cast<double>(i));
        m.faceMods().model.apply(shape, head);
        head.applyScale(scale);
        return head;
    }
    // A file reader of the head, through a node that moves it, into the tracker.
    Node* connectHead(const rg::Geo& head, const std::string& name) {
        Node* reader = s.createNode("ReadOBJ", {{"file", writeObj(head, name)}});
        Node* mover = s.createNode("TransformGeo");
        s.connect(mover, 0, reader);
        s.connect(node, 0, mover);
        return mover;
    }
    static std::vector<double> expression(std::size_t count, double amount) {
        std::vector<double> args(count);
        for (std::size_t i = 0; i < count; ++i) args[i] = amount * (i % 2 ? -0.5 : 1.0);
        return args;
    }

    Node* node = nullptr;
};

TEST_F(HeadTracker, BuiltHeadAtScaleTwoGivesItsVersionAndScaleAndCarriesExpressions) {
    const rg::Geo built = builtHead(latest(), 2.f);
    Node* mover = connectHead(built, "built");
    EXPECT_EQ(probe().inputVersion(), latest());
    EXPECT_NEAR(probe().inputScale(), 2.f, 2e-5f);
    EXPECT_EQ(probe().inputPoints(), built.pointsCount());
    EXPECT_EQ(probe().modelVersion(), latest());
    EXPECT_LT(maxDifference(headAt(node), built), 1e-6f);

    // The node's scale scales the head and the expression modifiers together.
    ASSERT_TRUE(s.setKnob(node, "scale", 1.5));
    const mw::FaceModel m = model(latest());
    const std::vector<double> smile = expression(m.emotionsMods().model.argsCount(), 0.8);
    ASSERT_TRUE(s.act([&] { probe().setModelArgsAt(3, smile); }));
    mw::FaceModel scaled = m;
    scaled.changeScale(2.f * 1.5f);
    rg::Geo expected = built;
    expected.applyScale(1.5f);
    scaled.emotionsMods().model.apply(smile, expected);
    const rg::Geo head = headAt(node, 3);
    EXPECT_LT(maxDifference(head, expected), 1e-4f);
    EXPECT_NEAR(probe().modelScale(), 3.f, 3e-5f);

    // Moving the head upstream is no new head: nothing is read again, the head stays in its own
    // coordinates.
    const unsigned long long inputHash = probe().inputFaceHash();
    const unsigned long long pointsHash = probe().inputFaceGroupHash(Group_Points);
    ASSERT_TRUE(s.setKnob(mover, "translate.x", 5));
    ASSERT_TRUE(s.setKnob(mover, "rotate.y", 30));
    EXPECT_EQ(probe().inputFaceHash(), inputHash);
    EXPECT_EQ(probe().inputFaceGroupHash(Group_Points), pointsHash);
    EXPECT_EQ(probe().inputFaceGroupHash(Group_Matrix), ~0ull);
    EXPECT_EQ(maxDifference(headAt(node, 3), head), 0.f);
}

TEST_F(HeadTracker, ScaleIsFoundByLeastSquaresAndByTheBoxesWhenTheSystemIsSingular) {
    const mw::FaceModel m = model(latest());
    struct Case {
        float scale;
        std::size_t samples;
        float tolerance;
    };
    for (Case c : {Case{2.f, 333, 2e-5f}, Case{0.25f, 333, 1e-6f}, Case{37.f, 333, 5e-4f}}) {
        EXPECT_NEAR(mw::tm::detectScale(m, builtHead(latest(), c.scale), c.samples), c.scale, c.tolerance) << c.scale;
    }
    // One sample gives 3 equations for more unknowns: the boxes' diagonals decide.
    rg::Geo neutral = m.mesh();
    neutral.applyScale(3.f);
    EXPECT_NEAR(mw::tm::detectScale(m, neutral, 1), 3.f, 1e-5f);
}

TEST_F(HeadTracker, UnusableHeadsRaiseTheirMessageOnceAndAUsableOneHidesIt) {
    const rg::Geo good = builtHead(latest(), 1.f);
    Node* goodHead = s.createNode("ReadOBJ", {{"file", writeObj(good, "good")}});
    s.connect(node, 0, goodHead);
    ASSERT_EQ(probe().inputVersion(), latest());
    const float goodScale = probe().inputScale();

    struct Case {
        const char* className;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"Cube", "latest version of input face geometry should have " +
                     std::to_string(mw::getLatestFaceVersionMeshPointsCount()) +
                     " vertices but provided geometry has 8 vertices"},
        {"TestTwoBoxes", "input face geometry should consist of single mesh"},
    };
    for (const Case& c : cases) {
        s.connect(node, 0, s.createNode(c.className));
        s.clearLog();
        EXPECT_FALSE(s.validate(node)) << c.className;
        EXPECT_EQ(s.op(node)->errorText(), c.message);
        EXPECT_EQ(probe().warningText("LIKENER_INPUT_WRONG"), c.message);
        EXPECT_EQ(probe().inputPoints(), 0u);
        EXPECT_EQ(probe().inputVersion(), -1);
        EXPECT_EQ(probe().inputScale(), goodScale) << "the scale stays";
        // The same input is not read again: the error comes once.
        ASSERT_TRUE(s.setKnob(node, "scale", 1.25));
        s.validate(node);
        std::size_t errors = 0;
        for (const auto& line : s.log()) errors += line.kind == 'E' && line.text == c.message ? 1 : 0;
        EXPECT_EQ(errors, 1u) << c.className;
        ASSERT_TRUE(s.setKnob(node, "scale", 1));

        s.connect(node, 0, goodHead);
        EXPECT_TRUE(s.validate(node)) << s.op(node)->errorText();
        EXPECT_EQ(probe().inputVersion(), latest());
        EXPECT_TRUE(probe().activeWarnings().empty()) << c.className;
    }

    // Disconnected: no head, but the version and scale stay for the expressions.
    s.connect(node, 0, nullptr);
    EXPECT_EQ(probe().inputPoints(), 0u);
    EXPECT_EQ(probe().inputVersion(), latest());
    EXPECT_EQ(probe().inputScale(), goodScale);
    EXPECT_EQ(headAt(node).pointsCount(), 0u);
}

TEST_F(HeadTracker, WithoutKeysTheHeadsVersionRulesAndKeysKeepTheirOwn) {
    // Versions 1 and 2 share a mesh; the newer of them is found.
    connectHead(builtHead(2, 1.f), "v2");
    EXPECT_EQ(probe().modelVersion(), 2);
    const std::size_t count2 = model(2).emotionsMods().model.argsCount();
    EXPECT_EQ(s.knobText(node, "ModelEmotionsStorageKnob"), "2 " + std::to_string(count2));

    ASSERT_TRUE(s.act([&] { probe().setModelArgsAt(4, expression(count2, 0.5)); }));
    EXPECT_TRUE(s.validate(node)) << s.op(node)->errorText();
    connectHead(builtHead(latest(), 1.f), "latest");
    EXPECT_EQ(probe().inputVersion(), latest());
    EXPECT_EQ(probe().modelVersion(), 2);
    s.clearLog();
    headAt(node, 4);  // frame 4 is another operator of the node than the one at the current frame
    EXPECT_EQ(s.lastLog('E'), "input geometry version doesn't match emotions stored");
    EXPECT_EQ(maxDifference(headAt(node, 4), builtHead(latest(), 1.f)), 0.f) << "no expression";

    // Without keys it follows the head again, with an empty store of the head's model.
    ASSERT_TRUE(s.act([&] { probe().removeKeyAt(4); }));
    EXPECT_EQ(probe().modelVersion(), latest());
    EXPECT_EQ(s.knobText(node, "ModelEmotionsStorageKnob"),
              std::to_string(latest()) + " " + std::to_string(model(latest()).emotionsMods().model.argsCount()));
}

TEST_F(HeadTracker, CopyAndPasteAnExpressionBetweenFramesAsOneStep) {
    connectHead(builtHead(latest(), 1.f), "built");
    const std::size_t count = model(latest()).emotionsMods().model.argsCount();
    const std::vector<double> e = expression(count, 0.7);
    ASSERT_TRUE(s.act([&] { probe().setModelArgsAt(5, e); }));
    s.setFrame(5);
    ASSERT_TRUE(s.press(node, "copy_expression"));
    EXPECT_EQ(s.scriptCalls().back().text,
              "ZantropeUtils.copy_expression('" + mw::tm::ModelArgsAnimatedStorage::serialize(e) + "')");

    s.setFrame(9);
    const std::string before = s.saveNode(node);
    ASSERT_TRUE(s.press(node, "paste_expression"));
    EXPECT_TRUE(probe().isKeyAt(9));
    EXPECT_EQ(probe().modelArgsAt(9), e);
    ASSERT_TRUE(s.undo());
    EXPECT_EQ(s.saveNode(node), before);
    EXPECT_FALSE(probe().isKeyAt(9));

    // A text of another length: nothing is pasted.
    for (const char* clip : {"''", "'ABCD'", "'0000000000000000'"}) {
        ASSERT_TRUE(s.act([&] {
            ASSERT_TRUE(
                s.op(node)->script_command((std::string("ZantropeUtils.clipboard = ") + clip).c_str(), true, false));
            Op::script_unlock();
        }));
        s.clearLog();
        ASSERT_TRUE(s.press(node, "paste_expression"));
        EXPECT_EQ(s.lastLog('!'), "Can't paste expression.") << clip;
        EXPECT_EQ(s.saveNode(node), before) << clip;
    }
}

TEST_F(HeadTracker, ExpressionKeysShowTruncatedAndReloadExactly) {
    connectHead(builtHead(latest(), 1.f), "built");
    const std::size_t count = model(latest()).emotionsMods().model.argsCount();
    ASSERT_TRUE(s.act([&] {
        probe().setModelArgsAt(2.75, expression(count, 0.25));
        probe().setModelArgsAt(7, expression(count, -1.0 / 3.0));
    }));
    ASSERT_TRUE(s.act([&] { probe().setKeyAt(4.5); }));  // the blend of its neighbours, frozen
    EXPECT_TRUE(probe().isKeyAt(4.5));
    EXPECT_FALSE(probe().isKeyAt(4));
    const std::set<int> keys = s.timelineKeys();
    EXPECT_EQ(keys, (std::set<int>{2, 4, 7}));

    const std::string saved = s.saveNode(node);
    const std::vector<double> blended = probe().modelArgsAt(4.5);
    s.loadScript(s.saveScript());
    node = s.node("HeadTrackerProbe1");
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(s.saveNode(node), saved);
    EXPECT_EQ(probe().modelArgsAt(4.5), blended);
    EXPECT_TRUE(probe().blinking());
}

// A write of a head's arguments marks its node at once, not when its undo group closes: read inside
// the group, as a gesture's later steps read the node, the node's kept hash is the one worked out
// afresh, and it moves exactly when the head at the node's frame does.
TEST_F(HeadTracker, ArgumentWritesDropTheKeptHashBeforeTheirUndoGroupCloses) {
    connectHead(builtHead(latest(), 1.f), "built");
    Node* builder = s.createNode("HeadBuilderProbe");
    ASSERT_NE(builder, nullptr) << s.lastLog('X');
    auto& built = dynamic_cast<cnprobe::HeadBuilderProbeI&>(*s.op(builder));
    const std::size_t count = model(latest()).emotionsMods().model.argsCount();
    struct Row {
        const char* what;
        Node* node;
        std::function<void()> write;
        bool changes;  // the head at frame 1
    };
    const std::vector<Row> rows = {
        {"an expression keyed at the node's frame", node, [&] { probe().setModelArgsAt(1, expression(count, 0.8)); },
         true},
        {"one keyed at a later frame", node, [&] { probe().setModelArgsAt(3, expression(count, -0.4)); }, false},
        {"the blend between them frozen into a key", node, [&] { probe().setKeyAt(2); }, false},
        {"the key at the node's frame removed", node, [&] { probe().removeKeyAt(1); }, true},
        {"the built head's shape", builder,
         [&] { built.setModelArgs(std::vector<double>(model(latest()).faceMods().model.argsCount(), 0.2)); }, true},
    };
    // Both heads made once, as a viewer shows them before the user writes: no first validation of
    // an input is left to drop the kept hashes by the way.
    headAt(node);
    headAt(builder);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto& probed = dynamic_cast<cnprobe::HeadProbeI&>(*s.op(row.node));
        const Op& op = *s.op(row.node);
        ASSERT_TRUE(s.act([&] {
            const Hash before = op.hash();
            bool called = false;
            probed.onWrite([&] {
                called = true;
                const Hash kept = op.hash();
                EXPECT_EQ(kept, kit::hashAfresh(op));
                EXPECT_EQ(kept != before, row.changes);
            });
            row.write();
            probed.onWrite(nullptr);
            EXPECT_TRUE(called);
        })) << s.lastLog('X');
    }
}

}  // namespace
