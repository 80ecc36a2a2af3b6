#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "rigged_geo/geo.h"
#include "rigged_geo/render/band_filing.h"
#include "rigged_geo/render/band_records.h"
#include "rigged_geo/render/band_scratch.h"
#include "rigged_geo/render/clipping.h"
#include "rigged_geo/render/ids_renderer.h"
#include "rigged_geo/render/point_projection.h"
#include "rigged_geo/render/set_aside.h"
#include "rigged_geo/render/triangle_setup.h"

namespace cn::render {

// A render: the points of each mesh are prepared (point_projection), its faces set up side by side in runs of
// consecutive faces (triangle_setup) and filed as band records under every band of rows they reach
// (band_filing), and the bands drawn from the records in face order (band_records), in the raster or, drawn
// apart, in band scratch rows. Triangles of a closed mesh's far side may wait until the rest is drawn
// (set_aside). The steps built for AVX2 live in the *_wide units and are reached only where the processor has
// it.
struct IdsRenderer::Impl {
    Impl(int width, int height);

    // The render's flow; see IdsRenderer::render.
    void render(const rg::Geo& geo, const glm::mat4& modelView, const detail::ProjectorRef& projector,
                bool skipBackFaces);

    // The raster (ids_renderer.cpp).

    // Allocates the raster, cleared, or lets it go; either way nothing is left to clear. Changes nothing
    // when allocating throws.
    void holdRaster(bool hold);
    // Whether the raster is allocated: one let go has no cells.
    bool holdsRaster() const {
        return m_ids.width() == std::size_t(m_width) && m_ids.height() == std::size_t(m_height);
    }
    // Whether bands are drawn apart from the raster, for the band reader alone.
    bool drawsApart() const { return !m_keepRaster && m_bandReader; }
    void touchedFromBounds(const detail::Bounds& bounds);
    void clampTouched();
    void clearRows(const Rect& rect, int rowBegin, int rowEnd);
    // How many pieces of about minItems each a parallel step over items splits into.
    std::size_t piecesFor(std::size_t items, std::size_t minItems) const;
    // How many pieces the set-up of a mesh's faces splits into.
    std::size_t setUpPiecesFor(std::size_t faces) const;
    // Checks what the band records can hold and chooses the bands.
    void beginRender(const rg::Geo& geo);

    // Point projection (point_projection.cpp).

    // Camera-space points of one mesh and, for the points inside the near/far slab, their projections.
    // A point is ready when it lies inside the slab and projects to a finite point inside the image box:
    // a triangle of ready corners needs no clipping.
    // Returns the bounds of the ready points' projections, which hold every triangle of ready corners.
    // Projections go to m_projected from pointBase on.
    detail::Bounds preparePoints(const rg::Mesh& mesh, std::size_t pointBase, const glm::mat4& modelView, bool affine,
                                 bool identity, const ClippingBox& zBox, const ClippingBox& imageBox,
                                 const detail::ProjectorRef& projector);
    // The same for points [begin, end) and the projectors the renderer knows, in vector registers with the very
    // operations of glm's matrix product and of the projector, so that every coordinate comes out the same.
    // project maps one point in the lanes of a register, projectFour four points a coordinate to a register.
    template <typename ProjectLanes, typename ProjectFour>
    void preparePointsInLanes(const std::vector<glm::vec3>& points, std::size_t begin, std::size_t end,
                              const glm::mat4& modelView, bool affine, bool identity, const ClippingBox& zBox,
                              const ClippingBox& imageBox, const ProjectLanes& project, const ProjectFour& projectFour,
                              detail::Bounds& ready);
    template <typename ProjectFour>
    std::size_t preparePointsFour(const std::vector<glm::vec3>& points, std::size_t begin, std::size_t end,
                                  const glm::mat4& modelView, bool affine, bool identity, const ClippingBox& zBox,
                                  const ClippingBox& imageBox, const ProjectFour& projectFour, detail::Bounds& ready);
    void preparePointsMat(const std::vector<glm::vec3>& points, std::size_t begin, std::size_t end,
                          const glm::mat4& modelView, bool affine, bool identity, const ClippingBox& zBox,
                          const ClippingBox& imageBox, const MatProjector& projector, detail::Bounds& ready);
    void preparePointsAxis(const std::vector<glm::vec3>& points, std::size_t begin, std::size_t end,
                           const glm::mat4& modelView, bool affine, bool identity, const ClippingBox& zBox,
                           const ClippingBox& imageBox, const AxisProjector& projector, detail::Bounds& ready);

    // Triangle set-up (triangle_setup.cpp).

