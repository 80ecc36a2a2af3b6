#pragma once

#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "DDImage/ArrayKnobI.h"
#include "DDImage/Axis_KnobI.h"
#include "DDImage/Enumeration_KnobI.h"
#include "DDImage/Knob.h"
#include "DDImage/MetaKeyFrame_KnobI.h"
#include "DDImage/Table_KnobI.h"

namespace DD {
namespace Image {
namespace kit {

// Keys at exact frames; linear between keys, constant outside them.
struct Curve {
    std::map<double, double> keys;
    double eval(double t) const;
};

struct Channel {
    double value = 0;
    double defaultValue = 0;
    bool animated = false;
    Curve curve;
    std::string expression;  // "Node.knob[.channel]": the value of that knob channel at the same frame
    double at(double t) const { return animated && !curve.keys.empty() ? curve.eval(t) : value; }

    // The key operations knobs and table cells share. The value at the current frame t: its key
    // when animated, else the constant.
    void setAtFrame(double v, double t);
    // Keys v at t, animating a constant channel (whose value is dropped).
    void setKey(double v, double t);
    // Animated from here on, keyed at t with its value; false when it already was.
    bool animate(double t);
    // Constant again with its value at t; false when it was not animated.
    bool clearAnimation(double t);
    // Drops the key at t (the last one's value stays as the constant); false when there is none.
    bool removeKey(double t);
    int keyCount() const { return animated ? static_cast<int>(curve.keys.size()) : 0; }
    // The time of key k in time order; 0 when there is no such key.
    double keyTime(int k) const;
};

// "Node.knob" or "Node.knob.channel", names of letters, digits and underscores.
bool isReference(const std::string& text);
// Where the link of a knob's channel leads, followed link after link: the channel that holds the value
// it reads at t (a channel of its own, or one whose values a provider gives), or why it reads none. A
// link without a channel reads the target's channel of the same number. Loading a script refuses
// what the reads would take for 0: both ask this.
struct LinkEnd {
    const Knob* knob = nullptr;  // null when the links lead to no value
    int channel = -1;
    // When they do not: the link that fails, as written, and why, in the words an action naming the
    // same path is refused with ("no node named \"Nope1\""); empty why for a loop.
    std::string failing;
    std::string why;
    int linksBefore = 0;       // links followed before the failing one
    bool loop = false;         // the links come back to a channel they passed
    bool backToStart = false;  // ... to the channel the links start from
    bool resolved() const { return knob != nullptr; }
};
// Where the links of channels already followed at one frame lead, by knob and channel: a pass over
// many knobs, handing each call the same ends, follows each link once, however many chains pass
// through it. Only ways that lead to a value are kept, and none where a provider may give values,
// which depend on the frame and on the provider's own state.
class LinkEnds {
public:
    using Channel = std::pair<const Knob*, int>;
    const Channel* find(Channel from) const;
    void keep(Channel from, Channel to);
    // Whether writing a knob of the node, or giving a node the name, may change where a kept way leads.
    bool concerns(const Node* node, const std::string* name) const;
    void clear();

private:
    std::map<Channel, Channel> m_ends;
    std::unordered_set<const Node*> m_nodes;  // of the knobs on the kept ways
    std::unordered_set<std::string> m_names;  // theirs, by which the links found them
};
LinkEnd followLink(const Knob& knob, int channel, double t, LinkEnds* known = nullptr);
// While one lives, the knobs' reads at its frame share one LinkEnds, so that a pass reading many knobs
// (a frame move's store passes, a script's load) follows each link once rather than each chain from
// each of its knobs. What it keeps goes whenever links may lead elsewhere (kit::linksMayHaveChanged).
class KeptLinkEnds {
public:
    explicit KeptLinkEnds(double t);
    ~KeptLinkEnds();
    KeptLinkEnds(const KeptLinkEnds&) = delete;
    KeptLinkEnds& operator=(const KeptLinkEnds&) = delete;

private:
    friend LinkEnds* keptLinkEnds(double t);
    friend void linksMayHaveChanged(const Node* node, const std::string* name);
    LinkEnds m_ends;
    double m_frame;
    KeptLinkEnds* m_outer;
};
// The ends the innermost KeptLinkEnds of this thread keeps for reads at t; null when there is none.
LinkEnds* keptLinkEnds(double t);
// T * Rz * Ry * Rx * S, angles in degrees.
Matrix4 composeTRS(const Vector3& translate, const Vector3& rotateDegrees, const Vector3& scale);

struct KnobData {
    Knob* self = nullptr;
    Node* node = nullptr;
    int kind = CUSTOM_KNOB;
    int storeType = NO_STORE;
    std::string name;
    std::string label;
    std::string tooltip;
    FlagMask flags = 0;
    bool hasRange = false;
    double rangeMin = 0, rangeMax = 1;
    std::vector<Channel> channels;
    std::string text, defaultText;
    std::string command;  // of a script button
    int input = 0;        // of a channel-set knob
    long changes = 0, redraws = 0;

    std::unique_ptr<Table_KnobI> table;
    std::unique_ptr<ArrayKnobI> array;
    std::unique_ptr<Axis_KnobI> axis;
    std::unique_ptr<Enumeration_KnobI> enumeration;
    std::unique_ptr<MetaKeyFrame_KnobI> meta;

    // The frame plain reads and writes use: the node's main operator's.
    double frame() const;
    bool isCustom() const { return kind == CUSTOM_KNOB; }
    bool holdsText() const { return kind == STRING_KNOB || kind == FILE_KNOB || kind == TEXT_KNOB; }
};

// The channel of a knob that a knob path's last word names: a name its kind gives its channels (x y z of
// a position, r g b a of a colour) or the channel's number from 0; -1 when the knob has no such channel.
int channelIndex(const KnobData& data, const std::string& name);
// What channelIndex takes for the knob, for a message: "x, y, z or 0 to 2", "0", "none".
std::string channelChoices(const KnobData& data);

// Number of value channels of a built-in kind (0 for kinds without values).
int channelCount(int kind, const void* extra);
// A name for the kind, which built-in knobs give as Class().
const char* kindName(int kind);
// Makes a built-in knob of that kind with its interfaces; extra as the closure got it.
std::unique_ptr<Knob> makeBuiltinKnob(int kind, const void* extra);

}  // namespace kit
}  // namespace Image
}  // namespace DD

namespace DD {
namespace Image {
namespace kit {

// T * Rz * Ry * Rx * S from the nine channels of an axis knob (degrees) at frame t.
Matrix4 axisMatrix(const KnobData& data, double t);

}  // namespace kit
}  // namespace Image
}  // namespace DD
