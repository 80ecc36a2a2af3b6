// The masks component as a tracker node owns it, driven through the host stand-in: the 2D mask's
// sources and hash, the format check, moving the node to the asked frame, the brush toggle hiding
// the pins, and the surface mask's saved text, undo and malformed texts.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "DDImage/Knob.h"
#include "DDImage/Op.h"
#include "hostsim/session.h"
#include "probe/masks_probe.h"

namespace {

// The hash maskHashAt gives when no 2D mask is in force: all 64 bits set. The tests compare every
// real hash against it.
constexpr unsigned long long NO_MASK = ~0ull;

// A binary PPM of one grey level; the stand-in's reader gives it alpha 1.
void writePpm(const std::string& path, int width, int height, unsigned char level) {
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << width << ' ' << height << "\n255\n";
    // Every row is identical, so one buffer is built and written height times. A 2048-wide image
    // gives 6144 bytes per row. The size_t cast makes the multiplication happen in size_t.
    const std::vector<unsigned char> row(std::size_t(width) * 3, level);
    for (int y = 0; y < height; ++y) out.write(reinterpret_cast<const char*>(row.data()), std::streamsize(row.size()));
}

class MasksFlow : public ::testing::Test {
protected:
    // The defaulted argument lets gtest build the fixture with no arguments. MasksFormat passes
    // its own options to get a 2048 x 1080 session.
    explicit MasksFlow(hostsim::SessionOptions options = {}) : s(options) {}

    // Input 0 is a Constant with alpha 0.25. That is the value modes 1 and 2 hand back in the
    // cases below.
    void SetUp() override {
        s.loadPlugin(ZP_CN_PROBE_PATH);
        node = s.createNode("CnMasksProbe");
        ASSERT_NE(node, nullptr);
        bg = s.createNode("Constant", {{"color", "0 0 0 0.25"}});
        ASSERT_NE(bg, nullptr);
        s.connect(node, 0, bg);
        s.openPanel(node);
    }
    // The cast to a reference throws if the node's operator is not the probe. Every helper below
    // relies on it being one.
    cnprobe::MasksProbeI& probe() { return dynamic_cast<cnprobe::MasksProbeI&>(*s.op(node)); }
    // The mask goes on input 1, which is the input modes 3 and 4 read. For example,
    // connectMask(0.75f) makes those modes load 0.75 everywhere.
    void connectMask(float alpha) {
        mask = s.createNode("Constant", {{"color", "0 0 0 " + std::to_string(alpha)}});
        ASSERT_NE(mask, nullptr);
        s.connect(node, 1, mask);
    }
    bool hasWarning(const std::string& key) {
        for (const auto& k : probe().activeWarnings()) {
            if (k == key) return true;
        }
        return false;
    }
    std::vector<std::size_t> painted() { return probe().paintedFaces(); }
    double knobValue(const char* name) { return s.knob(node, name)->get_value(); }
    // The knob is changed inside s.act, as the host would do it. The result is whatever
    // from_script returned: false both for malformed text and for a face set equal to the current
    // one.
    bool fromScript(const std::string& text) {
        bool result = false;
        s.act([&] { result = s.knob(node, "mask3d")->from_script(text.c_str()); });
        return result;
    }

