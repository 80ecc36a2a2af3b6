#pragma once

// The host's side of the kit: the state a session drives and inspects. Plug-in code never
// includes this.

#include <chrono>
#include <cstdarg>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DDImage/Format.h"
#include "DDImage/Knob.h"
#include "DDImage/Op.h"
#include "kit/node.h"

namespace DD {
namespace Image {
struct IopInfo;
namespace kit {

// A failure of the host itself (not of the plug-in's code).
class HostError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// A yes-or-no question that no answer was queued for; what() is the question.
class UnansweredQuestion : public HostError {
public:
    using HostError::HostError;
};
class KnobSequenceChanged : public HostError {
public:
    using HostError::HostError;
};
class PressDepthExceeded : public HostError {
public:
    using HostError::HostError;
};

struct LogEntry {
    char kind;  // '!' alert, 'i' information, '?' question, 'E' node error, 'W' warning, 'K' knob error,
                // 'X' exception, 'U' undo report, 'P' script command
    std::string node;
    std::string text;
};

struct ProgressEntry {
    std::string node;
    bool isMessage;
    std::string message;
    double fraction;
    int status;
};

struct ScriptCall {
    std::string node;
    std::string text;
    bool py, eval, ok;
    std::string result;
};

// Receives the knobs' undo calls; the session's undo stack implements it.
class UndoSink {
public:
    virtual ~UndoSink();
    virtual void addToUndo(Knob& knob) = 0;
    virtual void newUndo(Knob& knob, const void* controller) = 0;
    virtual void newUndo(Knob& knob, const char* name) = 0;
    virtual void stopAddToUndo(Knob& knob) = 0;
    virtual void knobChanged(Knob& knob) = 0;
};

using ScriptRunner = std::function<bool(Op& op, const std::string& text, bool py, bool eval, std::string& result)>;

class Runtime {
public:
    static constexpr int MAX_PRESS_DEPTH = 8;

    static Runtime& get();

    // Aborts the process when called off the user-interface thread.
    void assertUiThread(const char* call) const;
    void setUiThread(std::thread::id id) { m_uiThread = id; }

    void log(char kind, const Node* node, std::string text);
    // Resets cancel, abort and per-action counters; called at the start of each user action.
    void beginAction();

    double frame = 1;
    std::vector<Node*> nodes;  // creation order, deleted ones included
    // The live nodes of Runtime::nodes by name, then order (a script may give two nodes one name): a
    // link or an action finds the node it names without a look at every node.
    std::map<std::pair<std::string, std::size_t>, Node*> nodesByName;
    std::vector<LogEntry> logEntries;
    std::deque<bool> answers;
    std::vector<ProgressEntry> progress;
    std::vector<ScriptCall> scripts;

    bool cancelFlag = false;
    bool abortFlag = false;
    long cancelAfterProgressCalls = -1;  // -1: never
    long progressCalls = 0;
    std::optional<double> cancelWhenFrame;
    // Called when the main operator of a node moves the user-interface frame (Op::gotoContext): what
    // the user does while a long operation runs frame by frame.
    std::function<void(double)> frameReached;
    // Called after a node's main operator moved the frame asking for an update, as the host's
    // viewer follows a track run (the session redraws its viewers that follow frame moves).
    std::function<void(double)> frameMoved;
    // Called with each progress report as it is made, so that a long action shows how it goes
    // while it runs.
    std::function<void(const ProgressEntry&)> progressReported;
    // Where host time goes inside actions, in wall seconds, for benchmarks of a node's overhead:
    // outermost knob change groups (a node's key writes), frame moves by a node's main operator
    // (Op::gotoContext, the redraws that follow it aside) and the redraws that follow them, of which
    // redrawBackgrounds went to the viewer's background (the node's image fetched and drawn).
    struct Times {
        double changeGroups = 0, contextMoves = 0, redraws = 0, redrawBackgrounds = 0;
        long changeGroupCount = 0, contextMoveCount = 0, redrawCount = 0;
    };
    Times times;
    std::chrono::steady_clock::time_point changeGroupStart;
    const Node* abortNextFetch = nullptr;  // the next fetch from this node is aborted
    // A main operator moved its context asking for an update (Op::gotoContext(ctx, true)): the
    // viewers redraw once the running action ends.
    bool redrawQueued = false;
    std::string cacheFolder;  // the disk cache's folder
    Format rootFormat{320, 240};
    double firstFrame = 1, lastFrame = 100;
    // How many operators at other frames each node keeps, and how many bytes their geometry may
    // hold, between user actions (trimSecondary).
    struct SecondaryBounds {
        std::size_t count = Node::MAX_SECONDARY;
        std::size_t bytes = Node::MAX_SECONDARY_BYTES;
    };
    SecondaryBounds secondaryBounds;

