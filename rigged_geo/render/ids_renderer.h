#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "math/geometry.h"
#include "rigged_geo/geo.h"
#include "rigged_geo/render/clipping.h"

namespace cn::render {

// Perspective projector of the face-id rasteriser: camera space to (pixel x, pixel y, OpenGL depth),
// y up. near and far are positive distances along -z.
struct MatProjector {
    float near;
    float far;
    glm::mat4 projection;

    glm::vec3 operator()(const glm::vec3& p) const { return math::transform(p, projection); }
};

// CPU rasteriser of geometry-wide face indices with a z-buffer. Made once for a raster size and reused:
// every render first clears only the rectangle that the previous one touched.
//
// Raster coordinates: column x and row y are pixels with y up, as the views count them: cell (i, j) is
// the pixel covering [i, i + 1) x [j, j + 1) and holds the nearest face whose outline contains its centre
// (i + 0.5, j + 0.5). Faces are sampled exactly there, so the face a cell names is the face a ray through
// its centre meets.
//
// Any projector type handed to render offers public float members near and far (only camera-space z in
// [-far, -near] is drawn) and a const call operator from a camera-space point to (raster x, raster y,
// depth); smaller depth is nearer and only depths in [-1, 1] are drawn.
class IdsRenderer {
public:
    // The face-id raster: row after row, cell (x, y) at data[y * width + x], rg::NO_FACE where empty.
    class IdsMat {
    public:
        IdsMat(std::size_t height, std::size_t width);

        std::size_t height() const { return m_height; }
        std::size_t width() const { return m_width; }

        // Sets cells with minX <= x < maxX and minY <= y < maxY (clamped to the raster).
        void set(std::size_t minX, std::size_t minY, std::size_t maxX, std::size_t maxY, std::size_t value);
        // Face of the cell holding p (the cell (floor(x), floor(y))); rg::NO_FACE outside the raster or
        // for a non-finite point.
        std::size_t findFaceId(const glm::vec2& p) const;
        // Faces found in the half-open rectangle (clamped to the raster), empty cells left out.
        rg::FaceIdSet faceIdSet(std::size_t minX, std::size_t minY, std::size_t maxX, std::size_t maxY) const;

        std::vector<std::size_t> data;

    private:
        std::size_t m_height;
        std::size_t m_width;
    };

    // Throws utils::BaseException for a negative size.
    IdsRenderer(int width, int height);

    const IdsMat& ids() const { return m_ids; }

    // Renders through a MatProjector built from projection (near and far as cn::scene::nearPlane/farPlane).
    void render(const rg::Geo& geo, const glm::mat4& modelView, const glm::mat4& projection, bool skipBackFaces);

    // Replaces the raster's content by the faces of geo seen through projector; faces are drawn in
    // geometry-wide order, so at equal depth the lower face index keeps a cell.
    template <typename Projector>
    void render(const rg::Geo& geo, const glm::mat4& modelView, const Projector& projector, bool skipBackFaces);

    // Scan-converts one triangle of (raster x, raster y, depth) corners with the depth test: every cell
    // whose centre lies inside the triangle or on its outline is tested. With
    // skipBackFaces, clockwise (y up) and degenerate triangles are skipped. Triangles with a non-finite
    // corner are skipped.
    void renderTriangle(std::size_t faceIdx, glm::vec3 c0, glm::vec3 c1, glm::vec3 c2, bool skipBackFaces);

    // Clears the touched rectangle (cells rg::NO_FACE, depth FLT_MAX) and empties it.
    void reset();

    // Every face in the raster; empty when nothing was drawn.
    rg::FaceIdSet faceIdSet() const;

    // Half-open rectangle [min, max) holding every cell that differs from the cleared state; empty when
    // max < min.
    struct Rect {
        int minX = std::numeric_limits<int>::max();
        int minY = std::numeric_limits<int>::max();
        int maxX = std::numeric_limits<int>::min();
        int maxY = std::numeric_limits<int>::min();

        bool empty() const { return maxX < minX || maxY < minY; }
    };
    const Rect& touched() const { return m_touched; }

private:
    // Camera-space points of one mesh and, for the points inside the near/far slab, their projections.
    // A point is ready when it lies inside the slab and projects to a finite point inside the image box:
    // a triangle of ready corners needs no clipping, and its sampling corners are computed once per point.
    template <typename Projector>
    void preparePoints(const rg::Mesh& mesh, const glm::mat4& modelView, bool affine, bool identity,
                       const ClippingBox& zBox, const ClippingBox& imageBox, const Projector& projector);
    // A triangle ready for scan conversion: corners in sampling coordinates (cell centres at whole
    // numbers: a pixel position minus half a pixel) sorted by row, some row inside the raster.
    struct PreparedTriangle {
        glm::vec3 c0, c1, c2;
        std::size_t face;
    };
    struct RowRange {
        int begin;
        int end;
    };

