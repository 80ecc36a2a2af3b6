#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "DDImage/ChannelSet.h"
#include "DDImage/GeometryList.h"
#include "DDImage/ImagePlane.h"
#include "DDImage/LinkableI.h"
#include "DDImage/Op.h"
#include "DDImage/Vector2.h"
#include "DDImage/Vector3.h"
#include "hostsim/gl/gl_context.h"
#include "hostsim/undo_stack.h"
#include "hostsim/viewer.h"
#include "utils/base_exception.h"

namespace DD {
namespace Image {
class Iop;
}  // namespace Image
}  // namespace DD

namespace hostsim {

using DD::Image::Knob;
using DD::Image::Node;
using DD::Image::Op;

// Misuse of the session by a test or the runner (unknown class, knob or node; a cycle).
class SessionError : public utils::BaseException {
public:
    using utils::BaseException::BaseException;
};

// A yes-or-no question with no queued answer; what() is the question.
class UnansweredQuestion : public utils::BaseException {
public:
    using utils::BaseException::BaseException;
};

struct ScriptCall {
    std::string node;
    std::string text;
    bool python, eval, ok;
    std::string result;
};

struct SessionOptions {
    int width = 320;
    int height = 240;
    double first = 1;
    double last = 100;
    std::string folder;    // where the host's scripts may write files; nowhere when empty
    std::string cacheDir;  // the disk cache's folder; the cache is inactive when empty
};

// One progress report of a node: a message, or how far its action got (0 to 1).
struct ProgressReport {
    std::string node;
    bool isMessage;
    std::string message;
    double fraction;
};

struct LogLine {
    char kind;
    std::string node;
    std::string text;
};

// Wall seconds the host spent inside actions since the session began (or the last reset): in
// outermost knob change groups (a node's key writes), in frame moves by a node (Op::gotoContext, the
// redraws after them aside) and in redraws of viewers that follow those moves, of which
// redrawBackgrounds went to the viewers' backgrounds (the node's image fetched and drawn).
struct HostTimes {
    double keyWrites = 0, contextMoves = 0, redraws = 0, redrawBackgrounds = 0;
    long keyWriteGroups = 0, contextMovesCount = 0, redrawsCount = 0;
};

struct ScriptPlan;

// One headless host session. Each public call that changes something is one user action: cancel
// and abort are reset first, an exception escaping the plug-in is logged as kind 'X' and the call
// answers false. Only one session lives at a time, on the thread that made it.

class Session {
public:
    explicit Session(SessionOptions options = {});
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Loads a plug-in module as the host does; its static registrations become node classes. A
    // module that registers none is warned of ('W').
    void loadPlugin(const std::string& path);
    std::size_t pluginsLoaded() const { return m_modules.size(); }

    // Null when the class's factory or first knob passes fail (logged as 'X').
    Node* createNode(const std::string& className, const std::vector<std::pair<std::string, std::string>>& knobs = {});
    void deleteNode(Node* node);
    void connect(Node* node, int input, Node* from);
    void connect(Node* node, const std::vector<Node*>& inputs);

    void setFrame(double frame);
    double frame() const;
    const SessionOptions& options() const { return m_options; }

    void openPanel(Node* node);
    void closePanel(Node* node);
    void select(Node* node);
    void deselect(Node* node);

    // User edits: "knob" or "knob.channel" (x y z of a position, r g b a of a colour, or the channel's
    // number), keyed at frame when given; a channel the knob lacks throws SessionError naming those it
    // has. A forced range clamps the value. Then a store pass and knob_changed.
    bool setKnob(Node* node, const std::string& knobPath, double value, std::optional<double> frame = {});
    bool setKnobText(Node* node, const std::string& knob, const std::string& text);
    bool press(Node* node, const std::string& knob);
    bool editCell(Node* node, const std::string& knob, int row, int column, const std::string& text);
    // A press on a keyframe toolbar: action 0 adds, 1 deletes the key at t.
    bool metaKey(Node* node, const std::string& knob, int action, double t);
    // The same inside a running action (the host's Python): failures throw.
    Node* createNodeInAction(const std::string& className,
                             const std::vector<std::pair<std::string, std::string>>& knobs = {});
    void deleteNodeInAction(Node* node);
    void connectInAction(Node* node, int input, Node* from);
    void setFrameInAction(double frame);
    std::vector<Node*> nodes() const;  // live nodes in creation order

    // What a consumer sees of a node at frame t: its geometry; its image over the root format
    // (through its conversion operator when the node is convertible); throws SessionError when the
    // node gives neither, or when the fetch is aborted.
    DD::Image::GeometryList geometryAt(Node* node, double t);
    DD::Image::ImagePlane imageAt(Node* node, double t, DD::Image::ChannelSet channels = DD::Image::Mask_RGBA);
    // How often consumers moving their context set the node up again as an input copy at frame t.
    long inputSetUps(Node* node, double t) const;
    // Validates the node's main operator; false when it reports an error.
    bool validate(Node* node);
    // A point of the node's geometry (object 0's matrix applied) at t, in pixels of the root
    // format, through the first camera among its inputs, else the default camera; a camera node
    // projects world points itself. Empty behind the camera.
    std::optional<DD::Image::Vector2> project(Node* node, const DD::Image::Vector3& modelPoint, double t);
    // The next fetch of the node's image is aborted.
    void abortNextFetch(Node* node);

    // Runs f as one user action (for flows that drive an operator directly).
    bool act(const std::function<void()>& f);

