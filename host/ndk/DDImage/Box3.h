#pragma once

#include "DDImage/Vector3.h"

namespace DD {
namespace Image {

// An axis-aligned float box. Empty while its minimum x lies above its maximum x; a new box is
// empty (minimum (0, 0, 0), maximum (-1, 0, 0)) and the first expanded point becomes both corners.
class Box3 {
public:
    Box3() : m_min(0, 0, 0), m_max(-1, 0, 0) {}
    Box3(const Vector3& min, const Vector3& max) : m_min(min), m_max(max) {}

    const Vector3& min() const { return m_min; }
    const Vector3& max() const { return m_max; }
    void expand(const Vector3& p) {
        if (m_min.x > m_max.x) {
            m_min = m_max = p;
            return;
        }
        m_min = Vector3(p.x < m_min.x ? p.x : m_min.x, p.y < m_min.y ? p.y : m_min.y, p.z < m_min.z ? p.z : m_min.z);
        m_max = Vector3(p.x > m_max.x ? p.x : m_max.x, p.y > m_max.y ? p.y : m_max.y, p.z > m_max.z ? p.z : m_max.z);
    }

private:
    Vector3 m_min;
    Vector3 m_max;
};

}  // namespace Image
}  // namespace DD