    // Float bounds of the drawn vertices; the touched rectangle follows from them at the end of a render,
    // since truncation and rounding keep the order of their arguments.
    struct Bounds {
        float minX = std::numeric_limits<float>::infinity();
        float minY = std::numeric_limits<float>::infinity();
        float maxX = -std::numeric_limits<float>::infinity();
        float maxY = -std::numeric_limits<float>::infinity();

        void widen(const glm::vec3& v) {
            minX = std::min(minX, v.x);
            minY = std::min(minY, v.y);
            maxX = std::max(maxX, v.x);
            maxY = std::max(maxY, v.y);
        }
    };

    void touchedFromBounds();
    void addReadyTriangle(std::size_t faceIdx, std::uint32_t i0, std::uint32_t i1, std::uint32_t i2,
                          bool skipBackFaces);
    void clampTouched();
    void rasterisePolygon(std::size_t faceIdx, bool skipBackFaces);
    bool prepareTriangle(std::size_t faceIdx, glm::vec3 c0, glm::vec3 c1, glm::vec3 c2, bool skipBackFaces,
                         PreparedTriangle& out) const;
    // The same for corners already in sampling coordinates and culled.
    bool prepareSampled(std::size_t faceIdx, glm::vec3 c0, glm::vec3 c1, glm::vec3 c2, PreparedTriangle& out) const;
    // Rows whose centres lie in [c0.y, c2.y), limited to the raster, so that far-off corners cost nothing.
    RowRange rowRange(const PreparedTriangle& t) const {
        return {static_cast<int>(std::ceil(std::max(t.c0.y, 0.0f))),
                static_cast<int>(std::ceil(std::min(t.c2.y, float(m_height))))};
    }
    void rasteriseRows(const PreparedTriangle& t, int rowBegin, int rowEnd, Rect* written);
    void clearRows(const Rect& rect, int rowBegin, int rowEnd);
    // Files a triangle under every band of rows it reaches, keeping face order within a band.
    void bin(const PreparedTriangle& t);
    void clearBins();
    void drawBands(const Rect& previous);

    IdsMat m_ids;
    std::vector<float> m_depth;
    Rect m_touched;
    int m_width;
    int m_height;

    // Per-render scratch, kept to avoid allocating on every frame.
    std::vector<glm::vec3> m_camPoints;
    std::vector<glm::vec3> m_projected;
    std::vector<std::uint8_t> m_inSlab;
    std::vector<std::uint8_t> m_ready;
    std::vector<glm::vec3> m_sampling;
    Bounds m_bounds;
    std::vector<glm::vec3> m_polygon;
    // Rows are drawn in bands small enough to stay in cache; each band holds its own copies of the
    // triangles that reach it, so that drawing a band reads them in sequence.
    int m_bandRows;
    std::vector<std::vector<PreparedTriangle>> m_bands;
};

namespace detail {
// A pixel position in sampling coordinates, where the centre of cell i is i.
inline glm::vec3 toSampling(const glm::vec3& p) { return {p.x - 0.5f, p.y - 0.5f, p.z}; }

// The raster's extent [0, width] x [0, height] and the drawn depths [-1, 1]: faces are cut there, which
// keeps every cell centre they hold.
inline ClippingBox rasterClippingBox(int width, int height) {
    return {0.0f, float(width), 0.0f, float(height), -1.0f, 1.0f};
}

inline bool allFinite(const std::vector<glm::vec3>& polygon) {
    for (const glm::vec3& v : polygon) {
        // x - x is 0 for finite x and NaN for infinities and NaN.
        if (!(v.x - v.x == 0.0f && v.y - v.y == 0.0f && v.z - v.z == 0.0f)) {
            return false;
        }
    }
    return true;
}

// Whether every vertex lies inside the box, so that clipping would leave the polygon as it is.
inline bool allInside(const ClippingBox& box, const std::vector<glm::vec3>& polygon) {
    unsigned any = 0;
    for (const glm::vec3& v : polygon) {
        any |= outcode(box, v);
    }
    return any == 0;
}
}  // namespace detail

template <typename Projector>
void IdsRenderer::preparePoints(const rg::Mesh& mesh, const glm::mat4& modelView, bool affine, bool identity,
                                const ClippingBox& zBox, const ClippingBox& imageBox, const Projector& projector) {
    const std::vector<glm::vec3>& points = mesh.points();
    const std::size_t n = points.size();
    m_camPoints.resize(n);
    m_projected.resize(n);
    m_inSlab.resize(n);
    m_ready.resize(n);
    m_sampling.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        glm::vec3 p = points[i];
        if (!identity) {
            const glm::vec4 q = modelView * glm::vec4(p, 1.0f);
            p = affine ? glm::vec3(q) : glm::vec3(q) / q.w;
        }
        m_camPoints[i] = p;
        m_inSlab[i] = outcode(zBox, p) == 0;
        m_ready[i] = 0;
        if (m_inSlab[i]) {
            const glm::vec3 q = projector(p);
            m_projected[i] = q;
            // The image box is closed and finite, so a NaN or infinite coordinate fails it.
            if (outcode(imageBox, q) == 0 && q.x == q.x && q.y == q.y && q.z == q.z) {
                m_ready[i] = 1;
                m_sampling[i] = detail::toSampling(q);
            }
        }
    }
}

