#include "rigged_geo/render/ids_renderer.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "rigged_geo/scene/mvp.h"
#include "utils/base_exception.h"

namespace cn::render {

IdsRenderer::IdsMat::IdsMat(std::size_t height, std::size_t width)
    : data(height * width, rg::NO_FACE), m_height(height), m_width(width) {}

void IdsRenderer::IdsMat::set(std::size_t minX, std::size_t minY, std::size_t maxX, std::size_t maxY,
                              std::size_t value) {
    maxX = std::min(maxX, m_width);
    maxY = std::min(maxY, m_height);
    if (minX >= maxX) {
        return;
    }
    for (std::size_t y = minY; y < maxY; ++y) {
        std::fill(data.begin() + static_cast<std::ptrdiff_t>(y * m_width + minX),
                  data.begin() + static_cast<std::ptrdiff_t>(y * m_width + maxX), value);
    }
}

std::size_t IdsRenderer::IdsMat::findFaceId(const glm::vec2& p) const {
    const float x = std::floor(p.x), y = std::floor(p.y);
    // Comparisons in float first: NaN and huge values never reach the integer conversion.
    if (!(x >= 0.0f && y >= 0.0f && x < float(m_width) && y < float(m_height))) {
        return rg::NO_FACE;
    }
    const std::size_t col = static_cast<std::size_t>(x), row = static_cast<std::size_t>(y);
    if (col >= m_width || row >= m_height) {
        return rg::NO_FACE;
    }
    return data[row * m_width + col];
}

rg::FaceIdSet IdsRenderer::IdsMat::faceIdSet(std::size_t minX, std::size_t minY, std::size_t maxX,
                                             std::size_t maxY) const {
    rg::FaceIdSet result;
    maxX = std::min(maxX, m_width);
    maxY = std::min(maxY, m_height);
    if (minX >= maxX || minY >= maxY) {
        return result;
    }
    std::size_t largest = 0;
    std::size_t found = 0;
    for (std::size_t y = minY; y < maxY; ++y) {
        for (std::size_t x = minX; x < maxX; ++x) {
            const std::size_t id = data[y * m_width + x];
            if (id != rg::NO_FACE) {
                largest = std::max(largest, id);
                ++found;
            }
        }
    }
    if (found == 0) {
        return result;
    }
    // A flag per possible index is cheapest for face indices of a rendered geometry; cells written by
    // hand may hold anything, so a huge index falls back to sorting what was found.
    if (largest <= 4 * data.size() + 1024) {
        std::vector<std::uint8_t> flags(largest + 1, 0);
        for (std::size_t y = minY; y < maxY; ++y) {
            for (std::size_t x = minX; x < maxX; ++x) {
                const std::size_t id = data[y * m_width + x];
                if (id != rg::NO_FACE) flags[id] = 1;
            }
        }
        for (std::size_t id = 0; id <= largest; ++id) {
            if (flags[id]) result.add(id);
        }
    } else {
        for (std::size_t y = minY; y < maxY; ++y) {
            for (std::size_t x = minX; x < maxX; ++x) {
                const std::size_t id = data[y * m_width + x];
                if (id != rg::NO_FACE) result.add(id);
            }
        }
    }
    return result;
}

IdsRenderer::IdsRenderer(int width, int height)
    : m_ids(height < 0 ? 0 : std::size_t(height), width < 0 ? 0 : std::size_t(width)),
      m_depth(m_ids.data.size(), FLT_MAX),
      m_width(width),
      m_height(height),
      m_bandRows(std::clamp(int(786432 / (std::max(width, 1) * 12)), 4, 256)) {
    if (width < 0 || height < 0) {
        throw utils::BaseException("A face-id raster cannot have a negative size");
    }
    m_bands.resize(std::size_t((m_height + m_bandRows - 1) / m_bandRows));
}

void IdsRenderer::render(const rg::Geo& geo, const glm::mat4& modelView, const glm::mat4& projection,
                         bool skipBackFaces) {
    const MatProjector projector{scene::nearPlane(projection), scene::farPlane(projection), projection};
    render(geo, modelView, projector, skipBackFaces);
}

void IdsRenderer::reset() {
    clearRows(m_touched, 0, m_height);
    m_touched = Rect();
}

rg::FaceIdSet IdsRenderer::faceIdSet() const {
    if (m_touched.empty()) {
        return {};
    }
    return m_ids.faceIdSet(std::size_t(std::max(m_touched.minX, 0)), std::size_t(std::max(m_touched.minY, 0)),
                           std::size_t(std::max(m_touched.maxX, 0)), std::size_t(std::max(m_touched.maxY, 0)));
}

void IdsRenderer::touchedFromBounds() {
    if (!(m_bounds.minX <= m_bounds.maxX)) {
        return;  // no vertex drawn
    }
    // A cell is written only when its centre lies within the vertices' bounds, so cell i with
    // i + 0.5 >= min is at least floor(min) and cell i with i + 0.5 <= max is below floor(max) + 1. After
    // the image clip every coordinate lies in [0, size], so the integer conversions hold.
    m_touched.minX = static_cast<int>(m_bounds.minX);
    m_touched.minY = static_cast<int>(m_bounds.minY);
    m_touched.maxX = static_cast<int>(m_bounds.maxX) + 1;
    m_touched.maxY = static_cast<int>(m_bounds.maxY) + 1;
}

void IdsRenderer::addReadyTriangle(std::size_t faceIdx, std::uint32_t i0, std::uint32_t i1, std::uint32_t i2,
                                   bool skipBackFaces) {
    const glm::vec3 &p0 = m_projected[i0], &p1 = m_projected[i1], &p2 = m_projected[i2];
    m_bounds.widen(p0);
    m_bounds.widen(p1);
    m_bounds.widen(p2);
    if (skipBackFaces) {
        const float cross = (p1.x - p0.x) * (p2.y - p0.y) - (p1.y - p0.y) * (p2.x - p0.x);
        if (cross <= 0.0f) {
            return;
        }
    }
    PreparedTriangle triangle;
    if (prepareSampled(faceIdx, m_sampling[i0], m_sampling[i1], m_sampling[i2], triangle)) {
        bin(triangle);
    }
}

void IdsRenderer::clampTouched() {
    if (m_touched.empty()) {
        return;
    }
    m_touched.minX = std::max(m_touched.minX, 0);
    m_touched.minY = std::max(m_touched.minY, 0);
    m_touched.maxX = std::min(m_touched.maxX, m_width);
    m_touched.maxY = std::min(m_touched.maxY, m_height);
}

void IdsRenderer::rasterisePolygon(std::size_t faceIdx, bool skipBackFaces) {
    for (const glm::vec3& v : m_polygon) {
        m_bounds.widen(v);
    }
    PreparedTriangle triangle;
    for (std::size_t k = 2; k < m_polygon.size(); ++k) {
        if (prepareTriangle(faceIdx, m_polygon[0], m_polygon[k - 1], m_polygon[k], skipBackFaces, triangle)) {
            bin(triangle);
        }
    }
}

bool IdsRenderer::prepareTriangle(std::size_t faceIdx, glm::vec3 c0, glm::vec3 c1, glm::vec3 c2, bool skipBackFaces,
                                  PreparedTriangle& out) const {
    if (skipBackFaces) {
        const float cross = (c1.x - c0.x) * (c2.y - c0.y) - (c1.y - c0.y) * (c2.x - c0.x);
        if (cross <= 0.0f) {
            return false;
        }
    }
    for (glm::vec3* c : {&c0, &c1, &c2}) {
        if (!std::isfinite(c->x) || !std::isfinite(c->y) || !std::isfinite(c->z)) {
            return false;
        }
        *c = detail::toSampling(*c);
    }
    return prepareSampled(faceIdx, c0, c1, c2, out);
}

bool IdsRenderer::prepareSampled(std::size_t faceIdx, glm::vec3 c0, glm::vec3 c1, glm::vec3 c2,
                                 PreparedTriangle& out) const {
    if (c0.y == c1.y && c0.y == c2.y) {
        return false;
    }
    if (c0.y > c1.y) std::swap(c0, c1);
    if (c0.y > c2.y) std::swap(c0, c2);
    if (c1.y > c2.y) std::swap(c1, c2);
    if (!(c2.y - c0.y > 0.0f)) {
        return false;
    }
    // Rows whose centres lie in [c0.y, c2.y) are drawn; nothing when they all lie outside the raster.
    if (!(c2.y > 0.0f && c0.y < float(m_height))) {
        return false;
    }
    out.c0 = c0;
    out.c1 = c1;
    out.c2 = c2;
    out.face = faceIdx;
    return true;
}

namespace {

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

#if defined(__SSE2__)

inline __m128 select(__m128 mask, __m128 a, __m128 b) { return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b)); }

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

