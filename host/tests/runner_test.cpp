/*
 * Tests the zp_host command-line runner. Unit tests cover the parsers for action lines, keys,
 * frame ranges, knob paths, run and demo options and plug-in lists, the JSON string writer and the
 * track-cube demo's camera framing. The Runner fixture puts a fixed eight-node script and an
 * actions file into a folder of its own per test, runs them in-process through zpHostMain with the
 * probe plug-in, and keeps the captured output and error text. Whole runs replay edits, undo,
 * viewer gestures, snapshots, geometry exports and questions, and are checked by exit status (0
 * pass, 1 failed run, 2 usage error), saved scripts, JSON reports and the files left on disk.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "hostsim/runner/actions.h"
#include "hostsim/runner/demo.h"
#include "hostsim/runner/replay.h"
#include "hostsim/runner/report_json.h"
#include "hostsim/runner/run_command.h"
#include "hostsim/script/script_io.h"
#include "kit/knob_data.h"
#include "synth/image_codecs.h"

namespace fs = std::filesystem;
using namespace hostsim::runner;

namespace {

// Opened in binary mode, so CR and NUL bytes come back exactly as they were written.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Creates or truncates the file and writes the text byte for byte.
void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// The knobs of each node block of a saved script, by node name.
std::map<std::string, std::map<std::string, std::string>> savedKnobs(const std::string& script) {
    // A block is keyed by its name knob when it has one, otherwise by its class, so Root and
    // Session come out as "Root" and "Session". A later block with the same key replaces an
    // earlier one.
    std::map<std::string, std::map<std::string, std::string>> nodes;
    for (const auto& block : hostsim::parseScript(script)) {
        std::map<std::string, std::string> knobs;
        for (const auto& k : block.knobs) knobs[k.name] = k.value;
        nodes[knobs.count("name") ? knobs["name"] : block.className] = knobs;
    }
    return nodes;
}

// Ten blocks: Root sets a 320x240 format and frames 1-10, Session lists DragProbe1 as an open
// panel, and the eight blocks between are the nodes. Move1 takes Cube1 as its input and moves 10
// in x from frame 1 to frame 2. Camera1's focal of 30.72 is the value several tests print back.
const char* const SCRIPT = R"(#! zp_host script 1
Root {
 format {320 240 0 0 320 240 1}
 first_frame 1
 last_frame 10
 frame 1
}
Camera {
 name Camera1
 focal 30.72
}
KnobProbe {
 name KnobProbe1
 integer 5
}
FrameWalkProbe {
 name Walk1
}
Constant {
 name Constant1
 color {1 0 0 1}
}
ViewerProbe {
 name ViewerProbe1
 selected true
}
DragProbe {
 name DragProbe1
}
Cube {
 name Cube1
}
TransformGeo {
 name Move1
 inputs {Cube1}
 translate {{curve x1 0 x2 10} 0 0}
}
Session {
 open_panels {DragProbe1}
}
)";

class Runner : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder is named by both the process and the test, so parallel test processes and
        // successive tests never share files. Removing it first clears anything an earlier killed
        // run left behind.
        dir = fs::temp_directory_path() / ("zp_host_runner_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        writeFile(dir / "shot.zps", SCRIPT);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Runs zp_host in-process with the actions and any further arguments.
    int run(const std::string& actions, std::vector<std::string> extra = {}) {
        // Each call overwrites do.txt, so a test can play several action lists in turn against the
        // same shot.zps.
        writeFile(dir / "do.txt", actions);
        std::vector<std::string> args = {
            "run", (dir / "shot.zps").string(), "--do", (dir / "do.txt").string(), "--plugin", HOST_PROBE_MODULE};
        args.insert(args.end(), extra.begin(), extra.end());
        std::ostringstream o, e;
        // The run happens in this process with both streams captured. out and err keep only the
        // most recent run's text.
        const int status = zpHostMain(args, o, e);
        out = o.str();
        err = e.str();
        return status;
    }

    fs::path dir;
    std::string out, err;
};

TEST(RunnerActions, LinesReadIntoActions) {
    const std::vector<Action> actions = parseActions(
        "# replay of a pose\n"
        "\n"
        "frame 12\n"
        "set Camera1.translate.x 1.5 @12   # keyed\n"
        "set Probe1.str \"a # not a comment\"\n"
        "press Solidtrail1.track_to_end\n"
        "metakey Solidtrail1 delete 7\n"
        "metakey Solidtrail1.meta_keyframes add 12\n"
        "print Camera1.translate -5--1\n"
        "geometry Move1 1-40 out/move.####.obj\r\n"
        "view Solidtrail1 2d 640 480\n"
        "drag 130 80.5\n"
        "key v\n");
    ASSERT_EQ(actions.size(), 11u);
    EXPECT_EQ(actions[0].line, 3);
    EXPECT_EQ(actions[0].verb, Verb::Frame);
    EXPECT_EQ(actions[0].number, 12);
    const Action& set = actions[1];
    // The trailing comment is cut from the action's text, while the # inside the quoted word on
    // the next line stays.
    EXPECT_EQ(set.text, "set Camera1.translate.x 1.5 @12");
    EXPECT_EQ(set.knob.text(), "Camera1.translate.x");
    EXPECT_EQ(set.node, "Camera1");
    EXPECT_EQ(*set.value, 1.5);
    EXPECT_EQ(*set.at, 12);
    EXPECT_EQ(actions[2].word, "a # not a comment");
    // A quoted text carries no numeric value.
    EXPECT_FALSE(actions[2].value);
    EXPECT_EQ(actions[3].knob.knob, "track_to_end");
    EXPECT_FALSE(actions[4].add);
    // A metakey that names only the node leaves the knob empty; with .meta_keyframes it names that
    // knob.
    EXPECT_EQ(actions[4].knob.knob, "");
    EXPECT_EQ(actions[5].knob.knob, "meta_keyframes");
    // In "-5--1" the dash after a number separates the ends, and a dash before a number is its
    // sign.
    EXPECT_EQ(actions[6].frames.first, -5);
    EXPECT_EQ(actions[6].frames.last, -1);
    // The CR of the CRLF line is not part of the last word.
    EXPECT_EQ(actions[7].word, "out/move.####.obj");
    EXPECT_EQ(actions[7].frames.last, 40);
    EXPECT_EQ(actions[8].width, 640);
    EXPECT_EQ(actions[8].word, "2d");
    EXPECT_EQ(actions[9].y, 80.5);
    EXPECT_EQ(actions[10].word, "v");
    // key counts as a viewer verb and press does not.
    EXPECT_TRUE(isViewerVerb(actions[10].verb));
    EXPECT_FALSE(isViewerVerb(actions[3].verb));
}

TEST(RunnerActions, KeysButtonsAndModifiers) {
    // The runner's own codes, whatever else a unity build of the tests brings into view.
    using hostsim::runner::CTRL_MODIFIER;
    using hostsim::runner::ESCAPE_KEY;
    using hostsim::runner::SHIFT_MODIFIER;
    struct Key {
        const char* text;
        bool valid;
        int code, modifiers;
    };
    for (const Key& c :
         {Key{"v", true, 'v', 0}, Key{"V", true, 'V', 0}, Key{"+", true, '+', 0}, Key{"escape", true, ESCAPE_KEY, 0},
          Key{"space", true, ' ', 0}, Key{"shift+v", true, 'v', SHIFT_MODIFIER},
          Key{"ctrl+shift+escape", true, ESCAPE_KEY, SHIFT_MODIFIER | CTRL_MODIFIER}, Key{"shift+", false, 0, 0},
          Key{"shift+shift+v", false, 0, 0}, Key{"vv", false, 0, 0}, Key{"alt+v", false, 0, 0}, Key{"", false, 0, 0}}) {
        int code = 0, modifiers = 0;
        // The loop stops at the first text whose validity is wrong; code and modifiers are
        // compared only for texts that are accepted.
        ASSERT_EQ(parseKey(c.text, code, modifiers), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(code, c.code) << c.text;
            EXPECT_EQ(modifiers, c.modifiers) << c.text;
        }
    }
    // "right" selects button 3, and a push or drag without it uses button 1. Modifier words follow
    // the coordinates; a key takes them as a prefix.
    const auto actions = parseActions("push 1 2 right ctrl\ndrag 3 4 shift\nrelease 3 4\nkey ctrl+z\n");
    EXPECT_EQ(actions[0].button, 3);
    EXPECT_EQ(actions[0].modifiers, CTRL_MODIFIER);
    EXPECT_EQ(actions[1].button, 1);
    EXPECT_EQ(actions[1].modifiers, SHIFT_MODIFIER);
    EXPECT_EQ(actions[2].modifiers, 0);
    EXPECT_EQ(actions[3].keyCode, 'z');
    EXPECT_EQ(actions[3].modifiers, CTRL_MODIFIER);
}

TEST(RunnerActions, MalformedLinesNameTheirLine) {
    const std::string nul(1, '\0');
    struct Case {
        std::string line;
        std::string error;
    };
    // Each case pairs a bad line with a piece of the message it must produce. The cases cover word
    // counts, numbers that are not numbers or not finite, malformed knob paths and frame ranges,
    // unknown words for metakey, view, buttons and keys, unbalanced quoting, frames beyond a
    // million, and NUL bytes shown escaped.
    const Case cases[] = {
        {"jump 12", "unknown action \"jump\""},
        {"frame", "too few words"},
        {"frame 1 2", "too many words"},
        {"frame twelve", "frame \"twelve\" is not a number"},
        {"frame nan", "is not a number"},
        {"set Camera1 1.5", "\"Camera1\" is not Node.knob[.channel]"},
        {"set Camera1.focal 1.5 12", "the frame is written @F"},
        {"set Probe1.str words @3", "a text value \"words\" sets the whole knob"},
        {"press Probe1.knob.x", "is not Node.knob"},
        {"print .focal", "is not Node.knob"},
        {"print Camera1.focal 10-1", "in \"10-1\" the first frame, 10, is after the last, 1"},
        {"geometry Cube1 10-1 out.obj", "in \"10-1\" the first frame, 10, is after the last, 1"},
        {"print Camera1.focal -2.5--3", "in \"-2.5--3\" the first frame, -2.5, is after the last, -3"},
        {"print Camera1.focal 1-x", "\"1-x\" is not a frame or a frame range"},
        // The knob would refuse the value without a reason, as the script loader would refuse it.
        {"set Camera1.focal nan", "the value \"nan\" of Camera1.focal is not a finite number"},
        {"set Camera1.focal inf @3", "the value \"inf\" of Camera1.focal is not a finite number"},
        {"set Camera1.translate.x -inf", "the value \"-inf\" of Camera1.translate.x is not a finite number"},
        {"set Camera1.focal 1e400", "the value \"1e400\" of Camera1.focal is not a finite number"},
        {"set Camera1.translate {0 {curve x1 0 x5 nan} 0}",
         "the value \"0 {curve x1 0 x5 nan} 0\" of Camera1.translate is not a finite number"},
        {"metakey Probe1 insert 3", "\"insert\" is neither add nor delete"},
        {"geometry Cube1 1-5", "too few words"},
        {"view Probe1 4d 640 480", "\"4d\" is no viewer mode"},
        {"view Probe1 2d 0 480", "width must be a whole number"},
        {"view Probe1 top 640 9000", "height must be a whole number from 1 to 8192"},
        {"push 10", "too few words"},
        {"push 10 10 left", "\"left\" is not right, shift or ctrl"},
        {"drag 10 10 shift shift", "\"shift\" is given twice"},
        {"move 10 10 right", "\"right\" is not right, shift or ctrl"},
        {"key F13", "\"F13\" is not a key"},
        {"set Probe1.str {unbalanced", "unbalanced quotes or braces"},
        {"undo now", "too many words"},
        // Past 2^53 a frame walk's step of one no longer moves it; far frames are refused.
        {"frame 1e17", "frame \"1e17\" is outside -1000000 to 1000000"},
        {"print Camera1.focal 1e17", "the frames \"1e17\" are outside -1000000 to 1000000"},
        {"geometry Cube1 1-1e300 out.obj", "the frames \"1-1e300\" are outside"},
        {"set Camera1.focal 2 @-2e6", "frame \"-2e6\" is outside"},
        {"metakey Probe1 add 1e7", "frame \"1e7\" is outside"},
        // The knob would take the value's start alone; the message, read as a C string, would end at the byte.
        {"set Camera1.focal 3" + nul + "5", "a NUL byte in \"set Camera1.focal 3\\x005\""},
        {nul + nul + nul, "a NUL byte in \"\\x00\\x00\\x00\""},
        {"save out" + nul + ".zps # the path", "a NUL byte in \"save out\\x00.zps # the path\""},
        {"frame 3 # " + nul, "a NUL byte in \"frame 3 # \\x00\""},
    };
    for (const auto& c : cases) {
        try {
            parseActions(std::string("frame 1\n# fine so far\n") + c.line + "\nframe 2\n");
            ADD_FAILURE() << c.line << " was read";
        } catch (const ActionError& e) {
            const std::string what = e.what();
            // rfind with position 0 checks the message's start.
            EXPECT_EQ(what.rfind("line 3: ", 0), 0u) << what;
            EXPECT_NE(what.find(c.error), std::string::npos) << c.line << " -> " << what;
        }
    }
}

// Quoted, a word that reads like a number that is not finite is a text, as in a script.
TEST(RunnerActions, AQuotedNonFiniteNumberIsAText) {
    // Quoting with either quotes or braces makes the value text, even when it reads like a
    // non-finite number.
    const auto actions = parseActions("set Probe1.str \"nan\"\nset Probe1.str {inf words}\n");
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(actions[0].word, "nan");
    EXPECT_FALSE(actions[0].value);
    EXPECT_EQ(actions[1].word, "inf words");
}

TEST(RunnerActions, FrameRangesAndKnobPaths) {
    struct Range {
        const char* text;
        bool valid;
        double first, last;
    };
    for (const Range& c :
         {Range{"12", true, 12, 12}, Range{"1-40", true, 1, 40}, Range{"-3", true, -3, -3}, Range{"-3-2", true, -3, 2},
          Range{"2.5", true, 2.5, 2.5}, Range{"5-5", true, 5, 5}, Range{"6-5", false, 0, 0}, Range{"1-", false, 0, 0},
          Range{"a-b", false, 0, 0}, Range{"", false, 0, 0}, Range{"1-inf", false, 0, 0}}) {
        const auto r = parseFrameRange(c.text);
        // A frame range may be a single frame, a negative frame, a fraction or a range whose ends
        // are equal. A reversed, open, empty or infinite range gives no value.
        ASSERT_EQ(r.has_value(), c.valid) << c.text;
        if (r) {
            EXPECT_EQ(std::make_pair(r->first, r->last), std::make_pair(c.first, c.last)) << c.text;
        }
    }
    // With channels allowed, the third part is the channel; without them a three-part path is
    // refused. Empty parts and a fourth part are always refused.
    EXPECT_EQ(parseKnobPath("A.b.c", true)->channel, "c");
    EXPECT_FALSE(parseKnobPath("A.b.c", false));
    EXPECT_FALSE(parseKnobPath("A..c", true));
    EXPECT_FALSE(parseKnobPath("A.b.", true));
    EXPECT_FALSE(parseKnobPath("A.b.c.d", true));
}

TEST(RunnerReport, JsonStringsEscapeAndStayUtf8) {
    EXPECT_EQ(jsonString("a\"b\\c\n\t\x01"), "\"a\\\"b\\\\c\\n\\t\\u0001\"");
    // Well-formed UTF-8 passes through as raw bytes.
    EXPECT_EQ(jsonString("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
    // A stray byte, a cut sequence and an overlong slash are no UTF-8.
    EXPECT_EQ(jsonString("a\xff"
                         "b\xe2\x82"
                         "c\xc0\xaf"),
              "\"a\\ufffdb\\ufffd\\ufffdc\\ufffd\\ufffd\"");
}

TEST(RunnerCommandLine, OptionsAndUsageErrors) {
    const RunOptions o =
        parseRunArguments({"s.zps", "--do", "a.txt", "--answer", "yes", "--answer", "no", "--save", "o.zps", "--report",
                           "r.json", "--cancel-at-frame", "7", "--plugin", "p.so"});
    EXPECT_EQ(o.script, "s.zps");
    EXPECT_EQ(o.actions, "a.txt");
    // Repeated --answer options are kept in order as booleans.
    EXPECT_EQ(o.answers, (std::vector<bool>{true, false}));
    EXPECT_EQ(*o.cancelAtFrame, 7);
    EXPECT_EQ(o.plugins, std::vector<std::string>{"p.so"});
    // Each of these is a usage error: no arguments, a bad answer, --do without a value, a repeated
    // --do, a cancel frame that is not a number, an unknown option, and a second script.
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"s.zps", "--answer", "maybe"},
        {"s.zps", "--do"},
        {"s.zps", "--do", "a", "--do", "b"},
        {"s.zps", "--cancel-at-frame", "x"},
        {"s.zps", "--frobnicate"},
        {"s.zps", "t.zps"},
    };
    for (const auto& args : bad) EXPECT_THROW(parseRunArguments(args), UsageError) << ::testing::PrintToString(args);

    std::ostringstream out, err;
    // An unknown command or a usage error exits with 2, and --help exits with 0. A run that fails
    // exits with 1 instead.
    EXPECT_EQ(zpHostMain({"jump"}, out, err), 2);
    EXPECT_EQ(zpHostMain({"run", "--answer", "maybe", "s.zps"}, out, err), 2);
    EXPECT_NE(err.str().find("--answer takes yes or no"), std::string::npos);
    EXPECT_EQ(zpHostMain({"--help"}, out, err), 0);

    // The typed --plugin entries come first, then the environment's list split at ':'. The empty
    // entry between the two colons is dropped, and paths that do not exist are kept as given.
    const auto modules = pluginModules(o, "/nonexistent/a.so::/tmp/no_such_folder_x/b.so");
    EXPECT_EQ(modules, (std::vector<std::string>{"p.so", "/nonexistent/a.so", "/tmp/no_such_folder_x/b.so"}));
    // A folder gives its modules in name order, and nothing else it holds.
    const fs::path folder = fs::temp_directory_path() / ("zp_host_modules_" + std::to_string(::getpid()));
    fs::create_directories(folder);
    for (const char* name : {"b.so", "a.so", "notes.txt"}) writeFile(folder / name, "");
    // A folder contributes only its .so files, sorted by name whatever order they were written in.
    EXPECT_EQ(pluginModules(RunOptions{}, folder.c_str()),
              (std::vector<std::string>{(folder / "a.so").string(), (folder / "b.so").string()}));
    fs::remove_all(folder);
}

// --plugin and ZP_PLUGIN_PATH take the same files and folders; only a bare name typed with --plugin is
// looked for in the current folder, so that a run started in someone else's folder loads nothing
// planted there through the environment.
TEST(RunnerCommandLine, PluginFoldersAndBareNames) {
    const fs::path work = fs::temp_directory_path() / ("zp_host_bare_" + std::to_string(::getpid()));
    fs::remove_all(work);
    fs::create_directories(work / "mods");
    for (const char* name : {"b.so", "a.so", "notes.txt"}) writeFile(work / "mods" / name, "");
    writeFile(work / "here.so", "");
    const fs::path before = fs::current_path();
    // The results depend on the current folder, which the test restores before removing its files.
    fs::current_path(work);
    struct Case {
        std::vector<std::string> typed;
        const char* env;
        std::vector<std::string> modules;
    };
    const std::string folder = (work / "mods").string();
    // A typed bare here.so becomes ./here.so, but from the environment it stays bare. A relative
    // folder is expanded only when typed, while an absolute folder is expanded from either source.
    // A typed bare name that is not in the current folder stays as typed.
    const std::vector<Case> cases = {
        {{"here.so"}, nullptr, {"./here.so"}},
        {{}, "here.so", {"here.so"}},
        {{"mods"}, nullptr, {"mods/a.so", "mods/b.so"}},
        {{}, "mods", {"mods"}},
        {{folder}, nullptr, {folder + "/a.so", folder + "/b.so"}},
        {{}, folder.c_str(), {folder + "/a.so", folder + "/b.so"}},
        {{"./mods/"}, "./here.so", {"./mods/a.so", "./mods/b.so", "./here.so"}},
        {{"libelsewhere.so"}, "libelsewhere.so", {"libelsewhere.so", "libelsewhere.so"}},
    };
    for (const Case& c : cases) {
        RunOptions o;
        o.plugins = c.typed;
        EXPECT_EQ(pluginModules(o, c.env), c.modules)
            << ::testing::PrintToString(c.typed) << " " << (c.env ? c.env : "");
    }
    fs::current_path(before);
    fs::remove_all(work);
}

TEST(RunnerCommandLine, DemoOptionsAndUsageErrors) {
    // Every option is given, with --size read as WIDTHxHEIGHT.
    const DemoOptions o =
        parseDemoArguments({"track-cube", "--frames", "12", "--size", "320x240", "--out", "d", "--plugin", "p.so"});
    EXPECT_EQ(o.name, "track-cube");
    EXPECT_EQ(o.frames, 12);
    EXPECT_EQ(o.width, 320);
    EXPECT_EQ(o.height, 240);
    EXPECT_EQ(o.out, "d");
    EXPECT_EQ(o.plugins, std::vector<std::string>{"p.so"});
    // Without options, track-cube takes 40 frames at 640x480.
    const DemoOptions defaults = parseDemoArguments({"track-cube"});
    EXPECT_EQ(defaults.frames, 40);
    EXPECT_EQ(defaults.width, 640);
    EXPECT_EQ(defaults.height, 480);
    // The head builder takes one photo a frame: a few by default, a dozen at most.
    EXPECT_EQ(parseDemoArguments({"head-builder"}).frames, 3);
    EXPECT_EQ(parseDemoArguments({"head-builder", "--frames", "12"}).frames, 12);
    // Rejected: no demo, an unknown demo, two names, --frames without a value, or with 2, 7.5 or
    // 1e9. Also rejected: a size without a height, 10x10, an empty --out, an unknown option,
    // head-builder frames outside 3 to 12, and track-cube sizes wider than 16 times or narrower
    // than 1/8 of the height.
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"track-sphere"},
        {"track-cube", "track-cube"},
        {"track-cube", "--frames"},
        {"track-cube", "--frames", "2"},
        {"track-cube", "--frames", "7.5"},
        {"track-cube", "--frames", "1e9"},
        {"track-cube", "--size", "640"},
        {"track-cube", "--size", "10x10"},
        {"track-cube", "--out", ""},
        {"track-cube", "--loud"},
        {"head-builder", "--frames", "13"},
        {"head-builder", "--frames", "2"},
        // Shapes track-cube does not serve, whichever comes first, the size or the demo's name.
        {"track-cube", "--size", "769x48"},
        {"--size", "4096x48", "track-cube"},
        {"track-cube", "--size", "64x513"},
        {"track-cube", "--size", "64x4096"},
    };
    for (const auto& args : bad) EXPECT_THROW(parseDemoArguments(args), UsageError) << ::testing::PrintToString(args);
    // The widest and the tallest it serves, and the head builder at any shape.
    for (const auto& args : std::vector<std::vector<std::string>>{{"track-cube", "--size", "768x48"},
                                                                  {"track-cube", "--size", "4096x256"},
                                                                  {"track-cube", "--size", "64x512"},
                                                                  {"track-cube", "--size", "512x4096"},
                                                                  {"head-builder", "--size", "4096x48"},
                                                                  {"head-builder", "--size", "64x4096"}})
        EXPECT_NO_THROW(parseDemoArguments(args)) << ::testing::PrintToString(args);
    std::ostringstream out, err;
    // A --frames value that is not a whole number is a usage error, exit 2, with its own message.
    EXPECT_EQ(zpHostMain({"demo", "track-cube", "--frames", "x"}, out, err), 2);
    EXPECT_NE(err.str().find("--frames takes a whole number"), std::string::npos);
    std::ostringstream wideOut, wideErr;
    // A size beyond track-cube's ratio fails as a usage error that names the allowed range and the
    // size given, and writes nothing to standard output.
    EXPECT_EQ(zpHostMain({"demo", "track-cube", "--size", "4096x48"}, wideOut, wideErr), 2);
    EXPECT_NE(
        wideErr.str().find("--size takes a width from 1/8 to 16 times the height for track-cube, not \"4096x48\""),
        std::string::npos)
        << wideErr.str();
    EXPECT_EQ(wideOut.str(), "");
}

// The track-cube box stays wholly inside the frame at every size the demo takes, and a clip of 40
// frames or more ends it where the 40-frame clip does, whatever the length: a long clip once drifted it
// off the frame, and a wide, short frame once framed it by the width, which put it outside. The box
// fills the frame's narrower side as it fills the default 640x480 one: on a frame wider than 4:3 it is
// framed as on the 4:3 frame of that height, on a narrower one as on the 4:3 frame of that width. The
// sizes are the corners of the shapes the demo serves and a few between.
TEST(RunnerDemo, TrackCubeBoxStaysInViewAtAnySizeAndLength) {
    using DD::Image::Vector3;
    // At the default 640x480 the demo's focal in millimetres is its constant, and in pixels it is
    // 800.
    EXPECT_EQ(trackCubeFocalMm(640, 480), TRACK_CUBE_FOCAL_MM);
    EXPECT_DOUBLE_EQ(trackCubeFocalPx(640, 480), 800);
    const BoxMotion end40 = trackCubeMotion(40, 40);
    // The box's corners in pixels on the frame of that size, over the frames of the clip.
    const auto corners = [](int width, int height, int frames) {
        std::vector<std::array<double, 2>> pixels;
        const double focalPx = trackCubeFocalPx(width, height);
        EXPECT_DOUBLE_EQ(focalPx, trackCubeFocalMm(width, height) / TRACK_CUBE_APERTURE_MM * width);
        for (int f = 1; f <= frames; ++f) {
            const BoxMotion m = trackCubeMotion(f, frames);
            const auto model =
                DD::Image::kit::composeTRS(Vector3(m.translate[0], m.translate[1], m.translate[2]),
                                           Vector3(m.rotate[0], m.rotate[1], m.rotate[2]), Vector3(1, 1, 1));
            for (int c = 0; c < 8; ++c) {
                const Vector3 q = model.transform(Vector3((c & 1) ? TRACK_CUBE_BOX_HALF[0] : -TRACK_CUBE_BOX_HALF[0],
                                                          (c & 2) ? TRACK_CUBE_BOX_HALF[1] : -TRACK_CUBE_BOX_HALF[1],
                                                          (c & 4) ? TRACK_CUBE_BOX_HALF[2] : -TRACK_CUBE_BOX_HALF[2]));
                // Every corner must be more than one unit in front of the camera, which looks down
                // -z, so the divisor -q.z is positive and not near zero.
                EXPECT_LT(q.z, -1) << frames << " frames, frame " << f;
                pixels.push_back({0.5 * width + focalPx * q.x / -q.z, 0.5 * height + focalPx * q.y / -q.z});
            }
        }
        return pixels;
    };
    // The 640x480, 40-frame corners are the reference every other size is compared with.
    const std::vector<std::array<double, 2>> standard = corners(640, 480, 40);
    // The sizes straddle the 4:3 choice. 65x48 is just wider than 4:3 and is framed by its height,
    // as 64 wide; 64x49 is just narrower and is framed by its width. 1920x1080 is framed as 1440
    // wide.
    const struct {
        int width, height;
        double framedWidth;  // the width of the 4:3 frame it is framed as
    } sizes[] = {{640, 480, 640},    {64, 48, 64},       {768, 48, 64},
                 {640, 48, 64},      {64, 512, 64},      {4096, 256, 256 * 4.0 / 3},
                 {512, 4096, 512},   {4096, 4096, 4096}, {4096, 3072, 4096},
                 {1920, 1080, 1440}, {100, 75, 100},     {65, 48, 64},
                 {64, 49, 64}};
    for (const auto& size : sizes) {
        const std::string name = std::to_string(size.width) + "x" + std::to_string(size.height);
        // k scales the 640-wide reference to the framed width, and the 16-pixel margin at 640
        // scales with it. For 1920x1080, k is 2.25 and the margin is 36 pixels.
        const double k = size.framedWidth / 640, margin = 16 * k;
        // The clip lengths run from a short 3 frames to 1000, longer than the 40-frame default.
        for (const int frames : {3, 40, 90, 1000}) {
            const std::vector<std::array<double, 2>> pixels = corners(size.width, size.height, frames);
            for (std::size_t i = 0; i < pixels.size(); ++i) {
                const double x = pixels[i][0], y = pixels[i][1];
                ASSERT_TRUE(x > margin && x < size.width - margin && y > margin && y < size.height - margin)
                    << name << ", " << frames << " frames, frame " << i / 8 + 1 << ", corner " << i % 8 << " at (" << x
                    << ", " << y << ")";
            }
        }
        const std::vector<std::array<double, 2>> pixels = corners(size.width, size.height, 40);
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            // At 40 frames each corner's offset from the frame centre is k times its offset from
            // (320, 240) in the reference, within a rounding tolerance scaled by the width.
            EXPECT_NEAR(pixels[i][0] - 0.5 * size.width, k * (standard[i][0] - 320), 1e-9 * size.width) << name;
            EXPECT_NEAR(pixels[i][1] - 0.5 * size.height, k * (standard[i][1] - 240), 1e-9 * size.width) << name;
        }
    }
    // The last frame of a 40, 90 or 1000-frame clip has the same translate and rotate as the end
    // of the 40-frame clip.
    for (const int frames : {40, 90, 1000}) {
        const BoxMotion last = trackCubeMotion(frames, frames);
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(last.translate[c], end40.translate[c], 1e-9) << frames << " frames";
            EXPECT_NEAR(last.rotate[c], end40.rotate[c], 1e-9) << frames << " frames";
        }
    }
}

// Edits, undo and redo replayed, then the saved result holds the knob texts the user left.
TEST_F(Runner, ReplaysEditsUndoAndRedoIntoTheSavedScript) {
    // The saved file goes into a folder that does not exist yet, so saving must create it.
    const fs::path saved = dir / "out" / "result.zps";
    const fs::path midway = dir / "midway.zps";
    ASSERT_EQ(run("frame 3\n"
                  "set KnobProbe1.integer 7\n"
                  "set KnobProbe1.integer 9\n"
                  "undo\n"
                  "set KnobProbe1.dbl 0.25 @5\n"
                  "set KnobProbe1.str \"two words\"\n"
                  "set KnobProbe1.translate {1 2 {curve x1 0 x10 1}}\n"
                  "undo\n"
                  "redo\n"
                  "set Camera1.focal 50\n"
                  "undo\n"
                  "save " +
                      midway.string() +
                      "\n"
                      "open KnobProbe1\n"
                      "select Camera1\n"
                      "metakey KnobProbe1 add 4\n"
                      "press KnobProbe1.press_me\n",
                  {"--save", saved.string()}),
              0)
        << out << err;
    const auto nodes = savedKnobs(readFile(saved));
    const auto& probe = nodes.at("KnobProbe1");
    // integer is set to 7, then 9, and the undo takes back the 9.
    EXPECT_EQ(probe.at("integer"), "7");
    // A value given with @5 keys the knob, which is saved as a curve with one key at frame 5.
    EXPECT_EQ(probe.at("dbl"), "curve x5 0.25");
    EXPECT_EQ(probe.at("str"), "two words");
    // The translate was undone and then redone, so it stays.
    EXPECT_EQ(probe.at("translate"), "1 2 {curve x1 0 x10 1}");
    // The focal of 50 was undone, so the script's value remains.
    EXPECT_EQ(nodes.at("Camera1").at("focal"), "30.72");
    EXPECT_EQ(nodes.at("Camera1").at("selected"), "true");
    EXPECT_EQ(nodes.at("Root").at("frame"), "3");
    // The panel opened during the run is listed ahead of the one the script already had open.
    EXPECT_EQ(nodes.at("Session").at("open_panels"), "KnobProbe1 DragProbe1");
    EXPECT_TRUE(fs::exists(midway));
    // The test expects the later open, select, metakey and press to leave KnobProbe1's saved knobs
    // as they were at the midway save.
    EXPECT_EQ(nodes.at("KnobProbe1"), savedKnobs(readFile(midway)).at("KnobProbe1"));
    EXPECT_NE(out.find("[13] open KnobProbe1"), std::string::npos) << out;
}

// Each failure stops the replay at its line: later actions never run and nothing is saved.
TEST_F(Runner, FailuresNameTheLineAndStopTheReplay) {
    struct Case {
        const char* action;
        const char* error;
    };
    const Case cases[] = {
        {"open Nobody", "line 2: no node named \"Nobody\""},
        {"press KnobProbe1.nothing", "line 2: node KnobProbe1 has no knob \"nothing\""},
        {"set KnobProbe1.xy.z 3", "line 2: knob xy has no channel \"z\""},
        {"print KnobProbe1.nothing 1-3", "line 2: node KnobProbe1 has no knob \"nothing\""},
        {"press KnobProbe1.throw", "line 2: uncaught exception: std::runtime_error: probe failure"},
        {"press KnobProbe1.ask", "line 2: unanswered question: \"Replace all keys?\""},
        {"press KnobProbe1.alert", "line 2: pressing KnobProbe1.alert ended in an alert: Nothing to do here."},
        {"redo", "line 2: nothing to redo"},
        {"metakey Camera1 add 3", "line 2: node Camera1 has no keyframe toolbar"},
        {"set KnobProbe1.file 5 @2", "line 2: knob KnobProbe1.file holds no numbers"},
        {"geometry Camera1 1 cam.obj", "line 2: node Camera1 gives no geometry"},
        {"set KnobProbe1.mode nonsense", "line 2: knob KnobProbe1.mode did not take \"nonsense\""},
        {"frame one", "line 2: frame \"one\" is not a number"},
        {"push 10 10", "line 2: no viewer yet: \"push 10 10\" needs a \"view Node MODE WIDTH HEIGHT\" before it"},
        {"view Nobody 2d 64 48", "line 2: no node named \"Nobody\""},
        {"geometry Move1 1e300 far.obj", "line 2: the frames \"1e300\" are outside -1000000 to 1000000"},
        {"print KnobProbe1.dbl -1e17", "line 2: the frames \"-1e17\" are outside"},
        {"set KnobProbe1.dbl nan", "line 2: the value \"nan\" of KnobProbe1.dbl is not a finite number"},
        {"set KnobProbe1.translate {nan 0 0}",
         "line 2: the value \"nan 0 0\" of KnobProbe1.translate is not a finite number"},
    };
    for (const auto& c : cases) {
        const fs::path saved = dir / "never.zps";
        // Both files are removed before each case, so a file left by an earlier case cannot pass
        // for this one.
        fs::remove(saved);
        fs::remove(dir / "late.zps");
        EXPECT_EQ(run(std::string("frame 2\n") + c.action + "\nsave " + (dir / "late.zps").string() + "\n",
                      {"--save", saved.string(), "--report", (dir / "r.json").string()}),
                  1)
            << c.action;
        EXPECT_NE(err.find(c.error), std::string::npos) << c.action << "\n" << err;
        EXPECT_FALSE(fs::exists(dir / "late.zps")) << c.action;
        EXPECT_FALSE(fs::exists(saved)) << c.action;
        // Even a failed run writes its report, marked as not ok.
        EXPECT_NE(readFile(dir / "r.json").find("\"ok\": false"), std::string::npos) << c.action;
    }
}

// An information box is no failure; an alert is (above).
TEST_F(Runner, APressThatInformsTheUserPasses) { EXPECT_EQ(run("press KnobProbe1.inform\n"), 0) << err; }

// A knob the script names but the node does not have is dropped, and said so with its line.
TEST_F(Runner, UnknownKnobsAreWarnedWithTheirLine) {
    std::string script = SCRIPT;
    script.replace(script.find(" focal 30.72\n"), 13, " focal 30.72\n focul 12\n");
    writeFile(dir / "shot.zps", script);
    const fs::path report = dir / "r.json";
    ASSERT_EQ(run("print Camera1.focal\n", {"--report", report.string(), "--save", (dir / "out.zps").string()}), 0)
        << err;
    // The run still passes. The warning goes to the output behind [W] and the node name, and into
    // the report's warnings list with its quotes escaped.
    const std::string warning = "line 11: no knob \"focul\" on Camera, its value is ignored";
    EXPECT_NE(out.find("[W] Camera1: " + warning), std::string::npos) << out;
    EXPECT_NE(
        readFile(report).find("\"warnings\": [\n  \"Camera1: line 11: no knob \\\"focul\\\" on Camera, its value is "
                              "ignored\"\n ]"),
        std::string::npos)
        << readFile(report);
    // The unknown knob is not written back when the script is saved.
    EXPECT_EQ(readFile(dir / "out.zps").find("focul"), std::string::npos);
}

// A run whose report cannot be written fails, and leaves no saved script to pass for its result.
TEST_F(Runner, AReportThatCannotBeWrittenTakesTheSaveWithIt) {
    const fs::path saved = dir / "out.zps";
    // A folder at the report's path makes writing the report fail.
    fs::create_directories(dir / "taken.json");  // a folder where the report should go
    EXPECT_EQ(run("frame 2\n", {"--save", saved.string(), "--report", (dir / "taken.json").string()}), 1);
    EXPECT_NE(err.find("taken.json"), std::string::npos) << err;
    // The failed report also removes the save, so no script is left to pass for a result.
    EXPECT_FALSE(fs::exists(saved));
    // The same run with a writable report path passes, which shows the failure above came from the
    // report alone.
    EXPECT_EQ(run("frame 2\n", {"--save", saved.string(), "--report", (dir / "r.json").string()}), 0) << err;
    EXPECT_TRUE(fs::exists(saved));
}

// One cell of a table is set as the user types it into the table; a menu prints its choice by name
// with the items it offers.
TEST_F(Runner, SetsTableCellsAndPrintsMenuItems) {
    std::string script = SCRIPT;
    // " integer 5\n" is 11 characters. The table value's first braces hold the column names and
    // the second hold row 0.
    script.replace(script.find(" integer 5\n"), 11, " integer 5\n table {{name x on ref} {\"row 0\" 1 false 2}}\n");
    writeFile(dir / "shot.zps", script);
    ASSERT_EQ(
        run("frame 3\nset KnobProbe1.table[0,x] 4.5\nset KnobProbe1.table[0,3] 7\nset KnobProbe1.table[0,on] true\n"
            "print KnobProbe1.table\nset KnobProbe1.mode 2\nprint KnobProbe1.mode\nundo\nprint KnobProbe1.mode\n"),
        0)
        << err << out;
    // x set at frame 3 becomes a one-key curve, ref set through column index 3 holds 7, and on
    // holds true. The print also shows columns e and id with 0 and "", which the script never
    // gave.
    EXPECT_NE(out.find("KnobProbe1.table @3 = {name x on ref e id} {\"row 0\" {curve x3 4.5} true 7 0 \"\"}"),
              std::string::npos)
        << out;
    // A menu prints its index, the chosen item's name and every item it offers.
    EXPECT_NE(out.find("KnobProbe1.mode @3 = 2 \"custom varying\" (items: \"from camera\", \"custom constant\", "
                       "\"custom varying\")"),
              std::string::npos)
        << out;
    // The undo brings the menu back to its earlier choice.
    EXPECT_NE(out.find("KnobProbe1.mode @3 = 1 \"custom constant\""), std::string::npos) << out;  // undone

    struct Case {
        const char* action;
        const char* error;
    };
    for (const Case& c :
         {Case{"set KnobProbe1.table[5,x] 1", "line 1: table KnobProbe1.table has 1 rows, no row 5"},
          Case{"set KnobProbe1.table[0,nope] 1",
               "line 1: table KnobProbe1.table has no column \"nope\" (columns: name, x, on, ref, e)"},
          Case{"set KnobProbe1.table[0,x] nan", "line 1: cell [0,x] of KnobProbe1.table did not take \"nan\""},
          Case{"set KnobProbe1.dbl[0,1] 1", "line 1: knob KnobProbe1.dbl is not a table"},
          Case{"set KnobProbe1.table[0,x] 1 @3", "line 1: a cell takes the current frame"},
          Case{"set KnobProbe1.table[-1,x] 1", "line 1: row \"-1\" is not a row number from 0"}}) {
        EXPECT_EQ(run(std::string(c.action) + "\n"), 1) << c.action;
        EXPECT_NE(err.find(c.error), std::string::npos) << c.action << "\n" << err;
    }
}

// A 3D view looks at the node's geometry wherever it is and however large: its wireframe fills the
// window (the grid around the origin, drawn darker, is then out of sight).
TEST_F(Runner, ThreeDimensionalViewsFrameTheNodesGeometry) {
    // The positions are far along x, far off in y and -z, and almost at the origin.
    for (const char* where : {"1000 0 0", "-20 300 -4000", "0.001 0 0"}) {
        const fs::path png = dir / "framed.png";
        ASSERT_EQ(run(std::string("select Move1\nset Move1.translate {") + where + "}\nview Move1 3d 64 48\nsnapshot " +
                      png.string() + "\n"),
                  0)
            << err;
        const cv::Mat image = synth::codecs::imread(png.string(), cv::IMREAD_GRAYSCALE);
        ASSERT_FALSE(image.empty());
        // Grey levels above 150 count as wireframe and above 20 as anything drawn. When the two
        // counts match, nothing dim was drawn, so the darker grid is out of sight.
        int wire = 0, bright = 0;
        for (int y = 0; y < image.rows; ++y)
            for (int x = 0; x < image.cols; ++x) {
                wire += image.at<unsigned char>(y, x) > 150;
                bright += image.at<unsigned char>(y, x) > 20;
            }
        // More than 150 bright pixels out of 64x48 (3072) show that the wireframe covers a good
        // part of the window.
        EXPECT_GT(wire, 150) << where;
        // Near the origin the grid can stay in view behind the geometry, so only the wire count is
        // checked there.
        if (std::string(where) != "0.001 0 0") {
            EXPECT_EQ(bright, wire) << where << ": the grid is out of sight";
        }
    }
}

TEST_F(Runner, QuestionsTakeTheAnswersInOrder) {
    const std::string asks = "press KnobProbe1.ask\npress KnobProbe1.ask\n";
    // The two questions take yes and then no. Every answer is used, so no note is printed.
    EXPECT_EQ(run(asks, {"--answer", "yes", "--answer", "no"}), 0) << err;
    EXPECT_EQ(out.find("note:"), std::string::npos);
    EXPECT_EQ(run(asks, {"--answer", "yes"}), 1);
    EXPECT_NE(err.find("line 2: unanswered question: \"Replace all keys?\""), std::string::npos) << err;
    // Three answers for two questions leave one unused. The run passes, with a note that counts
    // it.
    EXPECT_EQ(run(asks, {"--answer", "no", "--answer", "no", "--answer", "yes"}), 0);
    EXPECT_NE(out.find("note: 1 answer(s) were not asked for"), std::string::npos) << out;
}

TEST_F(Runner, CancelFiresWhenTheWalkReachesTheFrame) {
    // Without a cancel, the walk covers the script's frames 1 to 10.
    ASSERT_EQ(run("press Walk1.walk\n"), 0) << err;
    EXPECT_NE(out.find("[i] walked frames 1 to 10"), std::string::npos) << out;
    // Cancelling at frame 4 ends the walk after frame 3, yet the run goes on: the following print
    // still runs and reports frame 4.
    ASSERT_EQ(run("press Walk1.walk\nprint Camera1.focal\n", {"--cancel-at-frame", "4"}), 0) << err;
    EXPECT_NE(out.find("[i] walked frames 1 to 3"), std::string::npos) << out;
    EXPECT_NE(out.find("Camera1.focal @4 = 30.72"), std::string::npos) << out;
}

TEST_F(Runner, GeometryIsWrittenInWorldSpacePerFrame) {
    // The first export puts both frames in one file. The second writes one file per frame from the
    // #### pattern into a frames folder that the export creates.
    ASSERT_EQ(run("geometry Move1 1-2 " + (dir / "all.obj").string() + "\ngeometry Move1 1-2 " +
                  (dir / "frames" / "move.####.obj").string() + "\n"),
              0)
        << err;
    const std::string all = readFile(dir / "all.obj");
    // Move1 moves x from 0 at frame 1 to 10 at frame 2, so the cube's corner at -0.5 appears at
    // 9.5 in frame 2: vertices are written in world space.
    EXPECT_NE(all.find("o Move1_f1_0\nv -0.5 -0.5 -0.5\n"), std::string::npos) << all;
    EXPECT_NE(all.find("o Move1_f2_0\nv 9.5 -0.5 -0.5\n"), std::string::npos) << all;
    EXPECT_NE(all.find("f 13 14 15 16\n"), std::string::npos);  // frame 2's first face after frame 1's 8 points
    std::size_t faces = 0;
    // Face lines are counted after each newline: two frames of six faces.
    for (auto at = all.find("\nf "); at != std::string::npos; at = all.find("\nf ", at + 1)) ++faces;
    EXPECT_EQ(faces, 12u);  // six faces a frame
    // #### pads the frame number to four digits. Each per-frame file numbers its vertices from 1
    // again.
    const std::string second = readFile(dir / "frames" / "move.0002.obj");
    // The opposite corner, at +0.5 on every axis, is at 10.5 in x at frame 2.
    EXPECT_NE(second.find("v 10.5 0.5 0.5"), std::string::npos) << second;
    EXPECT_NE(second.find("f 5 6 7 8"), std::string::npos);
    EXPECT_TRUE(fs::exists(dir / "frames" / "move.0001.obj"));
}

// The frame pattern is the file name's: a '#' or '%' in a folder's name is part of it. Without a pattern
// in the file name, one file holds every frame's objects, in the folder named as it is.
TEST_F(Runner, GeometryTakesTheFramePatternFromTheFileNameOnly) {
    const struct {
        const char* path;
        std::vector<const char*> files;  // what the export makes, each holding the frames after ':'
    } cases[] = {
        {"take#2/out.obj", {"take#2/out.obj:12"}},
        {"take%d/out.obj", {"take%d/out.obj:12"}},
        {"take#2 %d/out.%02d.obj", {"take#2 %d/out.01.obj:1", "take#2 %d/out.02.obj:2"}},
        {"take%d/out.#.obj", {"take%d/out.1.obj:1", "take%d/out.2.obj:2"}},
    };
    for (const auto& c : cases) {
        // The path is quoted because one case contains a space.
        ASSERT_EQ(run("geometry Move1 1-2 \"" + (dir / c.path).string() + "\"\n"), 0) << c.path << ": " << err;
        std::vector<std::string> made;
        // Every .obj under the test folder is collected and sorted as a relative path, to compare
        // with the expected list.
        for (const auto& entry : fs::recursive_directory_iterator(dir))
            if (entry.path().extension() == ".obj") made.push_back(fs::relative(entry.path(), dir).string());
        std::sort(made.begin(), made.end());
        std::vector<std::string> wanted;
        for (const char* file : c.files) {
            const std::string spec(file);
            // Each spec is split at ':' into the file's name and the frames it must hold.
            const std::string name = spec.substr(0, spec.find(':')), frames = spec.substr(spec.find(':') + 1);
            wanted.push_back(name);
            const std::string text = readFile(dir / name);
            // For frames 1 and 2, the file holds that frame's object exactly when the frame is
            // listed after the colon.
            for (const char f : std::string("12"))
                EXPECT_EQ(text.find(std::string("o Move1_f") + f + "_0\n") != std::string::npos,
                          frames.find(f) != std::string::npos)
                    << c.path << ": " << name << " holds frame " << f << "?\n"
                    << text;
        }
        EXPECT_EQ(made, wanted) << c.path;
        // Removing the subfolders before the next case leaves only shot.zps and do.txt, so the
        // next scan sees only the next case's files.
        for (const auto& entry : fs::directory_iterator(dir))
            if (entry.is_directory()) fs::remove_all(entry.path());
    }
}

// Writing the geometry of many frames shows how far it got between frames, and ends at 100 %.
TEST_F(Runner, GeometryOfAFrameRangeShowsItsProgress) {
    ASSERT_EQ(run("geometry Move1 1-4 " + (dir / "all.obj").string() + "\n"), 0) << err;
    // A multi-frame export prints a progress title and ends with the 100% line.
    EXPECT_NE(out.find("[progress] Writing the geometry of Move1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[progress] Writing the geometry of Move1 (100%)\n"), std::string::npos) << out;
    // A single frame prints no progress at all.
    ASSERT_EQ(run("geometry Move1 2 " + (dir / "one.obj").string() + "\n"), 0) << err;
    EXPECT_EQ(out.find("[progress]"), std::string::npos) << out;  // one frame: nothing to show
    // Written as it was made, and nothing left beside it.
    EXPECT_EQ(readFile(dir / "all.obj").find("o Move1_f4_0\nv "), readFile(dir / "all.obj").rfind("o Move1_f"));
    // No temporary .obj remains beside the two exports.
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name.find(".obj") == std::string::npos || name == "all.obj" || name == "one.obj") << name;
    }
}

// One file for every frame takes each frame's objects as they are made, not all of them at the end:
// a pipe has read the frames before a failing one. A regular file shows only once complete: the
// failure leaves the file that was there before as it was, and nothing beside it.
TEST_F(Runner, GeometryOfManyFramesGoesOutFrameByFrame) {
    // The probe's geometry fails from frame 3 on, so a 1-5 export fails after writing two frames.
    writeFile(dir / "shot.zps", "#! zp_host script 1\nFailingGeoProbe {\n name Fail1\n fail_from 3\n}\n");
    const fs::path pipe = dir / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // The read end is opened first, without blocking, so the run finds a reader when it opens the
    // pipe for writing. The pipe's buffer holds the two frames until they are read after the run.
    const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(run("geometry Fail1 1-5 " + pipe.string() + "\n"), 1);
    std::string piped;
    char buffer[4096];
    // The read returns 0 or -1 once the pipe is empty, which ends the loop.
    for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;) piped.append(buffer, std::size_t(n));
    ::close(reader);
    EXPECT_NE(err.find("no geometry at frame 3 (at frame 3)"), std::string::npos) << err;
    EXPECT_NE(piped.find("o Fail1_f1_0\nv 1 0 0\n"), std::string::npos) << piped;
    EXPECT_NE(piped.find("o Fail1_f2_0\nv 2 0 0\n"), std::string::npos) << piped;
    EXPECT_EQ(piped.find("Fail1_f3"), std::string::npos) << piped;

    writeFile(dir / "all.obj", "before\n");
    EXPECT_EQ(run("geometry Fail1 1-5 " + (dir / "all.obj").string() + "\n"), 1);
    // The test expects the regular file to keep its earlier text after the failed export.
    EXPECT_EQ(readFile(dir / "all.obj"), "before\n");
    // Four entries in the folder means no temporary file was left beside the target.
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(dir), fs::directory_iterator()).size(), 4u)
        << "the script, the actions, the pipe and the file";
}

// Where an export lands and with which permissions: a symbolic link is written through to the file
// it names, a replaced file keeps its mode, a new one gets what the umask gives, a pipe is written
// straight; other hard links of a replaced file keep the previous text. Nothing is left beside.
TEST_F(Runner, GeometryExportWritesThroughLinksAndKeepsTheFilesMode) {
    // A mask of 022 makes a new file 0644. The previous mask is restored at the end.
    const mode_t umask = ::umask(022);
    struct Case {
        const char* name;
        const char* before;  // the file's text before, null for none
        mode_t mode;         // its mode before; the one expected after
        bool symlink;        // out.obj is a link to private/target.obj
        bool hardLink;       // out.obj has a second name, other.obj
        bool pipe;           // out.obj is a named pipe
    };
    const Case cases[] = {
        {"no file", nullptr, 0644, false, false, false},
        {"existing file", "before\n", 0640, false, false, false},
        {"private file", "before\n", 0600, false, false, false},
        {"symbolic link to a private file", "before\n", 0600, true, false, false},
        {"symbolic link to no file", nullptr, 0644, true, false, false},
        {"file with a second name", "before\n", 0644, false, true, false},
        {"named pipe", nullptr, 0, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path work = dir / "export";
        // Each case starts from an empty folder with a private subfolder.
        fs::remove_all(work);
        fs::create_directories(work / "private");
        const fs::path out = work / "out.obj";
        const fs::path written = c.symlink ? work / "private" / "target.obj" : out;
        // The link's target is relative, so it resolves from out.obj's own folder.
        if (c.symlink) fs::create_symlink("private/target.obj", out);
        if (c.before) {
            writeFile(written, c.before);
            fs::permissions(written, static_cast<fs::perms>(c.mode));
        }
        // The hard link is made after the text and mode are set, so both names share them until
        // the export.
        if (c.hardLink) fs::create_hard_link(out, work / "other.obj");
        int reader = -1;
        if (c.pipe) {
            ASSERT_EQ(::mkfifo(out.c_str(), 0600), 0);
            // As in the pipe test, the reader is opened before the run so the export has someone
            // to write to.
            reader = ::open(out.c_str(), O_RDONLY | O_NONBLOCK);
            ASSERT_GE(reader, 0);
        }
        ASSERT_EQ(run("geometry Move1 1-2 " + out.string() + "\n"), 0) << err;
        std::string text;
        if (c.pipe) {
            char buffer[4096];
            for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;) text.append(buffer, std::size_t(n));
            ::close(reader);
            EXPECT_TRUE(fs::is_fifo(out));
        } else {
            // Reads the file the link leads to, or out.obj itself when there is no link.
            text = readFile(written);
            // The mode is unchanged when a file was there before; a new file gets 0644 from the
            // umask.
            EXPECT_EQ(static_cast<mode_t>(fs::status(written).permissions()), c.mode);
        }
        EXPECT_NE(text.find("o Move1_f2_0\nv 9.5 -0.5 -0.5\n"), std::string::npos) << text;
        EXPECT_EQ(fs::is_symlink(out), c.symlink);
        if (c.hardLink) {
            // other.obj still holds the earlier text, so the export gave out.obj new contents
            // without writing into the file the two names shared.
            EXPECT_EQ(readFile(work / "other.obj"), c.before);
        }
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(work)) names.push_back(entry.path().filename());
        // The work folder always holds the private folder and out.obj. A symbolic link adds
        // target.obj inside private, and a hard link adds other.obj. Any file left over would
        // raise the count.
        const std::size_t expected = 2 + (c.symlink ? 1 : 0) + (c.hardLink ? 1 : 0);  // the folder and out.obj
        EXPECT_EQ(names.size(), expected) << ::testing::PrintToString(names);
    }
    ::umask(umask);
}

// A drag in the viewer moves the pin, a key counts, both undo and redo; the snapshot shows the
// viewed node's image under what the selected probe draws.
TEST_F(Runner, ReplaysViewerGesturesAndWritesSnapshots) {
    // The snapshot's shots folder does not exist yet.
    const fs::path png = dir / "shots" / "frame1.png";
    ASSERT_EQ(run("view Constant1 2d 640 480\n"
                  "snapshot " +
                      png.string() +
                      "\n"
                      "push 101 51\n"
                      "drag 150 60\n"
                      "release 160 70.5\n"
                      "print DragProbe1.pin\n"
                      "key v\n"
                      "key x\n"
                      "push 300 200\n"
                      "drag 310 210\n"
                      "print DragProbe1.v_presses\n"
                      "undo\n"
                      "undo\n"
                      "print DragProbe1.pin\n"
                      "redo\n",
                  {"--save", (dir / "result.zps").string()}),
              0)
        << out << err;
    // The pin ends where the release was. The print of action 6 is followed directly by the echo
    // of action 7.
    EXPECT_NE(out.find("DragProbe1.pin @1 = 160 70.5\n[7] key v"), std::string::npos) << out;
    // v is counted and x is not.
    EXPECT_NE(out.find("DragProbe1.v_presses @1 = 1\n"), std::string::npos) << out;
    // After the two undos, the pin is back at 100 50.
    EXPECT_NE(out.find("DragProbe1.pin @1 = 100 50\n"), std::string::npos) << out;
    const auto nodes = savedKnobs(readFile(dir / "result.zps"));
    // The redo brings the drag back, so the save holds 160 70.5; v_presses is not written.
    EXPECT_EQ(nodes.at("DragProbe1").at("pin"), "160 70.5");
    EXPECT_EQ(nodes.at("DragProbe1").count("v_presses"), 0u);

    // The root format fills the window twice over: image (60, 60) is window (120, 120), y up.
    const cv::Mat image = synth::codecs::imread(png.string(), cv::IMREAD_COLOR);
    ASSERT_EQ(image.cols, 640);
    ASSERT_EQ(image.rows, 480);
    // Image (60,60) lies inside the probe's triangle and is window (120,120). The row is flipped
    // because image rows run downward while the window's y runs up. OpenCV orders colours blue,
    // green, red.
    EXPECT_EQ(image.at<cv::Vec3b>(480 - 1 - 120, 120), cv::Vec3b(0, 255, 0));  // the probe's triangle
    // Window (500,400) is image (250,200), outside the triangle, where the red constant shows.
    EXPECT_EQ(image.at<cv::Vec3b>(480 - 1 - 400, 500), cv::Vec3b(0, 0, 255));  // the red constant
}

TEST_F(Runner, BrokenDrawingFailsTheActionThatDrew) {
    ASSERT_EQ(run("view Constant1 3d 64 48\nset ViewerProbe1.broken 1\nprint ViewerProbe1.broken\n",
                  {"--report", (dir / "r.json").string()}),
              1);
    EXPECT_NE(err.find("line 2: drawing left the OpenGL state broken: "), std::string::npos) << err;
    // The report lists the issue under gl_issues.
    EXPECT_NE(readFile(dir / "r.json").find("\"gl_issues\": [\n  {\"text\": "), std::string::npos);
}

// The report is JSON that Python reads, with the printed values, the log and the failing action.
TEST_F(Runner, ReportParsesAsJson) {
    const fs::path report = dir / "report.json";
    EXPECT_EQ(run("set KnobProbe1.dbl 0.5 @1\nset KnobProbe1.dbl 1.5 @3\nprint KnobProbe1.dbl 1-3\n"
                  "print KnobProbe1.str\npress KnobProbe1.progress\npress KnobProbe1.throw\n",
                  {"--report", report.string()}),
              1);
    const fs::path check = dir / "check.py";
    // The Python script checks six actions with their lines and the last action's error. It checks
    // three printed values, with frame 2 interpolated to 1.0 between the keys at 1 and 3, and a
    // text value with no numbers. It also checks the exception in the log, one progress line, one
    // error and no unused answers.
    writeFile(check,
              "import json, sys\n"
              "r = json.load(open(sys.argv[1]))\n"
              "assert r['ok'] is False, r\n"
              "assert [a['line'] for a in r['actions']] == [1, 2, 3, 4, 5, 6], r['actions']\n"
              "assert r['actions'][-1]['error'] == 'uncaught exception: std::runtime_error: probe failure'\n"
              "p = r['prints'][0]\n"
              "assert p['knob'] == 'KnobProbe1.dbl' and p['line'] == 3, p\n"
              "assert [v['numbers'] for v in p['values']] == [[0.5], [1.0], [1.5]], p\n"
              "assert [v['frame'] for v in p['values']] == [1, 2, 3], p\n"
              "assert r['prints'][1]['values'][0]['text'] == 'hello'\n"
              "assert r['prints'][1]['values'][0]['numbers'] == []\n"
              "assert {'kind': 'X', 'node': 'KnobProbe1', 'text': 'std::runtime_error: probe failure'} in r['log']\n"
              "assert r['progress'] == ['Tracking frame 40. 39/40 completed'], r['progress']\n"
              "assert r['errors'] == ['line 6: uncaught exception: std::runtime_error: probe failure'], r['errors']\n"
              "assert r['unused_answers'] == 0\n");
    const std::string command = std::string(PYTHON_EXECUTABLE) + " " + check.string() + " " + report.string();
    // Runs the Python named at build time; exit status 0 means every assert held.
    EXPECT_EQ(std::system(command.c_str()), 0) << readFile(report);
}

// A value that is not a finite number fails the run naming its line and knob, and nothing is saved.
TEST_F(Runner, NonFiniteScriptValuesFailTheRunAndSaveNothing) {
    // The values are a NaN, a number too large for a double, and an infinite key inside a curve.
    for (const char* value : {"nan", "1e400", "{0 {curve x1 0 x5 inf} 0}"}) {
        writeFile(dir / "shot.zps", std::string("#! zp_host script 1\nCamera {\n name Camera1\n focal 30\n") +
                                        (value[0] == '{' ? " translate " : " focal ") + value + "\n}\n");
        EXPECT_EQ(run("frame 2\n", {"--save", (dir / "out.zps").string(), "--report", (dir / "r.json").string()}), 1)
            << value;
        EXPECT_NE(err.find("line 5: knob " + std::string(value[0] == '{' ? "translate" : "focal") +
                           " of Camera1 is not a finite number"),
                  std::string::npos)
            << err;
        // A load failure saves nothing, and the report is still written, as not ok.
        EXPECT_FALSE(fs::exists(dir / "out.zps")) << value;
        EXPECT_NE(readFile(dir / "r.json").find("\"ok\": false"), std::string::npos) << readFile(dir / "r.json");
    }
}

// A frame of a sequence that cannot be read: the node's error in the log once, one closing line, and
// nothing from the image library.
TEST_F(Runner, AMissingFrameIsSaidOnceWithOneClosingLine) {
    // A 4x2 PFM header followed by 4*2*3 zero floats. Frames 1 and 2 exist; frame 3 does not.
    std::string pfm = "PF\n4 2\n-1.0\n";
    pfm.append(4 * 2 * 3 * sizeof(float), '\0');
    for (const char* name : {"plate.0001.pfm", "plate.0002.pfm"}) writeFile(dir / name, pfm);
    writeFile(dir / "shot.zps",
              "#! zp_host script 1\nRoot {\n format {4 2 0 0 4 2 1}\n first_frame 1\n last_frame 3\n}\n"
              "ReadImages {\n name ReadImages1\n file " +
                  (dir / "plate.####.pfm").string() + "\n first 1\n last 3\n}\n");
    const std::string cause =
        "node ReadImages1 is in error: cannot read \"" + (dir / "plate.0003.pfm").string() + "\": it does not exist";
    struct Case {
        const char* actions;
        const char* line;
    };
    for (const Case& c : {Case{"frame 3\nview ReadImages1 2d 64 48\n", "line 2: "},
                          Case{"view ReadImages1 2d 64 48\nframe 2\nframe 3\n", "line 3: "}}) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(run(c.actions), 1) << c.actions;
        // Nothing reaches the process's own standard error, so no image-library message slips past
        // the runner.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.actions;
        // err holds exactly one line: the program name, the action's line and the node's error.
        EXPECT_EQ(err, "zp_host: " + std::string(c.line) + cause + "\n") << c.actions;
        // The missing file is named exactly once in the output.
        std::size_t said = 0;
        for (auto at = out.find("plate.0003.pfm"); at != std::string::npos; at = out.find("plate.0003.pfm", at + 1))
            ++said;
        EXPECT_EQ(said, 1u) << c.actions << "\n" << out;
        EXPECT_EQ(out.find("error:"), std::string::npos) << c.actions << "\n" << out;
    }
}

// Without actions, a run that loaded its script says what it loaded, lest it pass for one that did
// nothing at all.
TEST_F(Runner, WithoutActionsTheRunSaysWhatItLoaded) {
    std::ostringstream o, e;
    EXPECT_EQ(zpHostMain({"run", (dir / "shot.zps").string(), "--plugin", HOST_PROBE_MODULE}, o, e), 0);
    // Eight nodes: the script's ten blocks, less Root and Session.
    EXPECT_EQ(o.str(), "loaded " + (dir / "shot.zps").string() +
                           ": 8 nodes, frames 1-10; no actions given (--do ACTIONS plays them)\n");
    EXPECT_EQ(e.str(), "");
}

// Without any plug-in module a plug-in's node says why; a module with no node class is named.
TEST_F(Runner, AMissingPluginIsNamedAsTheCause) {
    // The variable is unset for this test and set back afterwards when it had a value.
    const char* pathBefore = std::getenv("ZP_PLUGIN_PATH");
    const std::string saved = pathBefore ? pathBefore : "";
    ::unsetenv("ZP_PLUGIN_PATH");
    // A class of the plug-in, which this process never loads.
    writeFile(dir / "shot.zps", "#! zp_host script 1\nArmaload {\n name Armaload1\n}\n");
    std::ostringstream o, e;
    // With no module loaded at all, the unknown class is reported together with how to load one.
    EXPECT_EQ(zpHostMain({"run", (dir / "shot.zps").string()}, o, e), 1);
    EXPECT_NE(e.str().find("unknown node class Armaload (no plug-in module was loaded: give one with --plugin PATH, "
                           "or name modules or their folders in ZP_PLUGIN_PATH)"),
              std::string::npos)
        << e.str();

    std::ostringstream o2, e2;
    // With a module that registers no class, that module is named on standard output, and the
    // error no longer claims that no module was loaded.
    EXPECT_EQ(zpHostMain({"run", (dir / "shot.zps").string(), "--plugin", HOST_EMPTY_MODULE}, o2, e2), 1);
    EXPECT_NE(o2.str().find(std::string("plug-in ") + HOST_EMPTY_MODULE + " registers no node class"),
              std::string::npos)
        << o2.str();
    EXPECT_NE(e2.str().find("unknown node class Armaload"), std::string::npos) << e2.str();
    EXPECT_EQ(e2.str().find("no plug-in module was loaded"), std::string::npos) << e2.str();
    if (pathBefore) ::setenv("ZP_PLUGIN_PATH", saved.c_str(), 1);
}

TEST_F(Runner, BadScriptsAndModulesFailBeforeAnyAction) {
    writeFile(dir / "shot.zps", "#! zp_host script 1\nNoSuchClass {\n name X1\n}\n");
    EXPECT_EQ(run("save " + (dir / "late.zps").string() + "\n"), 1);
    EXPECT_NE(err.find("unknown node class NoSuchClass"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(dir / "late.zps"));

    writeFile(dir / "shot.zps", SCRIPT);
    // A --plugin path that does not exist fails the run before any action.
    EXPECT_EQ(run("frame 2\n", {"--plugin", (dir / "missing.so").string()}), 1);
    EXPECT_NE(err.find("cannot load plug-in"), std::string::npos) << err;

    std::ostringstream o, e;
    // A script path that does not exist fails with "cannot read".
    EXPECT_EQ(zpHostMain({"run", (dir / "absent.zps").string(), "--plugin", HOST_PROBE_MODULE}, o, e), 1);
    EXPECT_NE(e.str().find("cannot read"), std::string::npos) << e.str();
}

}  // namespace
