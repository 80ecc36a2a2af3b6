#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <immintrin.h>

#include "rigged_geo/render/band_filing.h"
#include "rigged_geo/render/band_filing_steps.h"
#include "rigged_geo/render/set_aside.h"
#include "rigged_geo/render/wide_lanes.h"

// Built for AVX2, and only the functions defined below: the renderer reaches them only where the processor
// has it. What the headers above define keeps the plain instruction set, since plain code may be handed
// this unit's copy of a function they share.
#pragma GCC push_options
#pragma GCC target("avx2")

namespace cn::render::detail {
namespace {

struct WideRowSpans {
    void operator()(const glm::vec3& c0, const glm::vec3& c1, const glm::vec3& c2, int rowBegin, int rowEnd,
                    float colLimit, RowSpans* spans) const {
        const int count = rowEnd - rowBegin;
        if (count > 0 && count <= CELL_ROWS) {
            for (int g = 0; 8 * g < count; ++g) {
                computeSpans8(c0, c1, c2, rowBegin + 8 * g, colLimit, spans + 2 * g);
            }
        }
    }
};

// One corner of eight triangles, a lane each, from points stored as (x, y, z) with at least one float after
// the last.
struct Corner8 {
    __m256 x, y, z;
};
[[gnu::always_inline]] inline __m256 loadPair(const glm::vec3* points, std::uint32_t low, std::uint32_t high) {
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(&points[low].x)), _mm_loadu_ps(&points[high].x), 1);
}
[[gnu::always_inline]] inline Corner8 loadCorner8(const glm::vec3* points, const std::uint32_t* index) {
    const __m256 r0 = loadPair(points, index[0], index[4]), r1 = loadPair(points, index[1], index[5]),
                 r2 = loadPair(points, index[2], index[6]), r3 = loadPair(points, index[3], index[7]);
    const __m256 xy01 = _mm256_unpacklo_ps(r0, r1), xy23 = _mm256_unpacklo_ps(r2, r3);
    const __m256 zw01 = _mm256_unpackhi_ps(r0, r1), zw23 = _mm256_unpackhi_ps(r2, r3);
    return {_mm256_shuffle_ps(xy01, xy23, _MM_SHUFFLE(1, 0, 1, 0)),
            _mm256_shuffle_ps(xy01, xy23, _MM_SHUFFLE(3, 2, 3, 2)),
            _mm256_shuffle_ps(zw01, zw23, _MM_SHUFFLE(1, 0, 1, 0))};
}

// Puts the corner of the lesser y first, lane by lane, where the first's y is greater, as sortByRow does.
[[gnu::always_inline]] inline void order8(Corner8& lo, Corner8& hi) {
    const __m256 swap = _mm256_cmp_ps(lo.y, hi.y, _CMP_GT_OQ);
    const Corner8 l{select8(swap, hi.x, lo.x), select8(swap, hi.y, lo.y), select8(swap, hi.z, lo.z)};
    hi = Corner8{select8(swap, lo.x, hi.x), select8(swap, lo.y, hi.y), select8(swap, lo.z, hi.z)};
    lo = l;
}

// For each mask of eight lanes, the lanes it holds in order: the permutation that packs them at the front.
struct PackTable {
    std::uint32_t lanes[256][8];
};
constexpr PackTable makePackTable() {
    PackTable table{};
    for (int mask = 0; mask < 256; ++mask) {
        int n = 0;
        for (int lane = 0; lane < 8; ++lane) {
            if ((mask >> lane) & 1) table.lanes[mask][n++] = std::uint32_t(lane);
        }
    }
    return table;
}
constexpr PackTable PACK_TABLE = makePackTable();

// The triangles of a batch that are filed, packed together: sorted corners a coordinate to an array (c0.x,
// c0.y, c0.z, c1.x, ...), faces, first rows and numbers of rows; past count, eight lanes without rows.
struct KeptTriangles {
    alignas(32) float corner[9][SET_UP_BATCH + 8];
    alignas(32) std::uint32_t face[SET_UP_BATCH + 8];
    alignas(32) int rowBegin[SET_UP_BATCH + 8];
    alignas(32) int rows[SET_UP_BATCH + 8];
    std::size_t count = 0;

    PreparedTriangle triangle(std::size_t at) const {
        return PreparedTriangle{glm::vec3(corner[0][at], corner[1][at], corner[2][at]),
                                glm::vec3(corner[3][at], corner[4][at], corner[5][at]),
                                glm::vec3(corner[6][at], corner[7][at], corner[8][at]), face[at]};
    }
};

