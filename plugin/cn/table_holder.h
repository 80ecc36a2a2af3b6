#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <boost/function.hpp>

#include "DDImage/Knob.h"
#include "DDImage/Table_KnobI.h"

namespace cn {

class Undo;

// A host table knob owned by a node: made during knob building, its columns added by the owner
// only when the host makes knobs.
class TableHolder {
public:
    TableHolder(const char* name, const char* label, bool visible);

    void processTableKnobs(DD::Image::Knob_Closure& closure, boost::function<void(DD::Image::Table_KnobI&)> formatter);
    DD::Image::Table_KnobI* table() { return m_table; }
    const DD::Image::Table_KnobI* table() const { return m_table; }
    void clearTable();
    void addToUndo(Undo& undo);

private:
    DD::Image::Table_KnobI* m_table = nullptr;
    DD::Image::Knob* m_knob = nullptr;
    const char* m_name;
    const char* m_label;
    bool m_visible;
};

// Row ids kept in hidden text cells as plain decimal digits.
void addHiddenSizeTColumn(DD::Image::Table_KnobI& table, const std::string& name, bool flag);
std::string makeString(std::size_t value);
// The id no row has: what a cell that does not hold an id reads as.
constexpr std::size_t MISSING_SIZE_T = static_cast<std::size_t>(-1);
// The value of a non-empty text of decimal digits; nothing for any other text or one too large.
std::optional<std::size_t> tryParseSizeT(const std::string& text);
// As tryParseSizeT, with MISSING_SIZE_T for a text that is not an id.
std::size_t parseSizeT(const std::string& text);
std::size_t getCellSizeT(const DD::Image::Table_KnobI& table, int row, int column);
bool setCellSizeT(DD::Image::Table_KnobI& table, int row, int column, std::size_t value);

}  // namespace cn
