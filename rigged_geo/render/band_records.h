#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <glm/vec3.hpp>

#include "rigged_geo/render/point_projection.h"

// Band records: what the set-up leaves to draw, filed under every band of rows it reaches, and the drawing of
// a band from them.
namespace cn::render::detail {

// Band records. A head, then either rows spans of consecutive rows from the band's row row on, or
// (rows = 0) the sorted corners of a triangle drawn row by row like renderTriangle. Kept small: the
// records of a dense mesh are written once and read once, and that traffic costs more than the drawing.
struct RecordHead {
    std::uint32_t face;
    std::uint16_t row;
    std::uint16_t rows;
};
// Cells jBegin..jLast of one row, all inside the raster. One cell: a is its depth. More: leftX (a),
// leftZ (b) and slope (c), as drawSpan takes them.
struct SpanRow {
    std::int32_t jBegin;
    std::int32_t jLast;
    float a;
    float b;
    float c;
};
struct CornersBody {
    float c[9];  // c0, c1, c2
};
// One cell of a few-cell triangle: its offset from the band's first cell and its depth.
struct CellEntry {
    std::uint32_t at;
    float z;
};
constexpr std::size_t HEAD_WORDS = sizeof(RecordHead) / 4;
constexpr std::size_t CELL_WORDS = sizeof(CellEntry) / 4;
constexpr std::size_t ROW_WORDS = sizeof(SpanRow) / 4;
constexpr std::size_t CORNER_WORDS = sizeof(CornersBody) / 4;
static_assert(sizeof(RecordHead) == 8 && sizeof(SpanRow) == 20 && sizeof(CornersBody) == 36, "record layout");

// Triangles of at most this many rows are filed as spans (at most four, one group of computeSpans). Taller
// ones cost more to file as spans than the drawing saves, so they are filed as corners.
constexpr int SPAN_ROWS = 2;
// Triangles of at most CELL_ROWS rows and CELLS_PER_ROW cells in each are filed as their cells, a head
// whose rows field holds CELLS_FLAG and the number of cells. Tall narrow ones, which a mesh turning away
// from the view has many of, draw faster as cells than row by row, with a span test per row.
constexpr int CELL_ROWS = 16;  // four groups of computeSpans
constexpr int CELLS_PER_ROW = 8;
constexpr std::uint16_t CELLS_FLAG = 0x8000;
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
            grow(words);
        }
        return m_words.data() + m_size;
    }
    void commit(std::size_t words) { m_size += words; }
    void clear() { m_size = 0; }
    const std::uint32_t* begin() const { return m_words.data(); }
    const std::uint32_t* end() const { return m_words.data() + m_size; }
    std::size_t size() const { return m_size; }

private:
    // Out of line, so that the units built for AVX2 make no copy of the vector's growth.
    void grow(std::size_t words);

    std::vector<std::uint32_t> m_words;
    std::size_t m_size = 0;
};

// How the raster's rows are cut into bands, and whether cell records can address a band's cells.
struct BandLayout {
    int width;
    int height;
    int bandRows;
    std::size_t bandCount;
    bool cellRecords;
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

// Draws the records of band band of runs [runs, runs + runCount) into depth and ids, which start at the band's
// first row, bandBegin. With TIES, a cell whose depth equals the new one goes to the lower face index; without,
// and with wide, spans go eight cells at a time.
template <bool TIES>
void drawBandRecords(const Run* runs, std::size_t runCount, std::size_t band, const BandLayout& layout, bool wide,
                     int bandBegin, int bandEnd, float* depth, std::size_t* ids);

}  // namespace cn::render::detail
