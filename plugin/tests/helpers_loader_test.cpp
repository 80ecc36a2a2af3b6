// User tracks through the tracker probe: rows added, imported and edited as the user and the import
// script do, reference frames kept on keyframes, the pairs the engine gets, the drawing, the links,
// and a track run pulled onto a track.

#include "tracker_fixture.h"

#include "DDImage/Table_KnobI.h"
#include "hostsim/nodes/builtin_nodes.h"

namespace {

using DD::Image::Table_KnobI;
// Column indices of the "helpers" table. Each row has seven columns, so row r's X and Y are the
// flat indices r*7+2 and r*7+3 that LinksForXyKnobsOnly expects.
enum Column { ENABLED = 0, NAME = 1, X = 2, Y = 3, TOLERANCE = 4, REFERENCE_FRAME = 5, ID = 6 };
// The warning key that hasWarning looks for. The tests expect it whenever some track's reference
// frame cannot be a keyframe inside that track's range.
const char* const WRONG_KEY = "HELPERS_CURRENT_REFERENCE_FRAME_WRONG";

class UserTrackRows : public TrackerSession {
protected:
    // Looked up afresh on each call, because `node` is reassigned after a script is reloaded and a
    // kept table pointer would belong to the deleted node.
    Table_KnobI& table() { return *s.knob(node, "helpers")->tableKnob(); }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (int r = 0; r < table().getRowCount(); ++r) out.push_back(table().getCellString(r, NAME));
        return out;
    }
    // The image position of a model point on the box at t.
    static glm::vec2 imageOf(const glm::vec3& p, double t) {
        // Model point, then box pose at t, then camera view, then the 320x240 projection; the
        // divide by w gives pixel coordinates.
        const glm::vec4 q = cnprobe::trackerProbeProjection(cnprobe::TRACKER_PROBE_FOCAL, 320, 240) *
                            cnprobe::trackerProbeView() * cnprobe::trackerProbeTruth(t) * glm::vec4(p, 1.0f);
        return glm::vec2(q) / q.w;
    }
    // A row following a point of the box's front face over [first, last], with an offset in pixels.
    void fillTrack(int row, const glm::vec3& p, double first, double last, glm::vec2 offset = glm::vec2(0.0f)) {
        // t steps by whole frames while t <= last. For example, first 12 and last 30 key X and Y
        // at 19 frames, and the import then keys ENABLED on at 12 and off at 31.
        ASSERT_TRUE(s.act([&] {
            for (double t = first; t <= last; ++t) {
                const glm::vec2 q = imageOf(p, t) + offset;
                table().setValueAt(row, X, t, q.x);
                table().setValueAt(row, Y, t, q.y);
            }
        }));
    }
    // Warnings are key/text pairs; only the key is compared, so the wording of the text does not
    // matter.
    bool hasWarning() {
        for (const auto& w : probe().warnings())
            if (w.first == WRONG_KEY) return true;
        return false;
    }
    // The selection is cleared first, so afterwards exactly the given rows are selected. An empty
    // vector leaves nothing selected, which SetReferenceFrame uses for its alert case.
    void select(std::vector<int> rows) {
        ASSERT_TRUE(s.act([&] {
            table().clearSelection();
            for (int r : rows) table().selectRow(r, true);
        }));
    }
    // Each key of the row's column as (time, value at that time), in key index order.
    std::vector<std::pair<double, double>> keysOf(int row, int column) {
        std::vector<std::pair<double, double>> out;
        for (int k = 0; k < table().getKeyCount(row, column); ++k) {
            const double t = table().getKeyTime(row, column, k);
            out.emplace_back(t, table().getValueAt(row, column, t));
        }
        return out;
    }
};

