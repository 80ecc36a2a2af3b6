#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "hostsim/runner/run_command.h"

namespace fs = std::filesystem;

namespace {

// A value, an action or a command line as a user types it, and what zp_host answers: values that do not
// read are refused naming what was typed, never dropped or taken as something else.
struct ParseCase {
    std::string nodes;                 // node blocks replacing the script's; empty: the script below
    std::string actions;               // the --do file; empty: none
    std::vector<std::string> command;  // a whole command line instead of the run of the script
    int status;
    std::string said;  // fragments, one a line, of what zp_host prints (its output and its errors)
};

const char* const PARSE_HEAD = "#! zp_host script 1\nRoot {\n first_frame 1\n last_frame 10\n}\n";
const char* const PARSE_NODES = "Camera {\n name Camera1\n}\nKnobProbe {\n name KnobProbe1\n}\n";

class ParseMessages : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("zp_host_parse_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    static void write(const fs::path& path, const std::string& text) {
        std::ofstream out(path, std::ios::binary);
        out << text;
    }

    void check(const ParseCase& c) {
        const std::string script = (dir / "shot.zps").string();
        const std::string saved = (dir / "saved.zps").string();
        fs::remove(saved);
        write(script, PARSE_HEAD + (c.nodes.empty() ? std::string(PARSE_NODES) : c.nodes));
        std::vector<std::string> args = c.command;
        for (auto& word : args)
            if (word == "SCRIPT") word = script;
        if (args.empty()) {
            args = {"run", script, "--plugin", HOST_PROBE_MODULE, "--save", saved};
            if (!c.actions.empty()) {
                write(dir / "do.txt", c.actions);
                args.insert(args.end(), {"--do", (dir / "do.txt").string()});
            }
        }
        std::ostringstream out, err;
        const int status = hostsim::runner::zpHostMain(args, out, err);
        const std::string what = ::testing::PrintToString(args) + "\n" + c.nodes + c.actions;
        EXPECT_EQ(status, c.status) << what << "\n" << err.str();
        std::istringstream fragments(c.said);
        for (std::string fragment; std::getline(fragments, fragment);)
            EXPECT_NE((out.str() + err.str()).find(fragment), std::string::npos)
                << what << "\nwanted: " << fragment << "\nout: " << out.str() << "\nerr: " << err.str();
        // A run that fails saves nothing.
        if (c.command.empty()) {
            EXPECT_EQ(fs::exists(saved), c.status == 0) << what;
        }
    }

    fs::path dir;
};

std::string cameraBlock(const std::string& knobs) { return "Camera {\n name Camera1\n" + knobs + "}\n"; }
std::string probeBlock(const std::string& knobs) { return "KnobProbe {\n name P\n" + knobs + "}\n"; }

