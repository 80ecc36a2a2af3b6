#include "rigged_geo/render/ids_renderer.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// The set-up and the drawing of spans also have a form for AVX2, chosen when the processor has it.
#if defined(__x86_64__) && defined(__GNUC__)
#define ZP_WIDE_SET_UP 1
#include <immintrin.h>
#else
#define ZP_WIDE_SET_UP 0
#endif

#include "rigged_geo/scene/mvp.h"
#include "utils/base_exception.h"
#include "utils/threading.h"

namespace cn::render {

namespace {

#if defined(__SSE2__)
inline __m128 select(__m128 mask, __m128 a, __m128 b) { return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b)); }
#endif

// floor and ceil of a finite x with |x| < 2^23, without a library call.
inline int floorInt(float x) {
    const int i = static_cast<int>(x);
    return static_cast<float>(i) > x ? i - 1 : i;
}

inline int ceilInt(float x) {
    const int i = static_cast<int>(x);
    return static_cast<float>(i) < x ? i + 1 : i;
}

// Cells of columns [minX, maxX) and rows [minY, maxY) of rows width cells long back to no face at no depth.
inline void clearCells(std::size_t* ids, float* depth, std::size_t width, int minX, int minY, int maxX, int maxY) {
    if (minX >= maxX) {
        return;
    }
    const std::size_t count = std::size_t(maxX - minX);
    for (int y = minY; y < maxY; ++y) {
        const std::size_t begin = std::size_t(y) * width + std::size_t(minX);
        std::fill_n(ids + begin, count, rg::NO_FACE);
        std::fill_n(depth + begin, count, FLT_MAX);
    }
}

// Sorts the corners by y with three exchanges of whole corners, each when the first y is greater: without
// branches, which a mesh's random corner orders would mostly mispredict.
inline void sortByRow(glm::vec3& c0, glm::vec3& c1, glm::vec3& c2) {
#if defined(__SSE2__)
    __m128 a = _mm_setr_ps(c0.x, c0.y, c0.z, 0.0f), b = _mm_setr_ps(c1.x, c1.y, c1.z, 0.0f),
           c = _mm_setr_ps(c2.x, c2.y, c2.z, 0.0f);
    const auto order = [](__m128& lo, __m128& hi) {
        const __m128 swap = _mm_cmpgt_ps(_mm_shuffle_ps(lo, lo, 0x55), _mm_shuffle_ps(hi, hi, 0x55));
        const __m128 l = select(swap, hi, lo), h = select(swap, lo, hi);
        lo = l;
        hi = h;
    };
    order(a, b);
    order(a, c);
    order(b, c);
    alignas(16) float out[12];
    _mm_store_ps(out, a);
    _mm_store_ps(out + 4, b);
    _mm_store_ps(out + 8, c);
    c0 = glm::vec3(out[0], out[1], out[2]);
    c1 = glm::vec3(out[4], out[5], out[6]);
    c2 = glm::vec3(out[8], out[9], out[10]);
#else
    if (c0.y > c1.y) std::swap(c0, c1);
    if (c0.y > c2.y) std::swap(c0, c2);
    if (c1.y > c2.y) std::swap(c1, c2);
#endif
}

bool hasWideVectors() {
#if ZP_WIDE_SET_UP
    // A renderer made during static initialisation may come before the library has read the processor's
    // features.
    static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);
    return has;
#else
    return false;
#endif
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
    maxX = std::min(maxX, m_width);
    maxY = std::min(maxY, m_height);
    if (minX >= maxX || minY >= maxY) {
        return {};
    }
    // One pass, with a flag per index grown to the largest index met: the indices of a rendered geometry
    // stay below its face count. Cells written by hand may hold anything, so an index far beyond the
    // raster's size is kept aside instead of costing a huge flag array.
    const std::size_t flagLimit = 4 * data.size() + 1024;
    std::vector<std::uint8_t> flags;
    std::uint8_t* flagged = nullptr;  // local copies: the flag stores could alias the vector's own fields
    std::size_t flagCount = 0;
    std::vector<std::size_t> beyond;
    for (std::size_t y = minY; y < maxY; ++y) {
        const std::size_t* row = data.data() + y * m_width;
        for (std::size_t x = minX; x < maxX; ++x) {
            const std::size_t id = row[x];
            if (id < flagCount) {
                flagged[id] = 1;
            } else if (id == rg::NO_FACE) {
                continue;
            } else if (id < flagLimit) {
                flags.resize(std::min(flagLimit, std::max(id + 1, 2 * flagCount)), 0);
                flagged = flags.data();
                flagCount = flags.size();
                flagged[id] = 1;
            } else {
                beyond.push_back(id);
            }
        }
    }
    std::vector<std::size_t> ids;
    for (std::size_t id = 0; id < flagCount; ++id) {
        if (flagged[id]) {
            ids.push_back(id);
        }
    }
    // Every index set aside is above every flag.
    std::sort(beyond.begin(), beyond.end());
    ids.insert(ids.end(), beyond.begin(), std::unique(beyond.begin(), beyond.end()));
    return rg::FaceIdSet(ids.begin(), ids.end());
}

// Rows of a band drawn apart are leased one set per band being drawn, so that bands drawn side by side
// never share rows; they come back cleared but for the cells drawn, which the next lease clears.
struct IdsRenderer::BandScratch {
    struct Rows {
        std::vector<float> depth;
        std::vector<std::size_t> ids;
        Rect drawn;  // band-relative rows; the other cells are cleared

        void clear(std::size_t width) {
            clearCells(ids.data(), depth.data(), width, drawn.minX, drawn.minY, drawn.maxX, drawn.maxY);
            drawn = Rect();
        }
    };

    // Rows for cells cells, taken from the stock and given back when the lease ends, however it ends.
    class Lease {
    public:
        Lease(BandScratch& stock, std::size_t cells) : m_stock(stock) {
            {
                std::lock_guard<std::mutex> lock(stock.mutex);
                if (!stock.free.empty()) {
                    m_rows = std::move(stock.free.back());
                    stock.free.pop_back();
                }
            }
            if (!m_rows) {
                m_rows = std::make_unique<Rows>();
            }
            if (m_rows->ids.size() < cells) {
                m_rows->ids.resize(cells, rg::NO_FACE);
                m_rows->depth.resize(cells, FLT_MAX);
            }
        }
        ~Lease() {
            std::lock_guard<std::mutex> lock(m_stock.mutex);
            m_stock.free.push_back(std::move(m_rows));
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;

        Rows* operator->() const { return m_rows.get(); }

    private:
        BandScratch& m_stock;
        std::unique_ptr<Rows> m_rows;
    };

