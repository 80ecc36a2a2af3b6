/*
 * Builds nodes and keeps their knobs in step with their operators. An operator's knobs() method
 * runs through a closure in three modes. Make creates the knobs and seeds them from the bound
 * members. StoreEarly and StoreLate write knob values back into those members, the EARLY_STORE
 * knobs first and the rest after. Store passes demand the same knobs in the same order, or they
 * throw KnobSequenceChanged. Nodes are listed by creation order and indexed by (name, order).
 * Operators for other frames are kept per node and trimmed newest-first by count and bytes.
 * Destroying a node empties every input that read it.
 */
#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "DDImage/ChannelSet.h"
#include "DDImage/Format.h"
#include "DDImage/GeoOp.h"
#include "DDImage/Matrix4.h"
#include "kit/knob_data.h"
#include "kit/runtime.h"
#include "kit/scoped_value.h"

namespace DD {
namespace Image {
namespace kit {

namespace {

// Make builds the knobs. The two store passes split the knobs by the EARLY_STORE flag, so flagged
// knobs are written before the rest.
enum class PassMode { Make, StoreEarly, StoreLate };

// The bound member's value becomes the knob's value and default when the knob is made.
void readStorage(KnobData& d, int storeType, const void* p) {
    // A knob with no bound member keeps the values its kind gave it.
    if (!p) return;
    auto setChannel = [&d](std::size_t i, double v) {
        // Indices past the knob's channel count are ignored, so a longer member cannot write past
        // the channels.
        if (i < d.channels.size()) d.channels[i].value = d.channels[i].defaultValue = v;
    };
    switch (storeType) {
        case BOOL_STORE:
            setChannel(0, *static_cast<const bool*>(p) ? 1 : 0);
            break;
        case INT_STORE:
            setChannel(0, *static_cast<const int*>(p));
            break;
        case FLOAT_STORE:
            // Reads one float per channel, so the member must hold at least as many floats as the
            // knob has channels.
            for (std::size_t i = 0; i < d.channels.size(); ++i) setChannel(i, static_cast<const float*>(p)[i]);
            break;
        case DOUBLE_STORE:
            for (std::size_t i = 0; i < d.channels.size(); ++i) setChannel(i, static_cast<const double*>(p)[i]);
            break;
        case STRING_STORE: {
            // A null string becomes empty text.
            const char* s = *static_cast<const char* const*>(p);
            d.text = d.defaultText = s ? s : "";
            break;
        }
        case CHANNELSET_STORE:
            setChannel(0, static_cast<const ChannelSet*>(p)->value());
            break;
        case FORMAT_STORE: {
            const Format& f = static_cast<const FormatPair*>(p)->format;
            // Seven channels in this order: width, height, x, y, r, t, pixel aspect. writeStorage
            // reads them back by the same numbers.
            const double v[7] = {double(f.width()), double(f.height()), double(f.x()),   double(f.y()),
                                 double(f.r()),     double(f.t()),      f.pixel_aspect()};
            for (std::size_t i = 0; i < 7; ++i) setChannel(i, v[i]);
            break;
        }
        default:
            break;
    }
}

// The inverse of readStorage: the knob's values at frame t go into its bound member, taken through
// get_value_at rather than from the stored constants.
void writeStorage(const Knob& k, int storeType, void* p, double t) {
    if (!p) return;
    const KnobData& d = k.data();
    const int n = k.channels();
    switch (storeType) {
        case BOOL_STORE:
            *static_cast<bool*>(p) = k.get_value_at(t, 0) != 0;
            break;
        case INT_STORE:
            *static_cast<int*>(p) = static_cast<int>(k.get_value_at(t, 0));
            break;
        case FLOAT_STORE:
            for (int i = 0; i < n; ++i) static_cast<float*>(p)[i] = static_cast<float>(k.get_value_at(t, i));
            break;
        case DOUBLE_STORE:
            for (int i = 0; i < n; ++i) static_cast<double*>(p)[i] = k.get_value_at(t, i);
            break;
        case STRING_STORE:
            *static_cast<const char**>(p) = d.text.c_str();
            break;
        case CHANNELSET_STORE:
            *static_cast<ChannelSet*>(p) = ChannelSet(static_cast<std::uint32_t>(k.get_value_at(t, 0)));
            break;
        case FORMAT_STORE: {
            // A knob with fewer than seven channels cannot describe a format, so the member is
            // left as it was.
            if (n < 7) break;
            Format f(static_cast<int>(k.get_value_at(t, 0)), static_cast<int>(k.get_value_at(t, 1)),
                     k.get_value_at(t, 6));
            f.set(static_cast<int>(k.get_value_at(t, 2)), static_cast<int>(k.get_value_at(t, 3)),
                  static_cast<int>(k.get_value_at(t, 4)), static_cast<int>(k.get_value_at(t, 5)));
            auto* pair = static_cast<FormatPair*>(p);
            // Both formats of the pair get the same value.
            pair->format = pair->fullSizeFormat = f;
            break;
        }
        case MATRIX_STORE:
            *static_cast<Matrix4*>(p) = axisMatrix(d, t);
            break;
        default:
            break;
    }
}

// The Knob_Closure handed to knobs(). In Make mode it creates knobs. In the store modes it walks
// node.knobs by position and matches each call against the knob made at the same index.
class PassClosure : public Knob_Closure {
public:
    PassClosure(Node& node, Op& op, PassMode mode) : m_node(node), m_op(op), m_mode(mode) {}

