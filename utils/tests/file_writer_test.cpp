#include "utils/file_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "synth/output_targets.h"
#include "utils/file_writer_detail.h"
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
    void notice(const std::string& message) override { notices.push_back(message); }
    std::vector<std::string> made;
    std::vector<int> gone;
    std::vector<std::string> notices;
};

// What the file system and the disk do to a batch going in place.
struct FileSystem {
    const char* what;
    int exchangeError;  // every exchange of names fails with it: EINVAL where the file system has none
    int linkError;      // every hard link fails with it: EPERM where the file system has none (exFAT)
};
const FileSystem FILE_SYSTEMS[] = {
    {"names exchanged", 0, 0},
    {"no exchange of names", EINVAL, 0},
    {"neither exchange nor hard links", EINVAL, EPERM},
};

struct Faults {
    FileSystem fileSystem{"", 0, 0};
    int failedMove = 0;  // the move onto a file's name, counted from 1, that fails with EIO
    int killedMove = 0;  // the one before which the process is killed
    int moves = 0;
};
Faults g_faults;

bool endsWith(const char* text, const char* end) {
    const std::size_t size = std::strlen(text), endSize = std::strlen(end);
    return size >= endSize && std::strcmp(text + size - endSize, end) == 0;
}

int faultyRename(int fromFolder, const char* from, int toFolder, const char* to, unsigned int flags) {
    if ((flags & RENAME_EXCHANGE) != 0 && g_faults.fileSystem.exchangeError != 0) {
        errno = g_faults.fileSystem.exchangeError;
        return -1;
    }
    // A file going in place, or put back: the exchange of names, or a rename onto the file's name.
    if ((flags & RENAME_EXCHANGE) != 0 || (flags == 0 && !endsWith(to, ".partial"))) {
        ++g_faults.moves;
        if (g_faults.moves == g_faults.killedMove) ::raise(SIGKILL);
        if (g_faults.moves == g_faults.failedMove) {
            errno = EIO;
            return -1;
        }
    }
    return ::renameat2(fromFolder, from, toFolder, to, flags);
}

int faultyLink(int fromFolder, const char* from, int toFolder, const char* to, int flags) {
    if (g_faults.fileSystem.linkError != 0) {
        errno = g_faults.fileSystem.linkError;
        return -1;
    }
    return ::linkat(fromFolder, from, toFolder, to, flags);
}

// The batch's calls meet the faults while this lives.
class InjectedFaults {
public:
    explicit InjectedFaults(const Faults& faults) {
        g_faults = faults;
        utils::detail::placementRename = faultyRename;
        utils::detail::placementLink = faultyLink;
    }
    ~InjectedFaults() {
        utils::detail::placementRename = m_rename;
        utils::detail::placementLink = m_link;
    }
    InjectedFaults(const InjectedFaults&) = delete;
    InjectedFaults& operator=(const InjectedFaults&) = delete;

private:
    utils::detail::RenameCall m_rename = utils::detail::placementRename;
    utils::detail::LinkCall m_link = utils::detail::placementLink;
};

const char* const BATCH_NAMES[] = {"a.out", "b.out", "c.out"};

// The entries of the folder but the writers' temporaries, as a listing of names, modes and contents.
std::string listing(const fs::path& folder) {
    std::string text;
    std::vector<fs::path> entries{fs::directory_iterator(folder), fs::directory_iterator()};
    std::sort(entries.begin(), entries.end());
    for (const fs::path& entry : entries) {
        if (entry.extension() == ".partial") continue;
        if (fs::is_directory(entry)) {
            text += entry.filename().string() + "/\n";
        } else {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", synth::output_targets::modeOf(entry) & 07777);
            text += entry.filename().string() + " " + mode + ": " + readAll(entry);
        }
    }
    return text;
}

// The previous versions batches kept in the folder.
std::vector<fs::path> keptUnder(const fs::path& folder) {
    std::vector<fs::path> kept;
    for (const fs::path& entry : fs::directory_iterator(folder))
        if (entry.extension() == ".old") kept.push_back(entry);
    return kept;
}

