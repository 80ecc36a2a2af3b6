#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rigged_geo/geo.h"
#include "rigged_geo/render/band_filing.h"
#include "rigged_geo/render/band_records.h"
#include "rigged_geo/render/ids_renderer.h"
#include "rigged_geo/render/triangle_setup.h"

// The set-aside of hidden triangles: a closed mesh's far side waits until the near side is drawn, and only
// those of its triangles that may still show in front of what is drawn are set up at all.
namespace cn::render::detail {

// Columns and rows of a tile whose farthest depth is kept after the triangles not set aside are drawn.
constexpr int TILE = 8;
// Meshes of fewer faces are drawn in one pass: setting triangles aside saves less than the second pass costs.
constexpr std::size_t SET_ASIDE_MIN_FACES = 1024;
// Renders drawn in one pass after one where setting aside did not pay.
constexpr int ONE_PASS_RENDERS = 8;
// How much nearer than its corners a drawn cell may be, by the rounding of its depth along edges and spans,
// and how far past its corners' columns and rows its cells may reach.
constexpr float DEPTH_ROUNDING = 1e-5f;
constexpr float EXTENT_ROUNDING = 1.0f / 256.0f;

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

// The farthest depth of each tile of cells once the triangles not set aside are drawn: TILE columns by TILE
// rows of one band, the last of each shorter, cols tiles to a tile row; the tile row of every raster row.
struct TileDepths {
    std::vector<float> depth;
    std::vector<int> rowOf;
    int cols = 0;
    int bandRows = 0;  // of the bands the tiles were chosen for

    // The farthest depth of tiles [col0, col1] x [row0, row1].
    float farthest(int col0, int col1, int row0, int row1) const;
};

// The corners of a triangle face among the geometry's points.
void cornersOf(const rg::Geo& geo, std::uint32_t face, std::uint32_t (&corners)[3]);

// Sets a prepared triangle of a raster of width x height cells aside in hidden, unless it has no cell centre.
void setAside(SetAside& hidden, const PreparedTriangle& t, const TileDepths& tiles, int width, int height);

// Files the triangles set aside in hidden that may show in front of the drawn tiles of the touched rectangle, as
// the wide set-up of setUp files them, and returns how many. Only where the processor has AVX2.
std::size_t fileHiddenWide(Run& run, const SetAside& hidden, const TileDepths& tiles, const IdsRenderer::Rect& touched,
                           const rg::Geo& geo, const WideSetUp& setUp);

}  // namespace cn::render::detail
