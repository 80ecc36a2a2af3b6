#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

namespace detail {
// Spans of a few rows of one triangle.
struct RowSpans;
}  // namespace detail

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
    // The raster's size, also while it is let go (see setBandReader).
    int width() const { return m_width; }
    int height() const { return m_height; }

    // Whether one render may spread its work (point transforms, triangle set-up, row bands) over idle
    // workers of the default thread pool; on by default. The raster is the same either way. A caller
    // that already runs many renders side by side turns it off for each.
    void setParallel(bool parallel) { m_parallel = parallel; }

    // Whether the triangle set-up and the drawing of spans may use the processor's wider vector instructions,
    // where it has them (x86-64 with AVX2); on by default. The raster is the same either way.
    void setWideSetUp(bool wide);
    bool wideSetUp() const { return m_wideSetUp; }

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
    const Rect& touched() const { return m_touched; }

private:
    // Float bounds holding every drawn vertex: the touched rectangle follows from them at the end of a
    // render, since truncation and rounding keep the order of their arguments.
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
        void widen(const Bounds& b) {
            minX = std::min(minX, b.minX);
            minY = std::min(minY, b.minY);
            maxX = std::max(maxX, b.maxX);
            maxY = std::max(maxY, b.maxY);
        }
    };

    // Camera-space points of one mesh and, for the points inside the near/far slab, their projections.
    // A point is ready when it lies inside the slab and projects to a finite point inside the image box:
    // a triangle of ready corners needs no clipping.
    // Returns the bounds of the ready points' projections, which hold every triangle of ready corners.
    // Projections go to m_projected from pointBase on.
    template <typename Projector>
    Bounds preparePoints(const rg::Mesh& mesh, std::size_t pointBase, const glm::mat4& modelView, bool affine,
                         bool identity, const ClippingBox& zBox, const ClippingBox& imageBox,
                         const Projector& projector);
    // Points [begin, end) one by one through the projector.
    template <typename Projector>
    void preparePointsScalar(const std::vector<glm::vec3>& points, std::size_t begin, std::size_t end,
                             const glm::mat4& modelView, bool affine, bool identity, const ClippingBox& zBox,
                             const ClippingBox& imageBox, const Projector& projector, Bounds& ready);
    // The same for the projectors the renderer knows, in vector registers with the very operations of
    // glm's matrix product and of the projector, so that every coordinate comes out the same.
    // project maps one point in the lanes of a register, projectFour four points a coordinate to a
    // register.
    template <typename ProjectLanes, typename ProjectFour>
    void preparePointsInLanes(const std::vector<glm::vec3>& points, std::size_t begin, std::size_t end,
                              const glm::mat4& modelView, bool affine, bool identity, const ClippingBox& zBox,
                              const ClippingBox& imageBox, const ProjectLanes& project, const ProjectFour& projectFour,
                              Bounds& ready);
    void preparePointsMat(const std::vector<glm::vec3>& points, std::size_t begin, std::size_t end,
                          const glm::mat4& modelView, bool affine, bool identity, const ClippingBox& zBox,
                          const ClippingBox& imageBox, const MatProjector& projector, Bounds& ready);
    void preparePointsAxis(const std::vector<glm::vec3>& points, std::size_t begin, std::size_t end,
                           const glm::mat4& modelView, bool affine, bool identity, const ClippingBox& zBox,
                           const ClippingBox& imageBox, const AxisProjector& projector, Bounds& ready);
    // The same for eight points at a time in wider vectors, through a MatProjector or an AxisProjector, from
    // begin on as long as eight are left; returns where it stopped. Only where the processor has them.
    std::size_t preparePointsWide(const std::vector<glm::vec3>& points, std::size_t begin, std::size_t end,
                                  const glm::mat4& modelView, bool affine, bool identity, const ClippingBox& zBox,
                                  const ClippingBox& imageBox, const MatProjector& projector, Bounds& ready);
    std::size_t preparePointsWide(const std::vector<glm::vec3>& points, std::size_t begin, std::size_t end,
                                  const glm::mat4& modelView, bool affine, bool identity, const ClippingBox& zBox,
                                  const ClippingBox& imageBox, const AxisProjector& projector, Bounds& ready);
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

    // Records appended one after the other as 32-bit words; clearing keeps the storage.
    class Stream {
    public:
        // Room for words more words at the end, to be written by the caller.
        std::uint32_t* append(std::size_t words) {
            std::uint32_t* at = reserve(words);
            m_size += words;
            return at;
        }
        // Room for up to words more words at the end; the first of them written are kept by commit.
        std::uint32_t* reserve(std::size_t words) {
            if (m_size + words > m_words.size()) {
                m_words.resize(std::max(2 * m_words.size(), m_size + words + 1024));
            }
            return m_words.data() + m_size;
        }
        void commit(std::size_t words) { m_size += words; }
        void clear() { m_size = 0; }
        const std::uint32_t* begin() const { return m_words.data(); }
        const std::uint32_t* end() const { return m_words.data() + m_size; }
        std::size_t size() const { return m_size; }

    private:
        std::vector<std::uint32_t> m_words;
        std::size_t m_size = 0;
    };

    // Triangles set aside until the others are drawn, an array of each: faces; the first
    // and last tile columns and tile rows their cells could reach, each pair in the low and high 16 bits;
    // and the nearest depths of their corners. Each on cache lines of its own, since each is filled by its
    // own worker.
    struct alignas(64) SetAside {
        Stream face;
        Stream tileCols;
        Stream tileRows;
        Stream nearest;

        void clear() {
            for (Stream* s : {&face, &tileCols, &tileRows, &nearest}) {
                s->clear();
            }
        }
    };

    // What a run of consecutive faces leaves to draw, filed under every band of rows it reaches, in
    // face order; drawing a band takes the runs in order, so every cell sees the faces in face order
    // whichever thread set them up. A short triangle is filed as the spans of its rows, computed while
    // setting up, so that one with no cell centre is dropped there and drawing a band only tests depths.
    struct Run {
        std::vector<Stream> bands;
        Bounds bounds;
        std::vector<glm::vec3> polygon;  // scratch of the clipped faces
    };

    // Calls body(0) .. body(count - 1), on idle pool workers too when parallel; returns once every call
    // has returned and rethrows the first exception one threw. Never waits for a worker that has not
    // started: the caller takes whatever items are left itself.
    static void forEachItem(std::size_t count, bool parallel, const std::function<void(std::size_t)>& body);
    // How many pieces of about minItems each a parallel step over items splits into.
    std::size_t piecesFor(std::size_t items, std::size_t minItems) const;
    // How many pieces the set-up of a mesh's faces splits into.
    std::size_t setUpPiecesFor(std::size_t faces) const;

    void touchedFromBounds(const Bounds& bounds);
    // A triangle of ready corners into out; false when it is culled or holds no cell centre.
    bool prepareReadyTriangle(std::size_t faceIdx, std::uint32_t i0, std::uint32_t i1, std::uint32_t i2,
                              bool skipBackFaces, PreparedTriangle& out) const;
    void clampTouched();
    void rasterisePolygon(Run& run, std::size_t faceIdx, bool skipBackFaces) const;
    // Faces [faceBegin, faceEnd) of a prepared mesh into run; project maps the corners that the near/far
    // clip makes, the only points not prepared beforehand.
    // With hidden, triangles of ready corners of the side m_asideFacing names are not filed but kept there
    // for fileHidden.
    void setUpFaces(Run& run, const rg::Mesh& mesh, std::size_t faceBase, std::size_t faceBegin, std::size_t faceEnd,
                    const ClippingBox& zBox, const ClippingBox& imageBox,
                    const std::function<glm::vec3(const glm::vec3&)>& project, bool skipBackFaces,
                    SetAside* hidden) const;
    bool prepareTriangle(std::size_t faceIdx, glm::vec3 c0, glm::vec3 c1, glm::vec3 c2, bool skipBackFaces,
                         PreparedTriangle& out) const;
    // The same for corners already in sampling coordinates and culled.
    bool prepareSampled(std::size_t faceIdx, glm::vec3 c0, glm::vec3 c1, glm::vec3 c2, PreparedTriangle& out) const;
    // Rows whose centres lie in [c0.y, c2.y), limited to the raster, so that far-off corners cost nothing.
    // Both arguments lie in [0, height] for a prepared triangle, so ceil reduces to a truncation and a
    // comparison instead of a library call.
    RowRange rowRange(const PreparedTriangle& t) const {
        return {ceilNonNegative(std::max(t.c0.y, 0.0f)), ceilNonNegative(std::min(t.c2.y, float(m_height)))};
    }
    // Whether the wide set-up is used: it finds a row's band by a division of floats, whose truncation is exact
    // while the row plus the band's rows stays below 2^24.
    bool wideSetUpUsable() const { return m_wideSetUp && m_cellRecords && m_height <= (1 << 23); }
    // Whether corners (x, y up) go anticlockwise.
    static bool facesView(const glm::vec3& p0, const glm::vec3& p1, const glm::vec3& p2) {
        return !((p1.x - p0.x) * (p2.y - p0.y) - (p1.y - p0.y) * (p2.x - p0.x) <= 0.0f);
    }
    static int ceilNonNegative(float x) {
        const int i = static_cast<int>(x);
        return static_cast<float>(i) < x ? i + 1 : i;
    }
    // Draws rows [rowBegin, rowEnd) of a triangle into depth and ids, which start at row firstRow. With TIES, a
    // cell whose depth equals the new one goes to the lower face index, whatever was drawn first.
    template <bool TIES>
    void rasteriseRows(const PreparedTriangle& t, int rowBegin, int rowEnd, float* depth, std::size_t* ids,
                       int firstRow, Rect* written) const;
    void clearRows(const Rect& rect, int rowBegin, int rowEnd);
    // Files count triangles, at most SET_UP_BATCH, in face order under every band of rows each reaches; a
    // triangle whose rows hold no cell centre is dropped.
    void binBatch(Run& run, const PreparedTriangle* triangles, std::size_t count) const;
    // The same with eight rows of spans at a time in wider vectors. Only where the processor has them.
    void binBatchWide(Run& run, const PreparedTriangle* triangles, std::size_t count) const;
    // Either, with rowSpansOf finding the spans.
    template <typename RowSpansOf>
    void binBatchWith(Run& run, const PreparedTriangle* triangles, std::size_t count,
                      const RowSpansOf& rowSpansOf) const;
    static constexpr std::size_t SET_UP_BATCH = 32;
    // Triangle faces of ready corners, as the wide set-up takes them: corner k of face i is point corner[k][i].
    struct FaceBatch {
        // Past count, up to the next multiple of eight, point 0 and no face in particular.
        std::uint32_t corner[3][SET_UP_BATCH];
        std::uint32_t face[SET_UP_BATCH];
        std::size_t count = 0;
    };
    // Sets up and files a batch, in face order, eight triangles side by side in wider vectors: with the
    // same records as prepareReadyTriangle and binBatch make. Only where the processor has them.
    void fileFacesWide(Run& run, const FaceBatch& batch, bool skipBackFaces, SetAside* hidden) const;
    // The same for the faces a batch holds, if any, the lanes past them filled in; empties it.
    void fileFaceBatch(Run& run, FaceBatch& batch, bool skipBackFaces, SetAside* hidden) const;
    // Appends faces f, f + 1, ... of a prepared mesh to batch eight at a time, as long as all eight are
    // triangles of ready corners stored one after the other and the batch has room; returns how many.
    std::size_t batchReadyTrianglesWide(const rg::Mesh& mesh, std::size_t faceBase, std::size_t f, std::size_t faceEnd,
                                        FaceBatch& batch) const;
    // bin with the triangle's rows and, when it has few enough of them to be filed as its cells, their
    // spans, four rows to a group.
    void binSpans(Run& run, const PreparedTriangle& t, const RowRange& rows, const detail::RowSpans* spans) const;
    // A triangle as its sorted corners, drawn row by row, under every band of rows it reaches.
    void fileCorners(Run& run, const PreparedTriangle& t, const RowRange& rows) const;
    // Files the cells of a triangle of count rows from rowBegin on, whose spans are given four rows to a
    // group, unless a row has too many cells for a cell record: then files nothing and returns false.
    bool fileCells(Run& run, std::size_t face, int rowBegin, int count, const detail::RowSpans* spans) const;
    void clearRuns();
    // Band rows for a render drawn side by side or on one thread.
    void chooseBands(bool parallel);
    // Checks what the band records can hold and chooses the bands.
    void beginRender(const rg::Geo& geo);
    // The run that set-up fills next, emptied; runs keep their storage from render to render.
    Run& nextRun();
    // Which part of a render drawBands draws: all of it; or first all but the triangles set aside, after
    // which it keeps each tile's farthest depth, and then those set aside that may still show, drawn so
    // that every cell ends as if all had been drawn in face order.
    enum class Pass { WHOLE, FIRST, REST };
    void drawBands(const Rect& previous, Pass pass);
    // Draws a band's records into depth and ids, which start at the band's first row.
    template <bool TIES>
    void drawBand(std::size_t band, int bandBegin, int bandEnd, float* depth, std::size_t* ids);
    // Whether bands are drawn apart from the raster, for the band reader alone.
    bool drawsApart() const { return !m_keepRaster && m_bandReader; }
    // Allocates the raster, cleared, or lets it go; either way nothing is left to clear. Changes nothing
    // when allocating throws.
    void holdRaster(bool hold);
    // Whether the raster is allocated: one let go has no cells.
    bool holdsRaster() const {
        return m_ids.width() == std::size_t(m_width) && m_ids.height() == std::size_t(m_height);
    }
    // Rows of one band drawn apart, kept from render to render, and the renderer's stock of them.
    struct BandScratch;
    // Holds the stock; a copy starts with none of its own, since scratch rows keep nothing a render needs.
    class ScratchStock {
    public:
        ScratchStock();
        ~ScratchStock();
        ScratchStock(const ScratchStock&);
        ScratchStock& operator=(const ScratchStock&);

        BandScratch& operator*() const { return *m_stock; }

    private:
        std::unique_ptr<BandScratch> m_stock;
    };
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
    // Files the triangles set aside in hidden that may show in front of the drawn tiles, and returns how many;
    // the same eight at a time in wider vectors, where the wide set-up is used.
    std::size_t fileHidden(Run& run, const SetAside& hidden, const rg::Geo& geo) const;
    std::size_t fileHiddenWide(Run& run, const SetAside& hidden, const rg::Geo& geo) const;
    // Sets a prepared triangle aside in hidden, unless it has no cell centre.
    void setAside(SetAside& hidden, const PreparedTriangle& t) const;
    // The farthest depth of tiles [col0, col1] x [row0, row1].
    float farthestDepth(int col0, int col1, int row0, int row1) const;
    // The corners of a triangle face among the geometry's points.
    static void cornersOf(const rg::Geo& geo, std::uint32_t face, std::uint32_t (&corners)[3]);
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
    ScratchStock m_scratch;

    // Per-render scratch, kept to avoid allocating on every frame.
    std::vector<glm::vec3> m_camPoints;
    // Projections of every mesh's points, mesh after mesh, and at least one float more; the set-up reads
    // the current mesh's from m_meshProjected.
    std::vector<glm::vec3> m_projected;
    glm::vec3* m_meshProjected = nullptr;
    std::vector<std::uint8_t> m_inSlab;
    std::vector<std::uint8_t> m_ready;
    bool m_allReady = false;  // every point of the mesh being set up is ready
    std::vector<Bounds> m_pieceBounds;
    // Rows are drawn in bands small enough to stay in cache; each band holds its own copies of the
    // triangles that reach it, so that drawing a band reads them in sequence.
    int m_cacheBandRows;
    int m_bandRows = 0;
    std::size_t m_bandCount = 0;
    bool m_cellRecords = true;
    std::vector<Run> m_runs;
    std::size_t m_runsUsed = 0;
    // Triangles set aside by each run of the set-up, and the farthest depth of each tile of cells: TILE
    // columns by TILE rows of one band, the last of each shorter; tile row of every raster row.
    std::vector<SetAside> m_setAside;
    std::size_t m_setAsideUsed = 0;
    bool m_asideFacing = false;        // the triangles facing the view are set aside, rather than the others
    std::vector<std::size_t> m_shown;  // of each run's set aside, how many may show
    int m_onePassRenders = 0;          // renders left to draw in one pass
    std::vector<float> m_tileDepth;
    std::vector<int> m_tileRowOf;
    int m_tileCols = 0;
    int m_tileBandRows = 0;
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
IdsRenderer::Bounds IdsRenderer::preparePoints(const rg::Mesh& mesh, std::size_t pointBase, const glm::mat4& modelView,
                                               bool affine, bool identity, const ClippingBox& zBox,
                                               const ClippingBox& imageBox, const Projector& projector) {
    const std::vector<glm::vec3>& points = mesh.points();
    const std::size_t n = points.size();
    m_meshProjected = m_projected.data() + pointBase;
    m_camPoints.resize(n);
    m_inSlab.resize(n);
    m_ready.resize(n);
    const std::size_t pieces = piecesFor(n, 2048);
    m_pieceBounds.assign(pieces, Bounds());
    forEachItem(pieces, pieces > 1, [&](std::size_t piece) {
        const std::size_t begin = n * piece / pieces, end = n * (piece + 1) / pieces;
        Bounds& ready = m_pieceBounds[piece];
        if constexpr (std::is_same<Projector, MatProjector>::value) {
            preparePointsMat(points, begin, end, modelView, affine, identity, zBox, imageBox, projector, ready);
        } else if constexpr (std::is_same<Projector, AxisProjector>::value) {
            preparePointsAxis(points, begin, end, modelView, affine, identity, zBox, imageBox, projector, ready);
        } else {
            preparePointsScalar(points, begin, end, modelView, affine, identity, zBox, imageBox, projector, ready);
        }
    });
    Bounds bounds;
    for (const Bounds& b : m_pieceBounds) {
        bounds.widen(b);
    }
    m_allReady = n > 0 && std::memchr(m_ready.data(), 0, n) == nullptr;
    return bounds;
}

