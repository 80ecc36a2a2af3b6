/*
 * Tests that the log formatter lays each line out exactly, that each severity maps to its word,
 * and that the logger lets only some severities through to standard output. localTime builds the
 * time points from local wall-clock fields. That way the expected strings, which show the same
 * fields, hold in any time zone. The logger test captures standard output around a run of log
 * calls and counts what got through.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "utils/logging.h"

namespace {

// tm_isdst = -1 lets mktime decide whether daylight saving applies, so the fields given come back
// unchanged in the formatted line. Milliseconds are added afterwards because std::tm has no field
// for them.
std::chrono::system_clock::time_point localTime(int year, int month, int day, int h, int m, int s, int ms) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = h;
    t.tm_min = m;
    t.tm_sec = s;
    t.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&t)) + std::chrono::milliseconds(ms);
}

TEST(LoggingFormatter, ExactLines) {
    using logging::Severity;
    // Milliseconds are padded to three digits: 42 becomes ".042" and, below, 5 becomes ".005". An
    // empty message still leaves the space before the newline.
    EXPECT_EQ(
        logging::ZantropeLoggingFormatter::format(localTime(2019, 11, 13, 9, 5, 7, 42), Severity::error, 77, "abc"),
        "[2019-11-13 09:05:07.042][ERROR][77] abc\n");
    EXPECT_EQ(logging::ZantropeLoggingFormatter::format(localTime(2020, 1, 2, 0, 0, 0, 5), Severity::fatal, 9, ""),
              "[2020-01-02 00:00:00.005][FATAL][9] \n");
    EXPECT_EQ(logging::ZantropeLoggingFormatter::header(), "");
}

TEST(LoggingFormatter, SeverityWords) {
    using logging::Severity;
    const std::pair<Severity, const char*> cases[] = {{Severity::fatal, "FATAL"},  {Severity::error, "ERROR"},
                                                      {Severity::warning, "WARN"}, {Severity::info, "INFO"},
                                                      {Severity::debug, "DEBUG"},  {Severity::verbose, "VERB"},
                                                      {Severity::none, "NONE"},    {static_cast<Severity>(42), "NONE"}};
    // An out-of-range value such as 42 falls back to "NONE", the same word as Severity::none.
    for (const auto& [severity, word] : cases) {
        EXPECT_STREQ(logging::severityWord(severity), word);
    }
}

TEST(Logger, OnlyFatalAndErrorReachTheOutput) {
    testing::internal::CaptureStdout();
    logging::log(logging::Severity::warning, "not shown");
    logging::log(logging::Severity::info, "not shown");
    logging::log(logging::Severity::verbose, "not shown");
    logging::log(logging::Severity::error, "shown error");
    logging::log(logging::Severity::fatal, "shown fatal");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("not shown"), std::string::npos);
    EXPECT_NE(out.find("][ERROR]["), std::string::npos) << out;
    EXPECT_NE(out.find("] shown error\n"), std::string::npos) << out;
    EXPECT_NE(out.find("][FATAL]["), std::string::npos) << out;
    // Exactly two newlines means only the error and fatal lines were written; warning, info and
    // verbose were held back.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
}

}  // namespace
