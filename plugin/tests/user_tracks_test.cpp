// The tables of the tracker nodes and the embedded scripts that fill them and start the analysis,
// through the user-tracks probe with the host's own Tracker nodes.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "DDImage/Knob.h"
#include "DDImage/Op.h"
#include "DDImage/Table_KnobI.h"
#include "hostsim/nodes/builtin_nodes.h"
#include "hostsim/session.h"
#include "probe/tracks_probe.h"

namespace {

namespace nodes = hostsim::nodes;
using DD::Image::Node;
using DD::Image::Table_KnobI;

enum Column { ENABLED = 0, NAME = 1, X = 2, Y = 3, REFERENCE_FRAME = 5, ID = 6 };

class UserTracks : public ::testing::Test {
protected:
    void SetUp() override {
        s.loadPlugin(ZP_CN_PROBE_PATH);
        node = s.createNode("CnTracksProbe");
        ASSERT_NE(node, nullptr);
    }
    Table_KnobI& table(const char* name = "helpers") { return *s.knob(node, name)->tableKnob(); }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (int r = 0; r < table().getRowCount(); ++r) out.push_back(table().getCellString(r, NAME));
        return out;
    }
    Node* trackerWith(const std::vector<nodes::Track>& tracks) {
        Node* tracker = s.createNode("Tracker");
        s.act([&] {
            for (const auto& track : tracks) nodes::addTrack(*tracker, track);
        });
        return tracker;
    }
    // Keyed frames 1..3 and a disabled track; a name that would end a Python literal early.
    std::vector<nodes::Track> someTracks() {
        return {{"corner 'A' \\ \"1\"", true, {{1, {10, 20}}, {2, {12.5, 21}}, {3, {15, 19.25}}}},
                {"disabled", false, {{1, {1, 1}}}},
                {"late", true, {{5, {100, 200}}, {7, {102, 198}}}},
                {"no keys", true, {}}};
    }

    hostsim::Session s;
    Node* node = nullptr;
};

TEST_F(UserTracks, ImportCopiesEveryEnabledTrackAsOneUndoStep) {
    Node* tracker = trackerWith(someTracks());
    s.select(tracker);
    const auto steps = s.undoSteps();
    ASSERT_TRUE(s.press(node, "import_tracker"));
    EXPECT_EQ(s.logCount('!'), 0u) << s.lastLog('!');

    EXPECT_EQ(names(), (std::vector<std::string>{"corner 'A' \\ \"1\"", "late"}));
    for (const auto& track : nodes::trackerTracks(*tracker)) {
        if (!track.enabled || track.positions.empty()) continue;
        const int row = track.name == "late" ? 1 : 0;
        std::vector<double> keys;
        for (int k = 0; k < table().getKeyCount(row, X); ++k) keys.push_back(table().getKeyTime(row, X, k));
        ASSERT_EQ(keys.size(), track.positions.size()) << track.name;
        for (const auto& p : track.positions) {
            EXPECT_EQ(table().getValueAt(row, X, p.first), p.second.first) << track.name << " " << p.first;
            EXPECT_EQ(table().getValueAt(row, Y, p.first), p.second.second) << track.name << " " << p.first;
        }
    }
    // The node's own steps ran: ids follow, and each track is enabled over its range.
    EXPECT_EQ(table().getCellString(0, ID), "1");
    EXPECT_EQ(table().getCellString(1, ID), "2");
    EXPECT_EQ(table().getValueAt(1, REFERENCE_FRAME, 1), 5);
    EXPECT_EQ(table().getValueAt(1, ENABLED, 5), 1);
    EXPECT_EQ(table().getValueAt(1, ENABLED, 8), 0);

    EXPECT_EQ(s.undoSteps(), steps + 1);
    ASSERT_TRUE(s.undo());
    EXPECT_EQ(table().getRowCount(), 0);
}

TEST_F(UserTracks, ImportFindsTheTrackerOrSaysWhyItCannot) {
    struct Case {
        const char* what;
        int trackers;       // Tracker nodes in the script
        bool connect;       // the first one connected to the node
        bool select;        // the last one selected
        bool tracks;        // with tracks
        const char* alert;  // empty: imported
    };
    const Case cases[] = {
        {"no tracker", 0, false, false, true, "Select the Tracker node to import user tracks from."},
        {"the only tracker", 1, false, false, true, ""},
        {"two trackers, none chosen", 2, false, false, true, "Select the Tracker node to import user tracks from."},
        {"two trackers, one connected", 2, true, false, true, ""},
        {"two trackers, one selected", 2, false, true, true, ""},
        {"a tracker without tracks", 1, false, false, false, "The Tracker has no enabled tracks with keys to import."},
    };
    for (const Case& c : cases) {
        for (Node* n : s.nodes())
            if (n != node) s.deleteNode(n);
        ASSERT_TRUE(s.press(node, "clear_helpers"));
        std::vector<Node*> trackers;
        for (int i = 0; i < c.trackers; ++i)
            trackers.push_back(trackerWith(c.tracks ? someTracks() : std::vector<nodes::Track>{}));
        if (c.connect) s.connect(node, 0, trackers.front());
        if (c.select) s.select(trackers.back());
        s.clearLog();
        const auto steps = s.undoSteps();
        ASSERT_TRUE(s.press(node, "import_tracker")) << c.what;
        EXPECT_EQ(s.lastLog('!'), c.alert) << c.what;
        EXPECT_EQ(table().getRowCount(), *c.alert ? 0 : 2) << c.what;
        EXPECT_EQ(s.undoSteps(), steps + (*c.alert ? 0 : 1)) << c.what;
    }
}

