/*
 * Runs a simulated host session over the shared kit runtime: it makes, connects, edits, saves and
 * loads nodes and reads their images, geometry and projections back out. Each public change checks
 * its arguments and throws SessionError, then hands an ...InAction variant to run, which logs
 * other exceptions as 'X' entries, redraws viewers at the outermost action and records change
 * groups. Knob edits go through userEdit so the undo stack brackets them. loadScript parses and
 * checks a script before touching the graph, keeps the old graph as script text and reloads it
 * when the new nodes cannot be made. Nodes the runtime held before the session (below m_firstNode)
 * are left out of nodes(), saveScript and the name count of new nodes. Nodes that are not images
 * get a conversion helper node, owned in m_converters outside the graph.
 */
#include "hostsim/session.h"

#include <cxxabi.h>
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <typeinfo>
#include <utility>

#include "DDImage/CameraOp.h"
#include "DDImage/ConvertibleToIop.h"
#include "DDImage/GeoOp.h"
#include "DDImage/Image_Cache.h"
#include "DDImage/Iop.h"
#include "DDImage/MetaKeyFrame_KnobI.h"
#include "hostsim/nodes/builtin_nodes.h"
#include "hostsim/python/python_host.h"
#include "hostsim/runner/actions.h"
#include "hostsim/script/script_io.h"
#include "kit/knob_data.h"
#include "kit/node.h"
#include "kit/runtime.h"
#include "kit/scoped_value.h"
#include "kit/script_text.h"
#include "kit/table.h"

namespace hostsim {

namespace kit = DD::Image::kit;

namespace {

// Demangles through the C++ ABI; the unique_ptr frees the buffer with std::free, and a failed
// demangle (status not 0 or a null buffer) falls back to the mangled name.
std::string typeName(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? name.get() : type.name();
}

// Depth-first walk up the input chains from `from`; a null `from` reaches nothing, so
// disconnecting is never a cycle. connect asks reaches(from, node): when node is already upstream
// of from, feeding from into node would close a loop. Recursion depth follows the longest input
// chain.
bool reaches(Node* from, Node* target) {
    if (!from) return false;
    if (from == target) return true;
    for (Node* in : from->inputs)
        if (reaches(in, target)) return true;
    return false;
}

// A link and the names in it, which the reasons it fails for name.
std::vector<std::string> linkWords(const std::string& link) {
    // The whole link comes first, then each dot-separated piece: "Camera1.translate.x" gives
    // {"Camera1.translate.x", "Camera1", "translate", "x"}. The last substr runs to npos, and the
    // loop ends once find returns npos; a link without a dot gives itself twice.
    std::vector<std::string> words = {link};
    for (std::size_t start = 0, dot = 0; dot != std::string::npos; start = dot + 1) {
        dot = link.find('.', start);
        words.push_back(link.substr(start, dot == std::string::npos ? dot : dot - start));
    }
    return words;
}

// What follows "links to LINK" when the links lead to no value: why the first fails, or where the
// chain goes wrong further on.
std::string linkFailure(const kit::LinkEnd& end) {
    // A loop back to the starting knob is named before a loop elsewhere; a failure on the very
    // first link (linksBefore 0) gives only the reason, a later one also says where the chain
    // went.
    if (end.backToStart) return ", which leads back to itself";
    if (end.loop) return ", which leads into a loop at " + end.failing;
    if (end.linksBefore == 0) return ": " + end.why;
    return ", which leads to " + end.failing + ": " + end.why;
}

// "links to LINK" and why the first of the knob's links that reads nothing at t does; empty when each
// resolves. A pass over many knobs hands every call the same ends, known, so that it follows each link
// once.
std::string brokenLinkOf(const Knob& knob, double t, kit::LinkEnds* known = nullptr) {
    // Each channel may carry its own link in its expression; channels without one are skipped, and
    // only the first failing channel is reported, with the failing link's words and the whole link
    // handed to runner::withShownTexts.
    for (int c = 0; c < knob.channels(); ++c) {
        const std::string link = knob.expression(c);
        if (link.empty()) continue;
        const kit::LinkEnd end = kit::followLink(knob, c, t, known);
        if (end.resolved()) continue;
        std::vector<std::string> texts = linkWords(end.failing);
        texts.push_back(link);
        return runner::withShownTexts("links to " + link + linkFailure(end), texts);
    }
    return {};
}

}  // namespace

// The kit keeps its own copies of the root format and range, read by every image and plate.
void Session::applyRootOptions() {
    // Format is built from width and height alone; called at construction and whenever loadScript
    // changes m_options, including the restore after a failed load.
    auto& rt = kit::Runtime::get();
    rt.rootFormat = DD::Image::Format(m_options.width, m_options.height);
    rt.firstFrame = m_options.first;
    rt.lastFrame = m_options.last;
}

// The runtime is reached through Runtime::get() and keeps its state beyond a session, so each
// per-session field is reset here. m_firstNode records how many nodes it already holds, so later
// listing, saving and naming skip them.
Session::Session(SessionOptions options) : m_options(options) {
    nodes::registerBuiltinNodes();
    auto& rt = kit::Runtime::get();
    rt.setUiThread(std::this_thread::get_id());
    rt.frame = options.first;
    applyRootOptions();
    rt.abortNextFetch = nullptr;
    auto& cache = DD::Image::Image_Cache::mainCache();
    cache.resetSwitches();
    cache.folder = options.cacheDir;
    m_firstNode = rt.nodes.size();
    rt.undo = &m_undo;
    python::install(*this);
    rt.doingUndoRedo = rt.loading = false;
    rt.logEntries.clear();
    rt.answers.clear();
    rt.progress.clear();
    rt.scripts.clear();
    rt.cancelAfterProgressCalls = -1;
    rt.secondaryBounds = {};
    rt.cancelWhenFrame.reset();
    rt.frameReached = nullptr;
    rt.progressReported = nullptr;
    rt.redrawQueued = false;
    rt.times = {};
    // Redraws only the viewers that follow frame moves, timing each draw with steady_clock and
    // adding its seconds, its background seconds and one to the count into the runtime's times.
    rt.frameMoved = [this](double) {
        for (auto& v : m_viewers) {
            if (!v->followsFrameMoves()) continue;
            auto& times = kit::Runtime::get().times;
            const auto start = std::chrono::steady_clock::now();
            v->draw();
            times.redraws += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            times.redrawBackgrounds += v->m_backgroundSeconds;
            ++times.redrawCount;
        }
    };
    rt.beginAction();
}

// Order matters: conversion helpers go first because their input 0 points at graph nodes;
// callbacks that may capture viewers are cleared before the viewers are destroyed.
Session::~Session() {
    auto& rt = kit::Runtime::get();
    for (auto& c : m_converters) kit::destroyNode(*c.second);
    m_converters.clear();
    rt.undo = nullptr;
    rt.frameReached = nullptr;  // it may hold the viewers that go below
    rt.frameMoved = nullptr;
    rt.progressReported = nullptr;
    python::uninstall(*this);
    // Operators release their OpenGL objects with the context current; viewers and the context go last.
    if (m_gl) m_gl->makeCurrent();
    // Every node still held by the runtime and not yet deleted is destroyed, not only those from
    // m_firstNode on.
    std::vector<Node*> live;
    for (Node* n : rt.nodes)
        if (!n->deleted) live.push_back(n);
    kit::destroyNodes(live);
    m_viewers.clear();
    m_gl.reset();
}

// The GL context is made lazily, on the first viewer.
GlContext& Session::gl() {
    if (!m_gl) m_gl = std::make_unique<GlContext>();
    return *m_gl;
}

// Viewers are owned by the session as unique_ptrs, so the returned reference stays valid as more
// viewers are added, until the session ends.
Viewer& Session::viewer(Node* node, int mode, ViewerSize size) {
    live(node);
    if (mode < View2D || mode > ViewBack) throw SessionError("viewer mode " + std::to_string(mode) + " is unknown");
    m_viewers.push_back(std::make_unique<Viewer>(*this, gl(), node, mode, size));
    return *m_viewers.back();
}

// `registersNothing` is static so it outlives the session: a module that added no class on its
// first load stays marked across every later session in the process.
void Session::loadPlugin(const std::string& name) {
    // The host never unloads a plug-in: its registrations and static state live to the end.
    // A module registers its classes when the process first loads it; one that registers none is
    // most likely not the plug-in the user meant, however often it is loaded.
    static std::set<void*> registersNothing;
    // A bare name goes to the loader's search; the runner decides which names are files here.
    const std::string& path = name;
    // RTLD_NOLOAD only returns a handle when the module is already loaded, without loading it; the
    // extra reference it took is dropped at once.
    void* loadedBefore = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (loadedBefore) dlclose(loadedBefore);
    // The class count before loading is compared below to tell whether this first load registered
    // any description.
    const std::size_t classes = DD::Image::Op::Description::all().size();
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!handle) {
        const char* why = dlerror();
        std::string text = "cannot load plug-in " + path + ": " + (why ? why : "unknown error");
        // A name without a slash is searched by the dynamic loader, so the message suggests a ./
        // path.
        if (path.find('/') == std::string::npos)
            text +=
                " (a bare name goes to the dynamic loader's search of its library path, not to the current "
                "folder: write ./" +
                path + " for a module there)";
        throw SessionError(text);
    }
    // Only a module new to the process can register classes, so a reload of one marked earlier
    // keeps its mark and warns again; the handle is kept in m_modules and never closed.
    if (!loadedBefore && DD::Image::Op::Description::all().size() == classes) registersNothing.insert(handle);
    if (registersNothing.count(handle))
        kit::Runtime::get().log('W', nullptr, "plug-in " + path + " registers no node class");
    m_modules.push_back(handle);
}

