/*
 * Sizes a viewer window to fit the screen and sets 2D views of a plate in it. whole fits the whole
 * plate and centres it; gesture zooms in on a press and its target. inViewer checks a plate point
 * against the window through the viewer's own mapping.
 */
#include "hostsim/runner/demo_view.h"

#include <algorithm>
#include <cmath>

namespace hostsim {
namespace runner {

ViewerSize viewerSizeFor(int width, int height) {
    // Example: a 3840x2160 plate gives scale 0.5, so the window is 1920x1080.
    const double scale = std::min({1.0, double(SCREEN_WIDTH) / width, double(SCREEN_HEIGHT) / height});
    if (scale >= 1) return {width, height};
    return {std::max(1, static_cast<int>(std::lround(width * scale))),
            std::max(1, static_cast<int>(std::lround(height * scale)))};
}

void DemoView::whole() {
    const ViewerSize size = m_viewer.size();
    const double w = m_width, h = m_height;
    m_zoom = std::min(size.width / w, size.height / h);
    m_viewer.setView2D(static_cast<float>(m_zoom), static_cast<float>(0.5 * (size.width - m_zoom * w)),
                       static_cast<float>(0.5 * (size.height - m_zoom * h)));
}

void DemoView::gesture(const DD::Image::Vector2& a, const DD::Image::Vector2& b) {
    const double w = m_viewer.size().width, h = m_viewer.size().height;
    double zoom = PIN_ZOOM;
    const double spanX = std::fabs(double(a.x) - b.x), spanY = std::fabs(double(a.y) - b.y);
    // Example: in a viewer 1920 wide, a span of 240 gives 0.6*1920/240 = 4.8. A zero span leaves
    // PIN_ZOOM.
    if (spanX > 0) zoom = std::min(zoom, GESTURE_SPAN * w / spanX);
    if (spanY > 0) zoom = std::min(zoom, GESTURE_SPAN * h / spanY);
    m_zoom = zoom;
    // The offsets put the midpoint of a and b at the viewer's centre.
    m_viewer.setView2D(static_cast<float>(zoom), static_cast<float>(0.5 * w - zoom * 0.5 * (double(a.x) + b.x)),
                       static_cast<float>(0.5 * h - zoom * 0.5 * (double(a.y) + b.y)));
}

bool DemoView::inViewer(const DD::Image::Vector2& p) const {
    const DD::Image::Vector2 w = window(p);
    const ViewerSize size = m_viewer.size();
    return w.x >= 0 && w.x < size.width && w.y >= 0 && w.y < size.height;
}

}  // namespace runner
}  // namespace hostsim
