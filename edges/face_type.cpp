#include "edges/face_type.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>

#include <glm/geometric.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "edges/face_visibility.h"
#include "math/geometry.h"
#include "utils/progress.h"
#include "utils/threading.h"

namespace edges::detail::precalc {

namespace {

void validate(const std::vector<glm::uvec3>& triangles, const std::vector<glm::vec3>& vertices,
              const std::vector<EdgeInfo>& edges) {
    // Indices that name no vertex or face would send every table lookup astray.
    for (const glm::uvec3& t : triangles) {
        if (t.x >= vertices.size() || t.y >= vertices.size() || t.z >= vertices.size()) {
            throw utils::BaseException("Face-type precalculation: a triangle names a vertex that does not exist");
        }
    }
    for (const EdgeInfo& e : edges) {
        if (e.face0 >= triangles.size() || e.face1 >= triangles.size() || e.vertex0 >= vertices.size() ||
            e.vertex1 >= vertices.size()) {
            throw utils::BaseException("Face-type precalculation: an edge names a face or vertex that does not exist");
        }
    }
}

// What every part of one bin's build reads.
// Per triangle its unit normal (NaN without area or without its vertices) and first corner, one array per
// coordinate, so that four faces fill a vector register.
struct FaceFrames {
    void build(const std::vector<glm::uvec3>& triangles, const std::vector<glm::vec3>& vertices,
               const std::vector<glm::vec3>& normals) {
        const std::size_t n = triangles.size();
        for (std::vector<float>* v : {&nx, &ny, &nz, &ax, &ay, &az}) v->resize(n);
        for (std::size_t j = 0; j < n; ++j) {
            const glm::vec3 a = triangles[j].x < vertices.size() ? vertices[triangles[j].x] : glm::vec3(std::nanf(""));
            nx[j] = normals[j].x;
            ny[j] = normals[j].y;
            nz[j] = normals[j].z;
            ax[j] = a.x;
            ay[j] = a.y;
            az[j] = a.z;
        }
    }
    std::vector<float> nx, ny, nz, ax, ay, az;
};

struct BinInputs {
    const std::vector<glm::uvec3>& triangles;
    const std::vector<glm::vec3>& vertices;  // centred
    const FaceFrames& frames;
    const std::vector<EdgeInfo>& edges;
    const FaceVisibilityChecker& visibility;
    const Icosphere& sphere;
    float diameter;
    float minDistance;
    float maxDistance;
};

// The direction bits of one bin, as the cells read them.
struct FaceTypeBits {
    const std::uint64_t* front;
    const std::uint64_t* back;
    std::size_t words;
    std::size_t faceCount;
};

// Per direction, one bit per edge: both of its faces front (back) for all the bin's cameras along it. A
// face is decided in a cell when all three corners agree, so an edge's faces are decided alike in a
// cell exactly when all three corners have the edge's bit: the cells then need only whole-word
// operations instead of looking both faces up for every edge.
struct EdgeSideBits {
    EdgeSideBits(const std::vector<EdgeInfo>& edges, std::size_t directions)
        : count(edges.size()),
          words((edges.size() + 63) / 64),
          face0(edges.size()),
          face1(edges.size()),
          sharp(words, 0),
          front(directions * words, 0),
          back(directions * words, 0) {
        for (std::size_t j = 0; j < edges.size(); ++j) {
            face0[j] = edges[j].face0;
            face1[j] = edges[j].face1;
            if (edges[j].isSharp) sharp[j / 64] |= std::uint64_t(1) << (j % 64);
        }
    }

    // The bits of direction i from its face bits.
    void fill(std::size_t i, const std::uint64_t* faceFront, const std::uint64_t* faceBack) {
        std::uint64_t* f = front.data() + i * words;
        std::uint64_t* b = back.data() + i * words;
        for (std::size_t w = 0; w < words; ++w) {
            std::uint64_t frontWord = 0, backWord = 0;
            const std::size_t end = std::min(count, w * 64 + 64);
            for (std::size_t j = w * 64; j < end; ++j) {
                const std::uint32_t a = face0[j], c = face1[j];
                const std::uint64_t fa = faceFront[a / 64] >> (a % 64), fc = faceFront[c / 64] >> (c % 64);
                const std::uint64_t ba = faceBack[a / 64] >> (a % 64), bc = faceBack[c / 64] >> (c % 64);
                frontWord |= (fa & fc & 1u) << (j - w * 64);
                backWord |= (ba & bc & 1u) << (j - w * 64);
            }
            f[w] = frontWord;
            b[w] = backWord;
        }
    }

