/*
 * Viewer component of a node. It builds the node's knobs, decides in build_handles whether to
 * draw, and on the line-drawing event prepares its caches, draws the wireframe through
 * cn::render::render and then runs the registered extra passes. Two adapters give the geometry and
 * bounding-box caches the node's posed geometry and its hash at the current frame; the geometry
 * adapter also supplies bone-weight colours and a hash of their inputs. Camera and model warnings
 * are evaluated from the bounding sphere and projection and posted to the node's warnings manager.
 * m_prepared is cleared by build_handles and set by prepareForDrawing.
 */
#include "plugin/cn/render/render2d.h"

#include <cmath>
#include <limits>

#include <boost/bind/bind.hpp>
#include <glm/geometric.hpp>

#include "DDImage/Knob.h"
#include "DDImage/Knobs.h"
#include "DDImage/OutputContext.h"
#include "math/geometry.h"
#include "plugin/cn/host_compat.h"
#include "plugin/cn/render/viewer_access.h"
#include "plugin/cn/warnings_manager.h"
#include "plugin/ui_strings.h"
#include "rigged_geo/geo.h"
#include "rigged_geo/rigged/rigged_geo.h"
#include "rigged_geo/rigged/scene_holder.h"

namespace compat = cn::compat;

namespace cn::render {

const std::array<RenderWarningText, RENDER_WARNINGS_COUNT>& renderWarningTexts() {
    // The entries are indexed by RenderWarning, so their order must match the enum;
    // processRenderWarnings pairs flags and texts by index.
    static const std::array<RenderWarningText, RENDER_WARNINGS_COUNT> TEXTS = {{
        {"RENDER_WARNING_ZERO_NEAR", "Camera's near plane is close to zero."},
        {"RENDER_WARNING_NEAR_FAR_ORDER", "Wrong camera's near and far planes order."},
        {"RENDER_WARNING_NEAR", "The object is fully clipped by near plane."},
        {"RENDER_WARNING_FAR", "The object is fully clipped by far plane."},
        {"RENDER_WARNING_Z_FIGHTING", "Z fighting is possible. Fix camera's near and far planes."},
        {"RENDER_WARNING_MODEL_SIZE", "Model is too big and may cause performance issues."},
    }};
    return TEXTS;
}

std::array<bool, RENDER_WARNINGS_COUNT> evaluateRenderWarnings(const glm::vec3& boxMin, const glm::vec3& boxMax,
                                                               const glm::mat4& viewModel, const glm::mat4& projection,
                                                               std::size_t geoSize) {
    const glm::vec3 c = (boxMin + boxMax) * 0.5f;
    // The box is replaced by its circumscribed sphere, with centre c and radius half the diagonal;
    // box (0,0,0)-(2,2,1) gives c = (1, 1, 0.5) and r = 1.5.
    const float r = glm::length(boxMax - boxMin) * 0.5f;
    const glm::vec3 p = math::transform(c, viewModel);  // camera space, looking along -z

    // A side of the sphere at or behind the camera has no projected depth.
    const float lowest = std::numeric_limits<float>::lowest();
    const float dFar = p.z - r < 0.0f ? math::transform(glm::vec3(0.0f, 0.0f, p.z - r), projection).z : lowest;
    const float dNear = p.z + r < 0.0f ? math::transform(glm::vec3(0.0f, 0.0f, p.z + r), projection).z : lowest;
    // For a GL-style perspective matrix, [3][2] is -2fn/(f-n) and [2][2] - 1 is -2f/(f-n), so this
    // quotient comes out as n.
    const float nearPlane = projection[3][2] / (projection[2][2] - 1.0f);

    std::array<bool, RENDER_WARNINGS_COUNT> shown{};
    shown[ZERO_NEAR_WARNING] = std::fabs(nearPlane) < 0.001f;
    // The lowest sentinel never makes this true: when the near side is behind the camera, so is
    // the far side, and both depths equal lowest.
    shown[PLANES_ORDER_WARNING] = dNear > dFar;
    // The farthest depth is below -1 when the whole sphere lies nearer than the near plane; this
    // also holds when the sphere is at or behind the camera, since dFar is then lowest.
    shown[CLIPPED_BY_NEAR_WARNING] = dFar < -1.0f;
    // The nearest depth is past +1 when all of the sphere lies beyond the far plane.
    shown[CLIPPED_BY_FAR_WARNING] = dNear > 1.0f;
    // The depths lie within 1e-6 of each other; this also holds when both are the lowest sentinel,
    // whose difference is 0.
    shown[Z_FIGHTING_WARNING] = std::fabs(dFar - dNear) < 1e-6f;
    shown[MODEL_SIZE_WARNING] = geoSize > 2000000;
    return shown;
}

}  // namespace cn::render