#else

// floor and ceil of a finite x with |x| < 2^23.
inline int floorInt(float x) {
    const int i = static_cast<int>(x);
    return static_cast<float>(i) > x ? i - 1 : i;
}

inline int ceilInt(float x) {
    const int i = static_cast<int>(x);
    return static_cast<float>(i) < x ? i + 1 : i;
}

inline void computeSpans(const glm::vec3& c0, const glm::vec3& c1, const glm::vec3& c2, int row, float colLimit,
                         RowSpans& out) {
    const float height = c2.y - c0.y;
    const float firstHeight = c1.y - c0.y;
    for (int k = 0; k < 4; ++k) {
        const float i = float(row + k) - c0.y;
        const bool secondHalf = i > firstHeight || c1.y == c0.y;
        const float segmentHeight = secondHalf ? c2.y - c1.y : firstHeight;
        const float alpha = i / height;
        const float beta = (i - (secondHalf ? firstHeight : 0.0f)) / segmentHeight;
        glm::vec3 a = c0 + (c2 - c0) * alpha;
        glm::vec3 b = secondHalf ? c1 + (c2 - c1) * beta : c0 + (c1 - c0) * beta;
        if (a.x > b.x) std::swap(a, b);
        out.first[k] = ceilInt(std::clamp(a.x, -1.0f, colLimit));
        out.last[k] = floorInt(std::clamp(b.x, -1.0f, colLimit));
        out.leftX[k] = a.x;
        out.leftZ[k] = a.z;
        out.rightZ[k] = b.z;
        out.slope[k] = (b.z - a.z) / (b.x - a.x);
    }
}

