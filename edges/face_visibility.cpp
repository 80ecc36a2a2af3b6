#include "edges/face_visibility.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "edges/mesh_geometry.h"
#include "rigged_geo/geo.h"
#include "rigged_geo/render/ids_renderer.h"
#include "utils/progress.h"
#include "utils/threading.h"

namespace edges::detail::precalc {

namespace {

// Orthographic projection of a box onto the whole raster but a one-pixel margin, x and y stretched
// independently; the nearest point gets depth -1. A flat extent maps to the middle instead of
// dividing by zero, so that a flat model still renders.
struct StretchingOrthoProjector {
    float near;
    float far;
    glm::vec3 boxMin;
    glm::vec3 boxMax;
    int width;
    int height;

    glm::vec3 operator()(const glm::vec3& p) const {
        const float rx = boxMax.x - boxMin.x, ry = boxMax.y - boxMin.y, rz = boxMax.z - boxMin.z;
        const float x = rx > 0.0f ? float(width - 2) * (p.x - boxMin.x) / rx + 1.0f : 0.5f * float(width);
        const float y = ry > 0.0f ? float(height - 2) * (p.y - boxMin.y) / ry + 1.0f : 0.5f * float(height);
        const float z = rz > 0.0f ? (p.z - boxMin.z) * -2.0f / rz + 1.0f : 0.0f;
        return {x, y, z};
    }
};

// The rotation that turns the unit direction u into +z.
glm::mat4 calcRotationMat(const glm::vec3& u) {
    const glm::vec3 z(0.0f, 0.0f, 1.0f);
    if (glm::length(u - z) < 1e-4f) return glm::mat4(1.0f);
    if (glm::length(u + z) < 1e-4f) return glm::rotate(glm::mat4(1.0f), glm::pi<float>(), glm::vec3(1, 0, 0));
    return glm::rotate(glm::mat4(1.0f), std::acos(std::clamp(u.z, -1.0f, 1.0f)),
                       glm::normalize(glm::vec3(u.y, -u.x, 0.0f)));
}

rg::Geo buildGeo(const std::vector<std::vector<std::uint32_t>>& polygons, const std::vector<glm::vec3>& vertices) {
    rg::MeshBuilder builder;
    for (const glm::vec3& v : vertices) builder.addPoint(v);
    for (const auto& polygon : polygons) builder.addFace(polygon);
    rg::Geo geo;
    geo.addMesh(builder.mesh());
    return geo;
}

// The box of the finite points among rotation * (p, 1), each computed as glm's product computes it,
// (m0 x + m1 y) + (m2 z + m3 w), which is how the renderer transforms them: the box holds them exactly.
// It is found once per render, so a point costs a few vector operations rather than glm's scalar ones.
void rotatedBox(const rg::Geo& geo, const glm::mat4& rotation, glm::vec3& lo, glm::vec3& hi) {
    lo = glm::vec3(std::numeric_limits<float>::max());
    hi = glm::vec3(-std::numeric_limits<float>::max());
#if defined(__SSE2__)
    const __m128 c0 = _mm_loadu_ps(&rotation[0][0]), c1 = _mm_loadu_ps(&rotation[1][0]),
                 c2 = _mm_loadu_ps(&rotation[2][0]), c3 = _mm_loadu_ps(&rotation[3][0]);  // m3 w, w being 1
    __m128 low = _mm_set1_ps(lo.x), high = _mm_set1_ps(hi.x);
    for (std::size_t m = 0; m < geo.meshesCount(); ++m) {
        for (const glm::vec3& p : geo.mesh(m).points()) {
            const __m128 q = _mm_add_ps(_mm_add_ps(_mm_mul_ps(c0, _mm_set1_ps(p.x)), _mm_mul_ps(c1, _mm_set1_ps(p.y))),
                                        _mm_add_ps(_mm_mul_ps(c2, _mm_set1_ps(p.z)), c3));
            // x, y and z finite: q - q is zero.
            if ((_mm_movemask_ps(_mm_cmpeq_ps(_mm_sub_ps(q, q), _mm_setzero_ps())) & 7) != 7) continue;
            // As glm::min and glm::max choose, zeros of either sign included.
            low = _mm_min_ps(q, low);
            high = _mm_max_ps(q, high);
        }
    }
    alignas(16) float l[4], h[4];
    _mm_store_ps(l, low);
    _mm_store_ps(h, high);
    lo = glm::vec3(l[0], l[1], l[2]);
    hi = glm::vec3(h[0], h[1], h[2]);
#else
    for (auto it = geo.pBegin(); it != geo.pEnd(); ++it) {
        const glm::vec3 p = glm::vec3(rotation * glm::vec4(*it, 1.0f));
        if (!(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z))) continue;
        lo = glm::min(lo, p);
        hi = glm::max(hi, p);
    }
#endif
}

// Bit k set when byte k of the 64 at marks is not zero.
std::uint64_t packMarks(const std::uint8_t* marks) {
    std::uint64_t word = 0;
#if defined(__SSE2__)
    for (int q = 0; q < 4; ++q) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(marks + 16 * q));
        const int set = _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())) ^ 0xFFFF;
        word |= std::uint64_t(unsigned(set)) << (16 * q);
    }
