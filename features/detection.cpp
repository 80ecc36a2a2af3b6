#include "features/detection.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <optional>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <boost/make_shared.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "math/geometry.h"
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

namespace features::detail {
namespace {

// Fewer distinct image points than this cannot carry a trustworthy pose.
constexpr std::size_t MIN_DISTINCT_POINTS = 8;
constexpr float INLIER_THRESHOLD = 10.0f;
constexpr std::size_t CONSENSUS_ITERATIONS = 10000;
constexpr double FEATURE_INLIER_SHARE = 0.15;
constexpr int TIGHTENING_ROUNDS = 5;
// Tukey's constant: 95 % of the efficiency of least squares on normal errors.
constexpr double BIWEIGHT_SIGMAS = 4.685;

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
// matrix becomes the EPnP pose, on failure (no consensus, or no EPnP pose from its inliers) both lists
// are empty and mvp is untouched.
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
    const std::optional<glm::mat4> model = cn::pnp::trySolveEPnP(
        concat(utils::selectElements(pairs, ids.pairs), utils::selectElements(helperPairs, ids.helpers)), mvp);
    if (!model) {
        return {};
    }
    const glm::mat4 vpm = mvp.projection * mvp.view * *model;
    cn::findInliers(vpm, INLIER_THRESHOLD, pairs, ids.pairs);
    cn::findInliers(vpm, INLIER_THRESHOLD, helperPairs, ids.helpers);
    mvp.model = *model;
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

// Cost of a camera-space pose: the sum over the pairs of r' W r for the pixel distance r and the pair's
// weight matrix W; infinite when a point falls behind the camera.
double weightedCost(const std::vector<cn::pnp::PointPair>& pairs, const std::vector<glm::dmat2>& information,
                    const glm::dmat4& projection, const glm::dmat4& pose) {
    double cost = 0.0;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const glm::dvec4 h = projection * (pose * glm::dvec4(glm::dvec3(pairs[i].m_objectPoint), 1.0));
        if (!(h.w > 0.0)) {
            return std::numeric_limits<double>::infinity();
        }
        const glm::dvec2 r = glm::dvec2(h.x, h.y) / h.w - glm::dvec2(pairs[i].m_imagePoint);
        cost += glm::dot(r, information[i] * r);
    }
    return std::isfinite(cost) ? cost : std::numeric_limits<double>::infinity();
}

// Divides each weight by the number of pairs that share its image point: a current key point matched
// from several keyframes brings its one placement error into each of those pairs, and would otherwise
// count as often as it was matched.
void shareCommonImagePoints(const std::vector<cn::pnp::PointPair>& pairs, std::vector<double>& weights) {
    std::vector<std::size_t> order(pairs.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    const auto less = [&pairs](std::size_t a, std::size_t b) {
        const glm::vec2& p = pairs[a].m_imagePoint;
        const glm::vec2& q = pairs[b].m_imagePoint;
        return p.x < q.x || (p.x == q.x && p.y < q.y);
    };
    std::sort(order.begin(), order.end(), less);
    for (std::size_t first = 0; first < order.size();) {
        std::size_t last = first + 1;
        while (last < order.size() && pairs[order[last]].m_imagePoint == pairs[order[first]].m_imagePoint) ++last;
        for (std::size_t k = first; k < last; ++k) weights[order[k]] /= static_cast<double>(last - first);
        first = last;
    }
}

// The covariance of a pair's pixel distance in the frame `vpm` projects to: the current key point's own
// spread, plus the keyframe key point's spread carried through the surface into the frame.
glm::dmat2 pairCovariance(const Correspondence& c, const glm::mat4& vpm) {
    const double image = c.imageSpread;
    const double keyFrame = c.keyFrameSpread;
    glm::dmat2 covariance(image * image);
    if (c.stepX == glm::vec3(0.0f) || c.stepY == glm::vec3(0.0f)) {
        return covariance + glm::dmat2(keyFrame * keyFrame);
    }
    const glm::dvec2 centre(glm::vec2(math::transform(c.objectPoint, vpm)));
    const glm::dmat2 carry(glm::dvec2(glm::vec2(math::transform(c.objectPoint + c.stepX, vpm))) - centre,
                           glm::dvec2(glm::vec2(math::transform(c.objectPoint + c.stepY, vpm))) - centre);
    return covariance + keyFrame * keyFrame * carry * glm::transpose(carry);
}

// The robust refinement before this still gives every pair within the consensus threshold some say, and a
// pair from the detector's coarse levels as much as one placed to a fraction of a pixel. The final pose
// weighs each pair by how precisely its two key points are placed, as seen in the current frame (the
// keyframe key point's error grows with its surface's magnification from the keyframe into the frame,
// along the slant where the keyframe saw the surface at a grazing angle), times Tukey's biweight of its
// distance measured in the spread the pairs show about the pose, in a few rounds as the pose settles. A
// current key point matched from several keyframes counts once. Pairs beyond the consensus threshold
// take no part, as before.
glm::mat4 tightenPosition(const std::vector<Correspondence>& pool, const cn::scene::Mvp& mvp, glm::mat4 model) {
    std::vector<cn::pnp::PointPair> pairs;
    pairs.reserve(pool.size());
    for (const Correspondence& c : pool) pairs.push_back({c.imagePoint, c.objectPoint});
    for (int round = 0; round < TIGHTENING_ROUNDS; ++round) {
        const glm::mat4 vpm = mvp.projection * mvp.view * model;
        std::vector<double> scaled(pairs.size(), std::numeric_limits<double>::infinity());
        std::vector<glm::dmat2> information(pairs.size());
        std::vector<double> near;
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            const glm::dvec2 r(glm::vec2(math::transform(pairs[i].m_objectPoint, vpm)) - pairs[i].m_imagePoint);
            if (glm::length(r) <= INLIER_THRESHOLD) {
                information[i] = glm::inverse(pairCovariance(pool[i], vpm));
                scaled[i] = std::sqrt(std::max(glm::dot(r, information[i] * r), 0.0));
                near.push_back(scaled[i]);
            }
        }
        if (near.size() < MIN_DISTINCT_POINTS) {
            return model;
        }
        std::nth_element(near.begin(), near.begin() + static_cast<std::ptrdiff_t>(near.size() / 2), near.end());
        // The median length of a two-dimensional normal error is 1.1774 sigma; a floor keeps exact pairs
        // from dividing by zero.
        const double cutoff = std::max(BIWEIGHT_SIGMAS * near[near.size() / 2] / 1.1774, 1e-6);
        std::vector<cn::pnp::PointPair> kept;
        std::vector<double> biweights;
        std::vector<glm::dmat2> keptInformation;
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            if (scaled[i] < cutoff) {
                const double q = scaled[i] / cutoff;
                kept.push_back(pairs[i]);
                biweights.push_back((1.0 - q * q) * (1.0 - q * q));
                keptInformation.push_back(information[i]);
            }
        }
        if (countPointPairsWithUniqueImagePoint(kept) < MIN_DISTINCT_POINTS) {
            return model;
        }
        shareCommonImagePoints(kept, biweights);
        for (std::size_t k = 0; k < kept.size(); ++k) keptInformation[k] *= biweights[k];
        model = refineWithWeightMatrices(kept, keptInformation, mvp, model);
    }
    return model;
}

}  // namespace