    hostsim::Session s;
    DD::Image::Node* node = nullptr;
    DD::Image::Node* bg = nullptr;
    DD::Image::Node* mask = nullptr;
};

TEST_F(MasksFlow, EachModeLoadsItsSourceAndReportsItsInversion) {
    connectMask(0.75f);
    struct Case {
        int mode;
        bool loads;
        bool inverted;
        float alpha;
    };
    // Mode 0 loads nothing. Modes 1 and 2 load input 0's alpha, modes 3 and 4 the mask's, and the
    // even modes report the mask as inverted.
    const Case cases[] = {{0, false, false, 0},
                          {1, true, false, 0.25f},
                          {2, true, true, 0.25f},
                          {3, true, false, 0.75f},
                          {4, true, true, 0.75f}};
    for (const Case& c : cases) {
        ASSERT_TRUE(s.setKnob(node, "ignore_mask", c.mode));
        // Both entry points are run: load2dMask, which may move the node to the asked frame, and
        // load2dMaskAt, which does not.
        for (const bool movingNode : {true, false}) {
            SCOPED_TRACE(testing::Message() << "mode " << c.mode << (movingNode ? " moving" : " in place"));
            // The flag starts both false and true. A loading call must then set it either way, and
            // a call that loads nothing must leave it as it was.
            for (const bool before : {false, true}) {
                cv::Mat_<float> alpha;
                bool inverted = before;
                bool loaded = false;
                s.act([&] {
                    loaded = movingNode ? probe().load2dMask(s.frame(), alpha, inverted)
                                        : probe().load2dMaskAt(s.frame(), alpha, inverted);
                });
                EXPECT_EQ(loaded, c.loads);
                if (!c.loads) {
                    EXPECT_EQ(inverted, before) << "no mask leaves the caller's flag alone";
                    continue;
                }
                EXPECT_EQ(inverted, c.inverted);
                ASSERT_EQ(alpha.cols, s.options().width);
                ASSERT_EQ(alpha.rows, s.options().height);
                // Handed over as loaded: the consumer applies the inversion.
                EXPECT_FLOAT_EQ(alpha(0, 0), c.alpha);
                // Checking the opposite corner as well shows the whole frame carries the one
                // alpha.
                EXPECT_FLOAT_EQ(alpha(alpha.rows - 1, alpha.cols - 1), c.alpha);
            }
        }
    }
    // Here the mask's format matches the session's, so no mismatch warning may appear.
    EXPECT_FALSE(hasWarning("MASK2D_FORMAT_MISMATCH"));
}

// Mode 3 asks for input 1, which is unconnected. Nothing loads, the matrix stays empty, and no
// warning of any kind is raised.
TEST_F(MasksFlow, AnUnconnectedMaskInputLoadsNothingAndWarnsNothing) {
    ASSERT_TRUE(s.setKnob(node, "ignore_mask", 3));
    cv::Mat_<float> alpha;
    bool inverted = false, loaded = true;
    s.act([&] { loaded = probe().load2dMask(s.frame(), alpha, inverted); });
    EXPECT_FALSE(loaded);
    EXPECT_TRUE(alpha.empty());
    EXPECT_TRUE(probe().activeWarnings().empty());
}

TEST_F(MasksFlow, TheMaskAtAnotherFrameMovesTheNodeThereFirst) {
    connectMask(1.0f);
    ASSERT_TRUE(s.setKnob(node, "ignore_mask", 3));
    s.setFrame(10);
    cv::Mat_<float> alpha;
    bool inverted = false;
    // Starting at frame 10 and asking for 11, the probe's output frame and the session's frame
    // must both move to 11.
    s.act([&] { ASSERT_TRUE(probe().load2dMask(11, alpha, inverted)); });
    EXPECT_EQ(probe().outputFrame(), 11);
    EXPECT_EQ(s.frame(), 11);
    s.act([&] { ASSERT_TRUE(probe().load2dMaskAt(15, alpha, inverted)); });
    EXPECT_EQ(probe().outputFrame(), 11) << "the magic keyframe's load leaves the node where it is";
    // Asking again for the frame the node is already at leaves the session where it is.
    s.act([&] { ASSERT_TRUE(probe().load2dMask(11, alpha, inverted)); });
    EXPECT_EQ(s.frame(), 11);
}

// Six hashes are collected: modes 1 and 2 on the plate, modes 3 and 4 on the mask, a changed mask
// alpha, and frame 2. All must differ from each other and from NO_MASK.
TEST_F(MasksFlow, TheHashFollowsSourceInversionAndImage) {
    EXPECT_EQ(probe().maskHashAt(1), NO_MASK) << "none";
    std::vector<unsigned long long> seen;
    for (int mode : {1, 2}) {
        ASSERT_TRUE(s.setKnob(node, "ignore_mask", mode));
        seen.push_back(probe().maskHashAt(1));
    }
    connectMask(0.5f);
    for (int mode : {3, 4}) {
        ASSERT_TRUE(s.setKnob(node, "ignore_mask", mode));
        seen.push_back(probe().maskHashAt(1));
    }
    ASSERT_TRUE(s.setKnob(mask, "color.a", 0.6));
    seen.push_back(probe().maskHashAt(1));
    seen.push_back(probe().maskHashAt(2));
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_NE(seen[i], NO_MASK) << i;
        for (std::size_t j = 0; j < i; ++j) EXPECT_NE(seen[i], seen[j]) << i << " vs " << j;
    }
    EXPECT_EQ(probe().maskHashAt(2), seen.back()) << "stable while nothing changes";
    // Mode 0 gives NO_MASK again even though a mask is still connected.
    ASSERT_TRUE(s.setKnob(node, "ignore_mask", 0));
    EXPECT_EQ(probe().maskHashAt(2), NO_MASK);
}

