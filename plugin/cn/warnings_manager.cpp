/*
 * Keeps one warning panel per host node. getWarningsManagerForNode hands out a shared manager
 * looked up by node, knobs builds the panel's knobs and remembers them, and showWarning and
 * hideWarning edit the map of active warnings. Every change ends in renewUI, which shows or hides
 * the remembered knobs and writes the joined text into warning_message through a host script.
 * Per-key deadlines in m_deadlines decide when a warning may come back, and modal warnings are
 * remembered per class across all nodes.
 */
#include "plugin/cn/warnings_manager.h"

#include <limits>

#include "DDImage/Knob.h"
#include "DDImage/Knobs.h"
#include "DDImage/Op.h"
#include "plugin/cn/host_compat.h"
#include "plugin/cn/python_text.h"
#include "plugin/cn/text_utils.h"

using namespace DD::Image;

// Weak entries: a manager lives only while some caller holds its shared pointer, and expired
// entries are swept on each lookup.
std::map<Node*, boost::weak_ptr<WarningsManager>> WarningsManager::m_instances;
// Keys are "Class::key", so a modal warning shown once for one node is not shown modally again for
// any node of the same class.
std::set<std::string> WarningsManager::m_shownModalWarnings;

WarningsManager::WarningsManager(Op& op)
    : m_op(op),
      m_clock([] { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }) {
}

boost::shared_ptr<WarningsManager> WarningsManager::getWarningsManagerForNode(Op& op) {
    gcInstances();
    // An expired entry falls through and is replaced by the assignment below, so a node never has
    // two live managers.
    auto registered = m_instances.lower_bound(op.node());
    if (registered != m_instances.end() && registered->first == op.node()) {
        if (auto manager = registered->second.lock()) return manager;
    }
    boost::shared_ptr<WarningsManager> manager(new WarningsManager(op));
    m_instances[op.node()] = manager;
    return manager;
}

void WarningsManager::gcInstances() {
    for (auto it = m_instances.begin(); it != m_instances.end();) {
        if (it->second.expired())
            it = m_instances.erase(it);
        else
            ++it;
    }
}

void WarningsManager::knobs(Knob_Closure& f) {
    static const std::string ICON = cn::getIconLabelText("ZantropeWarning.png");
    const bool making = cn::compat::makingKnobs(f);
    if (making) {
        // Knob pointers from an earlier panel are dropped only on a building pass; other passes
        // keep the remembered ones.
        m_managedKnobs.clear();
        m_hideButton = nullptr;
    }
    std::vector<Knob*> made;
    made.push_back(Spacer(f, 0));
    made.push_back(cn::compat::makeTextKnob(f, nullptr, nullptr, ICON.c_str()));
    made.push_back(Spacer(f, 5));
    made.push_back(cn::compat::makeTextKnob(f, "warning_message", "", "\n"));
    SetFlags(f, cn::compat::FLAG_DO_NOT_WRITE);
    made.push_back(Spacer(f, 5));
    // The "later" button stays out of m_managedKnobs because renewUI shows it only when some
    // active warning has a timeout.
    Knob* hide = Button(f, "warning_hide", "later");
    made.push_back(Button(f, "warning_ignore", "ignore"));
    made.push_back(Spacer(f, 0));
    if (making) {
        m_hideButton = hide;
        for (Knob* k : made)
            if (k) m_managedKnobs.push_back(k);
    }
    renewUI();
}

bool WarningsManager::knobChanged(Knob* knob) {
    if (!knob) return false;
    if (knob->name() == "warning_hide") {
        dismissActiveWarnings();
        return true;
    }
    if (knob->name() == "warning_ignore") {
        ignoreActiveWarnings();
        return true;
    }
    return false;
}

void WarningsManager::showWarning(const std::string& key, const std::string& text, unsigned long timeoutSeconds,
                                  bool modal) {
    // Until knobs has built a panel nothing is recorded, so a warning raised earlier is dropped
    // rather than queued.
    if (m_managedKnobs.empty()) return;
    auto active = m_active.lower_bound(key);
    // A warning already on the panel only gets new text; its deadline is neither checked nor
    // moved.
    if (active != m_active.end() && active->first == key) {
        active->second.text = text;
        renewUI();
        return;
    }
    if (!checkTimeout(key, timeoutSeconds)) return;
    // A modal warning appears once per class and key as a host message and is not added to the
    // panel; later calls for that key fall through to the panel.
    if (modal && !modalWarningWasShown(key)) {
        showModalWarning(key, text);
        return;
    }
    m_active[key] = ActiveWarning{text, timeoutSeconds != 0};
    renewUI();
}

