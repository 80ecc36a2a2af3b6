#pragma once

#include <cstddef>

#include <immintrin.h>
#include <glm/vec3.hpp>

#include "rigged_geo/render/spans.h"

// Eight-lane helpers of the units built for AVX2, and only those, built for AVX2 themselves: every function here
// has internal linkage, so that none of them can stand in for code of the plain path.
#pragma GCC push_options
#pragma GCC target("avx2")

namespace cn::render::detail {
namespace {

// select's eight lanes, in its three operations: in the span arithmetic they measured faster than a blend.
[[gnu::always_inline]] inline __m256 select8(__m256 mask, __m256 a, __m256 b) {
    return _mm256_or_ps(_mm256_and_ps(mask, a), _mm256_andnot_ps(mask, b));
}

[[gnu::always_inline]] inline __m256i asInt(__m256 v) { return _mm256_castps_si256(v); }

// ceilInt and floorInt lane by lane, for finite values below 2^31 in magnitude: a truncation towards zero,
// one up or one down where it went the other way.
[[gnu::always_inline]] inline __m256i ceil8(__m256 x) {
    const __m256i i = _mm256_cvttps_epi32(x);
    return _mm256_sub_epi32(i, asInt(_mm256_cmp_ps(_mm256_cvtepi32_ps(i), x, _CMP_LT_OQ)));
}

[[gnu::always_inline]] inline __m256i floor8(__m256 x) {
    const __m256i i = _mm256_cvttps_epi32(x);
    return _mm256_add_epi32(i, asInt(_mm256_cmp_ps(_mm256_cvtepi32_ps(i), x, _CMP_GT_OQ)));
}

// Stores the four lanes of v from lane 4 h on at out.
[[gnu::always_inline]] inline void storeHalf(float* out, __m256 v, int h) {
    _mm_store_ps(out, h == 0 ? _mm256_castps256_ps128(v) : _mm256_extractf128_ps(v, 1));
}

// Sorted corners of eight triangles, a lane each, or of one triangle in every lane, with the heights and
// differences that spans8 takes of them.
struct SpanCorners8 {
    SpanCorners8(__m256 x0, __m256 y0, __m256 z0, __m256 x1, __m256 y1, __m256 z1, __m256 x2, __m256 y2, __m256 z2)
        : x0(x0),
          y0(y0),
          z0(z0),
          x1(x1),
          z1(z1),
          firstHeight(_mm256_sub_ps(y1, y0)),
          height(_mm256_sub_ps(y2, y0)),
          secondHeight(_mm256_sub_ps(y2, y1)),
          flatTop(_mm256_cmp_ps(firstHeight, _mm256_setzero_ps(), _CMP_EQ_OQ)),
          dx02(_mm256_sub_ps(x2, x0)),
          dz02(_mm256_sub_ps(z2, z0)),
          dx12(_mm256_sub_ps(x2, x1)),
          dz12(_mm256_sub_ps(z2, z1)),
          dx01(_mm256_sub_ps(x1, x0)),
          dz01(_mm256_sub_ps(z1, z0)) {}

