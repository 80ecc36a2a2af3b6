/*
 * Gives render code viewer access that compiles with or without the host's viewer header. With the
 * header, each call forwards to the ViewerContext or to cn::compat, and glProject uses the host's
 * GLProject. Without it, every viewer call is an inert stub and glProject is computed in glm.
 */
#include "src/cn/render/viewer_access.h"

#if __has_include("DDImage/ViewerContext.h")
#include "DDImage/ViewerContext.h"
#include "DDImage/gl.h"
#include "src/cn/host_compat.h"
#define ZP_KIT_HAS_VIEWER 1
#else
#define ZP_KIT_HAS_VIEWER 0
#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>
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
    // Copies the host matrix element by element, using the first index as glm's column.
    glm::mat4 m;
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            m[c][r] = matrix[c][r];
        }
    }
    // The product is computed in float and only widened to double for the perspective divide.
    const glm::dvec4 h = glm::dvec4(m * glm::vec4(p, 1.0f));
    // A point with w of zero has no projection, so all three outputs become zero instead of being
    // divided by it.
    if (h.w == 0.0) {
        x = y = z = 0.0f;
        return;
    }
    const double nx = h.x / h.w, ny = h.y / h.w, nz = h.z / h.w;
    // Maps normalised coordinates from [-1,1] onto the viewport and depth onto [0,1]. With
    // viewport x 0 and width 320, nx 0 gives x 160 and nx -1 gives 0.
    x = static_cast<float>(viewport.x() + (nx + 1.0) * 0.5 * viewport.w());
    y = static_cast<float>(viewport.y() + (ny + 1.0) * 0.5 * viewport.h());
    z = static_cast<float>((nz + 1.0) * 0.5);
}

#endif

}  // namespace cn::render
