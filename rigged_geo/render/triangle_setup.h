#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include <emmintrin.h>
#include <glm/vec3.hpp>

#include "rigged_geo/geo.h"
#include "rigged_geo/render/clipping.h"
#include "rigged_geo/render/lanes.h"

// Triangle set-up: a face's corners in raster coordinates culled, moved to sampling coordinates (cell centres at
// whole numbers: a pixel position minus half a pixel) and sorted by row, ready for scan conversion.
namespace cn::render::detail {

// A triangle ready for scan conversion: corners in sampling coordinates sorted by row, some row inside the
// raster.
struct PreparedTriangle {
    glm::vec3 c0, c1, c2;
    std::size_t face;
};

struct RowRange {
    int begin;
    int end;
};

// Triangles set up together before they are filed.
constexpr std::size_t SET_UP_BATCH = 32;

// Triangle faces of ready corners, as the wide set-up takes them: corner k of face i is point corner[k][i].
struct FaceBatch {
    // Past count, up to the next multiple of eight, point 0 and no face in particular.
    std::uint32_t corner[3][SET_UP_BATCH];
    std::uint32_t face[SET_UP_BATCH];
    std::size_t count = 0;
};

// A triangle of (raster x, raster y, depth) corners into out, in a raster of height rows; false when it is
// culled (with skipBackFaces, clockwise and degenerate ones), has a non-finite corner or holds no cell centre.
bool prepareTriangle(std::size_t faceIdx, glm::vec3 c0, glm::vec3 c1, glm::vec3 c2, bool skipBackFaces, int height,
                     PreparedTriangle& out);

// Appends faces f, f + 1, ... of a prepared mesh (whose points' ready marks are ready, all of them when allReadyPoints)
// to batch eight at a time, as long as all eight are triangles of ready corners stored one after the other and
// the batch has room; returns how many. Faces are numbered from faceBase on. Only where the processor has AVX2.
std::size_t batchReadyTrianglesWide(const rg::Mesh& mesh, const std::uint8_t* ready, bool allReadyPoints,
                                    std::size_t faceBase, std::size_t f, std::size_t faceEnd, FaceBatch& batch);

namespace {

// Whether corners (x, y up) go anticlockwise.
inline bool facesView(const glm::vec3& p0, const glm::vec3& p1, const glm::vec3& p2) {
    return !((p1.x - p0.x) * (p2.y - p0.y) - (p1.y - p0.y) * (p2.x - p0.x) <= 0.0f);
}

// Rows whose centres lie in [c0.y, c2.y), limited to a raster of height rows, so that far-off corners cost
// nothing. Both arguments lie in [0, height] for a prepared triangle, so ceil reduces to a truncation and a
// comparison instead of a library call.
inline RowRange rowRange(const PreparedTriangle& t, int height) {
    return {ceilInt(std::max(t.c0.y, 0.0f)), ceilInt(std::min(t.c2.y, float(height)))};
}

// A pixel position in sampling coordinates, where the centre of cell i is i.
inline glm::vec3 toSampling(const glm::vec3& p) { return {p.x - 0.5f, p.y - 0.5f, p.z}; }

// Sorts the corners by y with three exchanges of whole corners, each when the first y is greater: without
// branches, which a mesh's random corner orders would mostly mispredict.
inline void sortByRow(glm::vec3& c0, glm::vec3& c1, glm::vec3& c2) {
    __m128 a = _mm_setr_ps(c0.x, c0.y, c0.z, 0.0f), b = _mm_setr_ps(c1.x, c1.y, c1.z, 0.0f),
           c = _mm_setr_ps(c2.x, c2.y, c2.z, 0.0f);
    const auto order = [](__m128& lo, __m128& hi) {
        const __m128 swap = _mm_cmpgt_ps(_mm_shuffle_ps(lo, lo, 0x55), _mm_shuffle_ps(hi, hi, 0x55));
        const __m128 l = select(swap, hi, lo), h = select(swap, lo, hi);
        lo = l;
        hi = h;
    };
    order(a, b);
    order(a, c);
    order(b, c);
    alignas(16) float out[12];
    _mm_store_ps(out, a);
    _mm_store_ps(out + 4, b);
    _mm_store_ps(out + 8, c);
    c0 = glm::vec3(out[0], out[1], out[2]);
    c1 = glm::vec3(out[4], out[5], out[6]);
    c2 = glm::vec3(out[8], out[9], out[10]);
}

// prepareTriangle for corners already in sampling coordinates and culled, in a raster of height rows.
__attribute__((always_inline)) inline bool prepareSampled(std::size_t faceIdx, glm::vec3 c0, glm::vec3 c1, glm::vec3 c2,
                                                          int height, PreparedTriangle& out) {
    if (c0.y == c1.y && c0.y == c2.y) {
        return false;
    }
    sortByRow(c0, c1, c2);
    if (!(c2.y - c0.y > 0.0f)) {
        return false;
    }
    // Rows whose centres lie in [c0.y, c2.y) are drawn; nothing when they all lie outside the raster.
    if (!(c2.y > 0.0f && c0.y < float(height))) {
        return false;
    }
    out.c0 = c0;
    out.c1 = c1;
    out.c2 = c2;
    out.face = faceIdx;
    return true;
}

// The triangle of ready corners i0, i1, i2 among projected into out; false when it is culled or holds no cell
// centre.
__attribute__((always_inline)) inline bool prepareReadyTriangle(const glm::vec3* projected, int height,
                                                                std::size_t faceIdx, std::uint32_t i0, std::uint32_t i1,
                                                                std::uint32_t i2, bool skipBackFaces,
                                                                PreparedTriangle& out) {
    const glm::vec3 &p0 = projected[i0], &p1 = projected[i1], &p2 = projected[i2];
    if (skipBackFaces && !facesView(p0, p1, p2)) {
        return false;
    }
    const glm::vec3 s0 = toSampling(p0), s1 = toSampling(p1), s2 = toSampling(p2);
    // A dense mesh has many triangles between two columns of cell centres: they draw nothing, so they are
    // dropped before sorting and filing. Ready corners lie in [-0.5, width - 0.5], so the truncation of
    // x + 1 is floor(x) + 1, or more where the sum rounds up, which only keeps a triangle for the exact test.
    const float minX = std::min(std::min(s0.x, s1.x), s2.x), maxX = std::max(std::max(s0.x, s1.x), s2.x);
    if (float(static_cast<int>(maxX + 1.0f) - 1) < minX) {
        return false;
    }
    return prepareSampled(faceIdx, s0, s1, s2, height, out);
}

}  // namespace
}  // namespace cn::render::detail
