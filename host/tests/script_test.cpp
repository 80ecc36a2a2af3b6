#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <utility>

#include "DDImage/CameraOp.h"
#include "DDImage/Iop.h"
#include "DDImage/Knob.h"
#include "DDImage/Table_KnobI.h"
#include "hostsim/script/script_io.h"
#include "hostsim/session.h"
#include "kit/knob_data.h"
#include "kit/node.h"
#include "kit/runtime.h"

using DD::Image::Knob;
using DD::Image::Node;
using hostsim::ScriptError;
using hostsim::Session;

namespace {

class ScriptSession : public ::testing::Test {
protected:
    void SetUp() override {
        s.loadPlugin(HOST_PROBE_MODULE);
        a = s.createNode("KnobProbe");
        b = s.createNode("KnobProbe");
        ASSERT_TRUE(a && b);
    }

    // Every kind away from its default, texts that need quoting, curves and a table.
    void editEverything() {
        s.connect(b, 1, a);
        s.openPanel(b);
        s.select(b);
        struct Edit {
            const char* knob;
            const char* text;
        };
        const Edit edits[] = {
            {"integer", "-4"},
            {"mode", "custom varying"},
            {"boolean", "false"},
            {"fl", "curve x1 0.25 0.5 x10 1"},
            {"dbl", "0.1"},
            {"xy", "{curve x2 3} 4"},
            {"translate", "1 {curve x1 2 x5 -3.5} 1e-07"},
            {"color", "0.5"},
            {"acolor", "0.1 0.2 0.3 0.4"},
            {"range", "-1 1"},
            {"array", "{curve x1 5 6} 0.25"},
            {"str", "say \"hi\" {to} \\ all\nnow"},
            {"file", "/tmp/shot 010/plate.####.exr"},
            {"format", "640 480 0 0 640 480 2"},
            {"channels", "15"},
            {"axis", "10 20 30 1 2 3 1 1 2"},
            {"keys", "30 1"},
            {"bare", "a {b c} d"},
            {"unsaved", "7"},
        };
        for (const auto& e : edits) ASSERT_TRUE(s.setKnobText(b, e.knob, e.text)) << e.knob;
        s.act([&] {
            auto* t = s.knob(b, "table")->tableKnob();
            for (int r = 0; r < 2; ++r) {
                t->addRow();
                t->setCellString(r, 0, r ? "user 2" : "{odd\"name");
                t->setValueAt(r, 1, 10, 100.5 + r);
                t->setValueAt(r, 1, 51, 0);
                t->setCellBool(r, 2, r == 1);
                t->setCellFloat(r, 3, 12);
                t->setValueAt(r, 4, 3, 1);
                t->setCellString(r, 5, std::to_string(7 + r));
            }
        });
    }

    std::size_t liveNodes() const {
        std::size_t n = 0;
        for (const char* name : {"KnobProbe1", "KnobProbe2"}) n += s.node(name) != nullptr;
        return n;
    }

