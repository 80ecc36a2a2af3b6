#include "utils/owned_temporaries.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The id of a process that has ended.
long deadProcess() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path().filename());
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace

class OwnedTemporaries : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("owned_temporaries_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST(OwnedTemporaryNames, OwnerIsReadFromWholeNamesOnly) {
    struct Case {
        const char* name;
        long owner;
    };
    const Case cases[] = {
        {"out.obj.123-456-7.partial", 123},
        {"out.obj.123-456-7.partialx", 0},
        {"out.obj.123-456.partial", 0},
        {"out.obj.123-456-7-8.partial", 0},
        {"out.obj.-456-7.partial", 0},
        {"out.obj.12a-456-7.partial", 0},
        {"out.obj.123-456-.partial", 0},
        {"other.obj.123-456-7.partial", 0},
        {"out.obj.1234567890-456-7.partial", 0},  // longer than any process id
        {"out.obj.partial", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(utils::temporaryOwner("out.obj.", ".partial", c.name), c.owner) << c.name;
    EXPECT_EQ(utils::temporaryOwner("zp_demo_", "", "zp_demo_42-1-0"), 42);
    EXPECT_EQ(utils::temporaryOwner("zp_demo_", "", "zp_demo_face_data_42-1-0"), 0);
}

// Only what a process that is gone left goes: a living process's temporaries stay, and so does one
// that its writer holds locked (a writer on another machine sharing the folder), and any other name.
TEST_F(OwnedTemporaries, LeftoversOfGoneProcessesAloneAreRemoved) {
    const long dead = deadProcess();
    const std::string gone = std::to_string(dead), parent = std::to_string(::getppid());
    const auto touch = [&](const std::string& name) { std::ofstream(dir / name) << "partial"; };
    touch("out.obj." + gone + "-1-0.partial");
    touch("out.obj." + parent + "-1-0.partial");
    touch("out.obj." + gone + "-1-1.partial");  // held locked below
    touch("out.obj");
    touch("other.obj." + gone + "-1-0.partial");
    fs::create_directories(dir / ("zp_demo_" + gone + "-1-0") / "inside");
    touch("zp_demo_" + gone + "-1-0/inside/file");
    fs::create_directories(dir / ("zp_demo_" + parent + "-1-0"));

    const int held = ::open((dir / ("out.obj." + gone + "-1-1.partial")).c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    utils::removeLeftovers(dir, {"out.obj."}, ".partial", utils::TemporaryKind::File);
    utils::removeLeftoverFolders(dir, "zp_demo_", {"inside/file"});
    ::close(held);

    const std::vector<std::string> expected = {"other.obj." + gone + "-1-0.partial", "out.obj",
                                               "out.obj." + gone + "-1-1.partial", "out.obj." + parent + "-1-0.partial",
                                               "zp_demo_" + parent + "-1-0"};
    std::vector<std::string> sorted = expected;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(names(dir), sorted);
}

// A file made for this process has its name and the mode asked for, less the umask.
TEST_F(OwnedTemporaries, MadeForThisProcess) {
    const mode_t umask = ::umask(027);
    const utils::OwnedFile made = utils::createOwnedFile(dir, "out.obj.", ".partial", 0666, true);
    ::umask(umask);
    ASSERT_GE(made.fd, 0);
    ::close(made.fd);
    EXPECT_EQ(utils::temporaryOwner("out.obj.", ".partial", fs::path(made.path).filename().string()), ::getpid());
    EXPECT_EQ(static_cast<mode_t>(fs::status(made.path).permissions()), 0640u);
}