    std::mutex mutex;
    std::vector<std::unique_ptr<Rows>> free;
};

IdsRenderer::ScratchStock::ScratchStock() : m_stock(std::make_unique<BandScratch>()) {}
IdsRenderer::ScratchStock::~ScratchStock() = default;
IdsRenderer::ScratchStock::ScratchStock(const ScratchStock&) : ScratchStock() {}
// Rows drawn at another width would be cleared in the wrong places: the assigned renderer starts afresh too.
IdsRenderer::ScratchStock& IdsRenderer::ScratchStock::operator=(const ScratchStock&) {
    m_stock = std::make_unique<BandScratch>();
    return *this;
}

IdsRenderer::IdsRenderer(int width, int height) : IdsRenderer(width, height, nullptr) {}

IdsRenderer::IdsRenderer(int width, int height, std::function<void(const BandRows&)> apartReader)
    : m_ids(0, 0),
      m_width(width),
      m_height(height),
      m_wideSetUp(hasWideVectors()),
      // Bands of at most 768 KiB of ids and depths, so that a band stays in cache while drawn.
      m_cacheBandRows(std::clamp(int(786432 / (std::max(width, 1) * 12)), 4, 256)) {
    if (width < 0 || height < 0) {
        throw utils::BaseException("A face-id raster cannot have a negative size");
    }
    const bool keepRaster = !apartReader;
    setBandReader(std::move(apartReader), keepRaster);
    chooseBands(false);
}

void IdsRenderer::setBandReader(std::function<void(const BandRows&)> reader, bool keepRaster) {
    holdRaster(keepRaster || !reader);
    m_bandReader = std::move(reader);
    m_keepRaster = keepRaster;
}

void IdsRenderer::holdRaster(bool hold) {
    if (hold == holdsRaster()) {
        return;
    }
    IdsMat ids(0, 0);
    std::vector<float> depth;
    if (hold) {
        ids = IdsMat(std::size_t(m_height), std::size_t(m_width));
        depth.assign(ids.data.size(), FLT_MAX);
    }
    m_ids = std::move(ids);
    m_depth.swap(depth);
    m_touched = Rect();
}

void IdsRenderer::setWideSetUp(bool wide) { m_wideSetUp = wide && hasWideVectors(); }

void IdsRenderer::chooseBands(bool parallel) {
    m_bandRows = m_cacheBandRows;
    if (parallel) {
        // Bands are what the drawing shares out, and a mesh rarely covers the raster evenly: a few bands
        // per worker keep every worker busy until the end.
        const int wanted = 4 * int(cn::threading::CONCURRENCY_LEVEL);
        m_bandRows = std::clamp((m_height + wanted - 1) / wanted, 4, m_cacheBandRows);
    }
    m_bandCount = std::size_t((m_height + m_bandRows - 1) / m_bandRows);
    // Cell records hold a cell's offset within its band in 32 bits.
    m_cellRecords = std::uint64_t(m_bandRows) * std::uint64_t(std::max(m_width, 1)) <= UINT32_MAX;
}

void IdsRenderer::beginRender(const rg::Geo& geo) {
    // Band records hold a face index in 32 bits.
    if (geo.facesCount() >= std::size_t(UINT32_MAX)) {
        throw utils::BaseException("Too many faces for a face-id raster");
    }
    chooseBands(m_parallel && cn::threading::CONCURRENCY_LEVEL > 1);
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

void IdsRenderer::forEachItem(std::size_t count, bool parallel, const std::function<void(std::size_t)>& body) {
    if (!parallel || count < 2 || cn::threading::CONCURRENCY_LEVEL < 2) {
        for (std::size_t i = 0; i < count; ++i) {
            body(i);
        }
        return;
    }
    // Owned jointly by the caller and the posted tasks: a task that starts after the caller has taken
    // every item finds nothing left and touches nothing but this. The caller joins through a latch, which
    // polls a while before it sleeps: a render's steps take a fraction of a millisecond each, about what
    // waking a sleeping caller would add to every one of them.
    struct Shared {
        Shared(std::size_t n, const std::function<void(std::size_t)>& f) : count(n), body(&f), finished(n) {}
        const std::size_t count;
        const std::function<void(std::size_t)>* const body;
        std::atomic<std::size_t> next{0};
        cn::threading::Latch finished;
        cn::threading::detail::FirstException error;

        void work() {
            for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
                try {
                    (*body)(i);
                } catch (...) {
                    error.keep(std::current_exception());
                }
                finished.countDown();
            }
        }
    };
    const auto shared = std::make_shared<Shared>(count, body);
    const std::size_t helpers = std::min<std::size_t>(count - 1, cn::threading::CONCURRENCY_LEVEL - 1);
    try {
        // One batch: one lock and one round of wake-ups for all of them.
        std::vector<std::function<void()>> tasks(helpers, [shared] { shared->work(); });
        cn::threading::defaultThreadPool().post(std::move(tasks));
    } catch (...) {
        // The caller does the rest.
    }
    shared->work();
    shared->finished.wait();
    shared->error.rethrowIfAny();
}

std::size_t IdsRenderer::piecesFor(std::size_t items, std::size_t minItems) const {
    if (!m_parallel || cn::threading::CONCURRENCY_LEVEL < 2) {
        return 1;
    }
    // A few pieces per worker, so that a worker that starts late or runs slowly holds nobody up.
    const std::size_t most = 3 * std::size_t(cn::threading::CONCURRENCY_LEVEL);
    return std::clamp<std::size_t>(items / std::max<std::size_t>(minItems, 1), 1, most);
}

std::size_t IdsRenderer::setUpPiecesFor(std::size_t faces) const {
    // A dense mesh goes into many more pieces than there are workers: a front face costs several times
    // a back one and the front faces gather where the mesh turns to the camera, so only small pieces let
    // the workers end together.
    const std::size_t few = piecesFor(faces, 1024);
    if (few == 1) {
        return 1;
    }
    return std::max(few, std::min<std::size_t>(faces / 2048, 10 * std::size_t(cn::threading::CONCURRENCY_LEVEL)));
}

#if defined(__SSE2__)
namespace {

// glm's matrix product, (m0 x + m1 y) + (m2 z + m3 w), lane by lane.
struct LaneMatrix {
    explicit LaneMatrix(const glm::mat4& m) {
        for (int k = 0; k < 4; ++k) c[k] = _mm_setr_ps(m[k][0], m[k][1], m[k][2], m[k][3]);
    }
    __m128 operator()(__m128 v) const {
        const __m128 x = _mm_shuffle_ps(v, v, 0x00), y = _mm_shuffle_ps(v, v, 0x55);
        const __m128 z = _mm_shuffle_ps(v, v, 0xAA), w = _mm_shuffle_ps(v, v, 0xFF);
        return _mm_add_ps(_mm_add_ps(_mm_mul_ps(c[0], x), _mm_mul_ps(c[1], y)),
                          _mm_add_ps(_mm_mul_ps(c[2], z), _mm_mul_ps(c[3], w)));
    }
    __m128 c[4];
};

// Lanes x, y, z of v and 1 in the fourth.
inline __m128 withOne(__m128 v) {
    return _mm_shuffle_ps(v, _mm_shuffle_ps(v, _mm_set_ss(1.0f), _MM_SHUFFLE(0, 0, 2, 2)), _MM_SHUFFLE(2, 0, 1, 0));
}

// A quotient of a vector by its w divides each lane.
inline __m128 divideByW(__m128 q) { return _mm_div_ps(q, _mm_shuffle_ps(q, q, 0xFF)); }

// Widens bounds by the boxes that lanes hold, one lane to a box: rows minX, minY, maxX and maxY.
template <typename Bounds, std::size_t N>
inline void widenByLanes(Bounds& bounds, const float (&lanes)[4][N]) {
    for (std::size_t k = 0; k < N; ++k) {
        bounds.minX = std::min(bounds.minX, lanes[0][k]);
        bounds.minY = std::min(bounds.minY, lanes[1][k]);
        bounds.maxX = std::max(bounds.maxX, lanes[2][k]);
        bounds.maxY = std::max(bounds.maxY, lanes[3][k]);
    }
}

// Four points, one coordinate to a register.
struct FourPoints {
    __m128 x, y, z;
};

// Points at..at + 3 of an array of vec3, which are twelve consecutive floats.
inline FourPoints loadFour(const glm::vec3* at) {
    const float* f = &at->x;
    const __m128 a = _mm_loadu_ps(f), b = _mm_loadu_ps(f + 4), c = _mm_loadu_ps(f + 8);
    // a = x0 y0 z0 x1, b = y1 z1 x2 y2, c = z2 x3 y3 z3
    const __m128 bc = _mm_shuffle_ps(b, c, _MM_SHUFFLE(0, 1, 0, 2));  // x2 y1 x3 z2
    return {_mm_shuffle_ps(a, bc, _MM_SHUFFLE(2, 0, 3, 0)),
            _mm_shuffle_ps(_mm_shuffle_ps(a, b, _MM_SHUFFLE(0, 0, 0, 1)), _mm_shuffle_ps(b, c, _MM_SHUFFLE(0, 2, 0, 3)),
                           _MM_SHUFFLE(2, 0, 2, 0)),
            _mm_shuffle_ps(_mm_shuffle_ps(a, b, _MM_SHUFFLE(0, 1, 0, 2)), _mm_shuffle_ps(c, c, _MM_SHUFFLE(0, 3, 0, 0)),
                           _MM_SHUFFLE(2, 0, 2, 0))};
}

inline void storeFour(glm::vec3* at, const FourPoints& p) {
    float* f = &at->x;
    const __m128 xy01 = _mm_unpacklo_ps(p.x, p.y), xy23 = _mm_unpackhi_ps(p.x, p.y);  // x0 y0 x1 y1, x2 y2 x3 y3
    _mm_storeu_ps(f, _mm_shuffle_ps(xy01, _mm_shuffle_ps(p.z, xy01, _MM_SHUFFLE(0, 2, 0, 0)), _MM_SHUFFLE(2, 0, 1, 0)));
    _mm_storeu_ps(f + 4,
                  _mm_shuffle_ps(_mm_shuffle_ps(xy01, p.z, _MM_SHUFFLE(0, 1, 0, 3)), xy23, _MM_SHUFFLE(1, 0, 2, 0)));
    _mm_storeu_ps(f + 8, _mm_shuffle_ps(_mm_shuffle_ps(p.z, xy23, _MM_SHUFFLE(0, 2, 0, 2)),
                                        _mm_shuffle_ps(xy23, p.z, _MM_SHUFFLE(0, 3, 0, 3)), _MM_SHUFFLE(2, 0, 2, 0)));
}

// glm's matrix product with w = 1 for four points, coordinate k of each: (m0 x + m1 y) + (m2 z + m3), as
// m3 * 1 is m3.
struct FourMatrix {
    explicit FourMatrix(const glm::mat4& m) {
        for (int c = 0; c < 4; ++c) {
            for (int k = 0; k < 4; ++k) e[c][k] = _mm_set1_ps(m[c][k]);
        }
    }
    __m128 operator()(const FourPoints& p, int k) const {
        return _mm_add_ps(_mm_add_ps(_mm_mul_ps(e[0][k], p.x), _mm_mul_ps(e[1][k], p.y)),
                          _mm_add_ps(_mm_mul_ps(e[2][k], p.z), e[3][k]));
    }
    __m128 e[4][4];
};

}  // namespace
#endif

template <typename ProjectLanes, typename ProjectFour>
void IdsRenderer::preparePointsInLanes(const std::vector<glm::vec3>& points, std::size_t begin, std::size_t end,
                                       const glm::mat4& modelView, bool affine, bool identity, const ClippingBox& zBox,
                                       const ClippingBox& imageBox, const ProjectLanes& project,
                                       const ProjectFour& projectFour, Bounds& ready) {
#if defined(__SSE2__)
    const LaneMatrix transform(modelView);
    const FourMatrix transformFour(modelView);
    // A box test as outcode makes it, lanes x, y and z: outside when below the minimum or above the
    // maximum, so that a NaN passes the near/far slab's open x and y and fails nothing by itself.
    const auto lanesOf = [](float x, float y, float z) { return _mm_setr_ps(x, y, z, 0.0f); };
    const __m128 slabMin = lanesOf(zBox.minX, zBox.minY, zBox.minZ), slabMax = lanesOf(zBox.maxX, zBox.maxY, zBox.maxZ);
    const __m128 imageMin = lanesOf(imageBox.minX, imageBox.minY, imageBox.minZ),
                 imageMax = lanesOf(imageBox.maxX, imageBox.maxY, imageBox.maxZ);
    alignas(16) float out[4];
    // The ready points' bounds: lanes x and y of low and high here, each lane a point of its own in the
    // four-point loop.
    const __m128 above = _mm_set1_ps(std::numeric_limits<float>::infinity()),
                 below = _mm_sub_ps(_mm_setzero_ps(), above);
    __m128 low = above, high = below;
    // Four points at a time, a coordinate to a register: the same operations as the point by point loop
    // below, without its shuffles. The projections of points outside the slab are kept too; nothing reads
    // them.
    {
        const auto broadcast = [](float v) { return _mm_set1_ps(v); };
        const __m128 minX = broadcast(zBox.minX), maxX = broadcast(zBox.maxX), minY = broadcast(zBox.minY),
                     maxY = broadcast(zBox.maxY), minZ = broadcast(zBox.minZ), maxZ = broadcast(zBox.maxZ);
        const __m128 imMinX = broadcast(imageBox.minX), imMaxX = broadcast(imageBox.maxX),
                     imMinY = broadcast(imageBox.minY), imMaxY = broadcast(imageBox.maxY),
                     imMinZ = broadcast(imageBox.minZ), imMaxZ = broadcast(imageBox.maxZ);
        const auto outside = [](__m128 v, __m128 lo, __m128 hi) {
            return _mm_or_ps(_mm_cmplt_ps(v, lo), _mm_cmpgt_ps(v, hi));
        };
        __m128 lowX = above, lowY = above, highX = below, highY = below;
        for (; begin + 4 <= end; begin += 4) {
            FourPoints p = loadFour(&points[begin]);
            if (!identity) {
                const FourPoints q{transformFour(p, 0), transformFour(p, 1), transformFour(p, 2)};
                if (affine) {
                    p = q;
                } else {
                    const __m128 w = transformFour(p, 3);
                    p = {_mm_div_ps(q.x, w), _mm_div_ps(q.y, w), _mm_div_ps(q.z, w)};
                }
            }
            storeFour(&m_camPoints[begin], p);
            const __m128 inSlab = _mm_andnot_ps(
                _mm_or_ps(_mm_or_ps(outside(p.x, minX, maxX), outside(p.y, minY, maxY)), outside(p.z, minZ, maxZ)),
                _mm_castsi128_ps(_mm_set1_epi32(-1)));
            const FourPoints r = projectFour(p);
            storeFour(m_meshProjected + begin, r);
            // The image box is closed and finite, so a NaN or infinite coordinate fails it.
            const __m128 nan =
                _mm_or_ps(_mm_or_ps(_mm_cmpunord_ps(r.x, r.x), _mm_cmpunord_ps(r.y, r.y)), _mm_cmpunord_ps(r.z, r.z));
            const __m128 isReady =
                _mm_andnot_ps(_mm_or_ps(_mm_or_ps(outside(r.x, imMinX, imMaxX), outside(r.y, imMinY, imMaxY)),
                                        _mm_or_ps(outside(r.z, imMinZ, imMaxZ), nan)),
                              inSlab);
            const int slabBits = _mm_movemask_ps(inSlab), readyBits = _mm_movemask_ps(isReady);
            for (int k = 0; k < 4; ++k) {
                m_inSlab[begin + std::size_t(k)] = std::uint8_t((slabBits >> k) & 1);
                m_ready[begin + std::size_t(k)] = std::uint8_t((readyBits >> k) & 1);
            }
            lowX = _mm_min_ps(lowX, select(isReady, r.x, above));
            lowY = _mm_min_ps(lowY, select(isReady, r.y, above));
            highX = _mm_max_ps(highX, select(isReady, r.x, below));
            highY = _mm_max_ps(highY, select(isReady, r.y, below));
        }
        alignas(16) float lanes[4][4];
        _mm_store_ps(lanes[0], lowX);
        _mm_store_ps(lanes[1], lowY);
        _mm_store_ps(lanes[2], highX);
        _mm_store_ps(lanes[3], highY);
        widenByLanes(ready, lanes);
    }
    for (std::size_t i = begin; i < end; ++i) {
        const glm::vec3& source = points[i];
        __m128 p = _mm_setr_ps(source.x, source.y, source.z, 1.0f);
        if (!identity) {
            const __m128 q = transform(p);
            p = withOne(affine ? q : divideByW(q));
        }
        _mm_store_ps(out, p);
        m_camPoints[i] = glm::vec3(out[0], out[1], out[2]);
        const __m128 position = _mm_shuffle_ps(p, p, _MM_SHUFFLE(2, 2, 1, 0));  // lane 3 repeats z
        const bool inSlab =
            (_mm_movemask_ps(_mm_or_ps(_mm_cmplt_ps(position, slabMin), _mm_cmpgt_ps(position, slabMax))) & 7) == 0;
        m_inSlab[i] = inSlab;
        m_ready[i] = 0;
        if (inSlab) {
            const __m128 r = project(p);
            _mm_store_ps(out, r);
            m_meshProjected[i] = glm::vec3(out[0], out[1], out[2]);
            // The image box is closed and finite, so a NaN or infinite coordinate fails it.
            const __m128 outside =
                _mm_or_ps(_mm_or_ps(_mm_cmplt_ps(r, imageMin), _mm_cmpgt_ps(r, imageMax)), _mm_cmpunord_ps(r, r));
            const bool isReady = (_mm_movemask_ps(outside) & 7) == 0;
            m_ready[i] = isReady;
            if (isReady) {
                low = _mm_min_ps(low, r);
                high = _mm_max_ps(high, r);
            }
        }
    }
    _mm_store_ps(out, low);
    ready.minX = std::min(ready.minX, out[0]);
    ready.minY = std::min(ready.minY, out[1]);
    _mm_store_ps(out, high);
    ready.maxX = std::max(ready.maxX, out[0]);
    ready.maxY = std::max(ready.maxY, out[1]);
#endif
}

void IdsRenderer::preparePointsMat(const std::vector<glm::vec3>& points, std::size_t begin, std::size_t end,
                                   const glm::mat4& modelView, bool affine, bool identity, const ClippingBox& zBox,
                                   const ClippingBox& imageBox, const MatProjector& projector, Bounds& ready) {
#if ZP_WIDE_SET_UP
    if (m_wideSetUp) {
        begin = preparePointsWide(points, begin, end, modelView, affine, identity, zBox, imageBox, projector, ready);
    }
#endif
#if defined(__SSE2__)
    const LaneMatrix projection(projector.projection);
    const FourMatrix projectionFour(projector.projection);
    preparePointsInLanes(
        points, begin, end, modelView, affine, identity, zBox, imageBox,
        [&](__m128 p) { return divideByW(projection(p)); },
        [&](const FourPoints& p) {
            const __m128 w = projectionFour(p, 3);
            return FourPoints{_mm_div_ps(projectionFour(p, 0), w), _mm_div_ps(projectionFour(p, 1), w),
                              _mm_div_ps(projectionFour(p, 2), w)};
        },
        ready);
#else
    preparePointsScalar(points, begin, end, modelView, affine, identity, zBox, imageBox, projector, ready);
#endif
}

void IdsRenderer::preparePointsAxis(const std::vector<glm::vec3>& points, std::size_t begin, std::size_t end,
                                    const glm::mat4& modelView, bool affine, bool identity, const ClippingBox& zBox,
                                    const ClippingBox& imageBox, const AxisProjector& projector, Bounds& ready) {
#if ZP_WIDE_SET_UP
    if (m_wideSetUp) {
        begin = preparePointsWide(points, begin, end, modelView, affine, identity, zBox, imageBox, projector, ready);
    }
#endif
#if defined(__SSE2__)
    const auto lanes = [](const glm::vec3& v) { return _mm_setr_ps(v.x, v.y, v.z, 0.0f); };
    const __m128 origin = lanes(projector.origin), scale = lanes(projector.scale),
                 extent = _mm_setr_ps(projector.extent.x, projector.extent.y, projector.extent.z, 1.0f),
                 offset = lanes(projector.offset);
    // Each coordinate's constants in registers of their own, copied once: the stores of the points could
    // alias the projector.
    struct Splat {
        explicit Splat(const glm::vec3& v) : k{_mm_set1_ps(v.x), _mm_set1_ps(v.y), _mm_set1_ps(v.z)} {}
        __m128 k[3];
    };
    const Splat originFour(projector.origin), scaleFour(projector.scale), extentFour(projector.extent),
        offsetFour(projector.offset);
    const auto axis = [&](__m128 v, int k) {
        return _mm_add_ps(_mm_div_ps(_mm_mul_ps(scaleFour.k[k], _mm_sub_ps(v, originFour.k[k])), extentFour.k[k]),
                          offsetFour.k[k]);
    };
    preparePointsInLanes(
        points, begin, end, modelView, affine, identity, zBox, imageBox,
        [&](__m128 p) { return _mm_add_ps(_mm_div_ps(_mm_mul_ps(scale, _mm_sub_ps(p, origin)), extent), offset); },
        [&](const FourPoints& p) {
            return FourPoints{axis(p.x, 0), axis(p.y, 1), axis(p.z, 2)};
        },
        ready);
#else
    preparePointsScalar(points, begin, end, modelView, affine, identity, zBox, imageBox, projector, ready);
#endif
}

void IdsRenderer::touchedFromBounds(const Bounds& bounds) {
    if (!(bounds.minX <= bounds.maxX)) {
        return;  // no vertex drawn
    }
    // A cell is written only when its centre lies within the vertices' bounds, so cell i with
    // i + 0.5 >= min is at least floor(min) and cell i with i + 0.5 <= max is below floor(max) + 1. After
    // the image clip every coordinate lies in [0, size], so the integer conversions hold.
    m_touched.minX = static_cast<int>(bounds.minX);
    m_touched.minY = static_cast<int>(bounds.minY);
    m_touched.maxX = static_cast<int>(bounds.maxX) + 1;
    m_touched.maxY = static_cast<int>(bounds.maxY) + 1;
}

__attribute__((always_inline)) inline bool IdsRenderer::prepareReadyTriangle(std::size_t faceIdx, std::uint32_t i0,
                                                                             std::uint32_t i1, std::uint32_t i2,
                                                                             bool skipBackFaces,
                                                                             PreparedTriangle& out) const {
    const glm::vec3 &p0 = m_meshProjected[i0], &p1 = m_meshProjected[i1], &p2 = m_meshProjected[i2];
    if (skipBackFaces && !facesView(p0, p1, p2)) {
        return false;
    }
    const glm::vec3 s0 = detail::toSampling(p0), s1 = detail::toSampling(p1), s2 = detail::toSampling(p2);
    // A dense mesh has many triangles between two columns of cell centres: they draw nothing, so they are
    // dropped before sorting and filing. Ready corners lie in [-0.5, width - 0.5], so the truncation of
    // x + 1 is floor(x) + 1, or more where the sum rounds up, which only keeps a triangle for the exact test.
    const float minX = std::min(std::min(s0.x, s1.x), s2.x), maxX = std::max(std::max(s0.x, s1.x), s2.x);
    if (float(static_cast<int>(maxX + 1.0f) - 1) < minX) {
        return false;
    }
    return prepareSampled(faceIdx, s0, s1, s2, out);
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

void IdsRenderer::rasterisePolygon(Run& run, std::size_t faceIdx, bool skipBackFaces) const {
    const std::vector<glm::vec3>& polygon = run.polygon;
    for (const glm::vec3& v : polygon) {
        run.bounds.widen(v);
    }
    PreparedTriangle triangle;
    for (std::size_t k = 2; k < polygon.size(); ++k) {
        if (prepareTriangle(faceIdx, polygon[0], polygon[k - 1], polygon[k], skipBackFaces, triangle)) {
            binBatch(run, &triangle, 1);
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

__attribute__((always_inline)) inline bool IdsRenderer::prepareSampled(std::size_t faceIdx, glm::vec3 c0, glm::vec3 c1,
                                                                       glm::vec3 c2, PreparedTriangle& out) const {
    if (c0.y == c1.y && c0.y == c2.y) {
        return false;
    }
    sortByRow(c0, c1, c2);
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

// Spans of up to four consecutive rows of one triangle: columns first..last, and the depth along the span
// as leftZ + slope * (column - leftX), or rightZ alone when the span has a single column. The slope is
// divided out once per span rather than once per column as (rightZ - leftZ) * (column - leftX) /
// (rightX - leftX): one division per row instead of one per cell, and columns in groups of four. The
// two forms differ by a few units in the last place, which decides only between faces whose depths
// already agree to that rounding.
struct detail::RowSpans {
    alignas(16) int first[4];
    alignas(16) int last[4];
    alignas(16) float leftX[4];
    alignas(16) float leftZ[4];
    alignas(16) float rightZ[4];
    alignas(16) float slope[4];
};

namespace {

using detail::RowSpans;

#if defined(__SSE2__)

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

// Whether a cell at depth z goes to face: the nearer face takes it, and with TIES a face of a lower index
// takes it at an equal depth.
template <bool TIES>
inline bool takes(float z, std::size_t face, float stored, std::size_t storedFace) {
    return z < stored || (TIES && z == stored && face < storedFace);
}

// Depth test of columns jBegin..jLast of one row (offset into the buffers), depth z(j) = leftZ + slope *
// (j - leftX). Groups of four may read and rewrite unchanged cells past jLast, but never past the row's
// width: the next row may belong to a band that another thread draws.
template <bool TIES>
inline void drawSpan(float* depth, std::size_t* ids, std::size_t offset, int width, int jBegin, int jLast, float leftX,
                     float leftZ, float slope, std::size_t face) {
    int j = jBegin;
    static_cast<void>(width);
#if defined(__SSE2__)
    const std::size_t size = offset + std::size_t(width);
    const __m128 vLeftX = _mm_set1_ps(leftX), vLeftZ = _mm_set1_ps(leftZ), vSlope = _mm_set1_ps(slope);
    const __m128i vFace = _mm_set1_epi64x(static_cast<long long>(face));
    const __m128i vEnd = _mm_set1_epi32(jLast + 1);
    const __m128i lanes = _mm_setr_epi32(0, 1, 2, 3);
    for (; j <= jLast && offset + std::size_t(j) + 4 <= size; j += 4) {
        const __m128i col = _mm_add_epi32(_mm_set1_epi32(j), lanes);
        const __m128 z = _mm_add_ps(vLeftZ, _mm_mul_ps(vSlope, _mm_sub_ps(_mm_cvtepi32_ps(col), vLeftX)));
        float* d = depth + offset + std::size_t(j);
        const __m128 stored = _mm_loadu_ps(d);
        const __m128 inSpan = _mm_castsi128_ps(_mm_cmplt_epi32(col, vEnd));
        if constexpr (TIES) {
            // A tie, rare, is decided cell by cell with the lanes' own depths.
            if (_mm_movemask_ps(_mm_and_ps(_mm_cmpeq_ps(z, stored), inSpan)) != 0) {
                alignas(16) float zs[4];
                _mm_store_ps(zs, z);
                for (int k = 0; k < 4 && j + k <= jLast; ++k) {
                    const std::size_t at = offset + std::size_t(j + k);
                    if (takes<true>(zs[k], face, depth[at], ids[at])) {
                        depth[at] = zs[k];
                        ids[at] = face;
                    }
                }
                continue;
            }
        }
        const __m128 nearer = _mm_and_ps(_mm_cmplt_ps(z, stored), inSpan);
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
        if (takes<TIES>(z, face, depth[at], ids[at])) {
            depth[at] = z;
            ids[at] = face;
        }
    }
}

#if ZP_WIDE_SET_UP
#define ZP_AVX2 __attribute__((target("avx2"), always_inline)) inline

// select's eight lanes, in its three operations: in the span arithmetic they measured faster than a blend.
ZP_AVX2 __m256 select8(__m256 mask, __m256 a, __m256 b) {
    return _mm256_or_ps(_mm256_and_ps(mask, a), _mm256_andnot_ps(mask, b));
}

ZP_AVX2 __m256i asInt(__m256 v) { return _mm256_castps_si256(v); }

// ceilInt and floorInt lane by lane, for finite values below 2^31 in magnitude: a truncation towards zero,
// one up or one down where it went the other way.
ZP_AVX2 __m256i ceil8(__m256 x) {
    const __m256i i = _mm256_cvttps_epi32(x);
    return _mm256_sub_epi32(i, asInt(_mm256_cmp_ps(_mm256_cvtepi32_ps(i), x, _CMP_LT_OQ)));
}

ZP_AVX2 __m256i floor8(__m256 x) {
    const __m256i i = _mm256_cvttps_epi32(x);
    return _mm256_add_epi32(i, asInt(_mm256_cmp_ps(_mm256_cvtepi32_ps(i), x, _CMP_GT_OQ)));
}

// Depths of columns j..j + 7 of a span, as drawSpan computes them.
ZP_AVX2 __m256 spanDepths8(int j, __m256i lanes, __m256 leftX, __m256 leftZ, __m256 slope) {
    const __m256 col = _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(j), lanes));
    return _mm256_add_ps(leftZ, _mm256_mul_ps(slope, _mm256_sub_ps(col, leftX)));
}

// drawSpan without ties, eight cells at a time. The last group of a span is read and written through its
// lanes' mask, so that it never touches a cell past the span: one past the row may be another band's.
__attribute__((target("avx2"))) inline void drawSpanWide(float* depth, std::size_t* ids, std::size_t offset, int jBegin,
                                                         int jLast, float leftX, float leftZ, float slope,
                                                         std::size_t face) {
    const __m256 vLeftX = _mm256_set1_ps(leftX), vLeftZ = _mm256_set1_ps(leftZ), vSlope = _mm256_set1_ps(slope);
    const __m256i vFace = _mm256_set1_epi64x(static_cast<long long>(face));
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    float* const d = depth + offset;
    std::size_t* const id = ids + offset;
    int j = jBegin;
    for (; j + 7 <= jLast; j += 8) {
        const __m256 z = spanDepths8(j, lanes, vLeftX, vLeftZ, vSlope);
        const __m256 stored = _mm256_loadu_ps(d + j);
        const __m256 nearer = _mm256_cmp_ps(z, stored, _CMP_LT_OQ);
        const int bits = _mm256_movemask_ps(nearer);
        if (bits == 0) continue;
        __m256i* const at = reinterpret_cast<__m256i*>(id + j);
        if (bits == 0xFF) {
            // The common case inside a span: all eight cells are taken, so the old ids need not be read.
            _mm256_storeu_ps(d + j, z);
            _mm256_storeu_si256(at, vFace);
            _mm256_storeu_si256(at + 1, vFace);
            continue;
        }
        const __m256i m = _mm256_castps_si256(nearer);
        _mm256_maskstore_ps(d + j, m, z);
        _mm256_maskstore_epi64(reinterpret_cast<long long*>(at), _mm256_cvtepi32_epi64(_mm256_castsi256_si128(m)),
                               vFace);
        _mm256_maskstore_epi64(reinterpret_cast<long long*>(at + 1),
                               _mm256_cvtepi32_epi64(_mm256_extracti128_si256(m, 1)), vFace);
    }
    if (j > jLast) {
        return;
    }
    const __m256i inSpan = _mm256_cmpgt_epi32(_mm256_set1_epi32(jLast - j + 1), lanes);
    const __m256 z = spanDepths8(j, lanes, vLeftX, vLeftZ, vSlope);
    const __m256 stored = _mm256_maskload_ps(d + j, inSpan);
    const __m256i m = _mm256_and_si256(_mm256_castps_si256(_mm256_cmp_ps(z, stored, _CMP_LT_OQ)), inSpan);
    _mm256_maskstore_ps(d + j, m, z);
    long long* const at = reinterpret_cast<long long*>(id + j);
    _mm256_maskstore_epi64(at, _mm256_cvtepi32_epi64(_mm256_castsi256_si128(m)), vFace);
    _mm256_maskstore_epi64(at + 4, _mm256_cvtepi32_epi64(_mm256_extracti128_si256(m, 1)), vFace);
}
#endif

// Draws rows row..row + rows - 1 of a group of spans, each span of more than one cell by drawSpan, into
// depth and ids, which start at row firstRow; with written, widens it by the cells of each row.
template <bool TIES, typename DrawSpan>
__attribute__((always_inline)) inline void drawSpanRows(const RowSpans& spans, int row, int rows, int width,
                                                        float* depth, std::size_t* ids, int firstRow, std::size_t face,
                                                        IdsRenderer::Rect* written, const DrawSpan& drawSpan) {
    for (int k = 0; k < rows; ++k) {
        const int first = spans.first[k], last = spans.last[k];
        const int jBegin = std::max(first, 0), jLast = std::min(last, width - 1);
        if (jBegin > jLast) {
            continue;
        }
        const std::size_t offset = std::size_t(row + k - firstRow) * std::size_t(width);
        if (first == last) {
            // A single column takes the depth of the span's right end.
            if (takes<TIES>(spans.rightZ[k], face, depth[offset + std::size_t(jBegin)],
                            ids[offset + std::size_t(jBegin)])) {
                depth[offset + std::size_t(jBegin)] = spans.rightZ[k];
                ids[offset + std::size_t(jBegin)] = face;
            }
        } else {
            drawSpan(depth, ids, offset, width, jBegin, jLast, spans.leftX[k], spans.leftZ[k], spans.slope[k], face);
        }
        if (written) {
            written->widen(IdsRenderer::Rect{jBegin, row + k, jLast + 1, row + k + 1});
        }
    }
}

// The span drawers drawSpanRows takes. The wide one inlines only into code built for AVX2, so that a whole
// group of rows is drawn by one call.
template <bool TIES>
struct NarrowSpans {
    void operator()(float* depth, std::size_t* ids, std::size_t offset, int width, int jBegin, int jLast, float leftX,
                    float leftZ, float slope, std::size_t face) const {
        drawSpan<TIES>(depth, ids, offset, width, jBegin, jLast, leftX, leftZ, slope, face);
    }
};

#if ZP_WIDE_SET_UP
struct WideSpans {
    __attribute__((target("avx2"))) void operator()(float* depth, std::size_t* ids, std::size_t offset, int, int jBegin,
                                                    int jLast, float leftX, float leftZ, float slope,
                                                    std::size_t face) const {
        drawSpanWide(depth, ids, offset, jBegin, jLast, leftX, leftZ, slope, face);
    }
};

// One span of a span record, eight cells at a time.
__attribute__((target("avx2"), noinline)) void drawSpanOneWide(float* depth, std::size_t* ids, std::size_t offset,
                                                               int jBegin, int jLast, float leftX, float leftZ,
                                                               float slope, std::size_t face) {
    drawSpanWide(depth, ids, offset, jBegin, jLast, leftX, leftZ, slope, face);
}

// Stores the four lanes of v from lane 4 h on at out.
ZP_AVX2 void storeHalf(float* out, __m256 v, int h) {
    _mm_store_ps(out, h == 0 ? _mm256_castps256_ps128(v) : _mm256_extractf128_ps(v, 1));
}

// Sorted corners of eight triangles, a lane each, or of one triangle in every lane, with the heights and
// differences that spans8 takes of them.
struct SpanCorners8 {
    __attribute__((target("avx2")))
    SpanCorners8(__m256 x0, __m256 y0, __m256 z0, __m256 x1, __m256 y1, __m256 z1, __m256 x2, __m256 y2, __m256 z2)
        : x0(x0),
          y0(y0),
          z0(z0),
          x1(x1),
          z1(z1),
          firstHeight(_mm256_sub_ps(y1, y0)),
          height(_mm256_sub_ps(y2, y0)),
          secondHeight(_mm256_sub_ps(y2, y1)),
          flatTop(_mm256_cmp_ps(firstHeight, _mm256_setzero_ps(), _CMP_EQ_OQ)),
          dx02(_mm256_sub_ps(x2, x0)),
          dz02(_mm256_sub_ps(z2, z0)),
          dx12(_mm256_sub_ps(x2, x1)),
          dz12(_mm256_sub_ps(z2, z1)),
          dx01(_mm256_sub_ps(x1, x0)),
          dz01(_mm256_sub_ps(z1, z0)) {}

    __m256 x0, y0, z0, x1, z1;
    __m256 firstHeight, height, secondHeight, flatTop;
    __m256 dx02, dz02, dx12, dz12, dx01, dz01;
};

// The span of one row a lane, as computeSpans finds it operation for operation, clamped to colLimit.
struct Spans8 {
    __m256i first, last;
    __m256 leftX, leftZ, rightZ, slope;
};

// The spans of the rows in the lanes of row (whole numbers).
ZP_AVX2 Spans8 spans8(const SpanCorners8& c, __m256 row, __m256 colLimit) {
    const __m256 i = _mm256_sub_ps(row, c.y0);
    const __m256 second = _mm256_or_ps(_mm256_cmp_ps(i, c.firstHeight, _CMP_GT_OQ), c.flatTop);
    const __m256 segmentHeight = select8(second, c.secondHeight, c.firstHeight);
    const __m256 alpha = _mm256_div_ps(i, c.height);
    const __m256 beta = _mm256_div_ps(_mm256_sub_ps(i, _mm256_and_ps(second, c.firstHeight)), segmentHeight);
    const __m256 ax = _mm256_add_ps(c.x0, _mm256_mul_ps(c.dx02, alpha));
    const __m256 az = _mm256_add_ps(c.z0, _mm256_mul_ps(c.dz02, alpha));
    const __m256 bx = _mm256_add_ps(select8(second, c.x1, c.x0), _mm256_mul_ps(select8(second, c.dx12, c.dx01), beta));
    const __m256 bz = _mm256_add_ps(select8(second, c.z1, c.z0), _mm256_mul_ps(select8(second, c.dz12, c.dz01), beta));
    const __m256 swap = _mm256_cmp_ps(ax, bx, _CMP_GT_OQ);
    const __m256 lx = select8(swap, bx, ax), lz = select8(swap, bz, az);
    const __m256 rx = select8(swap, ax, bx), rz = select8(swap, az, bz);
    // Limited to just outside the raster so that the integer conversions hold; the columns kept are the same.
    const __m256 minusOne = _mm256_set1_ps(-1.0f);
    const __m256 cl = _mm256_max_ps(_mm256_min_ps(lx, colLimit), minusOne);
    const __m256 cr = _mm256_max_ps(_mm256_min_ps(rx, colLimit), minusOne);
    Spans8 out;
    out.first = ceil8(cl);
    out.last = floor8(cr);
    out.leftX = lx;
    out.leftZ = lz;
    out.rightZ = rz;
    out.slope = _mm256_div_ps(_mm256_sub_ps(rz, lz), _mm256_sub_ps(rx, lx));
    return out;
}

// computeSpans for rows row .. row + 7, into out[0] and out[1].
ZP_AVX2 void computeSpans8(const glm::vec3& c0, const glm::vec3& c1, const glm::vec3& c2, int row, float colLimit,
                           RowSpans* out) {
    const SpanCorners8 corners(_mm256_set1_ps(c0.x), _mm256_set1_ps(c0.y), _mm256_set1_ps(c0.z), _mm256_set1_ps(c1.x),
                               _mm256_set1_ps(c1.y), _mm256_set1_ps(c1.z), _mm256_set1_ps(c2.x), _mm256_set1_ps(c2.y),
                               _mm256_set1_ps(c2.z));
    const __m256 rows =
        _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(row), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
    const Spans8 spans = spans8(corners, rows, _mm256_set1_ps(colLimit));
    for (int h = 0; h < 2; ++h) {
        storeHalf(reinterpret_cast<float*>(out[h].first), _mm256_castsi256_ps(spans.first), h);
        storeHalf(reinterpret_cast<float*>(out[h].last), _mm256_castsi256_ps(spans.last), h);
        storeHalf(out[h].leftX, spans.leftX, h);
        storeHalf(out[h].leftZ, spans.leftZ, h);
        storeHalf(out[h].rightZ, spans.rightZ, h);
        storeHalf(out[h].slope, spans.slope, h);
    }
}

// rasteriseRows without ties and without a rectangle to widen, eight rows and each span eight cells at a time.
__attribute__((target("avx2"), noinline)) void rasteriseRowsWide(const glm::vec3& c0, const glm::vec3& c1,
                                                                 const glm::vec3& c2, int rowBegin, int rowEnd,
                                                                 int width, float* depth, std::size_t* ids,
                                                                 int firstRow, std::size_t face) {
    const float colLimit = float(width) + 1.0f;
    RowSpans spans[2];
    for (int row = rowBegin; row < rowEnd; row += 8) {
        computeSpans8(c0, c1, c2, row, colLimit, spans);
        drawSpanRows<false>(spans[0], row, std::min(4, rowEnd - row), width, depth, ids, firstRow, face, nullptr,
                            WideSpans());
        if (rowEnd - row > 4) {
            drawSpanRows<false>(spans[1], row + 4, std::min(4, rowEnd - row - 4), width, depth, ids, firstRow, face,
                                nullptr, WideSpans());
        }
    }
}
#endif

}  // namespace

template <bool TIES>
void IdsRenderer::rasteriseRows(const PreparedTriangle& t, int rowBegin, int rowEnd, float* depth, std::size_t* ids,
                                int firstRow, Rect* written) const {
    // Local copies: the id stores could otherwise alias them and force a reload per cell.
    const std::size_t face = t.face;
    const int width = m_width;
    const float colLimit = float(m_width) + 1.0f;
    RowSpans spans;
    for (int row = rowBegin; row < rowEnd; row += 4) {
        computeSpans(t.c0, t.c1, t.c2, row, colLimit, spans);
        drawSpanRows<TIES>(spans, row, std::min(4, rowEnd - row), width, depth, ids, firstRow, face, written,
                           NarrowSpans<TIES>());
    }
}

void IdsRenderer::renderTriangle(std::size_t faceIdx, glm::vec3 c0, glm::vec3 c1, glm::vec3 c2, bool skipBackFaces) {
    PreparedTriangle t;
    if (!prepareTriangle(faceIdx, c0, c1, c2, skipBackFaces, t)) {
        return;
    }
    holdRaster(true);
    const RowRange rows = rowRange(t);
    // Within render the touched rectangle already holds every written cell; direct calls widen it by what
    // they write so that the next reset clears it.
    Rect written;
    rasteriseRows<false>(t, rows.begin, rows.end, m_depth.data(), m_ids.data.data(), 0, &written);
    m_touched.widen(written);
}

void IdsRenderer::clearRows(const Rect& rect, int rowBegin, int rowEnd) {
    if (rect.empty()) {
        return;
    }
    clearCells(m_ids.data.data(), m_depth.data(), std::size_t(m_width), std::clamp(rect.minX, 0, m_width),
               std::max({rect.minY, rowBegin, 0}), std::clamp(rect.maxX, 0, m_width),
               std::min({rect.maxY, rowEnd, m_height}));
}

namespace {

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

// Writes the cell entries of a row, counted over the groups of four rows of spans, from column begin[row] on,
// at offsets rowStart plus the column, in whole groups of four (room for CELLS_PER_ROW), and returns the
// words of the cells[row] the row holds.
__attribute__((always_inline)) inline std::size_t writeCells(std::uint32_t* at, std::uint32_t rowStart, int row,
                                                             const int* begin, const int* cells,
                                                             const RowSpans* groups) {
    const RowSpans& spans = groups[row / 4];
    const int k = row % 4;
#if defined(__SSE2__)
    const __m128 leftZ = _mm_set1_ps(spans.leftZ[k]), slope = _mm_set1_ps(spans.slope[k]),
                 leftX = _mm_set1_ps(spans.leftX[k]);
    const __m128 single = _mm_castsi128_ps(_mm_set1_epi32(-int(spans.first[k] == spans.last[k])));
    const __m128 rightZ = _mm_set1_ps(spans.rightZ[k]);
    __m128i cols = _mm_add_epi32(_mm_set1_epi32(begin[row]), _mm_setr_epi32(0, 1, 2, 3));
    const __m128i rowOffset = _mm_set1_epi32(int(rowStart));
    // Groups of four cells; a row of at most four cells, the common case, writes one.
    for (int group = 0; group < CELLS_PER_ROW / 4; ++group) {
        const __m128 interpolated = _mm_add_ps(leftZ, _mm_mul_ps(slope, _mm_sub_ps(_mm_cvtepi32_ps(cols), leftX)));
        const __m128 z = select(single, rightZ, interpolated);
        const __m128i offsets = _mm_add_epi32(rowOffset, cols);
        std::uint32_t* const out = at + 8 * group;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi32(offsets, _mm_castps_si128(z)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), _mm_unpackhi_epi32(offsets, _mm_castps_si128(z)));
        if (cells[row] <= 4 * (group + 1)) {
            break;
        }
        cols = _mm_add_epi32(cols, _mm_set1_epi32(4));
    }
#else
    for (int j = 0; j < cells[row]; ++j) {
        const int col = begin[row] + j;
        const CellEntry cell{rowStart + std::uint32_t(col),
                             spans.first[k] == spans.last[k]
                                 ? spans.rightZ[k]
                                 : spans.leftZ[k] + spans.slope[k] * (float(col) - spans.leftX[k])};
        std::memcpy(at + std::size_t(j) * CELL_WORDS, &cell, sizeof cell);
    }
#endif
    return std::size_t(cells[row]) * CELL_WORDS;
}

// The spans of the rows of a triangle that has 1 to CELL_ROWS of them, four rows to a group: exactly as
// rasteriseRows finds them, since each row's arithmetic depends on nothing but its row.
__attribute__((always_inline)) inline void cellRowSpans(const glm::vec3& c0, const glm::vec3& c1, const glm::vec3& c2,
                                                        int rowBegin, int rowEnd, float colLimit, RowSpans* spans) {
    const int count = rowEnd - rowBegin;
    if (count > 0 && count <= CELL_ROWS) {
        // The first group on its own: most triangles of a dense mesh have no more.
        computeSpans(c0, c1, c2, rowBegin, colLimit, spans[0]);
        for (int g = 1; 4 * g < count; ++g) {
            computeSpans(c0, c1, c2, rowBegin + 4 * g, colLimit, spans[g]);
        }
    }
}

// The spans binSpans takes of a triangle's rows rowBegin..rowEnd, four rows or, wide, eight at a time.
struct NarrowRowSpans {
    void operator()(const glm::vec3& c0, const glm::vec3& c1, const glm::vec3& c2, int rowBegin, int rowEnd,
                    float colLimit, RowSpans* spans) const {
        cellRowSpans(c0, c1, c2, rowBegin, rowEnd, colLimit, spans);
    }
};

#if ZP_WIDE_SET_UP
struct WideRowSpans {
    __attribute__((target("avx2"))) void operator()(const glm::vec3& c0, const glm::vec3& c1, const glm::vec3& c2,
                                                    int rowBegin, int rowEnd, float colLimit, RowSpans* spans) const {
        const int count = rowEnd - rowBegin;
        if (count > 0 && count <= CELL_ROWS) {
            for (int g = 0; 8 * g < count; ++g) {
                computeSpans8(c0, c1, c2, rowBegin + 8 * g, colLimit, spans + 2 * g);
            }
        }
    }
};
#endif

}  // namespace

template <typename RowSpansOf>
__attribute__((always_inline)) inline void IdsRenderer::binBatchWith(Run& run, const PreparedTriangle* triangles,
                                                                     std::size_t count,
                                                                     const RowSpansOf& rowSpansOf) const {
    // The spans of the whole batch first: each triangle's spans are a long chain of dependent divisions
    // and conversions, and with nothing but independent chains in the loop the processor overlaps them,
    // where filing one triangle between two would hold it up.
    RowRange rows[SET_UP_BATCH];
    RowSpans spans[SET_UP_BATCH][CELL_ROWS / 4];
    const float colLimit = float(m_width) + 1.0f;
    for (std::size_t i = 0; i < count; ++i) {
        const PreparedTriangle& t = triangles[i];
        rows[i] = rowRange(t);
        rowSpansOf(t.c0, t.c1, t.c2, rows[i].begin, rows[i].end, colLimit, spans[i]);
    }
    for (std::size_t i = 0; i < count; ++i) {
        binSpans(run, triangles[i], rows[i], spans[i]);
    }
}

void IdsRenderer::binBatch(Run& run, const PreparedTriangle* triangles, std::size_t count) const {
    binBatchWith(run, triangles, count, NarrowRowSpans());
}

#if ZP_WIDE_SET_UP
__attribute__((target("avx2"))) void IdsRenderer::binBatchWide(Run& run, const PreparedTriangle* triangles,
                                                               std::size_t count) const {
    binBatchWith(run, triangles, count, WideRowSpans());
}
#endif

__attribute__((always_inline)) inline void IdsRenderer::binSpans(Run& run, const PreparedTriangle& t,
                                                                 const RowRange& rows, const RowSpans* spans) const {
    const int count = rows.end - rows.begin;
    if (count <= 0) {
        return;
    }
    if (count > CELL_ROWS) {
        fileCorners(run, t, rows);
        return;
    }
    // The spans are exactly as rasteriseRows finds them: each row's arithmetic depends on nothing but its row.
    if (m_cellRecords && fileCells(run, t.face, rows.begin, count, spans)) {
        return;
    }
    if (count > SPAN_ROWS) {
        fileCorners(run, t, rows);
        return;
    }
    const RowSpans& rowSpans = spans[0];
    SpanRow kept[SPAN_ROWS];
    int low = SPAN_ROWS, high = -1;
    for (int k = 0; k < count; ++k) {
        const int first = rowSpans.first[k], last = rowSpans.last[k];
        SpanRow& r = kept[k];
        r.jBegin = std::max(first, 0);
        r.jLast = std::min(last, m_width - 1);
        if (r.jBegin > r.jLast) {
            r.a = r.b = r.c = 0.0f;  // drawn as nothing
            continue;
        }
        low = std::min(low, k);
        high = k;
        if (r.jBegin == r.jLast) {
            // A single-column span takes its right end's depth; a longer one cut to one cell by the raster's
            // edge keeps its interpolated depth, with drawSpan's very arithmetic.
            r.a = first == last ? rowSpans.rightZ[k]
                                : rowSpans.leftZ[k] + rowSpans.slope[k] * (float(r.jBegin) - rowSpans.leftX[k]);
            r.b = 0.0f;
            r.c = 0.0f;
        } else {
            r.a = rowSpans.leftX[k];
            r.b = rowSpans.leftZ[k];
            r.c = rowSpans.slope[k];
        }
    }
    // Rows low..high, split where they cross into the next band; a row between them without cells is kept
    // and draws nothing.
    for (int k = low; k <= high;) {
        const int row = rows.begin + k, band = row / m_bandRows;
        const int n = std::min(high + 1 - k, (band + 1) * m_bandRows - row);
        std::uint32_t* at = run.bands[std::size_t(band)].append(HEAD_WORDS + std::size_t(n) * ROW_WORDS);
        const RecordHead head{std::uint32_t(t.face), std::uint16_t(row - band * m_bandRows), std::uint16_t(n)};
        std::memcpy(at, &head, sizeof head);
        at += HEAD_WORDS;
        for (int r = 0; r < n; ++r, at += ROW_WORDS) {
            std::memcpy(at, &kept[k + r], sizeof(SpanRow));
        }
        k += n;
    }
}

inline void IdsRenderer::fileCorners(Run& run, const PreparedTriangle& t, const RowRange& rows) const {
    const RecordHead head{std::uint32_t(t.face), 0, 0};
    const CornersBody body{{t.c0.x, t.c0.y, t.c0.z, t.c1.x, t.c1.y, t.c1.z, t.c2.x, t.c2.y, t.c2.z}};
    for (int b = rows.begin / m_bandRows; b <= (rows.end - 1) / m_bandRows; ++b) {
        std::uint32_t* at = run.bands[std::size_t(b)].append(HEAD_WORDS + CORNER_WORDS);
        std::memcpy(at, &head, sizeof head);
        std::memcpy(at + HEAD_WORDS, &body, sizeof body);
    }
}

__attribute__((always_inline)) inline bool IdsRenderer::fileCells(Run& run, std::size_t face, int rowBegin, int count,
                                                                  const RowSpans* spans) const {
    // Cells of each row, clamped to the raster; none where the span holds no cell centre.
    alignas(16) int begin[CELL_ROWS];
    alignas(16) int cells[CELL_ROWS];
    const auto group = [&](int g) {
        const RowSpans& rows = spans[g];
#if defined(__SSE2__)
        const __m128i first = _mm_load_si128(reinterpret_cast<const __m128i*>(rows.first));
        const __m128i last = _mm_load_si128(reinterpret_cast<const __m128i*>(rows.last));
        const __m128i zero = _mm_setzero_si128(), lastCol = _mm_set1_epi32(m_width - 1);
        const __m128i jBegin = _mm_and_si128(_mm_cmpgt_epi32(first, zero), first);
        const __m128i past = _mm_cmpgt_epi32(last, lastCol);
        const __m128i jLast = _mm_or_si128(_mm_and_si128(past, lastCol), _mm_andnot_si128(past, last));
        const __m128i rowUsed = _mm_cmplt_epi32(_mm_setr_epi32(0, 1, 2, 3), _mm_set1_epi32(count - 4 * g));
        __m128i n = _mm_add_epi32(_mm_sub_epi32(jLast, jBegin), _mm_set1_epi32(1));
        n = _mm_and_si128(n, _mm_and_si128(_mm_cmpgt_epi32(n, zero), rowUsed));
        _mm_store_si128(reinterpret_cast<__m128i*>(begin + 4 * g), jBegin);
        _mm_store_si128(reinterpret_cast<__m128i*>(cells + 4 * g), n);
        return _mm_movemask_epi8(_mm_cmpgt_epi32(n, _mm_set1_epi32(CELLS_PER_ROW))) == 0;
#else
        bool fits = true;
        for (int k = 0; k < 4; ++k) {
            const int row = 4 * g + k;
            begin[row] = std::max(rows.first[k], 0);
            cells[row] = row < count ? std::max(std::min(rows.last[k], m_width - 1) - begin[row] + 1, 0) : 0;
            fits = fits && cells[row] <= CELLS_PER_ROW;
        }
        return fits;
#endif
    };
    const int groups = (count + 3) / 4;
    if (!group(0)) {
        return false;
    }
    for (int g = 1; g < groups; ++g) {
        if (!group(g)) {
            return false;
        }
    }
    // Keeps the record whose entries end at at, unless it has none.
    const auto close = [face](Stream& stream, std::uint32_t* head, const std::uint32_t* at) {
        const std::size_t words = std::size_t(at - head);
        if (words > HEAD_WORDS) {
            const RecordHead h{std::uint32_t(face), 0, std::uint16_t(CELLS_FLAG | ((words - HEAD_WORDS) / CELL_WORDS))};
            std::memcpy(head, &h, sizeof h);
            stream.commit(words);
        }
    };
    // Every cell with the depth drawSpan would give it, one record per band reached: a triangle of a few
    // cells then costs one depth test per cell when drawn, and its record is smaller than its spans. Each
    // row writes whole groups of four entries into reserved room and keeps as many as it has cells, so that the
    // rows' varying lengths cost no branches.
    int band = rowBegin / m_bandRows;
    const int bandFirst = band * m_bandRows;
    if (rowBegin + count <= bandFirst + m_bandRows) {
        // Every row in one band, the common case: each group of four rows written whole, the unused rows
        // with no cells.
        Stream& stream = run.bands[std::size_t(band)];
        std::uint32_t* const head = stream.reserve(HEAD_WORDS + std::size_t(4 * groups) * CELLS_PER_ROW * CELL_WORDS);
        std::uint32_t* at = head + HEAD_WORDS;
        for (int k = 0; k < 4; ++k) {
            at += writeCells(at, std::uint32_t(rowBegin + k - bandFirst) * std::uint32_t(m_width), k, begin, cells,
                             spans);
        }
        for (int k = 4; k < 4 * groups; ++k) {
            at += writeCells(at, std::uint32_t(rowBegin + k - bandFirst) * std::uint32_t(m_width), k, begin, cells,
                             spans);
        }
        close(stream, head, at);
        return true;
    }
    for (int k = 0; k < count;) {
        const int first = band * m_bandRows, stop = std::min(count, first + m_bandRows - rowBegin);
        Stream& stream = run.bands[std::size_t(band)];
        std::uint32_t* const head = stream.reserve(HEAD_WORDS + std::size_t(stop - k) * CELLS_PER_ROW * CELL_WORDS);
        std::uint32_t* at = head + HEAD_WORDS;
        for (; k < stop; ++k) {
            at += writeCells(at, std::uint32_t(rowBegin + k - first) * std::uint32_t(m_width), k, begin, cells, spans);
        }
        close(stream, head, at);
        ++band;
    }
    return true;
}

#if ZP_WIDE_SET_UP
namespace {

// Rows of an 8x8 matrix of floats into its columns.
ZP_AVX2 void transpose8(__m256 (&r)[8]) {
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
    r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
    r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
    r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
    r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
    r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
    r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
    r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
    r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// The 24 values of a, b and c one after the other as eight triples: value k of triple i into lane i of
// out[k]. For each k the three hold those values in disjoint lanes, so two blends and a permutation gather
// them; the values are moved, never read as numbers.
ZP_AVX2 void splitTriples(__m256 a, __m256 b, __m256 c, __m256 (&out)[3]) {
    out[0] = _mm256_permutevar8x32_ps(_mm256_blend_ps(_mm256_blend_ps(a, b, 0x92), c, 0x24),
                                      _mm256_setr_epi32(0, 3, 6, 1, 4, 7, 2, 5));
    out[1] = _mm256_permutevar8x32_ps(_mm256_blend_ps(_mm256_blend_ps(a, b, 0x24), c, 0x49),
                                      _mm256_setr_epi32(1, 4, 7, 2, 5, 0, 3, 6));
    out[2] = _mm256_permutevar8x32_ps(_mm256_blend_ps(_mm256_blend_ps(a, b, 0x49), c, 0x92),
                                      _mm256_setr_epi32(2, 5, 0, 3, 6, 1, 4, 7));
}

// One corner of eight triangles, a lane each, from points stored as (x, y, z) with at least one float after
// the last.
struct Corner8 {
    __m256 x, y, z;
};
ZP_AVX2 __m256 loadPair(const glm::vec3* points, std::uint32_t low, std::uint32_t high) {
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(&points[low].x)), _mm_loadu_ps(&points[high].x), 1);
}
ZP_AVX2 Corner8 loadCorner8(const glm::vec3* points, const std::uint32_t* index) {
    const __m256 r0 = loadPair(points, index[0], index[4]), r1 = loadPair(points, index[1], index[5]),
                 r2 = loadPair(points, index[2], index[6]), r3 = loadPair(points, index[3], index[7]);
    const __m256 xy01 = _mm256_unpacklo_ps(r0, r1), xy23 = _mm256_unpacklo_ps(r2, r3);
    const __m256 zw01 = _mm256_unpackhi_ps(r0, r1), zw23 = _mm256_unpackhi_ps(r2, r3);
    return {_mm256_shuffle_ps(xy01, xy23, _MM_SHUFFLE(1, 0, 1, 0)),
            _mm256_shuffle_ps(xy01, xy23, _MM_SHUFFLE(3, 2, 3, 2)),
            _mm256_shuffle_ps(zw01, zw23, _MM_SHUFFLE(1, 0, 1, 0))};
}

// Puts the corner of the lesser y first, lane by lane, where the first's y is greater, as sortByRow does.
ZP_AVX2 void order8(Corner8& lo, Corner8& hi) {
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

}  // namespace

// Eight triangles to a vector, a lane each. First every lane repeats prepareReadyTriangle's tests, as masks
// rather than branches, which a mesh's mix of kept and dropped triangles would mostly mispredict, and the
// kept triangles are packed together. Then every lane repeats computeSpans' and writeCells' arithmetic
// operation for operation, so the records are the same words. Triangles that are not filed as cells, rare
// in a dense mesh, go the narrow way, in their place in face order. Kept triangles of the side set aside go
// to hidden instead, where it is given.
__attribute__((target("avx2"))) void IdsRenderer::fileFacesWide(Run& run, const FaceBatch& batch, bool skipBackFaces,
                                                                SetAside* hidden) const {
    const __m256 zeroF = _mm256_setzero_ps(), half = _mm256_set1_ps(0.5f), oneF = _mm256_set1_ps(1.0f);
    const __m256 heightF = _mm256_set1_ps(float(m_height));
    const __m256i zero = _mm256_setzero_si256(), one = _mm256_set1_epi32(1);
    const __m256 extent = _mm256_set1_ps(EXTENT_ROUNDING);
    const __m256i lastColumn = _mm256_set1_epi32(m_width - 1);
    const int* const tileRowOf = m_tileRowOf.data();
    // The kept triangles' sorted corners, a coordinate to an array (c0.x, c0.y, c0.z, c1.x, ...), faces, first
    // rows and numbers of rows.
    alignas(32) float kept[9][SET_UP_BATCH + 8];
    alignas(32) std::uint32_t keptFace[SET_UP_BATCH + 8];
    alignas(32) int keptRowBegin[SET_UP_BATCH + 8], keptRows[SET_UP_BATCH + 8];
    std::size_t keptCount = 0;
    for (std::size_t base = 0; base < batch.count; base += 8) {
        const glm::vec3* const points = m_meshProjected;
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
            if (hidden && m_asideFacing) {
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
            // Kept as the tiles their cells could reach and their nearest depth: all it takes to find them
            // hidden. Cells lie in the rows of rowRange and, but for the rounding along edges, within the
            // corners' columns.
            const __m256i colBegin = _mm256_max_epi32(ceil8(_mm256_sub_ps(minX, extent)), _mm256_setzero_si256());
            const __m256i colLast = _mm256_min_epi32(floor8(_mm256_add_ps(maxX, extent)), lastColumn);
            const int aside =
                mask & ~filed & ~_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(colBegin, colLast)));
            // Kept lanes' rows lie in the raster; the others look up row 0.
            const __m256i rowLast = _mm256_sub_epi32(_mm256_add_epi32(rowBegin, rows), one);
            const __m256i tileRow0 = _mm256_i32gather_epi32(tileRowOf, _mm256_and_si256(keep, rowBegin), 4);
            const __m256i tileRow1 = _mm256_i32gather_epi32(tileRowOf, _mm256_and_si256(keep, rowLast), 4);
            const __m256i tileCols =
                _mm256_or_si256(_mm256_srli_epi32(colBegin, 3), _mm256_slli_epi32(_mm256_srli_epi32(colLast, 3), 16));
            const __m256i tileRows = _mm256_or_si256(tileRow0, _mm256_slli_epi32(tileRow1, 16));
            const __m256 nearest = _mm256_min_ps(_mm256_min_ps(c0.z, c1.z), c2.z);
            const __m256i values[4] = {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(batch.face + base)),
                                       tileCols, tileRows, asInt(nearest)};
            Stream* const streams[4] = {&hidden->face, &hidden->tileCols, &hidden->tileRows, &hidden->nearest};
            const __m256i pick = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(PACK_TABLE.lanes[aside]));
            const std::size_t n = std::size_t(__builtin_popcount(unsigned(aside)));
            for (int k = 0; k < 4; ++k) {
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(streams[k]->reserve(8)),
                                    _mm256_permutevar8x32_epi32(values[k], pick));
                streams[k]->commit(n);
            }
        }
        mask &= filed;
        const __m256i pack = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(PACK_TABLE.lanes[mask]));
        const __m256 corners[9] = {c0.x, c0.y, c0.z, c1.x, c1.y, c1.z, c2.x, c2.y, c2.z};
        for (int f = 0; f < 9; ++f) {
            _mm256_storeu_ps(kept[f] + keptCount, _mm256_permutevar8x32_ps(corners[f], pack));
        }
        const __m256i faces = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(batch.face + base));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(keptFace + keptCount), _mm256_permutevar8x32_epi32(faces, pack));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(keptRowBegin + keptCount),
                            _mm256_permutevar8x32_epi32(rowBegin, pack));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(keptRows + keptCount), _mm256_permutevar8x32_epi32(rows, pack));
        keptCount += std::size_t(__builtin_popcount(unsigned(mask)));
    }
    // Defined lanes past the last kept triangle, without rows; they are never filed.
    for (int f = 0; f < 9; ++f) {
        _mm256_storeu_ps(kept[f] + keptCount, zeroF);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(keptRowBegin + keptCount), zero);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(keptRows + keptCount), zero);

    const int width = m_width;
    const __m256 colLimit = _mm256_set1_ps(float(m_width) + 1.0f);
    const __m256i lastCol = _mm256_set1_epi32(m_width - 1);
    const __m256 bandRows = _mm256_set1_ps(float(m_bandRows));
    const __m256i bandRowsInt = _mm256_set1_epi32(m_bandRows), lastBand = _mm256_set1_epi32(int(m_bandCount) - 1);
    // Per row and lane: the first four cells' entries and, for rows of more, the next four.
    alignas(32) std::uint32_t entries[CELL_ROWS][8][2][8];
    alignas(32) int cells[CELL_ROWS][8];
    alignas(32) int rowCount[8], fits[8], bandOf[8], bandRowOf[8];
    bool twoGroups[CELL_ROWS];
    // Keeps the cell record of face at head, whose entries end at at. A record without cells is written and
    // not kept, which costs less than the branch that would tell it apart.
    const auto keepCells = [](Stream& stream, std::uint32_t* head, const std::uint32_t* at, std::size_t face) {
        const std::size_t words = std::size_t(at - head);
        const RecordHead h{std::uint32_t(face), 0, std::uint16_t(CELLS_FLAG | ((words - HEAD_WORDS) / CELL_WORDS))};
        std::memcpy(head, &h, sizeof h);
        stream.commit(words > HEAD_WORDS ? words : 0);
    };
    // Consecutive triangles that go the narrow way wait here, to be filed together in their place.
    PreparedTriangle waiting[SET_UP_BATCH];
    std::size_t waitingCount = 0;
    for (std::size_t base = 0; base < keptCount; base += 8) {
        const std::size_t lanes = std::min<std::size_t>(8, keptCount - base);
        const __m256 x0 = _mm256_load_ps(kept[0] + base), y0 = _mm256_load_ps(kept[1] + base),
                     z0 = _mm256_load_ps(kept[2] + base), x1 = _mm256_load_ps(kept[3] + base),
                     y1 = _mm256_load_ps(kept[4] + base), z1 = _mm256_load_ps(kept[5] + base),
                     x2 = _mm256_load_ps(kept[6] + base), y2 = _mm256_load_ps(kept[7] + base),
                     z2 = _mm256_load_ps(kept[8] + base);
        const __m256i rb = _mm256_load_si256(reinterpret_cast<const __m256i*>(keptRowBegin + base));
        const __m256i rows = _mm256_load_si256(reinterpret_cast<const __m256i*>(keptRows + base));
        _mm256_store_si256(reinterpret_cast<__m256i*>(rowCount), rows);
        // The band of the first row, and that row within its band. The quotient of row r by b band rows, r + b
        // below 2^24, lies at least 1/b below the next integer and rounds by less, so its truncation is exact.
        const __m256i band =
            _mm256_min_epi32(_mm256_cvttps_epi32(_mm256_div_ps(_mm256_cvtepi32_ps(rb), bandRows)), lastBand);
        _mm256_store_si256(reinterpret_cast<__m256i*>(bandOf), band);
        _mm256_store_si256(reinterpret_cast<__m256i*>(bandRowOf),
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
        const int cellFiled = _mm256_movemask_ps(_mm256_castsi256_ps(cellLanes));
        __m256i counted = _mm256_and_si256(rows, cellLanes);
        counted = _mm256_max_epi32(counted, _mm256_permute2x128_si256(counted, counted, 1));
        counted = _mm256_max_epi32(counted, _mm256_shuffle_epi32(counted, _MM_SHUFFLE(1, 0, 3, 2)));
        counted = _mm256_max_epi32(counted, _mm256_shuffle_epi32(counted, _MM_SHUFFLE(2, 3, 0, 1)));
        // Rows up to the most any lane has: a dense mesh's triangles mostly have one to three.
        const int most = _mm256_cvtsi256_si32(counted);

        const SpanCorners8 corners(x0, y0, z0, x1, y1, z1, x2, y2, z2);
        __m256i tooMany = zero;
        for (int k = 0; k < most; ++k) {
            const Spans8 row =
                spans8(corners, _mm256_cvtepi32_ps(_mm256_add_epi32(rb, _mm256_set1_epi32(k))), colLimit);
            const __m256i first = row.first, last = row.last;
            const __m256 lx = row.leftX, lz = row.leftZ, rz = row.rightZ, slope = row.slope;
            // Cells of the row, clamped to the raster, as fileCells counts them.
            const __m256i jBegin = _mm256_and_si256(_mm256_cmpgt_epi32(first, zero), first);
            const __m256i jLast = _mm256_blendv_epi8(last, lastCol, _mm256_cmpgt_epi32(last, lastCol));
            __m256i n = _mm256_add_epi32(_mm256_sub_epi32(jLast, jBegin), one);
            n = _mm256_and_si256(
                n, _mm256_and_si256(_mm256_cmpgt_epi32(n, zero), _mm256_cmpgt_epi32(rows, _mm256_set1_epi32(k))));
            tooMany = _mm256_or_si256(tooMany, _mm256_cmpgt_epi32(n, _mm256_set1_epi32(CELLS_PER_ROW)));
            _mm256_store_si256(reinterpret_cast<__m256i*>(cells[k]), n);
            // The entries, as writeCells makes them, with offsets from the triangle's first row: the filing
            // moves them to its band's first row.
            const __m256 single = _mm256_castsi256_ps(_mm256_cmpeq_epi32(first, last));
            const __m256i rowStart = _mm256_set1_epi32(int(std::uint32_t(k) * std::uint32_t(width)));
            const int groups =
                _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(n, _mm256_set1_epi32(4)))) ? 2 : 1;
            twoGroups[k] = groups == 2;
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
                    _mm256_store_ps(reinterpret_cast<float*>(entries[k][l][group]), e[l]);
                }
            }
        }
        _mm256_store_si256(reinterpret_cast<__m256i*>(fits), _mm256_cmpeq_epi32(tooMany, zero));

        for (std::size_t l = 0; l < lanes; ++l) {
            const std::size_t face = keptFace[base + l];
            if (!((cellFiled >> l) & 1) || !fits[l]) {
                const std::size_t at = base + l;
                waiting[waitingCount++] = PreparedTriangle{glm::vec3(kept[0][at], kept[1][at], kept[2][at]),
                                                           glm::vec3(kept[3][at], kept[4][at], kept[5][at]),
                                                           glm::vec3(kept[6][at], kept[7][at], kept[8][at]), face};
                continue;
            }
            if (waitingCount > 0) {
                binBatchWide(run, waiting, waitingCount);
                waitingCount = 0;
            }
            const int n = rowCount[l];
            if (bandRowOf[l] + n <= m_bandRows) {
                // Every row in one band, the common case. Every lane goes through the group's most rows, whose
                // entries past its own rows have no cells: a loop of the same length for the eight lanes is
                // predicted where one of each lane's length is not. Kept apart from the loop over bands below,
                // which as the only loop made dense renders a few percent slower.
                const std::uint32_t shift = std::uint32_t(bandRowOf[l]) * std::uint32_t(width);
                const __m256i moved = _mm256_setr_epi32(int(shift), 0, int(shift), 0, int(shift), 0, int(shift), 0);
                Stream& stream = run.bands[std::size_t(bandOf[l])];
                std::uint32_t* const head = stream.reserve(HEAD_WORDS + std::size_t(most) * CELLS_PER_ROW * CELL_WORDS);
                std::uint32_t* at = head + HEAD_WORDS;
                for (int k = 0; k < most; ++k) {
                    const __m256i first = _mm256_load_si256(reinterpret_cast<const __m256i*>(entries[k][l][0]));
                    _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), _mm256_add_epi32(first, moved));
                    if (twoGroups[k]) {
                        const __m256i next = _mm256_load_si256(reinterpret_cast<const __m256i*>(entries[k][l][1]));
                        _mm256_storeu_si256(reinterpret_cast<__m256i*>(at + 8), _mm256_add_epi32(next, moved));
                    }
                    at += std::size_t(cells[k][l]) * CELL_WORDS;
                }
                keepCells(stream, head, at, face);
                continue;
            }
            // The triangle's rows band by band.
            int band = bandOf[l];
            int bandRow = bandRowOf[l];  // of the triangle's first row; negative in the bands after its first
            for (int k = 0; k < n; ++band, bandRow -= m_bandRows) {
                const int stop = std::min(n, m_bandRows - bandRow);
                const std::uint32_t shift = std::uint32_t(bandRow) * std::uint32_t(width);
                const __m256i moved = _mm256_setr_epi32(int(shift), 0, int(shift), 0, int(shift), 0, int(shift), 0);
                Stream& stream = run.bands[std::size_t(band)];
                std::uint32_t* const head =
                    stream.reserve(HEAD_WORDS + std::size_t(stop - k) * CELLS_PER_ROW * CELL_WORDS);
                std::uint32_t* at = head + HEAD_WORDS;
                for (; k < stop; ++k) {
                    const int count = cells[k][l];
                    const __m256i first = _mm256_load_si256(reinterpret_cast<const __m256i*>(entries[k][l][0]));
                    _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), _mm256_add_epi32(first, moved));
                    if (count > 4) {
                        const __m256i next = _mm256_load_si256(reinterpret_cast<const __m256i*>(entries[k][l][1]));
                        _mm256_storeu_si256(reinterpret_cast<__m256i*>(at + 8), _mm256_add_epi32(next, moved));
                    }
                    at += std::size_t(count) * CELL_WORDS;
                }
                keepCells(stream, head, at, face);
            }
        }
    }
    binBatchWide(run, waiting, waitingCount);
}