// Writes "<content> <name>" to the batch's files in the folder, and puts them in place, the one named
// blocked (if any) having a folder put in its place once its writer is open. The error, or "".
std::string writeBatch(const fs::path& folder, const std::string& content, const char* blocked,
                       utils::WriteObserver* observer = nullptr) {
    utils::FileWriterOptions options;
    options.observer = observer;
    std::vector<std::unique_ptr<utils::FileWriter>> writers;
    utils::FileBatch batch;
    for (const char* name : BATCH_NAMES) {
        writers.push_back(std::make_unique<utils::FileWriter>((folder / name).string(), options));
        writers.back()->write(content + " " + name + "\n");
        batch.add(*writers.back());
    }
    if (blocked) {
        fs::remove(folder / blocked);
        fs::create_directories(folder / blocked / "inside");
    }
    try {
        batch.commit();
    } catch (const utils::FileWriteError& e) {
        return e.what();
    }
    return "";
}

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
// itself or the one it would be made in), one on a read-only file system, one that takes no folders
// whatever the access check says of it (/proc, for root), no name at all; and nothing is made.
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
        const char* out;  // under dir, unless absolute or empty
        bool otherUser;
        bool readOnly;  // frozen is mounted read-only
        std::string err;
        bool rootOnly = false;  // shows only where the access check lets this user make anything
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
        {"/proc/new", false, false, "cannot make the folder \"/proc/new\": No such file or directory\n", true},
        {"/proc/new/nested", false, false, "cannot make the folder \"/proc/new/nested\": No such file or directory\n",
         true},
        {"", false, false, "cannot make the folder \"\": No such file or directory\n"},
    };
    std::string skipped;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        if (c.rootOnly && ::geteuid() != 0) {
            skipped += std::string(" ") + c.out;
            continue;
        }
        const fs::path out = c.out[0] == '/' || c.out[0] == '\0' ? fs::path(c.out) : dir / c.out;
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
            } catch (const std::exception& e) {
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
    EXPECT_EQ(temporariesUnder(dir), std::vector<std::string>());
    fs::permissions(dir / "ro", fs::perms(0755));
    if (!skipped.empty()) GTEST_SKIP() << "no read-only mount, other user or root here for" << skipped;
}

