// The head tracker as a user works with it: a head built by the head builder, a plate of that head
// turning while its mouth opens and its smile fades; the first frame posed by expression pins dragged
// in the viewer, tracked to the end with the 'v' hotkey, the last frame posed and the track refined
// between the two keyframes; the pose and the expression of every frame measured against the truth,
// then the script saved and loaded and the result exported.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <glm/trigonometric.hpp>

#include "DDImage/GeometryList.h"
#include "hostsim/nodes/builtin_nodes.h"
#include "math/geometry.h"
#include "mienwatch_fixture.h"

namespace mienwatch_test {
namespace {

std::vector<float> flatten(const DD::Image::GeometryList& list) {
    std::vector<float> values;
    for (unsigned i = 0; i < list.objects(); ++i) {
        if (const DD::Image::PointList* points = list[i].point_list())
            for (const auto& p : *points) values.insert(values.end(), {p.x, p.y, p.z});
        values.insert(values.end(), list[i].matrix.array(), list[i].matrix.array() + 16);
    }
    return values;
}

class MienwatchFlow : public MienwatchSession {
protected:
    struct Figures {
        double meanPx = 0, worstPx = 0, worstArg = 0;
    };
    // Landmarks in pixels and the expression arguments against the truth over frames a..b. The
    // blinks are left out: no pin sits on an eyelid, so a keyframe's pins leave them free.
    Figures measure(int a, int b) {
        Figures out;
        const mw::tm::ModelArgsAnimatedStorage keys = expressionKeys();
        for (int f = a; f <= b; ++f) {
            double mean = 0, worst = 0;
            landmarkError(f, mean, worst);
            out.meanPx += mean / (b - a + 1);
            out.worstPx = std::max(out.worstPx, worst);
            const std::vector<double> args = keys.modelArgsAt(f);
            EXPECT_EQ(args.size(), expressionCount) << f;
            double worstArg = 0;
            for (std::size_t i = 0; i + 2 < std::min(args.size(), expressionCount); ++i)
                worstArg = std::max(worstArg, std::abs(args[i] - expressions[f - FIRST][i]));
            out.worstArg = std::max(out.worstArg, worstArg);
            std::printf("  frame %d: mean %.3f px, worst %.3f px, worst argument %.3f (", f, mean, worst, worstArg);
            for (double a : args) std::printf(" %.3f", a);
            std::printf(" )\n");
        }
        return out;
    }
};

TEST_F(MienwatchFlow, PinTrackPinRefineSaveReloadAndExport) {
    makeTracker();
    writeAnalysis();

    // Frame 1 posed by the expression pins: one keyframe with its pose and expression.
    ASSERT_TRUE(s.press(mwNode, "center_geo"));
    poseByPins();
    EXPECT_EQ(s.knobText(mwNode, "keyframes"), "1");
    EXPECT_TRUE(expressionKeys().isKeyAt(FIRST));
    // The pins carry no noise, so the user lets them decide the expression: the model's rigidity at
    // its weakest, which solves the keyframe again.
    ASSERT_TRUE(s.setKnob(mwNode, "auto_rigidity", 0));
    ASSERT_TRUE(s.setKnob(mwNode, "model_rigidity", 0.001));
    const Figures posed = measure(FIRST, FIRST);
    EXPECT_LT(posed.worstPx, 0.2);
    EXPECT_LT(posed.worstArg, 0.05);
    std::printf("keyframe 1: mean %.3f px, worst %.3f px, worst argument %.3f\n", posed.meanPx, posed.worstPx,
                posed.worstArg);

    // 'v' in the viewer tracks to the end: pose and expression keys on every frame, one undo step.
    const std::size_t steps = s.undoSteps();
    ASSERT_TRUE(viewer(mwNode).key('v'));
    EXPECT_EQ(s.scriptCalls().back().text, "nuke.thisNode()['track_to_end'].execute()");
    EXPECT_EQ(s.logCount('!'), 0u) << s.lastLog('!');
    EXPECT_EQ(s.logCount('X'), 0u) << s.lastLog('X');
    EXPECT_EQ(s.undoSteps(), steps + 1);
    EXPECT_EQ(s.frame(), LAST);
    EXPECT_EQ(keys("translate"), range(FIRST, LAST));
    EXPECT_EQ(expressionKeys().keyFrames(), std::vector<double>({1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(s.knobText(mwNode, "keyframes"), "1") << "a track keys frames, it makes no keyframes";
    EXPECT_TRUE(keys("focal_length").empty());
    const Figures tracked = measure(FIRST + 1, LAST);
    EXPECT_LT(tracked.meanPx, 0.2);
    EXPECT_LT(tracked.worstPx, 1.5);
    EXPECT_LT(tracked.worstArg, 0.05);
    std::printf("track: mean %.3f px, worst %.3f px, worst argument %.3f\n", tracked.meanPx, tracked.worstPx,
                tracked.worstArg);

    // The last frame posed by pins, then refined between the two keyframes: the inner frames blend
    // both passes, poses and expressions alike.
    poseByPins();
    EXPECT_EQ(s.knobText(mwNode, "keyframes"), "1 6");
    s.setFrame(3);
    ASSERT_TRUE(s.press(mwNode, "refine"));
    EXPECT_EQ(s.logCount('!'), 0u) << s.lastLog('!');
    EXPECT_EQ(s.frame(), 3) << "refine returns to where it was pressed";
    const Figures refined = measure(FIRST, LAST);
    EXPECT_LT(refined.meanPx, 0.1);
    EXPECT_LT(refined.worstPx, 0.3);
    EXPECT_LT(refined.worstArg, 0.05);
    std::printf("refine: mean %.3f px, worst %.3f px, worst argument %.3f\n", refined.meanPx, refined.worstPx,
                refined.worstArg);

    // Saved and loaded: the same text and the same head at every frame.
    const std::string text = s.saveScript();
    std::vector<std::vector<float>> geometry;
    for (int f = FIRST; f <= LAST; ++f) geometry.push_back(flatten(s.geometryAt(mwNode, f)));
    s.loadScript(text);
    mwNode = created("Mienwatch").at(0);
    EXPECT_EQ(s.saveScript(), text);
    for (int f = FIRST; f <= LAST; ++f) EXPECT_EQ(flatten(s.geometryAt(mwNode, f)), geometry[f - FIRST]) << f;

    // A baked export places a host node exactly where the tracker puts the head.
    ASSERT_TRUE(s.setKnob(mwNode, "link_output", 0));
    s.answer(false);  // keep the connected camera
    ASSERT_TRUE(s.press(mwNode, "export"));
    EXPECT_EQ(s.logCount('!'), 0u) << s.lastLog('!');
    const auto geos = created("TransformGeo");
    ASSERT_EQ(geos.size(), 1u);
    for (int f = FIRST; f <= LAST; ++f) {
        const glm::mat4 exported = cn::toGlm(hostsim::nodes::transformAt(*geos[0], f));
        const glm::mat4 own = cn::toGlm(s.geometryAt(mwNode, f)[0].matrix);
        for (int c = 0; c < 4; ++c)
            for (int r = 0; r < 4; ++r) EXPECT_NEAR(exported[c][r], own[c][r], 2e-4f * (1 + std::abs(own[c][r]))) << f;
    }
}

// The viewer draws the head while a refine runs and again when the refine returns to the frame it
// was pressed at, as the host answers the update the run asks for. The node's operators at other
// frames share one posed head: read frame after frame, each frame's output must still be the
// built head with that frame's own keyed expression, not the one drawn or read just before.
TEST_F(MienwatchFlow, RedrawsDuringARefineLeaveEveryFrameItsOwnHead) {
    makeTracker();
    writeAnalysis();
    // Both keyframes hold the truth, as the user's pins would leave them.
    mw::tm::ModelArgsAnimatedStorage expression = expressionKeys();
    for (int f : {FIRST, LAST}) expression.setModelArgsAt(f, expressions[f - FIRST]);
    ASSERT_TRUE(s.setKnobText(mwNode, "ModelEmotionsStorageKnob", expression.serialize()));
    for (int f : {FIRST, LAST}) {
        const auto pose = math::toEulerAnglesAndTranslation(poses[f - FIRST]);
        for (int i = 0; i < 3; ++i) {
            const std::string channel(1, "xyz"[i]);
            ASSERT_TRUE(s.setKnob(mwNode, "rotate." + channel, glm::degrees(pose.first[i]), f));
            ASSERT_TRUE(s.setKnob(mwNode, "translate." + channel, pose.second[i], f));
        }
        ASSERT_TRUE(s.metaKey(mwNode, "meta_keyframes", 0, f));
    }
    ASSERT_EQ(s.knobText(mwNode, "keyframes"), "1 6");

    hostsim::Viewer& v = viewer(mwNode);
    s.setFrame(3);
    ASSERT_TRUE(v.redraw());
    int drawnInRun = 0;
    s.duringFrame(4, [&] { drawnInRun += v.redraw() ? 1 : 0; });
    ASSERT_TRUE(s.press(mwNode, "refine"));
    s.duringFrame({}, {});
    EXPECT_EQ(s.logCount('!'), 0u) << s.lastLog('!');
    EXPECT_EQ(drawnInRun, 1);
    EXPECT_EQ(s.frame(), 3);
    EXPECT_EQ(expressionKeys().keyFrames(), std::vector<double>({1, 2, 3, 4, 5, 6}));

    // The built head with the expression keyed at f, where the node's output matrix puts it.
    const mw::FaceModel model = mw::FaceModel::instance(mw::LATEST_FACE_VERSION, mw::defaultModifiersPath());
    auto worstOffOwnHead = [&](int f) {
        rg::Geo head = truthHead;
        model.emotionsMods().model.apply(expressionKeys().modelArgsAt(f), head);
        const glm::mat4 matrix = cn::toGlm(s.geometryAt(mwNode, f)[0].matrix);
        double worst = 0;
        for (const Landmark& l : landmarks) {
            const glm::vec2 own = pixel(matrix, synth::landmarkPoint(head, l));
            worst = std::max(worst, static_cast<double>(glm::length(shownAt(mwNode, l, f) - own)));
        }
        return worst;
    };
    std::vector<std::vector<float>> geometry;
    for (int f = FIRST; f <= LAST; ++f) {
        EXPECT_LT(worstOffOwnHead(f), 1e-3) << f;
        geometry.push_back(flatten(s.geometryAt(mwNode, f)));
    }
    // The viewer drew frame 3's head last; a pose edit there makes the node pose the head again.
    ASSERT_TRUE(s.setKnob(mwNode, "translate.x", s.knob(mwNode, "translate")->get_value_at(3, 0) + 0.01, 3));
    ASSERT_TRUE(v.redraw());
    EXPECT_LT(worstOffOwnHead(2), 1e-3);
    EXPECT_LT(worstOffOwnHead(3), 1e-3);
    geometry[3 - FIRST] = flatten(s.geometryAt(mwNode, 3));

    // Saved and loaded: the same head at every frame.
    const std::string text = s.saveScript();
    s.loadScript(text);
    mwNode = created("Mienwatch").at(0);
    for (int f = FIRST; f <= LAST; ++f) EXPECT_EQ(flatten(s.geometryAt(mwNode, f)), geometry[f - FIRST]) << f;
}

// The whole path from the plate: the clip analysed with the node's button, frame 1 posed by pins,
// tracked to the end with the hotkey: the optical flow of the rendered head instead of exact
// projections, so the expression drifts as the frames go (the figures are printed).
TEST_F(MienwatchFlow, AnalysedPlateTracksTheHeadAndItsExpression) {
    makeTracker();
    ASSERT_TRUE(s.setKnobText(mwNode, "analysis_file_name", folder + "/analysed.precalc"));
    ASSERT_TRUE(s.press(mwNode, "analyse"));
    ASSERT_EQ(s.logCount('!'), 0u) << s.lastLog('!');
    EXPECT_EQ(s.frame(), FIRST);
    ASSERT_TRUE(s.press(mwNode, "center_geo"));
    poseByPins();
    ASSERT_TRUE(s.setKnob(mwNode, "auto_rigidity", 0));
    ASSERT_TRUE(s.setKnob(mwNode, "model_rigidity", 0.001));
    ASSERT_TRUE(viewer(mwNode).key('v'));
    EXPECT_EQ(s.logCount('!'), 0u) << s.lastLog('!');
    // The node's frame range is the session's, so the plate's last frame held beyond it is tracked
    // too; the truth is known up to the clip's end.
    const std::vector<double> keyed = expressionKeys().keyFrames();
    ASSERT_GE(keyed.size(), static_cast<std::size_t>(LAST));
    EXPECT_EQ(std::vector<double>(keyed.begin(), keyed.begin() + LAST), std::vector<double>({1, 2, 3, 4, 5, 6}));
    const Figures tracked = measure(FIRST + 1, LAST);
    EXPECT_LT(tracked.meanPx, 0.6);
    EXPECT_LT(tracked.worstArg, 0.35);
    std::printf("analysed plate, track: mean %.3f px, worst %.3f px, worst argument %.3f\n", tracked.meanPx,
                tracked.worstPx, tracked.worstArg);
}

}  // namespace
}  // namespace mienwatch_test