namespace compat = cn::compat;

namespace {

namespace compat = cn::compat;

constexpr int BONE_DRAWING_TWO_COLORS = 0;
constexpr int BONE_DRAWING_DISABLED = 3;

const char* const BONE_DRAWING_TOOLTIP =
    "If enabled wireframe will be colored according to bone weights for each vertex. The modes are:<ul>   "
    "<li><b>two colors:</b> two colors depending on parity of depth of the bones affecting.</li>   <li><b>depth "
    "rainbow:</b> unique color for each bone depth level.</li>   <li><b>rainbow:</b> unique color for each "
    "bone.</li>   <li><b>disabled:</b> disable bone based wireframe painting.</li></ul>";

const char* const SHUTTER_OFFSET_TOOLTIP =
    "Specify when the shutter should be opened with respect to current frame number:<ul>   <li><b>centered:</b> "
    "centers the shutter around the frame.</li>   <li><b>start:</b> opens the shutter at the frame.</li>   "
    "<li><b>end:</b> closes the shutter at the frame.</li>   <li><b>custom:</b> opens the shutter at the specified "
    "time (custom shutter offset).</li></ul>";

// Makes a boolean knob; Tooltip and SetFlags then apply to that knob, the most recently made one.
void boolKnob(DD::Image::Knob_Closure& f, bool* value, const char* name, const char* label, const char* tooltip,
              unsigned long long flags) {
    compat::makeBoolKnob(f, value, name, label);
    DD::Image::Tooltip(f, tooltip);
    DD::Image::SetFlags(f, flags);
}

// Sets the range, tooltip and flags for the knob just made; FLAG_FORCE_RANGE keeps its value
// within [minimum, maximum].
void rangedKnob(DD::Image::Knob_Closure& f, double minimum, double maximum, const char* tooltip) {
    DD::Image::SetRange(f, minimum, maximum);
    DD::Image::Tooltip(f, tooltip);
    compat::setKnobFlags(
        f, compat::FLAG_FORCE_RANGE | compat::FLAG_NO_RERENDER | compat::FLAG_NO_ANIMATION | compat::FLAG_SLIDER);
}

}  // namespace

// Feeds the geometry cache from the owner: geometry and hash at the owner's current frame, and
// per-vertex colours from bone weights.
class Render2d::RenderableGeoHandleAdapter : public cn::render::RenderableGeoHandleI {
public:
    explicit RenderableGeoHandleAdapter(Render2d* owner) : m_owner(owner) {}

    DD::Image::Hash singleGeometryHash() override { return node().singleGeometryHashAt(m_owner->currentFrame()); }
    const rg::Geo& transformedGeo() override { return node().transformedGeoAt(m_owner->currentFrame()); }

    cn::render::PointColors genPointColors() override {
        const rg::RiggedGeo* rigged = node().riggedGeo();
        // boost::none when there is no rigged geometry or no bones, or when the mode is disabled.
        if (!rigged || rigged->bonesCount() == 0 || m_owner->m_boneDrawingMode == BONE_DRAWING_DISABLED) {
            return boost::none;
        }
        const float* wire = m_owner->m_wireframeParams.color;
        const float* bone = m_owner->m_boneColor;
        // The mode index is cast straight to rg::PaintingMode, so the enumeration knob's entries
        // must stay in that enum's order.
        const std::vector<glm::vec3> rgb = rg::generateAffectionsBasedColors(
            *rigged, static_cast<rg::PaintingMode>(m_owner->m_boneDrawingMode), glm::vec3(wire[0], wire[1], wire[2]),
            glm::vec3(bone[0], bone[1], bone[2]));
        std::vector<glm::vec4> colors;
        colors.reserve(rgb.size());
        for (const glm::vec3& c : rgb) {
            // Each vertex colour takes the wireframe colour's alpha.
            colors.emplace_back(c, wire[3]);
        }
        return colors;
    }

