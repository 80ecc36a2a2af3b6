/*
 * A three-float point or vector, zero by default; equality compares all three components exactly,
 * with no tolerance.
 */
#pragma once

namespace DD {
namespace Image {

struct Vector3 {
    float x = 0, y = 0, z = 0;
    Vector3() = default;
    Vector3(float x_, float y_, float z_) : x(x_), y(y_), z(z_) {}
    bool operator==(const Vector3& o) const { return x == o.x && y == o.y && z == o.z; }
};

}  // namespace Image
}  // namespace DD
