#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace DD {
namespace Image {

class Knob;

// The rows and columns of a table knob. Columns are text, number, animated number, flag or
// per-frame value; animated and per-frame cells hold keys like an animated knob channel.
class Table_KnobI {
public:
    enum ColumnType { TextColumn = 0, NumberColumn = 1, AnimatedColumn = 2, FlagColumn = 4, PerFrameColumn = 5 };
    // What the last user edit did.
    enum ChangeType { NoChange = 0, CellEdit = 1, AnimatedCellEdit = 2, RowsChanged = 3 };

    virtual ~Table_KnobI();
    virtual Knob* knob() = 0;

    // Columns; each call returns the new column's index.
    virtual int addStringColumn(const std::string& name, const std::string& label, bool editable, int width,
                                bool flag = false) = 0;
    virtual int addColumn(const std::string& name, const std::string& label, int type, bool editable,
                          int width = 0) = 0;
    virtual void setColumnList(const std::vector<int>& columns) = 0;
    virtual const std::vector<int>& columnList() const = 0;
    virtual void setColumnHidden(int column, bool hidden) = 0;
    virtual int getColumnCount() const = 0;
    virtual std::string getColumnName(int column) const = 0;
    virtual int getColumnType(int column) const = 0;
    virtual bool isColumnHidden(int column) const = 0;
    virtual bool isColumnEditable(int column) const = 0;
    virtual int findColumn(const std::string& name) const = 0;  // -1 when absent

    // Rows.
    virtual int getRowCount() const = 0;
    virtual int addRow(int index = -1) = 0;  // -1 appends; returns the new row's index
    virtual void deleteRow(int row) = 0;
    virtual void deleteAllSelectedRows() = 0;
    virtual void selectRow(int row, bool addToSelection = false) = 0;
    virtual void clearSelection() = 0;
    virtual std::vector<int> getSelectedRows() const = 0;
    virtual std::vector<std::pair<int, int>> getEditedCells() const = 0;  // (row, column), ascending
    virtual int getLastChangeType() const = 0;

    // Cells. Out-of-range rows and columns read as empty, false or 0 and ignore writes.
    virtual std::string getCellString(int row, int column) const = 0;
    virtual bool setCellString(int row, int column, const std::string& text) = 0;
    virtual bool getCellBool(int row, int column) const = 0;
    virtual void setCellBool(int row, int column, bool value) = 0;
    virtual double getCellFloat(int row, int column) const = 0;  // at the knob's frame
    virtual void setCellFloat(int row, int column, double value) = 0;

    // Animated cells.
    virtual double getValueAt(int row, int column, double t) const = 0;
    virtual void setValueAt(int row, int column, double t, double value) = 0;  // keys t
    virtual int getKeyCount(int row, int column) const = 0;
    virtual double getKeyTime(int row, int column, int k) const = 0;
    virtual void removeKeyAt(int row, int column, double t) = 0;
    virtual void clearAnimated(int row, int column) = 0;
    virtual void setAnimated(int row, int column) = 0;
    virtual bool isAnimated(int row, int column) const = 0;
};

}  // namespace Image
}  // namespace DD
