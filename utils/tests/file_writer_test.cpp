#include "utils/file_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "synth/output_targets.h"
#include "utils/owned_temporaries.h"

namespace fs = std::filesystem;
using synth::output_targets::readAll;
using synth::output_targets::temporariesUnder;
using synth::output_targets::writeAll;

namespace {

const std::string CONTENT = std::string(5000, 'x') + "\n";

// A descriptor number clear of those a test program holds.
constexpr int HELD_FOLDER = 60;

bool validUtf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80           ? 1
                                   : (lead >> 5) == 0x6  ? 2
                                   : (lead >> 4) == 0xe  ? 3
                                   : (lead >> 3) == 0x1e ? 4
                                                         : 0;
        if (length == 0 || i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += length;
    }
    return true;
}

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

// A run killed while it writes leaves its temporary; the next writer of the file removes it. A name
// too long to take the temporary's numbers has them after a prefix cut between characters, the one
// every cleaner looks for.
TEST_F(FileWriterTest, KilledWritersTemporaryGoesWithTheNextWrite) {
    // Two-byte characters after one of one byte, so that the cut falls inside one unless it backs off.
    std::string twoByteCharacters = "x";
    for (int i = 0; i < 120; ++i) twoByteCharacters += "\xc3\xa9";  // 'e' with an acute accent
    for (const std::string& name :
         {std::string("killed.out"), std::string(246, 'n') + ".out", twoByteCharacters + ".out"}) {
        SCOPED_TRACE(name.size());
        const fs::path target = dir / name;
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
        const std::vector<std::string> left = temporariesUnder(dir);
        ASSERT_EQ(left.size(), 1u);
        const std::string leftName = fs::path(left[0]).filename().string();
        EXPECT_TRUE(validUtf8(leftName)) << leftName;
        EXPECT_LE(leftName.size(), static_cast<std::size_t>(NAME_MAX));
        EXPECT_EQ(utils::temporaryOwner(utils::partialFilePrefix(name), utils::PARTIAL_FILE_SUFFIX, leftName), child)
            << leftName;
        EXPECT_EQ(readAll(target), "previous\n");
        utils::writeFile(target.string(), "next\n");
        EXPECT_EQ(readAll(target), "next\n");
        EXPECT_EQ(temporariesUnder(dir), std::vector<std::string>());
    }
}

// The temporary is made, renamed and removed in the folder as the writer opened it: a folder moved
// while the file is written gets the file, or, given up, keeps nothing of it.
TEST_F(FileWriterTest, AFolderMovedDuringTheWriteGetsTheFileOrNothing) {
    struct Case {
        const char* name;
        bool commit;
    };
    for (const Case& c : {Case{"committed", true}, Case{"given up", false}}) {
        SCOPED_TRACE(c.name);
        const fs::path out = dir / c.name / "out", moved = dir / c.name / "out.old";
        fs::create_directories(out);
        writeAll(out / "file.obj", "previous\n");
        {
            utils::FileWriter writer((out / "file.obj").string());
            writer.write(CONTENT);
            fs::rename(out, moved);
            if (c.commit) {
                EXPECT_NO_THROW(writer.commit());
            }
        }
        EXPECT_FALSE(fs::exists(out));
        EXPECT_EQ(readAll(moved / "file.obj"), c.commit ? CONTENT : "previous\n");
        EXPECT_EQ(temporariesUnder(dir), std::vector<std::string>());
    }
}

// Whether the file may be written is asked without opening it: one watching the file sees no write
// of it before the new one is in place.
TEST_F(FileWriterTest, TheReplacedFileIsNotOpenedForWriting) {
    const fs::path target = dir / "watched.out";
    writeAll(target, "previous\n");
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, target.c_str(), IN_CLOSE_WRITE | IN_MODIFY), 0);
    utils::writeFile(target.string(), CONTENT);
    alignas(inotify_event) char events[4096];
    const ssize_t size = ::read(watch, events, sizeof events);
    // The watch itself goes with the replaced file (IN_IGNORED).
    for (ssize_t at = 0; at < size;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        EXPECT_EQ(event->mask & (IN_CLOSE_WRITE | IN_MODIFY), 0u) << "written to: " << std::hex << event->mask;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    ::close(watch);
    EXPECT_EQ(readAll(target), CONTENT);
}

