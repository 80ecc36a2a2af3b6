/*
 * Implements the column-major 4x4 float matrix: identity, product, point transforms, inverse and
 * exact equality. Every routine reads m_m[c][r] as row r of column c, so rows are walked by the
 * second index.
 */
#include "DDImage/Matrix4.h"

#include <cmath>
#include <utility>

namespace DD {
namespace Image {

void Matrix4::makeIdentity() {
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) m_m[c][r] = c == r ? 1.f : 0.f;
}

Matrix4 Matrix4::operator*(const Matrix4& o) const {
    Matrix4 out;
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) {
            float s = 0;
            // Entry (r, c) of the product is row r of this matrix times column c of o, so (A * B)
            // applied to a point equals A applied after B.
            for (int k = 0; k < 4; ++k) s += m_m[k][r] * o.m_m[c][k];
            out.m_m[c][r] = s;
        }
    return out;
}

Vector3 Matrix4::transform(const Vector3& p) const {
    const float in[4] = {p.x, p.y, p.z, 1.f};
    float out[3] = {0, 0, 0};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) out[r] += m_m[c][r] * in[c];
    return {out[0], out[1], out[2]};
}

void Matrix4::transform4(const Vector3& p, double out[4]) const {
    const double in[4] = {p.x, p.y, p.z, 1.0};
    for (int r = 0; r < 4; ++r) {
        out[r] = 0;
        for (int c = 0; c < 4; ++c) out[r] += double(m_m[c][r]) * in[c];
    }
}

Matrix4 Matrix4::inverse() const {
    // Gauss-Jordan with partial pivoting on [A | I], A[r][c] = m_m[c][r].
    double a[4][8];
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 8; ++c) a[r][c] = c < 4 ? double(m_m[c][r]) : (c - 4 == r ? 1.0 : 0.0);
    for (int col = 0; col < 4; ++col) {
        int pivot = col;
        for (int r = col + 1; r < 4; ++r)
            if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) pivot = r;
        // A pivot column with no usable entry means the matrix is singular, so the identity is
        // returned.
        if (std::fabs(a[pivot][col]) < 1e-300) return Matrix4();
        for (int c = 0; c < 8; ++c) std::swap(a[col][c], a[pivot][c]);
        const double d = a[col][col];
        for (int c = 0; c < 8; ++c) a[col][c] /= d;
        for (int r = 0; r < 4; ++r) {
            if (r == col) continue;
            const double f = a[r][col];
            for (int c = 0; c < 8; ++c) a[r][c] -= f * a[col][c];
        }
    }
    Matrix4 out;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) out.m_m[c][r] = static_cast<float>(a[r][c + 4]);
    return out;
}

bool Matrix4::operator==(const Matrix4& o) const {
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            if (m_m[c][r] != o.m_m[c][r]) return false;
    return true;
}

}  // namespace Image
}  // namespace DD