template <typename Projector>
void IdsRenderer::render(const rg::Geo& geo, const glm::mat4& modelView, const Projector& projector,
                         bool skipBackFaces) {
    // The previous render's cells are cleared band by band while drawing, which has the effect of reset().
    const Rect previous = m_touched;
    m_touched = Rect();
    m_bounds = Bounds();
    clearBins();
    try {
        const bool identity = rg::isExactIdentity(modelView);
        const bool affine = math::detail::noProjectionTransformation(modelView);
        const ClippingBox zBox = createZClippingBox(-projector.far, -projector.near);
        const ClippingBox imageBox = detail::rasterClippingBox(m_width, m_height);

        std::size_t faceIdx = 0;
        for (std::size_t m = 0; m < geo.meshesCount(); ++m) {
            const rg::Mesh& mesh = geo.mesh(m);
            if (mesh.facesCount() == 0) {
                continue;
            }
            preparePoints(mesh, modelView, affine, identity, zBox, imageBox, projector);
            const std::size_t pointsCount = mesh.pointsCount();
            const std::vector<std::uint32_t>& indices = mesh.facePoints();
            const std::vector<std::size_t>& offsets = mesh.faceOffsets();
            for (std::size_t f = 0; f < offsets.size(); ++f, ++faceIdx) {
                const std::size_t begin = offsets[f];
                const std::size_t end = f + 1 < offsets.size() ? offsets[f + 1] : indices.size();
                if (begin == end) {
                    continue;
                }
                if (end - begin == 3) {
                    const std::uint32_t i0 = indices[begin], i1 = indices[begin + 1], i2 = indices[begin + 2];
                    if (i0 < pointsCount && i1 < pointsCount && i2 < pointsCount &&
                        (m_ready[i0] & m_ready[i1] & m_ready[i2])) {
                        addReadyTriangle(faceIdx, i0, i1, i2, skipBackFaces);
                        continue;
                    }
                }
                // A corner naming a point the mesh lacks makes the face unusable rather than a stray read.
                bool inSlab = true, valid = true;
                for (std::size_t v = begin; v < end; ++v) {
                    valid = valid && indices[v] < pointsCount;
                    inSlab = valid && inSlab && m_inSlab[indices[v]];
                }
                if (!valid) {
                    continue;
                }
                m_polygon.clear();
                if (inSlab) {
                    // The near/far clip would leave this face as it is.
                    for (std::size_t v = begin; v < end; ++v) {
                        m_polygon.push_back(m_projected[indices[v]]);
                    }
                } else {
                    for (std::size_t v = begin; v < end; ++v) {
                        m_polygon.push_back(m_camPoints[indices[v]]);
                    }
                    clipPolygon(zBox, m_polygon, nullptr);
                    for (glm::vec3& v : m_polygon) {
                        v = projector(v);
                    }
                }
                // A degenerate projection can give non-finite corners; they would poison the raster bounds.
                if (m_polygon.empty() || !detail::allFinite(m_polygon)) {
                    continue;
                }
                if (!detail::allInside(imageBox, m_polygon)) {
                    clipPolygon(imageBox, m_polygon, nullptr);
                }
                rasterisePolygon(faceIdx, skipBackFaces);
            }
        }
        touchedFromBounds();
        drawBands(previous);
    } catch (...) {
        // Nothing is drawn before every allocation has succeeded, so the raster still holds (part of) the
        // previous render: keep its rectangle so that the next render clears it.
        m_touched = previous;
        clearBins();
        throw;
    }
    clampTouched();
}

}  // namespace cn::render
