#include "rigged_geo/render/ids_renderer.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <utility>

#include "rigged_geo/scene/mvp.h"
#include "utils/base_exception.h"

namespace cn::render {

namespace {

constexpr float kIntegral = 8388608.0f;  // 2^23: floats at least this large are whole numbers

// Halves away from zero, as the raster cells are defined. Exact, and without a library call on the
// hot path: x - trunc(x) is exact in float.
inline float roundHalfAway(float x) {
    if (!(std::fabs(x) < kIntegral)) {
        return x;  // whole already, or NaN
    }
    int i = static_cast<int>(x);
    const float d = x - static_cast<float>(i);
    if (d >= 0.5f) {
        ++i;
    } else if (d <= -0.5f) {
        --i;
    }
    return static_cast<float>(i);
}

// floor and ceil of a finite x with |x| < 2^23.
inline int floorInt(float x) {
    const int i = static_cast<int>(x);
    return static_cast<float>(i) > x ? i - 1 : i;
}

inline int ceilInt(float x) {
    const int i = static_cast<int>(x);
    return static_cast<float>(i) < x ? i + 1 : i;
}

}  // namespace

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
    const float x = roundHalfAway(p.x), y = roundHalfAway(p.y);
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
      m_height(height) {
    if (width < 0 || height < 0) {
        throw utils::BaseException("A face-id raster cannot have a negative size");
    }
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

void IdsRenderer::widenTouched(const std::vector<glm::vec3>& polygon) {
    // The triangle pass writes up to the rounded x of a vertex but never the row of its last vertex.
    for (const glm::vec3& v : polygon) {
        m_touched.minX = std::min(m_touched.minX, static_cast<int>(v.x));
        m_touched.minY = std::min(m_touched.minY, static_cast<int>(v.y));
        m_touched.maxX = std::max(m_touched.maxX, static_cast<int>(roundHalfAway(v.x)) + 1);
        m_touched.maxY = std::max(m_touched.maxY, static_cast<int>(v.y) + 1);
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
    if (m_polygon.empty()) {
        return;
    }
    // After the image clip every coordinate lies in [0, size - 0.5], so the integer conversions hold.
    widenTouched(m_polygon);
    PreparedTriangle triangle;
    for (std::size_t k = 2; k < m_polygon.size(); ++k) {
        if (prepareTriangle(faceIdx, m_polygon[0], m_polygon[k - 1], m_polygon[k], skipBackFaces, triangle)) {
            m_triangles.push_back(triangle);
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
        c->x = roundHalfAway(c->x);
        c->y = roundHalfAway(c->y);
    }
    if (c0.y == c1.y && c0.y == c2.y) {
        return false;
    }
    if (c0.y > c1.y) std::swap(c0, c1);
    if (c0.y > c2.y) std::swap(c0, c2);
    if (c1.y > c2.y) std::swap(c1, c2);
    if (!(c2.y - c0.y > 0.0f)) {
        return false;
    }
    // Rows c0.y .. c2.y - 1 are drawn; nothing when they all lie outside the raster.
    if (!(c2.y > 0.0f && c0.y < float(m_height))) {
        return false;
    }
    out.c0 = c0;
    out.c1 = c1;
    out.c2 = c2;
    out.face = faceIdx;
    return true;
}

void IdsRenderer::rasteriseRows(const PreparedTriangle& t, int rowBegin, int rowEnd, Rect* written) {
    const glm::vec3 &c0 = t.c0, &c1 = t.c1, &c2 = t.c2;
    // Local copies: the id stores could otherwise alias them and force a reload per cell.
    const std::size_t face = t.face;
    const int width = m_width;
    float* const depthData = m_depth.data();
    std::size_t* const idsData = m_ids.data.data();
    const float height = c2.y - c0.y;
    const float firstHeight = c1.y - c0.y;
    const float colLimit = float(m_width) + 1.0f;
    for (int row = rowBegin; row < rowEnd; ++row) {
        const float i = float(row) - c0.y;
        const bool secondHalf = i > firstHeight || c1.y == c0.y;
        const float segmentHeight = secondHalf ? c2.y - c1.y : firstHeight;
        const float alpha = i / height;
        const float beta = (i - (secondHalf ? firstHeight : 0.0f)) / segmentHeight;
        glm::vec3 a = c0 + (c2 - c0) * alpha;
        glm::vec3 b = secondHalf ? c1 + (c2 - c1) * beta : c0 + (c1 - c0) * beta;
        if (a.x > b.x) std::swap(a, b);
        // Span ends limited to just outside the raster first, so that the integer conversions hold; the
        // columns kept are the same.
        const int first = ceilInt(std::clamp(a.x, -1.0f, colLimit));
        const int last = floorInt(std::clamp(b.x, -1.0f, colLimit));
        if (first > last) {
            continue;
        }
        const int jBegin = std::max(first, 0), jLast = std::min(last, width - 1);
        if (jBegin > jLast) {
            continue;
        }
        const std::size_t rowOffset = std::size_t(row) * std::size_t(width);
        float* depth = depthData + rowOffset;
        std::size_t* ids = idsData + rowOffset;
        if (first == last) {
            // A single column takes the depth of the span's right end.
            if (b.z < depth[jBegin]) {
                depth[jBegin] = b.z;
                ids[jBegin] = face;
            }
        } else {
            const float slope = (b.z - a.z) / (b.x - a.x);
            for (int j = jBegin; j <= jLast; ++j) {
                const float z = a.z + slope * (float(j) - a.x);
                if (z < depth[j]) {
                    depth[j] = z;
                    ids[j] = face;
                }
            }
        }
        if (written) {
            written->minX = std::min(written->minX, jBegin);
            written->maxX = std::max(written->maxX, jLast + 1);
            written->minY = std::min(written->minY, row);
            written->maxY = std::max(written->maxY, row + 1);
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

void IdsRenderer::drawBands(const Rect& previous) {
    // Rows are processed in bands small enough to stay in cache while every triangle that reaches the
    // band is drawn, in face order; a cell lies in exactly one band, so it sees the same sequence of
    // depth tests as in a single pass. The previous render's cells are cleared band by band just before.
    const int bandRows = std::clamp(int(786432 / (std::max(m_width, 1) * 12)), 4, 256);
    const int bands = (m_height + bandRows - 1) / bandRows;
    m_bandStarts.assign(std::size_t(bands) + 1, 0);
    for (const PreparedTriangle& t : m_triangles) {
        const RowRange rows = rowRange(t);
        for (int b = rows.begin / bandRows; b <= (rows.end - 1) / bandRows; ++b) ++m_bandStarts[std::size_t(b) + 1];
    }
    for (std::size_t b = 1; b < m_bandStarts.size(); ++b) m_bandStarts[b] += m_bandStarts[b - 1];
    m_bandEntries.resize(m_bandStarts.back());
    m_bandFill.assign(m_bandStarts.begin(), m_bandStarts.end() - 1);
    for (std::uint32_t i = 0; i < m_triangles.size(); ++i) {
        const RowRange rows = rowRange(m_triangles[i]);
        for (int b = rows.begin / bandRows; b <= (rows.end - 1) / bandRows; ++b) {
            m_bandEntries[m_bandFill[std::size_t(b)]++] = i;
        }
    }
    for (int b = 0; b < bands; ++b) {
        const int bandBegin = b * bandRows, bandEnd = std::min(bandBegin + bandRows, m_height);
        clearRows(previous, bandBegin, bandEnd);
        for (std::size_t e = m_bandStarts[std::size_t(b)]; e < m_bandStarts[std::size_t(b) + 1]; ++e) {
            const PreparedTriangle& t = m_triangles[m_bandEntries[e]];
            const RowRange rows = rowRange(t);
            rasteriseRows(t, std::max(rows.begin, bandBegin), std::min(rows.end, bandEnd), nullptr);
        }
    }
    m_triangles.clear();
}

}  // namespace cn::render
