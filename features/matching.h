#pragma once

#include <cstddef>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "features/frame_detection_data.h"

namespace features::detail {

// The detection data of one frame inside the detector; the matrices may share their pixels with the
// data they came from.
struct FrameData {
    std::vector<cv::KeyPoint> keyPoints;
    cv::Mat_<unsigned char> descriptors;
    cv::Mat_<float> histograms;
};

// Key points copied, matrices shared.
FrameData toFrameData(const FrameDetectionData& data);

struct Match {
    std::size_t first;   // key point index in the first frame
    std::size_t second;  // key point index in the second frame
    double correlation;  // of the two colour histograms
    float distance;      // Hamming distance of the descriptors, in bits
};

// Matches of first's key points in second, by ascending descriptor distance (ties in first's order).
// A key point of first is matched when its nearest descriptor is clearly nearer than the second
// nearest (ratio 0.85), and then to the mutual three-nearest neighbour of best positive colour
// correlation (the nearer neighbour on a tie).
std::vector<Match> findMatches(const FrameData& first, const FrameData& second);

}  // namespace features::detail
