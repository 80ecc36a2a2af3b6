/*
 * Checks that a default Mvp holds identity matrices and copies by value, and that nearPlane and
 * farPlane recover the clip distances from a perspective matrix, including one with an infinite
 * far plane.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "math/geometry.h"
#include "rigged_geo/scene/mvp.h"

namespace {

TEST(Mvp, DefaultIsIdentityAndCopiesAreValues) {
    cn::scene::Mvp mvp;
    EXPECT_EQ(mvp.model, glm::mat4(1.0f));
    EXPECT_EQ(mvp.projection, glm::mat4(1.0f));
    cn::scene::Mvp copy = mvp;
    // Only the copy's view changes, so the original's view must still be identity.
    copy.view[3][0] = 2.0f;
    EXPECT_EQ(mvp.view, glm::mat4(1.0f));
}

TEST(Mvp, NearAndFarFromProjection) {
    const glm::mat4 p = math::projMat(1.0f, 1.0f, 0.5f, 100.0f);
    EXPECT_NEAR(cn::scene::nearPlane(p), 0.5f, 1e-5f);
    EXPECT_NEAR(cn::scene::farPlane(p), 100.0f, 1e-2f);

    // Infinite far plane: P[2][2] = -1 exactly.
    glm::mat4 infinite = p;
    // With P[2][2] = -1 and P[3][2] = -2 * 0.5 = -1, near stays 0.5 while far must come out as
    // positive infinity.
    infinite[2][2] = -1.0f;
    infinite[3][2] = -1.0f;
    EXPECT_FLOAT_EQ(cn::scene::nearPlane(infinite), 0.5f);
    EXPECT_TRUE(std::isinf(cn::scene::farPlane(infinite)));
    EXPECT_GT(cn::scene::farPlane(infinite), 0.0f);
}

}  // namespace
