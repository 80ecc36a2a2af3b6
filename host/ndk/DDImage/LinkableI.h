#pragma once

#include <string>
#include <vector>

namespace DD {
namespace Image {

class Knob;

// One knob (or some values of it) that other nodes may link to.
struct LinkableKnobInfo {
    Knob* knob = nullptr;
    std::string displayName;
    bool enabled = false;
    bool absolute = false;
    std::vector<int> indices;  // flat value indices inside the knob
};

// Offered by operators whose knobs other nodes can link to; type is the kind of the knob that
// asks (12 for an XY knob).
class LinkableI {
public:
    virtual ~LinkableI();
    virtual std::vector<LinkableKnobInfo> getLinkableKnobs(int type) const = 0;
    virtual bool canCreateNewLinkableKnob(int type) const = 0;
    virtual LinkableKnobInfo createNewLinkableKnob(int type) const = 0;
};

}  // namespace Image
}  // namespace DD