    // Faces [faceBegin, faceEnd) of a prepared mesh into run; project maps the corners that the near/far
    // clip makes, the only points not prepared beforehand.
    // With hidden, triangles of ready corners of the side m_asideFacing names are not filed but kept there
    // for fileHidden.
    void setUpFaces(detail::Run& run, const rg::Mesh& mesh, std::size_t faceBase, std::size_t faceBegin,
                    std::size_t faceEnd, const ClippingBox& zBox, const ClippingBox& imageBox,
                    const std::function<glm::vec3(const glm::vec3&)>& project, bool skipBackFaces,
                    detail::SetAside* hidden) const;
    // Face faceIdx, of corners indices [begin, end) of a prepared mesh's, which may need clipping: clipped and
    // into run as a fan of triangles.
    void setUpPolygon(detail::Run& run, const rg::Mesh& mesh, std::size_t faceIdx, std::size_t begin, std::size_t end,
                      const ClippingBox& zBox, const ClippingBox& imageBox,
                      const std::function<glm::vec3(const glm::vec3&)>& project, bool skipBackFaces) const;
    void rasterisePolygon(detail::Run& run, std::size_t faceIdx, bool skipBackFaces) const;
    // Whether the wide set-up is used: it finds a row's band by a division of floats, whose truncation is exact
    // while the row plus the band's rows stays below 2^24.
    bool wideSetUpUsable() const { return m_wideSetUp && m_cellRecords && m_height <= (1 << 23); }
    detail::BandLayout layout() const { return {m_width, m_height, m_bandRows, m_bandCount, m_cellRecords}; }
    detail::WideSetUp wideSetUpContext() const {
        return {layout(), m_meshProjected, m_tiles.rowOf.data(), m_asideFacing};
    }

    // Band records (band_records.cpp).

    // Band rows for a render drawn side by side or on one thread.
    void chooseBands(bool parallel);
    void clearRuns();
    // The run that set-up fills next, emptied; runs keep their storage from render to render.
    detail::Run& nextRun();
    // Which part of a render drawBands draws: all of it; or first all but the triangles set aside, after
    // which it keeps each tile's farthest depth, and then those set aside that may still show, drawn so
    // that every cell ends as if all had been drawn in face order.
    enum class Pass { WHOLE, FIRST, REST };
    void drawBands(const Rect& previous, Pass pass);

    // The set-aside of hidden triangles (set_aside.cpp).

    // Whether a render of geo may set the triangles of one side aside, those facing away from the view or
    // those facing it, until the others are drawn: then most of them, a closed mesh's far side, lie behind
    // what is drawn and are dropped without being set up. A render it declines for a while after setting
    // aside did not pay counts down that while.
    bool setsAsideHidden(const rg::Geo& geo, bool skipBackFaces);
    // Whether the set-up of a prepared mesh sets triangles of one side aside, and which side (m_asideFacing):
    // chosen from a sample of its triangles.
    bool choosesSideAside(const rg::Mesh& mesh);
    // Streams of triangles set aside for the first runs runs, those not yet used emptied: a run's triangles
    // are set aside in the stream of its place.
    void setAsideFor(std::size_t runs);
    // Tiles for the bands chosen.
    void chooseTiles();
    // The farthest depth of each tile of the rows [rowBegin, rowEnd) of a band, within the touched rectangle.
    void keepTileDepths(int band, int rowBegin, int rowEnd);
    // Files the triangles set aside in hidden that may show in front of the drawn tiles, and returns how many.
    std::size_t fileHidden(detail::Run& run, const detail::SetAside& hidden, const rg::Geo& geo) const;
    // Draws the triangles set aside, after the others are drawn.
    void drawSetAside(const rg::Geo& geo);

    // The raster, of no cells while not held.
    IdsMat m_ids;
    std::vector<float> m_depth;
    // The cells that the next render or reset must clear; empty while no raster is held.
    Rect m_touched;
    int m_width;
    int m_height;
    bool m_parallel = true;
    bool m_wideSetUp = false;
    std::function<void(const BandRows&)> m_bandReader;
    bool m_keepRaster = true;
    detail::ScratchStock m_scratch;

    // Per-render scratch, kept to avoid allocating on every frame.
    std::vector<glm::vec3> m_camPoints;
    // Projections of every mesh's points, mesh after mesh, and at least one float more; the set-up reads
    // the current mesh's from m_meshProjected.
    std::vector<glm::vec3> m_projected;
    glm::vec3* m_meshProjected = nullptr;
    std::vector<std::uint8_t> m_inSlab;
    std::vector<std::uint8_t> m_ready;
    bool m_allReady = false;  // every point of the mesh being set up is ready
    std::vector<detail::Bounds> m_pieceBounds;
    // Rows are drawn in bands small enough to stay in cache; each band holds its own copies of the
    // triangles that reach it, so that drawing a band reads them in sequence.
    int m_cacheBandRows;
    int m_bandRows = 0;
    std::size_t m_bandCount = 0;
    bool m_cellRecords = true;
    std::vector<detail::Run> m_runs;
    std::size_t m_runsUsed = 0;
    // Triangles set aside by each run of the set-up, and the farthest depth of each tile of cells.
    std::vector<detail::SetAside> m_setAside;
    std::size_t m_setAsideUsed = 0;
    bool m_asideFacing = false;        // the triangles facing the view are set aside, rather than the others
    std::vector<std::size_t> m_shown;  // of each run's set aside, how many may show
    int m_onePassRenders = 0;          // renders left to draw in one pass
    detail::TileDepths m_tiles;
};

}  // namespace cn::render
