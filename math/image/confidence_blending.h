#pragma once

#include <vector>

#include <opencv2/core.hpp>

namespace math {

// Confidence-weighted running average of four-channel images: channels 0-2 are colour, channel 3
// the confidence of each texel. The accumulator holds, per texel, the confidence-weighted sums of
// the colours in channels 0-2 and the summed confidence in channel 3. Images of a texture's size
// are processed in rows on the default thread pool, so call it from outside that pool.
class ConfidenceBlendingMerger {
public:
    using Image = cv::Mat_<cv::Vec<float, 4> >;

    // Summed confidence below which a texel counts as never seen.
    static constexpr float MIN_WEIGHT = 1e-7f;

    ConfidenceBlendingMerger(int rows, int cols);

    // Adds every texel of non-zero confidence. The image must be at least as large as the
    // accumulator (utils::BaseException otherwise); extra rows and columns are ignored.
    ConfidenceBlendingMerger& addImg(const Image& image);

    // Normalises the accumulator in place and hands its buffer over; the merger is empty after.
    Image finalize(bool keepWeight);

    // A normalised deep copy; the accumulator is unchanged, so adding may go on.
    Image buildResult(bool keepWeight) const;

    int rows() const { return m_acc.rows; }
    int cols() const { return m_acc.cols; }

private:
    Image m_acc;
};

// Colour = sum(c * colour) / sum(c); the weight becomes 1 (or stays the sum when keepWeight).
// Texels whose summed confidence is below ConfidenceBlendingMerger::MIN_WEIGHT become all zero.
void normalizeBlended(cv::Mat_<cv::Vec<float, 4> >& accumulator, bool keepWeight);

// Every image added in order to a rows x cols merger, then finalised without the weight.
cv::Mat_<cv::Vec<float, 4> > confidenceBlendingMerge(const std::vector<cv::Mat_<cv::Vec<float, 4> > >& images, int rows,
                                                     int cols);

}  // namespace math
