/*
 * Wraps a node's host table knob and stores row ids as decimal text. processTableKnobs runs on
 * every knob pass, refreshing the knob and table pointers and attaching the tooltip. A hidden
 * table also gets the no-rerender and invisible flags. The formatter that adds columns runs only
 * on the pass that makes knobs. The parse helpers accept only unsigned decimal digits, so a cell
 * edited to anything else reads as MISSING_SIZE_T.
 */
#include "plugin/cn/table_holder.h"

#include <limits>

#include "DDImage/Knobs.h"
#include "plugin/cn/host_compat.h"
#include "plugin/cn/undo.h"

namespace cn {

namespace {

const char* const TABLE_TOOLTIP =
    "User track table. User tracks help to position a Geometry and to track it. Before tracking you can enable or "
    "disable user tracks.<p>User tracks can be imported from a Tracker or a CameraTracker node. <p>User tracks should "
    "be on a Geometry to affect the tracking.Table columns:<ul>   <li><b>e:</b> enable user track.</li>   "
    "<li><b>name:</b> user track's name.</li>   <li><b>x:</b> user track's image coordinate.</li>   <li><b>y:</b> "
    "user track's image coordinate.</li>   <li><b>tolerance:</b> maximum possible error of user track positioning in "
    "pixels.</li>   <li><b>reference_frame:</b> frame from where the coordinate on the surface of the object "
    "corresponding to user track is taken. Reference frame should be keyframe.</li></ul>";

}  // namespace

TableHolder::TableHolder(const char* name, const char* label, bool visible)
    : m_name(name), m_label(label), m_visible(visible) {}

void TableHolder::processTableKnobs(DD::Image::Knob_Closure& closure,
                                    boost::function<void(DD::Image::Table_KnobI&)> formatter) {
    // The pointers are taken again on each pass; table(), clearTable() and addToUndo() use
    // whatever the last pass produced, and do nothing while they are null.
    m_knob = compat::makeTableKnob(closure, m_name, m_label);
    m_table = compat::tableInterface(m_knob);
    DD::Image::Tooltip(closure, TABLE_TOOLTIP);
    if (!m_visible) DD::Image::SetFlags(closure, compat::FLAG_NO_RERENDER | compat::FLAG_INVISIBLE);
    if (compat::makingKnobs(closure) && m_table && formatter) formatter(*m_table);
}

void TableHolder::clearTable() {
    if (!m_table) return;
    // Rows are removed from last to first, so each index is still valid when its turn comes.
    for (int row = compat::rowCount(*m_table) - 1; row >= 0; --row) compat::removeRow(*m_table, row);
}

void TableHolder::addToUndo(Undo& undo) {
    if (m_knob) undo.addKnob(*m_knob);
}

void addHiddenSizeTColumn(DD::Image::Table_KnobI& table, const std::string& name, bool flag) {
    compat::addTableTextColumn(table, name, name, /*editable*/ false, /*width*/ 70, /*hidden*/ true, flag);
}

std::string makeString(std::size_t value) { return std::to_string(value); }

std::optional<std::size_t> tryParseSizeT(const std::string& text) {
    if (text.empty()) return std::nullopt;
    constexpr std::size_t MAX = std::numeric_limits<std::size_t>::max();
    std::size_t value = 0;
    for (char c : text) {
        // Signs, spaces and any other character disqualify the text, so " 12" and "+12" both give
        // nothing.
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::size_t>(c - '0');
        // Checks for overflow before multiplying: value * 10 + digit fits only while value <= (MAX
        // - digit) / 10. With a 64-bit size_t, 18446744073709551615 parses and
        // 18446744073709551616 does not.
        if (value > (MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Text that is not an id maps to MISSING_SIZE_T, which is also the largest value, so a cell
// holding that number reads the same way.
std::size_t parseSizeT(const std::string& text) { return tryParseSizeT(text).value_or(MISSING_SIZE_T); }

std::size_t getCellSizeT(const DD::Image::Table_KnobI& table, int row, int column) {
    return parseSizeT(compat::cellText(table, row, column));
}

bool setCellSizeT(DD::Image::Table_KnobI& table, int row, int column, std::size_t value) {
    return compat::setCellText(table, row, column, makeString(value));
}

}  // namespace cn