// A file is said before any work as its writer, making the folders of its path, would meet it at its
// open, in the writer's words, whatever the access check says: a folder of this user's own that it
// may not write in (an existing file there, a new one, a folder to make there), another user's
// folder, a file system that takes no files (/proc, for root); and nothing is left, where it passes
// either.
TEST_F(FileWriterTest, AFileIsCheckedAsItsWriterWouldMakeIt) {
    const uid_t owner = ::geteuid() == 0 ? synth::output_targets::OTHER_USER : ::geteuid();
    fs::create_directories(dir / "own");
    fs::create_directories(dir / "theirs");
    fs::create_directories(dir / "open");
    writeAll(dir / "own" / "s.zps", "previous\n");
    fs::permissions(dir, fs::perms(0755));
    fs::permissions(dir / "theirs", fs::perms(0755));
    fs::permissions(dir / "open", fs::perms(0777));
    // Where root runs the test, the folder and file are the other user's, who runs the check.
    if (::chown((dir / "own").c_str(), owner, owner) != 0 ||
        ::chown((dir / "own" / "s.zps").c_str(), owner, owner) != 0) {
        GTEST_SKIP() << "cannot give a folder to user " << owner;
    }
    fs::permissions(dir / "own", fs::perms(0555));
    const std::string own = dir.string() + "/own";
    const std::string notInOwn = ": Permission denied (making a temporary file in \"" + own + "\")";
    struct Case {
        std::string path;
        bool otherUser;
        bool rootOnly;       // shows only as root: another user's folder, or the access check lets root in
        std::string reason;  // "" when it passes
    };
    const Case cases[] = {
        {own + "/s.zps", true, false, notInOwn},
        {own + "/new.zps", true, false, notInOwn},
        {own + "/new/s.zps", true, false, ": Permission denied (making the folder \"" + own + "/new\")"},
        {dir.string() + "/theirs/new.json", true, true,
         ": Permission denied (making a temporary file in \"" + dir.string() + "/theirs\")"},
        {"/proc/new.zps", false, true, ": No such file or directory (making a temporary file in \"/proc\")"},
        {"/proc/new/s.zps", false, true, ": No such file or directory (making the folder \"/proc/new\")"},
        {dir.string() + "/open/new.zps", true, false, ""},
        {dir.string() + "/open/new/s.zps", true, false, ""},
    };
    std::string skipped;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        if (c.rootOnly && ::geteuid() != 0) {
            skipped += " " + c.path;
            continue;
        }
        // The check's words, then the writer's where the check refused it, a line each.
        const synth::OutputRun run = synth::output_targets::runInChild([&] {
            if (c.otherUser) {
                synth::output_targets::becomeOtherUser();
                if (::access(dir.c_str(), X_OK) != 0) ::_exit(125);
            }
            const auto say = [](const std::string& line) { (void)!::write(STDERR_FILENO, line.data(), line.size()); };
            try {
                utils::checkFileCanBeWritten(c.path);
            } catch (const utils::FileWriteError& e) {
                say(std::string(e.what()) + "\n");
                utils::FileWriterOptions options;
                options.makeFolders = true;
                try {
                    utils::FileWriter writer(c.path, options);
                } catch (const utils::FileWriteError& opened) {
                    say(std::string(opened.what()) + "\n");
                }
                ::_exit(1);
            }
            ::_exit(0);
        });
        if (run.status == 125) {
            skipped += " " + c.path;
            continue;
        }
        const std::string said = c.reason.empty() ? "" : "cannot write \"" + c.path + "\"" + c.reason + "\n";
        EXPECT_EQ(run.status, c.reason.empty() ? 0 : 1);
        EXPECT_EQ(run.err, said + said);
    }
    fs::permissions(dir / "own", fs::perms(0755));
    EXPECT_EQ(readAll(dir / "own" / "s.zps"), "previous\n");
    for (const char* notMade : {"own/new.zps", "own/new", "theirs/new.json", "open/new.zps", "open/new"})
        EXPECT_FALSE(fs::exists(dir / notMade)) << notMade;
    EXPECT_FALSE(fs::exists("/proc/new"));
    EXPECT_EQ(temporariesUnder(dir), std::vector<std::string>());
    if (!skipped.empty()) GTEST_SKIP() << "no other user or root here for" << skipped;
}

// A batch goes in place whole or not at all: when a file cannot follow those before it (here a folder
// put in its place once the writers are open), those already in place are put back, a file new to
// the folder goes again, and the folder is as it was, byte for byte and mode for mode, without a
// temporary or a previous version left. A device written straight among them changes none of that,
// nor does a file system that cannot exchange names, or has no hard links either (exFAT).
TEST_F(FileWriterTest, ABatchGoesInPlaceWholeOrNotAtAll) {
    struct Case {
        const char* what;
        std::vector<bool> existing;  // which of the files a, b, c are there before
        int blocked;                 // the one that cannot go in place, -1 for none
    };
    const Case cases[] = {
        {"all go", {true, false, true}, -1},
        {"the middle one fails", {true, true, true}, 1},
        {"the middle one fails after a new one", {false, true, true}, 1},
        {"the last one fails", {true, false, true}, 2},
        {"the first one fails", {true, true, false}, 0},
    };
    const char* const* names = BATCH_NAMES;
    for (const FileSystem& fileSystem : FILE_SYSTEMS) {
        const InjectedFaults faults({fileSystem});
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(fileSystem.what) + ", " + c.what);
            const fs::path folder = dir / "batch";
            fs::remove_all(folder);
            fs::create_directories(folder);
            for (int i = 0; i < 3; ++i) {
                if (!c.existing[i]) continue;
                writeAll(folder / names[i], std::string("previous ") + names[i] + "\n");
                fs::permissions(folder / names[i], fs::perms(i == 0 ? 0640 : 0604));
            }
            std::vector<std::unique_ptr<utils::FileWriter>> writers;
            utils::FileBatch batch;
            for (int i = 0; i < 3; ++i) {
                writers.push_back(std::make_unique<utils::FileWriter>((folder / names[i]).string()));
                writers.back()->write(std::string("new ") + names[i] + "\n");
                batch.add(*writers.back());
                // What is written straight goes with the batch, and puts nothing back.
                if (i == 1) {
                    writers.push_back(std::make_unique<utils::FileWriter>("/dev/null"));
                    writers.back()->write("straight\n");
                    batch.add(*writers.back());
                }
            }
            if (c.blocked >= 0) {
                const fs::path in_the_way = folder / names[c.blocked];
                fs::remove(in_the_way);
                fs::create_directories(in_the_way / "inside");
            }
            const std::string before = listing(folder);
            std::string error;
            try {
                batch.commit();
            } catch (const utils::FileWriteError& e) {
                error = e.what();
            }
            writers.clear();
            if (c.blocked < 0) {
                EXPECT_EQ(error, "");
                EXPECT_EQ(batch.failed(), nullptr);
                for (int i = 0; i < 3; ++i) {
                    EXPECT_EQ(readAll(folder / names[i]), std::string("new ") + names[i] + "\n");
                    if (c.existing[i]) {
                        EXPECT_EQ(synth::output_targets::modeOf(folder / names[i]) & 07777, i == 0 ? 0640u : 0604u);
                    }
                }
                EXPECT_EQ(keptUnder(folder), std::vector<fs::path>());
            } else {
                EXPECT_EQ(error, "cannot write \"" + (folder / names[c.blocked]).string() +
                                     "\": Is a directory (putting it in place)");
                EXPECT_EQ(listing(folder), before);
            }
            EXPECT_EQ(temporariesUnder(folder), std::vector<std::string>());
        }
    }
}

