#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <glm/vec2.hpp>

#include "plugin/cn/table_holder.h"

namespace DD {
namespace Image {
struct LinkableKnobInfo;
}
}  // namespace DD

namespace cn {
class Undo;
}

namespace ot {

// Typed access to the user-track table "helpers": one row per track, with per-frame enable, position
// and tolerance cells, a reference frame and a hidden id.
class HelpersTable {
public:
    enum Column { ENABLED = 0, NAME = 1, X = 2, Y = 3, TOLERANCE = 4, REFERENCE_FRAME = 5, ID = 6, COLUMNS = 7 };

    struct HelperInfo {
        int row = 0;
        std::string name;
        glm::vec2 position{0.0f};
        double tolerance = 0.0;
        std::pair<double, double> range;
        double referenceFrame = 0.0;
    };

    HelpersTable(const char* name, const char* label, bool visible);

    // Makes the table knob; its columns are laid out when the host makes knobs.
    void processKnobs(DD::Image::Knob_Closure& f);

    DD::Image::Table_KnobI& table();
    const DD::Image::Table_KnobI& table() const;
    DD::Image::Knob* knob();
    int rowCount() const;
    bool enabledAt(double t, int row) const;
    std::string name(int row) const;
    void setName(int row, const std::string& name);
    glm::vec2 helperPosition(double t, int row) const;
    double userErrorAt(double t, int row) const;
    // Sets the tolerance at t without leaving a key there when there was none.
    void setUserErrorAt(double t, int row, double value);
    double referenceFrame(int row) const;
    void setReferenceFrame(double value, int row);
    // The first and last key times of the row's "x" cell; nothing without keys.
    std::optional<std::pair<double, double>> frameRange(int row) const;
    void setEnabledAt(double t, int row, bool enabled);
    void removeEnabledKeyAt(double t, int row);
    std::size_t id(int row) const;
    void setId(int row, std::size_t id);
    int addNewRow();
    std::vector<int> selectedRows() const;
    void deleteSelectedRows();
    void addToUndo(cn::Undo& undo);
    // Rows of the cells of the user's last edit in that column, in the table's order.
    std::vector<int> modifiedRowsAtCol(int column) const;
    std::vector<int> modifiedUserErrorsRows() const { return modifiedRowsAtCol(TOLERANCE); }
    std::vector<int> modifiedReferenceFramesRows() const { return modifiedRowsAtCol(REFERENCE_FRAME); }
    bool selectedRowsWasModified() const;
    DD::Image::LinkableKnobInfo createLinkAt(double t, int row);
    // Every row enabled at t whose range holds t, in row order.
    std::vector<HelperInfo> loadEnableHelpersInfoAt(double t) const;
    HelperInfo makeHelperInfo(int row, double t, const std::pair<double, double>& range) const;

private:
    cn::TableHolder m_holder;
};

}  // namespace ot