    Session s;
    Node* a = nullptr;
    Node* b = nullptr;
};

TEST_F(ScriptSession, WriteReadWriteGivesTheSameText) {
    editEverything();
    const std::string first = s.saveScript();
    s.loadScript(first);
    EXPECT_EQ(s.saveScript(), first);
    EXPECT_EQ(s.logCount('K'), 0u) << s.lastLog('K');
    Node* loaded = s.node("KnobProbe2");
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(s.op(loaded)->input(1), s.op(s.node("KnobProbe1")));
    EXPECT_TRUE(s.op(loaded)->panel_visible() && s.op(loaded)->node_selected());
    EXPECT_EQ(s.knobText(loaded, "str"), "say \"hi\" {to} \\ all\nnow");
    EXPECT_EQ(s.knobText(loaded, "unsaved"), "0");  // not written
    EXPECT_EQ(s.knob(loaded, "table")->tableKnob()->getCellString(0, 0), "{odd\"name");
}

TEST_F(ScriptSession, CustomKnobTextsAreOneWordWhetherTheyQuoteOrNot) {
    ASSERT_TRUE(s.setKnobText(a, "keys", "30 1"));
    ASSERT_TRUE(s.setKnobText(a, "bare", "a b"));
    const std::string block = s.saveNode(a);
    EXPECT_NE(block.find("\n keys {1 30}\n"), std::string::npos) << block;  // the knob's own braces
    EXPECT_NE(block.find("\n bare {a b}\n"), std::string::npos) << block;   // braces added for it
    ASSERT_TRUE(s.setKnobText(a, "bare", "x}y"));
    EXPECT_NE(s.saveNode(a).find("\n bare \"x}y\"\n"), std::string::npos) << s.saveNode(a);
    const std::string text = s.saveScript();
    s.loadScript(text);
    EXPECT_EQ(s.knobText(s.node("KnobProbe1"), "bare"), "x}y");
    EXPECT_EQ(s.knobText(s.node("KnobProbe1"), "keys"), "1 30");
}

TEST_F(ScriptSession, MalformedScriptsNameTheirLineAndChangeNothing) {
    const std::string nul(1, '\0');
    ASSERT_TRUE(s.setKnob(a, "dbl", 4));
    const std::string before = s.saveScript();
    const std::string head = "#! zp_host script 1\n";
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"", "line 1: not a zp_host script"},
        {"#! other 1\nRoot {\n}\n", "line 1: not a zp_host script"},
        {head + "Root {\n frame 1\n}\nNoSuchNode {\n name X\n}\n", "line 5: unknown node class NoSuchNode"},
        {head + "KnobProbe {\n name A\n dbl\n}\n", "line 4: knob dbl has no value"},
        {head + "KnobProbe {\n name A\n {dbl} 1\n}\n", "line 4: expected a knob name"},
        {head + "KnobProbe {\n name A\n dbl 1\n", "line 2: unbalanced braces"},
        {head + "KnobProbe {\n name A\n str \"open\n}\n", "line 4: unterminated quote"},
        {head + "KnobProbe {\n name A\n inputs {B -}\n}\n", "line 4: no node named B"},
        {head + "KnobProbe {\n name A\n}\nKnobProbe {\n name A\n}\n", "line 5: second node named A"},
        {head + "KnobProbe {\n dbl 1\n}\n", "line 2: node has no name"},
        {head + "Root {\n frame one\n}\n", "line 3: frame is not a number"},
        // The session's last frame (100) stays: the range would end before it starts.
        {head + "Root {\n first_frame 500\n}\n", "line 3: first_frame 500 is after last_frame 100"},
        {head + "KnobProbe {\n name A\n dbl nan\n}\n", "line 4: knob dbl of A is not a finite number: nan"},
        {head + "KnobProbe {\n name A\n dbl 1e400\n}\n", "line 4: knob dbl of A is not a finite number"},
        {head + "KnobProbe {\n name A\n}\nextra\n", "line 5: block extra has no body"},
        {head + "KnobProbe {\n name A\n}\nThrowingProbe {\n name B\n}\n",
         "line 5: node B (ThrowingProbe) could not be made: factory refused"},
        // The knob would take the value's start alone; the message, read as a C string, would end at the byte.
        {head + "KnobProbe {\n name A\n dbl 3" + nul + "5\n}\n", "line 4: a NUL byte in \"dbl 3\\x005\""},
        {head + "KnobProbe {\n name A" + nul + "B\n}\n", "line 3: a NUL byte in \"name A\\x00B\""},
        {head + "KnobProbe {\n name A\n}\n" + nul, "line 5: a NUL byte in \"\\x00\""},
        {"#! zp_host script 1" + nul + "\nKnobProbe {\n name A\n}\n", "line 1: not a zp_host script"},
    };
    for (const auto& c : cases) {
        try {
            s.loadScript(c.text);
            ADD_FAILURE() << "loaded: " << c.text;
        } catch (const ScriptError& e) {
            EXPECT_EQ(std::string(e.what()).substr(0, c.error.size()), c.error) << e.what();
        }
        EXPECT_EQ(liveNodes(), 2u) << c.text;
    }
    EXPECT_EQ(s.saveScript(), before);
}

// A text knob may hold what reads as a number that is not finite: it goes quoted and comes back.
TEST_F(ScriptSession, TextsThatReadAsNonFiniteNumbersComeBack) {
    for (const char* text : {"nan", "-inf", "1e400"}) {
        ASSERT_TRUE(s.setKnobText(a, "str", text));
        ASSERT_TRUE(s.setKnobText(a, "file", text));
        const std::string saved = s.saveScript();
        EXPECT_NE(saved.find(std::string(" str \"") + text + "\"\n"), std::string::npos) << saved;
        s.loadScript(saved);
        EXPECT_EQ(s.knobText(s.node("KnobProbe1"), "str"), text);
        EXPECT_EQ(s.knobText(s.node("KnobProbe1"), "file"), text);
        EXPECT_EQ(s.saveScript(), saved);
        a = s.node("KnobProbe1");
    }
}

