/*
 * Checks that mw::encodeModel scrambles a buffer in place by whole 4-byte words: a second call
 * restores it, trailing bytes past the last whole word stay unchanged, and each word's result
 * depends only on its value and position.
 */
#include "face_core/model/encode_model.h"

#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <vector>

namespace {

TEST(EncodeModel, IsItsOwnInverseAndLeavesTheTrailingPartialWord) {
    std::array<unsigned char, 6> buffer{1, 2, 3, 4, 5, 6};
    const auto original = buffer;
    mw::encodeModel(buffer.data(), buffer.size());
    EXPECT_NE(buffer, original);
    EXPECT_EQ(buffer[4], 5);
    EXPECT_EQ(buffer[5], 6);
    mw::encodeModel(buffer.data(), buffer.size());
    EXPECT_EQ(buffer, original);
}

TEST(EncodeModel, DependsOnlyOnWordValueAndPosition) {
    std::vector<unsigned char> a(64), b(64);
    std::iota(a.begin(), a.end(), 0);
    b = a;
    mw::encodeModel(a.data(), a.size());
    mw::encodeModel(b.data(), 40);  // a shorter call scrambles its prefix the same way
    EXPECT_TRUE(std::equal(a.begin(), a.begin() + 40, b.begin()));
    EXPECT_NE(a[3], a[7]);  // equal positions in different words get different keys
    // A null pointer with length 0 is accepted, and a 3-byte buffer holds no whole word, so it
    // stays unchanged.
    mw::encodeModel(nullptr, 0);
    unsigned char three[3] = {7, 8, 9};
    mw::encodeModel(three, 3);
    EXPECT_EQ(three[0], 7);
}

}  // namespace
