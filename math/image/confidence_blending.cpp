/*
 * Blends RGBA float images by confidence, with channel 3 holding each pixel's weight: addImg adds
 * w*rgb and w into an accumulator, and normalising divides by the summed weight. finalize hands
 * over the accumulator and empties the merger, while buildResult normalises a copy so that
 * accumulation can go on. Each row callback writes only its own row.
 */
#include "math/image/confidence_blending.h"

#include <string>

#include "math/image/row_parallel.h"
#include "utils/base_exception.h"

namespace math {

ConfidenceBlendingMerger::ConfidenceBlendingMerger(int rows, int cols)
    : m_acc(rows, cols, cv::Vec<float, 4>(0.0f, 0.0f, 0.0f, 0.0f)) {}

ConfidenceBlendingMerger& ConfidenceBlendingMerger::addImg(const Image& image) {
    // Larger images are accepted; only their top-left region, the size of the accumulator, is
    // read.
    if (image.rows < m_acc.rows || image.cols < m_acc.cols) {
        throw utils::BaseException("ConfidenceBlendingMerger: image of " + std::to_string(image.cols) + " x " +
                                   std::to_string(image.rows) + " is smaller than the accumulator of " +
                                   std::to_string(m_acc.cols) + " x " + std::to_string(m_acc.rows));
    }
    detail::forEachRow(m_acc.rows, m_acc.cols, [&](int r) {
        const cv::Vec<float, 4>* in = image[r];
        cv::Vec<float, 4>* acc = m_acc[r];
        for (int c = 0; c < m_acc.cols; ++c) {
            const float w = in[c][3];
            // A pixel with zero weight leaves the sum as it is.
            if (w != 0.0f) {
                acc[c][0] += w * in[c][0];
                acc[c][1] += w * in[c][1];
                acc[c][2] += w * in[c][2];
                acc[c][3] += w;
            }
        }
    });
    return *this;
}

void normalizeBlended(cv::Mat_<cv::Vec<float, 4> >& accumulator, bool keepWeight) {
    detail::forEachRow(accumulator.rows, accumulator.cols, [&](int r) {
        cv::Vec<float, 4>* row = accumulator[r];
        for (int c = 0; c < accumulator.cols; ++c) {
            cv::Vec<float, 4>& t = row[c];
            const float w = t[3];
            // Pixels whose weight is below MIN_WEIGHT become all zero. Example: red 1 at weight
            // 0.5 plus red 0.5 at weight 1.5 sums to 1.25 over weight 2, giving red 0.625.
            if (w < ConfidenceBlendingMerger::MIN_WEIGHT) {
                t = cv::Vec<float, 4>(0.0f, 0.0f, 0.0f, 0.0f);
                continue;
            }
            const float inv = 1.0f / w;
            t[0] *= inv;
            t[1] *= inv;
            t[2] *= inv;
            // With keepWeight the summed weight stays in channel 3; otherwise it becomes inv * w,
            // which is 1 up to rounding.
            if (!keepWeight) {
                t[3] = inv * w;
            }
        }
    });
}

ConfidenceBlendingMerger::Image ConfidenceBlendingMerger::finalize(bool keepWeight) {
    // cv::Mat assignment shares the buffer, so after the release the result is its only owner and
    // is normalised in place without a copy.
    Image result = m_acc;
    m_acc.release();
    normalizeBlended(result, keepWeight);
    return result;
}

ConfidenceBlendingMerger::Image ConfidenceBlendingMerger::buildResult(bool keepWeight) const {
    // The clone is needed because normalising works in place and m_acc must stay unnormalised.
    Image result = m_acc.clone();
    normalizeBlended(result, keepWeight);
    return result;
}

cv::Mat_<cv::Vec<float, 4> > confidenceBlendingMerge(const std::vector<cv::Mat_<cv::Vec<float, 4> > >& images, int rows,
                                                     int cols) {
    ConfidenceBlendingMerger merger(rows, cols);
    for (const auto& image : images) {
        merger.addImg(image);
    }
    return merger.finalize(false);
}

}  // namespace math