// Sets the kept lanes in aside of eight triangles aside in hidden: as the tiles their cells could reach and
// their nearest depth, all it takes to find them hidden. Cells lie in the rows of rowRange and, but for the
// rounding along edges, within the corners' columns.
[[gnu::always_inline]] inline void setAsideLanes(SetAside& hidden, const WideSetUp& setUp, int aside, __m256i keep,
                                                 __m256i rowBegin, __m256i rows, __m256 minX, __m256 maxX,
                                                 const Corner8& c0, const Corner8& c1, const Corner8& c2,
                                                 const std::uint32_t* faces) {
    const __m256i one = _mm256_set1_epi32(1);
    const __m256 extent = _mm256_set1_ps(EXTENT_ROUNDING);
    const __m256i lastColumn = _mm256_set1_epi32(setUp.layout.width - 1);
    const __m256i colBegin = _mm256_max_epi32(ceil8(_mm256_sub_ps(minX, extent)), _mm256_setzero_si256());
    const __m256i colLast = _mm256_min_epi32(floor8(_mm256_add_ps(maxX, extent)), lastColumn);
    aside &= ~_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(colBegin, colLast)));
    // Kept lanes' rows lie in the raster; the others look up row 0.
    const __m256i rowLast = _mm256_sub_epi32(_mm256_add_epi32(rowBegin, rows), one);
    const __m256i tileRow0 = _mm256_i32gather_epi32(setUp.tileRowOf, _mm256_and_si256(keep, rowBegin), 4);
    const __m256i tileRow1 = _mm256_i32gather_epi32(setUp.tileRowOf, _mm256_and_si256(keep, rowLast), 4);
    const __m256i tileCols =
        _mm256_or_si256(_mm256_srli_epi32(colBegin, 3), _mm256_slli_epi32(_mm256_srli_epi32(colLast, 3), 16));
    const __m256i tileRows = _mm256_or_si256(tileRow0, _mm256_slli_epi32(tileRow1, 16));
    const __m256 nearest = _mm256_min_ps(_mm256_min_ps(c0.z, c1.z), c2.z);
    const __m256i values[4] = {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(faces)), tileCols, tileRows,
                               asInt(nearest)};
    Stream* const streams[4] = {&hidden.face, &hidden.tileCols, &hidden.tileRows, &hidden.nearest};
    const __m256i pick = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(PACK_TABLE.lanes[aside]));
    const std::size_t n = std::size_t(__builtin_popcount(unsigned(aside)));
    for (int k = 0; k < 4; ++k) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(streams[k]->reserve(8)),
                            _mm256_permutevar8x32_epi32(values[k], pick));
        streams[k]->commit(n);
    }
}