// pinGuards counts the guards that hide the pins. Switching the brush on goes from 0 to 1, and
// only switching it off brings the count back to 0.
TEST_F(MasksFlow, TheBrushHidesThePinsUntilItIsSwitchedOff) {
    EXPECT_EQ(probe().pinGuards(), 0u);
    ASSERT_TRUE(s.setKnob(node, "enable_surface_mask_brush", 1));
    EXPECT_EQ(probe().pinGuards(), 1u);
    ASSERT_TRUE(s.press(node, "clear_surface_mask"));
    EXPECT_EQ(probe().pinGuards(), 1u) << "clearing keeps the brush and the pins hidden";
    ASSERT_TRUE(s.setKnob(node, "enable_surface_mask_brush", 1));
    EXPECT_EQ(probe().pinGuards(), 1u) << "one guard however often the brush is switched on";
    ASSERT_TRUE(s.setKnob(node, "enable_surface_mask_brush", 0));
    EXPECT_EQ(probe().pinGuards(), 0u);
}

// "5 1 3" is stored sorted, as 1 3 5, in both the knob text and the saved node. The same faces in
// another order change nothing and add no undo step.
TEST_F(MasksFlow, TheSurfaceMaskIsSavedAsAscendingIndicesAndReadBackOnce) {
    EXPECT_NE(s.saveNode(node).find("mask3d {}"), std::string::npos) << "an empty mask is written too";
    const std::size_t steps = s.undoSteps();
    EXPECT_TRUE(fromScript("5 1 3"));
    EXPECT_EQ(painted(), (std::vector<std::size_t>{1, 3, 5}));
    EXPECT_EQ(s.knobText(node, "mask3d"), "1 3 5");
    EXPECT_NE(s.saveNode(node).find("mask3d {1 3 5}"), std::string::npos);
    EXPECT_EQ(s.undoSteps(), steps + 1);
    EXPECT_FALSE(fromScript("3 5 1")) << "the same faces again";
    EXPECT_EQ(s.undoSteps(), steps + 1) << "no undo step for an unchanged mask";
    ASSERT_TRUE(s.undo());
    EXPECT_TRUE(painted().empty());
}

// Starting from 7 9, each text is rejected on its own: a sign, letters, trailing junk, a fraction,
// two overlong numbers, an unbalanced brace. Each rejection must log exactly one knob error, keep
// 7 9 and add no undo step.
TEST_F(MasksFlow, MalformedTextGivesAKnobErrorAndKeepsTheMask) {
    ASSERT_TRUE(fromScript("7 9"));
    const char* const texts[] = {"-1",   "ab", "7 x", "1.5", "99999999999999999999999", "18446744073709551615",
                                 "{7 9", "+3"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const std::size_t errors = s.logCount('K'), steps = s.undoSteps();
        EXPECT_FALSE(fromScript(text));
        EXPECT_EQ(s.logCount('K'), errors + 1);
        EXPECT_NE(s.lastLog('K').find("Failed to load from script"), std::string::npos);
        EXPECT_EQ(painted(), (std::vector<std::size_t>{7, 9}));
        EXPECT_EQ(s.undoSteps(), steps);
    }
    // A rejected text may log a knob error but never an entry of kind 'X'.
    EXPECT_EQ(s.logCount('X'), 0u);
}

TEST_F(MasksFlow, ClearIsOneUndoStepEvenOnAnEmptyMask) {
    for (const char* text : {"", "2 4"}) {
        SCOPED_TRACE(text);
        // The result is ignored because "" on an already empty mask is no change, so from_script
        // returns false for it.
        fromScript(text);
        const std::size_t steps = s.undoSteps();
        // Clearing counts as one undo step even when the mask was already empty. Undo then
        // restores the exact knob text, including "".
        ASSERT_TRUE(s.press(node, "clear_surface_mask"));
        EXPECT_TRUE(painted().empty());
        EXPECT_EQ(s.undoSteps(), steps + 1);
        ASSERT_TRUE(s.undo());
        EXPECT_EQ(s.knobText(node, "mask3d"), text);
    }
}