// A batch whose undo fails (here the disk fails as the second file is put back) says which file stays
// new and where its previous version is; that version stays there, also when the next run writes the
// file, which says it again, and fails as well.
TEST_F(FileWriterTest, AFileABatchCannotPutBackKeepsItsPreviousVersion) {
    for (const FileSystem& fileSystem : FILE_SYSTEMS) {
        SCOPED_TRACE(fileSystem.what);
        const fs::path folder = dir / "undo";
        fs::remove_all(folder);
        fs::create_directories(folder);
        for (const char* name : BATCH_NAMES) writeAll(folder / name, std::string("previous ") + name + "\n");
        // The moves: a and b in place, then b and a put back.
        const synth::OutputRun run = synth::output_targets::runInChild([&] {
            const InjectedFaults faults({fileSystem, 3});
            const std::string error = writeBatch(folder, "new", "c.out");
            (void)!::write(STDERR_FILENO, error.data(), error.size());
            ::_exit(error.empty() ? 0 : 1);
        });
        EXPECT_EQ(run.status, 1);
        const std::vector<fs::path> kept = keptUnder(folder);
        ASSERT_EQ(kept.size(), 1u) << run.err;
        const fs::path real = fs::canonical(folder);
        EXPECT_EQ(run.err, "cannot write \"" + (folder / "c.out").string() +
                               "\": Is a directory (putting it in place); \"" + (folder / "b.out").string() +
                               "\" could not be put back (Input/output error): its previous version is in \"" +
                               (real / kept[0].filename()).string() + "\"");
        EXPECT_EQ(readAll(kept[0]), "previous b.out\n");
        EXPECT_EQ(readAll(folder / "a.out"), "previous a.out\n");
        EXPECT_EQ(readAll(folder / "b.out"), "new b.out\n");

        // The next run, on the same file system, fails as well.
        const InjectedFaults faults({fileSystem});
        Observer observer;
        fs::remove_all(folder / "c.out");
        writeAll(folder / "c.out", "previous c.out\n");
        EXPECT_NE(writeBatch(folder, "next", "c.out", &observer), "");
        const std::string notice = "the previous version of \"" + (folder / "b.out").string() + "\" is kept in \"" +
                                   (real / kept[0].filename()).string() +
                                   "\": the run that replaced it ended before it completed";
        EXPECT_EQ(observer.notices, std::vector<std::string>{notice});
        EXPECT_EQ(keptUnder(folder), kept);
        EXPECT_EQ(readAll(kept[0]), "previous b.out\n");
        EXPECT_EQ(temporariesUnder(folder), std::vector<std::string>());
        // So does the cleaning before the frames of an export.
        observer.notices.clear();
        utils::removeLeftoverTemporaries({(folder / "a.out").string(), (folder / "b.out").string()}, &observer);
        EXPECT_EQ(observer.notices, std::vector<std::string>{notice});
        // Without an observer, the error output says it.
        const synth::OutputRun printed = synth::output_targets::runInChild([&] {
            utils::removeLeftoverTemporaries({(folder / "b.out").string()});
            ::_exit(0);
        });
        EXPECT_EQ(printed.err, "warning: " + notice + "\n");
        EXPECT_EQ(keptUnder(folder), kept);
    }
}

