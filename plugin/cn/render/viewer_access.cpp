/*
 * Thin forwarders to the host's ViewerContext; the drawing code calls these instead of the
 * context.
 */
#include "plugin/cn/render/viewer_access.h"

#include "DDImage/ViewerContext.h"

namespace cn::render {

int viewerEvent(const DD::Image::ViewerContext& ctx) { return ctx.event(); }

double viewerZoom(const DD::Image::ViewerContext& ctx) { return ctx.zoom(); }

void addDrawHandle(DD::Image::ViewerContext& ctx, DrawHandleCallback callback, void* data, DD::Image::Node* node) {
    ctx.add_draw_handle(callback, data, node, 16);
}

}  // namespace cn::render
