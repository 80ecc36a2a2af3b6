#include "math/merging/rotation_blend.h"

#include <cmath>

#include <glm/geometric.hpp>

namespace ot::merging {

void toAxisAngle(const glm::mat3& mat, glm::vec3& axis, float& angle) {
    // M(r, c): row r, column c; glm stores columns, so M(r, c) = mat[c][r].
    auto M = [&mat](int r, int c) { return mat[c][r]; };
    constexpr float EPS = 0.01f;
    constexpr float EPS2 = 0.1f;
    // The antisymmetric part of a product of float rotations is off by a few 1e-7 even when the true
    // rotation is none.
    constexpr float ROUNDING = 1e-6f;
    if (std::abs(M(0, 1) - M(1, 0)) < EPS && std::abs(M(0, 2) - M(2, 0)) < EPS && std::abs(M(1, 2) - M(2, 1)) < EPS) {
        if (std::abs(M(0, 1) + M(1, 0)) < EPS2 && std::abs(M(0, 2) + M(2, 0)) < EPS2 &&
            std::abs(M(1, 2) + M(2, 1)) < EPS2 && std::abs(M(0, 0) + M(1, 1) + M(2, 2) - 3.0f) < EPS2) {
            // Near the identity. The antisymmetric part is 2 sin(angle) times the axis; a tracker's drift
            // between keyframes lives here (a few tenths of a degree), so only rounding noise counts as no
            // rotation. atan2 keeps the angle exact where acos of the trace would lose it.
            const glm::vec3 v(M(2, 1) - M(1, 2), M(0, 2) - M(2, 0), M(1, 0) - M(0, 1));
            const float s = glm::length(v);
            if (s < ROUNDING) {
                angle = 0.0f;
                axis = glm::vec3(1.0f, 0.0f, 0.0f);
                return;
            }
            angle = std::atan2(s / 2.0f, (M(0, 0) + M(1, 1) + M(2, 2) - 1.0f) / 2.0f);
            axis = v / s;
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
    const glm::vec3 v(M(2, 1) - M(1, 2), M(0, 2) - M(2, 0), M(1, 0) - M(0, 1));
    // At least one antisymmetric term is 0.01 or more here, so the length is never near zero.
    const float len = glm::length(v);
    // atan2 rather than acos of the trace: acos loses about 1e-5 rad on turns of a degree, which a blend
    // of two close poses cannot afford.
    const float c = (M(0, 0) + M(1, 1) + M(2, 2) - 1.0f) / 2.0f;
    angle = std::atan2(len / 2.0f, c);
    axis = v / len;
    if (c < 0.0f) {
        // Past a quarter turn the antisymmetric part shrinks towards the half turn and its direction
        // grows uncertain; the symmetric part, (1 - c) a a^T once c is taken off the diagonal, holds the
        // axis well. Its sign still comes from the antisymmetric part.
        int k = 0;
        for (int i = 1; i < 3; ++i) {
            if (M(i, i) > M(k, k)) {
                k = i;
            }
        }
        glm::vec3 row;
        for (int i = 0; i < 3; ++i) {
            row[i] = (M(k, i) + M(i, k)) / 2.0f - (i == k ? c : 0.0f);
        }
        const float rowLen = glm::length(row);
        if (rowLen > 0.0f) {
            axis = (glm::dot(row, v) < 0.0f ? -row : row) / rowLen;
        }
    }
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
