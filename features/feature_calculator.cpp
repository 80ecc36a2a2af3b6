#include "features/feature_calculator.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <opencv2/core/utility.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "math/image/preprocessing.h"
#include "utils/base_exception.h"

namespace features {
namespace detail {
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

// No grey level counts for more than this share of the frame in the equalisation before the
// detector. A flat backdrop or a bare wall filling most of the frame would otherwise take most of the
// grey range for its one level and squeeze the object's texture into the rest: far fewer key points,
// and those found placed pixels off.
constexpr double LEVEL_SHARE_LIMIT = 2.0 / 256.0;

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
    cv::Mat_<cv::Vec<float, 3> > hsv;
    cv::cvtColor(rgb, hsv, cv::COLOR_RGB2HSV);
    m_bins = histogramBins(hsv);
    math::equalizeHist(grey, m_equalized, EQUALIZATION_BINS, LEVEL_SHARE_LIMIT);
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
    // Each row is its key point's alone; OpenCV's own threads share the rows, as they share the detection.
    cv::parallel_for_(
        cv::Range(0, static_cast<int>(keyPoints.size())),
        [&](const cv::Range& range) {
            for (int i = range.start; i < range.end; ++i) {
                const cv::KeyPoint& point = keyPoints[static_cast<std::size_t>(i)];
                patchHistogram(m_bins, point.pt, patchRadius(point.size), result[i]);
            }
        },
        std::max(1.0, static_cast<double>(keyPoints.size()) / 512.0));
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

int histogramBin(float value) {
    // The bin rule of OpenCV's uniform float histograms, in double, NaN counted in the first bin.
    static const double binsPerUnit = static_cast<double>(HIST_BINS) / static_cast<double>(HIST_UPPER);
    if (value != value) return 0;
    const double scaled = static_cast<double>(value) * binsPerUnit;
    if (!(scaled >= 0.0 && scaled < static_cast<double>(HIST_BINS))) return -1;
    return static_cast<int>(std::floor(scaled));
}

cv::Mat_<std::uint16_t> histogramBins(const cv::Mat_<cv::Vec<float, 3> >& hsv) {
    cv::Mat_<std::uint16_t> bins(hsv.size());
    cv::parallel_for_(
        cv::Range(0, hsv.rows),
        [&](const cv::Range& range) {
            for (int r = range.start; r < range.end; ++r) {
                const cv::Vec<float, 3>* in = hsv[r];
                std::uint16_t* out = bins[r];
                for (int c = 0; c < hsv.cols; ++c) {
                    const int s = histogramBin(in[c][1]);
                    const int v = histogramBin(in[c][2]);
                    out[c] = s < 0 || v < 0 ? NO_BIN : static_cast<std::uint16_t>(s * HIST_BINS + v);
                }
            }
        },
        std::max(1.0, hsv.rows / 32.0));
    return bins;
}

void patchHistogram(const cv::Mat_<std::uint16_t>& bins, const cv::Point2f& centre, int radius, float* row) {
    std::fill(row, row + HIST_DESCRIPTOR_ROW_SIZE, 0.0f);
    // Halves to even (the default rounding mode); far-off or NaN centres give an empty patch.
    const double cxd = std::nearbyint(static_cast<double>(centre.x));
    const double cyd = std::nearbyint(static_cast<double>(centre.y));
    const double limit = 1e9;
    int count = 0;
    if (std::fabs(cxd) < limit && std::fabs(cyd) < limit) {
        const int cx = static_cast<int>(cxd), cy = static_cast<int>(cyd);
        const int x0 = std::max(0, cx - radius), x1 = std::min(cx + radius, bins.cols - 1);
        const int y0 = std::max(0, cy - radius), y1 = std::min(cy + radius, bins.rows - 1);
        // Whole counts, one slot more for the pixels outside the range.
        int counts[HIST_DESCRIPTOR_ROW_SIZE + 1] = {};
        for (int y = y0; y <= y1; ++y) {
            const std::uint16_t* b = bins[y];
            for (int x = x0; x <= x1; ++x) ++counts[b[x]];
        }
        for (int k = 0; k < HIST_DESCRIPTOR_ROW_SIZE; ++k) {
            row[k] = static_cast<float>(counts[k]);
            count += counts[k];
        }
    }
    const float scale = count > 0 ? 1.0f / static_cast<float>(count) : std::numeric_limits<float>::quiet_NaN();
    for (int k = 0; k < HIST_DESCRIPTOR_ROW_SIZE; ++k) {
        row[k] *= scale;
    }
}

void patchHistogram(const cv::Mat_<cv::Vec<float, 3> >& hsv, const cv::Point2f& centre, int radius, float* row) {
    patchHistogram(histogramBins(hsv), centre, radius, row);
}

}  // namespace detail

FrameDetectionData computeKeyFrameData(const cv::Mat_<cv::Vec<float, 3> >& rgb, const cv::Mat_<unsigned char>& mask) {
    const detail::FeatureCalculator calculator(rgb, mask);
    FrameDetectionData data;
    std::tie(data.keyPoints, data.descriptors) = calculator.detectAndDescribe();
    data.histograms = calculator.computeHistDescriptors(data.keyPoints);
    return data;
}

}  // namespace features
