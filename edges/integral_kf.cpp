#include "edges/integral_kf.h"

#include <cmath>

#include <glm/geometric.hpp>

#include "math/geometry.h"

namespace edges::details {

namespace {

// cos(70 degrees): the most oblique view of a surface point that still counts. Exact for a model-view
// without scale; a scaled one scales the normal with it.
constexpr float MIN_FACING_COSINE = 0.34202f;

bool checkAngle(const glm::mat4& modelView, const EdgePoint& point) {
    const glm::vec3 c = math::transform(point.position, modelView);
    const glm::vec3 n = math::transform(point.position + point.normal, modelView) - c;
    return glm::dot(-c / glm::length(c), n) >= MIN_FACING_COSINE;
}

}  // namespace

KfBasedIntegralCalculator::KfBasedIntegralCalculator(const std::vector<EdgePoint>& points, const Mask2D& mask)
    : m_points(points), m_mask(mask) {}

template <typename Visitor>
void KfBasedIntegralCalculator::visitCountedPoints(const glm::mat4& modelView, const glm::mat4& projection,
                                                   Visitor&& visitor) const {
    const glm::mat4 pmv = projection * modelView;
    for (const EdgePoint& point : m_points) {
        if (!checkAngle(modelView, point)) continue;
        const glm::vec2 p(math::transform(point.position, pmv));
        if (!m_gradient.canTakeAt(p) || isMasked(m_mask, p)) continue;
        const glm::vec2 q(math::transform(point.position + point.gradientDirection, pmv));
        const float length = glm::length(q - p);
        // A direction seen end-on has no image direction; its NaN response would poison the sum.
        if (!(length > 0.0f) || !std::isfinite(length)) continue;
        const glm::vec2 direction = (q - p) / length;
        visitor(point, static_cast<double>(glm::dot(direction, m_gradient.at(p))));
    }
}

std::pair<std::uint64_t, double> KfBasedIntegralCalculator::calcSumAndCount(const glm::mat4& modelView,
                                                                            const glm::mat4& projection) const {
    std::uint64_t count = 0;
    double sum = 0.0;
    visitCountedPoints(modelView, projection, [&](const EdgePoint&, double response) {
        ++count;
        sum += response;
    });
    return {count, sum};
}

double KfBasedIntegralCalculator::operator()(const glm::mat4& modelView, const glm::mat4& projection) const {
    const auto [count, sum] = calcSumAndCount(modelView, projection);
    return count == 0 ? 0.0 : sum / static_cast<double>(count);
}

std::vector<EdgeResponseAtPoint> KfBasedIntegralCalculator::calcEdgeResponses(const glm::mat4& modelView,
                                                                              const glm::mat4& projection) const {
    std::vector<EdgeResponseAtPoint> responses;
    visitCountedPoints(modelView, projection, [&](const EdgePoint& point, double response) {
        responses.push_back(
            {point.position, glm::normalize(glm::cross(point.gradientDirection, point.normal)), response});
    });
    return responses;
}

}  // namespace edges::details