TEST_F(ScriptSession, CutOrDamagedScriptsFailCleanly) {
    editEverything();
    const std::string text = s.saveScript();
    std::mt19937 rng(99);
    std::vector<std::string> damaged;
    for (std::size_t n = 0; n < text.size(); ++n) damaged.push_back(text.substr(0, n));
    const std::string noise = "{}\"\\ x\n9";
    for (int i = 0; i < 150; ++i) {
        std::string t = text;
        for (int k = 0; k < 3; ++k) t[rng() % t.size()] = noise[rng() % noise.size()];
        damaged.push_back(t);
    }
    for (const auto& t : damaged) {
        try {
            s.loadScript(t);
        } catch (const ScriptError&) {
        }
        // Loaded or refused, the session stays usable.
        ASSERT_NO_THROW(s.saveScript());
    }
    s.loadScript(text);
    EXPECT_EQ(s.saveScript(), text);
}

// A script button's value runs nothing and a knob the node lacks is warned of, and loading goes on; a value
// a knob does not take fails the load and changes nothing (parse_messages_test.cpp shows the messages).
TEST_F(ScriptSession, SkippedKnobsLetTheLoadGoOnAndRefusedValuesFailIt) {
    s.loadScript("#! zp_host script 1\nKnobProbe {\n name P\n integer 5\n py_button {import os}\n nosuch 1\n}\n");
    Node* p = s.node("P");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(s.knobText(p, "integer"), "5");
    EXPECT_EQ(s.logCount('K'), 0u) << s.lastLog('K');
    EXPECT_EQ(s.logCount('P'), 0u);  // the script button's value ran nothing
    EXPECT_NE(s.lastLog('W').find("line 6: no knob \"nosuch\""), std::string::npos) << s.lastLog('W');

    const std::string before = s.saveScript();
    for (const char* knob : {" dbl oops\n", " keys {1 x}\n"}) {
        EXPECT_THROW(
            s.loadScript(std::string("#! zp_host script 1\nKnobProbe {\n name Q\n integer 6\n") + knob + "}\n"),
            ScriptError)
            << knob;
        EXPECT_EQ(s.saveScript(), before) << knob;
    }
}

// Numbers are saved as the shortest texts that read back as the same doubles, whole ones below 1e15
// in plain digits; a script that gives the same numbers in longer texts loads them as they were.
TEST_F(ScriptSession, NumbersAreSavedAsTheShortestTextsThatReadBackExactly) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {1, "1"},
        {-0.0, "-0"},
        {1000000, "1000000"},
        {-123456789012345, "-123456789012345"},
        {1e15, "1e+15"},
        {0.1, "0.1"},
        {1.0 / 3, "0.3333333333333333"},
        {0.1 + 0.2, "0.30000000000000004"},  // needs all 17 digits
        {-2.5e-7, "-2.5e-07"},
        {0.0001, "1e-04"},
        {std::ldexp(1.0, -24), "5.960464477539063e-08"},  // a power of two: closer neighbours below
        {std::ldexp(1.0, 55), "36028797018963968"},
        {1e300, "1e+300"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {-3.5e-310, "-3.5e-310"},  // subnormal
    };
    std::string curve = "curve x1";
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        ASSERT_TRUE(s.setKnob(a, "dbl", cases[i].value, double(i + 1)));
        curve += std::string(" ") + cases[i].text;
    }
    const std::string saved = s.saveScript();
    EXPECT_NE(saved.find("\n dbl {" + curve + "}\n"), std::string::npos) << saved;

    const auto readsBack = [&](const std::string& script) {
        s.loadScript(script);
        EXPECT_EQ(s.logCount('K'), 0u) << s.lastLog('K');
        const Knob* k = s.knob(s.node("KnobProbe1"), "dbl");
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            const double v = k->get_value_at(double(i + 1), 0);
            EXPECT_TRUE(v == cases[i].value && std::signbit(v) == std::signbit(cases[i].value)) << cases[i].text;
        }
    };
    readsBack(saved);
    EXPECT_EQ(s.saveScript(), saved);
    // The texts a script held before: whole numbers beyond 1e15 and powers of two written longer.
    std::string older = saved;
    for (const auto& [now, before] : {std::pair<std::string, std::string>{" 1e-04 ", " 0.0001 "},
                                      {" 5.960464477539063e-08 ", " 5.9604644775390625e-08 "},
                                      {" 36028797018963968 ", " 3.602879701896397e+16 "}}) {
        const std::size_t at = older.find(now);
        ASSERT_NE(at, std::string::npos) << now;
        older.replace(at, now.size(), before);
    }
    readsBack(older);
    EXPECT_EQ(s.saveScript(), saved);
}

