// The main of every GoogleTest program of the tree: GoogleTest's own, except that a run in which some
// case was skipped and none failed ends with SKIP_EXIT_CODE, after a line naming the skipped cases.
// CTest (see zantrope_test) takes that code for a skip, so an entry that runs a whole suite is reported
// skipped as soon as one of its cases could not run here, rather than passed for what did run.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// The entries' SKIP_RETURN_CODE, the one Automake's test drivers use.
constexpr int SKIP_EXIT_CODE = 77;

// The full names of the cases of the run that were skipped, comma-separated.
std::string skippedCases(const ::testing::UnitTest& run) {
    std::string names;
    for (int s = 0; s < run.total_test_suite_count(); ++s) {
        const ::testing::TestSuite& suite = *run.GetTestSuite(s);
        for (int c = 0; c < suite.total_test_count(); ++c) {
            const ::testing::TestInfo& info = *suite.GetTestInfo(c);
            if (!info.should_run() || !info.result()->Skipped()) continue;
            names += (names.empty() ? "" : ", ") + std::string(suite.name()) + "." + info.name();
        }
    }
    return names;
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    const ::testing::UnitTest& run = *::testing::UnitTest::GetInstance();
    if (status != 0 || run.failed_test_count() > 0 || run.skipped_test_count() == 0) return status;
    std::printf("skipped %d of %d cases, so the run is reported skipped: %s\n", run.skipped_test_count(),
                run.test_to_run_count(), skippedCases(run).c_str());
    std::fflush(stdout);
    return SKIP_EXIT_CODE;
}
