#pragma once

// The signals that stop a command-line program's run: SIGINT (Ctrl-C), SIGTERM, SIGHUP (the terminal or
// the ssh session closed) and SIGPIPE (the reader of an output went). The handler only records the
// signal (interruptRequested), and tells the program's hook when it has one; the program, where it next
// looks, unwinds to its top, so that temporary files and folders go with their owners, and then ends by
// the signal itself: a shell running it in a loop stops the loop too, as it does for any program Ctrl-C
// stopped. A second signal while the first is handled ends the process at once, after removing the
// files registered for it (removeOnSecondSignal); a SIGPIPE or a SIGHUP never does, as every write to
// the output gone raises one while the run unwinds, and a closing terminal hangs up twice. A signal
// ignored when the handling starts (a background job of a shell without job control, a run under nohup,
// an ignored SIGPIPE) stays ignored.

#include <signal.h>

#include <string>

#include "utils/file_writer.h"

namespace utils {

// Told of the first signal from within the handler: it may do only what a signal handler may.
using InterruptHook = void (*)(int signal);

// The first signal handled since the handling started; 0 when none was.
int interruptRequested();

// "interrupted by SIGINT", "terminated by SIGTERM", "terminated by SIGHUP", "terminated by SIGPIPE".
std::string interruptMessage(int signal);
// What a shell shows for a process stopped by the signal: 128 and its number.
inline int interruptedExitStatus(int signal) { return 128 + signal; }

// Ends the process by the signal's default action, after flushing the standard streams. Returns only
// when the process does not end by it (the signal is ignored or blocked elsewhere).
void endBySignal(int signal);

// Registers a path for the handler to remove when a second signal ends the process at once: a file
// is unlinked, a folder removed when empty. Returns the registration, or -1 when the path cannot be
// registered (too long, or too many at once), which then stays for a later run to remove.
int removeOnSecondSignal(const std::string& path, bool folder);
// Ends a registration (-1 is none), once the path is gone or in its final place.
void forgetOnSecondSignal(int registration);

// Settles the run, or takes that back: a settled run has passed its last look before its outputs go
// in place, so a first signal from then on is only counted (a second still ends the process at once):
// it is not recorded for interruptRequested nor told the hook.
void settleRun(bool settled);
// True once the run was settled under the living handling.
bool settled();

// Adds the signals the handling takes to the set.
void addInterruptSignals(sigset_t& set);

// Ignores SIGXFSZ for the rest of the process: a write beyond the file size limit ("ulimit -f") then
// fails with "File too large", which the writer says naming the file, instead of the signal ending the
// process without a word (as the embedded Python interpreter ignores it too).
void ignoreFileSizeSignal();

// Tells a writer of a user's file about the signals: its temporary goes at a second signal, and a
// write a signal broke off is given up once one was handled.
WriteObserver& interruptWriteObserver();

// Handles the stopping signals while it lives (they are unblocked, for a program that blocked them
// until the handling was in place), then puts back the handlers there were.
class InterruptHandling {
public:
    // program starts the line a second signal prints ("zp_host: interrupted by SIGINT").
    explicit InterruptHandling(const char* program, InterruptHook hook = nullptr);
    ~InterruptHandling();
    InterruptHandling(const InterruptHandling&) = delete;
    InterruptHandling& operator=(const InterruptHandling&) = delete;

    // True while an InterruptHandling lives.
    static bool active();
    // Takes the signals back after something (an embedded interpreter's start, which ignores SIGPIPE)
    // set its own handlers.
    static void reinstall();
    // For the program's own handling: when the run was settled, the handlers stay to the end of the
    // process instead of being put back, so that a signal while the process tears down and exits
    // does not end it by the signal after its outputs went in place.
    static void keepWhenSettled();

    static constexpr int SIGNAL_COUNT = 4;

private:
    struct sigaction m_previous[SIGNAL_COUNT];
};

}  // namespace utils
