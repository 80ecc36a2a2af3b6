/*
 * Keeps the model's bounding box shifted so its centre is the origin, along with that shift as a
 * matrix. Every camera query goes through calcViewPoint, which places the camera centre in this
 * centred space.
 */
#include "edges/centering.h"

#include <glm/geometric.hpp>
#include <glm/matrix.hpp>

#include "edges/icosphere.h"

namespace edges::detail::precalc {

Centering::Centering() = default;

void Centering::init(const glm::vec3& lo, const glm::vec3& hi) {
    const glm::vec3 centre = (lo + hi) * 0.5f;
    m_centeringMat = glm::mat4(1.0f);
    m_centeringMat[3] = glm::vec4(-centre, 1.0f);
    m_min = lo - centre;
    m_max = hi - centre;
}

glm::vec3 Centering::calcViewPoint(const glm::mat4& modelView) const {
    // The inverse model-view takes the camera-space origin into model space, and the translation
    // then subtracts the box centre; dividing by w allows for a projective last row.
    const glm::vec4 q = m_centeringMat * glm::inverse(modelView) * glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
    return glm::vec3(q) / q.w;
}

std::size_t Centering::calcIcosphereFaceIdx(const Icosphere& sphere, const glm::mat4& modelView) const {
    return findFace(sphere, glm::normalize(calcViewPoint(modelView)));
}

bool Centering::isInsideBbox(const glm::mat4& modelView) const {
    const glm::vec3 v = calcViewPoint(modelView);
    return v.x >= m_min.x && v.y >= m_min.y && v.z >= m_min.z && v.x <= m_max.x && v.y <= m_max.y && v.z <= m_max.z;
}

float Centering::calcDistanceToCenter(const glm::mat4& modelView) const {
    return glm::length(calcViewPoint(modelView));
}

float Centering::bboxDiameter() const { return glm::length(m_max - m_min); }

}  // namespace edges::detail::precalc