    // Undo and redo one step: its knobs are restored, their nodes stored, then knob_changed comes
    // for each restored knob with doingUndoRedo() true. False when there is nothing to undo.
    bool undo();
    bool redo();
    // The same inside a running action.
    bool undoInAction();
    bool redoInAction();
    std::size_t undoSteps() const { return m_undo.undoSteps(); }
    std::size_t redoSteps() const { return m_undo.redoSteps(); }
    // What the undo and redo steps hold, in bytes (see UndoStack::heldBytes).
    std::size_t undoHeldBytes() const { return m_undo.heldBytes(); }

    // The whole graph as a script; loading replaces the graph. A malformed script (checkScript), or a
    // knob text a knob does not take, throws ScriptError naming its line and changes nothing; so does
    // the process's interrupt (kit::requestInterrupt) while nodes are made and their links checked.
    std::string saveScript() const;
    void loadScript(const std::string& text);
    std::string saveNode(Node* node) const;

    // A viewer window on the node (mode 0 2D, 1 3D perspective, 2 to 7 orthographic), the
    // session's OpenGL context made on first use. The viewer lives as long as the session.
    Viewer& viewer(Node* node, int mode = View2D, ViewerSize size = {});
    GlContext& gl();

    // What the timeline shows: keys of the knobs of nodes with open panels that display theirs.
    std::set<int> timelineKeys() const;
    std::vector<DD::Image::LinkableKnobInfo> linkableKnobs(Node* node, int type) const;

    Node* node(const std::string& name) const;
    Op* op(Node* node) const;
    Knob* knob(Node* node, const std::string& name) const;
    // The knob's script text without quoting; empty when it writes none.
    std::string knobText(Node* node, const std::string& name) const;
    // Why a link of one of the knob's channels reads nothing at the current frame ("links to
    // Camera1.focal, which leads back to itself"), as the script loader says it; empty when each
    // resolves.
    std::string brokenLink(Node* node, const std::string& name) const;

    std::vector<LogLine> log() const;
    // The text of the latest entry of that kind; empty when there is none.
    std::string lastLog(char kind) const;
    std::size_t logCount(char kind) const;
    void clearLog();
    void answer(bool yes);
    std::size_t pendingAnswers() const;
    std::vector<std::string> progressMessages() const;
    // Called with each progress report as it is made, inside the running action; empty: none.
    void onProgress(std::function<void(const ProgressReport&)> f);
    // Every script command operators sent, in order.
    std::vector<ScriptCall> scriptCalls() const;
    std::vector<double> progressFractions() const;

    void cancelAfterProgressCalls(long calls);
    void cancelWhenFrame(std::optional<double> frame);
    // Runs f once, inside whatever action is running, when a node moves the frame to frame: the user
    // acting while a long operation runs (a key in a viewer, see Viewer::keyDuringAction). Empty
    // frame: nothing.
    void duringFrame(std::optional<double> frame, std::function<void()> f);
    long knobChangeGroupsInLastAction() const { return m_lastChangeGroups; }
    HostTimes hostTimes() const;
    void resetHostTimes();

private:
    void applyRootOptions();
    bool run(const char* what, const std::function<void()>& f, const Node* node = nullptr);
    bool undoOrRedo(bool back);
    bool undoOrRedoInAction(bool back);
    Node* live(Node* node) const;
    Knob* requireKnob(Node* node, const std::string& name) const;

    // Each knob's text in order. A text a knob does not take is logged ("Failed to load knob X of Node1")
    // and loading goes on; with stopAtRefusal it ends the loading instead, and what is returned names
    // the knob at that index, the text and why ("knob focal of Camera1 does not take "35,5": ...").
    struct KnobRefusal {
        std::size_t index;
        std::string what;
    };
    std::optional<KnobRefusal> loadKnobs(Node* node, const std::vector<std::pair<std::string, std::string>>& knobs,
                                         bool stopAtRefusal = false);
    // The nodes of a checked script, inside the loading action; made holds each as it is made. A knob
    // text a knob does not take, or a node its class cannot make, ends it: refusal names the line and
    // why ("line N: knob focal of Camera1 does not take ...", "line N: node NAME (CLASS) could not be
    // made: ...").
    void makeScriptNodes(const ScriptPlan& plan, std::vector<Node*>& made, std::string& refusal);
    template <class Edit>
    bool userEdit(const char* what, Knob* k, Edit&& edit);

    DD::Image::Op* imageOp(Node* node);
    // The validated image operator of node at t; a SessionError when the node gives no image.
    DD::Image::Iop* imageIopAt(Node* node, double t);
    // The same inside a running action, or nullptr when the node gives none.
    DD::Image::Iop* viewerIopAt(Node* node, double t);
    // The operator's image over box into out; false when the fetch was aborted.
    static bool fetchImage(DD::Image::Iop& iop, DD::Image::ChannelSet channels, const DD::Image::Box& box,
                           DD::Image::ImagePlane& out);
    friend class Viewer;

    SessionOptions m_options;
    std::map<Node*, std::unique_ptr<Node>> m_converters;  // conversion operators of convertible nodes
    UndoStack m_undo;
    std::vector<void*> m_modules;
    long m_lastChangeGroups = 0;
    std::size_t m_firstNode = 0;  // nodes of earlier sessions are not this one's
    int m_actionDepth = 0;
    int m_flushHold = 0;            // live viewers are not redrawn after actions while held
    bool m_restoringGraph = false;  // a failed load puts the graph back, which no interrupt stops
    std::unique_ptr<GlContext> m_gl;
    std::vector<std::unique_ptr<Viewer>> m_viewers;
};

}  // namespace hostsim
