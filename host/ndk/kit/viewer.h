#pragma once

// The host's side of the viewer: what a pass registers and what the session routes events to.
// Plug-in code never includes this.

#include <string>
#include <vector>

#include "DDImage/Box.h"
#include "DDImage/Knob.h"
#include "DDImage/Matrix4.h"
#include "DDImage/Vector2.h"
#include "DDImage/Vector3.h"
#include "DDImage/ViewerContext.h"

namespace DD {
namespace Image {
namespace kit {

// One handle a knob registered during a pass, with the OpenGL matrices in force then.
struct HandleRecord {
    Knob* knob = nullptr;
    Node* node = nullptr;
    int context = 0;
    Knob::HandleCallback* callback = nullptr;
    int index = 0;
    Vector3 position;
    int cursor = 0;
    Matrix4 modelview, projection;
    Box viewport;
    // The position in window coordinates (y up) and depth; valid is false when it does not project.
    float windowX = 0, windowY = 0, windowZ = 0;
    bool valid = false;
};

// Something drawn after the handles were built: a knob's draw_handle or a registered callback.
struct DrawEntry {
    Knob* knob = nullptr;
    DrawHandleCallbackFunc* callback = nullptr;
    void* data = nullptr;
    Node* node = nullptr;
    int flags = 0;
};

// One text drawn with gl_text.
struct TextRecord {
    std::string text;
    Vector3 position;
    float windowX = 0, windowY = 0, windowZ = 0;
    bool valid = false;  // the raster position was inside the view
    float colour[4] = {1, 1, 1, 1};
};

struct ViewerData {
    int event = DRAW_LINES;
    int mode = VIEWER_2D;
    float zoom = 1;
    int button = 0;
    float x = 0, y = 0, z = 0;
    int mouseX = 0, mouseY = 0;
    Matrix4 modelview, projection, view;
    Vector3 cameraPosition;
    Box viewport;
    bool playing = false;
    bool centreRequested = false;
    Vector2 centre;

    // Filled by a pass.
    Node* building = nullptr;  // the node whose handles are being built
    std::vector<HandleRecord> handles;
    std::vector<DrawEntry> draws;
    int openHandle = -1;  // index of a handle begun and not yet ended

    void clearPass() {
        handles.clear();
        draws.clear();
        openHandle = -1;
        building = nullptr;
    }
};

// Texts drawn since the last clear, in order.
std::vector<TextRecord>& textLog();

}  // namespace kit
}  // namespace Image
}  // namespace DD
