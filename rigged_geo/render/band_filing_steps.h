#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <emmintrin.h>
#include <glm/vec3.hpp>

#include "rigged_geo/render/band_records.h"
#include "rigged_geo/render/lanes.h"
#include "rigged_geo/render/spans.h"
#include "rigged_geo/render/triangle_setup.h"

// The steps of filing a triangle's records, shared by the plain filing and the one built for AVX2. Internal
// linkage: each unit makes its own copies, so that the AVX2 ones never stand in for the plain ones.
namespace cn::render::detail {
namespace {

// Writes the cell entries of a row, counted over the groups of four rows of spans, from column begin[row] on,
// at offsets rowStart plus the column, in whole groups of four (room for CELLS_PER_ROW), and returns the
// words of the cells[row] the row holds.
__attribute__((always_inline)) inline std::size_t writeCells(std::uint32_t* at, std::uint32_t rowStart, int row,
                                                             const int* begin, const int* cells,
                                                             const RowSpans* groups) {
    const RowSpans& spans = groups[row / 4];
    const int k = row % 4;
    const __m128 leftZ = _mm_set1_ps(spans.leftZ[k]), slope = _mm_set1_ps(spans.slope[k]),
                 leftX = _mm_set1_ps(spans.leftX[k]);
    const __m128 single = _mm_castsi128_ps(_mm_set1_epi32(-int(spans.first[k] == spans.last[k])));
    const __m128 rightZ = _mm_set1_ps(spans.rightZ[k]);
    __m128i cols = _mm_add_epi32(_mm_set1_epi32(begin[row]), _mm_setr_epi32(0, 1, 2, 3));
    const __m128i rowOffset = _mm_set1_epi32(int(rowStart));
    // Groups of four cells; a row of at most four cells, the common case, writes one.
    for (int group = 0; group < CELLS_PER_ROW / 4; ++group) {
        const __m128 interpolated = _mm_add_ps(leftZ, _mm_mul_ps(slope, _mm_sub_ps(_mm_cvtepi32_ps(cols), leftX)));
        const __m128 z = select(single, rightZ, interpolated);
        const __m128i offsets = _mm_add_epi32(rowOffset, cols);
        std::uint32_t* const out = at + 8 * group;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi32(offsets, _mm_castps_si128(z)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), _mm_unpackhi_epi32(offsets, _mm_castps_si128(z)));
        if (cells[row] <= 4 * (group + 1)) {
            break;
        }
        cols = _mm_add_epi32(cols, _mm_set1_epi32(4));
    }
    return std::size_t(cells[row]) * CELL_WORDS;
}

// The spans of the rows of a triangle that has 1 to CELL_ROWS of them, four rows to a group: exactly as
// rasteriseRows finds them, since each row's arithmetic depends on nothing but its row.
__attribute__((always_inline)) inline void cellRowSpans(const glm::vec3& c0, const glm::vec3& c1, const glm::vec3& c2,
                                                        int rowBegin, int rowEnd, float colLimit, RowSpans* spans) {
    const int count = rowEnd - rowBegin;
    if (count > 0 && count <= CELL_ROWS) {
        // The first group on its own: most triangles of a dense mesh have no more.
        computeSpans(c0, c1, c2, rowBegin, colLimit, spans[0]);
        for (int g = 1; 4 * g < count; ++g) {
            computeSpans(c0, c1, c2, rowBegin + 4 * g, colLimit, spans[g]);
        }
    }
}

// The spans binSpans takes of a triangle's rows rowBegin..rowEnd, four rows at a time; the wide form, eight
// at a time, is built for AVX2 alone.
struct NarrowRowSpans {
    void operator()(const glm::vec3& c0, const glm::vec3& c1, const glm::vec3& c2, int rowBegin, int rowEnd,
                    float colLimit, RowSpans* spans) const {
        cellRowSpans(c0, c1, c2, rowBegin, rowEnd, colLimit, spans);
    }
};

// A triangle as its sorted corners, drawn row by row, under every band of rows it reaches.
inline void fileCorners(Run& run, const BandLayout& layout, const PreparedTriangle& t, const RowRange& rows) {
    const RecordHead head{std::uint32_t(t.face), 0, 0};
    const CornersBody body{{t.c0.x, t.c0.y, t.c0.z, t.c1.x, t.c1.y, t.c1.z, t.c2.x, t.c2.y, t.c2.z}};
    for (int b = rows.begin / layout.bandRows; b <= (rows.end - 1) / layout.bandRows; ++b) {
        std::uint32_t* at = run.bands[std::size_t(b)].append(HEAD_WORDS + CORNER_WORDS);
        std::memcpy(at, &head, sizeof head);
        std::memcpy(at + HEAD_WORDS, &body, sizeof body);
    }
}

// Files the cells of a triangle of count rows from rowBegin on, whose spans are given four rows to a group,
// unless a row has too many cells for a cell record: then files nothing and returns false.
__attribute__((always_inline)) inline bool fileCells(Run& run, const BandLayout& layout, std::size_t face, int rowBegin,
                                                     int count, const RowSpans* spans) {
    // Cells of each row, clamped to the raster; none where the span holds no cell centre.
    alignas(16) int begin[CELL_ROWS];
    alignas(16) int cells[CELL_ROWS];
    const auto group = [&](int g) {
        const RowSpans& rows = spans[g];
        const __m128i first = _mm_load_si128(reinterpret_cast<const __m128i*>(rows.first));
        const __m128i last = _mm_load_si128(reinterpret_cast<const __m128i*>(rows.last));
        const __m128i zero = _mm_setzero_si128(), lastCol = _mm_set1_epi32(layout.width - 1);
        const __m128i jBegin = _mm_and_si128(_mm_cmpgt_epi32(first, zero), first);
        const __m128i past = _mm_cmpgt_epi32(last, lastCol);
        const __m128i jLast = _mm_or_si128(_mm_and_si128(past, lastCol), _mm_andnot_si128(past, last));
        const __m128i rowUsed = _mm_cmplt_epi32(_mm_setr_epi32(0, 1, 2, 3), _mm_set1_epi32(count - 4 * g));
        __m128i n = _mm_add_epi32(_mm_sub_epi32(jLast, jBegin), _mm_set1_epi32(1));
        n = _mm_and_si128(n, _mm_and_si128(_mm_cmpgt_epi32(n, zero), rowUsed));
        _mm_store_si128(reinterpret_cast<__m128i*>(begin + 4 * g), jBegin);
        _mm_store_si128(reinterpret_cast<__m128i*>(cells + 4 * g), n);
        return _mm_movemask_epi8(_mm_cmpgt_epi32(n, _mm_set1_epi32(CELLS_PER_ROW))) == 0;
    };
    const int groups = (count + 3) / 4;
    if (!group(0)) {
        return false;
    }
    for (int g = 1; g < groups; ++g) {
        if (!group(g)) {
            return false;
        }
    }
    // Keeps the record whose entries end at at, unless it has none.
    const auto close = [face](Stream& stream, std::uint32_t* head, const std::uint32_t* at) {
        const std::size_t words = std::size_t(at - head);
        if (words > HEAD_WORDS) {
            const RecordHead h{std::uint32_t(face), 0, std::uint16_t(CELLS_FLAG | ((words - HEAD_WORDS) / CELL_WORDS))};
            std::memcpy(head, &h, sizeof h);
            stream.commit(words);
        }
    };
    // Every cell with the depth drawSpan would give it, one record per band reached: a triangle of a few
    // cells then costs one depth test per cell when drawn, and its record is smaller than its spans. Each
    // row writes whole groups of four entries into reserved room and keeps as many as it has cells, so that the
    // rows' varying lengths cost no branches.
    int band = rowBegin / layout.bandRows;
    const int bandFirst = band * layout.bandRows;
    if (rowBegin + count <= bandFirst + layout.bandRows) {
        // Every row in one band, the common case: each group of four rows written whole, the unused rows
        // with no cells.
        Stream& stream = run.bands[std::size_t(band)];
        std::uint32_t* const head = stream.reserve(HEAD_WORDS + std::size_t(4 * groups) * CELLS_PER_ROW * CELL_WORDS);
        std::uint32_t* at = head + HEAD_WORDS;
        for (int k = 0; k < 4; ++k) {
            at += writeCells(at, std::uint32_t(rowBegin + k - bandFirst) * std::uint32_t(layout.width), k, begin, cells,
                             spans);
        }
        for (int k = 4; k < 4 * groups; ++k) {
            at += writeCells(at, std::uint32_t(rowBegin + k - bandFirst) * std::uint32_t(layout.width), k, begin, cells,
                             spans);
        }
        close(stream, head, at);
        return true;
    }
    for (int k = 0; k < count;) {
        const int first = band * layout.bandRows, stop = std::min(count, first + layout.bandRows - rowBegin);
        Stream& stream = run.bands[std::size_t(band)];
        std::uint32_t* const head = stream.reserve(HEAD_WORDS + std::size_t(stop - k) * CELLS_PER_ROW * CELL_WORDS);
        std::uint32_t* at = head + HEAD_WORDS;
        for (; k < stop; ++k) {
            at += writeCells(at, std::uint32_t(rowBegin + k - first) * std::uint32_t(layout.width), k, begin, cells,
                             spans);
        }
        close(stream, head, at);
        ++band;
    }
    return true;
}

// Files a triangle with its rows and, when it has few enough of them to be filed as its cells, their spans, four
// rows to a group: as its cells, its spans or its corners.
__attribute__((always_inline)) inline void binSpans(Run& run, const BandLayout& layout, const PreparedTriangle& t,
                                                    const RowRange& rows, const RowSpans* spans) {
    const int count = rows.end - rows.begin;
    if (count <= 0) {
        return;
    }
    if (count > CELL_ROWS) {
        fileCorners(run, layout, t, rows);
        return;
    }
    // The spans are exactly as rasteriseRows finds them: each row's arithmetic depends on nothing but its row.
    if (layout.cellRecords && fileCells(run, layout, t.face, rows.begin, count, spans)) {
        return;
    }
    if (count > SPAN_ROWS) {
        fileCorners(run, layout, t, rows);
        return;
    }
    const RowSpans& rowSpans = spans[0];
    SpanRow kept[SPAN_ROWS];
    int low = SPAN_ROWS, high = -1;
    for (int k = 0; k < count; ++k) {
        const int first = rowSpans.first[k], last = rowSpans.last[k];
        SpanRow& r = kept[k];
        r.jBegin = std::max(first, 0);
        r.jLast = std::min(last, layout.width - 1);
        if (r.jBegin > r.jLast) {
            r.a = r.b = r.c = 0.0f;  // drawn as nothing
            continue;
        }
        low = std::min(low, k);
        high = k;
        if (r.jBegin == r.jLast) {
            // A single-column span takes its right end's depth; a longer one cut to one cell by the raster's
            // edge keeps its interpolated depth, with drawSpan's very arithmetic.
            r.a = first == last ? rowSpans.rightZ[k]
                                : rowSpans.leftZ[k] + rowSpans.slope[k] * (float(r.jBegin) - rowSpans.leftX[k]);
            r.b = 0.0f;
            r.c = 0.0f;
        } else {
            r.a = rowSpans.leftX[k];
            r.b = rowSpans.leftZ[k];
            r.c = rowSpans.slope[k];
        }
    }
    // Rows low..high, split where they cross into the next band; a row between them without cells is kept
    // and draws nothing.
    for (int k = low; k <= high;) {
        const int row = rows.begin + k, band = row / layout.bandRows;
        const int n = std::min(high + 1 - k, (band + 1) * layout.bandRows - row);
        std::uint32_t* at = run.bands[std::size_t(band)].append(HEAD_WORDS + std::size_t(n) * ROW_WORDS);
        const RecordHead head{std::uint32_t(t.face), std::uint16_t(row - band * layout.bandRows), std::uint16_t(n)};
        std::memcpy(at, &head, sizeof head);
        at += HEAD_WORDS;
        for (int r = 0; r < n; ++r, at += ROW_WORDS) {
            std::memcpy(at, &kept[k + r], sizeof(SpanRow));
        }
        k += n;
    }
}

// Files count triangles, at most SET_UP_BATCH, in face order under every band of rows each reaches, with
// rowSpansOf finding the spans; a triangle whose rows hold no cell centre is dropped.
template <typename RowSpansOf>
__attribute__((always_inline)) inline void binBatchWith(Run& run, const BandLayout& layout,
                                                        const PreparedTriangle* triangles, std::size_t count,
                                                        const RowSpansOf& rowSpansOf) {
    // The spans of the whole batch first: each triangle's spans are a long chain of dependent divisions
    // and conversions, and with nothing but independent chains in the loop the processor overlaps them,
    // where filing one triangle between two would hold it up.
    RowRange rows[SET_UP_BATCH];
    RowSpans spans[SET_UP_BATCH][CELL_ROWS / 4];
    const float colLimit = float(layout.width) + 1.0f;
    for (std::size_t i = 0; i < count; ++i) {
        const PreparedTriangle& t = triangles[i];
        rows[i] = rowRange(t, layout.height);
        rowSpansOf(t.c0, t.c1, t.c2, rows[i].begin, rows[i].end, colLimit, spans[i]);
    }
    for (std::size_t i = 0; i < count; ++i) {
        binSpans(run, layout, triangles[i], rows[i], spans[i]);
    }
}

}  // namespace
}  // namespace cn::render::detail
