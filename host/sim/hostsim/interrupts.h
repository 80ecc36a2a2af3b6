#pragma once

// The signals that stop a run while the host runs: SIGINT (Ctrl-C), SIGTERM, SIGHUP (the terminal or
// the ssh session closed) and SIGPIPE (the reader of an output went). The handler only records the
// signal (kit::requestInterrupt), which every action reads as the user's cancel, and asks a running
// Python script to stop with KeyboardInterrupt; the runner, where it next looks, unwinds to the
// command's top, so that temporary files and folders go with their owners, and the program then ends
// by the signal itself: a shell running it in a loop stops the loop too, as it does for any program
// Ctrl-C stopped. A second signal while the first is handled ends the process at once, after removing
// the files registered for it (removeOnSecondSignal); a SIGPIPE or a SIGHUP never does, as every
// write to the output gone raises one while the run unwinds, and a closing terminal hangs up twice.
// A signal ignored when the handling starts (a background job of a shell without job control, a run
// under nohup, an ignored SIGPIPE) stays ignored.

#include <signal.h>

#include <string>

namespace hostsim {

// Thrown where the runner notices an interrupt. Not a std::exception: it passes every handler of
// an action's failures on its way to the command's top.
struct Interrupted {
    int signal;
};

// Throws Interrupted when an interrupt was requested.
void throwIfInterrupted();

// The last look before a run's outputs go in place: throws Interrupted when an interrupt was
// requested, else settles the run. A settled run has done what it was asked once its outputs are in
// place, so a signal from then on no longer stops it nor changes how it ends, to the end of the
// handling (see InterruptHandling::keepWhenSettled); a second one still ends the process at once.
void settleUnlessInterrupted();
// True once the run was settled under the living handling.
bool settled();

// For tests that signal a run at a given point, whatever the machine's speed: when ZP_HOST_TEST_PAUSE
// is "POINT:PIPE" for this point, opens the named pipe and reads it to its end, or until a signal
// comes; a signal sent once the pipe has a reader lands at the point. Else does nothing.
void pauseForTest(const char* point);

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

// Adds the signals the handling takes to the set.
void addInterruptSignals(sigset_t& set);

// Handles the stopping signals while it lives (they are unblocked, for a program that blocked them
// until the handling was in place), then puts back the handlers there were.
class InterruptHandling {
public:
    InterruptHandling();
    ~InterruptHandling();
    InterruptHandling(const InterruptHandling&) = delete;
    InterruptHandling& operator=(const InterruptHandling&) = delete;

    // True while an InterruptHandling lives.
    static bool active();
    // Takes the signals back after something (the interpreter's start, which ignores SIGPIPE) set its
    // own handlers.
    static void reinstall();
    // For the program's own handling: when the run was settled, the handlers stay to the end of the
    // process instead of being put back, so that a signal while the process tears down and exits
    // does not end it by the signal after its outputs went in place.
    static void keepWhenSettled();

    static constexpr int SIGNAL_COUNT = 4;

private:
    struct sigaction m_previous[SIGNAL_COUNT];
};

}  // namespace hostsim
