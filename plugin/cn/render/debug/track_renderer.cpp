/*
 * Defines projectToImage, and a renderer that copies a tracking run's per-frame entries into its
 * own Feature lists when built. The renderer draws one frame's list on demand. Lists are stored in
 * order from firstFrame, so frame f is entry f - firstFrame.
 */
#include "plugin/cn/render/debug/track_renderer.h"

#include <GL/gl.h>

#include <glm/gtc/type_ptr.hpp>

#include "math/geometry.h"
#include "plugin/cn/render/debug/overlay_colors.h"
#include "plugin/cn/render/draw_residual.h"
#include "plugin/cn/render/primitives.h"

namespace cn::render::debug {

glm::vec2 projectToImage(const glm::mat4& projectionModelView, const glm::vec3& p) {
    const glm::vec3 q = math::transform(p, projectionModelView);
    // Only x and y of the transformed point are kept; z is dropped.
    return glm::vec2(q.x, q.y);
}

TrackRenderer::TrackRenderer(const ot::tracking::detail::DebugRendererDataCollector::DebugRendererData& data)
    : m_firstFrame(data.firstFrame) {
    m_frames.reserve(data.frames.size());
    for (const auto& entries : data.frames) {
        std::vector<Feature> features;
        features.reserve(entries.size());
        // Each entry unpacks as object point, image point and inlier flag, in that order.
        for (const auto& [objectPoint, imagePoint, inlier] : entries) {
            features.push_back(Feature{objectPoint, imagePoint, inlier});
        }
        m_frames.push_back(std::move(features));
    }
}

void TrackRenderer::renderAt(int frame, const glm::mat4& modelView, const glm::mat4& projection) const {
    // With firstFrame 100 and 5 lists, frame 103 gives index 3, while frames 99 and 105 give -1
    // and 5, which draw nothing.
    const long index = static_cast<long>(frame) - m_firstFrame;
    if (index < 0 || index >= static_cast<long>(m_frames.size())) {
        return;
    }
    const glm::mat4 identity(1.0f);
    ScopedOpenGlStateHandle state(identity, identity);
    const glm::mat4 pm = projection * modelView;
    for (const Feature& feature : m_frames[static_cast<std::size_t>(index)]) {
        const glm::vec2 projected = projectToImage(pm, feature.objectPoint);
        // The grey residual comes first, then a cross whose colour shows whether the feature is an
        // inlier.
        glColor4dv(glm::value_ptr(RESIDUAL_COLOR));
        drawResidual(feature.imagePoint, projected);
        glColor4dv(glm::value_ptr(feature.inlier ? INLIER_COLOR : OUTLIER_COLOR));
        drawCross(feature.imagePoint, 5.0f);
    }
}

}  // namespace cn::render::debug
