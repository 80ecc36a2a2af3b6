#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include <immintrin.h>

#include "rigged_geo/render/point_projection.h"
#include "rigged_geo/render/wide_lanes.h"

// Built for AVX2, and only the functions defined below: the renderer reaches them only where the processor
// has it. What the headers above define keeps the plain instruction set, since plain code may be handed
// this unit's copy of a function they share.
#pragma GCC push_options
#pragma GCC target("avx2")

namespace cn::render::detail {
namespace {

// Eight points, one coordinate to a register.
struct EightPoints {
    __m256 x, y, z;
};

// Points at..at + 7 of an array of vec3, 24 consecutive floats.
[[gnu::always_inline]] inline EightPoints loadEight(const glm::vec3* at) {
    const float* f = &at->x;
    __m256 split[3];
    splitTriples(_mm256_loadu_ps(f), _mm256_loadu_ps(f + 8), _mm256_loadu_ps(f + 16), split);
    return {split[0], split[1], split[2]};
}

[[gnu::always_inline]] inline void storeEight(glm::vec3* at, const EightPoints& p) {
    float* f = &at->x;
    // Floats 0-7 are x0 y0 z0 x1 y1 z1 x2 y2, 8-15 z2 x3 y3 z3 x4 y4 z4 x5, 16-23 y5 z5 x6 y6 z6 x7 y7 z7.
    const __m256i lanesA = _mm256_setr_epi32(0, 0, 0, 1, 1, 1, 2, 2),
                  lanesB = _mm256_setr_epi32(2, 3, 3, 3, 4, 4, 4, 5),
                  lanesC = _mm256_setr_epi32(5, 5, 6, 6, 6, 7, 7, 7);
    const __m256 ax = _mm256_permutevar8x32_ps(p.x, lanesA), ay = _mm256_permutevar8x32_ps(p.y, lanesA),
                 az = _mm256_permutevar8x32_ps(p.z, lanesA);
    const __m256 bx = _mm256_permutevar8x32_ps(p.x, lanesB), by = _mm256_permutevar8x32_ps(p.y, lanesB),
                 bz = _mm256_permutevar8x32_ps(p.z, lanesB);
    const __m256 cx = _mm256_permutevar8x32_ps(p.x, lanesC), cy = _mm256_permutevar8x32_ps(p.y, lanesC),
                 cz = _mm256_permutevar8x32_ps(p.z, lanesC);
    _mm256_storeu_ps(f, _mm256_blend_ps(_mm256_blend_ps(ax, ay, 0x92), az, 0x24));
    _mm256_storeu_ps(f + 8, _mm256_blend_ps(_mm256_blend_ps(bz, bx, 0x92), by, 0x24));
    _mm256_storeu_ps(f + 16, _mm256_blend_ps(_mm256_blend_ps(cy, cz, 0x92), cx, 0x24));
}

// glm's matrix product with w = 1 for eight points, coordinate k of each, as FourMatrix does it.
struct EightMatrix {
    [[gnu::always_inline]] inline explicit EightMatrix(const glm::mat4& m) {
        for (int c = 0; c < 4; ++c) {
            for (int k = 0; k < 4; ++k) e[c][k] = _mm256_set1_ps(m[c][k]);
        }
    }
    [[gnu::always_inline]] inline __m256 operator()(const EightPoints& p, int k) const {
        return _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(e[0][k], p.x), _mm256_mul_ps(e[1][k], p.y)),
                             _mm256_add_ps(_mm256_mul_ps(e[2][k], p.z), e[3][k]));
    }
    __m256 e[4][4];
};

// A projector's map of eight points, as the four-point loops of preparePointsMat and preparePointsAxis
// make it.
template <typename Projector>
struct EightProjection;

template <>
struct EightProjection<MatProjector> {
    [[gnu::always_inline]] inline explicit EightProjection(const MatProjector& projector)
        : matrix(projector.projection) {}
    [[gnu::always_inline]] inline EightPoints operator()(const EightPoints& p) const {
        const __m256 w = matrix(p, 3);
        return {_mm256_div_ps(matrix(p, 0), w), _mm256_div_ps(matrix(p, 1), w), _mm256_div_ps(matrix(p, 2), w)};
    }
    EightMatrix matrix;
};

