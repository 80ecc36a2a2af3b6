#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DDImage/Box.h"
#include "DDImage/Matrix4.h"
#include "DDImage/Op.h"
#include "DDImage/Vector2.h"
#include "DDImage/Vector3.h"
#include "DDImage/ViewerContext.h"
#include "hostsim/gl/gl_context.h"
#include "hostsim/gl/gl_state.h"

namespace DD {
namespace Image {
class Iop;
}
}  // namespace DD

namespace hostsim {

using DD::Image::Knob;
using DD::Image::Node;

class Session;

enum ViewerMode : int {
    View2D = 0,
    View3D = 1,
    ViewRight = 2,
    ViewLeft = 3,
    ViewTop = 4,
    ViewBottom = 5,
    ViewFront = 6,
    ViewBack = 7,
};

struct ViewerSize {
    int width = 640;
    int height = 480;
};

// How a mouse event comes: the button (1 left, 3 right), modifier bits (Shift 0x02000000, Ctrl
// 0x04000000) and whether the viewer redraws after it, as a live viewer does.
struct EventOptions {
    int button = 1;
    int modifiers = 0;
    bool redraw = true;

    static EventOptions noRedraw(int button = 1, int modifiers = 0) { return {button, modifiers, false}; }
    static EventOptions right(int modifiers = 0) { return {3, modifiers, true}; }
};

// A handle registered in the last pass.
struct HandleInfo {
    Knob* knob = nullptr;
    Node* node = nullptr;
    int context = 0;  // 0 point, 20 viewer-wide, 22 keyboard
    int index = 0;
    DD::Image::Vector3 position;
    DD::Image::Vector2 window;  // window pixels, y up
    float depth = 0;
    bool projected = false;
};

// A drawing call of the last pass: a knob's draw_handle or a registered callback.
struct DrawCallInfo {
    Knob* knob = nullptr;  // null for a callback
    Node* node = nullptr;
    int flags = 0;
};

struct TextInfo {
    std::string text;
    DD::Image::Vector3 position;
    DD::Image::Vector2 window;
    bool visible = false;
    float colour[4] = {};
};

// A viewer window of a session. Coordinates of mouse events: image pixels in the 2D viewer,
// window pixels (origin bottom left) in 3D views.
//
// A pass with event e clears handles and callbacks, calls build_handles on each node with an open
// panel or selected (creation order, doAnyHandles not 0), then draw_handle of each knob that
// answered build_handle and each callback, in registration order. A push runs a pass, then offers
// the event to point handles within 5 window pixels (nearest first, ties to the latest) and then
// to viewer-wide handles (latest first); the first that answers true takes the gesture, whose drag
// and release go to it alone without a pass. Pointer movement and keys run a pass, then go to
// viewer-wide or keyboard handles (latest first). After each event the viewer redraws.
class Viewer {
public:
    static constexpr float PICK_RADIUS = 5;

    Viewer(Session& session, GlContext& gl, Node* node, int mode, ViewerSize size);
    ~Viewer();
    Viewer(const Viewer&) = delete;
    Viewer& operator=(const Viewer&) = delete;

    Node* node() const { return m_node; }
    int mode() const { return m_mode; }
    ViewerSize size() const { return m_size; }

    // Clears, sets the viewer matrices, draws the background (2D: the node's image; 3D: a grid),
    // the extra passes and the line pass. False when a plug-in call threw (logged as 'X').
    bool redraw();
    // Mouse events; true when a handle took the event.
    bool push(double x, double y, EventOptions options = {});
    bool push(const DD::Image::Vector2& p, EventOptions options = {}) { return push(p.x, p.y, options); }
    bool drag(double x, double y, EventOptions options = {});
    bool drag(const DD::Image::Vector2& p, EventOptions options = {}) { return drag(p.x, p.y, options); }
    bool release(double x, double y, EventOptions options = {});
    bool release(const DD::Image::Vector2& p, EventOptions options = {}) { return release(p.x, p.y, options); }
    bool move(double x, double y, EventOptions options = {});
    bool move(const DD::Image::Vector2& p, EventOptions options = {}) { return move(p.x, p.y, options); }
    bool key(int k, int modifiers = 0, bool redrawAfter = true);
    // A key pressed while an action runs (from Session::duringFrame): it goes to the keyboard
    // handles of the last pass, as the host delivers keys during a long operation, without a pass
    // or a redraw of its own.
    bool keyDuringAction(int k, int modifiers = 0);

