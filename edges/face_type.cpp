#include "edges/face_type.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <future>
#include <numeric>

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

std::uint8_t sideToType(std::uint8_t side) {
    return side == SIDE_FRONT ? FACE_TYPE_FRONT : side == SIDE_BACK ? FACE_TYPE_BACK : FACE_TYPE_UNKNOWN;
}

std::uint8_t typeToSide(std::uint8_t type) {
    const std::uint8_t t = type & std::uint8_t(~FACE_TYPE_HIDDEN_BIT);
    return t == FACE_TYPE_FRONT ? SIDE_FRONT : t == FACE_TYPE_BACK ? SIDE_BACK : SIDE_UNDECIDED;
}

// Per sphere vertex, the side of every face for all cameras of the bin along that direction: back
// when the face turns away from the direction or both bin cameras are behind its plane, front when
// it faces the direction within the bin's cone or both cameras are in front, else undecided.
std::vector<std::vector<std::uint8_t>> calcFaceSidesForEachIcosphereVertex(const std::vector<glm::vec3>& sphereVertices,
                                                                           const std::vector<glm::vec3>& vertices,
                                                                           const std::vector<glm::uvec3>& triangles,
                                                                           float minDistance, float maxDistance,
                                                                           float diameter,
                                                                           utils::ProgressCallback& progress) {
    const float c = std::cos(std::atan(minDistance / (diameter * 0.5f)));
    // Normals do not depend on the view: a triangle without area has a NaN normal, and every test on
    // it fails, leaving it undecided.
    std::vector<glm::vec3> normals(triangles.size());
    for (std::size_t j = 0; j < triangles.size(); ++j) {
        const glm::vec3 &a = vertices[triangles[j].x], &b = vertices[triangles[j].y], &cc = vertices[triangles[j].z];
        normals[j] = glm::normalize(glm::cross(b - a, cc - a));
    }
    std::vector<std::vector<std::uint8_t>> sides(sphereVertices.size());
    for (std::size_t i = 0; i < sphereVertices.size(); ++i) {
        reportOrThrow(progress, double(i) / double(sphereVertices.size()));
        const glm::vec3& u = sphereVertices[i];
        const glm::vec3 nearCamera = u * minDistance, farCamera = u * maxDistance;
        std::vector<std::uint8_t>& out = sides[i];
        out.resize(triangles.size());
        for (std::size_t j = 0; j < triangles.size(); ++j) {
            const glm::vec3& n = normals[j];
            const glm::vec3& a = vertices[triangles[j].x];
            const float sNear = glm::dot(n, nearCamera - a);
            const float sFar = glm::dot(n, farCamera - a);
            const float q = glm::dot(n, u);
            std::uint8_t side = SIDE_UNDECIDED;
            if (q < 0.0f || (sNear < 0.0f && sFar < 0.0f)) {
                side = SIDE_BACK;
            } else if (q > c || (sNear > 0.0f && sFar > 0.0f)) {
                side = SIDE_FRONT;
            }
            out[j] = side;
        }
    }
    reportOrThrow(progress, 1.0);
    return sides;
}

}  // namespace

