#pragma once

#include <array>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <opencv2/core/mat.hpp>

#include "rigged_geo/geo.h"
#include "rigged_geo/scene/mvp.h"

namespace edges::testing {

// The cube [-1, 1]^3 as a geometry: the source of cubeEdgeMesh().
const rg::Geo& cubeGeo();

// A pinhole camera at the origin looking down -z; the model turned by Euler angles (x, y, z, radians)
// and placed at `position`.
cn::scene::Mvp cubeMvp(int width, int height, float focal, const glm::vec3& angles, const glm::vec3& position);

// The flat-shaded frame of geo at mvp: one grey level per face, background 0.1, with an optional dark
// stroke from `from` to `to` (pixels) painted only where face `strokeFace` shows, then a light blur.
struct FrameStyle {
    float blurSigma = 0.8f;
    bool oneGrey = false;  // every face the same grey: only the outline shows
    int strokeFace = -1;
    glm::vec2 from{0.0f};
    glm::vec2 to{0.0f};
    // Each pixel the mean of k x k samples spread over its area (as a camera's sensor integrates the
    // light), instead of one sample at its centre whose face decides the whole pixel.
    int supersample = 1;
};
cv::Mat_<float> renderFrame(const rg::Geo& geo, const cn::scene::Mvp& mvp, int width, int height,
                            const FrameStyle& style);

// Mean image distance between the cube's eight corners under two model matrices.
double meanCornerError(const cn::scene::Mvp& mvp, const glm::mat4& model);

}  // namespace edges::testing