TEST_F(UserTrackRows, IdsNamesAndTheDefaultTolerance) {
    s.setFrame(4);
    const auto steps = s.undoSteps();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.press(node, "addUserTrack"));
    // Pressed without an import, each press is a step of its own.
    EXPECT_EQ(s.undoSteps(), steps + 3);
    EXPECT_EQ(names(), (std::vector<std::string>{"user 1", "user 2", "user 3"}));
    // Tolerance 2 at frame 4 with no key on it shows the default is a plain value, not an animated
    // key.
    for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(table().getCellString(r, ID), std::to_string(r + 1));
        EXPECT_EQ(table().getValueAt(r, TOLERANCE, 4), 2);
        EXPECT_EQ(table().getKeyCount(r, TOLERANCE), 0);
    }
    // Deleting "user 3" and adding a row gives the name "user 3" again. Undoing both steps brings
    // back the three original rows.
    select({2});
    ASSERT_TRUE(s.press(node, "delete_helpers"));
    ASSERT_TRUE(s.press(node, "addUserTrack"));
    EXPECT_EQ(names(), (std::vector<std::string>{"user 1", "user 2", "user 3"}));
    ASSERT_TRUE(s.undo());
    ASSERT_TRUE(s.undo());
    EXPECT_EQ(names(), (std::vector<std::string>{"user 1", "user 2", "user 3"}));
}

TEST_F(UserTrackRows, ImportIsOneStepAndSetsReferenceFramesAndEnableKeys) {
    struct Case {
        std::vector<double> keyframes;
        double reference;
        bool warning;
    };
    // Row 1 tracks frames 10 to 50. With keyframes 5, 20 and 40, its reference becomes 20, a
    // keyframe inside that range. With keyframes 5 and 60, none lies inside, so it takes 10, the
    // range's first frame, and the warning stays up.
    const Case cases[] = {{{5, 20, 40}, 20, false}, {{5, 60}, 10, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reference);
        s.deleteNode(node);
        node = s.createNode("CnTrackerProbe");
        s.openPanel(node);
        for (double k : c.keyframes) keyframe(k);
        // A row from before the import is initialised again with the new one.
        ASSERT_TRUE(s.press(node, "addUserTrack"));
        fillTrack(0, glm::vec3(0.1f, 0.1f, 0.5f), 12, 30);
        s.setFrame(3);
        const std::string before = s.saveNode(node);
        const auto steps = s.undoSteps();
        // The begin and end presses bracket the row added and filled between them, so the whole
        // import undoes as one step.
        ASSERT_TRUE(s.press(node, "_begin_helpers_import_undo"));
        ASSERT_TRUE(s.press(node, "addUserTrack"));
        fillTrack(1, glm::vec3(-0.2f, 0.1f, 0.5f), 10, 50);
        ASSERT_TRUE(s.press(node, "_begin_helpers_import_undo"));  // a second begin keeps the group
        ASSERT_TRUE(s.press(node, "_end_helpers_import_undo"));
        EXPECT_EQ(s.undoSteps(), steps + 1);
        EXPECT_EQ(table().getValueAt(1, REFERENCE_FRAME, 0), c.reference);
        // ENABLED is keyed on at the first tracked frame and off one frame past the last, so 10 to
        // 50 gives keys at 10 and 51.
        EXPECT_EQ(keysOf(1, ENABLED), (std::vector<std::pair<double, double>>{{10, 1}, {51, 0}}));
        EXPECT_EQ(keysOf(0, ENABLED), (std::vector<std::pair<double, double>>{{12, 1}, {31, 0}}));
        // Called for its effect on the warning; the pairs it returns are not used here.
        probe().helperPairs(10, 11);
        EXPECT_EQ(hasWarning(), c.warning);
        ASSERT_TRUE(s.undo());
        EXPECT_EQ(s.saveNode(node), before);
    }
    // An end without a begin is a step of its own and initialises the rows all the same.
    const auto steps = s.undoSteps();
    // Row 0 was filled from 12 to 30, so initialising it again gives the same ENABLED keys at 12
    // and 31.
    ASSERT_TRUE(s.press(node, "_end_helpers_import_undo"));
    EXPECT_EQ(s.undoSteps(), steps + 1);
    EXPECT_EQ(keysOf(0, ENABLED), (std::vector<std::pair<double, double>>{{12, 1}, {31, 0}}));
}

