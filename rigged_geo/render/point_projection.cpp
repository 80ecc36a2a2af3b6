/*
 * Projects a mesh's points into camera space and then through the projector. For each point it
 * stores the camera point, the projection, one byte for inside the near/far slab and one for
 * ready, and it keeps the x/y bounds of the ready projections. preparePoints splits the points
 * into pieces, and each piece writes only its own index range and its own entry of m_pieceBounds;
 * the pieces' bounds are joined at the end. Within a piece the AVX2 routine takes eight points at
 * a time when it is set up, preparePointsFour takes four at a time, and preparePointsInLanes takes
 * the rest one at a time, each starting where the previous one stopped. MatProjector and
 * AxisProjector run these loops, and any other projector kind takes the whole piece through its
 * own preparePiece.
 */
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include <emmintrin.h>

#include "rigged_geo/render/ids_renderer_impl.h"
#include "rigged_geo/render/lanes.h"
#include "rigged_geo/render/point_projection.h"
#include "utils/threading.h"

namespace cn::render {

namespace {

// glm's matrix product, (m0 x + m1 y) + (m2 z + m3 w), lane by lane.
struct LaneMatrix {
    // Column k of m goes into register c[k], with lane j holding m[k][j], since glm's mat4 indexes
    // by column first.
    explicit LaneMatrix(const glm::mat4& m) {
        for (int k = 0; k < 4; ++k) c[k] = _mm_setr_ps(m[k][0], m[k][1], m[k][2], m[k][3]);
    }
    __m128 operator()(__m128 v) const {
        // Broadcasts lane 0, 1, 2 and 3 of v to all four lanes, so each column is scaled by one
        // coordinate and the two-level sum gives the matrix times v.
        const __m128 x = _mm_shuffle_ps(v, v, 0x00), y = _mm_shuffle_ps(v, v, 0x55);
        const __m128 z = _mm_shuffle_ps(v, v, 0xAA), w = _mm_shuffle_ps(v, v, 0xFF);
        return _mm_add_ps(_mm_add_ps(_mm_mul_ps(c[0], x), _mm_mul_ps(c[1], y)),
                          _mm_add_ps(_mm_mul_ps(c[2], z), _mm_mul_ps(c[3], w)));
    }
    __m128 c[4];
};

// Lanes x, y, z of v and 1 in the fourth.
inline __m128 withOne(__m128 v) {
    // The inner shuffle makes z z 1 1 from v and the 1 of _mm_set_ss; the outer takes lanes 0 and
    // 1 of v and lanes 0 and 2 of that, giving x y z 1. For v = (2, 3, 4, 9) the result is (2, 3,
    // 4, 1).
    return _mm_shuffle_ps(v, _mm_shuffle_ps(v, _mm_set_ss(1.0f), _MM_SHUFFLE(0, 0, 2, 2)), _MM_SHUFFLE(2, 0, 1, 0));
}

// A quotient of a vector by its w divides each lane.
inline __m128 divideByW(__m128 q) { return _mm_div_ps(q, _mm_shuffle_ps(q, q, 0xFF)); }

// Four points, one coordinate to a register.
struct FourPoints {
    // Lane j of each register is point j's coordinate; there is no w register, so FourMatrix adds
    // the fourth column as if w were 1.
    __m128 x, y, z;
};

// Points at..at + 3 of an array of vec3, which are twelve consecutive floats.
inline FourPoints loadFour(const glm::vec3* at) {
    // Three unaligned loads read exactly the twelve floats of the four points, so nothing past at
    // + 3 is read.
    const float* f = &at->x;
    const __m128 a = _mm_loadu_ps(f), b = _mm_loadu_ps(f + 4), c = _mm_loadu_ps(f + 8);
    // a = x0 y0 z0 x1, b = y1 z1 x2 y2, c = z2 x3 y3 z3
    const __m128 bc = _mm_shuffle_ps(b, c, _MM_SHUFFLE(0, 1, 0, 2));  // x2 y1 x3 z2
    // x takes a[0], a[3], bc[0] and bc[2]; y and z each pair two partial shuffles and keep lanes 0
    // and 2 of both, e.g. y from (y0 x0 y1 y1) and (y2 y1 y3 z2).
    return {_mm_shuffle_ps(a, bc, _MM_SHUFFLE(2, 0, 3, 0)),
            _mm_shuffle_ps(_mm_shuffle_ps(a, b, _MM_SHUFFLE(0, 0, 0, 1)), _mm_shuffle_ps(b, c, _MM_SHUFFLE(0, 2, 0, 3)),
                           _MM_SHUFFLE(2, 0, 2, 0)),
            _mm_shuffle_ps(_mm_shuffle_ps(a, b, _MM_SHUFFLE(0, 1, 0, 2)), _mm_shuffle_ps(c, c, _MM_SHUFFLE(0, 3, 0, 0)),
                           _MM_SHUFFLE(2, 0, 2, 0))};
}

inline void storeFour(glm::vec3* at, const FourPoints& p) {
    float* f = &at->x;
    const __m128 xy01 = _mm_unpacklo_ps(p.x, p.y), xy23 = _mm_unpackhi_ps(p.x, p.y);  // x0 y0 x1 y1, x2 y2 x3 y3
    // Floats 0 to 3 are x0 y0 z0 x1: lanes 0 and 1 of xy01, then z0 and x1 from the shuffle of p.z
    // with xy01, which is z0 z0 x1 x0.
    _mm_storeu_ps(f, _mm_shuffle_ps(xy01, _mm_shuffle_ps(p.z, xy01, _MM_SHUFFLE(0, 2, 0, 0)), _MM_SHUFFLE(2, 0, 1, 0)));
    // Floats 4 to 7 are y1 z1 x2 y2: y1 and z1 come from the shuffle y1 x0 z1 z0, then x2 and y2
    // from xy23.
    _mm_storeu_ps(f + 4,
                  _mm_shuffle_ps(_mm_shuffle_ps(xy01, p.z, _MM_SHUFFLE(0, 1, 0, 3)), xy23, _MM_SHUFFLE(1, 0, 2, 0)));
    // Floats 8 to 11 are z2 x3 y3 z3; like loadFour, it touches exactly twelve floats.
    _mm_storeu_ps(f + 8, _mm_shuffle_ps(_mm_shuffle_ps(p.z, xy23, _MM_SHUFFLE(0, 2, 0, 2)),
                                        _mm_shuffle_ps(xy23, p.z, _MM_SHUFFLE(0, 3, 0, 3)), _MM_SHUFFLE(2, 0, 2, 0)));
}

// glm's matrix product with w = 1 for four points, coordinate k of each: (m0 x + m1 y) + (m2 z + m3), as
// m3 * 1 is m3.
struct FourMatrix {
    explicit FourMatrix(const glm::mat4& m) {
        for (int c = 0; c < 4; ++c) {
            // e[c][k] is m[c][k] in every lane, so one multiply scales all four points by the same
            // matrix entry.
            for (int k = 0; k < 4; ++k) e[c][k] = _mm_set1_ps(m[c][k]);
        }
    }
    // k from 0 to 3 selects the output coordinate, and lane j of the result belongs to point j.
    __m128 operator()(const FourPoints& p, int k) const {
        return _mm_add_ps(_mm_add_ps(_mm_mul_ps(e[0][k], p.x), _mm_mul_ps(e[1][k], p.y)),
                          _mm_add_ps(_mm_mul_ps(e[2][k], p.z), e[3][k]));
    }
    __m128 e[4][4];
};

}  // namespace

using detail::Bounds;
using detail::select;
using detail::widenByLanes;

detail::Bounds IdsRenderer::Impl::preparePoints(const rg::Mesh& mesh, std::size_t pointBase, const glm::mat4& modelView,
                                                bool affine, bool identity, const ClippingBox& zBox,
                                                const ClippingBox& imageBox, const detail::ProjectorRef& projector) {
    const std::vector<glm::vec3>& points = mesh.points();
    const std::size_t n = points.size();
    // This mesh's slice of m_projected starts at pointBase, so m_projected must already hold
    // pointBase + n entries; the other per-point arrays are resized to n.
    m_meshProjected = m_projected.data() + pointBase;
    m_camPoints.resize(n);
    m_inSlab.resize(n);
    m_ready.resize(n);
    const std::size_t pieces = piecesFor(n, 2048);
    // One Bounds per piece, reset to empty (+inf minimums, -inf maximums), so no two pieces write
    // the same bounds.
    m_pieceBounds.assign(pieces, Bounds());
    threading::forEachItem(pieces, pieces > 1, [&](std::size_t piece) {
        // Integer division splits evenly: n = 5000 over 3 pieces gives 0-1666, 1666-3333 and
        // 3333-5000, and each end is the next piece's begin, so every index falls in exactly one
        // piece.
        const std::size_t begin = n * piece / pieces, end = n * (piece + 1) / pieces;
        Bounds& ready = m_pieceBounds[piece];
        // The wide form takes eight points at a time, as long as eight are left; the narrow one the rest.
        std::size_t from = begin;
        // The wide routine handles only MatProjector and AxisProjector and returns the first index
        // it left; the switch below carries on from there. Without it, from stays at begin.
        if (m_wideSetUp && projector.kind != detail::ProjectorRef::Kind::OTHER) {
            from =
                detail::preparePointsWide(projector, points, begin, end, modelView, affine, identity, zBox, imageBox,
                                          m_camPoints.data(), m_meshProjected, m_inSlab.data(), m_ready.data(), ready);
        }
        switch (projector.kind) {
            case detail::ProjectorRef::Kind::MAT:
                preparePointsMat(points, from, end, modelView, affine, identity, zBox, imageBox,
                                 *static_cast<const MatProjector*>(projector.projector), ready);
                break;
            case detail::ProjectorRef::Kind::AXIS:
                preparePointsAxis(points, from, end, modelView, affine, identity, zBox, imageBox,
                                  *static_cast<const AxisProjector*>(projector.projector), ready);
                break;
            case detail::ProjectorRef::Kind::OTHER: {
                // Any other projector takes the whole piece from begin, with the arrays and the
                // piece's current bounds passed in and read back after preparePiece.
                detail::PointPiece piece{points.data(),
                                         begin,
                                         end,
                                         &modelView,
                                         affine,
                                         identity,
                                         &zBox,
                                         &imageBox,
                                         m_camPoints.data(),
                                         m_meshProjected,
                                         m_inSlab.data(),
                                         m_ready.data(),
                                         {ready.minX, ready.minY},
                                         {ready.maxX, ready.maxY}};
                projector.preparePiece(projector.projector, piece);
                // Copies back the bounds that preparePiece widened.
                ready.minX = piece.min.x;
                ready.minY = piece.min.y;
                ready.maxX = piece.max.x;
                ready.maxY = piece.max.y;
                break;
            }
        }
    });
    // The union of the pieces' bounds; when no point is ready it stays at +inf minimums and -inf
    // maximums.
    Bounds bounds;
    for (const Bounds& b : m_pieceBounds) {
        bounds.widen(b);
    }
    // True only when every point of a non-empty mesh is ready, that is, when memchr finds no zero
    // among the n marks. An empty mesh gives false.
    m_allReady = n > 0 && std::memchr(m_ready.data(), 0, n) == nullptr;
    return bounds;
}

// The four-point loop of preparePointsInLanes: points from begin on as long as four are left, a coordinate to a
// register, with the same operations as the point by point loop, without its shuffles. The projections of points
// outside the slab are kept too; nothing reads them. Returns where it stopped.
template <typename ProjectFour>
std::size_t IdsRenderer::Impl::preparePointsFour(const std::vector<glm::vec3>& points, std::size_t begin,
                                                 std::size_t end, const glm::mat4& modelView, bool affine,
                                                 bool identity, const ClippingBox& zBox, const ClippingBox& imageBox,
                                                 const ProjectFour& projectFour, detail::Bounds& ready) {
    const FourMatrix transformFour(modelView);
    // +inf and -inf in every lane are the identities for min and max, so lanes of points that are
    // not ready leave the bounds unchanged.
    const __m128 above = _mm_set1_ps(std::numeric_limits<float>::infinity()),
                 below = _mm_sub_ps(_mm_setzero_ps(), above);
    const auto broadcast = [](float v) { return _mm_set1_ps(v); };
    const __m128 minX = broadcast(zBox.minX), maxX = broadcast(zBox.maxX), minY = broadcast(zBox.minY),
                 maxY = broadcast(zBox.maxY), minZ = broadcast(zBox.minZ), maxZ = broadcast(zBox.maxZ);
    const __m128 imMinX = broadcast(imageBox.minX), imMaxX = broadcast(imageBox.maxX),
                 imMinY = broadcast(imageBox.minY), imMaxY = broadcast(imageBox.maxY),
                 imMinZ = broadcast(imageBox.minZ), imMaxZ = broadcast(imageBox.maxZ);
    // Ordered compares are false for NaN, so a NaN camera coordinate does not by itself put a
    // point outside the slab, as in the point by point loop.
    const auto outside = [](__m128 v, __m128 lo, __m128 hi) {
        return _mm_or_ps(_mm_cmplt_ps(v, lo), _mm_cmpgt_ps(v, hi));
    };
    __m128 lowX = above, lowY = above, highX = below, highY = below;
    // Stops when fewer than four points are left: begin 0 and end 10 handle 0 to 7 and return 8.
    for (; begin + 4 <= end; begin += 4) {
        FourPoints p = loadFour(&points[begin]);
        // With identity the loaded points are the camera points. Otherwise the affine case keeps
        // x, y and z of the product, and the projective case divides them by w.
        if (!identity) {
            const FourPoints q{transformFour(p, 0), transformFour(p, 1), transformFour(p, 2)};
            if (affine) {
                p = q;
            } else {
                const __m128 w = transformFour(p, 3);
                p = {_mm_div_ps(q.x, w), _mm_div_ps(q.y, w), _mm_div_ps(q.z, w)};
            }
        }
        storeFour(&m_camPoints[begin], p);
        // andnot with all bits set is a bitwise not, so lanes inside the slab have all bits set.
        const __m128 inSlab = _mm_andnot_ps(
            _mm_or_ps(_mm_or_ps(outside(p.x, minX, maxX), outside(p.y, minY, maxY)), outside(p.z, minZ, maxZ)),
            _mm_castsi128_ps(_mm_set1_epi32(-1)));
        // All four points are projected even when some are outside the slab; isReady masks those
        // out.
        const FourPoints r = projectFour(p);
        storeFour(m_meshProjected + begin, r);
        // The image box is closed and finite, so a NaN or infinite coordinate fails it.
        const __m128 nan =
            _mm_or_ps(_mm_or_ps(_mm_cmpunord_ps(r.x, r.x), _mm_cmpunord_ps(r.y, r.y)), _mm_cmpunord_ps(r.z, r.z));
        // A point is ready when it is inside the slab and inside the image box with no NaN
        // coordinate.
        const __m128 isReady =
            _mm_andnot_ps(_mm_or_ps(_mm_or_ps(outside(r.x, imMinX, imMaxX), outside(r.y, imMinY, imMaxY)),
                                    _mm_or_ps(outside(r.z, imMinZ, imMaxZ), nan)),
                          inSlab);
        // movemask puts lane j's sign bit in bit j, and each bit becomes one mark byte, 0 or 1.
        const int slabBits = _mm_movemask_ps(inSlab), readyBits = _mm_movemask_ps(isReady);
        for (int k = 0; k < 4; ++k) {
            m_inSlab[begin + std::size_t(k)] = std::uint8_t((slabBits >> k) & 1);
            m_ready[begin + std::size_t(k)] = std::uint8_t((readyBits >> k) & 1);
        }
        // Lanes that are not ready contribute +inf or -inf, so only ready projections move the
        // per-lane bounds.
        lowX = _mm_min_ps(lowX, select(isReady, r.x, above));
        lowY = _mm_min_ps(lowY, select(isReady, r.y, above));
        highX = _mm_max_ps(highX, select(isReady, r.x, below));
        highY = _mm_max_ps(highY, select(isReady, r.y, below));
    }
    // Aligned for the aligned stores; widenByLanes then folds the four lanes of each register into
    // ready.
    alignas(32) float lanes[4][4];
    const __m128 registers[4] = {lowX, lowY, highX, highY};
    for (int k = 0; k < 4; ++k) {
        _mm_store_ps(lanes[k], registers[k]);
    }
    widenByLanes(ready, lanes);
    // The first index not handled, where the point by point loop begins.
    return begin;
}

template <typename ProjectLanes, typename ProjectFour>
void IdsRenderer::Impl::preparePointsInLanes(const std::vector<glm::vec3>& points, std::size_t begin, std::size_t end,
                                             const glm::mat4& modelView, bool affine, bool identity,
                                             const ClippingBox& zBox, const ClippingBox& imageBox,
                                             const ProjectLanes& project, const ProjectFour& projectFour,
                                             detail::Bounds& ready) {
    // Used only by the point by point loop; preparePointsFour builds its own FourMatrix.
    const LaneMatrix transform(modelView);
    // A box test as outcode makes it, lanes x, y and z: outside when below the minimum or above the
    // maximum, so that a NaN passes the near/far slab's open x and y and fails nothing by itself.
    const auto lanesOf = [](float x, float y, float z) { return _mm_setr_ps(x, y, z, 0.0f); };
    // Lane 3 is 0 in both boxes, but the & 7 applied to the masks below ignores that lane.
    const __m128 slabMin = lanesOf(zBox.minX, zBox.minY, zBox.minZ), slabMax = lanesOf(zBox.maxX, zBox.maxY, zBox.maxZ);
    const __m128 imageMin = lanesOf(imageBox.minX, imageBox.minY, imageBox.minZ),
                 imageMax = lanesOf(imageBox.maxX, imageBox.maxY, imageBox.maxZ);
    alignas(16) float out[4];
    // The ready points' bounds: lanes x and y of low and high.
    const __m128 above = _mm_set1_ps(std::numeric_limits<float>::infinity()),
                 below = _mm_sub_ps(_mm_setzero_ps(), above);
    __m128 low = above, high = below;
    // The four-point loop runs first and widens ready itself, so the loop below takes the
    // remainder, at most three points.
    begin = preparePointsFour(points, begin, end, modelView, affine, identity, zBox, imageBox, projectFour, ready);
    for (std::size_t i = begin; i < end; ++i) {
        const glm::vec3& source = points[i];
        // w = 1 makes the matrix add its fourth column; with identity the point passes through
        // unchanged.
        __m128 p = _mm_setr_ps(source.x, source.y, source.z, 1.0f);
        if (!identity) {
            const __m128 q = transform(p);
            // withOne resets lane 3 to 1, which the projector's matrix product needs; after
            // divideByW that lane would be w / w, which is not 1 when w is 0 or not finite.
            p = withOne(affine ? q : divideByW(q));
        }
        _mm_store_ps(out, p);
        m_camPoints[i] = glm::vec3(out[0], out[1], out[2]);
        const __m128 position = _mm_shuffle_ps(p, p, _MM_SHUFFLE(2, 2, 1, 0));  // lane 3 repeats z
        const bool inSlab =
            (_mm_movemask_ps(_mm_or_ps(_mm_cmplt_ps(position, slabMin), _mm_cmpgt_ps(position, slabMax))) & 7) == 0;
        m_inSlab[i] = inSlab;
        // Cleared first, so a point outside the slab is never ready; this loop leaves its
        // m_meshProjected entry unwritten.
        m_ready[i] = 0;
        if (inSlab) {
            const __m128 r = project(p);
            _mm_store_ps(out, r);
            m_meshProjected[i] = glm::vec3(out[0], out[1], out[2]);
            // The image box is closed and finite, so a NaN or infinite coordinate fails it.
            const __m128 outside =
                _mm_or_ps(_mm_or_ps(_mm_cmplt_ps(r, imageMin), _mm_cmpgt_ps(r, imageMax)), _mm_cmpunord_ps(r, r));
            // Only lanes x, y and z decide, through & 7.
            const bool isReady = (_mm_movemask_ps(outside) & 7) == 0;
            m_ready[i] = isReady;
            if (isReady) {
                // Lanes 0 and 1 of low and high are the x and y bounds; lanes 2 and 3 are never
                // read.
                low = _mm_min_ps(low, r);
                high = _mm_max_ps(high, r);
            }
        }
    }
    _mm_store_ps(out, low);
    // Merges into the bounds that the four-point loop has already put in ready.
    ready.minX = std::min(ready.minX, out[0]);
    ready.minY = std::min(ready.minY, out[1]);
    _mm_store_ps(out, high);
    ready.maxX = std::max(ready.maxX, out[0]);
    ready.maxY = std::max(ready.maxY, out[1]);
}

void IdsRenderer::Impl::preparePointsMat(const std::vector<glm::vec3>& points, std::size_t begin, std::size_t end,
                                         const glm::mat4& modelView, bool affine, bool identity,
                                         const ClippingBox& zBox, const ClippingBox& imageBox,
                                         const MatProjector& projector, detail::Bounds& ready) {
    // The projection matrix in both forms: LaneMatrix for one point and FourMatrix for four.
    const LaneMatrix projection(projector.projection);
    const FourMatrix projectionFour(projector.projection);
    preparePointsInLanes(
        points, begin, end, modelView, affine, identity, zBox, imageBox,
        [&](__m128 p) { return divideByW(projection(p)); },
        [&](const FourPoints& p) {
            // Each point's clip-space w divides its x, y and z, as divideByW does in lanes 0 to 2
            // of the one-point form.
            const __m128 w = projectionFour(p, 3);
            return FourPoints{_mm_div_ps(projectionFour(p, 0), w), _mm_div_ps(projectionFour(p, 1), w),
                              _mm_div_ps(projectionFour(p, 2), w)};
        },
        ready);
}

void IdsRenderer::Impl::preparePointsAxis(const std::vector<glm::vec3>& points, std::size_t begin, std::size_t end,
                                          const glm::mat4& modelView, bool affine, bool identity,
                                          const ClippingBox& zBox, const ClippingBox& imageBox,
                                          const AxisProjector& projector, detail::Bounds& ready) {
    const auto lanes = [](const glm::vec3& v) { return _mm_setr_ps(v.x, v.y, v.z, 0.0f); };
    // Constants for the one-point form; extent's fourth lane is 1, so lane 3 of the result is 0 *
    // (1 - 0) / 1 + 0 = 0.
    const __m128 origin = lanes(projector.origin), scale = lanes(projector.scale),
                 extent = _mm_setr_ps(projector.extent.x, projector.extent.y, projector.extent.z, 1.0f),
                 offset = lanes(projector.offset);
    // Each coordinate's constants in registers of their own, copied once: the stores of the points could
    // alias the projector.
    struct Splat {
        explicit Splat(const glm::vec3& v) : k{_mm_set1_ps(v.x), _mm_set1_ps(v.y), _mm_set1_ps(v.z)} {}
        __m128 k[3];
    };
    const Splat originFour(projector.origin), scaleFour(projector.scale), extentFour(projector.extent),
        offsetFour(projector.offset);
    // Coordinate k of four points is scale * (v - origin) / extent + offset, in the same order of
    // operations as the one-point lambda. With origin 1, scale 2, extent 4 and offset 3, the value
    // 5 maps to 2 * 4 / 4 + 3 = 5.
    const auto axis = [&](__m128 v, int k) {
        return _mm_add_ps(_mm_div_ps(_mm_mul_ps(scaleFour.k[k], _mm_sub_ps(v, originFour.k[k])), extentFour.k[k]),
                          offsetFour.k[k]);
    };
    preparePointsInLanes(
        points, begin, end, modelView, affine, identity, zBox, imageBox,
        [&](__m128 p) { return _mm_add_ps(_mm_div_ps(_mm_mul_ps(scale, _mm_sub_ps(p, origin)), extent), offset); },
        [&](const FourPoints& p) {
            return FourPoints{axis(p.x, 0), axis(p.y, 1), axis(p.z, 2)};
        },
        ready);
}

}  // namespace cn::render
