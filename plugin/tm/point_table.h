#pragma once

#include "DDImage/Table_KnobI.h"
#include "plugin/cn/table_holder.h"
#include "rigged_geo/geo.h"

namespace DD {
namespace Image {
class Knob_Closure;
}  // namespace Image
}  // namespace DD

namespace zp::detail {
class AnimatedPinsStorage;
}

namespace tmk::outdated {

// The invisible table "handlers" in which earlier versions saved pins. It is still made so that
// old scripts load; its rows are moved into the pin store and deleted at the next knob pass.
class PointTable {
public:
    // Column indices in the saved layout.
    enum Column {
        X2D = 0,
        Y2D = 1,
        CAM3D = 2,
        X3D = 3,
        Y3D = 4,
        ID = 5,
        BX = 6,
        BY = 7,
        BZ = 8,
        P00 = 9,
        P01 = 10,
        P10 = 11,
        P11 = 12,
        P20 = 13,
        P21 = 14,
        UNPINNED = 15,
        FRAME = 16,
    };

    PointTable();
    virtual ~PointTable();

    void processKnobs(DD::Image::Knob_Closure& f);
    virtual void formatTableKnob(DD::Image::Table_KnobI& table);
    // Moves the rows into the store, replacing its pins, and deletes them; nothing without rows.
    void migrateTo(zp::detail::AnimatedPinsStorage& storage);

    int rowCount() const;
    rg::SurfacePoint surfacePoint(int row) const;

protected:
    const DD::Image::Table_KnobI* table() const { return m_table.table(); }
    cn::TableHolder& holder() { return m_table; }

private:
    cn::TableHolder m_table;
};

}  // namespace tmk::outdated
