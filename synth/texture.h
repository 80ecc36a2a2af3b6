#pragma once

#include <cstdint>

#include <opencv2/core/mat.hpp>

namespace synth {

// An 8-bit grey texture for optical flow and feature detection: smooth noise over several scales
// (so that every neighbourhood has gradient in two directions) with `corners` strong squares of high
// contrast laid on top (so that some corners stand out from the noise). The same size, count and seed
// always give the same texture.
cv::Mat makeTexture(int width, int height, std::uint64_t seed, int corners = 6);

// The texture's value at texture coordinates uv: u runs left to right over the columns and v bottom to
// top over the rows, each from 0 to 1 over the whole texture (texel centres at (i + 0.5) / size).
// Bilinear between texel centres, clamped at the border. Throws std::invalid_argument for a texture that
// is not 8-bit single-channel or is empty.
float sampleTexture(const cv::Mat& texture, float u, float v);

// A colour frame of two textures (seed and seed + 1) mixed per channel, RGB float values in [0, 1],
// for feature detection and matching on frames as the host gives them.
cv::Mat_<cv::Vec3f> makeColourFrame(int width, int height, std::uint64_t seed);

// An 8-bit grey frame of the renderer (row 0 at the top) as an RGB float frame in the host's row
// order (row 0 at the bottom), values in [0, 1].
cv::Mat_<cv::Vec3f> toHostFrame(const cv::Mat& grey);

}  // namespace synth
