#pragma once

// The flat, welded copy of a geometry that edge refinement works on, and the per-view classification
// of its faces. Face positions (indices into the face list after welding) index triangles, planes,
// edge infos and face-type bytes alike.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "math/geometry.h"

namespace rg {
class Geo;
}

namespace edges::detail {

// One byte per face and view. The high nibble is set once the side is decided; the hidden bit comes
// from the visibility precalculation and combines with any code.
constexpr std::uint8_t FACE_TYPE_UNKNOWN = 0x00;
constexpr std::uint8_t FACE_TYPE_BACK = 0xF0;
constexpr std::uint8_t FACE_TYPE_FRONT = 0xF1;
constexpr std::uint8_t FACE_TYPE_FRONT_BIT = 0x01;
constexpr std::uint8_t FACE_TYPE_HIDDEN_BIT = 0x02;
constexpr std::uint8_t FACE_TYPE_KNOWN_MASK = 0xF0;

// Vertices are sorted along this unit direction for welding; an oblique one keeps grid-aligned
// vertices from sharing keys.
inline const glm::vec3 PLANE_NORMAL(0.7868678f, 0.31686133f, 0.52956396f);

// Two faces meeting at a crease of this angle or less (radians) share a sharp edge.
constexpr float maxSharpAngle = 0.7853982f;

// An ascending set of indices, one bit per possible index. The per-view tables hold thousands of
// these lists over the faces, vertices and edges; at an eighth of a byte per possible index they stay
// small where a list of 32-bit indices would take gigabytes on a dense model. Iterates like a sorted
// list of std::uint32_t.
class IndexSet {
public:
    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::uint32_t;
        using difference_type = std::ptrdiff_t;
        using pointer = const std::uint32_t*;
        using reference = std::uint32_t;

        Iterator() = default;
        Iterator(const std::uint64_t* words, std::size_t count, std::size_t at)
            : m_words(words), m_count(count), m_at(at), m_rest(at < count ? words[at] : 0) {
            skipEmpty();
        }

        std::uint32_t operator*() const { return std::uint32_t(m_at * 64 + std::size_t(__builtin_ctzll(m_rest))); }
        Iterator& operator++() {
            m_rest &= m_rest - 1;
            skipEmpty();
            return *this;
        }
        Iterator operator++(int) {
            Iterator old = *this;
            ++*this;
            return old;
        }
        bool operator==(const Iterator& other) const { return m_at == other.m_at && m_rest == other.m_rest; }
        bool operator!=(const Iterator& other) const { return !(*this == other); }

    private:
        void skipEmpty() {
            while (m_rest == 0 && m_at < m_count) {
                ++m_at;
                m_rest = m_at < m_count ? m_words[m_at] : 0;
            }
        }

        const std::uint64_t* m_words = nullptr;
        std::size_t m_count = 0;
        std::size_t m_at = 0;
        std::uint64_t m_rest = 0;
    };

    IndexSet() = default;
    // Index 64 w + b is in the set when bit b of words[w] is set.
    explicit IndexSet(std::vector<std::uint64_t> words) : m_words(std::move(words)) {
        while (!m_words.empty() && m_words.back() == 0) m_words.pop_back();
        m_words.shrink_to_fit();
        for (const std::uint64_t w : m_words) m_size += std::size_t(__builtin_popcountll(w));
    }
    // 0 .. n - 1.
    static IndexSet all(std::size_t n) {
        std::vector<std::uint64_t> words(n / 64, ~std::uint64_t(0));
        if (n % 64 != 0) words.push_back((std::uint64_t(1) << (n % 64)) - 1);
        return IndexSet(std::move(words));
    }

    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    bool contains(std::size_t i) const { return i / 64 < m_words.size() && ((m_words[i / 64] >> (i % 64)) & 1u) != 0; }
    Iterator begin() const { return Iterator(m_words.data(), m_words.size(), 0); }
    Iterator end() const { return Iterator(m_words.data(), m_words.size(), m_words.size()); }
    std::vector<std::uint32_t> toVector() const { return std::vector<std::uint32_t>(begin(), end()); }
    // Bytes held, for memory accounting.
    std::size_t bytes() const { return m_words.capacity() * sizeof(std::uint64_t); }

private:
    std::vector<std::uint64_t> m_words;
    std::size_t m_size = 0;
};

