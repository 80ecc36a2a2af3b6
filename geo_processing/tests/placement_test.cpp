/*
 * Checks camera placement, UV replacement and the bounding box against hand-checked numbers. The
 * centring tests use a pixel projection with an identity or rotated camera and compare projected
 * corners and matrix entries. The UV tests build a two-quad mesh in each UV kind and vary the
 * source's faces. The box test covers an empty geometry and two meshes far apart.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "geo_processing/placement.h"
#include "rigged_geo/geo.h"
#include "rigged_geo/mesh.h"
#include "support/camera.h"

namespace {

using Box = std::pair<glm::vec3, glm::vec3>;
using test_support::pixelProjection;
using test_support::toPixel;

TEST(CalcCenteringMat, FitsWideAndTallBoxesByTheDecidingDirection) {
    // With cx = cy and the image twice the principal point in each direction, the deciding
    // direction is the box's longer side in x or y.
    const glm::mat4 projection = pixelProjection(500.0f, 320.0f, 320.0f);  // 640 x 640 image
    struct Case {
        const char* name;
        Box box;
        bool widthDecides;
    };
    // Wide: corner (-2, -0.5) gives z1 = -500 * -2 / -320 = -3.125, farther than z2 = -0.78. Tall:
    // z2 = -4.69 beats z1 = -0.78. The offset box has the wide box's extents, so centring makes it
    // the same case.
    const Case cases[] = {
        {"wide", {{-2.0f, -0.5f, -1.0f}, {2.0f, 0.5f, 1.0f}}, true},
        {"tall", {{-0.5f, -3.0f, -1.0f}, {0.5f, 3.0f, 1.0f}}, false},
        {"offset wide", {{3.0f, 5.0f, 2.0f}, {7.0f, 6.0f, 4.0f}}, true},
    };
    for (const Case& c : cases) {
        const glm::mat4 m = geo_processing::scene::calcCenteringMat(c.box, projection, glm::mat4(1.0f));
        // The near face's corners land on the image border of the deciding direction and inside the
        // image in the other one.
        const glm::vec3 nearLowerLeft(c.box.first.x, c.box.first.y, c.box.second.z);
        const glm::vec3 nearUpperRight(c.box.second.x, c.box.second.y, c.box.second.z);
        // With an identity viewInverse the placed point is already in camera space.
        const glm::vec2 ll = toPixel(projection, glm::vec3(m * glm::vec4(nearLowerLeft, 1.0f)));
        const glm::vec2 ur = toPixel(projection, glm::vec3(m * glm::vec4(nearUpperRight, 1.0f)));
        if (c.widthDecides) {
            EXPECT_NEAR(ll.x, 0.0f, 1e-3f) << c.name;
            EXPECT_NEAR(ur.x, 640.0f, 1e-3f) << c.name;
            // The box is centred on the principal point, so one corner inside the image in the
            // other direction means both are.
            EXPECT_GT(ll.y, 0.0f) << c.name;
        } else {
            EXPECT_NEAR(ll.y, 0.0f, 1e-3f) << c.name;
            EXPECT_NEAR(ur.y, 640.0f, 1e-3f) << c.name;
            EXPECT_GT(ll.x, 0.0f) << c.name;
        }
        // Centred on the axis: the box centre projects to the principal point.
        const glm::vec3 centre = (c.box.first + c.box.second) * 0.5f;
        const glm::vec2 pc = toPixel(projection, glm::vec3(m * glm::vec4(centre, 1.0f)));
        EXPECT_NEAR(pc.x, 320.0f, 1e-3f) << c.name;
        EXPECT_NEAR(pc.y, 320.0f, 1e-3f) << c.name;
    }
}

TEST(CalcCenteringMat, SymmetricBoxAtOriginIsPureTranslation) {
    const glm::mat4 projection = pixelProjection(800.0f, 400.0f, 300.0f);
    const Box box{{-1.0f, -1.0f, -1.0f}, {1.0f, 1.0f, 1.0f}};
    const glm::mat4 m = geo_processing::scene::calcCenteringMat(box, projection, glm::mat4(1.0f));
    // Width: z1 = -800 * -1 / -400 = -2; height: z2 = -800 * -1 / -300 = -2.67; the farther wins.
    const float d = -800.0f / 300.0f;
    // The extra -1 moves the near face from z = 1 to 0 before depth d is applied.
    const glm::mat4 expected = glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.0f, d - 1.0f));
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            EXPECT_NEAR(m[c][r], expected[c][r], 1e-5f) << c << "," << r;
        }
    }
}

TEST(CalcCenteringMat, EmptyBoxLiesInCameraPlane) {
    const glm::mat4 projection = pixelProjection(800.0f, 400.0f, 300.0f);
    // A single point: centring gives corner (0, 0, 0), so z1 = z2 = 0 / -400 = 0 and d = 0, which
    // puts the point on the camera centre.
    const Box box{{1.0f, 2.0f, 3.0f}, {1.0f, 2.0f, 3.0f}};
    const glm::mat4 m = geo_processing::scene::calcCenteringMat(box, projection, glm::mat4(1.0f));
    const glm::vec3 placed(m * glm::vec4(1.0f, 2.0f, 3.0f, 1.0f));
    EXPECT_EQ(placed, glm::vec3(0.0f));
    EXPECT_TRUE(std::isfinite(m[3][2]));
}

TEST(CalcCenteringMat, KeepsTheCameraRotation) {
    const glm::mat4 projection = pixelProjection(600.0f, 320.0f, 240.0f);
    // A pose with both a shift and a rotation about a skew axis.
    const glm::mat4 viewInverse = glm::translate(glm::mat4(1.0f), glm::vec3(5.0f, -2.0f, 1.0f)) *
                                  glm::rotate(glm::mat4(1.0f), 0.7f, glm::normalize(glm::vec3(1.0f, 2.0f, 0.5f)));
    const Box box{{-1.0f, -2.0f, 0.0f}, {3.0f, 1.0f, 2.0f}};
    const glm::mat4 m = geo_processing::scene::calcCenteringMat(box, projection, viewInverse);
    // The result is viewInverse times a translation, so its upper 3 x 3 block is viewInverse's.
    for (int c = 0; c < 3; ++c) {
        for (int r = 0; r < 3; ++r) {
            EXPECT_NEAR(m[c][r], viewInverse[c][r], 1e-6f);
        }
    }
    // In camera space the result is the camera-less centring.
    const glm::mat4 local = geo_processing::scene::calcCenteringMat(box, projection, glm::mat4(1.0f));
    // Undoing the camera must leave the matrix computed with an identity pose.
    const glm::mat4 back = glm::inverse(viewInverse) * m;
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            EXPECT_NEAR(back[c][r], local[c][r], 1e-4f);
        }
    }
}

// Two unit quads on a 3 x 2 grid (x = i % 3, y = i / 3) sharing the edge 1-4: six points and eight
// corners. Per-point UVs take six values, per-corner eight; any other kind leaves UVs out.
rg::Mesh quadPair(rg::AttributeType uvKind) {
    rg::MeshBuilder b;
    for (int i = 0; i < 6; ++i) {
        b.addPoint(glm::vec3(static_cast<float>(i % 3), static_cast<float>(i / 3), 0.0f));
    }
    b.addFace(std::vector<unsigned int>{0, 1, 4, 3});
    b.addFace(std::vector<unsigned int>{1, 2, 5, 4});
    b.setNormalsAttribute(rg::POINT_BASED, std::vector<glm::vec3>(6, glm::vec3(0.0f, 0.0f, 1.0f)));
    if (uvKind == rg::POINT_BASED) {
        std::vector<glm::vec2> uvs;
        for (int i = 0; i < 6; ++i) uvs.emplace_back(0.1f * i, 0.2f);
        b.setUvsAttribute(rg::POINT_BASED, uvs);
    } else if (uvKind == rg::VERTEX_BASED) {
        std::vector<glm::vec2> uvs;
        for (int i = 0; i < 8; ++i) uvs.emplace_back(0.3f, 0.05f * i);
        b.setUvsAttribute(rg::VERTEX_BASED, uvs);
    }
    return b.mesh();
}

TEST(ReplaceUvs, PicksSourceOrPointUvsByKindAndTopology) {
    const std::vector<glm::vec2> pointUvs(6, glm::vec2(0.9f, 0.9f));
    // Target: same topology, moved points, its own UVs to be replaced.
    rg::Mesh target = quadPair(rg::VERTEX_BASED);
    // Moving the points keeps the topology equal to the sources' while telling the target's points
    // apart from theirs.
    for (size_t i = 0; i < target.pointsCount(); ++i) target.point(i) += glm::vec3(0.0f, 0.0f, 5.0f);

    rg::MeshBuilder differentFace;
    for (int i = 0; i < 6; ++i) differentFace.addPoint(glm::vec3(0.0f));
    differentFace.addFace(std::vector<unsigned int>{0, 1, 4, 3});
    // The same face sizes as quadPair, so faceOffsets match; only the last index differs, 3
    // instead of 4, so facePoints do not.
    differentFace.addFace(std::vector<unsigned int>{1, 2, 5, 3});
    differentFace.setUvsAttribute(rg::VERTEX_BASED, std::vector<glm::vec2>(8, glm::vec2(0.5f)));

    rg::MeshBuilder extraFace(quadPair(rg::VERTEX_BASED), rg::MeshBuilder::COPY_ALL);
    // A third face changes faceOffsets and raises the corner count to eleven, against the target's
    // eight.
    extraFace.addFace(std::vector<unsigned int>{0, 1, 2});

    struct Case {
        const char* name;
        rg::Mesh source;
        rg::AttributeType kind;
        bool fromSource;
    };
    const Case cases[] = {
        {"point-based source", quadPair(rg::POINT_BASED), rg::POINT_BASED, true},
        {"vertex-based, same faces", quadPair(rg::VERTEX_BASED), rg::VERTEX_BASED, true},
        {"vertex-based, one index differs", differentFace.mesh(), rg::POINT_BASED, false},
        {"vertex-based, one face more", extraFace.mesh(), rg::POINT_BASED, false},
    };
    for (const Case& c : cases) {
        const rg::Mesh result = geo_processing::replaceUvs(c.source, target, pointUvs);
        EXPECT_EQ(result.uvsAttribute(), c.kind) << c.name;
        // Fallback cases carry pointUvs as per-point UVs even though their sources had per-corner
        // ones.
        EXPECT_EQ(result.uvs(), c.fromSource ? c.source.uvs() : pointUvs) << c.name;
        // Points, faces and normals are always the target's.
        EXPECT_EQ(result.points(), target.points()) << c.name;
        EXPECT_EQ(result.facePoints(), target.facePoints()) << c.name;
        EXPECT_EQ(result.faceOffsets(), target.faceOffsets()) << c.name;
        EXPECT_EQ(result.normals(), target.normals()) << c.name;
        EXPECT_EQ(result.normalsAttribute(), target.normalsAttribute()) << c.name;
    }
}

TEST(ReplaceUvs, UvCountsThatDoNotFitAreRejected) {
    // The target has no UVs of its own; only its six points matter for the counts.
    const rg::Mesh target = quadPair(rg::NOT_PRESENTED);
    rg::MeshBuilder shortSource(quadPair(rg::NOT_PRESENTED), rg::MeshBuilder::COPY_GEOMETRY);
    // Five per-point UVs for six points: the first branch throws before pointUvs is looked at.
    shortSource.setUvsAttribute(rg::POINT_BASED, std::vector<glm::vec2>(5));
    EXPECT_THROW(geo_processing::replaceUvs(shortSource.mesh(), target, std::vector<glm::vec2>(6)), rg::GeometryError);
    // A source without UVs falls to pointUvs, and four of them do not fit six points.
    EXPECT_THROW(geo_processing::replaceUvs(quadPair(rg::NOT_PRESENTED), target, std::vector<glm::vec2>(4)),
                 rg::GeometryError);
}

}  // namespace

TEST(CalculateBbox, SpansEveryMeshAndIsInsideOutWithoutPoints) {
    rg::Geo geo;
    const float big = std::numeric_limits<float>::max();
    auto box = geo_processing::scene::calculateBbox(geo);
    EXPECT_EQ(box.first, glm::vec3(big));
    EXPECT_EQ(box.second, glm::vec3(-big));

    // A flat, thin first mesh and a second one far off: the box covers both.
    rg::MeshBuilder flat;
    flat.addPoint(glm::vec3(-1.0f, 2.0f, 0.0f));
    flat.addPoint(glm::vec3(3.0f, 2.0f, 0.0f));
    flat.addPoint(glm::vec3(3.0f, 2.5f, 0.0f));
    flat.addFace(std::vector<unsigned int>{0, 1, 2});
    rg::MeshBuilder far;
    far.addPoint(glm::vec3(0.0f, -7.0f, 40.0f));
    far.addPoint(glm::vec3(0.5f, -6.0f, 41.0f));
    far.addPoint(glm::vec3(0.0f, -6.0f, 40.0f));
    far.addFace(std::vector<unsigned int>{0, 1, 2});
    geo.addMesh(flat.mesh());
    geo.addMesh(far.mesh());
    box = geo_processing::scene::calculateBbox(geo);
    // Minimum x and z and maximum x and y come from the flat mesh, minimum y and maximum z from
    // the far one.
    EXPECT_EQ(box.first, glm::vec3(-1.0f, -7.0f, 0.0f));
    EXPECT_EQ(box.second, glm::vec3(3.0f, 2.5f, 41.0f));
}
