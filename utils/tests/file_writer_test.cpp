#include "utils/file_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "synth/output_targets.h"

namespace fs = std::filesystem;
using synth::output_targets::readAll;
using synth::output_targets::temporariesUnder;
using synth::output_targets::writeAll;

namespace {

const std::string CONTENT = std::string(5000, 'x') + "\n";

// Writes the content at the path in a child, as a program writing one output would.
synth::OutputRun writeInChild(const std::string& path, const std::function<void()>& inChild) {
    return synth::output_targets::runInChild([&] {
        if (inChild) inChild();
        try {
            utils::writeFile(path, CONTENT);
        } catch (const utils::FileWriteError& e) {
            const std::string line = std::string(e.what()) + "\n";
            (void)!::write(STDERR_FILENO, line.data(), line.size());
            ::_exit(1);
        }
        ::_exit(0);
    });
}

class Observer : public utils::WriteObserver {
public:
    int temporaryMade(const std::string& path) override {
        made.push_back(path);
        return static_cast<int>(made.size());
    }
    void temporaryGone(int registration) override { gone.push_back(registration); }
    bool interrupted() override { return false; }
    std::vector<std::string> made;
    std::vector<int> gone;
};

}  // namespace

class FileWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("file_writer_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST_F(FileWriterTest, EveryKindOfTargetAndFailure) { synth::checkOutputTargets(dir, writeInChild, "xxxx\n"); }

// Nothing is in place before the commit, which the caller makes after its last check (an interrupt):
// a writer given up leaves the previous file and removes its temporary, which its observer heard of.
TEST_F(FileWriterTest, FinishedButNotCommittedLeavesThePreviousFile) {
    const fs::path target = dir / "kept.out";
    writeAll(target, "previous\n");
    Observer observer;
    utils::FileWriterOptions options;
    options.observer = &observer;
    {
        utils::FileWriter writer(target.string(), options);
        writer.stream() << CONTENT;
        writer.finish();
        ASSERT_EQ(observer.made.size(), 1u);
        EXPECT_EQ(observer.made[0], writer.temporaryPath());
        EXPECT_TRUE(fs::path(observer.made[0]).is_absolute());
        EXPECT_TRUE(fs::exists(writer.temporaryPath()));
        EXPECT_EQ(readAll(target), "previous\n");
    }
    EXPECT_EQ(observer.gone, std::vector<int>{1});
    EXPECT_EQ(readAll(target), "previous\n");
    EXPECT_EQ(temporariesUnder(dir), std::vector<std::string>());
}

// A run killed while it writes leaves its temporary; the next writer of the file removes it.
TEST_F(FileWriterTest, KilledWritersTemporaryGoesWithTheNextWrite) {
    const fs::path target = dir / "killed.out";
    writeAll(target, "previous\n");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        try {
            utils::FileWriter writer(target.string());
            writer.write(CONTENT);
            (void)!::write(ready[1], "w", 1);
            for (;;) ::pause();
        } catch (...) {
        }
        ::_exit(1);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(temporariesUnder(dir).size(), 1u);
    EXPECT_EQ(readAll(target), "previous\n");
    utils::writeFile(target.string(), "next\n");
    EXPECT_EQ(readAll(target), "next\n");
    EXPECT_EQ(temporariesUnder(dir), std::vector<std::string>());
}