using FaceIndices = std::vector<std::uint32_t>;
// Vertex indices in winding order and the geometry-wide face index.
using FaceWithId = std::pair<FaceIndices, std::uint64_t>;
using FacesWithIds = std::vector<FaceWithId>;
using Faces = std::vector<FaceIndices>;

// An edge used by exactly two faces.
struct EdgeInfo {
    std::uint32_t vertex0 = 0;  // the smaller vertex index
    std::uint32_t vertex1 = 0;  // the larger vertex index
    std::uint32_t face0 = 0;    // first face using the edge, in face order
    std::uint32_t face1 = 0;    // second face using the edge
    bool isSharp = false;       // the faces meet at a crease of maxSharpAngle or less

    bool operator==(const EdgeInfo& o) const {
        return vertex0 == o.vertex0 && vertex1 == o.vertex1 && face0 == o.face0 && face1 == o.face1 &&
               isSharp == o.isSharp;
    }
};

// Every point of every mesh in geometry-wide order, and every face with geometry-wide point indices
// and its geometry-wide face index. Both outputs are replaced.
void flattenGeo(const rg::Geo& geo, std::vector<glm::vec3>& vertices, FacesWithIds& faces);

// Welds vertices closer than tolerance (each to the first vertex, in order along PLANE_NORMAL, whose
// ball of radius tolerance holds it; nothing is averaged), then drops repeated corners and faces
// left with fewer than three, rotates every face to start at its smallest index, sorts the faces by
// their index lists and keeps only the smallest id of faces with equal lists. Corners naming no
// vertex leave their face out, so later steps never index past the vertex list.
void joinVertices(float tolerance, std::vector<glm::vec3>& vertices, FacesWithIds& faces);

// One representative triangle per face: corners 0, n / 3 and n - n / 3.
std::vector<glm::uvec3> triangulateFaces(const Faces& faces);

// One plane per triangle: its first corner and its unit normal (NaN for a triangle without area).
std::vector<math::Plane> buildFacePlanes(const std::vector<glm::vec3>& vertices,
                                         const std::vector<glm::uvec3>& triangles);

// The edges used by exactly two faces, in ascending (vertex0, vertex1) order, with their sharp flags.
std::vector<EdgeInfo> buildEdgeInfos(const std::vector<glm::vec3>& vertices, const Faces& faces);

// Sets isSharp on every edge from the normals of the two faces' representative triangles.
void detectSharpEdges(const std::vector<glm::vec3>& vertices, const Faces& faces, std::vector<EdgeInfo>& edges);

// Image positions (x / w, y / w) of M (p, 1), M mapping model space to image pixels. The output is
// resized to the vertex count, keeping existing entries; the first form overwrites every entry, the
// second only those of the listed vertices. Called per evaluated pose from several threads, each on
// its own output: nothing is allocated unless the output grows.
void doProjection(const std::vector<glm::vec3>& vertices, const glm::mat4& m, std::vector<glm::vec2>& projected);
void doProjection(const std::vector<glm::vec3>& vertices, const std::vector<std::uint32_t>& indices, const glm::mat4& m,
                  std::vector<glm::vec2>& projected);
void doProjection(const std::vector<glm::vec3>& vertices, const IndexSet& indices, const glm::mat4& m,
                  std::vector<glm::vec2>& projected);

// FACE_TYPE_FRONT for a triangle wound counter-clockwise in the image (y up), FACE_TYPE_BACK for
// clockwise or degenerate; types is resized to the triangle count and overwritten.
void detectTypesOfFaces(const std::vector<glm::uvec3>& triangles, const std::vector<glm::vec2>& projected,
                        std::vector<std::uint8_t>& types);

// Decides the listed faces from their planes and the model-space view point: ORs in
// FACE_TYPE_KNOWN_MASK, and FACE_TYPE_FRONT_BIT when the view point lies strictly in front of the
// plane. Bits already set stay. types and planes must cover every listed face.
void detectTypesOfUnknownFaces(const std::vector<math::Plane>& planes, const glm::vec3& viewPoint,
                               const std::vector<std::uint32_t>& faces, std::vector<std::uint8_t>& types);
void detectTypesOfUnknownFaces(const std::vector<math::Plane>& planes, const glm::vec3& viewPoint,
                               const IndexSet& faces, std::vector<std::uint8_t>& types);

}  // namespace edges::detail
