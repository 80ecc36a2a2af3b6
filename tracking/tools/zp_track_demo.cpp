// Renders a synthetic clip of a textured box, analyses it, tracks it and prints the tracked poses against
// the truth. Exits with 1 when the mean corner error of the refined track (the forward and backward
// passes between the keyframes, merged) exceeds 1 pixel, 2 on bad arguments. With --out the folder also
// gets the per-frame errors (errors.csv) and the first and last frames with the tracked box drawn.
// Ctrl-C, SIGTERM, SIGHUP or an output closed under it (| head) stop it at the next frame of a pass; its
// temporary folder goes, it says which signal stopped it (not for a closed output) and ends by that
// signal, as zp_host does (see utils/interrupts.h); once its results are in place, a signal no longer
// stops it. An output that could not be written (a full disk, a file size limit) is said and ends it
// with 1, as zp_host does; a standard output lost by then keeps its results out of --out.
// Usage: zp_track_demo [--frames N] [--out DIR]

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "tracking/tools/track_demo_chain.h"
#include "utils/interrupts.h"
#include "utils/watched_output.h"

namespace {

// The standard output could not be written before the results went in place: the run did not do
// what it was asked, and its end says why (utils::statusWithOutputs).
struct StandardOutputLost {};

int runDemo(track_demo::Settings& settings) {
    settings.progress = &std::cerr;
    const track_demo::Report report = track_demo::run(settings, &std::cout);
    const double refined = track_demo::Report::mean(report.refined);
    if (!settings.outDir.empty()) {
        std::cout << "wrote " << settings.outDir << "/errors.csv, first_frame.png and last_frame.png\n";
    }
    if (refined > 1.0) {
        std::cout << "FAILED: mean corner error of the refined track " << refined << " px exceeds 1 px\n";
        return 1;
    }
    std::cout << "OK: mean corner error of the refined track " << refined << " px\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    track_demo::Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--frames" || arg == "--out") {
            // A word starting with "--" is the next option, not the value.
            if (i + 1 >= argc || std::string(argv[i + 1]).compare(0, 2, "--") == 0) {
                std::cerr << "zp_track_demo: " << arg << " needs a value"
                          << (i + 1 < argc ? std::string(" (") + argv[i + 1] + " is the next option)" : "") << "\n";
                return 2;
            }
            const std::string value = argv[++i];
            if (arg == "--out") {
                // No folder at all: the results would go nowhere, after the whole run.
                if (value.empty()) {
                    std::cerr << "zp_track_demo: --out needs a non-empty value\n";
                    return 2;
                }
                settings.outDir = value;
                continue;
            }
            // Plain decimal digits: "1e3", "0x10", "+5" or " 5" are no count a user means.
            if (value.empty() || value.size() > 5 || value.find_first_not_of("0123456789") != std::string::npos ||
                std::stoi(value) < 3 || std::stoi(value) > 10000) {
                std::cerr << "zp_track_demo: --frames takes a whole number from 3 to 10000, not \"" << value << "\"\n";
                return 2;
            }
            settings.frames = static_cast<std::size_t>(std::stoi(value));
        } else {
            std::cerr << "usage: zp_track_demo [--frames N] [--out DIR]\n";
            return arg == "--help" || arg == "-h" ? 0 : 2;
        }
    }
    int status = 0;
    int signal = 0;
    utils::ignoreFileSizeSignal();
    // Once its results are in place the run has done what it was asked: a signal while the process
    // ends no longer ends it by the signal.
    utils::InterruptHandling::keepWhenSettled();
    {
        const utils::InterruptHandling interrupts("zp_track_demo");
        // A reader of a pipe (| tee) sees each result as it comes, not all of them at the end.
        utils::WatchedOutput out(std::cout, true), err(std::cerr);
        settings.stopRequested = [] { return utils::interruptRequested() != 0; };
        // As zp_host settles a run: the output checked first, then the interrupt looked at once more.
        settings.settle = [&out] {
            std::cout.flush();
            if (out.error() != 0) {
                throw StandardOutputLost();
            }
            utils::settleRun(true);
            // A signal before the run was settled asked for the stop in time.
            if (utils::interruptRequested() != 0) {
                utils::settleRun(false);
                throw track_demo::Stopped();
            }
        };
        try {
            status = runDemo(settings);
        } catch (const track_demo::Stopped&) {
        } catch (const StandardOutputLost&) {
            status = 1;
        } catch (const std::exception& e) {
            // A failure the signal caused (a write it broke off) is the signal's.
            if (utils::interruptRequested() == 0) {
                std::cerr << "zp_track_demo: " << e.what() << "\n";
                status = 1;
            }
        }
        std::cout.flush();
        signal = utils::interruptRequested();
        if (signal == 0) {
            status = utils::statusWithOutputs(status, "zp_track_demo", out, err);
        }
    }
    if (signal == 0) {
        return status;
    }
    // The temporary folder went as the run unwound; a signal from now on ends the process at once.
    std::cout.flush();
    // A closed output ends the run without a word, as it ends any program in a pipeline.
    if (signal != SIGPIPE) {
        std::cerr << "zp_track_demo: " << utils::interruptMessage(signal) << "\n";
    }
    utils::endBySignal(signal);
    return utils::interruptedExitStatus(signal);
}
