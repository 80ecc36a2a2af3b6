/*
 * Implements the knob, whose state lives in a kit::KnobData it owns and which points back at it.
 * Each channel holds either a constant or an animated curve, or a link: a reference string
 * "Node.knob" or "Node.knob.channel" that reads are sent along. followLink walks those links in a
 * loop, spots cycles and can remember where each link ends for one frame in a per-thread stack of
 * KeptLinkEnds. Every value write goes through noteWrite, which checks for the user-interface
 * thread, marks the node written and records undo. Script text, defaults and hashing go to the kit
 * builtins.
 */
#include "DDImage/Knob.h"

#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <set>
#include <sstream>

#include "DDImage/Hash.h"
#include "DDImage/OutputContext.h"
#include "kit/knob_data.h"
#include "kit/runtime.h"
#include "kit/script_text.h"

namespace DD {
namespace Image {

ValueStuffI::~ValueStuffI() = default;
bool ValueStuffI::value_stuff(int, ValueStuffArg*) const { return false; }
Knob_Closure::~Knob_Closure() = default;

// ---- script words ----

Knob::Script_List::Script_List(const char* text) {
    // Null text is split as empty. When splitting fails, the word list is emptied and the count is
    // -1, so a caller can tell bad text from text with no words.
    if (!kit::splitWords(text ? text : "", m_words)) {
        m_words.clear();
        m_count = -1;
        return;
    }
    m_count = static_cast<int>(m_words.size());
}

// A null word fails without being parsed.
bool Knob::to_double(const char* word, double& value) { return word && kit::parseNumber(word, value); }

std::string Knob::quoteWord(const std::string& word) { return kit::quoteWord(word); }

// ---- construction and identity ----

Knob::Knob(Knob_Closure*, const char* name, const char* label) : m_data(std::make_unique<kit::KnobData>()) {
    // The closure is not used. A null name becomes empty, and a null label leaves the label as it
    // was.
    m_data->self = this;
    m_data->kind = CUSTOM_KNOB;
    m_data->name = name ? name : "";
    if (label) m_data->label = label;
}

Knob::Knob(int kind) : m_data(std::make_unique<kit::KnobData>()) {
    m_data->self = this;
    m_data->kind = kind;
}

Knob::~Knob() = default;

const std::string& Knob::name() const { return m_data->name; }
const std::string& Knob::label() const { return m_data->label; }
void Knob::label(const char* text) { m_data->label = text ? text : ""; }
int Knob::kind() const { return m_data->kind; }
const char* Knob::Class() const { return kit::kindName(m_data->kind); }
Op* Knob::op() const { return m_data->node ? m_data->node->op.get() : nullptr; }
Node* Knob::node() const { return m_data->node; }
Knob* Knob::knob(const char* name) const { return m_data->node && name ? m_data->node->findKnob(name) : nullptr; }

FlagMask Knob::flags() const { return m_data->flags; }
bool Knob::flag(FlagMask f) const { return (m_data->flags & f) != 0; }
namespace {

// A flag may take a knob in or out of its operator's hash.
void setFlags(kit::KnobData& d, FlagMask flags) {
    // Returning early on equal flags means an unchanged mask never triggers treeChanged, so
    // nothing is recomputed for it.
    if (flags == d.flags) return;
    d.flags = flags;
    kit::treeChanged();
}

}  // namespace

void Knob::set_flag(FlagMask f) { setFlags(*m_data, m_data->flags | f); }
void Knob::clear_flag(FlagMask f) { setFlags(*m_data, m_data->flags & ~f); }
// This sets or clears only HIDDEN. isVisible also tests INVISIBLE, so visible(true) still leaves a
// knob with INVISIBLE unseen.
void Knob::visible(bool shown) { shown ? clear_flag(HIDDEN) : set_flag(HIDDEN); }
bool Knob::isVisible() const { return !flag(HIDDEN | INVISIBLE); }
void Knob::enable() { clear_flag(DISABLED); }
void Knob::disable() { set_flag(DISABLED); }
void Knob::enable(bool on) { on ? enable() : disable(); }
bool Knob::isEnabled() const { return !flag(DISABLED); }
const std::string& Knob::tooltip() const { return m_data->tooltip; }
void Knob::tooltip(const std::string& text) { m_data->tooltip = text; }
void Knob::setRange(double minimum, double maximum) {
    // rangeMin and rangeMax give back the stored values whether or not a range was ever set.
    m_data->hasRange = true;
    m_data->rangeMin = minimum;
    m_data->rangeMax = maximum;
}
double Knob::rangeMin() const { return m_data->rangeMin; }
double Knob::rangeMax() const { return m_data->rangeMax; }

// ---- values ----

namespace {

// This checks for the user-interface thread and reports the node as written. Undo is recorded only
// when a sink exists and the write does not come from loading or from an undo or redo replaying
// changes.
void noteWrite(Knob& k) {
    auto& rt = kit::Runtime::get();
    rt.assertUiThread("Knob write");
    kit::knobWritten(k.node());
    if (rt.undo && !rt.loading && !rt.doingUndoRedo) rt.undo->knobChanged(k);
}

template <class F>
bool forChannels(kit::KnobData& d, int channel, F&& f) {
    // Channel -1 means every channel. For example, with 3 channels, -1 visits all three, 2 visits
    // the last one, and 3 or -2 return false without calling f. A knob with no channels always
    // returns false.
    if (channel < -1 || channel >= static_cast<int>(d.channels.size()) || d.channels.empty()) return false;
    if (channel >= 0) {
        f(d.channels[static_cast<std::size_t>(channel)]);
    } else {
        for (auto& c : d.channels) f(c);
    }
    return true;
}

}  // namespace

int Knob::channels() const { return static_cast<int>(m_data->channels.size()); }

// Reads at the knob's own current frame.
double Knob::get_value(int channel) const { return get_value_at(m_data->frame(), channel); }

namespace {

// A provider gives every channel's values, links and all, while it is enabled.
bool valuesProvided(const kit::KnobData& d, double t) {
    // Needs all three: an array, a provider, and that provider enabled at frame t.
    return d.array && d.array->valueProvider() &&
           d.array->valueProvider()->provideValuesEnabled(d.array.get(), OutputContext(t));
}

}  // namespace

double Knob::get_value_at(double t, int channel) const {
    const kit::KnobData& d = *m_data;
    if (valuesProvided(d, t)) {
        // While a provider is enabled its values replace the channel's own value and any link. A
        // channel past the end of its list reads 0.
        const std::vector<double> values = d.array->valueProvider()->provideValues(d.array.get(), OutputContext(t));
        return channel >= 0 && static_cast<std::size_t>(channel) < values.size() ? values[channel] : 0.0;
    }
    // Unlike the setters, -1 here does not mean every channel; it reads 0.
    if (channel < 0 || static_cast<std::size_t>(channel) >= d.channels.size()) return 0.0;
    const kit::Channel& c = d.channels[static_cast<std::size_t>(channel)];
    if (c.expression.empty()) return c.at(t);
    // The end of the links holds no link of its own, so this reads it without following any further.
    const kit::LinkEnd end = kit::followLink(*this, channel, t, kit::keptLinkEnds(t));
    // A link that cannot be resolved (missing node, knob or channel, or a loop) reads 0.
    return end.resolved() ? end.knob->get_value_at(t, end.channel) : 0.0;
}

bool Knob::set_expression(const std::string& reference, int channel) {
    // An empty reference removes the link. Any other text must pass isReference first, or nothing
    // changes.
    if (!reference.empty() && !kit::isReference(reference)) return false;
    if (!forChannels(*m_data, channel, [&](kit::Channel& c) { c.expression = reference; })) return false;
    noteWrite(*this);
    return true;
}

std::string Knob::expression(int channel) const {
    if (channel < 0 || channel >= channels()) return {};
    return m_data->channels[static_cast<std::size_t>(channel)].expression;
}

namespace kit {

// Accepts 2 or 3 parts of letters, digits and underscores, joined by single dots, with no empty
// part. Only the third part may start with a digit, because it may be a channel number. For
// example, "Blur1.size.0" passes, while "1Blur.size", "a..b", "a.b." and "a" fail.
bool isReference(const std::string& text) {
    int dots = 0;
    bool partStart = true;
    for (char c : text) {
        if (c == '.') {
            if (partStart) return false;
            ++dots;
            partStart = true;
            continue;
        }
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
        if (partStart && std::isdigit(static_cast<unsigned char>(c)) && dots < 2) return false;
        partStart = false;
    }
    return !partStart && (dots == 1 || dots == 2);
}

namespace {

struct LinkTarget {
    const Knob* knob = nullptr;
    int channel = -1;
};

// The channel a link names, read from the channel of that number; why not, in the words of an action
// naming the same path.
LinkTarget linkTarget(const std::string& link, int fromChannel, std::string& why) {
    // Splits at every dot. The part after the last dot is always pushed, so parts[0] exists even
    // for text with no dot.
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t dot; (dot = link.find('.', start)) != std::string::npos; start = dot + 1)
        parts.push_back(link.substr(start, dot - start));
    parts.push_back(link.substr(start));
    const Node* target = nodeNamed(parts[0], NameClash::Last);
    if (!target) {
        why = "no node named \"" + parts[0] + "\"";
        return {};
    }
    const Knob* k = parts.size() > 1 ? target->findKnob(parts[1]) : nullptr;
    if (!k) {
        why = "node " + parts[0] + " has no knob \"" + (parts.size() > 1 ? parts[1] : std::string()) + "\"";
        return {};
    }
    // Without a third part, the link reads the same channel number it sits on. For example,
    // channel 2 linked to "Grade1.white" reads channel 2 of Grade1.white.
    const bool named = parts.size() == 3;
    const int channel = named ? channelIndex(k->data(), parts[2]) : fromChannel;
    // The message lists the knob's valid names and numbers from channelChoices, so the user can
    // see what would have matched.
    if (channel < 0 || channel >= k->channels()) {
        why = "knob " + parts[1] + " has no channel \"" + (named ? parts[2] : std::to_string(fromChannel)) +
              "\" (its channels: " + channelChoices(k->data()) + ")";
        return {};
    }
    return {k, channel};
}

}  // namespace

namespace {

// The innermost living one. A thread's own: reads on other threads never share the user-interface
// thread's, which alone writes knobs.
thread_local KeptLinkEnds* g_keptLinkEnds = nullptr;

}  // namespace

// Construction pushes onto this thread's stack and destruction pops it. Objects must therefore be
// destroyed in the reverse order of construction, or the stack head is left pointing at a dead
// object.
KeptLinkEnds::KeptLinkEnds(double t) : m_frame(t), m_outer(g_keptLinkEnds) { g_keptLinkEnds = this; }
KeptLinkEnds::~KeptLinkEnds() { g_keptLinkEnds = m_outer; }

// Only the innermost cache is used, and only when it was made for this same frame. Otherwise this
// returns null and followLink remembers nothing.
LinkEnds* keptLinkEnds(double t) {
    return g_keptLinkEnds && g_keptLinkEnds->m_frame == t ? &g_keptLinkEnds->m_ends : nullptr;
}

// Walks every nested cache, not just the innermost. A null node together with a null name clears
// them all.
void linksMayHaveChanged(const Node* node, const std::string* name) {
    for (KeptLinkEnds* kept = g_keptLinkEnds; kept; kept = kept->m_outer)
        if ((!node && !name) || kept->m_ends.concerns(node, name)) kept->m_ends.clear();
}

const LinkEnds::Channel* LinkEnds::find(Channel from) const {
    const auto found = m_ends.find(from);
    return found != m_ends.end() ? &found->second : nullptr;
}

// emplace leaves an existing entry for the same start unchanged. The nodes and names at both ends
// are recorded so that concerns can tell when a rename or deletion affects this entry.
void LinkEnds::keep(Channel from, Channel to) {
    m_ends.emplace(from, to);
    for (const Knob* k : {from.first, to.first})
        if (const Node* node = k->node()) {
            m_nodes.insert(node);
            m_names.insert(node->name);
        }
}

bool LinkEnds::concerns(const Node* node, const std::string* name) const {
    return (node && m_nodes.count(node) > 0) || (name && m_names.count(*name) > 0);
}

void LinkEnds::clear() {
    m_ends.clear();
    m_nodes.clear();
    m_names.clear();
}

LinkEnd followLink(const Knob& knob, int channel, double t, LinkEnds* known) {
    LinkEnd end;
    // Followed in a loop, not by reading each knob in turn: a long chain costs no stack, and a loop is
    // seen when a channel comes round again, however many links it takes.
    std::set<std::pair<const Knob*, int>> passed;
    const Knob* k = &knob;
    int c = channel;
    // Where a provider may give values, the end depends on the frame and on the provider's own state:
    // such a way is never kept.
    bool provided = false;
    // Each channel passed on the way is mapped to the end, so a later read that starts anywhere on
    // this chain gets its answer in one lookup.
    const auto reachEnd = [&](std::pair<const Knob*, int> at) {
        end.knob = at.first;
        end.channel = at.second;
        if (known && !provided)
            for (const auto& from : passed) known->keep(from, at);
        return end;
    };
    for (;;) {
        // A cached end found partway along still maps the channels passed before it.
        if (known)
            if (const LinkEnds::Channel* kept = known->find({k, c})) return reachEnd(*kept);
        const KnobData& d = k->data();
        // Once any knob on the chain has a provider, the flag stays set for the rest of the walk,
        // even if that provider is disabled now.
        provided = provided || (d.array && d.array->valueProvider());
        const bool own = c >= 0 && static_cast<std::size_t>(c) < d.channels.size();
        // The walk stops at an enabled provider, at a channel number the knob does not have, or at
        // a channel with no link. That channel is the end.
        if (valuesProvided(d, t) || !own || d.channels[static_cast<std::size_t>(c)].expression.empty())
            return reachEnd({k, c});
        passed.insert({k, c});
        const std::string& link = d.channels[static_cast<std::size_t>(c)].expression;
        ++Runtime::get().linksFollowed;
        const LinkTarget next = linkTarget(link, c, end.why);
        // On failure end.knob stays null. For example, if A.x links to B.x and B.x links back to
        // A.x, the walk fails at B with loop and backToStart set and linksBefore equal to 1.
        if (!next.knob || passed.count({next.knob, next.channel})) {
            end.failing = link;
            end.loop = next.knob != nullptr;
            end.backToStart = next.knob == &knob && next.channel == channel;
            return end;
        }
        k = next.knob;
        c = next.channel;
        ++end.linksBefore;
    }
}

// On an animated channel, this adds a key at t or replaces the one there. On a constant channel,
// it replaces the constant.
void Channel::setAtFrame(double v, double t) {
    if (animated)
        curve.keys[t] = v;
    else
        value = v;
}

void Channel::setKey(double v, double t) {
    // The first key on a constant channel starts an empty curve, so the key set here is the only
    // key.
    if (!animated) {
        animated = true;
        curve.keys.clear();
    }
    curve.keys[t] = v;
}

bool Channel::animate(double t) {
    if (animated) return false;
    animated = true;
    // The curve starts with one key at t, holding the current constant, so the value read at t
    // stays the same.
    curve.keys = {{t, value}};
    return true;
}

bool Channel::clearAnimation(double t) {
    if (!animated) return false;
    // The value at t becomes the new constant before the curve is dropped.
    value = at(t);
    animated = false;
    curve.keys.clear();
    return true;
}

bool Channel::removeKey(double t) {
    auto it = curve.keys.find(t);
    if (!animated || it == curve.keys.end()) return false;
    // When the only key goes, its value is copied into the constant.
    if (curve.keys.size() == 1) value = it->second;
    curve.keys.erase(it);
    return true;
}

double Channel::keyTime(int k) const {
    // An out-of-range index gives 0 rather than failing.
    if (k < 0 || k >= keyCount()) return 0.0;
    return std::next(curve.keys.begin(), k)->first;
}

namespace {

// The names of a knob's channels, in channel order; empty when they go by number alone. A short array
// goes by the names of a position, as the plug-in links its 3-value arrays ("Node.knob.x").
std::vector<std::string> channelNames(const KnobData& data) {
    std::vector<std::string> names;
    switch (data.kind) {
        case XY_KNOB:
        case XYZ_KNOB:
            names = {"x", "y", "z"};
            break;
        case ARRAY_KNOB:
            // Only arrays of 2 to 4 channels get names. For example, a 2-channel array is named x
            // and y once trimmed below.
            if (data.channels.size() > 1 && data.channels.size() <= 4) names = {"x", "y", "z", "w"};
            break;
        case COLOR_KNOB:
        case ACOLOR_KNOB:
            names = {"r", "g", "b", "a"};
            break;
        default:
            break;
    }
    // Trims the names to the channel count, so an XY knob with 2 channels has no "z".
    if (names.size() > data.channels.size()) names.resize(data.channels.size());
    return names;
}

}  // namespace

int channelIndex(const KnobData& data, const std::string& name) {
    const int count = static_cast<int>(data.channels.size());
    const std::vector<std::string> names = channelNames(data);
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return static_cast<int>(i);
    // The number in plain digits: "1e0" or "+1" names no channel.
    if (name.empty() || name.size() > 6 || name.find_first_not_of("0123456789") != std::string::npos) return -1;
    const int index = std::stoi(name);
    return index < count ? index : -1;
}

// For example, a 4-channel colour knob gives "r, g, b, a or 0 to 3", a 1-channel knob with no
// names gives "0", and a knob with no channels gives "none".
std::string channelChoices(const KnobData& data) {
    const int count = static_cast<int>(data.channels.size());
    if (count == 0) return "none";
    std::string names;
    for (const auto& name : channelNames(data)) names += (names.empty() ? "" : ", ") + name;
    const std::string numbers = count == 1 ? "0" : "0 to " + std::to_string(count - 1);
    return names.empty() ? numbers : names + " or " + numbers;
}

}  // namespace kit

bool Knob::set_value(double value, int channel) {
    // NaN or infinity would reach every value computed from the knob, and the saved script.
    if (!std::isfinite(value)) return false;
    const double t = m_data->frame();
    if (!forChannels(*m_data, channel, [&](kit::Channel& c) {
            // Setting a value removes any link from the channels it writes.
            c.expression.clear();
            c.setAtFrame(value, t);
        }))
        return false;
    noteWrite(*this);
    return true;
}

bool Knob::set_value_at(double value, double t, int channel) {
    if (!std::isfinite(value) || !std::isfinite(t)) return false;
    // Unlike set_value, this always writes a key and turns a constant channel into an animated
    // one.
    if (!forChannels(*m_data, channel, [&](kit::Channel& c) {
            c.expression.clear();
            c.setKey(value, t);
        }))
        return false;
    noteWrite(*this);
    return true;
}

bool Knob::is_animated(int channel) const {
    bool any = false;
    // With -1 this is true if any channel is animated. A bad channel number gives false.
    forChannels(*m_data, channel, [&](kit::Channel& c) { any = any || c.animated; });
    return any;
}

void Knob::set_animated(int channel) {
    const double t = m_data->frame();
    // noteWrite runs whenever the channel is in range, even when every channel visited was already
    // animated.
    if (forChannels(*m_data, channel, [&](kit::Channel& c) { c.animate(t); })) noteWrite(*this);
}

void Knob::clear_animated(int channel) {
    const double t = m_data->frame();
    if (forChannels(*m_data, channel, [&](kit::Channel& c) { c.clearAnimation(t); })) noteWrite(*this);
}

bool Knob::is_key_at(double t, int channel) const {
    bool any = false;
    forChannels(*m_data, channel, [&](kit::Channel& c) { any = any || (c.animated && c.curve.keys.count(t)); });
    return any;
}

int Knob::getNumKeys(int channel) const {
    if (channel < 0 || channel >= channels()) return 0;
    return m_data->channels[static_cast<std::size_t>(channel)].keyCount();
}

double Knob::getKeyTime(int k, int channel) const {
    if (channel < 0 || channel >= channels()) return 0.0;
    return m_data->channels[static_cast<std::size_t>(channel)].keyTime(k);
}

bool Knob::remove_key_at(double t, int channel) {
    bool removed = false;
    // removeKey is evaluated first, so the || cannot skip it: every channel visited loses its key
    // at t, not just the first one found.
    forChannels(*m_data, channel, [&](kit::Channel& c) { removed = c.removeKey(t) || removed; });
    if (removed) noteWrite(*this);
    return removed;
}

const char* Knob::get_text() const { return m_data->text.c_str(); }

bool Knob::set_text(const char* text) {
    const std::string value = text ? text : "";
    // Only knobs that hold text accept it. Writing the same text again returns false and records
    // no write.
    if (!m_data->holdsText() || value == m_data->text) return false;
    m_data->text = value;
    noteWrite(*this);
    return true;
}

Table_KnobI* Knob::tableKnob() { return m_data->table.get(); }
ArrayKnobI* Knob::arrayKnob() { return m_data->array.get(); }
Axis_KnobI* Knob::axisKnob() { return m_data->axis.get(); }
Enumeration_KnobI* Knob::enumerationKnob() { return m_data->enumeration.get(); }
MetaKeyFrame_KnobI* Knob::metaKeyFrameKnob() { return m_data->meta.get(); }

// ---- script text, hashing, keys ----

bool Knob::to_script(std::ostream& out, const OutputContext* context, bool quote) const {
    std::string text;
    // The context's frame is used when given, otherwise the knob's own frame.
    if (!kit::builtinToScript(*m_data, context ? context->frame() : m_data->frame(), quote, text)) return false;
    out << text;
    return true;
}

bool Knob::from_script(const char* text) {
    if (!kit::builtinFromScript(*m_data, text ? text : "")) return false;
    noteWrite(*this);
    return true;
}

bool Knob::not_default() const { return kit::builtinNotDefault(*m_data); }

void Knob::append(Hash& hash, const OutputContext* context) {
    kit::builtinAppend(*m_data, context ? context->frame() : m_data->frame(), hash);
}

bool Knob::value_stuff(int what, ValueStuffArg* arg) const {
    // For IS_KEY_AT, arg must point at a double holding the time.
    if (what == IS_KEY_AT && arg) return is_key_at(*static_cast<const double*>(arg));
    return ValueStuffI::value_stuff(what, arg);
}

// Key times are cut to whole frames, so keys at 1.2 and 1.7 both appear as 1. Keys from a table
// are added after the channels' keys.
void Knob::get_key_list(std::set<int>& keys) const {
    keys.clear();
    for (const auto& c : m_data->channels)
        if (c.animated)
            for (const auto& key : c.curve.keys) keys.insert(static_cast<int>(key.first));
    if (m_data->table) kit::tableKeyList(*m_data->table, keys);
}

bool Knob::keyframesDisplayed() const { return !m_data->isCustom(); }
bool Knob::build_handle(ViewerContext*) { return false; }
void Knob::draw_handle(ViewerContext*) {}

// ---- helpers ----

void Knob::changed() {
    // Counts the change on the knob and on its node and marks the node written, but records no
    // undo, unlike noteWrite.
    kit::Runtime::get().assertUiThread("Knob::changed");
    ++m_data->changes;
    if (Node* node = m_data->node) ++node->changes;
    kit::knobWritten(m_data->node);
}

void Knob::redraw() { ++m_data->redraws; }

// The message is logged under kind 'K' and prefixed with the knob's name. warning does the same
// under 'W'.
void Knob::error(const char* format, ...) {
    auto& rt = kit::Runtime::get();
    rt.assertUiThread("Knob::error");
    va_list args;
    va_start(args, format);
    std::string text = kit::formatMessage(format, args);
    va_end(args);
    rt.log('K', m_data->node, m_data->name + ": " + text);
}

void Knob::warning(const char* format, ...) {
    auto& rt = kit::Runtime::get();
    rt.assertUiThread("Knob::warning");
    va_list args;
    va_start(args, format);
    std::string text = kit::formatMessage(format, args);
    va_end(args);
    rt.log('W', m_data->node, m_data->name + ": " + text);
}

// ---- undo ----

namespace {

// Returns no sink while loading or during undo and redo, so the undo calls below do nothing then.
// They still check for the user-interface thread.
kit::UndoSink* activeSink(const char* call) {
    auto& rt = kit::Runtime::get();
    rt.assertUiThread(call);
    return rt.loading || rt.doingUndoRedo ? nullptr : rt.undo;
}

}  // namespace

void Knob::add_to_undo() {
    if (auto* sink = activeSink("Knob::add_to_undo")) sink->addToUndo(*this);
}
void Knob::new_undo(const void* controller) {
    if (auto* sink = activeSink("Knob::new_undo")) sink->newUndo(*this, controller);
}
void Knob::new_undo(const char* name) {
    if (auto* sink = activeSink("Knob::new_undo")) sink->newUndo(*this, name);
}
void Knob::stop_add_to_undo() {
    if (auto* sink = activeSink("Knob::stop_add_to_undo")) sink->stopAddToUndo(*this);
}
bool Knob::doingUndoRedo() const { return kit::Runtime::get().doingUndoRedo; }

}  // namespace Image
}  // namespace DD