TEST_F(UserTrackRows, ATrackWithoutKeysIsNeverUsedAndKeepsTheWarningUp) {
    keyframe(5);
    ASSERT_TRUE(s.press(node, "addUserTrack"));
    ASSERT_TRUE(s.act([&] {
        // The row is enabled at frame 5 but has no X or Y keys at all.
        table().setValueAt(0, ENABLED, 5, 1);
        table().setCellFloat(0, REFERENCE_FRAME, 7);
    }));
    EXPECT_TRUE(probe().helperPairs(5, 6).empty());
    EXPECT_TRUE(hasWarning());
    // The reference frame 7 is not a keyframe, yet it stays as set: a track without keys is left
    // out of the pairs rather than repaired.
    EXPECT_EQ(table().getCellFloat(0, REFERENCE_FRAME), 7);
    // Once every track passes, the warning goes.
    select({0});
    ASSERT_TRUE(s.press(node, "delete_helpers"));
    probe().helperPairs(5, 6);
    EXPECT_FALSE(hasWarning());
}

TEST_F(UserTrackRows, SetReferenceFrame) {
    keyframe(20);
    keyframe(40);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(s.press(node, "addUserTrack"));
    // Row 0 spans 10 to 50 and row 1 spans 25 to 35.
    fillTrack(0, glm::vec3(0.1f, 0.1f, 0.5f), 10, 50);  // keyframes 20 and 40 inside
    fillTrack(1, glm::vec3(0.1f, 0.1f, 0.5f), 25, 35);  // no keyframe inside
    struct Case {
        std::vector<int> rows;
        double frame;
        std::vector<double> references;
        const char* alert;
    };
    const char* const REPAIRED = "Reference frame should be keyframe on range of selected helpers";
    // For row 0, frame 20 is a keyframe and is taken, while 30 is not and row 0 keeps 20 with the
    // alert. Row 1 holds no keyframe, so 30 inside its range is taken, and 60 outside it becomes
    // 35, the range's end, with the alert. With no rows selected, nothing changes.
    const Case cases[] = {
        {{0}, 20, {20, 0}, ""},
        {{0}, 30, {20, 0}, REPAIRED},
        {{1}, 30, {20, 30}, ""},
        {{1}, 60, {20, 35}, REPAIRED},
        {{}, 20, {20, 35}, "You should select helpers to specify reference frame."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame);
        select(c.rows);
        s.setFrame(c.frame);
        s.clearLog();
        ASSERT_TRUE(s.press(node, "set_reference_frame"));
        EXPECT_EQ(s.lastLog('!'), c.alert);
        EXPECT_EQ(table().getCellFloat(0, REFERENCE_FRAME), c.references[0]);
        EXPECT_EQ(table().getCellFloat(1, REFERENCE_FRAME), c.references[1]);
    }
    // Loading pairs with no keyframe in a track's range follows the loading's frame into the range.
    probe().helperPairs(33, 34);
    EXPECT_EQ(table().getCellFloat(1, REFERENCE_FRAME), 33);
    EXPECT_TRUE(hasWarning());
}

TEST_F(UserTrackRows, TypedTolerancesAreClamped) {
    ASSERT_TRUE(s.press(node, "addUserTrack"));
    // Keying the tolerance at frame 8 first means the typed values below land on that key.
    ASSERT_TRUE(s.act([&] { table().setValueAt(0, TOLERANCE, 8, 5); }));
    select({0});
    s.setFrame(8);
    // Typed tolerances are clamped to 0..100, so 150 becomes 100, -3 becomes 0, and 42 is kept.
    for (const auto& typed : std::vector<std::pair<std::string, double>>{{"150", 100}, {"-3", 0}, {"42", 42}}) {
        ASSERT_TRUE(s.editCell(node, "helpers", 0, TOLERANCE, typed.first));
        EXPECT_EQ(table().getValueAt(0, TOLERANCE, 8), typed.second) << typed.first;
    }
}

