/*
 * These tests check the probe node's keyframes knob through the FrameworkSession fixture, which
 * supplies the session s, a node, make and probe. They cover how the text is normalised and saved,
 * how bad text is reported, and which changes make an undo step. They also cover toolbar add and
 * delete through the meta-keyframe knob, focal-length keying in the varying mode, and which node's
 * keys the timeline shows.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DDImage/MetaKeyFrame_KnobI.h"
#include "framework_fixture.h"

namespace {

using Keyframes = FrameworkSession;

// Collects the knob's key times on one channel, in key index order.
std::vector<double> keyTimes(DD::Image::Knob* k, int channel = 0) {
    std::vector<double> times;
    for (int i = 0; i < k->getNumKeys(channel); ++i) times.push_back(k->getKeyTime(i, channel));
    return times;
}

TEST_F(Keyframes, TextIsAscendingWithSeventeenDigitsAndBracedOnlyWhenQuoted) {
    struct Case {
        const char* text;
        const char* saved;
    };
    // Keys are sorted ascending, 0.1 is written with 17 significant digits, the duplicate 3 is
    // dropped, and negatives sort first.
    for (Case c : {Case{"10 2.5", "2.5 10"}, Case{"0.1", "0.10000000000000001"}, Case{"3 1 3", "1 3"},
                   Case{"-7 12.5 1", "-7 1 12.5"}}) {
        ASSERT_TRUE(s.setKnobText(node, "keyframes", c.text)) << c.text;
        EXPECT_EQ(s.knobText(node, "keyframes"), c.saved) << c.text;
        EXPECT_NE(s.saveNode(node).find(std::string("keyframes {") + c.saved + "}"), std::string::npos) << c.text;
    }
    ASSERT_TRUE(s.setKnobText(node, "keyframes", ""));
    // An empty key list still saves as a pair of empty braces.
    EXPECT_NE(s.saveNode(node).find("keyframes {}"), std::string::npos);
}

TEST_F(Keyframes, BadTextIsReportedAndKeepsTheKeys) {
    ASSERT_TRUE(s.setKnobText(node, "keyframes", "1 30"));
    struct Case {
        const char* text;
        const char* error;
    };
    // A non-number, an unbalanced brace, nan and inf are each refused, and the first log entry
    // names the cause.
    for (Case c :
         {Case{"1 x", "keyframes: Couldn't load keyframes"}, Case{"{1", "keyframes: Failed to load from script"},
          Case{"1 nan", "keyframes: Couldn't load keyframes"}, Case{"inf", "keyframes: Couldn't load keyframes"}}) {
        s.clearLog();
        EXPECT_FALSE(s.setKnobText(node, "keyframes", c.text)) << c.text;
        ASSERT_FALSE(s.log().empty()) << c.text;
        EXPECT_EQ(s.log().front().text, c.error);
        // A refused text keeps the earlier keys, "1 30".
        EXPECT_EQ(s.knobText(node, "keyframes"), "1 30") << c.text;
    }
}

TEST_F(Keyframes, ReadingTheSameKeysMakesNoUndoStep) {
    ASSERT_TRUE(s.setKnobText(node, "keyframes", "1 30"));
    const auto steps = s.undoSteps();
    // Read as the host reads a script: no user edit around it.
    ASSERT_TRUE(s.act([&] { EXPECT_FALSE(s.knob(node, "keyframes")->from_script("30 1")); }));
    EXPECT_EQ(s.undoSteps(), steps);
    ASSERT_TRUE(s.act([&] { EXPECT_TRUE(s.knob(node, "keyframes")->from_script("")); }));
    EXPECT_EQ(s.undoSteps(), steps + 1);
    EXPECT_EQ(s.knobText(node, "keyframes"), "");
}

TEST_F(Keyframes, ScriptRoundTripKeepsTheKeys) {
    ASSERT_TRUE(s.setKnobText(node, "keyframes", "12 0.1 -3"));
    const std::string script = s.saveScript();
    s.loadScript(script);
    DD::Image::Node* reopened = s.node("CnProbe1");
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(s.knobText(reopened, "keyframes"), "-3 0.10000000000000001 12");
}

TEST_F(Keyframes, ToolbarAddIsOneUndoStepWithTheResultKeys) {
    ASSERT_TRUE(s.setKnob(node, "translate.x", 4));
    const std::string before = s.saveNode(node);
    const auto steps = s.undoSteps();
    // Action 0 adds a key at frame 12 to the keyframes and keys translate there, all in one undo
    // step.
    ASSERT_TRUE(s.metaKey(node, "meta_keyframes", 0, 12));
    EXPECT_EQ(s.knobText(node, "keyframes"), "12");
    EXPECT_EQ(keyTimes(s.knob(node, "translate")), std::vector<double>{12});
    EXPECT_EQ(s.undoSteps(), steps + 1);
    const std::set<float> shown = s.knob(node, "meta_keyframes")->metaKeyFrameKnob()->keyFrames();
    EXPECT_EQ(shown, std::set<float>{12});

    // Nothing to do: no key, no step.
    ASSERT_TRUE(s.metaKey(node, "meta_keyframes", 1, 13));
    ASSERT_TRUE(s.metaKey(node, "meta_keyframes", 0, 12));
    EXPECT_EQ(s.undoSteps(), steps + 1);
    EXPECT_EQ(s.knobText(node, "keyframes"), "12");

    ASSERT_TRUE(s.undo());
    // Undo restores the saved node text exactly, translate's key included.
    EXPECT_EQ(s.saveNode(node), before);
    EXPECT_EQ(s.knobText(node, "keyframes"), "");
    EXPECT_EQ(s.knob(node, "translate")->getNumKeys(), 0);
}

TEST_F(Keyframes, ToolbarDeleteRemovesKeyAndResultKeysInOneStep) {
    ASSERT_TRUE(s.metaKey(node, "meta_keyframes", 0, 12));
    ASSERT_TRUE(s.metaKey(node, "meta_keyframes", 0, 20));
    const std::string before = s.saveNode(node);
    // Action 1 deletes frame 12 from both the keyframes and translate, leaving 20 in each.
    ASSERT_TRUE(s.metaKey(node, "meta_keyframes", 1, 12));
    EXPECT_EQ(s.knobText(node, "keyframes"), "20");
    EXPECT_EQ(keyTimes(s.knob(node, "translate")), std::vector<double>{20});
    ASSERT_TRUE(s.undo());
    EXPECT_EQ(s.saveNode(node), before);
}

TEST_F(Keyframes, VaryingFocalModeKeysTheFocalLengthAtKeyframesOnly) {
    struct Case {
        const char* keys;
        double frame;
        std::vector<double> focalKeys;
    };
    // Mode 2 keys the focal length at each keyframe, or at the current frame when there are none.
    // At frame 10 on a key, no extra key is made.
    for (const Case& c : {Case{"10 20", 15, {10, 20}}, Case{"10 20", 10, {10, 20}}, Case{"", 15, {15}}}) {
        DD::Image::Node* n = make();
        if (*c.keys) {
            ASSERT_TRUE(s.setKnobText(n, "keyframes", c.keys));
        }
        s.setFrame(c.frame);
        ASSERT_TRUE(s.setKnob(n, "focal_length_mode", 2));
        EXPECT_EQ(keyTimes(s.knob(n, "focal_length")), c.focalKeys) << c.keys << " at " << c.frame;
    }
    // Other modes leave the focal length alone.
    DD::Image::Node* n = make();
    ASSERT_TRUE(s.setKnobText(n, "keyframes", "10 20"));
    // Mode 1 adds no focal length keys, even with keyframes set.
    ASSERT_TRUE(s.setKnob(n, "focal_length_mode", 1));
    EXPECT_EQ(s.knob(n, "focal_length")->getNumKeys(), 0);
}

// Both panels are open; only the selected node's keys reach the timeline, -1.5 and 2.9 becoming -1
// and 2.
TEST_F(Keyframes, TimelineShowsTheActiveNodesKeysOnly) {
    DD::Image::Node* other = make();
    ASSERT_TRUE(s.setKnobText(node, "keyframes", "-1.5 2.9"));
    ASSERT_TRUE(s.setKnobText(other, "keyframes", "40"));
    s.openPanel(node);
    s.select(node);
    s.openPanel(other);
    ASSERT_TRUE(s.act([&] {
        probe(node).buildHandles();
        probe(other).buildHandles();
    }));
    EXPECT_EQ(s.timelineKeys(), (std::set<int>{-1, 2}));  // truncated toward zero

    s.select(other);  // the newer node qualifies now
    ASSERT_TRUE(s.act([&] {
        probe(node).buildHandles();
        probe(other).buildHandles();
    }));
    EXPECT_EQ(s.timelineKeys(), std::set<int>{40});
}

}  // namespace