// Inputs past a node's last one are dropped as an unknown knob's value is: with a warning.
TEST_F(ScriptSession, InputsBeyondTheNodesAreDroppedWithAWarning) {
    const std::string text =
        "#! zp_host script 1\n"
        "KnobProbe {\n name A\n}\nKnobProbe {\n name B\n}\nSequenceProbe {\n name C\n}\n"
        "KnobProbe {\n name P\n inputs {A - B C}\n}\nKnobProbe {\n name Q\n inputs {A B - -}\n}\n";
    s.loadScript(text);
    Node* p = s.node("P");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->inputs, (std::vector<Node*>{s.node("A"), nullptr}));
    std::vector<std::string> warnings;
    for (const auto& l : s.log())
        if (l.kind == 'W') warnings.push_back(l.node + ": " + l.text);
    // Empty places past the last input drop nothing.
    EXPECT_EQ(warnings, (std::vector<std::string>{"P: line 13: KnobProbe takes 2 input(s); ignored: B, C"}));
}

}  // namespace

// A file that is no script is told by its first line, as soon as that is read, however the text comes in:
// a file typed by mistake is not read to its end.
TEST(ScriptStart, IsToldByTheFirstLineAsSoonAsItIsRead) {
    const std::string bom = "\xEF\xBB\xBF";
    struct Case {
        std::string start;
        bool whole;
        int told;  // 1 a script, 0 not yet, -1 no script
    };
    const Case cases[] = {
        {"", false, 0},
        {"", true, -1},
        {"#! zp_host", false, 0},
        {"#! zp_host", true, -1},
        {"#! zp_host script 1", false, 0},
        {"#! zp_host script 1", true, 1},
        {bom + "#! zp_host script 1\r", false, 0},
        {bom + "#! zp_host script 1\r\n", false, 1},
        {"#! zp_host script 1\nRoot {", false, 1},
        {"#! zp_host script 1 \nRoot {", false, -1},
        {"#! zp_host script 12\n", false, -1},
        {"PK\3\4 not a script\n", false, -1},
        // More bytes than the first line may hold, and no line end among them.
        {std::string(24, '\0'), false, -1},
        {bom + "#! zp_host script 1\r ", false, -1},
    };
    for (const Case& c : cases) {
        int told = -1;
        try {
            told = hostsim::checkScriptStart(c.start, c.whole) ? 1 : 0;
        } catch (const ScriptError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "line 1: not a zp_host script (first line must be \"#! zp_host script 1\")");
        }
        EXPECT_EQ(told, c.told) << ::testing::PrintToString(c.start) << (c.whole ? ", whole" : "");
    }
}

