/*
 * Tests rg::Mesh and rg::MeshBuilder. A mesh holds points and a flat array of corner point indices
 * split into faces. Normals and UVs are optional and bound either per point or per flat vertex,
 * meaning per corner. Face views, corner views and the builder's copy flags are checked against
 * makeMixedMesh, whose empty middle face exercises zero-length faces. Further tests pin value
 * semantics, exact equality including NaN and signed zero, and how transformInPlace treats points,
 * normals, UVs and faces.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "rigged_geo/mesh.h"

namespace {

using rg::Mesh;
using rg::MeshBuilder;

// A triangle, an empty face and a quad over five points, with point-based normals and vertex-based UVs.
Mesh makeMixedMesh() {
    MeshBuilder b;
    for (int i = 0; i < 5; ++i) {
        // Point i is (i, i², -i), so x² == y holds for every point.
        b.addPoint(glm::vec3(float(i), float(i * i), -float(i)));
    }
    b.addFace(std::vector<unsigned int>{0, 1, 2});
    b.addFace(std::vector<unsigned int>{});
    // 3 + 0 + 4 = 7 corners, matching the seven vertex-based UVs.
    b.addFace(std::vector<unsigned int>{1, 2, 3, 4});
    std::vector<glm::vec3> normals;
    for (int i = 0; i < 5; ++i) normals.emplace_back(0.0f, 0.0f, float(i + 1));
    std::vector<glm::vec2> uvs;
    for (int v = 0; v < 7; ++v) uvs.emplace_back(float(v) / 10.0f, 1.0f);
    b.setNormalsAttribute(rg::POINT_BASED, normals);
    b.setUvsAttribute(rg::VERTEX_BASED, uvs);
    return b.mesh();
}

std::vector<unsigned int> indicesOf(const Mesh::ConstFaceView& view) { return {view.begin(), view.end()}; }

TEST(Mesh, NewMeshIsEmpty) {
    const Mesh mesh;
    EXPECT_EQ(mesh.pointsCount(), 0u);
    EXPECT_EQ(mesh.facesCount(), 0u);
    EXPECT_TRUE(mesh.fBegin() == mesh.fEnd());
    EXPECT_TRUE(mesh.fvBegin() == mesh.fvEnd());
    EXPECT_EQ(mesh.normalsAttribute(), rg::NOT_PRESENTED);
    EXPECT_EQ(mesh.uvsAttribute(), rg::NOT_PRESENTED);
    // A view built from the end of the offsets is empty.
    EXPECT_TRUE(mesh.getFaceView(mesh.faceOffsets().cend()).empty());
}

TEST(Mesh, FaceViewsFollowTheOffsets) {
    const Mesh mesh = makeMixedMesh();
    ASSERT_EQ(mesh.facesCount(), 3u);
    EXPECT_EQ(mesh.verticesCount(), 7u);
    EXPECT_EQ(indicesOf(mesh.face(0)), (std::vector<unsigned int>{0, 1, 2}));
    EXPECT_TRUE(mesh.face(1).empty());
    EXPECT_TRUE(mesh.faceVertices(1).begin() == mesh.faceVertices(1).end());
    // The last face reaches the end of the flat index array.
    EXPECT_EQ(indicesOf(mesh.face(2)), (std::vector<unsigned int>{1, 2, 3, 4}));
    // Face 2 starts at flat vertex 3 + 0 = 3, so its corner 1 is flat vertex 4.
    EXPECT_EQ(mesh.flatVertexIdx(2, 1), 4u);
    EXPECT_EQ(mesh.facePoint(2, 3), 4u);

    std::vector<std::vector<unsigned int>> walked;
    for (auto it = mesh.fBegin(); it != mesh.fEnd(); ++it) walked.push_back(indicesOf(*it));
    EXPECT_EQ(walked.size(), 3u);
    EXPECT_EQ(walked[2], indicesOf(mesh.face(2)));
}

TEST(Mesh, CornersResolveAttributesByKind) {
    const Mesh mesh = makeMixedMesh();
    std::vector<float> normalZ, uvX;
    for (auto corner : mesh.faceVertices(2)) {
        normalZ.push_back(corner.normal->z);
        uvX.push_back(corner.uv->x);
        EXPECT_EQ(corner.point->x * corner.point->x, corner.point->y);
    }
    // Point-based normals follow the point index (1..4), vertex-based UVs the flat vertex index (3..6).
    EXPECT_EQ(normalZ, (std::vector<float>{2, 3, 4, 5}));
    EXPECT_EQ(uvX, (std::vector<float>{0.3f, 0.4f, 0.5f, 0.6f}));
    // Face 2's corner 0 is point 1, with normal z = 2, and flat vertex 3, with UV x = 0.3.
    EXPECT_EQ(mesh.normal(2, 0), glm::vec3(0, 0, 2));
    EXPECT_EQ(mesh.uv(2, 0), glm::vec2(0.3f, 1.0f));

    // COPY_GEOMETRY takes points and faces but no attributes, so corners then carry null normal
    // and UV pointers.
    MeshBuilder bare(mesh, MeshBuilder::COPY_GEOMETRY);
    const Mesh plain = bare.mesh();
    const rg::detail::ConstFaceVertex v = *plain.faceVertices(0).begin();
    ASSERT_NE(v.point, nullptr);
    EXPECT_EQ(v.normal, nullptr);
    EXPECT_EQ(v.uv, nullptr);
}

TEST(Mesh, WritableViewsChangeTheMesh) {
    Mesh mesh = makeMixedMesh();
    *mesh.face(0).begin() = 4;
    (*mesh.faceVertices(2).begin()).point->z = 42.0f;
    // Writes the UV of flat vertex 0, which uv(0) reads back.
    mesh.vertexUv(0) = glm::vec2(9.0f);
    EXPECT_EQ(mesh.facePoint(0, 0), 4u);
    // Face 2's first corner is point 1, so the write through the corner view shows up there.
    EXPECT_EQ(mesh.point(1).z, 42.0f);
    EXPECT_EQ(mesh.uv(0), glm::vec2(9.0f));
}

TEST(MeshBuilder, CopyFlagsSelectParts) {
    const Mesh source = makeMixedMesh();
    struct Case {
        std::size_t flags;
        std::size_t points, faces;
        rg::AttributeType normals, uvs;
    };
    // Flags copy only matching kinds: the source normals are point-based and its UVs vertex-based,
    // so COPY_VERTEX_BASED_NORMALS and COPY_POINT_BASED_UVS copy nothing. Attribute kinds survive
    // even without points.
    const Case cases[] = {
        {MeshBuilder::COPY_NOTHING, 0, 0, rg::NOT_PRESENTED, rg::NOT_PRESENTED},
        {MeshBuilder::COPY_POINTS, 5, 0, rg::NOT_PRESENTED, rg::NOT_PRESENTED},
        {MeshBuilder::COPY_FACES, 0, 3, rg::NOT_PRESENTED, rg::NOT_PRESENTED},
        {MeshBuilder::COPY_NORMALS, 0, 0, rg::POINT_BASED, rg::NOT_PRESENTED},
        {MeshBuilder::COPY_VERTEX_BASED_NORMALS, 0, 0, rg::NOT_PRESENTED, rg::NOT_PRESENTED},
        {MeshBuilder::COPY_POINT_BASED_UVS, 0, 0, rg::NOT_PRESENTED, rg::NOT_PRESENTED},
        {MeshBuilder::COPY_POINT_BASED_ATTRIBUTES, 0, 0, rg::POINT_BASED, rg::NOT_PRESENTED},
        {MeshBuilder::COPY_VERTEX_BASED_ATTRIBUTES, 0, 0, rg::NOT_PRESENTED, rg::VERTEX_BASED},
        {MeshBuilder::COPY_ALL, 5, 3, rg::POINT_BASED, rg::VERTEX_BASED},
    };
    for (const Case& c : cases) {
        MeshBuilder builder(source, c.flags);
        EXPECT_EQ(builder.pointsCount(), c.points) << c.flags;
        EXPECT_EQ(builder.facesCount(), c.faces) << c.flags;
        const Mesh m = builder.mesh();
        EXPECT_EQ(m.normalsAttribute(), c.normals) << c.flags;
        EXPECT_EQ(m.uvsAttribute(), c.uvs) << c.flags;
    }
    // COPY_ALL reproduces the source exactly.
    EXPECT_EQ(MeshBuilder(source, MeshBuilder::COPY_ALL).mesh(), source);

    // A mesh without normals stays without them whatever is asked for.
    MeshBuilder noNormals(MeshBuilder(source, MeshBuilder::COPY_GEOMETRY).mesh(), MeshBuilder::COPY_NORMALS);
    EXPECT_EQ(noNormals.mesh().normalsAttribute(), rg::NOT_PRESENTED);
}

TEST(MeshBuilder, AddFacesCopiesAnotherMeshsFacesAndMeshEmptiesTheBuilder) {
    const Mesh source = makeMixedMesh();
    MeshBuilder b(source, MeshBuilder::COPY_POINTS);
    b.addFaces(utils::makeRange(source.cfBegin(), source.cfEnd()));
    b.addFace(source.face(0));
    // Three faces from the range plus one single face.
    EXPECT_EQ(b.facesCount(), 4u);
    const Mesh first = b.mesh();
    EXPECT_EQ(indicesOf(first.face(3)), indicesOf(source.face(0)));
    EXPECT_EQ(indicesOf(first.face(2)), indicesOf(source.face(2)));
    // mesh() hands over the contents and resets the builder, so a second call gives an empty Mesh.
    const Mesh second = b.mesh();
    EXPECT_EQ(second, Mesh());
    EXPECT_EQ(b.pointsCount(), 0u);

    // Setting NOT_PRESENTED keeps the array but hides it.
    MeshBuilder c(source, MeshBuilder::COPY_ALL);
    c.setNormalsAttribute(rg::NOT_PRESENTED, {});
    const Mesh hidden = c.mesh();
    // The five normals are still stored.
    EXPECT_EQ(hidden.normalsCount(), 5u);
    EXPECT_EQ(hidden.normalsAttribute(), rg::NOT_PRESENTED);
}

TEST(Mesh, CopiesAreDeepMovesLeaveTheSourceEmptyAndMoveAssignmentSwaps) {
    Mesh a = makeMixedMesh();
    Mesh copy(a);
    copy.point(0).x = 100.0f;
    EXPECT_NE(copy, a);

    Mesh moved(std::move(a));
    EXPECT_EQ(moved, makeMixedMesh());
    EXPECT_EQ(a.pointsCount(), 0u);
    EXPECT_EQ(a.facesCount(), 0u);
    EXPECT_EQ(a.normalsAttribute(), rg::NOT_PRESENTED);
    EXPECT_EQ(a.uvsAttribute(), rg::NOT_PRESENTED);

    Mesh target = MeshBuilder().addPoint(glm::vec3(7.0f)).mesh();
    // Move assignment exchanges contents: moved gets target's single point.
    target = std::move(moved);
    EXPECT_EQ(target, makeMixedMesh());
    EXPECT_EQ(moved.pointsCount(), 1u);

    Mesh assigned;
    assigned = target;
    EXPECT_EQ(assigned, target);
}

TEST(Mesh, EqualityIsExact) {
    const Mesh base = makeMixedMesh();
    EXPECT_EQ(base, makeMixedMesh());

    // The attribute kind is compared even when the arrays match.
    Mesh kindOnly = MeshBuilder(base, MeshBuilder::COPY_ALL).setNormalsAttribute(rg::NOT_PRESENTED, {}).mesh();
    EXPECT_NE(kindOnly, base);

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Mesh withNan = MeshBuilder().addPoint(glm::vec3(nan, 0.0f, 0.0f)).mesh();
    // Coordinates are compared with ==, so a NaN point differs from its own copy.
    EXPECT_NE(withNan, Mesh(withNan));

    const Mesh zero = MeshBuilder().addPoint(glm::vec3(0.0f)).mesh();
    const Mesh negZero = MeshBuilder().addPoint(glm::vec3(-0.0f)).mesh();
    // Under float ==, -0.0 equals 0.0.
    EXPECT_EQ(zero, negZero);

    // Same flat indices, different split into faces.
    MeshBuilder split(base, MeshBuilder::COPY_POINTS | MeshBuilder::COPY_ATTRIBUTES);
    // Faces {0,1}, {2} and {1,2,3,4} give base's flat array 0,1,2,1,2,3,4, but with different face
    // boundaries.
    split.addFace(std::vector<unsigned int>{0, 1});
    split.addFace(std::vector<unsigned int>{2});
    split.addFace(std::vector<unsigned int>{1, 2, 3, 4});
    EXPECT_NE(split.mesh(), base);

    Mesh tiny = makeMixedMesh();
    // Flat vertex 6's UV moved by one ulp above 1 is still detected.
    tiny.uv(6).y = std::nextafter(1.0f, 2.0f);
    EXPECT_NE(tiny, base);
}

TEST(Mesh, TransformInPlaceAffineAndProjective) {
    const Mesh base = makeMixedMesh();
    glm::mat4 nearlyAffine(1.0f);
    // Column 0, row 3 makes w = 1 + 1e-7·x.
    nearlyAffine[0][3] = 1e-7f;
    nearlyAffine[3] = glm::vec4(1.0f, 2.0f, 3.0f, 1.0f);
    Mesh a = base;
    rg::transformInPlace(a, nearlyAffine);
    for (std::size_t i = 0; i < a.pointsCount(); ++i) {
        // No division by w = 1 + 1e-7 * x.
        EXPECT_EQ(a.point(i), base.point(i) + glm::vec3(1, 2, 3));
    }
    // The linear block is the identity, so normals stay as they were.
    EXPECT_EQ(a.normal(0), base.normal(0));

    glm::mat4 projective(1.0f);
    // w = 2 for every point, so points halve.
    projective[3][3] = 2.0f;
    Mesh p = base;
    rg::transformInPlace(p, projective);
    for (std::size_t i = 0; i < p.pointsCount(); ++i) EXPECT_EQ(p.point(i), base.point(i) * 0.5f);

    const glm::mat4 scale =
        glm::mat4(glm::vec4(2, 0, 0, 0), glm::vec4(0, 3, 0, 0), glm::vec4(0, 0, 4, 0), glm::vec4(5, 5, 5, 1));
    Mesh s = base;
    rg::transformInPlace(s, scale);
    // Normals take the linear block only: scaled, not translated, not renormalised.
    EXPECT_EQ(s.normal(2), glm::vec3(0, 0, 12));
    EXPECT_EQ(s.point(2), glm::vec3(9, 17, -3));
    // UVs and face indices are left untouched.
    EXPECT_EQ(s.uv(3), base.uv(3));
    EXPECT_EQ(indicesOf(s.face(2)), indicesOf(base.face(2)));
}

}  // namespace
