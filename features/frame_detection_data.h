#pragma once

#include <cstddef>
#include <vector>

#include <boost/optional.hpp>
#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

namespace features {

// The detection data of one frame: key points in pixels of the image matrix (x the column, y the
// row, row 0 being the matrix's first row), one binary descriptor row and one colour-histogram row per
// key point, row i of both matrices belonging to key point i.
struct FrameDetectionData {
    std::vector<cv::KeyPoint> keyPoints;
    cv::Mat_<unsigned char> descriptors;  // N x DESCRIPTOR_ROW_SIZE
    cv::Mat_<float> histograms;           // N x HIST_DESCRIPTOR_ROW_SIZE

    // The byte record of the data, for a disk cache; see the detail functions below.
    static void serialize(const FrameDetectionData& data, std::vector<char>& bytes);
    static boost::optional<FrameDetectionData> deserialize(const std::vector<char>& bytes);
};

// 486 descriptor bits, the last byte holding 6 of them.
constexpr int DESCRIPTOR_ROW_SIZE = 61;
// 16 saturation bins by 16 value bins.
constexpr int HIST_DESCRIPTOR_ROW_SIZE = 256;

namespace detail {

// Record layout, little-endian: the magic "STDC\0\0\0\0", version 2 and the key-point count N as
// unsigned 64-bit integers, then N key points of 28 bytes (x, y, size, angle, response as floats,
// octave and class id as signed 32-bit integers), N descriptor rows and N histogram rows.
constexpr std::size_t RECORD_HEADER_SIZE = 24;
constexpr std::size_t RECORD_KEY_POINT_SIZE = 28;
constexpr std::size_t RECORD_BYTES_PER_KEY_POINT =
    RECORD_KEY_POINT_SIZE + DESCRIPTOR_ROW_SIZE + 4 * HIST_DESCRIPTOR_ROW_SIZE;

// Resizes `out` to exactly the record's length and writes it. Throws utils::BaseException when the
// matrices do not have one continuous row of the right width per key point.
void serialize(const FrameDetectionData& data, std::vector<char>& out);

// The record's data, owning its memory; empty for anything that is not exactly one whole record of
// version 2 (short, wrong magic or version, a count that disagrees with the length); a record of
// version 1 holds key points of the former detector and is refused as well, so that it is recomputed.
boost::optional<FrameDetectionData> deserialize(const std::vector<char>& bytes);

}  // namespace detail
}  // namespace features
