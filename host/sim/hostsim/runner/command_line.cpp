/*
 * Reads the zp_host command line into RunOptions, or DemoOptions for a demo, without loading any
 * of the session. answerWithoutSession is the entry point: it answers an empty line and the help
 * words itself, hands the words after "run" or "demo" to parseRunArguments or parseDemoArguments,
 * and for a run checks that --save and --report lead to different files. Both parsers walk the
 * words with one index, which optionValue advances past each option's value. They throw
 * UsageError, which answerWithoutSession turns into a one-line message and status 2. A return of
 * -1 tells the caller to start a session with the filled options.
 */
#include "hostsim/runner/command_line.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace hostsim {
namespace runner {

namespace {

// A decimal number as a user types one: sign, digits, point, exponent. strtod's hexadecimal, "inf" and
// leading blanks are no frame a user means.
bool decimalNumber(const std::string& text, double& value) {
    // The character filter refuses what strtod alone would take: leading blanks, "0x10", "inf",
    // "nan". Texts that pass the filter but are no number, such as "1e" or "1-40", fail the end
    // check below: for "1-40" strtod stops at the "-".
    if (text.empty() || text.find_first_not_of("0123456789+-.eE") != std::string::npos) return false;
    char* end = nullptr;
    // errno is cleared so that ERANGE can only come from this call: "1e999" overflows and is
    // refused.
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(v)) return false;
    value = v;
    return true;
}

// A count or a size: plain decimal digits, at most six of them ("1e3", "0x10", "+5" are refused).
bool wholeNumber(const std::string& text, int& value) {
    // Six digits keep the value at or below 999999, so stoi cannot throw out_of_range. Leading
    // zeros are taken: "007" is 7.
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    value = std::stoi(text);
    return true;
}

// The value after an option; a word starting with "--" is the next option, not a value.
const std::string& optionValue(const std::vector<std::string>& args, std::size_t& i) {
    // The option is the last word, so it has nothing to take.
    if (i + 1 >= args.size()) throw UsageError(args[i] + " needs a value");
    // Only a "--" word counts as the next option, so a single-dash word such as "-5" is still a
    // value, as --cancel-at-frame -5 needs.
    if (args[i + 1].compare(0, 2, "--") == 0)
        throw UsageError(args[i] + " needs a value (" + args[i + 1] + " is the next option)");
    // The pre-increment moves the caller's index onto the value, and the caller's loop then steps
    // past it.
    return args[++i];
}

}  // namespace

// Both ends are included. A NaN compares false and is not sane.
bool isSaneFrame(double frame) { return std::fabs(frame) <= MAX_ABS_FRAME; }

const char* usageText() {
    // The text up to the first blank line doubles as the short usage shown when no words are
    // given.
    return "usage: zp_host run SCRIPT [--do ACTIONS] [--save OUT] [--report OUT.json] [--answer yes|no]...\n"
           "                          [--cancel-at-frame F] [--plugin PATH]... [--folder DIR] [--cache DIR]\n"
           "       zp_host demo track-cube|head-builder [--frames N] [--size WxH] [--out DIR] [--plugin PATH]...\n"
           "\n"
           "Loads SCRIPT, plays the user actions of ACTIONS (one a line) and prints the session log.\n"
           "Actions: frame F | set Node.knob[.channel] VALUE [@F] | set Node.table[ROW,COLUMN] VALUE\n"
           "  | press Node.knob | open|close|select|deselect Node\n"
           "  | undo | redo | metakey Node[.knob] add|delete F | print Node.knob[.channel] [F-L]\n"
           "  | geometry Node F-L OUT.obj | save OUT | view Node 2d|3d|top|... W H\n"
           "  | push|drag|release X Y [right] [shift] [ctrl] | move X Y | key [shift+][ctrl+]K | redraw\n"
           "  | snapshot OUT.png;  # starts a comment.\n"
           "Plug-in modules: each --plugin, then ZP_PLUGIN_PATH (colon-separated), each a module file or a\n"
           "folder whose *.so files all load (a folder without one is refused). A bare name given with\n"
           "--plugin is the file or folder of that name in the current folder when there is one; a bare name\n"
           "in ZP_PLUGIN_PATH goes to the dynamic loader's search (LD_LIBRARY_PATH, the run path, the\n"
           "system's library folders), which takes the current folder only where LD_LIBRARY_PATH holds an\n"
           "empty entry or \".\"; write ./NAME for a module in the current folder.\n"
           "Without --do it loads the script and says what it holds (nodes, frame range).\n"
           "--cancel-at-frame F cancels, as the user's cancel does, the running action when one of its frame\n"
           "loops reaches frame F: a node's (tracking, analysis) and the range of print and geometry.\n"
           "Relative paths, in the script and the actions, are taken from the current folder.\n"
           "Every file written (geometry, save, snapshot, --save, --report, a demo's --out files) replaces a\n"
           "file whole: it is written to a temporary beside it, which takes the file's mode and goes in its\n"
           "place once complete, so a failure or an interrupt leaves the previous file as it was. The path\n"
           "is taken as the shell's > takes it: links are followed as the system allows, a file the shell\n"
           "would not write is refused, a pipe, a device or /dev/stdout is written straight (after >>, at the\n"
           "end). Missing folders are made. A failure names the file and the system's reason.\n"
           "Exit status: 0 done, 1 a failure (uncaught exception, unanswered question, bad action line,\n"
           "missing node or knob, a press that ends in an alert), 2 a command line that cannot be read,\n"
           "130, 143 or 129 when Ctrl-C (SIGINT), SIGTERM or SIGHUP (the terminal closed) stopped it\n"
           "(zp_host ends by the signal): the running action is cancelled at its next progress report or\n"
           "frame, nothing is saved, the report says the run was interrupted and the run's temporary files\n"
           "go. An output closed under the run (| head) stops it the same way, by SIGPIPE, without a word.\n"
           "A second Ctrl-C ends it at once; the next run of the same kind removes what that left. A signal\n"
           "ignored at the start (nohup) stays ignored; with SIGPIPE ignored, a failed write to the standard\n"
           "output ends the run with 1, saves no --save script and makes the report say so.\n";
}

