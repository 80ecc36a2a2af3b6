#pragma once

// The 2D view a demo's user keeps on a plate: a viewer window that fits a screen, the whole plate
// in it between gestures, and for each pin gesture a view zoomed in on it as a careful user sets
// one, so that a press lands on the point meant however large or small the plate is.

#include "DDImage/Vector2.h"
#include "hostsim/viewer.h"

namespace hostsim {
namespace runner {

// The screen a user's viewer fits in: a larger plate is shown scaled down, as a viewer shows it.
constexpr int SCREEN_WIDTH = 1920;
constexpr int SCREEN_HEIGHT = 1080;

// The viewer's window for a plate of width x height: the plate's own size when it fits on the screen,
// else the plate's shape scaled to fit.
ViewerSize viewerSizeFor(int width, int height);

class DemoView {
public:
    // Zoomed in this far at most for a gesture.
    static constexpr double PIN_ZOOM = 8;
    // The share of the viewer's width and height a gesture may span.
    static constexpr double GESTURE_SPAN = 0.6;

    // A view of a plate of width x height pixels in that viewer.
    DemoView(Viewer& viewer, int width, int height) : m_viewer(viewer), m_width(width), m_height(height) {}

    // The whole plate in the viewer.
    void whole();
    // The view for one gesture from a to b (image pixels): both well inside the viewer, zoomed in as
    // far as that allows, up to PIN_ZOOM.
    void gesture(const DD::Image::Vector2& a, const DD::Image::Vector2& b);

    // Where an image pixel position shows in the viewer's window in its current view: the viewer's own
    // answer, which its mouse events follow.
    DD::Image::Vector2 window(const DD::Image::Vector2& p) const { return m_viewer.toWindow(p.x, p.y); }
    bool inViewer(const DD::Image::Vector2& p) const;
    // Of the view last set.
    double zoom() const { return m_zoom; }

private:
    Viewer& m_viewer;
    int m_width;
    int m_height;
    double m_zoom = 1;
};

}  // namespace runner
}  // namespace hostsim
