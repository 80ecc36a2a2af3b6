/*
 * Tests the geometry helpers against independently computed values: Euler angles to matrix and
 * back, quaternions, angle unwrapping, point transforms with and without the homogeneous division,
 * camera rays, plane and triangle hits, point-in-polygon tests, back faces, duplicate removal,
 * normals, barycentric weights, bilinear sampling and the image and projection matrices. Rotations
 * are checked element by element through maxRotationDiff. Tables of cases pin down edge behaviour:
 * gimbal lock, half turns, empty, degenerate and non-finite input. Random cases use fixed seeds,
 * so every run draws the same angles.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <glm/gtc/constants.hpp>

#include "math/bilinear.h"
#include "math/geometry.h"

namespace {

// Single-precision pi, so cases such as PI / 2 are the float value and not exactly half of the
// double pi.
constexpr float PI = 3.14159265358979f;

// Independent rotation: the product of the elementary right-handed rotations.
glm::dmat3 elementary(const glm::dvec3& a) {
    // The reference is built from sines and cosines alone, so it does not share code with
    // math::toMat4.
    const double cx = std::cos(a.x), sx = std::sin(a.x);
    const double cy = std::cos(a.y), sy = std::sin(a.y);
    const double cz = std::cos(a.z), sz = std::sin(a.z);
    // glm::dmat3 constructor takes columns.
    const glm::dmat3 rx(1, 0, 0, 0, cx, sx, 0, -sx, cx);
    const glm::dmat3 ry(cy, 0, -sy, 0, 1, 0, sy, 0, cy);
    const glm::dmat3 rz(cz, sz, 0, -sz, cz, 0, 0, 0, 1);
    // Applied to a vector, x turns first, then y, then z.
    return rz * ry * rx;
}

// Largest absolute element difference over the upper 3x3 part; A and B may differ in scalar type,
// so float results can be compared with a double reference.
template <typename A, typename B>
double maxRotationDiff(const A& a, const B& b) {
    double d = 0;
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r) d = std::max(d, std::abs(double(a[c][r]) - double(b[c][r])));
    return d;
}

TEST(ToMat4, MatchesElementaryRotationsForFloatAndDouble) {
    std::mt19937 rng(7);
    // The range runs past plus or minus pi, so angles outside the principal range are covered too.
    std::uniform_real_distribution<double> angle(-4.0, 4.0);
    for (int i = 0; i < 50; ++i) {
        const glm::dvec3 a(angle(rng), angle(rng), angle(rng));
        const glm::dvec3 t(1.5, -2.0, 3.25);
        const glm::dmat4 md = math::toMat4(a, t);
        const glm::mat4 mf = math::toMat4(glm::vec3(a), glm::vec3(t));
        const glm::dmat3 ref = elementary(a);
        EXPECT_LT(maxRotationDiff(glm::dmat3(md), ref), 1e-12);
        // Float rotations only get 1e-5 against the double reference; the double overload must
        // match to 1e-12.
        EXPECT_LT(maxRotationDiff(glm::mat3(mf), ref), 1e-5);
        // The translation fills column 3 as given, and md[c][3] for c below 3 is the bottom row,
        // which must be exactly zero for a rigid matrix.
        EXPECT_EQ(md[3], glm::dvec4(t, 1.0));
        EXPECT_EQ(md[0][3], 0.0);
        EXPECT_EQ(md[1][3], 0.0);
        EXPECT_EQ(md[2][3], 0.0);
    }
}

TEST(ToMat4, AxisConventions) {
    // Right-handed: a quarter turn about z carries +x onto +y.
    const glm::mat4 rz = math::toMat4(glm::vec3(0, 0, PI / 2), glm::vec3(0));
    const glm::vec3 px = math::transform(glm::vec3(1, 0, 0), rz);
    EXPECT_NEAR(px.x, 0, 1e-6);
    EXPECT_NEAR(px.y, 1, 1e-6);
    EXPECT_NEAR(px.z, 0, 1e-6);
    // The pair overload takes (angles, translation); a quarter turn about x carries +y onto +z.
    const glm::mat4 rx = math::toMat4(std::make_pair(glm::vec3(PI / 2, 0, 0), glm::vec3(0)));
    const glm::vec3 py = math::transform(glm::vec3(0, 1, 0), rx);
    EXPECT_NEAR(py.x, 0, 1e-6);
    EXPECT_NEAR(py.y, 0, 1e-6);
    EXPECT_NEAR(py.z, 1, 1e-6);
}

TEST(EulerConversion, RoundTripsIncludingNearGimbalLock) {
    const glm::vec3 t(4, 5, -6);
    // Besides general angles, cases approach y = plus or minus pi/2 by 1e-3, 1e-4 and 1e-5, where
    // float precision runs out.
    const glm::vec3 cases[] = {
        {0.3f, -0.7f, 1.1f},           {0, 0, 0},
        {-2.5f, 1.2f, 3.0f},           {0.4f, PI / 2 - 1e-3f, -0.2f},
        {0.4f, -PI / 2 + 1e-3f, 0.9f}, {1.0f, 1.5f, -1.0f},
        {-3.0f, -1.4f, 2.9f},          {0.3f, PI / 2 - 1e-4f, -0.4f},
        {0.3f, PI / 2 - 1e-5f, -0.4f}, {-0.8f, -PI / 2 + 1e-5f, 0.1f},
    };
    for (const glm::vec3& a : cases) {
        const auto rt = math::toEulerAnglesAndTranslation(math::toMat4(a, t));
        // The translation column is copied, not recomputed, so it must come back exactly.
        EXPECT_EQ(rt.second, t);
        // Angles themselves are unique away from the gimbal lock.
        if (std::abs(a.y) < 1.5f) {
            EXPECT_NEAR(rt.first.x, a.x, 2e-5) << a.x << " " << a.y << " " << a.z;
            EXPECT_NEAR(rt.first.y, a.y, 2e-5);
            EXPECT_NEAR(rt.first.z, a.z, 2e-5);
        }
        // Every case, locked or not, must give back the same rotation; 5e-4 allows for the float
        // loss near the lock.
        EXPECT_LT(maxRotationDiff(glm::mat3(math::toMat4(rt.first, t)), glm::mat3(math::toMat4(a, t))), 5e-4)
            << a.x << " " << a.y << " " << a.z;
    }
    // Double precision, random angles with y away from the lock: the angles themselves come back.
    std::mt19937 rng(17);
    // Keeping y within 1.5 rad of zero keeps the lock out of reach, so in double the angles
    // themselves must come back to 1e-11.
    std::uniform_real_distribution<double> around(-3.1, 3.1), tilt(-1.5, 1.5);
    for (int i = 0; i < 200; ++i) {
        const glm::dvec3 a(around(rng), tilt(rng), around(rng));
        const glm::dvec3 back = math::toEulerAnglesAndTranslation(math::toMat4(a, glm::dvec3(1, 2, 3))).first;
        EXPECT_NEAR(back.x, a.x, 1e-11) << a.x << " " << a.y << " " << a.z;
        EXPECT_NEAR(back.y, a.y, 1e-11);
        EXPECT_NEAR(back.z, a.z, 1e-11);
    }
}

TEST(EulerConversion, GimbalLockAndHalfTurnKeepRotation) {
    // At the lock only x - z (or x + z) is defined, so the angles need not come back, but the rotation must.
    // The angle about y comes from an arcsine of a value within rounding of +-1, which costs about
    // sqrt(float epsilon) there: hence the looser bound for single precision.
    const glm::vec3 cases[] = {{0.3f, PI / 2, -0.4f}, {0.7f, -PI / 2, 0.2f},  {1.0f, PI / 2, 1.0f},
                               {-2.0f, PI / 2, 0.5f}, {2.5f, -PI / 2, -1.3f}, {0, PI, 0},
                               {0, PI / 2, 0},        {0.2f, PI, -0.3f},      {-3.0f, -PI / 2, 3.0f}};
    for (const glm::vec3& a : cases) {
        const glm::mat4 m = math::toMat4(a, glm::vec3(0));
        const glm::vec3 back = math::toEulerAnglesAndTranslation(m).first;
        EXPECT_TRUE(std::isfinite(back.x) && std::isfinite(back.y) && std::isfinite(back.z));
        // The angle about y is folded into [-pi/2, pi/2], with 1e-6 slack for rounding.
        EXPECT_GE(back.y, -PI / 2 - 1e-6f);
        EXPECT_LE(back.y, PI / 2 + 1e-6f);
        EXPECT_LT(maxRotationDiff(glm::mat3(math::toMat4(back, glm::vec3(0))), glm::mat3(m)), 1e-3)
            << a.x << " " << a.y << " " << a.z;

        // Float PI / 2 widened to double is not exactly half pi, so it is replaced by the exact
        // value to put the double conversion right on the lock.
        const glm::dvec3 ad(a.x,
                            a.y == PI / 2    ? glm::half_pi<double>()
                            : a.y == -PI / 2 ? -glm::half_pi<double>()
                                             : double(a.y),
                            a.z);
        const glm::dmat4 md = math::toMat4(ad, glm::dvec3(0));
        const glm::dvec3 backD = math::toEulerAnglesAndTranslation(md).first;
        EXPECT_LT(maxRotationDiff(glm::dmat3(math::toMat4(backD, glm::dvec3(0))), glm::dmat3(md)), 1e-6)
            << ad.x << " " << ad.y << " " << ad.z;
    }
    // A half turn about y alone is the same rotation as half turns about x and z with y = 0:
    // Rz(pi) Rx(pi) = diag(-1, 1, -1) = Ry(pi). Since y is folded into [-pi/2, pi/2], the turn
    // shows up in x and z.
    const glm::vec3 halfTurn = math::toEulerAnglesAndTranslation(math::toMat4(glm::vec3(0, PI, 0), glm::vec3(0))).first;
    EXPECT_NEAR(std::abs(halfTurn.x), PI, 1e-5);
    EXPECT_NEAR(std::abs(halfTurn.z), PI, 1e-5);
}

TEST(EulerConversion, ExactGimbalLockUsesHandWrittenBranch) {
    // Both atan2 arguments of the angle about x vanish exactly for this quaternion; the whole rotation
    // about the locked axis goes to x.
    const glm::dquat q(0.5, 0.5, 0.5, -0.5);  // (w, x, y, z)
    // Expected x = pi/2, y = pi/2, z exactly 0: the angle about the locked axis goes to x alone.
    const glm::dvec3 a = math::detail::quatToEuler(q);
    EXPECT_NEAR(a.x, glm::pi<double>() / 2, 1e-12);
    EXPECT_NEAR(a.y, glm::pi<double>() / 2, 1e-12);
    EXPECT_EQ(a.z, 0.0);
    // Whatever the angles, the rebuilt matrix must equal the quaternion's own rotation.
    EXPECT_LT(maxRotationDiff(glm::dmat3(math::toMat4(a, glm::dvec3(0))), glm::mat3_cast(q)), 1e-12);
}

TEST(QuatConversion, IdentityAndEveryBranch) {
    // The identity must give the exact unit quaternion (0, 0, 0, 1) and exactly zero Euler angles,
    // with no rounding residue.
    const auto id = math::toQuatAndTranslation(glm::mat4(1.0f));
    EXPECT_EQ(id.first.x, 0.0f);
    EXPECT_EQ(id.first.y, 0.0f);
    EXPECT_EQ(id.first.z, 0.0f);
    EXPECT_EQ(id.first.w, 1.0f);
    EXPECT_EQ(math::toEulerAnglesAndTranslation(glm::mat4(1.0f)).first, glm::vec3(0));
    // Half turns about each axis select the x, y and z branches.
    const glm::dvec3 cases[] = {{3.0, 0.1, 0.2}, {0.1, 3.0, 0.2}, {0.2, 0.1, 3.0}, {0.5, -0.3, 0.4}};
    for (const glm::dvec3& a : cases) {
        const glm::dmat4 m = math::toMat4(a, glm::dvec3(0));
        const glm::dquat q = math::toQuatAndTranslation(m).first;
        EXPECT_NEAR(glm::length(q), 1.0, 1e-12);
        EXPECT_LT(maxRotationDiff(glm::mat3_cast(q), glm::dmat3(m)), 1e-12);
    }
}

TEST(UnbreakRotation, Table) {
    struct Case {
        float reference, angle, expected;
    };
    // Each result is the angle moved by whole turns to lie nearest the reference.
    const float twoPi = 6.2831855f;
    // For reference 10 and angle 0, 4 pi (about 12.57) is 2.57 away against 3.72 for 2 pi, so 4 pi
    // wins. An angle exactly half a turn from the reference is moved to the other side: pi becomes
    // -pi.
    const Case cases[] = {
        {0, twoPi + 0.1f, 0.1f}, {0, 3.5f, 3.5f - twoPi}, {0, 3.1415927f, -3.1415927f}, {0, -3.1415927f, 3.1415927f},
        {0, 0.5f, 0.5f},         {10, 0, 4 * 3.1415927f}, {-1, 5.0f, 5.0f - twoPi},     {0, -3 * twoPi - 0.2f, -0.2f},
    };
    for (const Case& c : cases) {
        const glm::vec3 r = math::unbreakRotation(glm::vec3(c.reference), glm::vec3(c.angle));
        EXPECT_NEAR(r.x, c.expected, 2e-5) << c.reference << " " << c.angle;
        // Reference and angle are the same on all three components, so the components must agree
        // exactly.
        EXPECT_EQ(r.x, r.y);
        EXPECT_EQ(r.x, r.z);
    }
}

TEST(Transform, DivisionAndAffineTest) {
    // m adds 2 to x and sets w = 2: (2, 4, 6) becomes (4, 4, 6) and then, divided by w, (2, 2, 3).
    glm::mat4 m(1.0f);
    m[3][3] = 2.0f;
    m[3][0] = 2.0f;
    EXPECT_EQ(math::transform(glm::vec3(2, 4, 6), m), glm::vec3(2, 2, 3));
    EXPECT_EQ(math::transformNoDiv(glm::vec3(2, 4, 6), m), glm::vec3(4, 4, 6));
    std::vector<glm::vec3> pts{{2, 4, 6}, {0, 0, 0}};
    math::transformPointsInPlace(pts, m);
    EXPECT_EQ(pts[0], glm::vec3(2, 2, 3));
    // The origin maps to (2, 0, 0) with w = 2, which gives (1, 0, 0) after the division.
    EXPECT_EQ(pts[1], glm::vec3(1, 0, 0));

    glm::mat4 nearAffine(1.0f);
    // A bottom-right entry within 5e-7 of 1 still counts as affine; 2e-6 off does not.
    nearAffine[3][3] = 1.0f + 5e-7f;
    EXPECT_TRUE(math::detail::noProjectionTransformation(nearAffine));
    nearAffine[3][3] = 1.0f + 2e-6f;
    EXPECT_FALSE(math::detail::noProjectionTransformation(nearAffine));
    glm::mat4 persp(1.0f);
    // A non-zero entry in the bottom row, as in a perspective matrix, is projective.
    persp[2][3] = -1.0f;
    EXPECT_FALSE(math::detail::noProjectionTransformation(persp));
}

TEST(Rays, CameraRayPlaneAndTriangle) {
    // Pixels: x' = 100 x / -z + 50, y' = 100 y / -z + 40.
    glm::mat4 p(0.0f);
    p[0][0] = 100;
    p[1][1] = 100;
    p[2][0] = -50;
    p[2][1] = -40;
    p[2][2] = -1;
    p[2][3] = -1;
    p[3][2] = -0.2f;
    // Pixel (150, 40) solves 100 x / -z + 50 = 150 and 100 y / -z + 40 = 40, so x = -z and y = 0.
    const math::Ray ray = math::createCameraRay(p, glm::vec2(150, 40));
    EXPECT_EQ(ray.origin, glm::vec3(0));
    // Direction proportional to (1, 0, -1).
    EXPECT_NEAR(ray.direction.x, -ray.direction.z, 1e-5 * std::abs(ray.direction.z));
    EXPECT_NEAR(ray.direction.y, 0, 1e-6);

    // A plane given by a point and a normal of length 2; the normal need not be unit length. The
    // ray along (1, 0, -1) meets z = -5 at x = 5.
    math::Plane plane{glm::vec3(0, 0, -5), glm::vec3(0, 0, 2)};
    const glm::vec3 hit = math::intersect(plane, ray);
    EXPECT_NEAR(hit.x, 5, 1e-4);
    EXPECT_NEAR(hit.z, -5, 1e-4);
    // Behind the origin: t < 0 still intersects.
    const glm::vec3 behind = math::intersect({glm::vec3(0, 0, 5), glm::vec3(0, 0, 1)}, ray);
    EXPECT_NEAR(behind.x, -5, 1e-4);

    glm::vec3 h;
    // A hit exactly on a vertex counts as inside.
    EXPECT_TRUE(math::intersectTriangle({{0, 0, 5}, {0, 0, -1}}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, h));
    EXPECT_EQ(h, glm::vec3(0, 0, 0));
    EXPECT_FALSE(math::intersectTriangle({{2, 2, 5}, {0, 0, -1}}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, h));
    // On a miss h still holds the hit with the triangle's plane.
    EXPECT_EQ(h, glm::vec3(2, 2, 0));
    EXPECT_TRUE(math::intersectTriangle({{0.5f, 0.5f, 5}, {0, 0, -1}}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, h));
}

TEST(PolygonTests, InsideTable) {
    // The same unit square in both windings; the inside test must not depend on the order.
    const std::vector<glm::vec2> ccw{{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    const std::vector<glm::vec2> cw{{0, 0}, {0, 1}, {1, 1}, {1, 0}};
    struct Case {
        glm::vec2 p;
        bool inside;
    };
    // Points on an edge, such as (1, 0.5), and on a vertex, such as (0, 0), count as inside.
    const Case cases[] = {{{0.5f, 0.5f}, true},  {{1.0f, 0.5f}, true},    {{0, 0}, true},
                          {{1.5f, 0.5f}, false}, {{0.5f, -0.01f}, false}, {{-1, -1}, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(math::isInside(c.p, ccw), c.inside) << c.p.x << "," << c.p.y;
        EXPECT_EQ(math::isInside(c.p, cw), c.inside) << c.p.x << "," << c.p.y;
    }
    // An empty polygon contains every point.
    EXPECT_TRUE(math::isInside(glm::vec2(100, 100), std::vector<glm::vec2>{}));

    // Non-finite input has no side: never inside, in 2-D or 3-D.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_FALSE(math::isInside(glm::vec2(nan, 0.5f), ccw));
    EXPECT_FALSE(math::isInside(glm::vec2(0.5f, 0.5f), std::vector<glm::vec2>{{0, 0}, {nan, 0}, {1, 1}, {0, 1}}));
    EXPECT_FALSE(math::isInside(glm::vec2(inf, inf), cw));
    const std::vector<glm::vec3> tri{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    EXPECT_FALSE(math::isInside(glm::vec3(nan, 0.2f, 0), tri));
    EXPECT_FALSE(math::isInside(glm::vec3(0.2f, 0.2f, 0), std::vector<glm::vec3>{{0, 0, 0}, {1, nan, 0}, {0, 1, 0}}));
}

TEST(PolygonTests, Inside3dFanAndTriangleEdges) {
    const std::vector<glm::vec3> quad{{0, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}};
    struct Case {
        glm::vec3 p;
        bool inside;
    };
    const Case cases[] = {
        {{1.5f, 0.5f, 0}, true}, {{0.5f, 1.5f, 0}, true}, {{1, 1, 3}, true},  // projected along the normal
        {{2, 2, 0}, true},       {{2, 1, 0}, true},       {{2.5f, 1, 0}, false}, {{-0.1f, 1, 0}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(math::isInside(c.p, quad), c.inside) << c.p.x << "," << c.p.y;
    // Two points make no polygon, so no point is inside.
    EXPECT_FALSE(math::isInside(glm::vec3(0), std::vector<glm::vec3>{{0, 0, 0}, {1, 0, 0}}));
    // A degenerate (collinear) triangle contains every point of the triangle test...
    EXPECT_TRUE(math::isInside(glm::vec3(5, 5, 5), std::vector<glm::vec3>{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}));
    // ...but it has no plane, so a ray never hits it: the non-finite hit is rejected.
    glm::vec3 h;
    EXPECT_FALSE(math::intersectTriangle({{5, 5, 5}, {0, 0, -1}}, {0, 0, 0}, {1, 0, 0}, {2, 0, 0}, h));
    EXPECT_FALSE(std::isfinite(h.x));
}

TEST(PolygonTests, BackFaceDuplicatesAndNormal) {
    const std::vector<glm::vec2> square{{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    EXPECT_FALSE(math::isBackFace(square));
    // Reversing the counter-clockwise square makes it a back face; an empty or collinear outline,
    // with zero area, counts as one too.
    EXPECT_TRUE(math::isBackFace(std::vector<glm::vec2>(square.rbegin(), square.rend())));
    EXPECT_TRUE(math::isBackFace({}));
    EXPECT_TRUE(math::isBackFace({{0, 0}, {1, 1}, {2, 2}}));

    const glm::vec3 A(0, 0, 0), B(1, 0, 0), C(0, 1, 0);
    // Runs of repeats collapse, and the closing A, equal to the first point, goes too, so the
    // outline is treated as closed.
    std::vector<glm::vec3> poly{A, A, B, B, C, A};
    math::removeDuplicates(poly);
    EXPECT_EQ(poly, (std::vector<glm::vec3>{A, B, C}));
    std::vector<glm::vec3> single{A, A, A};
    math::removeDuplicates(single);
    EXPECT_EQ(single, std::vector<glm::vec3>{A});
    std::vector<glm::vec3> empty;
    math::removeDuplicates(empty);
    EXPECT_TRUE(empty.empty());

    // Counter-clockwise in the xy plane, seen from +z, gives +z.
    const glm::vec3 n = math::calculatePolygonNormal({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}});
    EXPECT_NEAR(n.x, 0, 1e-7);
    EXPECT_NEAR(n.y, 0, 1e-7);
    EXPECT_NEAR(n.z, 1, 1e-7);
    // The same order in the yz plane, from y towards z, gives +x by the right-hand rule.
    const glm::vec3 tilted = math::calculatePolygonNormal({{0, 0, 0}, {0, 1, 0}, {0, 1, 1}, {0, 0, 1}});
    EXPECT_NEAR(tilted.x, 1, 1e-7);
}

TEST(Barycentric, WeightsAndDegenerateDenominator) {
    // c is off the z = 0 plane, so the 3-D overload is not reduced to a flat case.
    const glm::vec3 a(0, 0, 0), b(4, 0, 0), c(0, 4, 1);
    // den starts at -1 so the test can see that the call wrote it; the last argument may also be
    // nullptr.
    float u, v, w, den = -1;
    math::barycentric(b, a, b, c, u, v, w, &den);
    EXPECT_NEAR(u, 0, 1e-6);
    EXPECT_NEAR(v, 1, 1e-6);
    EXPECT_NEAR(w, 0, 1e-6);
    math::barycentric((a + b + c) / 3.0f, a, b, c, u, v, w, nullptr);
    EXPECT_NEAR(u, 1.0f / 3, 1e-6);
    EXPECT_NEAR(v, 1.0f / 3, 1e-6);
    EXPECT_NEAR(w, 1.0f / 3, 1e-6);

    // The weights reproduce the point for a 2-D triangle.
    const glm::vec2 a2(1, 1), b2(5, 2), c2(2, 6), p2(2.5f, 3.0f);
    math::barycentric(p2, a2, b2, c2, u, v, w, &den);
    const glm::vec2 back = u * a2 + v * b2 + w * c2;
    EXPECT_NEAR(back.x, p2.x, 1e-5);
    EXPECT_NEAR(back.y, p2.y, 1e-5);

    // Degenerate triangles: collinear and coincident.
    math::barycentric(glm::vec2(1, 1), glm::vec2(0, 0), glm::vec2(1, 1), glm::vec2(2, 2), u, v, w, &den);
    EXPECT_EQ(den, 0.0f);
    EXPECT_FALSE(std::isfinite(v));
    math::barycentric(glm::vec3(1), glm::vec3(0), glm::vec3(0), glm::vec3(0), u, v, w, &den);
    EXPECT_EQ(den, 0.0f);
}

TEST(Bilinear, SamplesPlaneExactly) {
    // Channels c, r and 2c + 3r are linear in the position, and bilinear sampling reproduces a
    // linear function exactly.
    cv::Mat_<cv::Vec<float, 4>> img(5, 6);
    for (int r = 0; r < img.rows; ++r)
        for (int c = 0; c < img.cols; ++c)
            img(r, c) = cv::Vec<float, 4>(float(c), float(r), float(2 * c + 3 * r), 1.0f);
    // The sample point is (x, y) = (column, row): channel 0, the column, comes back as 2.25.
    const glm::vec4 s = math::makeBilinearInterpolationImpl<glm::vec4>(img, glm::vec2(2.25f, 3.5f));
    EXPECT_NEAR(s.x, 2.25f, 1e-6);
    EXPECT_NEAR(s.y, 3.5f, 1e-6);
    EXPECT_NEAR(s.z, 2 * 2.25f + 3 * 3.5f, 1e-5);
    EXPECT_NEAR(s.w, 1.0f, 1e-6);

    cv::Mat_<cv::Vec<float, 2>> img2(2, 2);
    img2(0, 0) = {0, 1};
    img2(0, 1) = {1, 1};
    img2(1, 0) = {2, 1};
    img2(1, 1) = {7, 1};
    // The centre of a 2x2 image is the plain mean (0 + 1 + 2 + 7) / 4 = 2.5.
    const glm::vec2 s2 = math::makeBilinearInterpolationImpl<glm::vec2>(img2, glm::vec2(0.5f, 0.5f));
    EXPECT_NEAR(s2.x, 2.5f, 1e-6);
    const glm::vec2 corner = math::makeBilinearInterpolationImpl<glm::vec2>(img2, glm::vec2(0, 0));
    EXPECT_EQ(corner.x, 0.0f);
}

TEST(ImageMatrices, FormatAndProjection) {
    const glm::mat4 f = math::toFormat(200, 100);
    // The two points give x = 100 (x + 1) and y = 50 + 100 y.
    EXPECT_EQ(math::transform(glm::vec3(-1, 0, 0), f), glm::vec3(0, 50, 0));
    EXPECT_EQ(math::transform(glm::vec3(1, 1, 0), f), glm::vec3(200, 150, 0));
    const glm::mat4 p = math::projMat(1.0f, 1.5f, 1.0f, 10.0f);
    // For these arguments, depth -1 maps to -1 and depth -10 maps to +1.
    EXPECT_NEAR(math::transform(glm::vec3(0, 0, -1), p).z, -1.0f, 1e-6);
    EXPECT_NEAR(math::transform(glm::vec3(0, 0, -10), p).z, 1.0f, 1e-6);
    EXPECT_EQ(p[1][1], 3.0f);
    // A zero bottom-right entry means w has no constant term, as in a perspective matrix.
    EXPECT_EQ(p[3][3], 0.0f);
}

}  // namespace
