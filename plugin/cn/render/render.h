#pragma once

#include <glm/mat4x4.hpp>

namespace DD {
namespace Image {
class ViewerContext;
}
}  // namespace DD

namespace cn::render {

class RenderableGeoHandle;
class WireframeDensityHandle;

struct WireframeRenderingParams {
    explicit WireframeRenderingParams(bool textured_) : textured(textured_) {}

    float color[4] = {0.0f, 1.0f, 0.0f, 0.5f};  // RGBA
    bool lit = true;
    bool adaptiveOpacity = true;
    bool backFaceCulling = true;
    bool textured;
};

struct MotionBlurParams {
    enum ShutterOffset { CENTERED = 0, START = 1, END = 2, CUSTOM = 3 };

    bool enabled = false;
    int samples = 8;
    float shutter = 0.5f;  // frames
    int shutterOffset = CENTERED;
    float customShutterOffset = 0.0f;  // frames
};

// The wireframe copies of the motion-blur imitation: the span [start, end] in frames relative to the
// current frame (within [-1, 1] and containing 0), and how many copies fall on either side of it.
struct MotionBlurPlan {
    float start = 0.0f;
    float end = 0.0f;
    int pastSamples = 0;
    int futureSamples = 0;
};

// Samples of nothing when motion blur is off, has one sample, no shutter or a span of at most 0.001.
MotionBlurPlan planMotionBlur(const MotionBlurParams& params);

// The factor applied to the wireframe's alpha at a viewer zoom for a wireframe density:
// 0.4 - 0.2 log2(density / zoom), at least 0.2 (also when it is not a number), unbounded above.
double adaptiveOpacityFactor(double zoom, double density);

// The model at the model matrix (the node's global transform now), previous and next model the same
// transform a frame before and after; view and projection (to image pixels) of the camera. Drawn as a
// hidden-line wireframe over a depth pre-pass, optionally lit, textured and motion blurred; every GL
// state is restored.
void render(const DD::Image::ViewerContext& ctx, RenderableGeoHandle& geo, const WireframeDensityHandle& density,
            const glm::mat4& view, const glm::mat4& projection, const glm::mat4& prevModel, const glm::mat4& model,
            const glm::mat4& nextModel, const WireframeRenderingParams& params, unsigned textureIdx,
            const MotionBlurParams& motionBlur);

// The same at a given viewer zoom.
void renderAtZoom(double zoom, RenderableGeoHandle& geo, const WireframeDensityHandle& density, const glm::mat4& view,
                  const glm::mat4& projection, const glm::mat4& prevModel, const glm::mat4& model,
                  const glm::mat4& nextModel, const WireframeRenderingParams& params, unsigned textureIdx,
                  const MotionBlurParams& motionBlur);

}  // namespace cn::render
