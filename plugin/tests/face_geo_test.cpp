// The head builder's head through a probe that stands on FaceGeo as the node does: shape, masks, UV
// sets, model versions and the head-shape knob's text, checked against the head model itself.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <locale>
#include <string>
#include <vector>

#include "DDImage/Enumeration_KnobI.h"
#include "DDImage/Knob.h"
#include "heads_fixture.h"
#include "zantrope_cpp/model_args_animated_storage.h"

namespace {

using DD::Image::Node;

class HeadBuilder : public HeadSession {
protected:
    void SetUp() override {
        HeadSession::SetUp();
        node = s.createNode("HeadBuilderProbe");
        ASSERT_NE(node, nullptr) << s.lastLog('X');
    }
    cnprobe::HeadBuilderProbeI& probe() { return dynamic_cast<cnprobe::HeadBuilderProbeI&>(*s.op(node)); }
    // The probe's hash of the head geometry; GeometryHashChangesExactlyWithItsInputs pins down
    // which knobs move it.
    unsigned long long hash() { return probe().geometryHash(); }

    static std::string knobName(const std::string& mask) {
        std::string name = "geo_";
        // A mask name maps to "geo_" plus its lower-case form, so "Eyes" would give "geo_eyes".
        for (char c : mask) name += std::tolower(c, std::locale());
        return name;
    }
    static std::vector<double> someShape(std::size_t count) {
        std::vector<double> args(count);
        // Distinct values of both signs: 0.4, 0.1, -0.2 and so on.
        for (std::size_t i = 0; i < count; ++i) args[i] = 0.4 - 0.3 * static_cast<double>(i);
        return args;
    }
    // The expected head: the model's neutral mesh with the shape applied.
    static rg::Geo shaped(const mw::FaceModel& m, const std::vector<double>& args) {
        // A copy of the neutral mesh, shaped by the model's own apply, independent of the probe.
        rg::Geo head = m.mesh();
        m.faceMods().model.apply(args, head);
        return head;
    }
    // The faces of a head cut to the masks that are on.
    static std::size_t keptFaces(const mw::FaceModel& m, const std::vector<std::string>& off) {
        std::size_t count = 0;
        for (std::size_t f = 0; f < m.mesh().facesCount(); ++f) {
            bool kept = false;
            for (const auto& mask : m.masks())
                if (std::find(off.begin(), off.end(), mask.name) == off.end() && mask.contains(f)) kept = true;
            count += kept ? 1 : 0;
        }
        return count;
    }

