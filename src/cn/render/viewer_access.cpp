#include "src/cn/render/viewer_access.h"

#if __has_include("DDImage/ViewerContext.h")
#include "DDImage/ViewerContext.h"
#include "DDImage/gl.h"
#include "src/cn/host_compat.h"
#define ZP_KIT_HAS_VIEWER 1
#else
#define ZP_KIT_HAS_VIEWER 0
#endif

namespace cn::render {

#if ZP_KIT_HAS_VIEWER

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

#else

// The kit has no viewer yet: no pass ever draws.
int viewerEvent(const DD::Image::ViewerContext&) { return -1; }
double viewerZoom(const DD::Image::ViewerContext&) { return 1.0; }
bool viewerIsPlaying(const DD::Image::ViewerContext&) { return false; }
void centreViewerOn(DD::Image::ViewerContext&, const glm::vec2&) {}
void addDrawHandle(DD::Image::ViewerContext&, DrawHandleCallback, void*, DD::Image::Node*) {}

void glProject(const glm::vec3& p, const DD::Image::Matrix4& matrix, const DD::Image::Box& viewport, float& x, float& y,
               float& z) {
    double h[4];
    matrix.transform4(DD::Image::Vector3(p.x, p.y, p.z), h);
    if (h[3] == 0.0) {
        x = y = z = 0.0f;
        return;
    }
    const double nx = h[0] / h[3], ny = h[1] / h[3], nz = h[2] / h[3];
    x = static_cast<float>(viewport.x() + (nx + 1.0) * 0.5 * viewport.w());
    y = static_cast<float>(viewport.y() + (ny + 1.0) * 0.5 * viewport.h());
    z = static_cast<float>((nz + 1.0) * 0.5);
}

#endif

}  // namespace cn::render
