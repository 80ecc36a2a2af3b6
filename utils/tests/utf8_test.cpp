#include "utils/utf8.h"

#include <gtest/gtest.h>

#include <string>

TEST(Utf8Cut, NeverSplitsACharacter) {
    // "a", "é" (2 bytes), "€" (3 bytes), "😀" (4 bytes).
    const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
    struct Case {
        std::size_t at;
        std::size_t cut;
    };
    const Case cases[] = {
        {0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 3}, {5, 3}, {6, 6}, {7, 6}, {8, 6}, {9, 6}, {10, 10}, {11, 10},
    };
    for (const Case& c : cases) EXPECT_EQ(utils::utf8CutBefore(text, c.at), c.cut) << c.at;
    // Bytes that are no UTF-8 are cut where asked; a run of continuation bytes alone back to the start.
    EXPECT_EQ(utils::utf8CutBefore("\xff\xfe\xfd", 2), 2u);
    EXPECT_EQ(utils::utf8CutBefore("\x80\x80\x80", 2), 0u);
    EXPECT_EQ(utils::utf8CutBefore("", 0), 0u);
}
