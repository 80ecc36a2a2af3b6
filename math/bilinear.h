#pragma once

#include <cmath>

#include <glm/glm.hpp>
#include <opencv2/core/mat.hpp>

namespace math {

// Bilinear sample of a float image at a position in pixels (x along columns, y along rows, pixel centres at
// whole numbers). Reads the four neighbours without bounds checks: the caller keeps 0 <= floor(x),
// 0 <= floor(y), floor(x) + 1 < cols and floor(y) + 1 < rows.
template <typename R, typename P>
R makeBilinearInterpolationImpl(const cv::Mat_<P>& image, const glm::vec2& position) {
    const float x0f = std::floor(position.x);
    const float y0f = std::floor(position.y);
    const float fx = position.x - x0f;
    const float fy = position.y - y0f;
    const int x0 = static_cast<int>(x0f);
    const int y0 = static_cast<int>(y0f);
    const P* row0 = image[y0];
    const P* row1 = image[y0 + 1];
    R result;
    for (int c = 0; c < R::length(); ++c) {
        const float top = (1.0f - fx) * row0[x0][c] + fx * row0[x0 + 1][c];
        const float bottom = (1.0f - fx) * row1[x0][c] + fx * row1[x0 + 1][c];
        result[c] = (1.0f - fy) * top + fy * bottom;
    }
    return result;
}

}  // namespace math
