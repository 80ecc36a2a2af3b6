#pragma once

// Which faces a camera can see, precalculated per view cell from orthographic face-id renders along
// every view-sphere direction.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "edges/centering.h"
#include "edges/icosphere.h"
#include "utils/base_exception.h"

namespace utils {
class ProgressCallback;
}

namespace edges::detail::precalc {

// Thrown by every precalculation build whose progress callback asked to stop.
class CalculationIterrupt : public utils::BaseException {
public:
    CalculationIterrupt() : utils::BaseException("The calculation was interrupted") {}
};

// How often a build that waits on its worker threads asks its progress callback whether to stop.
constexpr std::chrono::milliseconds POLL_INTERVAL(40);

// Reports progress; throws CalculationIterrupt when the callback asks to stop.
void reportOrThrow(utils::ProgressCallback& progress, double fraction);

// Side of the square face-id rasters rendered per view direction.
constexpr int VISIBILITY_RASTER_SIZE = 800;

class FaceVisibilityChecker {
public:
    // A level-0 sphere, a default centering and no masks: marks nothing.
    FaceVisibilityChecker();

    // Renders the polygons (indices into vertices; a polygon naming a missing vertex is left out) from
    // every vertex direction of a sphere of the given level, on the default thread pool, blocking
    // until done. Throws CalculationIterrupt when progress asks to stop; no render task outlives the
    // throw.
    FaceVisibilityChecker(const std::vector<std::vector<std::uint32_t>>& polygons,
                          const std::vector<glm::vec3>& vertices, std::size_t level, utils::ProgressCallback& progress);

    // ORs FACE_TYPE_HIDDEN_BIT into the types of faces not seen from the camera's view cell. Nothing
    // changes without masks or with the camera inside the model's box. Only the first
    // faceTypes.size() faces are touched.
    void markInvisibleFaces(const glm::mat4& modelView, std::vector<std::uint8_t>& faceTypes) const;
    // The same for a direction of view (from the camera towards the model).
    void markInvisibleFaces(const glm::vec3& viewDirection, std::vector<std::uint8_t>& faceTypes) const;

    // Writes one bit per face for faceCount faces (words of 64), set where the face is hidden from
    // the cell holding the direction of view: the bits markInvisibleFaces would OR in.
    void hiddenBits(const glm::vec3& viewDirection, std::size_t faceCount, std::uint64_t* words) const;

    const Icosphere& sphere() const { return m_sphere; }
    const Centering& centering() const { return m_centering; }
    // View cells with a mask: every cell of the sphere, or none.
    std::size_t cellsCount() const { return m_built ? m_sphere.faces().size() : 0; }
    std::size_t polygonCount() const { return m_polygonCount; }
    // Whether the polygon is seen from at least one corner direction of the cell.
    bool seen(std::size_t cell, std::size_t polygon) const {
        return cell < cellsCount() && polygon < m_polygonCount &&
               ((m_masks[cell * m_words + polygon / 64] >> (polygon % 64)) & 1u) != 0;
    }
    // Per view cell, one bit per polygon (cells one after the other, polygonCount() bits rounded up
    // to 64 each): set when seen from at least one corner direction of the cell.
    const std::vector<std::uint64_t>& masks() const { return m_masks; }

private:
    void markCell(std::size_t cell, std::vector<std::uint8_t>& faceTypes) const;

    Icosphere m_sphere;
    Centering m_centering;
    std::size_t m_polygonCount = 0;
    std::size_t m_words = 0;
    bool m_built = false;
    std::vector<std::uint64_t> m_masks;
};

// Writes rows x columns 24-bit pixels (3 bytes each, rows in the order given) as a BMP file, for
// debugging. A path that cannot be written produces nothing.
void saveBmpImage(const char* pixels, int rows, int columns, const std::string& path);

}  // namespace edges::detail::precalc
