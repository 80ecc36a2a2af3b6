#include "hostsim/session.h"

#include <cxxabi.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <typeinfo>

#include "DDImage/MetaKeyFrame_KnobI.h"
#include "kit/knob_data.h"
#include "kit/runtime.h"
#include "kit/script_text.h"
#include "kit/table.h"

namespace hostsim {

namespace kit = DD::Image::kit;

namespace {

std::string typeName(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? name.get() : type.name();
}

int channelIndex(const std::string& name) {
    static const std::map<std::string, int> names = {{"x", 0}, {"y", 1}, {"z", 2}, {"r", 0}, {"g", 1},
                                                     {"b", 2}, {"a", 3}, {"w", 0}, {"h", 1}};
    auto it = names.find(name);
    if (it != names.end()) return it->second;
    double v;
    if (kit::parseNumber(name, v) && v >= 0 && v == static_cast<int>(v)) return static_cast<int>(v);
    return -2;
}

bool reaches(Node* from, Node* target) {
    if (!from) return false;
    if (from == target) return true;
    for (Node* in : from->inputs)
        if (reaches(in, target)) return true;
    return false;
}

}  // namespace

Session::Session(SessionOptions options) : m_options(options) {
    auto& rt = kit::Runtime::get();
    rt.setUiThread(std::this_thread::get_id());
    rt.frame = options.first;
    m_firstNode = rt.nodes.size();
    rt.logEntries.clear();
    rt.answers.clear();
    rt.progress.clear();
    rt.scripts.clear();
    rt.cancelAfterProgressCalls = -1;
    rt.cancelWhenFrame.reset();
    rt.beginAction();
}

Session::~Session() {
    auto& rt = kit::Runtime::get();
    for (Node* n : rt.nodes)
        if (!n->deleted) kit::destroyNode(*n);
}

void Session::loadPlugin(const std::string& path) {
    // The host never unloads a plug-in: its registrations and static state live to the end.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!handle) {
        const char* why = dlerror();
        throw SessionError("cannot load plug-in " + path + ": " + (why ? why : "unknown error"));
    }
    m_modules.push_back(handle);
}

bool Session::run(const char* what, const std::function<void()>& f) {
    auto& rt = kit::Runtime::get();
    rt.assertUiThread(what);
    rt.beginAction();
    bool ok = true;
    try {
        f();
    } catch (const kit::UnansweredQuestion& q) {
        m_lastChangeGroups = rt.changeGroups;
        throw UnansweredQuestion(q.what());
    } catch (const SessionError&) {
        throw;
    } catch (const std::exception& e) {
        rt.log('X', nullptr, typeName(typeid(e)) + ": " + e.what());
        ok = false;
    } catch (...) {
        rt.log('X', nullptr, "unknown exception");
        ok = false;
    }
    m_lastChangeGroups = rt.changeGroups;
    return ok;
}

bool Session::act(const std::function<void()>& f) { return run("act", f); }

Node* Session::live(Node* node) const {
    if (!node || node->deleted) throw SessionError("no such node, or it was deleted");
    return node;
}

Knob* Session::requireKnob(Node* node, const std::string& name) const {
    Knob* k = live(node)->findKnob(name);
    if (!k) throw SessionError("node " + node->name + " has no knob \"" + name + "\"");
    return k;
}

Node* Session::createNode(const std::string& className, const std::vector<std::pair<std::string, std::string>>& knobs) {
    const auto* description = DD::Image::Op::Description::find(className);
    if (!description) throw SessionError("no node class \"" + className + "\"");
    auto& rt = kit::Runtime::get();
    int count = 1;
    for (std::size_t i = m_firstNode; i < rt.nodes.size(); ++i)
        if (rt.nodes[i]->description && std::string(rt.nodes[i]->description->name()) == className) ++count;
    Node* created = nullptr;
    run("createNode", [&] {
        Node* n = kit::createNode(*description, className + std::to_string(count));
        created = n;
        if (knobs.empty()) return;
        rt.loading = true;
        try {
            for (const auto& kv : knobs) {
                Knob* k = n->findKnob(kv.first);
                if (!k) throw SessionError("node class " + className + " has no knob \"" + kv.first + "\"");
                if (!k->from_script(kv.second.c_str()))
                    rt.log('K', n, "Failed to load knob " + kv.first + " of " + n->name);
            }
        } catch (...) {
            rt.loading = false;
            throw;
        }
        rt.loading = false;
        kit::storePass(*n);
    });
    return created && !created->deleted ? created : nullptr;
}

void Session::deleteNode(Node* node) {
    live(node);
    run("deleteNode", [&] { kit::destroyNode(*node); });
}

void Session::connect(Node* node, int input, Node* from) {
    live(node);
    if (from) live(from);
    if (input < 0 || static_cast<std::size_t>(input) >= node->inputs.size())
        throw SessionError("node " + node->name + " has no input " + std::to_string(input));
    if (reaches(from, node)) throw SessionError("connecting " + node->name + " would make a cycle");
    run("connect", [&] {
        node->inputs[static_cast<std::size_t>(input)] = from;
        node->op->invalidate();
    });
}

void Session::connect(Node* node, const std::vector<Node*>& inputs) {
    for (std::size_t i = 0; i < inputs.size(); ++i) connect(node, static_cast<int>(i), inputs[i]);
}

void Session::setFrame(double frame) {
    run("setFrame", [&] {
        auto& rt = kit::Runtime::get();
        rt.frame = frame;
        for (Node* n : rt.nodes) {
            if (n->deleted) continue;
            kit::setNodeFrame(*n, frame);
            kit::storePass(*n);
        }
        if (rt.cancelWhenFrame && *rt.cancelWhenFrame == frame) rt.cancelFlag = true;
    });
}

