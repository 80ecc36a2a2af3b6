#pragma once

#include <emmintrin.h>

// Scalar and four-lane helpers that the renderer's steps share. Internal linkage: a unit built for wider
// vectors makes copies of its own, which never stand in for these.
namespace cn::render::detail {
namespace {

inline __m128 select(__m128 mask, __m128 a, __m128 b) { return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b)); }

// floor and ceil of a finite x with |x| < 2^23, without a library call.
inline int floorInt(float x) {
    const int i = static_cast<int>(x);
    return static_cast<float>(i) > x ? i - 1 : i;
}

inline int ceilInt(float x) {
    const int i = static_cast<int>(x);
    return static_cast<float>(i) < x ? i + 1 : i;
}

}  // namespace
}  // namespace cn::render::detail