// A batch killed between two files (SIGKILL, the OOM killer, a power loss) leaves the first file new and
// its previous version beside it, which the next run, even one that fails at placement, keeps and
// says; what it left of the second file (the new file never put in place, or a second name or a copy
// of the file still there) and of the third goes.
TEST_F(FileWriterTest, ABatchKilledBetweenTwoFilesLosesNoPreviousVersion) {
    for (const FileSystem& fileSystem : FILE_SYSTEMS) {
        SCOPED_TRACE(fileSystem.what);
        const fs::path folder = dir / "killed";
        fs::remove_all(folder);
        fs::create_directories(folder);
        for (const char* name : BATCH_NAMES) writeAll(folder / name, std::string("previous ") + name + "\n");
        const synth::OutputRun run = synth::output_targets::runInChild([&] {
            const InjectedFaults faults({fileSystem, 0, 2});
            writeBatch(folder, "killed", nullptr);
            ::_exit(0);
        });
        EXPECT_EQ(run.status, 128 + SIGKILL);
        EXPECT_EQ(readAll(folder / "a.out"), "killed a.out\n");
        EXPECT_EQ(readAll(folder / "b.out"), "previous b.out\n");
        std::vector<fs::path> kept;
        for (const fs::path& entry : keptUnder(folder))
            if (entry.filename().string().rfind("a.out.", 0) == 0) kept.push_back(entry);
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(readAll(kept[0]), "previous a.out\n");

        const InjectedFaults faults({fileSystem});
        Observer observer;
        EXPECT_NE(writeBatch(folder, "next", "c.out", &observer), "");
        EXPECT_EQ(observer.notices,
                  std::vector<std::string>{"the previous version of \"" + (folder / "a.out").string() +
                                           "\" is kept in \"" + (fs::canonical(folder) / kept[0].filename()).string() +
                                           "\": the run that replaced it ended before it completed"});
        EXPECT_EQ(keptUnder(folder), kept);
        EXPECT_EQ(readAll(kept[0]), "previous a.out\n");
        EXPECT_EQ(readAll(folder / "a.out"), "killed a.out\n");
        EXPECT_EQ(readAll(folder / "b.out"), "previous b.out\n");
        EXPECT_EQ(temporariesUnder(folder), std::vector<std::string>());
    }
}

