#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <type_traits>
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

// Projector that maps each camera-space axis on its own, coordinate by coordinate:
// (scale * (p - origin)) / extent + offset gives (raster x, raster y, depth). Orthographic views use it;
// the renderer runs it in vector registers.
struct AxisProjector {
    float near;
    float far;
    glm::vec3 origin;
    glm::vec3 scale;
    glm::vec3 extent;
    glm::vec3 offset;

    glm::vec3 operator()(const glm::vec3& p) const { return (scale * (p - origin)) / extent + offset; }
};

namespace detail {

// Points [begin, end) of a mesh as a render prepares them through a projector it has no vector form of:
// into camera space, marked as inside the near/far slab and as ready (inside the slab, projected to a finite
// point inside the image box), the ready ones' projections widening the bounds min and max.
struct PointPiece {
    const glm::vec3* points;
    std::size_t begin;
    std::size_t end;
    const glm::mat4* modelView;
    bool affine;
    bool identity;
    const ClippingBox* zBox;
    const ClippingBox* imageBox;
    glm::vec3* camPoints;
    glm::vec3* projected;
    std::uint8_t* inSlab;
    std::uint8_t* ready;
    glm::vec2 min;
    glm::vec2 max;
};

// A projector as the renderer's compiled code takes it: the two it runs in vector registers by kind, any
// other through functions made for its type here, so that its calls still inline into the point loop.
struct ProjectorRef {
    enum class Kind { MAT, AXIS, OTHER };
    Kind kind;
    float near;
    float far;
    const void* projector;
    void (*preparePiece)(const void* projector, PointPiece& piece);
    glm::vec3 (*project)(const void* projector, const glm::vec3& p);
};

template <typename Projector>
void preparePieceThrough(const void* projector, PointPiece& piece) {
    const Projector& project = *static_cast<const Projector*>(projector);
    for (std::size_t i = piece.begin; i < piece.end; ++i) {
        glm::vec3 p = piece.points[i];
        if (!piece.identity) {
            const glm::vec4 q = *piece.modelView * glm::vec4(p, 1.0f);
            p = piece.affine ? glm::vec3(q) : glm::vec3(q) / q.w;
        }
        piece.camPoints[i] = p;
        const bool inSlab = outcode(*piece.zBox, p) == 0;
        piece.inSlab[i] = inSlab;
        piece.ready[i] = 0;
        if (inSlab) {
            const glm::vec3 q = project(p);
            piece.projected[i] = q;
            // The image box is closed and finite, so a NaN or infinite coordinate fails it.
            piece.ready[i] = outcode(*piece.imageBox, q) == 0 && q.x == q.x && q.y == q.y && q.z == q.z;
            if (piece.ready[i]) {
                piece.min.x = std::min(piece.min.x, q.x);
                piece.min.y = std::min(piece.min.y, q.y);
                piece.max.x = std::max(piece.max.x, q.x);
                piece.max.y = std::max(piece.max.y, q.y);
            }
        }
    }
}

// The raster's extent [0, width] x [0, height] and the drawn depths [-1, 1]: faces are cut there, which
// keeps every cell centre they hold.
inline ClippingBox rasterClippingBox(int width, int height) {
    return {0.0f, float(width), 0.0f, float(height), -1.0f, 1.0f};
}

template <typename Projector>
glm::vec3 projectThrough(const void* projector, const glm::vec3& p) {
    return (*static_cast<const Projector*>(projector))(p);
}

template <typename Projector>
ProjectorRef refTo(const Projector& projector) {
    const ProjectorRef::Kind kind = std::is_same<Projector, MatProjector>::value    ? ProjectorRef::Kind::MAT
                                    : std::is_same<Projector, AxisProjector>::value ? ProjectorRef::Kind::AXIS
                                                                                    : ProjectorRef::Kind::OTHER;
    return {
        kind, projector.near, projector.far, &projector, &preparePieceThrough<Projector>, &projectThrough<Projector>};
}

}  // namespace detail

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

    const IdsMat& ids() const;
    // The raster's size, also while it is let go (see setBandReader).
    int width() const;
    int height() const;

    // Whether one render may spread its work (point transforms, triangle set-up, row bands) over idle
    // workers of the default thread pool; on by default. The raster is the same either way. A caller
    // that already runs many renders side by side turns it off for each.
    void setParallel(bool parallel);

    // Whether the triangle set-up and the drawing of spans may use the processor's wider vector instructions,
    // where it has them (x86-64 with AVX2); on by default. The raster is the same either way.
    void setWideSetUp(bool wide);
    bool wideSetUp() const;

    // Rows [rowBegin, rowEnd) of a drawn band as a band reader sees them: cell (x, y) at
    // ids[std::size_t(y - rowBegin) * width + x]. Only columns [colBegin, colEnd) can hold a face.
    struct BandRows {
        const std::size_t* ids;
        std::size_t width;
        int rowBegin;
        int rowEnd;
        int colBegin;
        int colEnd;
    };

    // When set, render calls reader for every band of rows as soon as it is drawn, with the rows it shares
    // with the touched rectangle, which already holds its final size. The band is still in cache then: a
    // caller that reads every id costs a fraction of a pass over the whole raster afterwards. Bands of a
    // parallel render may be read side by side. A reader that throws fails the render; the next render
    // still clears every cell it drew.
    // Without keepRaster, a render draws each band apart, in rows of its own that stay in cache, and keeps
    // nothing once the reader has seen them. A caller that needs no more than the reader sees then saves
    // clearing and writing back the whole raster at every render, and its memory: the renderer lets its
    // raster go, ids() has no cells and touched() is empty. The raster comes back cleared when it is kept
    // again, or when renderTriangle draws into it. Throws what allocating the raster throws, changing nothing.
    void setBandReader(std::function<void(const BandRows&)> reader, bool keepRaster = true);
    // A renderer that draws apart for apartReader from the start, as after setBandReader(apartReader, false):
    // it never allocates a raster.
    IdsRenderer(int width, int height, std::function<void(const BandRows&)> apartReader);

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
        // The smallest rectangle holding both; an empty one, whose bounds are the extremes, adds nothing.
        void widen(const Rect& r) {
            minX = std::min(minX, r.minX);
            minY = std::min(minY, r.minY);
            maxX = std::max(maxX, r.maxX);
            maxY = std::max(maxY, r.maxY);
        }
    };
    const Rect& touched() const;

    IdsRenderer(const IdsRenderer& other);
    IdsRenderer(IdsRenderer&& other) noexcept;
    IdsRenderer& operator=(const IdsRenderer& other);
    IdsRenderer& operator=(IdsRenderer&& other) noexcept;
    ~IdsRenderer();

private:
    // The raster, the scratch of renders and the steps that make them, in the renderer's own sources.
    struct Impl;

    void renderThrough(const rg::Geo& geo, const glm::mat4& modelView, const detail::ProjectorRef& projector,
                       bool skipBackFaces);

    std::unique_ptr<Impl> m_impl;
};

template <typename Projector>
void IdsRenderer::render(const rg::Geo& geo, const glm::mat4& modelView, const Projector& projector,
                         bool skipBackFaces) {
    renderThrough(geo, modelView, detail::refTo(projector), skipBackFaces);
}

}  // namespace cn::render
