#pragma once

// What the drawing code asks of the host's viewer, in one place, so that the rest of the drawing code
// stays independent of how the kit spells it.

namespace DD {
namespace Image {
class Node;
class ViewerContext;
}  // namespace Image
}  // namespace DD

namespace cn::render {

int viewerEvent(const DD::Image::ViewerContext& ctx);
double viewerZoom(const DD::Image::ViewerContext& ctx);

typedef void (*DrawHandleCallback)(void* data, DD::Image::ViewerContext* ctx);
// A draw callback with the flags 16 for the coming passes of this redraw.
void addDrawHandle(DD::Image::ViewerContext& ctx, DrawHandleCallback callback, void* data, DD::Image::Node* node);

}  // namespace cn::render