TEST_F(UserTrackRows, PairsUseTheNextFrameInRowOrder) {
    keyframe(10);
    keyframe(30);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.press(node, "addUserTrack"));
    fillTrack(0, glm::vec3(0.1f, 0.2f, 0.5f), 10, 30);
    fillTrack(1, glm::vec3(-0.3f, 0.0f, 0.5f), 10, 30);
    // Row 2 has no point at frame 21, so it gives no pair, leaving two pairs.
    fillTrack(2, glm::vec3(0.3f, -0.2f, 0.5f), 10, 15);  // ends before the frame asked
    ASSERT_TRUE(s.press(node, "_end_helpers_import_undo"));
    ASSERT_TRUE(s.act([&] {
        table().setValueAt(0, TOLERANCE, 21, 0.5);
        table().setValueAt(1, ENABLED, 20, 1);
        table().setValueAt(1, ENABLED, 21, 1);
    }));
    select({1});
    // Pairs come out in row order even though only row 1 is selected. Each image point is the
    // row's position at frame 21, and each weight is the row's tolerance there: 0.5 keyed for row
    // 0 and the default 2 for row 1.
    const auto pairs = probe().helperPairs(20, 21);
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].imagePoint, imageOf(glm::vec3(0.1f, 0.2f, 0.5f), 21));
    EXPECT_EQ(pairs[0].weight, 0.5);
    EXPECT_EQ(pairs[1].imagePoint, imageOf(glm::vec3(-0.3f, 0.0f, 0.5f), 21));
    EXPECT_EQ(pairs[1].weight, 2);
    // Disabled at the next frame, a track is left out.
    ASSERT_TRUE(s.act([&] { table().setValueAt(0, ENABLED, 21, 0); }));
    EXPECT_EQ(probe().helperPairs(20, 21).size(), 1u);
}

TEST_F(UserTrackRows, DrawnOnlyIn2dWithThePanelOpenAndNoRunGoing) {
    keyframe(10);
    ASSERT_TRUE(s.press(node, "addUserTrack"));
    // The 10-pixel offset keeps the track's drawing off the box's own projected corner.
    fillTrack(0, glm::vec3(0.0f, 0.0f, 0.5f), 5, 15, glm::vec2(10.0f, 0.0f));
    ASSERT_TRUE(s.press(node, "_end_helpers_import_undo"));
    s.setFrame(10);
    // Counts strongly magenta pixels (red and blue above 200, green below 60) in a fresh redraw.
    auto magenta = [&](hostsim::Viewer& v) {
        v.redraw();
        const hostsim::RgbaImage image = v.readPixels();
        int n = 0;
        for (int y = 0; y < image.height; ++y)
            for (int x = 0; x < image.width; ++x) {
                const std::uint8_t* p = image.at(x, y);
                n += p[0] > 200 && p[1] < 60 && p[2] > 200;
            }
        return n;
    };
    hostsim::Viewer& v = s.viewer(node, hostsim::View2D, {320, 240});
    EXPECT_GT(magenta(v), 10);
    // Helpers are hidden while drawing is held disabled, and again once the panel is closed. A 3D
    // viewer never draws them.
    probe().holdHelpersDisabled(true);
    EXPECT_EQ(magenta(v), 0);
    probe().holdHelpersDisabled(false);
    s.closePanel(node);
    EXPECT_EQ(magenta(v), 0);
    s.openPanel(node);
    hostsim::Viewer& v3 = s.viewer(node, hostsim::View3D, {320, 240});
    EXPECT_EQ(magenta(v3), 0);
}

