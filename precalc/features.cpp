#include "precalc/features.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "precalc/adapted_detectors.h"
#include "precalc/calculation.h"
#include "precalc/claimable_task.h"
#include "utils/threading.h"

namespace ot::precalc::details {

namespace {

constexpr std::uint64_t ID_LIMIT = std::numeric_limits<std::uint32_t>::max();

int nearestIndex(float v, int size) {
    if (!(v == v)) {
        return 0;
    }
    const float clamped = std::min(std::max(v, 0.0f), static_cast<float>(size - 1));
    return static_cast<int>(std::lround(clamped));
}

bool strongerFirst(const FeatureInfo& a, const FeatureInfo& b) { return a.minEigenValue > b.minEigenValue; }

}  // namespace

int minimumDistanceFor(unsigned long pixelCount) {
    return static_cast<int>(std::floor(std::sqrt(static_cast<double>(pixelCount) / 50000.0)));
}

int pyramidMaxLevelFor(int minimumDistance) { return minimumDistance / 5 + 2; }

float valueAtNearestPixel(const cv::Mat& map32f, float x, float y) {
    return map32f.at<float>(nearestIndex(y, map32f.rows), nearestIndex(x, map32f.cols));
}

Features::Features(unsigned long pixelCount) : m_minimumDistance(minimumDistanceFor(pixelCount)) {
    cv::Ptr<cv::Feature2D> corners =
        cv::GFTTDetector::create(MAX_FEATURES, QUALITY_LEVEL, m_minimumDistance, DETECTOR_BLOCK_SIZE, false, HARRIS_K);
    cv::Ptr<cv::Feature2D> grid = cv::makePtr<GridAdaptedFeatureDetector>(corners, MAX_FEATURES, GRID_ROWS, GRID_COLS);
    m_detector = cv::makePtr<PyramidAdaptedFeatureDetector>(grid, pyramidMaxLevelFor(m_minimumDistance));
}

Features::~Features() = default;

std::pair<std::vector<FeatureInfo>, cv::Mat> Features::detectFeaturesAndCorners(const cv::Mat& image) const {
    cv::Mat eigen;
    cv::cornerMinEigenVal(image, eigen, EIGEN_BLOCK_SIZE, EIGEN_APERTURE);
    std::vector<cv::KeyPoint> keypoints;
    m_detector->detect(image, keypoints);
    std::vector<FeatureInfo> features;
    features.reserve(keypoints.size());
    for (const cv::KeyPoint& k : keypoints) {
        FeatureInfo f;
        f.x = k.pt.x;
        f.y = k.pt.y;
        f.minEigenValue = valueAtNearestPixel(eigen, k.pt.x, k.pt.y);
        features.push_back(f);
    }
    return {std::move(features), eigen};
}

std::vector<FeatureInfo> Features::mergeFeatureLists(std::vector<FeatureInfo>& tracked,
                                                     std::vector<FeatureInfo>& detected, cv::Size size,
                                                     std::vector<std::size_t>* admittedDetections) const {
    if (admittedDetections) {
        admittedDetections->clear();
    }
    std::sort(tracked.begin(), tracked.end(), strongerFirst);
    std::sort(detected.begin(), detected.end(), strongerFirst);
    if (tracked.empty() && detected.empty()) {
        return {};
    }
    float threshold = 0.0f;
    if (!detected.empty()) {
        const std::size_t index = std::min(
            static_cast<std::size_t>(std::floor(MERGE_THRESHOLD_QUANTILE * static_cast<double>(detected.size()))),
            detected.size() - 1);
        threshold = detected[index].minEigenValue;
    }

    const int rows = size.height;
    const int cols = size.width;
    cv::Mat mask(rows, cols, CV_8U, cv::Scalar(0));
    std::vector<FeatureInfo> result;
    result.reserve(MAX_FEATURES);
    const auto full = [&] { return result.size() >= static_cast<std::size_t>(MAX_FEATURES); };
    const auto admit = [&](const FeatureInfo& f, bool isDetection) {
        if (!(f.y >= 0.0f && f.y <= static_cast<float>(rows - 1) && f.x >= 0.0f &&
              f.x <= static_cast<float>(cols - 1))) {
            return;
        }
        const int r = nearestIndex(f.y, rows);
        const int c = nearestIndex(f.x, cols);
        if (mask.at<std::uint8_t>(r, c) != 0) {
            return;
        }
        if (isDetection && admittedDetections) {
            admittedDetections->push_back(result.size());
        }
        result.push_back(f);
        cv::circle(mask, cv::Point(c, r), m_minimumDistance, cv::Scalar(255), cv::FILLED, cv::LINE_8);
        // A circle of radius 0 must still cover its own pixel.
        mask.at<std::uint8_t>(r, c) = 255;
    };

    std::size_t t = 0;
    for (; t < tracked.size() && !full() && !(tracked[t].minEigenValue < threshold); ++t) {
        admit(tracked[t], false);
    }
    std::size_t d = 0;
    for (; d < detected.size() && !full() && !(detected[d].minEigenValue < threshold); ++d) {
        admit(detected[d], true);
    }
    while (!full() && (t < tracked.size() || d < detected.size())) {
        const bool takeTracked =
            d == detected.size() || (t < tracked.size() && tracked[t].minEigenValue > detected[d].minEigenValue);
        if (takeTracked) {
            admit(tracked[t++], false);
        } else {
            admit(detected[d++], true);
        }
    }
    return std::vector<FeatureInfo>(result.begin(), result.end());
}

void Features::giveIds(std::vector<FeatureInfo>& features, const std::vector<std::size_t>& positions) {
    if (positions.size() > ID_LIMIT + 1 - std::min(m_nextId, ID_LIMIT + 1)) {
        throw CalculationException("The clip has more features than the analysis can number (" +
                                   std::to_string(ID_LIMIT + 1) + ")");
    }
    for (const std::size_t p : positions) {
        features[p].id = static_cast<std::uint32_t>(m_nextId++);
    }
}

void Features::giveIds(std::vector<FeatureInfo>& features) {
    std::vector<std::size_t> positions(features.size());
    for (std::size_t i = 0; i < positions.size(); ++i) {
        positions[i] = i;
    }
    giveIds(features, positions);
}

namespace {

int buildFlowPyramid(const cv::Mat& image, std::vector<cv::Mat>& pyramid) {
    // Never a view of the image: the caller may refill the image while the pyramid is still in use.
    return cv::buildOpticalFlowPyramid(image, pyramid, cv::Size(FLOW_WINDOW, FLOW_WINDOW), FLOW_MAX_LEVEL, true,
                                       cv::BORDER_REFLECT_101, cv::BORDER_CONSTANT, false);
}

}  // namespace

void FlowPyramids::prepare(const cv::Mat& previousImage, const cv::Mat& nextImage) {
    if (m_previousReady) {
        m_previousReady = false;  // until advance() confirms a completed step
        buildFlowPyramid(nextImage, m_next);
        return;
    }
    ClaimableTask<int> previousLevels([&] { return buildFlowPyramid(previousImage, m_previous); },
                                      cn::threading::defaultThreadPool());
    buildFlowPyramid(nextImage, m_next);
    previousLevels.get();
}

void FlowPyramids::advance() {
    std::swap(m_previous, m_next);
    m_previousReady = true;
}

std::vector<FeatureInfo> moveFeaturesBySparseFlow(const cv::Mat& previous, const cv::Mat& next,
                                                  const std::vector<FeatureInfo>& features) {
    if (features.empty()) {
        return {};
    }
    FlowPyramids pyramids;
    pyramids.prepare(previous, next);
    return moveFeaturesBySparseFlow(pyramids, features);
}

// Both pyramids are shared by both directions and every chunk of points; each point is followed on its
// own, so the chunks change no result.
std::vector<FeatureInfo> moveFeaturesBySparseFlow(const FlowPyramids& pyramids,
                                                  const std::vector<FeatureInfo>& features) {
    if (features.empty()) {
        return {};
    }
    const cv::Size window(FLOW_WINDOW, FLOW_WINDOW);
    const std::vector<cv::Mat>& previousPyramid = pyramids.previous();
    const std::vector<cv::Mat>& nextPyramid = pyramids.next();

    std::vector<FeatureInfo> moved(features);
    const auto followChunk = [&](std::size_t begin, std::size_t end) {
        std::vector<cv::Point2f> p;
        p.reserve(end - begin);
        for (std::size_t i = begin; i < end; ++i) {
            p.emplace_back(features[i].x, features[i].y);
        }
        const cv::TermCriteria criteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, FLOW_MAX_ITERATIONS,
                                        FLOW_EPSILON);
        std::vector<cv::Point2f> q;
        std::vector<cv::Point2f> r;
        std::vector<std::uint8_t> forwardFound;
        std::vector<std::uint8_t> backwardFound;
        std::vector<float> forwardError;
        std::vector<float> backwardError;
        cv::calcOpticalFlowPyrLK(previousPyramid, nextPyramid, p, q, forwardFound, forwardError, window, FLOW_MAX_LEVEL,
                                 criteria, 0, FLOW_MIN_EIGEN_THRESHOLD);
        cv::calcOpticalFlowPyrLK(nextPyramid, previousPyramid, q, r, backwardFound, backwardError, window,
                                 FLOW_MAX_LEVEL, criteria, 0, FLOW_MIN_EIGEN_THRESHOLD);
        for (std::size_t k = 0; k < p.size(); ++k) {
            FeatureInfo& f = moved[begin + k];
            const double dx = static_cast<double>(r[k].x) - p[k].x;
            const double dy = static_cast<double>(r[k].y) - p[k].y;
            f.x = q[k].x;
            f.y = q[k].y;
            f.flowQuality.forwardBackwardDistance = static_cast<float>(std::sqrt(dx * dx + dy * dy));
            f.flowQuality.trackerError = forwardError[k];
            f.flowQuality.valid = (forwardFound[k] != 0 && backwardFound[k] != 0) ? 1 : 0;
        }
        return 0;
    };

    // OpenCV spreads each call over its own threads unless told to use one; only then do the chunks go
    // to the pool, since nesting both oversubscribes the cores.
    const std::size_t n = moved.size();
    const unsigned int tasks = cv::getNumThreads() > 1 ? 1u : cn::threading::CONCURRENCY_LEVEL;
    const std::size_t chunk = tasks == 1 ? n : std::max<std::size_t>(FLOW_MIN_CHUNK, (n + tasks - 1) / tasks);
    std::vector<std::unique_ptr<ClaimableTask<int>>> chunks;
    for (std::size_t begin = chunk; begin < n; begin += chunk) {
        const std::size_t end = std::min(n, begin + chunk);
        chunks.push_back(std::make_unique<ClaimableTask<int>>(
            [&followChunk, begin, end] { return followChunk(begin, end); }, cn::threading::defaultThreadPool()));
    }
    followChunk(0, std::min(n, chunk));
    for (auto& task : chunks) {
        task->get();
    }
    return moved;
}

}  // namespace ot::precalc::details
