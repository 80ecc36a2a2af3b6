// Refinement between keyframes through the tracker probe: the spans refined, what is written and
// what is not, the undo step, the viewer's moves and the refusals.

#include "tracker_fixture.h"

namespace {

using Refinement = TrackerSession;

// Keys at 10 and 20, with translate.x pushed off on every frame between them. Refine must bring
// those frames back within 0.5, while the keyframe poses, the keyframe list and the current frame
// stay as they were, and the change must undo as one step.
TEST_F(Refinement, RefineWritesTheInnerFramesOfTheSpanAsOneStep) {
    analyse(1, 40);
    keyframe(10);
    keyframe(20);
    for (double t = 11; t <= 19; ++t) {
        ASSERT_TRUE(s.setKnob(node, "translate.x", 3.0, t));
    }
    s.setFrame(15);
    // The node text before refine; the undo later must restore it exactly.
    const std::string before = s.saveNode(node);
    const glm::mat4 at10 = pose(10), at20 = pose(20);
    const auto steps = s.undoSteps();
    // Counters are cleared here so that the maxima and viewer moves read below belong to this
    // press only.
    probe().resetDisablers();
    probe().clearViewerMoves();

    ASSERT_TRUE(s.press(node, "refine"));
    EXPECT_EQ(s.logCount('!'), 0u) << s.lastLog('!');
    for (double t = 11; t <= 19; ++t) EXPECT_LT(cornerError(t), 0.5) << t;
    EXPECT_EQ(pose(10), at10);
    EXPECT_EQ(pose(20), at20);
    EXPECT_EQ(s.knobText(node, "keyframes"), "10 20");
    EXPECT_EQ(s.frame(), 15);
    EXPECT_EQ(progressWith("Refin"), std::vector<std::string>{"Refining..."});
    // Nothing of the node is drawn but the viewer's own picture while the passes run.
    const cnprobe::DisablerCounts off = probe().maxDisablers();
    EXPECT_TRUE(off.pins >= 1 && off.helpers >= 1 && off.wireframe >= 1 && off.mask3d >= 1);
    // Both passes show both ends (a span of 11 frames shows every frame); the last move returns.
    const auto moves = probe().viewerMoves();
    ASSERT_FALSE(moves.empty());
    EXPECT_EQ(moves.back(), std::make_pair(15.0, true));
    // The first move goes to the left keyframe, 10; the last move is the return to frame 15.
    EXPECT_EQ(moves.front(), std::make_pair(10.0, false));

    EXPECT_EQ(s.undoSteps(), steps + 1);
    ASSERT_TRUE(s.undo());
    EXPECT_EQ(s.saveNode(node), before);

    // "r" in the viewer is the same press.
    hostsim::Viewer& v = s.viewer(node, hostsim::View2D, {64, 48});
    EXPECT_TRUE(v.key('r'));
    // The key press runs the same script line as the button.
    EXPECT_EQ(s.scriptCalls().back().text, "nuke.thisNode()['refine'].execute()");
    for (double t = 11; t <= 19; ++t) EXPECT_LT(cornerError(t), 0.5) << t;
    // The undo brought the count back to steps, so the key press adds exactly one step again.
    EXPECT_EQ(s.undoSteps(), steps + 1);
}

// At frame 20, which is a keyframe, both spans 10 to 20 and 20 to 30 are refined, reported as 1/2
// and 2/2 but kept under one undo step.
TEST_F(Refinement, AtAKeyframeBothSidesRunInOneStep) {
    analyse(1, 40);
    for (double k : {10.0, 20.0, 30.0}) keyframe(k);
    for (double t : {15.0, 25.0}) ASSERT_TRUE(s.setKnob(node, "translate.x", 3.0, t));
    s.setFrame(20);
    const auto steps = s.undoSteps();
    ASSERT_TRUE(s.press(node, "refine"));
    EXPECT_EQ(progressWith("Refinement"), (std::vector<std::string>{"Refinement... 1/2", "Refinement... 2/2"}));
    EXPECT_LT(cornerError(15), 0.5);
    EXPECT_LT(cornerError(25), 0.5);
    EXPECT_EQ(s.undoSteps(), steps + 1);
    EXPECT_EQ(s.frame(), 20);

    // Refine all walks every span.
    ASSERT_TRUE(s.undo());
    s.clearLog();
    ASSERT_TRUE(s.act([] {}));
    // Only messages after this point are read, so the refine before the undo is not counted.
    const auto before = s.progressMessages().size();
    ASSERT_TRUE(s.press(node, "refine_all"));
    const auto messages = s.progressMessages();
    std::vector<std::string> spans;
    // rfind at position 0 keeps only the messages that start with "Refinement".
    for (std::size_t i = before; i < messages.size(); ++i)
        if (messages[i].rfind("Refinement", 0) == 0) spans.push_back(messages[i]);
    EXPECT_EQ(spans, (std::vector<std::string>{"Refinement... 1/2", "Refinement... 2/2"}));
    EXPECT_LT(cornerError(15), 0.5);
    EXPECT_LT(cornerError(25), 0.5);
}

TEST_F(Refinement, RefusalsAndEmptySpans) {
    struct Case {
        const char* what;
        std::vector<double> keyframes;
        double frame;
        const char* button;
        const char* alert;  // empty: nothing said
    };
    const Case cases[] = {
        {"adjacent keyframes around nothing", {10, 11}, 10, "refine", ""},
        {"adjacent keyframes, refine all", {10, 11}, 10, "refine_all", ""},
        {"no keyframe to the right",
         {10},
         15,
         "refine",
         "There should be keyframes around frame 15 in analysed range [1, 40]"},
        {"a lone keyframe", {10}, 10, "refine", "There are no keyframes around keyframe 10"},
        {"refine all with one keyframe", {10}, 10, "refine_all", "You need at least 2 keyframes to run refine"},
        {"no keyframe to either side",
         {},
         40,
         "refine",
         "There should be keyframes around frame 40 in analysed range [1, 40]"},
        {"before the analysis", {1}, 0, "refine", "You can only refine in analysed range [1, 40]"},
    };
    // The analysis runs once; each case below then starts from a fresh node.
    analyse(1, 40);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh node per case stops keyframes of the previous case from carrying over. It is
        // pointed at the same analysis file so it still sees the analysed range.
        s.deleteNode(node);
        node = s.createNode("CnTrackerProbe");
        ASSERT_TRUE(s.setKnobText(node, "analysis_file_name", dir + "/clip.precalc"));
        for (double k : c.keyframes) keyframe(k);
        s.setFrame(c.frame);
        s.clearLog();
        const std::string before = s.saveNode(node);
        ASSERT_TRUE(s.press(node, c.button));
        // An empty alert expects no alert at all. Both refusals and empty spans must leave the
        // saved node text unchanged.
        EXPECT_EQ(s.lastLog('!'), c.alert);
        EXPECT_EQ(s.saveNode(node), before);
    }
}

