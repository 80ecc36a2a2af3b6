/*
 * Backs ViewerContext with a separately allocated kit::ViewerData. Each accessor returns one field
 * of it unchanged, and the two mutators only leave requests in it: centerOn sets a flag and a
 * point, and add_draw_handle appends a draw entry. The text log that gl_text fills lives here too,
 * as one function-local static vector shared by every caller.
 */
#include "DDImage/ViewerContext.h"

#include "kit/viewer.h"

namespace DD {
namespace Image {

ViewerContext::ViewerContext() : m_data(std::make_unique<kit::ViewerData>()) {}
ViewerContext::~ViewerContext() = default;

int ViewerContext::event() const { return m_data->event; }
int ViewerContext::viewer_mode() const { return m_data->mode; }
float ViewerContext::zoom() const { return m_data->zoom; }
int ViewerContext::button() const { return m_data->button; }
float ViewerContext::x() const { return m_data->x; }
float ViewerContext::y() const { return m_data->y; }
float ViewerContext::z() const { return m_data->z; }
int ViewerContext::mouse_x() const { return m_data->mouseX; }
int ViewerContext::mouse_y() const { return m_data->mouseY; }
const Matrix4& ViewerContext::modelview() const { return m_data->modelview; }
const Matrix4& ViewerContext::projection() const { return m_data->projection; }
const Matrix4& ViewerContext::viewMatrix() const { return m_data->view; }
const Vector3& ViewerContext::camera_position() const { return m_data->cameraPosition; }
const Box& ViewerContext::viewport() const { return m_data->viewport; }
bool ViewerContext::playing() const { return m_data->playing; }

void ViewerContext::centerOn(float x, float y) {
    // The flag tells a request apart from whatever centre was left in the data before.
    m_data->centreRequested = true;
    m_data->centre = Vector2(x, y);
}

void ViewerContext::add_draw_handle(DrawHandleCallbackFunc* callback, void* data, Node* node, int flags) {
    // A null callback registers nothing, since there would be nothing to call.
    if (!callback) return;
    kit::DrawEntry entry;
    entry.callback = callback;
    entry.data = data;
    // A null node falls back to the node whose handles are being built, as ViewerData::building
    // holds it.
    entry.node = node ? node : m_data->building;
    entry.flags = flags;
    m_data->draws.push_back(entry);
}

namespace kit {

std::vector<TextRecord>& textLog() {
    // A function-local static is made on first use, and the one log serves the whole process;
    // nothing here clears it.
    static std::vector<TextRecord> log;
    return log;
}

}  // namespace kit

}  // namespace Image
}  // namespace DD
