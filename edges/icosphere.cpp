/*
 * Builds a geodesic sphere by splitting each icosahedron face into four, level after level, and
 * keeps every level's faces in a tree so that findFace can map a direction to a finest-level cell.
 * Triangles are subdivided flat and the vertices are projected onto the unit sphere only
 * afterwards. Vertices are only appended, so coarser faces' indices stay valid for their normals.
 * findFace descends from the root to a leaf and returns the leaf's position in the sorted face
 * list.
 */
#include "edges/icosphere.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

#include <glm/geometric.hpp>

namespace edges::detail::precalc {

namespace {

using NodeMap = std::map<glm::uvec3, std::shared_ptr<IcoNode>, CmpVec3>;
using PointMap = std::map<glm::vec3, std::uint32_t, CmpVec3>;

constexpr float EPS = 1e-5f;

std::vector<glm::vec3> buildInitialVertices() {
    // Cyclic permutations of (0, ±1, ±phi) are the icosahedron's corners; their length, about
    // 1.902, is undone by the normalisation at the end of the constructor.
    const float phi = (1.0f + std::sqrt(5.0f)) / 2.0f;
    return {{-1, phi, 0},  {1, phi, 0},  {-1, -phi, 0}, {1, -phi, 0}, {0, -1, phi},  {0, 1, phi},
            {0, -1, -phi}, {0, 1, -phi}, {phi, 0, -1},  {phi, 0, 1},  {-phi, 0, -1}, {-phi, 0, 1}};
}

std::vector<glm::uvec3> buildInitialFaces() {
    // Wound so that cross(b - a, c - a) points outward: face {0, 11, 5} gives (-2, 2, 2), along
    // its centroid.
    return {{0, 11, 5},  {0, 5, 1},  {0, 1, 7},  {0, 7, 10}, {0, 10, 11}, {1, 5, 9}, {5, 11, 4},
            {11, 10, 2}, {10, 7, 6}, {7, 1, 8},  {3, 9, 4},  {3, 4, 2},   {3, 2, 6}, {3, 6, 8},
            {3, 8, 9},   {4, 9, 5},  {2, 4, 11}, {6, 2, 10}, {8, 6, 7},   {9, 8, 1}};
}

const std::shared_ptr<IcoNode>& createNodeIfNeededAndReturnIt(NodeMap& nodes, const glm::uvec3& face) {
    // operator[] inserts an empty pointer for a new face, so a face met again returns the node
    // made the first time.
    std::shared_ptr<IcoNode>& node = nodes[face];
    if (!node) {
        node = std::make_shared<IcoNode>();
        node->face = face;
    }
    return node;
}

std::uint32_t addVertexIfNeededAndCalcIdx(std::vector<glm::vec3>& vertices, PointMap& points, const glm::vec3& p) {
    // The tentative index is the next free slot; a midpoint already present, as a neighbour's
    // shared edge yields, keeps its first index and adds no vertex.
    const auto [it, inserted] = points.emplace(p, static_cast<std::uint32_t>(vertices.size()));
    if (inserted) vertices.push_back(p);
    return it->second;
}

void subdivide(std::vector<glm::vec3>& vertices, std::vector<glm::uvec3>& faces, NodeMap& nodes) {
    PointMap points;
    std::vector<glm::uvec3> next;
    next.reserve(faces.size() * 4);
    for (const glm::uvec3& f : faces) {
        const glm::vec3 a = vertices[f.x], b = vertices[f.y], c = vertices[f.z];
        const std::uint32_t ab = addVertexIfNeededAndCalcIdx(vertices, points, (a + b) * 0.5f);
        const std::uint32_t bc = addVertexIfNeededAndCalcIdx(vertices, points, (b + c) * 0.5f);
        const std::uint32_t ac = addVertexIfNeededAndCalcIdx(vertices, points, (a + c) * 0.5f);
        // The children keep the parent's winding, so their normals face the same side; level 1
        // turns 20 faces into 80 and 12 vertices into 42.
        const std::array<glm::uvec3, 4> children = {{{f.x, ab, ac}, {ab, f.y, bc}, {bc, f.z, ac}, {ab, bc, ac}}};
        const std::shared_ptr<IcoNode> parent = nodes[f];
        for (const glm::uvec3& child : children) {
            next.push_back(child);
            parent->children.push_back(createNodeIfNeededAndReturnIt(nodes, child));
        }
    }
    faces.swap(next);
}

bool cornerTest(const std::vector<glm::vec3>& vertices, const IcoNode& node, const glm::vec3& d) {
    for (int k = 0; k < 3; ++k) {
        const glm::vec3& v = vertices[node.face[k]];
        if (std::fabs(v.x - d.x) < EPS && std::fabs(v.y - d.y) < EPS && std::fabs(v.z - d.z) < EPS) return true;
    }
    return false;
}

bool rayTest(const std::vector<glm::vec3>& vertices, const IcoNode& node, const glm::vec3& d) {
    const glm::vec3& n = node.normal;
    const float denominator = glm::dot(n, d);
    // Written negated so that a NaN product, from a zero direction, also rejects; faces turned
    // away from the direction never hold it.
    if (!(denominator >= EPS)) return false;
    const glm::vec3 &a = vertices[node.face.x], &b = vertices[node.face.y], &c = vertices[node.face.z];
    const float h = glm::dot(n, a);
    const double t = static_cast<double>(h) / static_cast<double>(denominator);
    // The hit point has length t, and inside a triangle with corners on the unit sphere that
    // length lies between the plane's distance h and 1, so anything else is rejected before the
    // edge tests.
    if (!(t >= h - EPS && t <= 1.0 + EPS)) return false;
    const glm::vec3 p = d * static_cast<float>(t);
    return glm::dot(n, glm::cross(b - a, p - a)) >= -EPS && glm::dot(n, glm::cross(c - b, p - b)) >= -EPS &&
           glm::dot(n, glm::cross(a - c, p - c)) >= -EPS;
}

}  // namespace

Icosphere::Icosphere(std::size_t level) : m_vertices(buildInitialVertices()), m_faces(buildInitialFaces()) {
    m_root = std::make_shared<IcoNode>();
    NodeMap nodes;
    for (const glm::uvec3& f : m_faces) m_root->children.push_back(createNodeIfNeededAndReturnIt(nodes, f));
    for (std::size_t l = 0; l < level; ++l) subdivide(m_vertices, m_faces, nodes);
    for (glm::vec3& v : m_vertices) v = glm::normalize(v);
    // Sorting fixes the cell numbering that findFace reports through lower_bound.
    std::sort(m_faces.begin(), m_faces.end(), CmpVec3());
    for (auto& [face, node] : nodes) {
        const glm::vec3 &a = m_vertices[face.x], &b = m_vertices[face.y], &c = m_vertices[face.z];
        node->normal = glm::normalize(glm::cross(b - a, c - a));
    }
}

void Icosphere::swap(Icosphere& other) noexcept {
    m_vertices.swap(other.m_vertices);
    m_faces.swap(other.m_faces);
    m_root.swap(other.m_root);
}

std::size_t findFace(const Icosphere& sphere, const glm::vec3& direction) {
    const glm::vec3 d = direction / glm::length(direction);
    const std::vector<glm::vec3>& vertices = sphere.vertices();
    const IcoNode* node = sphere.root().get();
    while (!node->children.empty()) {
        const IcoNode* taken = nullptr;
        for (const auto& child : node->children) {
            // The corner test catches a direction at a shared vertex, where rounding could make
            // the ray test miss every face meeting there.
            if (cornerTest(vertices, *child, d) || rayTest(vertices, *child, d)) {
                taken = child.get();
                break;
            }
        }
        if (!taken) {
            // Rounding left the direction in no child (or it is not a direction at all): the nearest
            // child by normal keeps the result a valid cell instead of an index past the tables.
            taken = node->children.front().get();
            float best = glm::dot(taken->normal, d);
            for (const auto& child : node->children) {
                const float score = glm::dot(child->normal, d);
                if (score > best) {
                    best = score;
                    taken = child.get();
                }
            }
        }
        node = taken;
    }
    const auto& faces = sphere.faces();
    const auto it = std::lower_bound(faces.begin(), faces.end(), node->face, CmpVec3());
    return static_cast<std::size_t>(it - faces.begin());
}

}  // namespace edges::detail::precalc
