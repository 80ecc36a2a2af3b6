#pragma once

#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DDImage/Knob.h"
#include "DDImage/Op.h"

namespace DD {
namespace Image {

class Node {
public:
    std::string name;
    const Op::Description* description = nullptr;
    std::unique_ptr<Op> op;  // the main operator, following the user-interface frame
    std::vector<std::unique_ptr<Knob>> knobs;
    // Operators at other frames, sharing the knobs, without events. The least recently used go
    // only between user actions, so that no operator an action was handed dies under it, once
    // there are more than MAX_SECONDARY or their geometry holds more than MAX_SECONDARY_BYTES
    // (the session's bounds by default, Runtime::secondaryBounds): a model's frames each hold a
    // copy of its geometry.
    static constexpr std::size_t MAX_SECONDARY = 512;
    static constexpr std::size_t MAX_SECONDARY_BYTES = std::size_t(128) << 20;
    std::map<double, std::unique_ptr<Op>> secondary;
    std::list<double> secondaryOrder;
    std::vector<Node*> inputs;
    bool panelOpen = false;
    bool selected = false;
    bool disabled = false;
    bool deleted = false;
    bool knobsStale = false;  // a knob changed since the last store pass
    long changes = 0;         // changed() calls of its knobs
    // How often a consumer moving its context (Op::gotoContext) set this node up again as one of
    // its input copies, by the copy's frame: what an input pays when a consumer re-applies a context.
    std::map<double, long> setUps;

    Knob* findKnob(const std::string& knobName) const;
};

}  // namespace Image
}  // namespace DD
