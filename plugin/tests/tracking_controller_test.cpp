// The tracking controller through the tracker probe: track, clear and refine runs pressed as a user
// presses them (buttons and viewer hotkeys), their targets, refusals, keys, undo steps and progress.

#include <functional>
#include <sstream>

#include "hostsim/runner/session_progress.h"
#include "plugin/cn/host_compat.h"
#include "tracker_fixture.h"

namespace {

using Tracking = TrackerSession;

// With keyframes at 10 and 20 and the current frame at 12, the run starts one frame past 12 and
// stops one frame short of keyframe 20, so it solves 13 to 19. That is 7 frames, which gives the
// progress text 7/7 and 7 knob change groups. Frame 12 itself gets no key.
TEST_F(Tracking, TrackToEndSolvesUpToTheNextKeyframeAsOneUndoStepOfKeysOnly) {
    analyse(1, 40);
    keyframe(10);
    keyframe(20);
    s.setFrame(12);
    // The saved node text is what undo must restore exactly, which shows that every key of the run
    // sits in a single step.
    const std::string before = s.saveNode(node);
    const auto steps = s.undoSteps();
    // Resets the probe's record of the most disablers seen, so the maxima checked below count only
    // this run.
    probe().resetDisablers();

    ASSERT_TRUE(s.press(node, "track_to_end"));
    // Alerts are logged with '!', and the last one is printed when the check fails.
    EXPECT_EQ(s.logCount('!'), 0u) << s.lastLog('!');
    EXPECT_EQ(keys(), (std::set<double>{10, 13, 14, 15, 16, 17, 18, 19, 20}));
    // Each solved frame must place the box corners, on average, within half a pixel of where the
    // true pose puts them in the 320 by 240 view.
    for (double t = 13; t <= 19; ++t) EXPECT_LT(cornerError(t), 0.5) << t;
    // The run leaves the current frame on the last solved frame, 19, not on keyframe 20.
    EXPECT_EQ(s.frame(), 19);
    // Keys only: the keyframe list is still "10 20", so the run added no keyframe.
    EXPECT_EQ(s.knobText(node, "keyframes"), "10 20");
    EXPECT_EQ(s.progressMessages().back(), "Tracking frame 19. 7/7 completed");
    EXPECT_EQ(s.knobChangeGroupsInLastAction(), 7);
    // Pins and user tracks are not drawn during the run; the wireframe is.
    EXPECT_GE(probe().maxDisablers().pins, 1u);
    EXPECT_GE(probe().maxDisablers().helpers, 1u);
    EXPECT_EQ(probe().maxDisablers().wireframe, 0u);

    // The whole run adds exactly one undo step.
    EXPECT_EQ(s.undoSteps(), steps + 1);
    ASSERT_TRUE(s.undo());
    EXPECT_EQ(s.saveNode(node), before);

    // Backward from 12 it solves 11 and stops before keyframe 10.
    s.setFrame(12);
    // Runs after the undo, so frames 13 to 19 are gone and only 10 and 20 hold keys.
    ASSERT_TRUE(s.press(node, "track_to_start"));
    // The backward run from 12 can only solve 11, because the next frame back is keyframe 10.
    EXPECT_EQ(keys(), (std::set<double>{10, 11, 20}));
    EXPECT_EQ(s.frame(), 11);
}

// Every case starts on a fresh node over the 1 to 100 analysis. A refused press adds no key,
// leaves the frame unchanged, logs the range alert and adds no undo step. For example, track_prev
// at frame 1 is refused because frame 0 lies outside the analysis. track_next at 12 with a
// keyframe at 13 is refused because no frame lies between them.
TEST_F(Tracking, TargetsAndRefusals) {
    struct Case {
        const char* what;
        std::vector<double> keyframes;
        double frame;
        const char* button;
        std::set<double> solved;  // empty: refused with the range alert
        double endFrame;
    };
    const Case cases[] = {
        {"to the end of the analysis", {}, 98, "track_to_end", {99, 100}, 100},
        {"at the end of the analysis", {}, 100, "track_to_end", {}, 100},
        {"to the start of the analysis", {}, 3, "track_to_start", {1, 2}, 1},
        {"next frame", {}, 12, "track_next", {13}, 13},
        {"next frame is a keyframe", {13}, 12, "track_next", {}, 12},
        {"previous frame", {}, 12, "track_prev", {11}, 11},
        {"previous frame outside the analysis", {}, 1, "track_prev", {}, 1},
        {"adjacent keyframe ahead", {13}, 12, "track_to_end", {}, 12},
    };
    analyse(1, 100);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        s.clearLog();
        ASSERT_TRUE(s.act([&] {}));
        // A fresh node each time: the keys of one case do not reach the next.
        s.deleteNode(node);
        node = s.createNode("CnTrackerProbe");
        s.openPanel(node);
        s.select(node);
        // The node is pointed at the analysis written once before the loop, not at a new one.
        ASSERT_TRUE(s.setKnobText(node, "analysis_file_name", dir + "/clip.precalc"));
        for (double k : c.keyframes) keyframe(k);
        // Keys the current frame at the truth, without a keyframe, so the run has a posed frame to
        // start from.
        keyTruth(c.frame);
        s.setFrame(c.frame);
        // The current frame's own key is already here, so it never counts as solved.
        const std::set<double> before = keys();
        const auto steps = s.undoSteps();
        ASSERT_TRUE(s.press(node, c.button));
        std::set<double> added;
        for (double t : keys())
            if (!before.count(t)) added.insert(t);
        EXPECT_EQ(added, c.solved);
        EXPECT_EQ(s.frame(), c.endFrame);
        if (c.solved.empty()) {
            // The range in the alert is the analysed range written by analyse(1, 100).
            EXPECT_EQ(s.lastLog('!'), "Tracking is limited by keyframe or analysed range [1, 100]");
            EXPECT_EQ(s.undoSteps(), steps);
        } else {
            EXPECT_EQ(s.logCount('!'), 0u) << s.lastLog('!');
            for (double t : c.solved) EXPECT_LT(cornerError(t), 0.5) << t;
        }
    }
}

