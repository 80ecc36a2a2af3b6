#pragma once

#include <iosfwd>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>

#include "DDImage/Knob.h"
#include "plugin/ot/mask3d/detail/geo_data_handle.h"
#include "rigged_geo/geo.h"
#include "utils/drawing_disabler.h"

class Masks;

namespace ot::mask3d {

constexpr float MIN_BRUSH_RADIUS = 5.0f;
constexpr float MAX_BRUSH_RADIUS = 100.0f;

// The surface mask of a tracker node: faces of the model the user paints with a brush in the
// viewer, whose image features the tracking ignores. Left-button strokes add the faces under the
// brush, right-button strokes remove them, Shift with the left button resizes the brush. A stroke is
// one undo step. Saved as the face indices in ascending order.
class Mask3DKnob : public DD::Image::Knob {
public:
    Mask3DKnob(DD::Image::Knob_Closure* f, const char* name, Masks& masks);
    ~Mask3DKnob() override;

    // Makes the knob named name with its brush controls; returns the knob in force.
    static Mask3DKnob* knobs(DD::Image::Knob_Closure& f, Masks& masks, const char* name);
    void processColorSetupKnob(DD::Image::Knob_Closure& f);

    const char* Class() const override;
    bool build_handle(DD::Image::ViewerContext* context) override;
    void draw_handle(DD::Image::ViewerContext* context) override;
    bool from_script(const char* text) override;
    bool to_script(std::ostream& out, const DD::Image::OutputContext* context, bool quote) const override;
    bool not_default() const override;

    // True when it handled the knob.
    bool knob_changed(DD::Image::Knob* knob);
    bool isBrushEnabled() const { return m_brushEnabled; }
    // The painted faces, or the empty set while ignoring them.
    const rg::FaceIdSet& ignorableFaceIds() const;
    const rg::FaceIdSet& paintedFaces() const { return m_painted; }
    // No drawing and no painting while the guard lives.
    cn::DrawingDisabler disableDrawing() { return cn::DrawingDisabler(m_drawingDisabled); }
    // One undo step, also when nothing was painted.
    void clear();
    // Clamped to [MIN_BRUSH_RADIUS, MAX_BRUSH_RADIUS].
    void setBrushRadius(float radius);
    float brushRadius() const { return m_brushRadius; }
    const detail::GeoDataHandle& visibleFacesHandle() const { return m_geoData; }

private:
    void drawHandle(DD::Image::ViewerContext& context);
    static bool processPaintingCallback(DD::Image::ViewerContext* context, DD::Image::Knob* knob, int index);
    bool processPainting(DD::Image::ViewerContext& context);
    bool processBrushResize(DD::Image::ViewerContext& context);
    bool paint(DD::Image::ViewerContext& context);
    glm::vec2 getBrushPos(const DD::Image::ViewerContext& context);
    void drawBrush(const DD::Image::ViewerContext& context);
    void drawSelectedFaces(const DD::Image::ViewerContext& context);
    void makeSelectedFacesDrawing(double t);
    void drawInvisibleGeo();
    void calcMaskColor(float rgba[4]) const;

    Masks& m_masks;
    detail::GeoDataHandle m_geoData;
    unsigned long m_drawingDisabled = 0;
    bool m_brushEnabled = false;
    float m_brushRadius = 10.0f;
    bool m_ignore = false;
    rg::FaceIdSet m_painted;
    rg::FaceIdSet m_empty;
    bool m_strokeInProgress = false;
    bool m_resizing = false;
    glm::vec2 m_brushPos{0.0f};
    glm::vec2 m_resizeAnchor{0.0f};
    float m_resizeStartRadius = 0.0f;
    float m_colour[4] = {0.0f, 0.0f, 1.0f, 0.5f};
    glm::mat4 m_lastViewerMatrix{1.0f};
};

}  // namespace ot::mask3d
