/*
 * Tests the host's embedded Python against a live Session. Each fixture test loads the probe
 * plug-in, creates one KnobProbe node and runs Python as that node's operator would:
 * script_command, then script_result, then script_unlock, all inside Session::act. The tests cover
 * evaluation and error text, stopping a script with SIGINT, knob reads and writes with their
 * knob_changed and undo behaviour, flags, animation keys and selection, the audit hook that limits
 * file writes to the session folder, node creation and wiring, and queued answers to questions.
 * The session folder is named by process id and is removed after every test.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "DDImage/Op.h"
#include "hostsim/gl/leak_suppressions.h"
#include "hostsim/interrupts.h"
#include "hostsim/nodes/builtin_nodes.h"
#include "hostsim/python/python_host.h"
#include "hostsim/session.h"
#include "kit/runtime.h"
#include "probe/probe.h"

// The interpreter lives to the end of the process and is never finalised.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpython3.11\n" HOSTSIM_GL_LEAK_SUPPRESSIONS; }

using DD::Image::Node;
using hostsim::Session;
namespace nodes = hostsim::nodes;

namespace {

// The process id keeps concurrent test processes in separate folders. The folder is created on
// every call, so it exists again after a TearDown has removed it.
std::filesystem::path sessionFolder() {
    auto dir = std::filesystem::temp_directory_path() / ("zp_host_python_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir;
}

class PythonSession : public ::testing::Test {
protected:
    PythonSession() : s(options()) {}
    // Root frames run from 1 to 40, which is why nuke.root()['last_frame'] later reads back 40.0;
    // the folder is the one the audit hook allows writes in.
    static hostsim::SessionOptions options() {
        hostsim::SessionOptions o;
        o.first = 1;
        o.last = 40;
        o.folder = sessionFolder().string();
        return o;
    }
    void SetUp() override {
        s.loadPlugin(HOST_PROBE_MODULE);
        // As the first node of its class in the session, it is named KnobProbe1, the name the
        // tests expect from thisNode().
        node = s.createNode("KnobProbe");
        ASSERT_NE(node, nullptr);
    }
    void TearDown() override { std::filesystem::remove_all(sessionFolder()); }
    // Reads the probe's recorded knob_changed calls through its ProbeI interface; the reference
    // cast throws std::bad_cast when the op does not implement it.
    probe::State& state() { return dynamic_cast<probe::ProbeI&>(*s.op(node)).state(); }

    // Runs text as the node's operator does: evaluated, with the result, releasing the lock.
    bool run(const std::string& text, std::string& result, bool eval = true) {
        bool ok = false;
        s.act([&] {
            // Tests pass eval as false for statements and multi-line scripts, and leave it true
            // when they want an expression's value as the result.
            ok = s.op(node)->script_command(text.c_str(), true, eval);
            // The result is copied before the unlock, so the text read belongs to this command.
            result = DD::Image::Op::script_result();
            DD::Image::Op::script_unlock();
        });
        return ok;
    }
    std::string eval(const std::string& text) {
        // Failure is an expectation, not an assertion: the test goes on and compares the returned
        // text, which on failure holds the error.
        std::string result;
        EXPECT_TRUE(run(text, result)) << text << ": " << result;
        return result;
    }

    Session s;
    Node* node = nullptr;
};

TEST(FrameRanges, ExpandsTheHostGrammar) {
    struct Case {
        const char* text;
        std::vector<int> frames;
    };
    // Items are separated by spaces or commas, and a minus sign directly after a range's dash is
    // the end's sign. "xN" steps through the range: 1-10x3 gives 1, 4, 7, 10, and 1-10x2 stops at
    // 9 because 11 is past the end. An empty text gives no frames.
    const Case cases[] = {
        {"0", {0}},
        {"1 0 -1", {1, 0, -1}},
        {"1-4", {1, 2, 3, 4}},
        {"-1-1", {-1, 0, 1}},
        {"1-10x3", {1, 4, 7, 10}},
        {"1-10x2", {1, 3, 5, 7, 9}},
        {"1-10x5 0 -2--1", {1, 6, 0, -2, -1}},
        {"1,3 5", {1, 3, 5}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(hostsim::python::parseFrameRanges(c.text), c.frames) << c.text;
    // The refused texts are a word, an open range, a zero step, a reversed range, a step without a
    // range, a missing step, a doubled minus, a wrong step letter and an end too large for an int.
    for (const char* bad : {"x", "1-", "1-3x0", "5-1", "1x2", "1-3x", "--1", "1-3y2", "1-99999999999"})
        EXPECT_THROW(hostsim::python::parseFrameRanges(bad), std::invalid_argument) << bad;
}

TEST_F(PythonSession, CommandsEvaluateAndFailWithTheirErrorText) {
    // The Python frame-range class expands the same grammar as the C++ parser, so both give the
    // same list.
    EXPECT_EQ(eval("' '.join([str(x) for x in nuke.FrameRanges('1-10x5 0 -2--1').toFrameList()])"), "1 6 0 -2 -1");
    EXPECT_EQ(eval("nuke.thisNode().name()"), "KnobProbe1");
    std::string result;
    // A failing command returns false and leaves the exception's type and message as its result.
    EXPECT_FALSE(run("undefined_name + 1", result));
    EXPECT_EQ(result, "NameError: name 'undefined_name' is not defined");
    // The failure is also logged under 'P' with the error's name.
    EXPECT_NE(s.lastLog('P').find("NameError"), std::string::npos);
    // The lock is free after a failure: the next command is not reported.
    const auto reports = s.logCount('P');
    EXPECT_EQ(eval("1 + 1"), "2");
    // The 'P' count does not grow, so a successful command adds no report.
    EXPECT_EQ(s.logCount('P'), reports);
    EXPECT_FALSE(run("nuke.FrameRanges('1-')", result));
    // A bad frame range raised inside Python arrives as a ValueError, checked by prefix.
    EXPECT_EQ(result.rfind("ValueError", 0), 0u) << result;
    // The session keeps every command it ran, with the text, the node it ran for and whether it
    // succeeded.
    const auto calls = s.scriptCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().text, "nuke.FrameRanges('1-')");
    EXPECT_EQ(calls.back().node, "KnobProbe1");
    EXPECT_FALSE(calls.back().ok);
}

// Ctrl-C while a script computes on its own: the session's handling keeps the signal, and the script
// stops with KeyboardInterrupt at its next step instead of running on; the runner reports it.
TEST_F(PythonSession, InterruptStopsARunningScript) {
    // The handling is scoped, so the session's interrupt handling is installed for this test only.
    const hostsim::InterruptHandling interrupts;
    std::string result;
    // The script sends SIGINT to its own process and then runs 10^8 empty iterations, which it
    // reaches only if the interrupt does not stop it.
    const bool ok =
        run("import os, signal\nos.kill(os.getpid(), signal.SIGINT)\nfor i in range(10**8): pass", result, false);
    // The interrupt flag is read and then cleared, so later tests start with no SIGINT pending.
    const int signal = DD::Image::kit::interruptRequested();
    DD::Image::kit::clearInterrupt();
    EXPECT_FALSE(ok);
    EXPECT_EQ(signal, SIGINT);
    EXPECT_EQ(result.rfind("KeyboardInterrupt", 0), 0u) << result;
    EXPECT_EQ(s.logCount('P'), 0u) << s.lastLog('P');
}

TEST_F(PythonSession, KnobsReadWriteWithoutKnobChangedAndExecutePresses) {
    EXPECT_EQ(eval("nuke.thisNode()['dbl'].value()"), "2.5");
    std::string none;
    // setValue gives no value, so it runs as a statement with eval false.
    ASSERT_TRUE(run("nuke.thisNode()['dbl'].setValue(4)", none, false)) << none;
    EXPECT_EQ(s.knob(node, "dbl")->get_value(), 4);
    EXPECT_EQ(eval("nuke.thisNode()['str'].value()"), "hello");
    EXPECT_EQ(eval("nuke.thisNode()['mode'].value()"), "custom constant");
    EXPECT_TRUE(state().changes.empty());  // Python writes call no knob_changed
    // execute() returns None and, unlike setValue, leads to exactly one knob_changed, for
    // press_me.
    EXPECT_EQ(eval("nuke.thisNode()['press_me'].execute()"), "None");
    ASSERT_EQ(state().changes.size(), 1u);
    EXPECT_EQ(state().changes[0].knob, "press_me");
    // A script button runs its command with its node as thisNode, then knob_changed comes.
    Node* other = s.createNode("KnobProbe");
    ASSERT_TRUE(s.press(other, "py_button"));
    // The button's command ran with other as thisNode, so node's integer keeps its starting value
    // of 3.
    EXPECT_EQ(s.knob(other, "integer")->get_value(), 42);
    EXPECT_EQ(s.knob(node, "integer")->get_value(), 3);
    EXPECT_EQ(dynamic_cast<probe::ProbeI&>(*s.op(other)).state().changes.back().knob, "py_button");
}

// A script's knob writes are the user's edits made through the host: a script button's press is
// one undo step, and no write of it is reported as outside the open step.
TEST_F(PythonSession, ScriptButtonWritesAreOneUndoStep) {
    const std::string before = s.saveNode(node);
    // Clearing the log means the 'U' count covers only this test's writes.
    s.clearLog();
    ASSERT_TRUE(s.press(node, "py_button"));
    ASSERT_EQ(s.knob(node, "integer")->get_value(), 42);
    EXPECT_EQ(s.logCount('U'), 0u) << s.lastLog('U');
    // The press and all of its writes make one undo step.
    EXPECT_EQ(s.undoSteps(), 1u);
    ASSERT_TRUE(s.undo());
    EXPECT_EQ(s.saveNode(node), before);
    std::string none;
    // The script makes three writes: a plain value, then 8 keyed at frame 5 on the same knob.
    ASSERT_TRUE(run("k = nuke.thisNode()['dbl']\nk.setValue(7)\nk.setValueAt(8, 5)", none, false)) << none;
    EXPECT_EQ(s.logCount('U'), 0u) << s.lastLog('U');
    // One undo takes back all three writes, and the node saves as it did before.
    ASSERT_TRUE(s.undo());
    EXPECT_EQ(s.saveNode(node), before);
}

TEST_F(PythonSession, KnobFlagsVisibilityKeysAndSelection) {
    std::string out;
    // Hidden as a panel hides it, shown again from Python; flags by value.
    s.act([&] { s.knob(node, "dbl")->set_flag(0x40000); });
    EXPECT_EQ(eval("nuke.thisNode()['dbl'].visible()"), "False");
    ASSERT_TRUE(run("nuke.thisNode()['dbl'].setVisible(True)", out, false)) << out;
    EXPECT_TRUE(s.knob(node, "dbl")->isVisible());
    // The combined value includes a flag above bit 31, so reading it back in C++ needs the
    // unsigned long long literal.
    ASSERT_TRUE(run("nuke.thisNode()['dbl'].setFlag(0x4000 | 0x100000000)", out, false)) << out;
    EXPECT_TRUE(s.knob(node, "dbl")->flag(0x4000) && s.knob(node, "dbl")->flag(0x100000000ull));
    ASSERT_TRUE(run("nuke.thisNode()['dbl'].clearFlag(0x4000)", out, false)) << out;
    EXPECT_FALSE(s.knob(node, "dbl")->flag(0x4000));
    EXPECT_EQ(eval("nuke.thisNode()['dbl'].getFlag(0x100000000)"), "True");
    ASSERT_TRUE(run("nuke.thisNode()['dbl'].setVisible(False)", out, false)) << out;
    EXPECT_FALSE(s.knob(node, "dbl")->isVisible());

    // Keys per channel, at their times, with their values; none for a channel without animation.
    ASSERT_TRUE(s.setKnob(node, "translate.y", 2.5, 3));
    ASSERT_TRUE(s.setKnob(node, "translate.y", -1, 7.5));
    // Channel 1 is y; its two keys come back in time order as (time, value) pairs.
    EXPECT_EQ(eval("[(k.x, k.y) for k in nuke.thisNode()['translate'].animation(1).keys()]"),
              "[(3.0, 2.5), (7.5, -1.0)]");
    // Channel 0 has no animation and channel 5 does not exist; both give None.
    EXPECT_EQ(eval("nuke.thisNode()['translate'].animation(0)"), "None");
    EXPECT_EQ(eval("nuke.thisNode()['translate'].animation(5)"), "None");

    Node* tracker = s.createNode("Tracker");
    // Creating a node does not select it.
    EXPECT_EQ(eval("len(nuke.selectedNodes())"), "0");
    s.select(tracker);
    EXPECT_EQ(eval("[n.name() for n in nuke.selectedNodes('Tracker')]"), "['Tracker1']");
    EXPECT_EQ(eval("nuke.selectedNodes('Camera')"), "[]");
    // The input count Python reports equals the op's own inputs().
    EXPECT_EQ(eval("nuke.toNode('Tracker1').inputs()"), std::to_string(s.op(tracker)->inputs()));
}

TEST_F(PythonSession, AuditHookRefusesNetworkProcessesAndWritesOutsideTheFolder) {
    const std::string folder = sessionFolder().string();
    struct Case {
        std::string code;
        bool allowed;
    };
    // Sockets, process creation, shell commands and writes outside the folder, including one that
    // climbs out through "..", are refused. Writing and then reading a file inside the folder are
    // allowed; the read depends on the write before it.
    const Case cases[] = {
        {"import socket; socket.socket()", false},
        {"import subprocess; subprocess.Popen(['true'])", false},
        {"import os; os.system('true')", false},
        {"open('/tmp/zp_host_outside_" + std::to_string(::getpid()) + "', 'w')", false},
        {"open('" + folder + "/../escape.txt', 'w')", false},
        {"open('" + folder + "/inside.txt', 'w').write('ok')", true},
        {"open('" + folder + "/inside.txt').read()", true},
    };
    for (const auto& c : cases) {
        std::string result;
        EXPECT_EQ(run(c.code, result, false), c.allowed) << c.code << ": " << result;
        if (!c.allowed) {
            EXPECT_NE(result.find("refused by the host"), std::string::npos) << result;
        }
    }
    // The refused open did not even create the file.
    EXPECT_FALSE(std::filesystem::exists("/tmp/zp_host_outside_" + std::to_string(::getpid())));
}

TEST_F(PythonSession, CreatesTransformGeoWithCurvesAndReadsTrackerTracks) {
    Node* tracker = s.createNode("Tracker");
    // The tracks are added inside act. Track 1 is keyed at frames 1 and 2, and track 2 at frame 3.
    s.act([&] {
        nodes::addTrack(*tracker, {"track 1", true, {{1, {10, 20}}, {2, {12, 21}}}});
        nodes::addTrack(*tracker, {"track 2", false, {{3, {5, 6}}}});
    });
    // The script reads the row names, then keys the new node's translate x and y from row 0's
    // columns 2 and 3 at each frame that row is keyed.
    const std::string script = R"(
t = nuke.toNode('Tracker1')['tracks']
names = [t.cell(r, 0) for r in range(t.rowCount())]
keys = t.cellKeys(0, 2)
geo = nuke.createNode('TransformGeo')
for f in keys:
    geo['translate'].setValueAt(t.cellValueAt(0, 2, f), f, 0)
    geo['translate'].setValueAt(t.cellValueAt(0, 3, f), f, 1)
geo['rotate'].setValue(90, 2)
result = ','.join(names) + '|' + geo.name()
)";
    std::string out;
    ASSERT_TRUE(run(script, out, false)) << out;
    EXPECT_EQ(eval("result"), "track 1,track 2|TransformGeo1");
    Node* geo = s.node("TransformGeo1");
    ASSERT_NE(geo, nullptr);
    const auto at = [&](double t) { return nodes::transformAt(*geo, t).transform({0, 0, 0}); };
    EXPECT_FLOAT_EQ(at(1).x, 10);
    EXPECT_FLOAT_EQ(at(2).y, 21);
    // Halfway between frame 1 (x 10) and frame 2 (x 12), x is interpolated to 11.
    EXPECT_FLOAT_EQ(at(1.5).x, 11);
    EXPECT_EQ(eval("len(nuke.allNodes('Tracker'))"), "1");
    ASSERT_TRUE(run("geo.setInput(0, nuke.toNode('Tracker1'))", out, false)) << out;
    EXPECT_EQ(eval("geo.input(0).name()"), "Tracker1");
    // Connecting Tracker1 to a node that already takes it as input would close a cycle, so it is
    // refused with a message that says so.
    EXPECT_FALSE(run("nuke.toNode('Tracker1').setInput(0, geo)", out, false));  // a cycle
    EXPECT_NE(out.find("cycle"), std::string::npos) << out;
    EXPECT_EQ(eval("nuke.root()['last_frame'].value()"), "40.0");
}

TEST_F(PythonSession, QuestionsFromPythonTakeTheQueuedAnswers) {
    // Queues one answer, which the first question takes.
    s.answer(false);
    EXPECT_EQ(eval("nuke.ask('Overwrite?')"), "False");
    bool threw = false;
    try {
        std::string r;
        // No answer is left for the second question, so UnansweredQuestion propagates out of run
        // through act instead of making the command fail.
        run("nuke.ask('Again?')", r);
    } catch (const hostsim::UnansweredQuestion& q) {
        threw = true;
        EXPECT_STREQ(q.what(), "Again?");
    }
    EXPECT_TRUE(threw);
}

}  // namespace
