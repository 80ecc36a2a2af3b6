/*
 * Checks the fixed texts and text builders that the panel and alerts show. Toolbar tooltips must
 * end with their hotkeys, and the input-frames tooltip is built once and keeps the count of its
 * first call. Each help text must open with its node's name, a version header and the build time,
 * and it must hold no '%'. Message builders must fill in their arguments as literal text, and each
 * menu array must end with a null entry. Creating the pseudo node must log its alert and leave the
 * session with no nodes.
 */
#include <gtest/gtest.h>

#include <string>

#include "hostsim/session.h"
#include "plugin/ui_strings.h"
#include "utils/build_time.h"

namespace {

// The size check comes first, so the offset passed to compare can never underflow. An empty end
// always matches.
bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST(UiStrings, ToolbarTooltipsAnnounceTheirHotkeys) {
    struct Case {
        const std::string& text;
        const char* end;
    };
    for (Case c : {Case{ui_strings::toStartTooltip(), "no keyframes to the left. Hotkey: z"},
                   Case{ui_strings::toPrevTooltip(), "Track to the previous frame. Hotkey: x"},
                   Case{ui_strings::toNextTooltip(), "Track to the next frame. Hotkey: c"},
                   Case{ui_strings::toEndTooltip(), "no keyframes to the right. Hotkey: v"},
                   Case{ui_strings::refineTooltip(), "Track between keyframes. Hotkey: r"}}) {
        EXPECT_TRUE(endsWith(c.text, c.end)) << c.text;
    }
    // Beyond the suffix, this tooltip must be exactly that one sentence.
    EXPECT_EQ(ui_strings::toPrevTooltip(), "Track to the previous frame. Hotkey: x");
    EXPECT_EQ(ui_strings::REFINE_ALL_TOOLTIP, "Track between all keyframes.");
}

TEST(UiStrings, InputFramesTooltipKeepsTheFirstCount) {
    const std::string& first = ui_strings::inputFramesKnobTooltip(200);
    EXPECT_TRUE(endsWith(first, "(maximum frames count is 200)")) << first;
    EXPECT_EQ(first.rfind("frames from which Skinweave will take model", 0), 0u);
    // A later call with a different count returns the text built by the first call, which still
    // says 200.
    EXPECT_EQ(ui_strings::inputFramesKnobTooltip(5), first);
}

TEST(UiStrings, HelpTextsNameTheirNodesAndVersion) {
    // The build time the core library reports too, joined by a space as the compiler's macros are.
    EXPECT_EQ(std::string(ui_strings::FORMATTED_BUILD_TIME), std::string(utils::BUILD_DATE) + " " + utils::BUILD_TIME);
    // The expected header: two spaces, the version, a dash, the build time and a blank line,
    // placed right after the node's name.
    const std::string head = std::string("  version 1.5.6 - ") + ui_strings::FORMATTED_BUILD_TIME + "\n\n";
    struct Case {
        const std::string& text;
        std::string start;
        const char* contains;
    };
    for (const Case& c :
         {Case{ui_strings::constructLikenerHelpString(), "Likener" + head + "Use Likener to create a model", ""},
          Case{ui_strings::constructSkinweaveHelpString(), "Skinweave" + head + "Use Skinweave to create a texture",
               ""},
          Case{ui_strings::constructMienwatchHelpString(), "Mienwatch" + head + "Use Mienwatch to track",
               "similar to tracking process with Solidtrail except"},
          Case{ui_strings::constructTackmarkHelpString(),
               "Tackmark" + head + "Tackmark is a powerful node for positioning a 3d object on an image.", ""},
          Case{ui_strings::constructSolidtrailHelpString(), "Solidtrail" + head + "Use Solidtrail to track an object",
               "geometry. With Solidtrail you can calculate"},
          Case{ui_strings::constructArmaloadHelpString(), "Armaload" + head + "Imports geometry",
               "(also called rig)\nArmaload Node supports"}}) {
        EXPECT_EQ(c.text.rfind(c.start, 0), 0u) << c.text;
        EXPECT_NE(c.text.find(c.contains), std::string::npos) << c.text;
        // No help text may hold a '%'.
        EXPECT_EQ(c.text.find('%'), std::string::npos) << c.text;
    }
    EXPECT_NE(ui_strings::constructSolidtrailHelpString().find("manualy setup camera's position"), std::string::npos);
}

TEST(UiStrings, MessageBuildersAndMenus) {
    EXPECT_EQ(ui_strings::skinweaveMaximumFramesCountReached(200), "Maximum number of input frames (200) reached");
    EXPECT_EQ(ui_strings::skinweaveFailedReadInput("bg", 12), "Failed to read bg input at frame 12");
    EXPECT_EQ(ui_strings::precalcShowInfoLoadingErrorMessage("a.precalc", "bad magic"),
              "Failed to load information about \"a.precalc\". Error: \nbad magic");
    EXPECT_EQ(ui_strings::precalcShowInfoMessage("a.precalc", "Frame range: [1, 40]"),
              "Information about file \"a.precalc\": \nFrame range: [1, 40]");
    // A text with a percent sign is an argument, never a format.
    EXPECT_EQ(ui_strings::skinweaveFailedReadInput("%s%d", 1), "Failed to read %s%d input at frame 1");
    // Each menu array ends with a null entry. In the focal length modes, that null at index 3
    // closes the list after the varying mode at index 2.
    EXPECT_STREQ(ui_strings::FOCAL_LENGTH_MODES[2], "custom varying focal length");
    EXPECT_EQ(ui_strings::FOCAL_LENGTH_MODES[3], nullptr);
    EXPECT_STREQ(ui_strings::MASK_ENUM[3], "mask alpha");
    EXPECT_EQ(ui_strings::MASK_ENUM[5], nullptr);
    EXPECT_EQ(ui_strings::SHUTTER_OFFSET[4], nullptr);
}

TEST(PseudoNode, CreatingItShowsTheAlertAndMakesNoNode) {
    hostsim::Session s;
    s.loadPlugin(ZP_PLUGIN_PATH);
    // Creating the pseudo node returns no node, and its alert is the only result.
    EXPECT_EQ(s.createNode("Zantrope"), nullptr);
    const std::string alert = s.lastLog('!');
    EXPECT_EQ(alert, ui_strings::constructZantropeNodeErrorString());
    EXPECT_EQ(alert.rfind("To create a node from Zantrope please use the sidebar on the left", 0), 0u);
    EXPECT_NE(alert.find("(Tackmark, Solidtrail, Mienwatch, etc...)"), std::string::npos) << alert;
    EXPECT_TRUE(endsWith(alert, "There is no node named \"Zantrope\"")) << alert;
    // The failed create leaves the session with no nodes at all.
    EXPECT_TRUE(s.nodes().empty());
}

}  // namespace
