#include "features/matching.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

namespace features::detail {
namespace {

constexpr int NEIGHBOURS = 3;
constexpr double RATIO = 0.85;

bool contains(const std::vector<cv::DMatch>& list, int index) {
    return std::any_of(list.begin(), list.end(), [index](const cv::DMatch& m) { return m.trainIdx == index; });
}

bool finiteRow(const cv::Mat_<float>& m, int row) {
    const float* p = m[row];
    for (int k = 0; k < m.cols; ++k) {
        if (!std::isfinite(p[k])) return false;
    }
    return true;
}

// OpenCV answers 1 when the denominator is not above epsilon, which a NaN row (a patch that counted
// no pixel) never is: such a row would be a perfect colour match. It gets NaN instead, which never
// wins.
double colourCorrelation(const cv::Mat_<float>& a, int i, const cv::Mat_<float>& b, int t) {
    if (!finiteRow(a, i) || !finiteRow(b, t)) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    return cv::compareHist(a.row(i), b.row(t), cv::HISTCMP_CORREL);
}

}  // namespace

FrameData toFrameData(const FrameDetectionData& data) {
    return FrameData{data.keyPoints, data.descriptors, data.histograms};
}

std::vector<Match> findMatches(const FrameData& first, const FrameData& second) {
    std::vector<Match> matches;
    // The ratio test needs two neighbours in second; the mutual check one in first.
    if (first.descriptors.rows < 1 || second.descriptors.rows < 2) {
        return matches;
    }
    cv::BFMatcher matcher(cv::NORM_HAMMING, false);
    std::vector<std::vector<cv::DMatch> > forward;
    matcher.knnMatch(first.descriptors, second.descriptors, forward, NEIGHBOURS);
    const auto passesRatio = [](const std::vector<cv::DMatch>& neighbours) {
        return neighbours.size() >= 2 && neighbours[0].distance < RATIO * neighbours[1].distance;
    };

    // The mutual check needs the neighbours in first of those key points of second only that a
    // ratio-passing key point of first proposes; a brute-force search per row answers each row alike
    // whichever other rows it is asked with.
    std::vector<int> backwardRow(static_cast<std::size_t>(second.descriptors.rows), -1);
    cv::Mat_<unsigned char> proposed;
    for (const std::vector<cv::DMatch>& neighbours : forward) {
        if (!passesRatio(neighbours)) continue;
        for (const cv::DMatch& t : neighbours) {
            int& row = backwardRow[static_cast<std::size_t>(t.trainIdx)];
            if (row < 0) {
                row = proposed.rows;
                proposed.push_back(second.descriptors.row(t.trainIdx));
            }
        }
    }
    std::vector<std::vector<cv::DMatch> > backward;
    if (!proposed.empty()) {
        matcher.knnMatch(proposed, first.descriptors, backward, NEIGHBOURS);
    }

    for (std::size_t i = 0; i < forward.size(); ++i) {
        const std::vector<cv::DMatch>& neighbours = forward[i];
        if (!passesRatio(neighbours)) {
            continue;
        }
        double best = -2.0;
        const cv::DMatch* chosen = nullptr;
        for (const cv::DMatch& t : neighbours) {
            const int row = backwardRow[static_cast<std::size_t>(t.trainIdx)];
            if (!contains(backward[static_cast<std::size_t>(row)], static_cast<int>(i))) {
                continue;
            }
            const double c = colourCorrelation(first.histograms, static_cast<int>(i), second.histograms, t.trainIdx);
            if (c > best) {  // NaN never wins
                best = c;
                chosen = &t;
            }
        }
        if (chosen && best > 0.0) {
            matches.push_back({i, static_cast<std::size_t>(chosen->trainIdx), best, chosen->distance});
        }
    }
    std::stable_sort(matches.begin(), matches.end(),
                     [](const Match& a, const Match& b) { return a.distance < b.distance; });
    return matches;
}

}  // namespace features::detail