__attribute__((target("avx2"))) std::size_t IdsRenderer::batchReadyTrianglesWide(const rg::Mesh& mesh,
                                                                                 std::size_t faceBase, std::size_t f,
                                                                                 std::size_t faceEnd,
                                                                                 FaceBatch& batch) const {
    const std::vector<std::uint32_t>& indices = mesh.facePoints();
    const std::vector<std::size_t>& offsets = mesh.faceOffsets();
    const std::size_t pointsCount = mesh.pointsCount();
    if (pointsCount == 0 || pointsCount > std::size_t(UINT32_MAX)) {
        return 0;
    }
    const std::uint8_t* const ready = m_ready.data();
    const __m256i lastPoint = _mm256_set1_epi32(int(std::uint32_t(pointsCount - 1)));
    const __m256i threes = _mm256_setr_epi64x(0, 3, 6, 9);
    std::size_t taken = 0;
    while (f + taken + 8 <= faceEnd && batch.count + 8 <= SET_UP_BATCH) {
        const std::size_t g = f + taken;
        const std::size_t first = offsets[g];
        const std::size_t end = g + 8 < offsets.size() ? offsets[g + 8] : indices.size();
        // Triangles stored one after the other: offsets first + 3 k.
        const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(offsets.data() + g));
        const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(offsets.data() + g + 4));
        const __m256i expected = _mm256_add_epi64(_mm256_set1_epi64x(static_cast<long long>(first)), threes);
        const __m256i same =
            _mm256_and_si256(_mm256_cmpeq_epi64(low, expected),
                             _mm256_cmpeq_epi64(high, _mm256_add_epi64(expected, _mm256_set1_epi64x(12))));
        if (end != first + 24 || _mm256_movemask_epi8(same) != -1) {
            break;
        }
        // Corner k of the eight triangles, from their 24 indices.
        const std::uint32_t* at = indices.data() + first;
        const float* const bits = reinterpret_cast<const float*>(at);  // moved as they are, never read as floats
        __m256 split[3];
        splitTriples(_mm256_loadu_ps(bits), _mm256_loadu_ps(bits + 8), _mm256_loadu_ps(bits + 16), split);
        __m256i inside = _mm256_set1_epi32(-1);
        for (int k = 0; k < 3; ++k) {
            const __m256i corner = _mm256_castps_si256(split[k]);
            inside = _mm256_and_si256(inside, _mm256_cmpeq_epi32(_mm256_max_epu32(corner, lastPoint), lastPoint));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(batch.corner[k] + batch.count), corner);
        }
        if (_mm256_movemask_epi8(inside) != -1) {
            break;
        }
        // From the mesh's own indices: reading back the corners just stored would wait on the stores. Not at
        // all when every point is ready, as for a mesh wholly in view.
        unsigned allReady = 1;
        if (!m_allReady) {
            for (std::size_t v = 0; v < 24; v += 3) {
                allReady &= ready[at[v]] & ready[at[v + 1]] & ready[at[v + 2]];
            }
        }
        if (!allReady) {
            break;
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(batch.face + batch.count),
                            _mm256_add_epi32(_mm256_set1_epi32(int(std::uint32_t(faceBase + g))),
                                             _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
        batch.count += 8;
        taken += 8;
    }
    return taken;
}

