#include "edges/gradient.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "edges/recycling_allocator.h"

namespace edges::detail {

namespace {

// Both filters are scaled so that a unit ramp has derivative 1 (Sobel sums to 8, Scharr to 32 across
// the derivative direction). A non-finite derivative becomes (0, 0) so that one bad pixel cannot
// poison the percentiles or every sample near it.
bool calcGradient(const cv::Mat_<float>& image, Gradient::DerivationMethod method, cv::Mat_<float>& gx,
                  cv::Mat_<float>& gy) {
    switch (method) {
        case Gradient::SOBEL:
            cv::Sobel(image, gx, CV_32F, 1, 0, 3, 0.125, 0.0, cv::BORDER_REFLECT_101);
            cv::Sobel(image, gy, CV_32F, 0, 1, 3, 0.125, 0.0, cv::BORDER_REFLECT_101);
            break;
        case Gradient::SCHARR:
            cv::Scharr(image, gx, CV_32F, 1, 0, 0.03125, 0.0, cv::BORDER_REFLECT_101);
            cv::Scharr(image, gy, CV_32F, 0, 1, 0.03125, 0.0, cv::BORDER_REFLECT_101);
            break;
        default:
            return false;
    }
    for (int r = 0; r < gx.rows; ++r) {
        float* x = gx[r];
        float* y = gy[r];
        for (int c = 0; c < gx.cols; ++c) {
            if (!std::isfinite(x[c]) || !std::isfinite(y[c])) {
                x[c] = 0.0f;
                y[c] = 0.0f;
            }
        }
    }
    return true;
}

void normalizeGradient(cv::Mat_<cv::Vec2f>& gradient, const cv::Mat_<float>& magnitude, Gradient::StrongEnd strongEnd) {
    const auto [low, high] = calcCorrectedMinMaxMagnitude(magnitude);
    if (std::abs(high) < 1e-5) {
        return;  // flat image: nothing to rescale by
    }
    if (std::abs(static_cast<float>(high - low)) < 1e-5f) {
        gradient *= 1.0 / high;
        return;
    }
    const float lowF = static_cast<float>(low);
    const float highF = static_cast<float>(high);
    const float inverseRange = static_cast<float>(1.0 / (high - low));
    for (int r = 0; r < gradient.rows; ++r) {
        cv::Vec2f* g = gradient[r];
        const float* m = magnitude[r];
        for (int c = 0; c < gradient.cols; ++c) {
            if (lowF > m[c]) {
                g[c] = cv::Vec2f(0.0f, 0.0f);
            } else if (m[c] > highF && strongEnd == Gradient::CLIP) {
                g[c] *= 1.0f / m[c];
            } else {
                // Shortened by low along its own direction, then stretched: length (m - low) / (high - low).
                const float scale = m[c] > 0.0f ? (m[c] - lowF) / m[c] : 0.0f;
                g[c] *= scale * inverseRange;
            }
        }
    }
}

// A key whose unsigned order is the order of the floats (negative zero just below zero).
std::uint32_t orderKey(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
}

}  // namespace

// The k-th smallest values by one counting pass over the keys' top 16 bits, then a selection among the
// values of the bucket that holds each rank only: exactly what sorting would give, without copying or
// reordering the whole image.
std::pair<double, double> calcCorrectedMinMaxMagnitude(const cv::Mat_<float>& magnitude) {
    const double n = static_cast<double>(magnitude.total());
    const std::size_t k1 = static_cast<std::size_t>(n * 0.1);
    const std::size_t k2 = std::max(k1, static_cast<std::size_t>(n * 0.995));
    constexpr int SHIFT = 16;
    std::vector<std::size_t> counts(std::size_t(1) << (32 - SHIFT), 0);
    for (int r = 0; r < magnitude.rows; ++r) {
        const float* m = magnitude[r];
        for (int c = 0; c < magnitude.cols; ++c) ++counts[orderKey(m[c]) >> SHIFT];
    }
    // The bucket of each rank and the rank within it.
    const auto locate = [&counts](std::size_t k) {
        std::size_t below = 0;
        std::size_t bucket = 0;
        while (below + counts[bucket] <= k) below += counts[bucket++];
        return std::make_pair(static_cast<std::uint32_t>(bucket), k - below);
    };
    const auto [bucket1, rank1] = locate(k1);
    const auto [bucket2, rank2] = locate(k2);
    std::vector<float> values1, values2;
    values1.reserve(counts[bucket1]);
    if (bucket2 != bucket1) values2.reserve(counts[bucket2]);
    for (int r = 0; r < magnitude.rows; ++r) {
        const float* m = magnitude[r];
        for (int c = 0; c < magnitude.cols; ++c) {
            const std::uint32_t bucket = orderKey(m[c]) >> SHIFT;
            if (bucket == bucket1) {
                values1.push_back(m[c]);
            } else if (bucket == bucket2) {
                values2.push_back(m[c]);
            }
        }
    }
    std::vector<float>& second = bucket2 == bucket1 ? values1 : values2;
    std::nth_element(values1.begin(), values1.begin() + static_cast<std::ptrdiff_t>(rank1), values1.end());
    const float first = values1[rank1];
    std::nth_element(second.begin(), second.begin() + static_cast<std::ptrdiff_t>(rank2), second.end());
    const float low = 0.99f * first;
    return {low, second[rank2]};
}

Gradient::Gradient(const cv::Mat_<float>& image, bool normalize, InterpolationMethod interpolation,
                   DerivationMethod derivation)
    : Gradient(image, normalize, interpolation, derivation, CLIP) {}

Gradient::Gradient(const cv::Mat_<float>& image, bool normalize, InterpolationMethod interpolation,
                   DerivationMethod derivation, StrongEnd strongEnd)
    : m_interpolation(interpolation) {
    // Every image here comes from the recycling allocator: a refinement builds its levels afresh.
    cv::Mat_<float> gx, gy, magnitude;
    cv::Mat merged;
    for (cv::Mat* m :
         {static_cast<cv::Mat*>(&gx), static_cast<cv::Mat*>(&gy), static_cast<cv::Mat*>(&magnitude), &merged}) {
        m->allocator = recyclingAllocator();
    }
    if (image.empty() || !calcGradient(image, derivation, gx, gy)) {
        return;
    }
    cv::magnitude(gx, gy, magnitude);
    cv::Mat channels[] = {gx, gy};
    cv::merge(channels, 2, merged);
    m_gradient = merged;
    if (normalize) {
        m_maxMagnitude = 1.0f;
        normalizeGradient(m_gradient, magnitude, strongEnd);
    } else {
        double maxValue = 0.0;
        cv::minMaxLoc(magnitude, nullptr, &maxValue);
        m_maxMagnitude = static_cast<float>(maxValue);
    }
}

glm::vec2 Gradient::bicubicAt(float x, float y) const {
    // x and y are non-negative wherever canTakeAt holds, so truncation is their floor.
    const int x0 = static_cast<int>(x);
    const int y0 = static_cast<int>(y);
    const float fx = x - static_cast<float>(x0);
    const float fy = y - static_cast<float>(y0);
    // Catmull-Rom weights of the taps at -1, 0, 1 and 2 from the corner.
    const auto weights = [](float t, float w[4]) {
        const float t2 = t * t;
        const float t3 = t2 * t;
        w[0] = 0.5f * (-t3 + 2.0f * t2 - t);
        w[1] = 0.5f * (3.0f * t3 - 5.0f * t2 + 2.0f);
        w[2] = 0.5f * (-3.0f * t3 + 4.0f * t2 + t);
        w[3] = 0.5f * (t3 - t2);
    };
    float wx[4];
    float wy[4];
    weights(fx, wx);
    weights(fy, wy);
    int columns[4];
    for (int i = 0; i < 4; ++i) columns[i] = std::min(std::max(x0 - 1 + i, 0), m_gradient.cols - 1);
    glm::vec2 result(0.0f);
    for (int j = 0; j < 4; ++j) {
        const cv::Vec2f* row = m_gradient[std::min(std::max(y0 - 1 + j, 0), m_gradient.rows - 1)];
        glm::vec2 across(0.0f);
        for (int i = 0; i < 4; ++i) {
            across.x += wx[i] * row[columns[i]][0];
            across.y += wx[i] * row[columns[i]][1];
        }
        result += wy[j] * across;
    }
    return result;
}

glm::vec2 Gradient::nearestOrNoneAt(const glm::vec2& point) const {
    const glm::vec2 q = point - glm::vec2(0.5f);
    if (m_interpolation != NEAREST) return {0.0f, 0.0f};
    const cv::Vec2f& g = m_gradient(static_cast<int>(std::round(q.y)), static_cast<int>(std::round(q.x)));
    return {g[0], g[1]};
}

}  // namespace edges::detail