// A value a knob does not take fails the load, naming the line, the knob and the value, as "nan" does;
// texts that read like no number still load into the knobs that hold texts.
TEST_F(ParseMessages, ScriptValues) {
    const std::string nul(1, '\0');
    const std::string knob = "line 8: knob ";
    const ParseCase cases[] = {
        {cameraBlock(" focal 35,5\n"),
         "",
         {},
         1,
         knob + "focal of Camera1 does not take \"35,5\": \"35,5\" is not a number"},
        {cameraBlock(" focal 12abc\n"), "", {}, 1, knob + "focal of Camera1 does not take \"12abc\""},
        {cameraBlock(" focal 0x1p3\n"), "", {}, 1, knob + "focal of Camera1 does not take \"0x1p3\""},
        {cameraBlock(" focal {}\n"), "", {}, 1, knob + "focal of Camera1 does not take \"\": it is empty"},
        {cameraBlock(" translate {1 2}\n"),
         "",
         {},
         1,
         knob + "translate of Camera1 does not take \"1 2\": it holds 2 values; the knob takes one for all its "
                "channels or 3"},
        {cameraBlock(" translate {1 2 3 4}\n"), "", {}, 1, knob + "translate of Camera1 does not take \"1 2 3 4\""},
        {cameraBlock(" translate {0 {curve x1 0 xa 3} 0}\n"), "", {}, 1, "\"xa\" is not a frame"},
        {cameraBlock(" focal {curve x1 0 2,5}\n"), "", {}, 1, "\"2,5\" in the curve is not a number"},
        {cameraBlock(" focal {curve}\n"), "", {}, 1, "the curve has no keys"},
        {cameraBlock(" translate {0 1,5 0}\n"), "", {}, 1, "\"1,5\" is not a number"},
        {probeBlock(" mode nonsense\n"),
         "",
         {},
         1,
         knob + "mode of P does not take \"nonsense\": \"nonsense\" is neither an item of its menu"},
        {probeBlock(" boolean maybe\n"), "", {}, 1, knob + "boolean of P does not take \"maybe\""},
        // A menu's item by its number: one of the items it offers.
        {probeBlock(" mode 3\n"),
         "",
         {},
         1,
         knob + "mode of P does not take \"3\": \"3\" is neither an item of its menu (\"from camera\", \"custom "
                "constant\", \"custom varying\") nor an item's number"},
        {probeBlock(" mode -1\n"), "", {}, 1, knob + "mode of P does not take \"-1\""},
        {probeBlock(" integer 5\n keys {1 x}\n"),
         "",
         {},
         1,
         "line 9: knob keys of P does not take \"1 x\": Couldn't load"},
        {probeBlock(" disable maybe\n"), "", {}, 1, "line 8: disable of P is true, false or a number, not \"maybe\""},
        {cameraBlock(" focal nan\n"), "", {}, 1, knob + "focal of Camera1 is not a finite number: nan"},
        // The knob would take the value's start alone, and the saved script would hold that.
        {cameraBlock(" focal 3" + nul + "5\n"), "", {}, 1, "line 8: a NUL byte in \"focal 3\\x005\""},
        // A link the loaded script cannot resolve would read 0 without a word.
        {cameraBlock(" focal Camera1.translate.w\n"),
         "",
         {},
         1,
         knob + "focal of Camera1 links to Camera1.translate.w: knob translate has no channel \"w\" (its channels: x, "
                "y, z or 0 to 2)"},
        {cameraBlock(" haperture Nope1.focal\n"),
         "",
         {},
         1,
         knob + "haperture of Camera1 links to Nope1.focal: no node named \"Nope1\""},
        {probeBlock(" dbl Camera1.lens\n") + cameraBlock(""),
         "",
         {},
         1,
         knob + "dbl of P links to Camera1.lens: node Camera1 has no knob \"lens\""},
        {probeBlock(" translate Camera1.focal\n") + cameraBlock(""),
         "",
         {},
         1,
         knob + "translate of P links to Camera1.focal: knob focal has no channel \"1\" (its channels: 0)"},
        // One rule for every true/false value.
        {probeBlock(" selected 1\n disable 0\n boolean 1\n"), "print P.boolean\n", {}, 0, "P.boolean @1 = 1"},
        {"Root {\n frame 12abc\n}\n", "", {}, 1, "line 7: frame is not a number: \"12abc\""},
        {"Root {\n format {64.5 48 0 0 64 48 1}\n}\n", "", {}, 1, "line 7: malformed format \"64.5 48"},
        // A range an action would refuse: the analysis would start on it all the same.
        {"Root {\n first_frame -1000000000\n last_frame 1000000000\n}\n",
         "",
         {},
         1,
         "line 7: first_frame -1000000000 is outside -1000000 to 1000000"},
        {"Root {\n first_frame 5\n last_frame 2\n}\n", "", {}, 1, "line 8: first_frame 5 is after last_frame 2"},
        {"Root {\n first_frame 20\n}\n", "", {}, 1, "line 7: first_frame 20 is after last_frame 10"},
        {"Root {\n last_frame 200000\n}\n",
         "",
         {},
         1,
         "line 7: the frame range 1-200000 holds more than 100000 frames"},
        // Texts, file names, items by name and a custom knob's own text load as they are.
        {probeBlock(" str {35,5 0x1p3}\n file 12abc.####.exr\n mode \"custom varying\"\n bare {1 2 x}\n"),
         "print P.str\nprint P.file\nprint P.mode\nprint P.bare\n",
         {},
         0,
         "P.str @1 = 35,5 0x1p3\nP.file @1 = 12abc.####.exr\nP.mode @1 = 2 \"custom varying\"\nP.bare @1 = 1 2 x"},
        {probeBlock(" boolean true\n translate {Camera1.focal 2 {curve 1 2}}\n") + cameraBlock(" focal 40\n"),
         "print P.boolean\nprint P.translate\n",
         {},
         0,
         "P.boolean @1 = 1\nP.translate @1 = 40 2 1"},
        {probeBlock(" translate {Camera1.translate.z Camera1.translate 0}\n") + cameraBlock(" translate {1 2 3}\n"),
         "print P.translate\n",
         {},
         0,
         "P.translate @1 = 3 2 0"},
    };
    for (const ParseCase& c : cases) check(c);
}

