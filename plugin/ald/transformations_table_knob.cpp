/*
 * Builds a hidden table knob on the owning node and reads and writes it. The table has one row per
 * bone, with animated rotation cells stored in degrees, animated translation cells, a boolean
 * fixed flag after each of them, and the bone's index. TransformationsTableKnob is a knob without
 * a widget. processTransformationsTableKnobs creates the table, and in fixed mode also three
 * buttons that change the flags of the selected rows. Every later call finds the table again by
 * name, and does nothing or returns a neutral value while the table is absent. Callers pass and
 * receive rotations in radians, and matrices are split into Euler angles plus translation. Edits
 * to the table reach subclasses through onTableKnobModified, which knob_changed calls.
 */
#include "plugin/ald/transformations_table_knob.h"

#include <cmath>
#include <limits>

#include <glm/trigonometric.hpp>

#include "DDImage/Hash.h"
#include "DDImage/KnobChangeGroup.h"
#include "DDImage/Knobs.h"
#include "DDImage/Op.h"
#include "DDImage/Table_KnobI.h"
#include "math/geometry.h"
#include "plugin/cn/host_compat.h"
#include "plugin/cn/undo.h"
#include "plugin/ui_strings.h"

namespace ald {

// The table is created under this name and every lookup uses it, so renaming it breaks every
// reader and writer.
const char* const BONE_TRANSFORMATIONS_KNOB = "bone_transformations";

namespace {

namespace col = table_columns;
namespace compat = cn::compat;

// Names of the three fix buttons; knob_changed, setButtonsEnabled and setBoneKnobsVisible find the
// buttons by these strings.
const char* const FIX_SELECTED = "fix_selected";
const char* const UNFIX_SELECTED = "unfix_selected";
const char* const TO_DEFAULT_SELECTED = "to_default_selected";

// Per-axis (x, y, z) column indices for rotation and translation cells, taken from ui_strings.
// They are used when reading and writing values, while marking animation and flags uses the
// table_columns constants below.
constexpr int ROTATION_COLUMNS[3] = {ui_strings::COL_R_X_IDX, ui_strings::COL_R_Y_IDX, ui_strings::COL_R_Z_IDX};
constexpr int TRANSLATION_COLUMNS[3] = {ui_strings::COL_T_X_IDX, ui_strings::COL_T_Y_IDX, ui_strings::COL_T_Z_IDX};
// Both arrays run in rx, ry, rz, tx, ty, tz order, the same order as FixedFlags, so
// FLAG_COLUMNS[i] is the flag belonging to VALUE_COLUMNS[i].
constexpr int VALUE_COLUMNS[6] = {col::R_X, col::R_Y, col::R_Z, col::T_X, col::T_Y, col::T_Z};
constexpr int FLAG_COLUMNS[6] = {col::F_R_X, col::F_R_Y, col::F_R_Z, col::F_T_X, col::F_T_Y, col::F_T_Z};
// Rotations free and translations fixed, as the reset button's tooltip states.
constexpr TransformationsTableKnob::FixedFlags DEFAULT_FLAGS = {false, false, false, true, true, true};

}  // namespace

// Creates the table knob on every closure pass, but adds columns only while knobs are being made.
// The loop adds each value column followed by its flag column, which yields the layout in
// table_columns: the name at 0, R_X at 1, F_R_X at 2, up to F_T_Z at 12, then bone_idx at 13.
void configureTransformationsTableKnob(DD::Image::Knob_Closure& f, bool fixed) {
    DD::Image::Knob* knob = compat::makeTableKnob(f, BONE_TRANSFORMATIONS_KNOB, "");
    DD::Image::Tooltip(f,
                       "Rotations and translations for every bone in imported geometry's skeleton (rig).\n'R' is "
                       "rotation, 'T' is translation.");
    // Hidden from the panel, and marked as modifying geometry so that a table edit leads to a
    // geometry rebuild.
    compat::setKnobFlags(f, compat::FLAG_MODIFIES_GEOMETRY | compat::FLAG_HIDDEN);
    // On store and other non-creating passes the knob exists already and its columns must not be
    // added again.
    if (!compat::makingKnobs(f)) return;
    DD::Image::Table_KnobI* table = compat::tableInterface(knob);
    if (!table) return;
    compat::addTableTextColumn(*table, "bone_name", "Bone name", false, 100);
    const char* const names[6] = {"R_X", "R_Y", "R_Z", "T_X", "T_Y", "T_Z"};
    const char* const labels[6] = {"rx", "ry", "rz", "tx", "ty", "tz"};
    for (int i = 0; i < 6; ++i) {
        compat::addTableColumn(*table, names[i], labels[i], compat::TABLE_ANIMATED_COLUMN, true, 40, false);
        compat::addTableColumn(*table, std::string("F_") + names[i], "f", compat::TABLE_FLAG_COLUMN, true, 23, !fixed);
    }
    // A one-pixel, unlabeled numeric column that ties each row to its bone; getBoneIdx and
    // writeBoneNewRowTransform use it.
    compat::addTableColumn(*table, "bone_idx", "", compat::TABLE_NUMBER_COLUMN, false, 1, true);
    compat::setAnimatedColumns(*table, {VALUE_COLUMNS, VALUE_COLUMNS + 6});
}

TransformationsTableKnob::TransformationsTableKnob(DD::Image::Knob_Closure* closure, const char* name)
    : DD::Image::Knob(closure, name) {}

// m_fixed is recorded first so that setBoneKnobsVisible and configureFixUnfixButtonsState know
// whether the buttons exist; the node should call this with the same flag on every pass. The
// buttons are created disabled, and configureFixUnfixButtonsState enables them once rows are
// selected.
void TransformationsTableKnob::processTransformationsTableKnobs(DD::Image::Knob_Closure& f, bool fixed) {
    m_fixed = fixed;
    configureTransformationsTableKnob(f, fixed);
    if (!fixed) return;
    compat::makeTextKnob(f, nullptr, nullptr, " ");
    struct ButtonSpec {
        const char* name;
        const char* label;
        const char* tooltip;
    };
    const ButtonSpec buttons[3] = {
        {FIX_SELECTED, "fix selected", "Fixes selected bones"},
        {UNFIX_SELECTED, "unfix selected", "Unfixes selected bones"},
        {TO_DEFAULT_SELECTED, "reset selected",
         "Sets selected bones fixed flags to default (all translations fixed, rotations unfixed)"}};
    for (const ButtonSpec& b : buttons) {
        DD::Image::Knob* button = DD::Image::Button(f, b.name, b.label);
        DD::Image::Tooltip(f, b.tooltip);
        if (compat::makingKnobs(f) && button) button->disable();
    }
}

// Looks the knob up by name on every call, so it keeps working after the node's knobs are rebuilt.
DD::Image::Table_KnobI* TransformationsTableKnob::bonesTransformationsTable() const {
    return compat::tableInterface(knob(BONE_TRANSFORMATIONS_KNOB));
}

int TransformationsTableKnob::rowCount() const {
    const DD::Image::Table_KnobI* table = bonesTransformationsTable();
    return table ? compat::rowCount(*table) : 0;
}

// Both frame helpers fall back to frame 1.0 when the knob is not attached to an operator.
double TransformationsTableKnob::uiFrame() const { return op() ? op()->uiContext().frame() : 1.0; }

double TransformationsTableKnob::outputFrame() const { return op() ? compat::outputFrame(*op()) : 1.0; }

// Converts each axis from radians to degrees before storing it; for example pi/2 is written as 90.
void TransformationsTableKnob::writeBoneRotationAt(double frame, int row, const glm::vec3& radians) {
    DD::Image::Table_KnobI* table = bonesTransformationsTable();
    if (!table) return;
    for (int i = 0; i < 3; ++i)
        compat::setCellValueAt(*table, row, ROTATION_COLUMNS[i], frame, glm::degrees(static_cast<double>(radians[i])));
}

void TransformationsTableKnob::writeBoneTranslationAt(double frame, int row, const glm::vec3& translation) {
    DD::Image::Table_KnobI* table = bonesTransformationsTable();
    if (!table) return;
    for (int i = 0; i < 3; ++i) compat::setCellValueAt(*table, row, TRANSLATION_COLUMNS[i], frame, translation[i]);
}

void TransformationsTableKnob::writeBoneTransformAt(double frame, int row, const glm::vec3& radians,
                                                    const glm::vec3& translation) {
    writeBoneRotationAt(frame, row, radians);
    writeBoneTranslationAt(frame, row, translation);
}

// Splits the matrix with math::toEulerAnglesAndTranslation (the header gives the matrix as T * Rz
// * Ry * Rx) and writes both parts at the frame.
void TransformationsTableKnob::writeBoneTransform(int row, double frame, const glm::mat4& transform) {
    const RotationAndTranslation rt = math::toEulerAnglesAndTranslation(transform);
    writeBoneTransformAt(frame, row, rt.first, rt.second);
}

// Inserts a row, then clears any curves its rotation and translation cells carry before writing
// anything. It then writes the name, the transform at the frame and the default flags, and stores
// the bone index as a double in column 13.
void TransformationsTableKnob::writeBoneNewRowTransform(const std::string& name, int row, std::size_t boneIdx,
                                                        double frame, const glm::mat4& local) {
    DD::Image::Table_KnobI* table = bonesTransformationsTable();
    if (!table) return;
    compat::insertRow(*table, row);
    removeAnimation(row, true, true);
    compat::setCellText(*table, row, col::NAME, name);
    writeBoneTransform(row, frame, local);
    setDefaultFixedFlags(row);
    compat::setCellNumber(*table, row, col::BONE_IDX, static_cast<double>(boneIdx));
}

// Returns zero rotation and translation without a table. Stored degrees are narrowed to float and
// converted to radians, so 180 reads back as pi.
RotationAndTranslation TransformationsTableKnob::getTransformAt(double frame, int row) const {
    RotationAndTranslation rt{glm::vec3(0.0f), glm::vec3(0.0f)};
    const DD::Image::Table_KnobI* table = bonesTransformationsTable();
    if (!table) return rt;
    for (int i = 0; i < 3; ++i) {
        const float degrees = static_cast<float>(compat::cellValueAt(*table, row, ROTATION_COLUMNS[i], frame));
        rt.first[i] = glm::radians(degrees);
        rt.second[i] = static_cast<float>(compat::cellValueAt(*table, row, TRANSLATION_COLUMNS[i], frame));
    }
    return rt;
}

// Pairs the row's bone index with the matrix math::toMat4 builds from the row's angles and
// translation at the frame.
std::pair<std::size_t, glm::mat4> TransformationsTableKnob::getBoneTransform(double frame, int row) const {
    return {getBoneIdx(row), math::toMat4(getTransformAt(frame, row))};
}

// Returns the largest size_t when no bone is named: no table, or a value that is not finite, is
// negative or is too large. Fractions are truncated, so 2.7 gives bone 2.
std::size_t TransformationsTableKnob::getBoneIdx(int row) const {
    const DD::Image::Table_KnobI* table = bonesTransformationsTable();
    if (!table) return std::numeric_limits<std::size_t>::max();
    const double value = compat::cellNumber(*table, row, col::BONE_IDX);
    // A cell that never held an index (a hand-edited script) names no bone.
    if (!std::isfinite(value) || value < 0 || value >= 4294967296.0) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(value);
}

// All flags are false without a table; otherwise entry i holds the flag of value column i.
TransformationsTableKnob::FixedFlags TransformationsTableKnob::getTransformationFixedFlags(int row) const {
    FixedFlags flags{};
    const DD::Image::Table_KnobI* table = bonesTransformationsTable();
    if (!table) return flags;
    for (int i = 0; i < 6; ++i) flags[i] = compat::cellFlag(*table, row, FLAG_COLUMNS[i]);
    return flags;
}

// Sets all six flags of the row to the same value.
void TransformationsTableKnob::setFixedFlags(int row, bool fixed) {
    DD::Image::Table_KnobI* table = bonesTransformationsTable();
    if (!table) return;
    for (int column : FLAG_COLUMNS) compat::setCellFlag(*table, row, column, fixed);
}

void TransformationsTableKnob::setDefaultFixedFlags(int row) {
    DD::Image::Table_KnobI* table = bonesTransformationsTable();
    if (!table) return;
    for (int i = 0; i < 6; ++i) compat::setCellFlag(*table, row, FLAG_COLUMNS[i], DEFAULT_FLAGS[i]);
}

// Marks the six value cells of the row as animated.
void TransformationsTableKnob::setAnimated(int row) {
    DD::Image::Table_KnobI* table = bonesTransformationsTable();
    if (!table) return;
    // Only the value cells carry curves; the flag cells between them do not animate.
    for (int column : VALUE_COLUMNS) compat::setCellAnimated(*table, row, column);
}

// Rotation and translation curves are cleared independently, so a caller can reset one and keep
// the other.
void TransformationsTableKnob::removeAnimation(int row, bool rotation, bool translation) {
    DD::Image::Table_KnobI* table = bonesTransformationsTable();
    if (!table) return;
    if (rotation)
        for (int column : ROTATION_COLUMNS) compat::clearCellAnimation(*table, row, column);
    if (translation)
        for (int column : TRANSLATION_COLUMNS) compat::clearCellAnimation(*table, row, column);
}

// Removes the key at the frame from every column, 0 through col::COUNT - 1, of every row.
void TransformationsTableKnob::removeTableKeyAt(double frame) {
    DD::Image::Table_KnobI* table = bonesTransformationsTable();
    if (!table) return;
    const int rows = compat::rowCount(*table);
    for (int row = 0; row < rows; ++row)
        for (int column = 0; column < col::COUNT; ++column) compat::removeCellKeyAt(*table, row, column, frame);
}

// Keeps the first count rows and deletes the rest from the bottom up, so indices still to be
// removed stay valid. With 10 rows and count 7, rows 9, 8 and 7 go; a count of 0 or less empties
// the table, and a count at or above the row count removes nothing.
void TransformationsTableKnob::removeRedundantRows(int count) {
    DD::Image::Table_KnobI* table = bonesTransformationsTable();
    if (!table) return;
    for (int row = compat::rowCount(*table) - 1; row >= count && row >= 0; --row) compat::removeRow(*table, row);
}

// Whole frames on which the table knob has any key, as reported by get_key_list; empty without a
// table.
std::set<int> TransformationsTableKnob::getTableKeyFrames() const {
    std::set<int> frames;
    if (DD::Image::Knob* table = knob(BONE_TRANSFORMATIONS_KNOB)) table->get_key_list(frames);
    return frames;
}

// Registers the table with the undo before any change, and the KnobChangeGroup gathers the edits
// into one change. For each cell in columns col::T_X through col::T_Z, the value at each existing
// key is multiplied by factor, so a key of 2.0 with factor 0.5 becomes 1.0. Cells without keys are
// left as they are.
void TransformationsTableKnob::multiplyAllTranslationsBy(float factor, cn::Undo& undo) {
    DD::Image::Table_KnobI* table = bonesTransformationsTable();
    if (!table) return;
    addToUndo(undo);
    DD::Image::KnobChangeGroup group;
    const int rows = compat::rowCount(*table);
    for (int row = 0; row < rows; ++row) {
        for (int column = col::T_X; column <= col::T_Z; ++column) {
            const int keys = compat::cellKeyCount(*table, row, column);
            for (int k = 0; k < keys; ++k) {
                const double frame = compat::cellKeyTime(*table, row, column, k);
                const float value = static_cast<float>(compat::cellValueAt(*table, row, column, frame));
                compat::setCellValueAt(*table, row, column, frame, value * factor);
            }
        }
    }
}

// Replaces the current selection with this single row.
void TransformationsTableKnob::selectTableRow(int row) {
    if (DD::Image::Table_KnobI* table = bonesTransformationsTable()) compat::selectOnlyRow(*table, row);
}

// Hides or shows the table, and the three buttons only when fixed mode created them.
void TransformationsTableKnob::setBoneKnobsVisible(bool visible) {
    if (DD::Image::Knob* table = knob(BONE_TRANSFORMATIONS_KNOB)) table->visible(visible);
    if (!m_fixed) return;
    for (const char* name : {FIX_SELECTED, UNFIX_SELECTED, TO_DEFAULT_SELECTED})
        if (DD::Image::Knob* button = knob(name)) button->visible(visible);
}

// True when there is no table, when the row lies past the end, or when its name or bone index
// differ. False means the row already describes this bone, so it does not need to be written
// again.
bool TransformationsTableKnob::needRewriteRowData(int row, const std::string& name, std::size_t boneIdx) const {
    const DD::Image::Table_KnobI* table = bonesTransformationsTable();
    if (!table || row >= compat::rowCount(*table)) return true;
    return !(compat::cellText(*table, row, col::NAME) == name && getBoneIdx(row) == boneIdx);
}

// Buttons that cannot be found are skipped.
void TransformationsTableKnob::setButtonsEnabled(bool fix, bool unfix, bool toDefault) {
    const std::pair<const char*, bool> states[3] = {
        {FIX_SELECTED, fix}, {UNFIX_SELECTED, unfix}, {TO_DEFAULT_SELECTED, toDefault}};
    for (const auto& state : states)
        if (DD::Image::Knob* button = knob(state.first)) button->enable(state.second);
}

// Enables a button only where pressing it would change something. Fix is disabled when every flag
// of every selected row is set, unfix when every flag is clear, and reset when every selected row
// already has the defaults. One selected row at its defaults leaves fix and unfix enabled and
// reset disabled; an empty selection disables all three.
void TransformationsTableKnob::configureFixUnfixButtonsState() {
    if (!m_fixed) return;
    const DD::Image::Table_KnobI* table = bonesTransformationsTable();
    const std::vector<int> selected = table ? compat::selectedRows(*table) : std::vector<int>();
    if (selected.empty()) {
        setButtonsEnabled(false, false, false);
        return;
    }
    bool allFixed = true, allUnfixed = true, allDefault = true;
    for (int row : selected) {
        const FixedFlags flags = getTransformationFixedFlags(row);
        for (bool f : flags) {
            allFixed = allFixed && f;
            allUnfixed = allUnfixed && !f;
        }
        allDefault = allDefault && flags == DEFAULT_FLAGS;
    }
    setButtonsEnabled(!allFixed, !allUnfixed, !allDefault);
}

// Applies the option to each selected row, then sets the buttons to match the result: after
// fixing, every flag is set, so only unfix and reset stay enabled.
void TransformationsTableKnob::doFixUnfix(FixOption option) {
    DD::Image::Table_KnobI* table = bonesTransformationsTable();
    if (!table) return;
    for (int row : compat::selectedRows(*table)) {
        switch (option) {
            case FixOption::FIX:
                setFixedFlags(row, true);
                setButtonsEnabled(false, true, true);
                break;
            case FixOption::UNFIX:
                setFixedFlags(row, false);
                setButtonsEnabled(true, false, true);
                break;
            case FixOption::TO_DEFAULT:
                setDefaultFixedFlags(row);
                setButtonsEnabled(true, true, false);
                break;
        }
    }
}

// A button press opens a cn::Undo and registers the table before the flags change, so the press
// can be undone. An edit to the table refreshes the buttons, then hands the edited and selected
// rows to the subclass. Any other knob returns false so the caller can handle it.
bool TransformationsTableKnob::knob_changed(DD::Image::Knob* changed) {
    if (!changed) return false;
    const std::string& name = changed->name();
    const std::pair<const char*, FixOption> buttons[3] = {{FIX_SELECTED, FixOption::FIX},
                                                          {UNFIX_SELECTED, FixOption::UNFIX},
                                                          {TO_DEFAULT_SELECTED, FixOption::TO_DEFAULT}};
    for (const auto& button : buttons) {
        if (name != button.first) continue;
        cn::Undo undo;
        addToUndo(undo);
        doFixUnfix(button.second);
        return true;
    }
    if (name == BONE_TRANSFORMATIONS_KNOB) {
        configureFixUnfixButtonsState();
        const DD::Image::Table_KnobI* table = bonesTransformationsTable();
        const std::set<int> edited = table ? compat::editedRows(*table) : std::set<int>();
        const std::vector<int> selected = table ? compat::selectedRows(*table) : std::vector<int>();
        onTableKnobModified(edited, selected);
        return true;
    }
    return false;
}

// Feeds 16 floats per row, taken from the bone's matrix at the frame, so any change to rotation,
// translation or row count changes the hash. Names, flags and bone indices do not enter it.
void TransformationsTableKnob::append(DD::Image::Hash& hash, double frame) {
    const int rows = rowCount();
    for (int row = 0; row < rows; ++row) {
        const glm::mat4 m = getBoneTransform(frame, row).second;
        hash.append(&m[0][0], sizeof(float) * 16);
    }
}

// The cn::Undo overload registers the table with that undo. The overload without arguments and
// stopAddToUndo wrap the host's add_to_undo and stop_add_to_undo, which must be called as a pair.
void TransformationsTableKnob::addToUndo(cn::Undo& undo) {
    if (DD::Image::Knob* table = knob(BONE_TRANSFORMATIONS_KNOB)) undo.addKnob(*table);
}

void TransformationsTableKnob::addToUndo() {
    if (DD::Image::Knob* table = knob(BONE_TRANSFORMATIONS_KNOB)) table->add_to_undo();
}

void TransformationsTableKnob::stopAddToUndo() {
    if (DD::Image::Knob* table = knob(BONE_TRANSFORMATIONS_KNOB)) table->stop_add_to_undo();
}

}  // namespace ald