FaceTypeChecker::FaceTypeChecker(const std::vector<glm::uvec3>& triangles,
                                 const std::vector<glm::vec3>& centredVertices, const std::vector<EdgeInfo>& edges,
                                 const FaceVisibilityChecker& visibility, const Icosphere& sphere, float diameter,
                                 float minDistance, float maxDistance, utils::ProgressCallback& progress) {
    const std::vector<glm::uvec3>& cells = sphere.faces();
    const std::size_t cellCount = cells.size();
    const std::size_t faceCount = triangles.size();

    // Phase 1: per sphere vertex.
    std::vector<std::vector<std::uint8_t>> vertexSides;
    {
        utils::ProgressIntervalWrapper phase(progress, 0.0, 0.25);
        vertexSides = calcFaceSidesForEachIcosphereVertex(sphere.vertices(), centredVertices, triangles, minDistance,
                                                          maxDistance, diameter, phase);
    }

    // Phase 2: a face is decided in a cell when all three corners agree. The cell's side is kept as
    // its face type (the hidden bit comes last), which is all later phases need of it.
    std::vector<std::vector<std::uint8_t>> typeMasks(cellCount);
    std::vector<std::vector<std::uint32_t>> facesToProcess(cellCount);
    {
        utils::ProgressIntervalWrapper phase(progress, 0.25, 0.5);
        for (std::size_t cell = 0; cell < cellCount; ++cell) {
            reportOrThrow(phase, double(cell) / double(cellCount));
            const std::vector<std::uint8_t>& sa = vertexSides[cells[cell].x];
            const std::vector<std::uint8_t>& sb = vertexSides[cells[cell].y];
            const std::vector<std::uint8_t>& sc = vertexSides[cells[cell].z];
            std::vector<std::uint8_t>& types = typeMasks[cell];
            types.resize(faceCount);
            for (std::size_t j = 0; j < faceCount; ++j) {
                const std::uint8_t side = (sa[j] == sb[j] && sb[j] == sc[j]) ? sa[j] : SIDE_UNDECIDED;
                types[j] = sideToType(side);
                if (side == SIDE_UNDECIDED) facesToProcess[cell].push_back(static_cast<std::uint32_t>(j));
            }
        }
        reportOrThrow(phase, 1.0);
    }
    vertexSides.clear();
    vertexSides.shrink_to_fit();

    // Phase 3: an edge can be a contour unless it is smooth and both faces are decided alike.
    std::vector<std::vector<std::uint32_t>> verticesToProject(cellCount);
    std::vector<std::vector<std::uint32_t>> edgesToCheck(cellCount);
    {
        utils::ProgressIntervalWrapper phase(progress, 0.5, 0.75);
        for (std::size_t cell = 0; cell < cellCount; ++cell) {
            reportOrThrow(phase, 0.5 * double(cell) / double(cellCount));
            const std::vector<std::uint8_t>& types = typeMasks[cell];
            for (std::size_t j = 0; j < edges.size(); ++j) {
                const EdgeInfo& e = edges[j];
                const std::uint8_t sideF = typeToSide(types[e.face0]);
                const std::uint8_t sideG = typeToSide(types[e.face1]);
                if (e.isSharp || sideF == SIDE_UNDECIDED || sideF != sideG) {
                    verticesToProject[cell].push_back(e.vertex0);
                    verticesToProject[cell].push_back(e.vertex1);
                    edgesToCheck[cell].push_back(static_cast<std::uint32_t>(j));
                }
            }
        }
        for (std::size_t cell = 0; cell < cellCount; ++cell) {
            reportOrThrow(phase, 0.5 + 0.5 * double(cell) / double(cellCount));
            std::vector<std::uint32_t>& v = verticesToProject[cell];
            std::sort(v.begin(), v.end());
            v.erase(std::unique(v.begin(), v.end()), v.end());
        }
        reportOrThrow(phase, 1.0);
    }

    // Phase 4: the hidden bit, from the visibility cell holding this cell's centroid direction.
    {
        utils::ProgressIntervalWrapper phase(progress, 0.75, 1.0);
        const std::vector<glm::vec3>& sv = sphere.vertices();
        for (std::size_t cell = 0; cell < cellCount; ++cell) {
            reportOrThrow(phase, double(cell) / double(cellCount));
            const glm::vec3 m = (sv[cells[cell].x] + sv[cells[cell].y] + sv[cells[cell].z]) / 3.0f;
            visibility.markInvisibleFaces(-m, typeMasks[cell]);
        }
        reportOrThrow(phase, 1.0);
    }

    m_typeMasks.swap(typeMasks);
    m_facesToProcess.swap(facesToProcess);
    m_verticesToProject.swap(verticesToProject);
    m_edgesToCheck.swap(edgesToCheck);
}

void FaceTypeChecker::swap(FaceTypeChecker& other) noexcept {
    m_typeMasks.swap(other.m_typeMasks);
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
    : m_centering(vertices.begin(), vertices.end()),
      m_diameter(m_centering.bboxDiameter()),
      m_sphere(level),
      m_checkers(DISTANCE_BINS) {
    m_allFaces.resize(triangles.size());
    std::iota(m_allFaces.begin(), m_allFaces.end(), 0u);
    m_allVertices.resize(vertices.size());
    std::iota(m_allVertices.begin(), m_allVertices.end(), 0u);
    m_allEdges.resize(edges.size());
    std::iota(m_allEdges.begin(), m_allEdges.end(), 0u);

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

    std::vector<glm::vec3> centred = vertices;
    math::transformPointsInPlace(centred, m_centering.centeringMat());

    utils::CrossThreadProgressCallback shared;
    std::vector<std::shared_future<void>> tasks;
    tasks.reserve(DISTANCE_BINS);
    // Every task reads the locals above, so nothing leaves this scope before all tasks have ended.
    const auto waitAll = [&tasks] {
        for (auto& t : tasks) t.wait();
    };
    try {
        for (std::size_t k = 0; k < DISTANCE_BINS; ++k) {
            const float minDistance = m_diameter * 0.5f * RELATIVE_DISTANCES[k];
            const float maxDistance = m_diameter * 0.5f * RELATIVE_DISTANCES[k + 1];
            tasks.push_back(cn::threading::runParallel<void>(
                [&, k, minDistance, maxDistance] {
                    FaceTypeChecker checker(triangles, centred, edges, visibility, m_sphere, m_diameter, minDistance,
                                            maxDistance, shared);
                    m_checkers[k].swap(checker);
                },
                cn::threading::defaultThreadPool()));
        }
        bool stopRequested = false;
        for (std::size_t k = 0; k < tasks.size();) {
            if (progress.setProgressAndCheckAbort(shared.currentProgress()) && !stopRequested) {
                stopRequested = true;
                shared.setAborted();
            }
            while (k < tasks.size() && tasks[k].wait_for(POLL_INTERVAL) == std::future_status::ready) ++k;
        }
        if (stopRequested) throw CalculationIterrupt();
    } catch (...) {
        shared.setAborted();
        waitAll();
        throw;
    }
    // A bin that failed would leave empty tables that lookups index: its error is the build's.
    for (auto& t : tasks) t.get();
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
