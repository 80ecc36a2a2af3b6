#include "tracking/solvers/rigid/inliers.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "math/geometry.h"
#include "math/lmsolver/loss_function.h"

namespace cn {

float computeMaxPnPErr(std::size_t width, std::size_t height) {
    const double pixels = static_cast<double>(static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height));
    return static_cast<float>(std::max(2.0, std::sqrt(pixels / 100000.0)));
}

namespace {

// Inclusive; a non-finite distance fails the comparison.
inline bool isInlier(const glm::mat4& modelViewProjection, float thresholdSq, const pnp::PointPair& pair) {
    const glm::vec3 projected = math::transform(pair.objectPoint(), modelViewProjection);
    const float dx = projected.x - pair.imagePoint().x;
    const float dy = projected.y - pair.imagePoint().y;
    return thresholdSq >= dx * dx + dy * dy;
}

}  // namespace

void findInliers(const glm::mat4& modelViewProjection, float threshold, const std::vector<pnp::PointPair>& pairs,
                 std::vector<std::size_t>& inliers) {
    inliers.clear();
    const float thresholdSq = threshold * threshold;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (isInlier(modelViewProjection, thresholdSq, pairs[i])) {
            inliers.push_back(i);
        }
    }
}

bool findInliersBeating(const glm::mat4& modelViewProjection, float threshold, const std::vector<pnp::PointPair>& pairs,
                        std::size_t toBeat, std::vector<std::size_t>& inliers) {
    inliers.clear();
    const float thresholdSq = threshold * threshold;
    const std::size_t n = pairs.size();
    for (std::size_t i = 0; i < n; ++i) {
        // Even with every pair left an inlier the count would stay at or below toBeat.
        if (inliers.size() + (n - i) <= toBeat) {
            return false;
        }
        if (isInlier(modelViewProjection, thresholdSq, pairs[i])) {
            inliers.push_back(i);
        }
    }
    return inliers.size() > toBeat;
}

namespace pnp {

WeightedAvgErrorCalculator::WeightedAvgErrorCalculator(const glm::mat4& viewProjection,
                                                       const std::vector<PointPair>& pairs,
                                                       const boost::shared_ptr<LossFunction>& loss)
    : m_viewProjection(viewProjection), m_pairs(pairs), m_loss(loss) {}

double WeightedAvgErrorCalculator::operator()(const glm::mat4& model) const {
    const std::size_t n = m_pairs.size();
    if (n == 0) {
        return 0.0;
    }
    const glm::mat4 m = m_viewProjection * model;
    std::vector<double> residuals(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        const glm::vec4 p = m * glm::vec4(m_pairs[i].objectPoint(), 1.0f);
        residuals[2 * i] = p.x / p.w - m_pairs[i].imagePoint().x;
        residuals[2 * i + 1] = p.y / p.w - m_pairs[i].imagePoint().y;
    }
    std::vector<double> weights;
    if (m_loss) {
        weights = computeWeights(*m_loss, residuals);
    }
    if (weights.size() != residuals.size()) {
        weights.assign(residuals.size(), 1.0);
    }
    // A component the loss gives no weight adds nothing, also when it is not finite (a lost track,
    // a point on the camera plane): 0 times infinity must not turn the whole measure into NaN.
    auto weighted = [&weights, &residuals](std::size_t k) {
        return weights[k] == 0.0 ? 0.0 : weights[k] * residuals[k];
    };
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const double x = weighted(2 * i);
        const double y = weighted(2 * i + 1);
        sum += static_cast<float>(std::sqrt(x * x + y * y) / static_cast<double>(n));
    }
    return sum;
}

}  // namespace pnp
}  // namespace cn