#else
    for (int k = 0; k < 64; ++k) {
        word |= std::uint64_t(marks[k] != 0) << k;
    }
#endif
    return word;
}

// Renders the faces seen along each sphere vertex direction. Shared by the tasks of one build: each
// render borrows a renderer from the build's own stock, so renderers never outlive the build and are
// never shared with another build.
class FaceIdsBuilder {
public:
    // Faces from faceCount on are left out of the bit sets.
    FaceIdsBuilder(const rg::Geo& geo, const Icosphere& sphere, std::size_t faceCount)
        : m_geo(geo),
          m_sphere(sphere),
          m_faces(faceCount),
          words((m_faces + 63) / 64),
          bits(sphere.vertices().size() * words, 0) {}

    void operator()(std::size_t i) {
        std::unique_ptr<Slot> slot = acquire();
        render(i, *slot);
        release(std::move(slot));
    }

private:
    // A renderer, reused by every render of the task that holds it, and the faces its render shows.
    struct Slot {
        // Room for whole words of marks, and one past the faces for every other id.
        explicit Slot(std::size_t faces) : faces(faces), seen((faces + 63) / 64 * 64 + 1, 0) {
            renderer.setParallel(false);  // the renders themselves run side by side
        }

        // Marks the faces of the band's cells in seen, a byte per face, and byte faces for every id that is
        // not a kept face: a plain store per cell. A bit set would be read and written back at every cell, and
        // along a face's run of cells each update would wait for the last.
        void readRows(const cn::render::IdsRenderer::BandRows& band) {
            // Local copies: the byte stores could alias anything else.
            const int minX = band.colBegin, maxX = band.colEnd;
            const std::size_t width = band.width;
            const std::size_t other = faces;
            std::uint8_t* const marks = seen.data();
            for (int y = band.rowBegin; y < band.rowEnd; ++y) {
                const std::size_t* row = band.ids + std::size_t(y - band.rowBegin) * width;
                // Unrolled: the loop's own count and test would cost as much as the mark.
#pragma GCC unroll 8
                for (int x = minX; x < maxX; ++x) {
                    marks[std::min(row[x], other)] = 1;
                }
            }
        }

        Slot(const Slot&) = delete;  // the renderer's reader holds this slot
        Slot& operator=(const Slot&) = delete;

        // Only the marks are wanted: the bands are drawn apart, and no raster is kept.
        cn::render::IdsRenderer renderer{VISIBILITY_RASTER_SIZE, VISIBILITY_RASTER_SIZE,
                                         [this](const cn::render::IdsRenderer::BandRows& band) { readRows(band); }};
        const std::size_t faces;
        std::vector<std::uint8_t> seen;
    };

