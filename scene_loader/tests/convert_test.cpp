/*
 * Checks that convert carries assimp matrices, vectors and quaternions into glm unchanged in
 * meaning. Each value is compared component by component, then by what it does to a point or
 * vector. This catches both transposition and sign or ordering mistakes.
 */
#include <gtest/gtest.h>

#include <assimp/scene.h>
#include <glm/gtc/quaternion.hpp>

#include "scene_loader/convert.h"

namespace {

TEST(ConvertTest, MatrixKeepsTheMathematicalMatrix) {
    aiMatrix4x4 m(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
    const glm::mat4 g = ald::convert(m);
    for (unsigned r = 0; r < 4; ++r) {
        for (unsigned c = 0; c < 4; ++c) {
            // glm indexes column first and assimp row first, so equal mathematical matrices swap
            // the subscripts.
            EXPECT_EQ(g[c][r], m[r][c]) << "row " << r << " column " << c;
        }
    }

    // Both libraries must move a point to the same place.
    aiMatrix4x4 rotation;
    aiMatrix4x4::Rotation(0.7f, aiVector3D(1, 2, 3).Normalize(), rotation);
    aiMatrix4x4 shift;
    aiMatrix4x4::Translation(aiVector3D(4, -5, 6), shift);
    // Rotation is applied first, then the shift.
    const aiMatrix4x4 transform = shift * rotation;
    const aiVector3D p(0.3f, -1.2f, 2.5f);
    const aiVector3D expected = transform * p;
    const glm::vec4 got = ald::convert(transform) * glm::vec4(0.3f, -1.2f, 2.5f, 1.0f);
    EXPECT_NEAR(got.x, expected.x, 1e-5);
    EXPECT_NEAR(got.y, expected.y, 1e-5);
    EXPECT_NEAR(got.z, expected.z, 1e-5);
    EXPECT_EQ(got.w, 1.0f);
    // The translation must land in glm's fourth column.
    EXPECT_EQ(ald::convert(shift)[3], glm::vec4(4, -5, 6, 1));
}

TEST(ConvertTest, VectorKeepsItsComponents) {
    EXPECT_EQ(ald::convert(aiVector3D(1.5f, -2.0f, 1e-30f)), glm::vec3(1.5f, -2.0f, 1e-30f));
}

TEST(ConvertTest, QuaternionKeepsSignAndComponents) {
    const aiQuaternion q(-0.5f, 0.1f, -0.2f, 0.3f);  // w, x, y, z
    const glm::quat g = ald::convert(q);
    EXPECT_EQ(g.w, -0.5f);
    EXPECT_EQ(g.x, 0.1f);
    EXPECT_EQ(g.y, -0.2f);
    EXPECT_EQ(g.z, 0.3f);

    // A unit quaternion rotates a vector the same way in both libraries.
    const aiQuaternion unit(aiVector3D(0.2f, -0.5f, 1.0f).Normalize(), 1.1f);
    const aiVector3D v(1.0f, 2.0f, -0.5f);
    const aiVector3D expected = unit.Rotate(v);
    // glm's quaternion-times-vector applies the rotation, matching assimp's Rotate.
    const glm::vec3 got = ald::convert(unit) * glm::vec3(1.0f, 2.0f, -0.5f);
    EXPECT_NEAR(got.x, expected.x, 1e-5);
    EXPECT_NEAR(got.y, expected.y, 1e-5);
    EXPECT_NEAR(got.z, expected.z, 1e-5);
}

}  // namespace
