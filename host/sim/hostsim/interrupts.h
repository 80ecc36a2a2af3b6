#pragma once

// The signals that stop a run while the host runs, handled as every program of the tree handles them
// (utils/interrupts.h): the handler also records the signal for the kit (kit::requestInterrupt), which
// every action reads as the user's cancel, and asks a running Python script to stop with
// KeyboardInterrupt; the runner, where it next looks, unwinds to the command's top.

#include "utils/interrupts.h"

namespace hostsim {

// Thrown where the runner notices an interrupt. Not a std::exception: it passes every handler of
// an action's failures on its way to the command's top.
struct Interrupted {
    int signal;
};

// Throws Interrupted when an interrupt was requested.
void throwIfInterrupted();

// The last look before a run's outputs go in place: throws Interrupted when an interrupt was
// requested, else settles the run (utils::settleRun). A settled run has done what it was asked once
// its outputs are in place, so a signal from then on no longer stops it nor changes how it ends, to
// the end of the handling (see utils::InterruptHandling::keepWhenSettled); a second one still ends
// the process at once.
void settleUnlessInterrupted();
using utils::settled;

// For tests that signal a run at a given point, whatever the machine's speed: when ZP_HOST_TEST_PAUSE
// is "POINT:PIPE" for this point, opens the named pipe and reads it to its end, or until a signal
// comes; a signal sent once the pipe has a reader lands at the point. Else does nothing.
void pauseForTest(const char* point);

using utils::addInterruptSignals;
using utils::endBySignal;
using utils::forgetOnSecondSignal;
using utils::interruptedExitStatus;
using utils::interruptMessage;
using utils::removeOnSecondSignal;

// The handling of utils::InterruptHandling, telling the kit and the scripts of the first signal.
class InterruptHandling : public utils::InterruptHandling {
public:
    InterruptHandling();
};

}  // namespace hostsim