    int changeGroupDepth = 0;
    long changeGroups = 0;
    bool doingUndoRedo = false;
    bool loading = false;
    // Above 0 while a node is made (its make pass) or evaluated (validation, geometry building):
    // what it writes then is derived from its inputs and files, never part of a user's undo step.
    int deriving = 0;
    int pressDepth = 0;
    // Moves on whenever something an operator's hash covers may have changed: a knob (its value, its
    // flags, a store pass), an input, a node's disabling, a frame, an invalidation, a user action. An
    // operator keeps its hash while it stays where the hash was worked out, as the host works hashes
    // out when it builds the tree rather than on every call.
    unsigned long treeVersion = 1;
    // Hashes worked out rather than taken as kept (Op::hash): what pulling rows costs in hashes.
    long hashComputations = 0;
    // Links followed (kit::followLink), each to a node by its name: what reading and checking links costs.
    long linksFollowed = 0;
    // Nodes looked at to find one by its name (nodeNamed), for links and actions: a lookup that looked at
    // every node would make a script's load, and its N lookups, cost N * N.
    long nodesLookedAtByName = 0;
    // Nodes looked at by destroyNode and destroyNodes: each destroyed, and each whose inputs were searched
    // for one. Destroyed one at a time, each of N nodes would have the whole graph searched.
    long nodesLookedAtDestroying = 0;

    UndoSink* undo = nullptr;
    ScriptRunner scriptRunner;
    std::string scriptResult;
    bool scriptLocked = false;

private:
    std::thread::id m_uiThread = std::this_thread::get_id();
};

// Marks the calls of a node's making or evaluation (Runtime::deriving).
class DerivingScope {
public:
    DerivingScope() { ++Runtime::get().deriving; }
    ~DerivingScope() { --Runtime::get().deriving; }
    DerivingScope(const DerivingScope&) = delete;
    DerivingScope& operator=(const DerivingScope&) = delete;
};

// A request to stop the whole process (the session's handler of SIGINT and SIGTERM makes it): the
// signal's number, 0 while none came. Every action reads it as the user's cancel until it is
// cleared. Safe to request from a signal handler.
void requestInterrupt(int signal) noexcept;
int interruptRequested() noexcept;
void clearInterrupt() noexcept;

// Something an operator's hash covers may have changed: every kept hash is worked out again.
inline void treeChanged() { ++Runtime::get().treeVersion; }
// A knob of the node was written, or its knobs made again, or it was destroyed, or given the name: the
// ends of links kept (KeptLinkEnds) that this may change go; all of them for neither node nor name.
void linksMayHaveChanged(const Node* node, const std::string* name);
// A knob of the node (or of none) was written: the operator stores its knobs again before it next
// runs, and every kept hash is worked out again.
inline void knobWritten(Node* node) {
    if (node) node->knobsStale = true;
    linksMayHaveChanged(node, nullptr);
    treeChanged();
}

// Node life, as the host runs it.
Node* createNode(const Op::Description& description, const std::string& name);
// The only writer of a node's name.
void renameNode(Node& node, const std::string& name);
// Of the live nodes of that name the first or the last made; null when none.
enum class NameClash { First, Last };
Node* nodeNamed(const std::string& name, NameClash pick);
void makePass(Node& node);
// Stores every knob's value at the operator's frame into its bound member; early-store knobs first.
void storePass(Node& node);
// Destroys the operator and the knobs; the Node stays, marked deleted.
void destroyNode(Node& node);
// Destroys them in turn, as destroyNode one after the other, in time linear in the graph's size rather
// than in its square: what ending a session or replacing its graph costs.
void destroyNodes(const std::vector<Node*>& nodes);
// A button press (or the press of a script button): its command, then knob_changed.
void pressKnob(Knob& knob);
// The user changed the knob: store pass, then knob_changed.
void userChanged(Knob& knob);
void setNodeFrame(Node& node, double frame);
void setOpFrame(Op& op, double frame);
// The operator's hash worked out from nothing, its inputs' too, without taking or writing a kept
// hash: what every kept hash must equal.
Hash hashAfresh(const Op& op);
// printf-style text of the kit's message, error and warning calls.
std::string formatMessage(const char* format, va_list args);
// An RGBA image over the whole root format and the script's frame range: what a plate with no input
// of its own shows.
void setRootPlateInfo(IopInfo& info);
// The node's operator at the context: the main one at its own frame, else a secondary operator.
Op* opAt(Node& node, const OutputContext& context);
// Drops the least recently used secondary operators beyond Runtime::secondaryBounds.
void trimSecondary(Node& node);
// How many of the operators to keep, given the bytes each holds, the most recently used first: the
// most recent always, then each while there are at most maxCount and they hold at most maxBytes.
std::size_t secondaryToKeep(const std::vector<std::size_t>& bytesNewestFirst, std::size_t maxCount,
                            std::size_t maxBytes);
// About what the operator's output geometry holds in memory (its points, vertices, primitives and
// every attribute); 0 for an operator that makes none.
std::size_t geometryBytes(const Op& op);

}  // namespace kit
}  // namespace Image
}  // namespace DD
