#include <algorithm>
#include <cstddef>
#include <cstdint>

#include <immintrin.h>

#include "rigged_geo/render/set_aside.h"
#include "rigged_geo/render/wide_lanes.h"

// Built for AVX2, and only the functions defined below: the renderer reaches them only where the processor
// has it. What the headers above define keeps the plain instruction set, since plain code may be handed
// this unit's copy of a function they share.
#pragma GCC push_options
#pragma GCC target("avx2")

namespace cn::render::detail {

// Eight triangles at a time: the tiles that their cells could reach, at most two by two of them, looked up
// together; a triangle that reaches more goes tile by tile. The few that may show are set up as usual.
std::size_t fileHiddenWide(Run& run, const SetAside& hidden, const TileDepths& tiles, const IdsRenderer::Rect& touched,
                           const rg::Geo& geo, const WideSetUp& setUp) {
    std::size_t shownCount = 0;
    const float* const tileDepth = tiles.depth.data();
    const int tileCols = tiles.cols;
    // No cell outside the touched rectangle is ever drawn, nor any tile outside its tiles.
    const __m256i minCol = _mm256_set1_epi32(touched.minX / TILE),
                  lastCol = _mm256_set1_epi32((touched.maxX - 1) / TILE);
    const __m256i minRow = _mm256_set1_epi32(tiles.rowOf[std::size_t(touched.minY)]),
                  lastRow = _mm256_set1_epi32(tiles.rowOf[std::size_t(touched.maxY - 1)]);
    const __m256i low = _mm256_set1_epi32(0xFFFF), one = _mm256_set1_epi32(1);
    const __m256 rounding = _mm256_set1_ps(DEPTH_ROUNDING);
    FaceBatch batch;
    const std::size_t count = hidden.face.size();
    alignas(32) std::uint32_t tail[4][8];
    alignas(32) int cols[2][8], rows[2][8];
    alignas(32) float nearestOf[8];
    for (std::size_t base = 0; base < count; base += 8) {
        const std::uint32_t* lanes[4] = {hidden.face.begin() + base, hidden.tileCols.begin() + base,
                                         hidden.tileRows.begin() + base, hidden.nearest.begin() + base};
        const std::size_t n = std::min<std::size_t>(8, count - base);
        if (n < 8) {
            // The last few, followed by lanes that the mask below leaves out.
            for (int k = 0; k < 4; ++k) {
                std::fill(tail[k], tail[k] + 8, 0u);
                std::copy(lanes[k], lanes[k] + n, tail[k]);
                lanes[k] = tail[k];
            }
        }
        const __m256i tileCols8 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes[1]));
        const __m256i tileRows8 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes[2]));
        const __m256 nearest = _mm256_loadu_ps(reinterpret_cast<const float*>(lanes[3]));
        const __m256i col0 = _mm256_max_epi32(_mm256_and_si256(tileCols8, low), minCol);
        const __m256i col1 = _mm256_min_epi32(_mm256_srli_epi32(tileCols8, 16), lastCol);
        const __m256i row0 = _mm256_max_epi32(_mm256_and_si256(tileRows8, low), minRow);
        const __m256i row1 = _mm256_min_epi32(_mm256_srli_epi32(tileRows8, 16), lastRow);
        // Lanes that reach a touched tile; the others draw nothing, and look up tile 0 in their place.
        __m256i live = _mm256_cmpgt_epi32(_mm256_set1_epi32(int(n)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        live = _mm256_andnot_si256(_mm256_cmpgt_epi32(col0, col1), live);
        live = _mm256_andnot_si256(_mm256_cmpgt_epi32(row0, row1), live);
        const __m256i c0 = _mm256_and_si256(live, col0), c1 = _mm256_and_si256(live, col1);
        const __m256i stride = _mm256_set1_epi32(tileCols);
        const __m256i r0 = _mm256_mullo_epi32(_mm256_and_si256(live, row0), stride),
                      r1 = _mm256_mullo_epi32(_mm256_and_si256(live, row1), stride);
        __m256 farthest = _mm256_i32gather_ps(tileDepth, _mm256_add_epi32(r0, c0), 4);
        farthest = _mm256_max_ps(farthest, _mm256_i32gather_ps(tileDepth, _mm256_add_epi32(r0, c1), 4));
        farthest = _mm256_max_ps(farthest, _mm256_i32gather_ps(tileDepth, _mm256_add_epi32(r1, c0), 4));
        farthest = _mm256_max_ps(farthest, _mm256_i32gather_ps(tileDepth, _mm256_add_epi32(r1, c1), 4));
        // Behind every cell it could draw: it would lose every depth test.
        const __m256 behind = _mm256_cmp_ps(_mm256_sub_ps(nearest, rounding), farthest, _CMP_GT_OQ);
        const __m256i wide = _mm256_or_si256(_mm256_cmpgt_epi32(_mm256_sub_epi32(col1, col0), one),
                                             _mm256_cmpgt_epi32(_mm256_sub_epi32(row1, row0), one));
        const int liveBits = _mm256_movemask_ps(_mm256_castsi256_ps(live));
        const int wideBits = _mm256_movemask_ps(_mm256_castsi256_ps(wide)) & liveBits;
        int shown = liveBits & ~wideBits & ~_mm256_movemask_ps(behind);
        if (wideBits != 0) {
            _mm256_store_si256(reinterpret_cast<__m256i*>(cols[0]), col0);
            _mm256_store_si256(reinterpret_cast<__m256i*>(cols[1]), col1);
            _mm256_store_si256(reinterpret_cast<__m256i*>(rows[0]), row0);
            _mm256_store_si256(reinterpret_cast<__m256i*>(rows[1]), row1);
            _mm256_store_ps(nearestOf, nearest);
            for (int bits = wideBits; bits != 0; bits &= bits - 1) {
                const int l = __builtin_ctz(unsigned(bits));
                if (!(nearestOf[l] - DEPTH_ROUNDING > tiles.farthest(cols[0][l], cols[1][l], rows[0][l], rows[1][l]))) {
                    shown |= 1 << l;
                }
            }
        }
        // The few that may show, by their corners among the geometry's points, all ready.
        shownCount += std::size_t(__builtin_popcount(unsigned(shown)));
        for (; shown != 0; shown &= shown - 1) {
            const std::uint32_t face = lanes[0][__builtin_ctz(unsigned(shown))];
            std::uint32_t corners[3];
            cornersOf(geo, face, corners);
            batch.face[batch.count] = face;
            for (int k = 0; k < 3; ++k) {
                batch.corner[k][batch.count] = corners[k];
            }
            if (++batch.count == SET_UP_BATCH) {
                fileFaceBatch(run, batch, setUp, false, nullptr);
            }
        }
    }
    fileFaceBatch(run, batch, setUp, false, nullptr);
    return shownCount;
}

}  // namespace cn::render::detail

#pragma GCC pop_options