    std::size_t count;
    std::size_t words;
    std::vector<std::uint32_t> face0;
    std::vector<std::uint32_t> face1;
    std::vector<std::uint64_t> sharp;
    std::vector<std::uint64_t> front;
    std::vector<std::uint64_t> back;
};

std::vector<glm::vec3> triangleNormals(const std::vector<glm::uvec3>& triangles,
                                       const std::vector<glm::vec3>& vertices) {
    std::vector<glm::vec3> normals(triangles.size());
    for (std::size_t j = 0; j < triangles.size(); ++j) {
        const glm::vec3 &a = vertices[triangles[j].x], &b = vertices[triangles[j].y], &c = vertices[triangles[j].z];
        normals[j] = glm::normalize(glm::cross(b - a, c - a));
    }
    return normals;
}

// The side of every face for all cameras of the bin along sphere vertex i: back when the face turns
// away from the direction or both bin cameras are behind its plane, front when it faces the
// direction within the bin's cone or both cameras are in front, else undecided. A face without area
// fails every test and stays undecided. Written as bits into the direction's words of front and back.
void calcFaceSidesForIcosphereVertex(const BinInputs& in, std::size_t i, std::uint64_t* front, std::uint64_t* back) {
    const float c = std::cos(std::atan(in.minDistance / (in.diameter * 0.5f)));
    const glm::vec3& u = in.sphere.vertices()[i];
    const glm::vec3 nearCamera = u * in.minDistance, farCamera = u * in.maxDistance;
    const std::size_t faceCount = in.triangles.size();
    const FaceFrames& fr = in.frames;
    // Dot products as glm forms them, (x x' + y y') + z z', in every lane alike.
#if defined(__SSE2__)
    const __m128 nearX = _mm_set1_ps(nearCamera.x), nearY = _mm_set1_ps(nearCamera.y),
                 nearZ = _mm_set1_ps(nearCamera.z);
    const __m128 farX = _mm_set1_ps(farCamera.x), farY = _mm_set1_ps(farCamera.y), farZ = _mm_set1_ps(farCamera.z);
    const __m128 ux = _mm_set1_ps(u.x), uy = _mm_set1_ps(u.y), uz = _mm_set1_ps(u.z);
    const __m128 zero = _mm_setzero_ps(), cone = _mm_set1_ps(c);
    const auto dot = [](__m128 x, __m128 y, __m128 z, __m128 x2, __m128 y2, __m128 z2) {
        return _mm_add_ps(_mm_add_ps(_mm_mul_ps(x, x2), _mm_mul_ps(y, y2)), _mm_mul_ps(z, z2));
    };
#endif
    for (std::size_t w = 0; w * 64 < faceCount; ++w) {
        std::uint64_t frontWord = 0, backWord = 0;
        const std::size_t begin = w * 64, end = std::min(faceCount, begin + 64);
        std::size_t j = begin;
#if defined(__SSE2__)
        for (; j + 4 <= end; j += 4) {
            const __m128 nx = _mm_loadu_ps(&fr.nx[j]), ny = _mm_loadu_ps(&fr.ny[j]), nz = _mm_loadu_ps(&fr.nz[j]);
            const __m128 ax = _mm_loadu_ps(&fr.ax[j]), ay = _mm_loadu_ps(&fr.ay[j]), az = _mm_loadu_ps(&fr.az[j]);
            const __m128 sNear = dot(nx, ny, nz, _mm_sub_ps(nearX, ax), _mm_sub_ps(nearY, ay), _mm_sub_ps(nearZ, az));
            const __m128 sFar = dot(nx, ny, nz, _mm_sub_ps(farX, ax), _mm_sub_ps(farY, ay), _mm_sub_ps(farZ, az));
            const __m128 q = dot(nx, ny, nz, ux, uy, uz);
            const __m128 isBack =
                _mm_or_ps(_mm_cmplt_ps(q, zero), _mm_and_ps(_mm_cmplt_ps(sNear, zero), _mm_cmplt_ps(sFar, zero)));
            const __m128 isFront = _mm_andnot_ps(
                isBack,
                _mm_or_ps(_mm_cmpgt_ps(q, cone), _mm_and_ps(_mm_cmpgt_ps(sNear, zero), _mm_cmpgt_ps(sFar, zero))));
            backWord |= std::uint64_t(_mm_movemask_ps(isBack)) << (j - begin);
            frontWord |= std::uint64_t(_mm_movemask_ps(isFront)) << (j - begin);
        }
#endif
        for (; j < end; ++j) {
            const float nx = fr.nx[j], ny = fr.ny[j], nz = fr.nz[j];
            const float sNear =
                (nx * (nearCamera.x - fr.ax[j]) + ny * (nearCamera.y - fr.ay[j])) + nz * (nearCamera.z - fr.az[j]);
            const float sFar =
                (nx * (farCamera.x - fr.ax[j]) + ny * (farCamera.y - fr.ay[j])) + nz * (farCamera.z - fr.az[j]);
            const float q = (nx * u.x + ny * u.y) + nz * u.z;
            const std::uint64_t bit = std::uint64_t(1) << (j - begin);
            if (q < 0.0f || (sNear < 0.0f && sFar < 0.0f)) {
                backWord |= bit;
            } else if (q > c || (sNear > 0.0f && sFar > 0.0f)) {
                frontWord |= bit;
            }
        }
        front[w] = frontWord;
        back[w] = backWord;
    }
}

// For every byte value, eight bytes of 0 or 1, one per bit, in memory order: bit i to byte i.
struct ByteSpread {
    std::uint64_t lanes[256];
    ByteSpread() : lanes() {
        for (unsigned v = 0; v < 256; ++v) {
            std::uint8_t bytes[8];
            for (unsigned i = 0; i < 8; ++i) bytes[i] = std::uint8_t((v >> i) & 1u);
            std::memcpy(&lanes[v], bytes, 8);
        }
    }
};

// Writes the types of a cell's faces from the bits of its corner directions (a face is decided when
// all three agree) and, when given, its hidden bits.
void expandTypes(const FaceTypeBits& bits, const glm::uvec3& corners, const std::uint64_t* hidden, std::uint8_t* out) {
    const std::uint64_t* fa = bits.front + corners.x * bits.words;
    const std::uint64_t* fb = bits.front + corners.y * bits.words;
    const std::uint64_t* fc = bits.front + corners.z * bits.words;
    const std::uint64_t* ba = bits.back + corners.x * bits.words;
    const std::uint64_t* bb = bits.back + corners.y * bits.words;
    const std::uint64_t* bc = bits.back + corners.z * bits.words;
    static const ByteSpread spread;
    for (std::size_t w = 0; w < bits.words; ++w) {
        const std::uint64_t f = fa[w] & fb[w] & fc[w];
        const std::uint64_t b = ba[w] & bb[w] & bc[w];
        const std::uint64_t h = hidden ? hidden[w] : 0;
        const std::size_t end = std::min<std::size_t>(64, bits.faceCount - w * 64);
        std::uint8_t* o = out + w * 64;
        // Eight faces at a time: each spread byte is 0 or 1, so multiplying by a type never carries
        // into the next face's byte.
        for (std::size_t j = 0; j < end; j += 8) {
            const std::uint64_t t = spread.lanes[(f >> j) & 0xFFu] * FACE_TYPE_FRONT |
                                    spread.lanes[(b >> j) & 0xFFu] * FACE_TYPE_BACK |
                                    spread.lanes[(h >> j) & 0xFFu] * FACE_TYPE_HIDDEN_BIT;
            std::memcpy(o + j, &t, std::min<std::size_t>(8, end - j));
        }
    }
}

std::vector<std::uint64_t> zeroWords(std::size_t bits) { return std::vector<std::uint64_t>((bits + 63) / 64, 0); }

// All bits below count set, in the word that holds index w * 64.
std::uint64_t validBits(std::size_t w, std::size_t count) {
    const std::size_t valid = std::min<std::size_t>(64, count - w * 64);
    return valid == 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << valid) - 1;
}

// The lists of one view cell from the sides of its three corner directions and, with hidden given,
// the cell's hidden bits.
void buildCell(const BinInputs& in, const FaceTypeBits& bits, const EdgeSideBits& edgeBits, std::size_t cell,
               std::uint64_t* hidden, IndexSet& facesToProcess, IndexSet& verticesToProject, IndexSet& edgesToCheck) {
    const glm::uvec3& corners = in.sphere.faces()[cell];
    const std::size_t faceCount = in.triangles.size();

    // A face is undecided unless all three corners agree on front or on back.
    {
        std::vector<std::uint64_t> undecided = zeroWords(faceCount);
        const std::size_t w0 = corners.x * bits.words, w1 = corners.y * bits.words, w2 = corners.z * bits.words;
        for (std::size_t w = 0; w < bits.words; ++w) {
            const std::uint64_t decided = (bits.front[w0 + w] & bits.front[w1 + w] & bits.front[w2 + w]) |
                                          (bits.back[w0 + w] & bits.back[w1 + w] & bits.back[w2 + w]);
            undecided[w] = ~decided & validBits(w, faceCount);
        }
        facesToProcess = IndexSet(std::move(undecided));
    }

    // An edge can be a contour unless it is smooth and both faces are decided alike; the vertices of
    // such edges are projected.
    std::vector<std::uint64_t> edgeWords = zeroWords(edgeBits.count);
    std::vector<std::uint64_t> vertexBits = zeroWords(in.vertices.size());
    {
        const std::size_t words = edgeBits.words;
        const std::uint64_t* fa = edgeBits.front.data() + corners.x * words;
        const std::uint64_t* fb = edgeBits.front.data() + corners.y * words;
        const std::uint64_t* fc = edgeBits.front.data() + corners.z * words;
        const std::uint64_t* ba = edgeBits.back.data() + corners.x * words;
        const std::uint64_t* bb = edgeBits.back.data() + corners.y * words;
        const std::uint64_t* bc = edgeBits.back.data() + corners.z * words;
        for (std::size_t w = 0; w < words; ++w) {
            const std::uint64_t alike = (fa[w] & fb[w] & fc[w]) | (ba[w] & bb[w] & bc[w]);
            std::uint64_t checked = (edgeBits.sharp[w] | ~alike) & validBits(w, edgeBits.count);
            edgeWords[w] = checked;
            for (; checked != 0; checked &= checked - 1) {
                const EdgeInfo& e = in.edges[w * 64 + std::size_t(__builtin_ctzll(checked))];
                vertexBits[e.vertex0 / 64] |= std::uint64_t(1) << (e.vertex0 % 64);
                vertexBits[e.vertex1 / 64] |= std::uint64_t(1) << (e.vertex1 % 64);
            }
        }
    }
    edgesToCheck = IndexSet(std::move(edgeWords));
    verticesToProject = IndexSet(std::move(vertexBits));

    // The hidden bits, from the visibility cell holding this cell's centroid direction.
    if (hidden == nullptr) return;
    const std::vector<glm::vec3>& sv = in.sphere.vertices();
    const glm::vec3 m = (sv[corners.x] + sv[corners.y] + sv[corners.z]) / 3.0f;
    in.visibility.hiddenBits(-m, faceCount, hidden);
}

}  // namespace