// Runs f as one host action on the UI thread. Returns false when f threw anything but SessionError
// or kit::UnansweredQuestion; those two propagate to the caller instead.
bool Session::run(const char* what, const std::function<void()>& f, const Node* node) {
    auto& rt = kit::Runtime::get();
    rt.assertUiThread(what);
    rt.beginAction();
    bool ok = true;
    // ScopedValue restores the depth on every exit, throws included, so nesting stays counted.
    const kit::ScopedValue depth(m_actionDepth, m_actionDepth + 1);
    // The outermost action answers the updates asked for within it. One asked for while the
    // viewers redraw is answered by that redraw, and one left by a failed action goes with it, so
    // that none spills into the next action.
    struct AnswerUpdates {
        // Only the outermost action outside a flush hold answers updates; the destructor clears
        // redrawQueued on any exit, so a failed action's request does not reach the next one.
        bool outermost;
        ~AnswerUpdates() {
            if (outermost) kit::Runtime::get().redrawQueued = false;
        }
    } answer{m_actionDepth == 1 && m_flushHold == 0};
    try {
        f();
        // Live viewers show the action's outcome, as the host's viewer does; every viewer does
        // when the action asked for an update. A viewer's own event redraws by itself.
        if (answer.outermost) {
            // exchange reads and clears the queued flag together, so each viewer draws once per
            // action.
            const bool queued = std::exchange(rt.redrawQueued, false);
            for (auto& v : m_viewers)
                if (queued || v->live()) v->draw();
        }
    } catch (const kit::UnansweredQuestion& q) {
        // Change groups are recorded before the kit question becomes the session's
        // UnansweredQuestion.
        m_lastChangeGroups = rt.changeGroups;
        throw UnansweredQuestion(q.what());
    } catch (const SessionError&) {
        // An argument error from the session itself passes through untouched: no log entry, no
        // clean-up below.
        throw;
    } catch (const std::exception& e) {
        // The demangled exception type leads the 'X' entry, which lastLog('X') later quotes in
        // failure messages.
        rt.log('X', node, typeName(typeid(e)) + ": " + e.what());
        ok = false;
    } catch (...) {
        rt.log('X', node, "unknown exception");
        ok = false;
    }
    if (!ok) {
        // An edit that threw inside userEdit skipped its own endUserEdit, so it is closed here;
        // the loading and replay flags are reset in case the action left them set.
        m_undo.endUserEdit();
        rt.doingUndoRedo = rt.loading = false;
    }
    m_lastChangeGroups = rt.changeGroups;
    return ok;
}