// A viewer hotkey goes through the host as a script call that executes the matching button. From
// keyframe 5, 'c' keys frame 6. 'V' runs on to the end of the 1 to 30 analysis, because no
// keyframe follows 5.
TEST_F(Tracking, HotkeysPressTheButtonsThroughTheHost) {
    analyse(1, 30);
    keyframe(5);
    s.setFrame(5);
    hostsim::Viewer& v = s.viewer(node, hostsim::View2D, {64, 48});
    EXPECT_TRUE(v.key('c'));
    EXPECT_EQ(s.scriptCalls().back().text, "nuke.thisNode()['track_next'].execute()");
    EXPECT_EQ(keys(), (std::set<double>{5, 6}));
    EXPECT_TRUE(v.key('V'));
    EXPECT_EQ(keys(), range(5, 30));
    EXPECT_EQ(s.frame(), 30);
    // The far end of the run is held to one pixel of corner error, not the half pixel used for
    // short runs.
    EXPECT_LT(cornerError(30), 1.0);
    // Escape stops a run; with none running it only leaves the flags for the next action to reset.
    EXPECT_TRUE(v.key(cn::compat::KEY_CODE_ESCAPE));
    EXPECT_TRUE(v.key('x'));
    // After Escape, the next hotkey still reaches the host as a button press.
    EXPECT_EQ(s.scriptCalls().back().text, "nuke.thisNode()['track_prev'].execute()");
}

// A run from keyframe 1 that is cancelled partway keeps the frames it has solved. These frames
// form one undo step, and undoing that step restores the node's saved text.
TEST_F(Tracking, CancelKeepsTheSolvedFramesAsOneStep) {
    analyse(1, 40);
    keyframe(1);
    s.setFrame(1);
    const std::string before = s.saveNode(node);
    const auto steps = s.undoSteps();
    // Cancellation is asked for once the host reaches frame 10. The checks below allow at least 5
    // keys and none after 11.
    s.cancelWhenFrame(10);
    ASSERT_TRUE(s.press(node, "track_to_end"));
    // Turns the cancel trigger off, so later presses run to the end.
    s.cancelWhenFrame({});
    const std::set<double> solved = keys();
    EXPECT_GE(solved.size(), 5u);
    EXPECT_LE(*solved.rbegin(), 11);
    EXPECT_EQ(s.undoSteps(), steps + 1);
    ASSERT_TRUE(s.undo());
    EXPECT_EQ(s.saveNode(node), before);
}

