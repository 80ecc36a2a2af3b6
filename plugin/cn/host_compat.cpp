/*
 * Maps the plugin's own helper names onto DDImage calls for knob creation, knob values and keys,
 * table knobs, viewer events and handles, images, geometry and output contexts. Nearly every
 * helper forwards to one host call, so behaviour and errors are the host's. Helpers that query or
 * change a Knob through a pointer check it for null, and those that need a sub-interface check for
 * that too. On a failed check they do nothing or return false, null, an empty list or a default
 * matrix. Points pass in and out as glm vectors and are converted to host types here.
 */
#include "plugin/cn/host_compat.h"

#include "DDImage/Enumeration_KnobI.h"
#include "DDImage/ViewerContext.h"
#include "DDImage/gl.h"

namespace cn {
namespace compat {

// ---- Knob makers ----

DD::Image::Knob* makeTableKnob(DD::Image::Knob_Callback f, const char* name, const char* label) {
    return DD::Image::Table_knob(f, name, label);
}

DD::Image::Knob* makeMetaKeyFrameKnob(DD::Image::Knob_Callback f, const char* name, const char* label) {
    return DD::Image::MetaKeyFrame_knob(f, name, label);
}

DD::Image::Knob* makeTextKnob(DD::Image::Knob_Callback f, const char* name, const char* label, const char* text) {
    // With no name the two-argument Text_knob is used, so the knob shows only text and label is
    // not passed on.
    if (!name) return DD::Image::Text_knob(f, text);
    return DD::Image::Text_knob(f, name, label, text);
}

DD::Image::Knob* makePyScriptKnob(DD::Image::Knob_Callback f, const char* command, const char* name,
                                  const char* label) {
    return DD::Image::PyScript_knob(f, command, name, label);
}

// As with the other makers, the knob reads and writes the variable the pointer names, so it must
// point at storage that lasts as long as the op.
DD::Image::Knob* makeEnumerationKnob(DD::Image::Knob_Callback f, int* value, const char* const* items, const char* name,
                                     const char* label) {
    return DD::Image::Enumeration_knob(f, value, items, name, label);
}

DD::Image::Knob* makeBoolKnob(DD::Image::Knob_Callback f, bool* value, const char* name, const char* label) {
    return DD::Image::Bool_knob(f, value, name, label);
}

DD::Image::Knob* makeArrayKnob(DD::Image::Knob_Callback f, float* values, int size, const char* name,
                               const char* label) {
    return DD::Image::Array_knob(f, values, size, name, label);
}

void setMenuItems(DD::Image::Knob* knob, const std::vector<std::string>& items) {
    // Nothing happens for a null knob or one that is not an enumeration knob.
    if (!knob) return;
    if (auto* menu = knob->enumerationKnob()) menu->menu(items);
}

std::vector<std::string> menuItems(DD::Image::Knob* knob) {
    // A null or non-enumeration knob gives an empty list, the same result as a menu with no items.
    auto* menu = knob ? knob->enumerationKnob() : nullptr;
    return menu ? menu->menu() : std::vector<std::string>();
}

void setMenuIndex(DD::Image::Knob* knob, int index) {
    // The index is stored as the knob's value with no check against the number of menu items.
    if (knob) knob->set_value(index);
}

// SetFlags applies to the knob made most recently in this callback, so the call must follow that
// knob's maker; clearKnobFlags and setKnobRange follow the same rule.
void setKnobFlags(DD::Image::Knob_Callback f, unsigned long long flags) { DD::Image::SetFlags(f, flags); }

void setArrayValueProvider(DD::Image::Knob* knob, DD::Image::ArrayKnobI::ValueProvider* provider) {
    if (!knob) return;
    if (auto* array = knob->arrayKnob()) array->setValueProvider(provider);
}

// Lets a knobs callback tell the pass that creates knobs apart from the other passes that run the
// same callback.
bool makingKnobs(const DD::Image::Knob_Closure& f) { return f.makeKnobs(); }

void setKeyFrameDelegate(DD::Image::Knob* knob, DD::Image::MetaKeyFrameDelegate* delegate) {
    if (!knob) return;
    if (auto* meta = knob->metaKeyFrameKnob()) meta->setDelegate(delegate);
}

DD::Image::Knob* makeXyzKnob(DD::Image::Knob_Callback f, float* values, const char* name, const char* label) {
    return DD::Image::XYZ_knob(f, values, name, label);
}

DD::Image::Knob* makeAColorKnob(DD::Image::Knob_Callback f, float* rgba, const char* name, const char* label) {
    return DD::Image::AColor_knob(f, rgba, name, label);
}

DD::Image::Knob* makeFileKnob(DD::Image::Knob_Callback f, const char** path, const char* name, const char* label) {
    return DD::Image::File_knob(f, path, name, label);
}

DD::Image::Knob* makeAxisKnob(DD::Image::Knob_Callback f, DD::Image::Matrix4* matrix, const char* name,
                              const char* label) {
    return DD::Image::Axis_knob(f, matrix, name, label);
}

void setupAxisKnob(DD::Image::Knob* knob, int what) {
    if (auto* axis = knob ? knob->axisKnob() : nullptr) axis->setup(what);
}

void setKnobRange(DD::Image::Knob_Callback f, double minimum, double maximum) {
    DD::Image::SetRange(f, minimum, maximum);
}

DD::Image::Knob* makeIntKnob(DD::Image::Knob_Callback f, int* value, const char* name, const char* label) {
    return DD::Image::Int_knob(f, value, name, label);
}

DD::Image::Knob* makeFloatKnob(DD::Image::Knob_Callback f, float* value, const char* name, const char* label) {
    return DD::Image::Float_knob(f, value, name, label);
}

DD::Image::Knob* makeColorKnob(DD::Image::Knob_Callback f, float* rgb, const char* name, const char* label) {
    return DD::Image::Color_knob(f, rgb, name, label);
}

DD::Image::Knob* makeNewline(DD::Image::Knob_Callback f) { return DD::Image::Newline(f); }

void clearKnobFlags(DD::Image::Knob_Callback f, unsigned long long flags) { DD::Image::ClearFlags(f, flags); }

DD::Image::Knob* makeRangeKnob(DD::Image::Knob_Callback f, float* range, const char* name, const char* label) {
    return DD::Image::Range_knob(f, range, name, label);
}

// makeGroupBegin, makeGroupEnd, makeTabKnob and beginClosedGroup all make a Tab_knob and differ
// only in the name and label they pass.
DD::Image::Knob* makeGroupBegin(DD::Image::Knob_Callback f, const char* name, const char* label) {
    return DD::Image::Tab_knob(f, name, label);
}

DD::Image::Knob* makeGroupEnd(DD::Image::Knob_Callback f) { return DD::Image::Tab_knob(f, "", nullptr); }

DD::Image::Knob* makeTabKnob(DD::Image::Knob_Callback f, const char* label) {
    return DD::Image::Tab_knob(f, "", label);
}

DD::Image::Knob* makeInputChannelSetKnob(DD::Image::Knob_Callback f, DD::Image::ChannelSet* channels, int input,
                                         const char* name, const char* label) {
    return DD::Image::Input_ChannelSet_knob(f, channels, input, name, label);
}

// The stand-in lays out no panel, so a toolbar or group ends where its last knob is made.
DD::Image::Knob* beginToolbar(DD::Image::Knob_Callback f, const char* name, int) {
    // The int argument is unused; only the name reaches Toolbar_knob, and endToolbar makes no
    // knob.
    return DD::Image::Toolbar_knob(f, name);
}

void endToolbar(DD::Image::Knob_Callback) {}

DD::Image::Knob* beginClosedGroup(DD::Image::Knob_Callback f, const char* name, const char* label) {
    return DD::Image::Tab_knob(f, name, label);
}

void endGroup(DD::Image::Knob_Callback) {}

DD::Image::Knob* makeFormatKnob(DD::Image::Knob_Callback f, FormatKnobValue* formats, const char* name,
                                const char* label) {
    return DD::Image::Format_knob(f, formats, name, label);
}

DD::Image::Knob* makeStringKnob(DD::Image::Knob_Callback f, const char** text, const char* name, const char* label) {
    return DD::Image::String_knob(f, text, name, label);
}

DD::Image::Knob* makeDoubleKnob(DD::Image::Knob_Callback f, double* value, const char* name, const char* label) {
    return DD::Image::Double_knob(f, value, name, label);
}

// ---- Values, keys and flags ----

bool isKnobKeyAt(const DD::Image::Knob& knob, double t, int channel) { return knob.is_key_at(t, channel); }

// A negative channel means every channel from 0 to channels() - 1; any other value keys that
// channel only. For example, -1 on a three-channel knob visits 0, 1 and 2. Each channel without a
// key at t gets one holding the value it already evaluates to there, so the value at t stays the
// same and existing keys are not rewritten.
void setKnobKeyAt(DD::Image::Knob& knob, double t, int channel) {
    const int first = channel < 0 ? 0 : channel;
    const int last = channel < 0 ? knob.channels() - 1 : channel;
    for (int c = first; c <= last; ++c)
        if (!knob.is_key_at(t, c)) knob.set_value_at(knob.get_value_at(t, c), t, c);
}

void setFlag(DD::Image::Knob& knob, unsigned long long flags) { knob.set_flag(flags); }

void clearFlag(DD::Image::Knob& knob, unsigned long long flags) { knob.clear_flag(flags); }

DD::Image::Matrix4 axisKnobMatrixAt(const DD::Image::Knob* knob, double t) {
    // The const_cast is there because axisKnob() is called on a non-const Knob; a null knob or one
    // with no axis interface gives a default-constructed Matrix4.
    auto* axis = knob ? const_cast<DD::Image::Knob*>(knob)->axisKnob() : nullptr;
    return axis ? axis->matrix(DD::Image::OutputContext(t)) : DD::Image::Matrix4();
}

double knobValue(const DD::Image::Knob& knob) { return knob.get_value(); }

double knobValueAt(const DD::Image::Knob& knob, double t, int channel) { return knob.get_value_at(t, channel); }

void setKnobValue(DD::Image::Knob& knob, double value, int channel) { knob.set_value(value, channel); }

void setKnobValueAt(DD::Image::Knob& knob, double value, double t, int channel) {
    knob.set_value_at(value, t, channel);
}

bool knobAnimated(const DD::Image::Knob& knob) { return knob.is_animated(); }

void animateKnob(DD::Image::Knob& knob, int channel) { knob.set_animated(channel); }

void clearKnobAnimation(DD::Image::Knob& knob) { knob.clear_animated(); }

int knobKeyCount(const DD::Image::Knob& knob) { return knob.getNumKeys(); }

void removeKnobKeyAt(DD::Image::Knob& knob, double t, int channel) { knob.remove_key_at(t, channel); }

// A null knob counts as not visible.
bool knobVisible(const DD::Image::Knob* knob) { return knob && knob->isVisible(); }

DD::Image::LinkableKnobInfo makeLinkableKnobInfo(DD::Image::Knob* knob, const std::string& name, bool enabled,
                                                 bool absolute, const std::vector<int>& indices) {
    return DD::Image::LinkableKnobInfo{knob, name, enabled, absolute, indices};
}

bool knobEnabled(const DD::Image::Knob& knob) { return knob.isEnabled(); }

void setKnobEnabled(DD::Image::Knob& knob, bool enabled) { knob.enable(enabled); }

// ---- Tables ----

DD::Image::Table_KnobI* tableInterface(DD::Image::Knob* knob) { return knob ? knob->tableKnob() : nullptr; }

int rowCount(const DD::Image::Table_KnobI& table) { return table.getRowCount(); }

void removeRow(DD::Image::Table_KnobI& table, int row) { table.deleteRow(row); }

std::string cellText(const DD::Image::Table_KnobI& table, int row, int column) {
    return table.getCellString(row, column);
}

bool setCellText(DD::Image::Table_KnobI& table, int row, int column, const std::string& text) {
    return table.setCellString(row, column, text);
}

int addTableTextColumn(DD::Image::Table_KnobI& table, const std::string& name, const std::string& label, bool editable,
                       int width, bool hidden, bool flag) {
    // The index the host returns is used both to hide the column and as the caller's column number
    // for later cell calls; flag goes to addStringColumn as its last argument.
    const int column = table.addStringColumn(name, label, editable, width, flag);
    if (hidden) table.setColumnHidden(column, true);
    return column;
}

int addTableColumn(DD::Image::Table_KnobI& table, const std::string& name, const std::string& label, int type,
                   bool editable, int width, bool hidden) {
    const int column = table.addColumn(name, label, type, editable, width);
    if (hidden) table.setColumnHidden(column, true);
    return column;
}

void setAnimatedColumns(DD::Image::Table_KnobI& table, const std::vector<int>& columns) {
    // The list holds column indices as returned by the add-column helpers and is passed to
    // setColumnList unchanged.
    table.setColumnList(columns);
}

// Inserts at index and returns the row number the host reports; appendRow uses the no-argument
// addRow instead.
int insertRow(DD::Image::Table_KnobI& table, int index) { return table.addRow(index); }

void selectOnlyRow(DD::Image::Table_KnobI& table, int row) { table.selectRow(row, false); }

std::vector<int> selectedRows(const DD::Image::Table_KnobI& table) { return table.getSelectedRows(); }

// Gives rows only when the last change was a cell edit, plain or animated; any other change type
// yields an empty set. The set merges several edited cells of one row into a single entry and
// returns rows in ascending order. For example, cells (3,1), (3,2) and (1,0) give {1, 3}.
std::set<int> editedRows(const DD::Image::Table_KnobI& table) {
    std::set<int> rows;
    const int change = table.getLastChangeType();
    if (change != DD::Image::Table_KnobI::CellEdit && change != DD::Image::Table_KnobI::AnimatedCellEdit) return rows;
    for (const auto& cell : table.getEditedCells()) rows.insert(cell.first);
    return rows;
}

bool cellFlag(const DD::Image::Table_KnobI& table, int row, int column) { return table.getCellBool(row, column); }

void setCellFlag(DD::Image::Table_KnobI& table, int row, int column, bool value) {
    table.setCellBool(row, column, value);
}

double cellNumber(const DD::Image::Table_KnobI& table, int row, int column) { return table.getCellFloat(row, column); }

void setCellNumber(DD::Image::Table_KnobI& table, int row, int column, double value) {
    table.setCellFloat(row, column, value);
}

double cellValueAt(const DD::Image::Table_KnobI& table, int row, int column, double t) {
    // Reads the cell at time t, while cellNumber reads it with no time argument.
    return table.getValueAt(row, column, t);
}

void setCellValueAt(DD::Image::Table_KnobI& table, int row, int column, double t, double value) {
    table.setValueAt(row, column, t, value);
}

int cellKeyCount(const DD::Image::Table_KnobI& table, int row, int column) { return table.getKeyCount(row, column); }

double cellKeyTime(const DD::Image::Table_KnobI& table, int row, int column, int k) {
    return table.getKeyTime(row, column, k);
}

void removeCellKeyAt(DD::Image::Table_KnobI& table, int row, int column, double t) {
    table.removeKeyAt(row, column, t);
}

void clearCellAnimation(DD::Image::Table_KnobI& table, int row, int column) { table.clearAnimated(row, column); }

void setCellAnimated(DD::Image::Table_KnobI& table, int row, int column) { table.setAnimated(row, column); }

// Each pair is row then column, the order editedRows relies on; unlike editedRows, this ignores
// the last change type.
std::vector<std::pair<int, int>> editedCells(const DD::Image::Table_KnobI& table) { return table.getEditedCells(); }

int lastTableChangeType(const DD::Image::Table_KnobI& table) { return table.getLastChangeType(); }

void deleteSelectedRows(DD::Image::Table_KnobI& table) { table.deleteAllSelectedRows(); }

int appendRow(DD::Image::Table_KnobI& table) { return table.addRow(); }

// ---- Viewer and handles ----

void drawText(const std::string& text, float x, float y, float z) { DD::Image::gl_text(text.c_str(), x, y, z); }

ViewerKeyState viewerKeyState(const DD::Image::ViewerContext* context) {
    // A null context gives ViewerKeyState{}, so callers may read the result without checking;
    // otherwise event, mode, modifier state and key are copied from the context at this moment.
    if (!context) return ViewerKeyState{};
    ViewerKeyState s;
    s.event = context->event();
    s.mode = context->viewer_mode();
    // This is the same cast viewerModifiers uses, so both report modifiers in one form.
    s.state = static_cast<unsigned int>(context->state_);
    s.key = context->key_;
    return s;
}

void addKeyboardHandle(DD::Image::Knob& knob, DD::Image::ViewerContext* context, KnobHandleCallback callback) {
    // A keyboard handle has no position or index, so those arguments are zero, and begin_handle is
    // closed straight away by end_handle.
    knob.begin_handle(context, DD::Image::KEYBOARD_HANDLE, callback, 0, 0, 0, 0, 0);
    knob.end_handle(context);
}

bool viewerIsPlaying(const DD::Image::ViewerContext& context) { return context.playing(); }

void requestViewerCentre(DD::Image::ViewerContext& context, float x, float y) { context.centerOn(x, y); }

void glProject(const glm::vec3& p, const DD::Image::Matrix4& matrix, const DD::Image::Box& viewport, float& x, float& y,
               float& z) {
    DD::Image::GLProject(p.x, p.y, p.z, matrix, viewport, &x, &y, &z);
}

int viewerMode(const DD::Image::ViewerContext& context) { return context.viewer_mode(); }

glm::vec2 viewerWindowMouse(const DD::Image::ViewerContext& context) {
    // y is measured down from the viewport's top edge: with t() = 1080 and mouse_y 80 the result
    // is 1000. x passes through unchanged.
    return glm::vec2(float(context.mouse_x()), float(context.viewport().t() - context.mouse_y()));
}

glm::vec3 viewerCameraPosition(const DD::Image::ViewerContext& context) {
    const DD::Image::Vector3& p = context.camera_position();
    return glm::vec3(p.x, p.y, p.z);
}

glm::vec3 glUnproject(const glm::vec3& window, const DD::Image::Matrix4& matrix, const DD::Image::Box& viewport) {
    // The outputs start at zero, so any that the host does not write come back as 0.
    float x = 0, y = 0, z = 0;
    DD::Image::GLUnproject(window.x, window.y, window.z, matrix, viewport, &x, &y, &z);
    return glm::vec3(x, y, z);
}

int viewerButton(const DD::Image::ViewerContext& context) { return context.button(); }

unsigned int viewerModifiers(const DD::Image::ViewerContext& context) {
    return static_cast<unsigned int>(context.state_);
}

glm::vec3 viewerMouse(const DD::Image::ViewerContext& context) {
    return glm::vec3(context.x(), context.y(), context.z());
}

DD::Image::Matrix4 viewerViewMatrix(const DD::Image::ViewerContext& context) { return context.viewMatrix(); }

DD::Image::Matrix4 viewerProjection(const DD::Image::ViewerContext& context) { return context.projection(); }

DD::Image::Box viewerViewport(const DD::Image::ViewerContext& context) { return context.viewport(); }

void makePointHandle(DD::Image::Knob& knob, DD::Image::ViewerContext* context, KnobHandleCallback callback, int index,
                     float x, float y, float z) {
    knob.make_handle(context, DD::Image::POINT_HANDLE, callback, index, x, y, z);
}

void addViewerHandle(DD::Image::Knob& knob, DD::Image::ViewerContext* context, KnobHandleCallback callback, int index,
                     int cursor) {
    // The position arguments are zero; only index and cursor vary between viewer handles.
    knob.begin_handle(context, DD::Image::VIEWER_HANDLE, callback, index, 0, 0, 0, cursor);
    knob.end_handle(context);
}

// ---- Images and channels ----

void forgetRequests(DD::Image::Iop& iop) { iop.forget_request(); }

double pixelAspect(const DD::Image::Format& format) { return format.pixel_aspect(); }

void setPixelAspect(DD::Image::Format& format, double aspect) { format.pixel_aspect(aspect); }

// The disk-cache glue asks this before each read, write or removal, and throws or skips when it is
// false.
bool diskCacheActive(const DD::Image::Image_Cache& cache) { return cache.is_active(); }

bool imageHasChannel(const DD::Image::Iop& iop, DD::Image::Channel channel) { return iop.channels().contains(channel); }

DD::Image::Box imageDataWindow(const DD::Image::Iop& iop) { return iop.box(); }

float& planePixel(DD::Image::ImagePlane& plane, int x, int y, DD::Image::Channel channel) {
    // Returns a reference into the plane, so callers write the pixel in place and must not keep
    // the reference past the plane's life.
    return plane.writableAt(x, y, channel);
}

DD::Image::PlanarIop::Request copyRequest(int input, int copy, const DD::Image::Box& box,
                                          const DD::Image::ChannelSet& channels, int count) {
    // The brace list fills Request in the order input, copy, box, channels, count.
    return {input, copy, box, channels, count};
}

// ---- Geometry ----

int rebuildMask(const DD::Image::GeoOp& op) { return op.rebuild_mask(); }

DD::Image::Matrix4 cameraProjectionAt(const DD::Image::CameraOp& camera, double t) {
    return camera.projectionAt(DD::Image::OutputContext(t));
}

// Widens the box to include p after converting it to the host's vector type.
void expandBox(DD::Image::Box3& box, const glm::vec3& p) { box.expand(DD::Image::Vector3(p.x, p.y, p.z)); }

// ---- Contexts ----

double outputFrame(const DD::Image::Op& op) { return op.outputContext().frame(); }

bool nodeDisabled(const DD::Image::Op& op) { return op.node_disabled(); }

void setSlownessHint(DD::Image::Op& op, int slowness) { op.slowness(slowness); }

void setContextFrame(DD::Image::OutputContext& context, double t) { context.setFrame(t); }

// setContextFrame changes the given context in place; this function leaves it as it is and returns
// a copy moved to frame t, so another frame can be evaluated without disturbing the current one.
DD::Image::OutputContext contextAtFrame(const DD::Image::OutputContext& context, double t) {
    DD::Image::OutputContext copy = context;
    copy.setFrame(t);
    return copy;
}

}  // namespace compat
}  // namespace cn