bool Session::act(const std::function<void()>& f) { return run("act", f); }

// Returns the node so a check and a use chain in one expression.
Node* Session::live(Node* node) const {
    if (!node || node->deleted) throw SessionError("no such node, or it was deleted");
    return node;
}

Knob* Session::requireKnob(Node* node, const std::string& name) const {
    Knob* k = live(node)->findKnob(name);
    if (!k) throw SessionError("node " + node->name + " has no knob \"" + name + "\"");
    return k;
}

// New names are the class name plus one more than the count of the session's nodes of that class,
// deleted ones included: after Blur1 and Blur2 with Blur2 deleted, the next is Blur3.
Node* Session::createNodeInAction(const std::string& className,
                                  const std::vector<std::pair<std::string, std::string>>& knobs) {
    const auto* description = DD::Image::Op::Description::find(className);
    if (!description) throw SessionError("no node class \"" + className + "\"");
    auto& rt = kit::Runtime::get();
    int count = 1;
    for (std::size_t i = m_firstNode; i < rt.nodes.size(); ++i)
        if (rt.nodes[i]->description && std::string(rt.nodes[i]->description->name()) == className) ++count;
    Node* n = kit::createNode(*description, className + std::to_string(count));
    // Every knob name is checked before any value is loaded; a missing one destroys the half-made
    // node before throwing.
    for (const auto& kv : knobs)
        if (!n->findKnob(kv.first)) {
            kit::destroyNode(*n);
            throw SessionError("node class " + className + " has no knob \"" + kv.first + "\"");
        }
    if (!knobs.empty()) loadKnobs(n, knobs);
    return n;
}

Node* Session::createNode(const std::string& className, const std::vector<std::pair<std::string, std::string>>& knobs) {
    // Unknown classes are refused before an action begins.
    if (!DD::Image::Op::Description::find(className)) throw SessionError("no node class \"" + className + "\"");
    Node* created = nullptr;
    run("createNode", [&] { created = createNodeInAction(className, knobs); });
    // Null when the action failed before assigning, or when the node was deleted during it.
    return created && !created->deleted ? created : nullptr;
}

std::vector<Node*> Session::nodes() const {
    std::vector<Node*> out;
    const auto& all = kit::Runtime::get().nodes;
    for (std::size_t i = m_firstNode; i < all.size(); ++i)
        if (!all[i]->deleted) out.push_back(all[i]);
    return out;
}

// Loads knob values as a script does. With stopAtRefusal, the first refused value stops the load
// and its index and message come back; otherwise each refusal is logged as 'K' and loading goes
// on.
std::optional<Session::KnobRefusal> Session::loadKnobs(Node* n,
                                                       const std::vector<std::pair<std::string, std::string>>& knobs,
                                                       bool stopAtRefusal) {
    auto& rt = kit::Runtime::get();
    // rt.loading stays true for the whole load and is restored on any exit.
    const kit::ScopedValue loading(rt.loading, true);
    for (std::size_t i = 0; i < knobs.size(); ++i) {
        const auto& kv = knobs[i];
        Knob* k = n->findKnob(kv.first);
        // A script carries no code: script-button values and unknown knobs are ignored.
        if (!k || k->kind() == DD::Image::PYSCRIPT_KNOB) continue;
        // Log entries added from here belong to this knob; the last 'K' one is its complaint.
        const std::size_t before = rt.logEntries.size();
        // A label's text is its whole value, as a user's edit sets it.
        const bool taken = k->kind() == DD::Image::TEXT_KNOB ? (k->set_text(kv.second.c_str()), true)
                                                             : k->from_script(kv.second.c_str());
        std::string complaint;
        for (std::size_t e = before; e < rt.logEntries.size(); ++e)
            if (rt.logEntries[e].kind == 'K') complaint = rt.logEntries[e].text;
        // A knob that already holds the text may answer false without failing.
        if (complaint.empty() && (taken || knobState(*k) == kv.second)) continue;
        if (!stopAtRefusal) {
            rt.log('K', n, "Failed to load knob " + kv.first + " of " + n->name);
            continue;
        }
        // A custom knob says why in its complaint ("keys: Couldn't load keyframes"), a built-in one
        // through the kit.
        const std::string prefix = kv.first + ": ";
        // "keys: Couldn't load keyframes" on knob keys becomes "Couldn't load keyframes", so the
        // knob name is not repeated in the message.
        if (complaint.compare(0, prefix.size(), prefix) == 0) complaint.erase(0, prefix.size());
        const std::string why =
            complaint.empty() ? kit::builtinRefusal(k->data(), kv.second, runner::shownText) : complaint;
        // Values loaded before the refused one are stored before returning, as after a full load.
        kit::storePass(*n);
        // A custom knob's complaint may quote one of the value's words.
        std::vector<std::string> texts;
        kit::splitWords(kv.second, texts);
        texts.insert(texts.end(), {kv.first, n->name, kv.second});
        // The index lets makeScriptNodes map the refusal back to its script line.
        return KnobRefusal{
            i, runner::withShownTexts("knob " + kv.first + " of " + n->name + " does not take \"" +
                                          runner::shownText(kv.second) + "\"" + (why.empty() ? "" : ": " + why),
                                      texts)};
    }
    kit::storePass(*n);
    return std::nullopt;
}

void Session::deleteNodeInAction(Node* node) {
    live(node);
    // The undo stack forgets the node while it still exists, before destroyNode frees it.
    m_undo.forget(*node);
    kit::destroyNode(*node);
}

