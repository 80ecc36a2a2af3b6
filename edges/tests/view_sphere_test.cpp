/*
 * Tests the icosphere that splits view directions into cells, and the Centering that moves a point
 * set's bounding box to the origin. The icosphere checks cover counts per level, unit vertices,
 * face order, the child tree, findFace on centroids and on random or degenerate directions, and
 * tree sharing between copies. The Centering checks cover the box and its diameter, inside tests,
 * the camera's distance to the centre and its view cell, and default, empty and non-finite input.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <set>

#include <gtest/gtest.h>
#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "edges/centering.h"
#include "edges/icosphere.h"

namespace edges::detail::precalc {
namespace {

// Counts the distinct nodes below node, excluding node itself; the seen set counts a node
// reachable along two paths only once.
std::size_t countNodes(const IcoNode& node, std::set<const IcoNode*>& seen) {
    std::size_t n = 0;
    for (const auto& c : node.children) {
        if (seen.insert(c.get()).second) n += 1 + countNodes(*c, seen);
    }
    return n;
}

glm::vec3 centroid(const Icosphere& s, std::size_t face) {
    const glm::uvec3 f = s.faces()[face];
    return (s.vertices()[f.x] + s.vertices()[f.y] + s.vertices()[f.z]) / 3.0f;
}

TEST(Icosphere, CountsUnitVerticesSortedFacesAndTree) {
    struct Case {
        std::size_t level, vertices, faces, nodes;
    };
    // Vertices are 10 * 4^level + 2 and faces 20 * 4^level. Nodes sum the faces of every level up
    // to this one: level 1 gives 20 + 80 = 100, and level 3 gives 20 + 80 + 320 + 1280 = 1700.
    for (const Case& c : {Case{0, 12, 20, 20}, Case{1, 42, 80, 100}, Case{3, 642, 1280, 1700}}) {
        const Icosphere s(c.level);
        EXPECT_EQ(s.vertices().size(), c.vertices);
        EXPECT_EQ(s.faces().size(), c.faces);
        for (const glm::vec3& v : s.vertices()) EXPECT_NEAR(glm::length(v), 1.0f, 1e-6f);
        EXPECT_TRUE(std::is_sorted(s.faces().begin(), s.faces().end(), CmpVec3()));
        std::set<const IcoNode*> seen;
        EXPECT_EQ(countNodes(*s.root(), seen), c.nodes);
        EXPECT_EQ(s.root()->children.size(), 20u);
    }
    const Icosphere s0(0);
    const float phi = (1.0f + std::sqrt(5.0f)) / 2.0f;
    // Level 0 vertices are the golden-ratio icosahedron corners normalised onto the unit sphere;
    // vertices 0 and 11 and the first and last faces pin the order.
    EXPECT_NEAR(glm::distance(s0.vertices()[0], glm::normalize(glm::vec3(-1, phi, 0))), 0.0f, 1e-6f);
    EXPECT_NEAR(glm::distance(s0.vertices()[11], glm::normalize(glm::vec3(-phi, 0, 1))), 0.0f, 1e-6f);
    EXPECT_EQ(s0.faces().front(), glm::uvec3(0, 1, 7));
    EXPECT_EQ(s0.faces().back(), glm::uvec3(11, 10, 2));
}

TEST(Icosphere, FindFaceOfCentroidsAndScaledDirections) {
    for (std::size_t level : {0u, 3u}) {
        const Icosphere s(level);
        for (std::size_t f = 0; f < s.faces().size(); ++f) {
            // findFace must go by direction alone, so scaling the centroid from 1e-3 to 1e4 times
            // keeps the same face.
            for (float scale : {1.0f, 1e-3f, 1e4f}) {
                ASSERT_EQ(findFace(s, centroid(s, f) * scale), f) << level << " " << scale;
            }
        }
        // A sphere vertex goes to a face that has it as a corner.
        for (std::uint32_t v = 0; v < s.vertices().size(); ++v) {
            const glm::uvec3 f = s.faces()[findFace(s, s.vertices()[v])];
            EXPECT_TRUE(f.x == v || f.y == v || f.z == v) << v;
        }
    }
}

TEST(Icosphere, FindFaceAlwaysGivesAValidNearbyCell) {
    const Icosphere s(3);
    std::mt19937 rng(7);
    std::normal_distribution<float> g;
    // The cells of level 3 span about 8 degrees: a direction lies well within 0.1 rad of its centroid.
    for (int i = 0; i < 20000; ++i) {
        const glm::vec3 d = glm::normalize(glm::vec3(g(rng), g(rng), g(rng)));
        const std::size_t f = findFace(s, d);
        ASSERT_LT(f, s.faces().size());
        // cos(0.1) is about 0.995, so this requires the found cell's centroid to lie within 0.1
        // radians of d.
        EXPECT_GT(glm::dot(glm::normalize(centroid(s, f)), d), std::cos(0.1f));
    }
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A zero vector and a NaN component have no direction, yet findFace must still return an index
    // in range.
    EXPECT_LT(findFace(s, glm::vec3(0)), s.faces().size());
    EXPECT_LT(findFace(s, glm::vec3(nan, 0, 1)), s.faces().size());
}

TEST(Icosphere, CopiesShareTheTreeAndOutliveTheOriginal) {
    auto original = std::make_unique<Icosphere>(2);
    const Icosphere copy(*original);
    // The copy refers to the same root node, so copying does not rebuild the tree.
    EXPECT_EQ(copy.root(), original->root());
    const glm::vec3 d = centroid(*original, 17);
    // The copy still finds face 17 after the original is destroyed, so it keeps the shared tree
    // alive on its own.
    original.reset();
    EXPECT_EQ(findFace(copy, d), 17u);
}

// A view matrix for an unrotated camera: it moves position to the origin.
glm::mat4 cameraAt(const glm::vec3& position) { return glm::translate(glm::mat4(1.0f), -position); }

TEST(Centering, BoxViewPointAndDistance) {
    const std::vector<glm::vec3> points = {glm::vec3(1, 2, 3), glm::vec3(3, 6, 4), glm::vec3(2, 2, 5)};
    // The box spans (1,2,3) to (3,6,5), with centre (2,4,4) and sizes 2, 4 and 2. It is centred to
    // (-1,-2,-1)..(1,2,1), and its diameter is the full diagonal, sqrt(4 + 16 + 4).
    const Centering c(points.begin(), points.end());
    EXPECT_EQ(c.boxMin(), glm::vec3(-1, -2, -1));
    EXPECT_EQ(c.boxMax(), glm::vec3(1, 2, 1));
    EXPECT_EQ(c.centeringMat()[3], glm::vec4(-2, -4, -4, 1));
    EXPECT_FLOAT_EQ(c.bboxDiameter(), std::sqrt(4.0f + 16.0f + 4.0f));

    struct Case {
        glm::vec3 camera;
        bool inside;
        float distance;
    };
    // (2,4,14) is 10 above the centre. (3,6,5) is offset (1,2,1), of length sqrt(6). (2,4,5) lies
    // on the top face z = 5, which counts as inside, while 5.001 is just outside.
    const std::vector<Case> cases = {
        {glm::vec3(2, 4, 14), false, 10.0f},
        {glm::vec3(2, 4, 4), true, 0.0f},
        {glm::vec3(3, 6, 5), true, std::sqrt(6.0f)},  // a corner of the box
        {glm::vec3(2, 4, 5), true, 1.0f},             // on a face
        {glm::vec3(2, 4, 5.001f), false, 1.001f},
    };
    for (const Case& k : cases) {
        // The rotation comes after the translation, so it turns the view without moving the
        // camera; the distance must not change.
        const glm::mat4 mv = glm::rotate(glm::mat4(1.0f), 0.3f, glm::vec3(0, 1, 0)) * cameraAt(k.camera);
        EXPECT_EQ(c.isInsideBbox(cameraAt(k.camera)), k.inside) << k.camera.z;
        EXPECT_NEAR(c.calcDistanceToCenter(mv), k.distance, 1e-4f);
    }
    // The view cell follows the camera's direction from the box centre, whatever it looks at.
    const Icosphere s(3);
    const glm::vec3 dir = glm::normalize(glm::vec3(0.3f, -0.5f, 0.8f));
    const glm::mat4 mv = glm::lookAt(glm::vec3(2, 4, 4) + dir * 20.0f, glm::vec3(0), glm::vec3(0, 1, 0));
    // The camera sits 20 along dir from the box centre, so its cell must be the one findFace gives
    // for dir itself.
    EXPECT_EQ(c.calcIcosphereFaceIdx(s, mv), findFace(s, dir));
}

TEST(Centering, DefaultAndEmptyRanges) {
    const Centering def;
    EXPECT_EQ(def.centeringMat(), glm::mat4(1.0f));
    EXPECT_EQ(def.bboxDiameter(), 0.0f);

    const std::vector<glm::vec3> none;
    // For an empty range the translation stays identity, boxMin is the largest float, the diameter
    // is infinite and no camera counts as inside.
    const Centering empty(none.begin(), none.end());
    EXPECT_EQ(empty.centeringMat(), glm::mat4(1.0f));
    EXPECT_EQ(empty.boxMin(), glm::vec3(std::numeric_limits<float>::max()));
    EXPECT_TRUE(std::isinf(empty.bboxDiameter()));
    EXPECT_FALSE(empty.isInsideBbox(cameraAt(glm::vec3(0))));

    // Non-finite points do not poison the box.
    const float inf = std::numeric_limits<float>::infinity();
    // Of the four points only (0,0,0) and (2,2,2) count, so the box is [0,2]^3, centred to a
    // maximum of (1,1,1).
    const std::vector<glm::vec3> bad = {glm::vec3(0), glm::vec3(2), glm::vec3(inf, 0, 0), glm::vec3(std::nanf(""))};
    const Centering partial(bad.begin(), bad.end());
    EXPECT_EQ(partial.boxMax(), glm::vec3(1));
}

}  // namespace
}  // namespace edges::detail::precalc
