#include "DDImage/Matrix4.h"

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

bool Matrix4::operator==(const Matrix4& o) const {
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            if (m_m[c][r] != o.m_m[c][r]) return false;
    return true;
}

}  // namespace Image
}  // namespace DD
