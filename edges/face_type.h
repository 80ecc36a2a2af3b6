#pragma once

// Face types (front, back, undecided, hidden) precalculated per view cell and camera distance bin,
// with the faces, vertices and edges that a pose in the cell still has to examine.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <tuple>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "edges/centering.h"
#include "edges/icosphere.h"
#include "edges/mesh_geometry.h"

namespace utils {
class ProgressCallback;
}

namespace edges::detail::precalc {

class FaceVisibilityChecker;

// Bin bounds of the camera's distance from the box centre, in half box diagonals.
constexpr float RELATIVE_DISTANCES[5] = {1.0f, 1.75f, 2.75f, 5.75f, 10000.0f};
constexpr std::size_t DISTANCE_BINS = 4;

// The tables of one distance bin, one entry per view cell. A face's type in a cell follows from its
// sides along the cell's three corner directions, so only those sides are kept, as bit sets over the
// faces per direction, with the hidden bits per cell (the same in every bin, so shared by the bins of
// a composition): a few bits per face and direction instead of a byte per face and cell.
class FaceTypeChecker {
public:
    FaceTypeChecker() = default;
    // Cameras between minDistance and maxDistance from the centre of the box of the centred vertices.
    // Throws CalculationIterrupt when progress asks to stop, utils::BaseException for a triangle or
    // edge naming a vertex or face that does not exist.
    FaceTypeChecker(const std::vector<glm::uvec3>& triangles, const std::vector<glm::vec3>& centredVertices,
                    const std::vector<EdgeInfo>& edges, const FaceVisibilityChecker& visibility,
                    const Icosphere& sphere, float diameter, float minDistance, float maxDistance,
                    utils::ProgressCallback& progress);

    void swap(FaceTypeChecker& other) noexcept;

    std::size_t cellsCount() const { return m_corners.size(); }
    // Resizes out to the number of faces and writes the cell's type of each.
    void loadFaceTypes(std::size_t cell, std::vector<std::uint8_t>& out) const;
    const IndexSet& facesToProcess(std::size_t cell) const { return m_facesToProcess[cell]; }
    const IndexSet& verticesToProject(std::size_t cell) const { return m_verticesToProject[cell]; }
    const IndexSet& edgesToCheck(std::size_t cell) const { return m_edgesToCheck[cell]; }

private:
    // The composition fills the tables of its bins itself, in parallel over cells.
    friend class FaceTypeCheckerComposition;

    // Sizes every table for the sphere's cells and directions, the hidden bits left to the caller.
    void allocate(const Icosphere& sphere, std::size_t faceCount);

    std::size_t m_faceCount = 0;
    std::size_t m_words = 0;            // 64-bit words per bit set
    std::vector<glm::uvec3> m_corners;  // per cell, its corner directions
    // Per direction, m_words words each: the faces whose side is front (back) for all the bin's
    // cameras along it.
    std::vector<std::uint64_t> m_front;
    std::vector<std::uint64_t> m_back;
    // Per cell, m_words words each: the faces hidden from the cell.
    std::shared_ptr<const std::vector<std::uint64_t>> m_hidden;
    std::vector<IndexSet> m_facesToProcess;
    std::vector<IndexSet> m_verticesToProject;
    std::vector<IndexSet> m_edgesToCheck;
};

// Faces to process, vertices to project, edges to check.
using FaceTypeIndices = std::tuple<const IndexSet&, const IndexSet&, const IndexSet&>;

class FaceTypeCheckerComposition {
public:
    // A level-0 sphere and empty lists: every lookup answers every face undecided.
    FaceTypeCheckerComposition();

    // Builds the four distance bins on the default thread pool, each split into tasks over view
    // directions and then over view cells, polling progress every 40 ms. Throws CalculationIterrupt
    // when progress asks to stop, after every task has ended; a task's own failure is rethrown.
    FaceTypeCheckerComposition(const std::vector<glm::uvec3>& triangles, const std::vector<glm::vec3>& vertices,
                               const std::vector<EdgeInfo>& edges, const FaceVisibilityChecker& visibility,
                               std::size_t level, utils::ProgressCallback& progress);

    // Fills faceTypes with the camera's precalculated types and returns the lists its callers must
    // still examine; the references live as long as the composition. A camera nearer the centre than
    // half the diagonal gets FACE_TYPE_UNKNOWN for every byte already in faceTypes and every index.
    // Safe to call from several threads at once.
    FaceTypeIndices loadTypeMasksAndGetIndices(const glm::mat4& modelView, std::vector<std::uint8_t>& faceTypes) const;

    const Centering& centering() const { return m_centering; }
    float diameter() const { return m_diameter; }
    const Icosphere& sphere() const { return m_sphere; }
    const std::vector<FaceTypeChecker>& checkers() const { return m_checkers; }

    // Index of the distance bin of a relative distance r >= 1 (the last bin for r >= 10000 or NaN).
    static std::size_t binOf(float relativeDistance);

private:
    Centering m_centering;
    float m_diameter = 0.0f;
    Icosphere m_sphere;
    std::vector<FaceTypeChecker> m_checkers;
    IndexSet m_allFaces;
    IndexSet m_allVertices;
    IndexSet m_allEdges;
};

}  // namespace edges::detail::precalc