TEST_F(UserTrackRows, LinksForXyKnobsOnly) {
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(s.press(node, "addUserTrack"));
    ASSERT_TRUE(s.act([&] { table().setValueAt(1, ENABLED, 1, 1); }));
    s.setFrame(1);
    // One link per row, named after the row and pointing at the table's X and Y cells. Each link's
    // enabled flag follows the row's ENABLED value at frame 1, where only row 1 was keyed on.
    const auto links = s.linkableKnobs(node, 12);
    ASSERT_EQ(links.size(), 2u);
    for (int r = 0; r < 2; ++r) {
        EXPECT_EQ(links[r].displayName, "user " + std::to_string(r + 1));
        EXPECT_EQ(links[r].knob, s.knob(node, "helpers"));
        EXPECT_TRUE(links[r].absolute);
        EXPECT_EQ(links[r].indices, (std::vector<int>{r * 7 + 2, r * 7 + 3}));
    }
    EXPECT_FALSE(links[0].enabled);
    EXPECT_TRUE(links[1].enabled);
    EXPECT_TRUE(s.linkableKnobs(node, 13).empty());
    // New linkable knobs are refused.
    auto& linkable = dynamic_cast<DD::Image::LinkableI&>(*s.op(node));
    // The node offers only its existing rows as links; it refuses to make a new linkable knob and
    // returns an empty info.
    EXPECT_FALSE(linkable.canCreateNewLinkableKnob(12));
    const DD::Image::LinkableKnobInfo none = linkable.createNewLinkableKnob(12);
    EXPECT_TRUE(none.knob == nullptr && !none.enabled && !none.absolute);
}

TEST_F(UserTrackRows, ImportedTracksPullTheSolveByTheirTolerance) {
    analyse(1, 20);
    keyframe(1);
    // The track follows a front corner of the box, 6 pixels off to the right after frame 1.
    const glm::vec3 corner(0.45f, 0.45f, 0.5f);
    hostsim::nodes::Track track{"corner", true, {}};
    for (double t = 1; t <= 20; ++t) {
        // The track sits exactly on the corner at frame 1, the keyframe, and 6 pixels to the right
        // of it at every later frame.
        const glm::vec2 q = imageOf(corner, t) + glm::vec2(t > 1 ? 6.0f : 0.0f, 0.0f);
        track.positions[t] = {q.x, q.y};
    }
    DD::Image::Node* tracker = s.createNode("Tracker");
    ASSERT_TRUE(s.act([&] { hostsim::nodes::addTrack(*tracker, track); }));
    s.select(tracker);
    const auto steps = s.undoSteps();
    // Importing the selected Tracker's track is a single undo step. Its reference frame becomes 1,
    // the only keyframe.
    ASSERT_TRUE(s.press(node, "import_tracker"));
    EXPECT_EQ(s.undoSteps(), steps + 1);
    ASSERT_EQ(names(), std::vector<std::string>{"corner"});
    EXPECT_EQ(table().getCellFloat(0, REFERENCE_FRAME), 1);

    // It survives saving and reopening.
    const std::string script = s.saveScript();
    s.loadScript(script);
    node = nullptr;
    // Reloading the script replaces every node, so the probe is found again by the interface its
    // op implements.
    for (DD::Image::Node* n : s.nodes())
        if (dynamic_cast<cnprobe::TrackerProbeI*>(s.op(n))) node = n;
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(names(), std::vector<std::string>{"corner"});

    // The largest distance between the corner as the solve places it and the track, frames 5 to 20.
    auto offTrack = [&](double tolerance) {
        const std::string before = s.saveNode(node);
        EXPECT_TRUE(s.act([&] { table().setCellFloat(0, TOLERANCE, tolerance); }));
        s.setFrame(1);
        s.clearLog();
        EXPECT_TRUE(s.press(node, "track_to_end"));
        EXPECT_EQ(s.logCount('!'), 0u) << s.lastLog('!');
        double worst = 0;
        // Pixel distance between the corner as projected through the solved pose and the track,
        // taking the worst value over frames 5 to 20.
        for (double t = 5; t <= 20; ++t) {
            const glm::vec4 q = cnprobe::trackerProbeProjection(cnprobe::TRACKER_PROBE_FOCAL, 320, 240) *
                                cnprobe::trackerProbeView() * pose(t) * glm::vec4(corner, 1.0f);
            const glm::vec2 wanted(track.positions[t].first, track.positions[t].second);
            worst = std::max(worst, static_cast<double>(glm::length(glm::vec2(q) / q.w - wanted)));
        }
        EXPECT_TRUE(s.undo());
        return worst;
    };
    // A tolerance of 0.25 draws the solve to within a pixel of the offset track, while 20 leaves
    // it more than 3 pixels away.
    EXPECT_LT(offTrack(0.25), 1.0);
    EXPECT_GT(offTrack(20), 3.0);
}

}  // namespace
