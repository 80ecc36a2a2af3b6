/*
 * Checks the binary record that FrameDetectionData is written to and read from. The record is a
 * 24-byte header (an 8-byte magic, a 64-bit version that must be 2, and a 64-bit key-point count)
 * followed by 1113 bytes per key point: 28-byte key-point entries first, then the descriptor rows.
 * The tests build data from a seeded generator and compare bytes at known offsets. A deserialized
 * copy must not depend on its input buffer and must serialize back to the same bytes. The reader
 * must return an empty optional for cut, padded, mis-versioned or forged-count buffers, and the
 * writer must throw when a matrix disagrees with the key points in rows, columns or continuity.
 */
#include "features/frame_detection_data.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "utils/base_exception.h"

namespace features {
namespace {

// The same (n, seed) always gives the same data, so two serializations of one call's result can be
// compared byte for byte.
FrameDetectionData randomData(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> real(-1000.0f, 1000.0f);
    // Octave and class_id span the whole int range, so negative and extreme values pass through
    // the record.
    std::uniform_int_distribution<int> integer(std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    FrameDetectionData d;
    for (std::size_t i = 0; i < n; ++i) {
        // The OpenCV key point constructor takes x, y, size, angle and response as floats, then
        // octave and class_id.
        d.keyPoints.emplace_back(real(rng), real(rng), real(rng), real(rng), real(rng), integer(rng), integer(rng));
    }
    // Descriptor bytes are drawn from [0, 256) and histogram values from [0, 1), one row per key
    // point.
    d.descriptors.create(static_cast<int>(n), DESCRIPTOR_ROW_SIZE);
    cv::randu(d.descriptors, 0, 256);
    d.histograms.create(static_cast<int>(n), HIST_DESCRIPTOR_ROW_SIZE);
    cv::randu(d.histograms, 0.0f, 1.0f);
    // The round trip below compares serialized bytes rather than matrices, so the NaN is carried
    // through even though NaN never equals itself.
    if (n > 0) d.histograms(0, 0) = std::numeric_limits<float>::quiet_NaN();  // a patch that counted nothing
    return d;
}

// Reads 8 bytes in host byte order; memcpy avoids an unaligned load. The caller must keep offset +
// 8 within the buffer.
std::uint64_t readU64(const std::vector<char>& bytes, std::size_t offset) {
    std::uint64_t v = 0;
    std::memcpy(&v, bytes.data() + offset, 8);
    return v;
}

void writeU64(std::vector<char>& bytes, std::size_t offset, std::uint64_t v) {
    std::memcpy(bytes.data() + offset, &v, 8);
}

TEST(FrameDetectionRecord, NoKeyPointsIsTheBareHeaderAndReadsBack) {
    // The 'x' filler shows that serialize replaces the contents and shrinks the buffer to exactly
    // the 24 header bytes.
    std::vector<char> bytes(100, 'x');  // a longer buffer is shrunk
    FrameDetectionData::serialize(FrameDetectionData(), bytes);
    ASSERT_EQ(bytes.size(), 24u);
    EXPECT_EQ(std::string(bytes.data(), 8), std::string("STDC\0\0\0\0", 8));
    EXPECT_EQ(readU64(bytes, 8), 2u);
    EXPECT_EQ(readU64(bytes, 16), 0u);

    const boost::optional<FrameDetectionData> back = FrameDetectionData::deserialize(bytes);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->keyPoints.empty());
    EXPECT_EQ(back->descriptors.rows, 0);
    // Even with zero rows, the read-back matrices keep their row widths.
    EXPECT_EQ(back->descriptors.cols, DESCRIPTOR_ROW_SIZE);
    EXPECT_EQ(back->histograms.rows, 0);
    EXPECT_EQ(back->histograms.cols, HIST_DESCRIPTOR_ROW_SIZE);
}

TEST(FrameDetectionRecord, RoundTripIsByteIdenticalAndOwnsItsData) {
    const FrameDetectionData data = randomData(7, 3);
    std::vector<char> bytes;
    detail::serialize(data, bytes);
    // 24 + 1113 * 7 = 7815 bytes.
    ASSERT_EQ(bytes.size(), 24u + 1113u * 7u);
    // Fields at their offsets: the second key point's y, and the first descriptor byte.
    float y1 = 0;
    // The second entry starts at 24 + 28 = 52, and y is the 4-byte float right after x.
    std::memcpy(&y1, bytes.data() + 24 + 28 + 4, 4);
    EXPECT_EQ(y1, data.keyPoints[1].pt.y);
    // Descriptors start after the seven 28-byte entries, at 24 + 196 = 220.
    EXPECT_EQ(static_cast<unsigned char>(bytes[24 + 28 * 7]), data.descriptors(0, 0));

    boost::optional<FrameDetectionData> back = detail::deserialize(bytes);
    ASSERT_TRUE(back);
    // If the result still pointed into this buffer, re-serializing it would now give zeros, and
    // the comparison below would fail.
    std::fill(bytes.begin(), bytes.end(), 0);  // the result must not refer to the buffer
    std::vector<char> again;
    detail::serialize(*back, again);
    std::vector<char> original;
    detail::serialize(data, original);
    EXPECT_EQ(again, original);
    ASSERT_EQ(back->keyPoints.size(), 7u);
    // Octave and class_id hold the full-range random ints, so these checks catch truncation or a
    // change of sign.
    EXPECT_EQ(back->keyPoints[6].octave, data.keyPoints[6].octave);
    EXPECT_EQ(back->keyPoints[6].class_id, data.keyPoints[6].class_id);
}

// The inverse of an odd number modulo 2^64, so that a count can be forged whose byte length wraps
// around to the buffer's real length.
std::uint64_t inverseMod64(std::uint64_t a) {
    // For odd a, a * a ≡ 1 mod 8, so x = a is right to 3 bits. Each Newton step doubles the
    // correct bits: 3, 6, 12, 24, 48, 96, so six steps cover all 64.
    std::uint64_t x = a;
    for (int i = 0; i < 6; ++i) x *= 2 - a * x;
    return x;
}

TEST(FrameDetectionRecord, ReaderRejectsAnythingButOneWholeRecord) {
    std::vector<char> good;
    detail::serialize(randomData(3, 5), good);
    struct Case {
        const char* name;
        std::vector<char> bytes;
    };
    std::vector<Case> cases;
    // One byte short of the header.
    cases.push_back({"23 bytes", std::vector<char>(good.begin(), good.begin() + 23)});
    cases.push_back({"empty", {}});
    cases.push_back({"wrong magic", good});
    cases.back().bytes[3] = 'X';
    cases.push_back({"magic with a non-zero padding byte", good});
    // Byte 5 lies in the zero padding after the four magic letters.
    cases.back().bytes[5] = 1;
    cases.push_back({"version 1, of the former detector", good});
    // Only version 2 is accepted; versions on either side of it are rejected.
    writeU64(cases.back().bytes, 8, 1);
    cases.push_back({"version 3", good});
    writeU64(cases.back().bytes, 8, 3);
    cases.push_back({"one byte more", good});
    cases.back().bytes.push_back(0);
    cases.push_back({"one byte less", std::vector<char>(good.begin(), good.end() - 1)});
    cases.push_back({"count one more", good});
    // The count claims 4 key points while the payload holds 3.
    writeU64(cases.back().bytes, 16, 4);
    cases.push_back({"huge count", good});
    writeU64(cases.back().bytes, 16, std::numeric_limits<std::uint64_t>::max());
    // 1000 payload bytes and a count whose byte length, computed modulo 2^64, is exactly 1000.
    cases.push_back({"count whose length wraps to the buffer's", std::vector<char>(good.begin(), good.begin() + 24)});
    cases.back().bytes.resize(24 + 1000);
    // forged * 1113 ≡ 1000 mod 2^64, so 24 + count * 1113 computed in 64 bits equals this buffer's
    // 1024 bytes even though the count is enormous.
    const std::uint64_t forged = std::uint64_t(1000) * inverseMod64(1113);
    ASSERT_EQ(forged * 1113, 1000u);
    writeU64(cases.back().bytes, 16, forged);

    for (const Case& c : cases) {
        EXPECT_FALSE(detail::deserialize(c.bytes)) << c.name;
    }
    // The unedited record still reads back, so each rejection above comes from its own edit.
    EXPECT_TRUE(detail::deserialize(good));
}

TEST(FrameDetectionRecord, WriterRefusesMatricesThatDoNotMatchTheKeyPoints) {
    std::vector<char> out;
    FrameDetectionData fewerRows = randomData(4, 1);
    // Three descriptor rows for four key points.
    fewerRows.descriptors = fewerRows.descriptors.rowRange(0, 3).clone();
    EXPECT_THROW(detail::serialize(fewerRows, out), utils::BaseException);
    FrameDetectionData narrow = randomData(4, 1);
    // One histogram column short.
    narrow.histograms = narrow.histograms.colRange(0, 255).clone();
    EXPECT_THROW(detail::serialize(narrow, out), utils::BaseException);
    FrameDetectionData strided = randomData(4, 1);
    cv::Mat_<float> wide(4, 300, 0.0f);
    // Each row of this view is 300 floats apart in memory, so the matrix has the right shape but
    // is not continuous.
    strided.histograms = wide.colRange(0, 256);  // right shape, not continuous
    EXPECT_THROW(detail::serialize(strided, out), utils::BaseException);
}

}  // namespace
}  // namespace features
