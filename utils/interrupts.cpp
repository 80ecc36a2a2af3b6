#include "utils/interrupts.h"

#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace utils {

namespace {

constexpr int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
constexpr int SIGNAL_COUNT = InterruptHandling::SIGNAL_COUNT;
static_assert(sizeof SIGNALS / sizeof SIGNALS[0] == SIGNAL_COUNT);

std::atomic<bool> g_active{false};
// Signals received while the handling lives: counted, so that of two coming at once on two threads
// exactly one is the first.
std::atomic<int> g_received{0};
std::atomic<int> g_signal{0};
std::atomic<InterruptHook> g_hook{nullptr};
// Signals ignored when the handling started; kept so by reinstall too.
std::atomic<bool> g_ignored[SIGNAL_COUNT] = {};
// The run has passed its last look (settleRun): a first signal is only counted.
std::atomic<bool> g_settled{false};
std::atomic<bool> g_keepWhenSettled{false};
// Copied in before the handlers go in, read by them only.
char g_program[64] = {};

// Paths for the handler to remove on a second signal. Each slot is written outside the handler
// under a sequence number, odd while it changes: the handler, which may run on any thread while
// another writes, uses a path only when it copied it whole between two equal even numbers.
struct Removal {
    std::atomic<bool> taken{false};
    std::atomic<unsigned> sequence{0};
    bool folder = false;
    char path[PATH_MAX] = {};
};
constexpr int REMOVALS = 16;
Removal g_removals[REMOVALS];

void removeRegistered() {
    for (Removal& r : g_removals) {
        const unsigned before = r.sequence.load(std::memory_order_acquire);
        if (before % 2 != 0) continue;
        char path[PATH_MAX];
        std::memcpy(path, r.path, sizeof path);
        const bool folder = r.folder;
        std::atomic_thread_fence(std::memory_order_acquire);
        if (r.sequence.load(std::memory_order_relaxed) != before || path[0] == '\0') continue;
        path[sizeof path - 1] = '\0';
        if (folder)
            ::rmdir(path);
        else
            ::unlink(path);
    }
}

void writeSlot(Removal& r, const char* path, bool folder) {
    r.sequence.fetch_add(1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    std::strncpy(r.path, path, sizeof r.path - 1);
    r.folder = folder;
    r.sequence.fetch_add(1, std::memory_order_release);
}

void say(const char* text) {
    for (std::size_t left = std::strlen(text); left > 0;) {
        const ssize_t n = ::write(STDERR_FILENO, text, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        left -= static_cast<std::size_t>(n);
    }
}

void onInterrupt(int signal) {
    const int savedErrno = errno;
    const bool first = g_received.fetch_add(1) == 0;
    if (!first && (signal == SIGPIPE || signal == SIGHUP)) {
        // No one asking for haste: a write to the output that went, while the run unwinds, or the
        // hangup that comes again as the terminal closes (from the shell, then from the kernel). The
        // run still cleans up.
        errno = savedErrno;
        return;
    }
    if (!first) {
        // Asked again while the first is handled: the user will not wait for the run to unwind.
        removeRegistered();
        say(g_program);
        say(signal == SIGINT ? ": interrupted by SIGINT\n" : ": terminated by SIGTERM\n");
        ::signal(signal, SIG_DFL);
        ::raise(signal);  // delivered once the handler returns
        errno = savedErrno;
        return;
    }
    // Too late to stop the run, whose outputs go in place: counted all the same, so that a second
    // signal still ends the process at once.
    if (g_settled) {
        errno = savedErrno;
        return;
    }
    g_signal.store(signal);
    if (const InterruptHook hook = g_hook.load()) hook(signal);
    errno = savedErrno;
}

void install(int signal) {
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    // The other signals wait for the handler: on this thread, the second never runs inside the first.
    sigemptyset(&action.sa_mask);
    for (int other : SIGNALS) sigaddset(&action.sa_mask, other);
    // No SA_RESTART: a read blocked on a slow input returns, so the action that waits for it ends.
    action.sa_flags = 0;
    ::sigaction(signal, &action, nullptr);
}

void ignore(int signal) {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
}

class InterruptObserver : public WriteObserver {
public:
    int temporaryMade(const std::string& path) override { return removeOnSecondSignal(path, false); }
    void temporaryGone(int registration) override { forgetOnSecondSignal(registration); }
    bool interrupted() override { return interruptRequested() != 0; }
};

}  // namespace

int interruptRequested() { return g_signal.load(); }

std::string interruptMessage(int signal) {
    if (signal == SIGINT) return "interrupted by SIGINT";
    if (signal == SIGTERM) return "terminated by SIGTERM";
    if (signal == SIGHUP) return "terminated by SIGHUP";
    if (signal == SIGPIPE) return "terminated by SIGPIPE";
    return "stopped by signal " + std::to_string(signal);
}

void endBySignal(int signal) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
}

int removeOnSecondSignal(const std::string& path, bool folder) {
    if (path.empty() || path.size() >= PATH_MAX || path.find('\0') != std::string::npos) return -1;
    for (int i = 0; i < REMOVALS; ++i) {
        bool expected = false;
        if (!g_removals[i].taken.compare_exchange_strong(expected, true)) continue;
        writeSlot(g_removals[i], path.c_str(), folder);
        return i;
    }
    return -1;
}

void forgetOnSecondSignal(int registration) {
    if (registration < 0 || registration >= REMOVALS) return;
    writeSlot(g_removals[registration], "", false);
    g_removals[registration].taken.store(false, std::memory_order_release);
}

void settleRun(bool settled) { g_settled = settled; }

bool settled() { return g_settled; }

void addInterruptSignals(sigset_t& set) {
    for (int signal : SIGNALS) sigaddset(&set, signal);
}

void ignoreFileSizeSignal() { ignore(SIGXFSZ); }

WriteObserver& interruptWriteObserver() {
    static InterruptObserver observer;
    return observer;
}

InterruptHandling::InterruptHandling(const char* program, InterruptHook hook) {
    std::strncpy(g_program, program ? program : "", sizeof g_program - 1);
    g_hook = hook;
    g_received = 0;
    g_signal = 0;
    g_settled = false;
    for (int i = 0; i < SIGNAL_COUNT; ++i) {
        ::sigaction(SIGNALS[i], nullptr, &m_previous[i]);
        // Ignored by whoever started the process (a shell's background job, nohup): its Ctrl-C or
        // hangup is not for us, and a closed output is told by the failed write alone.
        const bool ignored = !(m_previous[i].sa_flags & SA_SIGINFO) && m_previous[i].sa_handler == SIG_IGN;
        g_ignored[i] = ignored;
        if (!ignored) install(SIGNALS[i]);
    }
    g_active = true;
    sigset_t set;
    sigemptyset(&set);
    addInterruptSignals(set);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

InterruptHandling::~InterruptHandling() {
    g_active = false;
    if (g_settled && g_keepWhenSettled) return;
    g_settled = false;
    for (int i = 0; i < SIGNAL_COUNT; ++i) ::sigaction(SIGNALS[i], &m_previous[i], nullptr);
}

bool InterruptHandling::active() { return g_active; }

void InterruptHandling::keepWhenSettled() { g_keepWhenSettled = true; }

void InterruptHandling::reinstall() {
    if (!g_active) return;
    for (int i = 0; i < SIGNAL_COUNT; ++i) {
        if (g_ignored[i])
            ignore(SIGNALS[i]);
        else
            install(SIGNALS[i]);
    }
}

}  // namespace utils