// A file whose replacement the kernel will refuse, which the access check does not show, is refused
// when the writer opens it, before any work: an append-only or immutable file or folder, in the
// words of `>`. Shown where the file system takes those attributes (ext4, XFS, Btrfs, tmpfs) and the
// user may set them.
TEST_F(FileWriterTest, AFileTheKernelWillNotReplaceIsRefusedAtTheOpen) {
    struct Case {
        const char* what;
        bool onFolder;
        int flag;
    };
    const Case cases[] = {
        {"an append-only file", false, FS_APPEND_FL},
        {"an immutable file", false, FS_IMMUTABLE_FL},
        {"an append-only folder", true, FS_APPEND_FL},
    };
    // Sets or clears the attribute; false where it cannot be set.
    const auto setFlag = [](const fs::path& path, int flag, bool on) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? flags | flag : flags & ~flag;
        done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(fd);
        return done;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = dir / "frozen";
        fs::create_directories(folder);
        const fs::path target = folder / "frozen.out";
        writeAll(target, "previous\n");
        const fs::path frozen = c.onFolder ? folder : target;
        if (!setFlag(frozen, c.flag, true))
            GTEST_SKIP() << "the file system of " << dir << " takes no attribute from this user";
        // The check a command makes before its work says what the writer's open says.
        std::string error, checked, checkedNew;
        try {
            utils::FileWriter writer(target.string());
        } catch (const utils::FileWriteError& e) {
            error = e.what();
        }
        try {
            utils::checkFileCanBeWritten(target.string());
        } catch (const utils::FileWriteError& e) {
            checked = e.what();
        }
        try {
            utils::checkFileCanBeWritten((folder / "new.out").string());
        } catch (const utils::FileWriteError& e) {
            checkedNew = e.what();
        }
        // A folder may be made in an append-only folder, and its files written there.
        std::string checkedFolder;
        try {
            utils::checkFolderCanBeMade((folder / "new").string());
            utils::checkFileCanBeWritten((folder / "new" / "new.out").string());
        } catch (const utils::FileWriteError& e) {
            checkedFolder = e.what();
        }
        const std::vector<std::string> left = temporariesUnder(folder);
        const bool madeFolder = fs::exists(folder / "new");
        setFlag(frozen, c.flag, false);
        EXPECT_EQ(error, "cannot write \"" + target.string() + "\": Operation not permitted");
        EXPECT_EQ(checked, error);
        EXPECT_EQ(checkedNew,
                  c.onFolder ? "cannot write \"" + (folder / "new.out").string() + "\": Operation not permitted" : "");
        EXPECT_FALSE(fs::exists(folder / "new.out"));
        EXPECT_EQ(checkedFolder, "");
        EXPECT_FALSE(madeFolder);
        EXPECT_EQ(readAll(target), "previous\n");
        EXPECT_EQ(left, std::vector<std::string>());
        fs::remove_all(folder);
    }
}

// In a sticky folder (mode 1777) another user may write root's 0666 file but not replace it: refused
// at the open, as `>` refuses it where the system protects such files. Root replaces any file there,
// but the root of a user namespace (`unshare -U -r`, a rootless container) only one whose owner and
// group the namespace maps: another's is refused at the open too, not at the rename after the work.
TEST_F(FileWriterTest, AnotherUsersFileInAStickyFolderIsRefusedAtTheOpen) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    using synth::output_targets::OTHER_USER;
    // Maps root alone into a new user namespace, as `unshare -U -r` does for the user who runs it.
    const auto rootOfANamespace = [] {
        if (::unshare(CLONE_NEWUSER) != 0) ::_exit(125);
        for (const auto& [file, text] : {std::pair<const char*, const char*>{"/proc/self/setgroups", "deny"},
                                         {"/proc/self/uid_map", "0 0 1"},
                                         {"/proc/self/gid_map", "0 0 1"}}) {
            const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
            const bool written =
                fd >= 0 && ::write(fd, text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text));
            if (fd >= 0) ::close(fd);
            if (!written) ::_exit(125);
        }
    };
    struct Case {
        const char* what;
        uid_t owner;  // of the folder and the file
        std::function<void()> inChild;
        bool refused;
    };
    const Case cases[] = {
        {"another user", 0, synth::output_targets::becomeOtherUser, true},
        {"root", OTHER_USER, nullptr, false},
        {"the root of a user namespace", OTHER_USER, rootOfANamespace, true},
    };
    std::string skipped;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = dir / "shared";
        fs::remove_all(folder);
        fs::create_directories(folder);
        ::chmod(dir.c_str(), 0755);
        ::chmod(folder.c_str(), 01777);
        const fs::path target = folder / "last_frame.png";
        writeAll(target, "previous\n");
        ::chmod(target.c_str(), 0666);
        ASSERT_EQ(::chown(folder.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(::chown(target.c_str(), c.owner, c.owner), 0);
        const synth::OutputRun run = writeInChild(target.string(), [&] {
            if (c.inChild) c.inChild();
            if (::access(target.c_str(), W_OK) != 0) ::_exit(125);
        });
        if (run.status == 125) {
            skipped += std::string(" ") + c.what;
            continue;
        }
        EXPECT_EQ(run.status, c.refused ? 1 : 0);
        EXPECT_EQ(run.err, c.refused ? "cannot write \"" + target.string() + "\": Permission denied\n" : "");
        EXPECT_EQ(readAll(target), c.refused ? "previous\n" : CONTENT);
        EXPECT_EQ(temporariesUnder(folder), std::vector<std::string>());
    }
    if (!skipped.empty()) GTEST_SKIP() << "not here:" << skipped;
}