template <>
struct EightProjection<AxisProjector> {
    [[gnu::always_inline]] inline explicit EightProjection(const AxisProjector& projector) {
        for (int k = 0; k < 3; ++k) {
            origin[k] = _mm256_set1_ps(projector.origin[k]);
            scale[k] = _mm256_set1_ps(projector.scale[k]);
            extent[k] = _mm256_set1_ps(projector.extent[k]);
            offset[k] = _mm256_set1_ps(projector.offset[k]);
        }
    }
    [[gnu::always_inline]] inline __m256 axis(__m256 v, int k) const {
        return _mm256_add_ps(_mm256_div_ps(_mm256_mul_ps(scale[k], _mm256_sub_ps(v, origin[k])), extent[k]), offset[k]);
    }
    [[gnu::always_inline]] inline EightPoints operator()(const EightPoints& p) const {
        return {axis(p.x, 0), axis(p.y, 1), axis(p.z, 2)};
    }
    __m256 origin[3], scale[3], extent[3], offset[3];
};

// For each mask of eight lanes, eight bytes: 1 where the lane is set.
struct ByteTable {
    std::uint64_t bytes[256];
};
constexpr ByteTable makeByteTable() {
    ByteTable table{};
    for (int mask = 0; mask < 256; ++mask) {
        for (int lane = 0; lane < 8; ++lane) {
            if ((mask >> lane) & 1) table.bytes[mask] |= std::uint64_t(1) << (8 * lane);
        }
    }
    return table;
}
constexpr ByteTable BYTE_TABLE = makeByteTable();