// The same node is reused across cases, and each case sets its own file and box size. Every
// failure must show an alert that starts with the expected text and log nothing with 'X'. It must
// also leave only the key at 5, add no undo step and never hide the pins.
TEST_F(Tracking, FailuresAreShownAndLeaveNoOpenStep) {
    enum class File { ANALYSED, MISSING, CUT_SHORT };
    struct Case {
        const char* what;
        const char* boxSize;  // the probe's geometry
        File file;
        std::string alert;  // the start of the alert
    };
    const Case cases[] = {
        {"empty geometry", "0", File::ANALYSED, "The geometry is empty.\n"},
        {"no analysis file", "1", File::MISSING,
         "failed to open the file \"" + dir + "/missing.precalc\": it does not exist"},
        {"an analysis file cut short", "1", File::CUT_SHORT,
         "failed to open the file \"" + dir + "/clip.precalc\": it is cut short or damaged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.file == File::MISSING) {
            ASSERT_TRUE(s.setKnobText(node, "analysis_file_name", dir + "/missing.precalc"));
        } else {
            const std::string path = analyse(1, 20);
            // Halving the file's size truncates it, so opening it fails with the cut-short
            // message.
            if (c.file == File::CUT_SHORT) std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
        }
        ASSERT_TRUE(s.setKnobText(node, "box_size", c.boxSize));
        ASSERT_TRUE(s.press(node, "box_size"));
        keyTruth(5);
        s.setFrame(5);
        s.clearLog();
        const auto steps = s.undoSteps();
        ASSERT_TRUE(s.press(node, "track_to_end"));
        EXPECT_EQ(s.logCount('X'), 0u);
        // An rfind from position 0 that returns 0 is a starts-with test.
        EXPECT_EQ(s.lastLog('!').rfind(c.alert, 0), 0u) << s.lastLog('!');
        EXPECT_EQ(keys(), std::set<double>{5});
        EXPECT_EQ(s.undoSteps(), steps);
        EXPECT_EQ(probe().maxDisablers().pins, 0u);
    }
}

// The estimation toggle is enabled only in mode 2, the "custom varying focal length" entry of the
// focal length modes. Leaving that mode sets the toggle back to 0 as well as disabling it.
TEST_F(Tracking, FocalLengthEstimationOnlyInVaryingMode) {
    DD::Image::Knob* toggle = s.knob(node, "track_with_focal_length_estimation");
    EXPECT_FALSE(toggle->isEnabled());
    ASSERT_TRUE(s.setKnob(node, "focal_length_mode", 2));
    EXPECT_TRUE(toggle->isEnabled());
    ASSERT_TRUE(s.setKnob(node, "track_with_focal_length_estimation", 1));
    EXPECT_EQ(toggle->get_value(), 1);
    // Another mode turns it off and disables it.
    ASSERT_TRUE(s.setKnob(node, "focal_length_mode", 0));
    EXPECT_EQ(toggle->get_value(), 0);
    EXPECT_FALSE(toggle->isEnabled());

    // With it on, a run keys the focal length of each solved frame.
    analyse(1, 20);
    ASSERT_TRUE(s.setKnob(node, "focal_length_mode", 2));
    ASSERT_TRUE(s.setKnob(node, "track_with_focal_length_estimation", 1));
    keyframe(1);
    s.setFrame(1);
    ASSERT_TRUE(s.press(node, "track_to_end"));
    // keyframe(1) keys only rotate and translate, so every focal_length key comes from the run: 19
    // of them, for frames 2 to 20.
    EXPECT_EQ(keys("focal_length").size(), 19u);
    for (double t = 2; t <= 20; ++t) EXPECT_NEAR(s.knob(node, "focal_length")->get_value_at(t), 400, 8) << t;
}

// Every smoothing knob must carry all four flag bits tested. The face model knob must not exist on
// this node. The bone smoothing knobs must be visible only while rigged is on.
TEST_F(Tracking, SmoothingKnobsAndBoneKnobsFollowTheScene) {
    for (const char* name : {"z_translation_smoothing", "xy_translations_smoothing", "rotations_smoothing",
                             "focal_length_smoothing", "bones_rotations_smoothing", "bones_translations_smoothing"}) {
        const DD::Image::Knob* k = s.knob(node, name);
        ASSERT_NE(k, nullptr) << name;
        EXPECT_TRUE(k->flag(0x10) && k->flag(0x4) && k->flag(0x100) && k->flag(0x4000)) << name;
    }
    EXPECT_EQ(s.op(node)->knob("face_model_smoothing"), nullptr);
    EXPECT_FALSE(probe().boneSmoothingVisible());
    ASSERT_TRUE(s.setKnob(node, "rigged", 1));
    EXPECT_TRUE(probe().boneSmoothingVisible());
    ASSERT_TRUE(s.setKnob(node, "rigged", 0));
    EXPECT_FALSE(probe().boneSmoothingVisible());
}