FaceTypeChecker::FaceTypeChecker(const std::vector<glm::uvec3>& triangles,
                                 const std::vector<glm::vec3>& centredVertices, const std::vector<EdgeInfo>& edges,
                                 const FaceVisibilityChecker& visibility, const Icosphere& sphere, float diameter,
                                 float minDistance, float maxDistance, utils::ProgressCallback& progress) {
    validate(triangles, centredVertices, edges);
    FaceFrames frames;
    frames.build(triangles, centredVertices, triangleNormals(triangles, centredVertices));
    const BinInputs in{triangles, centredVertices, frames,      edges,      visibility,
                       sphere,    diameter,        minDistance, maxDistance};

    FaceTypeChecker built;
    built.allocate(sphere, triangles.size());
    const std::size_t words = built.m_words;
    // A quarter of the progress for the view directions, the rest for the cells.
    const std::size_t directions = sphere.vertices().size();
    for (std::size_t i = 0; i < directions; ++i) {
        reportOrThrow(progress, 0.25 * double(i) / double(directions));
        calcFaceSidesForIcosphereVertex(in, i, built.m_front.data() + i * words, built.m_back.data() + i * words);
    }
    EdgeSideBits edgeBits(edges, directions);
    for (std::size_t i = 0; i < directions; ++i) {
        edgeBits.fill(i, built.m_front.data() + i * words, built.m_back.data() + i * words);
    }
    const std::size_t cells = sphere.faces().size();
    auto hidden = std::make_shared<std::vector<std::uint64_t>>(cells * words);
    const FaceTypeBits bits{built.m_front.data(), built.m_back.data(), words, triangles.size()};
    for (std::size_t cell = 0; cell < cells; ++cell) {
        reportOrThrow(progress, 0.25 + 0.75 * double(cell) / double(cells));
        buildCell(in, bits, edgeBits, cell, hidden->data() + cell * words, built.m_facesToProcess[cell],
                  built.m_verticesToProject[cell], built.m_edgesToCheck[cell]);
    }
    reportOrThrow(progress, 1.0);
    built.m_hidden = std::move(hidden);
    swap(built);
}