// The four-point loop of preparePointsInLanes, eight points at a time, operation for operation: points from
// begin on as long as eight are left, into the arrays of camera points, projections and marks, and the
// projections of the ready ones into bounds (whose minX, minY, maxX and maxY it widens).
template <typename Projector>
[[gnu::always_inline]] inline std::size_t prepareEight(const std::vector<glm::vec3>& points, std::size_t begin,
                                                       std::size_t end, const glm::mat4& modelView, bool affine,
                                                       bool identity, const ClippingBox& zBox,
                                                       const ClippingBox& imageBox, const Projector& projector,
                                                       glm::vec3* camPoints, glm::vec3* projected, std::uint8_t* inSlab,
                                                       std::uint8_t* readyMarks, Bounds& ready) {
    if (begin + 8 > end) {
        return begin;
    }
    const EightMatrix transform(modelView);
    const EightProjection<Projector> project(projector);
    const __m256 minX = _mm256_set1_ps(zBox.minX), maxX = _mm256_set1_ps(zBox.maxX), minY = _mm256_set1_ps(zBox.minY),
                 maxY = _mm256_set1_ps(zBox.maxY), minZ = _mm256_set1_ps(zBox.minZ), maxZ = _mm256_set1_ps(zBox.maxZ);
    const __m256 imMinX = _mm256_set1_ps(imageBox.minX), imMaxX = _mm256_set1_ps(imageBox.maxX),
                 imMinY = _mm256_set1_ps(imageBox.minY), imMaxY = _mm256_set1_ps(imageBox.maxY),
                 imMinZ = _mm256_set1_ps(imageBox.minZ), imMaxZ = _mm256_set1_ps(imageBox.maxZ);
    const __m256 above = _mm256_set1_ps(std::numeric_limits<float>::infinity()),
                 below = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
    __m256 lowX = above, lowY = above, highX = below, highY = below;
    for (; begin + 8 <= end; begin += 8) {
        EightPoints p = loadEight(&points[begin]);
        if (!identity) {
            const EightPoints q{transform(p, 0), transform(p, 1), transform(p, 2)};
            if (affine) {
                p = q;
            } else {
                const __m256 w = transform(p, 3);
                p = {_mm256_div_ps(q.x, w), _mm256_div_ps(q.y, w), _mm256_div_ps(q.z, w)};
            }
        }
        storeEight(camPoints + begin, p);
        // Outside when below the minimum or above the maximum, as the outcodes test.
        const __m256 outsideSlab = _mm256_or_ps(
            _mm256_or_ps(_mm256_or_ps(_mm256_cmp_ps(p.x, minX, _CMP_LT_OQ), _mm256_cmp_ps(p.x, maxX, _CMP_GT_OQ)),
                         _mm256_or_ps(_mm256_cmp_ps(p.y, minY, _CMP_LT_OQ), _mm256_cmp_ps(p.y, maxY, _CMP_GT_OQ))),
            _mm256_or_ps(_mm256_cmp_ps(p.z, minZ, _CMP_LT_OQ), _mm256_cmp_ps(p.z, maxZ, _CMP_GT_OQ)));
        const EightPoints r = project(p);
        storeEight(projected + begin, r);
        // The image box is closed and finite, so a NaN or infinite coordinate fails it.
        const __m256 outsideImage = _mm256_or_ps(
            _mm256_or_ps(_mm256_or_ps(_mm256_cmp_ps(r.x, imMinX, _CMP_LT_OQ), _mm256_cmp_ps(r.x, imMaxX, _CMP_GT_OQ)),
                         _mm256_or_ps(_mm256_cmp_ps(r.y, imMinY, _CMP_LT_OQ), _mm256_cmp_ps(r.y, imMaxY, _CMP_GT_OQ))),
            _mm256_or_ps(
                _mm256_or_ps(_mm256_cmp_ps(r.z, imMinZ, _CMP_LT_OQ), _mm256_cmp_ps(r.z, imMaxZ, _CMP_GT_OQ)),
                _mm256_or_ps(_mm256_or_ps(_mm256_cmp_ps(r.x, r.x, _CMP_UNORD_Q), _mm256_cmp_ps(r.y, r.y, _CMP_UNORD_Q)),
                             _mm256_cmp_ps(r.z, r.z, _CMP_UNORD_Q))));
        const int slabBits = _mm256_movemask_ps(outsideSlab) ^ 0xFF;
        const int readyBits = slabBits & (_mm256_movemask_ps(outsideImage) ^ 0xFF);
        std::memcpy(inSlab + begin, &BYTE_TABLE.bytes[slabBits], 8);
        std::memcpy(readyMarks + begin, &BYTE_TABLE.bytes[readyBits], 8);
        const __m256 isReady =
            _mm256_andnot_ps(_mm256_or_ps(outsideSlab, outsideImage), _mm256_castsi256_ps(_mm256_set1_epi32(-1)));
        lowX = _mm256_min_ps(lowX, _mm256_blendv_ps(above, r.x, isReady));
        lowY = _mm256_min_ps(lowY, _mm256_blendv_ps(above, r.y, isReady));
        highX = _mm256_max_ps(highX, _mm256_blendv_ps(below, r.x, isReady));
        highY = _mm256_max_ps(highY, _mm256_blendv_ps(below, r.y, isReady));
    }
    alignas(32) float lanes[4][8];
    const __m256 registers[4] = {lowX, lowY, highX, highY};
    for (int k = 0; k < 4; ++k) {
        _mm256_store_ps(lanes[k], registers[k]);
    }
    widenByLanes(ready, lanes);
    return begin;
}
}  // namespace

std::size_t preparePointsWide(const ProjectorRef& projector, const std::vector<glm::vec3>& points, std::size_t begin,
                              std::size_t end, const glm::mat4& modelView, bool affine, bool identity,
                              const ClippingBox& zBox, const ClippingBox& imageBox, glm::vec3* camPoints,
                              glm::vec3* projected, std::uint8_t* inSlab, std::uint8_t* ready, Bounds& readyBounds) {
    if (projector.kind == ProjectorRef::Kind::MAT) {
        return prepareEight(points, begin, end, modelView, affine, identity, zBox, imageBox,
                            *static_cast<const MatProjector*>(projector.projector), camPoints, projected, inSlab, ready,
                            readyBounds);
    }
    return prepareEight(points, begin, end, modelView, affine, identity, zBox, imageBox,
                        *static_cast<const AxisProjector*>(projector.projector), camPoints, projected, inSlab, ready,
                        readyBounds);
}

}  // namespace cn::render::detail

#pragma GCC pop_options