    __m256 x0, y0, z0, x1, z1;
    __m256 firstHeight, height, secondHeight, flatTop;
    __m256 dx02, dz02, dx12, dz12, dx01, dz01;
};

// The span of one row a lane, as computeSpans finds it operation for operation, clamped to colLimit.
struct Spans8 {
    __m256i first, last;
    __m256 leftX, leftZ, rightZ, slope;
};

// The spans of the rows in the lanes of row (whole numbers).
[[gnu::always_inline]] inline Spans8 spans8(const SpanCorners8& c, __m256 row, __m256 colLimit) {
    const __m256 i = _mm256_sub_ps(row, c.y0);
    const __m256 second = _mm256_or_ps(_mm256_cmp_ps(i, c.firstHeight, _CMP_GT_OQ), c.flatTop);
    const __m256 segmentHeight = select8(second, c.secondHeight, c.firstHeight);
    const __m256 alpha = _mm256_div_ps(i, c.height);
    const __m256 beta = _mm256_div_ps(_mm256_sub_ps(i, _mm256_and_ps(second, c.firstHeight)), segmentHeight);
    const __m256 ax = _mm256_add_ps(c.x0, _mm256_mul_ps(c.dx02, alpha));
    const __m256 az = _mm256_add_ps(c.z0, _mm256_mul_ps(c.dz02, alpha));
    const __m256 bx = _mm256_add_ps(select8(second, c.x1, c.x0), _mm256_mul_ps(select8(second, c.dx12, c.dx01), beta));
    const __m256 bz = _mm256_add_ps(select8(second, c.z1, c.z0), _mm256_mul_ps(select8(second, c.dz12, c.dz01), beta));
    const __m256 swap = _mm256_cmp_ps(ax, bx, _CMP_GT_OQ);
    const __m256 lx = select8(swap, bx, ax), lz = select8(swap, bz, az);
    const __m256 rx = select8(swap, ax, bx), rz = select8(swap, az, bz);
    // Limited to just outside the raster so that the integer conversions hold; the columns kept are the same.
    const __m256 minusOne = _mm256_set1_ps(-1.0f);
    const __m256 cl = _mm256_max_ps(_mm256_min_ps(lx, colLimit), minusOne);
    const __m256 cr = _mm256_max_ps(_mm256_min_ps(rx, colLimit), minusOne);
    Spans8 out;
    out.first = ceil8(cl);
    out.last = floor8(cr);
    out.leftX = lx;
    out.leftZ = lz;
    out.rightZ = rz;
    out.slope = _mm256_div_ps(_mm256_sub_ps(rz, lz), _mm256_sub_ps(rx, lx));
    return out;
}

// computeSpans for rows row .. row + 7, into out[0] and out[1].
[[gnu::always_inline]] inline void computeSpans8(const glm::vec3& c0, const glm::vec3& c1, const glm::vec3& c2, int row,
                                                 float colLimit, RowSpans* out) {
    const SpanCorners8 corners(_mm256_set1_ps(c0.x), _mm256_set1_ps(c0.y), _mm256_set1_ps(c0.z), _mm256_set1_ps(c1.x),
                               _mm256_set1_ps(c1.y), _mm256_set1_ps(c1.z), _mm256_set1_ps(c2.x), _mm256_set1_ps(c2.y),
                               _mm256_set1_ps(c2.z));
    const __m256 rows =
        _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(row), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
    const Spans8 spans = spans8(corners, rows, _mm256_set1_ps(colLimit));
    for (int h = 0; h < 2; ++h) {
        storeHalf(reinterpret_cast<float*>(out[h].first), _mm256_castsi256_ps(spans.first), h);
        storeHalf(reinterpret_cast<float*>(out[h].last), _mm256_castsi256_ps(spans.last), h);
        storeHalf(out[h].leftX, spans.leftX, h);
        storeHalf(out[h].leftZ, spans.leftZ, h);
        storeHalf(out[h].rightZ, spans.rightZ, h);
        storeHalf(out[h].slope, spans.slope, h);
    }
}

// Rows of an 8x8 matrix of floats into its columns.
[[gnu::always_inline]] inline void transpose8(__m256 (&r)[8]) {
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
    r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
    r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
    r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
    r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
    r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
    r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
    r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
    r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// The 24 values of a, b and c one after the other as eight triples: value k of triple i into lane i of
// out[k]. For each k the three hold those values in disjoint lanes, so two blends and a permutation gather
// them; the values are moved, never read as numbers.
[[gnu::always_inline]] inline void splitTriples(__m256 a, __m256 b, __m256 c, __m256 (&out)[3]) {
    out[0] = _mm256_permutevar8x32_ps(_mm256_blend_ps(_mm256_blend_ps(a, b, 0x92), c, 0x24),
                                      _mm256_setr_epi32(0, 3, 6, 1, 4, 7, 2, 5));
    out[1] = _mm256_permutevar8x32_ps(_mm256_blend_ps(_mm256_blend_ps(a, b, 0x24), c, 0x49),
                                      _mm256_setr_epi32(1, 4, 7, 2, 5, 0, 3, 6));
    out[2] = _mm256_permutevar8x32_ps(_mm256_blend_ps(_mm256_blend_ps(a, b, 0x49), c, 0x92),
                                      _mm256_setr_epi32(2, 5, 0, 3, 6, 1, 4, 7));
}

}  // namespace
}  // namespace cn::render::detail

#pragma GCC pop_options
