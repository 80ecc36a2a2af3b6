// An operator's hash is kept between calls: it is worked out again only once something it covers may
// have changed, and what it keeps is what working it out afresh would give.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "DDImage/Iop.h"
#include "DDImage/Knobs.h"
#include "DDImage/PlanarIop.h"
#include "hostsim/session.h"
#include "kit/runtime.h"

// Named, so that its names stay out of the test files built with it in one unit.
namespace session_hash_test {

using namespace DD::Image;
using hostsim::Session;
using hostsim::SessionOptions;
namespace kit = DD::Image::kit;

namespace {

// How often a counted plate was asked to append to its hash, at any frame.
long plateAppends = 0;

// Red at "level", the rest black.
class CountedPlate : public Iop {
public:
    using Iop::Iop;
    const char* Class() const override { return "TestCountedPlate"; }
    int minimum_inputs() const override { return 0; }
    int maximum_inputs() const override { return 0; }
    void knobs(Knob_Callback f) override { Double_knob(f, &m_level, "level"); }
    void append(Hash&) override { ++plateAppends; }
    void engine(int, int x, int r, ChannelSet channels, Row& row) override {
        for (int c = 1; c <= 4; ++c)
            if (channels.contains(Channel(c)))
                std::fill_n(row.writable(Channel(c)) + x, r - x, c == Chan_Red ? static_cast<float>(m_level) : 0.f);
    }

private:
    double m_level = 0.5;
};

// Its input's red times "gain".
class Gain : public Iop {
public:
    using Iop::Iop;
    const char* Class() const override { return "TestGain"; }
    void knobs(Knob_Callback f) override { Double_knob(f, &m_gain, "gain"); }
    void engine(int y, int x, int r, ChannelSet channels, Row& row) override {
        if (Iop* in = iopInput(0)) in->engine(y, x, r, channels, row);
        if (!channels.contains(Chan_Red)) return;
        float* red = row.writable(Chan_Red);
        for (int i = x; i < r; ++i) red[i] *= static_cast<float>(m_gain);
    }

private:
    double m_gain = 1;
};

// The mean red of its input over 200 frames, from "first" on (or from the operator's own frame on,
// when "relative"): copy n of its input shows the n-th frame.
class FrameSpread : public PlanarIop {
public:
    static constexpr int COPIES = 200;
    using PlanarIop::PlanarIop;
    const char* Class() const override { return "TestFrameSpread"; }
    int split_input(int) const override { return COPIES; }
    void knobs(Knob_Callback f) override {
        Int_knob(f, &m_first, "first");
        Bool_knob(f, &m_relative, "relative");
        Button(f, "reload");
    }
    // The input's frames are read again: what it keeps of its own moves, not a knob.
    int knob_changed(Knob* k) override {
        if (k->name() != "reload") return 0;
        ++m_reloads;
        return 1;
    }
    void append(Hash& hash) override { hash.append(m_reloads); }
    void inputContext(int, int copy, OutputContext& context) const override {
        context = outputContext();
        context.setFrame(copy + (m_relative ? outputContext().frame() : m_first));
    }
    void renderStripe(ImagePlane& plane) override {
        double sum = 0;
        for (int n = 0; n < COPIES; ++n)
            if (auto* in = dynamic_cast<Iop*>(input(0, n))) {
                ImagePlane pixel(Box(0, 0, 1, 1), Mask_RGBA);
                in->fetchPlane(pixel);
                sum += pixel.at(0, 0, Chan_Red);
            }
        const Box& b = plane.bounds();
        for (int y = b.y(); y < b.t(); ++y)
            for (int x = b.x(); x < b.r(); ++x)
                for (int c = 1; c <= 4; ++c)
                    if (plane.channels().contains(Channel(c)))
                        plane.writableAt(x, y, Channel(c)) = c == Chan_Red ? static_cast<float>(sum / COPIES) : 0.f;
    }

protected:
    // Every copy is validated with the operator, as a reader of many frames does before it reads.
    void _validate(bool forReal) override {
        PlanarIop::_validate(forReal);
        for (int n = 0; n < COPIES; ++n)
            if (Op* in = input(0, n)) in->validate(forReal);
    }

private:
    int m_first = 1;
    bool m_relative = false;
    int m_reloads = 0;
};

Op* buildCountedPlate(Node* node) { return new CountedPlate(node); }
Op* buildGain(Node* node) { return new Gain(node); }
Op* buildFrameSpread(Node* node) { return new FrameSpread(node); }
const Op::Description COUNTED_PLATE("TestCountedPlate", buildCountedPlate);
const Op::Description GAIN("TestGain", buildGain);
const Op::Description FRAME_SPREAD("TestFrameSpread", buildFrameSpread);

SessionOptions smallPlates() {
    SessionOptions o;
    o.width = 4;
    o.height = 8;
    o.first = 1;
    o.last = 300;
    return o;
}

// The hash worked out from nothing, without a kept hash of any operator.
Hash fresh(const Op& op) { return kit::hashAfresh(op); }

// Two plates, a third reached by a link only, a gain on the first and a reader of 200 frames after
// it, the first plate keyed so that a key past frame 100 changes only what the later copies see.
struct Graph {
    Node *plate = nullptr, *other = nullptr, *ref = nullptr, *gain = nullptr, *spread = nullptr;
};

Graph makeGraph(Session& s) {
    Graph g;
    g.plate = s.createNode("TestCountedPlate");
    g.other = s.createNode("TestCountedPlate");
    g.ref = s.createNode("TestCountedPlate");
    g.gain = s.createNode("TestGain");
    g.spread = s.createNode("TestFrameSpread");  // copies at frames 1 to 200
    s.connect(g.gain, 0, g.plate);
    s.connect(g.spread, 0, g.gain);
    const bool keyed = s.setKnob(g.plate, "level", 0.5, 1.0) && s.setKnob(g.plate, "level", 0.5, 100.0);
    if (!keyed) g.spread = nullptr;
    return g;
}

// Pulls every row of the node's image inside one action, as a consumer reading it row by row does;
// gives how many of the plates' hash appends each row cost.
std::vector<long> appendsPerRow(Session& s, Node* node) {
    std::vector<long> perRow;
    EXPECT_TRUE(s.act([&] {
        auto* iop = dynamic_cast<Iop*>(s.op(node));
        ASSERT_NE(iop, nullptr);
        iop->validate(true);
        const Box box = iop->info().box;
        iop->request(box, Mask_RGBA, 1);
        for (int y = box.y(); y < box.t(); ++y) {
            const long before = plateAppends;
            Row row(box.x(), box.r());
            iop->engine(y, box.x(), box.r(), Mask_RGBA, row);
            perRow.push_back(plateAppends - before);
        }
    }));
    return perRow;
}

// A reader of 200 frames works the plates' hashes out once for its first row, not once a row: the
// rows after it cost none, however many copies the reader has.
TEST(OpHash, RowsOfAReaderOfTwoHundredFramesWorkTheInputsHashesOutOnce) {
    Session s(smallPlates());
    Node* plate = s.createNode("TestCountedPlate");
    Node* spread = s.createNode("TestFrameSpread");
    s.connect(spread, 0, plate);
    const std::vector<long> perRow = appendsPerRow(s, spread);
    ASSERT_EQ(perRow.size(), 8u);
    EXPECT_EQ(perRow[0], FrameSpread::COPIES) << "one append for each frame the copies show";
    for (std::size_t y = 1; y < perRow.size(); ++y) EXPECT_EQ(perRow[y], 0) << "row " << y;
    EXPECT_FLOAT_EQ(s.imageAt(spread, 1).at(0, 0, Chan_Red), 0.5f);

    // An edit between pulls is seen: the rows come from the texture made again.
    ASSERT_TRUE(s.setKnob(plate, "level", 1));
    EXPECT_EQ(appendsPerRow(s, spread)[1], 0);
    EXPECT_FLOAT_EQ(s.imageAt(spread, 1).at(0, 0, Chan_Red), 1.f);
}

// After every kind of change the host knows of, the kept hash is the one worked out afresh, it moves
// exactly when what the reader makes may differ, and asking again costs nothing.
TEST(OpHash, KeptHashIsNeverStale) {
    Session s(smallPlates());
    const Graph g = makeGraph(s);
    ASSERT_NE(g.spread, nullptr);
    Node *plate = g.plate, *other = g.other, *ref = g.ref, *gain = g.gain, *spread = g.spread;

    struct Step {
        const char* what;
        std::function<void()> act;
        bool changes;  // against the step before
    };
    const std::vector<Step> steps = {
        {"a key on the plate only later copies see", [&] { ASSERT_TRUE(s.setKnob(plate, "level", 2, 150.0)); }, true},
        {"a key no copy sees", [&] { ASSERT_TRUE(s.setKnob(plate, "level", 2, 250.0)); }, false},
        {"undo of the unseen key", [&] { ASSERT_TRUE(s.undo()); }, false},
        {"undo of the seen key", [&] { ASSERT_TRUE(s.undo()); }, true},
        {"redo", [&] { ASSERT_TRUE(s.redo()); }, true},
        {"the gain between them edited", [&] { ASSERT_TRUE(s.setKnob(gain, "gain", 2)); }, true},
        {"the gain linked to a knob of an unconnected node",
         [&] { ASSERT_TRUE(s.setKnobText(gain, "gain", ref->name + ".level")); }, true},
        {"the linked knob edited", [&] { ASSERT_TRUE(s.setKnob(ref, "level", 4)); }, true},
        {"the gain's input re-wired", [&] { s.connect(gain, 0, other); }, true},
        {"the other plate keyed", [&] { ASSERT_TRUE(s.setKnob(other, "level", 3, 150.0)); }, true},
        {"the old plate edited, now upstream of nothing", [&] { ASSERT_TRUE(s.setKnob(plate, "level", 9)); }, false},
        {"another frame, copies at fixed frames", [&] { s.setFrame(7); }, false},
        {"copies relative to the frame", [&] { ASSERT_TRUE(s.setKnob(spread, "relative", 1)); }, true},
        {"another frame, copies moving with it", [&] { s.setFrame(8); }, true},
        {"a knob of the reader itself edited", [&] { ASSERT_TRUE(s.setKnob(spread, "first", 5)); }, true},
        {"the gain's input deleted", [&] { s.deleteNode(other); }, true},
    };
    Hash previous = s.op(spread)->hash();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        const Op& op = *s.op(spread);
        const Hash kept = op.hash();
        EXPECT_EQ(kept, fresh(op));
        EXPECT_EQ(kept != previous, step.changes);
        const long appends = plateAppends;
        EXPECT_EQ(op.hash(), kept);
        EXPECT_EQ(plateAppends, appends) << "asked again, the hash is kept";
        previous = kept;
    }

