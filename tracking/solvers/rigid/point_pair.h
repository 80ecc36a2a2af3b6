#pragma once

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

namespace cn::pnp {

// One 2D-3D correspondence: an observed image point (pixels, y up) and the matching point in the
// object's model space. Lists of pairs keep user-track pairs, when any take part, at their end.
struct PointPair {
    glm::vec2 m_imagePoint;
    glm::vec3 m_objectPoint;

    const glm::vec2& imagePoint() const { return m_imagePoint; }
    const glm::vec3& objectPoint() const { return m_objectPoint; }
};

}  // namespace cn::pnp