    // Hashes the inputs genPointColors reads from the owner: wireframe RGBA, bone RGB and the
    // mode.
    DD::Image::Hash pointColorsHash() override {
        DD::Image::Hash hash;
        for (float c : m_owner->m_wireframeParams.color) {
            hash.append(c);
        }
        for (float c : m_owner->m_boneColor) {
            hash.append(c);
        }
        hash.append(m_owner->m_boneDrawingMode);
        return hash;
    }

private:
    Render2dI& node() { return *m_owner->m_node; }

    Render2d* m_owner;
};

// The same geometry and hash source as the other adapter, for the bounding-box cache.
class Render2d::CachedBoundingBoxAdapter : public cn::render::CachedBoundingBoxI {
public:
    explicit CachedBoundingBoxAdapter(Render2d* owner) : m_owner(owner) {}

    DD::Image::Hash singleGeometryHash() override {
        return m_owner->m_node->singleGeometryHashAt(m_owner->currentFrame());
    }
    const rg::Geo& transformedGeo() override { return m_owner->m_node->transformedGeoAt(m_owner->currentFrame()); }

private:
    Render2d* m_owner;
};

// The adapters and the scene-change callback all hold a raw this, which is why Render2d cannot be
// copied; textured starts as whether the node has a texture.
Render2d::Render2d(const boost::shared_ptr<Render2dI>& node, bool restart)
    : m_node(node),
      m_geoSource(new RenderableGeoHandleAdapter(this)),
      m_bboxSource(new CachedBoundingBoxAdapter(this)),
      m_density(restart),
      m_wireframeParams(node->textureAvailable()) {
    m_node->addSceneChangeCallback(
        boost::bind(&Render2d::drawAffectionsDrawingKnobsEnabled, this, boost::placeholders::_1));
}

Render2d::~Render2d() = default;

// Every geometry, camera and transform lookup in this class uses this frame.
double Render2d::currentFrame() const { return m_node->uiContext().frame(); }

void Render2d::processRenderSetupKnobs(DD::Image::Knob_Closure& f, bool withMotionBlur) {
    boolKnob(f, &m_wireframeParams.lit, "lit_wireframe", "lit wireframe", "Enable wireframe lighting.",
             compat::FLAG_NO_RERENDER | compat::FLAG_NO_ANIMATION);
    boolKnob(f, &m_wireframeParams.adaptiveOpacity, "adaptive_opacity", "adaptive opacity",
             "Enable adaptive wireframe opacity.",
             compat::FLAG_NO_RERENDER | compat::FLAG_ENDLINE | compat::FLAG_NO_ANIMATION);
    boolKnob(f, &m_wireframeParams.backFaceCulling, "back_face_culling", "back-face culling",
             "Enable back-face culling.", compat::FLAG_NO_RERENDER | compat::FLAG_NO_ANIMATION);
    // The knob pointer is kept so the scene-change and knob-changed handlers can toggle visibility
    // later.
    m_boneDrawingKnob = compat::makeEnumerationKnob(f, &m_boneDrawingMode, ui_strings::DRAW_BONE_AFFECTIONS_MODES,
                                                    "draw_bone_weights", "bone drawing");
    DD::Image::Tooltip(f, BONE_DRAWING_TOOLTIP);
    DD::Image::SetFlags(f, compat::FLAG_NO_RERENDER | compat::FLAG_ENDLINE | compat::FLAG_NO_ANIMATION);
    if (m_node->textureAvailable()) {
        boolKnob(f, &m_wireframeParams.textured, "textured_wireframe", "textured wireframe",
                 "Enable textured wireframe.",
                 compat::FLAG_NO_RERENDER | compat::FLAG_ENDLINE | compat::FLAG_NO_ANIMATION);
    }
    // Without motion-blur knobs, m_motionBlurParams keeps its defaults, with enabled false.
    if (!withMotionBlur) {
        return;
    }
    // Empty text knobs around a newline lay out the motion-blur row.
    compat::makeTextKnob(f, "", " ", "");
    compat::makeNewline(f);
    compat::makeTextKnob(f, "", " ", "");
    boolKnob(f, &m_motionBlurParams.enabled, "enable_motion_blur", "motion blur",
             "Enable multisample wireframe drawing for motion blur imitation.",
             compat::FLAG_NO_RERENDER | compat::FLAG_ENDLINE | compat::FLAG_NO_ANIMATION);
    compat::makeIntKnob(f, &m_motionBlurParams.samples, "samples", "samples");
    // Samples range from 1 to 16; planMotionBlur treats 1 as no blur.
    rangedKnob(f, 1, 16, "Specify samples count for motion blur imitation.");
    compat::makeFloatKnob(f, &m_motionBlurParams.shutter, "shutter", "shutter");
    rangedKnob(f, 0, 2, "Specify how long the shutter should be open for in frames.");
    compat::makeEnumerationKnob(f, &m_motionBlurParams.shutterOffset, ui_strings::SHUTTER_OFFSET, "shutter_offset",
                                "shutter offset");
    DD::Image::Tooltip(f, SHUTTER_OFFSET_TOOLTIP);
    DD::Image::SetFlags(f, compat::FLAG_NO_RERENDER);
    compat::makeFloatKnob(f, &m_motionBlurParams.customShutterOffset, "shutter_custom_offset", "");
    rangedKnob(f, -1, 1, "Specify custom shutter offset (used only if shutter offset set to 'custom').");
}

