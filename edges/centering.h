#pragma once

// The model's axis-aligned box moved to the origin, and where a camera stands relative to it.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

namespace edges::detail::precalc {

class Icosphere;

class Centering {
public:
    // A zero box and the identity.
    Centering();

    // The box over [first, last) of points (glm::vec3); points with a non-finite coordinate
    // are passed over. An empty range
    // keeps the inverted box (largest float below, lowest above) and the identity matrix.
    template <typename It>
    Centering(It first, It last) {
        glm::vec3 lo(std::numeric_limits<float>::max());
        glm::vec3 hi(-std::numeric_limits<float>::max());
        for (; first != last; ++first) {
            const glm::vec3& p = *first;
            if (!(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z))) continue;
            lo = glm::vec3(std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z));
            hi = glm::vec3(std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z));
        }
        init(lo, hi);
    }

    // Translation by minus the box centre.
    const glm::mat4& centeringMat() const { return m_centeringMat; }
    const glm::vec3& boxMin() const { return m_min; }
    const glm::vec3& boxMax() const { return m_max; }

    // Camera centre of a model-view matrix (model to camera space) in model space relative to the box
    // centre.
    glm::vec3 calcViewPoint(const glm::mat4& modelView) const;
    std::size_t calcIcosphereFaceIdx(const Icosphere& sphere, const glm::mat4& modelView) const;
    // Bounds inclusive.
    bool isInsideBbox(const glm::mat4& modelView) const;
    float calcDistanceToCenter(const glm::mat4& modelView) const;
    float bboxDiameter() const;

private:
    void init(const glm::vec3& lo, const glm::vec3& hi);

    glm::vec3 m_min{0.0f};
    glm::vec3 m_max{0.0f};
    glm::mat4 m_centeringMat{1.0f};
};

}  // namespace edges::detail::precalc
