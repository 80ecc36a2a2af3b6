#pragma once

#include <cmath>
#include <utility>

#include <glm/vec2.hpp>
#include <opencv2/core/mat.hpp>

namespace edges::detail {

// Image gradient of a grey float image, sampled at sub-pixel points. Image positions are pixels with
// pixel centres at half-integers: pixel (row r, column c) covers [c, c + 1) x [r, r + 1) and is sampled
// exactly at (c + 0.5, r + 0.5). Copies share the (never modified) gradient image, so copying is cheap
// and any number of threads may sample one gradient at once.
class Gradient {
public:
    // BICUBIC is Catmull-Rom over the 4 x 4 pixels around the point (edge pixels repeated at the
    // border). A bilinear sample of a peaked response is largest exactly at a pixel centre, so an edge
    // scored by bilinear samples is drawn towards the nearest row or column of pixel centres, up to
    // half a pixel; the cubic sample's peak stays where the edge is.
    enum InterpolationMethod : int { NEAREST = 0, BILINEAR = 1, BICUBIC = 2 };
    enum DerivationMethod : int { SOBEL = 0, SCHARR = 1 };

    Gradient() = default;

    // With normalize, magnitudes are mapped linearly from [0.99 x the 10th percentile, the 99.5th
    // percentile] onto [0, 1] and clipped there, directions kept; a flat image stays as derived. Both
    // derivative filters are scaled so that a ramp rising one unit per pixel has derivative 1. An empty
    // image gives an empty gradient; pixels whose derivatives are not finite (NaN or infinite pixels
    // nearby) carry no gradient.
    Gradient(const cv::Mat_<float>& image, bool normalize, InterpolationMethod interpolation,
             DerivationMethod derivation);

    // What normalisation does above the 99.5th percentile: CLIP makes every stronger gradient unit
    // length; KEEP continues the same linear map past 1, so that the strongest edges keep their peak
    // instead of a flat top as wide as the edge is blurred, where a sample has no preferred place.
    enum StrongEnd : int { CLIP = 0, KEEP = 1 };
    Gradient(const cv::Mat_<float>& image, bool normalize, InterpolationMethod interpolation,
             DerivationMethod derivation, StrongEnd strongEnd);

    bool isEmpty() const { return m_gradient.empty(); }
    // 1 for a normalised gradient, else the largest gradient length (0 when empty).
    float maxMagnitude() const { return m_maxMagnitude; }
    InterpolationMethod interpolation() const { return m_interpolation; }

    // True when all four pixels of a bilinear sample at the point exist; false for NaN points.
    bool canTakeAt(const glm::vec2& point) const {
        const float qx = point.x - 0.5f;
        const float qy = point.y - 0.5f;
        return qx >= 0.0f && qy >= 0.0f && qx < static_cast<float>(m_gradient.cols - 1) &&
               qy < static_cast<float>(m_gradient.rows - 1);
    }

    // (d/dx, d/dy) at the point; no bounds check, ask canTakeAt first. Inline: the edge integrals
    // take it for every sample.
    glm::vec2 at(const glm::vec2& point) const {
        if (m_interpolation == BILINEAR) return bilinearAt(point.x - 0.5f, point.y - 0.5f);
        if (m_interpolation == BICUBIC) return bicubicAt(point.x - 0.5f, point.y - 0.5f);
        return nearestOrNoneAt(point);
    }

    // The same by bilinear interpolation whatever the gradient's own method: what at() gives for a
    // bilinear gradient, without the method's test, for loops that test it once.
    glm::vec2 bilinearAt(const glm::vec2& point) const { return bilinearAt(point.x - 0.5f, point.y - 0.5f); }

    // Two channels per pixel: the derivative along columns, then along rows.
    const cv::Mat_<cv::Vec2f>& image() const { return m_gradient; }

private:
    // x and y are non-negative wherever canTakeAt holds, so truncation is their floor; std::floor
    // would be a library call per sample on the baseline instruction set.
    glm::vec2 bilinearAt(float x, float y) const {
        const int x0 = static_cast<int>(x);
        const int y0 = static_cast<int>(y);
        const float fx = x - static_cast<float>(x0);
        const float fy = y - static_cast<float>(y0);
        const cv::Vec2f* row0 = m_gradient[y0] + x0;
        const cv::Vec2f* row1 = m_gradient[y0 + 1] + x0;
        glm::vec2 result;
        for (int c = 0; c < 2; ++c) {
            const float top = (1.0f - fx) * row0[0][c] + fx * row0[1][c];
            const float bottom = (1.0f - fx) * row1[0][c] + fx * row1[1][c];
            result[c] = (1.0f - fy) * top + fy * bottom;
        }
        return result;
    }
    glm::vec2 nearestOrNoneAt(const glm::vec2& point) const;
    glm::vec2 bicubicAt(float x, float y) const;

    InterpolationMethod m_interpolation = NEAREST;
    cv::Mat_<cv::Vec2f> m_gradient;
    float m_maxMagnitude = 0.0f;
};

// (low, high) of the magnitudes: 0.99 x the 10th percentile (product in float) and the 99.5th
// percentile, exactly as a sort would rank them. Requires at least one value.
std::pair<double, double> calcCorrectedMinMaxMagnitude(const cv::Mat_<float>& magnitude);

}  // namespace edges::detail