#endif

// Depth test of columns jBegin..jLast of one row (offset into the buffers), depth z(j) = leftZ + slope *
// (j - leftX). size is the buffers' length: groups of four may read and rewrite unchanged cells past jLast,
// never past the end.
inline void drawSpan(float* depth, std::size_t* ids, std::size_t offset, std::size_t size, int jBegin, int jLast,
                     float leftX, float leftZ, float slope, std::size_t face) {
    int j = jBegin;
#if defined(__SSE2__)
    const __m128 vLeftX = _mm_set1_ps(leftX), vLeftZ = _mm_set1_ps(leftZ), vSlope = _mm_set1_ps(slope);
    const __m128i vFace = _mm_set1_epi64x(static_cast<long long>(face));
    const __m128i vEnd = _mm_set1_epi32(jLast + 1);
    const __m128i lanes = _mm_setr_epi32(0, 1, 2, 3);
    for (; j <= jLast && offset + std::size_t(j) + 4 <= size; j += 4) {
        const __m128i col = _mm_add_epi32(_mm_set1_epi32(j), lanes);
        const __m128 z = _mm_add_ps(vLeftZ, _mm_mul_ps(vSlope, _mm_sub_ps(_mm_cvtepi32_ps(col), vLeftX)));
        float* d = depth + offset + std::size_t(j);
        const __m128 stored = _mm_loadu_ps(d);
        const __m128 nearer = _mm_and_ps(_mm_cmplt_ps(z, stored), _mm_castsi128_ps(_mm_cmplt_epi32(col, vEnd)));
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
#endif
    for (; j <= jLast; ++j) {
        const float z = leftZ + slope * (float(j) - leftX);
        const std::size_t at = offset + std::size_t(j);
        if (z < depth[at]) {
            depth[at] = z;
            ids[at] = face;
        }
    }
}

}  // namespace