double Session::frame() const { return kit::Runtime::get().frame; }

void Session::openPanel(Node* node) { live(node)->panelOpen = true; }
void Session::closePanel(Node* node) { live(node)->panelOpen = false; }
void Session::select(Node* node) { live(node)->selected = true; }
void Session::deselect(Node* node) { live(node)->selected = false; }

bool Session::setKnob(Node* node, const std::string& knobPath, double value, std::optional<double> frame) {
    const auto dot = knobPath.find('.');
    Knob* k = requireKnob(node, knobPath.substr(0, dot));
    int channel = -1;
    if (dot != std::string::npos) {
        channel = channelIndex(knobPath.substr(dot + 1));
        if (channel < 0 || channel >= k->channels())
            throw SessionError("knob " + k->name() + " has no channel \"" + knobPath.substr(dot + 1) + "\"");
    } else if (k->channels() == 1) {
        channel = 0;
    }
    if (k->channels() == 0) throw SessionError("knob " + k->name() + " holds no value");
    if (!k->isEnabled()) return false;
    const auto& d = k->data();
    if (k->flag(Knob::FORCE_RANGE) && d.hasRange) value = std::min(std::max(value, d.rangeMin), d.rangeMax);
    return run("setKnob", [&] {
        if (frame)
            k->set_value_at(value, *frame, channel);
        else
            k->set_value(value, channel);
        kit::userChanged(*k);
    });
}

bool Session::setKnobText(Node* node, const std::string& knob, const std::string& text) {
    Knob* k = requireKnob(node, knob);
    if (!k->isEnabled()) return false;
    bool parsed = false;
    const bool ok = run("setKnobText", [&] {
        auto& d = k->data();
        if (d.kind == DD::Image::TEXT_KNOB)
            parsed = k->set_text(text.c_str()) || true;
        else
            parsed = k->from_script(text.c_str());
        if (!parsed) {
            kit::Runtime::get().log('K', node, "Failed to set knob " + knob + " of " + node->name);
            return;
        }
        kit::userChanged(*k);
    });
    return ok && parsed;
}

bool Session::press(Node* node, const std::string& knob) {
    Knob* k = requireKnob(node, knob);
    if (!k->isEnabled()) return false;
    return run("press", [&] { kit::pressKnob(*k); });
}

bool Session::editCell(Node* node, const std::string& knob, int row, int column, const std::string& text) {
    Knob* k = requireKnob(node, knob);
    auto* table = dynamic_cast<kit::TableImpl*>(k->tableKnob());
    if (!table) throw SessionError("knob " + knob + " is not a table");
    if (row < 0 || row >= table->getRowCount() || column < 0 || column >= table->getColumnCount())
        throw SessionError("no cell (" + std::to_string(row) + ", " + std::to_string(column) + ") in " + knob);
    if (!table->isColumnEditable(column) || !k->isEnabled()) return false;
    bool parsed = false;
    const bool ok = run("editCell", [&] {
        parsed = table->userEdit(row, column, text);
        if (parsed) kit::userChanged(*k);
    });
    return ok && parsed;
}

bool Session::metaKey(Node* node, const std::string& knob, int action, double t) {
    Knob* k = requireKnob(node, knob);
    auto* meta = k->metaKeyFrameKnob();
    if (!meta) throw SessionError("knob " + knob + " is not a keyframe toolbar");
    if (action != DD::Image::MetaKeyFrameDelegate::ADD && action != DD::Image::MetaKeyFrameDelegate::DELETE)
        throw SessionError("keyframe toolbar action must be 0 (add) or 1 (delete)");
    return run("metaKey", [&] {
        if (auto* delegate = meta->delegate())
            delegate->metaKeyFrameKeyPressed(meta, static_cast<DD::Image::MetaKeyFrameDelegate::KeyPressed>(action),
                                             static_cast<float>(t));
    });
}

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
    auto* linkable = dynamic_cast<DD::Image::LinkableI*>(live(node)->op.get());
    return linkable ? linkable->getLinkableKnobs(type) : std::vector<DD::Image::LinkableKnobInfo>{};
}

Node* Session::node(const std::string& name) const {
    for (Node* n : kit::Runtime::get().nodes)
        if (!n->deleted && n->name == name) return n;
    return nullptr;
}

Op* Session::op(Node* node) const { return live(node)->op.get(); }

Knob* Session::knob(Node* node, const std::string& name) const { return live(node)->findKnob(name); }

std::string Session::knobText(Node* node, const std::string& name) const {
    Knob* k = requireKnob(node, name);
    std::ostringstream out;
    const DD::Image::OutputContext context(frame());
    if (!k->to_script(out, &context, false)) return {};
    return out.str();
}

std::vector<LogLine> Session::log() const {
    std::vector<LogLine> lines;
    for (const auto& e : kit::Runtime::get().logEntries) lines.push_back({e.kind, e.node, e.text});
    return lines;
}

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
void Session::answer(bool yes) { kit::Runtime::get().answers.push_back(yes); }
std::size_t Session::pendingAnswers() const { return kit::Runtime::get().answers.size(); }

std::vector<std::string> Session::progressMessages() const {
    std::vector<std::string> out;
    for (const auto& p : kit::Runtime::get().progress)
        if (p.isMessage) out.push_back(p.message);
    return out;
}

std::vector<double> Session::progressFractions() const {
    std::vector<double> out;
    for (const auto& p : kit::Runtime::get().progress)
        if (!p.isMessage) out.push_back(p.fraction);
    return out;
}

void Session::cancelAfterProgressCalls(long calls) { kit::Runtime::get().cancelAfterProgressCalls = calls; }
void Session::cancelWhenFrame(std::optional<double> frame) { kit::Runtime::get().cancelWhenFrame = frame; }

}  // namespace hostsim
