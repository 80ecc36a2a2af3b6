/*
 * Tests the helpers that turn a geometry into welded, cleaned faces and then into triangles, face
 * planes, shared-edge records, projected points, face-side types and bit-word index sets. Each
 * test builds small vertex and face lists by hand or from synthetic meshes and checks the exact
 * output. Edge cases get their own checks: NaN vertices, corners out of range, faces without area,
 * edges shared by three faces, and 64-bit word boundaries. The joinVertices tests share the
 * tolerance T, and withIds and facesOnly convert between plain face lists and faces paired with
 * their input position as id.
 */
#include "edges/mesh_geometry.h"

#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>
#include <glm/gtc/matrix_transform.hpp>

#include "synth/simple_meshes.h"

namespace edges::detail {
namespace {

// Weld tolerance for the joinVertices tests; offsets are fractions or multiples of it, so T / 2
// welds and 2 * T does not.
constexpr float T = 1e-3f;

// Pairs each face with its index in the input, so a test can see which original face survives
// sorting and removal of repeats.
FacesWithIds withIds(const Faces& faces) {
    FacesWithIds out;
    for (std::size_t i = 0; i < faces.size(); ++i) out.emplace_back(faces[i], i);
    return out;
}

// Drops the ids again so the result compares directly with an expected Faces list.
Faces facesOnly(const FacesWithIds& faces) {
    Faces out;
    for (const auto& f : faces) out.push_back(f.first);
    return out;
}

TEST(JoinVertices, WeldsWithinToleranceOnlyAndKeepsTheFirstInKeyOrder) {
    const glm::vec3 far(5.0f, 0.0f, 0.0f);
    struct Case {
        float offset;
        std::size_t expected;
    };
    // With T / 2 the two near vertices weld and four become three; with 2 * T nothing welds and
    // all four stay.
    for (const Case& c : {Case{T / 2, 3}, Case{2 * T, 4}}) {
        // The second vertex lies before the first along PLANE_NORMAL, so it is the representative.
        const glm::vec3 a(1.0f, 1.0f, 1.0f);
        const glm::vec3 b = a - PLANE_NORMAL * c.offset;
        std::vector<glm::vec3> vertices = {a, b, far, far + glm::vec3(0, 3, 0)};
        FacesWithIds faces = withIds({{0, 2, 3}, {1, 3, 2}});
        joinVertices(T, vertices, faces);
        ASSERT_EQ(vertices.size(), c.expected) << c.offset;
        // After the weld, b is vertex 0 and the two far vertices are renumbered 1 and 2, so face
        // {0, 2, 3} becomes {0, 1, 2} and face {1, 3, 2} becomes {0, 2, 1}.
        if (c.expected == 3) {
            EXPECT_EQ(vertices[0], b);
            EXPECT_EQ(faces[0].first, (FaceIndices{0, 1, 2}));
            EXPECT_EQ(faces[1].first, (FaceIndices{0, 2, 1}));
        }
    }
}

TEST(JoinVertices, ClustersAreBallsAroundTheRepresentativeNotChains) {
    const glm::vec3 dir = glm::normalize(glm::vec3(1, 1, 1));
    // Guards the setup: the direction must point forward along PLANE_NORMAL so that the origin
    // comes first and becomes the representative.
    ASSERT_GT(glm::dot(dir, PLANE_NORMAL), 0.0f);
    // The middle vertex is 0.8 T from the origin and welds to it, but the third is 1.6 T away; a
    // chain would merge all three, while a ball keeps the third as vertex 1.
    std::vector<glm::vec3> vertices = {glm::vec3(0), dir * (0.8f * T), dir * (1.6f * T), glm::vec3(7, 0, 0)};
    FacesWithIds faces = withIds({{0, 2, 3}});
    joinVertices(T, vertices, faces);
    ASSERT_EQ(vertices.size(), 3u);
    EXPECT_EQ(vertices[1], dir * (1.6f * T));
}

TEST(JoinVertices, CleansRotatesSortsAndRemovesRepeatedFaces) {
    std::vector<glm::vec3> base;
    // Twelve points (i, i * i, 0) lie far apart, so nothing welds and only the face handling is
    // under test.
    for (int i = 0; i < 12; ++i) base.push_back(glm::vec3(float(i), float(i * i), 0.0f));
    struct Case {
        const char* name;
        Faces faces;
        Faces expected;
        std::vector<std::uint64_t> ids;
    };
    // Expected rules: each face is rotated to start at its smallest index; faces sort
    // lexicographically, with a prefix first; a repeat in the same cyclic order keeps the smaller
    // id; reversed winding is a different face; consecutive repeated corners, including across the
    // wrap from last to first, collapse; faces left with fewer than three corners vanish.
    const std::vector<Case> cases = {
        {"rotation", {{5, 3, 9}}, {{3, 9, 5}}, {0}},
        {"same cyclic order, smaller id wins", {{3, 9, 5}, {5, 3, 9}}, {{3, 9, 5}}, {0}},
        {"same cyclic order from another start", {{5, 3, 9}, {9, 5, 3}}, {{3, 9, 5}}, {0}},
        {"reversed winding stays", {{9, 3, 5}, {5, 3, 9}}, {{3, 5, 9}, {3, 9, 5}}, {0, 1}},
        {"repeated corners dropped", {{4, 4, 6, 7, 7, 4}}, {{4, 6, 7}}, {0}},
        {"prefix sorts first", {{1, 2, 3, 4}, {1, 2, 3}}, {{1, 2, 3}, {1, 2, 3, 4}}, {1, 0}},
        {"too few corners", {{1, 2}, {}, {3, 3, 3}}, {}, {}},
    };
    for (const Case& c : cases) {
        std::vector<glm::vec3> vertices = base;
        FacesWithIds faces = withIds(c.faces);
        joinVertices(T, vertices, faces);
        // Removing faces never removes vertices: all 12 stay.
        EXPECT_EQ(vertices.size(), base.size()) << c.name;
        EXPECT_EQ(facesOnly(faces), c.expected) << c.name;
        std::vector<std::uint64_t> ids;
        for (const auto& f : faces) ids.push_back(f.second);
        EXPECT_EQ(ids, c.ids) << c.name;
    }
}

TEST(JoinVertices, WeldedCornersShrinkOrRemoveFaces) {
    // near is about 0.43 T from (1, 0, 0), inside the tolerance, so vertices 1 and 2 weld.
    const glm::vec3 near = glm::vec3(1, 0, 0) + glm::vec3(T / 4);
    // Quad 0-1-2-3 with corners 1 and 2 welded becomes a triangle; triangle 1-2-4 goes.
    std::vector<glm::vec3> vertices = {glm::vec3(0), glm::vec3(1, 0, 0), near, glm::vec3(0, 1, 0), glm::vec3(0, 0, 1)};
    FacesWithIds faces = withIds({{0, 1, 2, 3}, {1, 2, 4}});
    joinVertices(T, vertices, faces);
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_EQ(faces[0].first.size(), 3u);
    // The shrunken quad keeps its original id 0.
    EXPECT_EQ(faces[0].second, 0u);
}

TEST(JoinVertices, NonFiniteVerticesAndMissingCornersNeverBreakIt) {
    const float nan = std::nanf("");
    std::vector<glm::vec3> vertices = {glm::vec3(nan), glm::vec3(nan), glm::vec3(1, 0, 0), glm::vec3(0, 1, 0),
                                       glm::vec3(0)};
    // The third face names vertex 99, past the five vertices; whichever two faces remain, every
    // corner left must index a real vertex.
    FacesWithIds faces = withIds({{0, 1, 2}, {2, 3, 4}, {2, 3, 99}});
    joinVertices(T, vertices, faces);
    EXPECT_EQ(vertices.size(), 5u);  // a NaN vertex welds with nothing
    ASSERT_EQ(faces.size(), 2u);
    for (const auto& f : faces) {
        for (auto i : f.first) EXPECT_LT(i, vertices.size());
    }
}

TEST(FlattenGeo, MakesIndicesAndIdsGeometryWide) {
    // A 1 x 1 grid gives 4 vertices and one quad, a 2 x 2 grid 9 vertices and four quads; the
    // second mesh's indices are offset by 4 and its ids continue from 1.
    rg::Geo geo = synth::geoOf({synth::gridMesh(1, 1.0f), synth::gridMesh(2, 1.0f)});
    std::vector<glm::vec3> vertices;
    FacesWithIds faces;
    flattenGeo(geo, vertices, faces);
    ASSERT_EQ(vertices.size(), 4u + 9u);
    ASSERT_EQ(faces.size(), 1u + 4u);
    // Corners run around the quad, 0, 1, 3, 2, not in row order.
    EXPECT_EQ(faces[0].first, (FaceIndices{0, 1, 3, 2}));
    EXPECT_EQ(faces[1].first, (FaceIndices{4, 5, 8, 7}));
    for (std::size_t i = 0; i < faces.size(); ++i) EXPECT_EQ(faces[i].second, i);
}

TEST(TriangulateFaces, PicksCornersZeroThirdAndMinusThird) {
    // For n corners the expected triangle takes corner positions 0, n / 3 and n - n / 3 in integer
    // division; for the seven-corner face that is positions 0, 2 and 5, that is vertices 7, 9 and
    // 12.
    const Faces faces = {{0, 1, 2}, {0, 1, 2, 3}, {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4, 5}, {7, 8, 9, 10, 11, 12, 13}};
    const std::vector<glm::uvec3> expected = {{0, 1, 2}, {0, 1, 3}, {0, 1, 4}, {0, 2, 4}, {7, 9, 12}};
    EXPECT_EQ(triangulateFaces(faces), expected);
}

TEST(BuildFacePlanes, UnitNormalAtFirstCornerAndNaNWithoutArea) {
    // Face 0 is counter-clockwise in the plane z = 1, so its normal is +z, and face 1 reverses it
    // to -z; face 2's three points all lie on y = 1, enclose no area and must give a NaN normal.
    const std::vector<glm::vec3> v = {glm::vec3(1, 1, 1), glm::vec3(3, 1, 1), glm::vec3(1, 4, 1), glm::vec3(5, 1, 1)};
    const auto planes = buildFacePlanes(v, {{0, 1, 2}, {0, 2, 1}, {0, 1, 3}});
    EXPECT_EQ(planes[0].point, v[0]);
    EXPECT_NEAR(glm::distance(planes[0].normal, glm::vec3(0, 0, 1)), 0.0f, 1e-6f);
    EXPECT_NEAR(glm::distance(planes[1].normal, glm::vec3(0, 0, -1)), 0.0f, 1e-6f);
    EXPECT_TRUE(std::isnan(planes[2].normal.x));
}

// Two triangles sharing edge (0, 1) along x; the second is folded by the given angle out of the
// first's plane (0 = flat, 180 = folded onto it).
std::vector<glm::vec3> hinge(float foldDegrees) {
    // Fold 0 puts the fourth point at (0.5, -1, 0), flat across the edge; fold 180 puts it at
    // (0.5, 1, 0), on top of vertex 2.
    const float a = glm::radians(foldDegrees);
    return {glm::vec3(0, 0, 0), glm::vec3(1, 0, 0), glm::vec3(0.5f, 1, 0), glm::vec3(0.5f, -std::cos(a), std::sin(a))};
}

TEST(BuildEdgeInfos, OnlyTwoFaceEdgesWithSharpCreases) {
    struct Case {
        float fold;
        bool sharp;
    };
    // A 30 degree wedge is a crease of 30 degrees: sharp. 45 degrees is the bound.
    for (const Case& c : {Case{0, false}, Case{90, false}, Case{130, false}, Case{150, true}, Case{180, true}}) {
        // The faces run the shared edge in opposite directions, as neighbours with consistent
        // winding do; at fold 150 the faces meet at 30 degrees and the crease is sharp, at 130
        // they meet at 50 degrees and it is not.
        const auto infos = buildEdgeInfos(hinge(c.fold), {{0, 1, 2}, {1, 0, 3}});
        ASSERT_EQ(infos.size(), 1u);
        EXPECT_EQ(infos[0], (EdgeInfo{0, 1, 0, 1, c.sharp})) << c.fold;
    }

    // A third face on the same edge makes it non-manifold: no info.
    std::vector<glm::vec3> v = hinge(60);
    // A fifth vertex gives a third face on edge (0, 1).
    v.push_back(glm::vec3(0.5f, 0, -1));
    EXPECT_TRUE(buildEdgeInfos(v, {{0, 1, 2}, {1, 0, 3}, {0, 1, 4}}).empty());

    // An open grid: only its inner edges, none sharp.
    rg::Geo grid = synth::geoOf({synth::gridMesh(3, 3.0f)});
    std::vector<glm::vec3> gv;
    FacesWithIds gf;
    flattenGeo(grid, gv, gf);
    const auto gridInfos = buildEdgeInfos(gv, facesOnly(gf));
    // A 3 x 3 grid has two inner lines each way of three segments, 12 edges with two faces; border
    // edges have one face and yield nothing.
    EXPECT_EQ(gridInfos.size(), 12u);
    for (const auto& e : gridInfos) EXPECT_FALSE(e.isSharp);

    // A cube: 12 edges at 90 degrees, none sharp.
    rg::Geo cube = synth::geoOf({synth::boxMesh(glm::vec3(0), glm::vec3(1))});
    // The count of 12 depends on flattenGeo replacing, not appending to, the lists left over from
    // the grid.
    flattenGeo(cube, gv, gf);
    const auto cubeInfos = buildEdgeInfos(gv, facesOnly(gf));
    EXPECT_EQ(cubeInfos.size(), 12u);
    // Each record lists its lower vertex and its lower face first.
    for (const auto& e : cubeInfos) {
        EXPECT_FALSE(e.isSharp);
        EXPECT_LT(e.vertex0, e.vertex1);
        EXPECT_LT(e.face0, e.face1);
    }
}

TEST(BuildEdgeInfos, DegenerateFaceMakesNoSharpEdge) {
    // Face 0 has all three corners on the x axis, so it has no area, and the crease test must come
    // out not sharp.
    const std::vector<glm::vec3> v = {glm::vec3(0), glm::vec3(1, 0, 0), glm::vec3(2, 0, 0), glm::vec3(0.5f, 1, 0)};
    const auto infos = buildEdgeInfos(v, {{0, 1, 2}, {1, 0, 3}});
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_FALSE(infos[0].isSharp);
}

TEST(Projection, BothFormsDivideByWAndTheIndexedFormTouchesOnlyItsVertices) {
    // The translation puts all three points at a positive w, so the divide by w is defined.
    const glm::mat4 m = glm::perspective(1.0f, 1.0f, 0.1f, 10.0f) * glm::translate(glm::mat4(1), glm::vec3(0, 0, -5));
    const std::vector<glm::vec3> v = {glm::vec3(0), glm::vec3(1, 2, 0), glm::vec3(-1, 0, 1)};
    std::vector<glm::vec2> all;
    doProjection(v, m, all);
    ASSERT_EQ(all.size(), 3u);
    for (std::size_t i = 0; i < v.size(); ++i) {
        const glm::vec4 q = m * glm::vec4(v[i], 1);
        EXPECT_NEAR(all[i].x, q.x / q.w, 1e-6f);
        EXPECT_NEAR(all[i].y, q.y / q.w, 1e-6f);
    }
    // The indexed form resizes the output to the vertex count, keeps the earlier entry, leaves the
    // new unlisted slot at zero and writes only the listed vertex 2.
    std::vector<glm::vec2> some = {glm::vec2(42)};
    doProjection(v, {2}, m, some);
    ASSERT_EQ(some.size(), 3u);
    EXPECT_EQ(some[0], glm::vec2(42));
    EXPECT_EQ(some[1], glm::vec2(0));
    EXPECT_EQ(some[2], all[2]);
}

TEST(FaceTypes, WindingAndPlaneRules) {
    const std::vector<glm::vec2> p = {glm::vec2(0, 0), glm::vec2(1, 0), glm::vec2(0, 1), glm::vec2(2, 0)};
    std::vector<std::uint8_t> types = {FACE_TYPE_HIDDEN_BIT};
    // In screen space face 0 is counter-clockwise and front, face 1 clockwise and back, and face 2
    // is collinear and counts as back; the list grows from one entry to three and the earlier
    // value is overwritten.
    detectTypesOfFaces({{0, 1, 2}, {0, 2, 1}, {0, 1, 3}}, p, types);
    EXPECT_EQ(types, (std::vector<std::uint8_t>{FACE_TYPE_FRONT, FACE_TYPE_BACK, FACE_TYPE_BACK}));

    // Every plane passes through (0, 0, 1) with normal +z, so a view point above it sees the front
    // and one below or in it sees the back.
    const std::vector<math::Plane> planes(4, math::Plane{glm::vec3(0, 0, 1), glm::vec3(0, 0, 1)});
    struct Case {
        std::uint8_t before;
        glm::vec3 view;
        std::uint8_t after;
    };
    const std::vector<Case> cases = {
        {FACE_TYPE_UNKNOWN, glm::vec3(0, 0, 2), FACE_TYPE_FRONT},
        {FACE_TYPE_UNKNOWN, glm::vec3(0, 0, 0), FACE_TYPE_BACK},
        {FACE_TYPE_UNKNOWN, glm::vec3(5, 5, 1), FACE_TYPE_BACK},  // in the plane
        {FACE_TYPE_HIDDEN_BIT, glm::vec3(0, 0, 2), 0xF3},
        {FACE_TYPE_HIDDEN_BIT, glm::vec3(0, 0, 0), 0xF2},
    };
    for (const Case& c : cases) {
        // Entry 0 is not in the index list, so it must come back unchanged, proving that only the
        // listed faces are touched.
        std::vector<std::uint8_t> t = {0x55, c.before};
        detectTypesOfUnknownFaces(planes, c.view, {1}, t);
        EXPECT_EQ(t[0], 0x55);
        EXPECT_EQ(int(t[1]), int(c.after));
    }
}

// The sets stand in for ascending index lists: they must list exactly the indices set, at word
// boundaries too, and answer like the lists they replace.
TEST(IndexSet, ListsItsIndicesInOrderAcrossWordBoundaries) {
    // The lists cross the word boundaries at 63 / 64 and 127 / 128; 20 words hold 1280 bits, so
    // index 1000 fits and the queries up to 1300 also probe past the last word.
    const std::vector<std::vector<std::uint32_t>> cases = {
        {}, {0}, {63}, {64}, {0, 1, 62, 63, 64, 65, 127, 128, 200}, {5, 70, 1000}};
    for (const std::vector<std::uint32_t>& list : cases) {
        std::vector<std::uint64_t> words(20, 0);
        for (const std::uint32_t i : list) words[i / 64] |= std::uint64_t(1) << (i % 64);
        const IndexSet set(words);
        EXPECT_EQ(set.toVector(), list);
        EXPECT_EQ(set.size(), list.size());
        EXPECT_EQ(set.empty(), list.empty());
        for (std::uint32_t i = 0; i < 1300; ++i) {
            EXPECT_EQ(set.contains(i), std::binary_search(list.begin(), list.end(), i)) << i;
        }
        // An index far beyond the words must report as absent.
        EXPECT_FALSE(set.contains(std::size_t(1) << 40));
    }
    // The sizes cover empty, a partial last word (63, 65, 130) and an exact word (64); index n
    // must never be in the set.
    for (const std::size_t n : {0, 1, 63, 64, 65, 130}) {
        const IndexSet all = IndexSet::all(n);
        std::vector<std::uint32_t> expected(n);
        for (std::size_t i = 0; i < n; ++i) expected[i] = std::uint32_t(i);
        EXPECT_EQ(all.toVector(), expected) << n;
        EXPECT_EQ(all.size(), n);
        EXPECT_FALSE(all.contains(n));
    }
    EXPECT_TRUE(IndexSet().toVector().empty());
}

}  // namespace
}  // namespace edges::detail
