#pragma once

// SIGINT and SIGTERM while the host runs. The handler only records the signal (kit::requestInterrupt),
// which every action reads as the user's cancel, and asks a running Python script to stop with
// KeyboardInterrupt; the runner, where it next looks, unwinds to the command's top, so that
// temporary files and folders go with their owners, and ends with the status a shell gives a
// process the signal stopped. A second signal while the first is handled ends the process at once.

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

// "interrupted by SIGINT", "terminated by SIGTERM".
std::string interruptMessage(int signal);
// What a shell shows for a process stopped by the signal: 128 and its number.
inline int interruptedExitStatus(int signal) { return 128 + signal; }

// Handles SIGINT and SIGTERM while it lives (they are unblocked, for a program that blocked them
// until the handling was in place), then puts back the handlers there were.
class InterruptHandling {
public:
    InterruptHandling();
    ~InterruptHandling();
    InterruptHandling(const InterruptHandling&) = delete;
    InterruptHandling& operator=(const InterruptHandling&) = delete;

    // True while an InterruptHandling lives.
    static bool active();
    // Takes the signals back after something (the interpreter's start) set its own handlers.
    static void reinstall();

private:
    struct sigaction m_previous[2];
};

}  // namespace hostsim