void Session::deleteNode(Node* node) {
    live(node);
    run("deleteNode", [&] { deleteNodeInAction(node); });
}

// Checks run before the action so a bad index or a cycle throws without starting one; from may be
// null to disconnect the input.
void Session::connect(Node* node, int input, Node* from) {
    live(node);
    if (from) live(from);
    if (input < 0 || static_cast<std::size_t>(input) >= node->inputs.size())
        throw SessionError("node " + node->name + " has no input " + std::to_string(input));
    // With B fed by A, connect(A, 0, B) is refused: reaches(B, A) finds A among B's inputs.
    if (reaches(from, node)) throw SessionError("connecting " + node->name + " would make a cycle");
    run("connect", [&] { connectInAction(node, input, from); });
}

// Repeats connect's checks because it can be called inside another action without going through
// connect.
void Session::connectInAction(Node* node, int input, Node* from) {
    live(node);
    if (from) live(from);
    if (input < 0 || static_cast<std::size_t>(input) >= node->inputs.size())
        throw SessionError("node " + node->name + " has no input " + std::to_string(input));
    if (reaches(from, node)) throw SessionError("connecting " + node->name + " would make a cycle");
    node->inputs[static_cast<std::size_t>(input)] = from;
    // The node's operator is invalidated so its next use rebuilds from the new input.
    node->op->invalidate();
}

void Session::connect(Node* node, const std::vector<Node*>& inputs) {
    // One action per input; a throw on input i leaves inputs before i connected and those past the
    // vector untouched.
    for (std::size_t i = 0; i < inputs.size(); ++i) connect(node, static_cast<int>(i), inputs[i]);
}

void Session::setFrame(double frame) {
    run("setFrame", [&] { setFrameInAction(frame); });
}

// Moves every node the runtime holds, not only the session's, to the frame and stores each one.
void Session::setFrameInAction(double frame) {
    {
        auto& rt = kit::Runtime::get();
        rt.frame = frame;
        // Every node's store pass reads its links: a chain through many nodes is followed once for all.
        const kit::KeptLinkEnds kept(frame);
        for (Node* n : rt.nodes) {
            if (n->deleted) continue;
            kit::setNodeFrame(*n, frame);
            kit::storePass(*n);
        }
        // Cancellation is armed only on exact equality with the frame given to cancelWhenFrame.
        if (rt.cancelWhenFrame && *rt.cancelWhenFrame == frame) rt.cancelFlag = true;
    }
}

double Session::frame() const { return kit::Runtime::get().frame; }

// Set-ups are counted per frame in the node's map; a frame never set up reads 0.
long Session::inputSetUps(Node* node, double t) const {
    const auto& setUps = live(node)->setUps;
    const auto found = setUps.find(t);
    return found == setUps.end() ? 0 : found->second;
}

void Session::openPanel(Node* node) { live(node)->panelOpen = true; }
void Session::closePanel(Node* node) { live(node)->panelOpen = false; }
void Session::select(Node* node) { live(node)->selected = true; }
void Session::deselect(Node* node) { live(node)->selected = false; }

// "translate.x" names knob translate, channel x; a bare name picks channel 0 on a one-channel knob
// and passes -1 otherwise.
bool Session::setKnob(Node* node, const std::string& knobPath, double value, std::optional<double> frame) {
    const auto dot = knobPath.find('.');
    Knob* k = requireKnob(node, knobPath.substr(0, dot));
    int channel = -1;
    if (dot != std::string::npos) {
        channel = kit::channelIndex(k->data(), knobPath.substr(dot + 1));
        if (channel < 0)
            throw SessionError("knob " + k->name() + " has no channel \"" + knobPath.substr(dot + 1) +
                               "\" (its channels: " + kit::channelChoices(k->data()) + ")");
    } else if (k->channels() == 1) {
        channel = 0;
    }
    if (k->channels() == 0) throw SessionError("knob " + k->name() + " holds no value");
    // A disabled knob or a nan or infinite value returns false without starting an action.
    if (!k->isEnabled() || !std::isfinite(value)) return false;
    const auto& d = k->data();
    // FORCE_RANGE clamps into the knob's range: with range 0..1, 1.5 is set as 1.
    if (k->flag(Knob::FORCE_RANGE) && d.hasRange) value = std::min(std::max(value, d.rangeMin), d.rangeMax);
    return userEdit("setKnob", k, [&] {
        // A frame sets the value at that frame, without one the knob's value is set.
        if (frame)
            k->set_value_at(value, *frame, channel);
        else
            k->set_value(value, channel);
        return true;
    });
}

// A label takes the whole text; other knobs parse it with from_script, and a refusal is logged as
// 'K' and returns false.
bool Session::setKnobText(Node* node, const std::string& knob, const std::string& text) {
    Knob* k = requireKnob(node, knob);
    if (!k->isEnabled()) return false;
    return userEdit("setKnobText", k, [&] {
        const bool parsed =
            k->kind() == DD::Image::TEXT_KNOB ? (k->set_text(text.c_str()), true) : k->from_script(text.c_str());
        if (!parsed) kit::Runtime::get().log('K', node, "Failed to set knob " + knob + " of " + node->name);
        return parsed;
    });
}

// Wraps one knob edit in an action and an undo user edit; userChanged runs only when the edit
// took. The knob's node goes to run so a logged exception names it.
template <class Edit>
bool Session::userEdit(const char* what, Knob* k, Edit&& edit) {
    bool taken = false;
    const bool ok = run(
        what,
        [&] {
            m_undo.beginUserEdit(*k);
            taken = edit();
            m_undo.endUserEdit();
            if (taken) kit::userChanged(*k);
        },
        k->node());
    return ok && taken;
}

bool Session::undo() { return undoOrRedo(true); }
bool Session::redo() { return undoOrRedo(false); }

// True when the press raised nothing; a disabled knob is not pressed.
bool Session::press(Node* node, const std::string& knob) {
    Knob* k = requireKnob(node, knob);
    if (!k->isEnabled()) return false;
    return run(
        "press", [&] { kit::pressKnob(*k); }, node);
}

