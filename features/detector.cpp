/*
 * Finds an object's pose in one frame and, in detectAndAdjustPosition, snaps it onto the image's
 * edges. runDetection picks at most MAX_COVER_KEYFRAMES posed keyframes by time and view
 * direction, loads their feature data and the frame's own, then calls detectPositionImpl. The
 * driver then checks that the pose keeps the object in view, picks at most three edge keyframes
 * and refines the model matrix through an EdgeAdjustment, limited by a PositionTest when features
 * gave a pose. Every progress report goes through a ProgressFinisher, so a stop asked at any point
 * is remembered and the closing report of 1 is skipped.
 */
#include "features/detector.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <boost/make_shared.hpp>
#include <opencv2/imgproc.hpp>

#include "features/detection.h"
#include "features/feature_calculator.h"
#include "math/lmsolver/loss_function.h"
#include "tracking/solvers/rigid/inliers.h"
#include "utils/base_exception.h"
#include "utils/progress.h"

namespace features {

const char* const OUTSIDE_FOV_WARNING = "Object is outside the field of view!";

// The mask is loaded into a local before the image, so the client is asked for the mask first;
// computeKeyFrameData throws on an empty image or a mask of another size.
FrameDetectionData DetectionClient::loadFrameDetectionDataAt(double frame) {
    const cv::Mat_<unsigned char> mask = loadIgnorableMaskAt(frame);
    return computeKeyFrameData(loadImageAt(frame), mask);
}

namespace detail {
namespace {

// For unit directions, a dot above 0.9 means an angle under about 25.8 degrees.
constexpr float SIMILAR_VIEW_DOT = 0.9f;

// The model matrix applies first, so a model-space point reaches camera space.
glm::mat4 computeModelView(const cn::scene::Mvp& mvp) { return mvp.view * mvp.model; }

}  // namespace

// Each component must satisfy lo <= 0 <= hi: a box from (-1,-1,-1) to (1,2,3) gives the origin,
// one from (1,0,0) to (3,2,2) gives (2,1,1).
glm::vec3 referencePoint(const std::pair<glm::vec3, glm::vec3>& geoBox) {
    const glm::vec3& lo = geoBox.first;
    const glm::vec3& hi = geoBox.second;
    if (glm::all(glm::lessThanEqual(lo, glm::vec3(0.0f))) && glm::all(glm::greaterThanEqual(hi, glm::vec3(0.0f)))) {
        return glm::vec3(0.0f);
    }
    return (lo + hi) * 0.5f;
}

// Steps one unit from the point's camera-space position towards the camera origin and maps that
// back to model space; with an identity model-view and point (0,0,-5) the step reaches (0,0,-4),
// giving (0,0,1).
glm::vec3 calcOrientationVec(const glm::vec3& point, const glm::mat4& modelView) {
    const glm::vec3 c = math::transform(point, modelView);
    const glm::vec3 towardsCamera = -c / glm::length(c);
    return math::transform(c + towardsCamera, glm::inverse(modelView)) - point;
}

std::vector<std::size_t> findBestKeyFramesCover(const PosedKeyFrames& keyFrames, const glm::vec3& point, double frame) {
    std::vector<std::size_t> order(keyFrames.size());
    std::iota(order.begin(), order.end(), std::size_t(0));
    // With no more than the limit, the indices come back in input order, unsorted.
    if (keyFrames.size() <= MAX_COVER_KEYFRAMES) {
        return order;
    }
    // Equal time distances keep the given order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return std::fabs(keyFrames[a].first - frame) < std::fabs(keyFrames[b].first - frame);
    });
    std::vector<glm::vec3> directions;
    directions.reserve(keyFrames.size());
    // Each keyframe's direction uses its own pose, so views are compared in the object's model
    // space.
    for (const auto& k : keyFrames) directions.push_back(calcOrientationVec(point, computeModelView(k.second)));