// The first phase: every lane repeats prepareReadyTriangle's tests, as masks rather than branches, which a
// mesh's mix of kept and dropped triangles would mostly mispredict, and the kept triangles are packed together
// into kept. Kept triangles of the side set aside go to hidden instead, where it is given.
[[gnu::always_inline]] inline void cullAndPack(const FaceBatch& batch, const WideSetUp& setUp, bool skipBackFaces,
                                               SetAside* hidden, KeptTriangles& kept) {
    const __m256 zeroF = _mm256_setzero_ps(), half = _mm256_set1_ps(0.5f), oneF = _mm256_set1_ps(1.0f);
    const __m256 heightF = _mm256_set1_ps(float(setUp.layout.height));
    const __m256i zero = _mm256_setzero_si256(), one = _mm256_set1_epi32(1);
    kept.count = 0;
    for (std::size_t base = 0; base < batch.count; base += 8) {
        const glm::vec3* const points = setUp.projected;
        Corner8 c0 = loadCorner8(points, batch.corner[0] + base), c1 = loadCorner8(points, batch.corner[1] + base),
                c2 = loadCorner8(points, batch.corner[2] + base);
        __m256i keep =
            _mm256_cmpgt_epi32(_mm256_set1_epi32(int(batch.count - base)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        // The lanes filed now: all, or those facing the view; with hidden, those of the side drawn first.
        int filed = 0xFF;
        if (skipBackFaces || hidden) {
            const __m256 cross = _mm256_sub_ps(_mm256_mul_ps(_mm256_sub_ps(c1.x, c0.x), _mm256_sub_ps(c2.y, c0.y)),
                                               _mm256_mul_ps(_mm256_sub_ps(c1.y, c0.y), _mm256_sub_ps(c2.x, c0.x)));
            filed = _mm256_movemask_ps(_mm256_cmp_ps(cross, zeroF, _CMP_NLE_UQ));
            if (hidden && setUp.asideFacing) {
                filed ^= 0xFF;
            }
        }
        for (Corner8* c : {&c0, &c1, &c2}) {
            c->x = _mm256_sub_ps(c->x, half);
            c->y = _mm256_sub_ps(c->y, half);
        }
        // Dropped between two columns of cell centres, as prepareReadyTriangle drops them.
        const __m256 minX = _mm256_min_ps(_mm256_min_ps(c0.x, c1.x), c2.x);
        const __m256 maxX = _mm256_max_ps(_mm256_max_ps(c0.x, c1.x), c2.x);
        const __m256 columnsEnd =
            _mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_cvttps_epi32(_mm256_add_ps(maxX, oneF)), one));
        keep = _mm256_and_si256(keep, asInt(_mm256_cmp_ps(columnsEnd, minX, _CMP_NLT_UQ)));
        // prepareSampled's tests, and rows holding a cell centre, as binSpans requires.
        keep = _mm256_andnot_si256(
            asInt(_mm256_and_ps(_mm256_cmp_ps(c0.y, c1.y, _CMP_EQ_OQ), _mm256_cmp_ps(c0.y, c2.y, _CMP_EQ_OQ))), keep);
        order8(c0, c1);
        order8(c0, c2);
        order8(c1, c2);
        keep = _mm256_and_si256(keep, asInt(_mm256_cmp_ps(_mm256_sub_ps(c2.y, c0.y), zeroF, _CMP_GT_OQ)));
        keep = _mm256_and_si256(keep, asInt(_mm256_and_ps(_mm256_cmp_ps(c2.y, zeroF, _CMP_GT_OQ),
                                                          _mm256_cmp_ps(c0.y, heightF, _CMP_LT_OQ))));
        // rowRange.
        const __m256i rowBegin = ceil8(_mm256_max_ps(c0.y, zeroF));
        const __m256i rows = _mm256_sub_epi32(ceil8(_mm256_min_ps(c2.y, heightF)), rowBegin);
        keep = _mm256_and_si256(keep, _mm256_cmpgt_epi32(rows, zero));
        int mask = _mm256_movemask_ps(_mm256_castsi256_ps(keep));
        if (hidden && (mask & ~filed) != 0) {
            setAsideLanes(*hidden, setUp, mask & ~filed, keep, rowBegin, rows, minX, maxX, c0, c1, c2,
                          batch.face + base);
        }
        mask &= filed;
        const __m256i pack = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(PACK_TABLE.lanes[mask]));
        const __m256 corners[9] = {c0.x, c0.y, c0.z, c1.x, c1.y, c1.z, c2.x, c2.y, c2.z};
        const std::size_t at = kept.count;
        for (int f = 0; f < 9; ++f) {
            _mm256_storeu_ps(kept.corner[f] + at, _mm256_permutevar8x32_ps(corners[f], pack));
        }
        const __m256i faces = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(batch.face + base));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(kept.face + at), _mm256_permutevar8x32_epi32(faces, pack));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(kept.rowBegin + at),
                            _mm256_permutevar8x32_epi32(rowBegin, pack));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(kept.rows + at), _mm256_permutevar8x32_epi32(rows, pack));
        kept.count += std::size_t(__builtin_popcount(unsigned(mask)));
    }
    // Defined lanes past the last kept triangle, without rows; they are never filed.
    for (int f = 0; f < 9; ++f) {
        _mm256_storeu_ps(kept.corner[f] + kept.count, zeroF);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(kept.rowBegin + kept.count), zero);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(kept.rows + kept.count), zero);
}

// Eight kept triangles' cells, row by row, as cell records take them: per row and lane the first four cells'
// entries and, for rows of more, the next four, with offsets from the triangle's first row; the cells of each
// row and lane; and per lane its rows, whether no row has too many cells, its first row's band and that row
// within the band.
struct LaneCells {
    alignas(32) std::uint32_t entries[CELL_ROWS][8][2][8];
    alignas(32) int cells[CELL_ROWS][8];
    alignas(32) int rowCount[8], fits[8], bandOf[8], bandRowOf[8];
    bool twoGroups[CELL_ROWS];  // whether some lane's row has more than four cells
    int cellFiled;              // the lanes filed as cells
    int most;                   // rows found: the most any of those lanes has
};