// A cell outside the table throws; a read-only column or a disabled knob returns false without an
// action.
bool Session::editCell(Node* node, const std::string& knob, int row, int column, const std::string& text) {
    Knob* k = requireKnob(node, knob);
    auto* table = dynamic_cast<kit::TableImpl*>(k->tableKnob());
    if (!table) throw SessionError("knob " + knob + " is not a table");
    if (row < 0 || row >= table->getRowCount() || column < 0 || column >= table->getColumnCount())
        throw SessionError("no cell (" + std::to_string(row) + ", " + std::to_string(column) + ") in " + knob);
    if (!table->isColumnEditable(column) || !k->isEnabled()) return false;
    return userEdit("editCell", k, [&] { return table->userEdit(row, column, text); });
}

// Only add and delete are taken; the time is narrowed to float for the delegate. Without a
// delegate nothing happens and the call returns true.
bool Session::metaKey(Node* node, const std::string& knob, int action, double t) {
    Knob* k = requireKnob(node, knob);
    auto* meta = k->metaKeyFrameKnob();
    if (!meta) throw SessionError("knob " + knob + " is not a keyframe toolbar");
    if (action != DD::Image::MetaKeyFrameDelegate::ADD && action != DD::Image::MetaKeyFrameDelegate::DELETE)
        throw SessionError("keyframe toolbar action must be 0 (add) or 1 (delete)");
    return run(
        "metaKey",
        [&] {
            if (auto* delegate = meta->delegate())
                delegate->metaKeyFrameKeyPressed(meta, static_cast<DD::Image::MetaKeyFrameDelegate::KeyPressed>(action),
                                                 static_cast<float>(t));
        },
        node);
}

bool Session::undoInAction() { return undoOrRedoInAction(true); }
bool Session::redoInAction() { return undoOrRedoInAction(false); }

// True only when the action ran and the stack had a step to replay.
bool Session::undoOrRedo(bool back) {
    bool any = false;
    const bool ok = run(back ? "undo" : "redo", [&] { any = undoOrRedoInAction(back); });
    return ok && any;
}

// Each touched node is stored once, in first-seen order, before any knob_changed, so the callbacks
// see the replayed values; doingUndoRedo stays true throughout.
bool Session::undoOrRedoInAction(bool back) {
    const std::vector<Knob*> knobs = back ? m_undo.undo() : m_undo.redo();
    const kit::ScopedValue replaying(kit::Runtime::get().doingUndoRedo, true);
    std::vector<Node*> touched;
    for (Knob* k : knobs)
        if (std::find(touched.begin(), touched.end(), k->node()) == touched.end()) touched.push_back(k->node());
    for (Node* n : touched) kit::storePass(*n);
    for (Knob* k : knobs)
        if (k->node() && k->node()->op) k->node()->op->knob_changed(k);
    return !knobs.empty();
}

// Written at the current frame.
std::string Session::saveNode(Node* node) const { return writeNodeBlock(*live(node), frame()); }

// Writes the header, a Root block from m_options and the current frame, the session's nodes in
// creation order, then a Session block only when some panel is open.
std::string Session::saveScript() const {
    auto& rt = kit::Runtime::get();
    std::ostringstream out;
    out << "#! zp_host script 1\n";
    // The format's six numbers repeat width and height as its box, followed by a 1.
    out << "Root {\n format {" << m_options.width << " " << m_options.height << " 0 0 " << m_options.width << " "
        << m_options.height << " 1}\n first_frame " << kit::formatNumber(m_options.first) << "\n last_frame "
        << kit::formatNumber(m_options.last) << "\n frame " << kit::formatNumber(frame()) << "\n}\n";
    std::string panels;
    for (std::size_t i = m_firstNode; i < rt.nodes.size(); ++i) {
        Node* n = rt.nodes[i];
        if (n->deleted) continue;
        out << writeNodeBlock(*n, frame());
        if (n->panelOpen) panels += (panels.empty() ? "" : " ") + Knob::quoteWord(n->name);
    }
    if (!panels.empty()) out << "Session {\n open_panels {" << panels << "}\n}\n";
    return out.str();
}

// Parse and check throw ScriptError before anything changes; after that the old graph is destroyed
// and rebuilt from the script, and any failure restores it.
void Session::loadScript(const std::string& text) {
    kit::Runtime::get().assertUiThread("loadScript");
    const std::vector<ScriptBlock> blocks = parseScript(text);
    // Everything is checked before the first node is made, so a bad script changes nothing.
    const ScriptPlan plan = checkScript(
        blocks, [](const std::string& className) { return DD::Image::Op::Description::find(className) != nullptr; },
        {m_options.first, m_options.last});

    // The current graph as script text: what a failed load reloads.
    const std::string previous = saveScript();
    const SessionOptions previousOptions = m_options;
    const std::vector<Node*> replaced = nodes();
    for (Node* n : replaced) m_undo.forget(*n);
    kit::destroyNodes(replaced);
    // The undo stack starts empty and is not restored after a failed load.
    m_undo = UndoStack();
    m_options.width = plan.width.value_or(m_options.width);
    m_options.height = plan.height.value_or(m_options.height);
    m_options.first = plan.first.value_or(m_options.first);
    m_options.last = plan.last.value_or(m_options.last);
    applyRootOptions();
    // With no frame in the script the frame is the new first frame: first_frame 10 and no frame
    // gives frame 10.
    kit::Runtime::get().frame = plan.frame.value_or(m_options.first);

    std::vector<Node*> made;
    std::string refusal;
    const bool ok = run("loadScript", [&] { makeScriptNodes(plan, made, refusal); });
    if (ok && refusal.empty()) return;
    // A refusal explains itself; an exception was logged as 'X' by run and is quoted from there.
    const std::string why = ok ? refusal : "script nodes could not be made: " + lastLog('X');
    std::vector<Node*> live;
    for (Node* n : made)
        if (!n->deleted) live.push_back(n);
    kit::destroyNodes(live);
    // Back to the graph as it was: a script that cannot be made changes nothing.
    m_options = previousOptions;
    // m_restoringGraph keeps the interrupt check from stopping the restore.
    const kit::ScopedValue restoring(m_restoringGraph, true);
    loadScript(previous);
    throw ScriptError(why);
}