namespace {

// Eight points, one coordinate to a register.
struct EightPoints {
    __m256 x, y, z;
};

// Points at..at + 7 of an array of vec3, 24 consecutive floats.
ZP_AVX2 EightPoints loadEight(const glm::vec3* at) {
    const float* f = &at->x;
    __m256 split[3];
    splitTriples(_mm256_loadu_ps(f), _mm256_loadu_ps(f + 8), _mm256_loadu_ps(f + 16), split);
    return {split[0], split[1], split[2]};
}

ZP_AVX2 void storeEight(glm::vec3* at, const EightPoints& p) {
    float* f = &at->x;
    // Floats 0-7 are x0 y0 z0 x1 y1 z1 x2 y2, 8-15 z2 x3 y3 z3 x4 y4 z4 x5, 16-23 y5 z5 x6 y6 z6 x7 y7 z7.
    const __m256i lanesA = _mm256_setr_epi32(0, 0, 0, 1, 1, 1, 2, 2),
                  lanesB = _mm256_setr_epi32(2, 3, 3, 3, 4, 4, 4, 5),
                  lanesC = _mm256_setr_epi32(5, 5, 6, 6, 6, 7, 7, 7);
    const __m256 ax = _mm256_permutevar8x32_ps(p.x, lanesA), ay = _mm256_permutevar8x32_ps(p.y, lanesA),
                 az = _mm256_permutevar8x32_ps(p.z, lanesA);
    const __m256 bx = _mm256_permutevar8x32_ps(p.x, lanesB), by = _mm256_permutevar8x32_ps(p.y, lanesB),
                 bz = _mm256_permutevar8x32_ps(p.z, lanesB);
    const __m256 cx = _mm256_permutevar8x32_ps(p.x, lanesC), cy = _mm256_permutevar8x32_ps(p.y, lanesC),
                 cz = _mm256_permutevar8x32_ps(p.z, lanesC);
    _mm256_storeu_ps(f, _mm256_blend_ps(_mm256_blend_ps(ax, ay, 0x92), az, 0x24));
    _mm256_storeu_ps(f + 8, _mm256_blend_ps(_mm256_blend_ps(bz, bx, 0x92), by, 0x24));
    _mm256_storeu_ps(f + 16, _mm256_blend_ps(_mm256_blend_ps(cy, cz, 0x92), cx, 0x24));
}

// glm's matrix product with w = 1 for eight points, coordinate k of each, as FourMatrix does it.
struct EightMatrix {
    ZP_AVX2 explicit EightMatrix(const glm::mat4& m) {
        for (int c = 0; c < 4; ++c) {
            for (int k = 0; k < 4; ++k) e[c][k] = _mm256_set1_ps(m[c][k]);
        }
    }
    ZP_AVX2 __m256 operator()(const EightPoints& p, int k) const {
        return _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(e[0][k], p.x), _mm256_mul_ps(e[1][k], p.y)),
                             _mm256_add_ps(_mm256_mul_ps(e[2][k], p.z), e[3][k]));
    }
    __m256 e[4][4];
};