void FaceTypeChecker::allocate(const Icosphere& sphere, std::size_t faceCount) {
    const std::size_t cells = sphere.faces().size();
    m_faceCount = faceCount;
    m_words = (faceCount + 63) / 64;
    m_corners = sphere.faces();
    m_front.assign(sphere.vertices().size() * m_words, 0);
    m_back.assign(sphere.vertices().size() * m_words, 0);
    m_hidden.reset();
    m_facesToProcess.assign(cells, {});
    m_verticesToProject.assign(cells, {});
    m_edgesToCheck.assign(cells, {});
}

void FaceTypeChecker::loadFaceTypes(std::size_t cell, std::vector<std::uint8_t>& out) const {
    out.resize(m_faceCount);
    const FaceTypeBits bits{m_front.data(), m_back.data(), m_words, m_faceCount};
    expandTypes(bits, m_corners[cell], m_hidden ? m_hidden->data() + cell * m_words : nullptr, out.data());
}

void FaceTypeChecker::swap(FaceTypeChecker& other) noexcept {
    std::swap(m_faceCount, other.m_faceCount);
    std::swap(m_words, other.m_words);
    m_corners.swap(other.m_corners);
    m_front.swap(other.m_front);
    m_back.swap(other.m_back);
    m_hidden.swap(other.m_hidden);
    m_facesToProcess.swap(other.m_facesToProcess);
    m_verticesToProject.swap(other.m_verticesToProject);
    m_edgesToCheck.swap(other.m_edgesToCheck);
}

