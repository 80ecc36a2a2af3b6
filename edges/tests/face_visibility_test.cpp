/*
 * Tests FaceVisibilityChecker and saveBmpImage. For each cell of its icosphere, the checker
 * records which polygons are seen from the directions in that cell. Synth meshes are flattened
 * into vertex and index lists and built into a checker with a progress callback. The per-cell
 * answers are then checked against a direction-only rule, occlusion between two boxes,
 * cancellation, malformed polygons and stray non-finite points. markInvisibleFaces is checked in
 * both its direction and model-view forms; it ORs the hidden bit into face types the caller
 * supplies.
 */
#include "edges/face_visibility.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>

#include <gtest/gtest.h>
#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "edges/mesh_geometry.h"
#include "synth/simple_meshes.h"
#include "utils/progress.h"

namespace edges::detail::precalc {
namespace {

// Only positions and index lists are kept; the ids that flattenGeo pairs with each face are
// dropped.
struct Polygons {
    std::vector<glm::vec3> vertices;
    std::vector<std::vector<std::uint32_t>> polygons;
};

// Polygon f here is face f in flattenGeo's order, and the face-index constants in the tests below
// rely on that order.
Polygons polygonsOf(const rg::Geo& geo) {
    Polygons p;
    FacesWithIds faces;
    flattenGeo(geo, p.vertices, faces);
    for (auto& f : faces) p.polygons.push_back(f.first);
    return p;
}

// Uses the first three indices only, so the polygon needs at least three and is treated as planar;
// the winding of those three sets the sign.
glm::vec3 polygonNormal(const Polygons& p, std::size_t f) {
    const auto& poly = p.polygons[f];
    const glm::vec3 &a = p.vertices[poly[0]], &b = p.vertices[poly[1]], &c = p.vertices[poly[2]];
    return glm::normalize(glm::cross(b - a, c - a));
}

// Progress callback that asks to abort on call number calls + 1, while count records every call,
// so a test can see how far a build got.
class StopAfterCalls : public utils::ProgressCallback {
public:
    explicit StopAfterCalls(int calls) : m_calls(calls) {}
    // With calls = 0 the very first call returns true; with calls = 2 the first two return false
    // and the third aborts.
    bool setProgressAndCheckAbort(double) override { return ++count > m_calls; }
    int count = 0;

private:
    int m_calls;
};

TEST(FaceVisibility, ConvexAndFlatShapesFollowThePositiveDotRuleOverCellCorners) {
    struct Case {
        const char* name;
        rg::Mesh mesh;
    };
    std::vector<Case> cases;
    cases.push_back({"ellipsoid", synth::sphereMesh(glm::vec3(2.0f, 1.0f, 0.5f), 6, 10)});
    cases.push_back({"thin slab", synth::boxMesh(glm::vec3(3, 0, 0), glm::vec3(1.0f, 1.0f, 0.001f))});
    cases.push_back({"flat grid", synth::gridMesh(3, 1.0f)});
    // These meshes occlude nothing, so a polygon should be seen from a cell exactly when its
    // normal points towards at least one of the cell's three corner directions.
    for (Case& c : cases) {
        const Polygons p = polygonsOf(synth::geoOf({std::move(c.mesh)}));
        utils::NoProgressCallback progress;
        const FaceVisibilityChecker checker(p.polygons, p.vertices, 1, progress);
        const Icosphere& s = checker.sphere();
        ASSERT_EQ(checker.cellsCount(), s.faces().size());
        ASSERT_EQ(checker.polygonCount(), p.polygons.size());
        std::size_t compared = 0;
        for (std::size_t cell = 0; cell < s.faces().size(); ++cell) {
            for (std::size_t f = 0; f < p.polygons.size(); ++f) {
                const glm::vec3 n = polygonNormal(p, f);
                // seen is an OR over the three corners and clear an AND; only pairs where every
                // corner is clear are compared.
                bool seen = false, clear = true;
                for (int k = 0; k < 3; ++k) {
                    const float d = glm::dot(n, s.vertices()[s.faces()[cell][k]]);
                    seen = seen || d > 0.0f;
                    // Faces nearly edge-on to a corner may or may not cover a pixel centre there.
                    clear = clear && std::fabs(d) > 0.05f;
                }
                if (!clear) continue;
                ++compared;
                EXPECT_EQ(checker.seen(cell, f), seen) << c.name << " cell " << cell << " face " << f;
            }
        }
        // More than half of all cell-polygon pairs must be clear, so skipping cannot hollow out
        // the check.
        EXPECT_GT(compared, s.faces().size() * p.polygons.size() / 2) << c.name;
    }
}

TEST(FaceVisibility, HiddenBehindAnotherBoxFromAllCornersOnly) {
    // A small box behind a big one along -z; the last six faces are the small box's.
    const Polygons p = polygonsOf(synth::geoOf(
        {synth::boxMesh(glm::vec3(0), glm::vec3(1.0f)), synth::boxMesh(glm::vec3(0, 0, -3), glm::vec3(0.25f))}));
    utils::NoProgressCallback progress;
    const FaceVisibilityChecker checker(p.polygons, p.vertices, 2, progress);
    const std::size_t smallFront = 6 + 1;  // the small box's +z face
    const std::size_t smallBack = 6 + 0;   // its -z face

    std::vector<std::uint8_t> fromFront(12, FACE_TYPE_FRONT);
    // Looking along -z from the +z side, the big box stands in front of the small box's +z face,
    // which gains the hidden bit and keeps its FRONT type.
    checker.markInvisibleFaces(glm::vec3(0, 0, -1), fromFront);
    EXPECT_EQ(fromFront[smallFront], FACE_TYPE_FRONT | FACE_TYPE_HIDDEN_BIT);
    EXPECT_EQ(fromFront[1], FACE_TYPE_FRONT);  // the big box's +z face is seen

    std::vector<std::uint8_t> fromBack(12, FACE_TYPE_BACK);
    // Looking along +z from the -z side, the small box's -z face is in view and stays plain, while
    // its +z face, turned away, is marked hidden.
    checker.markInvisibleFaces(glm::vec3(0, 0, 1), fromBack);
    EXPECT_EQ(fromBack[smallBack], FACE_TYPE_BACK);
    EXPECT_EQ(fromBack[smallFront], FACE_TYPE_BACK | FACE_TYPE_HIDDEN_BIT);

    // The model-view form looks the same cell up from the camera position.
    const glm::vec3 centre(0, 0, -1.125f);
    // Types start at 0, so the expected value shows that only the hidden bit is ORed in and other
    // bits are left as they were.
    std::vector<std::uint8_t> byPose(12, 0);
    checker.markInvisibleFaces(glm::lookAt(centre + glm::vec3(0, 0, 50), centre, glm::vec3(0, 1, 0)), byPose);
    EXPECT_EQ(byPose[smallFront], FACE_TYPE_HIDDEN_BIT);

    // Only as many types as passed are touched; inside the box nothing is.
    std::vector<std::uint8_t> shortList(3, 0);
    // Three types for twelve faces: only those entries may be written, and the vector is never
    // resized.
    checker.markInvisibleFaces(glm::vec3(0, 0, -1), shortList);
    EXPECT_EQ(shortList.size(), 3u);
    std::vector<std::uint8_t> inside(12, 0);
    checker.markInvisibleFaces(glm::lookAt(glm::vec3(0, 0, 0.5f), glm::vec3(0), glm::vec3(0, 1, 0)), inside);
    EXPECT_EQ(inside, std::vector<std::uint8_t>(12, 0));
    // A default-constructed checker leaves the types untouched as well.
    FaceVisibilityChecker empty;
    empty.markInvisibleFaces(glm::vec3(0, 0, -1), inside);
    EXPECT_EQ(inside, std::vector<std::uint8_t>(12, 0));
}

TEST(FaceVisibility, CancelAtOnceOrMidBuildLeavesNothingRunning) {
    const Polygons p = polygonsOf(synth::geoOf({synth::sphereMesh(glm::vec3(1), 24, 48)}));
    // Each build must throw CalculationIterrupt after exactly calls + 1 progress calls, so it
    // stops at the first abort request; the mesh must be large enough for at least three progress
    // calls.
    for (int calls : {0, 1, 2}) {
        StopAfterCalls stop(calls);
        EXPECT_THROW(FaceVisibilityChecker(p.polygons, p.vertices, 3, stop), CalculationIterrupt) << calls;
        EXPECT_EQ(stop.count, calls + 1);
    }
    // Builds after a cancel, and builds in a row, get renderers of their own and agree.
    const Polygons box = polygonsOf(synth::geoOf({synth::boxMesh(glm::vec3(0), glm::vec3(1, 2, 3))}));
    utils::NoProgressCallback progress;
    const FaceVisibilityChecker a(box.polygons, box.vertices, 1, progress);
    const FaceVisibilityChecker b(box.polygons, box.vertices, 1, progress);
    // Two builds from the same input must give identical masks.
    EXPECT_EQ(a.masks(), b.masks());
}

TEST(FaceVisibility, PolygonsNamingMissingVerticesAreLeftOut) {
    Polygons p = polygonsOf(synth::geoOf({synth::boxMesh(glm::vec3(0), glm::vec3(1))}));
    // One polygon names a vertex index far past the box's vertices and one names none; they become
    // polygons 6 and 7.
    p.polygons.push_back({0, 1, 1000});
    p.polygons.push_back({});
    utils::NoProgressCallback progress;
    const FaceVisibilityChecker checker(p.polygons, p.vertices, 0, progress);
    // Both bad polygons still count (6 + 2 = 8) and keep their indices, but no cell may see them.
    ASSERT_EQ(checker.polygonCount(), 8u);
    ASSERT_EQ(checker.cellsCount(), checker.sphere().faces().size());
    for (std::size_t cell = 0; cell < checker.cellsCount(); ++cell) {
        EXPECT_FALSE(checker.seen(cell, 6) || checker.seen(cell, 7)) << cell;
    }
}

TEST(FaceVisibility, StrayNonFinitePointsChangeNothing) {
    // A point no face names, with a coordinate that is not finite, must not stretch the box that each
    // direction's raster spans, nor the centring before it.
    const Polygons plain = polygonsOf(synth::geoOf({synth::sphereMesh(glm::vec3(2.0f, 1.0f, 0.5f), 6, 10)}));
    utils::NoProgressCallback progress;
    const FaceVisibilityChecker expected(plain.polygons, plain.vertices, 1, progress);
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    for (const glm::vec3& stray : {glm::vec3(nan, 0, 0), glm::vec3(0, inf, 0), glm::vec3(0, 0, -inf)}) {
        Polygons p = plain;
        p.vertices.push_back(stray);  // no face names it; last, so that no later point hides its effect
        const FaceVisibilityChecker checker(p.polygons, p.vertices, 1, progress);
        ASSERT_EQ(checker.cellsCount(), expected.cellsCount());
        std::size_t differing = 0, seen = 0;
        for (std::size_t cell = 0; cell < checker.cellsCount(); ++cell) {
            for (std::size_t f = 0; f < p.polygons.size(); ++f) {
                // Every pair must match the build without the stray point, and at least one must
                // be seen so the match is not trivially all false.
                differing += checker.seen(cell, f) != expected.seen(cell, f) ? 1 : 0;
                seen += checker.seen(cell, f) ? 1 : 0;
            }
        }
        EXPECT_EQ(differing, 0u) << stray.x << " " << stray.y << " " << stray.z;
        EXPECT_GT(seen, 0u);
    }
}

TEST(SaveBmpImage, HeaderSizesAndRowFill) {
    const std::string path = ::testing::TempDir() + "edges_bmp_test.bmp";
    // 2 rows of up to 4 pixels at 3 bytes each, every byte 7.
    const std::vector<char> pixels(2 * 4 * 3, 7);
    for (int columns : {3, 4}) {
        saveBmpImage(pixels.data(), 2, columns, path);
        std::ifstream in(path, std::ios::binary);
        const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // BMP rows are padded to a multiple of 4 bytes: 3 columns give 9 bytes padded to 12 and 4
        // give exactly 12, so both files are 54 header bytes + 2 x 12 = 78.
        ASSERT_EQ(bytes.size(), 78u) << columns;
        EXPECT_EQ(bytes[0], 'B');
        EXPECT_EQ(bytes[1], 'M');
        // Little-endian header fields: file size at offset 2, pixel data offset at 10, width at
        // 18, height at 22, bits per pixel at 28.
        EXPECT_EQ(bytes[2] | bytes[3] << 8, 78);
        EXPECT_EQ(bytes[10], 54);
        EXPECT_EQ(bytes[18], columns);
        EXPECT_EQ(bytes[22], 2);
        EXPECT_EQ(bytes[28], 24);
        // The byte just past the first row's pixels is padding (0) with 3 columns, but the start
        // of the second row (7) with 4.
        EXPECT_EQ(bytes[54 + columns * 3], columns == 3 ? 0 : 7);
    }
    std::remove(path.c_str());
    // Writing into a folder that does not exist must return without throwing or crashing; nothing
    // is checked afterwards.
    saveBmpImage(pixels.data(), 2, 3, "/nonexistent-folder/x.bmp");
}

}  // namespace
}  // namespace edges::detail::precalc