void IdsRenderer::rasteriseRows(const PreparedTriangle& t, int rowBegin, int rowEnd, Rect* written) {
    // Local copies: the id stores could otherwise alias them and force a reload per cell.
    const std::size_t face = t.face;
    const int width = m_width;
    float* const depthData = m_depth.data();
    std::size_t* const idsData = m_ids.data.data();
    const std::size_t size = m_depth.size();
    const float colLimit = float(m_width) + 1.0f;
    RowSpans spans;
    for (int row = rowBegin; row < rowEnd; row += 4) {
        computeSpans(t.c0, t.c1, t.c2, row, colLimit, spans);
        const int rows = std::min(4, rowEnd - row);
        for (int k = 0; k < rows; ++k) {
            const int first = spans.first[k], last = spans.last[k];
            const int jBegin = std::max(first, 0), jLast = std::min(last, width - 1);
            if (jBegin > jLast) {
                continue;
            }
            const std::size_t offset = std::size_t(row + k) * std::size_t(width);
            if (first == last) {
                // A single column takes the depth of the span's right end.
                if (spans.rightZ[k] < depthData[offset + std::size_t(jBegin)]) {
                    depthData[offset + std::size_t(jBegin)] = spans.rightZ[k];
                    idsData[offset + std::size_t(jBegin)] = face;
                }
            } else {
                drawSpan(depthData, idsData, offset, size, jBegin, jLast, spans.leftX[k], spans.leftZ[k],
                         spans.slope[k], face);
            }
            if (written) {
                written->minX = std::min(written->minX, jBegin);
                written->maxX = std::max(written->maxX, jLast + 1);
                written->minY = std::min(written->minY, row + k);
                written->maxY = std::max(written->maxY, row + k + 1);
            }
        }
    }
}

void IdsRenderer::renderTriangle(std::size_t faceIdx, glm::vec3 c0, glm::vec3 c1, glm::vec3 c2, bool skipBackFaces) {
    PreparedTriangle t;
    if (!prepareTriangle(faceIdx, c0, c1, c2, skipBackFaces, t)) {
        return;
    }
    const RowRange rows = rowRange(t);
    // Within render the touched rectangle already holds every written cell; direct calls widen it by what
    // they write so that the next reset clears it.
    Rect written;
    rasteriseRows(t, rows.begin, rows.end, &written);
    if (!written.empty()) {
        m_touched.minX = std::min(m_touched.minX, written.minX);
        m_touched.maxX = std::max(m_touched.maxX, written.maxX);
        m_touched.minY = std::min(m_touched.minY, written.minY);
        m_touched.maxY = std::max(m_touched.maxY, written.maxY);
    }
}

void IdsRenderer::clearRows(const Rect& rect, int rowBegin, int rowEnd) {
    if (rect.empty()) {
        return;
    }
    const int minX = std::clamp(rect.minX, 0, m_width), maxX = std::clamp(rect.maxX, 0, m_width);
    const int minY = std::max({rect.minY, rowBegin, 0}), maxY = std::min({rect.maxY, rowEnd, m_height});
    if (minX >= maxX) {
        return;
    }
    for (int y = minY; y < maxY; ++y) {
        const std::size_t offset = std::size_t(y) * std::size_t(m_width);
        std::fill(m_ids.data.begin() + std::ptrdiff_t(offset + std::size_t(minX)),
                  m_ids.data.begin() + std::ptrdiff_t(offset + std::size_t(maxX)), rg::NO_FACE);
        std::fill(m_depth.begin() + std::ptrdiff_t(offset + std::size_t(minX)),
                  m_depth.begin() + std::ptrdiff_t(offset + std::size_t(maxX)), FLT_MAX);
    }
}

void IdsRenderer::bin(const PreparedTriangle& t) {
    const RowRange rows = rowRange(t);
    for (int b = rows.begin / m_bandRows; b <= (rows.end - 1) / m_bandRows; ++b) {
        m_bands[std::size_t(b)].push_back(t);
    }
}

void IdsRenderer::clearBins() {
    for (std::vector<PreparedTriangle>& band : m_bands) {
        band.clear();
    }
}

void IdsRenderer::drawBands(const Rect& previous) {
    // Every triangle that reaches a band is drawn there in face order; a cell lies in exactly one band, so
    // it sees the same sequence of depth tests as in a single pass. The previous render's cells are cleared
    // band by band just before.
    for (std::size_t b = 0; b < m_bands.size(); ++b) {
        const int bandBegin = int(b) * m_bandRows, bandEnd = std::min(bandBegin + m_bandRows, m_height);
        clearRows(previous, bandBegin, bandEnd);
        for (const PreparedTriangle& t : m_bands[b]) {
            const RowRange rows = rowRange(t);
            rasteriseRows(t, std::max(rows.begin, bandBegin), std::min(rows.end, bandEnd), nullptr);
        }
    }
    clearBins();
}

}  // namespace cn::render
