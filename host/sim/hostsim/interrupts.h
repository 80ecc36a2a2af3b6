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