// Words before a --help are still parsed, and a mistake in them throws first. From --help on,
// nothing is read, and the missing-script check is skipped.
RunOptions parseRunArguments(const std::vector<std::string>& args) {
    RunOptions o;
    auto value = [&](std::size_t& i) -> const std::string& { return optionValue(args, i); };
    // The value is taken before the repeat check, so a trailing "--do" reports a missing value.
    // Empty values are refused, which keeps an empty field meaning the option was not given.
    auto once = [&](std::string& slot, std::size_t& i) {
        const std::string& name = args[i];
        const std::string& v = value(i);
        if (!slot.empty()) throw UsageError(name + " is given twice");
        if (v.empty()) throw UsageError(name + " needs a non-empty value");
        slot = v;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            o.help = true;
            return o;
        }
        if (a == "--do") {
            once(o.actions, i);
        } else if (a == "--save") {
            once(o.save, i);
        } else if (a == "--report") {
            once(o.report, i);
        } else if (a == "--folder") {
            once(o.folder, i);
        } else if (a == "--cache") {
            once(o.cacheDir, i);
        } else if (a == "--plugin") {
            // --plugin may repeat, and its values are kept in the order given.
            o.plugins.push_back(value(i));
        } else if (a == "--answer") {
            const std::string& v = value(i);
            if (v != "yes" && v != "no") throw UsageError("--answer takes yes or no, not \"" + v + "\"");
            // Answers keep their order, since questions take them in turn.
            o.answers.push_back(v == "yes");
        } else if (a == "--cancel-at-frame") {
            const std::string& v = value(i);
            double f;
            if (!decimalNumber(v, f)) throw UsageError("--cancel-at-frame takes a frame, not \"" + v + "\"");
            if (!isSaneFrame(f)) throw UsageError("--cancel-at-frame " + v + " is outside " + SANE_FRAMES_TEXT);
            // The number is checked before the repeat, so a second, malformed value is reported as
            // malformed.
            if (o.cancelAtFrame) throw UsageError("--cancel-at-frame is given twice");
            o.cancelAtFrame = f;
        } else if (a.size() > 1 && a[0] == '-') {
            throw UsageError("unknown option " + a);
        } else if (o.script.empty()) {
            o.script = a;
        } else {
            throw UsageError("a second script \"" + a + "\"; zp_host runs one script");
        }
    }
    if (o.script.empty()) throw UsageError("no script to run");
    return o;
}

