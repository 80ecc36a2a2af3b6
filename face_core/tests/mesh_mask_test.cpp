/*
 * Tests MeshMask, a named list of per-face flags, and its apply step, which strips unflagged faces
 * from a geometry. The constructors, the | and & operators and their compound forms are checked
 * for their results and for keeping the left operand's name. They are also checked for throwing
 * mw::HModelException on sizes that do not match. apply is checked on a two-mesh geometry with
 * per-corner UVs and per-point normals.
 */
#include "face_core/geo/mesh_mask.h"

#include <gtest/gtest.h>

#include "face_core/model/h_model_exception.h"

namespace {

using mw::geo::MeshMask;

TEST(MeshMask, ConstructorsAndOperators) {
    // The size-only constructor gives that many false flags and the name "unnamed". The index-list
    // form sets just the listed faces.
    EXPECT_EQ(MeshMask(3).name, "unnamed");
    EXPECT_EQ(MeshMask(3).flags, std::vector<bool>(3, false));
    const MeshMask a("a", 4, {0, 2});
    const MeshMask b("b", std::vector<bool>{false, true, true, false});
    EXPECT_EQ(a.flags, (std::vector<bool>{true, false, true, false}));
    EXPECT_EQ((a | b), MeshMask("a", std::vector<bool>{true, true, true, false}));
    EXPECT_EQ((a & b), MeshMask("a", std::vector<bool>{false, false, true, false}));
    EXPECT_EQ((b | a).name, "b");
    MeshMask c = MeshMask(4);
    c |= a;
    EXPECT_EQ(c.flags, a.flags);
    EXPECT_EQ(c.name, "unnamed");
    // Index 2 is outside a mask of size 2. Combining a 4-flag mask with 3 or 5 flags throws.
    EXPECT_THROW(MeshMask("x", 2, {2}), mw::HModelException);
    EXPECT_THROW(c |= MeshMask(3), mw::HModelException);
    EXPECT_THROW(c &= MeshMask(5), mw::HModelException);
}

// Two meshes: a strip of three faces (a quad and two triangles) with per-corner UVs and per-point
// normals, and a one-triangle second mesh.
rg::Geo twoMeshes() {
    rg::Geo geo;
    rg::MeshBuilder first;
    for (int i = 0; i < 6; ++i) {
        first.addPoint(glm::vec3(static_cast<float>(i), 0, 0));
    }
    first.addFace(std::vector<std::uint32_t>{0, 1, 2, 3});
    first.addFace(std::vector<std::uint32_t>{2, 3, 4});
    first.addFace(std::vector<std::uint32_t>{3, 4, 5});
    std::vector<glm::vec2> uvs;
    for (int v = 0; v < 10; ++v) {
        uvs.emplace_back(static_cast<float>(v), 0.0f);
    }
    first.setUvsAttribute(rg::VERTEX_BASED, uvs);
    first.setNormalsAttribute(rg::POINT_BASED, std::vector<glm::vec3>(6, glm::vec3(0, 0, 1)));
    geo.addMesh(first.mesh());
    rg::MeshBuilder second;
    for (int i = 0; i < 3; ++i) {
        second.addPoint(glm::vec3(0, static_cast<float>(i), 0));
    }
    second.addFace(std::vector<std::uint32_t>{0, 1, 2});
    geo.addMesh(second.mesh());
    return geo;
}

TEST(MeshMask, ApplyKeepsFlaggedFacesAndEveryPoint) {
    const rg::Geo original = twoMeshes();
    rg::Geo all = original;
    MeshMask("all", std::vector<bool>{true, true, true}).apply(all);
    EXPECT_EQ(all, original);  // untouched, both meshes kept

    rg::Geo geo = original;
    // With a partial mask the result is a single mesh that holds all nine points of both meshes
    // and only the flagged faces.
    MeshMask("some", std::vector<bool>{true, false, true}).apply(geo);
    ASSERT_EQ(geo.meshesCount(), 1u);
    const rg::Mesh& mesh = geo.mesh(0);
    EXPECT_EQ(mesh.pointsCount(), 9u);  // the second mesh's points stay, unreferenced
    ASSERT_EQ(mesh.facesCount(), 2u);
    EXPECT_EQ(std::vector<std::uint32_t>(mesh.face(1).begin(), mesh.face(1).end()),
              (std::vector<std::uint32_t>{3, 4, 5}));
    EXPECT_EQ(mesh.uvsAttribute(), rg::VERTEX_BASED);
    // 7 UVs remain: four from the quad's corners and three from the triangle {3, 4, 5}. That
    // triangle's corners held entries 7, 8 and 9, because the quad used 0 to 3 and face 1 used 4
    // to 6.
    ASSERT_EQ(mesh.uvsCount(), 7u);
    EXPECT_EQ(mesh.uv(1, 0), glm::vec2(7, 0));  // the kept triangle's own corner UVs
    EXPECT_EQ(mesh.normalsAttribute(), rg::POINT_BASED);
    // Point-based normals are not trimmed with the faces and keep the first mesh's six entries.
    EXPECT_EQ(mesh.normalsCount(), 6u);

    rg::Geo none = original;
    // An all-false mask removes every face but no point.
    MeshMask(3).apply(none);
    EXPECT_EQ(none.facesCount(), 0u);
    EXPECT_EQ(none.pointsCount(), 9u);

    rg::Geo shortMask = original;
    // A mask of two flags is rejected where three are accepted.
    EXPECT_THROW(MeshMask("short", std::vector<bool>{false, true}).apply(shortMask), mw::HModelException);
}

}  // namespace