    std::vector<std::size_t> chosen;
    std::vector<char> taken(keyFrames.size(), 0);
    // First pass: in time order, a keyframe is kept only if its view differs enough from every
    // view kept so far.
    for (std::size_t i : order) {
        if (chosen.size() == MAX_COVER_KEYFRAMES) break;
        const bool similar = std::any_of(chosen.begin(), chosen.end(), [&](std::size_t c) {
            return glm::dot(directions[i], directions[c]) > SIMILAR_VIEW_DOT;
        });
        if (!similar) {
            chosen.push_back(i);
            taken[i] = 1;
        }
    }
    // Second pass: the skipped similar views fill the remaining slots, still nearest in time
    // first; taken keeps any index from being added twice.
    for (std::size_t i : order) {
        if (chosen.size() == MAX_COVER_KEYFRAMES) break;
        if (!taken[i]) chosen.push_back(i);
    }
    return chosen;
}

std::vector<std::size_t> selectEdgeKeyFrames(const PosedKeyFrames& keyFrames, double frame, const glm::vec3& point,
                                             const glm::mat4& modelView) {
    const std::size_t n = keyFrames.size();
    std::vector<std::size_t> selected;
    if (n <= MAX_EDGE_KEYFRAMES) {
        selected.resize(n);
        std::iota(selected.begin(), selected.end(), std::size_t(0));
        return selected;
    }
    // n serves as the "not found" mark, since valid indices are below it.
    const std::size_t none = n;
    std::size_t previous = none, next = none;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = keyFrames[i].first;
        // Strict comparisons leave a keyframe exactly at frame out of both slots, and on equal
        // times the lowest index stays; times 5, 8, 12 and 20 with frame 10 give previous 1 and
        // next 2.
        if (t < frame && (previous == none || t > keyFrames[previous].first)) previous = i;
        if (t > frame && (next == none || t < keyFrames[next].first)) next = i;
    }
    if (previous != none) selected.push_back(previous);
    if (next != none) selected.push_back(next);

    const glm::vec3 wanted = calcOrientationVec(point, modelView);
    // Below any dot of two unit vectors, so the first finite candidate replaces it.
    float bestDot = -2.0f;
    std::size_t best = none;
    for (std::size_t i = 0; i < n; ++i) {
        if (i == previous || i == next) continue;
        const float dot = glm::dot(calcOrientationVec(point, computeModelView(keyFrames[i].second)), wanted);
        if (dot > bestDot) {
            bestDot = dot;
            best = i;
        }
    }
    // The result may hold fewer than three indices when no keyframe lies before or after the
    // frame.
    if (best != none) selected.push_back(best);
    return selected;
}

// Counts the points whose transformed x and y lie within the pixel bounds and z within [-1, 1].
bool isBiggestObjectPartOutsideFOV(const rg::Geo& geo, const glm::mat4& modelViewProjection, int width, int height) {
    std::size_t inView = 0;
    for (auto it = geo.pBegin(); it != geo.pEnd(); ++it) {
        const glm::vec3 p = math::transform(glm::vec3(*it), modelViewProjection);
        if (p.x >= 0.0f && p.x < static_cast<float>(width) && p.y >= 0.0f && p.y < static_cast<float>(height) &&
            p.z >= -1.0f && p.z <= 1.0f) {
            ++inView;
        }
    }
    // With 10 points, 3 in view give 9 < 10, so outside; 4 give 12 < 10, so not. A geo without
    // points is never outside.
    return 3 * inView < geo.pointsCount();
}

}  // namespace detail

namespace {

// Reports 1 to the caller's progress when it goes out of scope, unless a stop was asked on the way.
class ProgressFinisher : public utils::ProgressCallback {
public:
    explicit ProgressFinisher(utils::ProgressCallback& progress) : m_progress(progress) {}
    ProgressFinisher(const ProgressFinisher&) = delete;
    ProgressFinisher& operator=(const ProgressFinisher&) = delete;
    ~ProgressFinisher() override {
        if (!m_cancelled) {
            try {
                m_progress.setProgressAndCheckAbort(1.0);
            } catch (...) {
                // A destructor must not throw; the last report is only a courtesy.
            }
        }
    }

