// What a user reads when a run goes wrong, as a user meets it: a command line, a script and actions,
// the exit status and the words that name the cause, once and in the user's terms.

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "hostsim/runner/demo_session.h"
#include "hostsim/runner/report_json.h"
#include "hostsim/runner/run_command.h"
#include "kit/runtime.h"

namespace fs = std::filesystem;
using namespace hostsim::runner;

namespace {

void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every "$D" of the text made the test's folder.
std::string inFolder(std::string text, const fs::path& dir) {
    for (auto at = text.find("$D"); at != std::string::npos; at = text.find("$D", at))
        text.replace(at, 2, dir.string());
    return text;
}

// ZP_PLUGIN_PATH as a case gives it (unset when null), and as it was afterwards.
class PluginPathVariable {
public:
    explicit PluginPathVariable(const std::optional<std::string>& value) {
        if (const char* was = std::getenv("ZP_PLUGIN_PATH")) m_was = was;
        if (value)
            ::setenv("ZP_PLUGIN_PATH", value->c_str(), 1);
        else
            ::unsetenv("ZP_PLUGIN_PATH");
    }
    ~PluginPathVariable() {
        if (m_was)
            ::setenv("ZP_PLUGIN_PATH", m_was->c_str(), 1);
        else
            ::unsetenv("ZP_PLUGIN_PATH");
    }

private:
    std::optional<std::string> m_was;
};

const char* const SCRIPT = R"(#! zp_host script 1
Root {
 format {4 2 0 0 4 2 1}
 first_frame 1
 last_frame 5
 frame 1
}
Camera {
 name Camera1
 focal 30
}
Cube {
 name Cube1
}
ReadImages {
 name Plate
 file $D/plate.####.pfm
 first 1
 last 4
}
ReadOBJ {
 name Model
 file $D/missing.obj
}
)";

class UserMessages : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("zp_user_messages_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir / "empty");
        writeFile(dir / "empty" / "notes.txt", "not a module");
        writeFile(dir / "shot.zps", inFolder(SCRIPT, dir));
        // Frame 1 reads, 2 is damaged, 3 is missing, 4 is a folder.
        std::string pfm = "PF\n4 2\n-1.0\n";
        pfm.append(4 * 2 * 3 * sizeof(float), '\0');
        writeFile(dir / "plate.0001.pfm", pfm);
        writeFile(dir / "plate.0002.pfm", "PF\nnot an image");
        fs::create_directories(dir / "plate.0004.pfm");
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path dir;
};

// A case: the words after zp_host ("$D" the test's folder, "$PROBE" the probe module), the actions of
// $D/do.txt, ZP_PLUGIN_PATH, and what the user sees.
struct Case {
    std::vector<std::string> args;
    const char* actions;
    std::optional<std::string> pluginPath;
    int status;
    std::string said;                         // in what the run printed, out or err
    std::string notSaid = "";                 // nowhere
    std::string existing = "", missing = "";  // files after the run
};

