#include "hostsim/runner/run_command.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>

#include "hostsim/runner/actions.h"
#include "hostsim/runner/replay.h"
#include "hostsim/runner/report_json.h"
#include "hostsim/script/script_io.h"
#include "hostsim/session.h"
#include "kit/script_text.h"

namespace hostsim {
namespace runner {

namespace {

std::string readTextFile(const std::string& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) throw SessionError("\"" + path + "\" is a folder, not a file");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw SessionError("cannot read \"" + path + "\"");
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw SessionError("cannot read \"" + path + "\"");
    return text.str();
}

}  // namespace

const char* usageText() {
    return "usage: zp_host run SCRIPT [--do ACTIONS] [--save OUT] [--report OUT.json] [--answer yes|no]...\n"
           "                          [--cancel-at-frame F] [--plugin PATH]... [--folder DIR] [--cache DIR]\n"
           "\n"
           "Loads SCRIPT, plays the user actions of ACTIONS (one a line) and prints the session log.\n"
           "Actions: frame F | set Node.knob[.channel] VALUE [@F] | press Node.knob | open|close|select|deselect Node\n"
           "  | undo | redo | metakey Node[.knob] add|delete F | print Node.knob[.channel] [F-L]\n"
           "  | geometry Node F-L OUT.obj | save OUT | view Node 2d|3d|top|... W H\n"
           "  | push|drag|release X Y [right] [shift] [ctrl] | move X Y | key [shift+][ctrl+]K | redraw\n"
           "  | snapshot OUT.png;  # starts a comment.\n"
           "Plug-in modules: each --plugin, then ZP_PLUGIN_PATH (colon-separated files or folders).\n"
           "Exit status: 0 done, 1 a failure (uncaught exception, unanswered question, bad action line,\n"
           "missing node or knob), 2 a command line that cannot be read.\n";
}

RunOptions parseRunArguments(const std::vector<std::string>& args) {
    RunOptions o;
    auto value = [&](std::size_t& i) -> const std::string& {
        if (i + 1 >= args.size()) throw UsageError(args[i] + " needs a value");
        return args[++i];
    };
    auto once = [&](std::string& slot, std::size_t& i) {
        const std::string& name = args[i];
        const std::string& v = value(i);
        if (!slot.empty()) throw UsageError(name + " is given twice");
        if (v.empty()) throw UsageError(name + " needs a non-empty value");
        slot = v;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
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
            o.plugins.push_back(value(i));
        } else if (a == "--answer") {
            const std::string& v = value(i);
            if (v != "yes" && v != "no") throw UsageError("--answer takes yes or no, not \"" + v + "\"");
            o.answers.push_back(v == "yes");
        } else if (a == "--cancel-at-frame") {
            const std::string& v = value(i);
            double f;
            if (!DD::Image::kit::parseNumber(v, f) || !std::isfinite(f))
                throw UsageError("--cancel-at-frame takes a frame, not \"" + v + "\"");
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

std::vector<std::string> pluginModules(const RunOptions& options, const char* envValue) {
    namespace fs = std::filesystem;
    std::vector<std::string> modules = options.plugins;
    std::istringstream entries(envValue ? envValue : "");
    std::string entry;
    while (std::getline(entries, entry, ':')) {
        if (entry.empty()) continue;
        std::error_code ec;
        if (!fs::is_directory(entry, ec)) {
            modules.push_back(entry);
            continue;
        }
        std::vector<std::string> found;
        for (const auto& file : fs::directory_iterator(entry, ec))
            if (file.path().extension() == ".so") found.push_back(file.path().string());
        std::sort(found.begin(), found.end());
        modules.insert(modules.end(), found.begin(), found.end());
    }
    return modules;
}

int runScript(const RunOptions& options, std::ostream& out, std::ostream& err) {
    SessionOptions sessionOptions;
    sessionOptions.folder = options.folder;
    sessionOptions.cacheDir = options.cacheDir;
    Session session(sessionOptions);
    Replay replay(session, out);

    const auto attempt = [&](const std::string& context, const auto& step) {
        try {
            step();
            return true;
        } catch (const UnansweredQuestion& q) {
            replay.fail(context + "unanswered question: \"" + q.what() + "\"");
        } catch (const std::exception& e) {
            replay.fail(context + e.what());
        }
        replay.flushLog();
        return false;
    };

    bool ok = true;
    for (const auto& module : pluginModules(options, std::getenv("ZP_PLUGIN_PATH")))
        ok = ok && attempt("", [&] { session.loadPlugin(module); });

    std::vector<Action> actions;
    ok = ok && (options.actions.empty() ||
                attempt(options.actions + ": ", [&] { actions = parseActions(readTextFile(options.actions)); }));
    ok = ok && attempt(options.script + ": ", [&] {
             session.loadScript(readTextFile(options.script));
             replay.flushLog();
         });

    if (ok) {
        for (bool yes : options.answers) session.answer(yes);
        session.cancelWhenFrame(options.cancelAtFrame);
        ok = replay.run(actions);
    }
    // A failed run saves nothing: a half-played script must not pass for the result.
    if (ok && !options.save.empty())
        ok = attempt("--save: ", [&] { writeTextFile(options.save, session.saveScript()); });

    Report report = replay.report();
    if (report.unusedAnswers > 0) out << "note: " << report.unusedAnswers << " answer(s) were not asked for\n";
    if (!options.report.empty()) {
        try {
            writeTextFile(options.report, reportJson(report, options.script, options.actions));
        } catch (const std::exception& e) {
            err << "zp_host: " << e.what() << "\n";
            return 1;
        }
    }
    if (!report.ok) {
        err << "zp_host: " << report.errors.front() << "\n";
        return 1;
    }
    return 0;
}

int zpHostMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        (args.empty() ? err : out) << usageText();
        return args.empty() ? 2 : 0;
    }
    if (args[0] != "run") {
        err << "zp_host: unknown command \"" << args[0] << "\"\n" << usageText();
        return 2;
    }
    RunOptions options;
    try {
        options = parseRunArguments(std::vector<std::string>(args.begin() + 1, args.end()));
    } catch (const UsageError& e) {
        err << "zp_host: " << e.what() << "\n" << usageText();
        return 2;
    }
    return runScript(options, out, err);
}

}  // namespace runner
}  // namespace hostsim
