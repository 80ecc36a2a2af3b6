/*
 * Simulates a host viewer window that draws into an offscreen GL framebuffer. A redraw clears the
 * window, refits the view unless the user has set one, and loads matrices. It then draws a
 * background: a ground grid in the 3D modes, or the viewed node's image in 2D, cached by node,
 * frame, hash and box. Finally it runs handle passes, in which open or selected nodes build
 * handles and their draw entries are called. Each plugin call goes through watched, which compares
 * GL state before and after, records the differences and pops surplus stack entries. Mouse and key
 * events run inside a session action on a scratch copy of the window and rerun a pass to collect
 * handles; a handle that takes a push becomes the gesture that later drags and releases go to.
 */
#include "hostsim/viewer.h"

#include <GL/gl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <opencv2/core.hpp>
#include <stdexcept>
#include <utility>

#include "DDImage/Iop.h"
#include "DDImage/PlanarIop.h"
#include "DDImage/gl.h"
#include "hostsim/gl/gl_counts.h"
#include "hostsim/output_file.h"
#include "hostsim/session.h"
#include "kit/node.h"
#include "kit/runtime.h"
#include "kit/scoped_value.h"
#include "kit/viewer.h"
#include "synth/image_codecs.h"

namespace hostsim {

namespace kit = DD::Image::kit;
using DD::Image::Matrix4;
using DD::Image::Vector2;
using DD::Image::Vector3;

namespace {

// Component-wise difference, used for view directions and the eye-to-target distance.
Vector3 sub(const Vector3& a, const Vector3& b) { return Vector3(a.x - b.x, a.y - b.y, a.z - b.z); }
Vector3 cross(const Vector3& a, const Vector3& b) {
    return Vector3(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}
float dot(const Vector3& a, const Vector3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
// A zero-length vector comes back unchanged instead of being divided by zero, so an eye on its
// target gives zero axes rather than NaNs.
Vector3 normalised(const Vector3& v) {
    const float n = std::sqrt(dot(v, v));
    return n > 0 ? Vector3(v.x / n, v.y / n, v.z / n) : v;
}

// Side s, true up u and forward f form the rotation, and the last terms move the eye to the
// origin. For example, eye (0,0,5), target at the origin and up y give f=(0,0,-1), s=(1,0,0),
// u=(0,1,0), and a z translation of dot(f, eye) = -5. An up parallel to f makes s zero, so callers
// must avoid that.
Matrix4 lookAt(const Vector3& eye, const Vector3& target, const Vector3& up) {
    const Vector3 f = normalised(sub(target, eye));
    const Vector3 s = normalised(cross(f, up));
    const Vector3 u = cross(s, f);
    Matrix4 m;
    m[0][0] = s.x;
    m[1][0] = s.y;
    m[2][0] = s.z;
    m[0][1] = u.x;
    m[1][1] = u.y;
    m[2][1] = u.z;
    m[0][2] = -f.x;
    m[1][2] = -f.y;
    m[2][2] = -f.z;
    m[3][0] = -dot(s, eye);
    m[3][1] = -dot(u, eye);
    m[3][2] = dot(f, eye);
    return m;
}

Matrix4 perspective(float fovyDegrees, float aspect, float zNear, float zFar) {
    // Multiplying degrees by pi/360 gives the half-angle in radians, so f is the cotangent of half
    // the field. For 45 degrees, f is about 2.414.
    const float f = 1.f / std::tan(fovyDegrees * 3.14159265358979f / 360.f);
    Matrix4 m;
    m[0][0] = f / aspect;
    m[1][1] = f;
    m[2][2] = (zFar + zNear) / (zNear - zFar);
    // These two entries make clip w equal to minus the eye-space z, which is what the perspective
    // divide uses.
    m[2][3] = -1;
    m[3][2] = 2 * zFar * zNear / (zNear - zFar);
    m[3][3] = 0;
    return m;
}

// Maps l..r, b..t and a depth span of n..f into -1..1. The 3D orthographic views pass
// -farPlane..farPlane, so geometry behind the eye is kept too.
Matrix4 ortho(float l, float r, float b, float t, float n, float f) {
    Matrix4 m;
    m[0][0] = 2 / (r - l);
    m[1][1] = 2 / (t - b);
    m[2][2] = -2 / (f - n);
    m[3][0] = -(r + l) / (r - l);
    m[3][1] = -(t + b) / (t - b);
    m[3][2] = -(f + n) / (f - n);
    return m;
}

// The Matrix4 storage is handed to GL as it stands, so its element layout is what glLoadMatrixf
// reads.
void loadMatrix(GLenum mode, const Matrix4& m) {
    glMatrixMode(mode);
    glLoadMatrixf(m.array());
}

// The part of an image's box that a window of width x height shows in a view of zoom and pan (window =
// zoom x image + pan), a pixel to spare on each side; the whole box in a view without a usable zoom.
DD::Image::Box visiblePart(const DD::Image::Box& image, float zoom, float panX, float panY, int width, int height) {
    // The negated comparison also catches a NaN zoom.
    if (!(zoom > 0) || !std::isfinite(zoom) || !std::isfinite(panX) || !std::isfinite(panY)) return image;
    const auto clamped = [](double v, int lo, int hi) {
        return static_cast<int>(std::min<double>(hi, std::max<double>(lo, v)));
    };
    // Inverting window = zoom x image + pan gives the image coordinate (window - pan) / zoom. With
    // zoom 2, panX -100 and width 400, x = 50 - 1 = 49 and r = 250 + 1 = 251, each clamped to the
    // image. Because r and t are clamped to at least x and y, the box is never inverted.
    const int x = clamped(std::floor(-double(panX) / zoom) - 1, image.x(), image.r());
    const int y = clamped(std::floor(-double(panY) / zoom) - 1, image.y(), image.t());
    const int r = clamped(std::ceil((double(width) - panX) / zoom) + 1, x, image.r());
    const int t = clamped(std::ceil((double(height) - panY) / zoom) + 1, y, image.t());
    return DD::Image::Box(x, y, r, t);
}

// Edges are inclusive. This lets a full-resolution background cached for a larger box serve any
// part inside it.
bool contains(const DD::Image::Box& outer, const DD::Image::Box& inner) {
    return inner.x() >= outer.x() && inner.y() >= outer.y() && inner.r() <= outer.r() && inner.t() <= outer.t();
}

// Builds the label under which GL issues of a draw entry are recorded; "?" stands for an entry
// without a node.
std::string describe(const kit::DrawEntry& e, int event) {
    std::string where = e.node ? e.node->name : std::string("?");
    where += e.knob ? "." + e.knob->name() + " draw_handle" : " draw callback";
    return where + " (event " + std::to_string(event) + ")";
}

}  // namespace

// Both framebuffers have the window size. The window is cleared to depth 1 so that a depth read
// before the first redraw counts as empty background in setMouse.
Viewer::Viewer(Session& session, GlContext& gl, Node* node, int mode, ViewerSize size)
    : m_session(session), m_gl(gl), m_node(node), m_mode(mode), m_size(size) {
    m_window = std::make_unique<GlFramebuffer>(gl, size.width, size.height);
    m_scratch = std::make_unique<GlFramebuffer>(gl, size.width, size.height);
    m_context = std::make_unique<DD::Image::ViewerContext>();
    fitView();
    auto& d = m_context->data();
    d.mode = mode;
    d.viewport = DD::Image::Box(0, 0, size.width, size.height);
    m_window->bind();
    glClearColor(0, 0, 0, 1);
    glClearDepth(1);
    glClearStencil(0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
}

// Makes the context current before the members, the framebuffers among them, are destroyed after
// this body.
Viewer::~Viewer() { m_gl.makeCurrent(); }

// For example, a 1920x1080 root format in a 640x480 window gives zoom min(0.333, 0.444) = 0.333,
// panX 0 and panY (480 - 360) / 2 = 60. The max with 1 avoids dividing by zero for an empty
// format.
void Viewer::fitView() {
    // The root format fitted and centred in the window.
    const auto& format = kit::Runtime::get().rootFormat;
    const float w = static_cast<float>(std::max(1, format.width()));
    const float h = static_cast<float>(std::max(1, format.height()));
    m_zoom = std::min(m_size.width / w, m_size.height / h);
    m_panX = (m_size.width - m_zoom * w) / 2;
    m_panY = (m_size.height - m_zoom * h) / 2;
}

// Puts back the capabilities and state a plugin's drawing most commonly changes, so each pass or
// redraw starts alike.
void Viewer::resetGlState() {
    static const GLenum OFF[] = {
        GL_DEPTH_TEST,   GL_BLEND,        GL_CULL_FACE,      GL_LIGHTING,     GL_TEXTURE_2D,
        GL_STENCIL_TEST, GL_LINE_STIPPLE, GL_LINE_SMOOTH,    GL_POINT_SMOOTH, GL_POLYGON_OFFSET_FILL,
        GL_ALPHA_TEST,   GL_SCISSOR_TEST, GL_COLOR_MATERIAL, GL_NORMALIZE,    GL_FOG};
    for (GLenum cap : OFF) glDisable(cap);
    glBindTexture(GL_TEXTURE_2D, 0);
    glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
    glDepthMask(GL_TRUE);
    glDepthFunc(GL_LESS);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glStencilMask(0xFF);
    glBlendFunc(GL_ONE, GL_ZERO);
    glColor4f(1, 1, 1, 1);
    glPointSize(1);
    glLineWidth(1);
}

void Viewer::setView2D(float zoom, float panX, float panY) {
    // From now on draw keeps this view instead of refitting it to the root format.
    m_userView = true;
    m_zoom = zoom;
    m_panX = panX;
    m_panY = panY;
}

void Viewer::setCamera(const Vector3& eye, const Vector3& target) {
    m_eye = eye;
    m_target = target;
}

void Viewer::setPlaying(bool playing) { m_context->data().playing = playing; }

// Writes the same matrices into the context, where handles and plugins read them, and into the
// fixed-function GL stacks. This keeps GL drawing and handle projection in agreement.
void Viewer::setupMatrices() {
    auto& d = m_context->data();
    const float w = static_cast<float>(m_size.width), h = static_cast<float>(m_size.height);
    d.mode = m_mode;
    d.viewport = DD::Image::Box(0, 0, m_size.width, m_size.height);
    if (m_mode == View2D) {
        // Image pixels to window pixels, then the window to clip space; depth passes through, so
        // a camera projection drawn inside keeps its depth ordering.
        Matrix4 mv;
        // For example, zoom 2 and pan (10, 20) put image pixel (5, 5) at window (20, 30). The
        // projection then maps window 0..w to -1..1.
        mv[0][0] = m_zoom;
        mv[1][1] = m_zoom;
        mv[3][0] = m_panX;
        mv[3][1] = m_panY;
        Matrix4 p;
        p[0][0] = 2 / w;
        p[1][1] = 2 / h;
        p[3][0] = -1;
        p[3][1] = -1;
        d.modelview = mv;
        d.projection = p;
        d.view = Matrix4();
        d.cameraPosition = Vector3(0, 0, 0);
        d.zoom = m_zoom;
    } else {
        Vector3 eye = m_eye, up(0, 1, 0);
        const float distance = std::sqrt(dot(sub(m_eye, m_target), sub(m_eye, m_target)));
        static const Vector3 DIRECTIONS[6] = {Vector3(1, 0, 0),  Vector3(-1, 0, 0), Vector3(0, 1, 0),
                                              Vector3(0, -1, 0), Vector3(0, 0, 1),  Vector3(0, 0, -1)};
        // The six axis views put the eye on a fixed axis at the current eye-to-target distance.
        // The indexing takes the axis modes to be consecutive from ViewRight, in the order +x, -x,
        // +y, -y, +z, -z.
        if (m_mode >= ViewRight && m_mode <= ViewBack) {
            const Vector3& dir = DIRECTIONS[m_mode - ViewRight];
            eye = Vector3(m_target.x + dir.x * distance, m_target.y + dir.y * distance, m_target.z + dir.z * distance);
            // Top and bottom views look along y, parallel to the default up, which would make
            // lookAt's side vector zero; up therefore turns to a z axis.
            if (m_mode == ViewTop) up = Vector3(0, 0, -1);
            if (m_mode == ViewBottom) up = Vector3(0, 0, 1);
        }
        d.view = lookAt(eye, m_target, up);
        d.modelview = d.view;
        // The clipping planes grow with the view's distance, so that a model in centimetres framed
        // from far away is not cut off; an ordinary view keeps the host's default 0.1 to 1000.
        const float farPlane = std::max(1000.0f, distance * 10.0f);
        const float nearPlane = std::max(0.1f, distance * 1e-4f);
        if (m_mode == View3D) {
            d.projection = perspective(45, w / h, nearPlane, farPlane);
        } else {
            // The half-height is what a 45-degree perspective shows at the target's distance, so
            // switching between the perspective and the axis views keeps the framing. A distance
            // of 10 gives about 4.14.
            const float hh = distance * std::tan(22.5f * 3.14159265358979f / 180.f), hw = hh * w / h;
            d.projection = ortho(-hw, hw, -hh, hh, -farPlane, farPlane);
        }
        d.cameraPosition = eye;
        d.zoom = 1;
    }
    loadMatrix(GL_PROJECTION, d.projection);
    loadMatrix(GL_MODELVIEW, d.modelview);
}

// Outside 2D the coordinates are taken as window pixels already.
Vector2 Viewer::toWindow(double x, double y) const {
    if (m_mode == View2D)
        return Vector2(static_cast<float>(m_zoom * x + m_panX), static_cast<float>(m_zoom * y + m_panY));
    return Vector2(static_cast<float>(x), static_cast<float>(y));
}

void Viewer::setMouse(double x, double y, int button, int modifiers) {
    auto& d = m_context->data();
    const Vector2 w = toWindow(x, y);
    d.button = button;
    m_context->state_ = modifiers;
    d.mouseX = static_cast<int>(std::lround(w.x));
    // Mouse rows count down from the top while GL rows count up. For example, height 480 and
    // window y 100 give 380.
    d.mouseY = m_size.height - static_cast<int>(std::lround(w.y));
    if (m_mode == View2D) {
        d.x = static_cast<float>(x);
        d.y = static_cast<float>(y);
        d.z = 0;
        return;
    }
    // A world point under the mouse: on the drawn surface when there is one, else at the depth
    // of the point the view looks at.
    float depth = m_window->depthAt(static_cast<int>(w.x), static_cast<int>(w.y));
    const Matrix4 full = d.projection * d.view;
    // Depth 1 is the cleared background. In that case the target's own window depth is used, so
    // the point lands on a plane through the target.
    if (depth >= 1.f)
        DD::Image::GLProject(m_target.x, m_target.y, m_target.z, full, d.viewport, nullptr, nullptr, &depth);
    float wx = 0, wy = 0, wz = 0;
    // If unprojection fails, the world position keeps its previous value.
    if (DD::Image::GLUnproject(w.x, w.y, depth, full, d.viewport, &wx, &wy, &wz)) {
        d.x = wx;
        d.y = wy;
        d.z = wz;
    }
}

void Viewer::watched(const std::string& where, const std::function<void()>& f) {
    const GlStateSnapshot before = GlStateSnapshot::take();
    // Errors are cleared first, so those found later come from f alone.
    clearGlErrors();
    // Settles also when the call throws: its leftovers are reported and its surplus stack entries
    // dropped before the exception reaches the action's boundary.
    struct Settle {
        Viewer& viewer;
        const GlStateSnapshot& before;
        const std::string& where;
        ~Settle() {
            GlCallCounter::setCounting(false);
            viewer.settle(before, where);
        }
    } settle{*this, before, where};
    GlCallCounter::setCounting(true);
    f();
}

// Differences between the snapshots go to m_issues.
void Viewer::settle(const GlStateSnapshot& before, const std::string& where) {
    const GlStateSnapshot after = GlStateSnapshot::take();
    compareGlState(before, after, where, m_issues);
    // Surplus stack entries are dropped so that one faulty caller does not overflow the stacks
    // for every later one.
    GLint mode = GL_MODELVIEW;
    glGetIntegerv(GL_MATRIX_MODE, &mode);
    // Popping needs the matrix mode switched, so the caller's mode is read first and restored
    // afterwards. Only stacks deeper than before are popped; stack index 2 is not popped here.
    glMatrixMode(GL_MODELVIEW);
    for (int i = after.stackDepths[0]; i > before.stackDepths[0]; --i) glPopMatrix();
    glMatrixMode(GL_PROJECTION);
    for (int i = after.stackDepths[1]; i > before.stackDepths[1]; --i) glPopMatrix();
    glMatrixMode(static_cast<GLenum>(mode));
    for (int i = after.stackDepths[3]; i > before.stackDepths[3]; --i) glPopAttrib();
    for (int i = after.stackDepths[4]; i > before.stackDepths[4]; --i) glPopClientAttrib();
    clearGlErrors();
}

void Viewer::runPass(int event) {
    auto& d = m_context->data();
    // Starts the pass's handle and draw records afresh, since the pass rebuilds them.
    d.clearPass();
    d.event = event;
    // Every pass starts from the same state, whatever an earlier pass or event left behind.
    resetGlState();
    setupMatrices();
    for (Node* n : kit::Runtime::get().nodes) {
        // Only live nodes with an op whose panel is open or that are selected build handles. A
        // node whose doAnyHandles returns 0 is skipped before build_handles.
        if (n->deleted || !n->op || !(n->panelOpen || n->selected)) continue;
        // Tells the context which node the handles and draws now being added belong to.
        d.building = n;
        if (n->op->doAnyHandles(m_context.get()) == 0) continue;
        watched(n->name + " build_handles (event " + std::to_string(event) + ")",
                [&] { n->op->build_handles(m_context.get()); });
    }
    d.building = nullptr;
    // An index loop with a copied entry is used because a callee may append to draws, which would
    // invalidate references. Appended entries are drawn in the same pass, since the size is read
    // anew each time.
    for (std::size_t i = 0; i < d.draws.size(); ++i) {
        const kit::DrawEntry entry = d.draws[i];
        // Reset before each call so every entry sees the pass's event, whatever an earlier callee
        // set.
        d.event = event;
        watched(describe(entry, event), [&] {
            if (entry.knob)
                entry.knob->draw_handle(m_context.get());
            else
                entry.callback(entry.data, m_context.get());
        });
    }
    d.event = event;
}

void Viewer::drawBackground() {
    if (m_mode != View2D) {
        glColor4f(0.3f, 0.3f, 0.3f, 1);
        // A ground grid of 21 lines each way, from -10 to 10 in the y = 0 plane.
        glBegin(GL_LINES);
        for (int i = -10; i <= 10; ++i) {
            glVertex3f(static_cast<float>(i), 0, -10);
            glVertex3f(static_cast<float>(i), 0, 10);
            glVertex3f(-10, 0, static_cast<float>(i));
            glVertex3f(10, 0, static_cast<float>(i));
        }
        glEnd();
        glColor4f(1, 1, 1, 1);
        return;
    }
    if (!m_node || m_node->deleted) return;
    // As the host does, an overlay redraw over an unchanged image shows the image it already has:
    // only another node or frame, or a changed hash (a knob, an input), fetches it again.
    const double frame = kit::Runtime::get().frame;
    DD::Image::Iop* iop = nullptr;
    std::uint64_t hash = 0;
    // Finding the image may throw; the failure is logged and the viewer stays black.
    try {
        iop = m_session.viewerIopAt(m_node, frame);
        if (iop) hash = iop->hash().value();
    } catch (const std::exception& e) {
        kit::Runtime::get().log('X', m_node, std::string("viewer image: ") + e.what());
    }
    if (!iop) {
        m_background.reset();
        return;
    }
    // Only what the window shows is fetched, as the host's viewer does: a view zoomed into a large plate
    // costs the part it shows, at each change of the image.
    const auto& format = iop->format();
    const DD::Image::Box visible = visiblePart(DD::Image::Box(format.x(), format.y(), format.r(), format.t()), m_zoom,
                                               m_panX, m_panY, m_size.width, m_size.height);
    if (visible.w() <= 0 || visible.h() <= 0) {
        m_background.reset();
        return;
    }
    // Zoomed out, the window shows one image pixel of several: only those are fetched and drawn.
    const bool sampled = m_zoom < 1;
    const bool sameImage =
        m_background && m_background->node == m_node && m_background->frame == frame && m_background->hash == hash;
    // A sampled cache is laid out per window pixel, so it is kept only for the exact box, zoom and
    // pan. A full-resolution cache is drawn with pixel zoom at the current pan, so it only has to
    // cover the visible box.
    const bool kept =
        sameImage && (sampled ? m_background->sampled && m_background->box == visible && m_background->zoom == m_zoom &&
                                    m_background->panX == m_panX && m_background->panY == m_panY
                              : !m_background->sampled && contains(m_background->box, visible));
    if (!kept && sampled) {
        // The cache is dropped before fetching, so a failed or aborted fetch leaves none behind.
        // It is stored again only after success.
        m_background.reset();
        Background background{m_node, frame, hash, visible, true, 0, 0, 0, 0, m_zoom, m_panX, m_panY};
        try {
            if (!sampleBackground(*iop, visible, background)) return;
        } catch (const std::exception& e) {
            kit::Runtime::get().log('X', m_node, std::string("viewer image: ") + e.what());
            return;
        }
        m_background = background;
    } else if (!kept) {
        m_background.reset();
        DD::Image::ImagePlane plane;
        try {
            if (!Session::fetchImage(*iop, DD::Image::Mask_RGBA, visible, plane) || plane.empty()) return;
        } catch (const std::exception& e) {
            // A failing image leaves the viewer black; the overlays are still drawn.
            kit::Runtime::get().log('X', m_node, std::string("viewer image: ") + e.what());
            return;
        }
        const auto& b = plane.bounds();
        // The buffer stays with the viewer: a fresh one each redraw costs its pages again.
        std::vector<float>& pixels = m_backgroundPixels;
        // Rows are stored bottom-up from the plane's lower edge, four floats per pixel, with alpha
        // forced to 1.
        pixels.resize(static_cast<std::size_t>(b.w()) * static_cast<std::size_t>(b.h()) * 4);
        for (int y = b.y(); y < b.t(); ++y)
            for (int x = b.x(); x < b.r(); ++x) {
                float* p = &pixels[(static_cast<std::size_t>(y - b.y()) * static_cast<std::size_t>(b.w()) +
                                    static_cast<std::size_t>(x - b.x())) *
                                   4];
                p[0] = plane.at(x, y, DD::Image::Chan_Red);
                p[1] = plane.at(x, y, DD::Image::Chan_Green);
                p[2] = plane.at(x, y, DD::Image::Chan_Blue);
                p[3] = 1;
            }
        // The cached box is the plane's actual bounds, which can differ from the visible box that
        // was asked for.
        m_background = Background{m_node, frame, hash, b, false, 0, 0, 0, 0, m_zoom, m_panX, m_panY};
    }
    const DD::Image::Box& b = m_background->box;
    const std::vector<float>& pixels = m_backgroundPixels;
    using WindowPos = void (*)(GLfloat, GLfloat);
    // Looked up through the context. It sets the raster position in window pixels, without the
    // matrices; without it nothing is drawn.
    const auto windowPos = reinterpret_cast<WindowPos>(m_gl.procAddress("glWindowPos2f"));
    if (!windowPos) return;
    if (m_background->sampled) {
        if (m_background->w <= 0 || m_background->h <= 0) return;
        windowPos(static_cast<float>(m_background->windowX), static_cast<float>(m_background->windowY));
        glDrawPixels(m_background->w, m_background->h, GL_RGBA, GL_FLOAT, pixels.data());
        return;
    }
    // Places the plane's lower-left corner at its window position. The pixel zoom is reset
    // afterwards so it does not leak into the handle passes.
    windowPos(m_panX + m_zoom * static_cast<float>(b.x()), m_panY + m_zoom * static_cast<float>(b.y()));
    glPixelZoom(m_zoom, m_zoom);
    glDrawPixels(b.w(), b.h(), GL_RGBA, GL_FLOAT, pixels.data());
    glPixelZoom(1, 1);
}

bool Viewer::sampleBackground(DD::Image::Iop& iop, const DD::Image::Box& visible, Background& background) {
    // A window pixel shows the image pixel under its centre, as glDrawPixels at this zoom picks it.
    const auto imageAt = [](int window, float pan, float zoom, int lo, int hi) {
        // For example, zoom 0.5 and pan 0 send window pixel 3 (centre 3.5) to image pixel 7,
        // clamped into lo..hi-1.
        const double x = std::floor((window + 0.5 - pan) / zoom);
        return static_cast<int>(std::min<double>(hi - 1, std::max<double>(lo, x)));
    };
    // The window pixels whose centres lie over the visible part.
    const auto firstOver = [](double edge, float pan, float zoom, int size) {
        // The first window pixel whose centre i + 0.5 reaches pan + zoom x edge. With pan 10 and
        // zoom 0.5, edges 0 and 100 give 10 and 60, which is 50 columns.
        return static_cast<int>(std::min<double>(size, std::max(0.0, std::ceil(pan + double(zoom) * edge - 0.5))));
    };
    const float zoom = m_zoom;
    const int i0 = firstOver(visible.x(), m_panX, zoom, m_size.width),
              i1 = firstOver(visible.r(), m_panX, zoom, m_size.width);
    const int j0 = firstOver(visible.y(), m_panY, zoom, m_size.height),
              j1 = firstOver(visible.t(), m_panY, zoom, m_size.height);
    background.windowX = i0;
    background.windowY = j0;
    background.w = std::max(0, i1 - i0);
    background.h = std::max(0, j1 - j0);
    std::vector<int> columns;
    // The image column of each window column is worked out once and used for every row.
    for (int i = i0; i < i1; ++i) columns.push_back(imageAt(i, m_panX, zoom, visible.x(), visible.r()));

    // An operator that renders whole planes renders the visible part once; any other gives the rows shown.
    const bool planar = dynamic_cast<DD::Image::PlanarIop*>(&iop) != nullptr;
    DD::Image::ImagePlane plane;
    if (planar && !Session::fetchImage(iop, DD::Image::Mask_RGBA, visible, plane)) return false;
    // A row-based op is asked once for the visible box; its rows are then fetched one at a time
    // below.
    if (!planar) iop.request(visible, DD::Image::Mask_RGBA, 1);
    std::vector<float>& pixels = m_backgroundPixels;
    // Zero-filled to exactly w x h, so a short loop still leaves defined pixels.
    pixels.assign(static_cast<std::size_t>(background.w) * static_cast<std::size_t>(background.h) * 4, 0.f);
    // Starts below the box so the first row is always fetched. Later window rows that map to the
    // same image row reuse it.
    int fetchedRow = visible.y() - 1;
    for (int j = j0; j < j1; ++j) {
        const int y = imageAt(j, m_panY, zoom, visible.y(), visible.t());
        if (!planar && y != fetchedRow) {
            plane = DD::Image::ImagePlane(DD::Image::Box(visible.x(), y, visible.r(), y + 1), DD::Image::Mask_RGBA);
            iop.fetchPlane(plane);
            // An aborted fetch abandons the sample; the caller then draws no background.
            if (iop.aborted()) return false;
            fetchedRow = y;
        }
        float* p = &pixels[static_cast<std::size_t>(j - j0) * static_cast<std::size_t>(background.w) * 4];
        for (const int x : columns) {
            p[0] = plane.at(x, y, DD::Image::Chan_Red);
            p[1] = plane.at(x, y, DD::Image::Chan_Green);
            p[2] = plane.at(x, y, DD::Image::Chan_Blue);
            p[3] = 1;
            p += 4;
        }
    }
    return true;
}

bool Viewer::redraw() {
    // The viewer's own actions redraw by themselves (or deliberately not).
    const bool outermost = m_session.m_actionDepth == 0;
    // Holds the session's flushes for this redraw and lowers the count again when it goes out of
    // scope.
    const kit::ScopedValue hold(m_session.m_flushHold, m_session.m_flushHold + 1);
    const bool ok = m_session.act([&] { draw(); });
    // An update asked for while drawing is this redraw; one a running action asked for is still
    // that action's to answer when it ends, since it may write more after this redraw.
    if (outermost) kit::Runtime::get().redrawQueued = false;
    return ok;
}

void Viewer::draw() {
    // Extra passes come before the DRAW_LINES pass, which always runs last. Texts logged during
    // all of them are collected afterwards. glFinish makes later pixel reads see the finished
    // image.
    m_gl.makeCurrent();
    m_window->bind();
    glClearColor(0, 0, 0, 1);
    glClearDepth(1);
    glClearStencil(0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    kit::textLog().clear();
    m_texts.clear();
    if (!m_userView) fitView();
    resetGlState();
    setupMatrices();
    // Only the background's drawing and fetching is timed, not the handle passes.
    const auto start = std::chrono::steady_clock::now();
    drawBackground();
    m_backgroundSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (int pass : m_extraPasses) runPass(pass);
    runPass(DD::Image::DRAW_LINES);
    for (const auto& t : kit::textLog()) {
        TextInfo info;
        info.text = t.text;
        info.position = t.position;
        info.window = Vector2(t.windowX, t.windowY);
        info.visible = t.valid;
        std::copy(t.colour, t.colour + 4, info.colour);
        m_texts.push_back(info);
    }
    kit::textLog().clear();
    glFinish();
}

bool Viewer::callHandle(Knob* knob, DD::Image::Knob::HandleCallback* callback, int index) {
    // A null callback counts as not taken and is never called.
    if (!callback) return false;
    bool taken = false;
    watched((knob && knob->node() ? knob->node()->name + "." + knob->name() : std::string("?")) + " handle " +
                std::to_string(index) + " (event " + std::to_string(m_context->data().event) + ")",
            [&] { taken = callback(m_context.get(), knob, index); });
    return taken;
}

bool Viewer::event(const std::function<bool()>& f, bool redrawAfter) {
    bool taken = false;
    const bool outermost = m_session.m_actionDepth == 0;
    const kit::ScopedValue hold(m_session.m_flushHold, m_session.m_flushHold + 1);
    m_session.act([&] {
        m_gl.makeCurrent();
        // Events draw into a copy of the window, so what they draw never shows, while depth
        // reads see the last redraw.
        m_scratch->copyFrom(*m_window);
        m_scratch->bind();
        setupMatrices();
        taken = f();
    });
    // The event's own redraw (or deliberately none) serves an update it asked for in this viewer;
    // the session's other viewers redraw.
    if (outermost && std::exchange(kit::Runtime::get().redrawQueued, false))
        for (auto& other : m_session.m_viewers)
            if (other.get() != this) other->redraw();
    if (redrawAfter) redraw();
    return taken;
}

bool Viewer::push(double x, double y, EventOptions options) {
    return event(
        [&] {
            // A push always ends any earlier gesture, taken or not.
            m_gesture.reset();
            setMouse(x, y, options.button, options.modifiers);
            runPass(DD::Image::PUSH);
            auto& d = m_context->data();
            const Vector2 w = toWindow(x, y);
            std::vector<std::pair<float, int>> near;
            for (std::size_t i = 0; i < d.handles.size(); ++i) {
                const auto& h = d.handles[i];
                if (h.context != DD::Image::POINT_HANDLE || !h.valid) continue;
                const float dist = std::hypot(h.windowX - w.x, h.windowY - w.y);
                // The negated index breaks distance ties in favour of the handle added later. For
                // example, two handles at 3 pixels, indices 2 and 5, sort as (3,-5) then (3,-2).
                if (dist <= PICK_RADIUS) near.emplace_back(dist, -static_cast<int>(i));
            }
            std::sort(near.begin(), near.end());
            std::vector<kit::HandleRecord> candidates;
            for (const auto& n : near) candidates.push_back(d.handles[static_cast<std::size_t>(-n.second)]);
            for (auto it = d.handles.rbegin(); it != d.handles.rend(); ++it)
                if (it->context == DD::Image::VIEWER_HANDLE) candidates.push_back(*it);
            for (const auto& h : candidates) {
                d.event = DD::Image::PUSH;
                if (callHandle(h.knob, h.callback, h.index)) {
                    // The handle that takes the push receives the drags and the release that
                    // follow.
                    m_gesture = Gesture{h.knob, h.callback, h.index};
                    return true;
                }
            }
            return false;
        },
        options.redraw);
}

// A linear scan of all live nodes' knobs, comparing pointers only, so a stale pointer is never
// dereferenced.
bool Viewer::knobAlive(const Knob* knob) {
    for (Node* n : kit::Runtime::get().nodes) {
        if (n->deleted) continue;
        for (const auto& k : n->knobs)
            if (k.get() == knob) return true;
    }
    return false;
}

bool Viewer::drag(double x, double y, EventOptions options) {
    // A gesture whose knob went with its node ends there.
    if (m_gesture && !knobAlive(m_gesture->knob)) m_gesture.reset();
    if (!m_gesture) return false;
    return event(
        [&] {
            setMouse(x, y, options.button, options.modifiers);
            m_context->data().event = DD::Image::DRAG;
            return callHandle(m_gesture->knob, m_gesture->callback, m_gesture->index);
        },
        options.redraw);
}

bool Viewer::release(double x, double y, EventOptions options) {
    if (m_gesture && !knobAlive(m_gesture->knob)) m_gesture.reset();
    if (!m_gesture) return false;
    // Copied and cleared before the call, so the release ends the gesture even when the callback
    // throws or declines.
    const Gesture g = *m_gesture;
    m_gesture.reset();
    return event(
        [&] {
            setMouse(x, y, options.button, options.modifiers);
            m_context->data().event = DD::Image::RELEASE;
            return callHandle(g.knob, g.callback, g.index);
        },
        options.redraw);
}

bool Viewer::move(double x, double y, EventOptions options) {
    return event(
        [&] {
            setMouse(x, y, 0, options.modifiers);
            runPass(DD::Image::MOVE);
            auto& d = m_context->data();
            // Copied so the loop is unaffected if a callback changes the context's handle list.
            const std::vector<kit::HandleRecord> handles = d.handles;
            for (auto it = handles.rbegin(); it != handles.rend(); ++it) {
                if (it->context != DD::Image::VIEWER_HANDLE) continue;
                d.event = DD::Image::MOVE;
                if (callHandle(it->knob, it->callback, it->index)) return true;
            }
            return false;
        },
        options.redraw);
}

bool Viewer::key(int k, int modifiers, bool redrawAfter) {
    return event(
        [&] {
            m_context->key_ = k;
            m_context->state_ = modifiers;
            m_context->data().button = 0;
            runPass(DD::Image::KEY);
            auto& d = m_context->data();
            const std::vector<kit::HandleRecord> handles = d.handles;
            for (auto it = handles.rbegin(); it != handles.rend(); ++it) {
                if (it->context != DD::Image::KEYBOARD_HANDLE) continue;
                d.event = DD::Image::KEY;
                if (callHandle(it->knob, it->callback, it->index)) return true;
            }
            return false;
        },
        redrawAfter);
}

// Runs inside an already running action: there is no scratch copy and no new pass. The handles are
// those of the last pass, so each knob is checked for being alive first.
bool Viewer::keyDuringAction(int k, int modifiers) {
    m_gl.makeCurrent();
    m_context->key_ = k;
    m_context->state_ = modifiers;
    m_context->data().button = 0;
    auto& d = m_context->data();
    const std::vector<kit::HandleRecord> handles = d.handles;
    for (auto it = handles.rbegin(); it != handles.rend(); ++it) {
        if (it->context != DD::Image::KEYBOARD_HANDLE || !knobAlive(it->knob)) continue;
        d.event = DD::Image::KEY;
        if (callHandle(it->knob, it->callback, it->index)) return true;
    }
    return false;
}

std::vector<HandleInfo> Viewer::handles() const {
    std::vector<HandleInfo> out;
    for (const auto& h : m_context->data().handles) {
        HandleInfo info;
        info.knob = h.knob;
        info.node = h.node;
        info.context = h.context;
        info.index = h.index;
        info.position = h.position;
        info.window = Vector2(h.windowX, h.windowY);
        info.depth = h.windowZ;
        info.projected = h.valid;
        out.push_back(info);
    }
    return out;
}

std::vector<DrawCallInfo> Viewer::drawCalls() const {
    std::vector<DrawCallInfo> out;
    for (const auto& e : m_context->data().draws) out.push_back({e.knob, e.node, e.flags});
    return out;
}

std::optional<Vector2> Viewer::takeCentringRequest() {
    auto& d = m_context->data();
    // Each request is returned once, since the flag is cleared as it is taken.
    if (!d.centreRequested) return std::nullopt;
    d.centreRequested = false;
    return d.centre;
}

RgbaImage Viewer::readPixels() { return m_window->readPixels(); }

DepthImage Viewer::readDepth() { return m_window->readDepth(); }

void Viewer::savePNG(const std::string& path) {
    const RgbaImage image = readPixels();
    cv::Mat bgra(image.height, image.width, CV_8UC4);
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            // Rows are read from the bottom, so the PNG comes out top-down. The first and third
            // channels swap into the blue-green-red order of the Mat.
            const std::uint8_t* p = image.at(x, image.height - 1 - y);
            bgra.at<cv::Vec4b>(y, x) = cv::Vec4b(p[2], p[1], p[0], p[3]);
        }
    // Encoded in memory: the codec neither writes the file nor reports on stderr.
    std::vector<unsigned char> png;
    // A failed encoding throws, and nothing is written.
    if (!synth::codecs::imencode(".png", bgra, png)) throw GlError("cannot encode the snapshot for \"" + path + "\"");
    writeOutputFile(path, std::string(png.begin(), png.end()));
}

}  // namespace hostsim
