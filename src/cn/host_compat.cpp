#include "src/cn/host_compat.h"

namespace cn {
namespace compat {

DD::Image::Knob* makeTableKnob(DD::Image::Knob_Callback f, const char* name, const char* label) {
    return DD::Image::Table_knob(f, name, label);
}

DD::Image::Knob* makeMetaKeyFrameKnob(DD::Image::Knob_Callback f, const char* name, const char* label) {
    return DD::Image::MetaKeyFrame_knob(f, name, label);
}

bool makingKnobs(const DD::Image::Knob_Closure& f) { return f.makeKnobs(); }

DD::Image::Table_KnobI* tableInterface(DD::Image::Knob* knob) { return knob ? knob->tableKnob() : nullptr; }

void setKeyFrameDelegate(DD::Image::Knob* knob, DD::Image::MetaKeyFrameDelegate* delegate) {
    if (!knob) return;
    if (auto* meta = knob->metaKeyFrameKnob()) meta->setDelegate(delegate);
}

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

ViewerKeyState viewerKeyState(const DD::Image::ViewerContext*) { return ViewerKeyState{}; }

void addKeyboardHandle(DD::Image::Knob&, DD::Image::ViewerContext*, KnobHandleCallback) {}

void forgetRequests(DD::Image::Iop& iop) { iop.forget_request(); }

DD::Image::Matrix4 cameraProjectionAt(const DD::Image::CameraOp& camera, double t) {
    return camera.projectionAt(DD::Image::OutputContext(t));
}

double pixelAspect(const DD::Image::Format& format) { return format.pixel_aspect(); }
void setPixelAspect(DD::Image::Format& format, double aspect) { format.pixel_aspect(aspect); }

bool diskCacheActive(const DD::Image::Image_Cache& cache) { return cache.is_active(); }

}  // namespace compat
}  // namespace cn
