// Handle registration: knobs and operators telling the viewer what they draw and take.

#include "DDImage/Knob.h"
#include "DDImage/Op.h"
#include "DDImage/ViewerContext.h"
#include "DDImage/gl.h"
#include "kit/node.h"
#include "kit/viewer.h"

namespace DD {
namespace Image {

namespace {

// glGetFloatv returns the 16 floats column by column, with row r of column c at m[c * 4 + r], and
// they are copied into out[c][r] in that same arrangement.
Matrix4 currentMatrix(GLenum which) {
    GLfloat m[16];
    glGetFloatv(which, m);
    Matrix4 out;
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) out[c][r] = m[c * 4 + r];
    return out;
}

}  // namespace

// For each knob of this node that is not flagged NO_HANDLES and whose build_handle() returns true,
// adds a draw entry to the viewer data. Without a context or a node, nothing is recorded.
void Op::build_knob_handles(ViewerContext* context) {
    if (!context || !node()) return;
    auto& data = context->data();
    // Reached through a downstream operator's inputs: the knobs show handles only from their own panel.
    if (data.building && data.building != node()) return;
    for (const auto& k : node()->knobs) {
        if (k->flag(Knob::NO_HANDLES)) continue;
        if (!k->build_handle(context)) continue;
        kit::DrawEntry entry;
        entry.knob = k.get();
        entry.node = node();
        data.draws.push_back(entry);
    }
}

// Stores the handle together with the GL modelview, projection and viewport that are current at
// the call, so its window position matches what was just drawn. openHandle then points at this
// record until end_handle().
void Knob::begin_handle(ViewerContext* context, int handleContext, HandleCallback* callback, int index, float x,
                        float y, float z, int cursor) {
    if (!context) return;
    auto& data = context->data();
    kit::HandleRecord h;
    h.knob = this;
    h.node = node();
    h.context = handleContext;
    h.callback = callback;
    h.index = index;
    h.position = Vector3(x, y, z);
    h.cursor = cursor;
    h.modelview = currentMatrix(GL_MODELVIEW_MATRIX);
    h.projection = currentMatrix(GL_PROJECTION_MATRIX);
    GLint vp[4] = {0, 0, 0, 0};
    glGetIntegerv(GL_VIEWPORT, vp);
    // GL gives the viewport as x, y, width, height; the Box takes corners. For example, {10, 20,
    // 100, 50} becomes Box(10, 20, 110, 70).
    h.viewport = Box(vp[0], vp[1], vp[0] + vp[2], vp[1] + vp[3]);
    // projection * modelview puts the modelview first, so the point goes to eye space and then to
    // clip space. valid holds whether the projection succeeded.
    h.valid = GLProject(x, y, z, h.projection * h.modelview, h.viewport, &h.windowX, &h.windowY, &h.windowZ);
    data.handles.push_back(h);
    data.openHandle = static_cast<int>(data.handles.size()) - 1;
    if (handleContext == POINT_HANDLE) {
        glBegin(GL_POINTS);
        glVertex3f(x, y, z);
        glEnd();
    }
}

void Knob::end_handle(ViewerContext* context) {
    if (context) context->data().openHandle = -1;
}

// A handle with cursor 0 that is closed at once, so openHandle is back to -1 when this returns.
void Knob::make_handle(ViewerContext* context, int handleContext, HandleCallback* callback, int index, float x, float y,
                       float z) {
    begin_handle(context, handleContext, callback, index, x, y, z, 0);
    end_handle(context);
}

}  // namespace Image
}  // namespace DD
