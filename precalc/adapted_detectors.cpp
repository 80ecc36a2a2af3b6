/*
 * Implements the grid and pyramid keypoint adapters and the response filter they share. The grid
 * adapter cuts the image into cells and runs the wrapped detector on each cell. It trims each cell
 * with retainBestInOrder, shifts the cell's keypoints into full-image coordinates and then joins
 * the cells in row order. When a pool is given, rows after the first are queued on it while the
 * calling thread does row 0. The pyramid adapter shrinks the image and the mask level by level and
 * scales each level's keypoints back to full resolution.
 */
#include "precalc/adapted_detectors.h"

#include <algorithm>
#include <functional>
#include <memory>

#include <opencv2/imgproc.hpp>

#include "utils/claimable_task.h"

namespace ot::precalc::detail {

void retainBestInOrder(std::vector<cv::KeyPoint>& keypoints, int n) {
    if (n <= 0) {
        keypoints.clear();
        return;
    }
    if (keypoints.size() <= static_cast<std::size_t>(n)) {
        return;
    }
    std::vector<float> responses;
    responses.reserve(keypoints.size());
    for (const cv::KeyPoint& k : keypoints) {
        responses.push_back(k.response);
    }
    // Only a copy of the responses is partly sorted: index n-1 ends up holding the n-th largest,
    // while the keypoints keep their order. For example, responses 5, 3, 3, 1 with n = 2 give a
    // threshold of 3, so three keypoints are kept.
    std::nth_element(responses.begin(), responses.begin() + (n - 1), responses.end(), std::greater<float>());
    // Ties with the n-th best stay, as a response cannot tell them apart.
    const float threshold = responses[static_cast<std::size_t>(n - 1)];
    // remove_if keeps the relative order of the keypoints it leaves.
    keypoints.erase(std::remove_if(keypoints.begin(), keypoints.end(),
                                   [threshold](const cv::KeyPoint& k) { return !(k.response >= threshold); }),
                    keypoints.end());
}

GridAdaptedFeatureDetector::GridAdaptedFeatureDetector(cv::Ptr<cv::Feature2D> detector, int maxTotalKeypoints,
                                                       int gridRows, int gridCols, cn::threading::ThreadPool* pool)
    : m_detector(std::move(detector)),
      m_maxTotalKeypoints(maxTotalKeypoints),
      m_gridRows(gridRows),
      m_gridCols(gridCols),
      m_pool(pool) {}

void GridAdaptedFeatureDetector::detect(cv::InputArray imageArray, std::vector<cv::KeyPoint>& keypoints,
                                        cv::InputArray maskArray) {
    keypoints.clear();
    const cv::Mat image = imageArray.getMat();
    const cv::Mat mask = maskArray.getMat();
    // With fewer keypoints allowed than there are cells, maxPerCell would be 0 and every cell
    // would be cleared, so the result is returned empty at once.
    if (image.empty() || m_gridRows <= 0 || m_gridCols <= 0 || m_maxTotalKeypoints < m_gridRows * m_gridCols) {
        return;
    }
    // Integer division: 1000 keypoints over a 4 x 4 grid gives 62 per cell, so at most 992
    // keypoints in total.
    const int maxPerCell = m_maxTotalKeypoints / (m_gridRows * m_gridCols);
    std::vector<std::vector<cv::KeyPoint>> cells(static_cast<std::size_t>(m_gridRows) * m_gridCols);
    const auto detectRow = [&](int i) {
        // Each bound is computed by the same formula as the next cell's start, so the cells tile
        // the image with no gap or overlap. For example, 1081 rows in 4 grid rows gives the bounds
        // 0, 270, 540, 810 and 1081.
        const cv::Range rows((i * image.rows) / m_gridRows, ((i + 1) * image.rows) / m_gridRows);
        for (int j = 0; j < m_gridCols; ++j) {
            const cv::Range cols((j * image.cols) / m_gridCols, ((j + 1) * image.cols) / m_gridCols);
            // A cell is empty when the grid has more rows or columns than the image has pixels;
            // such a cell is skipped and its vector stays empty.
            if (rows.size() == 0 || cols.size() == 0) {
                continue;
            }
            // Each call of detectRow writes only its own row's cells, so the tasks share no
            // element and need no locking.
            std::vector<cv::KeyPoint>& cell = cells[static_cast<std::size_t>(i) * m_gridCols + j];
            // The cell images are views into the image, and the mask is cut with the same ranges
            // so that it lines up with the cell.
            m_detector->detect(image(rows, cols), cell, mask.empty() ? cv::Mat() : mask(rows, cols));
            retainBestInOrder(cell, maxPerCell);
            for (cv::KeyPoint& k : cell) {
                k.pt.x += static_cast<float>(cols.start);
                k.pt.y += static_cast<float>(rows.start);
            }
        }
        // The return value is a placeholder, since ClaimableTask<int> needs one.
        return 0;
    };
    if (m_pool == nullptr) {
        for (int i = 0; i < m_gridRows; ++i) {
            detectRow(i);
        }
    } else {
        // Declared after the cells and the function they fill, so that leaving early waits for the rows.
        std::vector<std::unique_ptr<cn::threading::ClaimableTask<int>>> rows;
        for (int i = 1; i < m_gridRows; ++i) {
            rows.push_back(
                std::make_unique<cn::threading::ClaimableTask<int>>([&detectRow, i] { return detectRow(i); }, *m_pool));
        }
        detectRow(0);
        for (auto& row : rows) {
            // The merge below reads every cell, so it may start only after get() has returned for
            // every queued row.
            row->get();
        }
    }
    std::size_t total = 0;
    for (const auto& cell : cells) {
        total += cell.size();
    }
    // The total is reserved first, so the appends do not reallocate.
    keypoints.reserve(total);
    for (const auto& cell : cells) {
        keypoints.insert(keypoints.end(), cell.begin(), cell.end());
    }
}

PyramidAdaptedFeatureDetector::PyramidAdaptedFeatureDetector(cv::Ptr<cv::Feature2D> detector, int maxLevel)
    : m_detector(std::move(detector)), m_maxLevel(maxLevel) {}

void PyramidAdaptedFeatureDetector::detect(cv::InputArray imageArray, std::vector<cv::KeyPoint>& keypoints,
                                           cv::InputArray maskArray) {
    keypoints.clear();
    cv::Mat level = imageArray.getMat();
    const cv::Mat mask = maskArray.getMat();
    cv::Mat levelMask = mask;
    float multiplier = 1.0f;
    // The multiplier is 2^l. A level-2 keypoint at (10, 20) with size 7 becomes (40, 80) with size
    // 28.
    for (int l = 0; l <= m_maxLevel && !level.empty(); ++l, multiplier *= 2.0f) {
        std::vector<cv::KeyPoint> found;
        m_detector->detect(level, found, levelMask);
        for (cv::KeyPoint& k : found) {
            k.pt *= multiplier;
            k.size *= multiplier;
            k.octave = l;
        }
        keypoints.insert(keypoints.end(), found.begin(), found.end());
        // The last level is not shrunk again, because it would not be searched.
        if (l < m_maxLevel) {
            cv::Mat smaller;
            cv::pyrDown(level, smaller);
            level = smaller;
            if (!mask.empty()) {
                // The mask is resized to the exact size pyrDown produced, so each level's mask
                // matches its image.
                cv::resize(levelMask, levelMask, level.size(), 0.0, 0.0, cv::INTER_AREA);
            }
        }
    }
    if (!mask.empty()) {
        // Keypoints found on coarse levels are scaled back from a shrunk mask, so some can land on
        // masked-out pixels. This final pass with the full-resolution mask drops them.
        cv::KeyPointsFilter::runByPixelsMask(keypoints, mask);
    }
}

}  // namespace ot::precalc::detail