float localisationSpread(const cv::KeyPoint& keyPoint) {
    return static_cast<float>(1 << std::clamp(keyPoint.octave, 0, 8));
}

glm::mat4 refineWeighted(const std::vector<cn::pnp::PointPair>& pairs, const std::vector<double>& weights,
                         const cn::scene::Mvp& mvp, const glm::mat4& model) {
    if (pairs.size() != weights.size()) {
        throw utils::BaseException("Pose refinement needs one weight per pair");
    }
    std::vector<glm::dmat2> information;
    information.reserve(weights.size());
    for (double w : weights) information.push_back(glm::dmat2(w));
    return refineWithWeightMatrices(pairs, information, mvp, model);
}

glm::mat4 refineWithWeightMatrices(const std::vector<cn::pnp::PointPair>& pairs,
                                   const std::vector<glm::dmat2>& information, const cn::scene::Mvp& mvp,
                                   const glm::mat4& model) {
    if (pairs.size() != information.size()) {
        throw utils::BaseException("Pose refinement needs one weight per pair");
    }
    const glm::dmat4 projection(mvp.projection);
    glm::dmat4 pose = glm::dmat4(mvp.view) * glm::dmat4(model);
    double cost = weightedCost(pairs, information, projection, pose);
    if (pairs.size() < 3 || !std::isfinite(cost)) {
        return model;
    }
    using Vector6 = Eigen::Matrix<double, 6, 1>;
    using Matrix6 = Eigen::Matrix<double, 6, 6>;
    constexpr int MAX_ITERATIONS = 30;
    double damping = 1e-4;
    for (int iteration = 0; iteration < MAX_ITERATIONS; ++iteration) {
        // Normal equations of the motion (small turn w, then shift d, both in camera space) applied on
        // the left of the pose.
        Matrix6 normal = Matrix6::Zero();
        Vector6 gradient = Vector6::Zero();
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            const glm::dvec3 c(pose * glm::dvec4(glm::dvec3(pairs[i].m_objectPoint), 1.0));
            const glm::dvec4 h = projection * glm::dvec4(c, 1.0);
            const double w2 = h.w * h.w;
            Eigen::Matrix<double, 2, 3> dProjection;
            for (int j = 0; j < 3; ++j) {
                dProjection(0, j) = (projection[j][0] * h.w - projection[j][3] * h.x) / w2;
                dProjection(1, j) = (projection[j][1] * h.w - projection[j][3] * h.y) / w2;
            }
            Eigen::Matrix<double, 3, 6> dPoint;
            dPoint << 0.0, c.z, -c.y, 1.0, 0.0, 0.0,  //
                -c.z, 0.0, c.x, 0.0, 1.0, 0.0,        //
                c.y, -c.x, 0.0, 0.0, 0.0, 1.0;
            const Eigen::Matrix<double, 2, 6> jacobian = dProjection * dPoint;
            const Eigen::Vector2d residual(h.x / h.w - pairs[i].m_imagePoint.x, h.y / h.w - pairs[i].m_imagePoint.y);
            const glm::dmat2& w = information[i];
            Eigen::Matrix2d weight;
            weight << w[0][0], w[1][0], w[0][1], w[1][1];
            const Eigen::Matrix<double, 6, 2> weighted = jacobian.transpose() * weight;
            normal.noalias() += weighted * jacobian;
            gradient.noalias() += weighted * residual;
        }
        bool improved = false;
        Vector6 step = Vector6::Zero();
        while (damping < 1e10) {
            Matrix6 damped = normal;
            damped.diagonal() += damping * normal.diagonal().cwiseMax(1e-12);
            step = -damped.ldlt().solve(gradient);
            if (!step.allFinite()) {
                damping *= 10.0;
                continue;
            }
            const glm::dvec3 turn(step[0], step[1], step[2]);
            const double angle = glm::length(turn);
            glm::dmat4 motion = angle > 0.0 ? glm::rotate(glm::dmat4(1.0), angle, turn / angle) : glm::dmat4(1.0);
            motion[3] = glm::dvec4(step[3], step[4], step[5], 1.0);
            const glm::dmat4 candidate = motion * pose;
            const double candidateCost = weightedCost(pairs, information, projection, candidate);
            if (candidateCost < cost) {
                pose = candidate;
                cost = candidateCost;
                damping = std::max(damping * 0.1, 1e-9);
                improved = true;
                break;
            }
            damping *= 10.0;
        }
        // Converged when no step helps or the last one moved a point by far less than a pixel's
        // thousandth (a turn of 1e-7 rad or a shift of 1e-7 of the distance).
        if (!improved ||
            (step.head<3>().norm() < 1e-7 && step.tail<3>().norm() < 1e-7 * glm::length(glm::dvec3(pose[3])))) {
            break;
        }
    }
    return glm::mat4(glm::dmat4(mvp.viewInverse) * pose);
}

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
        const glm::vec2 at = toViewPoint(data.keyPoints[i].pt);
        const std::size_t face = geometer.unproject(at, &point, nullptr);
        if (face == rg::NO_FACE || ignoredFaces.contains(face)) {
            continue;
        }
        // Steps onto another face (at an edge or a silhouette) say nothing of this face's slant.
        glm::vec3 alongX, alongY;
        const bool sameFace = geometer.unproject(at + glm::vec2(1.0f, 0.0f), &alongX, nullptr) == face &&
                              geometer.unproject(at + glm::vec2(0.0f, 1.0f), &alongY, nullptr) == face;
        result.keyPoints.push_back(data.keyPoints[i]);
        result.objectPoints.push_back(point);
        result.stepsX.push_back(sameFace ? alongX - point : glm::vec3(0.0f));
        result.stepsY.push_back(sameFace ? alongY - point : glm::vec3(0.0f));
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

