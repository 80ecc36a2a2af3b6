/*
 * Thin wrappers that route knob, table, viewer, camera, format, cache and animation calls to the
 * host's DDImage interface, so callers reach the host through one set of functions in cn::compat.
 * Most wrappers forward their arguments to a single host call and return its result. The ones that
 * take a knob pointer do nothing on a null knob, or when it lacks the interface they need:
 * enumeration, array, meta-keyframe or table. No state is kept between calls.
 */
#include "src/cn/host_compat.h"

#include "DDImage/Enumeration_KnobI.h"
#include "DDImage/ViewerContext.h"

namespace cn {
namespace compat {

// Each make*Knob function passes its arguments unchanged to the host's knob builder and returns
// whatever knob that builder yields for this callback pass.
DD::Image::Knob* makeTableKnob(DD::Image::Knob_Callback f, const char* name, const char* label) {
    return DD::Image::Table_knob(f, name, label);
}

DD::Image::Knob* makeMetaKeyFrameKnob(DD::Image::Knob_Callback f, const char* name, const char* label) {
    return DD::Image::MetaKeyFrame_knob(f, name, label);
}

// A null name selects the host's unnamed text overload, so the label is dropped and only the text
// is shown; otherwise name, label and text all go through.
DD::Image::Knob* makeTextKnob(DD::Image::Knob_Callback f, const char* name, const char* label, const char* text) {
    if (!name) return DD::Image::Text_knob(f, text);
    return DD::Image::Text_knob(f, name, label, text);
}

DD::Image::Knob* makePyScriptKnob(DD::Image::Knob_Callback f, const char* command, const char* name,
                                  const char* label) {
    return DD::Image::PyScript_knob(f, command, name, label);
}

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

// Does nothing for a null knob or for a knob that is not an enumeration knob.
void setMenuItems(DD::Image::Knob* knob, const std::vector<std::string>& items) {
    if (!knob) return;
    if (auto* menu = knob->enumerationKnob()) menu->menu(items);
}

// Sets the menu's selected index through the generic value setter; a null knob is ignored.
void setMenuIndex(DD::Image::Knob* knob, int index) {
    if (knob) knob->set_value(index);
}

void setKnobFlags(DD::Image::Knob_Callback f, unsigned long long flags) { DD::Image::SetFlags(f, flags); }

void setArrayValueProvider(DD::Image::Knob* knob, DD::Image::ArrayKnobI::ValueProvider* provider) {
    if (!knob) return;
    if (auto* array = knob->arrayKnob()) array->setValueProvider(provider);
}

// Reports whether this callback pass is the one that creates knobs.
bool makingKnobs(const DD::Image::Knob_Closure& f) { return f.makeKnobs(); }

// Null when the knob is null or is not a table knob, so callers must check before using the
// interface.
DD::Image::Table_KnobI* tableInterface(DD::Image::Knob* knob) { return knob ? knob->tableKnob() : nullptr; }

void setKeyFrameDelegate(DD::Image::Knob* knob, DD::Image::MetaKeyFrameDelegate* delegate) {
    if (!knob) return;
    if (auto* meta = knob->metaKeyFrameKnob()) meta->setDelegate(delegate);
}

// The column name serves as both identifier and header. A hidden column is first created visible
// and then hidden, and the returned index is the one addStringColumn gave.
int addTextColumn(DD::Image::Table_KnobI& table, const std::string& name, bool editable, int width, bool hidden,
                  bool flag) {
    const int column = table.addStringColumn(name, name, editable, width, flag);
    if (hidden) table.setColumnHidden(column, true);
    return column;
}

int rowCount(const DD::Image::Table_KnobI& table) { return table.getRowCount(); }

void removeRow(DD::Image::Table_KnobI& table, int row) { table.deleteRow(row); }

std::string cellText(const DD::Image::Table_KnobI& table, int row, int column) {
    return table.getCellString(row, column);
}

bool setCellText(DD::Image::Table_KnobI& table, int row, int column, const std::string& text) {
    return table.setCellString(row, column, text);
}

// A null context yields a value-initialised state. Otherwise event, viewer mode, state_ (cast to
// unsigned) and key are copied from the context.
ViewerKeyState viewerKeyState(const DD::Image::ViewerContext* context) {
    if (!context) return ViewerKeyState{};
    ViewerKeyState s;
    s.event = context->event();
    s.mode = context->viewer_mode();
    s.state = static_cast<unsigned int>(context->state_);
    s.key = context->key_;
    return s;
}

// Registers the callback as a keyboard handle with every position argument zero, then closes the
// handle at once, so it has no drawn geometry.
void addKeyboardHandle(DD::Image::Knob& knob, DD::Image::ViewerContext* context, KnobHandleCallback callback) {
    knob.begin_handle(context, DD::Image::KEYBOARD_HANDLE, callback, 0, 0, 0, 0, 0);
    knob.end_handle(context);
}

void forgetRequests(DD::Image::Iop& iop) { iop.forget_request(); }

// Builds an output context for frame t alone and asks the camera for its projection there.
DD::Image::Matrix4 cameraProjectionAt(const DD::Image::CameraOp& camera, double t) {
    return camera.projectionAt(DD::Image::OutputContext(t));
}

double pixelAspect(const DD::Image::Format& format) { return format.pixel_aspect(); }
void setPixelAspect(DD::Image::Format& format, double aspect) { format.pixel_aspect(aspect); }

bool diskCacheActive(const DD::Image::Image_Cache& cache) { return cache.is_active(); }

DD::Image::Knob* makeFloatKnob(DD::Image::Knob_Callback f, float* value, const char* name, const char* label) {
    return DD::Image::Float_knob(f, value, name, label);
}

double knobValue(const DD::Image::Knob& knob) { return knob.get_value(); }
double knobValueAt(const DD::Image::Knob& knob, double t) { return knob.get_value_at(t); }
void setKnobValue(DD::Image::Knob& knob, double value) { knob.set_value(value, -1); }
void setKnobValueAt(DD::Image::Knob& knob, double value, double t) { knob.set_value_at(value, t, -1); }
bool knobAnimated(const DD::Image::Knob& knob) { return knob.is_animated(); }
void animateKnob(DD::Image::Knob& knob) { knob.set_animated(); }
void clearKnobAnimation(DD::Image::Knob& knob) { knob.clear_animated(); }
int knobKeyCount(const DD::Image::Knob& knob) { return knob.getNumKeys(); }
void removeKnobKeyAt(DD::Image::Knob& knob, double t) { knob.remove_key_at(t); }

}  // namespace compat
}  // namespace cn
