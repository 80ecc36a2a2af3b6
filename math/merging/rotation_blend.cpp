#include "math/merging/rotation_blend.h"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>

namespace ot::merging {

void toAxisAngle(const glm::mat3& mat, glm::vec3& axis, float& angle) {
    // M(r, c): row r, column c; glm stores columns, so M(r, c) = mat[c][r].
    auto M = [&mat](int r, int c) { return mat[c][r]; };
    constexpr float EPS = 0.01f;
    constexpr float EPS2 = 0.1f;
    if (std::abs(M(0, 1) - M(1, 0)) < EPS && std::abs(M(0, 2) - M(2, 0)) < EPS && std::abs(M(1, 2) - M(2, 1)) < EPS) {
        if (std::abs(M(0, 1) + M(1, 0)) < EPS2 && std::abs(M(0, 2) + M(2, 0)) < EPS2 &&
            std::abs(M(1, 2) + M(2, 1)) < EPS2 && std::abs(M(0, 0) + M(1, 1) + M(2, 2) - 3.0f) < EPS2) {
            angle = 0.0f;
            axis = glm::vec3(1.0f, 0.0f, 0.0f);
            return;
        }
        angle = static_cast<float>(M_PI);
        const float xx = (M(0, 0) + 1.0f) / 2.0f;
        const float yy = (M(1, 1) + 1.0f) / 2.0f;
        const float zz = (M(2, 2) + 1.0f) / 2.0f;
        const float xy = (M(0, 1) + M(1, 0)) / 4.0f;
        const float xz = (M(0, 2) + M(2, 0)) / 4.0f;
        const float yz = (M(1, 2) + M(2, 1)) / 4.0f;
        if (xx > yy && xx > zz) {
            if (xx < EPS) {
                axis = glm::vec3(0.0f, 0.7071f, 0.7071f);
            } else {
                const float x = std::sqrt(xx);
                axis = glm::vec3(x, xy / x, xz / x);
            }
        } else if (yy > zz) {
            if (yy < EPS) {
                axis = glm::vec3(0.7071f, 0.0f, 0.7071f);
            } else {
                const float y = std::sqrt(yy);
                axis = glm::vec3(xy / y, y, yz / y);
            }
        } else {
            if (zz < EPS) {
                axis = glm::vec3(0.7071f, 0.7071f, 0.0f);
            } else {
                const float z = std::sqrt(zz);
                axis = glm::vec3(xz / z, yz / z, z);
            }
        }
        return;
    }
    float s = std::sqrt((M(2, 1) - M(1, 2)) * (M(2, 1) - M(1, 2)) + (M(0, 2) - M(2, 0)) * (M(0, 2) - M(2, 0)) +
                        (M(1, 0) - M(0, 1)) * (M(1, 0) - M(0, 1)));
    if (std::abs(s) < 0.001f) {
        s = 1.0f;
    }
    // Rounding can push the cosine a hair outside [-1, 1]; acos would then give NaN.
    const float c = std::clamp((M(0, 0) + M(1, 1) + M(2, 2) - 1.0f) / 2.0f, -1.0f, 1.0f);
    angle = std::acos(c);
    axis = glm::vec3((M(2, 1) - M(1, 2)) / s, (M(0, 2) - M(2, 0)) / s, (M(1, 0) - M(0, 1)) / s);
}

glm::mat3 axisAngleMatrix(const glm::vec3& axisIn, float angle) {
    const float len = glm::length(axisIn);
    if (!(len > 0.0f)) {
        return glm::mat3(1.0f);
    }
    const glm::vec3 a = axisIn / len;
    const float c = std::cos(angle);
    const float s = std::sin(angle);
    const float t = 1.0f - c;
    glm::mat3 r;
    // Columns of the rotation matrix.
    r[0] = glm::vec3(t * a.x * a.x + c, t * a.x * a.y + s * a.z, t * a.x * a.z - s * a.y);
    r[1] = glm::vec3(t * a.x * a.y - s * a.z, t * a.y * a.y + c, t * a.y * a.z + s * a.x);
    r[2] = glm::vec3(t * a.x * a.z + s * a.y, t * a.y * a.z - s * a.x, t * a.z * a.z + c);
    return r;
}

glm::mat4 makeLinearInterpolation(const glm::mat4& m1, const glm::mat4& m2, float t) {
    const glm::mat3 r1(m1);
    const glm::mat3 r2(m2);
    glm::vec3 axis;
    float angle = 0.0f;
    toAxisAngle(r2 * glm::transpose(r1), axis, angle);
    const glm::mat3 r = axisAngleMatrix(axis, t * angle) * r1;
    glm::mat4 out(r);
    const glm::vec3 t1(m1[3]);
    const glm::vec3 t2(m2[3]);
    out[3] = glm::vec4(t1 + t * (t2 - t1), 1.0f);
    return out;
}

}  // namespace ot::merging
