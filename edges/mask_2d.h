#pragma once

#include <cmath>
#include <cstdint>

#include <glm/vec2.hpp>
#include <opencv2/core/mat.hpp>

namespace edges::detail {

// An 8-bit mask over a frame's pixels, shared not copied: non-zero pixels are left out of every edge
// integral; an empty mask leaves nothing out.
using Mask2D = cv::Mat_<std::uint8_t>;

// Whether the pixel at (column round(p.x), row round(p.y)), rounding half away from zero, lies in the
// mask and is non-zero. The mask is looked up at the point itself, not at the half-pixel-shifted
// position the gradient samples.
inline bool isMasked(const Mask2D& mask, const glm::vec2& p) {
    if (mask.empty()) return false;
    const float column = std::round(p.x);
    const float row = std::round(p.y);
    if (!(column >= 0.0f && row >= 0.0f && column < static_cast<float>(mask.cols) &&
          row < static_cast<float>(mask.rows))) {
        return false;
    }
    return mask(static_cast<int>(row), static_cast<int>(column)) != 0;
}

}  // namespace edges::detail
