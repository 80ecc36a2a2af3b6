/*
 * Builds deterministic grey test textures from a seed as a sum of octaves of bicubically upsampled
 * random grids, with optional near-white and near-black squares on top. sampleTexture reads such a
 * texture bilinearly at (u, v), with v counting upward. makeColourFrame mixes the textures of two
 * consecutive seeds into three float channels in [0, 1]. toHostFrame flips a grey frame vertically
 * and spreads it into float RGB.
 */
#include "synth/texture.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "synth/uniform.h"

namespace synth {

cv::Mat makeTexture(int width, int height, std::uint64_t seed, int corners) {
    if (width <= 0 || height <= 0 || corners < 0) {
        throw std::invalid_argument("makeTexture: the size must be positive and the corner count not negative");
    }
    std::mt19937_64 rng(seed);
    cv::Mat sum(height, width, CV_32F, cv::Scalar(128.0f));
    // Octaves from a few cells across the texture down to cells of 4 texels, each with half the
    // amplitude of the one before.
    float amplitude = 70.0f;
    // For 64 x 48 the cell goes 16, 8, 4, giving three octaves with amplitudes 70, 56 and 44.8. A
    // texture under 16 texels on its longer side gets no octave and stays at 128 before the
    // squares.
    for (int cell = std::max(width, height) / 4; cell >= 4; cell /= 2, amplitude *= 0.8f) {
        // Two extra cells make the upsampled grid (w / cell + 2) * cell, which is more than w +
        // cell, so the crop starting half a cell in always fits.
        const int cols = width / cell + 2;
        const int rows = height / cell + 2;
        cv::Mat grid(rows, cols, CV_32F);
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                grid.at<float>(r, c) = static_cast<float>((detail::uniform(rng) * 2.0 - 1.0) * amplitude);
            }
        }
        cv::Mat layer;
        cv::resize(grid, layer, cv::Size(cols * cell, rows * cell), 0.0, 0.0, cv::INTER_CUBIC);
        sum += layer(cv::Rect(cell / 2, cell / 2, width, height));
    }
    // Squares are a tenth of the shorter side and at least 2 texels; for example, 64 x 48 gives 4.
    const int side = std::max(2, std::min(width, height) / 10);
    for (int k = 0; k < corners; ++k) {
        const int x = static_cast<int>(detail::uniform(rng) * std::max(1, width - side));
        const int y = static_cast<int>(detail::uniform(rng) * std::max(1, height - side));
        const float value = (k % 2 == 0) ? 250.0f : 5.0f;
        cv::rectangle(sum, cv::Rect(x, y, side, side), cv::Scalar(value), cv::FILLED);
    }
    cv::Mat texture;
    // convertTo saturates, so sums outside 0..255 clip instead of wrapping.
    sum.convertTo(texture, CV_8U);
    return texture;
}

float sampleTexture(const cv::Mat& texture, float u, float v) {
    if (texture.empty() || texture.type() != CV_8UC1) {
        throw std::invalid_argument("sampleTexture: the texture must be a non-empty 8-bit grey image");
    }
    const int cols = texture.cols;
    const int rows = texture.rows;
    // Texel centres at (i + 0.5) / size; v counts from the bottom row.
    const float x = std::clamp(u * cols - 0.5f, 0.0f, static_cast<float>(cols - 1));
    const float y = std::clamp((1.0f - v) * rows - 0.5f, 0.0f, static_cast<float>(rows - 1));
    // A NaN u or v passes through std::clamp unchanged and fails the self-comparison, so the
    // sample is 0.
    if (!(x == x) || !(y == y)) {
        return 0.0f;
    }
    const int x0 = static_cast<int>(x);
    const int y0 = static_cast<int>(y);
    // At the last column or row the neighbour is the texel itself, so coordinates clamped to an
    // edge return that edge's texels.
    const int x1 = std::min(x0 + 1, cols - 1);
    const int y1 = std::min(y0 + 1, rows - 1);
    const float fx = x - x0;
    const float fy = y - y0;
    const auto at = [&](int r, int c) { return static_cast<float>(texture.at<std::uint8_t>(r, c)); };
    const float top = at(y0, x0) * (1.0f - fx) + at(y0, x1) * fx;
    const float bottom = at(y1, x0) * (1.0f - fx) + at(y1, x1) * fx;
    return top * (1.0f - fy) + bottom * fy;
}

cv::Mat_<cv::Vec3f> makeColourFrame(int width, int height, std::uint64_t seed) {
    cv::Mat a, b;
    makeTexture(width, height, seed).convertTo(a, CV_32F, 1.0 / 255.0);
    makeTexture(width, height, seed + 1).convertTo(b, CV_32F, 1.0 / 255.0);
    cv::Mat channels[] = {a, 0.5 * a + 0.5 * b, 1.0 - 0.5 * b};
    cv::Mat rgb;
    cv::merge(channels, 3, rgb);
    return rgb;
}

cv::Mat_<cv::Vec3f> toHostFrame(const cv::Mat& grey) {
    cv::Mat flipped, rgb, result;
    // Flipping around the x axis puts the bottom row first.
    cv::flip(grey, flipped, 0);
    cv::cvtColor(flipped, rgb, cv::COLOR_GRAY2RGB);
    rgb.convertTo(result, CV_32FC3, 1.0 / 255.0);
    return result;
}

}  // namespace synth