FaceTypeCheckerComposition::FaceTypeCheckerComposition() : m_sphere(0) {}

FaceTypeCheckerComposition::FaceTypeCheckerComposition(const std::vector<glm::uvec3>& triangles,
                                                       const std::vector<glm::vec3>& vertices,
                                                       const std::vector<EdgeInfo>& edges,
                                                       const FaceVisibilityChecker& visibility, std::size_t level,
                                                       utils::ProgressCallback& progress)
    : m_centering(vertices.begin(), vertices.end()), m_diameter(m_centering.bboxDiameter()), m_sphere(level) {
    m_allFaces = IndexSet::all(triangles.size());
    m_allVertices = IndexSet::all(vertices.size());
    m_allEdges = IndexSet::all(edges.size());

    std::vector<glm::vec3> centred = vertices;
    math::transformPointsInPlace(centred, m_centering.centeringMat());
    FaceFrames frames;
    std::vector<BinInputs> inputs;
    for (std::size_t k = 0; k < DISTANCE_BINS; ++k) {
        inputs.push_back({triangles, centred, frames, edges, visibility, m_sphere, m_diameter,
                          m_diameter * 0.5f * RELATIVE_DISTANCES[k], m_diameter * 0.5f * RELATIVE_DISTANCES[k + 1]});
    }

    // Each bin is built over view directions, then, once all are done, over view cells; items are shared
    // with the pool, and the calling thread reports and polls. A cell costs about two directions' work.
    const std::size_t directions = m_sphere.vertices().size();
    const std::size_t cells = m_sphere.faces().size();
    const double binWork = double(directions) + 2.0 * double(cells);
    const double totalWork = double(DISTANCE_BINS) * binWork;

    std::vector<FaceTypeChecker> built(DISTANCE_BINS);
    for (FaceTypeChecker& b : built) b.allocate(m_sphere, triangles.size());
    const std::size_t words = built[0].m_words;
    // Which faces a cell hides does not depend on the distance: the first bin fills them once for all bins.
    auto hidden = std::make_shared<std::vector<std::uint64_t>>(cells * words);

    // The bins are built one after the other, so that one set of edge bits serves them all.
    EdgeSideBits edgeBits(edges, directions);

    // The tables are read through the indices: bad input fails before any of them is.
    validate(triangles, centred, edges);
    // Normals are read by every item.
    {
        std::vector<glm::vec3> normals(triangles.size());
        for (std::size_t j = 0; j < triangles.size(); ++j) {
            const glm::uvec3& t = triangles[j];
            normals[j] = glm::normalize(glm::cross(centred[t.y] - centred[t.x], centred[t.z] - centred[t.x]));
        }
        frames.build(triangles, centred, normals);
    }
    // Runs body over count items, in runs of neighbours a few per worker, so that a slow worker holds the
    // others up little; reported as the share of the whole work from doneWork on.
    const std::size_t runsPerPhase = 3 * std::size_t(cn::threading::CONCURRENCY_LEVEL);
    const auto run = [&](double doneWork, double work, std::size_t count,
                         const std::function<void(std::size_t)>& body) {
        const std::size_t runs = std::min(runsPerPhase, count);
        utils::ProgressIntervalWrapper part(progress, doneWork / totalWork, (doneWork + work) / totalWork);
        const auto runOf = [&](std::size_t r) {
            for (std::size_t i = count * r / runs; i < count * (r + 1) / runs; ++i) body(i);
        };
        if (!cn::threading::forEachItemReporting(runs, runOf, part, POLL_INTERVAL)) throw CalculationIterrupt();
    };
    for (std::size_t k = 0; k < DISTANCE_BINS; ++k) {
        FaceTypeChecker& b = built[k];
        const double binStart = double(k) * binWork;
        run(binStart, double(directions), directions, [&](std::size_t i) {
            std::uint64_t* front = b.m_front.data() + i * words;
            std::uint64_t* back = b.m_back.data() + i * words;
            calcFaceSidesForIcosphereVertex(inputs[k], i, front, back);
            edgeBits.fill(i, front, back);
        });
        const FaceTypeBits bits{b.m_front.data(), b.m_back.data(), words, triangles.size()};
        run(binStart + double(directions), 2.0 * double(cells), cells, [&](std::size_t cell) {
            buildCell(inputs[k], bits, edgeBits, cell, k == 0 ? hidden->data() + cell * words : nullptr,
                      b.m_facesToProcess[cell], b.m_verticesToProject[cell], b.m_edgesToCheck[cell]);
        });
    }
    // The caller hears of the end too; a stop asked for then still counts.
    reportOrThrow(progress, 1.0);
    for (FaceTypeChecker& b : built) b.m_hidden = hidden;
    m_checkers.swap(built);
}