// A projector's map of eight points, as the four-point loops of preparePointsMat and preparePointsAxis
// make it.
template <typename Projector>
struct EightProjection;

template <>
struct EightProjection<MatProjector> {
    ZP_AVX2 explicit EightProjection(const MatProjector& projector) : matrix(projector.projection) {}
    ZP_AVX2 EightPoints operator()(const EightPoints& p) const {
        const __m256 w = matrix(p, 3);
        return {_mm256_div_ps(matrix(p, 0), w), _mm256_div_ps(matrix(p, 1), w), _mm256_div_ps(matrix(p, 2), w)};
    }
    EightMatrix matrix;
};

template <>
struct EightProjection<AxisProjector> {
    ZP_AVX2 explicit EightProjection(const AxisProjector& projector) {
        for (int k = 0; k < 3; ++k) {
            origin[k] = _mm256_set1_ps(projector.origin[k]);
            scale[k] = _mm256_set1_ps(projector.scale[k]);
            extent[k] = _mm256_set1_ps(projector.extent[k]);
            offset[k] = _mm256_set1_ps(projector.offset[k]);
        }
    }
    ZP_AVX2 __m256 axis(__m256 v, int k) const {
        return _mm256_add_ps(_mm256_div_ps(_mm256_mul_ps(scale[k], _mm256_sub_ps(v, origin[k])), extent[k]), offset[k]);
    }
    ZP_AVX2 EightPoints operator()(const EightPoints& p) const { return {axis(p.x, 0), axis(p.y, 1), axis(p.z, 2)}; }
    __m256 origin[3], scale[3], extent[3], offset[3];
};

