/*
 * Draws a posed geometry as a hidden-line wireframe. A depth-only filled pre-pass hides the far
 * edges, then the edges are drawn in the configured colour, with optional lighting and texture.
 * planMotionBlur turns shutter settings into a span and counts of past and future copies. The
 * copies are drawn as faint wireframes interpolated towards the neighbouring frames' transforms,
 * stencilled outside the current silhouette. Opacity may scale with viewer zoom against the
 * wireframe density. All state changes happen inside a ScopedOpenGlStateHandle, which restores
 * them when renderAtZoom returns.
 */
#include "plugin/cn/render/render.h"

#include <GL/gl.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include <glm/geometric.hpp>
#include <glm/gtc/type_ptr.hpp>
#include <glm/mat4x4.hpp>
#include <glm/matrix.hpp>

#include "math/merging/rotation_blend.h"
#include "plugin/cn/render/primitives.h"
#include "plugin/cn/render/renderable_geo.h"
#include "plugin/cn/render/viewer_access.h"
#include "plugin/cn/render/wireframe_density_handle.h"

namespace cn::render {

namespace {

// The translation of an affine transform, taken as the image of the origin.
glm::vec3 origin(const glm::mat4& m) { return glm::vec3(m * glm::vec4(0.0f, 0.0f, 0.0f, 1.0f)); }

// Sets up a positional light (w = 1) with white diffuse and specular, no ambient and no
// attenuation; GL transforms the position by the modelview current at this call.
void setLight(GLenum light, const glm::vec3& position) {
    const GLfloat pos[4] = {position.x, position.y, position.z, 1.0f};
    const GLfloat white[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    const GLfloat black[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    glLightfv(light, GL_POSITION, pos);
    glLightf(light, GL_CONSTANT_ATTENUATION, 1.0f);
    glLightf(light, GL_LINEAR_ATTENUATION, 0.0f);
    glLightf(light, GL_QUADRATIC_ATTENUATION, 0.0f);
    glLightfv(light, GL_DIFFUSE, white);
    glLightfv(light, GL_SPECULAR, white);
    glLightfv(light, GL_AMBIENT, black);
    glEnable(light);
}

// Inside the state guard, with the modelview holding view: the lights stay fixed relative to the
// camera, one at it and two to its left and right in front of it, at the object's distance.
void initRenderSettings(bool culling, bool lit, const glm::mat4& model, const glm::mat4& view) {
    glEnable(GL_BLEND);
    glEnable(GL_LINE_SMOOTH);
    glHint(GL_LINE_SMOOTH_HINT, GL_NICEST);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    if (culling) {
        glFrontFace(GL_CCW);
        glCullFace(GL_BACK);
        glEnable(GL_CULL_FACE);
    }
    if (!lit) {
        return;
    }
    glEnable(GL_LIGHTING);
    glEnable(GL_NORMALIZE);
    glEnable(GL_COLOR_MATERIAL);
    glColorMaterial(GL_FRONT_AND_BACK, GL_AMBIENT_AND_DIFFUSE);
    const GLfloat ambient[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    // Two-sided lighting so that back faces are lit too when culling is off.
    glLightModeli(GL_LIGHT_MODEL_TWO_SIDE, 1);
    glLightModeli(GL_LIGHT_MODEL_LOCAL_VIEWER, 1);
    glLightModeli(GL_LIGHT_MODEL_COLOR_CONTROL, GL_SEPARATE_SPECULAR_COLOR);
    glLightModelfv(GL_LIGHT_MODEL_AMBIENT, ambient);

    const glm::mat4 cameraToWorld = glm::inverse(view);
    // d is the distance between the translations of model and view; it scales how far out the side
    // lights sit.
    const float d = glm::length(origin(model) - origin(view));
    setLight(GL_LIGHT0, origin(cameraToWorld));
    // The camera-space offset goes to world space and back through the view modelview, so the
    // light lands at (-2d, 0, -d) in eye space; for example, d = 10 gives (-20, 0, -10).
    setLight(GL_LIGHT1, glm::vec3(cameraToWorld * glm::vec4(-2.0f * d, 0.0f, -d, 1.0f)));
    setLight(GL_LIGHT2, glm::vec3(cameraToWorld * glm::vec4(2.0f * d, 0.0f, -d, 1.0f)));
}

// count copies between outer (u = 0) and model (u = 1), from u = 1 - v towards the model, never
// reaching it.
void drawSamples(const RenderableGeoHandle& geo, const glm::vec4& color, int count, float v, const glm::mat4& outer,
                 const glm::mat4& model) {
    // Returning here also avoids the alpha change and the polygon-mode switch.
    if (count == 0) {
        return;
    }
    glm::vec4 sampleColor = color;
    // The copies share alpha: count 1 gives 0.75 x the wireframe alpha and count 8 gives 1.5 / 9,
    // about 0.17 x, so more samples make each copy fainter.
    sampleColor.a *= 1.5f / (1.0f + static_cast<float>(count));
    glColor4fv(glm::value_ptr(sampleColor));
    glPolygonMode(GL_FRONT_AND_BACK, GL_LINE);
    for (int i = 0; i < count; ++i) {
        // u starts at 1 - v and steps by v / count; v = 0.5 with count 4 gives u = 0.5, 0.625,
        // 0.75, 0.875, so no copy coincides with the model.
        const float u = static_cast<float>(i) * v / static_cast<float>(count) + (1.0f - v);
        const glm::mat4 m = ot::merging::makeLinearInterpolation(outer, model, u);
        glPushMatrix();
        glMultMatrixf(glm::value_ptr(m));
        geo.drawGeo();
        glPopMatrix();
    }
}

void drawMotionBlur(const RenderableGeoHandle& geo, const MotionBlurPlan& plan, const glm::vec4& color,
                    const glm::mat4& prevModel, const glm::mat4& model, const glm::mat4& nextModel) {
    // Copies are drawn only outside the current silhouette.
    glEnable(GL_STENCIL_TEST);
    glStencilFunc(GL_ALWAYS, 1, 0xFF);
    glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
    glStencilMask(0xFF);
    // The stencil is cleared, then every pixel covered by the filled current-frame model is marked
    // with 1, with colour writes off.
    glClear(GL_STENCIL_BUFFER_BIT);
    glPushMatrix();
    glMultMatrixf(glm::value_ptr(model));
    glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
    glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
    geo.drawGeo();
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glPopMatrix();
    // From here the stencil is read-only and fragments pass only where it is not 1, that is,
    // outside the silhouette.
    glStencilFunc(GL_NOTEQUAL, 1, 0xFF);
    glStencilMask(0);

    // Past copies use v = -start (start is at most 0) and future copies use v = end, so the copies
    // reach as far towards the neighbouring frame's transform as the span extends on that side.
    drawSamples(geo, color, plan.pastSamples, -plan.start, prevModel, model);
    drawSamples(geo, color, plan.futureSamples, plan.end, nextModel, model);
    glDisable(GL_STENCIL_TEST);
}

}  // namespace

MotionBlurPlan planMotionBlur(const MotionBlurParams& params) {
    MotionBlurPlan plan;
    // The negated comparison also rejects a NaN shutter.
    if (!params.enabled || params.samples <= 1 || !(params.shutter > 0.0f)) {
        return plan;
    }
    float offset = 0.0f;
    // START, and any value outside the enum, keeps offset 0, so the span opens at the current
    // frame.
    switch (params.shutterOffset) {
        case MotionBlurParams::CENTERED:
            offset = -params.shutter / 2.0f;
            break;
        case MotionBlurParams::END:
            offset = -params.shutter;
            break;
        case MotionBlurParams::CUSTOM:
            offset = params.customShutterOffset;
            break;
        default:
            break;
    }
    // The start is clamped to [-1, 0] and the end to [0, 1], so the span contains the current
    // frame. CENTERED with shutter 0.5 gives [-0.25, 0.25]; CUSTOM -1.5 with shutter 0.5 gives
    // [-1, 0].
    float s = std::min(std::max(offset, -1.0f), 0.0f);
    float e = std::min(std::max(offset + params.shutter, 0.0f), 1.0f);
    if (s > e) {
        std::swap(s, e);
    }
    // Also false for a NaN custom offset.
    if (!(std::fabs(e - s) > 0.001f)) {
        return plan;
    }
    const auto n = static_cast<float>(params.samples);
    plan.start = s;
    plan.end = e;
    // Samples are split in proportion to each side's share of the span, with rounding. 8 samples
    // over [-0.1, 0.3] give 2 past and 6 future, while 3 over [-0.25, 0.25] give 2 and 2, one more
    // than asked.
    plan.pastSamples = static_cast<int>(n * (-s) / (e - s) + 0.5f);
    plan.futureSamples = static_cast<int>(n * e / (e - s) + 0.5f);
    return plan;
}

double adaptiveOpacityFactor(double zoom, double density) {
    // Each doubling of density relative to zoom lowers the factor by 0.2: density equal to zoom
    // gives 0.4, twice zoom gives 0.2 (the floor), and half zoom gives 0.6.
    const double factor = 0.4 - 0.2 * std::log2(density / zoom);
    return std::isnan(factor) ? 0.2 : std::max(factor, 0.2);
}

void render(const DD::Image::ViewerContext& ctx, RenderableGeoHandle& geo, const WireframeDensityHandle& density,
            const glm::mat4& view, const glm::mat4& projection, const glm::mat4& prevModel, const glm::mat4& model,
            const glm::mat4& nextModel, const WireframeRenderingParams& params, unsigned textureIdx,
            const MotionBlurParams& motionBlur) {
    renderAtZoom(viewerZoom(ctx), geo, density, view, projection, prevModel, model, nextModel, params, textureIdx,
                 motionBlur);
}

void renderAtZoom(double zoom, RenderableGeoHandle& geo, const WireframeDensityHandle& density, const glm::mat4& view,
                  const glm::mat4& projection, const glm::mat4& prevModel, const glm::mat4& model,
                  const glm::mat4& nextModel, const WireframeRenderingParams& params, unsigned textureIdx,
                  const MotionBlurParams& motionBlur) {
    // This must come first: it installs view as the modelview and composes the projection, and its
    // destructor restores all state on return.
    ScopedOpenGlStateHandle state(view, projection);
    initRenderSettings(params.backFaceCulling, params.lit, model, view);

    glm::vec4 color(params.color[0], params.color[1], params.color[2], params.color[3]);
    if (params.textured) {
        // When textured, RGB is forced to white and only the configured alpha is kept.
        color.r = color.g = color.b = 1.0f;
    }
    if (params.adaptiveOpacity) {
        color.a = static_cast<float>(color.a * adaptiveOpacityFactor(zoom, density.density()));
    }

    // The filled, offset pre-pass hides the lines behind the surface: only the visible wireframe is drawn.
    // It writes depth alone, so it is not lit.
    glPushMatrix();
    glMultMatrixf(glm::value_ptr(model));
    glEnable(GL_DEPTH_TEST);
    glEnable(GL_POLYGON_OFFSET_FILL);
    // The filled depth is pushed slightly back so that the later lines at the same depth pass the
    // depth test instead of fighting it.
    glPolygonOffset(1.0f, 1.0f);
    glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
    glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
    if (params.lit) {
        glDisable(GL_LIGHTING);
    }
    geo.drawGeo();
    if (params.lit) {
        glEnable(GL_LIGHTING);
    }
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glDisable(GL_POLYGON_OFFSET_FILL);
    // Lines test depth but do not write it, so overlapping blended edges do not hide each other.
    glDepthMask(GL_FALSE);
    glColor4fv(glm::value_ptr(color));
    if (params.textured) {
        glEnable(GL_TEXTURE_2D);
        glBindTexture(GL_TEXTURE_2D, textureIdx);
    }
    glPolygonMode(GL_FRONT_AND_BACK, GL_LINE);
    geo.drawGeo();
    if (params.textured) {
        glDisable(GL_TEXTURE_2D);
    }
    glDepthMask(GL_TRUE);
    // Depth testing is off before motion blur, so the copies are limited only by the stencil, not
    // by the current model's depth.
    glDisable(GL_DEPTH_TEST);
    glPopMatrix();

    const MotionBlurPlan plan = planMotionBlur(motionBlur);
    if (plan.pastSamples + plan.futureSamples > 0) {
        drawMotionBlur(geo, plan, color, prevModel, model, nextModel);
    }
}

}  // namespace cn::render