// Makes the plan's nodes in three passes: each node with its knobs, then inputs, then a link
// check. A failure sets refusal and returns; made keeps every node made so the caller can destroy
// them.
void Session::makeScriptNodes(const ScriptPlan& plan, std::vector<Node*>& made, std::string& refusal) {
    auto& rt = kit::Runtime::get();
    // A script of many nodes takes a while to make: the process's interrupt stops it between nodes, as a
    // load that fails (whoever runs the session says why).
    const auto interrupted = [&] {
        // The interrupt is checked before each node and each node's link check, and ignored while
        // restoring.
        if (m_restoringGraph || kit::interruptRequested() == 0) return false;
        refusal = "loading stopped by an interrupt";
        return true;
    };
    // Each node's store pass reads its links, and the check below reads them all: a chain through many
    // nodes, in whatever order the script gives them, is followed once for all.
    const kit::KeptLinkEnds kept(rt.frame);
    for (const auto* b : plan.nodes) {
        if (interrupted()) return;
        Node* n = nullptr;
        try {
            // checkScript already vouched for the class, so find returns a description; the empty
            // name is replaced by the name knob below.
            n = kit::createNode(*DD::Image::Op::Description::find(b->className), "");
        } catch (const std::exception& e) {
            // A class that refuses to make its node says why in its message, the user's cause (a model
            // missing from the installation), not a fault of the plug-in: said once, with the line.
            std::string name;
            // The name, when the block has one, is taken straight from its knobs for the message.
            for (const auto& k : b->knobs)
                if (k.name == "name") name = k.value;
            refusal = runner::withShownTexts("line " + std::to_string(b->line) + ": node " +
                                                 (name.empty() ? "" : name + " ") + "(" + b->className +
                                                 ") could not be made: " + e.what(),
                                             {name, b->className});
            return;
        }
        // Pushed before its knobs load, so a node whose knobs are refused is still destroyed by
        // the caller; made[i] matches plan.nodes[i] because each node is either pushed or ends the
        // pass.
        made.push_back(n);
        std::vector<std::pair<std::string, std::string>> knobs;
        std::vector<int> lines;
        // name, selected and disable set the node itself, inputs waits for the second pass, and
        // any other word must be a knob of the node.
        for (const auto& k : b->knobs) {
            if (k.name == "name")
                kit::renameNode(*n, k.value);
            else if (k.name == "selected")
                n->selected = scriptBoolean(k.value).value_or(false);
            else if (k.name == "disable")
                n->disabled = scriptBoolean(k.value).value_or(false);
            else if (k.name == "inputs")
                continue;
            else if (!n->findKnob(k.name))
                // Dropped, but said: a misspelt knob or an older node's knob would otherwise
                // vanish at the next save without a word.
                rt.log('W', n,
                       "line " + std::to_string(k.line) + ": no knob \"" + runner::shownText(k.name) + "\" on " +
                           b->className + ", its value is ignored");
            else {
                // lines runs parallel to knobs so a refused index maps to its script line.
                knobs.emplace_back(k.name, k.value);
                lines.push_back(k.line);
            }
        }
        // The knob would keep its default and the next save would drop the value: as an action
        // setting it, the script fails.
        if (const auto refused = loadKnobs(n, knobs, true)) {
            refusal = "line " + std::to_string(lines[refused->index]) + ": " + refused->what;
            return;
        }
    }
    // Inputs once every node exists: a script may name a node before its block.
    for (std::size_t i = 0; i < plan.nodes.size(); ++i)
        for (const auto& k : plan.nodes[i]->knobs) {
            if (k.name != "inputs") continue;
            std::vector<std::string> ins;
            kit::splitWords(k.value, ins);
            // Words beyond the node's input count are not set: a two-input node given {A B C}
            // keeps A and B and warns "takes 2 input(s); ignored: C".
            for (std::size_t j = 0; j < ins.size() && j < made[i]->inputs.size(); ++j)
                made[i]->inputs[j] = ins[j] == "-" ? nullptr : node(ins[j]);
            // Dropped, but said, as an unknown knob's value is.
            std::string dropped;
            for (std::size_t j = made[i]->inputs.size(); j < ins.size(); ++j)
                if (ins[j] != "-") dropped += (dropped.empty() ? "" : ", ") + ins[j];
            if (!dropped.empty())
                rt.log('W', made[i],
                       runner::withShownTexts("line " + std::to_string(k.line) + ": " + plan.nodes[i]->className +
                                                  " takes " + std::to_string(made[i]->inputs.size()) +
                                                  " input(s); ignored: " + dropped,
                                              ins));
        }
    // Links once every node exists, as inputs: one that names no node, knob or channel, or that comes
    // back round, would read 0 without a word, where an action naming the same path is refused. The
    // reads follow the links as this does, so what loads reads what it says.
    for (std::size_t i = 0; i < plan.nodes.size(); ++i) {
        if (interrupted()) return;
        for (const auto& k : plan.nodes[i]->knobs) {
            // name and inputs are not knobs; a word no knob matches was warned of above and is
            // skipped here.
            const Knob* knob = k.name == "name" || k.name == "inputs" ? nullptr : made[i]->findKnob(k.name);
            const std::string broken =
                knob ? brokenLinkOf(*knob, rt.frame, kit::keptLinkEnds(rt.frame)) : std::string();
            if (broken.empty()) continue;
            refusal = runner::withShownTexts(
                          "line " + std::to_string(k.line) + ": knob " + k.name + " of " + made[i]->name + " ",
                          {k.name, made[i]->name}) +
                      broken;
            return;
        }
    }
    // treeChanged runs once, after every node, input and link is in place; panel names matching no
    // node are passed over.
    kit::treeChanged();
    for (const auto& name : plan.openPanels)
        if (Node* n = node(name)) n->panelOpen = true;
}