// Each case builds a fresh node keyed at the truth on every frame from 1 to 70, adds its
// keyframes, then presses the button at its frame. For example, clear_between_keyframes at 15 with
// keyframes 10 and 20 removes 11 to 19. The same button at 20, itself a keyframe, with keyframes
// 10, 20 and 30, removes 11 to 29 and keyframe 20 with them.
TEST_F(Tracking, ClearVariants) {
    struct Case {
        const char* button;
        double frame;
        std::vector<double> keyframes;
        std::set<double> left;  // keys left on the transform
        bool answer;
    };
    const Case cases[] = {
        {"clear_fwd", 50, {10, 60}, range(1, 50), true},
        {"clear_bkwd", 50, {10, 60}, range(50, 70), true},
        {"clear_between_keyframes",
         15,
         {10, 20},
         [] {
             auto r = range(1, 10);
             auto b = range(20, 70);
             r.insert(b.begin(), b.end());
             return r;
         }(),
         true},
        {"clear_between_keyframes",
         20,
         {10, 20, 30},
         [] {
             auto r = range(1, 10);
             auto b = range(30, 70);
             r.insert(b.begin(), b.end());
             return r;
         }(),
         true},
        {"clear_all", 5, {10}, {}, true},
        {"clear_all", 5, {10}, range(1, 70), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.button) + " at " + std::to_string(c.frame));
        s.deleteNode(node);
        node = s.createNode("CnTrackerProbe");
        for (double t = 1; t <= 70; ++t) keyTruth(t);
        // The frames already hold keys, so only the keyframe marks are added here; calling
        // keyframe() would key them again.
        for (double k : c.keyframes) ASSERT_TRUE(s.metaKey(node, "meta_keyframes", ADD_KEY, k));
        s.setFrame(c.frame);
        const auto steps = s.undoSteps();
        // Only clear_all gets a prepared answer. A declined clear_all keeps all 70 keys.
        if (std::string(c.button) == "clear_all") s.answer(c.answer);
        ASSERT_TRUE(s.press(node, c.button));
        EXPECT_EQ(keys(), c.left);
        std::set<double> keyframesLeft;
        for (double k : c.keyframes)
            if (c.left.count(k)) keyframesLeft.insert(k);
        std::string text;
        // Builds the expected keyframe text from the keyframes that survive, as whole numbers
        // joined by single spaces. For example, clear_fwd at 50 leaves "10" and drops 60.
        for (double k : keyframesLeft) text += (text.empty() ? "" : " ") + std::to_string(static_cast<int>(k));
        EXPECT_EQ(s.knobText(node, "keyframes"), text);
        // A press that leaves all 70 keys, which here is only the declined clear_all, adds no undo
        // step.
        EXPECT_EQ(s.undoSteps(), steps + (c.left.size() == 70 ? 0 : 1));
    }
}

// A debug pass after a one-frame run adds exactly one extra pass and logs nothing with 'X'.
TEST_F(Tracking, DebugPassDrawsNothingWithoutDebugData) {
    analyse(1, 20);
    keyframe(1);
    s.setFrame(1);
    ASSERT_TRUE(s.press(node, "track_next"));
    ASSERT_TRUE(s.press(node, "debug_pass"));
    EXPECT_EQ(probe().extraPasses(), 1);
    EXPECT_EQ(s.logCount('X'), 0u);
}

}  // namespace

