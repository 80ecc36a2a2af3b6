#pragma once

#include <algorithm>
#include <cstddef>

#include <emmintrin.h>
#include <glm/vec3.hpp>

#include "rigged_geo/render/ids_renderer.h"
#include "rigged_geo/render/lanes.h"

// Span drawing: the cells of a triangle's rows, found row by row and drawn with the depth test.
namespace cn::render::detail {

// Spans of up to four consecutive rows of one triangle: columns first..last, and the depth along the span
// as leftZ + slope * (column - leftX), or rightZ alone when the span has a single column. The slope is
// divided out once per span rather than once per column as (rightZ - leftZ) * (column - leftX) /
// (rightX - leftX): one division per row instead of one per cell, and columns in groups of four. The
// two forms differ by a few units in the last place, which decides only between faces whose depths
// already agree to that rounding.
struct RowSpans {
    alignas(16) int first[4];
    alignas(16) int last[4];
    alignas(16) float leftX[4];
    alignas(16) float leftZ[4];
    alignas(16) float rightZ[4];
    alignas(16) float slope[4];
};

// Rows rowBegin..rowEnd - 1 of the triangle of sorted corners c0, c1, c2 (sampling coordinates) into depth and
// ids, rows of width cells from row firstRow on, eight rows and each span eight cells at a time, without ties
// and without a rectangle to widen. Only where the processor has AVX2.
void rasteriseRowsWide(const glm::vec3& c0, const glm::vec3& c1, const glm::vec3& c2, int rowBegin, int rowEnd,
                       int width, float* depth, std::size_t* ids, int firstRow, std::size_t face);
// One span of a span record, as drawSpan draws it without ties, eight cells at a time. Only where the
// processor has AVX2.
void drawSpanOneWide(float* depth, std::size_t* ids, std::size_t offset, int jBegin, int jLast, float leftX,
                     float leftZ, float slope, std::size_t face);

namespace {

// Rows row .. row + 3 of the sorted triangle c0, c1, c2. Every lane repeats the scalar arithmetic of one
// row operation for operation (IEEE single precision, no contraction), so the spans are the same bits.
inline void computeSpans(const glm::vec3& c0, const glm::vec3& c1, const glm::vec3& c2, int row, float colLimit,
                         RowSpans& out) {
    const __m128 i =
        _mm_sub_ps(_mm_cvtepi32_ps(_mm_add_epi32(_mm_set1_epi32(row), _mm_setr_epi32(0, 1, 2, 3))), _mm_set1_ps(c0.y));
    const float firstHeight = c1.y - c0.y;
    const __m128 second = _mm_or_ps(_mm_cmpgt_ps(i, _mm_set1_ps(firstHeight)),
                                    firstHeight == 0.0f ? _mm_castsi128_ps(_mm_set1_epi32(-1)) : _mm_setzero_ps());
    const __m128 segmentHeight = select(second, _mm_set1_ps(c2.y - c1.y), _mm_set1_ps(firstHeight));
    const __m128 alpha = _mm_div_ps(i, _mm_set1_ps(c2.y - c0.y));
    const __m128 beta = _mm_div_ps(_mm_sub_ps(i, _mm_and_ps(second, _mm_set1_ps(firstHeight))), segmentHeight);
    __m128 ax = _mm_add_ps(_mm_set1_ps(c0.x), _mm_mul_ps(_mm_set1_ps(c2.x - c0.x), alpha));
    __m128 az = _mm_add_ps(_mm_set1_ps(c0.z), _mm_mul_ps(_mm_set1_ps(c2.z - c0.z), alpha));
    const __m128 baseX = select(second, _mm_set1_ps(c1.x), _mm_set1_ps(c0.x));
    const __m128 baseZ = select(second, _mm_set1_ps(c1.z), _mm_set1_ps(c0.z));
    const __m128 dx = select(second, _mm_set1_ps(c2.x - c1.x), _mm_set1_ps(c1.x - c0.x));
    const __m128 dz = select(second, _mm_set1_ps(c2.z - c1.z), _mm_set1_ps(c1.z - c0.z));
    __m128 bx = _mm_add_ps(baseX, _mm_mul_ps(dx, beta));
    __m128 bz = _mm_add_ps(baseZ, _mm_mul_ps(dz, beta));
    const __m128 swap = _mm_cmpgt_ps(ax, bx);
    const __m128 lx = select(swap, bx, ax), lz = select(swap, bz, az);
    const __m128 rx = select(swap, ax, bx), rz = select(swap, az, bz);
    // Limited to just outside the raster so that the integer conversions hold; the columns kept are the same.
    const __m128 lo = _mm_set1_ps(-1.0f), hi = _mm_set1_ps(colLimit);
    const __m128 cl = _mm_max_ps(_mm_min_ps(lx, hi), lo), cr = _mm_max_ps(_mm_min_ps(rx, hi), lo);
    const __m128i tl = _mm_cvttps_epi32(cl), tr = _mm_cvttps_epi32(cr);
    // ceil: one up where truncation went down; floor: one down where it went up.
    const __m128i first = _mm_sub_epi32(tl, _mm_castps_si128(_mm_cmplt_ps(_mm_cvtepi32_ps(tl), cl)));
    const __m128i last = _mm_add_epi32(tr, _mm_castps_si128(_mm_cmpgt_ps(_mm_cvtepi32_ps(tr), cr)));
    _mm_store_si128(reinterpret_cast<__m128i*>(out.first), first);
    _mm_store_si128(reinterpret_cast<__m128i*>(out.last), last);
    _mm_store_ps(out.leftX, lx);
    _mm_store_ps(out.leftZ, lz);
    _mm_store_ps(out.rightZ, rz);
    _mm_store_ps(out.slope, _mm_div_ps(_mm_sub_ps(rz, lz), _mm_sub_ps(rx, lx)));
}

// Whether a cell at depth z goes to face: the nearer face takes it, and with TIES a face of a lower index
// takes it at an equal depth.
template <bool TIES>
inline bool takes(float z, std::size_t face, float stored, std::size_t storedFace) {
    return z < stored || (TIES && z == stored && face < storedFace);
}

// Depth test of columns jBegin..jLast of one row (offset into the buffers), depth z(j) = leftZ + slope *
// (j - leftX). Groups of four may read and rewrite unchanged cells past jLast, but never past the row's
// width: the next row may belong to a band that another thread draws.
template <bool TIES>
inline void drawSpan(float* depth, std::size_t* ids, std::size_t offset, int width, int jBegin, int jLast, float leftX,
                     float leftZ, float slope, std::size_t face) {
    int j = jBegin;
    const std::size_t size = offset + std::size_t(width);
    const __m128 vLeftX = _mm_set1_ps(leftX), vLeftZ = _mm_set1_ps(leftZ), vSlope = _mm_set1_ps(slope);
    const __m128i vFace = _mm_set1_epi64x(static_cast<long long>(face));
    const __m128i vEnd = _mm_set1_epi32(jLast + 1);
    const __m128i lanes = _mm_setr_epi32(0, 1, 2, 3);
    for (; j <= jLast && offset + std::size_t(j) + 4 <= size; j += 4) {
        const __m128i col = _mm_add_epi32(_mm_set1_epi32(j), lanes);
        const __m128 z = _mm_add_ps(vLeftZ, _mm_mul_ps(vSlope, _mm_sub_ps(_mm_cvtepi32_ps(col), vLeftX)));
        float* d = depth + offset + std::size_t(j);
        const __m128 stored = _mm_loadu_ps(d);
        const __m128 inSpan = _mm_castsi128_ps(_mm_cmplt_epi32(col, vEnd));
        if constexpr (TIES) {
            // A tie, rare, is decided cell by cell with the lanes' own depths.
            if (_mm_movemask_ps(_mm_and_ps(_mm_cmpeq_ps(z, stored), inSpan)) != 0) {
                alignas(16) float zs[4];
                _mm_store_ps(zs, z);
                for (int k = 0; k < 4 && j + k <= jLast; ++k) {
                    const std::size_t at = offset + std::size_t(j + k);
                    if (takes<true>(zs[k], face, depth[at], ids[at])) {
                        depth[at] = zs[k];
                        ids[at] = face;
                    }
                }
                continue;
            }
        }
        const __m128 nearer = _mm_and_ps(_mm_cmplt_ps(z, stored), inSpan);
        const int bits = _mm_movemask_ps(nearer);
        if (bits == 0) continue;
        __m128i* id = reinterpret_cast<__m128i*>(ids + offset + std::size_t(j));
        if (bits == 0xF) {
            // The common case inside a span: all four cells are taken, so the old ids need not be read.
            _mm_storeu_ps(d, z);
            _mm_storeu_si128(id, vFace);
            _mm_storeu_si128(id + 1, vFace);
            continue;
        }
        _mm_storeu_ps(d, select(nearer, z, stored));
        const __m128i m = _mm_castps_si128(nearer);
        const __m128i m01 = _mm_unpacklo_epi32(m, m), m23 = _mm_unpackhi_epi32(m, m);
        const __m128i id01 = _mm_loadu_si128(id), id23 = _mm_loadu_si128(id + 1);
        _mm_storeu_si128(id, _mm_or_si128(_mm_and_si128(m01, vFace), _mm_andnot_si128(m01, id01)));
        _mm_storeu_si128(id + 1, _mm_or_si128(_mm_and_si128(m23, vFace), _mm_andnot_si128(m23, id23)));
    }
    for (; j <= jLast; ++j) {
        const float z = leftZ + slope * (float(j) - leftX);
        const std::size_t at = offset + std::size_t(j);
        if (takes<TIES>(z, face, depth[at], ids[at])) {
            depth[at] = z;
            ids[at] = face;
        }
    }
}

// Draws rows row..row + rows - 1 of a group of spans, each span of more than one cell by drawSpan, into
// depth and ids, which start at row firstRow; with written, widens it by the cells of each row.
template <bool TIES, typename DrawSpan>
__attribute__((always_inline)) inline void drawSpanRows(const RowSpans& spans, int row, int rows, int width,
                                                        float* depth, std::size_t* ids, int firstRow, std::size_t face,
                                                        IdsRenderer::Rect* written, const DrawSpan& drawSpan) {
    for (int k = 0; k < rows; ++k) {
        const int first = spans.first[k], last = spans.last[k];
        const int jBegin = std::max(first, 0), jLast = std::min(last, width - 1);
        if (jBegin > jLast) {
            continue;
        }
        const std::size_t offset = std::size_t(row + k - firstRow) * std::size_t(width);
        if (first == last) {
            // A single column takes the depth of the span's right end.
            if (takes<TIES>(spans.rightZ[k], face, depth[offset + std::size_t(jBegin)],
                            ids[offset + std::size_t(jBegin)])) {
                depth[offset + std::size_t(jBegin)] = spans.rightZ[k];
                ids[offset + std::size_t(jBegin)] = face;
            }
        } else {
            drawSpan(depth, ids, offset, width, jBegin, jLast, spans.leftX[k], spans.leftZ[k], spans.slope[k], face);
        }
        if (written) {
            written->widen(IdsRenderer::Rect{jBegin, row + k, jLast + 1, row + k + 1});
        }
    }
}

// The span drawer of drawSpanRows in plain vectors; the wide one is built for AVX2 alone.
template <bool TIES>
struct NarrowSpans {
    void operator()(float* depth, std::size_t* ids, std::size_t offset, int width, int jBegin, int jLast, float leftX,
                    float leftZ, float slope, std::size_t face) const {
        drawSpan<TIES>(depth, ids, offset, width, jBegin, jLast, leftX, leftZ, slope, face);
    }
};

// Draws rows [rowBegin, rowEnd) of the triangle of sorted corners c0, c1, c2 into depth and ids, rows of width
// cells from row firstRow on. With TIES, a cell whose depth equals the new one goes to the lower face index,
// whatever was drawn first. With written, widens it by the cells of each row.
template <bool TIES>
void rasteriseRows(const glm::vec3& c0, const glm::vec3& c1, const glm::vec3& c2, std::size_t face, int width,
                   int rowBegin, int rowEnd, float* depth, std::size_t* ids, int firstRow, IdsRenderer::Rect* written) {
    const float colLimit = float(width) + 1.0f;
    RowSpans spans;
    for (int row = rowBegin; row < rowEnd; row += 4) {
        computeSpans(c0, c1, c2, row, colLimit, spans);
        drawSpanRows<TIES>(spans, row, std::min(4, rowEnd - row), width, depth, ids, firstRow, face, written,
                           NarrowSpans<TIES>());
    }
}

}  // namespace
}  // namespace cn::render::detail
