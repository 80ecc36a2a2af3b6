#include <algorithm>
#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <emmintrin.h>

#include "rigged_geo/render/band_filing.h"
#include "rigged_geo/render/ids_renderer_impl.h"
#include "rigged_geo/render/lanes.h"
#include "rigged_geo/render/set_aside.h"
#include "rigged_geo/render/triangle_setup.h"
#include "utils/threading.h"

namespace cn::render {

namespace detail {

float TileDepths::farthest(int col0, int col1, int row0, int row1) const {
    float most = -FLT_MAX;
    for (int tileRow = row0; tileRow <= row1; ++tileRow) {
        const float* const tiles = depth.data() + std::size_t(tileRow) * std::size_t(cols);
        for (int tile = col0; tile <= col1; ++tile) {
            most = std::max(most, tiles[tile]);
        }
    }
    return most;
}

void cornersOf(const rg::Geo& geo, std::uint32_t face, std::uint32_t (&corners)[3]) {
    const auto [m, local] = geo.locateFace(face);
    const rg::Mesh& mesh = geo.mesh(m);
    const std::uint32_t* const at = mesh.facePoints().data() + mesh.faceOffsets()[local];
    const std::uint32_t pointBase = std::uint32_t(geo.cumulativePointsCount(m));
    for (int k = 0; k < 3; ++k) {
        corners[k] = pointBase + at[k];
    }
}

void setAside(SetAside& hidden, const PreparedTriangle& t, const TileDepths& tiles, int width, int height) {
    const RowRange rows = rowRange(t, height);
    const int colBegin = std::max(ceilInt(std::min({t.c0.x, t.c1.x, t.c2.x}) - EXTENT_ROUNDING), 0);
    const int colLast = std::min(floorInt(std::max({t.c0.x, t.c1.x, t.c2.x}) + EXTENT_ROUNDING), width - 1);
    if (rows.begin >= rows.end || colBegin > colLast) {
        return;  // no cell centre
    }
    const float nearest = std::min({t.c0.z, t.c1.z, t.c2.z});
    hidden.face.append(1)[0] = std::uint32_t(t.face);
    hidden.tileCols.append(1)[0] = std::uint32_t(colBegin / TILE) | std::uint32_t(colLast / TILE) << 16;
    hidden.tileRows.append(1)[0] = std::uint32_t(tiles.rowOf[std::size_t(rows.begin)]) |
                                   std::uint32_t(tiles.rowOf[std::size_t(rows.end - 1)]) << 16;
    std::memcpy(hidden.nearest.append(1), &nearest, sizeof nearest);
}

}  // namespace detail

using detail::cornersOf;
using detail::DEPTH_ROUNDING;
using detail::facesView;
using detail::ONE_PASS_RENDERS;
using detail::PreparedTriangle;
using detail::prepareReadyTriangle;
using detail::SET_ASIDE_MIN_FACES;
using detail::SET_UP_BATCH;
using detail::TILE;

bool IdsRenderer::Impl::setsAsideHidden(const rg::Geo& geo, bool skipBackFaces) {
    // Tiles are kept in 16 bits, and faces and points in 32.
    if (skipBackFaces || drawsApart() || m_width >= (1 << 18) || m_height >= (1 << 18) ||
        geo.facesCount() < SET_ASIDE_MIN_FACES || geo.pointsCount() >= std::size_t(UINT32_MAX)) {
        return false;
    }
    if (m_onePassRenders > 0) {
        --m_onePassRenders;
        return false;
    }
    return true;
}

std::size_t IdsRenderer::Impl::fileHidden(detail::Run& run, const detail::SetAside& hidden, const rg::Geo& geo) const {
    if (wideSetUpUsable()) {
        return fileHiddenWide(run, hidden, m_tiles, m_touched, geo, wideSetUpContext());
    }
    std::size_t shown = 0;
    const int minCol = m_touched.minX / TILE, lastCol = (m_touched.maxX - 1) / TILE;
    const int minRow = m_tiles.rowOf[std::size_t(m_touched.minY)],
              lastRow = m_tiles.rowOf[std::size_t(m_touched.maxY - 1)];
    PreparedTriangle batch[SET_UP_BATCH];
    std::size_t batched = 0;
    for (std::size_t i = 0; i < hidden.face.size(); ++i) {
        const std::uint32_t cols = hidden.tileCols.begin()[i], rows = hidden.tileRows.begin()[i];
        const int col0 = std::max(int(cols & 0xFFFF), minCol), col1 = std::min(int(cols >> 16), lastCol);
        const int row0 = std::max(int(rows & 0xFFFF), minRow), row1 = std::min(int(rows >> 16), lastRow);
        if (col0 > col1 || row0 > row1) {
            continue;  // no touched cell
        }
        float nearest;
        std::memcpy(&nearest, hidden.nearest.begin() + i, sizeof nearest);
        if (nearest - DEPTH_ROUNDING > m_tiles.farthest(col0, col1, row0, row1)) {
            continue;
        }
        ++shown;
        std::uint32_t corners[3];
        const std::uint32_t face = hidden.face.begin()[i];
        cornersOf(geo, face, corners);
        if (prepareReadyTriangle(m_meshProjected, m_height, face, corners[0], corners[1], corners[2], false,
                                 batch[batched]) &&
            ++batched == SET_UP_BATCH) {
            binBatch(run, layout(), batch, batched);
            batched = 0;
        }
    }
    binBatch(run, layout(), batch, batched);
    return shown;
}

bool IdsRenderer::Impl::choosesSideAside(const rg::Mesh& mesh) {
    // A sample of the mesh's triangles of ready corners, evenly spread: how many face each way, and their
    // mean depth.
    constexpr std::size_t SAMPLES = 64;
    const std::size_t faces = mesh.facesCount(), points = mesh.pointsCount();
    const std::vector<std::uint32_t>& indices = mesh.facePoints();
    const std::vector<std::size_t>& offsets = mesh.faceOffsets();
    std::size_t count[2] = {0, 0};
    double depth[2] = {0.0, 0.0};
    for (std::size_t k = 0; k < SAMPLES; ++k) {
        const std::size_t f = faces * k / SAMPLES;
        const std::size_t begin = offsets[f], end = f + 1 < faces ? offsets[f + 1] : indices.size();
        if (end - begin != 3) {
            continue;
        }
        const std::uint32_t i0 = indices[begin], i1 = indices[begin + 1], i2 = indices[begin + 2];
        if (!(i0 < points && i1 < points && i2 < points && (m_ready[i0] & m_ready[i1] & m_ready[i2]))) {
            continue;
        }
        const glm::vec3 &p0 = m_meshProjected[i0], &p1 = m_meshProjected[i1], &p2 = m_meshProjected[i2];
        const int side = facesView(p0, p1, p2) ? 1 : 0;
        ++count[side];
        depth[side] += double(p0.z) + double(p1.z) + double(p2.z);
    }
    // Setting aside saves work only when one side lies mostly behind the other, a closed mesh's far side
    // behind its near one; a mesh seen from one side only, such as an open surface from behind, gains
    // nothing. The side farther on average is set aside: the one facing away, unless the mesh's faces wind
    // the other way.
    if (std::min(count[0], count[1]) * 10 <= count[0] + count[1]) {
        return false;
    }
    m_asideFacing = depth[1] / double(count[1]) > depth[0] / double(count[0]);
    return true;
}

void IdsRenderer::Impl::setAsideFor(std::size_t runs) {
    if (m_setAside.size() < runs) {
        m_setAside.resize(runs);
    }
    for (std::size_t k = m_setAsideUsed; k < runs; ++k) {
        m_setAside[k].clear();
    }
    m_setAsideUsed = runs;
}

void IdsRenderer::Impl::chooseTiles() {
    // Tiles never cross a band, so that each band keeps its own tiles' depths while another is drawn.
    if (m_tiles.bandRows != m_bandRows || m_tiles.rowOf.size() != std::size_t(m_height)) {
        const int tileRowsPerBand = (m_bandRows + TILE - 1) / TILE;
        m_tiles.rowOf.resize(std::size_t(m_height));
        for (int row = 0; row < m_height; ++row) {
            const int band = row / m_bandRows;
            m_tiles.rowOf[std::size_t(row)] = band * tileRowsPerBand + (row - band * m_bandRows) / TILE;
        }
        m_tiles.cols = (m_width + TILE - 1) / TILE;
        m_tiles.depth.resize(std::size_t(int(m_bandCount) * tileRowsPerBand) * std::size_t(m_tiles.cols));
        m_tiles.bandRows = m_bandRows;
    }
}

void IdsRenderer::Impl::keepTileDepths(int band, int rowBegin, int rowEnd) {
    const int bandBegin = band * m_bandRows;
    const int colBegin = m_touched.minX / TILE * TILE, colEnd = m_touched.maxX;
    const std::size_t width = std::size_t(m_width);
    for (int tileBegin = bandBegin + (rowBegin - bandBegin) / TILE * TILE; tileBegin < rowEnd; tileBegin += TILE) {
        const int first = std::max(tileBegin, rowBegin), end = std::min(tileBegin + TILE, rowEnd);
        const float* const depth = m_depth.data() + std::size_t(first) * width;
        float* const tiles =
            m_tiles.depth.data() + std::size_t(m_tiles.rowOf[std::size_t(first)]) * std::size_t(m_tiles.cols);
        int x = colBegin;
        // Whole tiles two vectors wide; depths are never NaN.
        static_assert(TILE == 8, "a tile is two vectors wide");
        for (; x + TILE <= colEnd; x += TILE) {
            __m128 left = _mm_set1_ps(-FLT_MAX), right = left;
            for (int row = 0; row < end - first; ++row) {
                const float* const at = depth + std::size_t(row) * width + std::size_t(x);
                left = _mm_max_ps(left, _mm_loadu_ps(at));
                right = _mm_max_ps(right, _mm_loadu_ps(at + 4));
            }
            __m128 most = _mm_max_ps(left, right);
            most = _mm_max_ps(most, _mm_shuffle_ps(most, most, _MM_SHUFFLE(1, 0, 3, 2)));
            most = _mm_max_ps(most, _mm_shuffle_ps(most, most, _MM_SHUFFLE(2, 3, 0, 1)));
            tiles[x / TILE] = _mm_cvtss_f32(most);
        }
        // A tile cut by the touched rectangle's right edge.
        for (; x < colEnd; x += TILE) {
            float most = -FLT_MAX;
            for (int row = 0; row < end - first; ++row) {
                const float* const at = depth + std::size_t(row) * width;
                for (int k = x; k < std::min(x + TILE, colEnd); ++k) {
                    most = std::max(most, at[k]);
                }
            }
            tiles[x / TILE] = most;
        }
    }
}

void IdsRenderer::Impl::drawSetAside(const rg::Geo& geo) {
    if (m_touched.empty()) {
        return;  // nothing drawn, nothing set aside
    }
    // Survivors are set up again by their points among the whole geometry's.
    m_meshProjected = m_projected.data();
    // In face order again: each run's triangles into the run of the same place.
    const std::size_t pieces = m_setAsideUsed;
    for (std::size_t k = 0; k < pieces; ++k) {
        nextRun();
    }
    m_shown.assign(pieces, 0);
    threading::forEachItem(pieces, pieces > 1, [&](std::size_t piece) {
        m_shown[piece] = fileHidden(m_runs[piece], m_setAside[piece], geo);
    });
    // When most of what was set aside shows, the two sides overlap little, as on a sheet that curves both
    // ways: setting aside then costs more than it saves, and the next renders, of much the same view, are
    // drawn in one pass before it is tried again.
    std::size_t setAside = 0, shown = 0;
    for (std::size_t k = 0; k < pieces; ++k) {
        setAside += m_setAside[k].face.size();
        shown += m_shown[k];
    }
    if (2 * shown > setAside) {
        m_onePassRenders = ONE_PASS_RENDERS;
    }
    drawBands(Rect(), Pass::REST);
}

}  // namespace cn::render