namespace {

// For each knob, checks its label, the start of its tooltip and every bit of its flag mask. A mask
// of 0 checks no flags.
TEST_F(Tracking, PanelKnobsOfTheControllerTheAnalysisAndTheUserTracks) {
    struct Case {
        const char* name;
        const char* label;
        const char* tooltipStart;
        unsigned long long flags;  // all set
    };
    const Case cases[] = {
        {"track_to_start", "@Tracker/TrackToStart", "Track to the previous keyframe", 0x4000},
        {"track_prev", "@Tracker/TrackPrevFrame", "Track to the previous frame. Hotkey: x", 0x4000},
        {"track_next", "@Tracker/TrackNextFrame", "Track to the next frame. Hotkey: c", 0x4000},
        {"track_to_end", "@Tracker/TrackToEnd", "Track to the next keyframe", 0x4000},
        {"refine", "refine", "Track between keyframes. Hotkey: r", 0x4000},
        {"refine_all", "refine all", "Track between all keyframes.", 0x4000},
        {"clear_between_keyframes", "@Tracker/ClearActionsRemoveKeyframes", "Clear calculated data between", 0x4000},
        {"clear_bkwd", "@Tracker/ClearBkwd", "Clear calculated data and keyframes backward", 0x4000},
        {"clear_all", "@Tracker/ClearAll", "Clear all calculated data and keyframes.", 0x4000},
        {"clear_fwd", "@Tracker/ClearFwd", "Clear calculated data and keyframes forward", 0x4000},
        {"track_with_focal_length_estimation", "track with focal length estimation", "Enable automatic focal",
         0x4000 | 0x100},
        {"analysis_file_name", "analysis file", "Specify analysis file name.", 0x4000},
        {"analyse", "analyse", "Analyze input and save the result", 0},
        {"show_analysis_info", "show info", "show information about the analysis file", 0x4000 | 0x2000},
        {"tracking_channels", "tracking channels", "Specify channels used for analysis.", 0x4000 | 0x2000},
        {"_analysis_first_frame", "", "", 0x4000 | 0x400},
        {"_analysis_last_frame", "", "", 0x4000 | 0x400},
        {"_run_analysis", "", "", 0x4000 | 0x400},
        {"helpers", "", "User track table.", 0},
        {"addUserTrack", "", "", 0x4000 | 0x400},
        {"_helpers_import_undo_storage", "", "", 0x4000 | 0x400},
        {"_begin_helpers_import_undo", "", "", 0x4000 | 0x400},
        {"_end_helpers_import_undo", "", "", 0x4000 | 0x400},
        {"import_tracker", "import tracker", "Import user tracks from a Tracker", 0x4000 | 0x1000},
        {"delete_helpers", "delete helpers", "Remove the selected helper tracks.", 0x4000},
        {"set_reference_frame", "set reference frame", "Use current frame as reference frame", 0x4000},
        {"helpers_color", "helpers", "Specify helpers color.", 0x4000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DD::Image::Knob* k = s.knob(node, c.name);
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(k->label(), c.label);
        EXPECT_EQ(k->tooltip().rfind(c.tooltipStart, 0), 0u) << k->tooltip();
        // Walks single bits upward until one passes the mask. The bit != 0 test ends the loop if
        // the shift runs off the top. For 0x4000 | 0x400, only 0x400 and 0x4000 are checked.
        for (unsigned long long bit = 1; bit != 0 && bit <= c.flags; bit <<= 1)
            if (c.flags & bit) {
                EXPECT_TRUE(k->flag(bit)) << std::hex << bit;
            }
    }
}

// The progress line a user reads while the long runs go, as the runner shows it in a log: a finished
// run ends at its whole count and 100 %, a stopped one where it stopped, and no line is without words.
class ProgressLines : public TrackerSession {
protected:
    void SetUp() override {
        TrackerSession::SetUp();
        // Gives the node's input 0 a plate node, which the analysis rows read.
        s.connect(node, 0, s.createNode("SyntheticPlate"));
    }

    // The lines the action shows. No time passes: a line is shown at the start, at the end, and where
    // the node says it must be.
    std::vector<std::string> lines(const std::function<bool()>& action) {
        std::ostringstream out;
        // The clock always returns 0.0, so no time passes between updates. Lines then come only at
        // the start, at the end and where the node asks for one.
        utils::LiveProgress progress(out, "", false, [] { return 0.0; });
        hostsim::runner::followProgress(progress, s);
        EXPECT_TRUE(action());
        progress.finish();
        // Clears the session's progress handler before out goes out of scope at return.
        s.onProgress({});
        std::vector<std::string> shown;
        std::istringstream text(out.str());
        for (std::string line; std::getline(text, line);) shown.push_back(line);
        return shown;
    }
    // The && stops at the first step that fails, so _run_analysis is pressed only once both range
    // knobs are set.
    bool analysis(double first, double last) {
        return s.setKnob(node, "_analysis_first_frame", first) && s.setKnob(node, "_analysis_last_frame", last) &&
               s.press(node, "_run_analysis");
    }
};

// Rows run in order on one node, and later rows build on earlier ones. The stopped, one-frame,
// refine and clear rows use the analysis and the keyframes 10, 20 and 30 set by "tracking to the
// next keyframe". Tracking from 12 still counts 13 to 19 as 7 frames. Stopped after 3 progress
// calls, it ends at frame 15 with 3/7, shown as 43%. Refining at 20, a keyframe, covers both of
// its sides, which gives 2/2.
TEST_F(ProgressLines, AFinishedActionEndsAtItsWholeCountAndAStoppedOneWhereItStopped) {
    struct Row {
        const char* what;
        std::function<bool()> action;
        const char* last;  // the line the action ends on
    };
    const std::vector<Row> rows = {
        {"the analysis",
         [&] { return s.setKnobText(node, "analysis_file_name", dir + "/plate.precalc") && analysis(1, 4); },
         "0 frames left. Backward pass: 4/4 (100%)"},
        {"the analysis stopped in the backward pass",
         [&] {
             // Cancels after the sixth progress call; -1 turns cancelling off again.
             s.cancelAfterProgressCalls(6);
             const bool ok = analysis(1, 4);
             s.cancelAfterProgressCalls(-1);
             return ok;
         },
         "4 frames left. Backward pass: 0/4 (50%)"},
        {"tracking to the next keyframe",
         [&] {
             analyse(1, 40);
             keyframe(10);
             keyframe(20);
             keyframe(30);
             s.setFrame(12);
             return s.press(node, "track_to_end");
         },
         "Tracking frame 19. 7/7 completed (100%)"},
        {"tracking stopped",
         [&] {
             s.setFrame(12);
             s.cancelAfterProgressCalls(3);
             const bool ok = s.press(node, "track_to_end");
             s.cancelAfterProgressCalls(-1);
             return ok;
         },
         "Tracking frame 15. 3/7 completed (43%)"},
        {"tracking one frame",
         [&] {
             s.setFrame(12);
             return s.press(node, "track_next");
         },
         "Tracking frame 13. 1/1 completed (100%)"},
        {"refining between keyframes",
         [&] {
             s.setFrame(15);
             return s.press(node, "refine");
         },
         "Refining... (100%)"},
        {"refining both sides of a keyframe",
         [&] {
             s.setFrame(20);
             return s.press(node, "refine");
         },
         "Refinement... 2/2 (100%)"},
        {"clearing forward",
         [&] {
             s.setFrame(25);
             return s.press(node, "clear_fwd");
         },
         ""},  // the keys after frame 25, counted below
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        s.clearLog();
        const std::vector<std::string> shown = lines(row.action);
        // A stopped analysis says so in its alert; nothing else alerts.
        const bool stopped = std::string(row.what).find("stopped") != std::string::npos;
        // Only a stopped analysis alerts. A stopped tracking run ends quietly.
        EXPECT_EQ(s.logCount('!'), stopped && std::string(row.what).find("analysis") != std::string::npos ? 1u : 0u)
            << s.lastLog('!');
        ASSERT_FALSE(shown.empty());
        // The words of a line, without how far it got.
        const auto words = [](const std::string& line) { return line.substr(0, line.rfind(" (")); };
        for (std::size_t i = 0; i < shown.size(); ++i) {
            const std::string& line = shown[i];
            EXPECT_TRUE(!line.empty() && line.front() != '(') << "a line without words: \"" << line << "\"";
            // Only a finished step reads as done: nothing of it follows.
            if (line.find("(100%)") != std::string::npos && i + 1 < shown.size()) {
                EXPECT_NE(words(shown[i + 1]), words(line)) << line;
            }
        }
        // An empty expected line marks the clear row, whose count depends on how many keys follow
        // frame 25.
        if (*row.last) {
            EXPECT_EQ(shown.back(), row.last);
        } else {
            const std::string& last = shown.back();
            const auto slash = last.find('/');
            ASSERT_EQ(last.rfind("Clearing frame ", 0), 0u) << last;
            ASSERT_NE(slash, std::string::npos) << last;
            // 15 is the length of "Clearing frame ". For example, "Clearing frame 45/45 (100%)"
            // gives "45", and rebuilding the line from it matches only when the count done equals
            // the total.
            const std::string done = last.substr(15, slash - 15);
            EXPECT_EQ(last, "Clearing frame " + done + "/" + done + " (100%)");
        }
    }
}

}  // namespace
