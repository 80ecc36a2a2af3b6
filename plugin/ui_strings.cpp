/*
 * Defines the user texts declared in the header: node names, null-ended menu lists, tooltips, help
 * texts and formatted messages. Each tooltip and help text is built once, on its first call, into
 * a function-local static and returned by reference, so a caller may keep the reference for the
 * whole process; C++ makes that first construction thread-safe. Help texts go through
 * boost::format, with the placeholders filled in order by the node name, the version, the build
 * time and the node name again. The message functions build a new string on each call.
 */
#include "plugin/ui_strings.h"

#include <boost/format.hpp>

#include "utils/build_time.h"

namespace ui_strings {

const char* const ZANTROPE_NAME = "Zantrope";
const char* const ZANTROPE_NODE_NAME = "Zantrope";
const char* const LK_NODE_NAME = "Likener";
const char* const MW_NODE_NAME = "Mienwatch";
const char* const ST_NODE_NAME = "Solidtrail";
const char* const TM_NODE_NAME = "Tackmark";
const char* const SW_NODE_NAME = "Skinweave";
const char* const ALD_NODE_NAME = "Armaload";
const char* const FORMATTED_BUILD_TIME = utils::BUILD_DATE_AND_TIME;
const char* const VERSION = "1.5.6";

// The trailing nullptr must stay last in each list. Inserting an entry anywhere but the end shifts
// the index of every later entry, and so changes what a stored knob value means.
const char* const MASK_ENUM[] = {"none",       "source alpha",        "source alpha inverted",
                                 "mask alpha", "mask alpha inverted", nullptr};
const char* const FOCAL_LENGTH_MODES[] = {"focal length from camera", "custom constant focal length",
                                          "custom varying focal length", nullptr};
const char* const LK_FOCAL_LENGTH_MODES[] = {"focal length from camera", "estimate focal length", nullptr};
const char* const DRAW_BONE_AFFECTIONS_MODES[] = {"two colors", "depth rainbow", "rainbow", "disabled", nullptr};
const char* const SHUTTER_OFFSET[] = {"centered", "start", "end", "custom", nullptr};
const char* const IMPORTED_FLOW_LABELS[] = {"precalc features", "dense points", nullptr};

const std::string REFINE_ALL_TOOLTIP = "Track between all keyframes.";
const std::string AUTOMATIC_INPUT_FRAMES_KNOB_TOOLTIP = "fill input frames with keyframes from connected Zantrope node";
const std::string RELATIVE_INPUT_FRAMES_KNOB_TOOLTIP = "use input frames relative to the current frame.";

// The key is appended after the text, e.g. ("Track to the next frame.", 'c') gives "Track to the
// next frame. Hotkey: c".
std::string addHotkeyInfo(const std::string& text, char key) { return text + " Hotkey: " + key; }

// Built on the first call only; every later call returns the same string object.
const std::string& toStartTooltip() {
    static const std::string text = addHotkeyInfo(
        "Track to the previous keyframe or to the first frame if there are no keyframes to the left.", 'z');
    return text;
}

const std::string& toPrevTooltip() {
    static const std::string text = addHotkeyInfo("Track to the previous frame.", 'x');
    return text;
}

const std::string& toNextTooltip() {
    static const std::string text = addHotkeyInfo("Track to the next frame.", 'c');
    return text;
}

const std::string& toEndTooltip() {
    static const std::string text =
        addHotkeyInfo("Track to the next keyframe or to the last frame if there are no keyframes to the right.", 'v');
    return text;
}

const std::string& refineTooltip() {
    static const std::string text = addHotkeyInfo("Track between keyframes.", 'r');
    return text;
}

// The text is one HTML table of frame range examples followed by the limit, e.g. a count of 100
// ends it with "(maximum frames count is 100)".
const std::string& inputFramesKnobTooltip(std::size_t count) {
    static const std::string text =
        "frames from which Skinweave will take model, camera and bg for building texture. Syntax matches Nuke's Frame "
        "Ranges. Here are a few examples:<table>  <tr>    <td>Value</td>    <td>Expands to frames</td>  </tr>  <tr>    "
        "<td>0</td>    <td>0</td>  </tr>  <tr>    <td>1 0 -1</td>    <td>1, 0, -1</td>  </tr>  <tr>    <td>1-4</td>    "
        "<td>1, 2, 3, 4</td>  </tr>  <tr>    <td>-1-1</td>    <td>-1, 0, 1</td>  </tr>  <tr>    <td>1-10x3</td>    "
        "<td>1, 4, 7, 10</td>  </tr>  <tr>    <td>1-10x2</td>    <td>1, 3, 5, 7, 9</td>  </tr>  <tr>    <td>1-10x5 0 "
        "-2--1</td>    <td>1, 6, 0, -2, -1</td>  </tr></table>(maximum frames count is " +
        std::to_string(count) + ")";
    return text;
}

namespace {

// Every help text opens with the node's name, the version and the build time.
std::string helpText(const char* format, const char* node) {
    // The format must hold exactly four placeholders, since four arguments are fed. By default
    // boost::format throws when given too many arguments, and str() throws when given too few, so
    // a help text with a different count fails on its first call.
    return (boost::format(format) % node % VERSION % FORMATTED_BUILD_TIME % node).str();
}

}  // namespace

const std::string& constructLikenerHelpString() {
    static const std::string text = helpText(
        "%s  version %s - %s\n\nUse %s to create a model of a human face or head from a set of photos or a video.\n\n"
        "To create a model connect bg input to a sequence, create and connect camera if it is known and position the "
        "model in multiple frames.",
        LK_NODE_NAME);
    return text;
}

const std::string& constructSkinweaveHelpString() {
    static const std::string text = helpText(
        "%s  version %s - %s\n\nUse %s to create a texture for a model from a set of photos or a video.\n\nTo create "
        "a texture connect bg input to a sequence, connect a camera and a model positioned in multiple frames, and say "
        "the node what frames to use for reprojecting the sequence on the model.",
        SW_NODE_NAME);
    return text;
}

// Formatted here rather than through helpText because the text needs a fifth argument, another
// node's name, which helpText cannot supply.
const std::string& constructMienwatchHelpString() {
    static const std::string text =
        (boost::format("%s  version %s - %s\n\nUse %s to track a model of a human face or head from in a video a "
                       "video.\n\nThe tracking process is similar to tracking process with %s except the only "
                       "supported models are models built by Likener node.") %
         MW_NODE_NAME % VERSION % FORMATTED_BUILD_TIME % MW_NODE_NAME % ST_NODE_NAME)
            .str();
    return text;
}

const std::string& constructTackmarkHelpString() {
    static const std::string text =
        helpText("%s  version %s - %s\n\n%s is a powerful node for positioning a 3d object on an image.", TM_NODE_NAME);
    return text;
}

// Also formatted directly: this node's name is needed three times, in the heading and twice in the
// text, so the format has five arguments.
const std::string& constructSolidtrailHelpString() {
    static const std::string text =
        (boost::format(
             "%s  version %s - %s\n\nUse %s to track an object in a video using object's geometry. With %s you can "
             "calculate a position and a rotation of the object in 3D space for every frame and export them as a "
             "TransformGeo node. Also you can track a camera by tracking a scene and exporting the result as a Camera "
             "node.\n\nTo track an object a camera may be used. You may create a camera node and manualy setup "
             "camera's position and focal length for simple video. Or you may use Nuke's CameraTracker.\n\nBefore "
             "tracking an object, connect the video, object's geometry and a camera object to the inputs and analyze "
             "the video. Then you may track the object by setting up object's positions and using the tools from the "
             "toolbar.") %
         ST_NODE_NAME % VERSION % FORMATTED_BUILD_TIME % ST_NODE_NAME % ST_NODE_NAME)
            .str();
    return text;
}

const std::string& constructArmaloadHelpString() {
    static const std::string text = helpText(
        "%s  version %s - %s\n\nImports geometry from a specified file and allows to modify models with skeleton (also "
        "called rig)\n%s Node supports a lot of formats and may be used as alternative to default ReadGeo Node.",
        ALD_NODE_NAME);
    return text;
}

// The placeholders take the product name, three node names and then the name the user tried to
// create, which is the pseudo-node's own.
const std::string& constructZantropeNodeErrorString() {
    static const std::string text =
        (boost::format("To create a node from %s please use the sidebar on the left, the context menu (right click, "
                       "the bottom of the list), or press Tab on your keyboard and type the name of the node you need "
                       "(%s, %s, %s, etc...). There is no node named \"%s\"") %
         ZANTROPE_NAME % TM_NODE_NAME % ST_NODE_NAME % MW_NODE_NAME % ZANTROPE_NODE_NAME)
            .str();
    return text;
}

// boost::format prints any streamable value for %d, so a size_t works; a count of 64 gives
// "Maximum number of input frames (64) reached".
std::string skinweaveMaximumFramesCountReached(std::size_t count) {
    return (boost::format("Maximum number of input frames (%d) reached") % count).str();
}

// The frame is printed as given, e.g. ("bg", -2) gives "Failed to read bg input at frame -2".
std::string skinweaveFailedReadInput(const std::string& input, int frame) {
    return (boost::format("Failed to read %s input at frame %d") % input % frame).str();
}

// The error starts on a new line, so a multi-line error text keeps its own layout under the
// heading.
std::string precalcShowInfoLoadingErrorMessage(const std::string& file, const std::string& error) {
    return (boost::format("Failed to load information about \"%s\". Error: \n%s") % file % error).str();
}

std::string precalcShowInfoMessage(const std::string& file, const std::string& info) {
    return (boost::format("Information about file \"%s\": \n%s") % file % info).str();
}

}  // namespace ui_strings