TEST_F(UserMessages, EachCauseIsNamedOnceWithItsExitStatus) {
    const std::vector<std::string> run = {"run", "$D/shot.zps", "--do", "$D/do.txt", "--plugin", "$PROBE"};
    const auto with = [&run](std::vector<std::string> more) {
        std::vector<std::string> args = run;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    const std::vector<Case> cases = {
        // Plug-in modules given that load nothing are a bad command line.
        {with({"--plugin", ""}), "", std::nullopt, 2,
         "zp_host: --plugin needs a module file or a folder of modules, not an empty path\n"},
        {with({"--plugin", "$D/empty"}), "", std::nullopt, 2,
         "zp_host: --plugin \"$D/empty\" is a folder without plug-in modules (no *.so file in it)\n",
         "no plug-in module was loaded"},
        {run, "", "$D/empty", 2,
         "zp_host: ZP_PLUGIN_PATH \"$D/empty\" is a folder without plug-in modules (no *.so file in it)\n"},
        {{"demo", "track-cube", "--plugin", "$D/empty"},
         "",
         std::nullopt,
         2,
         "zp_host: --plugin \"$D/empty\" is a folder without plug-in modules",
         "[1/"},
        // A bare name from the environment is not looked for here.
        {run, "", "libzp_no_such_module.so", 1,
         "cannot load plug-in libzp_no_such_module.so: ", "no plug-in module was loaded"},
        {run, "", "libzp_no_such_module.so", 1,
         "(a bare name goes to the dynamic loader's search of its library path, not to the current folder: write "
         "./libzp_no_such_module.so for a module there)"},
        // A frame of a sequence that cannot be read says which way it cannot.
        {run, "frame 3\nview Plate 2d 64 48\n", std::nullopt, 1,
         "zp_host: line 2: node Plate is in error: cannot read \"$D/plate.0003.pfm\": it does not exist\n",
         "missing, damaged"},
        {run, "frame 2\nview Plate 2d 64 48\n", std::nullopt, 1,
         "cannot read \"$D/plate.0002.pfm\": it does not decode as an image of its kind (damaged or of an unknown "
         "layout)\n"},
        {run, "frame 4\nview Plate 2d 64 48\n", std::nullopt, 1,
         "cannot read \"$D/plate.0004.pfm\": it is a folder, not a file\n"},
        {run, "geometry Model 1 $D/model.obj\n", std::nullopt, 1,
         "node Model is in error: cannot read \"$D/missing.obj\": it does not exist", "cannot be opened", "",
         "$D/model.obj"},
        // A node whose class refuses to make it: the class's words once, with the line, no type.
        {{"run", "$D/unmade.zps", "--plugin", "$PROBE"},
         "",
         std::nullopt,
         1,
         "zp_host: $D/unmade.zps: line 5: node B (ThrowingProbe) could not be made: factory refused\n",
         "runtime_error"},
        // --cancel-at-frame stops the frame loops of the runner too, before the frame.
        {with({"--cancel-at-frame", "3"}), "print Camera1.focal 1-5\n", std::nullopt, 0,
         "    Camera1.focal @2 = 30\n    cancelled at frame 3\n", "@3 ="},
        {with({"--cancel-at-frame", "3"}), "geometry Cube1 1-5 $D/cube.####.obj\n", std::nullopt, 0,
         "    cancelled at frame 3\n", "", "$D/cube.0002.obj", "$D/cube.0003.obj"},
        {with({"--cancel-at-frame", "3"}), "geometry Cube1 1-5 $D/cube.obj\n", std::nullopt, 0,
         "    cancelled at frame 3: \"$D/cube.obj\" is not written\n", "", "", "$D/cube.obj"},
        // The current frame alone is no frame loop.
        {with({"--cancel-at-frame", "1"}), "print Camera1.focal\n", std::nullopt, 0, "    Camera1.focal @1 = 30\n",
         "cancelled"},
        // A script and actions saved by an editor with a byte order mark or CRLF line ends.
        {{"run", "$D/bom.zps", "--do", "$D/do.txt", "--plugin", "$PROBE"},
         "\xEF\xBB\xBFprint Camera1.focal\n",
         std::nullopt,
         0,
         "    Camera1.focal @1 = 30\n"},
        {{"run", "$D/crlf.zps", "--do", "$D/do.txt", "--plugin", "$PROBE"},
         "frame 2\r\nprint Camera1.focal\r\n",
         std::nullopt,
         0,
         "    Camera1.focal @2 = 30\n"},
        // A file that cannot be read, with the system's reason.
        {{"run", "$D/none.zps", "--plugin", "$PROBE"},
         "",
         std::nullopt,
         1,
         "zp_host: $D/none.zps: cannot read \"$D/none.zps\": No such file or directory\n"},
        {{"run", "$D/shot.zps", "--do", "$D/shot.zps/do.txt", "--plugin", "$PROBE"},
         "",
         std::nullopt,
         1,
         "zp_host: $D/shot.zps/do.txt: cannot read \"$D/shot.zps/do.txt\": Not a directory\n"},
    };
    writeFile(dir / "unmade.zps", "#! zp_host script 1\nKnobProbe {\n name A\n}\nThrowingProbe {\n name B\n}\n");
    const std::string script = inFolder(SCRIPT, dir);
    writeFile(dir / "bom.zps", "\xEF\xBB\xBF" + script);
    std::string crlf;
    for (char c : script) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    writeFile(dir / "crlf.zps", crlf);
    for (const Case& c : cases) {
        std::vector<std::string> args;
        for (const std::string& a : c.args) args.push_back(a == "$PROBE" ? HOST_PROBE_MODULE : inFolder(a, dir));
        writeFile(dir / "do.txt", inFolder(c.actions, dir));
        const std::string what = ::testing::PrintToString(c.args) + " " + c.actions;
        std::ostringstream out, err;
        int status;
        {
            const PluginPathVariable path(c.pluginPath ? std::optional<std::string>(inFolder(*c.pluginPath, dir))
                                                       : std::nullopt);
            ::testing::internal::CaptureStderr();
            status = zpHostMain(args, out, err);
            // Nothing but the run's own words: no library speaks past it.
            EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << what;
        }
        const std::string all = out.str() + err.str();
        EXPECT_EQ(status, c.status) << what << "\n" << all;
        EXPECT_NE(all.find(inFolder(c.said, dir)), std::string::npos) << what << "\n" << all;
        if (!c.notSaid.empty()) {
            EXPECT_EQ(all.find(inFolder(c.notSaid, dir)), std::string::npos) << what << "\n" << all;
        }
        if (!c.existing.empty()) {
            EXPECT_TRUE(fs::exists(inFolder(c.existing, dir))) << what;
        }
        if (!c.missing.empty()) {
            EXPECT_FALSE(fs::exists(inFolder(c.missing, dir))) << what;
        }
    }
}

// An output that raises Ctrl-C once it has been given so many lines: the interrupt comes at a known
// point of the run, whatever the machine's speed.
class InterruptingOutput : public std::stringbuf {
public:
    explicit InterruptingOutput(int lines) : m_lines(lines) {}

protected:
    int sync() override {
        check();
        return std::stringbuf::sync();
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        const std::streamsize put = std::stringbuf::xsputn(s, n);
        check();
        return put;
    }
    int_type overflow(int_type c) override {
        const int_type put = std::stringbuf::overflow(c);
        check();
        return put;
    }

private:
    void check() {
        const std::string text = str();
        int lines = 0;
        for (std::size_t at = text.find(" = "); at != std::string::npos; at = text.find(" = ", at + 1)) ++lines;
        if (!m_raised && lines >= m_lines) {
            m_raised = true;
            std::raise(SIGINT);
        }
    }
    int m_lines;
    bool m_raised = false;
};

// Ctrl-C during a long print: the values printed before it are in the report as on the screen, and
// the report says the run was interrupted, in the action it stopped.
TEST_F(UserMessages, AnInterruptedPrintKeepsItsValuesInTheReport) {
    writeFile(dir / "do.txt", "print Camera1.focal 1-100000\n");
    InterruptingOutput buffer(3);
    std::ostream out(&buffer);
    std::ostringstream err;
    const int status = zpHostMain({"run", (dir / "shot.zps").string(), "--do", (dir / "do.txt").string(), "--plugin",
                                   HOST_PROBE_MODULE, "--report", (dir / "report.json").string()},
                                  out, err);
    DD::Image::kit::clearInterrupt();
    EXPECT_EQ(status, 130) << err.str();
    EXPECT_EQ(err.str(), "zp_host: interrupted by SIGINT\n");
    const std::string report = readFile(dir / "report.json");
    EXPECT_NE(report.find("\"errors\": [\n  \"interrupted by SIGINT\"\n ]"), std::string::npos) << report;
    EXPECT_NE(report.find("\"actions\": [\n  {\"line\": 1, \"text\": \"print Camera1.focal 1-100000\", \"ok\": false, "
                          "\"error\": \"interrupted by SIGINT\"}\n ]"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("\"prints\": [\n  {\"line\": 1, \"knob\": \"Camera1.focal\", \"values\": [{\"frame\": 1, "
                          "\"text\": \"30\", \"numbers\": [30]}, {\"frame\": 2, \"text\": \"30\", \"numbers\": [30]}, "
                          "{\"frame\": 3, \"text\": \"30\", \"numbers\": [30]}]}\n ]"),
              std::string::npos)
        << report;
}

// A text of megabytes, or nested thousands of braces deep, malformed or refused by its knob, in an action
// line or a script, is shown by its start and length: on the screen, in the error and in the report. A
// print shows the whole text on the screen only.
TEST_F(UserMessages, ALongTextIsShownByItsStart) {
    const std::string value(2 << 20, '7');
    const std::string text(4000, '7');  // long enough to be shown by its start, short enough to be quick
    const std::string sevens(100, '7');
    const std::string braces(100, '{');
    // 20,000 deep: one level goes to the word, one more to the value's channel.
    const std::string deep = std::string(20000, '{') + "1" + std::string(20000, '}');
    struct LongText {
        std::string nodes;  // blocks added to the script
        std::string actions;
        int status;
        std::string said;        // in the report, and in the error of a run that fails
        std::string whole = "";  // in the output, whole
    };
    const LongText cases[] = {
        {"", "frame " + value + "x\n", 1,
         "line 1: frame \"" + sevens + " ... [2097153 bytes]\" is not a number (expected \"frame F\")"},
        {"", "set Camera1.focal " + value + "x\n", 1,
         "line 1: knob Camera1.focal did not take \"" + sevens + " ... [2097153 bytes]\": \"" + sevens +
             " ... [2097153 bytes]\" is not a number"},
        {"", "set Camera1.focal " + deep + "\n", 1,
         "line 1: knob Camera1.focal did not take \"" + braces + " ... [39999 bytes]\": \"" + braces +
             " ... [39997 bytes]\" is not a number"},
        {"Camera {\n name Camera2\n focal " + text + "\n}\n", "", 1,
         "line 27: knob focal of Camera2 is not a finite number: " + sevens + " ... [4000 bytes]"},
        {"Camera {\n name Camera2\n focal " + deep + "\n}\n", "", 1,
         "line 27: knob focal of Camera2 does not take \"" + braces + " ... [39999 bytes]\": \"" + braces +
             " ... [39997 bytes]\" is not a number"},
        {"Camera {\n name Camera2\n focal Camera2.f" + text + "\n}\n", "", 1,
         "line 27: knob focal of Camera2 links to Camera2.f" + std::string(91, '7') +
             " ... [4009 bytes]: node "
             "Camera2 has no knob \"f" +
             std::string(99, '7') + " ... [4001 bytes]\""},
        {"Camera {\n name Camera2\n f" + text + " 1\n}\n", "print Camera2.focal\n", 0,
         "line 27: no knob \"f" + std::string(99, '7') + " ... [4001 bytes]\" on Camera, its value is ignored"},
        {"KnobProbe {\n name P\n str \"" + text + "\"\n}\n", "print P.str\n", 0, sevens + " ... [4000 bytes]",
         "    P.str @1 = " + text + "\n"},
    };
    const std::string script = inFolder(SCRIPT, dir);
    for (const LongText& c : cases) {
        writeFile(dir / "long.zps", script + c.nodes);
        writeFile(dir / "do.txt", c.actions);
        std::vector<std::string> args = {"run",      (dir / "long.zps").string(),   "--plugin", HOST_PROBE_MODULE,
                                         "--report", (dir / "report.json").string()};
        if (!c.actions.empty()) args.insert(args.end(), {"--do", (dir / "do.txt").string()});
        std::ostringstream out, err;
        const std::string what = c.nodes.substr(0, 200) + c.actions.substr(0, 200);
        EXPECT_EQ(zpHostMain(args, out, err), c.status) << what << err.str().substr(0, 1000);
        const std::string report = readFile(dir / "report.json");
        const std::string inJson = jsonString(c.said);
        EXPECT_NE(report.find(inJson.substr(1, inJson.size() - 2)), std::string::npos) << what << report;
        EXPECT_LT(err.str().size(), 1000u) << what;
        EXPECT_LT(report.size(), 4000u) << what;
        if (c.status != 0) {
            EXPECT_NE(err.str().find(c.said + "\n"), std::string::npos) << what << err.str().substr(0, 1000);
        }
        EXPECT_LT(out.str().size(), 4000 + c.whole.size()) << what;
        EXPECT_NE(out.str().find(c.whole), std::string::npos) << what;
    }
}

// A value nested 200,000 braces deep (400 KB), in a script, an action or a text knob, is read in one pass
// over it, as a shallow one is: it fails with its line and its knob in the usual words, or a text knob
// takes it.
TEST_F(UserMessages, ADeeplyNestedValueIsReadAsAShallowOneIs) {
    constexpr std::size_t DEPTH = 200000;
    const auto nested = [](const std::string& core, std::size_t close) {
        return std::string(DEPTH, '{') + core + std::string(close, '}');
    };
    const std::string braces(100, '{');
    struct Deep {
        std::string knob;  // the knob line of a node P, or empty
        std::string actions;
        int status;
        std::string said;
    };
    const Deep cases[] = {
        {" dbl " + nested("1", DEPTH), "", 1,
         "line 4: knob dbl of P does not take \"" + braces + " ... [399999 bytes]\": \"" + braces +
             " ... [399997 bytes]\" is not a number"},
        {" dbl " + nested("nan", DEPTH), "", 1,
         "line 4: knob dbl of P is not a finite number: " + braces + " ... [400001 bytes]"},
        {" dbl " + nested("1", DEPTH - 1), "", 1, "line 2: unbalanced braces"},
        {" file " + nested("a b", DEPTH), "print P.file\n", 0, "P.file @1 = " + nested("a b", DEPTH).substr(1, 400001)},
        {"", "set P.dbl " + nested("1", DEPTH) + "\n", 1,
         "line 1: knob P.dbl did not take \"" + braces + " ... [399999 bytes]\": \"" + braces +
             " ... [399997 bytes]\" is not a number"},
        {"", "set P.dbl " + nested("inf", DEPTH) + "\n", 1,
         "line 1: the value \"" + braces + " ... [400001 bytes]\" of P.dbl is not a finite number"},
        {"", "set P.dbl " + nested("1", DEPTH - 1) + "\n", 1, "line 1: unbalanced quotes or braces"},
    };
    for (const Deep& c : cases) {
        writeFile(dir / "deep.zps", "#! zp_host script 1\nKnobProbe {\n name P\n" + c.knob + "\n}\n");
        writeFile(dir / "do.txt", c.actions);
        std::ostringstream out, err;
        const std::string what = c.knob.substr(0, 20) + c.actions.substr(0, 20);
        EXPECT_EQ(zpHostMain({"run", (dir / "deep.zps").string(), "--plugin", HOST_PROBE_MODULE, "--do",
                              (dir / "do.txt").string()},
                             out, err),
                  c.status)
            << what << err.str().substr(0, 1000);
        EXPECT_NE((out.str() + err.str()).find(c.said), std::string::npos) << what << err.str().substr(0, 1000);
        EXPECT_LT(err.str().size(), 1000u) << what;
    }
}

// The head builder's command for loading its saved script gives each module as it was given: a path
// made absolute, a bare name left to the loader's search, as it went there.
TEST_F(UserMessages, TheReloadCommandKeepsABareModuleNameAsGiven) {
    const PluginPathVariable path(std::string("libzp_searched.so"));
    DemoOptions options;
    options.plugins = {(dir / "empty" / ".." / "mine.so").string()};
    const std::string command = loadCommand(dir / "head.zps", options, dir / "data");
    EXPECT_NE(command.find("ZP_PLUGIN_PATH=libzp_searched.so "), std::string::npos) << command;
    EXPECT_NE(command.find(" --plugin " + (dir / "mine.so").string()), std::string::npos) << command;
    EXPECT_EQ(command.find("/libzp_searched.so"), std::string::npos) << command;
}

}  // namespace