TEST_F(UserTracks, AnalyseRunsOverTheNodesFrameRange) {
    ASSERT_TRUE(s.press(node, "analyse"));
    const auto runs = dynamic_cast<cnprobe::TracksProbeI&>(*s.op(node)).analysisRuns();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], std::make_pair(s.options().first, s.options().last));
    EXPECT_EQ(s.logCount('!'), 0u);
    EXPECT_EQ(s.logCount('U'), 0u) << s.lastLog('U');  // the script's writes are the press's undo step

    // Run for a node without the analysis knobs, it says so.
    const std::string script = s.scriptCalls().back().text;
    Node* tracker = s.createNode("Tracker");
    ASSERT_TRUE(s.act([&] {
        ASSERT_TRUE(s.op(tracker)->script_command(script.c_str(), true, false));
        DD::Image::Op::script_unlock();
    }));
    EXPECT_EQ(s.lastLog('!'), "This node has no analysis.");
}

// A session whose range ends before it starts: made so, as the stand-in's scripts refuse such a range.
TEST(UserTracksRange, AnalyseOverAnEmptyFrameRangeSaysWhy) {
    hostsim::SessionOptions options;
    options.first = 5;
    options.last = 2;
    hostsim::Session s(options);
    s.loadPlugin(ZP_CN_PROBE_PATH);
    Node* node = s.createNode("CnTracksProbe");
    ASSERT_NE(node, nullptr);
    s.clearLog();
    ASSERT_TRUE(s.press(node, "analyse"));
    EXPECT_TRUE(dynamic_cast<cnprobe::TracksProbeI&>(*s.op(node)).analysisRuns().empty());
    EXPECT_EQ(s.lastLog('!'), "Nothing was analysed: the first frame (5) is after the last frame (2).");
}

TEST_F(UserTracks, TableHolderKnobsRowsAndUndo) {
    // The visible table shows; the hidden one carries the no-re-render and invisible flags.
    const DD::Image::Knob* helpers = s.knob(node, "helpers");
    const DD::Image::Knob* handlers = s.knob(node, "handlers");
    EXPECT_TRUE(helpers->isVisible());
    EXPECT_FALSE(helpers->flag(0x4400));
    EXPECT_FALSE(handlers->isVisible());
    EXPECT_TRUE(handlers->flag(0x4000) && handlers->flag(0x400));
    EXPECT_EQ(handlers->label(), "handlers");
    EXPECT_EQ(helpers->tooltip(), handlers->tooltip());
    EXPECT_EQ(helpers->tooltip().rfind("User track table. User tracks help to position a Geometry", 0), 0u);
    const Table_KnobI& hidden = *const_cast<DD::Image::Knob*>(handlers)->tableKnob();
    EXPECT_TRUE(hidden.isColumnHidden(0) && !hidden.isColumnEditable(0));
    EXPECT_EQ(table().columnList(), (std::vector<int>{X, Y}));

    // Rows added under one group are one step; clearing is one step that undo brings back whole.
    const auto steps = s.undoSteps();
    ASSERT_TRUE(s.press(node, "add_two_helpers"));
    ASSERT_TRUE(s.press(node, "add_two_helpers"));
    EXPECT_EQ(names(), (std::vector<std::string>{"user 1", "user 2", "user 3", "user 4"}));
    EXPECT_EQ(s.undoSteps(), steps + 2);
    ASSERT_TRUE(s.press(node, "clear_helpers"));
    EXPECT_EQ(table().getRowCount(), 0);
    EXPECT_EQ(s.undoSteps(), steps + 3);
    ASSERT_TRUE(s.undo());
    EXPECT_EQ(names(), (std::vector<std::string>{"user 1", "user 2", "user 3", "user 4"}));
    EXPECT_EQ(table().getCellString(3, ID), "4");
    ASSERT_TRUE(s.undo());
    EXPECT_EQ(names(), (std::vector<std::string>{"user 1", "user 2"}));
    ASSERT_TRUE(s.redo());
    ASSERT_TRUE(s.redo());
    EXPECT_EQ(table().getRowCount(), 0);
    // Clearing an empty table is harmless.
    ASSERT_TRUE(s.press(node, "clear_helpers"));
    EXPECT_EQ(table().getRowCount(), 0);
}

}  // namespace