// A program running from the file is replaced as any file is, as `cp` of a rebuilt program over
// its running copy would fail to: the rename leaves the running program its own file, and it runs on.
TEST_F(FileWriterTest, AProgramRunningFromTheFileIsReplacedAndRunsOn) {
    // A copy of a program that copies its input to its output until the input ends.
    const fs::path program = dir / "program.out";
    fs::copy_file("/bin/cat", program);
    int input[2], output[2], execed[2];
    ASSERT_EQ(::pipe(input), 0);
    ASSERT_EQ(::pipe(output), 0);
    ASSERT_EQ(::pipe2(execed, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(input[0], STDIN_FILENO);
        ::dup2(output[1], STDOUT_FILENO);
        ::close(input[1]);
        ::close(output[0]);
        ::execl(program.c_str(), "cat", static_cast<char*>(nullptr));
        (void)!::write(execed[1], "x", 1);
        ::_exit(127);
    }
    ::close(input[0]);
    ::close(output[1]);
    ::close(execed[1]);
    char failed = 0;
    // Nothing comes, and the pipe closes, once the program runs.
    const bool runs = ::read(execed[0], &failed, 1) == 0;
    ::close(execed[0]);
    std::string error;
    if (runs) {
        try {
            utils::writeFile(program.string(), CONTENT);
        } catch (const utils::FileWriteError& e) {
            error = e.what();
        }
    }
    const std::string line = "still running\n";
    const bool sent = ::write(input[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(input[1]);
    const std::string echoed = synth::output_targets::drain(output[0]);
    ::close(output[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!runs) GTEST_SKIP() << "a program cannot run from " << dir;
    EXPECT_EQ(error, "");
    EXPECT_TRUE(readAll(program) == CONTENT) << "the program's file was not replaced";
    EXPECT_TRUE(sent);
    EXPECT_EQ(echoed, line);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(temporariesUnder(dir), std::vector<std::string>());
}

// The writer opens the file's folder again by its real path, to make the temporary beside it: where
// that path leads to another folder (here one a mount hides, reached through a descriptor held
// before the mount), the file is refused, and neither it nor the file of that name in the other
// folder is written.
TEST_F(FileWriterTest, AFolderItsPathNoLongerLeadsToIsRefused) {
    const fs::path hidden = dir / "hidden";
    fs::create_directories(hidden);
    writeAll(hidden / "file.out", "hidden\n");
    const std::string held = std::to_string(HELD_FOLDER);
    const synth::OutputRun run = synth::output_targets::runInChild([&] {
        const int fd = ::open(hidden.c_str(), O_RDONLY | O_DIRECTORY);
        // A mount over the folder, holding a file of the same name, that only this child sees.
        if (fd < 0 || ::dup2(fd, HELD_FOLDER) < 0 || ::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("none", hidden.c_str(), "tmpfs", 0, "size=64k") != 0)
            ::_exit(125);
        writeAll(hidden / "file.out", "on top\n");
        try {
            utils::writeFile("/proc/self/fd/" + held + "/file.out", CONTENT);
        } catch (const utils::FileWriteError& e) {
            const std::string line = std::string(e.what()) + "\n";
            (void)!::write(STDERR_FILENO, line.data(), line.size());
        }
        const std::string onTop = readAll(hidden / "file.out");
        if (onTop != "on top\n") {
            const std::string line = "the file on top became: " + onTop.substr(0, 40) + "\n";
            (void)!::write(STDERR_FILENO, line.data(), line.size());
        }
        if (!temporariesUnder(hidden).empty()) (void)!::write(STDERR_FILENO, "a temporary is left\n", 20);
        ::_exit(0);
    });
    if (run.status == 125) GTEST_SKIP() << "no mount can be made here";
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "cannot write \"/proc/self/fd/" + held +
                           "/file.out\": its real path leads to another file (it was moved or removed, or a mount "
                           "hides its folder)\n");
    EXPECT_EQ(readAll(hidden / "file.out"), "hidden\n");
    EXPECT_EQ(temporariesUnder(dir), std::vector<std::string>());
}

// A file on a read-only file system is refused as `>` refuses it, for the file, not for a temporary
// that could not be made beside it.
TEST_F(FileWriterTest, AFileOnAReadOnlyFileSystemIsRefused) {
    const fs::path target = dir / "frozen.out";
    writeAll(target, "previous\n");
    const synth::OutputRun run = synth::output_targets::runInChild([&] {
        // A mount of the folder alone, read-only, that only this child sees.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            ::_exit(125);
        try {
            utils::writeFile(target.string(), CONTENT);
        } catch (const utils::FileWriteError& e) {
            const std::string line = std::string(e.what()) + "\n";
            (void)!::write(STDERR_FILENO, line.data(), line.size());
            ::_exit(1);
        }
        ::_exit(0);
    });
    if (run.status == 125) GTEST_SKIP() << "no read-only mount can be made here";
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "cannot write \"" + target.string() + "\": Read-only file system\n");
    EXPECT_EQ(readAll(target), "previous\n");
}

// An output folder is said before any work, as `mkdir -p` and the writer would meet it: a link to
// nothing or a file in the way, a link that loops, a folder this user cannot write in (the folder
// itself or the one it would be made in), one on a read-only file system; and nothing is made.
TEST_F(FileWriterTest, AnOutputFolderIsCheckedAsItWouldBeMade) {
    fs::create_directories(dir / "folder");
    writeAll(dir / "file", "a file\n");
    fs::create_symlink("nowhere/results", dir / "dangling");
    fs::create_symlink("loop", dir / "loop");
    fs::create_symlink("folder", dir / "linked");
    fs::create_directories(dir / "ro");
    fs::create_directories(dir / "open");
    fs::create_directories(dir / "frozen");
    fs::permissions(dir, fs::perms(0755));
    fs::permissions(dir / "ro", fs::perms(0555));
    fs::permissions(dir / "open", fs::perms(0777));
    const std::string made = "cannot make the folder \"" + dir.string() + "/";
    const std::string written = "cannot write in the folder \"" + dir.string() + "/";
    struct Case {
        const char* out;  // under dir
        bool otherUser;
        bool readOnly;  // frozen is mounted read-only
        std::string err;
    };
    const Case cases[] = {
        {"folder", false, false, ""},
        {"folder/new/nested", false, false, ""},
        {"linked/new", false, false, ""},
        {"open", true, false, ""},
        {"open/new", true, false, ""},
        {"dangling", false, false, made + "dangling\": File exists\n"},
        {"dangling/new", false, false, made + "dangling/new\": File exists\n"},
        {"loop", false, false, made + "loop\": Too many levels of symbolic links\n"},
        {"loop/new", false, false, made + "loop/new\": Too many levels of symbolic links\n"},
        {"file", false, false, made + "file\": File exists\n"},
        {"file/new", false, false, made + "file/new\": Not a directory\n"},
        {"ro", true, false, written + "ro\": Permission denied\n"},
        {"ro/new", true, false, made + "ro/new\": Permission denied\n"},
        {"frozen", false, true, written + "frozen\": Read-only file system\n"},
        {"frozen/new", false, true, made + "frozen/new\": Read-only file system\n"},
    };
    std::string skipped;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        const fs::path out = dir / c.out;
        const synth::OutputRun run = synth::output_targets::runInChild([&] {
            // A mount of the folder alone, read-only, that only this child sees.
            if (c.readOnly &&
                (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                 ::mount((dir / "frozen").c_str(), (dir / "frozen").c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                 ::mount(nullptr, (dir / "frozen").c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0))
                ::_exit(125);
            if (c.otherUser) {
                synth::output_targets::becomeOtherUser();
                if (::access(dir.c_str(), X_OK) != 0) ::_exit(125);
            }
            try {
                utils::checkFolderCanBeMade(out.string());
            } catch (const utils::FileWriteError& e) {
                const std::string line = std::string(e.what()) + "\n";
                (void)!::write(STDERR_FILENO, line.data(), line.size());
                ::_exit(1);
            }
            ::_exit(0);
        });
        if (run.status == 125) {
            skipped += std::string(" ") + c.out;
            continue;
        }
        EXPECT_EQ(run.status, c.err.empty() ? 0 : 1);
        EXPECT_EQ(run.err, c.err);
    }
    for (const char* notMade : {"folder/new", "linked/new", "open/new", "ro/new", "frozen/new", "nowhere"})
        EXPECT_FALSE(fs::exists(dir / notMade)) << notMade;
    fs::permissions(dir / "ro", fs::perms(0755));
    if (!skipped.empty()) GTEST_SKIP() << "no read-only mount or other user here for" << skipped;
}
