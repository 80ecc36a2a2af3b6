#include "hostsim/interrupts.h"

#include <atomic>

#include "hostsim/python/python_host.h"
#include "kit/runtime.h"

namespace hostsim {

namespace kit = DD::Image::kit;

namespace {

constexpr int SIGNALS[2] = {SIGINT, SIGTERM};

std::atomic<bool> g_active{false};

void onInterrupt(int signal) {
    if (kit::interruptRequested() != 0) {
        // Asked again while the first is handled: the user will not wait.
        ::signal(signal, SIG_DFL);
        ::raise(signal);
        return;
    }
    kit::requestInterrupt(signal);
    python::interruptScripts();
}

void install(int signal, struct sigaction* previous) {
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a read blocked on a slow input returns, so the action that waits for it ends.
    action.sa_flags = 0;
    ::sigaction(signal, &action, previous);
}

}  // namespace

void throwIfInterrupted() {
    if (const int signal = kit::interruptRequested()) throw Interrupted{signal};
}

std::string interruptMessage(int signal) {
    if (signal == SIGINT) return "interrupted by SIGINT";
    if (signal == SIGTERM) return "terminated by SIGTERM";
    return "stopped by signal " + std::to_string(signal);
}

InterruptHandling::InterruptHandling() {
    for (int i = 0; i < 2; ++i) install(SIGNALS[i], &m_previous[i]);
    g_active = true;
    sigset_t set;
    sigemptyset(&set);
    for (int signal : SIGNALS) sigaddset(&set, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

InterruptHandling::~InterruptHandling() {
    g_active = false;
    for (int i = 0; i < 2; ++i) ::sigaction(SIGNALS[i], &m_previous[i], nullptr);
}

bool InterruptHandling::active() { return g_active; }

void InterruptHandling::reinstall() {
    if (!g_active) return;
    for (int signal : SIGNALS) install(signal, nullptr);
}

}  // namespace hostsim