// The second phase: the cells of the eight kept triangles from base on, every lane repeating computeSpans' and
// writeCells' arithmetic operation for operation, so that the records are the same words.
[[gnu::always_inline]] inline void findCells(const KeptTriangles& kept, std::size_t base, const BandLayout& layout,
                                             LaneCells& out) {
    const __m256i zero = _mm256_setzero_si256(), one = _mm256_set1_epi32(1);
    const int width = layout.width;
    const __m256 colLimit = _mm256_set1_ps(float(layout.width) + 1.0f);
    const __m256i lastCol = _mm256_set1_epi32(layout.width - 1);
    const __m256 bandRows = _mm256_set1_ps(float(layout.bandRows));
    const __m256i bandRowsInt = _mm256_set1_epi32(layout.bandRows),
                  lastBand = _mm256_set1_epi32(int(layout.bandCount) - 1);
    const __m256 x0 = _mm256_load_ps(kept.corner[0] + base), y0 = _mm256_load_ps(kept.corner[1] + base),
                 z0 = _mm256_load_ps(kept.corner[2] + base), x1 = _mm256_load_ps(kept.corner[3] + base),
                 y1 = _mm256_load_ps(kept.corner[4] + base), z1 = _mm256_load_ps(kept.corner[5] + base),
                 x2 = _mm256_load_ps(kept.corner[6] + base), y2 = _mm256_load_ps(kept.corner[7] + base),
                 z2 = _mm256_load_ps(kept.corner[8] + base);
    const __m256i rb = _mm256_load_si256(reinterpret_cast<const __m256i*>(kept.rowBegin + base));
    const __m256i rows = _mm256_load_si256(reinterpret_cast<const __m256i*>(kept.rows + base));
    _mm256_store_si256(reinterpret_cast<__m256i*>(out.rowCount), rows);
    // The band of the first row, and that row within its band. The quotient of row r by b band rows, r + b
    // below 2^24, lies at least 1/b below the next integer and rounds by less, so its truncation is exact.
    const __m256i band =
        _mm256_min_epi32(_mm256_cvttps_epi32(_mm256_div_ps(_mm256_cvtepi32_ps(rb), bandRows)), lastBand);
    _mm256_store_si256(reinterpret_cast<__m256i*>(out.bandOf), band);
    _mm256_store_si256(reinterpret_cast<__m256i*>(out.bandRowOf),
                       _mm256_sub_epi32(rb, _mm256_mullo_epi32(band, bandRowsInt)));
    // Lanes filed here: those of at most CELL_ROWS rows narrow enough that a row has at most about
    // CELLS_PER_ROW cells; a row that still has more, by rounding, is caught below. The others, wide ones
    // of a coarse mesh, go the narrow way. A triangle is widest at its middle corner's height, from that
    // corner across to the long edge: a slanted one can be narrow there and in every row although its
    // corners lie far apart in x.
    const __m256 across = _mm256_add_ps(
        x0, _mm256_mul_ps(_mm256_sub_ps(x2, x0), _mm256_div_ps(_mm256_sub_ps(y1, y0), _mm256_sub_ps(y2, y0))));
    const __m256 widest = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), _mm256_sub_ps(x1, across));
    const __m256i narrow = asInt(_mm256_cmp_ps(widest, _mm256_set1_ps(float(CELLS_PER_ROW)), _CMP_LT_OQ));
    const __m256i cellLanes = _mm256_andnot_si256(_mm256_cmpgt_epi32(rows, _mm256_set1_epi32(CELL_ROWS)), narrow);
    out.cellFiled = _mm256_movemask_ps(_mm256_castsi256_ps(cellLanes));
    __m256i counted = _mm256_and_si256(rows, cellLanes);
    counted = _mm256_max_epi32(counted, _mm256_permute2x128_si256(counted, counted, 1));
    counted = _mm256_max_epi32(counted, _mm256_shuffle_epi32(counted, _MM_SHUFFLE(1, 0, 3, 2)));
    counted = _mm256_max_epi32(counted, _mm256_shuffle_epi32(counted, _MM_SHUFFLE(2, 3, 0, 1)));
    // Rows up to the most any lane has: a dense mesh's triangles mostly have one to three.
    const int most = _mm256_cvtsi256_si32(counted);
    out.most = most;

    const SpanCorners8 corners(x0, y0, z0, x1, y1, z1, x2, y2, z2);
    __m256i tooMany = zero;
    for (int k = 0; k < most; ++k) {
        const Spans8 row = spans8(corners, _mm256_cvtepi32_ps(_mm256_add_epi32(rb, _mm256_set1_epi32(k))), colLimit);
        const __m256i first = row.first, last = row.last;
        const __m256 lx = row.leftX, lz = row.leftZ, rz = row.rightZ, slope = row.slope;
        // Cells of the row, clamped to the raster, as fileCells counts them.
        const __m256i jBegin = _mm256_and_si256(_mm256_cmpgt_epi32(first, zero), first);
        const __m256i jLast = _mm256_blendv_epi8(last, lastCol, _mm256_cmpgt_epi32(last, lastCol));
        __m256i n = _mm256_add_epi32(_mm256_sub_epi32(jLast, jBegin), one);
        n = _mm256_and_si256(
            n, _mm256_and_si256(_mm256_cmpgt_epi32(n, zero), _mm256_cmpgt_epi32(rows, _mm256_set1_epi32(k))));
        tooMany = _mm256_or_si256(tooMany, _mm256_cmpgt_epi32(n, _mm256_set1_epi32(CELLS_PER_ROW)));
        _mm256_store_si256(reinterpret_cast<__m256i*>(out.cells[k]), n);
        // The entries, as writeCells makes them, with offsets from the triangle's first row: the filing
        // moves them to its band's first row.
        const __m256 single = _mm256_castsi256_ps(_mm256_cmpeq_epi32(first, last));
        const __m256i rowStart = _mm256_set1_epi32(int(std::uint32_t(k) * std::uint32_t(width)));
        const int groups = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(n, _mm256_set1_epi32(4)))) ? 2 : 1;
        out.twoGroups[k] = groups == 2;
        for (int group = 0; group < groups; ++group) {
            __m256 e[8];
            for (int j = 0; j < 4; ++j) {
                const __m256i col = _mm256_add_epi32(jBegin, _mm256_set1_epi32(4 * group + j));
                const __m256 interpolated =
                    _mm256_add_ps(lz, _mm256_mul_ps(slope, _mm256_sub_ps(_mm256_cvtepi32_ps(col), lx)));
                e[2 * j] = _mm256_castsi256_ps(_mm256_add_epi32(rowStart, col));
                e[2 * j + 1] = select8(single, rz, interpolated);
            }
            transpose8(e);
            for (int l = 0; l < 8; ++l) {
                _mm256_store_ps(reinterpret_cast<float*>(out.entries[k][l][group]), e[l]);
            }
        }
    }
    _mm256_store_si256(reinterpret_cast<__m256i*>(out.fits), _mm256_cmpeq_epi32(tooMany, zero));
}