// For each mask of eight lanes, eight bytes: 1 where the lane is set.
struct ByteTable {
    std::uint64_t bytes[256];
};
constexpr ByteTable makeByteTable() {
    ByteTable table{};
    for (int mask = 0; mask < 256; ++mask) {
        for (int lane = 0; lane < 8; ++lane) {
            if ((mask >> lane) & 1) table.bytes[mask] |= std::uint64_t(1) << (8 * lane);
        }
    }
    return table;
}
constexpr ByteTable BYTE_TABLE = makeByteTable();

// The four-point loop of preparePointsInLanes, eight points at a time, operation for operation: points from
// begin on as long as eight are left, into the arrays of camera points, projections and marks, and the
// projections of the ready ones into bounds (whose minX, minY, maxX and maxY it widens).
template <typename Projector, typename Bounds>
ZP_AVX2 std::size_t prepareEight(const std::vector<glm::vec3>& points, std::size_t begin, std::size_t end,
                                 const glm::mat4& modelView, bool affine, bool identity, const ClippingBox& zBox,
                                 const ClippingBox& imageBox, const Projector& projector, glm::vec3* camPoints,
                                 glm::vec3* projected, std::uint8_t* inSlab, std::uint8_t* readyMarks, Bounds& ready) {
    if (begin + 8 > end) {
        return begin;
    }
    const EightMatrix transform(modelView);
    const EightProjection<Projector> project(projector);
    const __m256 minX = _mm256_set1_ps(zBox.minX), maxX = _mm256_set1_ps(zBox.maxX), minY = _mm256_set1_ps(zBox.minY),
                 maxY = _mm256_set1_ps(zBox.maxY), minZ = _mm256_set1_ps(zBox.minZ), maxZ = _mm256_set1_ps(zBox.maxZ);
    const __m256 imMinX = _mm256_set1_ps(imageBox.minX), imMaxX = _mm256_set1_ps(imageBox.maxX),
                 imMinY = _mm256_set1_ps(imageBox.minY), imMaxY = _mm256_set1_ps(imageBox.maxY),
                 imMinZ = _mm256_set1_ps(imageBox.minZ), imMaxZ = _mm256_set1_ps(imageBox.maxZ);
    const __m256 above = _mm256_set1_ps(std::numeric_limits<float>::infinity()),
                 below = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
    __m256 lowX = above, lowY = above, highX = below, highY = below;
    for (; begin + 8 <= end; begin += 8) {
        EightPoints p = loadEight(&points[begin]);
        if (!identity) {
            const EightPoints q{transform(p, 0), transform(p, 1), transform(p, 2)};
            if (affine) {
                p = q;
            } else {
                const __m256 w = transform(p, 3);
                p = {_mm256_div_ps(q.x, w), _mm256_div_ps(q.y, w), _mm256_div_ps(q.z, w)};
            }
        }
        storeEight(camPoints + begin, p);
        // Outside when below the minimum or above the maximum, as the outcodes test.
        const __m256 outsideSlab = _mm256_or_ps(
            _mm256_or_ps(_mm256_or_ps(_mm256_cmp_ps(p.x, minX, _CMP_LT_OQ), _mm256_cmp_ps(p.x, maxX, _CMP_GT_OQ)),
                         _mm256_or_ps(_mm256_cmp_ps(p.y, minY, _CMP_LT_OQ), _mm256_cmp_ps(p.y, maxY, _CMP_GT_OQ))),
            _mm256_or_ps(_mm256_cmp_ps(p.z, minZ, _CMP_LT_OQ), _mm256_cmp_ps(p.z, maxZ, _CMP_GT_OQ)));
        const EightPoints r = project(p);
        storeEight(projected + begin, r);
        // The image box is closed and finite, so a NaN or infinite coordinate fails it.
        const __m256 outsideImage = _mm256_or_ps(
            _mm256_or_ps(_mm256_or_ps(_mm256_cmp_ps(r.x, imMinX, _CMP_LT_OQ), _mm256_cmp_ps(r.x, imMaxX, _CMP_GT_OQ)),
                         _mm256_or_ps(_mm256_cmp_ps(r.y, imMinY, _CMP_LT_OQ), _mm256_cmp_ps(r.y, imMaxY, _CMP_GT_OQ))),
            _mm256_or_ps(
                _mm256_or_ps(_mm256_cmp_ps(r.z, imMinZ, _CMP_LT_OQ), _mm256_cmp_ps(r.z, imMaxZ, _CMP_GT_OQ)),
                _mm256_or_ps(_mm256_or_ps(_mm256_cmp_ps(r.x, r.x, _CMP_UNORD_Q), _mm256_cmp_ps(r.y, r.y, _CMP_UNORD_Q)),
                             _mm256_cmp_ps(r.z, r.z, _CMP_UNORD_Q))));
        const int slabBits = _mm256_movemask_ps(outsideSlab) ^ 0xFF;
        const int readyBits = slabBits & (_mm256_movemask_ps(outsideImage) ^ 0xFF);
        std::memcpy(inSlab + begin, &BYTE_TABLE.bytes[slabBits], 8);
        std::memcpy(readyMarks + begin, &BYTE_TABLE.bytes[readyBits], 8);
        const __m256 isReady =
            _mm256_andnot_ps(_mm256_or_ps(outsideSlab, outsideImage), _mm256_castsi256_ps(_mm256_set1_epi32(-1)));
        lowX = _mm256_min_ps(lowX, _mm256_blendv_ps(above, r.x, isReady));
        lowY = _mm256_min_ps(lowY, _mm256_blendv_ps(above, r.y, isReady));
        highX = _mm256_max_ps(highX, _mm256_blendv_ps(below, r.x, isReady));
        highY = _mm256_max_ps(highY, _mm256_blendv_ps(below, r.y, isReady));
    }
    alignas(32) float lanes[4][8];
    _mm256_store_ps(lanes[0], lowX);
    _mm256_store_ps(lanes[1], lowY);
    _mm256_store_ps(lanes[2], highX);
    _mm256_store_ps(lanes[3], highY);
    widenByLanes(ready, lanes);
    return begin;
}
}  // namespace

