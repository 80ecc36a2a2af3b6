#pragma once

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec4.hpp>
#include <opencv2/core/mat.hpp>

#include "rigged_geo/geo.h"
#include "rigged_geo/scene/geometer.h"
#include "rigged_geo/scene/mvp.h"

namespace zp::testing {

// The known texture: red runs with u, green with v, blue fixed.
inline cv::Vec4f knownTexel(glm::vec2 uv) { return {uv.x, uv.y, 0.25f, 1.0f}; }

// Renders the geometry (per-point UVs) with the known texture by casting a ray through every pixel
// centre; pixels that see no face stay transparent black. Row y holds the pixels with that y (y up).
inline cv::Mat_<cv::Vec4f> renderKnownTexture(const rg::Geo& geo, const cn::scene::Mvp& mvp, int rows, int cols) {
    cv::Mat_<cv::Vec4f> frame(rows, cols, cv::Vec4f(0.0f, 0.0f, 0.0f, 0.0f));
    const cn::scene::BruteForceGeometer geometer(geo, mvp, true);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            rg::SurfacePoint sp;
            if (geometer.unproject({x + 0.5f, y + 0.5f}, nullptr, &sp) == rg::NO_FACE) {
                continue;
            }
            glm::vec2 uv(0.0f);
            for (int k = 0; k < 3; ++k) {
                const auto [mesh, point] = geo.locatePoint(sp.pointIdx[k]);
                uv += sp.barycentric[k] * geo.mesh(mesh).uv(point);
            }
            frame(y, x) = knownTexel(uv);
        }
    }
    return frame;
}

// Largest colour difference from the known texture over the texels whose alpha says a frame saw them,
// and how many those are.
struct TextureMatch {
    float maxError = 0.0f;
    int seen = 0;
};

inline TextureMatch matchKnownTexture(const cv::Mat_<cv::Vec4f>& texture) {
    TextureMatch match;
    for (int r = 1; r + 1 < texture.rows; ++r) {
        for (int c = 1; c + 1 < texture.cols; ++c) {
            const cv::Vec4f& texel = texture(r, c);
            if (texel[3] < 0.5f) {
                continue;
            }
            ++match.seen;
            const cv::Vec4f expected = knownTexel(
                {(c + 0.5f) / static_cast<float>(texture.cols), (r + 0.5f) / static_cast<float>(texture.rows)});
            for (int ch = 0; ch < 3; ++ch) {
                match.maxError = std::max(match.maxError, std::abs(texel[ch] - expected[ch]));
            }
        }
    }
    return match;
}

}  // namespace zp::testing