// Keeps the cell record of face at head, whose entries end at at. A record without cells is written and not
// kept, which costs less than the branch that would tell it apart.
[[gnu::always_inline]] inline void keepCells(Stream& stream, std::uint32_t* head, const std::uint32_t* at,
                                             std::size_t face) {
    const std::size_t words = std::size_t(at - head);
    const RecordHead h{std::uint32_t(face), 0, std::uint16_t(CELLS_FLAG | ((words - HEAD_WORDS) / CELL_WORDS))};
    std::memcpy(head, &h, sizeof h);
    stream.commit(words > HEAD_WORDS ? words : 0);
}

// The third phase: the cell records of face, the triangle of lane l, one for every band its rows reach.
[[gnu::always_inline]] inline void fileLaneCells(Run& run, const BandLayout& layout, const LaneCells& cells, int l,
                                                 std::size_t face) {
    const int width = layout.width;
    const int n = cells.rowCount[l];
    if (cells.bandRowOf[l] + n <= layout.bandRows) {
        // Every row in one band, the common case. Every lane goes through the group's most rows, whose
        // entries past its own rows have no cells: a loop of the same length for the eight lanes is
        // predicted where one of each lane's length is not. Kept apart from the loop over bands below,
        // which as the only loop made dense renders a few percent slower.
        const std::uint32_t shift = std::uint32_t(cells.bandRowOf[l]) * std::uint32_t(width);
        const __m256i moved = _mm256_setr_epi32(int(shift), 0, int(shift), 0, int(shift), 0, int(shift), 0);
        Stream& stream = run.bands[std::size_t(cells.bandOf[l])];
        std::uint32_t* const head = stream.reserve(HEAD_WORDS + std::size_t(cells.most) * CELLS_PER_ROW * CELL_WORDS);
        std::uint32_t* at = head + HEAD_WORDS;
        for (int k = 0; k < cells.most; ++k) {
            const __m256i first = _mm256_load_si256(reinterpret_cast<const __m256i*>(cells.entries[k][l][0]));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), _mm256_add_epi32(first, moved));
            if (cells.twoGroups[k]) {
                const __m256i next = _mm256_load_si256(reinterpret_cast<const __m256i*>(cells.entries[k][l][1]));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(at + 8), _mm256_add_epi32(next, moved));
            }
            at += std::size_t(cells.cells[k][l]) * CELL_WORDS;
        }
        keepCells(stream, head, at, face);
        return;
    }
    // The triangle's rows band by band.
    int band = cells.bandOf[l];
    int bandRow = cells.bandRowOf[l];  // of the triangle's first row; negative in the bands after its first
    for (int k = 0; k < n; ++band, bandRow -= layout.bandRows) {
        const int stop = std::min(n, layout.bandRows - bandRow);
        const std::uint32_t shift = std::uint32_t(bandRow) * std::uint32_t(width);
        const __m256i moved = _mm256_setr_epi32(int(shift), 0, int(shift), 0, int(shift), 0, int(shift), 0);
        Stream& stream = run.bands[std::size_t(band)];
        std::uint32_t* const head = stream.reserve(HEAD_WORDS + std::size_t(stop - k) * CELLS_PER_ROW * CELL_WORDS);
        std::uint32_t* at = head + HEAD_WORDS;
        for (; k < stop; ++k) {
            const int count = cells.cells[k][l];
            const __m256i first = _mm256_load_si256(reinterpret_cast<const __m256i*>(cells.entries[k][l][0]));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), _mm256_add_epi32(first, moved));
            if (count > 4) {
                const __m256i next = _mm256_load_si256(reinterpret_cast<const __m256i*>(cells.entries[k][l][1]));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(at + 8), _mm256_add_epi32(next, moved));
            }
            at += std::size_t(count) * CELL_WORDS;
        }
        keepCells(stream, head, at, face);
    }
}