// Links are followed link after link as the knobs read them: a chain of any length reads the value at
// its end, and one that comes back round, or breaks further on, fails the load naming the first line
// that leads there.
TEST_F(ParseMessages, ScriptLinkChains) {
    const std::string knob = "line 8: knob ";
    // P1.dbl -> P2.dbl -> ... -> P40.dbl, which holds 7.
    std::string chain;
    for (int i = 1; i <= 40; ++i)
        chain += "KnobProbe {\n name P" + std::to_string(i) + "\n dbl " +
                 (i < 40 ? "P" + std::to_string(i + 1) + ".dbl" : std::string("7")) + "\n}\n";
    const ParseCase cases[] = {
        {cameraBlock(" focal Camera1.focal\n"),
         "",
         {},
         1,
         knob + "focal of Camera1 links to Camera1.focal, which leads back to itself"},
        {cameraBlock(" focal Camera1.haperture\n haperture Camera1.focal\n"),
         "",
         {},
         1,
         knob + "focal of Camera1 links to Camera1.haperture, which leads back to itself"},
        {probeBlock(" dbl Camera1.focal\n") + cameraBlock(" focal Camera1.haperture\n haperture P.dbl\n"),
         "",
         {},
         1,
         knob + "dbl of P links to Camera1.focal, which leads back to itself"},
        // Channels of one knob, each read from the channel of the same number when the link names none.
        {cameraBlock(" translate {Camera1.translate.y Camera1.translate.z Camera1.translate.x}\n"),
         "",
         {},
         1,
         knob + "translate of Camera1 links to Camera1.translate.y, which leads back to itself"},
        // A loop between two other channels of the knob does not lead back to the first.
        {cameraBlock(" translate {Camera1.translate.y Camera1.translate.z Camera1.translate.y}\n"),
         "",
         {},
         1,
         knob + "translate of Camera1 links to Camera1.translate.y, which leads into a loop at Camera1.translate.y"},
        {probeBlock(" translate {Camera1.translate 0 0}\n") + cameraBlock(" translate {P.translate 0 0}\n"),
         "",
         {},
         1,
         knob + "translate of P links to Camera1.translate, which leads back to itself"},
        {probeBlock(" dbl Camera1.focal\n") + cameraBlock(" focal Camera1.haperture\n haperture Camera1.focal\n"),
         "",
         {},
         1,
         knob + "dbl of P links to Camera1.focal, which leads into a loop at Camera1.focal"},
        {probeBlock(" dbl Camera1.focal\n") + cameraBlock(" focal Camera1.lens\n"),
         "",
         {},
         1,
         knob + "dbl of P links to Camera1.focal, which leads to Camera1.lens: node Camera1 has no knob \"lens\""},
        {chain, "print P1.dbl\nprint P20.dbl\n", {}, 0, "P1.dbl @1 = 7\nP20.dbl @1 = 7"},
        {probeBlock(" translate {Camera1.translate.y Camera1.translate.z 0}\n") +
             cameraBlock(" translate {1 P.translate.z 3}\n"),
         "print P.translate\nprint Camera1.translate\n",
         {},
         0,
         "P.translate @1 = 0 3 0\nCamera1.translate @1 = 1 0 3"},
    };
    for (const ParseCase& c : cases) check(c);
}