// With ignore_surface_mask on, ignorableFaces hands over nothing while the painted faces stay
// stored. Switching it back off restores 2 4.
TEST_F(MasksFlow, IgnoringHandsNoFacesOnButKeepsThem) {
    ASSERT_TRUE(fromScript("2 4"));
    EXPECT_EQ(probe().ignorableFaces(), (std::vector<std::size_t>{2, 4}));
    ASSERT_TRUE(s.setKnob(node, "ignore_surface_mask", 1));
    EXPECT_TRUE(probe().ignorableFaces().empty());
    EXPECT_EQ(painted(), (std::vector<std::size_t>{2, 4}));
    ASSERT_TRUE(s.setKnob(node, "ignore_surface_mask", 0));
    EXPECT_EQ(probe().ignorableFaces(), (std::vector<std::size_t>{2, 4}));
}

TEST_F(MasksFlow, ASavedScriptReopensWithTheMaskButTheBrushOff) {
    ASSERT_TRUE(fromScript("0 12 250"));
    ASSERT_TRUE(s.setKnob(node, "enable_surface_mask_brush", 1));
    ASSERT_TRUE(s.setKnob(node, "surface_mask_brush_radius", 42));
    ASSERT_TRUE(s.setKnob(node, "ignore_surface_mask", 1));
    ASSERT_TRUE(s.setKnob(node, "ignore_mask", 4));
    const std::string script = s.saveScript();
    // The brush toggle is left out of the saved script. That is why the reloaded node comes back
    // with the brush off while the radius, both ignore settings and the faces survive.
    EXPECT_EQ(script.find("enable_surface_mask_brush"), std::string::npos);
    s.loadScript(script);
    // Loading replaces the nodes, so the old pointer is stale. The probe is taken as the first
    // node, and the next line checks that it really is one.
    node = s.nodes().front();
    ASSERT_NE(dynamic_cast<cnprobe::MasksProbeI*>(s.op(node)), nullptr);
    EXPECT_EQ(painted(), (std::vector<std::size_t>{0, 12, 250}));
    EXPECT_EQ(knobValue("enable_surface_mask_brush"), 0);
    EXPECT_EQ(knobValue("surface_mask_brush_radius"), 42);
    EXPECT_EQ(knobValue("ignore_surface_mask"), 1);
    EXPECT_EQ(knobValue("ignore_mask"), 4);
    // Saving the reloaded session must give back the same text byte for byte.
    EXPECT_EQ(s.saveScript(), script);
}

// A mask image of another format than the plate's.
class MasksFormat : public MasksFlow {
protected:
    MasksFormat() : MasksFlow(options()) {}
    static hostsim::SessionOptions options() {
        hostsim::SessionOptions o;
        o.width = 2048;
        o.height = 1080;
        return o;
    }
};

TEST_F(MasksFormat, AMaskOfAnotherFormatWarnsUntilAMatchingOneIsLoaded) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("masks_format_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    // The narrow image is 1920 wide against the session's 2048. The full image matches the session
    // format.
    writePpm((folder / "narrow.ppm").string(), 1920, 1080, 200);
    writePpm((folder / "full.ppm").string(), 2048, 1080, 200);
    mask = s.createNode("ReadImages", {{"file", (folder / "narrow.ppm").string()}});
    ASSERT_NE(mask, nullptr);
    s.connect(node, 1, mask);
    ASSERT_TRUE(s.setKnob(node, "ignore_mask", 3));
    cv::Mat_<float> alpha;
    // Both flags start true, so the assertions below see what the call actually set.
    bool inverted = true, loaded = true;
    s.act([&] { loaded = probe().load2dMask(s.frame(), alpha, inverted); });
    EXPECT_FALSE(loaded);
    EXPECT_TRUE(hasWarning("MASK2D_FORMAT_MISMATCH"));
    // Switching the Read to the matching file makes the next load succeed at 2048 wide and clears
    // the warning.
    ASSERT_TRUE(s.setKnobText(mask, "file", (folder / "full.ppm").string()));
    s.act([&] { loaded = probe().load2dMaskAt(s.frame(), alpha, inverted); });
    EXPECT_TRUE(loaded);
    EXPECT_EQ(alpha.cols, 2048);
    EXPECT_FALSE(hasWarning("MASK2D_FORMAT_MISMATCH"));
    std::filesystem::remove_all(folder);
}

}  // namespace