// Eight triangles to a vector, a lane each, in three phases: cullAndPack, findCells and fileLaneCells. Triangles
// that are not filed as cells, rare in a dense mesh, go the narrow way, in their place in face order.
void fileFacesWide(Run& run, const FaceBatch& batch, const WideSetUp& setUp, bool skipBackFaces, SetAside* hidden) {
    KeptTriangles kept;
    cullAndPack(batch, setUp, skipBackFaces, hidden, kept);
    LaneCells cells;
    // Consecutive triangles that go the narrow way wait here, to be filed together in their place.
    PreparedTriangle waiting[SET_UP_BATCH];
    std::size_t waitingCount = 0;
    for (std::size_t base = 0; base < kept.count; base += 8) {
        findCells(kept, base, setUp.layout, cells);
        const std::size_t lanes = std::min<std::size_t>(8, kept.count - base);
        for (std::size_t l = 0; l < lanes; ++l) {
            if (!((cells.cellFiled >> l) & 1) || !cells.fits[l]) {
                waiting[waitingCount++] = kept.triangle(base + l);
                continue;
            }
            if (waitingCount > 0) {
                binBatchWide(run, setUp.layout, waiting, waitingCount);
                waitingCount = 0;
            }
            fileLaneCells(run, setUp.layout, cells, int(l), kept.face[base + l]);
        }
    }
    binBatchWide(run, setUp.layout, waiting, waitingCount);
}

}  // namespace

void binBatchWide(Run& run, const BandLayout& layout, const PreparedTriangle* triangles, std::size_t count) {
    binBatchWith(run, layout, triangles, count, WideRowSpans());
}

void fileFaceBatch(Run& run, FaceBatch& batch, const WideSetUp& setUp, bool skipBackFaces, SetAside* hidden) {
    if (batch.count == 0) {
        return;
    }
    for (std::size_t i = batch.count; i % 8 != 0; ++i) {
        batch.corner[0][i] = batch.corner[1][i] = batch.corner[2][i] = batch.face[i] = 0;
    }
    fileFacesWide(run, batch, setUp, skipBackFaces, hidden);
    batch.count = 0;
}

}  // namespace cn::render::detail

#pragma GCC pop_options
