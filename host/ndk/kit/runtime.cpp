#include "kit/runtime.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "DDImage/KnobChangeGroup.h"

namespace DD {
namespace Image {
namespace kit {

namespace {

// Written from a signal handler, which may touch only lock-free atomics.
std::atomic<int> g_interrupt{0};
static_assert(std::atomic<int>::is_always_lock_free);

}  // namespace

void requestInterrupt(int signal) noexcept { g_interrupt.store(signal, std::memory_order_relaxed); }
int interruptRequested() noexcept { return g_interrupt.load(std::memory_order_relaxed); }
void clearInterrupt() noexcept { g_interrupt.store(0, std::memory_order_relaxed); }

UndoSink::~UndoSink() = default;

Runtime& Runtime::get() {
    // Never destroyed: operators of modules that are never unloaded may still refer to it at exit.
    static Runtime* runtime = new Runtime;
    return *runtime;
}

void Runtime::assertUiThread(const char* call) const {
    if (std::this_thread::get_id() != m_uiThread) {
        std::fprintf(stderr, "host call %s made off the user-interface thread\n", call);
        std::abort();
    }
}

void Runtime::log(char kind, const Node* node, std::string text) {
    logEntries.push_back({kind, node ? node->name : std::string(), std::move(text)});
}

void Runtime::beginAction() {
    cancelFlag = false;
    abortFlag = false;
    progressCalls = 0;
    changeGroups = 0;
    pressDepth = 0;
    // The host builds its tree again between user events.
    treeChanged();
    for (Node* node : nodes)
        if (!node->deleted) trimSecondary(*node);
}

}  // namespace kit

Knob* Node::findKnob(const std::string& knobName) const {
    for (const auto& k : knobs)
        if (k->name() == knobName) return k.get();
    return nullptr;
}

KnobChangeGroup::KnobChangeGroup() {
    auto& rt = kit::Runtime::get();
    rt.assertUiThread("KnobChangeGroup");
    if (rt.changeGroupDepth++ == 0) {
        ++rt.changeGroups;
        rt.changeGroupStart = std::chrono::steady_clock::now();
    }
}

KnobChangeGroup::~KnobChangeGroup() {
    auto& rt = kit::Runtime::get();
    if (--rt.changeGroupDepth == 0) {
        rt.times.changeGroups +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - rt.changeGroupStart).count();
        ++rt.times.changeGroupCount;
    }
}

}  // namespace Image
}  // namespace DD