    // Once a stop is seen it stays recorded, so the destructor's final report is skipped.
    bool setProgressAndCheckAbort(double p) override {
        const bool stop = m_progress.setProgressAndCheckAbort(p);
        m_cancelled = m_cancelled || stop;
        return stop;
    }

private:
    utils::ProgressCallback& m_progress;
    bool m_cancelled = false;
};

// The refinement's own view of progress.
class EdgesProgressCallback : public utils::ProgressCallback {
public:
    explicit EdgesProgressCallback(utils::ProgressCallback& progress) : m_progress(progress) {}
    EdgesProgressCallback(const EdgesProgressCallback&) = delete;
    EdgesProgressCallback& operator=(const EdgesProgressCallback&) = delete;

    bool setProgressAndCheckAbort(double p) override { return m_progress.setProgressAndCheckAbort(p); }

private:
    utils::ProgressCallback& m_progress;
};

// Accepts the poses under which the detected pairs' robust reprojection error stays within a
// tolerance of its value at the detected pose.
class PositionTest : public edges::PositionTest {
public:
    PositionTest(const cn::pnp::WeightedAvgErrorCalculator& error, double tolerance, double reference)
        : m_error(error), m_tolerance(tolerance), m_reference(reference) {}
    PositionTest(const PositionTest&) = delete;
    PositionTest& operator=(const PositionTest&) = delete;

    // With reference 10 and tolerance 5, errors from 5 to 15 pass; a pose with error 4 is
    // rejected, since the test bounds the difference both ways.
    bool isAcceptable(const glm::mat4& model) const override {
        return std::fabs(m_error(model) - m_reference) <= m_tolerance;
    }

private:
    cn::pnp::WeightedAvgErrorCalculator m_error;
    double m_tolerance;
    double m_reference;
};

// Compared with the Tukey-weighted average error.
constexpr double POSITION_TOLERANCE = 5.0;
// Run-time bounds handed to the edge refinement.
constexpr double MIN_REFINEMENT_SECONDS = 0.2;
constexpr double MAX_REFINEMENT_SECONDS = 3.0;

// Goes through the client, so an overriding cache is used, and checks the data before it is passed
// on.
detail::FrameData loadFrameDataAt(double frame, DetectionClient& client) {
    detail::FrameData data = detail::toFrameData(client.loadFrameDetectionDataAt(frame));
    detail::checkFrameData(data);
    return data;
}

boost::optional<std::vector<detail::KeyFrameInfo> > buildKeyFrameInfos(DetectionClient& client,
                                                                       utils::ProgressCallback& progress,
                                                                       const PosedKeyFrames& keyFrames) {
    std::vector<detail::KeyFrameInfo> infos;
    infos.reserve(keyFrames.size());
    for (std::size_t i = 0; i < keyFrames.size(); ++i) {
        // Reports before loading each keyframe: with four keyframes, 0, 0.25, 0.5 and 0.75, then 1
        // below. An empty list only reports 1 and yields an empty vector.
        if (progress.setProgressAndCheckAbort(static_cast<double>(i) / static_cast<double>(keyFrames.size()))) {
            return boost::none;
        }
        infos.push_back({keyFrames[i].first, keyFrames[i].second, loadFrameDataAt(keyFrames[i].first, client)});
    }
    // A stop asked at the last report still discards everything loaded.
    if (progress.setProgressAndCheckAbort(1.0)) {
        return boost::none;
    }
    return infos;
}

// Copies entries in the order of ids, which must all be valid indices into keyFrames.
PosedKeyFrames selectKeyFrames(const PosedKeyFrames& keyFrames, const std::vector<std::size_t>& ids) {
    PosedKeyFrames selected;
    selected.reserve(ids.size());
    for (std::size_t i : ids) selected.push_back(keyFrames[i]);
    return selected;
}

// Key-frame loading, then the detection; empty when progress asked to stop. `loadedAt` is the progress
// reported once the frame's own data are in.
boost::optional<detail::PositionDetection> runDetection(
    DetectionClient& client, utils::ProgressCallback& progress, double loadingEnd, double loadedAt, double frame,
    const math::AABBox<int>& imageBox, const cn::scene::Mvp& mvp, const rg::Geo& geo, const rg::FaceIdSet& ignoredFaces,
    const std::pair<glm::vec3, glm::vec3>& geoBox, const PosedKeyFrames& keyFrames,
    const std::vector<cn::pnp::PointPair>& helperPairs, const std::vector<double>& helperWeights) {
    const PosedKeyFrames cover =
        selectKeyFrames(keyFrames, detail::findBestKeyFramesCover(keyFrames, detail::referencePoint(geoBox), frame));
    // Keyframe loading reports through the wrapper bounded by 0 and loadingEnd; nothing is
    // reported while the frame's own data load between loadingEnd and loadedAt.
    utils::ProgressIntervalWrapper loading(progress, 0.0, loadingEnd);
    const boost::optional<std::vector<detail::KeyFrameInfo> > infos = buildKeyFrameInfos(client, loading, cover);
    if (!infos) {
        return boost::none;
    }
    const detail::FrameData current = loadFrameDataAt(frame, client);
    if (progress.setProgressAndCheckAbort(loadedAt)) {
        return boost::none;
    }
    return detail::detectPositionImpl(mvp, geo, ignoredFaces, current, imageBox.width(), imageBox.height(), *infos,
                                      helperPairs, helperWeights);
}

// Throws on a missing image; the grey result keeps the client's row order, as the mask does.
cv::Mat_<float> loadGreyAt(DetectionClient& client, double frame) {
    const cv::Mat_<cv::Vec<float, 3> > rgb = client.loadImageAt(frame);
    if (rgb.empty()) {
        throw utils::BaseException("Pose detection: no image at the frame to solve");
    }
    cv::Mat_<float> grey;
    cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
    return grey;
}

}  // namespace

