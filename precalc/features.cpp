#include "precalc/features.h"

#include <algorithm>
#include <array>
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

namespace ot::precalc::detail {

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

int flowWindowFor(unsigned long pixelCount) {
    if (pixelCount >= FLOW_WINDOW_PIXELS) {
        return FLOW_WINDOW;
    }
    const double side =
        FLOW_WINDOW * std::sqrt(static_cast<double>(pixelCount) / static_cast<double>(FLOW_WINDOW_PIXELS));
    const int odd = 2 * static_cast<int>(std::floor((side - 1.0) / 2.0)) + 1;
    return std::max(FLOW_MIN_WINDOW, odd);
}

float valueAtNearestPixel(const cv::Mat& map32f, float x, float y) {
    return map32f.at<float>(nearestIndex(y, map32f.rows), nearestIndex(x, map32f.cols));
}

namespace {

// OpenCV's box sum of the products (block EIGEN_BLOCK_SIZE, anchor at its middle, reflect-101 border) adds
// and subtracts in double along each row and then down each column from the top, and those running sums
// are not exact: a band computed on its own sums in another order and differs in the last bits. The map is
// therefore built here in OpenCV's own order of operations, row after row with the column sums carried
// from band to band, so that only a few rows of derivatives and sums are held at a time.
class MinEigenValueRows {
public:
    explicit MinEigenValueRows(const cv::Mat& image)
        : m_image(image),
          m_width(image.cols),
          m_height(image.rows),
          m_bordered(static_cast<std::size_t>(m_width + EIGEN_BLOCK_SIZE - 1) * 3),
          m_sums(static_cast<std::size_t>(m_width) * 3, 0.0) {
        for (auto& row : m_rowSums) {
            row.assign(static_cast<std::size_t>(m_width) * 3, 0.0);
        }
    }

    // Fills the map's rows in order, sums of bandRows rows of products at a time.
    void fill(cv::Mat& eigen, int bandRows, const StopFlag* stop) {
        const int before = EIGEN_BLOCK_SIZE / 2;
        const int after = EIGEN_BLOCK_SIZE - before - 1;
        // Row sums of rows -before .. height + after - 1, border rows reflected, in order.
        for (int first = -before; first < m_height + after; first += bandRows) {
            if (stop) {
                stop->throwIfSet();
            }
            const int last = std::min(m_height + after, first + bandRows);
            int lowest = m_height;
            int highest = -1;
            for (int y = first; y < last; ++y) {
                const int r = cv::borderInterpolate(y, m_height, cv::BORDER_REFLECT_101);
                lowest = std::min(lowest, r);
                highest = std::max(highest, r);
            }
            // A filter on a sub-image reads its parent's pixels across its edges, so these rows of
            // derivatives are the whole image's.
            const cv::Mat rows = m_image.rowRange(lowest, highest + 1);
            cv::Sobel(rows, m_dx, CV_32F, 1, 0, EIGEN_APERTURE, DERIVATIVE_SCALE, 0, cv::BORDER_REFLECT_101);
            cv::Sobel(rows, m_dy, CV_32F, 0, 1, EIGEN_APERTURE, DERIVATIVE_SCALE, 0, cv::BORDER_REFLECT_101);
            for (int y = first; y < last; ++y) {
                const int r = cv::borderInterpolate(y, m_height, cv::BORDER_REFLECT_101);
                pushRow(y, m_dx.ptr<float>(r - lowest), m_dy.ptr<float>(r - lowest), eigen);
            }
        }
    }

private:
    // 1 / (2^(aperture - 1) * block * 255), OpenCV's scale for 8-bit images.
    static constexpr double DERIVATIVE_SCALE =
        1.0 / (static_cast<double>(1 << (EIGEN_APERTURE - 1)) * EIGEN_BLOCK_SIZE * 255.0);

    std::vector<double>& rowSum(int y) {
        return m_rowSums[static_cast<std::size_t>(y + EIGEN_BLOCK_SIZE) % EIGEN_BLOCK_SIZE];
    }

