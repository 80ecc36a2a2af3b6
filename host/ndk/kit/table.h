/*
 * Declares TableImpl, the in-memory Table_KnobI that a Knob is given: column descriptions sit in
 * m_columns and each row is a vector of Cell in m_rows. Selection, the list of edited cells and
 * the kind of the last change are kept beside the cells, and the getters below return copies of
 * them. userEdit is how the host applies one user edit to a cell from its text and records it as
 * the last change.
 */
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "DDImage/Table_KnobI.h"
#include "kit/knob_data.h"

namespace DD {
namespace Image {
namespace kit {

// A table bound to one knob for its whole life: m_knob is a reference, so the knob must outlive
// the table.
class TableImpl : public Table_KnobI {
public:
    // How one column is shown and read: type is one of the Table_KnobI column kinds, and a new
    // Column starts as a visible, non-editable text column of width 0.
    struct Column {
        std::string name, label;
        int type = TextColumn;
        bool editable = false;
        int width = 0;
        bool hidden = false;
        bool flag = false;
    };
    // The content of one cell; which of its members a column uses depends on that column's type.
    struct Cell {
        std::string text;
        bool flag = false;
        Channel number;
    };

    explicit TableImpl(Knob& knob) : m_knob(knob) {}

    Knob* knob() override { return &m_knob; }
    int addStringColumn(const std::string& name, const std::string& label, bool editable, int width,
                        bool flag) override;
    int addColumn(const std::string& name, const std::string& label, int type, bool editable, int width) override;
    void setColumnList(const std::vector<int>& columns) override { m_columnList = columns; }
    const std::vector<int>& columnList() const override { return m_columnList; }
    void setColumnHidden(int column, bool hidden) override;
    int getColumnCount() const override { return static_cast<int>(m_columns.size()); }
    std::string getColumnName(int column) const override;
    int getColumnType(int column) const override;
    bool isColumnHidden(int column) const override;
    bool isColumnEditable(int column) const override;
    int findColumn(const std::string& name) const override;

    int getRowCount() const override { return static_cast<int>(m_rows.size()); }
    int addRow(int index) override;
    void deleteRow(int row) override;
    void deleteAllSelectedRows() override;
    void selectRow(int row, bool addToSelection) override;
    void clearSelection() override { m_selected.clear(); }
    // Copies the set, so rows come out in ascending order, each row once, however often selectRow
    // added it.
    std::vector<int> getSelectedRows() const override { return {m_selected.begin(), m_selected.end()}; }
    // Returned by value, so a caller's list stays unchanged by later edits.
    std::vector<std::pair<int, int>> getEditedCells() const override { return m_edited; }
    int getLastChangeType() const override { return m_lastChange; }

    std::string getCellString(int row, int column) const override;
    bool setCellString(int row, int column, const std::string& text) override;
    bool getCellBool(int row, int column) const override;
    void setCellBool(int row, int column, bool value) override;
    double getCellFloat(int row, int column) const override;
    void setCellFloat(int row, int column, double value) override;
    double getValueAt(int row, int column, double t) const override;
    void setValueAt(int row, int column, double t, double value) override;
    int getKeyCount(int row, int column) const override;
    double getKeyTime(int row, int column, int k) const override;
    void removeKeyAt(int row, int column, double t) override;
    void clearAnimated(int row, int column) override;
    void setAnimated(int row, int column) override;
    bool isAnimated(int row, int column) const override;

    // The host's side: a user edit of one cell from its text, recorded as the last change.
    bool userEdit(int row, int column, const std::string& text);
    const std::vector<Column>& columns() const { return m_columns; }
    const std::vector<std::vector<Cell>>& rows() const { return m_rows; }
    std::vector<std::vector<Cell>>& rows() { return m_rows; }
    // True only for the three column kinds that hold numbers; TextColumn and every other kind give
    // false.
    static bool isNumberType(int type) {
        return type == NumberColumn || type == AnimatedColumn || type == PerFrameColumn;
    }

private:
    const Cell* cell(int row, int column) const;
    Cell* cell(int row, int column);
    void written();

    // The knob that owns this table, returned by knob() as a pointer.
    Knob& m_knob;
    std::vector<Column> m_columns;
    std::vector<std::vector<Cell>> m_rows;
    std::set<int> m_selected;
    std::vector<int> m_columnList;
    std::vector<std::pair<int, int>> m_edited;
    // Stays NoChange until a change is recorded; getLastChangeType reports it.
    int m_lastChange = NoChange;
};

}  // namespace kit
}  // namespace Image
}  // namespace DD