// The check of a parsed script alone: what it refuses, naming the line, before any node is made.
TEST(ScriptCheck, RefusesWhatCannotBeLoaded) {
    const auto known = [](const std::string& className) { return className == "Camera" || className == "Probe"; };
    const std::string head = "#! zp_host script 1\n";
    struct Case {
        std::string body;
        std::string error;          // empty: the script passes
        hostsim::FrameSpan kept{};  // the session's range before the script
    };
    const Case cases[] = {
        {"Camera {\n name C\n focal 30\n translate {0 {curve x1 0 x40 1.5} 1e-7}\n}\n", ""},
        // Texts in quotes, and values with words other than numbers, are the knob's to read.
        {"Probe {\n name P\n str \"nan\"\n label {speed inf}\n expression {Camera.focal inf}\n}\n", ""},
        {"Probe {\n name P\n str \"nan\"\n label \"1 inf\"\n}\n", ""},
        {"Camera {\n name C\n focal nan\n}\n", "line 4: knob focal of C is not a finite number: nan"},
        {"Camera {\n name C\n focal 1e400\n}\n", "line 4: knob focal of C is not a finite number: 1e400"},
        {"Camera {\n name C\n focal -inf\n}\n", "line 4: knob focal of C is not a finite number"},
        {"Camera {\n name C\n translate {0 nan 0}\n}\n", "line 4: knob translate of C is not a finite"},
        {"Camera {\n name C\n translate {0 {curve x1 0 x40 inf} 0}\n}\n", "line 4: knob translate of C"},
        {"Camera {\n name C\n translate {0 {curve x1 0 xnan 1} 0}\n}\n", "line 4: knob translate of C"},
        {"Root {\n first_frame nan\n}\n", "line 3: first_frame is not a number"},
        {"Root {\n last_frame 1e400\n}\n", "line 3: last_frame is not a number"},
        // Frames an action could go to, in a range a print over it takes.
        {"Root {\n first_frame -5\n last_frame -2\n frame -3\n}\n", ""},
        {"Root {\n first_frame -1000000\n last_frame -900001\n}\n", ""},
        {"Root {\n first_frame -1000000\n last_frame -900000\n}\n",
         "line 4: the frame range -1000000--900000 holds more than 100000 frames"},
        {"Root {\n first_frame 5\n last_frame 2\n}\n", "line 4: first_frame 5 is after last_frame 2"},
        {"Root {\n last_frame 2\n first_frame 5\n}\n", "line 4: first_frame 5 is after last_frame 2"},
        {"Root {\n first_frame 1e7\n}\n", "line 3: first_frame 1e7 is outside -1000000 to 1000000"},
        {"Root {\n last_frame -1000001\n}\n", "line 3: last_frame -1000001 is outside -1000000 to 1000000"},
        {"Root {\n frame 2e6\n}\n", "line 3: frame 2e6 is outside -1000000 to 1000000"},
        {"Root {\n first_frame 250\n}\n", "", {200, 300}},
        {"Root {\n last_frame 150\n}\n", "line 3: first_frame 200 is after last_frame 150", {200, 300}},
        {"Root {\n first_frame 1\n}\n", "line 3: the frame range 1-200000 holds more than 100000 frames", {0, 200000}},
        {"Root {\n format {nan 480 0 0 640 480 1}\n}\n", "line 3: malformed format"},
        {"Root {\n format {0 480}\n}\n", "line 3: malformed format"},
        {"Session {\n open_panels \"{A\"\n}\n", "line 3: malformed open_panels"},
        {"Lens {\n name L\n}\n", "line 2: unknown node class Lens"},
        {"Camera {\n focal 30\n}\n", "line 2: node has no name"},
        {"Camera {\n name C\n}\nProbe {\n name C\n}\n", "line 5: second node named C"},
        {"Probe {\n name P\n inputs {C}\n}\n", "line 4: no node named C"},
        {"Probe {\n name P\n inputs \"{C\"\n}\n", "line 4: malformed inputs"},
    };
    for (const auto& c : cases) {
        const std::vector<hostsim::ScriptBlock> blocks = hostsim::parseScript(head + c.body);
        try {
            const hostsim::ScriptPlan plan = hostsim::checkScript(blocks, known, c.kept);
            EXPECT_TRUE(c.error.empty()) << "passed: " << c.body;
        } catch (const ScriptError& e) {
            EXPECT_EQ(std::string(e.what()).substr(0, c.error.size()), c.error) << c.body;
            EXPECT_FALSE(c.error.empty()) << e.what();
        }
    }
    // What a sound script asks for, in its order.
    const auto blocks = hostsim::parseScript(head +
                                             "Root {\n format {640 480 0 0 640 480 1}\n last_frame 40\n}\n"
                                             "Probe {\n name P\n inputs {- C}\n}\nCamera {\n name C\n}\n"
                                             "Session {\n open_panels {P}\n}\n");
    const hostsim::ScriptPlan plan = hostsim::checkScript(blocks, known);
    EXPECT_EQ(plan.width, 640);
    EXPECT_EQ(plan.height, 480);
    EXPECT_EQ(plan.last, 40.0);
    EXPECT_FALSE(plan.first || plan.frame);
    ASSERT_EQ(plan.nodes.size(), 2u);
    EXPECT_EQ(plan.nodes[0]->className, "Probe");
    EXPECT_EQ(plan.nodes[1]->className, "Camera");
    EXPECT_EQ(plan.openPanels, std::vector<std::string>{"P"});
}