std::size_t FaceTypeCheckerComposition::binOf(float r) {
    for (std::size_t k = 0; k < DISTANCE_BINS; ++k) {
        if (RELATIVE_DISTANCES[k] <= r && r < RELATIVE_DISTANCES[k + 1]) return k;
    }
    return DISTANCE_BINS - 1;
}

FaceTypeIndices FaceTypeCheckerComposition::loadTypeMasksAndGetIndices(const glm::mat4& modelView,
                                                                       std::vector<std::uint8_t>& faceTypes) const {
    const float r = m_centering.calcDistanceToCenter(modelView) / (m_diameter * 0.5f);
    if (!(r < RELATIVE_DISTANCES[0]) && m_checkers.size() == DISTANCE_BINS) {
        const std::size_t cell = m_centering.calcIcosphereFaceIdx(m_sphere, modelView);
        const FaceTypeChecker& checker = m_checkers[binOf(r)];
        if (cell < checker.cellsCount()) {
            checker.loadFaceTypes(cell, faceTypes);
            return {checker.facesToProcess(cell), checker.verticesToProject(cell), checker.edgesToCheck(cell)};
        }
    }
    std::fill(faceTypes.begin(), faceTypes.end(), FACE_TYPE_UNKNOWN);
    return {m_allFaces, m_allVertices, m_allEdges};
}

}  // namespace edges::detail::precalc
