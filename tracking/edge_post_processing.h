#pragma once

// An optional second step of rigid tracking: the feature-solved pose is refined by the frame's image
// edges, held to poses whose reprojection error stays close to the feature solution's.

#include <memory>
#include <optional>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <glm/mat4x4.hpp>
#include <opencv2/core/mat.hpp>

#include "edges/edge_keyframe.h"
#include "edges/position_test.h"
#include "tracking/solvers/rigid/inliers.h"
#include "tracking/solvers/rigid/point_pair.h"

namespace edges::detail {
struct Mesh;
}
namespace ot::tracking {
class ExecutorClient;
}
namespace cn::pnp {
class LossFunction;
}

namespace tracking {

// What the edge step needs of the tracked object's owner.
class ExperimentalDataProvider {
public:
    virtual ~ExperimentalDataProvider() = default;
    // The frame as three float channels, R, G, B; false when there is none.
    virtual bool loadRgbImageAt(int frame, cv::Mat_<cv::Vec3f>& image) = 0;
    // The edge mesh of the tracked geometry; null when there is none.
    virtual std::shared_ptr<edges::detail::Mesh> loadEdjustingMesh() = 0;
    // The edge data of a keyframe at the frame, if it is one.
    virtual std::optional<edges::KeyFrameData> loadEdjustingKeyFrameDataAt(int frame) = 0;
};

namespace experimental {

// Accepts a model matrix whose loss-weighted mean reprojection error of the pairs differs from the
// feature solution's by at most the tolerance, either way.
class ReprojectionPositionTest : public edges::PositionTest {
public:
    static constexpr double TOLERANCE = 3.0;  // pixels

    ReprojectionPositionTest(const glm::mat4& viewProjection, const std::vector<cn::pnp::PointPair>& pairs,
                             const boost::shared_ptr<cn::pnp::LossFunction>& loss, const glm::mat4& solvedModel);

    bool isAcceptable(const glm::mat4& model) const override;

private:
    cn::pnp::WeightedAvgErrorCalculator m_calculator;
    double m_tolerance = TOLERANCE;
    double m_referenceError;
};

// The edge mask of the client's float mask: 255 where it is non-zero (zero, when inverted), else 0.
cv::Mat_<unsigned char> makeEdgeMask(const cv::Mat_<float>& mask, bool inverted);

// The solved model matrix refined by the frame's edges, or unchanged when fewer than ten pairs, any
// fixed degree of freedom, no edge mesh or no image leave nothing to refine. The last of the losses
// weighs the pairs (none: every pair counts fully).
glm::mat4 doExperimentalPostprocessing(ot::tracking::ExecutorClient& client, ExperimentalDataProvider& provider,
                                       int frame, const std::vector<cn::pnp::PointPair>& pairs,
                                       const std::vector<boost::shared_ptr<cn::pnp::LossFunction>>& losses,
                                       const glm::mat4& model, const glm::mat4& view, const glm::mat4& projection);

}  // namespace experimental

}  // namespace tracking
