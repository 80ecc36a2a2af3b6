#include <cstddef>
#include <cstdint>
#include <vector>

#include <immintrin.h>

#include "rigged_geo/render/triangle_setup.h"
#include "rigged_geo/render/wide_lanes.h"

// Built for AVX2, and only the functions defined below: the renderer reaches them only where the processor
// has it. What the headers above define keeps the plain instruction set, since plain code may be handed
// this unit's copy of a function they share.
#pragma GCC push_options
#pragma GCC target("avx2")

namespace cn::render::detail {

std::size_t batchReadyTrianglesWide(const rg::Mesh& mesh, const std::uint8_t* ready, bool allReadyPoints,
                                    std::size_t faceBase, std::size_t f, std::size_t faceEnd, FaceBatch& batch) {
    const std::vector<std::uint32_t>& indices = mesh.facePoints();
    const std::vector<std::size_t>& offsets = mesh.faceOffsets();
    const std::size_t pointsCount = mesh.pointsCount();
    if (pointsCount == 0 || pointsCount > std::size_t(UINT32_MAX)) {
        return 0;
    }
    const __m256i lastPoint = _mm256_set1_epi32(int(std::uint32_t(pointsCount - 1)));
    const __m256i threes = _mm256_setr_epi64x(0, 3, 6, 9);
    std::size_t taken = 0;
    while (f + taken + 8 <= faceEnd && batch.count + 8 <= SET_UP_BATCH) {
        const std::size_t g = f + taken;
        const std::size_t first = offsets[g];
        const std::size_t end = g + 8 < offsets.size() ? offsets[g + 8] : indices.size();
        // Triangles stored one after the other: offsets first + 3 k.
        const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(offsets.data() + g));
        const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(offsets.data() + g + 4));
        const __m256i expected = _mm256_add_epi64(_mm256_set1_epi64x(static_cast<long long>(first)), threes);
        const __m256i same =
            _mm256_and_si256(_mm256_cmpeq_epi64(low, expected),
                             _mm256_cmpeq_epi64(high, _mm256_add_epi64(expected, _mm256_set1_epi64x(12))));
        if (end != first + 24 || _mm256_movemask_epi8(same) != -1) {
            break;
        }
        // Corner k of the eight triangles, from their 24 indices.
        const std::uint32_t* at = indices.data() + first;
        const float* const bits = reinterpret_cast<const float*>(at);  // moved as they are, never read as floats
        __m256 split[3];
        splitTriples(_mm256_loadu_ps(bits), _mm256_loadu_ps(bits + 8), _mm256_loadu_ps(bits + 16), split);
        __m256i inside = _mm256_set1_epi32(-1);
        for (int k = 0; k < 3; ++k) {
            const __m256i corner = _mm256_castps_si256(split[k]);
            inside = _mm256_and_si256(inside, _mm256_cmpeq_epi32(_mm256_max_epu32(corner, lastPoint), lastPoint));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(batch.corner[k] + batch.count), corner);
        }
        if (_mm256_movemask_epi8(inside) != -1) {
            break;
        }
        // From the mesh's own indices: reading back the corners just stored would wait on the stores. Not at
        // all when every point is ready, as for a mesh wholly in view.
        unsigned allReady = 1;
        if (!allReadyPoints) {
            for (std::size_t v = 0; v < 24; v += 3) {
                allReady &= ready[at[v]] & ready[at[v + 1]] & ready[at[v + 2]];
            }
        }
        if (!allReady) {
            break;
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(batch.face + batch.count),
                            _mm256_add_epi32(_mm256_set1_epi32(int(std::uint32_t(faceBase + g))),
                                             _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
        batch.count += 8;
        taken += 8;
    }
    return taken;
}

}  // namespace cn::render::detail

#pragma GCC pop_options
