#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "features/frame_detection_data.h"

namespace features {

// The detection data of one frame: AKAZE key points off the ignored pixels, their MLDB descriptors
// and their saturation-value histograms. `rgb` holds channel values in [0, 1]; `mask` is empty or of
// the image's size, non-zero marking pixels to ignore. Throws utils::BaseException for an empty
// image or a mask of another size.
FrameDetectionData computeKeyFrameData(const cv::Mat_<cv::Vec<float, 3> >& rgb, const cv::Mat_<unsigned char>& mask);

namespace detail {

// One frame's feature computation; built for that frame only.
class FeatureCalculator {
public:
    FeatureCalculator(const cv::Mat_<cv::Vec<float, 3> >& rgb, const cv::Mat_<unsigned char>& mask);

    // Key points off the ignored pixels, in detection order, each with its orientation, and their
    // descriptors (one row each). Detection and description share one scale space.
    std::pair<std::vector<cv::KeyPoint>, cv::Mat_<unsigned char> > detectAndDescribe() const;

    // One histogram row per key point.
    cv::Mat_<float> computeHistDescriptors(const std::vector<cv::KeyPoint>& keyPoints) const;

    static int descriptorRowSize() { return DESCRIPTOR_ROW_SIZE; }
    static int histDescriptorRowSize() { return HIST_DESCRIPTOR_ROW_SIZE; }

private:
    cv::Mat_<unsigned char> m_mask;
    cv::Mat_<float> m_equalized;
    cv::Mat_<std::uint16_t> m_bins;  // histogramBins of the frame's HSV pixels
};

// Indices, in order, of the key points whose mask pixel is zero: the pixel at the point rounded half
// away from zero and clamped into the mask. An empty mask keeps every point.
std::vector<std::size_t> unmaskedKeyPoints(const std::vector<cv::KeyPoint>& keyPoints,
                                           const cv::Mat_<unsigned char>& mask);

// Radius of the colour patch of a key point of that size: half the size rounded half away from zero,
// clamped to [2, 32].
int patchRadius(float size);

// The 16 x 16 saturation-value histogram (saturation major) of the HSV pixels within `radius` of the
// centre (rounded half to even), clipped to the image, scaled to sum 1. A patch without a counted
// pixel gives NaN, which never wins a colour comparison. Saturation and value are binned uniformly
// over [0, 1 + 8 epsilon), so that 1 falls into the last bin; other values are not counted.
void patchHistogram(const cv::Mat_<cv::Vec<float, 3> >& hsv, const cv::Point2f& centre, int radius, float* row);

// The same from the histogram bins of the pixels (histogramBins).
void patchHistogram(const cv::Mat_<std::uint16_t>& bins, const cv::Point2f& centre, int radius, float* row);

// Each pixel's histogram bin, saturation bin x 16 + value bin, or NO_BIN when either is out of range.
constexpr std::uint16_t NO_BIN = 256;
cv::Mat_<std::uint16_t> histogramBins(const cv::Mat_<cv::Vec<float, 3> >& hsv);

}  // namespace detail
}  // namespace features