// A channel is one the knob has, by its name or number, and holds a number.
TEST_F(ParseMessages, ActionValuesAndChannels) {
    const std::string nul(1, '\0');
    const std::string channels = "(its channels: x, y, z or 0 to 2)";
    const ParseCase cases[] = {
        {"", "set Camera1.translate.w 7\n", {}, 1, "line 1: knob translate has no channel \"w\" " + channels},
        {"", "set Camera1.translate.r 7\n", {}, 1, "knob translate has no channel \"r\" " + channels},
        {"", "set Camera1.translate.h 7\n", {}, 1, "knob translate has no channel \"h\" " + channels},
        {"", "set Camera1.translate.g 7 @2\n", {}, 1, "knob translate has no channel \"g\" " + channels},
        {"", "set Camera1.translate.1e0 7\n", {}, 1, "knob translate has no channel \"1e0\" " + channels},
        {"", "set Camera1.translate.3 7\n", {}, 1, "knob translate has no channel \"3\" " + channels},
        {"", "print Camera1.translate.b\n", {}, 1, "line 1: knob Camera1.translate has no channel \"b\" " + channels},
        {"", "set KnobProbe1.color.a 1\n", {}, 1, "has no channel \"a\" (its channels: r, g, b or 0 to 2)"},
        {"", "set Camera1.focal.x 1\n", {}, 1, "knob focal has no channel \"x\" (its channels: 0)"},
        {"",
         "set Camera1.translate.x 1,5\n",
         {},
         1,
         "line 1: the value \"1,5\" of Camera1.translate.x is not a number"},
        {"", "set Camera1.focal 1,5 @3\n", {}, 1, "line 1: the value \"1,5\" is not a number"},
        {"",
         "set Camera1.focal 1,5\n",
         {},
         1,
         "line 1: knob Camera1.focal did not take \"1,5\": \"1,5\" is not a number"},
        {"", "set KnobProbe1.mode fast\n", {}, 1, "\"fast\" is neither an item of its menu"},
        {"",
         "set KnobProbe1.mode 3\n",
         {},
         1,
         "line 1: knob KnobProbe1.mode did not take \"3\": \"3\" is neither an item of its menu (\"from camera\", "
         "\"custom constant\", \"custom varying\") nor an item's number"},
        {"", "set KnobProbe1.mode 1.5\n", {}, 1, "\"1.5\" is neither an item of its menu"},
        // The knob would take the value's start alone; the message, read as a C string, would end at the byte.
        {"", "set Camera1.focal 3" + nul + "5\n", {}, 1, "line 1: a NUL byte in \"set Camera1.focal 3\\x005\""},
        {"", nul + nul + nul + "\n", {}, 1, "line 1: a NUL byte in \"\\x00\\x00\\x00\""},
        {"", "set KnobProbe1.mode -1 @2\n", {}, 1, "\"-1\" is neither an item of its menu"},
        {"", "set KnobProbe1.mode 2\nprint KnobProbe1.mode\n", {}, 0, "KnobProbe1.mode @1 = 2 \"custom varying\""},
        // A link is followed as the script loader follows it.
        {"",
         "set Camera1.focal 40\nset KnobProbe1.dbl Camera1.focal\nprint KnobProbe1.dbl\n",
         {},
         0,
         "KnobProbe1.dbl @1 = 40"},
        {"",
         "set Camera1.focal KnobProbe1.dbl\nset KnobProbe1.dbl Camera1.focal\n",
         {},
         1,
         "line 2: knob KnobProbe1.dbl links to Camera1.focal, which leads back to itself"},
        {"",
         "set KnobProbe1.translate {0 Nope1.focal 0}\n",
         {},
         1,
         "line 1: knob KnobProbe1.translate links to Nope1.focal: no node named \"Nope1\""},
        {"",
         "set Camera1.translate.z 7\nset KnobProbe1.acolor.a 0.5\nset KnobProbe1.xy.1 2\nprint Camera1.translate\n",
         {},
         0,
         "Camera1.translate @1 = 0 0 7"},
    };
    for (const ParseCase& c : cases) check(c);
}

