#pragma once

// What the drawing code asks of the host's viewer, in one place, so that the rest of the drawing code
// stays independent of how the kit spells it.

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "DDImage/Box.h"
#include "DDImage/Matrix4.h"

namespace DD {
namespace Image {
class Node;
class ViewerContext;
}  // namespace Image
}  // namespace DD

namespace cn::render {

// The host's event numbers of viewer passes.
constexpr int EVENT_DRAW_LINES = 5;

int viewerEvent(const DD::Image::ViewerContext& ctx);
double viewerZoom(const DD::Image::ViewerContext& ctx);
bool viewerIsPlaying(const DD::Image::ViewerContext& ctx);
// Asks the viewer to pan so that the image point is in the middle.
void centreViewerOn(DD::Image::ViewerContext& ctx, const glm::vec2& imagePoint);

typedef void (*DrawHandleCallback)(void* data, DD::Image::ViewerContext* ctx);
// A draw callback with the flags 16 for the coming passes of this redraw.
void addDrawHandle(DD::Image::ViewerContext& ctx, DrawHandleCallback callback, void* data, DD::Image::Node* node);

// Window coordinates and depth ((z + 1) / 2) of p under matrix and viewport.
void glProject(const glm::vec3& p, const DD::Image::Matrix4& matrix, const DD::Image::Box& viewport, float& x, float& y,
               float& z);

}  // namespace cn::render
