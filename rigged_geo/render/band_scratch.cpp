#include "rigged_geo/render/band_scratch.h"

#include <algorithm>
#include <cfloat>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace cn::render::detail {

void clearCells(std::size_t* ids, float* depth, std::size_t width, int minX, int minY, int maxX, int maxY) {
    if (minX >= maxX) {
        return;
    }
    const std::size_t count = std::size_t(maxX - minX);
    for (int y = minY; y < maxY; ++y) {
        const std::size_t begin = std::size_t(y) * width + std::size_t(minX);
        std::fill_n(ids + begin, count, rg::NO_FACE);
        std::fill_n(depth + begin, count, FLT_MAX);
    }
}

ScratchStock::ScratchStock() : m_stock(std::make_unique<BandScratch>()) {}
ScratchStock::~ScratchStock() = default;
ScratchStock::ScratchStock(const ScratchStock&) : ScratchStock() {}
// Rows drawn at another width would be cleared in the wrong places: the assigned renderer starts afresh too.
ScratchStock& ScratchStock::operator=(const ScratchStock&) {
    m_stock = std::make_unique<BandScratch>();
    return *this;
}

}  // namespace cn::render::detail
