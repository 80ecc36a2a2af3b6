/*
 * Refines a feature-solved rigid pose by the frame's image edges. It returns the model unchanged
 * whenever there are too few pairs, a fixed degree of freedom, no edge mesh or no image. Otherwise
 * the reprojection test fixes the solved pose's weighted error as a reference, and the test, the
 * client's mask turned into bytes, the grey image and the camera matrices go to edjustModel.
 */
#include "tracking/edge_post_processing.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "edges/edge_adjustment.h"
#include "edges/edge_mesh.h"
#include "rigged_geo/scene/mvp.h"
#include "tracking/executor_client.h"
#include "utils/progress.h"

namespace tracking::experimental {

namespace {

// With fewer pairs than this, the model is returned unchanged.
constexpr std::size_t MIN_PAIRS = 10;
constexpr double MIN_TIME = 0.2;
constexpr double MAX_TIME = 1.0;

}  // namespace

ReprojectionPositionTest::ReprojectionPositionTest(const glm::mat4& viewProjection,
                                                   const std::vector<cn::pnp::PointPair>& pairs,
                                                   const boost::shared_ptr<cn::pnp::LossFunction>& loss,
                                                   const glm::mat4& solvedModel)
    : m_calculator(viewProjection, pairs, loss), m_referenceError(m_calculator(solvedModel)) {}

bool ReprojectionPositionTest::isAcceptable(const glm::mat4& model) const {
    // For example, with a reference of 2.0 px, a model at 4.5 px passes (difference 2.5). One at
    // 5.5 px fails, and so would one more than 3 px below the reference.
    return std::abs(m_referenceError - m_calculator(model)) <= m_tolerance;
}

cv::Mat_<unsigned char> makeEdgeMask(const cv::Mat_<float>& mask, bool inverted) {
    cv::Mat_<unsigned char> out(mask.rows, mask.cols);
    for (int r = 0; r < mask.rows; ++r) {
        // With inverted false, 0.3 gives 255 and 0 gives 0; with inverted true, 0.3 gives 0 and 0
        // gives 255.
        for (int c = 0; c < mask.cols; ++c) out(r, c) = ((mask(r, c) != 0.0f) != inverted) ? 255 : 0;
    }
    return out;
}

glm::mat4 doExperimentalPostprocessing(ot::tracking::ExecutorClient& client, ExperimentalDataProvider& provider,
                                       int frame, const std::vector<cn::pnp::PointPair>& pairs,
                                       const std::vector<boost::shared_ptr<cn::pnp::LossFunction>>& losses,
                                       const glm::mat4& model, const glm::mat4& view, const glm::mat4& projection) {
    if (pairs.size() < MIN_PAIRS) return model;
    const std::vector<bool> fixed = client.fixedDoF();
    // A true flag on any transform, global or not, skips the refinement.
    if (std::any_of(fixed.begin(), fixed.end(), [](bool f) { return f; })) return model;
    const std::shared_ptr<edges::detail::Mesh> mesh = provider.loadEdjustingMesh();
    if (!mesh) return model;

    cv::Mat_<cv::Vec3f> rgb;
    cv::Mat_<float> grey;
    // A missing or empty image leaves grey empty, so the model comes back unchanged.
    if (provider.loadRgbImageAt(frame, rgb) && !rgb.empty()) cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
    if (grey.empty()) return model;

    cv::Mat_<float> clientMask;
    bool inverted = false;
    cv::Mat_<unsigned char> edgeMask;
    // Without a mask, edgeMask stays empty when it is passed on.
    if (client.loadMaskAt(frame, clientMask, inverted) && !clientMask.empty()) {
        edgeMask = makeEdgeMask(clientMask, inverted);
    }

    // An empty loss list gives a null loss.
    const boost::shared_ptr<cn::pnp::LossFunction> loss =
        losses.empty() ? boost::shared_ptr<cn::pnp::LossFunction>() : losses.back();
    const ReprojectionPositionTest test(projection * view, pairs, loss, model);
    cn::scene::Mvp mvp;
    mvp.model = model;
    mvp.view = view;
    mvp.viewInverse = glm::inverse(view);
    mvp.projection = projection;
    utils::NoProgressCallback progress;
    return edges::edjustModel(*mesh, mvp, grey, edgeMask, {}, progress, &test, MIN_TIME, MAX_TIME);
}

}  // namespace tracking::experimental
