#pragma once

#include <memory>

#include "DDImage/Box.h"
#include "DDImage/Matrix4.h"
#include "DDImage/Vector2.h"
#include "DDImage/Vector3.h"

namespace DD {
namespace Image {

class Knob;
class Node;
class ViewerContext;

namespace kit {
struct ViewerData;
}

// What a viewer pass or event is about. 0 to 3 are extra drawing passes before the lines.
enum ViewerEvent : int {
    DRAW_PASS_0 = 0,
    DRAW_PASS_1 = 1,
    DRAW_PASS_2 = 2,
    DRAW_PASS_3 = 3,
    DRAW_LINES = 5,
    PUSH = 7,
    DRAG = 8,
    RELEASE = 9,
    KEY = 10,
    MOVE = 16,
};

// The viewer's mode: 0 the 2D viewer, 1 the 3D perspective view, 2 to 7 the orthographic views
// from +x, -x, +y, -y, +z and -z.
enum ViewerMode : int {
    VIEWER_2D = 0,
    VIEWER_PERSP = 1,
    VIEWER_RIGHT = 2,
    VIEWER_LEFT = 3,
    VIEWER_TOP = 4,
    VIEWER_BOTTOM = 5,
    VIEWER_FRONT = 6,
    VIEWER_BACK = 7,
};

// Bits of ViewerContext::state_; any bit of 0xFE000000 is a modifier.
constexpr int SHIFT_MODIFIER = 0x02000000;
constexpr int CTRL_MODIFIER = 0x04000000;
constexpr int ALT_MODIFIER = 0x08000000;
constexpr int META_MODIFIER = 0x10000000;

// Key codes beyond characters.
constexpr int ESCAPE_KEY = 16777216;

// Mouse buttons.
constexpr int LEFT_BUTTON = 1;
constexpr int MIDDLE_BUTTON = 2;
constexpr int RIGHT_BUTTON = 3;

// Handle contexts of Knob::begin_handle and Knob::make_handle.
constexpr int POINT_HANDLE = 0;
constexpr int VIEWER_HANDLE = 20;
constexpr int KEYBOARD_HANDLE = 22;

// A drawing callback of a pass, called with the data it was registered with.
typedef void DrawHandleCallbackFunc(void* data, ViewerContext* context);

// The viewer as operators and knobs see it during a pass or an event. Window coordinates have
// their origin at the bottom left of the viewport; the mouse position of the window counts y
// downwards from the top.
class ViewerContext {
public:
    ViewerContext();
    ~ViewerContext();
    ViewerContext(const ViewerContext&) = delete;
    ViewerContext& operator=(const ViewerContext&) = delete;

    int event() const;
    int viewer_mode() const;
    // Window pixels per image pixel in the 2D viewer; 1 in 3D views.
    float zoom() const;
    // The pressed mouse button: 1 left, 2 middle, 3 right, 0 none.
    int button() const;
    // The mouse in image pixels (2D viewer) or in world space (3D views).
    float x() const;
    float y() const;
    float z() const;
    // The mouse in window pixels, y counted downwards from the top.
    int mouse_x() const;
    int mouse_y() const;

    // The matrices of the pass: model-view and projection as the OpenGL stacks hold them when
    // drawing starts; the 3D view (world to eye; the identity in the 2D viewer) and the camera
    // position in world space.
    const Matrix4& modelview() const;
    const Matrix4& projection() const;
    const Matrix4& viewMatrix() const;
    const Vector3& camera_position() const;
    // x, y, r, t: left, bottom, right, top in window pixels.
    const Box& viewport() const;

    // True while the timeline plays.
    bool playing() const;
    // Asks the 2D viewer to pan so that this image point is in the middle.
    void centerOn(float x, float y);

    // The key of a key event (character code, or ESCAPE_KEY and the like) and the modifier state.
    int key_ = 0;
    int state_ = 0;

    // Registers a drawing callback for this pass, called after the handles built so far.
    void add_draw_handle(DrawHandleCallbackFunc* callback, void* data, Node* node, int flags = 16);

    kit::ViewerData& data() const { return *m_data; }

private:
    std::unique_ptr<kit::ViewerData> m_data;
};

}  // namespace Image
}  // namespace DD
