#include "hostsim/runner/run_command.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>

#include "hostsim/interrupts.h"
#include "hostsim/output_file.h"
#include "hostsim/runner/actions.h"
#include "hostsim/runner/demo.h"
#include "hostsim/runner/replay.h"
#include "hostsim/runner/report_json.h"
#include "hostsim/runner/text_file.h"
#include "hostsim/script/script_io.h"
#include "hostsim/session.h"
#include "kit/script_text.h"
#include "synth/image_codecs.h"
#include "utils/file_writer.h"

namespace hostsim {
namespace runner {

namespace {

// The modules an entry names: the *.so files of a folder in name order, else the entry itself.
// A bare name typed on the command line that names a file or folder here is that one; a bare name
// from the environment goes to the loader's search, so that a run started in a folder someone else
// controls loads nothing planted there. A path given on purpose that names no module is refused: a
// run without the modules it was given would fail later, at the first node of theirs, as if none had
// been given.
void addModules(const std::string& entry, bool typed, std::vector<std::string>& modules) {
    namespace fs = std::filesystem;
    const std::string from = typed ? "--plugin" : "ZP_PLUGIN_PATH";
    if (entry.empty()) throw UsageError(from + " needs a module file or a folder of modules, not an empty path");
    const bool bare = entry.find('/') == std::string::npos;
    std::error_code ec;
    if (bare && !typed) {
        modules.push_back(entry);
    } else if (fs::is_directory(entry, ec)) {
        std::vector<std::string> found;
        for (fs::directory_iterator file(entry, ec), end; !ec && file != end; file.increment(ec))
            if (file->path().extension() == ".so") found.push_back(file->path().string());
        if (ec) throw UsageError(from + " \"" + entry + "\": the folder cannot be read: " + ec.message());
        if (found.empty())
            throw UsageError(from + " \"" + entry + "\" is a folder without plug-in modules (no *.so file in it)");
        std::sort(found.begin(), found.end());
        modules.insert(modules.end(), found.begin(), found.end());
    } else {
        modules.push_back(bare && fs::is_regular_file(entry, ec) ? "./" + entry : entry);
    }
}

}  // namespace

std::vector<std::string> pluginModules(const RunOptions& options, const char* envValue) {
    std::vector<std::string> modules;
    for (const std::string& entry : options.plugins) addModules(entry, true, modules);
    std::istringstream entries(envValue ? envValue : "");
    std::string entry;
    // An empty entry of the list names nothing, as in the shell's own paths.
    while (std::getline(entries, entry, ':'))
        if (!entry.empty()) addModules(entry, false, modules);
    return modules;
}

namespace {

// The failure of a run whose standard output could not be written.
const char* const OUTPUT_LOST = "cannot write the standard output";

// A snapshot writes a PNG file; a ReadImages node reads its frames through the image codecs.
bool touchesImageFiles(const std::vector<Action>& actions, const Session& session) {
    for (const Action& action : actions)
        if (action.verb == Verb::Snapshot) return true;
    for (const Node* node : session.nodes())
        if (node->op && std::strcmp(node->op->Class(), "ReadImages") == 0) return true;
    return false;
}

int playScript(const RunOptions& options, Session& session, Replay& replay, std::ostream& out, std::ostream& err) {
    const auto attempt = [&](const std::string& context, const auto& step) {
        try {
            step();
            return true;
        } catch (const UnansweredQuestion& q) {
            replay.fail(context + "unanswered question: \"" + q.what() + "\"");
        } catch (const std::exception& e) {
            throwIfInterrupted();  // the interrupt is the cause
            replay.fail(context + e.what());
        }
        replay.flushLog();
        return false;
    };

    // A --save or --report target the writer would refuse at its open is said before the work: a
    // report that cannot be written ends the run at once, a script that cannot be saved fails it.
    if (!options.report.empty()) {
        try {
            utils::checkFileCanBeWritten(options.report);
        } catch (const utils::FileWriteError& e) {
            err << "zp_host: --report: " << e.what() << "\n";
            if (!options.save.empty())
                err << "zp_host: --save: \"" << options.save << "\" not saved, as the run failed\n";
            return 1;
        }
    }
    bool ok = options.save.empty() || attempt("--save: ", [&] { utils::checkFileCanBeWritten(options.save); });
    for (const auto& module : pluginModules(options, std::getenv("ZP_PLUGIN_PATH")))
        ok = ok && attempt("", [&] { session.loadPlugin(module); });

    std::vector<Action> actions;
    ok = ok && (options.actions.empty() ||
                attempt(options.actions + ": ", [&] { actions = parseActions(readTextFile(options.actions)); }));
    ok = ok && attempt(options.script + ": ", [&] {
             try {
                 session.loadScript(readTextFile(options.script, {}, checkScriptStart));
             } catch (const UnknownNodeClass& e) {
                 if (session.pluginsLoaded() > 0) throw;
                 throw UnknownNodeClass(std::string(e.what()) +
                                        " (no plug-in module was loaded: give one with --plugin PATH, or name modules "
                                        "or their folders in ZP_PLUGIN_PATH)");
             }
             replay.flushLog();
         });
    // A run that reads or writes image files is refused before its actions when it could not.
    ok = ok && (!touchesImageFiles(actions, session) || attempt("", [] {
             if (const std::string why = synth::codecs::whyUnavailable(); !why.empty()) throw SessionError(why);
         }));
    // Without actions a clean load is the whole run: it says so, lest it pass for one that did nothing.
    if (ok && options.actions.empty()) {
        namespace kit = DD::Image::kit;
        const std::size_t nodes = session.nodes().size();
        out << "loaded " << options.script << ": " << nodes << (nodes == 1 ? " node" : " nodes") << ", frames "
            << kit::formatNumber(session.options().first) << "-" << kit::formatNumber(session.options().last)
            << "; no actions given (--do ACTIONS plays them)\n";
    }

    throwIfInterrupted();
    if (ok) {
        for (bool yes : options.answers) session.answer(yes);
        session.cancelWhenFrame(options.cancelAtFrame);
        ok = replay.run(actions);
    }
    // A failed run saves nothing: a half-played script must not pass for the result.
    throwIfInterrupted();
    // With SIGPIPE ignored, a reader of the output that went away shows only as failed writes: such a run
    // did not do what it was asked, so it saves nothing and its report says why.
    out.flush();
    if (ok && !out) {
        replay.fail(OUTPUT_LOST);
        ok = false;
    }
    // The saved script and the report are both complete before either goes in place, and neither goes
    // when the run was interrupted meanwhile or one of them cannot be written: a failure never costs
    // the user another file's previous version.
    std::unique_ptr<OutputFile> saved;
    if (ok && !options.save.empty())
        ok = attempt("--save: ", [&] {
            auto file = std::make_unique<OutputFile>(options.save);
            file->write(session.saveScript());
            file->finish();
            saved = std::move(file);
        });

    Report report = replay.report();
    if (report.unusedAnswers > 0) out << "note: " << report.unusedAnswers << " answer(s) were not asked for\n";
    const auto finishedReport = [&](const Report& r) {
        auto file = std::make_unique<OutputFile>(options.report);
        file->write(reportJson(r, options.script, options.actions));
        file->finish();
        return file;
    };
    std::unique_ptr<OutputFile> reportFile;
    if (!options.report.empty()) {
        try {
            reportFile = finishedReport(report);
        } catch (const std::exception& e) {
            throwIfInterrupted();  // the interrupt is the cause
            if (!report.ok) err << "zp_host: " << report.errors.front() << "\n";
            err << "zp_host: --report: " << e.what() << "\n";
            // The run fails, so its script is not saved: a previous file there stays as it was.
            if (saved) err << "zp_host: --save: \"" << options.save << "\" not saved, as the run failed\n";
            return 1;
        }
    }
    pauseForTest("placing");
    // Once the outputs are in place the run has done what it was asked: a signal from here on, while
    // they go in place and the session tears down, no longer turns it into a failure.
    settleUnlessInterrupted();
    // Both go in place, or neither: a report that cannot follow the script puts the script back.
    utils::FileBatch outputs;
    if (saved) outputs.add(saved->writer());
    if (reportFile) outputs.add(reportFile->writer());
    try {
        outputs.commit();
    } catch (const std::exception& e) {
        if (!saved || outputs.failed() != &saved->writer()) {
            if (!report.ok) err << "zp_host: " << report.errors.front() << "\n";
            err << "zp_host: --report: " << e.what() << "\n";
            if (saved) err << "zp_host: --save: \"" << options.save << "\" not saved, as the run failed\n";
            return 1;
        }
        // The report finished before took the script for saved: it is made again, saying why not.
        replay.fail(std::string("--save: ") + e.what());
        report = replay.report();
        reportFile.reset();
        if (!options.report.empty()) {
            try {
                reportFile = finishedReport(report);
                reportFile->putInPlace();
            } catch (const std::exception& reportError) {
                err << "zp_host: " << report.errors.front() << "\n";
                err << "zp_host: --report: " << reportError.what() << "\n";
                return 1;
            }
        }
    }
    pauseForTest("placed");
    if (!report.ok) {
        // A lost output is said by the program's end, with the system's reason.
        if (report.errors.front() != OUTPUT_LOST) err << "zp_host: " << report.errors.front() << "\n";
        return 1;
    }
    return 0;
}

}  // namespace

int runScript(const RunOptions& options, std::ostream& out, std::ostream& err) {
    SessionOptions sessionOptions;
    sessionOptions.folder = options.folder;
    sessionOptions.cacheDir = options.cacheDir;
    Session session(sessionOptions);
    Replay replay(session, out);
    try {
        return playScript(options, session, replay, out, err);
    } catch (const Interrupted& interrupted) {
        // A report of an earlier run must not speak for this one: it says what this one did before it
        // was stopped, and why it stopped.
        if (!options.report.empty()) {
            replay.flushLog();
            replay.fail(interruptMessage(interrupted.signal));
            // Put in place although the interrupt was asked for: it is what this report says. One that
            // cannot be written leaves the previous file as it was, and says why.
            try {
                OutputFile file(options.report);
                file.write(reportJson(replay.report(), options.script, options.actions));
                file.putInPlace();
            } catch (const std::exception& e) {
                err << "zp_host: --report: " << e.what() << "\n";
            }
        }
        throw;
    }
}

int zpHostMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    RunOptions options;
    const int answered = answerWithoutSession(args, out, err, options);
    if (answered >= 0) return answered;
    // Module paths that name no module are a mistake of the command line, said before anything runs.
    try {
        RunOptions modules;
        modules.plugins = options.demo ? options.demo->plugins : options.plugins;
        pluginModules(modules, std::getenv("ZP_PLUGIN_PATH"));
    } catch (const UsageError& e) {
        err << "zp_host: " << e.what() << "\n";
        return 2;
    }
    int signal = 0;
    {
        const InterruptHandling interrupts;
        try {
            const int status = options.demo ? runDemo(*options.demo, out, err) : runScript(options, out, err);
            if (!settled()) throwIfInterrupted();
            return status;
        } catch (const Interrupted& interrupted) {
            signal = interrupted.signal;
        }
    }
    // The run's files and folders went with the objects that made them on the way here; a signal from
    // now on ends the process at once, as it would have without this run. The program ends by the
    // signal (see endBySignal); in-process callers see its status.
    out.flush();
    // A closed output ends the run without a word, as it ends any program in a pipeline.
    if (signal != SIGPIPE) err << "zp_host: " << interruptMessage(signal) << "\n";
    return interruptedExitStatus(signal);
}

}  // namespace runner
}  // namespace hostsim
