/*
 * The legacy "handlers" table knob: one row per pin, with keyed 2D positions, a barycentric
 * surface point, point indices and a keyed unpinned flag. Besides declaring the columns, its job
 * is migrateTo, which copies the rows into the animated pins store. It then empties the table so
 * that the copy happens only once.
 */
#include "plugin/tm/point_table.h"

#include <cmath>

#include "plugin/cn/host_compat.h"
#include "zantrope_cpp/detail/animated_pins_storage.h"
#include "zantrope_cpp/detail/convert.h"

namespace tmk::outdated {

namespace compat = cn::compat;

PointTable::PointTable() : m_table("handlers", "handlers", false) {}

PointTable::~PointTable() = default;

void PointTable::processKnobs(DD::Image::Knob_Closure& f) {
    m_table.processTableKnobs(f, [this](DD::Image::Table_KnobI& table) { formatTableKnob(table); });
}

// The column constants used below address columns by position, so the order in which the columns
// are added fixes what each constant reads.
void PointTable::formatTableKnob(DD::Image::Table_KnobI& table) {
    const int keyed = compat::TABLE_ANIMATED_COLUMN;
    const int number = compat::TABLE_NUMBER_COLUMN;
    compat::addTableColumn(table, "x2d", "x", keyed, true, 50, false);
    compat::addTableColumn(table, "y2d", "y", keyed, true, 50, false);
    compat::addTableTextColumn(table, "cam3d", "cam3d", true, 50);
    compat::addTableColumn(table, "x3d", "x", keyed, true, 50, false);
    compat::addTableColumn(table, "y3d", "y", keyed, true, 50, false);
    cn::addHiddenSizeTColumn(table, "id", false);
    for (const char* name : {"bx", "by", "bz", "p00", "p01", "p10", "p11", "p20", "p21"})
        compat::addTableColumn(table, name, name, number, true, 50, false);
    compat::addTableColumn(table, "unpinned", "unpinned", keyed, true, 50, false);
    compat::setAnimatedColumns(table, {X2D, Y2D, X3D, Y3D});
}

// The count is zero before the table knob exists.
int PointTable::rowCount() const { return table() ? compat::rowCount(*table()) : 0; }

rg::SurfacePoint PointTable::surfacePoint(int row) const {
    const DD::Image::Table_KnobI& t = *table();
    rg::SurfacePoint sp;
    sp.barycentric = glm::vec3(static_cast<float>(compat::cellNumber(t, row, BX)),
                               static_cast<float>(compat::cellNumber(t, row, BY)),
                               static_cast<float>(compat::cellNumber(t, row, BZ)));
    // Indices were saved as floats; a negative or not-a-number cell gives index 0.
    const auto index = [&](int column) {
        const double v = compat::cellNumber(t, row, column);
        return v > 0 && std::isfinite(v) ? static_cast<std::size_t>(v) : std::size_t(0);
    };
    // Only the p01, p11 and p21 columns are read back as point indices.
    sp.pointIdx = {index(P01), index(P11), index(P21)};
    return sp;
}

namespace {

bool hasKeyAt(const DD::Image::Table_KnobI& table, int row, int column, double t) {
    const int keys = compat::cellKeyCount(table, row, column);
    // Key times are compared exactly.
    for (int k = 0; k < keys; ++k)
        if (compat::cellKeyTime(table, row, column, k) == t) return true;
    return false;
}

}  // namespace

void PointTable::migrateTo(zp::detail::AnimatedPinsStorage& storage) {
    const int rows = rowCount();
    // An empty table leaves the store untouched, which matters because this runs on every knob
    // pass.
    if (rows == 0) return;
    const DD::Image::Table_KnobI& t = *table();
    // Otherwise the store is replaced, and row r becomes pin r.
    storage.removePins();
    for (int r = 0; r < rows; ++r) {
        const auto index = static_cast<std::size_t>(r);
        storage.addPinNoKeyframes(zp::detail::convert(surfacePoint(r)));
        const int keys = compat::cellKeyCount(t, r, X2D);
        for (int k = 0; k < keys; ++k) {
            const double time = compat::cellKeyTime(t, r, X2D, k);
            // y is read at x's key times, so Y2D keys at other times are not carried over.
            const glm::vec2 position(static_cast<float>(compat::cellValueAt(t, r, X2D, time)),
                                     static_cast<float>(compat::cellValueAt(t, r, Y2D, time)));
            // The time is truncated toward zero, so 2.9 gives frame 2.
            const int frame = static_cast<int>(time);
            storage.movePin(frame, index, position);
            // A pin is disabled only where the unpinned column has a key at exactly this time with
            // value 1.
            if (hasKeyAt(t, r, UNPINNED, time) && compat::cellValueAt(t, r, UNPINNED, time) == 1.0)
                storage.pinEnable(frame, index, false);
        }
    }
    // Emptying the table makes later calls return at the first check.
    m_table.clearTable();
}

}  // namespace tmk::outdated