    Node* node = nullptr;
};

TEST_F(HeadBuilder, NewHeadIsTheLatestNeutralMeshWithOnlyItsOwnMaskKnobsShown) {
    const mw::FaceModel latestModel = model(latest());
    ASSERT_FALSE(latestModel.masks().empty());
    EXPECT_EQ(probe().modelVersion(), latest());
    // A new head has one zero per model argument.
    EXPECT_EQ(probe().modelArgs(), std::vector<double>(latestModel.faceMods().model.argsCount(), 0.0));

    const rg::Geo head = headAt(node);
    EXPECT_EQ(maxDifference(head, latestModel.mesh()), 0.f);
    EXPECT_EQ(head.facesCount(), latestModel.mesh().facesCount());

    // One toggle per mask name of every version, shown only for the latest model's masks.
    for (const std::string& mask : mw::getMaskNames()) {
        DD::Image::Knob* k = s.knob(node, knobName(mask));
        ASSERT_NE(k, nullptr) << mask;
        EXPECT_EQ(k->label(), mask);
        EXPECT_EQ(k->get_value(), 1.0) << mask;
        const bool own = std::any_of(latestModel.masks().begin(), latestModel.masks().end(),
                                     [&](const mw::geo::MeshMask& m) { return m.name == mask; });
        // The toggle exists for every known mask name but is shown only when the latest model has
        // that mask.
        EXPECT_EQ(k->isVisible(), own) << mask;
    }
    DD::Image::Knob* uv = s.knob(node, "selected_uv_set");
    // The UV menu is shown only when there is more than one set to choose from.
    EXPECT_EQ(uv->isVisible(), latestModel.uvsCount() > 1);
    std::vector<std::string> items = latestModel.uvSetNames();
    // The same nine-space padding as the other menus.
    for (auto& item : items) item += "         ";
    EXPECT_EQ(uv->enumerationKnob()->menu(), items);
    EXPECT_EQ(uv->tooltip(), "Selected uv set");

    // Always written, as "<version> <count>" and the one vector at frame 0.
    const std::string text = s.knobText(node, "ModelArgsStorageKnob");
    const std::string head4 =
        std::to_string(latest()) + " " + std::to_string(latestModel.faceMods().model.argsCount()) + " 0 ";
    EXPECT_EQ(text.substr(0, head4.size()), head4) << text;
}

TEST_F(HeadBuilder, ShapeEditIsOneUndoStepAndSurvivesSaveAndReloadExactly) {
    const mw::FaceModel latestModel = model(latest());
    const std::vector<double> args = someShape(latestModel.faceMods().model.argsCount());
    const unsigned long long neutralHash = hash();
    const std::size_t steps = s.undoSteps();
    // One act is one undo step, however many arguments change.
    ASSERT_TRUE(s.act([&] { probe().setModelArgs(args); }));
    EXPECT_EQ(s.undoSteps(), steps + 1);
    EXPECT_EQ(probe().modelArgs(), args);
    EXPECT_NE(hash(), neutralHash);
    const rg::Geo head = headAt(node);
    // Within 1e-6 of the independent result, yet more than 0.01 from neutral, so the shape really
    // moved.
    EXPECT_LT(maxDifference(head, shaped(latestModel, args)), 1e-6f);
    EXPECT_GT(maxDifference(head, latestModel.mesh()), 0.01f);

    ASSERT_TRUE(s.undo());
    EXPECT_EQ(probe().modelArgs(), std::vector<double>(args.size(), 0.0));
    // Undo brings back the zeros and the very same hash and mesh.
    EXPECT_EQ(hash(), neutralHash);
    EXPECT_EQ(maxDifference(headAt(node), latestModel.mesh()), 0.f);
    ASSERT_TRUE(s.redo());
    EXPECT_EQ(probe().modelArgs(), args);

    const std::string saved = s.saveNode(node);
    // The whole script is saved and loaded again, so the node is looked up by name afterwards.
    s.loadScript(s.saveScript());
    node = s.node("HeadBuilderProbe1");
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(probe().modelArgs(), args);  // bit for bit
    // Saving again must give identical text, so the arguments round-trip exactly.
    EXPECT_EQ(s.saveNode(node), saved);
    EXPECT_EQ(maxDifference(headAt(node), head), 0.f);
}

TEST_F(HeadBuilder, MaskTogglesKeepOnlyTheFacesOfTheMasksThatAreOn) {
    const mw::FaceModel latestModel = model(latest());
    std::vector<std::string> names;
    for (const auto& mask : latestModel.masks()) names.push_back(mask.name);
    ASSERT_GE(names.size(), 2u);
    struct Case {
        std::vector<std::string> off;
    };
    // No mask off, the first, the second, both, and then every mask.
    const std::vector<Case> cases = {{{}}, {{names[0]}}, {{names[1]}}, {{names[0], names[1]}}, {names}};
    for (const Case& c : cases) {
        for (const std::string& name : names)
            ASSERT_TRUE(
                s.setKnob(node, knobName(name), std::find(c.off.begin(), c.off.end(), name) == c.off.end() ? 1 : 0));
        const rg::Geo head = headAt(node);
        EXPECT_EQ(head.facesCount(), keptFaces(latestModel, c.off)) << c.off.size();
        // Points stay, so that surface points of pins keep their meaning.
        EXPECT_EQ(head.pointsCount(), latestModel.mesh().pointsCount());
    }
    // The loop ends with every mask off.
    EXPECT_EQ(headAt(node).facesCount(), 0u);  // every toggle off: nothing left to draw
}

TEST_F(HeadBuilder, GeometryHashChangesExactlyWithItsInputs) {
    const mw::FaceModel latestModel = model(latest());
    const mw::FaceModel oldModel = model(1);
    const std::string mask = knobName(latestModel.masks().front().name);
    struct Case {
        const char* what;
        std::function<bool()> edit;
        bool changes;
    };
    std::vector<double> args(latestModel.faceMods().model.argsCount(), 0.0);
    // One argument moved by only 1e-9 must still change the hash.
    args.back() = 1e-9;
    const std::string oldVersion = "1 " + std::to_string(oldModel.faceMods().model.argsCount());
    const std::vector<Case> cases = {
        {"viewer display mode", [&] { return s.setKnob(node, "display", 2); }, false},
        {"same mask value", [&] { return s.setKnob(node, mask, 1); }, false},
        {"mask toggle", [&] { return s.setKnob(node, mask, 0); }, true},
        {"uv set", [&] { return s.setKnob(node, "selected_uv_set", 1); }, true},
        {"scale", [&] { return s.setKnob(node, "scale", 2); }, true},
        {"one argument", [&] { return s.act([&] { probe().setModelArgs(args); }); }, true},
        {"version", [&] { return s.setKnobText(node, "ModelArgsStorageKnob", oldVersion); }, true},
    };
    for (const Case& c : cases) {
        const unsigned long long before = hash();
        ASSERT_TRUE(c.edit()) << c.what;
        EXPECT_EQ(hash() != before, c.changes) << c.what;
    }
}

TEST_F(HeadBuilder, OlderScriptShowsTheOldVersionWarningItsMasksAndKeepsAValidUvSet) {
    // UV set 1 is chosen first, so the switch to the old model shows what happens to a chosen set.
    ASSERT_TRUE(s.setKnob(node, "selected_uv_set", 1));
    const mw::FaceModel latestModel = model(latest());
    ASSERT_GT(latestModel.uvsCount(), 1u);
    EXPECT_EQ(probe().modelUv(), 1u);
    EXPECT_TRUE(probe().activeWarnings().empty());

    const mw::FaceModel oldModel = model(1);
    ASSERT_TRUE(
        s.setKnobText(node, "ModelArgsStorageKnob", "1 " + std::to_string(oldModel.faceMods().model.argsCount())));
    EXPECT_EQ(probe().modelVersion(), 1);
    EXPECT_EQ(probe().warningText("FACEGEOBASE_OLD_VERSION"),
              "You\\'re using old deformation model\\nnow, since this node was created\\nbefore we released a new "
              "one.\\nTo use our new deformation model\\nyou need to create a new node.");
    for (const std::string& mask : mw::getMaskNames()) {
        const bool own = std::any_of(oldModel.masks().begin(), oldModel.masks().end(),
                                     [&](const mw::geo::MeshMask& m) { return m.name == mask; });
        EXPECT_EQ(s.knob(node, knobName(mask))->isVisible(), own) << mask;
    }
    EXPECT_EQ(s.knob(node, "selected_uv_set")->isVisible(), oldModel.uvsCount() > 1);
    EXPECT_EQ(maxDifference(headAt(node), oldModel.mesh()), 0.f);

    // A UV set the model does not have: a warning, and the head keeps the set it shows.
    ASSERT_TRUE(s.setKnob(node, "selected_uv_set", 7));
    // Set 7 is beyond the model's sets, so the head falls back to set 0.
    EXPECT_EQ(probe().modelUv(), 0u);
    EXPECT_EQ(probe().warningText("FACEGEOBASE_UV_OUT_OF_BOUNDS"), "Non existing uv set selected.");
}

TEST_F(HeadBuilder, ShapeOfAnotherArgumentCountIsANodeErrorAndTheHeadStaysNeutral) {
    const mw::FaceModel latestModel = model(latest());
    const std::size_t count = latestModel.faceMods().model.argsCount();
    // An unknown version id falls back to the latest model, whose shape is shorter than this one.
    const std::vector<double> longer(count + 2, 0.25);
    const std::string text =
        "99 " + std::to_string(longer.size()) + " 0 " + mw::tm::ModelArgsAnimatedStorage::serialize(longer);
    ASSERT_TRUE(s.setKnobText(node, "ModelArgsStorageKnob", text));
    EXPECT_EQ(probe().modelVersion(), latest());
    const rg::Geo head = headAt(node);
    // The error names both counts, for example 52 against 50 when the model takes 50.
    EXPECT_EQ(s.op(node)->errorText(), "head shape has " + std::to_string(count + 2) +
                                           " arguments but the face model needs " + std::to_string(count));
    // With the count wrong, no shape is applied and the mesh stays neutral.
    EXPECT_EQ(maxDifference(head, latestModel.mesh()), 0.f);

    // A text that does not read is reported and leaves the shape as it was.
    const std::vector<double> shape = someShape(count);
    ASSERT_TRUE(s.act([&] { probe().setModelArgs(shape); }));
    // A count that is not a number, a value that is not a number, and an unclosed brace.
    for (const char* bad : {"4 x", "4 6 0 12G4", "{4 6"}) {
        s.clearLog();
        EXPECT_FALSE(s.setKnobText(node, "ModelArgsStorageKnob", bad)) << bad;
        std::size_t reported = 0;
        for (const auto& line : s.log())
            reported += line.kind == 'K' && line.text == "ModelArgsStorageKnob: Couldn't load model arguments";
        EXPECT_EQ(reported, 1u) << bad;
        EXPECT_EQ(probe().modelArgs(), shape) << bad;
    }
}

}  // namespace
