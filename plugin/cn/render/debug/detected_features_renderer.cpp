/*
 * Draws stored 2D-3D point pairs with OpenGL, in the image coordinates that projectToImage
 * returns.
 */
#include "plugin/cn/render/debug/detected_features_renderer.h"

#include <GL/gl.h>

#include "plugin/cn/render/debug/overlay_colors.h"
#include "plugin/cn/render/draw_residual.h"
#include "plugin/cn/render/primitives.h"

namespace cn::render::debug {

DetectedFeaturesRenderer::DetectedFeaturesRenderer(const std::vector<cn::pnp::PointPair>& pairs) : m_pairs(pairs) {}

void DetectedFeaturesRenderer::operator()(const glm::mat4& modelView, const glm::mat4& projection) const {
    const glm::mat4 identity(1.0f);
    // Identity matrices are passed because points are projected on the CPU with pm.
    ScopedOpenGlStateHandle state(identity, identity);
    const glm::mat4 pm = projection * modelView;
    for (const cn::pnp::PointPair& pair : m_pairs) {
        // The residual line is drawn before the cross, so the cross lies on top of it.
        glColor4f(0.0f, 1.0f, 1.0f, 0.3f);
        drawResidual(pair.imagePoint(), projectToImage(pm, pair.objectPoint()));
        glColor3f(1.0f, 0.0f, 1.0f);
        drawCross(pair.imagePoint(), 5.0f);
    }
}

}  // namespace cn::render::debug
