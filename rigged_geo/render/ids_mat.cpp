#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "rigged_geo/render/ids_renderer.h"

namespace cn::render {

IdsRenderer::IdsMat::IdsMat(std::size_t height, std::size_t width)
    : data(height * width, rg::NO_FACE), m_height(height), m_width(width) {}

void IdsRenderer::IdsMat::set(std::size_t minX, std::size_t minY, std::size_t maxX, std::size_t maxY,
                              std::size_t value) {
    maxX = std::min(maxX, m_width);
    maxY = std::min(maxY, m_height);
    if (minX >= maxX) {
        return;
    }
    for (std::size_t y = minY; y < maxY; ++y) {
        std::fill(data.begin() + static_cast<std::ptrdiff_t>(y * m_width + minX),
                  data.begin() + static_cast<std::ptrdiff_t>(y * m_width + maxX), value);
    }
}

std::size_t IdsRenderer::IdsMat::findFaceId(const glm::vec2& p) const {
    const float x = std::floor(p.x), y = std::floor(p.y);
    // Comparisons in float first: NaN and huge values never reach the integer conversion.
    if (!(x >= 0.0f && y >= 0.0f && x < float(m_width) && y < float(m_height))) {
        return rg::NO_FACE;
    }
    const std::size_t col = static_cast<std::size_t>(x), row = static_cast<std::size_t>(y);
    if (col >= m_width || row >= m_height) {
        return rg::NO_FACE;
    }
    return data[row * m_width + col];
}

rg::FaceIdSet IdsRenderer::IdsMat::faceIdSet(std::size_t minX, std::size_t minY, std::size_t maxX,
                                             std::size_t maxY) const {
    maxX = std::min(maxX, m_width);
    maxY = std::min(maxY, m_height);
    if (minX >= maxX || minY >= maxY) {
        return {};
    }
    // One pass, with a flag per index grown to the largest index met: the indices of a rendered geometry
    // stay below its face count. Cells written by hand may hold anything, so an index far beyond the
    // raster's size is kept aside instead of costing a huge flag array.
    const std::size_t flagLimit = 4 * data.size() + 1024;
    std::vector<std::uint8_t> flags;
    std::uint8_t* flagged = nullptr;  // local copies: the flag stores could alias the vector's own fields
    std::size_t flagCount = 0;
    std::vector<std::size_t> beyond;
    for (std::size_t y = minY; y < maxY; ++y) {
        const std::size_t* row = data.data() + y * m_width;
        for (std::size_t x = minX; x < maxX; ++x) {
            const std::size_t id = row[x];
            if (id < flagCount) {
                flagged[id] = 1;
            } else if (id == rg::NO_FACE) {
                continue;
            } else if (id < flagLimit) {
                flags.resize(std::min(flagLimit, std::max(id + 1, 2 * flagCount)), 0);
                flagged = flags.data();
                flagCount = flags.size();
                flagged[id] = 1;
            } else {
                beyond.push_back(id);
            }
        }
    }
    std::vector<std::size_t> ids;
    for (std::size_t id = 0; id < flagCount; ++id) {
        if (flagged[id]) {
            ids.push_back(id);
        }
    }
    // Every index set aside is above every flag.
    std::sort(beyond.begin(), beyond.end());
    ids.insert(ids.end(), beyond.begin(), std::unique(beyond.begin(), beyond.end()));
    return rg::FaceIdSet(ids.begin(), ids.end());
}

}  // namespace cn::render
