/*
 * A two-float point or vector, zero by default, compared by exact equality.
 */
#pragma once

namespace DD {
namespace Image {

struct Vector2 {
    float x = 0, y = 0;
    Vector2() = default;
    Vector2(float x_, float y_) : x(x_), y(y_) {}
    bool operator==(const Vector2& o) const { return x == o.x && y == o.y; }
};

}  // namespace Image
}  // namespace DD
