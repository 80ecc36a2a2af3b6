#pragma once

// Small geometric functions over GLM types shared by every pose solver, rasteriser and transform knob.
//
// Conventions: GLM 4x4 matrices are column-major, m[column][row]; points are column vectors, p' = M p;
// the translation of a rigid matrix is m[3].xyz. Euler angles (x, y, z) are radians and stand for
// Rz(z) * Ry(y) * Rx(x): a point is rotated about x first, then y, then z, in fixed axes.

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <utility>
#include <vector>

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

namespace math {

// Axis-aligned box. The image box is AABBox<int, false>: pixel loops run from min up to, not including, max.
// The flag is kept for interface compatibility; no operation depends on it.
template <typename T, bool Flag = false>
struct AABBox {
    T minX{};
    T minY{};
    T maxX{};
    T maxY{};

    T width() const { return maxX - minX; }
    T height() const { return maxY - minY; }
};

using ImageBox = AABBox<int, false>;

// A whole line through origin along direction (not normalised).
struct Ray {
    glm::vec3 origin{0.0f};
    glm::vec3 direction{0.0f};
};

// A point on the plane and its (not normalised) normal.
struct Plane {
    glm::vec3 point{0.0f};
    glm::vec3 normal{0.0f};
};

// ---- Rigid transforms ----

// Translate(translation) * Rz(angles.z) * Ry(angles.y) * Rx(angles.x).
template <typename T>
glm::mat<4, 4, T> toMat4(const glm::vec<3, T>& angles, const glm::vec<3, T>& translation) {
    const T half(0.5);
    const T cx = std::cos(half * angles.x), sx = std::sin(half * angles.x);
    const T cy = std::cos(half * angles.y), sy = std::sin(half * angles.y);
    const T cz = std::cos(half * angles.z), sz = std::sin(half * angles.z);

    // q = qz * qy * qx
    const T w = cz * cy * cx + sz * sy * sx;
    const T x = cz * cy * sx - sz * cx * sy;
    const T y = cz * cx * sy + cy * sx * sz;
    const T z = sz * cy * cx - sy * sx * cz;

    const T one(1), two(2);
    glm::mat<4, 4, T> m(one);
    m[0][0] = one - two * (y * y + z * z);
    m[0][1] = two * (x * y + w * z);
    m[0][2] = two * (x * z - w * y);
    m[1][0] = two * (x * y - w * z);
    m[1][1] = one - two * (x * x + z * z);
    m[1][2] = two * (y * z + w * x);
    m[2][0] = two * (x * z + w * y);
    m[2][1] = two * (y * z - w * x);
    m[2][2] = one - two * (x * x + y * y);
    m[0][3] = m[1][3] = m[2][3] = T(0);
    m[3] = glm::vec<4, T>(translation, one);
    return m;
}

template <typename T>
glm::mat<4, 4, T> toMat4(const std::pair<glm::vec<3, T>, glm::vec<3, T>>& rt) {
    return toMat4(rt.first, rt.second);
}

namespace detail {

// Quaternion of the upper-left 3x3 block taken as it is (no scale removal, no normalisation, no sign
// canonicalisation). The largest of the four candidate squares wins, ties keep the earlier one.
template <typename T>
glm::qua<T> matrixToQuat(const glm::mat<4, 4, T>& m) {
    const T fw = m[0][0] + m[1][1] + m[2][2];
    const T fx = m[0][0] - m[1][1] - m[2][2];
    const T fy = m[1][1] - m[0][0] - m[2][2];
    const T fz = m[2][2] - m[0][0] - m[1][1];

    int biggest = 0;
    T largest = fw;
    if (fx > largest) {
        largest = fx;
        biggest = 1;
    }
    if (fy > largest) {
        largest = fy;
        biggest = 2;
    }
    if (fz > largest) {
        largest = fz;
        biggest = 3;
    }

    const T big = std::sqrt(largest + T(1)) * T(0.5);
    const T mult = T(0.25) / big;
    glm::qua<T> q;
    switch (biggest) {
        case 0:
            q.w = big;
            q.x = (m[1][2] - m[2][1]) * mult;
            q.y = (m[2][0] - m[0][2]) * mult;
            q.z = (m[0][1] - m[1][0]) * mult;
            break;
        case 1:
            q.x = big;
            q.w = (m[1][2] - m[2][1]) * mult;
            q.y = (m[0][1] + m[1][0]) * mult;
            q.z = (m[2][0] + m[0][2]) * mult;
            break;
        case 2:
            q.y = big;
            q.w = (m[2][0] - m[0][2]) * mult;
            q.x = (m[0][1] + m[1][0]) * mult;
            q.z = (m[1][2] + m[2][1]) * mult;
            break;
        default:
            q.z = big;
            q.w = (m[0][1] - m[1][0]) * mult;
            q.x = (m[2][0] + m[0][2]) * mult;
            q.y = (m[1][2] + m[2][1]) * mult;
            break;
    }
    return q;
}

// Euler angles (x, y, z) of a quaternion with the angle about y in [-pi/2, pi/2].
template <typename T>
glm::vec<3, T> quatToEuler(const glm::qua<T>& q) {
    const T x = q.x, y = q.y, z = q.z, w = q.w;
    const T two(2);
    const T angleZ = std::atan2(two * (x * y + w * z), w * w + x * x - y * y - z * z);
    const T angleY = std::asin(std::clamp(-two * (x * z - w * y), T(-1), T(1)));
    const T sinX = two * (y * z + w * x);
    const T cosX = w * w - x * x - y * y + z * z;
    // Both are exactly zero only at the gimbal lock (angle about y = +-pi/2), where x and z share one
    // degree of freedom; the whole rotation is then given to x.
    if (sinX == T(0) && cosX == T(0)) return {two * std::atan2(x, w), angleY, angleZ};
    // Within rounding of the lock sinX and cosX (both ~ cos(angleY)) are noise, and so are the arguments of
    // angleZ; taking x from them independently would lose the rotation. Instead x is read from
    // Rz(-angleZ) * R = Ry * Rx, whose second row is (0, cos x, -sin x): exact whatever angleZ came out as,
    // and equal to atan2(sinX, cosX) away from the lock. R's entries are written homogeneously in q, so a
    // uniform scale of the block cancels.
    const T sz = std::sin(angleZ), cz = std::cos(angleZ);
    const T r01 = two * (x * y - w * z), r11 = w * w - x * x + y * y - z * z;
    const T r02 = two * (x * z + w * y), r12 = two * (y * z - w * x);
    const T angleX = std::atan2(sz * r02 - cz * r12, cz * r11 - sz * r01);
    return {angleX, angleY, angleZ};
}

// True when the bottom row is (0, 0, 0, 1) within a float 1e-6, i.e. no perspective division is needed.
template <typename T>
bool noProjectionTransformation(const glm::mat<4, 4, T>& m) {
    const T eps = T(1e-6f);
    return std::abs(m[0][3]) < eps && std::abs(m[1][3]) < eps && std::abs(m[2][3]) < eps &&
           std::abs(m[3][3] - T(1)) < eps;
}

}  // namespace detail

// (Euler angles, translation) of a rigid matrix; toMat4 of the result gives the matrix back.
// Single-precision matrices are decomposed in double: near the gimbal lock the angles about x and z come
// from differences of nearly equal terms, and float arithmetic there would cost several digits.
template <typename T>
std::pair<glm::vec<3, T>, glm::vec<3, T>> toEulerAnglesAndTranslation(const glm::mat<4, 4, T>& m) {
    using Work = std::conditional_t<std::is_same<T, float>::value, double, T>;
    const glm::vec<3, Work> angles = detail::quatToEuler(detail::matrixToQuat(glm::mat<4, 4, Work>(m)));
    return {glm::vec<3, T>(angles), glm::vec<3, T>(m[3])};
}

template <typename T>
std::pair<glm::qua<T>, glm::vec<3, T>> toQuatAndTranslation(const glm::mat<4, 4, T>& m) {
    return {detail::matrixToQuat(m), glm::vec<3, T>(m[3])};
}

// Each angle moved by whole turns to lie within half a turn of the reference angle of the same axis.
glm::vec3 unbreakRotation(const glm::vec3& reference, const glm::vec3& angles);

// ---- Point transforms (point first, matrix second) ----

template <typename T>
glm::vec<3, T> transform(const glm::vec<3, T>& p, const glm::mat<4, 4, T>& m) {
    const glm::vec<4, T> q = m * glm::vec<4, T>(p, T(1));
    return glm::vec<3, T>(q) / q.w;
}

template <typename T>
glm::vec<3, T> transformNoDiv(const glm::vec<3, T>& p, const glm::mat<4, 4, T>& m) {
    return glm::vec<3, T>(m * glm::vec<4, T>(p, T(1)));
}

void transformPointsInPlace(std::vector<glm::vec3>& points, const glm::mat4& m);

// ---- Rays and surfaces ----

// Viewing ray through image point p for m a projection to image pixels: from the camera-space origin
// through the unprojection of (p, 0).
Ray createCameraRay(const glm::mat4& m, const glm::vec2& p);
// The same from the projection's inverse, for callers casting many rays through one projection.
Ray createCameraRayFromInverse(const glm::mat4& inverse, const glm::vec2& p);

// The ray is a whole line (t may be negative); a ray parallel to the plane gives non-finite coordinates.
glm::vec3 intersect(const Plane& plane, const Ray& ray);

// Writes the hit with the triangle's plane whatever the result; returns whether it lies in the triangle
// (edges and vertices included); a non-finite hit (degenerate triangle, ray along the plane) is never inside.
bool intersectTriangle(const Ray& ray, const glm::vec3& a, const glm::vec3& b, const glm::vec3& c, glm::vec3& hit);

// Either winding; boundary points are inside; an empty polygon contains every point. A NaN in the point or
// the polygon is never inside.
bool isInside(const glm::vec2& p, const std::vector<glm::vec2>& polygon);

// Fan of triangles from polygon[0]; false for fewer than three points.
bool isInside(const glm::vec3& p, const std::vector<glm::vec3>& polygon);

// Clockwise in a y-up frame (or degenerate, or empty).
bool isBackFace(const std::vector<glm::vec2>& polygon);

// Drops consecutive repeats and a closing point equal to the first.
void removeDuplicates(std::vector<glm::vec3>& polygon);

// Newell's normal, normalised; a degenerate polygon gives non-finite components.
glm::vec3 calculatePolygonNormal(const std::vector<glm::vec3>& polygon);

// ---- Interpolation ----

// Weights (u, v, w) of a, b, c for p. The denominator, when asked for, is written before any division so
// that the caller can reject near-degenerate triangles; a zero denominator gives non-finite weights.
template <typename V>
void barycentric(const V& p, const V& a, const V& b, const V& c, float& u, float& v, float& w, float* denominator) {
    const V e0 = b - a, e1 = c - a, e2 = p - a;
    const float d00 = glm::dot(e0, e0);
    const float d11 = glm::dot(e1, e1);
    const float d01 = glm::dot(e0, e1);
    const float d20 = glm::dot(e2, e0);
    const float d21 = glm::dot(e2, e1);
    const float denom = d00 * d11 - d01 * d01;
    if (denominator) *denominator = denom;
    const float inv = 1.0f / denom;
    v = (d11 * d20 - d01 * d21) * inv;
    w = inv * (d00 * d21 - d01 * d20);
    u = 1.0f - v - w;
}

// ---- Image-space matrices ----

// Maps x in [-1, 1] onto [0, width] and y onto height / 2 +- width / 2 (same scale on both axes).
glm::mat4 toFormat(float width, float height);

glm::mat4 projMat(float s, float k, float near, float far);

}  // namespace math