    void pushRow(int y, const float* dx, const float* dy, cv::Mat& eigen) {
        const int before = EIGEN_BLOCK_SIZE / 2;
        const int channels = 3;
        // The products with the reflected border columns, then their sums along the row.
        for (int c = -before; c < m_width + EIGEN_BLOCK_SIZE - 1 - before; ++c) {
            const int x = cv::borderInterpolate(c, m_width, cv::BORDER_REFLECT_101);
            float* b = &m_bordered[static_cast<std::size_t>(c + before) * channels];
            b[0] = dx[x] * dx[x];
            b[1] = dx[x] * dy[x];
            b[2] = dy[x] * dy[x];
        }
        std::vector<double>& sums = rowSum(y);
        for (int k = 0; k < channels; ++k) {
            const float* b = m_bordered.data() + k;
            double s = 0.0;
            for (int i = 0; i < EIGEN_BLOCK_SIZE; ++i) {
                s += static_cast<double>(b[i * channels]);
            }
            sums[static_cast<std::size_t>(k)] = s;
            for (int x = 1; x < m_width; ++x) {
                s += static_cast<double>(b[(x - 1 + EIGEN_BLOCK_SIZE) * channels]) -
                     static_cast<double>(b[(x - 1) * channels]);
                sums[static_cast<std::size_t>(x * channels + k)] = s;
            }
        }
        // Down the columns: the first block - 1 row sums start the running sums; from then on each row
        // of sums completes the block of one row of the map.
        const std::size_t n = m_sums.size();
        if (y < EIGEN_BLOCK_SIZE - 1 - before) {
            for (std::size_t i = 0; i < n; ++i) {
                m_sums[i] += sums[i];
            }
            return;
        }
        const int row = y - (EIGEN_BLOCK_SIZE - 1 - before);
        const std::vector<double>& oldest = rowSum(y - (EIGEN_BLOCK_SIZE - 1));
        float* out = eigen.ptr<float>(row);
        for (int x = 0; x < m_width; ++x) {
            float box[3];
            for (int k = 0; k < channels; ++k) {
                const std::size_t i = static_cast<std::size_t>(x * channels + k);
                const double s = m_sums[i] + sums[i];
                box[k] = static_cast<float>(s);
                m_sums[i] = s - oldest[i];
            }
            const float a = box[0] * 0.5f;
            const float b = box[1];
            const float c = box[2] * 0.5f;
            out[x] = (a + c) - std::sqrt((a - c) * (a - c) + b * b);
        }
    }

    const cv::Mat& m_image;
    int m_width;
    int m_height;
    cv::Mat m_dx;
    cv::Mat m_dy;
    std::vector<float> m_bordered;
    std::array<std::vector<double>, EIGEN_BLOCK_SIZE> m_rowSums;
    std::vector<double> m_sums;
};

}  // namespace

cv::Mat minEigenValueMap(const cv::Mat& image, int bandRows, const StopFlag* stop) {
    cv::Mat eigen;
    if (bandRows <= 0 || image.rows <= bandRows || image.type() != CV_8UC1) {
        cv::cornerMinEigenVal(image, eigen, EIGEN_BLOCK_SIZE, EIGEN_APERTURE);
        return eigen;
    }
    eigen.create(image.size(), CV_32F);
    MinEigenValueRows(image).fill(eigen, bandRows, stop);
    return eigen;
}

Features::Features(unsigned long pixelCount) : m_minimumDistance(minimumDistanceFor(pixelCount)) {
    cv::Ptr<cv::Feature2D> corners =
        cv::GFTTDetector::create(MAX_FEATURES, QUALITY_LEVEL, m_minimumDistance, DETECTOR_BLOCK_SIZE, false, HARRIS_K);
    cv::Ptr<cv::Feature2D> grid = cv::makePtr<GridAdaptedFeatureDetector>(corners, MAX_FEATURES, GRID_ROWS, GRID_COLS,
                                                                          &cn::threading::defaultThreadPool());
    m_detector = cv::makePtr<PyramidAdaptedFeatureDetector>(grid, pyramidMaxLevelFor(m_minimumDistance));
}

Features::~Features() = default;

std::pair<std::vector<FeatureInfo>, cv::Mat> Features::detectFeaturesAndCorners(const cv::Mat& image,
                                                                                const StopFlag* stop) const {
    const cv::Mat eigen = minEigenValueMap(image, EIGEN_BAND_ROWS, stop);
    if (stop) {
        stop->throwIfSet();
    }
    std::vector<cv::KeyPoint> keypoints;
    m_detector->detect(image, keypoints);
    if (stop) {
        stop->throwIfSet();
    }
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

cv::Size flowWindow(const cv::Mat& image) {
    const int side = flowWindowFor(static_cast<unsigned long>(image.total()));
    return cv::Size(side, side);
}

int buildFlowPyramid(const cv::Mat& image, std::vector<cv::Mat>& pyramid) {
    // Never a view of the image: the caller may refill the image while the pyramid is still in use.
    return cv::buildOpticalFlowPyramid(image, pyramid, flowWindow(image), FLOW_MAX_LEVEL, true, cv::BORDER_REFLECT_101,
                                       cv::BORDER_CONSTANT, false);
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
                                                  const std::vector<FeatureInfo>& features, const StopFlag* stop) {
    if (features.empty()) {
        return {};
    }
    const std::vector<cv::Mat>& previousPyramid = pyramids.previous();
    const std::vector<cv::Mat>& nextPyramid = pyramids.next();

    const cv::Size window = flowWindow(previousPyramid.front());
    std::vector<FeatureInfo> moved(features);
    const auto followChunk = [&](std::size_t begin, std::size_t end) {
        if (stop) {
            stop->throwIfSet();
        }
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

    // The chunks go to the pool even when OpenCV has threads of its own: OpenCV runs one parallel loop at a
    // time in the whole process and any other one, such as a loop of the detection that runs meanwhile,
    // on its caller's thread alone, so a flow left to OpenCV's threads often ran on one.
    // Several chunks a thread, so that the threads end together however the points' costs vary.
    const std::size_t n = moved.size();
    const std::size_t tasks = static_cast<std::size_t>(FLOW_CHUNKS_PER_THREAD) * cn::threading::CONCURRENCY_LEVEL;
    const std::size_t chunk = std::max<std::size_t>(FLOW_MIN_CHUNK, (n + tasks - 1) / tasks);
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

}  // namespace ot::precalc::detail