// The script's Root block sets the format and range the plates are made in, not only the saved text.
TEST(ScriptRoot, LoadingAScriptSetsTheRootFormatAndRangeForImages) {
    Session s;
    s.loadScript(
        "#! zp_host script 1\nRoot {\n format {64 48 0 0 64 48 1}\n first_frame 5\n last_frame 9\n"
        " frame 5\n}\nConstant {\n name Constant1\n}\n");
    Node* constant = s.node("Constant1");
    ASSERT_NE(constant, nullptr);
    const DD::Image::Box box = s.imageAt(constant, 5).bounds();
    EXPECT_EQ(box.w(), 64);
    EXPECT_EQ(box.h(), 48);
    auto* iop = dynamic_cast<DD::Image::Iop*>(s.op(constant));
    ASSERT_NE(iop, nullptr);
    ASSERT_TRUE(s.validate(constant));
    EXPECT_EQ(iop->first_frame(), 5);
    EXPECT_EQ(iop->last_frame(), 9);
}

namespace {

namespace kit = DD::Image::kit;

const char* const LINKS_HEAD = "#! zp_host script 1\nRoot {\n first_frame 1\n last_frame 10\n}\n";

std::string cameraLinking(int index, const std::string& focal) {
    return "Camera {\n name C" + std::to_string(index) + "\n focal " + focal + "\n}\n";
}

}  // namespace

// The load checks every link of a script, and a frame move reads every knob, but each follows a link a
// bounded number of times however the links run into each other: a chain of N links, read whole from
// every one of its knobs, would otherwise cost N * N / 2 links.
TEST(ScriptLinks, ALoadAndAFrameMoveFollowEachLinkABoundedNumberOfTimes) {
    constexpr int N = 400;
    struct Case {
        const char* name;
        std::function<std::string(int)> focal;  // of camera i, 1 to N
    };
    const Case cases[] = {
        {"chain", [](int i) { return i < N ? "C" + std::to_string(i + 1) + ".focal" : std::string("7"); }},
        // The nodes in the other order: each one's knobs are stored once it is made, reading the chain
        // beyond it.
        {"chain made from its end",
         [](int i) { return i > 1 ? "C" + std::to_string(i - 1) + ".focal" : std::string("7"); }},
        {"star", [](int i) { return i < N ? "C" + std::to_string(N) + ".focal" : std::string("7"); }},
        // Two chains joining halfway: 1 -> 2 -> ... and 2 -> 4 -> 6 -> ..., all ending at N.
        {"joining",
         [](int i) {
             if (i == N) return std::string("7");
             const int next = i % 2 == 1 ? i + 1 : i + 2 <= N ? i + 2 : N;
             return "C" + std::to_string(next) + ".focal";
         }},
    };
    for (const Case& c : cases) {
        Session s;
        std::string text = LINKS_HEAD;
        for (int i = 1; i <= N; ++i) text += cameraLinking(i, c.focal(i));
        const long& followed = kit::Runtime::get().linksFollowed;
        const long beforeLoad = followed;
        s.loadScript(text);
        EXPECT_LE(followed - beforeLoad, 3 * N) << c.name;
        const long beforeMove = followed;
        s.setFrame(2);
        EXPECT_LE(followed - beforeMove, 3 * N) << c.name;
        for (const char* name : {"C1", "C400"}) {
            Node* camera = s.node(name);
            ASSERT_NE(camera, nullptr) << c.name;
            EXPECT_EQ(s.knob(camera, "focal")->get_value(0), 7) << c.name << " " << name;
            // What the operators hold follows the links too.
            EXPECT_EQ(dynamic_cast<DD::Image::CameraOp*>(s.op(camera))->focal_length(), 7) << c.name << " " << name;
        }
    }
}