std::vector<Correspondence> pooledCorrespondences(const rg::Geo& geo, const rg::FaceIdSet& ignoredFaces,
                                                  const FrameData& frame, int width, int height,
                                                  const std::vector<KeyFrameInfo>& keyFrames) {
    checkFrameData(frame);
    std::vector<Correspondence> pool;
    for (const KeyFrameInfo& keyFrame : keyFrames) {
        checkFrameData(keyFrame.data);
        UnprojectedKeyPoints lifted = unproject(keyFrame.data, geo, ignoredFaces, keyFrame.mvp, width, height);
        const FrameData keyFrameData{lifted.keyPoints, lifted.descriptors, lifted.histograms};
        std::vector<Correspondence> batch;
        for (const Match& m : findMatches(keyFrameData, frame)) {
            batch.push_back({toViewPoint(frame.keyPoints[m.second].pt), lifted.objectPoints[m.first], m.distance,
                             localisationSpread(frame.keyPoints[m.second]),
                             localisationSpread(lifted.keyPoints[m.first]), lifted.stepsX[m.first],
                             lifted.stepsY[m.first]});
        }
        mergeByDistance(pool, batch);
    }
    return pool;
}

PositionDetection detectPositionImpl(const cn::scene::Mvp& mvp, const rg::Geo& geo, const rg::FaceIdSet& ignoredFaces,
                                     const FrameData& frame, int width, int height,
                                     const std::vector<KeyFrameInfo>& keyFrames,
                                     const std::vector<cn::pnp::PointPair>& helperPairs,
                                     const std::vector<double>& helperWeights) {
    if (helperWeights.size() != helperPairs.size()) {
        throw utils::BaseException("Pose detection needs one weight per helper pair");
    }
    return poseFromCorrespondences(pooledCorrespondences(geo, ignoredFaces, frame, width, height, keyFrames), mvp,
                                   keyFrames.size(), helperPairs, helperWeights);
}