// Usage errors (status 2), said in a line with the way to the usage: an option's value that is the next
// option, counts and sizes in anything but plain decimal digits. --help after a command is the usage.
TEST_F(ParseMessages, CommandLines) {
    // A demo that a wrong reading would start ends at once for want of its plug-in.
    const std::string noModule = (dir / "no_module.so").string();
    const ParseCase cases[] = {
        {"",
         "",
         {"run", "SCRIPT", "--do", "--save", "x.zps"},
         2,
         "zp_host: --do needs a value (--save is the next option)"},
        {"",
         "",
         {"run", "SCRIPT", "--report", "--answer", "yes"},
         2,
         "--report needs a value (--answer is the next option)"},
        {"", "", {"run", "SCRIPT", "--cancel-at-frame", "0x10"}, 2, "--cancel-at-frame takes a frame, not \"0x10\""},
        {"",
         "",
         {"demo", "track-cube", "--out", "--frames", "5", "--plugin", noModule},
         2,
         "--out needs a value (--frames is the next option)"},
        {"",
         "",
         {"demo", "track-cube", "--frames", "1e3", "--plugin", noModule},
         2,
         "--frames takes a whole number from 3 to 1000, not \"1e3\""},
        {"",
         "",
         {"demo", "track-cube", "--frames", "0x10", "--plugin", noModule},
         2,
         "--frames takes a whole number from 3 to 1000, not \"0x10\""},
        {"",
         "",
         {"demo", "track-cube", "--frames", "+5", "--plugin", noModule},
         2,
         "--frames takes a whole number from 3 to 1000, not \"+5\""},
        {"",
         "",
         {"demo", "head-builder", "--frames", "4e0", "--plugin", noModule},
         2,
         "--frames takes a whole number from 3 to 1000, not \"4e0\""},
        {"",
         "",
         {"demo", "track-cube", "--size", "64x48e0", "--plugin", noModule},
         2,
         "--size takes WIDTHxHEIGHT from 64x48 to 4096x4096, not \"64x48e0\""},
        {"", "", {"demo", "track-cube", "--size", "+64x48", "--plugin", noModule}, 2, "--size takes WIDTHxHEIGHT"},
        // The cause and where the usage is, not the usage after it.
        {"", "", {"jump"}, 2, "zp_host: unknown command \"jump\"\n(zp_host --help for the usage)\n"},
        {"", "", {"run", "--help"}, 0, "usage: zp_host run SCRIPT"},
        {"", "", {"run", "SCRIPT", "--do", "x.txt", "-h"}, 0, "Exit status: 0 done"},
        {"", "", {"demo", "--help"}, 0, "usage: zp_host run SCRIPT"},
    };
    for (const ParseCase& c : cases) check(c);
    std::ostringstream out, err;
    EXPECT_EQ(hostsim::runner::zpHostMain({"run", "x.zps", "--frobnicate"}, out, err), 2);
    EXPECT_EQ(err.str(), "zp_host: unknown option --frobnicate\n(zp_host --help for the usage)\n");
}

// Two outputs of one run naming one file, however the paths spell it (a link, "..", a file still to be
// made), are a mistake of the command line, said before any work: the file stays as it was. Two names
// of one file (hard links) are two files to replace, and what is written straight may be shared.
TEST_F(ParseMessages, TwoOutputsOfARunInOneFileAreRefused) {
    const std::string d = dir.string();
    write(dir / "shot.zps", PARSE_HEAD + std::string(PARSE_NODES));
    fs::create_directories(dir / "sub");
    fs::create_symlink("same.out", dir / "link.out");
    const std::string usage = "\n(zp_host --help for the usage)\n";
    struct Case {
        std::string save, report;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {d + "/same.out", d + "/same.out", 2,
         "zp_host: --save and --report name the same file \"" + d + "/same.out\"" + usage},
        {d + "/same.out", d + "/sub/../link.out", 2,
         "zp_host: --save \"" + d + "/same.out\" and --report \"" + d + "/sub/../link.out\" name the same file" +
             usage},
        {d + "/sub/new.out", d + "/sub/./new.out", 2,
         "zp_host: --save \"" + d + "/sub/new.out\" and --report \"" + d + "/sub/./new.out\" name the same file" +
             usage},
        {d + "/same.out", d + "/hard.out", 0, ""},
        {"/dev/null", "/dev/null", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.save + " " + c.report);
        fs::remove(dir / "hard.out");
        fs::remove(dir / "sub" / "new.out");
        write(dir / "same.out", "previous\n");
        fs::create_hard_link(dir / "same.out", dir / "hard.out");
        std::ostringstream out, err;
        EXPECT_EQ(hostsim::runner::zpHostMain(
                      {"run", d + "/shot.zps", "--plugin", HOST_PROBE_MODULE, "--save", c.save, "--report", c.report},
                      out, err),
                  c.status);
        EXPECT_EQ(err.str(), c.err);
        if (c.status == 2) {
            EXPECT_EQ(out.str(), "");
            std::ifstream saved(dir / "same.out");
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), "previous\n");
            EXPECT_FALSE(fs::exists(dir / "sub" / "new.out"));
        }
    }
}

}  // namespace