// A link names a node by its name as it is now: renamed, the node is found by its new name only;
// deleted, by none. Of two nodes of one name, a link reads the one made last, an action names the first.
TEST(ScriptLinks, LinksAndActionsFindNodesByTheirNamesAsTheyAreNow) {
    Session s;
    s.loadScript(std::string(LINKS_HEAD) + cameraLinking(1, "C2.focal") + cameraLinking(2, "30") +
                 "Camera {\n name Camera4\n focal 40\n}\n");
    Node* c1 = s.node("C1");
    Node* c2 = s.node("C2");
    Node* loaded = s.node("Camera4");
    ASSERT_TRUE(c1 && c2 && loaded);
    EXPECT_EQ(s.knob(c1, "focal")->get_value(0), 30);

    ASSERT_TRUE(s.act([&] { kit::renameNode(*c2, "Renamed"); }));
    EXPECT_EQ(s.node("C2"), nullptr);
    EXPECT_EQ(s.node("Renamed"), c2);
    EXPECT_EQ(s.brokenLink(c1, "focal"), "links to C2.focal: no node named \"C2\"");
    ASSERT_TRUE(s.act([&] { kit::renameNode(*c2, "C2"); }));
    EXPECT_EQ(s.brokenLink(c1, "focal"), "");

    // Made by an action, the fourth Camera takes the name the script gave the third.
    Node* made = s.createNode("Camera");
    ASSERT_NE(made, nullptr);
    ASSERT_EQ(made->name, "Camera4");
    ASSERT_TRUE(s.act([&] {
        s.knob(made, "focal")->set_value(50);
        s.knob(c1, "focal")->set_expression("Camera4.focal");
    }));
    EXPECT_EQ(s.node("Camera4"), loaded);
    EXPECT_EQ(s.knob(c1, "focal")->get_value(0), 50);
    s.deleteNode(made);
    EXPECT_EQ(s.knob(c1, "focal")->get_value(0), 40);
    s.deleteNode(loaded);
    EXPECT_EQ(s.node("Camera4"), nullptr);
    EXPECT_EQ(s.brokenLink(c1, "focal"), "links to Camera4.focal: no node named \"Camera4\"");
}

// While a pass keeps where links lead, a write on the way, or a newer node given a name on the way, has
// the links followed afresh.
TEST(ScriptLinks, KeptLinkEndsGoWhenTheirWayMayChange) {
    Session s;
    s.loadScript(std::string(LINKS_HEAD) + cameraLinking(1, "C2.focal") + cameraLinking(2, "C3.focal") +
                 cameraLinking(3, "30") + cameraLinking(4, "40") + cameraLinking(5, "50"));
    Node* c2 = s.node("C2");
    Node* c5 = s.node("C5");
    ASSERT_TRUE(c2 && c5);
    Knob* focal = s.knob(s.node("C1"), "focal");
    ASSERT_TRUE(s.act([&] {
        const kit::KeptLinkEnds kept(s.frame());
        EXPECT_EQ(focal->get_value(0), 30);
        s.knob(c2, "focal")->set_expression("C4.focal");
        EXPECT_EQ(focal->get_value(0), 40);
        kit::renameNode(*c5, "C4");
        EXPECT_EQ(focal->get_value(0), 50);
        kit::renameNode(*c5, "C5");
        EXPECT_EQ(focal->get_value(0), 40);
    }));
}

// Nodes destroyed together leave no input of the others reading them, as when destroyed one by one.
TEST(ScriptLinks, NodesDestroyedTogetherLetGoOfTheirReaders) {
    Session s;
    s.loadScript(std::string(LINKS_HEAD) +
                 "Camera {\n name A\n}\nCamera {\n name B\n}\nAxis {\n name C\n inputs {A}\n}\n"
                 "Axis {\n name D\n inputs {B}\n}\n");
    Node* a = s.node("A");
    Node* c = s.node("C");
    Node* d = s.node("D");
    ASSERT_TRUE(a && c && d);
    ASSERT_EQ(c->inputs.at(0), a);
    ASSERT_TRUE(s.act([&] { kit::destroyNodes({a, d}); }));
    EXPECT_TRUE(a->deleted && d->deleted);
    EXPECT_EQ(c->inputs.at(0), nullptr);
    EXPECT_EQ(s.node("A"), nullptr);
    EXPECT_EQ(s.nodes(), (std::vector<Node*>{s.node("B"), c}));
}

