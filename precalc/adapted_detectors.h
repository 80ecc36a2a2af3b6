#pragma once

#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/features2d.hpp>

namespace cn::threading {
class ThreadPool;
}

namespace ot::precalc::detail {

// Spreads a detector's keypoints over the image: the image is cut into rows x columns sub-images, each
// asked for its share (maxTotalKeypoints / cells) of keypoints, which keeps its best by response.
// Within a cell the wrapped detector's order stays, and cells follow row by row. Given a pool, the rows
// of cells are detected on it at once, with the same result; the wrapped detector must then allow calls
// from several threads at a time (OpenCV's corner detectors keep nothing between calls).
class GridAdaptedFeatureDetector : public cv::Feature2D {
public:
    GridAdaptedFeatureDetector(cv::Ptr<cv::Feature2D> detector, int maxTotalKeypoints, int gridRows, int gridCols,
                               cn::threading::ThreadPool* pool = nullptr);

    void detect(cv::InputArray image, std::vector<cv::KeyPoint>& keypoints,
                cv::InputArray mask = cv::noArray()) override;
    using cv::Feature2D::detect;
    cv::String getDefaultName() const override { return "GridAdaptedFeatureDetector"; }

private:
    cv::Ptr<cv::Feature2D> m_detector;
    int m_maxTotalKeypoints;
    int m_gridRows;
    int m_gridCols;
    cn::threading::ThreadPool* m_pool;
};

// Runs a detector on the image and on its halvings (cv::pyrDown) up to maxLevel, with the keypoints of
// level l scaled back by 2^l (positions and sizes, no half-pixel shift) and their octave set to l. Levels
// follow each other from the full image down.
class PyramidAdaptedFeatureDetector : public cv::Feature2D {
public:
    PyramidAdaptedFeatureDetector(cv::Ptr<cv::Feature2D> detector, int maxLevel);

    void detect(cv::InputArray image, std::vector<cv::KeyPoint>& keypoints,
                cv::InputArray mask = cv::noArray()) override;
    using cv::Feature2D::detect;
    cv::String getDefaultName() const override { return "PyramidAdaptedFeatureDetector"; }

private:
    cv::Ptr<cv::Feature2D> m_detector;
    int m_maxLevel;
};

// The keypoints whose response is at least that of the n-th best, in their original order; all of
// them when there are at most n (n <= 0 keeps none).
void retainBestInOrder(std::vector<cv::KeyPoint>& keypoints, int n);

}  // namespace ot::precalc::detail
