/*
 * Exercises rg::Geo, a list of meshes whose points, faces, normals and face-corner ranges are also
 * reachable by flat indices running across all meshes. It also covers free functions on it:
 * scaling, matrix transforms, removing faces named in a FaceIdSet, and SurfacePoint barycentric
 * locations with text input and output. Fixtures come from lineMesh and threeMeshes, whose points
 * have distinct x values so flat indices can be checked by coordinate. Value semantics are pinned:
 * copies are independent, moved-from geometries are empty yet usable, and move assignment
 * exchanges contents.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <utility>
#include <vector>

#include "rigged_geo/geo.h"

namespace {

using rg::Geo;
using rg::Mesh;
using rg::MeshBuilder;

// n points (base + i, 0, 0) and the given faces.
Mesh lineMesh(int n, float base, const std::vector<std::vector<unsigned int>>& faces = {}) {
    MeshBuilder b;
    // x = base + i, so a point's x identifies it directly.
    for (int i = 0; i < n; ++i) b.addPoint(glm::vec3(base + float(i), 0.0f, 0.0f));
    for (const auto& f : faces) b.addFace(f);
    return b.mesh();
}

// Meshes of 3, 0 and 2 points: flat point indices 0..4 with no gap.
Geo threeMeshes() {
    Geo geo;
    geo.addMesh(lineMesh(3, 0.0f, {{0, 1, 2}}));
    // A zero-point mesh in the middle checks that it adds no gap to flat indices.
    geo.addMesh(Mesh());
    geo.addMesh(lineMesh(2, 10.0f, {{0, 1}, {1, 0}}));
    return geo;
}

TEST(Geo, EmptyGeometry) {
    const Geo geo;
    EXPECT_EQ(geo.meshesCount(), 0u);
    EXPECT_EQ(geo.pointsCount(), 0u);
    EXPECT_EQ(geo.facesCount(), 0u);
    EXPECT_TRUE(geo.empty());
    EXPECT_TRUE(geo.pBegin() == geo.pEnd());
    EXPECT_TRUE(geo.fBegin() == geo.fEnd());
    EXPECT_TRUE(geo.nBegin() == geo.nEnd());
    EXPECT_TRUE(geo.fvBegin() == geo.fvEnd());
    EXPECT_EQ(geo.mesh(0).pointsCount(), 0u);  // the sentinel
}

TEST(Geo, FlatIndicesRunAcrossMeshes) {
    const Geo geo = threeMeshes();
    EXPECT_EQ(geo.meshesCount(), 3u);
    EXPECT_EQ(geo.pointsCount(), 5u);
    EXPECT_EQ(geo.facesCount(), 3u);
    std::vector<float> xs;
    for (auto it = geo.pBegin(); it != geo.pEnd(); ++it) xs.push_back(it->x);
    EXPECT_EQ(xs, (std::vector<float>{0, 1, 2, 10, 11}));
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(geo.point(i).x, xs[i]) << i;
    // Flat point 3 is mesh 2's first point because mesh 1 contributes none.
    EXPECT_EQ(geo.point(3), geo.mesh(2).point(0));
    // Three points come before mesh 2, so its point 1 is flat 3 + 1 = 4; one face comes before it,
    // so its face 1 is flat 1 + 1 = 2.
    EXPECT_EQ(geo.flatPointIdx(2, 1), 4u);
    EXPECT_EQ(geo.flatFaceIdx(2, 1), 2u);

    std::vector<std::size_t> faceSizes;
    for (auto it = geo.fBegin(); it != geo.fEnd(); ++it) faceSizes.push_back(static_cast<std::size_t>(it->size()));
    EXPECT_EQ(faceSizes, (std::vector<std::size_t>{3, 2, 2}));
    const auto face2 = geo.face(2);
    EXPECT_EQ(std::vector<unsigned int>(face2.begin(), face2.end()), (std::vector<unsigned int>{1, 0}));
    // Corner ranges reach the points of the right mesh.
    EXPECT_EQ((*geo.faceVertices(2).begin()).point->x, 11.0f);
    std::size_t corners = 0;
    for (auto it = geo.fvBegin(); it != geo.fvEnd(); ++it)
        for (auto c : *it) corners += c.point != nullptr;
    // 3 + 2 + 2 corners, each resolving to a point.
    EXPECT_EQ(corners, 7u);
}

TEST(Geo, CumulativeTables) {
    Geo geo;
    geo.addMesh(lineMesh(4, 0.0f, {{0, 1, 2}, {1, 2, 3}}));
    geo.addMesh(lineMesh(6, 0.0f, {{0, 1, 2}, {0, 1, 2}, {0, 1, 2}, {0, 1, 2}, {0, 1, 2}}));
    // Entry m counts everything in meshes before m; entry 2 equals the totals of 10 points and 7
    // faces.
    const std::size_t points[] = {0, 4, 10}, faces[] = {0, 2, 7};
    for (std::size_t m = 0; m < 3; ++m) {
        EXPECT_EQ(geo.cumulativePointsCount(m), points[m]);
        EXPECT_EQ(geo.cumulativeFacesCount(m), faces[m]);
    }
    EXPECT_EQ(geo.flatPointIdx(1, 0), 4u);
    // Two faces precede mesh 1, so its face 4 is flat 6; locateFace inverts the mapping.
    EXPECT_EQ(geo.flatFaceIdx(1, 4), 6u);
    EXPECT_EQ(geo.locateFace(6), (std::pair<std::size_t, std::size_t>(1, 4)));
    EXPECT_EQ(geo.locateFace(1), (std::pair<std::size_t, std::size_t>(0, 1)));
}

TEST(Geo, PointsWithoutFacesAreEmptyAndNormalsSkipMeshesWithout) {
    Geo geo;
    geo.addMesh(lineMesh(3, 0.0f));
    // Points alone leave the geometry empty, since it has no faces.
    EXPECT_TRUE(geo.empty());
    geo.addMesh(MeshBuilder(lineMesh(2, 5.0f), MeshBuilder::COPY_POINTS)
                    .setNormalsAttribute(rg::POINT_BASED, {glm::vec3(1, 0, 0), glm::vec3(0, 1, 0)})
                    .mesh());
    // The normal range yields only meshes that carry normals; the first mesh has none.
    std::vector<glm::vec3> normals(geo.nBegin(), geo.nEnd());
    EXPECT_EQ(normals, (std::vector<glm::vec3>{glm::vec3(1, 0, 0), glm::vec3(0, 1, 0)}));
}

TEST(Geo, ValueSemantics) {
    Geo a = threeMeshes();
    Geo copy(a);
    copy.point(0).x = -1.0f;
    EXPECT_NE(copy, a);
    EXPECT_EQ(a.point(0).x, 0.0f);

    Geo moved(std::move(a));
    EXPECT_EQ(moved, threeMeshes());
    EXPECT_EQ(a.meshesCount(), 0u);
    EXPECT_EQ(a.pointsCount(), 0u);
    EXPECT_TRUE(a.pBegin() == a.pEnd());
    a.addMesh(lineMesh(1, 0.0f));  // still a valid geometry
    EXPECT_EQ(a.pointsCount(), 1u);

    Mesh source = lineMesh(2, 0.0f);
    Geo b;
    b.addMesh(std::move(source));
    // The test expects the source to keep its points after being passed as an rvalue.
    EXPECT_EQ(source.pointsCount(), 2u);
    // Move assignment exchanges contents: b takes a's one point and a takes b's two.
    b = std::move(a);
    EXPECT_EQ(b.pointsCount(), 1u);
    EXPECT_EQ(a.pointsCount(), 2u);
}

TEST(Geo, ScaleAndTransform) {
    Geo geo = threeMeshes();
    geo.applyScale(1.0f);
    EXPECT_EQ(geo, threeMeshes());
    geo.applyScale(2.0f);
    // Point 4 has x = 11, doubled to 22.
    EXPECT_EQ(geo.point(4).x, 22.0f);

    Geo withNan;
    withNan.addMesh(MeshBuilder().addPoint(glm::vec3(std::numeric_limits<float>::quiet_NaN())).mesh());
    rg::transformInPlace(withNan, glm::mat4(1.0f));
    EXPECT_TRUE(std::isnan(withNan.point(0).x));

    glm::mat4 almost(1.0f);
    // glm is column-major: [1][0] adds 1e-9·y to x, and [3][1] translates y by 1, so point 4
    // (11,0,0) gets y = 1.
    almost[1][0] = 1e-9f;
    almost[3][1] = 1.0f;
    const Geo moved = rg::transform(threeMeshes(), almost);
    EXPECT_EQ(moved.point(4).y, 1.0f);
    EXPECT_EQ(threeMeshes().point(4).y, 0.0f);
}

TEST(Geo, RemoveIgnorableFaces) {
    Geo geo;
    geo.addMesh(MeshBuilder(lineMesh(4, 0.0f, {{0, 1, 2}, {1, 2, 3}}), MeshBuilder::COPY_GEOMETRY)
                    .setUvsAttribute(rg::VERTEX_BASED, std::vector<glm::vec2>(6))
                    .setNormalsAttribute(rg::POINT_BASED, std::vector<glm::vec3>(4, glm::vec3(0, 0, 1)))
                    .mesh());
    geo.addMesh(lineMesh(3, 5.0f, {{2, 1, 0}}));
    // An empty ignore set leaves the geometry equal to the input.
    EXPECT_EQ(rg::removeIgnorableFaces(geo, rg::FaceIdSet()), geo);

    rg::FaceIdSet ignored;
    ignored.add(0);
    // Flat face 0 is mesh 0's first face. The result keeps mesh 0's four points and its face
    // {1,2,3}, keeps point-based normals, drops vertex-based UVs, and leaves mesh 1 unchanged.
    const Geo kept = rg::removeIgnorableFaces(geo, ignored);
    ASSERT_EQ(kept.meshesCount(), 2u);
    EXPECT_EQ(kept.mesh(0).pointsCount(), 4u);
    ASSERT_EQ(kept.mesh(0).facesCount(), 1u);
    EXPECT_EQ(kept.mesh(0).facePoint(0, 0), 1u);
    EXPECT_EQ(kept.mesh(0).normalsAttribute(), rg::POINT_BASED);
    EXPECT_EQ(kept.mesh(0).uvsAttribute(), rg::NOT_PRESENTED);
    EXPECT_EQ(kept.mesh(1), geo.mesh(1));
}

TEST(FaceIdSet, OperationsAndMax) {
    rg::FaceIdSet set;
    EXPECT_EQ(set.findMax(), 0u);
    set.add(rg::NO_FACE);
    // findMax ignores NO_FACE and returns 0 when nothing else is present.
    EXPECT_EQ(set.findMax(), 0u);
    set.add(7);
    set.add(3);
    set.add(7);
    EXPECT_EQ(set.size(), 3u);
    EXPECT_EQ(set.findMax(), 7u);
    // Duplicates collapse, iteration is ascending and NO_FACE comes last.
    EXPECT_EQ(std::vector<std::size_t>(set.begin(), set.end()), (std::vector<std::size_t>{3, 7, rg::NO_FACE}));
    set.remove(7);
    // Removing an absent id does nothing.
    set.remove(100);
    EXPECT_FALSE(set.contains(7));
    // Erasing by iterator removes the smallest element, 3.
    set.remove(set.begin());
    EXPECT_FALSE(set.contains(3));
    rg::FaceIdSet other;
    other.add(rg::NO_FACE);
    EXPECT_EQ(set, other);
    set.clear();
    EXPECT_EQ(set.size(), 0u);
}

TEST(SurfacePoint, TextRoundTrip) {
    rg::SurfacePoint sp;
    sp.barycentric = glm::vec3(0.25f, 0.25f, 0.5f);
    sp.pointIdx = {1, 2, 3};
    std::ostringstream out;
    out << sp;
    // Three barycentric weights, then three flat point indices, separated by single spaces.
    EXPECT_EQ(out.str(), "0.25 0.25 0.5 1 2 3");
    std::istringstream in(out.str());
    rg::SurfacePoint back;
    ASSERT_TRUE(in >> back);
    EXPECT_EQ(back, sp);

    // Any whitespace separates; large indices survive.
    std::istringstream spaced("1e-3\n0.5\t0.499 18446744073709551614 0 7");
    ASSERT_TRUE(spaced >> back);
    // An index this large is read in full.
    EXPECT_EQ(back.pointIdx[0], rg::NO_FACE - 1);
    EXPECT_FLOAT_EQ(back.barycentric[0], 1e-3f);

    // Too few fields, a non-number, empty input and a bad index must fail the stream and leave the
    // target unchanged.
    for (const char* bad : {"0.25 0.25 0.5 1 2", "0.25 x 0.5 1 2 3", "", "0.1 0.2 0.3 1 2 z"}) {
        std::istringstream malformed(bad);
        rg::SurfacePoint untouched = sp;
        EXPECT_FALSE(malformed >> untouched) << bad;
        EXPECT_EQ(untouched, sp) << bad;
    }
}

TEST(SurfacePoint, ValidityAndPositions) {
    const Geo geo = threeMeshes();
    rg::SurfacePoint sp;
    sp.barycentric = glm::vec3(0.5f, 0.25f, 0.25f);
    sp.pointIdx = {0, 3, 4};
    glm::vec3 p(-7.0f);
    ASSERT_TRUE(rg::getSurfacePoint(geo, sp, p));
    // Expected 0.5·0 + 0.25·10 + 0.25·11 = 5.25.
    EXPECT_FLOAT_EQ(p.x, 0.5f * 0.0f + 0.25f * 10.0f + 0.25f * 11.0f);

    rg::SurfacePoint invalid = sp;
    // An index equal to pointsCount is out of range.
    invalid.pointIdx[1] = geo.pointsCount();
    EXPECT_FALSE(rg::surfacePointValid(geo, invalid));
    glm::vec3 untouched(-7.0f);
    EXPECT_FALSE(rg::getSurfacePoint(geo, invalid, untouched));
    EXPECT_EQ(untouched, glm::vec3(-7.0f));
    // Invalid entries are dropped and the remaining order is kept.
    const auto points = rg::toObjectPoints(geo, {invalid, sp, invalid});
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(points[0], p);
    EXPECT_EQ(rg::getPoint(geo, 3), glm::vec3(10, 0, 0));

    // The weights sum to 2 and one is -0.0, yet the test expects inside; a tiny negative or NaN
    // weight is outside.
    EXPECT_TRUE(rg::barIsInsideTriangle(glm::vec3(0.0f, 2.0f, -0.0f)));
    EXPECT_FALSE(rg::barIsInsideTriangle(glm::vec3(0.5f, 0.6f, -1e-9f)));
    EXPECT_FALSE(rg::barIsInsideTriangle(glm::vec3(std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f)));
}

TEST(SurfacePoint, FromFaceAndPoint) {
    // A unit quad in z = 0 after a two-point mesh, so that point offsets show.
    Geo geo;
    geo.addMesh(lineMesh(2, 0.0f, {{0, 1}}));
    geo.addMesh(MeshBuilder()
                    .addPoint(glm::vec3(0, 0, 0))
                    .addPoint(glm::vec3(1, 0, 0))
                    .addPoint(glm::vec3(1, 1, 0))
                    .addPoint(glm::vec3(0, 1, 0))
                    .addFace(std::vector<unsigned int>{0, 1, 2, 3})
                    .mesh());
    rg::SurfacePoint sp;
    // Inside the second fan triangle (corners 0, 2, 3) only, and above the plane: projected onto it.
    ASSERT_TRUE(rg::getSurfacePoint(geo, 1, glm::vec3(0.2f, 0.7f, 3.0f), sp));
    // The quad's fan triangle (0,2,3) holds (0.2,0.7) since y > x; two points come before the
    // quad, so local 0, 2, 3 become flat 2, 4, 5.
    EXPECT_EQ(sp.pointIdx, (std::array<std::size_t, 3>{2, 4, 5}));
    glm::vec3 back;
    ASSERT_TRUE(rg::getSurfacePoint(geo, sp, back));
    EXPECT_NEAR(back.x, 0.2f, 1e-6f);
    EXPECT_NEAR(back.y, 0.7f, 1e-6f);
    EXPECT_NEAR(back.z, 0.0f, 1e-6f);

    EXPECT_FALSE(rg::getSurfacePoint(geo, 0, glm::vec3(0.5f, 0, 0), sp));  // two corners
    EXPECT_FALSE(rg::getSurfacePoint(geo, 1, glm::vec3(2.0f, 0, 0), sp));  // outside
    EXPECT_FALSE(rg::getSurfacePoint(geo, 2, glm::vec3(0.5f, 0, 0), sp));  // no such face
    EXPECT_FALSE(rg::getSurfacePoint(geo, 1, glm::vec3(std::nanf(""), 0, 0), sp));

    const rg::SurfacePoint fixed = onFaceSurfacePoint(geo, 1);
    // The fixed weights 0.3, 0.4, 0.3 go on the face's first three corners.
    EXPECT_EQ(fixed.pointIdx, (std::array<std::size_t, 3>{2, 3, 4}));
    EXPECT_EQ(fixed.barycentric, glm::vec3(0.3f, 0.4f, 0.3f));
    // Throws for a face with fewer than three corners and for a face index past the end.
    EXPECT_THROW(onFaceSurfacePoint(geo, 0), rg::GeometryError);
    EXPECT_THROW(onFaceSurfacePoint(geo, 2), rg::GeometryError);
}

TEST(SurfacePoint, DegenerateFanTrianglesAreNeverChosen) {
    // The first fan triangle is collinear; the second holds the point.
    Geo geo;
    geo.addMesh(MeshBuilder()
                    .addPoint(glm::vec3(0, 0, 0))
                    .addPoint(glm::vec3(1, 0, 0))
                    .addPoint(glm::vec3(2, 0, 0))
                    .addPoint(glm::vec3(0, 2, 0))
                    .addFace(std::vector<unsigned int>{0, 1, 2, 3})
                    .mesh());
    rg::SurfacePoint sp;
    ASSERT_TRUE(rg::getSurfacePoint(geo, 0, glm::vec3(0.5f, 0.5f, 0.0f), sp));
    // (0,1,2) is collinear, so the point lands in fan triangle (0,2,3).
    EXPECT_EQ(sp.pointIdx, (std::array<std::size_t, 3>{0, 2, 3}));
    EXPECT_TRUE(std::isfinite(sp.barycentric.x) && std::isfinite(sp.barycentric.y) && std::isfinite(sp.barycentric.z));
}

}  // namespace
