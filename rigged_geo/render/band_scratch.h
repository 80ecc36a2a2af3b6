#pragma once

#include <cfloat>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "rigged_geo/render/ids_renderer.h"

// The band scratch: rows of their own in which bands drawn apart from the raster are drawn, for the band reader
// alone, and kept from render to render.
namespace cn::render::detail {

// Cells of columns [minX, maxX) and rows [minY, maxY) of rows width cells long back to no face at no depth.
void clearCells(std::size_t* ids, float* depth, std::size_t width, int minX, int minY, int maxX, int maxY);

// Rows of a band drawn apart are leased one set per band being drawn, so that bands drawn side by side
// never share rows; they come back cleared but for the cells drawn, which the next lease clears.
struct BandScratch {
    struct Rows {
        std::vector<float> depth;
        std::vector<std::size_t> ids;
        IdsRenderer::Rect drawn;  // band-relative rows; the other cells are cleared

        void clear(std::size_t width) {
            clearCells(ids.data(), depth.data(), width, drawn.minX, drawn.minY, drawn.maxX, drawn.maxY);
            drawn = IdsRenderer::Rect();
        }
    };

    // Rows for cells cells, taken from the stock and given back when the lease ends, however it ends.
    class Lease {
    public:
        Lease(BandScratch& stock, std::size_t cells) : m_stock(stock) {
            {
                std::lock_guard<std::mutex> lock(stock.mutex);
                if (!stock.free.empty()) {
                    m_rows = std::move(stock.free.back());
                    stock.free.pop_back();
                }
            }
            if (!m_rows) {
                m_rows = std::make_unique<Rows>();
            }
            if (m_rows->ids.size() < cells) {
                m_rows->ids.resize(cells, rg::NO_FACE);
                m_rows->depth.resize(cells, FLT_MAX);
            }
        }
        ~Lease() {
            std::lock_guard<std::mutex> lock(m_stock.mutex);
            m_stock.free.push_back(std::move(m_rows));
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;

        Rows* operator->() const { return m_rows.get(); }

    private:
        BandScratch& m_stock;
        std::unique_ptr<Rows> m_rows;
    };

    std::mutex mutex;
    std::vector<std::unique_ptr<Rows>> free;
};

// Holds the renderer's stock of band scratch; a copy starts with none of its own, since scratch rows keep
// nothing a render needs.
class ScratchStock {
public:
    ScratchStock();
    ~ScratchStock();
    ScratchStock(const ScratchStock&);
    ScratchStock& operator=(const ScratchStock&);

    BandScratch& operator*() const { return *m_stock; }

private:
    std::unique_ptr<BandScratch> m_stock;
};

}  // namespace cn::render::detail
