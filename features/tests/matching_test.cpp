#include "features/matching.h"

#include <gtest/gtest.h>

namespace features::detail {
namespace {

// A descriptor row whose first `bits` bits are set: rows built this way are `|a - b|` bits apart.
cv::Mat_<unsigned char> bitsRow(int bits) {
    cv::Mat_<unsigned char> row(1, DESCRIPTOR_ROW_SIZE, static_cast<unsigned char>(0));
    for (int b = 0; b < bits; ++b) row(0, b / 8) |= static_cast<unsigned char>(1u << (b % 8));
    return row;
}

// Histogram rows: a peak at `at` minus a peak at `at + 1`, so rows with distinct `at` (two apart)
// correlate exactly 0, equal rows 1 and swapped peaks -1.
cv::Mat_<float> histRow(int at, float sign = 1.0f) {
    cv::Mat_<float> row(1, HIST_DESCRIPTOR_ROW_SIZE, 0.0f);
    row(0, at) = sign;
    row(0, at + 1) = -sign;
    return row;
}

struct Row {
    int bits;
    cv::Mat_<float> hist;
};

FrameData frame(const std::vector<Row>& rows) {
    FrameData f;
    for (const Row& r : rows) {
        f.keyPoints.emplace_back(0.0f, 0.0f, 4.0f);
        f.descriptors.push_back(bitsRow(r.bits));
        f.histograms.push_back(r.hist);
    }
    return f;
}

TEST(FindMatches, RatioTestColourTestAndTies) {
    const cv::Mat_<float> h = histRow(10);
    struct Case {
        const char* name;
        std::vector<Row> second;  // the first frame holds one descriptor with no bit set, histogram h
        bool matched;
        std::size_t index;
        float distance;
    };
    const Case cases[] = {
        {"17 against 20 fails the ratio", {{17, h}, {20, h}}, false, 0, 0},
        {"16 against 20 passes", {{20, h}, {16, h}}, true, 1, 16},
        {"a single descriptor cannot pass the ratio", {{0, h}}, false, 0, 0},
        {"correlation 0 is no match", {{4, histRow(20)}, {40, histRow(20)}}, false, 0, 0},
        {"negative correlation is no match", {{4, histRow(10, -1.0f)}, {40, histRow(20)}}, false, 0, 0},
        {"equal correlation keeps the nearer", {{12, h}, {40, h}, {8, h}}, true, 2, 8},
        {"better colour beats the nearer", {{5, histRow(30)}, {9, h}, {60, h}}, true, 1, 9},
        {"NaN colour never wins",
         {{5, histRow(30)}, {6, cv::Mat_<float>(1, 256, NAN)}, {60, histRow(30)}},
         false,
         0,
         0},
    };
    for (const Case& c : cases) {
        const std::vector<Match> m = findMatches(frame({{0, h}}), frame(c.second));
        ASSERT_EQ(m.size(), c.matched ? 1u : 0u) << c.name;
        if (!c.matched) continue;
        EXPECT_EQ(m[0].first, 0u) << c.name;
        EXPECT_EQ(m[0].second, c.index) << c.name;
        EXPECT_EQ(m[0].distance, c.distance) << c.name;
        EXPECT_NEAR(m[0].correlation, 1.0, 1e-9) << c.name;
    }
}

TEST(FindMatches, OnlyMutualNeighboursAndSortedByDistance) {
    const cv::Mat_<float> h = histRow(10);
    // Descriptors named by their bit counts. 98's three nearest in first are 100, 101 and 102.
    const FrameData first = frame({{0, h}, {100, h}, {101, h}, {102, h}, {103, h}, {300, h}, {250, h}});
    const FrameData second = frame({{98, h}, {301, h}, {230, h}});
    const std::vector<Match> m = findMatches(first, second);
    // 0 passes the ratio (98 < 0.85 * 230) but is no mutual neighbour of any of its three: no match.
    // 103 is no mutual neighbour of 98 and falls back to 230, whose three nearest are 250, 300, 103.
    std::vector<std::pair<std::size_t, float> > got;
    for (const Match& x : m) got.emplace_back(x.first, x.distance);
    const std::vector<std::pair<std::size_t, float> > expected{{5, 1.0f}, {1, 2.0f},  {2, 3.0f},
                                                               {3, 4.0f}, {6, 20.0f}, {4, 127.0f}};
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(findMatches(FrameData(), second).empty());
    EXPECT_TRUE(findMatches(first, FrameData()).empty());
}

}  // namespace
}  // namespace features::detail