PositionDetection poseFromCorrespondences(const std::vector<Correspondence>& pool, const cn::scene::Mvp& mvp,
                                          std::size_t keyFrameCount, const std::vector<cn::pnp::PointPair>& helperPairs,
                                          const std::vector<double>& helperWeights) {
    if (helperWeights.size() != helperPairs.size()) {
        throw utils::BaseException("Pose detection needs one weight per helper pair");
    }
    // Best descriptor distance first: the order the sample consensus takes as decreasing quality.
    std::vector<cn::pnp::PointPair> pairs;
    pairs.reserve(pool.size());
    for (const Correspondence& c : pool) {
        pairs.push_back({c.imagePoint, c.objectPoint});
    }

    if (countPointPairsWithUniqueImagePoint(pairs) + countPointPairsWithUniqueImagePoint(helperPairs) <
        MIN_DISTINCT_POINTS) {
        return {};
    }
    // Without keyframes the feature-share rule cannot be met; only the helper rule can succeed.
    const double minInlierRatio = keyFrameCount == 0 ? std::numeric_limits<double>::infinity()
                                                     : FEATURE_INLIER_SHARE / static_cast<double>(keyFrameCount);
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
    // User tracks weigh in through their own tolerances, which the reweighing knows nothing of.
    if (inlierHelpers.empty()) {
        result.model = tightenPosition(pool, start, result.model);
    }
    result.inliers = concat(inlierPairs, inlierHelpers);
    result.found = true;
    return result;
}

}  // namespace features::detail
