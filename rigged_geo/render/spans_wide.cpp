#include <algorithm>
#include <cstddef>

#include <immintrin.h>

#include "rigged_geo/render/spans.h"
#include "rigged_geo/render/wide_lanes.h"

// Built for AVX2, and only the functions defined below: the renderer reaches them only where the processor
// has it. What the headers above define keeps the plain instruction set, since plain code may be handed
// this unit's copy of a function they share.
#pragma GCC push_options
#pragma GCC target("avx2")

namespace cn::render::detail {
namespace {

// Depths of columns j..j + 7 of a span, as drawSpan computes them.
[[gnu::always_inline]] inline __m256 spanDepths8(int j, __m256i lanes, __m256 leftX, __m256 leftZ, __m256 slope) {
    const __m256 col = _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(j), lanes));
    return _mm256_add_ps(leftZ, _mm256_mul_ps(slope, _mm256_sub_ps(col, leftX)));
}

// drawSpan without ties, eight cells at a time. The last group of a span is read and written through its
// lanes' mask, so that it never touches a cell past the span: one past the row may be another band's.
inline void drawSpanWide(float* depth, std::size_t* ids, std::size_t offset, int jBegin, int jLast, float leftX,
                         float leftZ, float slope, std::size_t face) {
    const __m256 vLeftX = _mm256_set1_ps(leftX), vLeftZ = _mm256_set1_ps(leftZ), vSlope = _mm256_set1_ps(slope);
    const __m256i vFace = _mm256_set1_epi64x(static_cast<long long>(face));
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    float* const d = depth + offset;
    std::size_t* const id = ids + offset;
    int j = jBegin;
    for (; j + 7 <= jLast; j += 8) {
        const __m256 z = spanDepths8(j, lanes, vLeftX, vLeftZ, vSlope);
        const __m256 stored = _mm256_loadu_ps(d + j);
        const __m256 nearer = _mm256_cmp_ps(z, stored, _CMP_LT_OQ);
        const int bits = _mm256_movemask_ps(nearer);
        if (bits == 0) continue;
        __m256i* const at = reinterpret_cast<__m256i*>(id + j);
        if (bits == 0xFF) {
            // The common case inside a span: all eight cells are taken, so the old ids need not be read.
            _mm256_storeu_ps(d + j, z);
            _mm256_storeu_si256(at, vFace);
            _mm256_storeu_si256(at + 1, vFace);
            continue;
        }
        const __m256i m = _mm256_castps_si256(nearer);
        _mm256_maskstore_ps(d + j, m, z);
        _mm256_maskstore_epi64(reinterpret_cast<long long*>(at), _mm256_cvtepi32_epi64(_mm256_castsi256_si128(m)),
                               vFace);
        _mm256_maskstore_epi64(reinterpret_cast<long long*>(at + 1),
                               _mm256_cvtepi32_epi64(_mm256_extracti128_si256(m, 1)), vFace);
    }
    if (j > jLast) {
        return;
    }
    const __m256i inSpan = _mm256_cmpgt_epi32(_mm256_set1_epi32(jLast - j + 1), lanes);
    const __m256 z = spanDepths8(j, lanes, vLeftX, vLeftZ, vSlope);
    const __m256 stored = _mm256_maskload_ps(d + j, inSpan);
    const __m256i m = _mm256_and_si256(_mm256_castps_si256(_mm256_cmp_ps(z, stored, _CMP_LT_OQ)), inSpan);
    _mm256_maskstore_ps(d + j, m, z);
    long long* const at = reinterpret_cast<long long*>(id + j);
    _mm256_maskstore_epi64(at, _mm256_cvtepi32_epi64(_mm256_castsi256_si128(m)), vFace);
    _mm256_maskstore_epi64(at + 4, _mm256_cvtepi32_epi64(_mm256_extracti128_si256(m, 1)), vFace);
}

// The span drawer of drawSpanRows eight cells at a time, inlined so that a whole group of rows is drawn by one
// call.
struct WideSpans {
    void operator()(float* depth, std::size_t* ids, std::size_t offset, int, int jBegin, int jLast, float leftX,
                    float leftZ, float slope, std::size_t face) const {
        drawSpanWide(depth, ids, offset, jBegin, jLast, leftX, leftZ, slope, face);
    }
};

}  // namespace

// rasteriseRows without ties and without a rectangle to widen, eight rows and each span eight cells at a time.
void rasteriseRowsWide(const glm::vec3& c0, const glm::vec3& c1, const glm::vec3& c2, int rowBegin, int rowEnd,
                       int width, float* depth, std::size_t* ids, int firstRow, std::size_t face) {
    const float colLimit = float(width) + 1.0f;
    RowSpans spans[2];
    for (int row = rowBegin; row < rowEnd; row += 8) {
        computeSpans8(c0, c1, c2, row, colLimit, spans);
        drawSpanRows<false>(spans[0], row, std::min(4, rowEnd - row), width, depth, ids, firstRow, face, nullptr,
                            WideSpans());
        if (rowEnd - row > 4) {
            drawSpanRows<false>(spans[1], row + 4, std::min(4, rowEnd - row - 4), width, depth, ids, firstRow, face,
                                nullptr, WideSpans());
        }
    }
}

void drawSpanOneWide(float* depth, std::size_t* ids, std::size_t offset, int jBegin, int jLast, float leftX,
                     float leftZ, float slope, std::size_t face) {
    drawSpanWide(depth, ids, offset, jBegin, jLast, leftX, leftZ, slope, face);
}

}  // namespace cn::render::detail

#pragma GCC pop_options
