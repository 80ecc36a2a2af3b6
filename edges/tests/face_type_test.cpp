/*
 * Tests for FaceTypeCheckerComposition, built here the way the edge mesh builds it. piecesOf turns
 * a geometry into vertices, faces, triangles, edge infos and a visibility checker, and compose
 * feeds those pieces to the composition with a chosen progress callback. The tests check how radii
 * fall into distance bins and how a model-view matrix picks a sphere cell and bin, or every index
 * when the camera is near. They also check the per-cell side rules and lists, compare a hash of
 * every answer against recorded values, and cover interruption and failure through the progress
 * callback.
 */
#include "edges/face_type.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <gtest/gtest.h>
#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "edges/face_visibility.h"
#include "synth/simple_meshes.h"
#include "utils/progress.h"

namespace edges::detail::precalc {
namespace {

// The same level is passed to the visibility checker and to the composition.
constexpr std::size_t LEVEL = 2;

// The pieces the composition is built from, as the edge mesh makes them.
struct Pieces {
    std::vector<glm::vec3> vertices;
    Faces faces;
    std::vector<glm::uvec3> triangles;
    // Built from faces, so any later change to faces must also rebuild triangles and edges, as the
    // wedge test does.
    std::vector<EdgeInfo> edges;
    FaceVisibilityChecker visibility;
};

// Flattens the geometry, merges vertices closer than 1e-5 and drops the face ids. Any extraFaces
// go after the geometry's faces, so their indices follow them. Triangles, edges and visibility all
// come from that final face list, and visibility is built with a no-op progress so it never
// aborts.
Pieces piecesOf(const rg::Geo& geo, const std::vector<FaceIndices>& extraFaces = {}) {
    Pieces p;
    FacesWithIds faces;
    flattenGeo(geo, p.vertices, faces);
    joinVertices(1e-5f, p.vertices, faces);
    for (auto& f : faces) p.faces.push_back(f.first);
    for (const auto& f : extraFaces) p.faces.push_back(f);
    p.triangles = triangulateFaces(p.faces);
    p.edges = buildEdgeInfos(p.vertices, p.faces);
    utils::NoProgressCallback progress;
    p.visibility = FaceVisibilityChecker(p.faces, p.vertices, LEVEL, progress);
    return p;
}

// Only the composition gets the given progress, so a test callback can interrupt the composition
// alone.
FaceTypeCheckerComposition compose(const Pieces& p, utils::ProgressCallback& progress) {
    return FaceTypeCheckerComposition(p.triangles, p.vertices, p.edges, p.visibility, LEVEL, progress);
}

// Lets the first `calls` checks continue and aborts on every later one. With calls 1, the first
// check makes m_count 1, and 1 > 1 is false; the second makes it 2 and aborts. With calls 0, the
// first check aborts.
class StopAfter : public utils::ProgressCallback {
public:
    explicit StopAfter(int calls) : m_calls(calls) {}
    bool setProgressAndCheckAbort(double) override { return ++m_count > m_calls; }

private:
    int m_calls;
    int m_count = 0;
};

// Each bin's lower bound is inclusive: 1.7499 stays in bin 0 while 1.75 moves to bin 1. Radii far
// beyond the last bound, and NaN, land in the last bin, 3.
TEST(FaceTypeComposition, DistanceBins) {
    const float nan = std::nanf("");
    struct Case {
        float r;
        std::size_t bin;
    };
    for (const Case& c : {Case{1.0f, 0}, Case{1.7499f, 0}, Case{1.75f, 1}, Case{2.75f, 2}, Case{5.75f, 3},
                          Case{9999.0f, 3}, Case{10000.0f, 3}, Case{1e30f, 3}, Case{nan, 3}}) {
        EXPECT_EQ(FaceTypeCheckerComposition::binOf(c.r), c.bin) << c.r;
    }
}

TEST(FaceTypeComposition, LookupPicksTheCameraCellAndBinOrEverythingWhenNear) {
    const Pieces p = piecesOf(synth::geoOf({synth::boxMesh(glm::vec3(1, 2, 3), glm::vec3(1, 2, 0.5f))}));
    utils::NoProgressCallback progress;
    const FaceTypeCheckerComposition c = compose(p, progress);
    ASSERT_EQ(c.checkers().size(), DISTANCE_BINS);
    const glm::vec3 centre(1, 2, 3);
    const float half = c.diameter() * 0.5f;
    const glm::vec3 dir = glm::normalize(glm::vec3(0.2f, -0.4f, 1.0f));

    struct Case {
        float r;
        int bin;  // -1: near the centre
    };
    for (const Case& k :
         {Case{0.99f, -1}, Case{1.2f, 0}, Case{2.0f, 1}, Case{4.0f, 2}, Case{20.0f, 3}, Case{20000.0f, 3}}) {
        // The camera sits k.r half-diameters from the box centre along dir and looks at the
        // centre.
        const glm::mat4 mv = glm::lookAt(centre + dir * (k.r * half), centre, glm::vec3(0, 1, 0));
        // Filled with 0x55 so any entry the lookup leaves untouched would show up in the
        // comparison.
        std::vector<std::uint8_t> types(p.triangles.size(), 0x55);
        const auto [faces, vertices, edges] = c.loadTypeMasksAndGetIndices(mv, types);
        // In the near case every face must be undecided, and each list must cover all triangles,
        // vertices and edges.
        if (k.bin < 0) {
            EXPECT_EQ(types, std::vector<std::uint8_t>(p.triangles.size(), FACE_TYPE_UNKNOWN));
            EXPECT_EQ(faces.size(), p.triangles.size());
            EXPECT_EQ(vertices.size(), p.vertices.size());
            EXPECT_EQ(edges.size(), p.edges.size());
            continue;
        }
        // The cell is the one on the composition's sphere that dir points into, and the bin is the
        // case's.
        const std::size_t cell = findFace(c.sphere(), dir);
        const FaceTypeChecker& checker = c.checkers()[k.bin];
        std::vector<std::uint8_t> expected;
        checker.loadFaceTypes(cell, expected);
        EXPECT_EQ(types, expected) << k.r;
        // Comparing addresses shows that the lookup hands back the checker's own stored lists.
        EXPECT_EQ(&faces, &checker.facesToProcess(cell)) << k.r;
        EXPECT_EQ(&vertices, &checker.verticesToProject(cell)) << k.r;
        EXPECT_EQ(&edges, &checker.edgesToCheck(cell)) << k.r;
    }

    // A default composition answers every face undecided with empty lists.
    const FaceTypeCheckerComposition none;
    // Only the vector's contents are overwritten with unknown; its size of 3 is kept.
    std::vector<std::uint8_t> types(3, 0xF1);
    const auto [faces, vertices, edges] = none.loadTypeMasksAndGetIndices(glm::mat4(1.0f), types);
    EXPECT_EQ(types, std::vector<std::uint8_t>(3, FACE_TYPE_UNKNOWN));
    EXPECT_TRUE(faces.empty() && vertices.empty() && edges.empty());
}

TEST(FaceTypeComposition, TablesFollowTheSideRulesPerCell) {
    // An ellipsoid, a sharp 30 degree wedge beside it and a face without area.
    Pieces p;
    {
        rg::MeshBuilder wedge;
        for (const glm::vec3& v :
             {glm::vec3(3, 0, 0), glm::vec3(4, 0, 0), glm::vec3(3.5f, 1, 0), glm::vec3(3.5f, 0.866f, 0.5f)}) {
            wedge.addPoint(v);
        }
        wedge.addFace(std::vector<std::uint32_t>{0, 1, 2});
        wedge.addFace(std::vector<std::uint32_t>{1, 0, 3});
        const rg::Geo geo = synth::geoOf({synth::sphereMesh(glm::vec3(1.0f, 1.5f, 0.7f), 5, 8), wedge.mesh()});
        p = piecesOf(geo);
        // Added after piecesOf, so the visibility checker still comes from the faces without this
        // one, while triangles and edges are rebuilt to include it.
        p.faces.push_back({0, 1, 0});  // no area
        p.triangles = triangulateFaces(p.faces);
        p.edges = buildEdgeInfos(p.vertices, p.faces);
    }
    const std::size_t degenerate = p.faces.size() - 1;
    std::size_t sharpEdges = 0;
    for (const EdgeInfo& e : p.edges) sharpEdges += e.isSharp;
    ASSERT_GE(sharpEdges, 1u);

    utils::NoProgressCallback progress;
    const FaceTypeCheckerComposition c = compose(p, progress);
    const Icosphere& s = c.sphere();
    std::vector<glm::vec3> normals;
    for (const glm::uvec3& t : p.triangles) {
        normals.push_back(
            glm::normalize(glm::cross(p.vertices[t.y] - p.vertices[t.x], p.vertices[t.z] - p.vertices[t.x])));
    }
    for (std::size_t bin = 0; bin < DISTANCE_BINS; ++bin) {
        const FaceTypeChecker& checker = c.checkers()[bin];
        // The cosine of the bin's angle, atan of its relative distance; for a distance of 1 it is
        // cos 45° ≈ 0.707.
        const float threshold = std::cos(std::atan(RELATIVE_DISTANCES[bin]));
        ASSERT_EQ(checker.cellsCount(), s.faces().size());
        for (std::size_t cell = 0; cell < s.faces().size(); ++cell) {
            std::vector<std::uint8_t> types;
            checker.loadFaceTypes(cell, types);
            const auto& toProcess = checker.facesToProcess(cell);
            for (std::size_t f = 0; f < types.size(); ++f) {
                // The side is the type without the hidden bit. A face is listed for processing
                // exactly when its side is undecided, and the lists must be sorted for
                // binary_search.
                const std::uint8_t side = types[f] & ~FACE_TYPE_HIDDEN_BIT;
                const bool listed = std::binary_search(toProcess.begin(), toProcess.end(), std::uint32_t(f));
                EXPECT_EQ(listed, side == FACE_TYPE_UNKNOWN);
                if (f == degenerate) {
                    EXPECT_EQ(side, FACE_TYPE_UNKNOWN);
                    continue;
                }
                // A face is expected back only if its normal points away from all three cell
                // corners, and front only if it clears the threshold at all three, each with a
                // 1e-3 margin. Faces in between carry no expectation.
                bool allAway = true, allFacing = true;
                for (int k = 0; k < 3; ++k) {
                    const float q = glm::dot(normals[f], s.vertices()[s.faces()[cell][k]]);
                    allAway = allAway && q < -1e-3f;
                    allFacing = allFacing && q > threshold + 1e-3f;
                }
                if (allAway) {
                    // Back faces must also carry the hidden bit.
                    EXPECT_EQ(types[f], FACE_TYPE_BACK | FACE_TYPE_HIDDEN_BIT) << bin << " " << cell;
                }
                // Every face of these convex parts is in front of the bin's cameras when it faces them.
                if (allFacing) {
                    EXPECT_EQ(side, FACE_TYPE_FRONT) << bin << " " << cell;
                }
            }
            const auto& edges = checker.edgesToCheck(cell);
            for (std::size_t j = 0; j < p.edges.size(); ++j) {
                const EdgeInfo& e = p.edges[j];
                const std::uint8_t s0 = types[e.face0] & ~FACE_TYPE_HIDDEN_BIT;
                const std::uint8_t s1 = types[e.face1] & ~FACE_TYPE_HIDDEN_BIT;
                // An edge is checked when it is sharp, when face0 is undecided, or when its two
                // faces differ. A known face0 beside an undecided face1 falls under the last rule.
                const bool expected = e.isSharp || s0 == FACE_TYPE_UNKNOWN || s0 != s1;
                EXPECT_EQ(std::binary_search(edges.begin(), edges.end(), std::uint32_t(j)), expected);
            }
            const auto& vertices = checker.verticesToProject(cell);
            // greater_equal finds any pair that is not strictly increasing, so the vertices must
            // be ascending with no duplicates.
            EXPECT_TRUE(std::adjacent_find(vertices.begin(), vertices.end(), std::greater_equal<>()) == vertices.end());
            for (const std::uint32_t j : edges) {
                EXPECT_TRUE(std::binary_search(vertices.begin(), vertices.end(), p.edges[j].vertex0));
                EXPECT_TRUE(std::binary_search(vertices.begin(), vertices.end(), p.edges[j].vertex1));
            }
        }
    }
}

// FNV-1a over every answer of every bin and cell: the types of all faces and the three lists.
struct Answers {
    std::uint64_t hash = 1469598103934665603ull;
    std::size_t unknown = 0, back = 0, front = 0, hidden = 0;