void Render2d::processColorsSetupKnobs(DD::Image::Knob_Closure& f) {
    compat::makeAColorKnob(f, m_wireframeParams.color, "wireframe_color", "wireframe");
    DD::Image::Tooltip(f, "Specify wireframe color.");
    DD::Image::SetFlags(f, compat::FLAG_NO_RERENDER);
    m_boneColorKnob = compat::makeColorKnob(f, m_boneColor, "bone_weights_color", "bone painting color");
    DD::Image::Tooltip(f, "Specify color used for bone weights based wireframe painting.");
    DD::Image::SetFlags(f, compat::FLAG_NO_RERENDER);
}

void Render2d::processCenteringViewKnobs(DD::Image::Knob_Closure& f) {
    boolKnob(f, &m_centerView, "center_view", "@Tracker/CenterViewer",
             "Pan viewer so the geometry is in the middle while playing.",
             compat::FLAG_NO_RERENDER | compat::FLAG_NO_ANIMATION);
    DD::Image::Spacer(f, 5);
}

int Render2d::knob_changed(DD::Image::Knob* k) {
    // Returning 1 reports the change as handled; every other knob gets 0.
    if (k && k->name() == "draw_bone_weights") {
        setBoneAffectionsColorKnobVisibility();
        return 1;
    }
    return 0;
}

void Render2d::setBoneAffectionsColorKnobVisibility() {
    if (!m_boneColorKnob || !m_boneDrawingKnob) {
        return;
    }
    // The colour knob is shown only while the mode knob itself is visible and set to two colors.
    m_boneColorKnob->visible(compat::knobVisible(m_boneDrawingKnob) && m_boneDrawingMode == BONE_DRAWING_TWO_COLORS);
}

void Render2d::drawAffectionsDrawingKnobsEnabled(const rg::SceneHolder& scene) {
    if (m_boneDrawingKnob) {
        // The mode knob is hidden when the scene has no bones; the colour knob follows through the
        // call below.
        m_boneDrawingKnob->visible(scene.getBonesCount() != 0);
    }
    setBoneAffectionsColorKnobVisibility();
}

void Render2d::build_handles(DD::Image::ViewerContext* ctx) {
    // Nothing is built without a context, with the panel closed, or while m_drawingDisabled is
    // nonzero.
    if (!ctx || !m_node->panel_visible() || m_drawingDisabled != 0) {
        return;
    }
    const int event = cn::render::viewerEvent(*ctx);
    // Only event 1 and events 4 and above go on; 2, 3 and anything below 1 return early.
    if (event != 1 && event < 4) {
        return;
    }
    // Clearing the flag makes the next draw refresh caches, texture and warnings once.
    m_prepared = false;
    if (m_centerView && compat::viewerIsPlaying(*ctx)) {
        const DD::Image::Box3 box = transformedGeoBBox();
        const glm::vec3 c((box.min().x + box.max().x) * 0.5f, (box.min().y + box.max().y) * 0.5f,
                          (box.min().z + box.max().z) * 0.5f);
        const double t = currentFrame();
        // The posed box centre is projected through the camera view-projection and the model
        // transform; its x and y become the requested viewer centre.
        const glm::vec3 p = math::transform(c, m_node->cameraViewProjMatAt(t) * m_node->globalTransformationMatAt(t));
        compat::requestViewerCentre(*ctx, p.x, p.y);
    }
    // Each handle checks for the line-drawing event itself before drawing.
    cn::render::addDrawHandle(*ctx, &Render2d::drawWireframeCaller, this, m_node->node());
    cn::render::addDrawHandle(*ctx, &Render2d::doExtraRenderPassCaller, this, m_node->node());
}