    // Saved and read back, the graph's new operators work out the hash the old ones kept.
    const std::string script = s.saveScript();
    const std::string name = spread->name;
    s.loadScript(script);
    Node* reloaded = s.node(name);
    ASSERT_NE(reloaded, nullptr);
    EXPECT_EQ(s.op(reloaded)->hash(), previous);
}

// Every change made inside one action, where no action's start drops the kept hashes: the change
// itself must. Each row reads the reader's hash before and after its change in the same action, and
// the kept hash after it is the one worked out afresh, moving exactly when what the reader makes may.
TEST(OpHash, KeptHashFollowsEachChangeInsideOneAction) {
    Session s(smallPlates());
    const Graph g = makeGraph(s);
    ASSERT_NE(g.spread, nullptr);
    Node *plate = g.plate, *other = g.other, *ref = g.ref, *gain = g.gain, *spread = g.spread;
    Knob& level = *s.knob(plate, "level");
    Knob& gainKnob = *s.knob(gain, "gain");
    // A write as a plug-in makes one: in an undo step of its own.
    const auto write = [](Knob& k, const std::function<void()>& f) {
        k.new_undo();
        f();
    };

    struct Row {
        const char* what;
        std::function<void()> change;
        bool changes;
    };
    const std::vector<Row> rows = {
        {"a key on the plate only later copies see", [&] { write(level, [&] { level.set_value_at(2, 150); }); }, true},
        {"a key on the plate no copy sees", [&] { write(level, [&] { level.set_value_at(2, 250); }); }, false},
        {"the gain between them edited", [&] { write(gainKnob, [&] { gainKnob.set_value(2); }); }, true},
        {"undo of the gain's edit", [&] { ASSERT_TRUE(s.undoInAction()); }, true},
        {"redo of the gain's edit", [&] { ASSERT_TRUE(s.redoInAction()); }, true},
        {"the gain's knob flagged out of the hash", [&] { gainKnob.set_flag(Knob::NO_RERENDER); }, true},
        {"the flag cleared", [&] { gainKnob.clear_flag(Knob::NO_RERENDER); }, true},
        {"the gain's knob hidden", [&] { gainKnob.set_flag(Knob::HIDDEN); }, false},
        {"the gain linked to a knob of an unconnected node",
         [&] { write(gainKnob, [&] { ASSERT_TRUE(gainKnob.set_expression(ref->name + ".level")); }); }, true},
        {"the linked knob edited", [&] { s.knob(ref, "level")->set_value(4); }, true},
        {"the gain's input connected to another plate", [&] { s.connectInAction(gain, 0, other); }, true},
        {"the other plate keyed where later copies see it", [&] { s.knob(other, "level")->set_value_at(3, 150); },
         true},
        {"the old plate edited, now upstream of nothing", [&] { level.set_value(9); }, false},
        {"the reader moved to another frame, copies at fixed frames",
         [&] { s.op(spread)->gotoContext(OutputContext(7), false); }, false},
        // Read between a write and the store pass that follows it, as a plug-in reads its input:
        // the store pass alone moves the frames the copies come from (every copy is valid by then).
        {"the reader read between a write and its store pass",
         [&] {
             Op& op = *s.op(spread);
             Knob& relative = *s.knob(spread, "relative");
             op.validate(true);
             relative.set_value(1);
             op.validate(true);
             relative.set_value(0);
             op.hash();
             op.validate(true);
         },
         false},
        {"copies relative to the frame", [&] { s.knob(spread, "relative")->set_value(1); }, true},
        {"the reader moved to another frame, copies moving with it",
         [&] { s.op(spread)->gotoContext(OutputContext(8), false); }, true},
        {"every node's frame moved", [&] { s.setFrameInAction(9); }, true},
        {"a button of the reader pressed", [&] { kit::pressKnob(*s.knob(spread, "reload")); }, true},
        {"the gain's input deleted", [&] { s.deleteNodeInAction(other); }, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_TRUE(s.act([&] {
            const Op& op = *s.op(spread);
            const Hash before = op.hash();
            row.change();
            const Hash kept = op.hash();
            EXPECT_EQ(kept, fresh(op));
            EXPECT_EQ(kept != before, row.changes);
        })) << s.lastLog('X');
    }
}

}  // namespace
}  // namespace session_hash_test