void IdsRenderer::fileFaceBatch(Run& run, FaceBatch& batch, bool skipBackFaces, SetAside* hidden) const {
    if (batch.count == 0) {
        return;
    }
    for (std::size_t i = batch.count; i % 8 != 0; ++i) {
        batch.corner[0][i] = batch.corner[1][i] = batch.corner[2][i] = batch.face[i] = 0;
    }
    fileFacesWide(run, batch, skipBackFaces, hidden);
    batch.count = 0;
}

// Eight triangles at a time: the tiles that their cells could reach, at most two by two of them, looked up
// together; a triangle that reaches more goes tile by tile. The few that may show are set up as usual.
__attribute__((target("avx2"))) std::size_t IdsRenderer::fileHiddenWide(Run& run, const SetAside& hidden,
                                                                        const rg::Geo& geo) const {
    std::size_t shownCount = 0;
    const float* const tileDepth = m_tileDepth.data();
    const int tileCols = m_tileCols;
    // No cell outside the touched rectangle is ever drawn, nor any tile outside its tiles.
    const __m256i minCol = _mm256_set1_epi32(m_touched.minX / TILE),
                  lastCol = _mm256_set1_epi32((m_touched.maxX - 1) / TILE);
    const __m256i minRow = _mm256_set1_epi32(m_tileRowOf[std::size_t(m_touched.minY)]),
                  lastRow = _mm256_set1_epi32(m_tileRowOf[std::size_t(m_touched.maxY - 1)]);
    const __m256i low = _mm256_set1_epi32(0xFFFF), one = _mm256_set1_epi32(1);
    const __m256 rounding = _mm256_set1_ps(DEPTH_ROUNDING);
    FaceBatch batch;
    const std::size_t count = hidden.face.size();
    alignas(32) std::uint32_t tail[4][8];
    alignas(32) int cols[2][8], rows[2][8];
    alignas(32) float nearestOf[8];
    for (std::size_t base = 0; base < count; base += 8) {
        const std::uint32_t* lanes[4] = {hidden.face.begin() + base, hidden.tileCols.begin() + base,
                                         hidden.tileRows.begin() + base, hidden.nearest.begin() + base};
        const std::size_t n = std::min<std::size_t>(8, count - base);
        if (n < 8) {
            // The last few, followed by lanes that the mask below leaves out.
            for (int k = 0; k < 4; ++k) {
                std::fill(tail[k], tail[k] + 8, 0u);
                std::copy(lanes[k], lanes[k] + n, tail[k]);
                lanes[k] = tail[k];
            }
        }
        const __m256i tileCols8 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes[1]));
        const __m256i tileRows8 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes[2]));
        const __m256 nearest = _mm256_loadu_ps(reinterpret_cast<const float*>(lanes[3]));
        const __m256i col0 = _mm256_max_epi32(_mm256_and_si256(tileCols8, low), minCol);
        const __m256i col1 = _mm256_min_epi32(_mm256_srli_epi32(tileCols8, 16), lastCol);
        const __m256i row0 = _mm256_max_epi32(_mm256_and_si256(tileRows8, low), minRow);
        const __m256i row1 = _mm256_min_epi32(_mm256_srli_epi32(tileRows8, 16), lastRow);
        // Lanes that reach a touched tile; the others draw nothing, and look up tile 0 in their place.
        __m256i live = _mm256_cmpgt_epi32(_mm256_set1_epi32(int(n)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        live = _mm256_andnot_si256(_mm256_cmpgt_epi32(col0, col1), live);
        live = _mm256_andnot_si256(_mm256_cmpgt_epi32(row0, row1), live);
        const __m256i c0 = _mm256_and_si256(live, col0), c1 = _mm256_and_si256(live, col1);
        const __m256i stride = _mm256_set1_epi32(tileCols);
        const __m256i r0 = _mm256_mullo_epi32(_mm256_and_si256(live, row0), stride),
                      r1 = _mm256_mullo_epi32(_mm256_and_si256(live, row1), stride);
        __m256 farthest = _mm256_i32gather_ps(tileDepth, _mm256_add_epi32(r0, c0), 4);
        farthest = _mm256_max_ps(farthest, _mm256_i32gather_ps(tileDepth, _mm256_add_epi32(r0, c1), 4));
        farthest = _mm256_max_ps(farthest, _mm256_i32gather_ps(tileDepth, _mm256_add_epi32(r1, c0), 4));
        farthest = _mm256_max_ps(farthest, _mm256_i32gather_ps(tileDepth, _mm256_add_epi32(r1, c1), 4));
        // Behind every cell it could draw: it would lose every depth test.
        const __m256 behind = _mm256_cmp_ps(_mm256_sub_ps(nearest, rounding), farthest, _CMP_GT_OQ);
        const __m256i wide = _mm256_or_si256(_mm256_cmpgt_epi32(_mm256_sub_epi32(col1, col0), one),
                                             _mm256_cmpgt_epi32(_mm256_sub_epi32(row1, row0), one));
        const int liveBits = _mm256_movemask_ps(_mm256_castsi256_ps(live));
        const int wideBits = _mm256_movemask_ps(_mm256_castsi256_ps(wide)) & liveBits;
        int shown = liveBits & ~wideBits & ~_mm256_movemask_ps(behind);
        if (wideBits != 0) {
            _mm256_store_si256(reinterpret_cast<__m256i*>(cols[0]), col0);
            _mm256_store_si256(reinterpret_cast<__m256i*>(cols[1]), col1);
            _mm256_store_si256(reinterpret_cast<__m256i*>(rows[0]), row0);
            _mm256_store_si256(reinterpret_cast<__m256i*>(rows[1]), row1);
            _mm256_store_ps(nearestOf, nearest);
            for (int bits = wideBits; bits != 0; bits &= bits - 1) {
                const int l = __builtin_ctz(unsigned(bits));
                if (!(nearestOf[l] - DEPTH_ROUNDING > farthestDepth(cols[0][l], cols[1][l], rows[0][l], rows[1][l]))) {
                    shown |= 1 << l;
                }
            }
        }
        // The few that may show, by their corners among the geometry's points, all ready.
        shownCount += std::size_t(__builtin_popcount(unsigned(shown)));
        for (; shown != 0; shown &= shown - 1) {
            const std::uint32_t face = lanes[0][__builtin_ctz(unsigned(shown))];
            std::uint32_t corners[3];
            cornersOf(geo, face, corners);
            batch.face[batch.count] = face;
            for (int k = 0; k < 3; ++k) {
                batch.corner[k][batch.count] = corners[k];
            }
            if (++batch.count == SET_UP_BATCH) {
                fileFaceBatch(run, batch, false, nullptr);
            }
        }
    }
    fileFaceBatch(run, batch, false, nullptr);
    return shownCount;
}

__attribute__((target("avx2"))) std::size_t IdsRenderer::preparePointsWide(
    const std::vector<glm::vec3>& points, std::size_t begin, std::size_t end, const glm::mat4& modelView, bool affine,
    bool identity, const ClippingBox& zBox, const ClippingBox& imageBox, const MatProjector& projector, Bounds& ready) {
    return prepareEight(points, begin, end, modelView, affine, identity, zBox, imageBox, projector, m_camPoints.data(),
                        m_meshProjected, m_inSlab.data(), m_ready.data(), ready);
}

__attribute__((target("avx2"))) std::size_t IdsRenderer::preparePointsWide(
    const std::vector<glm::vec3>& points, std::size_t begin, std::size_t end, const glm::mat4& modelView, bool affine,
    bool identity, const ClippingBox& zBox, const ClippingBox& imageBox, const AxisProjector& projector,
    Bounds& ready) {
    return prepareEight(points, begin, end, modelView, affine, identity, zBox, imageBox, projector, m_camPoints.data(),
                        m_meshProjected, m_inSlab.data(), m_ready.data(), ready);
}
#undef ZP_AVX2
#endif

void IdsRenderer::clearRuns() {
    for (std::size_t k = 0; k < m_runsUsed; ++k) {
        for (Stream& band : m_runs[k].bands) {
            band.clear();
        }
    }
    m_runsUsed = 0;
}

IdsRenderer::Run& IdsRenderer::nextRun() {
    if (m_runsUsed == m_runs.size()) {
        m_runs.emplace_back();
    }
    Run& run = m_runs[m_runsUsed++];
    run.bands.resize(m_bandCount);
    for (Stream& band : run.bands) {
        band.clear();
    }
    run.bounds = Bounds();
    return run;
}

void IdsRenderer::drawBands(const Rect& previous, Pass pass) {
    // Every triangle that reaches a band is drawn there in face order; a cell lies in exactly one band, so
    // it sees the same sequence of depth tests as in a single pass, and bands may be drawn side by side.
    // The previous render's cells are cleared band by band just before.
    std::size_t words = 0;
    for (std::size_t k = 0; k < m_runsUsed; ++k) {
        for (const Stream& band : m_runs[k].bands) {
            words += band.size();
        }
    }
    const bool parallel =
        m_parallel && m_bandCount > 1 && (words >= 65536 || std::size_t(m_width) * std::size_t(m_height) >= 262144);
    const bool apart = drawsApart();
    const std::size_t width = std::size_t(m_width);
    forEachItem(m_bandCount, parallel, [&](std::size_t b) {
        const int bandBegin = int(b) * m_bandRows, bandEnd = std::min(bandBegin + m_bandRows, m_height);
        clearRows(previous, bandBegin, bandEnd);
        const int first = std::max(bandBegin, m_touched.minY), end = std::min(bandEnd, m_touched.maxY);
        const bool read = !m_touched.empty() && first < end;
        // The rows the reader sees, of a band's ids from its first row on.
        const auto rowsOf = [&](const std::size_t* bandIds) {
            return BandRows{
                bandIds + std::size_t(first - bandBegin) * width, width, first, end, m_touched.minX, m_touched.maxX};
        };
        if (apart) {
            BandScratch::Lease scratch(*m_scratch, std::size_t(m_bandRows) * width);
            // Every drawn cell lies in the touched rectangle: clearing that part of the band's rows before the
            // next band is drawn there keeps the rest cleared.
            scratch->clear(width);
            if (read) {
                scratch->drawn = Rect{m_touched.minX, first - bandBegin, m_touched.maxX, end - bandBegin};
            }
            drawBand<false>(b, bandBegin, bandEnd, scratch->depth.data(), scratch->ids.data());
            if (read) {
                m_bandReader(rowsOf(scratch->ids.data()));
            }
            return;
        }
        float* const depth = m_depth.data() + std::size_t(bandBegin) * width;
        std::size_t* const ids = m_ids.data.data() + std::size_t(bandBegin) * width;
        if (pass == Pass::REST) {
            drawBand<true>(b, bandBegin, bandEnd, depth, ids);
        } else {
            drawBand<false>(b, bandBegin, bandEnd, depth, ids);
        }
        if (!read) {
            return;
        }
        if (pass == Pass::FIRST) {
            keepTileDepths(int(b), first, end);
        } else if (m_bandReader) {
            m_bandReader(rowsOf(ids));
        }
    });
    clearRuns();
}

