/*
 * Tests the public Geo, Mesh and MeshBuilder types, their conversions to the internal rg forms,
 * and two projection helpers from detail. Geo holds a list of meshes and counts faces and points
 * across them. It counts as empty when it has no face, even if it has points. Copies, assignments,
 * moves and conversions are checked to be independent values. Every out-of-range index must throw
 * InvalidArgumentException rather than read outside the data.
 */
#include "zantrope_cpp/geo.h"

#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>

#include "rigged_geo/scene/mvp.h"
#include "support/api_scene.h"
#include "zantrope_cpp/detail/geo_impl.h"
#include "zantrope_cpp/exceptions.h"

namespace zp {
namespace {

// A single triangle over three points, the smallest mesh that makes a Geo non-empty.
Mesh triangle() {
    MeshBuilder builder;
    builder.addPoints({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}).addFace({0, 1, 2});
    return builder.mesh();
}

TEST(ApiGeo, EmptyAndOneTriangle) {
    Geo geo;
    EXPECT_TRUE(geo.empty());
    EXPECT_EQ(geo.facesCount(), 0u);
    EXPECT_EQ(geo.pointsCount(), 0u);
    EXPECT_EQ(geo.meshesCount(), 0u);

    geo.addMesh(triangle());
    EXPECT_FALSE(geo.empty());
    EXPECT_EQ(geo.meshesCount(), 1u);
    EXPECT_EQ(geo.facesCount(), 1u);
    EXPECT_EQ(geo.pointsCount(), 3u);
    EXPECT_EQ(geo.mesh(0).faceSize(0), 3u);
    EXPECT_EQ(geo.mesh(0).facePoint(0, 2), 2u);
}

TEST(ApiGeo, PointsWithoutFacesAreEmpty) {
    MeshBuilder builder;
    builder.addPoints({{0, 0, 0}, {1, 1, 1}});
    Geo geo;
    geo.addMesh(builder.mesh());
    // empty() looks at faces, so two points without a face still count as empty.
    EXPECT_TRUE(geo.empty());
    EXPECT_EQ(geo.pointsCount(), 2u);
    EXPECT_EQ(geo.meshesCount(), 1u);
}

TEST(ApiGeo, CopiesAreIndependent) {
    Geo geo;
    geo.addMesh(triangle());
    Geo copy = geo;
    copy.addMesh(triangle());
    EXPECT_EQ(geo.meshesCount(), 1u);
    EXPECT_EQ(copy.meshesCount(), 2u);
    EXPECT_EQ(copy.pointsCount(), 6u);

    Mesh taken = geo.mesh(0);
    // Reassigning the returned Mesh leaves the Geo's own mesh at three points.
    taken = testing::boxMesh(glm::vec3(1.0f));
    EXPECT_EQ(geo.mesh(0).pointsCount(), 3u);

    Geo assigned;
    assigned = geo;
    geo.addMesh(triangle());
    EXPECT_EQ(assigned.meshesCount(), 1u);

    Geo moved = std::move(copy);
    EXPECT_EQ(moved.meshesCount(), 2u);
    // Using a moved-from Geo throws until it is assigned again on the next line.
    EXPECT_THROW(copy.meshesCount(), InvalidArgumentException);
    copy = geo;
    EXPECT_EQ(copy.meshesCount(), 2u);
}

TEST(ApiGeo, AttributeTypeTexts) {
    struct Case {
        std::string text;
        AttributeType type;
    };
    // Only the exact upper-case names parse. Lower case, an empty text or a trailing space all
    // give NOT_PRESENTED.
    const Case cases[] = {{"POINT_BASED", POINT_BASED},
                          {"VERTEX_BASED", VERTEX_BASED},
                          {"NOT_PRESENTED", NOT_PRESENTED},
                          {"point_based", NOT_PRESENTED},
                          {"", NOT_PRESENTED},
                          {"POINT_BASED ", NOT_PRESENTED}};
    for (const Case& c : cases) {
        EXPECT_EQ(fromString(c.text), c.type) << c.text;
    }
    for (AttributeType type : {POINT_BASED, VERTEX_BASED, NOT_PRESENTED}) {
        EXPECT_EQ(fromString(toString(type)), type);
    }
    // A value outside the enum prints as NOT_PRESENTED.
    EXPECT_EQ(toString(static_cast<AttributeType>(7)), "NOT_PRESENTED");
}

TEST(ApiGeo, AttributesPerPointAndPerCorner) {
    MeshBuilder builder;
    builder.addPoints({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}});
    builder.addFace({0, 1, 2}).addFace({0, 2, 3});
    // POINT_BASED uvs are looked up through the face's points. Face 1 corner 2 is point 3, so its
    // uv is (0, 1).
    builder.setUvsAttribute(POINT_BASED, {{0, 0}, {1, 0}, {1, 1}, {0, 1}});
    std::vector<glm::vec3> normals;
    for (int i = 0; i < 6; ++i) {
        normals.push_back({0.0f, 0.0f, static_cast<float>(i)});
    }
    // VERTEX_BASED normals are indexed by face corner in order: face 0 uses 0 to 2 and face 1 uses
    // 3 to 5, so face 1 corner 2 gets z = 5.
    builder.setNormalsAttribute(VERTEX_BASED, normals);
    const Mesh mesh = builder.mesh();
    EXPECT_EQ(mesh.uvsAttribute(), POINT_BASED);
    EXPECT_EQ(mesh.normalsAttribute(), VERTEX_BASED);
    EXPECT_EQ(mesh.uv(1, 2), glm::vec2(0, 1));
    EXPECT_EQ(mesh.normal(1, 2), glm::vec3(0, 0, 5));
    EXPECT_EQ(mesh.normalsCount(), 6u);
}

TEST(ApiGeo, BadIndicesThrowInsteadOfReadingOutside) {
    MeshBuilder builder;
    builder.addPoints({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}});
    // addFace checks each index against the points already added, and point 3 does not exist.
    EXPECT_THROW(builder.addFace({0, 1, 3}), InvalidArgumentException);
    builder.addFace({0, 1, 2});
    builder.setUvsAttribute(POINT_BASED, {{0, 0}});
    // A uv list shorter than the point list is rejected when the mesh is built, not when it is
    // set.
    EXPECT_THROW(builder.mesh(), InvalidArgumentException);
    builder.setUvsAttribute(NOT_PRESENTED, {});
    const Mesh mesh = builder.mesh();
    EXPECT_EQ(mesh.facesCount(), 1u);

