/*
 * Wraps the table knob held by a cn::TableHolder, addressing cells by Column index through
 * cn::compat helpers; per-frame cells are read and written at a time t. processKnobs must run
 * first: until the knob exists, table() throws std::logic_error, while rowCount reports 0. A row's
 * frame range is taken from the keys of its x cell. loadEnableHelpersInfoAt gathers per-row
 * snapshots for rows that are enabled at t with t inside that range.
 */
#include "plugin/ot/helpers_table.h"

#include <stdexcept>

#include "DDImage/LinkableI.h"
#include "DDImage/Table_KnobI.h"
#include "plugin/cn/host_compat.h"

namespace compat = cn::compat;

namespace ot {

HelpersTable::HelpersTable(const char* name, const char* label, bool visible) : m_holder(name, label, visible) {}

void HelpersTable::processKnobs(DD::Image::Knob_Closure& f) {
    m_holder.processTableKnobs(f, [](DD::Image::Table_KnobI& table) {
        // Columns are added in the order of the Column enum (e = 0 through id = 6), because cells
        // are addressed by those indices and createLinkAt flattens them as row*COLUMNS+column.
        compat::addTableColumn(table, "e", "e", compat::TABLE_PER_FRAME_COLUMN, true, 20, false);
        compat::addTableTextColumn(table, "name", "name", true, 70);
        compat::addTableColumn(table, "x", "x", compat::TABLE_PER_FRAME_COLUMN, true, 70, false);
        compat::addTableColumn(table, "y", "y", compat::TABLE_PER_FRAME_COLUMN, true, 70, false);
        compat::addTableColumn(table, "tolerance", "tolerance", compat::TABLE_PER_FRAME_COLUMN, true, 100, false);
        compat::addTableColumn(table, "reference_frame", "reference_frame", compat::TABLE_NUMBER_COLUMN, true, 150,
                               false);
        cn::addHiddenSizeTColumn(table, "id", false);
        compat::setAnimatedColumns(table, {X, Y});
    });
}

DD::Image::Table_KnobI& HelpersTable::table() {
    if (!m_holder.table()) throw std::logic_error("the user-track table is used before its knob is made");
    return *m_holder.table();
}

const DD::Image::Table_KnobI& HelpersTable::table() const {
    if (!m_holder.table()) throw std::logic_error("the user-track table is used before its knob is made");
    return *m_holder.table();
}

DD::Image::Knob* HelpersTable::knob() { return table().knob(); }

// Unlike table(), this does not throw without a knob, so callers can count rows before knobs
// exist.
int HelpersTable::rowCount() const { return m_holder.table() ? compat::rowCount(*m_holder.table()) : 0; }

// Any nonzero value counts as enabled.
bool HelpersTable::enabledAt(double t, int row) const { return compat::cellValueAt(table(), row, ENABLED, t) != 0.0; }

std::string HelpersTable::name(int row) const { return compat::cellText(table(), row, NAME); }

void HelpersTable::setName(int row, const std::string& name) { compat::setCellText(table(), row, NAME, name); }

glm::vec2 HelpersTable::helperPosition(double t, int row) const {
    return {static_cast<float>(compat::cellValueAt(table(), row, X, t)),
            static_cast<float>(compat::cellValueAt(table(), row, Y, t))};
}

double HelpersTable::userErrorAt(double t, int row) const { return compat::cellValueAt(table(), row, TOLERANCE, t); }

void HelpersTable::setUserErrorAt(double t, int row, double value) {
    bool keyed = false;
    // Records whether a key sits exactly at t before the write, which may add one.
    for (int k = 0; k < compat::cellKeyCount(table(), row, TOLERANCE); ++k) {
        keyed = keyed || compat::cellKeyTime(table(), row, TOLERANCE, k) == t;
    }
    const bool animated = compat::cellKeyCount(table(), row, TOLERANCE) > 0;
    if (!animated) {
        // A constant tolerance stays constant.
        compat::setCellNumber(table(), row, TOLERANCE, value);
        return;
    }
    compat::setCellValueAt(table(), row, TOLERANCE, t, value);
    // When t had no key before, the key at t is removed after the write, so the curve keeps only
    // the keys it already had.
    if (!keyed) compat::removeCellKeyAt(table(), row, TOLERANCE, t);
}

double HelpersTable::referenceFrame(int row) const { return compat::cellNumber(table(), row, REFERENCE_FRAME); }

void HelpersTable::setReferenceFrame(double value, int row) {
    compat::setCellNumber(table(), row, REFERENCE_FRAME, value);
}

std::optional<std::pair<double, double>> HelpersTable::frameRange(int row) const {
    // The first and last key times give the range: keys at 10, 15 and 30 yield (10,30).
    const int keys = compat::cellKeyCount(table(), row, X);
    if (keys <= 0) return std::nullopt;
    return std::make_pair(compat::cellKeyTime(table(), row, X, 0), compat::cellKeyTime(table(), row, X, keys - 1));
}

void HelpersTable::setEnabledAt(double t, int row, bool enabled) {
    compat::setCellValueAt(table(), row, ENABLED, t, enabled ? 1.0 : 0.0);
}

void HelpersTable::removeEnabledKeyAt(double t, int row) { compat::removeCellKeyAt(table(), row, ENABLED, t); }

std::size_t HelpersTable::id(int row) const { return cn::getCellSizeT(table(), row, ID); }

void HelpersTable::setId(int row, std::size_t id) { cn::setCellSizeT(table(), row, ID, id); }

int HelpersTable::addNewRow() { return compat::appendRow(table()); }

std::vector<int> HelpersTable::selectedRows() const { return compat::selectedRows(table()); }

void HelpersTable::deleteSelectedRows() { compat::deleteSelectedRows(table()); }

void HelpersTable::addToUndo(cn::Undo& undo) { m_holder.addToUndo(undo); }

std::vector<int> HelpersTable::modifiedRowsAtCol(int column) const {
    std::vector<int> rows;
    for (const auto& cell : compat::editedCells(table())) {
        // Edited cells come as (row, column) pairs; only those in the requested column are kept.
        if (cell.second == column) rows.push_back(cell.first);
    }
    return rows;
}

bool HelpersTable::selectedRowsWasModified() const {
    const int kind = compat::lastTableChangeType(table());
    return (kind == 1 || kind == 2) && !selectedRows().empty();
}

DD::Image::LinkableKnobInfo HelpersTable::createLinkAt(double t, int row) {
    // Cell indices are flattened per row. Row 2's x cell is 2*7+2 = 16 and its y cell is 17.
    return compat::makeLinkableKnobInfo(knob(), name(row), enabledAt(t, row), true,
                                        {row * COLUMNS + X, row * COLUMNS + Y});
}

std::vector<HelpersTable::HelperInfo> HelpersTable::loadEnableHelpersInfoAt(double t) const {
    std::vector<HelperInfo> infos;
    for (int row = 0; row < rowCount(); ++row) {
        if (!enabledAt(t, row)) continue;
        const auto range = frameRange(row);
        // Both range ends are inclusive: range (10,30) includes t = 10 and t = 30.
        if (!range || t < range->first || t > range->second) continue;
        infos.push_back(makeHelperInfo(row, t, *range));
    }
    return infos;
}

// Position and tolerance are sampled at t, the reference frame is read as the row's single number,
// and the range is passed in rather than read again.
HelpersTable::HelperInfo HelpersTable::makeHelperInfo(int row, double t, const std::pair<double, double>& range) const {
    HelperInfo info;
    info.row = row;
    info.name = name(row);
    info.position = helperPosition(t, row);
    info.tolerance = userErrorAt(t, row);
    info.range = range;
    info.referenceFrame = referenceFrame(row);
    return info;
}

}  // namespace ot