// Gathers keys from knobs that display keyframes on nodes with open panels, across every node the
// runtime holds; the set merges keys shared by several knobs.
std::set<int> Session::timelineKeys() const {
    std::set<int> all;
    for (Node* n : kit::Runtime::get().nodes) {
        if (n->deleted || !n->panelOpen) continue;
        for (const auto& k : n->knobs) {
            if (!k->keyframesDisplayed()) continue;
            std::set<int> keys;
            k->get_key_list(keys);
            all.insert(keys.begin(), keys.end());
        }
    }
    return all;
}

std::vector<DD::Image::LinkableKnobInfo> Session::linkableKnobs(Node* node, int type) const {
    // A node whose operator offers no linkable interface gives an empty list.
    auto* linkable = dynamic_cast<DD::Image::LinkableI*>(live(node)->op.get());
    return linkable ? linkable->getLinkableKnobs(type) : std::vector<DD::Image::LinkableKnobInfo>{};
}

// NameClash::First picks the first of several nodes sharing a name.
Node* Session::node(const std::string& name) const { return kit::nodeNamed(name, kit::NameClash::First); }

Op* Session::op(Node* node) const { return live(node)->op.get(); }

Knob* Session::knob(Node* node, const std::string& name) const { return live(node)->findKnob(name); }

// Written through to_script at the current frame; empty when the knob writes nothing.
std::string Session::knobText(Node* node, const std::string& name) const {
    Knob* k = requireKnob(node, name);
    std::ostringstream out;
    const DD::Image::OutputContext context(frame());
    if (!k->to_script(out, &context, false)) return {};
    return out.str();
}

// Unlike the load pass, each call follows the links afresh, with no kept ends.
std::string Session::brokenLink(Node* node, const std::string& name) const {
    return brokenLinkOf(*requireKnob(node, name), frame());
}

std::vector<LogLine> Session::log() const {
    std::vector<LogLine> lines;
    for (const auto& e : kit::Runtime::get().logEntries) lines.push_back({e.kind, e.node, e.text});
    return lines;
}

// The newest entry of that kind, searched from the end; empty when there is none.
std::string Session::lastLog(char kind) const {
    const auto& entries = kit::Runtime::get().logEntries;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
        if (it->kind == kind) return it->text;
    return {};
}

std::size_t Session::logCount(char kind) const {
    const auto& entries = kit::Runtime::get().logEntries;
    return static_cast<std::size_t>(
        std::count_if(entries.begin(), entries.end(), [kind](const kit::LogEntry& e) { return e.kind == kind; }));
}

void Session::clearLog() { kit::Runtime::get().logEntries.clear(); }
// Queued answers are consumed by the questions that follow; pendingAnswers counts those not yet
// used.
void Session::answer(bool yes) { kit::Runtime::get().answers.push_back(yes); }
std::size_t Session::pendingAnswers() const { return kit::Runtime::get().answers.size(); }

std::vector<std::string> Session::progressMessages() const {
    std::vector<std::string> out;
    for (const auto& p : kit::Runtime::get().progress)
        if (p.isMessage) out.push_back(p.message);
    return out;
}

// An empty function only clears the previous listener.
void Session::onProgress(std::function<void(const ProgressReport&)> f) {
    auto& rt = kit::Runtime::get();
    rt.progressReported = nullptr;
    if (!f) return;
    // Kit entries are passed on as the session's ProgressReport.
    rt.progressReported = [f = std::move(f)](const kit::ProgressEntry& p) {
        f(ProgressReport{p.node, p.isMessage, p.message, p.fraction});
    };
}

std::vector<ScriptCall> Session::scriptCalls() const {
    std::vector<ScriptCall> out;
    for (const auto& c : kit::Runtime::get().scripts) out.push_back({c.node, c.text, c.py, c.eval, c.ok, c.result});
    return out;
}

std::vector<double> Session::progressFractions() const {
    std::vector<double> out;
    for (const auto& p : kit::Runtime::get().progress)
        if (!p.isMessage) out.push_back(p.fraction);
    return out;
}

// -1, as set at construction, leaves progress calls uncancelled.
void Session::cancelAfterProgressCalls(long calls) { kit::Runtime::get().cancelAfterProgressCalls = calls; }
void Session::cancelWhenFrame(std::optional<double> frame) { kit::Runtime::get().cancelWhenFrame = frame; }

HostTimes Session::hostTimes() const {
    const auto& t = kit::Runtime::get().times;
    return HostTimes{t.changeGroups,     t.contextMoves,     t.redraws,    t.redrawBackgrounds,
                     t.changeGroupCount, t.contextMoveCount, t.redrawCount};
}

void Session::resetHostTimes() { kit::Runtime::get().times = {}; }

// Calls f at most once, the first time the frame reached equals the given one exactly. A null
// frame or empty f clears any earlier hook.
void Session::duringFrame(std::optional<double> frame, std::function<void()> f) {
    auto& rt = kit::Runtime::get();
    rt.frameReached = nullptr;
    if (!frame || !f) return;
    // done is shared so every copy of the callback sees that f already ran.
    auto done = std::make_shared<bool>(false);
    rt.frameReached = [frame, f = std::move(f), done](double t) {
        if (*done || t != *frame) return;
        *done = true;
        f();
    };
}

}  // namespace hostsim