    EXPECT_THROW(mesh.point(3), InvalidArgumentException);
    EXPECT_THROW(mesh.facePoint(1, 0), InvalidArgumentException);
    EXPECT_THROW(mesh.facePoint(0, 3), InvalidArgumentException);
    EXPECT_THROW(mesh.uv(0, 0), InvalidArgumentException);
    EXPECT_THROW(mesh.normal(0), InvalidArgumentException);
    Geo geo;
    EXPECT_THROW(geo.mesh(0), InvalidArgumentException);
}

TEST(ApiGeo, ConversionsCopyAndMove) {
    const Geo geo = testing::cubeGeo();
    rg::Geo inner = detail::convert(geo);
    EXPECT_EQ(inner.facesCount(), 6u);
    // Editing the converted rg copy leaves the source Geo untouched, and converting back carries
    // the edit.
    inner.point(0) = glm::vec3(9.0f);
    EXPECT_NE(geo.mesh(0).point(0), glm::vec3(9.0f));
    const Geo back = detail::convert(inner);
    EXPECT_EQ(back.mesh(0).point(0), glm::vec3(9.0f));
    rg::Mesh mesh = detail::convert(back.mesh(0));
    const Mesh moved = detail::convert(std::move(mesh));
    EXPECT_EQ(moved.pointsCount(), 8u);
    // Values outside either enum map to NOT_PRESENTED in both directions.
    EXPECT_EQ(detail::convertAttributeType(static_cast<rg::AttributeType>(5)), NOT_PRESENTED);
    EXPECT_EQ(detail::convertAttributeType(static_cast<AttributeType>(5)), rg::NOT_PRESENTED);
}

TEST(ApiGeo, SetFocalLengthKeepsAspect) {
    glm::mat4 p = testing::testProjection();
    p[0][0] = 1000.0f;
    p[1][1] = 1100.0f;
    const glm::mat4 before = p;
    // Scales both focal entries by the same factor, 2000 / 1000 = 2, so [1][1] goes from 1100 to
    // 2200 and the aspect is kept. Every other entry must stay as it was.
    detail::setFocalLength(p, 2000.0f);
    EXPECT_FLOAT_EQ(p[0][0], 2000.0f);
    EXPECT_FLOAT_EQ(p[1][1], 2200.0f);
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            if (c != r || c > 1) {
                EXPECT_EQ(p[c][r], before[c][r]);
            }
        }
    }
}

TEST(ApiGeo, CenteredModelSitsOnTheAxisInFrontOfTheCamera) {
    struct Case {
        const char* name;
        Geo geo;
        glm::vec3 centre;
    };
    const Case cases[] = {{"cube", testing::cubeGeo(), glm::vec3(0.0f)},
                          {"flat", testing::quadGeo(5.0f), glm::vec3(0.0f)},
                          {"thin", testing::quadGeo(0.01f), glm::vec3(0.0f)}};
    const glm::mat4 projection = testing::testProjection();
    // For each shape, the local origin must project to the image centre and every point must end
    // at negative z, in front of the camera looking along -z.
    for (const Case& c : cases) {
        const rg::Geo geo = detail::convert(c.geo);
        const glm::mat4 model = detail::centerModelMat(geo, projection);
        const glm::vec2 centre = testing::projectPoint(projection, model, c.centre);
        EXPECT_NEAR(centre.x, testing::IMAGE_WIDTH / 2.0f, 1e-3f) << c.name;
        EXPECT_NEAR(centre.y, testing::IMAGE_HEIGHT / 2.0f, 1e-3f) << c.name;
        for (auto it = geo.pBegin(); it != geo.pEnd(); ++it) {
            EXPECT_LT((model * glm::vec4(*it, 1.0f)).z, 0.0f) << c.name;
        }
    }
}

}  // namespace
}  // namespace zp
