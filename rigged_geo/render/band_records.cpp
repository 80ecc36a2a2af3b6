#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "rigged_geo/render/band_records.h"
#include "rigged_geo/render/band_scratch.h"
#include "rigged_geo/render/ids_renderer_impl.h"
#include "rigged_geo/render/spans.h"
#include "rigged_geo/render/triangle_setup.h"
#include "utils/threading.h"

namespace cn::render {

namespace detail {

void Stream::grow(std::size_t words) { m_words.resize(std::max(2 * m_words.size(), m_size + words + 1024)); }

template <bool TIES>
void drawBandRecords(const Run* runs, std::size_t runCount, std::size_t b, const BandLayout& layout, bool wide,
                     int bandBegin, int bandEnd, float* bandDepth, std::size_t* bandIds) {
    const std::size_t width = std::size_t(layout.width);
    for (std::size_t k = 0; k < runCount; ++k) {
        const Stream& stream = runs[k].bands[b];
        for (const std::uint32_t* at = stream.begin(); at < stream.end();) {
            // The records are read once, in sequence, and mostly written by other workers: asking for
            // them well ahead hides the fetch. A prefetch past the stream's end does no harm.
            __builtin_prefetch(reinterpret_cast<const char*>(at) + 1024);
            RecordHead head;
            std::memcpy(&head, at, sizeof head);
            at += HEAD_WORDS;
            if (head.rows & CELLS_FLAG) {
                const std::size_t face = std::size_t(head.face);
                const int n = head.rows & ~CELLS_FLAG;
                for (int i = 0; i < n; ++i, at += CELL_WORDS) {
                    CellEntry cell;
                    std::memcpy(&cell, at, sizeof cell);
                    if (takes<TIES>(cell.z, face, bandDepth[cell.at], bandIds[cell.at])) {
                        bandDepth[cell.at] = cell.z;
                        bandIds[cell.at] = face;
                    }
                }
                continue;
            }
            if (head.rows == 0) {
                CornersBody body;
                std::memcpy(&body, at, sizeof body);
                at += CORNER_WORDS;
                const float* c = body.c;
                const PreparedTriangle t{glm::vec3(c[0], c[1], c[2]), glm::vec3(c[3], c[4], c[5]),
                                         glm::vec3(c[6], c[7], c[8]), std::size_t(head.face)};
                const RowRange rows = rowRange(t, layout.height);
                const int rowBegin = std::max(rows.begin, bandBegin), rowEnd = std::min(rows.end, bandEnd);
                if (!TIES && wide) {
                    rasteriseRowsWide(t.c0, t.c1, t.c2, rowBegin, rowEnd, layout.width, bandDepth, bandIds, bandBegin,
                                      t.face);
                    continue;
                }
                rasteriseRows<TIES>(t.c0, t.c1, t.c2, t.face, layout.width, rowBegin, rowEnd, bandDepth, bandIds,
                                    bandBegin, nullptr);
                continue;
            }
            const std::size_t face = std::size_t(head.face);
            for (int r = 0; r < head.rows; ++r, at += ROW_WORDS) {
                SpanRow span;
                std::memcpy(&span, at, sizeof span);
                const std::size_t offset = std::size_t(head.row + r) * width;
                if (span.jBegin > span.jLast) {
                    continue;
                }
                if (span.jBegin == span.jLast) {
                    const std::size_t cell = offset + std::size_t(span.jBegin);
                    if (takes<TIES>(span.a, face, bandDepth[cell], bandIds[cell])) {
                        bandDepth[cell] = span.a;
                        bandIds[cell] = face;
                    }
                } else {
                    if (!TIES && wide) {
                        drawSpanOneWide(bandDepth, bandIds, offset, span.jBegin, span.jLast, span.a, span.b, span.c,
                                        face);
                        continue;
                    }
                    drawSpan<TIES>(bandDepth, bandIds, offset, layout.width, span.jBegin, span.jLast, span.a, span.b,
                                   span.c, face);
                }
            }
        }
    }
}

template void drawBandRecords<false>(const Run*, std::size_t, std::size_t, const BandLayout&, bool, int, int, float*,
                                     std::size_t*);
template void drawBandRecords<true>(const Run*, std::size_t, std::size_t, const BandLayout&, bool, int, int, float*,
                                    std::size_t*);

}  // namespace detail

void IdsRenderer::Impl::chooseBands(bool parallel) {
    m_bandRows = m_cacheBandRows;
    if (parallel) {
        // Bands are what the drawing shares out, and a mesh rarely covers the raster evenly: a few bands
        // per worker keep every worker busy until the end.
        const int wanted = 4 * int(cn::threading::CONCURRENCY_LEVEL);
        m_bandRows = std::clamp((m_height + wanted - 1) / wanted, 4, m_cacheBandRows);
    }
    m_bandCount = std::size_t((m_height + m_bandRows - 1) / m_bandRows);
    // Cell records hold a cell's offset within its band in 32 bits.
    m_cellRecords = std::uint64_t(m_bandRows) * std::uint64_t(std::max(m_width, 1)) <= UINT32_MAX;
}

void IdsRenderer::Impl::clearRuns() {
    for (std::size_t k = 0; k < m_runsUsed; ++k) {
        for (detail::Stream& band : m_runs[k].bands) {
            band.clear();
        }
    }
    m_runsUsed = 0;
}

detail::Run& IdsRenderer::Impl::nextRun() {
    if (m_runsUsed == m_runs.size()) {
        m_runs.emplace_back();
    }
    detail::Run& run = m_runs[m_runsUsed++];
    run.bands.resize(m_bandCount);
    for (detail::Stream& band : run.bands) {
        band.clear();
    }
    run.bounds = detail::Bounds();
    return run;
}

void IdsRenderer::Impl::drawBands(const Rect& previous, Pass pass) {
    // Every triangle that reaches a band is drawn there in face order; a cell lies in exactly one band, so
    // it sees the same sequence of depth tests as in a single pass, and bands may be drawn side by side.
    // The previous render's cells are cleared band by band just before.
    std::size_t words = 0;
    for (std::size_t k = 0; k < m_runsUsed; ++k) {
        for (const detail::Stream& band : m_runs[k].bands) {
            words += band.size();
        }
    }
    const bool parallel =
        m_parallel && m_bandCount > 1 && (words >= 65536 || std::size_t(m_width) * std::size_t(m_height) >= 262144);
    const bool apart = drawsApart();
    const std::size_t width = std::size_t(m_width);
    const detail::BandLayout bands = layout();
    threading::forEachItem(m_bandCount, parallel, [&](std::size_t b) {
        const int bandBegin = int(b) * m_bandRows, bandEnd = std::min(bandBegin + m_bandRows, m_height);
        clearRows(previous, bandBegin, bandEnd);
        const int first = std::max(bandBegin, m_touched.minY), end = std::min(bandEnd, m_touched.maxY);
        const bool read = !m_touched.empty() && first < end;
        // The rows the reader sees, of a band's ids from its first row on.
        const auto rowsOf = [&](const std::size_t* bandIds) {
            return BandRows{
                bandIds + std::size_t(first - bandBegin) * width, width, first, end, m_touched.minX, m_touched.maxX};
        };
        if (apart) {
            detail::BandScratch::Lease scratch(*m_scratch, std::size_t(m_bandRows) * width);
            // Every drawn cell lies in the touched rectangle: clearing that part of the band's rows before the
            // next band is drawn there keeps the rest cleared.
            scratch->clear(width);
            if (read) {
                scratch->drawn = Rect{m_touched.minX, first - bandBegin, m_touched.maxX, end - bandBegin};
            }
            detail::drawBandRecords<false>(m_runs.data(), m_runsUsed, b, bands, m_wideSetUp, bandBegin, bandEnd,
                                           scratch->depth.data(), scratch->ids.data());
            if (read) {
                m_bandReader(rowsOf(scratch->ids.data()));
            }
            return;
        }
        float* const depth = m_depth.data() + std::size_t(bandBegin) * width;
        std::size_t* const ids = m_ids.data.data() + std::size_t(bandBegin) * width;
        if (pass == Pass::REST) {
            detail::drawBandRecords<true>(m_runs.data(), m_runsUsed, b, bands, m_wideSetUp, bandBegin, bandEnd, depth,
                                          ids);
        } else {
            detail::drawBandRecords<false>(m_runs.data(), m_runsUsed, b, bands, m_wideSetUp, bandBegin, bandEnd, depth,
                                           ids);
        }
        if (!read) {
            return;
        }
        if (pass == Pass::FIRST) {
            keepTileDepths(int(b), first, end);
        } else if (m_bandReader) {
            m_bandReader(rowsOf(ids));
        }
    });
    clearRuns();
}

}  // namespace cn::render