namespace hostsim {

using DD::Image::CameraOp;
using DD::Image::GeometryList;
using DD::Image::GeoOp;
using DD::Image::ImagePlane;
using DD::Image::Iop;
using DD::Image::OutputContext;

namespace {

// The operator the node gives for context t; a node with none is an error.
Op* operatorAt(Node* node, double t) {
    Op* op = kit::opAt(*node, OutputContext(t));
    if (!op) throw SessionError("node " + node->name + " has no operator");
    return op;
}

}  // namespace

// An image operator is returned as is; one convertible to an image gets a helper node of the class
// it names, made on first use and reused after.
Op* Session::imageOp(Node* node) {
    if (dynamic_cast<Iop*>(node->op.get())) return node->op.get();
    auto* convertible = dynamic_cast<DD::Image::ConvertibleToIop*>(node->op.get());
    if (!convertible) throw SessionError("node " + node->name + " gives no image");
    // operator[] leaves a null entry when a check below throws, so the next call tries again.
    auto& converter = m_converters[node];
    if (!converter) {
        const char* className = convertible->conversionHelperNodeClass();
        const auto* description = className ? Op::Description::find(className) : nullptr;
        if (!description)
            throw SessionError(std::string("no conversion node class \"") + (className ? className : "") + "\"");
        // The conversion operator is the host's, outside the graph: it is never saved or listed.
        auto helper = std::make_unique<Node>();
        kit::renameNode(*helper, node->name + "_image");
        helper->description = description;
        helper->op.reset(description->constructor()(helper.get()));
        if (!helper->op) throw SessionError(std::string("factory of ") + className + " made no operator");
        kit::setNodeFrame(*helper, kit::Runtime::get().frame);
        // At least one input, so input 0 can always hold the source node.
        helper->inputs.assign(static_cast<std::size_t>(std::max(1, helper->op->maximum_inputs())), nullptr);
        helper->inputs[0] = node;
        // The helper is built and stored at the runtime's frame like a graph node, but never
        // enters rt.nodes.
        kit::makePass(*helper);
        kit::storePass(*helper);
        converter = std::move(helper);
    }
    return converter->op.get();
}

GeometryList Session::geometryAt(Node* node, double t) {
    live(node);
    GeometryList out;
    // A SessionError inside the action propagates directly; any other failure is reported with the
    // last 'X' log entry.
    bool ok = run("geometryAt", [&] {
        auto* geo = dynamic_cast<GeoOp*>(operatorAt(node, t));
        if (!geo) throw SessionError("node " + node->name + " gives no geometry");
        DD::Image::Scene scene;
        scene.frame = t;
        // The scene carries the requested frame for get_geometry.
        geo->get_geometry(scene, out);
    });
    if (!ok) throw SessionError("geometry of " + node->name + " failed: " + lastLog('X'));
    return out;
}

Iop* Session::imageIopAt(Node* node, double t) {
    Op* main = imageOp(node);
    // A helper has a node, so its operator is looked up for time t; an operator without a node is
    // used as it is.
    auto* iop = dynamic_cast<Iop*>(main->node() ? kit::opAt(*main->node(), OutputContext(t)) : main);
    if (!iop) throw SessionError("node " + node->name + " gives no image");
    iop->validate(true);
    return iop;
}

// Requests the box's channels, fetches the plane and replaces out only when the fetch was not
// aborted.
bool Session::fetchImage(Iop& iop, DD::Image::ChannelSet channels, const DD::Image::Box& box, ImagePlane& out) {
    ImagePlane plane(box, channels);
    iop.request(plane.bounds(), channels, 1);
    iop.fetchPlane(plane);
    if (iop.aborted()) return false;
    out = std::move(plane);
    return true;
}

Iop* Session::viewerIopAt(Node* node, double t) {
    try {
        // Any SessionError, such as "gives no image", becomes null for a viewer.
        return imageIopAt(node, t);
    } catch (const SessionError&) {
        return nullptr;  // a node without an image shows none
    }
}

ImagePlane Session::imageAt(Node* node, double t, DD::Image::ChannelSet channels) {
    live(node);
    ImagePlane plane;
    bool aborted = false;
    bool ok = run("imageAt", [&] {
        Iop& iop = *imageIopAt(node, t);
        const auto& f = iop.format();
        // The whole format box is fetched; an abort is kept apart from a failure so each throws
        // its own message.
        aborted = !fetchImage(iop, channels, DD::Image::Box(f.x(), f.y(), f.r(), f.t()), plane);
    });
    if (!ok) throw SessionError("image of " + node->name + " failed: " + lastLog('X'));
    if (aborted) throw SessionError("image of " + node->name + " was aborted");
    return plane;
}

bool Session::validate(Node* node) {
    live(node);
    bool error = false;
    const bool ok = run("validate", [&] {
        node->op->validate(true);
        error = node->op->hasError();
    });
    // True only when the action ran and validation left no error on the operator.
    return ok && !error;
}

// Empty when the action failed or the point does not project into the root format.
std::optional<DD::Image::Vector2> Session::project(Node* node, const DD::Image::Vector3& modelPoint, double t) {
    live(node);
    std::optional<DD::Image::Vector2> result;
    run("project", [&] {
        const OutputContext context(t);
        Op* op = operatorAt(node, t);
        DD::Image::Vector3 world = modelPoint;
        const CameraOp* camera = dynamic_cast<CameraOp*>(op);
        if (!camera) {
            // A geometry operator's point is taken into world space by its first object's matrix,
            // when it has one.
            if (auto* geo = dynamic_cast<GeoOp*>(op)) {
                geo->validate(true);
                if (geo->geometryList().objects() > 0) world = geo->geometryList()[0].matrix.transform(modelPoint);
            }
            // Without a camera of its own, the first camera among the operator's inputs is used,
            // else the default camera.
            for (int i = 0; i < op->inputs() && !camera; ++i) camera = dynamic_cast<CameraOp*>(op->input(i));
            if (!camera) camera = CameraOp::default_camera();
        }
        DD::Image::Vector2 pixel;
        if (camera->projectToFormat(world, kit::Runtime::get().rootFormat, context, pixel)) result = pixel;
    });
    return result;
}

// Stores the node in the runtime, which the next fetch reads.
void Session::abortNextFetch(Node* node) { kit::Runtime::get().abortNextFetch = live(node); }

}  // namespace hostsim
