/*
 * Tests the pair that process returns: whether the caller should stop now, and the exit code to
 * stop with. --help prints usage and gives (true, 0). An unknown option reports on standard error
 * and gives (true, -2). Valid arguments give (false, 0) and fill the bound variable.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/opt_processor.h"

namespace {

// argv points into the strings held by args, which is taken by value so they stay alive until
// process returns.
std::pair<bool, int> run(utils::OptProcessor& p, std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    return p.process(static_cast<int>(argv.size()), argv.data());
}

TEST(OptProcessor, HelpParseErrorAndNotifiers) {
    int frames = 0;
    utils::OptProcessor p;
    p.addOptions()("frames", boost::program_options::value<int>(&frames), "Frame count");

    testing::internal::CaptureStdout();
    EXPECT_EQ(run(p, {"tool", "--help"}), std::make_pair(true, 0));
    const std::string help = testing::internal::GetCapturedStdout();
    EXPECT_NE(help.find("Options"), std::string::npos);
    EXPECT_NE(help.find("Print usage"), std::string::npos);

    testing::internal::CaptureStderr();
    EXPECT_EQ(run(p, {"tool", "--no-such-option"}), std::make_pair(true, -2));
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("Argument parsing error: ", 0), 0u);

    EXPECT_EQ(run(p, {"tool", "--frames", "12"}), std::make_pair(false, 0));
    EXPECT_EQ(frames, 12);
}

}  // namespace
