/*
 * Keeps a node's keyframe times as a sorted set of doubles and connects it to the host.
 * from_script parses space-separated numbers into the set, and to_script writes them back. addKey,
 * removeKey and clear edit the same set. Each of these edits calls new_undo() before a change and
 * changed() after it, and returns early without either when nothing would change. value_stuff
 * answers the host's "is key at" question from the set.
 */
#include "plugin/cn/kf_storage_knob.h"

#include <cmath>
#include <ostream>
#include <sstream>

#include "plugin/cn/host_compat.h"

namespace cn {

KfStorageKnob::KfStorageKnob(DD::Image::Knob_Closure* closure, const char* name) : DD::Image::Knob(closure, name) {}

KfStorageKnob::~KfStorageKnob() = default;

bool KfStorageKnob::value_stuff(int what, DD::Image::ValueStuffArg* arg) const {
    // Only the is-key-at question with a non-null argument is answered here, and the argument is
    // read as a pointer to a double time; every other question goes to the base class.
    if (what == compat::VALUE_QUESTION_IS_KEY_AT && arg) return isKeyAt(*static_cast<const double*>(arg));
    return DD::Image::ValueStuffI::value_stuff(what, arg);
}

const char* KfStorageKnob::Class() const { return "KfStorageKnob"; }

void KfStorageKnob::get_key_list(std::set<int>& out) const {
    out.clear();
    // Times 2.2 and 2.7 both become 2, so the host's list can hold fewer entries than m_keys.
    for (double t : m_keys) out.insert(static_cast<int>(t));  // truncation toward zero
}

bool KfStorageKnob::keyframesDisplayed() const { return m_display; }

// True only when the parsed set differs from the stored one; text "1 2 2" parses to {1, 2}.
bool KfStorageKnob::from_script(const char* text) {
    Script_List words(text ? text : "");
    if (words.size() < 0) {
        error("Failed to load from script");
        return false;
    }
    std::set<double> keys;
    for (int i = 0; i < words.size(); ++i) {
        double t = 0;
        // A frame that is not a finite number would break the ordering of the set.
        if (!to_double(words[i], t) || !std::isfinite(t)) {
            error("Couldn't load keyframes");
            return false;
        }
        keys.insert(t);
    }
    // Identical keys give false with no undo step and no change notice.
    if (keys == m_keys) return false;
    new_undo();
    m_keys.swap(keys);
    changed();
    return true;
}

bool KfStorageKnob::to_script(std::ostream& out, const DD::Image::OutputContext*, bool quote) const {
    std::ostringstream text;
    // Seventeen significant digits let each double be read back by from_script as the same value.
    text.precision(17);
    const char* separator = "";
    for (double t : m_keys) {
        text << separator << t;
        separator = " ";
    }
    if (quote) out << '{';
    out << text.str();
    if (quote) out << '}';
    return true;
}

// Always true, so the host writes this knob even when it has no keys.
bool KfStorageKnob::not_default() const { return true; }

void KfStorageKnob::addKey(double time) {
    // Non-finite times are refused as in from_script; a time already stored is ignored with no
    // undo step.
    if (!std::isfinite(time) || m_keys.count(time)) return;
    new_undo();
    m_keys.insert(time);
    changed();
}

void KfStorageKnob::removeKey(double time) {
    if (!m_keys.count(time)) return;
    new_undo();
    m_keys.erase(time);
    changed();
}

void KfStorageKnob::clear() {
    if (m_keys.empty()) return;
    new_undo();
    m_keys.clear();
    changed();
}

bool KfStorageKnob::isKeyAt(double time) const { return m_keys.count(time) > 0; }

std::vector<double> KfStorageKnob::keys() const { return std::vector<double>(m_keys.begin(), m_keys.end()); }

void KfStorageKnob::setDisplayKeyFrames(bool display) {
    // changed() is called even when the flag already had this value.
    m_display = display;
    changed();
}

}  // namespace cn
