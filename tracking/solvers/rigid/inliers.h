#pragma once

#include <cstddef>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <glm/mat4x4.hpp>

#include "tracking/solvers/rigid/point_pair.h"

namespace cn {

// The reprojection distance, in pixels, below which a pair counts as an inlier for an image of
// the given size: 2 pixels up to 400000 pixels, growing with the image's diagonal above.
float computeMaxPnPErr(std::size_t width, std::size_t height);

// Replaces `inliers` with the ascending indices of the pairs that `modelViewProjection` projects
// within `threshold` pixels of their image points (inclusive). A non-finite distance is never an
// inlier.
void findInliers(const glm::mat4& modelViewProjection, float threshold, const std::vector<pnp::PointPair>& pairs,
                 std::vector<std::size_t>& inliers);

// findInliers for a search that keeps a pose only when it has more than `toBeat` inliers: stops, false,
// as soon as the pairs left cannot take the count past toBeat (`inliers` then holds an unfinished
// list); true with the same list as findInliers otherwise.
bool findInliersBeating(const glm::mat4& modelViewProjection, float threshold, const std::vector<pnp::PointPair>& pairs,
                        std::size_t toBeat, std::vector<std::size_t>& inliers);

namespace pnp {

class LossFunction;

// Pose quality of a candidate model matrix: the mean reprojection distance of the pairs after the
// loss has weighted each residual component, so outliers contribute little or nothing.
class WeightedAvgErrorCalculator {
public:
    // `viewProjection` maps world coordinates to pixels (projection times view). The pairs are
    // copied; the loss is shared. Without a loss every weight is 1.
    WeightedAvgErrorCalculator(const glm::mat4& viewProjection, const std::vector<PointPair>& pairs,
                               const boost::shared_ptr<LossFunction>& loss);

    // Pixels; 0 without pairs. A residual component the loss weighs 0 adds nothing, even when it is
    // not finite.
    double operator()(const glm::mat4& model) const;

private:
    glm::mat4 m_viewProjection;
    std::vector<PointPair> m_pairs;
    boost::shared_ptr<LossFunction> m_loss;
};

}  // namespace pnp
}  // namespace cn