DemoOptions parseDemoArguments(const std::vector<std::string>& args) {
    DemoOptions o;
    bool framesGiven = false;
    // The size is kept as typed, so that the track-cube shape message quotes the user's words.
    std::string size = "640x480";  // as given
    auto value = [&](std::size_t& i) -> const std::string& { return optionValue(args, i); };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            o.help = true;
            return o;
        }
        if (a == "--frames") {
            const std::string& v = value(i);
            int n;
            if (!wholeNumber(v, n) || n < 3 || n > 1000)
                throw UsageError("--frames takes a whole number from 3 to 1000, not \"" + v + "\"");
            o.frames = n;
            framesGiven = true;
        } else if (a == "--size") {
            const std::string& v = value(i);
            const auto x = v.find('x');
            int w = 0, h = 0;
            // For "640x480", x is at 3 and both sides are whole numbers. "x480" fails on its empty
            // width, and "640x480x1" fails on "480x1".
            if (x == std::string::npos || !wholeNumber(v.substr(0, x), w) || !wholeNumber(v.substr(x + 1), h) ||
                w < 64 || h < 48 || w > 4096 || h > 4096)
                throw UsageError("--size takes WIDTHxHEIGHT from 64x48 to 4096x4096, not \"" + v + "\"");
            o.width = w;
            o.height = h;
            size = v;
        } else if (a == "--out") {
            // Unlike the run options, --out may be given again, and the later value wins.
            o.out = value(i);
            if (o.out.empty()) throw UsageError("--out needs a non-empty value");
        } else if (a == "--plugin") {
            o.plugins.push_back(value(i));
        } else if (a.size() > 1 && a[0] == '-') {
            throw UsageError("unknown option " + a);
        } else if (o.name.empty()) {
            o.name = a;
        } else {
            throw UsageError("a second demo \"" + a + "\"");
        }
    }
    // head-builder takes no shape check. --frames, already limited to 3 to 1000, is further capped
    // at the photo maximum.
    if (o.name == "head-builder") {
        // One photo a frame: a user builds a head from a handful of them.
        if (!framesGiven) o.frames = HEAD_BUILDER_DEFAULT_PHOTOS;
        if (o.frames > HEAD_BUILDER_MAX_PHOTOS)
            throw UsageError("--frames takes 3 to " + std::to_string(HEAD_BUILDER_MAX_PHOTOS) +
                             " photos for head-builder");
    } else if (o.name != "track-cube") {
        // Without a demo word the name is empty, which gets its own message.
        throw UsageError(o.name.empty() ? "no demo named" : "no demo \"" + o.name + "\"");
    } else if (o.width > TRACK_CUBE_MAX_WIDER * o.height || o.height > TRACK_CUBE_MAX_TALLER * o.width) {
        throw UsageError("--size takes a width from 1/" + std::to_string(TRACK_CUBE_MAX_TALLER) + " to " +
                         std::to_string(TRACK_CUBE_MAX_WIDER) + " times the height for track-cube, not \"" + size +
                         "\"");
    }
    return o;
}

namespace {

// The file a path leads to once its links are followed, as a writer of it would replace or make it;
// empty for what is written straight (a pipe, a device), which outputs may share.
std::string replacedFile(const std::string& path) {
    namespace fs = std::filesystem;
    // stat follows links. An existing target that is not a regular file returns empty, and a path
    // that does not exist goes on to be resolved.
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) return {};
    std::error_code ec;
    // weakly_canonical resolves the links of the part that exists and normalises the rest, so
    // "out/../r.json" and "r.json" come out as the same file.
    const fs::path file = fs::weakly_canonical(fs::absolute(path, ec), ec);
    // When resolving fails, the absolute path normalised by its text alone is compared instead.
    return ec ? fs::absolute(path, ec).lexically_normal().string() : file.string();
}

// Two outputs of one run in one file would leave only the later: a mistake of the command line.
void checkOutputsDiffer(const RunOptions& options) {
    // With either output absent, there is nothing to compare.
    if (options.save.empty() || options.report.empty()) return;
    const std::string file = replacedFile(options.save);
    // An empty result means a pipe or a device, which both outputs may share.
    if (file.empty() || file != replacedFile(options.report)) return;
    // When the two texts are identical, the message names the path once.
    if (options.save == options.report)
        throw UsageError("--save and --report name the same file \"" + options.save + "\"");
    throw UsageError("--save \"" + options.save + "\" and --report \"" + options.report + "\" name the same file");
}

}  // namespace

int answerWithoutSession(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                         RunOptions& options) {
    // A mistake is said in a line, and where the whole usage is: the cause must not scroll away
    // under it.
    const auto refuse = [&err](const std::string& why) {
        err << "zp_host: " << why << "\n(zp_host --help for the usage)\n";
        return 2;
    };
    // With no words at all, only the synopsis paragraph goes to the error stream, and the run ends
    // with status 2.
    if (args.empty()) {
        const std::string usage = usageText();
        err << usage.substr(0, usage.find("\n\n") + 1) << "(zp_host --help for the usage)\n";
        return 2;
    }
    // "help" is taken only as the command word; after "run" only --help and -h are known.
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        out << usageText();
        return 0;
    }
    if (args[0] != "run" && args[0] != "demo") return refuse("unknown command \"" + args[0] + "\"");
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    try {
        // A demo leaves the run fields at their defaults; a run replaces options whole.
        if (args[0] == "demo")
            options.demo = parseDemoArguments(rest);
        else
            options = parseRunArguments(rest);
        // The output check applies only to a run that is not asking for help, since a demo has no
        // --save or --report.
        if (!options.help && !options.demo) checkOutputsDiffer(options);
    } catch (const UsageError& e) {
        return refuse(e.what());
    }
    if (options.help || (options.demo && options.demo->help)) {
        out << usageText();
        return 0;
    }
    // -1 is no exit status: it tells the caller the options are complete and a session must run.
    return -1;
}

}  // namespace runner
}  // namespace hostsim