    // The view: 2D pan and zoom (window = zoom x image + pan), else the root format fitted in
    // the window at every redraw; the 3D camera.
    void setView2D(float zoom, float panX, float panY);
    void setCamera(const DD::Image::Vector3& eye, const DD::Image::Vector3& target);
    void setExtraPasses(std::vector<int> passes) { m_extraPasses = std::move(passes); }
    void setPlaying(bool playing);
    // A live viewer also redraws at the end of every other session action (edits, frame
    // changes, presses, undo). Off by default: tests and the runner redraw when they look. Every
    // viewer redraws at the end of an action in which a node moved its context asking for an
    // update (Op::gotoContext(context, true)).
    void setLive(bool live) { m_live = live; }
    bool live() const { return m_live; }
    // A viewer that follows frame moves also redraws whenever a node moves the frame with an update
    // inside an action, as the host's viewer follows a track run. Off by default.
    void setFollowsFrameMoves(bool follows) { m_followsFrameMoves = follows; }
    bool followsFrameMoves() const { return m_followsFrameMoves; }
    // Wall seconds the last redraw spent on the background (the node's image fetched and drawn).
    double lastBackgroundSeconds() const { return m_backgroundSeconds; }
    // Window pixels (y up) of a point in viewer coordinates.
    DD::Image::Vector2 toWindow(double x, double y) const;

    // Inspection of the last pass.
    std::vector<HandleInfo> handles() const;
    std::vector<DrawCallInfo> drawCalls() const;
    std::vector<TextInfo> texts() const { return m_texts; }
    // The image point of the latest centring request since the last call; empty when none.
    std::optional<DD::Image::Vector2> takeCentringRequest();
    // Every issue the state checker found around plug-in drawing calls since the last clear.
    const std::vector<GlStateIssue>& stateIssues() const { return m_issues; }
    void clearStateIssues() { m_issues.clear(); }
    bool gestureTaken() const { return m_gesture.has_value(); }
    const DD::Image::ViewerContext& context() const { return *m_context; }
    DD::Image::ViewerContext& context() { return *m_context; }

    // What the last redraw drew.
    RgbaImage readPixels();
    DepthImage readDepth();
    // Writes what the last redraw drew as a PNG file, through the run's writer (hostsim/output_file.h).
    void savePNG(const std::string& path);

private:
    struct Gesture {
        Knob* knob;
        DD::Image::Knob::HandleCallback* callback;
        int index;
    };

    friend class Session;
    // The redraw inside a running action.
    void draw();
    void setupMatrices();
    void fitView();
    void resetGlState();
    void setMouse(double x, double y, int button, int modifiers);
    void runPass(int event);
    void drawBackground();
    bool callHandle(Knob* knob, DD::Image::Knob::HandleCallback* callback, int index);
    bool event(const std::function<bool()>& f, bool redrawAfter);
    void watched(const std::string& where, const std::function<void()>& f);
    void settle(const GlStateSnapshot& before, const std::string& where);
    static bool knobAlive(const Knob* knob);

    Session& m_session;
    GlContext& m_gl;
    Node* m_node;
    int m_mode;
    ViewerSize m_size;
    std::unique_ptr<GlFramebuffer> m_window, m_scratch;
    std::unique_ptr<DD::Image::ViewerContext> m_context;
    float m_zoom = 1, m_panX = 0, m_panY = 0;
    bool m_userView = false;
    bool m_live = false;
    bool m_followsFrameMoves = false;
    double m_backgroundSeconds = 0;  // of the last redraw
    DD::Image::Vector3 m_eye{0, 3, 10}, m_target{0, 0, 0};
    std::vector<int> m_extraPasses;
    std::optional<Gesture> m_gesture;
    std::vector<GlStateIssue> m_issues;
    std::vector<TextInfo> m_texts;
    std::vector<float> m_backgroundPixels;  // RGBA of the last background drawn
    struct Background {
        const Node* node;
        double frame;
        std::uint64_t hash;
        DD::Image::Box box;  // of the image fetched
        // Under a zoom of 1, the pixels are the window's, from (windowX, windowY), w x h, for this view.
        bool sampled;
        int windowX, windowY, w, h;
        float zoom, panX, panY;
    };
    // Fills m_backgroundPixels with the pixels of the image the window shows at a zoom under 1; false
    // when the fetch was aborted.
    bool sampleBackground(DD::Image::Iop& iop, const DD::Image::Box& visible, Background& background);
    std::optional<Background> m_background;  // what m_backgroundPixels shows
};

}  // namespace hostsim