// Focal mode 2 alone keys no focal length. With track_with_focal_length_estimation on, each inner
// frame 6 to 14 of the span 5 to 15 gets a key within 8 of 400.
TEST_F(Refinement, WithFocalEstimationTheBlendedFocalLengthsAreKeyed) {
    analyse(1, 30);
    ASSERT_TRUE(s.setKnob(node, "focal_length_mode", 2));
    keyframe(5);
    keyframe(15);
    s.setFrame(10);
    ASSERT_TRUE(s.press(node, "refine"));
    EXPECT_TRUE(keys("focal_length").empty());
    ASSERT_TRUE(s.setKnob(node, "track_with_focal_length_estimation", 1));
    ASSERT_TRUE(s.press(node, "refine"));
    for (double t = 6; t <= 14; ++t) {
        EXPECT_TRUE(keys("focal_length").count(t)) << t;
        EXPECT_NEAR(s.knob(node, "focal_length")->get_value_at(t), 400, 8) << t;
    }
}

TEST_F(Refinement, PassesMoveTheViewerAtTheEndsAndEveryThirteenthOfTheSpan) {
    std::vector<int> shown;
    // Asks the probe, for every frame of the span 0 to 100, whether a pass shows that frame.
    for (int f = 0; f <= 100; ++f)
        if (probe().refineMovesViewerAt(0, 100, f)) shown.push_back(f);
    // The expected frames are 0, then 5, 12, 19 and onward by 7 up to 96, then 100.
    std::vector<int> expected{0};
    for (int f = 5; f <= 96; f += 7) expected.push_back(f);
    expected.push_back(100);
    EXPECT_EQ(shown, expected);
    // A short span, 10 to 21, shows every frame.
    for (int f = 10; f <= 21; ++f) EXPECT_TRUE(probe().refineMovesViewerAt(10, 21, f)) << f;
}

}  // namespace
