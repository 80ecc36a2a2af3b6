/*
 * Provides a node knob that holds a set of painted face indices, lets the user paint or erase them
 * with a circular brush in the viewer, and draws them over the model. knobs creates the knob with
 * its companion controls. drawHandle, run on viewer events, draws the painted faces and the brush
 * outline and registers processPaintingCallback. That callback sends input to processBrushResize
 * for shift and left drags, or else to processPainting. On a press, processPainting refreshes the
 * GeoDataHandle for the current frame and view; paint then tests each visible face's projected
 * polygon against the brush circle, adding faces with the left button and removing them with the
 * right. The set is saved as space-separated indices and read back through from_script, with each
 * edit one undo step.
 */
#include "plugin/ot/mask3d/mask3d_knob.h"

#include <GL/gl.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>

#include <glm/geometric.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "DDImage/Knobs.h"
#include "DDImage/ViewerContext.h"
#include "plugin/cn/host_compat.h"
#include "plugin/cn/matrix_conversion.h"
#include "plugin/cn/render/primitives.h"
#include "plugin/masks.h"
#include "rigged_geo/rigged/scene_holder.h"

namespace ot::mask3d {

namespace {

constexpr int BRUSH_SEGMENTS = 50;
const float PI = 3.14159265358979f;
// A resize drag within 15 degrees of this direction (up and to the right) grows the brush by the
// drag's full length, within 15 degrees of the opposite one shrinks it by as much.
const float RESIZE_DIRECTION_DEG = 65.0f;
// About 0.966: a drag whose direction is this close to the resize axis changes the radius by its
// full length.
const float RESIZE_CONE_COS = std::cos(15.0f * PI / 180.0f);

bool isIdentity(const glm::mat4& m) { return m == glm::mat4(1.0f); }

// A whole word of decimal digits that fits a face index; the largest index stands for no face.
bool parseFaceIndex(const std::string& word, std::size_t& value) {
    if (word.empty()) return false;
    std::size_t v = 0;
    for (char c : word) {
        if (c < '0' || c > '9') return false;
        const std::size_t digit = std::size_t(c - '0');
        // Refusing when v exceeds (NO_FACE - digit) / 10 keeps v * 10 + digit at or below NO_FACE,
        // so the value cannot wrap.
        if (v > (rg::NO_FACE - digit) / 10) return false;
        v = v * 10 + digit;
    }
    if (v == rg::NO_FACE) return false;
    value = v;
    return true;
}

float cross(const glm::vec2& a, const glm::vec2& b) { return a.x * b.y - a.y * b.x; }

float length2(const glm::vec2& v) { return glm::dot(v, v); }

}  // namespace

Mask3DKnob::Mask3DKnob(DD::Image::Knob_Closure* f, const char* name, Masks& masks)
    : DD::Image::Knob(f, name), m_masks(masks) {}

Mask3DKnob::~Mask3DKnob() = default;

Mask3DKnob* Mask3DKnob::knobs(DD::Image::Knob_Closure& f, Masks& masks, const char* name) {
    using namespace cn::compat;
    makeTextKnob(f, nullptr, nullptr, "Surface mask");
    // The flags set right after each make call apply to the control just created.
    Mask3DKnob* knob = makeCustomKnob<Mask3DKnob>(f, name, masks);
    setKnobFlags(f, FLAG_NO_RERENDER);
    // Without the custom knob, none of the brush controls below are created.
    if (!knob) return nullptr;  // the host holds another kind of knob here; nothing to bind to
    DD::Image::Spacer(f, 5);
    makeBoolKnob(f, &knob->m_brushEnabled, "enable_surface_mask_brush", "@Roto/BrushTool");
    DD::Image::Tooltip(f,
                       "Go to 'draw surface mask' mode. Use the left mouse button to paint object faces and the right "
                       "button to undo painting. Features from painted faces will be ignored while tracking. Sometimes "
                       "painting faces which are specular or transparent greatly improves tracking.");
    // FLAG_DO_NOT_WRITE keeps brush mode out of the saved script.
    setKnobFlags(f, FLAG_NO_RERENDER | FLAG_DO_NOT_WRITE);
    DD::Image::Spacer(f, 5);
    makeFloatKnob(f, &knob->m_brushRadius, "surface_mask_brush_radius", "brush radius");
    DD::Image::Tooltip(f,
                       "Radius of the paint brush profile, measured in pixels. Shift+drag in the Viewer to set "
                       "interactively.");
    setKnobRange(f, MIN_BRUSH_RADIUS, MAX_BRUSH_RADIUS);
    setKnobFlags(f, FLAG_FORCE_RANGE | FLAG_LOG_SLIDER);
    setKnobFlags(f, FLAG_SMALL_UI | FLAG_NO_RERENDER | FLAG_NO_ANIMATION);
    clearKnobFlags(f, FLAG_SLIDER);
    DD::Image::Spacer(f, 5);
    makeBoolKnob(f, &knob->m_ignore, "ignore_surface_mask", "ignore");
    DD::Image::Tooltip(f, "Ignore surface mask. Features from painted faces won't be ignored.");
    setKnobFlags(f, FLAG_NO_RERENDER);
    DD::Image::Spacer(f, 5);
    DD::Image::Button(f, "clear_surface_mask", "clear");
    DD::Image::Tooltip(f, "Clear all painted faces.");
    setKnobFlags(f, FLAG_NO_RERENDER);
    DD::Image::Spacer(f, 20);
    DD::Image::Spacer(f, 0);
    return knob;
}

void Mask3DKnob::processColorSetupKnob(DD::Image::Knob_Closure& f) {
    cn::compat::makeAColorKnob(f, m_colour, "surface_mask_color", "surface mask");
    DD::Image::Tooltip(f, "Specify painted faces color.");
    cn::compat::setKnobFlags(f, cn::compat::FLAG_NO_RERENDER);
}

const char* Mask3DKnob::Class() const { return "Mask3DKnob"; }

// Reporting a non-default value means the painted set is always written, even when it is empty.
bool Mask3DKnob::not_default() const { return true; }

// Returning true claims the change for the brush toggle and the clear button; every other knob is
// left to the node.
bool Mask3DKnob::knob_changed(DD::Image::Knob* knob) {
    if (!knob) return false;
    if (knob->name() == "enable_surface_mask_brush") return true;
    if (knob->name() == "clear_surface_mask") {
        clear();
        return true;
    }
    return false;
}

// Ignoring swaps in an empty set, so callers see no painted faces while the painting itself is
// kept.
const rg::FaceIdSet& Mask3DKnob::ignorableFaceIds() const { return m_ignore ? m_empty : m_painted; }

void Mask3DKnob::clear() {
    // The undo step is opened before the edit so that it records the set as it was.
    new_undo();
    m_painted.clear();
    changed();
}

void Mask3DKnob::setBrushRadius(float radius) {
    const float r = std::clamp(radius, MIN_BRUSH_RADIUS, MAX_BRUSH_RADIUS);
    m_brushRadius = r;
    // Pushing the clamped value to the slider keeps it in step with resizes made in the viewer.
    if (DD::Image::Knob* k = knob("surface_mask_brush_radius")) k->set_value(r, -1);
}

bool Mask3DKnob::to_script(std::ostream& out, const DD::Image::OutputContext*, bool quote) const {
    if (quote) out << '{';
    const char* separator = "";
    // Faces are written in set order, for example {3 7 12} when quoted.
    for (std::size_t face : m_painted) {
        out << separator << face;
        separator = " ";
    }
    if (quote) out << '}';
    return true;
}

bool Mask3DKnob::from_script(const char* text) {
    Script_List words(text ? text : "");
    if (words.size() < 0) {
        error("Failed to load from script");
        return false;
    }
    rg::FaceIdSet faces;
    for (const std::string& word : words.words()) {
        std::size_t face = 0;
        // A word that is no face index would otherwise become some huge index: refuse the whole text.
        if (!parseFaceIndex(word, face)) {
            error("Failed to load from script: \"%s\" is not a face index", word.c_str());
            return false;
        }
        faces.add(face);
    }
    // Reloading an identical set changes nothing and records no undo step.
    if (faces == m_painted) return false;
    new_undo();
    m_painted = faces;
    changed();
    return true;
}

bool Mask3DKnob::build_handle(DD::Image::ViewerContext* context) {
    if (!context) return false;
    // 3D views show the handle only while the node displays 3D; every view needs drawing enabled
    // and a loaded scene.
    if (cn::compat::viewerMode(*context) != cn::compat::VIEWER_MODE_2D && m_masks.node().display3d() == 0) {
        return false;
    }
    return m_drawingDisabled == 0 && !m_masks.node().sceneHolder().empty();
}

void Mask3DKnob::draw_handle(DD::Image::ViewerContext* context) {
    if (!context) return;
    using namespace cn::compat;
    // The viewer's current colour is left as found, whatever the drawing below sets.
    GLfloat colour[4];
    glGetFloatv(GL_CURRENT_COLOR, colour);
    drawHandle(*context);
    glColor4fv(colour);
}

void Mask3DKnob::drawHandle(DD::Image::ViewerContext& ctx) {
    using namespace cn::compat;
    DD::Image::ViewerContext* context = &ctx;
    const int event = context->event();
    // Painted faces are drawn on the lines pass even while the brush is off.
    if (event == VIEWER_EVENT_DRAW_LINES) drawSelectedFaces(*context);
    if (!m_brushEnabled) return;
    if (event != VIEWER_EVENT_DRAW_LINES && event != VIEWER_EVENT_PUSH && event != VIEWER_EVENT_DRAG &&
        event != VIEWER_EVENT_RELEASE && event != VIEWER_EVENT_MOVE) {
        return;
    }
    if (event == VIEWER_EVENT_MOVE) redraw();  // the circle follows the pointer
    drawBrush(*context);
    // Kept for presses whose context reports an identity model-view.
    m_lastViewerMatrix = cn::toGlm(context->modelview());
    addViewerHandle(*this, context, &Mask3DKnob::processPaintingCallback, 0, CURSOR_BRUSH);
}

bool Mask3DKnob::processPaintingCallback(DD::Image::ViewerContext* context, DD::Image::Knob* knob, int) {
    // The host may pass any knob, so the cast guards against a knob of another type.
    auto* self = dynamic_cast<Mask3DKnob*>(knob);
    return self && context && self->processPainting(*context);
}

bool Mask3DKnob::processPainting(DD::Image::ViewerContext& context) {
    using namespace cn::compat;
    // Resizing is tried first, so shift and left never paint.
    if (processBrushResize(context)) return true;
    MasksI& node = m_masks.node();
    if (!m_brushEnabled || node.sceneHolder().empty()) return false;
    // A modifier pressed mid-stroke does not stop the stroke; it only blocks a stroke from
    // starting.
    if ((static_cast<unsigned int>(context.state_) & MODIFIER_ANY) != 0 && !m_strokeInProgress) return false;
    const int event = context.event();
    if (event == VIEWER_EVENT_RELEASE) {
        m_strokeInProgress = false;
        // Listeners hear of a change once per stroke, at the release.
        changed();
        return true;
    }
    if (event == VIEWER_EVENT_PUSH) {
        // Everything painted until the release is one undo step.
        new_undo();
        glm::mat4 viewerMatrix = cn::toGlm(context.modelview());
        if (isIdentity(viewerMatrix)) viewerMatrix = m_lastViewerMatrix;
        const double t = node.uiContext().frame();
        detail::ViewerView viewer;
        viewer.mode = viewerMode(context);
        viewer.projection = cn::toGlm(context.projection());
        viewer.viewport = context.viewport();
        viewer.cameraPosition = viewerCameraPosition(context);
        const detail::GeoDataArgs args{node.transformedGeoAt(t),
                                       node.singleGeometryHashAt(t),
                                       node.globalTransformationMatAt(t),
                                       node.cameraViewMatAt(t),
                                       node.cameraProjMatAt(t),
                                       viewerMatrix,
                                       viewer,
                                       node.backFaceCulling()};
        // The handle recomputes only when the new ViewerState differs from the last; the press
        // then goes on to paint at once.
        m_geoData.update(args);
        m_strokeInProgress = true;
    }
    if (event == VIEWER_EVENT_PUSH || event == VIEWER_EVENT_DRAG) {
        const int button = context.button();
        if (button == MOUSE_BUTTON_LEFT || button == MOUSE_BUTTON_RIGHT) return paint(context);
        return false;
    }
    return false;
}

// For a drag of (0, 100), the resize axis at 65 degrees is (0.423, 0.906), so g = 0.906. That is
// below the cone cosine, so the radius grows by 90.6; a drag along the axis itself grows it by the
// full 100.
bool Mask3DKnob::processBrushResize(DD::Image::ViewerContext& context) {
    using namespace cn::compat;
    if (context.button() != MOUSE_BUTTON_LEFT || (static_cast<unsigned int>(context.state_) & MODIFIER_SHIFT) == 0) {
        // Releasing shift or the left button mid-drag ends the resize.
        m_resizing = false;
        return false;
    }
    const glm::vec2 mouse = viewerWindowMouse(context);
    switch (context.event()) {
        case VIEWER_EVENT_PUSH:
            m_strokeInProgress = true;
            m_resizing = true;
            m_resizeAnchor = mouse;
            m_resizeStartRadius = m_brushRadius;
            return true;
        case VIEWER_EVENT_DRAG: {
            const glm::vec2 d = mouse - m_resizeAnchor;
            const float length = glm::length(d);
            // Back at the anchor the drag has no direction: the radius stays.
            if (length == 0.0f) return true;
            const float a = RESIZE_DIRECTION_DEG * PI / 180.0f;
            const float g = glm::dot(d / length, glm::vec2(std::cos(a), std::sin(a)));
            const float magnitude = std::fabs(g) > RESIZE_CONE_COS ? 1.0f : std::fabs(g);
            const float s = g > 0.0f ? magnitude : -magnitude;
            setBrushRadius(m_resizeStartRadius + s * length);
            return true;
        }
        case VIEWER_EVENT_RELEASE:
            m_strokeInProgress = false;
            m_resizing = false;
            return true;
        default:
            return false;
    }
}

glm::vec2 Mask3DKnob::getBrushPos(const DD::Image::ViewerContext& context) {
    // While resizing, the brush stays centred where it was, and only its radius follows the
    // pointer.
    if (!m_resizing) m_brushPos = cn::compat::viewerWindowMouse(context);
    return m_brushPos;
}

bool Mask3DKnob::paint(DD::Image::ViewerContext& context) {
    const glm::vec2 centre = getBrushPos(context);
    const float r2 = m_brushRadius * m_brushRadius;
    const bool add = context.button() == cn::compat::MOUSE_BUTTON_LEFT;
    const rg::Geo& projected = m_geoData.projectedMesh();
    std::vector<glm::vec2> polygon;
    bool anyHit = false;
    for (std::size_t face : m_geoData.visibleFaces()) {
        if (face >= projected.facesCount()) continue;
        polygon.clear();
        for (const auto& v : projected.faceVertices(face)) polygon.emplace_back(v.point->x, v.point->y);
        const std::size_t n = polygon.size();
        if (n == 0) continue;
        // Twice the polygon's signed area; its sign gives the winding, so the centre test below
        // accepts either winding.
        float area2 = 0.0f;
        for (std::size_t i = 0; i < n; ++i) {
            const glm::vec2& a = polygon[i];
            const glm::vec2& b = polygon[(i + 1) % n];
            area2 += (a.y + b.y) * (a.x - b.x);
        }
        bool allInside = true, someInside = false, centreInside = true;
        for (std::size_t i = 0; i < n; ++i) {
            const glm::vec2 d = polygon[i] - centre;
            const bool inside = length2(d) <= r2;
            allInside = allInside && inside;
            someInside = someInside || inside;
            // The centre is inside a convex polygon when every edge turns the same way around it;
            // the tolerance counts a centre lying on an edge as inside.
            const float c = cross(polygon[(i + n - 1) % n] - centre, d);
            centreInside = centreInside && (area2 > 0.0f ? c > -0.00001f : c < 0.00001f);
        }
        // A face whose corners all lie in the circle is hit without the visibility check.
        bool hit = allInside;
        if (!hit) {
            bool edgeNear = false;
            glm::vec2 a = polygon[0];
            // k runs to n so that the closing edge, from the last corner back to the first, is
            // tested too.
            for (std::size_t k = 1; k <= n && !edgeNear; ++k) {
                const glm::vec2 b = polygon[k % n];
                const glm::vec2 e = b - a;
                const float e2 = length2(e);
                if (e2 < 0.00001f) continue;
                // tau is where the perpendicular from the centre meets the edge line; only a foot
                // between the edge's ends counts.
                const float tau = -glm::dot(e, a - centre) / e2;
                edgeNear = tau >= 0.0f && tau <= 1.0f && length2(a - centre + tau * e) <= r2;
                a = b;
            }
            // The cheap polygon tests only decide whether the raster cells are worth scanning.
            if (someInside || centreInside || edgeNear) {
                // Where the face actually shows: a face hidden under the brush by another is not hit.
                for (const glm::vec2& q : m_geoData.visiblePoints(face)) {
                    if (length2(centre - q) <= r2) {
                        hit = true;
                        break;
                    }
                }
            }
        }
        if (!hit) continue;
        anyHit = true;
        if (add) {
            m_painted.add(face);
        } else {
            m_painted.remove(face);
        }
    }
    // The result tells the viewer whether this event was used.
    return anyHit;
}

void Mask3DKnob::drawBrush(const DD::Image::ViewerContext& context) {
    const glm::vec2 centre = getBrushPos(context);
    // The circle is built in window pixels and unprojected at depth 0.5 through the viewer's
    // matrices, so it lands under the pointer whatever the view.
    const DD::Image::Matrix4 full = context.projection() * context.modelview();
    glPushAttrib(GL_ENABLE_BIT | GL_POLYGON_BIT | GL_CURRENT_BIT);
    // The inverse of the mask colour keeps the outline visible over painted faces.
    glColor3f(1.0f - m_colour[0], 1.0f - m_colour[1], 1.0f - m_colour[2]);
    glDisable(GL_DEPTH_TEST);
    glPolygonMode(GL_FRONT_AND_BACK, GL_LINE);
    glBegin(GL_POLYGON);
    for (int k = 0; k < BRUSH_SEGMENTS; ++k) {
        const float angle = 2.0f * PI * float(k) / float(BRUSH_SEGMENTS);
        const glm::vec3 window(centre.x + m_brushRadius * std::cos(angle), centre.y + m_brushRadius * std::sin(angle),
                               0.5f);
        cn::render::drawPoint(cn::compat::glUnproject(window, full, context.viewport()));
    }
    glEnd();
    glPopAttrib();
}

void Mask3DKnob::calcMaskColor(float rgba[4]) const {
    if (m_ignore) {
        // Ignored painting shows as grey at two thirds of the chosen alpha.
        rgba[0] = rgba[1] = rgba[2] = 0.5f;
        rgba[3] = m_colour[3] * 0.66f;
    } else {
        std::copy(m_colour, m_colour + 4, rgba);
    }
}

void Mask3DKnob::drawSelectedFaces(const DD::Image::ViewerContext& context) {
    if (m_painted.empty()) return;
    MasksI& node = m_masks.node();
    const double t = node.uiContext().frame();
    const glm::mat4 model = node.globalTransformationMatAt(t);
    // 3D views add the model transform onto the viewer's own model-view; the 2D viewer draws
    // through the node camera instead.
    if (cn::compat::viewerMode(context) != cn::compat::VIEWER_MODE_2D) {
        glMatrixMode(GL_MODELVIEW);
        glPushMatrix();
        glMultMatrixf(glm::value_ptr(model));
        makeSelectedFacesDrawing(t);
        glMatrixMode(GL_MODELVIEW);
        glPopMatrix();
    } else {
        const cn::render::ScopedOpenGlStateHandle scope(node.cameraViewMatAt(t) * model, node.cameraProjMatAt(t));
        makeSelectedFacesDrawing(t);
    }
}

void Mask3DKnob::drawInvisibleGeo() {
    glPushAttrib(GL_POLYGON_BIT);
    // With culling off and colour writes masked, every model face writes depth only.
    glDisable(GL_CULL_FACE);
    glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
    m_masks.node().renderInputGeo();
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glPopAttrib();
}

void Mask3DKnob::makeSelectedFacesDrawing(double t) {
    MasksI& node = m_masks.node();
    if (node.sceneHolder().empty()) return;
    const rg::Geo& geo = node.transformedGeoAt(t);
    // Whatever the viewer drew before, the depth buffer holds the model's own nearest surface where it
    // covers the view, so that only the painted faces' visible parts show.
    glPushAttrib(GL_ENABLE_BIT | GL_DEPTH_BUFFER_BIT | GL_CURRENT_BIT | GL_COLOR_BUFFER_BIT);
    glEnable(GL_DEPTH_TEST);
    glDepthMask(GL_TRUE);
    glPushAttrib(GL_DEPTH_BUFFER_BIT);
    // The first pass overwrites whatever depth the viewer left there. The second, under the
    // restored depth test, keeps the nearest surface.
    glDepthFunc(GL_ALWAYS);
    drawInvisibleGeo();
    glPopAttrib();
    drawInvisibleGeo();

    glPushAttrib(GL_POLYGON_BIT);
    glDisable(GL_CULL_FACE);
    glEnable(GL_POLYGON_OFFSET_FILL);
    // The negative offset pulls painted faces slightly towards the viewer, so they pass the depth
    // test against their own surface.
    glPolygonOffset(-1.0f, -1.0f);
    float rgba[4];
    calcMaskColor(rgba);
    glColor4fv(rgba);
    const std::size_t faces = geo.facesCount();
    for (std::size_t face : m_painted) {
        if (face >= faces) break;  // ascending: every later index is past the geometry too
        glBegin(GL_POLYGON);
        for (const auto& v : geo.faceVertices(face)) cn::render::drawPoint(*v.point);
        glEnd();
    }
    glPopAttrib();
    glPopAttrib();
}

}  // namespace ot::mask3d
