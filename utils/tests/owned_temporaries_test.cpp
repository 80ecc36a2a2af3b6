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

// The prefix of a file's temporaries: its name and a dot while the numbers fit the folder's limit on
// names, else the start of the name, cut between characters, and a checksum of the whole name.
TEST(OwnedTemporaryNames, PrefixOfALongNameFitsAndIsCutBetweenCharacters) {
    std::string accented;
    for (int i = 0; i < 120; ++i) accented += "\xc3\xa9";  // 240 bytes of two-byte characters
    struct Case {
        std::string name;
        std::size_t nameMax;
        std::string kept;  // the start of the name the prefix keeps, before "~<checksum>."
    };
    const Case cases[] = {
        {"out.obj", 255, "out.obj."},
        {std::string(199, 'n'), 255, std::string(199, 'n') + "."},  // just fits
        {std::string(200, 'n'), 255, std::string(190, 'n')},
        {accented, 255, accented.substr(0, 190)},
        {"x" + accented, 255, "x" + accented.substr(0, 188)},  // 190 bytes would end inside a character
        {accented, 256, accented.substr(0, 190)},
        {std::string(40, 'n'), 80, std::string(15, 'n')},  // a file system of short names
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.size());
        const std::string prefix = utils::partialFilePrefix(c.name, c.nameMax);
        const std::size_t longest = prefix.size() + 9 + 1 + 18 + 1 + 18 + std::string(".partial").size();
        EXPECT_LE(longest, c.nameMax);
        EXPECT_EQ(prefix.substr(0, c.kept.size()), c.kept);
        if (c.kept.back() == '.') {
            EXPECT_EQ(prefix, c.kept);
        } else {
            EXPECT_EQ(prefix.size(), c.kept.size() + 10) << prefix;
            EXPECT_EQ(prefix[c.kept.size()], '~');
            EXPECT_EQ(prefix.back(), '.');
        }
    }
    // Names that share their start have prefixes of their own.
    EXPECT_NE(utils::partialFilePrefix(std::string(250, 'n') + "a"),
              utils::partialFilePrefix(std::string(250, 'n') + "b"));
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
    // The temporary a killed writer left beside a file whose name leaves no room for its numbers.
    const std::string longName = std::string(230, 'n') + ".obj";
    fs::create_directories(dir / ("zp_demo_" + gone + "-2-0"));
    touch("zp_demo_" + gone + "-2-0/" + utils::partialFilePrefix(longName) + gone + "-1-0.partial");

    const int held = ::open((dir / ("out.obj." + gone + "-1-1.partial")).c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    utils::removeLeftovers(dir, {"out.obj."}, ".partial", utils::TemporaryKind::File);
    utils::removeLeftoverFolders(dir, "zp_demo_", {"inside/file", longName});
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
