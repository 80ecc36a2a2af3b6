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

class Node;
namespace kit {
void renameNode(Node& node, const std::string& name);
}

class Node {
public:
    Node() = default;
    // name refers to the node's own m_name.
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // Written through kit::renameNode only, which keeps the kit's index of names (Runtime::nodesByName).
    const std::string& name = m_name;
    // Its place in Runtime::nodes; NOT_LISTED for a node outside the graph (a session's conversion helper).
    static constexpr std::size_t NOT_LISTED = std::size_t(-1);
    std::size_t order = NOT_LISTED;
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

private:
    friend void kit::renameNode(Node& node, const std::string& name);
    std::string m_name;
};

}  // namespace Image
}  // namespace DD
