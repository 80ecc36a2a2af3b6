#pragma once

#include <cstddef>
#include <string>

// Texts the user reads that more than one node needs.
namespace ui_strings {

extern const char* const ZANTROPE_NAME;
extern const char* const ZANTROPE_NODE_NAME;
extern const char* const LK_NODE_NAME;
extern const char* const MW_NODE_NAME;
extern const char* const ST_NODE_NAME;
extern const char* const TM_NODE_NAME;
extern const char* const SW_NODE_NAME;
extern const char* const ALD_NODE_NAME;
extern const char* const FORMATTED_BUILD_TIME;
extern const char* const VERSION;

// Menu entries, each list ending with a null; an entry's index is the knob's value.
extern const char* const MASK_ENUM[];
extern const char* const FOCAL_LENGTH_MODES[];
extern const char* const LK_FOCAL_LENGTH_MODES[];
extern const char* const DRAW_BONE_AFFECTIONS_MODES[];
extern const char* const SHUTTER_OFFSET[];
extern const char* const IMPORTED_FLOW_LABELS[];

// Value columns of the bone transformations table.
constexpr int COL_R_X_IDX = 1;
constexpr int COL_R_Y_IDX = 3;
constexpr int COL_R_Z_IDX = 5;
constexpr int COL_T_X_IDX = 7;
constexpr int COL_T_Y_IDX = 9;
constexpr int COL_T_Z_IDX = 11;

extern const std::string REFINE_ALL_TOOLTIP;
extern const std::string AUTOMATIC_INPUT_FRAMES_KNOB_TOOLTIP;
extern const std::string RELATIVE_INPUT_FRAMES_KNOB_TOOLTIP;

std::string addHotkeyInfo(const std::string& text, char key);
const std::string& toStartTooltip();
const std::string& toPrevTooltip();
const std::string& toNextTooltip();
const std::string& toEndTooltip();
const std::string& refineTooltip();

// Built with the count of the first call and kept for the process.
const std::string& inputFramesKnobTooltip(std::size_t count);

const std::string& constructLikenerHelpString();
const std::string& constructSkinweaveHelpString();
const std::string& constructMienwatchHelpString();
const std::string& constructTackmarkHelpString();
const std::string& constructSolidtrailHelpString();
const std::string& constructArmaloadHelpString();
const std::string& constructZantropeNodeErrorString();

std::string skinweaveMaximumFramesCountReached(std::size_t count);
// The frame as the user typed it: frames before 0 are frames too.
std::string skinweaveFailedReadInput(const std::string& input, int frame);
std::string precalcShowInfoLoadingErrorMessage(const std::string& file, const std::string& error);
std::string precalcShowInfoMessage(const std::string& file, const std::string& info);

}  // namespace ui_strings