template <typename Projector>
void IdsRenderer::preparePointsScalar(const std::vector<glm::vec3>& points, std::size_t begin, std::size_t end,
                                      const glm::mat4& modelView, bool affine, bool identity, const ClippingBox& zBox,
                                      const ClippingBox& imageBox, const Projector& projector, Bounds& ready) {
    for (std::size_t i = begin; i < end; ++i) {
        glm::vec3 p = points[i];
        if (!identity) {
            const glm::vec4 q = modelView * glm::vec4(p, 1.0f);
            p = affine ? glm::vec3(q) : glm::vec3(q) / q.w;
        }
        m_camPoints[i] = p;
        const bool inSlab = outcode(zBox, p) == 0;
        m_inSlab[i] = inSlab;
        m_ready[i] = 0;
        if (inSlab) {
            const glm::vec3 q = projector(p);
            m_meshProjected[i] = q;
            // The image box is closed and finite, so a NaN or infinite coordinate fails it.
            m_ready[i] = outcode(imageBox, q) == 0 && q.x == q.x && q.y == q.y && q.z == q.z;
            if (m_ready[i]) {
                ready.widen(q);
            }
        }
    }
}

template <typename Projector>
void IdsRenderer::render(const rg::Geo& geo, const glm::mat4& modelView, const Projector& projector,
                         bool skipBackFaces) {
    // The previous render's cells are cleared band by band while drawing, which has the effect of reset().
    const Rect previous = m_touched;
    clearRuns();
    beginRender(geo);
    m_touched = Rect();
    try {
        const bool identity = rg::isExactIdentity(modelView);
        const bool affine = math::detail::noProjectionTransformation(modelView);
        const ClippingBox zBox = createZClippingBox(-projector.far, -projector.near);
        const ClippingBox imageBox = detail::rasterClippingBox(m_width, m_height);
        const bool setAside = setsAsideHidden(geo, skipBackFaces);
        bool anyAside = false;  // whether some mesh sets a side aside
        m_setAsideUsed = 0;
        if (setAside) {
            chooseTiles();
        }

        // A triangle is drawn within the bounds of its corners: of its mesh's ready points, or of its
        // clipped polygon, which its run keeps.
        Bounds bounds;
        std::size_t faceBase = 0, pointBase = 0;
        m_projected.resize(geo.pointsCount() + 1);  // the wide set-up reads each point as four floats
        for (std::size_t m = 0; m < geo.meshesCount(); ++m) {
            const rg::Mesh& mesh = geo.mesh(m);
            const std::size_t faces = mesh.facesCount();
            pointBase += mesh.pointsCount();
            if (faces == 0) {
                continue;
            }
            bounds.widen(preparePoints(mesh, pointBase - mesh.pointsCount(), modelView, affine, identity, zBox,
                                       imageBox, projector));
            // Consecutive runs of faces are set up side by side, each into its own run; a mesh set up in
            // one piece joins the last run, so that many small meshes do not make many runs.
            const std::size_t pieces = setUpPiecesFor(faces);
            if (pieces > 1 || m_runsUsed == 0) {
                for (std::size_t k = 0; k < pieces; ++k) {
                    nextRun();
                }
            }
            const std::size_t first = m_runsUsed - pieces;
            const bool meshAside = setAside && choosesSideAside(mesh);
            anyAside = anyAside || meshAside;
            if (setAside) {
                setAsideFor(m_runsUsed);
            }
            const std::function<glm::vec3(const glm::vec3&)> project = [&projector](const glm::vec3& p) {
                return projector(p);
            };
            forEachItem(pieces, pieces > 1, [&](std::size_t piece) {
                setUpFaces(m_runs[first + piece], mesh, faceBase, faces * piece / pieces, faces * (piece + 1) / pieces,
                           zBox, imageBox, project, skipBackFaces, meshAside ? &m_setAside[first + piece] : nullptr);
            });
            faceBase += faces;
        }
        for (std::size_t k = 0; k < m_runsUsed; ++k) {
            bounds.widen(m_runs[k].bounds);
        }
        touchedFromBounds(bounds);
        clampTouched();
        drawBands(previous, anyAside ? Pass::FIRST : Pass::WHOLE);
        if (anyAside) {
            drawSetAside(geo);
        }
        if (drawsApart()) {
            m_touched = Rect();
        }
    } catch (...) {
        // A held raster holds (part of) the previous render and whatever was drawn of this one: keep both
        // rectangles so that the next render clears them. Drawn apart, no raster is left to clear.
        if (holdsRaster()) {
            m_touched.widen(previous);
        } else {
            m_touched = Rect();
        }
        clearRuns();
        throw;
    }
}

}  // namespace cn::render