// Trampolines for the pointer-based handle callbacks; self is the Render2d registered in
// build_handles.
void Render2d::drawWireframeCaller(void* self, DD::Image::ViewerContext* ctx) {
    static_cast<Render2d*>(self)->drawWireframe(ctx);
}

void Render2d::doExtraRenderPassCaller(void* self, DD::Image::ViewerContext* ctx) {
    static_cast<Render2d*>(self)->doExtraRenderPass(*ctx);
}

void Render2d::addExtraRenderPass(const boost::function0<void>& pass) { m_extraPasses.push_back(pass); }

cn::DrawingDisabler Render2d::disableWireframeDrawing() { return cn::DrawingDisabler(m_drawingDisabled); }

DD::Image::Box3 Render2d::transformedGeoBBox() {
    m_bbox.update(*m_bboxSource);
    return m_bbox.boundingBox();
}

// Refreshes the geometry cache and texture, then draws without setting any GL state, unlike
// drawWireframe.
void Render2d::renderInputGeo() {
    m_geoHandle.update(*m_geoSource);
    m_node->loadOrUpdateTexture();
    m_geoHandle.drawGeo();
}

// Runs at most once between handle builds. Density is refreshed only when adaptive opacity uses
// it, and the geometry is updated before the warnings because processRenderWarnings reads its
// size.
void Render2d::prepareForDrawing(DD::Image::ViewerContext*) {
    if (m_prepared) {
        return;
    }
    if (m_wireframeParams.adaptiveOpacity) {
        m_density.update(*m_node);
    }
    m_geoHandle.update(*m_geoSource);
    m_node->loadOrUpdateTexture();
    processRenderWarnings();
    m_prepared = true;
}

void Render2d::drawWireframe(DD::Image::ViewerContext* ctx) {
    if (!ctx || cn::render::viewerEvent(*ctx) != cn::compat::VIEWER_EVENT_DRAW_LINES) {
        return;
    }
    prepareForDrawing(ctx);
    const double t = currentFrame();
    const unsigned texture = m_node->textureIdx();
    // The transforms one frame either side are the endpoints of the motion-blur copies.
    const glm::mat4 nextModel = m_node->globalTransformationMatAt(t + 1);
    const glm::mat4 model = m_node->globalTransformationMatAt(t);
    const glm::mat4 prevModel = m_node->globalTransformationMatAt(t - 1);
    const glm::mat4 projection = m_node->cameraProjMatAt(t);
    const glm::mat4 view = m_node->cameraViewMatAt(t);
    cn::render::render(*ctx, m_geoHandle, m_density, view, projection, prevModel, model, nextModel, m_wireframeParams,
                       texture, m_motionBlurParams);
}

void Render2d::doExtraRenderPass(DD::Image::ViewerContext& ctx) {
    if (cn::render::viewerEvent(ctx) != cn::compat::VIEWER_EVENT_DRAW_LINES) {
        return;
    }
    // By index: a pass may register further passes.
    for (std::size_t i = 0; i < m_extraPasses.size(); ++i) {
        m_extraPasses[i]();
    }
}

void Render2d::processRenderWarnings() {
    const DD::Image::Box3 box = transformedGeoBBox();
    // An inverted box means there is no geometry, so no warning is updated and earlier states are
    // left as they were.
    if (box.min().x > box.max().x) {
        return;
    }
    const double t = currentFrame();
    const auto shown = cn::render::evaluateRenderWarnings(
        glm::vec3(box.min().x, box.min().y, box.min().z), glm::vec3(box.max().x, box.max().y, box.max().z),
        m_node->cameraViewMatAt(t) * m_node->globalTransformationMatAt(t), m_node->cameraProjMatAt(t),
        m_geoHandle.geoSize());
    WarningsManager& manager = m_node->warningsManager();
    const auto& texts = cn::render::renderWarningTexts();
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // Every warning is passed its flag, so one that no longer holds is passed false.
        statusWarning(manager, shown[i], texts[i].key, texts[i].text);
    }
}