    bool makeKnobs() const override { return m_mode == PassMode::Make; }
    bool acceptsName(const char*) const override { return true; }
    Knob* lastKnob() const override { return m_last; }

    Knob* operator()(int kind, int storeType, void* storage, const char* name, const char* label,
                     const void* extra) override {
        const std::string knobName = name ? name : "";
        if (m_mode == PassMode::Make) return make(kind, storeType, storage, knobName, label, extra);
        // Means more calls than the make pass produced.
        if (m_index >= m_node.knobs.size()) sequenceChanged();
        Knob* k = m_node.knobs[m_index].get();
        // Kind and name must match the knob made at this position. A knobs() whose calls depend on
        // changing state throws here.
        if (k->kind() != kind || k->name() != knobName) sequenceChanged();
        // A custom knob object other than the one kept from the make pass is deleted, because the
        // node owns only that one.
        if (kind == CUSTOM_KNOB && storage && storage != k) delete static_cast<Knob*>(storage);
        // Each non-custom knob is written in one of the two store passes: the early pass when
        // EARLY_STORE is set, the late pass otherwise.
        if (kind != CUSTOM_KNOB && (m_mode == PassMode::StoreEarly) == k->flag(Knob::EARLY_STORE))
            writeStorage(*k, storeType, storage, m_op.outputContext().frame());
        ++m_index;
        m_last = k;
        return k;
    }

    void finish() const {
        // Fewer calls than knobs made is a sequence change too.
        if (m_mode != PassMode::Make && m_index != m_node.knobs.size()) sequenceChanged();
    }

private:
    [[noreturn]] void sequenceChanged() const {
        throw KnobSequenceChanged("knob sequence changed at index " + std::to_string(m_index));
    }

    Knob* make(int kind, int storeType, void* storage, const std::string& name, const char* label, const void* extra) {
        std::unique_ptr<Knob> k;
        if (kind == CUSTOM_KNOB) {
            // A custom knob must come with its object, and the unique_ptr below takes ownership of
            // it.
            if (!storage) throw HostError("custom knob \"" + name + "\" given no object while knobs are made");
            k.reset(static_cast<Knob*>(storage));
        } else {
            k = makeBuiltinKnob(kind, extra);
        }
        KnobData& d = k->data();
        d.node = &m_node;
        d.kind = kind;
        d.name = name;
        if (label) d.label = label;
        if (kind != CUSTOM_KNOB) {
            d.storeType = storeType;
            // Custom knobs handle their own values; only built-in kinds are seeded from the
            // member.
            readStorage(d, storeType, storage);
        }
        m_last = k.get();
        m_node.knobs.push_back(std::move(k));
        ++m_index;
        return m_last;
    }