    std::unique_ptr<Slot> acquire() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_free.empty()) {
                std::unique_ptr<Slot> slot = std::move(m_free.back());
                m_free.pop_back();
                return slot;
            }
        }
        return std::make_unique<Slot>(m_faces);
    }

    void release(std::unique_ptr<Slot> slot) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_free.push_back(std::move(slot));
    }

    void render(std::size_t i, Slot& slot) {
        const glm::mat4 rotation = calcRotationMat(m_sphere.vertices()[i]);
        // The box of the rotated points, computed as the renderer transforms them, so that the
        // near/far slab holds every point exactly.
        glm::vec3 lo, hi;
        rotatedBox(m_geo, rotation, lo, hi);
        if (!(lo.x <= hi.x)) return;  // no finite point: nothing to see
        const StretchingOrthoProjector projector{-hi.z, -lo.z, lo, hi, VISIBILITY_RASTER_SIZE, VISIBILITY_RASTER_SIZE};
        cn::render::IdsRenderer& renderer = slot.renderer;
        std::fill(slot.seen.begin(), slot.seen.end(), std::uint8_t(0));
        const glm::vec3 extent = hi - lo;
        if (extent.x > 0.0f && extent.y > 0.0f && extent.z > 0.0f) {
            // The same mapping, axis by axis in the same order of operations, which the renderer
            // projects in vector registers.
            const float w = float(VISIBILITY_RASTER_SIZE - 2), h = float(VISIBILITY_RASTER_SIZE - 2);
            const cn::render::AxisProjector axes{projector.near,         projector.far, lo,
                                                 glm::vec3(w, h, -2.0f), extent,        glm::vec3(1.0f)};
            renderer.render(m_geo, rotation, axes, true);
        } else {
            renderer.render(m_geo, rotation, projector, true);
        }

        // The renderer has read every drawn band into the slot's marks; they become the direction's bits,
        // each word gathered in a register.
        std::uint64_t* const out = bits.data() + i * words;
        const std::uint8_t* const marks = slot.seen.data();
        for (std::size_t w = 0; w < words; ++w) {
            std::uint64_t word = packMarks(marks + 64 * w);
            if (64 * (w + 1) > m_faces) {
                word &= (std::uint64_t(1) << (m_faces - 64 * w)) - 1;  // not the mark of other ids
            }
            out[w] = word;
        }
    }

    const rg::Geo& m_geo;
    const Icosphere& m_sphere;
    const std::size_t m_faces;
    std::mutex m_mutex;
    std::vector<std::unique_ptr<Slot>> m_free;

public:
    // Per sphere vertex, words 64-bit words: bit f set when face f is seen along it. Each task writes
    // only its own items' words.
    const std::size_t words;
    std::vector<std::uint64_t> bits;
};

// Per sphere vertex, the faces seen along it as a bit set of faceCount bits rounded up to 64.
std::vector<std::uint64_t> buildFaceIdsForEachIcosphereVertex(const rg::Geo& geo, const Icosphere& sphere,
                                                              std::size_t faceCount,
                                                              utils::ProgressCallback& progress) {
    FaceIdsBuilder builder(geo, sphere, faceCount);
    if (!cn::threading::forEachItemReporting(sphere.vertices().size(), std::ref(builder), progress, POLL_INTERVAL)) {
        throw CalculationIterrupt();
    }
    reportOrThrow(progress, 1.0);
    return std::move(builder.bits);
}

}  // namespace

FaceVisibilityChecker::FaceVisibilityChecker() : m_sphere(0) {}

FaceVisibilityChecker::FaceVisibilityChecker(const std::vector<std::vector<std::uint32_t>>& polygons,
                                             const std::vector<glm::vec3>& vertices, std::size_t level,
                                             utils::ProgressCallback& progress)
    : m_sphere(level) {
    rg::Geo geo = buildGeo(polygons, vertices);
    Centering centering(geo.pBegin(), geo.pEnd());
    rg::transformInPlace(geo, centering.centeringMat());
    const std::vector<std::uint64_t> perVertex =
        buildFaceIdsForEachIcosphereVertex(geo, m_sphere, polygons.size(), progress);

    // A cell's mask is the union of its three corners' bit sets.
    const std::size_t words = (polygons.size() + 63) / 64;
    std::vector<std::uint64_t> masks(m_sphere.faces().size() * words);
    for (std::size_t cell = 0; cell < m_sphere.faces().size(); ++cell) {
        const glm::uvec3& corners = m_sphere.faces()[cell];
        const std::uint64_t* a = perVertex.data() + corners.x * words;
        const std::uint64_t* b = perVertex.data() + corners.y * words;
        const std::uint64_t* c = perVertex.data() + corners.z * words;
        std::uint64_t* mask = masks.data() + cell * words;
        for (std::size_t w = 0; w < words; ++w) mask[w] = a[w] | b[w] | c[w];
    }
    m_centering = centering;
    m_polygonCount = polygons.size();
    m_words = words;
    m_built = true;
    m_masks.swap(masks);
}

