#include "features/feature_calculator.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "math/image/preprocessing.h"
#include "utils/base_exception.h"

namespace features {
namespace details {
namespace {

constexpr int EQUALIZATION_BINS = 8192;
constexpr float DETECTOR_THRESHOLD = 0.0005f;
constexpr int OCTAVES = 4;
constexpr int SUBLEVELS = 4;
constexpr int HIST_BINS = 16;
constexpr int MIN_PATCH_RADIUS = 2;
constexpr int MAX_PATCH_RADIUS = 32;
// Just above 1, so that a saturation or value of exactly 1 falls into the last bin.
constexpr float HIST_UPPER = 1.0f + 8.0f * FLT_EPSILON;

int clampedIndex(float v, int size) {
    const float r = std::round(v);
    if (!(r > 0.0f)) return 0;  // also NaN
    return r >= static_cast<float>(size - 1) ? size - 1 : static_cast<int>(r);
}

}  // namespace

FeatureCalculator::FeatureCalculator(const cv::Mat_<cv::Vec<float, 3> >& rgb, const cv::Mat_<unsigned char>& mask)
    : m_mask(mask) {
    if (rgb.empty()) {
        throw utils::BaseException("Feature detection needs a non-empty image");
    }
    if (!mask.empty() && mask.size() != rgb.size()) {
        throw utils::BaseException("Feature detection: the ignore mask differs in size from the image");
    }
    if (!cv::checkRange(rgb)) {
        throw utils::BaseException("Feature detection: the image holds values that are not finite");
    }
    cv::Mat_<float> grey;
    cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
    cv::cvtColor(rgb, m_hsv, cv::COLOR_RGB2HSV);
    math::equalizeHist(grey, m_equalized, EQUALIZATION_BINS);
}

std::pair<std::vector<cv::KeyPoint>, cv::Mat_<unsigned char> > FeatureCalculator::detectAndDescribe() const {
    // Full-size (486 bit), three-channel MLDB on a Perona-Malik g2 scale space.
    cv::Ptr<cv::AKAZE> akaze = cv::AKAZE::create(cv::AKAZE::DESCRIPTOR_MLDB, 0, 3, DETECTOR_THRESHOLD, OCTAVES,
                                                 SUBLEVELS, cv::KAZE::DIFF_PM_G2);
    std::vector<cv::KeyPoint> all;
    cv::Mat descriptors;
    // A frame one pixel thin holds no feature; the detector would refuse it.
    if (m_equalized.rows < 2 || m_equalized.cols < 2) {
        return {std::move(all), cv::Mat_<unsigned char>(0, DESCRIPTOR_ROW_SIZE)};
    }
    akaze->detectAndCompute(m_equalized, cv::noArray(), all, descriptors);

    // A descriptor depends on its own key point only, so filtering after description equals
    // describing the kept points.
    const std::vector<std::size_t> kept = unmaskedKeyPoints(all, m_mask);
    std::vector<cv::KeyPoint> keyPoints;
    keyPoints.reserve(kept.size());
    cv::Mat_<unsigned char> rows(static_cast<int>(kept.size()), DESCRIPTOR_ROW_SIZE);
    if (!kept.empty() && (descriptors.rows != static_cast<int>(all.size()) || descriptors.cols != DESCRIPTOR_ROW_SIZE ||
                          descriptors.type() != CV_8UC1)) {
        throw utils::BaseException("Feature detection: unexpected descriptor layout");
    }
    for (std::size_t i = 0; i < kept.size(); ++i) {
        keyPoints.push_back(all[kept[i]]);
        descriptors.row(static_cast<int>(kept[i])).copyTo(rows.row(static_cast<int>(i)));
    }
    return {std::move(keyPoints), rows};
}

cv::Mat_<float> FeatureCalculator::computeHistDescriptors(const std::vector<cv::KeyPoint>& keyPoints) const {
    cv::Mat_<float> result(static_cast<int>(keyPoints.size()), HIST_DESCRIPTOR_ROW_SIZE);
    for (std::size_t i = 0; i < keyPoints.size(); ++i) {
        patchHistogram(m_hsv, keyPoints[i].pt, patchRadius(keyPoints[i].size), result[static_cast<int>(i)]);
    }
    return result;
}

std::vector<std::size_t> unmaskedKeyPoints(const std::vector<cv::KeyPoint>& keyPoints,
                                           const cv::Mat_<unsigned char>& mask) {
    std::vector<std::size_t> kept;
    kept.reserve(keyPoints.size());
    for (std::size_t i = 0; i < keyPoints.size(); ++i) {
        if (mask.empty() ||
            mask(clampedIndex(keyPoints[i].pt.y, mask.rows), clampedIndex(keyPoints[i].pt.x, mask.cols)) == 0) {
            kept.push_back(i);
        }
    }
    return kept;
}

int patchRadius(float size) {
    const float r = std::round(size * 0.5f);
    if (!(r > MIN_PATCH_RADIUS)) return MIN_PATCH_RADIUS;
    return r >= MAX_PATCH_RADIUS ? MAX_PATCH_RADIUS : static_cast<int>(r);
}

void patchHistogram(const cv::Mat_<cv::Vec<float, 3> >& hsv, const cv::Point2f& centre, int radius, float* row) {
    std::fill(row, row + HIST_DESCRIPTOR_ROW_SIZE, 0.0f);
    // Halves to even (the default rounding mode); far-off or NaN centres give an empty patch.
    const double cxd = std::nearbyint(static_cast<double>(centre.x));
    const double cyd = std::nearbyint(static_cast<double>(centre.y));
    const double limit = 1e9;
    int count = 0;
    if (std::fabs(cxd) < limit && std::fabs(cyd) < limit) {
        const int cx = static_cast<int>(cxd), cy = static_cast<int>(cyd);
        const int x0 = std::max(0, cx - radius), x1 = std::min(cx + radius, hsv.cols - 1);
        const int y0 = std::max(0, cy - radius), y1 = std::min(cy + radius, hsv.rows - 1);
        if (x0 <= x1 && y0 <= y1) {
            const cv::Mat patch = hsv(cv::Range(y0, y1 + 1), cv::Range(x0, x1 + 1));
            const int channels[] = {1, 2};
            const int sizes[] = {HIST_BINS, HIST_BINS};
            const float range[] = {0.0f, HIST_UPPER};
            const float* ranges[] = {range, range};
            cv::Mat hist;
            cv::calcHist(&patch, 1, channels, cv::Mat(), hist, 2, sizes, ranges, true, false);
            const float* counts = hist.ptr<float>();
            for (int k = 0; k < HIST_DESCRIPTOR_ROW_SIZE; ++k) {
                row[k] = counts[k];
                count += static_cast<int>(counts[k]);
            }
        }
    }
    const float scale = count > 0 ? 1.0f / static_cast<float>(count) : std::numeric_limits<float>::quiet_NaN();
    for (int k = 0; k < HIST_DESCRIPTOR_ROW_SIZE; ++k) {
        row[k] *= scale;
    }
}

}  // namespace details

FrameDetectionData computeKeyFrameData(const cv::Mat_<cv::Vec<float, 3> >& rgb, const cv::Mat_<unsigned char>& mask) {
    const details::FeatureCalculator calculator(rgb, mask);
    FrameDetectionData data;
    std::tie(data.keyPoints, data.descriptors) = calculator.detectAndDescribe();
    data.histograms = calculator.computeHistDescriptors(data.keyPoints);
    return data;
}

}  // namespace features
