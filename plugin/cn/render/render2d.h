#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <glm/mat4x4.hpp>

#include "DDImage/Box3.h"
#include "plugin/cn/render/cached_bounding_box.h"
#include "plugin/cn/render/render.h"
#include "plugin/cn/render/render2d_i.h"
#include "plugin/cn/render/renderable_geo.h"
#include "plugin/cn/render/wireframe_density_handle.h"
#include "utils/drawing_disabler.h"

namespace DD {
namespace Image {
class Knob;
class Knob_Closure;
class ViewerContext;
}  // namespace Image
}  // namespace DD

namespace cn::render {

// The six camera and model problems the viewer component reports, in the order it reports them.
enum RenderWarning {
    ZERO_NEAR_WARNING = 0,
    PLANES_ORDER_WARNING,
    CLIPPED_BY_NEAR_WARNING,
    CLIPPED_BY_FAR_WARNING,
    Z_FIGHTING_WARNING,
    MODEL_SIZE_WARNING,
    RENDER_WARNINGS_COUNT
};

struct RenderWarningText {
    const char* key;
    const char* text;  // as the user reads it
};

const std::array<RenderWarningText, RENDER_WARNINGS_COUNT>& renderWarningTexts();

// Which warnings hold for a geometry with the object-space box [boxMin, boxMax] seen through the camera
// (view x model to camera space, projection to image pixels) with the given load estimate. The
// geometry is taken as its bounding sphere; its nearest and farthest depths are projected along the
// view axis.
std::array<bool, RENDER_WARNINGS_COUNT> evaluateRenderWarnings(const glm::vec3& boxMin, const glm::vec3& boxMax,
                                                               const glm::mat4& viewModel, const glm::mat4& projection,
                                                               std::size_t geoSize);

}  // namespace cn::render

// The node component that draws the node's posed geometry over the background in the 2D viewer,
// keeps the drawing caches up to date once per redraw, runs the extra viewer passes other components
// register, and reports camera and model problems in the node's warning panel.
class Render2d {
public:
    class RenderableGeoHandleAdapter;
    class CachedBoundingBoxAdapter;

    Render2d(const boost::shared_ptr<Render2dI>& node, bool restart);
    ~Render2d();
    Render2d(const Render2d&) = delete;
    Render2d& operator=(const Render2d&) = delete;

    void processRenderSetupKnobs(DD::Image::Knob_Closure& f, bool withMotionBlur);
    void processColorsSetupKnobs(DD::Image::Knob_Closure& f);
    void processCenteringViewKnobs(DD::Image::Knob_Closure& f);
    int knob_changed(DD::Image::Knob* k);

    void build_handles(DD::Image::ViewerContext* ctx);
    static void drawWireframeCaller(void* self, DD::Image::ViewerContext* ctx);
    static void doExtraRenderPassCaller(void* self, DD::Image::ViewerContext* ctx);

    // Passes run in the line-drawing event after the wireframe, in registration order.
    void addExtraRenderPass(const boost::function0<void>& pass);
    cn::DrawingDisabler disableWireframeDrawing();
    bool backFaceCulling() const { return m_wireframeParams.backFaceCulling; }

    // The object-space box of the posed geometry at the current frame.
    DD::Image::Box3 transformedGeoBBox();
    // Emits the geometry in whatever GL state the caller has set.
    void renderInputGeo();

    void processRenderWarnings();
    void prepareForDrawing(DD::Image::ViewerContext* ctx);
    void drawWireframe(DD::Image::ViewerContext* ctx);
    void doExtraRenderPass(DD::Image::ViewerContext& ctx);
    void setBoneAffectionsColorKnobVisibility();
    void drawAffectionsDrawingKnobsEnabled(const rg::SceneHolder& scene);

    const cn::render::WireframeRenderingParams& wireframeParams() const { return m_wireframeParams; }
    const cn::render::MotionBlurParams& motionBlurParams() const { return m_motionBlurParams; }
    const cn::render::RenderableGeoHandle& geometryHandle() const { return m_geoHandle; }

private:
    double currentFrame() const;

    boost::shared_ptr<Render2dI> m_node;
    boost::shared_ptr<RenderableGeoHandleAdapter> m_geoSource;
    cn::render::RenderableGeoHandle m_geoHandle;
    boost::shared_ptr<CachedBoundingBoxAdapter> m_bboxSource;
    cn::render::CachedBoundingBox m_bbox;
    cn::render::WireframeDensityHandle m_density;
    cn::render::WireframeRenderingParams m_wireframeParams;
    cn::render::MotionBlurParams m_motionBlurParams;
    unsigned long m_drawingDisabled = 0;
    DD::Image::Knob* m_boneColorKnob = nullptr;
    float m_boneColor[3] = {1.0f, 0.0f, 1.0f};
    DD::Image::Knob* m_boneDrawingKnob = nullptr;
    int m_boneDrawingMode = 1;  // 0 two colors, 1 depth rainbow, 2 rainbow, 3 disabled
    bool m_centerView = false;
    std::vector<boost::function0<void>> m_extraPasses;
    bool m_prepared = false;
};
