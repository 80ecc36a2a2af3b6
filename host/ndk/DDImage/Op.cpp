/*
 * Implements the operator base class on top of the host's node graph and the kit::Runtime state.
 * Inputs resolve by asking inputContext for each copy's context, then finding the upstream node's
 * operator there with kit::opAt, falling back to default_input. hash() keeps one computed value
 * per operator and reuses it while the runtime's tree version and the operator's context are
 * unchanged; changes that may alter a hash call kit::treeChanged. Messages, progress, cancel flags
 * and script commands go only to the process-wide runtime, so they are shared by all operators
 * and, where asserted, must run on the user-interface thread.
 */
#include "DDImage/Op.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>

#include "kit/runtime.h"

namespace DD {
namespace Image {

namespace {

std::vector<const Op::Description*>& registry() {
    // Allocated once and never destroyed, so Description destructors of static objects that run at
    // exit still find a live list.
    static auto* descriptions = new std::vector<const Op::Description*>;
    return *descriptions;
}

// The operator of input n (0 <= n < op.inputs()) at context, or the default input when nothing the
// operator accepts is connected there.
Op* inputAtContext(const Op& op, int n, const OutputContext& context) {
    Node* up = op.node()->inputs[static_cast<std::size_t>(n)];
    // A deleted node or one without an operator counts as unconnected, and default_input answers.
    if (up && !up->deleted && up->op) {
        Op* in = kit::opAt(*up, context);
        // An operator that test_input refuses also falls back to default_input.
        if (in && op.test_input(n, in)) return in;
    }
    return op.default_input(n);
}

// The input as the user interface shows it: at the context the operator answers for it, else as
// its copy 0.
Op* uiInput(const Op& op, int n) {
    // Out-of-range inputs yield null before any node lookup.
    if (n < 0 || n >= op.inputs()) return nullptr;
    OutputContext answer = op.outputContext();
    const OutputContext* context = op.inputUIContext(n, answer);
    // A null context from inputUIContext means the input as copy 0 resolves it.
    return context ? inputAtContext(op, n, *context) : op.input(n);
}

}  // namespace

// Friend of Op, so the kit functions below can set the private context and reach computeHash
// without exposing them on Op.
struct OpAccess {
    static void setContext(Op& op, const OutputContext& context) { op.m_context = context; }
    static Hash hashAfresh(const Op& op) { return op.computeHash(true); }
};

namespace kit {

void setNodeFrame(Node& node, double frame) {
    // A node without an operator is left as it is.
    if (!node.op) return;
    OutputContext context = node.op->outputContext();
    context.setFrame(frame);
    OpAccess::setContext(*node.op, context);
    // Whoever reads the node at a frame may now get its main operator rather than another.
    treeChanged();
}

// Unlike setNodeFrame, this replaces the whole context with a fresh one at that frame.
void setOpFrame(Op& op, double frame) { OpAccess::setContext(op, OutputContext(frame)); }

Hash hashAfresh(const Op& op) { return OpAccess::hashAfresh(op); }

std::string formatMessage(const char* format, va_list args) {
    if (!format) return {};
    va_list copy;
    // vsnprintf consumes a va_list, so the sizing pass uses a copy and args stays usable for the
    // real write.
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // A format error or empty output gives an empty string.
    if (n <= 0) return {};
    // One extra byte for the terminator vsnprintf writes; "%d" with 42 gives n = 2, a 3-byte
    // buffer, then a resize to 2.
    std::string out(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(&out[0], out.size(), format, args);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

}  // namespace kit

Op::Description::Description(const char* name, Constructor constructor, const char* build)
    : m_name(name), m_constructor(constructor), m_build(build) {
    registry().push_back(this);
}

Op::Description::~Description() {
    auto& r = registry();
    // Only the first matching entry is removed.
    for (auto it = r.begin(); it != r.end(); ++it)
        if (*it == this) {
            r.erase(it);
            break;
        }
}

const Op::Description* Op::Description::find(const std::string& name) {
    const auto& r = registry();
    // Searched from the end, so when a class name is registered twice the later registration wins.
    for (auto it = r.rbegin(); it != r.rend(); ++it)
        if (name == (*it)->name()) return *it;
    return nullptr;
}

std::vector<const Op::Description*> Op::Description::all() { return registry(); }

// A new operator starts at the runtime's current frame.
Op::Op(Node* node) : m_node(node), m_context(kit::Runtime::get().frame) {}
Op::~Op() = default;

const char* Op::node_help() const { return ""; }
void Op::knobs(Knob_Callback) {}
int Op::knob_changed(Knob*) { return 0; }
void Op::append(Hash&) {}
int Op::minimum_inputs() const { return 1; }
int Op::maximum_inputs() const { return 1; }
int Op::optional_input() const { return -1; }
bool Op::test_input(int, Op*) const { return true; }
Op* Op::default_input(int) const { return nullptr; }
const char* Op::input_label(int, char*) const { return nullptr; }
int Op::split_input(int) const { return 1; }
// By default every copy of every input is at the operator's own context.
void Op::inputContext(int, int, OutputContext& context) const { context = m_context; }
const OutputContext* Op::inputUIContext(int, OutputContext&) const { return nullptr; }
int Op::doAnyHandles(ViewerContext* context) {
    int any = 0;
    for (int i = 0; i < inputs(); ++i)
        if (Op* op = uiInput(*this, i)) any |= op->doAnyHandles(context);
    return any;
}
void Op::build_handles(ViewerContext* context) {
    build_input_handles(context);
    build_knob_handles(context);
}
void Op::add_input_handle(int input, ViewerContext* context) {
    Op* op = uiInput(*this, input);
    // Only an input that reports handles is asked to build them.
    if (op && op->doAnyHandles(context) != 0) op->build_handles(context);
}
void Op::build_input_handles(ViewerContext* context) {
    for (int i = 0; i < inputs(); ++i) add_input_handle(i, context);
}
int Op::getViewableModes() const { return 0; }
void Op::_validate(bool) {}

std::string Op::node_name() const { return m_node ? m_node->name : std::string(); }

Knob* Op::knob(const char* name) const { return m_node && name ? m_node->findKnob(name) : nullptr; }

Knob* Op::knob(int index) const {
    if (!m_node || index < 0 || static_cast<std::size_t>(index) >= m_node->knobs.size()) return nullptr;
    return m_node->knobs[static_cast<std::size_t>(index)].get();
}

int Op::inputs() const { return m_node ? static_cast<int>(m_node->inputs.size()) : 0; }

Op* Op::input(int n) const { return input(n, 0); }

Op* Op::input(int n, int copy) const {
    // copy must lie below split_input(n); anything else gives null.
    if (!m_node || n < 0 || n >= inputs() || copy < 0 || copy >= split_input(n)) return nullptr;
    OutputContext context = m_context;
    inputContext(n, copy, context);
    return inputAtContext(*this, n, context);
}

const OutputContext& Op::uiContext() const {
    // One shared object, reset to the runtime frame on every call, so a reference kept from an
    // earlier call changes under its holder.
    static OutputContext context;
    context.setFrame(kit::Runtime::get().frame);
    return context;
}

void Op::gotoContext(const OutputContext& context, bool update) {
    auto& rt = kit::Runtime::get();
    rt.assertUiThread("Op::gotoContext");
    const auto start = std::chrono::steady_clock::now();
    // Only the node's main operator moves the user-interface frame and stores knobs.
    const bool main = m_node && m_node->op.get() == this;
    m_context = context;
    kit::treeChanged();
    if (main) {
        rt.frame = context.frame();
        kit::storePass(*m_node);
        // Every input copy is set up again for the (possibly unchanged) context.
        for (int i = 0; i < inputs(); ++i) {
            Node* up = m_node->inputs[static_cast<std::size_t>(i)];
            if (!up || up->deleted || !up->op) continue;
            for (int copy = 0; copy < split_input(i); ++copy) {
                OutputContext at = m_context;
                inputContext(i, copy, at);
                // Counts, per frame, each copy for which an upstream operator exists.
                if (kit::opAt(*up, at)) ++up->setUps[at.frame()];
            }
        }
        if (update) rt.redrawQueued = true;
    }
    const double redrawsBefore = rt.times.redraws;
    if (main && update && rt.frameMoved) rt.frameMoved(context.frame());
    // Redraw time the frameMoved callback added to rt.times.redraws is subtracted, so contextMoves
    // holds only the move itself.
    rt.times.contextMoves += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() -
                             (rt.times.redraws - redrawsBefore);
    ++rt.times.contextMoveCount;
    // Reaching the frame set in cancelWhenFrame raises the shared cancel flag.
    if (rt.cancelWhenFrame && *rt.cancelWhenFrame == context.frame()) rt.cancelFlag = true;
    if (rt.frameReached && m_node && m_node->op.get() == this) {
        // Taken first: what it does may move the frame again.
        const auto reached = std::move(rt.frameReached);
        rt.frameReached = nullptr;
        reached(context.frame());
        // The old callback is kept unless the call installed a new one.
        if (!rt.frameReached) rt.frameReached = reached;
    }
}

void Op::validate(bool forReal) {
    const kit::DerivingScope evaluating;
    // Stale knobs are stored again first, and only for the node's main operator.
    if (m_node && m_node->knobsStale && m_node->op.get() == this) kit::storePass(*m_node);
    // Cleared before _validate, so hasError reflects this pass only.
    m_error.clear();
    _validate(forReal);
    // What validation sets up (and append may read) is new only when the operator was not valid.
    if (!m_valid) kit::treeChanged();
    m_valid = true;
}

void Op::invalidate() {
    m_valid = false;
    kit::treeChanged();
}

Hash Op::hash() const {
    auto& rt = kit::Runtime::get();
    rt.assertUiThread("Op::hash");
    // Reused only when both the tree version and the context match those it was worked out for.
    if (m_hashVersion == rt.treeVersion && m_hashContext == m_context) return m_hash;
    // Stamped with the version it started from: a change while it is worked out leaves it to be
    // worked out again.
    const unsigned long version = rt.treeVersion;
    const OutputContext context = m_context;
    const Hash h = computeHash(false);
    m_hash = h;
    m_hashVersion = version;
    m_hashContext = context;
    return h;
}

Hash Op::computeHash(bool afresh) const {
    // Afresh runs are not counted as hash computations.
    if (!afresh) ++kit::Runtime::get().hashComputations;
    Hash h;
    h.append(Class());
    h.append(node_disabled());
    bool animated = false;
    if (m_node)
        for (const auto& k : m_node->knobs) {
            if (k->flag(Knob::NO_RERENDER)) continue;
            k->append(h, &m_context);
            animated = animated || k->is_animated();
        }
    // Every copy counts: an edit seen only at another copy's frame changes what the operator makes.
    // A copy at the context of the one before (copies past the frames a reader uses) is the same
    // operator: its hash is not worked out again.
    for (int i = 0; i < inputs(); ++i) {
        OutputContext previous;
        Hash copyHash;
        for (int copy = 0; copy < split_input(i); ++copy) {
            OutputContext context = m_context;
            inputContext(i, copy, context);
            if (copy == 0 || context != previous) {
                const Op* in = inputAtContext(*this, i, context);
                // An empty input contributes an empty Hash; three copies at frames 10, 10, 11
                // resolve twice but append three hashes.
                copyHash = !in ? Hash() : afresh ? in->computeHash(true) : in->hash();
                previous = context;
            }
            h.append(copyHash);
        }
    }
    // append is a non-const virtual, so the const operator is cast to call it.
    const_cast<Op*>(this)->append(h);
    // The frame counts only when a hashed knob is animated, so an unanimated operator hashes alike
    // at every frame.
    if (animated) h.append(m_context.frame());
    return h;
}

bool Op::panel_visible() const { return m_node && m_node->panelOpen; }
bool Op::node_selected() const { return m_node && m_node->selected; }
bool Op::node_disabled() const { return m_node && m_node->disabled; }

bool Op::message_f(char kind, const char* format, ...) {
    auto& rt = kit::Runtime::get();
    rt.assertUiThread("Op::message_f");
    va_list args;
    va_start(args, format);
    std::string text = kit::formatMessage(format, args);
    va_end(args);
    rt.log(kind, nullptr, text);
    // Any kind but '?' is only logged and answers true.
    if (kind != '?') return true;
    // Answers are taken from the front of a queue; with none queued the question throws instead of
    // answering.
    if (rt.answers.empty()) throw kit::UnansweredQuestion(text);
    const bool yes = rt.answers.front();
    rt.answers.pop_front();
    return yes;
}

void Op::error(const char* format, ...) {
    auto& rt = kit::Runtime::get();
    rt.assertUiThread("Op::error");
    va_list args;
    va_start(args, format);
    // Each error replaces the previous text rather than adding to it.
    m_error = kit::formatMessage(format, args);
    va_end(args);
    rt.log('E', m_node, m_error);
}

void Op::warning(const char* format, ...) {
    auto& rt = kit::Runtime::get();
    rt.assertUiThread("Op::warning");
    va_list args;
    va_start(args, format);
    std::string text = kit::formatMessage(format, args);
    va_end(args);
    rt.log('W', m_node, std::move(text));
}

void Op::progressMessage(const char* format, ...) {
    auto& rt = kit::Runtime::get();
    rt.assertUiThread("Op::progressMessage");
    va_list args;
    va_start(args, format);
    std::string text = kit::formatMessage(format, args);
    va_end(args);
    // A message entry is marked true; fraction entries are marked false and carry no text.
    rt.progress.push_back({node_name(), true, std::move(text), 0.0, 0});
    if (rt.progressReported) rt.progressReported(rt.progress.back());
}

void Op::progressFraction(double fraction, int status) {
    auto& rt = kit::Runtime::get();
    rt.assertUiThread("Op::progressFraction");
    rt.progress.push_back({node_name(), false, std::string(), fraction, status});
    if (rt.progressReported) rt.progressReported(rt.progress.back());
    ++rt.progressCalls;
    // A negative limit disables this; with a limit of 3 the third call raises the shared cancel
    // flag.
    if (rt.cancelAfterProgressCalls >= 0 && rt.progressCalls >= rt.cancelAfterProgressCalls) rt.cancelFlag = true;
}

// An interrupt of the process cancels whatever runs, as the user's cancel does.
bool Op::cancelled() const { return kit::Runtime::get().cancelFlag || kit::interruptRequested() != 0; }
bool Op::aborted() const { return kit::Runtime::get().abortFlag; }
// Abort and cancel set runtime flags shared by every operator, which is why they are const.
void Op::abort() const { kit::Runtime::get().abortFlag = true; }
void Op::cancel() const { kit::Runtime::get().cancelFlag = true; }

bool Op::script_command(const char* command, bool py, bool eval) const {
    auto& rt = kit::Runtime::get();
    rt.assertUiThread("Op::script_command");
    const std::string text = command ? command : "";
    // A command under the lock is logged but still run.
    if (rt.scriptLocked) rt.log('P', m_node, "script command while the script lock is held: " + text);
    std::string result;
    bool ok = false;
    if (rt.scriptRunner)
        ok = rt.scriptRunner(const_cast<Op&>(*this), text, py, eval, result);
    else
        result = "no script interpreter";
    rt.scripts.push_back({node_name(), text, py, eval, ok, result});
    rt.scriptResult = result;
    // Only a successful command takes the lock; script_unlock is the only release.
    if (ok) rt.scriptLocked = true;
    return ok;
}

// The py flag is ignored; the pointer stays valid only until the next script command changes the
// result.
const char* Op::script_result(bool) { return kit::Runtime::get().scriptResult.c_str(); }

void Op::script_unlock() { kit::Runtime::get().scriptLocked = false; }

}  // namespace Image
}  // namespace DD
