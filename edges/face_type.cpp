#include "edges/face_type.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <future>

#include <glm/geometric.hpp>

#include "edges/face_visibility.h"
#include "math/geometry.h"
#include "utils/progress.h"
#include "utils/threading.h"

namespace edges::details::precalc {

namespace {

constexpr std::chrono::milliseconds POLL_INTERVAL(40);

// Side codes of the build: which side of a face the cameras of a view direction (or cell) are on.
constexpr std::uint8_t SIDE_UNDECIDED = 0;
constexpr std::uint8_t SIDE_BACK = 1;
constexpr std::uint8_t SIDE_FRONT = 2;

void reportOrThrow(utils::ProgressCallback& progress, double fraction) {
    if (progress.setProgressAndCheckAbort(fraction)) throw CalculationIterrupt();
}

std::uint8_t typeToSide(std::uint8_t type) {
    const std::uint8_t t = type & std::uint8_t(~FACE_TYPE_HIDDEN_BIT);
    return t == FACE_TYPE_FRONT ? SIDE_FRONT : t == FACE_TYPE_BACK ? SIDE_BACK : SIDE_UNDECIDED;
}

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
struct BinInputs {
    const std::vector<glm::uvec3>& triangles;
    const std::vector<glm::vec3>& vertices;  // centred
    const std::vector<glm::vec3>& normals;   // of the triangles; NaN without area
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
    for (std::size_t w = 0; w * 64 < faceCount; ++w) {
        std::uint64_t frontWord = 0, backWord = 0;
        const std::size_t end = std::min(faceCount, w * 64 + 64);
        for (std::size_t j = w * 64; j < end; ++j) {
            const glm::vec3& n = in.normals[j];
            const glm::vec3& a = in.vertices[in.triangles[j].x];
            const float sNear = glm::dot(n, nearCamera - a);
            const float sFar = glm::dot(n, farCamera - a);
            const float q = glm::dot(n, u);
            const std::uint64_t bit = std::uint64_t(1) << (j - w * 64);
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

// Scratch of one task, reused across its cells so that every table is allocated once, at its size.
struct CellScratch {
    CellScratch(std::size_t vertexCount, std::size_t faceCount) : types(faceCount), vertexCount(vertexCount) {}
    std::vector<std::uint8_t> types;
    std::size_t vertexCount;
};

std::vector<std::uint64_t> zeroWords(std::size_t bits) { return std::vector<std::uint64_t>((bits + 63) / 64, 0); }

// The lists of one view cell from the sides of its three corner directions and, with hidden given,
// the cell's hidden bits.
void buildCell(const BinInputs& in, const FaceTypeBits& bits, std::size_t cell, CellScratch& scratch,
               std::uint64_t* hidden, IndexSet& facesToProcess, IndexSet& verticesToProject, IndexSet& edgesToCheck) {
    const glm::uvec3& corners = in.sphere.faces()[cell];
    const std::size_t faceCount = in.triangles.size();
    std::vector<std::uint8_t>& types = scratch.types;
    expandTypes(bits, corners, nullptr, types.data());

    // A face is undecided unless all three corners agree on front or on back.
    {
        std::vector<std::uint64_t> undecided = zeroWords(faceCount);
        const std::size_t w0 = corners.x * bits.words, w1 = corners.y * bits.words, w2 = corners.z * bits.words;
        for (std::size_t w = 0; w < bits.words; ++w) {
            const std::uint64_t decided = (bits.front[w0 + w] & bits.front[w1 + w] & bits.front[w2 + w]) |
                                          (bits.back[w0 + w] & bits.back[w1 + w] & bits.back[w2 + w]);
            const std::size_t valid = std::min<std::size_t>(64, faceCount - w * 64);
            const std::uint64_t inRange = valid == 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << valid) - 1;
            undecided[w] = ~decided & inRange;
        }
        facesToProcess = IndexSet(std::move(undecided));
    }

    // An edge can be a contour unless it is smooth and both faces are decided alike; the vertices of
    // such edges are projected.
    std::vector<std::uint64_t> edgeBits = zeroWords(in.edges.size());
    std::vector<std::uint64_t> vertexBits = zeroWords(scratch.vertexCount);
    for (std::size_t j = 0; j < in.edges.size(); ++j) {
        const EdgeInfo& e = in.edges[j];
        const std::uint8_t sideF = typeToSide(types[e.face0]);
        const std::uint8_t sideG = typeToSide(types[e.face1]);
        if (e.isSharp || sideF == SIDE_UNDECIDED || sideF != sideG) {
            edgeBits[j / 64] |= std::uint64_t(1) << (j % 64);
            vertexBits[e.vertex0 / 64] |= std::uint64_t(1) << (e.vertex0 % 64);
            vertexBits[e.vertex1 / 64] |= std::uint64_t(1) << (e.vertex1 % 64);
        }
    }
    edgesToCheck = IndexSet(std::move(edgeBits));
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
    const std::vector<glm::vec3> normals = triangleNormals(triangles, centredVertices);
    const BinInputs in{triangles, centredVertices, normals,     edges,      visibility,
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
    const std::size_t cells = sphere.faces().size();
    auto hidden = std::make_shared<std::vector<std::uint64_t>>(cells * words);
    const FaceTypeBits bits{built.m_front.data(), built.m_back.data(), words, triangles.size()};
    CellScratch scratch(centredVertices.size(), triangles.size());
    for (std::size_t cell = 0; cell < cells; ++cell) {
        reportOrThrow(progress, 0.25 + 0.75 * double(cell) / double(cells));
        buildCell(in, bits, cell, scratch, hidden->data() + cell * words, built.m_facesToProcess[cell],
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
    std::vector<glm::vec3> normals;
    std::vector<BinInputs> inputs;
    for (std::size_t k = 0; k < DISTANCE_BINS; ++k) {
        inputs.push_back({triangles, centred, normals, edges, visibility, m_sphere, m_diameter,
                          m_diameter * 0.5f * RELATIVE_DISTANCES[k], m_diameter * 0.5f * RELATIVE_DISTANCES[k + 1]});
    }

    // Four bins alone would leave most of the pool idle: every bin is split into tasks over view
    // directions, then, once all are done, into tasks over view cells. Tasks only count items and
    // look at the stop flag; the calling thread reports and polls.
    const std::size_t directions = m_sphere.vertices().size();
    const std::size_t cells = m_sphere.faces().size();
    const std::size_t chunks = std::max<std::size_t>(1, cn::threading::CONCURRENCY_LEVEL);
    // A cell costs about two directions' work.
    const double totalWork = double(DISTANCE_BINS) * (double(directions) + 2.0 * double(cells));
    std::atomic<std::size_t> doneWork{0};
    std::atomic<bool> stop{false};

    std::vector<FaceTypeChecker> built(DISTANCE_BINS);
    for (FaceTypeChecker& b : built) b.allocate(m_sphere, triangles.size());
    const std::size_t words = built[0].m_words;
    // Which faces a cell hides does not depend on the distance: the first bin's tasks fill them once
    // for all bins.
    auto hidden = std::make_shared<std::vector<std::uint64_t>>(cells * words);

    std::vector<std::shared_future<void>> tasks;
    // Every task reads the locals above, so nothing leaves this scope before all tasks have ended.
    const auto waitAll = [&tasks] {
        for (auto& t : tasks) t.wait();
    };
    bool stopRequested = false;
    const auto pollUntilDone = [&] {
        for (std::size_t k = 0; k < tasks.size();) {
            const double fraction = double(doneWork.load()) / totalWork;
            if (progress.setProgressAndCheckAbort(fraction) && !stopRequested) {
                stopRequested = true;
                stop.store(true);
            }
            while (k < tasks.size() && tasks[k].wait_for(POLL_INTERVAL) == std::future_status::ready) ++k;
        }
        // A failed task is the build's failure: its bin's tables would be incomplete.
        for (auto& t : tasks) t.get();
    };
    const auto post = [&](std::function<void()> f) {
        tasks.push_back(cn::threading::runParallel<void>(std::move(f), cn::threading::defaultThreadPool()));
    };
    try {
        // Normals are read by every task; a triangle naming no vertex gets none here and fails its
        // tasks' check.
        normals.resize(triangles.size(), glm::vec3(std::nanf("")));
        for (std::size_t j = 0; j < triangles.size(); ++j) {
            const glm::uvec3& t = triangles[j];
            if (t.x < centred.size() && t.y < centred.size() && t.z < centred.size()) {
                normals[j] = glm::normalize(glm::cross(centred[t.y] - centred[t.x], centred[t.z] - centred[t.x]));
            }
        }
        for (std::size_t k = 0; k < DISTANCE_BINS; ++k) {
            for (std::size_t c = 0; c < chunks; ++c) {
                const std::size_t begin = directions * c / chunks, end = directions * (c + 1) / chunks;
                post([&, k, begin, end] {
                    // Every task checks the indices it follows before reading through them, so that
                    // bad input fails the way any task failure does.
                    validate(triangles, centred, edges);
                    for (std::size_t i = begin; i < end && !stop.load(); ++i) {
                        calcFaceSidesForIcosphereVertex(inputs[k], i, built[k].m_front.data() + i * words,
                                                        built[k].m_back.data() + i * words);
                        doneWork.fetch_add(1);
                    }
                });
            }
        }
        pollUntilDone();
        if (!stopRequested) {
            tasks.clear();
            for (std::size_t k = 0; k < DISTANCE_BINS; ++k) {
                for (std::size_t c = 0; c < chunks; ++c) {
                    const std::size_t begin = cells * c / chunks, end = cells * (c + 1) / chunks;
                    post([&, k, begin, end] {
                        CellScratch scratch(vertices.size(), triangles.size());
                        FaceTypeChecker& b = built[k];
                        const FaceTypeBits bits{b.m_front.data(), b.m_back.data(), words, triangles.size()};
                        for (std::size_t cell = begin; cell < end && !stop.load(); ++cell) {
                            buildCell(inputs[k], bits, cell, scratch, k == 0 ? hidden->data() + cell * words : nullptr,
                                      b.m_facesToProcess[cell], b.m_verticesToProject[cell], b.m_edgesToCheck[cell]);
                            doneWork.fetch_add(2);
                        }
                    });
                }
            }
            pollUntilDone();
        }
        // The caller hears of the end too; a stop asked for then still counts.
        if (progress.setProgressAndCheckAbort(double(doneWork.load()) / totalWork)) stopRequested = true;
        if (stopRequested) throw CalculationIterrupt();
    } catch (...) {
        stop.store(true);
        waitAll();
        throw;
    }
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

}  // namespace edges::details::precalc