template <bool TIES>
void IdsRenderer::drawBand(std::size_t b, int bandBegin, int bandEnd, float* bandDepth, std::size_t* bandIds) {
    const std::size_t width = std::size_t(m_width);
    for (std::size_t k = 0; k < m_runsUsed; ++k) {
        const Stream& stream = m_runs[k].bands[b];
        for (const std::uint32_t* at = stream.begin(); at < stream.end();) {
            // The records are read once, in sequence, and mostly written by other workers: asking for
            // them well ahead hides the fetch. A prefetch past the stream's end does no harm.
            __builtin_prefetch(reinterpret_cast<const char*>(at) + 1024);
            RecordHead head;
            std::memcpy(&head, at, sizeof head);
            at += HEAD_WORDS;
            if (head.rows & CELLS_FLAG) {
                const std::size_t face = std::size_t(head.face);
                const int n = head.rows & ~CELLS_FLAG;
                for (int i = 0; i < n; ++i, at += CELL_WORDS) {
                    CellEntry cell;
                    std::memcpy(&cell, at, sizeof cell);
                    if (takes<TIES>(cell.z, face, bandDepth[cell.at], bandIds[cell.at])) {
                        bandDepth[cell.at] = cell.z;
                        bandIds[cell.at] = face;
                    }
                }
                continue;
            }
            if (head.rows == 0) {
                CornersBody body;
                std::memcpy(&body, at, sizeof body);
                at += CORNER_WORDS;
                const float* c = body.c;
                const PreparedTriangle t{glm::vec3(c[0], c[1], c[2]), glm::vec3(c[3], c[4], c[5]),
                                         glm::vec3(c[6], c[7], c[8]), std::size_t(head.face)};
                const RowRange rows = rowRange(t);
                const int rowBegin = std::max(rows.begin, bandBegin), rowEnd = std::min(rows.end, bandEnd);
#if ZP_WIDE_SET_UP
                if (!TIES && m_wideSetUp) {
                    rasteriseRowsWide(t.c0, t.c1, t.c2, rowBegin, rowEnd, m_width, bandDepth, bandIds, bandBegin,
                                      t.face);
                    continue;
                }
#endif
                rasteriseRows<TIES>(t, rowBegin, rowEnd, bandDepth, bandIds, bandBegin, nullptr);
                continue;
            }
            const std::size_t face = std::size_t(head.face);
            for (int r = 0; r < head.rows; ++r, at += ROW_WORDS) {
                SpanRow span;
                std::memcpy(&span, at, sizeof span);
                const std::size_t offset = std::size_t(head.row + r) * width;
                if (span.jBegin > span.jLast) {
                    continue;
                }
                if (span.jBegin == span.jLast) {
                    const std::size_t cell = offset + std::size_t(span.jBegin);
                    if (takes<TIES>(span.a, face, bandDepth[cell], bandIds[cell])) {
                        bandDepth[cell] = span.a;
                        bandIds[cell] = face;
                    }
                } else {
#if ZP_WIDE_SET_UP
                    if (!TIES && m_wideSetUp) {
                        drawSpanOneWide(bandDepth, bandIds, offset, span.jBegin, span.jLast, span.a, span.b, span.c,
                                        face);
                        continue;
                    }
#endif
                    drawSpan<TIES>(bandDepth, bandIds, offset, m_width, span.jBegin, span.jLast, span.a, span.b, span.c,
                                   face);
                }
            }
        }
    }
}

bool IdsRenderer::setsAsideHidden(const rg::Geo& geo, bool skipBackFaces) {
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

void IdsRenderer::setAside(SetAside& hidden, const PreparedTriangle& t) const {
    const RowRange rows = rowRange(t);
    const int colBegin = std::max(ceilInt(std::min({t.c0.x, t.c1.x, t.c2.x}) - EXTENT_ROUNDING), 0);
    const int colLast = std::min(floorInt(std::max({t.c0.x, t.c1.x, t.c2.x}) + EXTENT_ROUNDING), m_width - 1);
    if (rows.begin >= rows.end || colBegin > colLast) {
        return;  // no cell centre
    }
    const float nearest = std::min({t.c0.z, t.c1.z, t.c2.z});
    hidden.face.append(1)[0] = std::uint32_t(t.face);
    hidden.tileCols.append(1)[0] = std::uint32_t(colBegin / TILE) | std::uint32_t(colLast / TILE) << 16;
    hidden.tileRows.append(1)[0] = std::uint32_t(m_tileRowOf[std::size_t(rows.begin)]) |
                                   std::uint32_t(m_tileRowOf[std::size_t(rows.end - 1)]) << 16;
    std::memcpy(hidden.nearest.append(1), &nearest, sizeof nearest);
}

std::size_t IdsRenderer::fileHidden(Run& run, const SetAside& hidden, const rg::Geo& geo) const {
#if ZP_WIDE_SET_UP
    if (wideSetUpUsable()) {
        return fileHiddenWide(run, hidden, geo);
    }
#endif
    std::size_t shown = 0;
    const int minCol = m_touched.minX / TILE, lastCol = (m_touched.maxX - 1) / TILE;
    const int minRow = m_tileRowOf[std::size_t(m_touched.minY)], lastRow = m_tileRowOf[std::size_t(m_touched.maxY - 1)];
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
        if (nearest - DEPTH_ROUNDING > farthestDepth(col0, col1, row0, row1)) {
            continue;
        }
        ++shown;
        std::uint32_t corners[3];
        const std::uint32_t face = hidden.face.begin()[i];
        cornersOf(geo, face, corners);
        if (prepareReadyTriangle(face, corners[0], corners[1], corners[2], false, batch[batched]) &&
            ++batched == SET_UP_BATCH) {
            binBatch(run, batch, batched);
            batched = 0;
        }
    }
    binBatch(run, batch, batched);
    return shown;
}

float IdsRenderer::farthestDepth(int col0, int col1, int row0, int row1) const {
    float most = -FLT_MAX;
    for (int tileRow = row0; tileRow <= row1; ++tileRow) {
        const float* const tiles = m_tileDepth.data() + std::size_t(tileRow) * std::size_t(m_tileCols);
        for (int tile = col0; tile <= col1; ++tile) {
            most = std::max(most, tiles[tile]);
        }
    }
    return most;
}

void IdsRenderer::cornersOf(const rg::Geo& geo, std::uint32_t face, std::uint32_t (&corners)[3]) {
    const auto [m, local] = geo.locateFace(face);
    const rg::Mesh& mesh = geo.mesh(m);
    const std::uint32_t* const at = mesh.facePoints().data() + mesh.faceOffsets()[local];
    const std::uint32_t pointBase = std::uint32_t(geo.cumulativePointsCount(m));
    for (int k = 0; k < 3; ++k) {
        corners[k] = pointBase + at[k];
    }
}

bool IdsRenderer::choosesSideAside(const rg::Mesh& mesh) {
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

void IdsRenderer::setAsideFor(std::size_t runs) {
    if (m_setAside.size() < runs) {
        m_setAside.resize(runs);
    }
    for (std::size_t k = m_setAsideUsed; k < runs; ++k) {
        m_setAside[k].clear();
    }
    m_setAsideUsed = runs;
}

void IdsRenderer::chooseTiles() {
    // Tiles never cross a band, so that each band keeps its own tiles' depths while another is drawn.
    if (m_tileBandRows != m_bandRows || m_tileRowOf.size() != std::size_t(m_height)) {
        const int tileRowsPerBand = (m_bandRows + TILE - 1) / TILE;
        m_tileRowOf.resize(std::size_t(m_height));
        for (int row = 0; row < m_height; ++row) {
            const int band = row / m_bandRows;
            m_tileRowOf[std::size_t(row)] = band * tileRowsPerBand + (row - band * m_bandRows) / TILE;
        }
        m_tileCols = (m_width + TILE - 1) / TILE;
        m_tileDepth.resize(std::size_t(int(m_bandCount) * tileRowsPerBand) * std::size_t(m_tileCols));
        m_tileBandRows = m_bandRows;
    }
}

void IdsRenderer::keepTileDepths(int band, int rowBegin, int rowEnd) {
    const int bandBegin = band * m_bandRows;
    const int colBegin = m_touched.minX / TILE * TILE, colEnd = m_touched.maxX;
    const std::size_t width = std::size_t(m_width);
    for (int tileBegin = bandBegin + (rowBegin - bandBegin) / TILE * TILE; tileBegin < rowEnd; tileBegin += TILE) {
        const int first = std::max(tileBegin, rowBegin), end = std::min(tileBegin + TILE, rowEnd);
        const float* const depth = m_depth.data() + std::size_t(first) * width;
        float* const tiles =
            m_tileDepth.data() + std::size_t(m_tileRowOf[std::size_t(first)]) * std::size_t(m_tileCols);
        int x = colBegin;
#if defined(__SSE2__)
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
#endif
        // A tile cut by the touched rectangle's right edge, or every tile without vectors.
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

void IdsRenderer::drawSetAside(const rg::Geo& geo) {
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
    forEachItem(pieces, pieces > 1,
                [&](std::size_t piece) { m_shown[piece] = fileHidden(m_runs[piece], m_setAside[piece], geo); });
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

void IdsRenderer::setUpFaces(Run& run, const rg::Mesh& mesh, std::size_t faceBase, std::size_t faceBegin,
                             std::size_t faceEnd, const ClippingBox& zBox, const ClippingBox& imageBox,
                             const std::function<glm::vec3(const glm::vec3&)>& project, bool skipBackFaces,
                             SetAside* hidden) const {
    const std::size_t pointsCount = mesh.pointsCount();
    const std::vector<std::uint32_t>& indices = mesh.facePoints();
    const std::vector<std::size_t>& offsets = mesh.faceOffsets();
    const std::uint8_t* const ready = m_ready.data();
    // Triangles of ready corners wait here to be filed together; a face that needs clipping files them
    // first, so that every band still receives its faces in order.
    PreparedTriangle batch[SET_UP_BATCH];
    std::size_t batched = 0;
    // The wide set-up takes the faces as they are and does the preparing itself.
#if ZP_WIDE_SET_UP
    const bool wide = wideSetUpUsable();
    std::size_t wideFrom = 0;
#else
    const bool wide = false;
#endif
    FaceBatch faces;
    const auto fileBatch = [&] {
#if ZP_WIDE_SET_UP
        fileFaceBatch(run, faces, skipBackFaces, hidden);
#endif
        binBatch(run, batch, batched);
        batched = 0;
    };
    for (std::size_t f = faceBegin; f < faceEnd; ++f) {
#if ZP_WIDE_SET_UP
        // Runs of plain triangles eight at a time, without a branch per face; after a run ends, the next eight
        // faces go one by one, so that a mesh of other faces costs few attempts.
        if (wide && f >= wideFrom) {
            const std::size_t taken = batchReadyTrianglesWide(mesh, faceBase, f, faceEnd, faces);
            if (faces.count == SET_UP_BATCH) {
                fileBatch();
            }
            if (taken > 0) {
                f += taken - 1;
                continue;
            }
            wideFrom = f + 8;
        }
#endif
        const std::size_t faceIdx = faceBase + f;
        const std::size_t begin = offsets[f];
        const std::size_t end = f + 1 < offsets.size() ? offsets[f + 1] : indices.size();
        if (begin == end) {
            continue;
        }
        if (end - begin == 3) {
            const std::uint32_t i0 = indices[begin], i1 = indices[begin + 1], i2 = indices[begin + 2];
            if (i0 < pointsCount && i1 < pointsCount && i2 < pointsCount && (ready[i0] & ready[i1] & ready[i2])) {
                if (wide) {
                    const std::size_t at = faces.count;
                    faces.corner[0][at] = i0;
                    faces.corner[1][at] = i1;
                    faces.corner[2][at] = i2;
                    faces.face[at] = std::uint32_t(faceIdx);
                    if (++faces.count == SET_UP_BATCH) {
                        fileBatch();
                    }
                } else if (hidden) {
                    PreparedTriangle& t = batch[batched];
                    if (!prepareReadyTriangle(faceIdx, i0, i1, i2, false, t)) {
                        continue;
                    }
                    if (facesView(m_meshProjected[i0], m_meshProjected[i1], m_meshProjected[i2]) == m_asideFacing) {
                        setAside(*hidden, t);
                    } else if (++batched == SET_UP_BATCH) {
                        fileBatch();
                    }
                } else if (prepareReadyTriangle(faceIdx, i0, i1, i2, skipBackFaces, batch[batched]) &&
                           ++batched == SET_UP_BATCH) {
                    fileBatch();
                }
                continue;
            }
        }
        fileBatch();
        // A corner naming a point the mesh lacks makes the face unusable rather than a stray read.
        bool inSlab = true, valid = true;
        for (std::size_t v = begin; v < end; ++v) {
            valid = valid && indices[v] < pointsCount;
            inSlab = valid && inSlab && m_inSlab[indices[v]];
        }
        if (!valid) {
            continue;
        }
        std::vector<glm::vec3>& polygon = run.polygon;
        polygon.clear();
        if (inSlab) {
            // The near/far clip would leave this face as it is.
            for (std::size_t v = begin; v < end; ++v) {
                polygon.push_back(m_meshProjected[indices[v]]);
            }
        } else {
            for (std::size_t v = begin; v < end; ++v) {
                polygon.push_back(m_camPoints[indices[v]]);
            }
            clipPolygon(zBox, polygon, nullptr);
            for (glm::vec3& v : polygon) {
                v = project(v);
            }
        }
        // A degenerate projection can give non-finite corners; they would poison the raster bounds.
        if (polygon.empty() || !detail::allFinite(polygon)) {
            continue;
        }
        if (!detail::allInside(imageBox, polygon)) {
            clipPolygon(imageBox, polygon, nullptr);
        }
        rasterisePolygon(run, faceIdx, skipBackFaces);
    }
    fileBatch();
}

}  // namespace cn::render
