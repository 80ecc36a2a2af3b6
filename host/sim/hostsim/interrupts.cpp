#include "hostsim/interrupts.h"

#include "hostsim/python/python_host.h"
#include "kit/runtime.h"

namespace hostsim {

namespace kit = DD::Image::kit;

namespace {

void onFirstInterrupt(int signal) {
    kit::requestInterrupt(signal);
    python::interruptScripts();
}

}  // namespace

void throwIfInterrupted() {
    if (const int signal = kit::interruptRequested()) throw Interrupted{signal};
}

InterruptHandling::InterruptHandling() : utils::InterruptHandling("zp_host", onFirstInterrupt) {}

}  // namespace hostsim
