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

// The check of one pair against a projection whose entries are read once for a whole list rather than
// once a pair, where the sanitizer builds pay for every read. Each sum comes in the order of glm's
// matrix product, so that a pair is an inlier exactly when math::transform puts it within the
// threshold. Inclusive; a non-finite distance fails the comparison.
class InlierCheck {
public:
    InlierCheck(const glm::mat4& m, float threshold)
        : m_x{m[0][0], m[1][0], m[2][0], m[3][0]},
          m_y{m[0][1], m[1][1], m[2][1], m[3][1]},
          m_w{m[0][3], m[1][3], m[2][3], m[3][3]},
          m_thresholdSq(threshold * threshold) {}

    bool operator()(const pnp::PointPair& pair) const {
        const glm::vec3& p = pair.objectPoint();
        const float x = (m_x[0] * p.x + m_x[1] * p.y) + (m_x[2] * p.z + m_x[3]);
        const float y = (m_y[0] * p.x + m_y[1] * p.y) + (m_y[2] * p.z + m_y[3]);
        const float w = (m_w[0] * p.x + m_w[1] * p.y) + (m_w[2] * p.z + m_w[3]);
        const float dx = x / w - pair.imagePoint().x;
        const float dy = y / w - pair.imagePoint().y;
        return m_thresholdSq >= dx * dx + dy * dy;
    }

private:
    float m_x[4], m_y[4], m_w[4];
    float m_thresholdSq;
};

}  // namespace

void findInliers(const glm::mat4& modelViewProjection, float threshold, const std::vector<pnp::PointPair>& pairs,
                 std::vector<std::size_t>& inliers) {
    inliers.clear();
    const InlierCheck isInlier(modelViewProjection, threshold);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (isInlier(pairs[i])) {
            inliers.push_back(i);
        }
    }
}

bool findInliersBeating(const glm::mat4& modelViewProjection, float threshold, const std::vector<pnp::PointPair>& pairs,
                        std::size_t toBeat, std::vector<std::size_t>& inliers) {
    inliers.clear();
    const InlierCheck isInlier(modelViewProjection, threshold);
    const std::size_t n = pairs.size();
    for (std::size_t i = 0; i < n; ++i) {
        // Even with every pair left an inlier the count would stay at or below toBeat.
        if (inliers.size() + (n - i) <= toBeat) {
            return false;
        }
        if (isInlier(pairs[i])) {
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
