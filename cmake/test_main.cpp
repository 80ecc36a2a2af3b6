// The main of every GoogleTest program of the tree: GoogleTest's own, except that a run whose every
// case was skipped, none passed and none failed, ends with SKIP_EXIT_CODE. CTest (see zantrope_test)
// takes that code for a skip, so an entry that runs a whole suite is reported skipped only when nothing
// of it could run here; where some of its cases pass, it passes, and the output lists the skipped ones.

#include <gtest/gtest.h>

namespace {

// The entries' SKIP_RETURN_CODE, the one Automake's test drivers use.
constexpr int SKIP_EXIT_CODE = 77;

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    const ::testing::UnitTest& run = *::testing::UnitTest::GetInstance();
    const bool allSkipped = run.test_to_run_count() > 0 && run.skipped_test_count() == run.test_to_run_count();
    return status == 0 && allSkipped ? SKIP_EXIT_CODE : status;
}