// The process's interrupt stops a load between its nodes: the load fails as one the script refuses,
// and the graph stays as it was.
TEST(ScriptLinks, AnInterruptStopsALoadAndLeavesTheGraphAsItWas) {
    Session s;
    const std::string kept = std::string(LINKS_HEAD) + cameraLinking(1, "30");
    s.loadScript(kept);
    const std::string saved = s.saveScript();
    struct ClearedAtTheEnd {
        ~ClearedAtTheEnd() { kit::clearInterrupt(); }
    } cleared;
    kit::requestInterrupt(SIGTERM);
    std::string chain = LINKS_HEAD;
    for (int i = 1; i <= 20; ++i) chain += cameraLinking(i, i < 20 ? "C" + std::to_string(i + 1) + ".focal" : "7");
    try {
        s.loadScript(chain);
        ADD_FAILURE() << "an interrupted load went on";
    } catch (const ScriptError& e) {
        EXPECT_STREQ(e.what(), "loading stopped by an interrupt");
    }
    EXPECT_EQ(s.saveScript(), saved);
    EXPECT_EQ(s.knob(s.node("C1"), "focal")->get_value(0), 30);
}

namespace {

// Nodes C1 to Cn: cameras whose focal links to the next camera, each read by the axis after it.
std::string camerasAndAxes(int n) {
    std::string text = LINKS_HEAD;
    for (int i = 1; i <= n; ++i)
        text += i % 2 == 1 ? cameraLinking(i, i + 2 <= n ? "C" + std::to_string(i + 2) + ".focal" : std::string("7"))
                           : "Axis {\n name C" + std::to_string(i) + "\n inputs {C" + std::to_string(i - 1) + "}\n}\n";
    return text;
}

}  // namespace

// Ending a graph, with the session or by a load in its place, looks at each node the kit holds a few times
// in all: destroyed one at a time, each of N nodes would have the whole graph searched for its readers, and
// 100,000 nodes took minutes to end.
TEST(ScriptCosts, EndingAGraphLooksAtEachNodeABoundedNumberOfTimes) {
    constexpr int N = 1000;
    const std::string text = camerasAndAxes(N);
    struct Case {
        const char* name;
        std::function<void(std::unique_ptr<Session>&)> end;
    };
    const Case cases[] = {
        {"the session ends", [](std::unique_ptr<Session>& s) { s.reset(); }},
        {"a load in its place", [&](std::unique_ptr<Session>& s) { s->loadScript(text); }},
        // The nodes it made go too, and the graph it replaced is made again.
        {"a refused load in its place",
         [&](std::unique_ptr<Session>& s) {
             EXPECT_THROW(s->loadScript(text + cameraLinking(N + 1, "Nowhere.focal")), ScriptError);
         }},
    };
    const auto& rt = kit::Runtime::get();
    for (const Case& c : cases) {
        auto s = std::make_unique<Session>();
        s->loadScript(text);
        const long before = rt.nodesLookedAtDestroying;
        c.end(s);
        const long lookedAt = rt.nodesLookedAtDestroying - before;
        EXPECT_GE(lookedAt, N) << c.name;
        // Each look at the graph sees every node the kit holds, those destroyed before included (of earlier
        // sessions too): a refused load takes three, and destroys fewer nodes than the kit holds.
        EXPECT_LE(lookedAt, 4 * static_cast<long>(rt.nodes.size())) << c.name;
        if (s) {
            EXPECT_EQ(s->nodes().size(), static_cast<std::size_t>(N)) << c.name;
        }
    }
}

// A link or an action finds the node it names without looking at the others: the lookups of a graph's N
// nodes look at a few times N nodes in all, where looking at each node in turn would be N * N.
TEST(ScriptCosts, FindingNodesByTheirNamesLooksAtNoOthers) {
    constexpr int N = 1000;
    const std::string text = camerasAndAxes(N);
    struct Case {
        const char* name;
        bool loadedBefore;
        std::function<void(Session&)> lookUp;
    };
    const Case cases[] = {
        // Each axis's input and each camera's link, by its name.
        {"a load", false, [&](Session& s) { s.loadScript(text); }},
        // Each camera's link, at the new frame.
        {"a frame move", true, [](Session& s) { s.setFrame(2); }},
        {"actions naming each node", true,
         [](Session& s) {
             for (int i = 1; i <= N; ++i) EXPECT_NE(s.node("C" + std::to_string(i)), nullptr) << i;
         }},
    };
    const long& lookedAt = kit::Runtime::get().nodesLookedAtByName;
    for (const Case& c : cases) {
        Session s;
        if (c.loadedBefore) s.loadScript(text);
        const long before = lookedAt;
        c.lookUp(s);
        EXPECT_GT(lookedAt - before, 0) << c.name;
        EXPECT_LE(lookedAt - before, 4 * N) << c.name;
    }
}