    void add(const void* data, std::size_t bytes) {
        const auto* p = static_cast<const unsigned char*>(data);
        // The multiplication is on unsigned 64-bit values, so it wraps modulo 2^64.
        for (std::size_t i = 0; i < bytes; ++i) hash = (hash ^ p[i]) * 1099511628211ull;
    }
    template <typename T>
    void addList(const std::vector<T>& v) {
        // The length prefix keeps split points apart: lists [1,2] then [] hash differently from
        // [1] then [2].
        const std::uint64_t n = v.size();
        add(&n, sizeof n);
        add(v.data(), v.size() * sizeof(T));
    }
    // The bytes of the ascending list of 32-bit indices that the set holds.
    void addList(const IndexSet& set) {
        const std::uint64_t n = set.size();
        add(&n, sizeof n);
        // Yields the same bytes as addList of a std::vector<std::uint32_t> holding the same
        // ascending indices.
        for (const std::uint32_t i : set) add(&i, sizeof i);
    }
};

// Walks bins in order and cells in order within each bin, so the hash depends on that order. The
// counts tally every face type of every cell in every bin.
Answers answersOf(const FaceTypeCheckerComposition& c) {
    Answers a;
    std::vector<std::uint8_t> types;
    for (const FaceTypeChecker& checker : c.checkers()) {
        for (std::size_t cell = 0; cell < checker.cellsCount(); ++cell) {
            // loadFaceTypes must size and fill the vector itself, whatever it held before.
            types.assign(3, 0x55);  // whatever the caller's vector held before must not show
            checker.loadFaceTypes(cell, types);
            a.addList(types);
            a.addList(checker.facesToProcess(cell));
            a.addList(checker.verticesToProject(cell));
            a.addList(checker.edgesToCheck(cell));
            for (const std::uint8_t t : types) {
                // ~ promotes to int, so the mask is cast back to one byte.
                const std::uint8_t side = t & std::uint8_t(~FACE_TYPE_HIDDEN_BIT);
                a.unknown += side == FACE_TYPE_UNKNOWN;
                a.back += side == FACE_TYPE_BACK;
                a.front += side == FACE_TYPE_FRONT;
                a.hidden += (t & FACE_TYPE_HIDDEN_BIT) != 0;
            }
        }
    }
    return a;
}

// Every answer of the tables on models of the shapes users meet, against the answers recorded from
// the first, one-byte-per-face layout: any change of storage must keep all of them.
TEST(FaceTypeComposition, AnswersMatchTheRecordedOnesOnEveryShape) {
    rg::Mesh bumpy = synth::sphereMesh(glm::vec3(1.0f, 1.3f, 0.9f), 28, 56);
    for (std::size_t i = 0; i < bumpy.pointsCount(); ++i) {
        glm::vec3& v = bumpy.point(i);
        // Scales each point about the origin by a factor between 0.85 and 1.15, giving a surface
        // with concave regions.
        v *= 1.0f + 0.15f * std::sin(5.0f * v.x) * std::sin(4.0f * v.y);
    }
    struct Case {
        const char* name;
        rg::Geo geo;
        Answers expected;
    };
    std::vector<Case> cases;
    cases.push_back({"cube",
                     synth::geoOf({synth::boxMesh(glm::vec3(0.5f, -1, 2), glm::vec3(1))}),
                     {0x7ca2f2eacccf612full, 1500, 4020, 2160, 3648}});
    cases.push_back({"sphere",
                     synth::geoOf({synth::sphereMesh(glm::vec3(1), 9, 14)}),
                     {0xd68dda3589e86bfdull, 59472, 146100, 81148, 123568}});
    cases.push_back({"card",
                     synth::geoOf({synth::boxMesh(glm::vec3(0), glm::vec3(2, 1.4f, 0.002f))}),
                     {0xbab24375783996beull, 1404, 3972, 2304, 3632}});
    cases.push_back(
        {"open grid", synth::geoOf({synth::gridMesh(6, 3.0f)}), {0x15f09861f4e5f9c3ull, 10944, 17568, 17568, 20756}});
    cases.push_back({"tiny",
                     synth::geoOf({synth::sphereMesh(glm::vec3(2e-3f, 1e-3f, 1.5e-3f), 5, 8)}),
                     {0x35bd2a5164d3b04eull, 16248, 40704, 24968, 35136}});
    cases.push_back(
        {"large", synth::geoOf({std::move(bumpy)}), {0xe3dcd8c506b578acull, 758588, 1904502, 1207630, 1754688}});
    // Each case builds its own pieces and composition. The counts are compared before the hash so
    // that a mismatch shows which side changed.
    for (Case& k : cases) {
        const Pieces p = piecesOf(k.geo);
        utils::NoProgressCallback progress;
        const Answers a = answersOf(compose(p, progress));
        EXPECT_EQ(a.unknown, k.expected.unknown) << k.name;
        EXPECT_EQ(a.back, k.expected.back) << k.name;
        EXPECT_EQ(a.front, k.expected.front) << k.name;
        EXPECT_EQ(a.hidden, k.expected.hidden) << k.name;
        EXPECT_EQ(a.hash, k.expected.hash) << k.name;
    }
}

TEST(FaceTypeComposition, StopThrowsAfterAllTasksAndFailuresPropagate) {
    const Pieces p = piecesOf(synth::geoOf({synth::sphereMesh(glm::vec3(1), 12, 16)}));
    // With 0 the first progress check aborts, and with 1 the second does; both must surface as
    // CalculationIterrupt.
    for (int calls : {0, 1}) {
        StopAfter stop(calls);
        EXPECT_THROW(compose(p, stop), CalculationIterrupt) << calls;
    }
    // A bin task that fails for another reason must not leave tables that lookups would index.
    Pieces broken = p;
    // Appends one edge entry holding an index of 100000, far past this small sphere's elements,
    // with the rest of the pieces unchanged.
    broken.edges.push_back({0, 1, 0, 100000, false});
    utils::NoProgressCallback progress;
    try {
        compose(broken, progress);
        FAIL() << "no error";
    } catch (const CalculationIterrupt&) {
        FAIL() << "reported as a stop";
    } catch (const utils::BaseException& e) {
        // The failure must carry a message that includes "does not exist".
        EXPECT_NE(std::string(e.what()).find("does not exist"), std::string::npos);
    }
}

}  // namespace
}  // namespace edges::detail::precalc
