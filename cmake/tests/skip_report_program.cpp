// A test program for skip_report_check.cmake, built with the tree's test main: one case passes, one is
// skipped, and one fails when ZP_SKIP_REPORT_FAIL is set.

#include <gtest/gtest.h>

#include <cstdlib>

TEST(SkipReport, Passes) { SUCCEED(); }

TEST(SkipReport, CannotRunHere) { GTEST_SKIP() << "what it needs is not here"; }

TEST(SkipReport, FailsWhenAsked) { EXPECT_EQ(std::getenv("ZP_SKIP_REPORT_FAIL"), nullptr); }
