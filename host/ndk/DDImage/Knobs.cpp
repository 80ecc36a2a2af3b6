/*
 * Builds the kit's built-in knobs and the table knob's cells, and defines the maker functions an
 * operator calls with a Knob_Closure. makeBuiltinKnob sizes a KnobData's value channels by kind
 * through channelCount and attaches the interface object for enumeration, array, axis,
 * meta-keyframe and table kinds. Most of those objects hold the KnobData by reference and read it
 * at the frame KnobData::frame gives. Every TableImpl change goes through written(), which must
 * run on the UI thread, reports the write for the node and records undo. tableToScript and
 * tableFromScript round-trip a table as a braced word of column names followed by one braced word
 * per row.
 */
#include "DDImage/Knobs.h"

#include <algorithm>
#include <cmath>

#include "DDImage/LinkableI.h"
#include "kit/knob_data.h"
#include "kit/runtime.h"
#include "kit/script_text.h"
#include "kit/table.h"

namespace DD {
namespace Image {

// Out-of-line destructor definitions for the knob interfaces, so each has one translation unit
// that defines it.
Table_KnobI::~Table_KnobI() = default;
ArrayKnobI::~ArrayKnobI() = default;
ArrayKnobI::ValueProvider::~ValueProvider() = default;
Axis_KnobI::~Axis_KnobI() = default;
Enumeration_KnobI::~Enumeration_KnobI() = default;
MetaKeyFrame_KnobI::~MetaKeyFrame_KnobI() = default;
MetaKeyFrameDelegate::~MetaKeyFrameDelegate() = default;
LinkableI::~LinkableI() = default;

namespace kit {

// Uses the output frame of the node's operator when the knob has both a node and an operator;
// otherwise it falls back to the runtime's global frame, so knobs without a node still evaluate
// somewhere.
double KnobData::frame() const {
    if (node && node->op) return node->op->outputContext().frame();
    return Runtime::get().frame;
}

namespace {

// Degrees-to-radians factor; rotation channels hold degrees.
constexpr double DEG = 3.14159265358979323846 / 180.0;

// Exists only so makeBuiltinKnob can reach Knob's protected kind constructor through make_unique.
class BuiltinKnob : public Knob {
public:
    explicit BuiltinKnob(int kind) : Knob(kind) {}
};

// Holds the KnobData by reference, so it must not outlive the knob's data. The selection is
// channel 0 read at the knob's current frame.
class EnumImpl : public Enumeration_KnobI {
public:
    explicit EnumImpl(const KnobData& d) : m_data(d) {}
    void menu(const std::vector<std::string>& items) override { m_items = items; }
    const std::vector<std::string>& menu() const override { return m_items; }
    std::string getSelectedItemString() const override {
        const double v = m_data.channels[0].at(m_data.frame());
        // The value is used as an index: negative or past the last item gives an empty string, and
        // a fraction truncates, e.g. 1.7 selects item 1.
        if (v < 0 || v >= static_cast<double>(m_items.size())) return {};
        return m_items[static_cast<std::size_t>(v)];
    }

private:
    const KnobData& m_data;
    std::vector<std::string> m_items;
};

// Size is fixed at construction from the channel count after channelCount's clamp.
class ArrayImpl : public ArrayKnobI {
public:
    explicit ArrayImpl(int size) : m_size(size) {}
    int arraySize() const override { return m_size; }
    // The provider is kept as a raw pointer that this class never deletes. Setting it tells the
    // runtime that links and the node tree may have changed.
    void setValueProvider(ValueProvider* provider) override {
        m_provider = provider;
        kit::linksMayHaveChanged(nullptr, nullptr);
        kit::treeChanged();
    }
    ValueProvider* valueProvider() const override { return m_provider; }

private:
    int m_size;
    ValueProvider* m_provider = nullptr;
};

// Channels 0-2 hold rotation, 3-5 translation and 6-8 scale; axisMatrix relies on the same layout.
class AxisImpl : public Axis_KnobI {
public:
    explicit AxisImpl(const KnobData& d) : m_data(d) {}
    // Each call can only switch one part on; nothing here switches a part off again.
    void setup(int what) override {
        if (what == ENABLE_ROTATION) m_rotation = true;
        if (what == ENABLE_TRANSLATION) m_translation = true;
        if (what == ENABLE_SCALE) m_scale = true;
    }
    bool rotationEnabled() const override { return m_rotation; }
    bool translationEnabled() const override { return m_translation; }
    bool scaleEnabled() const override { return m_scale; }
    Vector3 rotation(const OutputContext& c) const override { return triple(0, c.frame()); }
    Vector3 translation(const OutputContext& c) const override { return triple(3, c.frame()); }
    Vector3 scale(const OutputContext& c) const override { return triple(6, c.frame()); }
    Matrix4 matrix(const OutputContext& c) const override { return axisMatrix(m_data, c.frame()); }

private:
    // Reads the three channel curves directly at t, while matrix() goes through the knob's
    // get_value_at.
    Vector3 triple(std::size_t first, double t) const {
        return {static_cast<float>(m_data.channels[first].at(t)), static_cast<float>(m_data.channels[first + 1].at(t)),
                static_cast<float>(m_data.channels[first + 2].at(t))};
    }
    const KnobData& m_data;
    bool m_rotation = false, m_translation = false, m_scale = false;
};

// Key frames come only from the delegate; without one the set is empty. The delegate is stored as
// a raw pointer and never deleted here.
class MetaImpl : public MetaKeyFrame_KnobI {
public:
    void setDelegate(MetaKeyFrameDelegate* delegate) override { m_delegate = delegate; }
    MetaKeyFrameDelegate* delegate() const override { return m_delegate; }
    std::set<float> keyFrames() const override {
        std::set<float> keys;
        if (m_delegate) m_delegate->getKeyFrames(this, keys);
        return keys;
    }

private:
    MetaKeyFrameDelegate* m_delegate = nullptr;
};

// Axis 0, 1, 2 is x, y, z. Only the 2x2 block of the other two axes is written, e.g. axis 2 gives
// a = 0 and b = 1, so m[0][0] = c, m[0][1] = s, m[1][0] = -s, m[1][1] = c; every other entry is
// whatever Matrix4 default-constructs to.
Matrix4 rotationAbout(int axis, double degrees) {
    Matrix4 m;
    const float c = static_cast<float>(std::cos(degrees * DEG)), s = static_cast<float>(std::sin(degrees * DEG));
    const int a = (axis + 1) % 3, b = (axis + 2) % 3;
    m[a][a] = c;
    m[a][b] = s;
    m[b][a] = -s;
    m[b][b] = c;
    return m;
}

}  // namespace

// Translation is written into row 3 and scale onto the diagonal of otherwise default matrices. The
// product is translate * Rz * Ry * Rx * scale, so changing the multiplication order changes the
// rotation convention. For example, r = (0, 0, 90) makes rotationAbout(2, 90) with c near 0 and s
// = 1.
Matrix4 composeTRS(const Vector3& t, const Vector3& r, const Vector3& s) {
    Matrix4 translate, scale;
    const float tv[3] = {t.x, t.y, t.z}, sv[3] = {s.x, s.y, s.z};
    for (int i = 0; i < 3; ++i) {
        translate[3][i] = tv[i];
        scale[i][i] = sv[i];
    }
    return translate * rotationAbout(2, r.z) * rotationAbout(1, r.y) * rotationAbout(0, r.x) * scale;
}

Matrix4 axisMatrix(const KnobData& d, double t) {
    // Fewer than 9 channels means the knob isn't an axis layout, so a default matrix is returned
    // instead of reading past the end.
    if (d.channels.size() < 9) return Matrix4();
    float v[9];
    for (std::size_t i = 0; i < 9; ++i) v[i] = static_cast<float>(d.self->get_value_at(t, static_cast<int>(i)));
    // Maps v[3..5] to translation, v[0..2] to rotation and v[6..8] to scale, matching AxisImpl's
    // channel order.
    return composeTRS({v[3], v[4], v[5]}, {v[0], v[1], v[2]}, {v[6], v[7], v[8]});
}

// Kinds not listed, such as text, button, tab and table, get 0 channels. For arrays, extra points
// to the requested size clamped at 0, e.g. -3 gives 0; a null extra gives 1.
int channelCount(int kind, const void* extra) {
    switch (kind) {
        case INT_KNOB:
        case ENUMERATION_KNOB:
        case BOOL_KNOB:
        case FLOAT_KNOB:
        case DOUBLE_KNOB:
        case INPUT_CHANNELSET_KNOB:
            return 1;
        case XY_KNOB:
        case RANGE_KNOB:
            return 2;
        case XYZ_KNOB:
        case COLOR_KNOB:
            return 3;
        case ACOLOR_KNOB:
            return 4;
        case FORMAT_KNOB:
            return 7;
        case AXIS_KNOB:
            return 9;
        case ARRAY_KNOB:
            return extra ? std::max(0, *static_cast<const int*>(extra)) : 1;
        default:
            return 0;
    }
}

// Class name reported for each kind; any unlisted kind reads as "Knob".
const char* kindName(int kind) {
    switch (kind) {
        case INT_KNOB:
            return "Int_Knob";
        case ENUMERATION_KNOB:
            return "Enumeration_Knob";
        case BOOL_KNOB:
            return "Bool_Knob";
        case FLOAT_KNOB:
            return "Float_Knob";
        case XY_KNOB:
            return "XY_Knob";
        case COLOR_KNOB:
            return "Color_Knob";
        case ACOLOR_KNOB:
            return "AColor_Knob";
        case TAB_KNOB:
            return "Tab_Knob";
        case CUSTOM_KNOB:
            return "Custom_Knob";
        case PYSCRIPT_KNOB:
            return "PyScript_Knob";
        case SPACER_KNOB:
            return "Spacer_Knob";
        case TEXT_KNOB:
            return "Text_Knob";
        case BUTTON_KNOB:
            return "Button_Knob";
        case TOOLBAR_KNOB:
            return "Toolbar_Knob";
        case TABLE_KNOB:
            return "Table_Knob";
        case LAYOUT_KNOB:
            return "Layout_Knob";
        case DOUBLE_KNOB:
            return "Double_Knob";
        case FILE_KNOB:
            return "File_Knob";
        case STRING_KNOB:
            return "String_Knob";
        case FORMAT_KNOB:
            return "Format_Knob";
        case INPUT_CHANNELSET_KNOB:
            return "Input_ChannelSet_Knob";
        case XYZ_KNOB:
            return "XYZ_Knob";
        case ARRAY_KNOB:
            return "Array_Knob";
        case AXIS_KNOB:
            return "Axis_Knob";
        case METAKEYFRAME_KNOB:
            return "MetaKeyFrame_Knob";
        case RANGE_KNOB:
            return "Range_Knob";
        default:
            return "Knob";
    }
}

// What extra points to depends on kind: a null-terminated item array for enumerations, an int size
// for arrays, the command for Python script knobs, the text for text knobs, and an int input index
// for channel-set knobs. Other kinds ignore it.
std::unique_ptr<Knob> makeBuiltinKnob(int kind, const void* extra) {
    auto knob = std::make_unique<BuiltinKnob>(kind);
    KnobData& d = knob->data();
    d.kind = kind;
    d.channels.resize(static_cast<std::size_t>(channelCount(kind, extra)));
    switch (kind) {
        case ENUMERATION_KNOB: {
            auto e = std::make_unique<EnumImpl>(d);
            std::vector<std::string> items;
            // Stops at the first null entry; a null extra gives an empty menu.
            for (auto* p = static_cast<const char* const*>(extra); p && *p; ++p) items.emplace_back(*p);
            e->menu(items);
            d.enumeration = std::move(e);
            break;
        }
        case ARRAY_KNOB:
            d.array = std::make_unique<ArrayImpl>(static_cast<int>(d.channels.size()));
            break;
        case AXIS_KNOB:
            d.axis = std::make_unique<AxisImpl>(d);
            // Scale channels start and default at 1, so an untouched axis knob gives unit scale
            // rather than collapsing to zero.
            for (std::size_t i = 6; i < 9; ++i) d.channels[i].value = d.channels[i].defaultValue = 1;
            break;
        case METAKEYFRAME_KNOB:
            d.meta = std::make_unique<MetaImpl>();
            break;
        case TABLE_KNOB:
            // The table keeps the knob itself so written() can reach its node and the undo system.
            d.table = std::make_unique<TableImpl>(*knob);
            break;
        case PYSCRIPT_KNOB:
            if (extra) d.command = static_cast<const char*>(extra);
            break;
        case TEXT_KNOB:
            if (extra) d.text = d.defaultText = static_cast<const char*>(extra);
            break;
        case INPUT_CHANNELSET_KNOB:
            if (extra) d.input = *static_cast<const int*>(extra);
            break;
        default:
            break;
    }
    return knob;
}

// ---- table ----

const TableImpl::Cell* TableImpl::cell(int row, int column) const {
    // Every cell accessor routes through here: an out-of-range row or column gives null, and
    // callers turn that into a no-op or a zero value.
    if (row < 0 || column < 0 || row >= getRowCount() || column >= getColumnCount()) return nullptr;
    return &m_rows[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)];
}

TableImpl::Cell* TableImpl::cell(int row, int column) {
    // Reuses the const lookup; the const_cast only removes the const added for that call, since
    // this object is non-const.
    return const_cast<Cell*>(static_cast<const TableImpl*>(this)->cell(row, column));
}

// Order: assert the UI thread, mark the node's knob written, then record undo. Undo is skipped
// while loading or while an undo or redo runs, so replaying a change doesn't record it again.
void TableImpl::written() {
    auto& rt = Runtime::get();
    rt.assertUiThread("table write");
    knobWritten(m_knob.node());
    if (rt.undo && !rt.loading && !rt.doingUndoRedo) rt.undo->knobChanged(m_knob);
}

// Appending an empty cell to every existing row keeps each row's length equal to the column count,
// which cell() and the script writer assume. Returns the new column's index.
int TableImpl::addStringColumn(const std::string& name, const std::string& label, bool editable, int width, bool flag) {
    Column c{name, label, TextColumn, editable, width, false, flag};
    m_columns.push_back(c);
    for (auto& row : m_rows) row.emplace_back();
    return getColumnCount() - 1;
}

int TableImpl::addColumn(const std::string& name, const std::string& label, int type, bool editable, int width) {
    Column c{name, label, type, editable, width, false, false};
    m_columns.push_back(c);
    for (auto& row : m_rows) row.emplace_back();
    return getColumnCount() - 1;
}

// Out-of-range columns are ignored here. The getters below give "", -1 or false for them.
void TableImpl::setColumnHidden(int column, bool hidden) {
    if (column >= 0 && column < getColumnCount()) m_columns[static_cast<std::size_t>(column)].hidden = hidden;
}

std::string TableImpl::getColumnName(int column) const {
    return column >= 0 && column < getColumnCount() ? m_columns[static_cast<std::size_t>(column)].name : std::string();
}

int TableImpl::getColumnType(int column) const {
    return column >= 0 && column < getColumnCount() ? m_columns[static_cast<std::size_t>(column)].type : -1;
}

bool TableImpl::isColumnHidden(int column) const {
    return column >= 0 && column < getColumnCount() && m_columns[static_cast<std::size_t>(column)].hidden;
}

bool TableImpl::isColumnEditable(int column) const {
    return column >= 0 && column < getColumnCount() && m_columns[static_cast<std::size_t>(column)].editable;
}

// Returns the first column with that name, or -1 when none has it.
int TableImpl::findColumn(const std::string& name) const {
    for (std::size_t i = 0; i < m_columns.size(); ++i)
        if (m_columns[i].name == name) return static_cast<int>(i);
    return -1;
}

// An out-of-range index appends. Selected rows at or after the insertion point shift down by one,
// e.g. selection {1, 3} with a row inserted at 2 becomes {1, 4}.
int TableImpl::addRow(int index) {
    if (index < 0 || index > getRowCount()) index = getRowCount();
    m_rows.insert(m_rows.begin() + index, std::vector<Cell>(m_columns.size()));
    std::set<int> shifted;
    for (int r : m_selected) shifted.insert(r >= index ? r + 1 : r);
    m_selected = shifted;
    written();
    return index;
}

// The deleted row leaves the selection and later ones shift up, e.g. {1, 3, 5} with row 3 deleted
// becomes {1, 4}.
void TableImpl::deleteRow(int row) {
    if (row < 0 || row >= getRowCount()) return;
    m_rows.erase(m_rows.begin() + row);
    std::set<int> shifted;
    for (int r : m_selected)
        if (r != row) shifted.insert(r > row ? r - 1 : r);
    m_selected = shifted;
    written();
}

void TableImpl::deleteAllSelectedRows() {
    // A copy is taken because deleteRow rewrites m_selected. Deleting from the highest index down
    // keeps the indices still to be deleted valid; each deletion calls written() separately.
    const std::vector<int> rows(m_selected.rbegin(), m_selected.rend());
    for (int r : rows) deleteRow(r);
}

// Selection changes never call written(), so they are not reported for the node or undo. Without
// addToSelection an out-of-range row only clears the selection.
void TableImpl::selectRow(int row, bool addToSelection) {
    if (!addToSelection) m_selected.clear();
    if (row >= 0 && row < getRowCount()) m_selected.insert(row);
}

std::string TableImpl::getCellString(int row, int column) const {
    const Cell* c = cell(row, column);
    if (!c) return {};
    const int type = m_columns[static_cast<std::size_t>(column)].type;
    if (type == FlagColumn) return c->flag ? "true" : "false";
    // Number cells are formatted at the knob's current frame, so the same cell can read
    // differently on another frame.
    if (isNumberType(type)) return formatNumber(c->number.at(m_knob.data().frame()));
    return c->text;
}

// Writes the text whatever the column type, but getCellString shows text only for text columns.
bool TableImpl::setCellString(int row, int column, const std::string& text) {
    Cell* c = cell(row, column);
    if (!c) return false;
    c->text = text;
    written();
    return true;
}

bool TableImpl::getCellBool(int row, int column) const {
    const Cell* c = cell(row, column);
    return c && c->flag;
}

void TableImpl::setCellBool(int row, int column, bool value) {
    if (Cell* c = cell(row, column)) {
        c->flag = value;
        written();
    }
}

// Reads at the knob's current frame; out-of-range cells give 0.
double TableImpl::getCellFloat(int row, int column) const { return getValueAt(row, column, m_knob.data().frame()); }

// Writes with setAtFrame at the current frame, while setValueAt writes with setKey at an explicit
// time.
void TableImpl::setCellFloat(int row, int column, double value) {
    Cell* c = cell(row, column);
    if (!c) return;
    c->number.setAtFrame(value, m_knob.data().frame());
    written();
}

double TableImpl::getValueAt(int row, int column, double t) const {
    const Cell* c = cell(row, column);
    return c ? c->number.at(t) : 0.0;
}

void TableImpl::setValueAt(int row, int column, double t, double value) {
    Cell* c = cell(row, column);
    if (!c) return;
    c->number.setKey(value, t);
    written();
}

int TableImpl::getKeyCount(int row, int column) const {
    const Cell* c = cell(row, column);
    return c ? c->number.keyCount() : 0;
}

double TableImpl::getKeyTime(int row, int column, int k) const {
    const Cell* c = cell(row, column);
    return c ? c->number.keyTime(k) : 0.0;
}

void TableImpl::removeKeyAt(int row, int column, double t) {
    Cell* c = cell(row, column);
    // Only reports a write when the cell's curve says a key was actually removed.
    if (c && c->number.removeKey(t)) written();
}

void TableImpl::clearAnimated(int row, int column) {
    Cell* c = cell(row, column);
    if (c && c->number.clearAnimation(m_knob.data().frame())) written();
}

void TableImpl::setAnimated(int row, int column) {
    Cell* c = cell(row, column);
    if (c && c->number.animate(m_knob.data().frame())) written();
}

bool TableImpl::isAnimated(int row, int column) const {
    const Cell* c = cell(row, column);
    return c && c->number.animated;
}

// Parses the text by column type and returns false without touching the cell when it doesn't
// parse. Flag columns take "true", "false" or any finite number, where nonzero means true.
bool TableImpl::userEdit(int row, int column, const std::string& text) {
    Cell* c = cell(row, column);
    if (!c) return false;
    const Column& col = m_columns[static_cast<std::size_t>(column)];
    int change = CellEdit;
    if (col.type == FlagColumn) {
        double v;
        if (text == "true" || text == "false")
            v = text == "true";
        else if (!parseFiniteNumber(text, v))
            return false;
        setCellBool(row, column, v != 0);
    } else if (isNumberType(col.type)) {
        double v;
        if (!parseFiniteNumber(text, v)) return false;
        // Number columns of a type other than NumberColumn, or cells already animated, get a key
        // at the current frame and report AnimatedCellEdit; a plain unanimated number column takes
        // a plain set.
        if (col.type != NumberColumn || c->number.animated) {
            setValueAt(row, column, m_knob.data().frame(), v);
            change = AnimatedCellEdit;
        } else {
            setCellFloat(row, column, v);
        }
    } else {
        setCellString(row, column, text);
    }
    // The edited cell and kind of change are recorded only after the setter's written() call has
    // run.
    m_edited = {{row, column}};
    m_lastChange = change;
    return true;
}

// Only animated cells contribute; key times are truncated to int, so 1.5 and 1.9 both add key 1.
// The cast assumes the table is a TableImpl.
void tableKeyList(const Table_KnobI& table, std::set<int>& keys) {
    const auto& t = static_cast<const TableImpl&>(table);
    for (const auto& row : t.rows())
        for (const auto& c : row)
            if (c.number.animated)
                for (const auto& key : c.number.curve.keys) keys.insert(static_cast<int>(key.first));
}

// Hashes the row count, then each cell's text, flag and number at time whatever the column type,
// so an edit to any field of any cell changes the hash.
void tableAppend(const Table_KnobI& table, double time, Hash& hash) {
    const auto& t = static_cast<const TableImpl&>(table);
    hash.append(t.getRowCount());
    for (const auto& row : t.rows())
        for (const auto& c : row) {
            hash.append(c.text);
            hash.append(c.flag);
            hash.append(c.number.at(time));
        }
}

int tableRowCount(const Table_KnobI& table) { return table.getRowCount(); }

// Writes a braced header of column names, then one braced word per row. E.g. columns name and on
// with the row (a, true) give "{name on} {a true}" when quoteWord leaves those words bare; quote
// wraps the whole text in one more pair of braces.
bool tableToScript(const Table_KnobI& table, bool quote, std::string& text) {
    const auto& t = static_cast<const TableImpl&>(table);
    std::string names;
    for (const auto& c : t.columns()) names += (names.empty() ? "" : " ") + quoteWord(c.name);
    text = "{" + names + "}";
    for (const auto& row : t.rows()) {
        std::string cells;
        for (std::size_t i = 0; i < row.size(); ++i) {
            const auto& c = row[i];
            const int type = t.columns()[i].type;
            std::string word;
            if (type == Table_KnobI::FlagColumn)
                word = c.flag ? "true" : "false";
            else if (TableImpl::isNumberType(type))
                word = c.number.animated && !c.number.curve.keys.empty() ? "{" + curveText(c.number.curve) + "}"
                                                                         : formatNumber(c.number.value);
            else
                word = quoteWord(c.text);
            cells += (i ? " " : "") + word;
        }
        text += " {" + cells + "}";
    }
    if (quote) text = "{" + text + "}";
    return true;
}

// Rows are built in a local vector and assigned only at the end, so any failure returns false with
// the table unchanged. The column list itself is never changed; an empty text fails.
bool tableFromScript(Table_KnobI& table, const std::string& text) {
    auto& t = static_cast<TableImpl&>(table);
    std::vector<std::string> words, names;
    if (!splitWords(text, words) || words.empty() || !splitWords(words[0], names)) return false;
    std::vector<int> target;
    // Header names are matched to existing columns by name; an unknown name gives -1, and its
    // cells are skipped below.
    for (const auto& n : names) target.push_back(t.findColumn(n));
    std::vector<std::vector<TableImpl::Cell>> rows;
    for (std::size_t r = 1; r < words.size(); ++r) {
        std::vector<std::string> cells;
        // Each row must have exactly as many cells as the header has names; columns the header
        // doesn't name keep default cells.
        if (!splitWords(words[r], cells) || cells.size() != names.size()) return false;
        std::vector<TableImpl::Cell> row(static_cast<std::size_t>(t.getColumnCount()));
        for (std::size_t i = 0; i < cells.size(); ++i) {
            if (target[i] < 0) continue;
            auto& c = row[static_cast<std::size_t>(target[i])];
            const int type = t.getColumnType(target[i]);
            double v;
            if (type == Table_KnobI::FlagColumn) {
                if (cells[i] == "true" || cells[i] == "false")
                    c.flag = cells[i] == "true";
                else if (parseFiniteNumber(cells[i], v))
                    c.flag = v != 0;
                else
                    return false;
            } else if (TableImpl::isNumberType(type)) {
                std::vector<std::string> inner;
                // A cell counts as a curve only when it splits into more than one word and the
                // first is "curve"; otherwise it must be a finite number.
                if (splitWords(cells[i], inner) && inner.size() > 1 && inner[0] == "curve") {
                    if (!parseCurve(inner, c.number.curve)) return false;
                    c.number.animated = true;
                } else if (parseFiniteNumber(cells[i], v)) {
                    c.number.value = v;
                } else {
                    return false;
                }
            } else {
                c.text = cells[i];
            }
        }
        rows.push_back(std::move(row));
    }
    t.rows() = std::move(rows);
    // The selection is cleared because old row indices no longer refer to the same rows. No
    // written() call is made here.
    t.clearSelection();
    return true;
}

}  // namespace kit

// ---- makers ----

void SetFlags(Knob_Callback f, FlagMask flags) {
    // These helpers act only in the making pass and only on the knob made last, so they must
    // follow the maker call they modify; with no knob made yet they do nothing.
    if (f.makeKnobs() && f.lastKnob()) f.lastKnob()->set_flag(flags);
}
void ClearFlags(Knob_Callback f, FlagMask flags) {
    if (f.makeKnobs() && f.lastKnob()) f.lastKnob()->clear_flag(flags);
}
void Tooltip(Knob_Callback f, const char* text) {
    // A null tooltip is stored as an empty string.
    if (f.makeKnobs() && f.lastKnob()) f.lastKnob()->tooltip(text ? text : "");
}
void Tooltip(Knob_Callback f, const std::string& text) { Tooltip(f, text.c_str()); }
void SetRange(Knob_Callback f, double minimum, double maximum) {
    if (f.makeKnobs() && f.lastKnob()) f.lastKnob()->setRange(minimum, maximum);
}

Knob* Int_knob(Knob_Callback f, int* p, const char* name, const char* label) {
    return f(INT_KNOB, INT_STORE, p, name, label);
}
Knob* Enumeration_knob(Knob_Callback f, int* p, const char* const* items, const char* name, const char* label) {
    return f(ENUMERATION_KNOB, INT_STORE, p, name, label, items);
}
Knob* Bool_knob(Knob_Callback f, bool* p, const char* name, const char* label) {
    return f(BOOL_KNOB, BOOL_STORE, p, name, label);
}
Knob* Float_knob(Knob_Callback f, float* p, const char* name, const char* label) {
    return f(FLOAT_KNOB, FLOAT_STORE, p, name, label);
}
Knob* Double_knob(Knob_Callback f, double* p, const char* name, const char* label) {
    return f(DOUBLE_KNOB, DOUBLE_STORE, p, name, label);
}
Knob* XY_knob(Knob_Callback f, float* p, const char* name, const char* label) {
    return f(XY_KNOB, FLOAT_STORE, p, name, label);
}
Knob* XYZ_knob(Knob_Callback f, float* p, const char* name, const char* label) {
    return f(XYZ_KNOB, FLOAT_STORE, p, name, label);
}
Knob* Color_knob(Knob_Callback f, float* p, const char* name, const char* label) {
    return f(COLOR_KNOB, FLOAT_STORE, p, name, label);
}
Knob* AColor_knob(Knob_Callback f, float* p, const char* name, const char* label) {
    return f(ACOLOR_KNOB, FLOAT_STORE, p, name, label);
}
Knob* Range_knob(Knob_Callback f, float* p, const char* name, const char* label) {
    return f(RANGE_KNOB, FLOAT_STORE, p, name, label);
}
// Passes the address of its own size parameter, so the closure must read it during this call.
// Input_ChannelSet_knob and Spacer do the same with input and width.
Knob* Array_knob(Knob_Callback f, float* p, int size, const char* name, const char* label) {
    return f(ARRAY_KNOB, FLOAT_STORE, p, name, label, &size);
}
Knob* String_knob(Knob_Callback f, const char** p, const char* name, const char* label) {
    return f(STRING_KNOB, STRING_STORE, p, name, label);
}
Knob* File_knob(Knob_Callback f, const char** p, const char* name, const char* label) {
    return f(FILE_KNOB, STRING_STORE, p, name, label);
}
// The single-argument form has an empty name and uses the text as both label and the knob's text.
Knob* Text_knob(Knob_Callback f, const char* text) { return f(TEXT_KNOB, NO_STORE, nullptr, "", text, text); }
Knob* Text_knob(Knob_Callback f, const char* name, const char* label, const char* text) {
    return f(TEXT_KNOB, NO_STORE, nullptr, name, label, text);
}
Knob* Format_knob(Knob_Callback f, FormatPair* p, const char* name, const char* label) {
    return f(FORMAT_KNOB, FORMAT_STORE, p, name, label);
}
Knob* Input_ChannelSet_knob(Knob_Callback f, ChannelSet* p, int input, const char* name, const char* label) {
    return f(INPUT_CHANNELSET_KNOB, CHANNELSET_STORE, p, name, label, &input);
}
Knob* Axis_knob(Knob_Callback f, Matrix4* p, const char* name, const char* label) {
    return f(AXIS_KNOB, MATRIX_STORE, p, name, label);
}
Knob* Button(Knob_Callback f, const char* name, const char* label) {
    return f(BUTTON_KNOB, NO_STORE, nullptr, name, label);
}
Knob* PyScript_knob(Knob_Callback f, const char* command, const char* name, const char* label) {
    return f(PYSCRIPT_KNOB, NO_STORE, nullptr, name, label, command);
}
Knob* Tab_knob(Knob_Callback f, const char* name, const char* label) {
    return f(TAB_KNOB, NO_STORE, nullptr, name, label);
}
// Spacer kinds get 0 channels, and makeBuiltinKnob ignores the width it is given.
Knob* Spacer(Knob_Callback f, int width) { return f(SPACER_KNOB, NO_STORE, nullptr, "", nullptr, &width); }
Knob* Toolbar_knob(Knob_Callback f, const char* name, const char* label) {
    return f(TOOLBAR_KNOB, NO_STORE, nullptr, name, label);
}
// A custom store with null storage; the table's data lives in the knob's TableImpl.
Knob* Table_knob(Knob_Callback f, const char* name, const char* label) {
    return f(TABLE_KNOB, CUSTOM_STORE, nullptr, name, label);
}
Knob* MetaKeyFrame_knob(Knob_Callback f, const char* name, const char* label) {
    return f(METAKEYFRAME_KNOB, NO_STORE, nullptr, name, label);
}
Knob* Newline(Knob_Callback f, const char* label) {
    // Static, so the pointer passed as extra stays valid after the call returns.
    static const int NEWLINE = 8;
    return f(LAYOUT_KNOB, NO_STORE, nullptr, "", label, &NEWLINE);
}

}  // namespace Image
}  // namespace DD