DetectionResult detectAndAdjustPosition(DetectionClient& client, utils::ProgressCallback& progress, double frame,
                                        const math::AABBox<int>& imageBox, const cn::scene::Mvp& mvp,
                                        const rg::Geo& geo, const rg::FaceIdSet& ignoredFaces,
                                        const edges::detail::Mesh& mesh, const std::pair<glm::vec3, glm::vec3>& geoBox,
                                        const PosedKeyFrames& keyFrames,
                                        const std::vector<cn::pnp::PointPair>& helperPairs,
                                        const std::vector<double>& helperWeights) {
    // The library refinement without hop limits, so the seconds bound the search.
    return detail::detectAndAdjustPosition(client, progress, frame, imageBox, mvp, geo, ignoredFaces, mesh, geoBox,
                                           keyFrames, helperPairs, helperWeights, detail::EdgesLibraryAdjustment());
}

namespace detail {

DetectionResult detectAndAdjustPosition(DetectionClient& client, utils::ProgressCallback& progress, double frame,
                                        const math::AABBox<int>& imageBox, const cn::scene::Mvp& mvp,
                                        const rg::Geo& geo, const rg::FaceIdSet& ignoredFaces,
                                        const edges::detail::Mesh& mesh, const std::pair<glm::vec3, glm::vec3>& geoBox,
                                        const PosedKeyFrames& keyFrames,
                                        const std::vector<cn::pnp::PointPair>& helperPairs,
                                        const std::vector<double>& helperWeights, const EdgeAdjustment& adjustment) {
    // All later reports go through the finisher, which reports 1 when this returns unless a stop
    // was asked.
    ProgressFinisher finisher(progress);
    detail::PositionDetection detection;
    // Without keyframes no feature detection runs and the default-constructed detection is used.
    if (!keyFrames.empty()) {
        boost::optional<detail::PositionDetection> detected =
            runDetection(client, finisher, 0.35, 0.425, frame, imageBox, mvp, geo, ignoredFaces, geoBox, keyFrames,
                         helperPairs, helperWeights);
        if (!detected) {
            // A stop gives the failure result without a warning.
            return DetectionResult();
        }
        detection = std::move(*detected);
    }
    if (finisher.setProgressAndCheckAbort(0.5)) {
        return DetectionResult();
    }

    // Only the model matrix is replaced; the frame's view and projection stay.
    cn::scene::Mvp start = mvp;
    if (detection.found) {
        start.model = detection.model;
    }
    // Checked on the pose the refinement would start from; the warning is shown and no image is
    // loaded.
    if (detail::isBiggestObjectPartOutsideFOV(geo, start.projection * start.view * start.model, imageBox.width(),
                                              imageBox.height())) {
        client.showWarning(OUTSIDE_FOV_WARNING);
        return DetectionResult();
    }

    const cv::Mat_<float> grey = loadGreyAt(client, frame);
    const cv::Mat_<unsigned char> mask = client.loadIgnorableMaskAt(frame);
    // An empty mask is accepted; only a non-empty mask of another size throws.
    if (!mask.empty() && mask.size() != grey.size()) {
        throw utils::BaseException("Pose detection: the ignore mask differs in size from the image");
    }
    const glm::vec3 point = detail::referencePoint(geoBox);
    std::vector<edges::KeyFrameData> edgeKeyFrames;
    // The edge keyframes are chosen for the starting pose and loaded in the order previous, next,
    // best view.
    for (std::size_t i : detail::selectEdgeKeyFrames(keyFrames, frame, point, start.view * start.model)) {
        edgeKeyFrames.push_back(client.loadFrameEdgeDataAt(keyFrames[i].first));
    }

    utils::ProgressIntervalWrapper refinementInterval(finisher, 0.5, 1.0);
    EdgesProgressCallback refinementProgress(refinementInterval);
    glm::mat4 refined;
    if (detection.found) {
        // The error uses the detected inliers under the frame's camera with Tukey loss; its value
        // at the detected model is the test's reference.
        const cn::pnp::WeightedAvgErrorCalculator error(start.projection * start.view, detection.inliers,
                                                        boost::make_shared<cn::pnp::TukeyLoss>());
        const PositionTest test(error, POSITION_TOLERANCE, error(start.model));
        refined = adjustment.adjust(mesh, start, grey, mask, edgeKeyFrames, refinementProgress, &test,
                                    MIN_REFINEMENT_SECONDS, MAX_REFINEMENT_SECONDS);
    } else {
        // Without a detected pose the search is not limited by a test.
        refined = adjustment.adjust(mesh, start, grey, mask, edgeKeyFrames, refinementProgress, nullptr,
                                    MIN_REFINEMENT_SECONDS, MAX_REFINEMENT_SECONDS);
    }
    cn::scene::Mvp refinedMvp = start;
    refinedMvp.model = refined;

    DetectionResult result;
    result.modelMatrix = refined;
    result.pointPairs = std::move(detection.inliers);
    // Responses are measured at the refined pose with the starting view and projection.
    result.edgeResponses = adjustment.responses(mesh, refinedMvp, grey, mask, edgeKeyFrames);
    // Success holds even when no feature pose was found, since the refined pose stands as the
    // result.
    result.success = true;
    return result;
}

}  // namespace detail

DetectionResult detectPosition(DetectionClient& client, utils::ProgressCallback& progress, double frame,
                               const math::AABBox<int>& imageBox, const cn::scene::Mvp& mvp, const rg::Geo& geo,
                               const rg::FaceIdSet& ignoredFaces, const std::pair<glm::vec3, glm::vec3>& geoBox,
                               const PosedKeyFrames& keyFrames, const std::vector<cn::pnp::PointPair>& helperPairs,
                               const std::vector<double>& helperWeights) {
    ProgressFinisher finisher(progress);
    const boost::optional<detail::PositionDetection> detection =
        runDetection(client, finisher, 0.7, 0.8, frame, imageBox, mvp, geo, ignoredFaces, geoBox, keyFrames,
                     helperPairs, helperWeights);
    DetectionResult result;
    if (detection && detection->found) {
        result.modelMatrix = detection->model;
        result.pointPairs = detection->inliers;
        result.success = true;
    }
    return result;
}

}  // namespace features