void WarningsManager::hideWarning(const std::string& key) {
    if (m_active.erase(key) == 0) return;
    renewUI();
}

// The first sight of a key stores now+timeout and allows it; after that a call is allowed only
// once the stored deadline has passed, and each allowed call moves the deadline. Example: timeout
// 60 at t=100 s stores 160; a call at 130 is refused, and one at 170 passes and stores 230.
bool WarningsManager::checkTimeout(const std::string& key, unsigned long timeoutSeconds) {
    const TimePoint now = m_clock();
    // Saturate rather than wrap: a huge timeout means "not again for this manager".
    const unsigned long long room = static_cast<unsigned long long>((TimePoint::max() - now).count()) / 1000000000ULL;
    const TimePoint next = timeoutSeconds >= room
                               ? TimePoint::max()
                               : now + std::chrono::nanoseconds(static_cast<long long>(timeoutSeconds) * 1000000000LL);
    auto deadline = m_deadlines.lower_bound(key);
    if (deadline == m_deadlines.end() || deadline->first != key) {
        m_deadlines.emplace_hint(deadline, key, next);
        return true;
    }
    if (now < deadline->second) return false;
    deadline->second = next;
    return true;
}

std::string WarningsManager::modalWarningFullKey(const std::string& key) const {
    return std::string(m_op.Class()) + "::" + key;
}

bool WarningsManager::modalWarningWasShown(const std::string& key) const {
    return m_shownModalWarnings.count(modalWarningFullKey(key)) != 0;
}

void WarningsManager::showModalWarning(const std::string& key, const std::string& text) {
    Op::message_f('!', "%s", text.c_str());
    m_shownModalWarnings.insert(modalWarningFullKey(key));
}

// "later" drops only warnings that have a timeout. Their deadlines stay, so they can return once
// those expire, while warnings without a timeout stay on the panel.
void WarningsManager::dismissActiveWarnings() {
    for (auto it = m_active.begin(); it != m_active.end();) {
        if (it->second.hasTimeout)
            it = m_active.erase(it);
        else
            ++it;
    }
    renewUI();
}

void WarningsManager::ignoreActiveWarnings() {
    // A maximal deadline makes checkTimeout refuse these keys for the rest of this manager's life.
    for (const auto& warning : m_active) m_deadlines[warning.first] = TimePoint::max();
    m_active.clear();
    renewUI();
}

std::string WarningsManager::joinedMessage() const {
    std::string joined;
    for (const auto& warning : m_active) {
        // Entries follow key order. For example, keys "a" and "b" with texts x and y give x\ny,
        // and the two-character break becomes a newline inside the Python string.
        if (&warning != &*m_active.begin()) joined += LINE_BREAKER;
        joined += cn::pythonQuoted(warning.second.text);
    }
    return joined;
}

void WarningsManager::renewUI() {
    if (m_active.empty()) {
        for (Knob* k : m_managedKnobs) k->visible(false);
        if (m_hideButton) m_hideButton->visible(false);
        return;
    }
    bool anyTimeout = false;
    for (const auto& warning : m_active) anyTimeout = anyTimeout || warning.second.hasTimeout;
    setMessage(joinedMessage());
    if (m_hideButton) m_hideButton->visible(anyTimeout);
    for (Knob* k : m_managedKnobs) k->visible(true);
}

void WarningsManager::setMessage(const std::string& joined) {
    const std::string text = "nuke.thisNode()['warning_message'].setValue('" + joined + "')";
    // The host lock is released only after a call that reported success.
    if (m_op.script_command(text.c_str(), true, true)) Op::script_unlock();
}

// Status warnings have no timeout and are never modal, so showing again just refreshes the text
// and hiding removes it at once.
void statusWarning(WarningsManager& manager, bool show, const std::string& key, const std::string& text) {
    if (show)
        manager.showWarning(key, text, 0, false);
    else
        manager.hideWarning(key);
}