    Node& m_node;
    Op& m_op;
    PassMode m_mode;
    std::size_t m_index = 0;
    Knob* m_last = nullptr;
};

// finish runs only when knobs() returns normally; anything knobs() throws passes straight through.
void runPass(Node& node, Op& op, PassMode mode) {
    PassClosure closure(node, op, mode);
    op.knobs(closure);
    closure.finish();
}

}  // namespace

// Creates the node, lists it last in the runtime, then runs its make and store passes. If either
// pass fails, the now-listed node is destroyed and the exception rethrown.
Node* createNode(const Op::Description& description, const std::string& name) {
    auto& rt = Runtime::get();
    rt.assertUiThread("createNode");
    auto node = std::make_unique<Node>();
    renameNode(*node, name);
    node->description = &description;
    // A throwing factory creates no node.
    node->op.reset(description.constructor()(node.get()));
    // A null operator is an error rather than an empty node.
    if (!node->op) throw HostError(std::string("factory of ") + description.name() + " made no operator");
    setNodeFrame(*node, rt.frame);
    // One null input slot per input the operator takes; a negative count gives none.
    node->inputs.assign(static_cast<std::size_t>(std::max(0, node->op->maximum_inputs())), nullptr);
    Node* raw = node.release();
    raw->order = rt.nodes.size();
    rt.nodes.push_back(raw);
    // Keyed by (name, order), so nodes sharing a name coexist, sorted by creation.
    rt.nodesByName.emplace(std::make_pair(raw->name, raw->order), raw);
    linksMayHaveChanged(raw, &raw->name);
    try {
        makePass(*raw);
        storePass(*raw);
    } catch (...) {
        // The node is already listed, so destroyNode unlists it and empties any input that reads
        // it.
        destroyNode(*raw);
        throw;
    }
    return raw;
}

void renameNode(Node& node, const std::string& name) {
    auto& byName = Runtime::get().nodesByName;
    // A deleted or unlisted node has no index entry to move.
    const bool listed = node.order != Node::NOT_LISTED && !node.deleted;
    if (listed) byName.erase({node.m_name, node.order});
    node.m_name = name;
    if (listed) byName.emplace(std::make_pair(name, node.order), &node);
    linksMayHaveChanged(&node, &node.name);
}

Node* nodeNamed(const std::string& name, NameClash pick) {
    auto& rt = Runtime::get();
    const auto& byName = rt.nodesByName;
    // The index hands over the node of that name: one node looked at, however many the graph holds.
    ++rt.nodesLookedAtByName;
    // With First, this lands on the lowest order for the name, the earliest created. For example,
    // two nodes named Blur at orders 2 and 5 give the one at 2.
    auto it = byName.lower_bound({name, 0});
    if (pick == NameClash::Last) {
        // With Last, steps back from the first key above (name, NOT_LISTED). For Blur at orders 2
        // and 5, that gives the one at 5.
        it = byName.upper_bound({name, Node::NOT_LISTED});
        if (it == byName.begin()) return nullptr;
        --it;
    }
    // The name check catches an iterator that reached another name or the end.
    return it != byName.end() && it->first.first == name ? it->second : nullptr;
}

void makePass(Node& node) {
    const DerivingScope making;
    linksMayHaveChanged(&node, nullptr);
    // The old knobs go first, so the make pass starts at index 0 with an empty list.
    node.knobs.clear();
    runPass(node, *node.op, PassMode::Make);
}

void storePass(Node& node) {
    if (!node.op) return;
    runPass(node, *node.op, PassMode::StoreEarly);
    runPass(node, *node.op, PassMode::StoreLate);
    node.knobsStale = false;
    // The operator's members follow its knobs now: what it hashes through them may differ.
    treeChanged();
}

// Counts how many copies, newest first, fit both limits, keeping the newest whatever its size. For
// sizes 50, 30, 40 with maxCount 3 and maxBytes 100, held runs 50, 80, then 120 > 100, so 2 are
// kept.
std::size_t secondaryToKeep(const std::vector<std::size_t>& bytesNewestFirst, std::size_t maxCount,
                            std::size_t maxBytes) {
    std::size_t keep = 0, held = 0;
    for (const std::size_t bytes : bytesNewestFirst) {
        held += bytes;
        if (keep > 0 && (keep == maxCount || held > maxBytes)) break;
        ++keep;
    }
    return keep;
}

// Operators that are not geometry count as 0 bytes, so only the count limit trims them.
std::size_t geometryBytes(const Op& op) {
    const auto* geo = dynamic_cast<const GeoOp*>(&op);
    if (!geo) return 0;
    std::size_t bytes = 0;
    const GeometryList& list = geo->geometryList();
    for (unsigned i = 0; i < list.objects(); ++i) bytes += heldBytes(list[i]);
    return bytes;
}

void trimSecondary(Node& node) {
    if (node.secondary.empty()) return;
    std::vector<std::size_t> bytes;
    bytes.reserve(node.secondaryOrder.size());
    // secondaryOrder lists frames newest first, the order secondaryToKeep expects.
    for (const double frame : node.secondaryOrder) bytes.push_back(geometryBytes(*node.secondary.at(frame)));
    const Runtime::SecondaryBounds& bounds = Runtime::get().secondaryBounds;
    const std::size_t keep = secondaryToKeep(bytes, bounds.count, bounds.bytes);
    // Drops the oldest frames first.
    while (node.secondary.size() > keep) {
        node.secondary.erase(node.secondaryOrder.back());
        node.secondaryOrder.pop_back();
    }
}

// Returns the node's own operator when its context matches. Otherwise it returns a copy keyed by
// frame, made or reused and moved to the front of the recency list. Deleted nodes give null, and
// nothing is trimmed here.
Op* opAt(Node& node, const OutputContext& context) {
    if (node.deleted || !node.op) return nullptr;
    if (node.op->outputContext() == context) return node.op.get();
    const double frame = context.frame();
    auto found = node.secondary.find(frame);
    if (found == node.secondary.end()) {
        std::unique_ptr<Op> op(node.description->constructor()(&node));
        if (!op) throw HostError(std::string("factory of ") + node.description->name() + " made no operator");
        setOpFrame(*op, frame);
        found = node.secondary.emplace(frame, std::move(op)).first;
        node.secondaryOrder.push_front(frame);
    } else {
        // A reused copy moves to the front as the newest.
        node.secondaryOrder.remove(frame);
        node.secondaryOrder.push_front(frame);
    }
    // Knobs may have changed since the copy was last used: its members follow them.
    Op& op = *found->second;
    // If the sequence changed, this throws with the copy still kept.
    runPass(node, op, PassMode::StoreEarly);
    runPass(node, op, PassMode::StoreLate);
    return &op;
}

namespace {

// What destroying a node does to the node itself: the nodes that read it are left to the caller.
void releaseNode(Node& node) {
    auto& rt = Runtime::get();
    ++rt.nodesLookedAtDestroying;
    if (node.order != Node::NOT_LISTED) rt.nodesByName.erase({node.name, node.order});
    linksMayHaveChanged(&node, nullptr);
    // The node object stays in rt.nodes, marked deleted; opAt and renameNode check this flag.
    node.deleted = true;
    node.panelOpen = node.selected = false;
    // The operator goes first: its destructor may still talk to its knobs.
    node.secondary.clear();
    node.secondaryOrder.clear();
    node.op.reset();
    node.knobs.clear();
    node.inputs.clear();
}

}  // namespace

void destroyNode(Node& node) {
    releaseNode(node);
    auto& rt = Runtime::get();
    // Counts one full scan of the graph per destroyed node.
    rt.nodesLookedAtDestroying += static_cast<long>(rt.nodes.size());
    // Deleted nodes are scanned too; releaseNode has already emptied their inputs.
    for (Node* other : rt.nodes)
        for (Node*& in : other->inputs)
            if (in == &node) in = nullptr;
    treeChanged();
}

void destroyNodes(const std::vector<Node*>& nodes) {
    // The inputs reading each node, found in one look at the graph rather than in one per node. An
    // operator's destructor sees the inputs as destroyNode would have left them by then.
    std::unordered_map<const Node*, std::vector<std::pair<Node*, std::size_t>>> readers;
    auto& rt = Runtime::get();
    // One scan serves the whole batch.
    rt.nodesLookedAtDestroying += static_cast<long>(rt.nodes.size());
    for (Node* other : rt.nodes)
        for (std::size_t i = 0; i < other->inputs.size(); ++i)
            if (other->inputs[i]) readers[other->inputs[i]].emplace_back(other, i);
    for (Node* node : nodes) {
        releaseNode(*node);
        const auto found = readers.find(node);
        if (found == readers.end()) continue;
        // Re-checks the slot, because releasing an earlier node of the batch empties its inputs,
        // which can put the recorded index out of range.
        for (const auto& [reader, input] : found->second)
            if (input < reader->inputs.size() && reader->inputs[input] == node) reader->inputs[input] = nullptr;
    }
    treeChanged();
}

void pressKnob(Knob& knob) {
    auto& rt = Runtime::get();
    rt.assertUiThread("press");
    Node* node = knob.node();
    if (!node || !node->op) throw HostError("pressed knob \"" + knob.name() + "\" has no node");
    const ScopedValue depth(rt.pressDepth, rt.pressDepth + 1);
    // The outermost press is depth 1. Going past MAX_PRESS_DEPTH throws before any script or
    // knob_changed runs.
    if (rt.pressDepth > Runtime::MAX_PRESS_DEPTH)
        throw PressDepthExceeded("button presses nested deeper than " + std::to_string(Runtime::MAX_PRESS_DEPTH) +
                                 " at \"" + knob.name() + "\"");
    // Only script buttons with a command run a script; every press that gets this far reaches
    // knob_changed.
    if (knob.kind() == PYSCRIPT_KNOB && !knob.data().command.empty()) {
        if (!node->op->script_command(knob.data().command.c_str(), true, false)) {
            // A script the process's interrupt stopped ends the press; whoever runs the session says why.
            if (interruptRequested() != 0) return;
            throw HostError("script of button \"" + knob.name() + "\" failed: " + rt.scriptResult);
        }
        Op::script_unlock();
    }
    node->op->knob_changed(&knob);
    // What the operator keeps of its own may have moved with the press.
    treeChanged();
}

void userChanged(Knob& knob) {
    Node* node = knob.node();
    if (!node || !node->op) return;
    // The operator's members are refreshed first, so knob_changed sees the new values.
    storePass(*node);
    node->op->knob_changed(&knob);
    treeChanged();
}

}  // namespace kit
}  // namespace Image
}  // namespace DD
