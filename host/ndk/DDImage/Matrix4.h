#pragma once

#include "DDImage/Vector3.h"

namespace DD {
namespace Image {

// A 4x4 float matrix stored by columns, as GLM stores it: m[c][r] is row r of column c, and
// the translation sits in column 3.
class Matrix4 {
public:
    Matrix4() { makeIdentity(); }

    float* operator[](int column) { return m_m[column]; }
    const float* operator[](int column) const { return m_m[column]; }
    const float* array() const { return &m_m[0][0]; }

    void makeIdentity();
    static Matrix4 identity() { return Matrix4(); }
    Matrix4 operator*(const Matrix4& o) const;
    Vector3 transform(const Vector3& p) const;  // point, w = 1, no divide
    // The point with w = 1 through all four rows: out[3] is the homogeneous w.
    void transform4(const Vector3& p, double out[4]) const;
    // The inverse (computed in double); the identity when the matrix is singular.
    Matrix4 inverse() const;
    bool operator==(const Matrix4& o) const;
    bool operator!=(const Matrix4& o) const { return !(*this == o); }

private:
    float m_m[4][4];
};

}  // namespace Image
}  // namespace DD
