#include "features/frame_detection_data.h"

#include <cstdint>
#include <cstring>
#include <limits>

#include "utils/base_exception.h"

// The sections are copied as blocks of host memory, which is the record's byte order only on a
// little-endian host.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the detection record needs a little-endian host");

namespace features {

void FrameDetectionData::serialize(const FrameDetectionData& data, std::vector<char>& bytes) {
    detail::serialize(data, bytes);
}

boost::optional<FrameDetectionData> FrameDetectionData::deserialize(const std::vector<char>& bytes) {
    return detail::deserialize(bytes);
}

namespace detail {
namespace {

// "STDC" in the low four bytes.
constexpr std::uint64_t MAGIC = 0x43445453u;
// Version 2: key points found on a frame equalised with a limit on each grey level's share. Records of
// version 1 were found without that limit; their descriptors do not match a new frame's, so they are
// refused and recomputed.
constexpr std::uint64_t VERSION = 2;

template <typename T>
char* put(char* at, const T& value) {
    std::memcpy(at, &value, sizeof(T));
    return at + sizeof(T);
}

template <typename T>
const char* get(const char* at, T& value) {
    std::memcpy(&value, at, sizeof(T));
    return at + sizeof(T);
}

// Deep-copies rows x cols elements of T from data; returns the bytes consumed.
template <typename T>
std::size_t copyBufferToMat(const char* data, cv::Mat_<T>& out, std::size_t rows, std::size_t cols) {
    out.create(static_cast<int>(rows), static_cast<int>(cols));
    const std::size_t bytes = rows * cols * sizeof(T);
    if (bytes != 0) {
        std::memcpy(out.data, data, bytes);
    }
    return bytes;
}

template <typename T>
void checkMatrix(const cv::Mat_<T>& m, std::size_t rows, int cols, const char* what) {
    const bool emptyOk = rows == 0 && m.empty();
    if (!emptyOk && (static_cast<std::size_t>(m.rows) != rows || m.cols != cols || !m.isContinuous())) {
        throw utils::BaseException(std::string("Frame detection data: the ") + what +
                                   " matrix needs one continuous row per key point");
    }
}

}  // namespace

void serialize(const FrameDetectionData& data, std::vector<char>& out) {
    const std::size_t n = data.keyPoints.size();
    checkMatrix(data.descriptors, n, DESCRIPTOR_ROW_SIZE, "descriptor");
    checkMatrix(data.histograms, n, HIST_DESCRIPTOR_ROW_SIZE, "histogram");

    out.assign(RECORD_HEADER_SIZE + RECORD_BYTES_PER_KEY_POINT * n, 0);
    char* at = out.data();
    at = put(at, MAGIC);
    at = put(at, VERSION);
    at = put(at, static_cast<std::uint64_t>(n));
    for (const cv::KeyPoint& k : data.keyPoints) {
        at = put(at, k.pt.x);
        at = put(at, k.pt.y);
        at = put(at, k.size);
        at = put(at, k.angle);
        at = put(at, k.response);
        at = put(at, static_cast<std::int32_t>(k.octave));
        at = put(at, static_cast<std::int32_t>(k.class_id));
    }
    if (n != 0) {
        std::memcpy(at, data.descriptors.data, n * DESCRIPTOR_ROW_SIZE);
        at += n * DESCRIPTOR_ROW_SIZE;
        std::memcpy(at, data.histograms.data, n * HIST_DESCRIPTOR_ROW_SIZE * sizeof(float));
    }
}

boost::optional<FrameDetectionData> deserialize(const std::vector<char>& bytes) {
    if (bytes.size() < RECORD_HEADER_SIZE) {
        return boost::none;
    }
    std::uint64_t magic = 0, version = 0, count = 0;
    const char* at = bytes.data();
    at = get(at, magic);
    at = get(at, version);
    at = get(at, count);
    if (magic != MAGIC || version != VERSION) {
        return boost::none;
    }
    // The count is checked against the length before anything is multiplied by it, so a huge count
    // can neither wrap around nor lead a read past the buffer.
    const std::size_t payload = bytes.size() - RECORD_HEADER_SIZE;
    if (count > payload / RECORD_BYTES_PER_KEY_POINT || count * RECORD_BYTES_PER_KEY_POINT != payload ||
        count > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
        return boost::none;
    }
    const std::size_t n = static_cast<std::size_t>(count);

    FrameDetectionData data;
    data.keyPoints.resize(n);
    for (cv::KeyPoint& k : data.keyPoints) {
        std::int32_t octave = 0, classId = 0;
        at = get(at, k.pt.x);
        at = get(at, k.pt.y);
        at = get(at, k.size);
        at = get(at, k.angle);
        at = get(at, k.response);
        at = get(at, octave);
        at = get(at, classId);
        k.octave = octave;
        k.class_id = classId;
    }
    at += copyBufferToMat(at, data.descriptors, n, DESCRIPTOR_ROW_SIZE);
    copyBufferToMat(at, data.histograms, n, HIST_DESCRIPTOR_ROW_SIZE);
    return data;
}

}  // namespace detail
}  // namespace features
