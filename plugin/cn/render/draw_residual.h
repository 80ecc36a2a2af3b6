#pragma once

namespace cn::render {

// A stippled line from from to to and a 3-pixel point at to, in the current colour. Leaves the point
// size at 3. Instances: glm::vec2 and glm::vec3.
template <typename Point>
void drawResidual(const Point& from, const Point& to);

}  // namespace cn::render