void FaceVisibilityChecker::markCell(std::size_t cell, std::vector<std::uint8_t>& faceTypes) const {
    if (cell >= cellsCount()) return;
    const std::uint64_t* mask = m_masks.data() + cell * m_words;
    const std::size_t n = std::min(m_polygonCount, faceTypes.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (!((mask[i / 64] >> (i % 64)) & 1u)) faceTypes[i] |= FACE_TYPE_HIDDEN_BIT;
    }
}

void FaceVisibilityChecker::hiddenBits(const glm::vec3& viewDirection, std::size_t faceCount,
                                       std::uint64_t* words) const {
    const std::size_t count = (faceCount + 63) / 64;
    std::fill(words, words + count, 0);
    if (cellsCount() == 0) return;
    const std::size_t cell = findFace(m_sphere, -viewDirection);
    if (cell >= cellsCount()) return;
    // Faces the masks do not know stay unmarked, as markInvisibleFaces leaves them.
    const std::size_t n = std::min(m_polygonCount, faceCount);
    const std::uint64_t* mask = m_masks.data() + cell * m_words;
    for (std::size_t w = 0; w * 64 < n; ++w) {
        const std::size_t valid = std::min<std::size_t>(64, n - w * 64);
        const std::uint64_t inRange = valid == 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << valid) - 1;
        words[w] = ~mask[w] & inRange;
    }
}

void FaceVisibilityChecker::markInvisibleFaces(const glm::mat4& modelView, std::vector<std::uint8_t>& faceTypes) const {
    if (cellsCount() == 0 || m_centering.isInsideBbox(modelView)) return;
    markCell(m_centering.calcIcosphereFaceIdx(m_sphere, modelView), faceTypes);
}

void FaceVisibilityChecker::markInvisibleFaces(const glm::vec3& viewDirection,
                                               std::vector<std::uint8_t>& faceTypes) const {
    if (cellsCount() == 0) return;
    markCell(findFace(m_sphere, -viewDirection), faceTypes);
}

namespace {

void putLE(std::ofstream& out, std::uint32_t value, int bytes) {
    for (int b = 0; b < bytes; ++b) out.put(static_cast<char>((value >> (8 * b)) & 0xFF));
}

}  // namespace

void saveBmpImage(const char* pixels, int rows, int columns, const std::string& path) {
    if (rows < 0 || columns < 0 || (!pixels && rows > 0 && columns > 0)) return;
    std::ofstream out(path, std::ios::binary);
    if (!out) return;
    const std::uint32_t rowBytes = std::uint32_t(columns) * 3;
    const std::uint32_t fill = (4 - rowBytes % 4) % 4;
    // 14-byte file header, then the 40-byte information header.
    out.put('B');
    out.put('M');
    putLE(out, 54 + std::uint32_t(rows) * (rowBytes + fill), 4);
    putLE(out, 0, 4);
    putLE(out, 54, 4);
    putLE(out, 40, 4);
    putLE(out, std::uint32_t(columns), 4);
    putLE(out, std::uint32_t(rows), 4);
    putLE(out, 1, 2);
    putLE(out, 24, 2);
    for (int i = 0; i < 6; ++i) putLE(out, 0, 4);
    const char zeros[3] = {0, 0, 0};
    for (int r = 0; r < rows; ++r) {
        out.write(pixels + std::size_t(r) * rowBytes, rowBytes);
        out.write(zeros, fill);
    }
}

void reportOrThrow(utils::ProgressCallback& progress, double fraction) {
    if (progress.setProgressAndCheckAbort(fraction)) throw CalculationIterrupt();
}

}  // namespace edges::detail::precalc
