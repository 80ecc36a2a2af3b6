#include "features/detection.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include <boost/make_shared.hpp>

#include "math/lmsolver/loss_function.h"
#include "math/lmsolver/select_elements.h"
#include "rigged_geo/render/ids_renderer.h"
#include "rigged_geo/scene/geometer.h"
#include "tracking/solvers/rigid/closed_form_pnp.h"
#include "tracking/solvers/rigid/inliers.h"
#include "tracking/solvers/rigid/pnp.h"
#include "tracking/solvers/rigid/sample_consensus.h"
#include "tracking/solvers/rigid/smoothing_config.h"
#include "utils/base_exception.h"

namespace features::details {
namespace {

// Fewer distinct image points than this cannot carry a trustworthy pose.
constexpr std::size_t MIN_DISTINCT_POINTS = 8;
constexpr float INLIER_THRESHOLD = 10.0f;
constexpr std::size_t CONSENSUS_ITERATIONS = 10000;
constexpr double FEATURE_INLIER_SHARE = 0.15;

const std::vector<bool> NOTHING_FIXED(6, false);

template <typename T>
std::vector<T> concat(std::vector<T> a, const std::vector<T>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct InlierIds {
    std::vector<std::size_t> pairs;
    std::vector<std::size_t> helpers;
};

// Sample consensus, then EPnP on its inliers and the inliers of that pose; on success mvp's model
// matrix becomes the EPnP pose, on failure both lists are empty and mvp is untouched.
InlierIds findInliersIds(const std::vector<cn::pnp::PointPair>& pairs,
                         const std::vector<cn::pnp::PointPair>& helperPairs, cn::scene::Mvp& mvp,
                         double minInlierRatio) {
    InlierIds ids;
    const bool ok =
        cn::pnp::runParallelProsac(mvp, pairs, helperPairs, NOTHING_FIXED, cn::pnp::SmoothingConfig(), INLIER_THRESHOLD,
                                   CONSENSUS_ITERATIONS, minInlierRatio, false, ids.pairs, ids.helpers);
    if (!ok || ids.pairs.size() + ids.helpers.size() < MIN_DISTINCT_POINTS) {
        return {};
    }
    const glm::mat4 model = cn::pnp::solveEPnP(
        concat(utils::selectElements(pairs, ids.pairs), utils::selectElements(helperPairs, ids.helpers)), mvp);
    const glm::mat4 vpm = mvp.projection * mvp.view * model;
    cn::findInliers(vpm, INLIER_THRESHOLD, pairs, ids.pairs);
    cn::findInliers(vpm, INLIER_THRESHOLD, helperPairs, ids.helpers);
    mvp.model = model;
    return ids;
}

// Plain least squares, then Huber, then Tukey, each from where the previous ended.
glm::mat4 solvePosition(const std::vector<cn::pnp::PointPair>& pairs,
                        const std::vector<cn::pnp::PointPair>& helperPairs, const cn::scene::Mvp& mvp,
                        const std::vector<double>& helperWeights) {
    static const cn::pnp::LossSchedule losses{boost::shared_ptr<cn::pnp::LossFunction>(),
                                              boost::make_shared<cn::pnp::HuberLoss>(),
                                              boost::make_shared<cn::pnp::TukeyLoss>()};
    return cn::pnp::solvePnP(concat(pairs, helperPairs), mvp, NOTHING_FIXED, losses, helperWeights,
                             cn::pnp::SmoothingConfig());
}

}  // namespace

void checkFrameData(const FrameData& data) {
    const auto n = static_cast<int>(data.keyPoints.size());
    const bool empty = n == 0 && data.descriptors.rows == 0 && data.histograms.rows == 0;
    if (!empty && (data.descriptors.rows != n || data.descriptors.cols != DESCRIPTOR_ROW_SIZE ||
                   data.histograms.rows != n || data.histograms.cols != HIST_DESCRIPTOR_ROW_SIZE)) {
        throw utils::BaseException(
            "Frame detection data: the descriptor and histogram rows do not match the key points");
    }
}

std::size_t countPointPairsWithUniqueImagePoint(const std::vector<cn::pnp::PointPair>& pairs) {
    std::vector<glm::vec2> points;
    points.reserve(pairs.size());
    for (const cn::pnp::PointPair& p : pairs) points.push_back(p.m_imagePoint);
    const auto less = [](const glm::vec2& a, const glm::vec2& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); };
    std::sort(points.begin(), points.end(), less);
    return static_cast<std::size_t>(std::unique(points.begin(), points.end()) - points.begin());
}

void mergeByDistance(std::vector<Correspondence>& pool, const std::vector<Correspondence>& batch) {
    std::vector<Correspondence> merged;
    merged.reserve(pool.size() + batch.size());
    std::merge(pool.begin(), pool.end(), batch.begin(), batch.end(), std::back_inserter(merged),
               [](const Correspondence& a, const Correspondence& b) { return a.distance < b.distance; });
    pool.swap(merged);
}

UnprojectedKeyPoints unproject(const FrameData& data, const rg::Geo& geo, const rg::FaceIdSet& ignoredFaces,
                               const cn::scene::Mvp& mvp, int width, int height) {
    cn::render::IdsRenderer renderer(std::max(width, 0), std::max(height, 0));
    renderer.render(geo, mvp.view * mvp.model, mvp.projection, true);
    const cn::scene::IdsMaskGeometer geometer(geo, mvp, renderer.ids());

    UnprojectedKeyPoints result;
    std::vector<int> kept;
    for (std::size_t i = 0; i < data.keyPoints.size(); ++i) {
        glm::vec3 point;
        const cv::Point2f& p = data.keyPoints[i].pt;
        const std::size_t face = geometer.unproject(toViewPoint(p), &point, nullptr);
        if (face == rg::NO_FACE || ignoredFaces.contains(face)) {
            continue;
        }
        result.keyPoints.push_back(data.keyPoints[i]);
        result.objectPoints.push_back(point);
        kept.push_back(static_cast<int>(i));
    }
    const auto count = static_cast<int>(kept.size());
    result.descriptors.create(count, data.descriptors.cols);
    result.histograms.create(count, data.histograms.cols);
    for (int k = 0; k < count; ++k) {
        data.descriptors.row(kept[k]).copyTo(result.descriptors.row(k));
        data.histograms.row(kept[k]).copyTo(result.histograms.row(k));
    }
    return result;
}

PositionDetection detectPositionImpl(const cn::scene::Mvp& mvp, const rg::Geo& geo, const rg::FaceIdSet& ignoredFaces,
                                     const FrameData& frame, int width, int height,
                                     const std::vector<KeyFrameInfo>& keyFrames,
                                     const std::vector<cn::pnp::PointPair>& helperPairs,
                                     const std::vector<double>& helperWeights) {
    if (helperWeights.size() != helperPairs.size()) {
        throw utils::BaseException("Pose detection needs one weight per helper pair");
    }
    checkFrameData(frame);

    std::vector<Correspondence> pool;
    for (const KeyFrameInfo& keyFrame : keyFrames) {
        checkFrameData(keyFrame.data);
        UnprojectedKeyPoints lifted = unproject(keyFrame.data, geo, ignoredFaces, keyFrame.mvp, width, height);
        const FrameData keyFrameData{lifted.keyPoints, lifted.descriptors, lifted.histograms};
        std::vector<Correspondence> batch;
        for (const Match& m : findMatches(keyFrameData, frame)) {
            batch.push_back({toViewPoint(frame.keyPoints[m.second].pt), lifted.objectPoints[m.first], m.distance});
        }
        mergeByDistance(pool, batch);
    }

    // Best descriptor distance first: the order the sample consensus takes as decreasing quality.
    std::vector<cn::pnp::PointPair> pairs;
    pairs.reserve(pool.size());
    for (const Correspondence& c : pool) pairs.push_back({c.imagePoint, c.objectPoint});

    if (countPointPairsWithUniqueImagePoint(pairs) + countPointPairsWithUniqueImagePoint(helperPairs) <
        MIN_DISTINCT_POINTS) {
        return {};
    }
    // Without keyframes the feature-share rule cannot be met; only the helper rule can succeed.
    const double minInlierRatio = keyFrames.empty() ? std::numeric_limits<double>::infinity()
                                                    : FEATURE_INLIER_SHARE / static_cast<double>(keyFrames.size());
    cn::scene::Mvp start = mvp;
    const InlierIds ids = findInliersIds(pairs, helperPairs, start, minInlierRatio);
    const std::vector<cn::pnp::PointPair> inlierPairs = utils::selectElements(pairs, ids.pairs);
    const std::vector<cn::pnp::PointPair> inlierHelpers = utils::selectElements(helperPairs, ids.helpers);
    if (countPointPairsWithUniqueImagePoint(inlierPairs) + countPointPairsWithUniqueImagePoint(inlierHelpers) <
        MIN_DISTINCT_POINTS) {
        return {};
    }
    PositionDetection result;
    result.model = solvePosition(inlierPairs, inlierHelpers, start, utils::selectElements(helperWeights, ids.helpers));
    result.inliers = concat(inlierPairs, inlierHelpers);
    result.found = true;
    return result;
}

}  // namespace features::details
