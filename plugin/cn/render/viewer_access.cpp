#include "plugin/cn/render/viewer_access.h"

#include "DDImage/ViewerContext.h"
#include "DDImage/gl.h"
#include "plugin/cn/host_compat.h"

namespace cn::render {

int viewerEvent(const DD::Image::ViewerContext& ctx) { return ctx.event(); }

double viewerZoom(const DD::Image::ViewerContext& ctx) { return ctx.zoom(); }

bool viewerIsPlaying(const DD::Image::ViewerContext& ctx) { return cn::compat::viewerIsPlaying(ctx); }

void centreViewerOn(DD::Image::ViewerContext& ctx, const glm::vec2& imagePoint) {
    cn::compat::requestViewerCentre(ctx, imagePoint.x, imagePoint.y);
}

void addDrawHandle(DD::Image::ViewerContext& ctx, DrawHandleCallback callback, void* data, DD::Image::Node* node) {
    ctx.add_draw_handle(callback, data, node, 16);
}

void glProject(const glm::vec3& p, const DD::Image::Matrix4& matrix, const DD::Image::Box& viewport, float& x, float& y,
               float& z) {
    DD::Image::GLProject(p.x, p.y, p.z, matrix, viewport, &x, &y, &z);
}

}  // namespace cn::render
