/*
 * Draws edge responses as short coloured line strips in image space. EdgeResponseRenderer holds
 * two RendererImpl objects through shared pointers, one for contour responses and one for keyframe
 * responses, and draws them in that order. Each impl picks the positive or negative colour by the
 * response's sign and scales it by brightness. It then projects the sample point and a point one
 * direction step away, which gives the edge's direction in the image.
 */
#include "plugin/cn/render/debug/edge_response_renderer.h"

#include <GL/gl.h>

#include <cmath>

#include <glm/geometric.hpp>

#include "plugin/cn/render/debug/overlay_colors.h"
#include "plugin/cn/render/primitives.h"

namespace cn::render::debug {

EdgeResponseRenderer::RendererImpl::RendererImpl(const std::vector<edges::EdgeResponseAtPoint>& responses,
                                                 const glm::vec3& positiveRgb, const glm::vec3& negativeRgb)
    : m_responses(responses), m_positiveColor(positiveRgb, 1.0f), m_negativeColor(negativeRgb, 1.0f) {}

void EdgeResponseRenderer::RendererImpl::operator()(const glm::mat4& modelView, const glm::mat4& projection) const {
    const glm::mat4 identity(1.0f);
    ScopedOpenGlStateHandle state(identity, identity);
    const glm::mat4 pm = projection * modelView;
    glLineWidth(3.0f);
    for (const edges::EdgeResponseAtPoint& response : m_responses) {
        double r = response.response;
        glm::vec4 color = m_positiveColor;
        // Any response that is not at least 0, NaN included, takes the negative colour, and its
        // magnitude sets the brightness.
        if (!(r >= 0.0)) {
            color = m_negativeColor;
            r = std::fabs(r);
        }
        const auto f = static_cast<float>(brightness(r));
        // Only RGB is scaled, and alpha is set per vertex below; for r = 1, f is 0.875, so magenta
        // becomes (0.875, 0, 0.875).
        const glm::vec3 rgb = glm::vec3(color) * f;

        const glm::vec2 p = projectToImage(pm, response.point);
        const glm::vec2 q = projectToImage(pm, response.point + response.direction);
        const float length = glm::length(q - p);
        // An edge seen end-on has no direction in the image: nothing to draw.
        if (!(length > 0.0f) || !std::isfinite(length)) {
            continue;
        }
        // The unit direction in the image; the strip runs 2 pixels each side of p, with alpha 0 at
        // both ends and 1 at the centre.
        const glm::vec2 d = (q - p) / length;
        glBegin(GL_LINE_STRIP);
        glColor4f(rgb.r, rgb.g, rgb.b, 0.0f);
        drawPoint(glm::vec2(p - 2.0f * d));
        glColor4f(rgb.r, rgb.g, rgb.b, 1.0f);
        drawPoint(p);
        glColor4f(rgb.r, rgb.g, rgb.b, 0.0f);
        drawPoint(glm::vec2(p + 2.0f * d));
        glEnd();
    }
}

EdgeResponseRenderer::EdgeResponseRenderer(const edges::EdgeResponses& responses)
    : m_mesh(new RendererImpl(responses.contourResponses, glm::vec3(1, 0, 1), glm::vec3(0, 0, 0))),
      m_keyFrames(new RendererImpl(responses.keyFrameResponses, glm::vec3(1, 0, 0), glm::vec3(0, 0, 1))) {}

void EdgeResponseRenderer::operator()(const glm::mat4& modelView, const glm::mat4& projection) const {
    (*m_mesh)(modelView, projection);
    (*m_keyFrames)(modelView, projection);
}

// For r = 3/255: log2(4) = 2, so the factor is 1/8.
double EdgeResponseRenderer::brightness(double r) { return (std::log2(255.0 * r + 1.0) - 1.0) * 0.125; }

}  // namespace cn::render::debug
