#pragma once

// The view sphere: a subdivided icosahedron whose vertices are the precalculated view directions and
// whose finest triangles are the view cells.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <glm/vec3.hpp>

namespace edges::detail::precalc {

// Exact lexicographic order on x, then y, then z.
struct CmpVec3 {
    bool operator()(const glm::vec3& a, const glm::vec3& b) const {
        if (a.x != b.x) return a.x < b.x;
        if (a.y != b.y) return a.y < b.y;
        return a.z < b.z;
    }
    bool operator()(const glm::uvec3& a, const glm::uvec3& b) const {
        if (a.x != b.x) return a.x < b.x;
        if (a.y != b.y) return a.y < b.y;
        return a.z < b.z;
    }
};

// A face of some level with its sub-faces of the next level. The root's face means nothing.
struct IcoNode {
    glm::uvec3 face{0u};
    glm::vec3 normal{0.0f};  // unit normal of the flat triangle through the three unit vertices
    std::vector<std::shared_ptr<IcoNode>> children;
};

// Level n has 10 * 4^n + 2 unit vertices and 20 * 4^n finest faces, sorted by CmpVec3; a face's
// position in that list is its view-cell index. Copies share the (immutable) face tree.
class Icosphere {
public:
    explicit Icosphere(std::size_t level = 0);

    const std::vector<glm::vec3>& vertices() const { return m_vertices; }
    const std::vector<glm::uvec3>& faces() const { return m_faces; }
    const std::shared_ptr<IcoNode>& root() const { return m_root; }

    void swap(Icosphere& other) noexcept;

private:
    std::vector<glm::vec3> m_vertices;
    std::vector<glm::uvec3> m_faces;
    std::shared_ptr<IcoNode> m_root;
};

// View cell of the finest face containing the direction (any positive length). On a direction that,
// through rounding, no sub-face accepts, the search goes on in the sub-face whose normal is nearest
// the direction, so the result is always a valid cell of a non-empty sphere; a zero or NaN direction
// gives some valid cell too.
std::size_t findFace(const Icosphere& sphere, const glm::vec3& direction);

}  // namespace edges::detail::precalc
