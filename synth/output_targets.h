#pragma once

// The kinds of target a user may give an output, and the ways its writing may fail, as one table
// that every kind of output is run over (an export, a saved script, a report, a picture): what the
// shell's `>` would do with the same path, the previous file kept byte for byte on every failure,
// and no temporary left behind. Header-only, for GoogleTest programs.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace synth {

struct OutputRun {
    int status = -1;  // the exit status, or 128 and the signal that ended it
    std::string err;  // what it said on its standard error
};

// Makes the output at the path in a child process, which runs inChild first (a file size limit,
// another user, a standard output of its own) and then writes the output, saying why it could not on
// its standard error and ending non-zero.
using MakeOutput = std::function<OutputRun(const std::string& path, const std::function<void()>& inChild)>;

namespace output_targets {

namespace fs = std::filesystem;

constexpr uid_t OTHER_USER = 65534;
// Clear of the descriptors a test program holds; the one below it holds the same file.
constexpr int APPENDING_DESCRIPTOR = 61;

inline std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeAll(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

inline std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// Runs body in a child whose standard output goes nowhere and whose standard error is read back;
// body ends the child itself (_exit or exec). What it said and how it ended, as a MakeOutput returns.
inline OutputRun runInChild(const std::function<void()>& body) {
    int errPipe[2];
    if (::pipe(errPipe) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(errPipe[1], STDERR_FILENO);
        ::close(errPipe[0]);
        body();
        ::_exit(127);
    }
    ::close(errPipe[1]);
    OutputRun run;
    run.err = drain(errPipe[0]);
    ::close(errPipe[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

inline std::vector<std::string> temporariesUnder(const fs::path& dir) {
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() > 8 && name.compare(name.size() - 8, 8, ".partial") == 0) found.push_back(it->path());
    }
    return found;
}

inline mode_t modeOf(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
}

inline ino_t inodeOf(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

inline mode_t umaskNow() {
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

// Becomes another user, for what only shows without root; the child ends when it cannot.
inline void becomeOtherUser() {
    if (::geteuid() != 0) return;
    if (::setgroups(0, nullptr) != 0 || ::setgid(OTHER_USER) != 0 || ::setuid(OTHER_USER) != 0) ::_exit(125);
}

// A process id no process has: the kernel hands out ids below pid_max.
inline long goneProcess() {
    long pidMax = 0;
    std::ifstream("/proc/sys/kernel/pid_max") >> pidMax;
    return pidMax > 1 && ::kill(static_cast<pid_t>(pidMax), 0) == -1 ? pidMax : 0;
}

// Switches fs.protected_symlinks on while it lives, where this process may. The setting is the
// machine's: every test process that switches it (other programs, other build trees, ctest -j) takes
// one lock first, so that none puts the old value back while another still needs it on. A guardian
// process holds the lock and puts the old value back when this object goes or its process ends in
// any way, killed as well. It waits for the lock a bounded time: a test hung in another tree, holding
// it until its own timeout, makes this one busy() instead of stalling every tree behind it.
class ProtectedSymlinks {
public:
    static constexpr int LOCK_WAIT_SECONDS = 120;
    static constexpr const char* LOCK = "/run/zantrope-protected-symlinks.lock";

    explicit ProtectedSymlinks(int waitSeconds = LOCK_WAIT_SECONDS) : m_waitSeconds(waitSeconds) {
        int ready[2], hold[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        if (::pipe2(hold, O_CLOEXEC) != 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            return;
        }
        m_guardian = ::fork();
        if (m_guardian == 0) {
            ::close(ready[0]);
            ::close(hold[1]);
            guard(ready[1], hold[0], waitSeconds);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        if (m_guardian < 0) {
            ::close(ready[0]);
            ::close(hold[1]);
            return;
        }
        m_hold = hold[1];
        char state = 0;
        while (::read(ready[0], &state, 1) < 0 && errno == EINTR) {
        }
        ::close(ready[0]);
        m_on = state == '1';
        m_busy = state == 'b';
    }
    ~ProtectedSymlinks() {
        if (m_hold >= 0) ::close(m_hold);
        if (m_guardian > 0) {
            int status = 0;
            while (::waitpid(m_guardian, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    ProtectedSymlinks(const ProtectedSymlinks&) = delete;
    ProtectedSymlinks& operator=(const ProtectedSymlinks&) = delete;
    bool on() const { return m_on; }
    // Another process held the lock for the whole wait: the setting was left alone.
    bool busy() const { return m_busy; }
    // Why a case needing the setting cannot run here, or "" when it is on.
    std::string whyNot() const {
        if (m_on) return "";
        if (m_busy) {
            return std::string("the lock around fs.protected_symlinks is busy: another test has held ") + LOCK +
                   " for over " + std::to_string(m_waitSeconds) + " s";
        }
        return "fs.protected_symlinks cannot be switched on here";
    }

private:
    static constexpr const char* SETTING = "/proc/sys/fs/protected_symlinks";

    static char readSetting() {
        char value = 0;
        const int fd = ::open(SETTING, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return 0;
        if (::read(fd, &value, 1) != 1) value = 0;
        ::close(fd);
        return value;
    }
    static bool writeSetting(char value) {
        const int fd = ::open(SETTING, O_WRONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const char line[2] = {value, '\n'};
        const bool written = ::write(fd, line, sizeof line) == static_cast<ssize_t>(sizeof line);
        ::close(fd);
        return written;
    }

    enum class Locked { YES, BUSY, FAILED };

    // Takes the lock, trying every 20 ms until waitSeconds have passed.
    static Locked lockWithin(int lock, int waitSeconds) {
        timespec start{};
        ::clock_gettime(CLOCK_MONOTONIC, &start);
        for (;;) {
            if (::flock(lock, LOCK_EX | LOCK_NB) == 0) return Locked::YES;
            if (errno != EWOULDBLOCK && errno != EINTR) return Locked::FAILED;
            timespec now{};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            if (now.tv_sec - start.tv_sec >= waitSeconds) return Locked::BUSY;
            const timespec pause{0, 20 * 1000 * 1000};
            ::nanosleep(&pause, nullptr);
        }
    }

    // The guardian: system calls only, as a child forked from a program that may have threads. It
    // leaves the test's process group and ignores the terminal's signals, so that whatever stops
    // the test leaves it to put the setting back, which it does when the holding pipe closes. It
    // answers '1' (on), '0' (cannot be switched here) or 'b' (the lock is busy).
    [[noreturn]] static void guard(int ready, int hold, int waitSeconds) {
        ::setsid();
        ::signal(SIGINT, SIG_IGN);
        ::signal(SIGTERM, SIG_IGN);
        ::signal(SIGHUP, SIG_IGN);
        ::signal(SIGPIPE, SIG_IGN);
        // Only root may switch the setting, and only root writes in /run: no one else can plant the
        // lock file or hold it from the tests.
        int lock = ::open(LOCK, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (lock < 0) {
            (void)!::write(ready, "0", 1);
            ::_exit(0);
        }
        const Locked locked = lockWithin(lock, waitSeconds);
        if (locked != Locked::YES) {
            (void)!::write(ready, locked == Locked::BUSY ? "b" : "0", 1);
            ::_exit(0);
        }
        const char before = readSetting();
        bool changed = false;
        if (before != '1' && before != 0) changed = writeSetting('1');
        const char now = readSetting();
        (void)!::write(ready, now == '1' ? "1" : "0", 1);
        ::close(ready);
        for (char ignored;;) {
            const ssize_t n = ::read(hold, &ignored, 1);
            if (n == 0 || (n < 0 && errno != EINTR)) break;
        }
        if (changed) writeSetting(before);
        ::_exit(0);
    }

    int m_waitSeconds;
    pid_t m_guardian = -1;
    int m_hold = -1;
    bool m_on = false;
    bool m_busy = false;
};

struct Case {
    const char* name;
    // An empty reason: the output is written; else its failure says this reason.
    const char* reason;
    // Sets the target up in its folder, which it may chmod; returns the path to give, or "" when the
    // case cannot be made here, with why in skip.
    std::function<std::string(const fs::path& dir, std::string& skip)> prepare;
    std::function<void()> inChild;
    // Checks what is there afterwards, given what the output's reader got (a pipe's, a FIFO's).
    std::function<void(const fs::path& dir, const std::string& read)> check;
    int reader = -1;  // set by prepare: a descriptor the test reads after the run
};

}  // namespace output_targets

// Runs the output over every kind of target and failure, each case in a folder of its own under dir;
// what the output writes holds the marker.
inline void checkOutputTargets(const std::filesystem::path& dir, const MakeOutput& make, const std::string& marker) {
    using namespace output_targets;
    const bool root = ::geteuid() == 0;
    const std::string previous = "previous content\n";
    const auto unchanged = [previous](const fs::path& file) {
        return [file, previous](const fs::path& d, const std::string&) { EXPECT_EQ(readAll(d / file), previous); };
    };
    std::vector<Case> cases;
    int pipeEnds[2] = {-1, -1};
    cases.push_back({"new file", "", [](const fs::path& d, std::string&) { return (d / "new.out").string(); }, nullptr,
                     [marker](const fs::path& d, const std::string&) {
                         EXPECT_NE(readAll(d / "new.out").find(marker), std::string::npos);
                         EXPECT_EQ(modeOf(d / "new.out"), S_IFREG | (0666 & ~umaskNow()));
                     }});
    cases.push_back({"existing file", "",
                     [previous](const fs::path& d, std::string&) {
                         writeAll(d / "old.out", previous);
                         ::chmod((d / "old.out").c_str(), 0640);
                         return (d / "old.out").string();
                     },
                     nullptr,
                     [marker](const fs::path& d, const std::string&) {
                         EXPECT_NE(readAll(d / "old.out").find(marker), std::string::npos);
                         EXPECT_EQ(modeOf(d / "old.out"), S_IFREG | 0640);
                     }});
    cases.push_back({"symbolic link", "",
                     [previous](const fs::path& d, std::string&) {
                         fs::create_directories(d / "elsewhere");
                         writeAll(d / "elsewhere" / "file.out", previous);
                         fs::create_symlink("elsewhere/file.out", d / "link.out");
                         return (d / "link.out").string();
                     },
                     nullptr,
                     [marker](const fs::path& d, const std::string&) {
                         EXPECT_TRUE(fs::is_symlink(d / "link.out"));
                         EXPECT_NE(readAll(d / "elsewhere" / "file.out").find(marker), std::string::npos);
                     }});
    cases.push_back({"write-protected file", "Permission denied",
                     [previous](const fs::path& d, std::string&) {
                         // Another user may make files in the folder, but not write this one.
                         ::chmod(d.c_str(), 0777);
                         writeAll(d / "locked.out", previous);
                         ::chmod((d / "locked.out").c_str(), 0444);
                         return (d / "locked.out").string();
                     },
                     becomeOtherUser, unchanged("locked.out")});
    cases.push_back({"folder", "Is a directory",
                     [previous](const fs::path& d, std::string&) {
                         fs::create_directories(d / "folder.out");
                         writeAll(d / "folder.out" / "inside", previous);
                         return (d / "folder.out").string();
                     },
                     nullptr,
                     [previous](const fs::path& d, const std::string&) {
                         EXPECT_TRUE(fs::is_directory(d / "folder.out"));
                         EXPECT_EQ(readAll(d / "folder.out" / "inside"), previous);
                     }});
    cases.push_back({"FIFO", "", [](const fs::path& d, std::string&) { return (d / "fifo.out").string(); }, nullptr,
                     [marker](const fs::path& d, const std::string& read) {
                         EXPECT_TRUE(S_ISFIFO(modeOf(d / "fifo.out")));
                         EXPECT_NE(read.find(marker), std::string::npos);
                     }});
    cases.push_back(
        {"/dev/stdout to a pipe", "", [](const fs::path&, std::string&) { return std::string("/dev/stdout"); },
         [&pipeEnds] {
             ::dup2(pipeEnds[1], STDOUT_FILENO);
             ::close(pipeEnds[1]);
         },
         [marker](const fs::path&, const std::string& read) { EXPECT_NE(read.find(marker), std::string::npos); }});
    cases.push_back({"/dev/stdout to a file opened for appending", "",
                     [](const fs::path& d, std::string&) {
                         writeAll(d / "log.txt", "an earlier line\n");
                         return std::string("/dev/stdout");
                     },
                     nullptr,  // set below, with the folder
                     [marker](const fs::path& d, const std::string&) {
                         const std::string log = readAll(d / "log.txt");
                         EXPECT_EQ(log.rfind("an earlier line\n", 0), 0u) << log;
                         EXPECT_NE(log.find(marker), std::string::npos);
                     }});
    const auto appended = [marker](const fs::path& d, const std::string&) {
        const std::string log = readAll(d / "log.txt");
        EXPECT_EQ(log.rfind("an earlier line\n", 0), 0u) << log;
        EXPECT_NE(log.find(marker), std::string::npos);
    };
    cases.push_back({"link to /dev/stdout, to a file opened for appending", "",
                     [](const fs::path& d, std::string&) {
                         writeAll(d / "log.txt", "an earlier line\n");
                         fs::create_symlink("/dev/stdout", d / "stdout.link");
                         return (d / "stdout.link").string();
                     },
                     nullptr, appended});
    cases.push_back({"relative path to /dev/stdout, to a file opened for appending", "",
                     [](const fs::path& d, std::string&) {
                         writeAll(d / "log.txt", "an earlier line\n");
                         // "../../dev/stdout" from the current folder, whose real path has no links.
                         return fs::path("/dev/stdout").lexically_relative(fs::current_path()).string();
                     },
                     nullptr, appended});
    // The file open on two descriptors, the lower one at its start: the one the path spells is written.
    cases.push_back({"/dev/fd/N of a file open on a lower descriptor too, appending", "",
                     [](const fs::path& d, std::string&) {
                         writeAll(d / "log.txt", "an earlier line\n");
                         return "/dev/fd/" + std::to_string(APPENDING_DESCRIPTOR);
                     },
                     nullptr, appended});
    cases.push_back({"/dev/null", "", [](const fs::path&, std::string&) { return std::string("/dev/null"); }, nullptr,
                     [](const fs::path&, const std::string&) { EXPECT_TRUE(S_ISCHR(modeOf("/dev/null"))); }});
    cases.push_back({"link another user planted in a sticky folder", "Permission denied",
                     [previous, root](const fs::path& d, std::string& skip) {
                         if (!root) {
                             skip = "a link of another user needs root to make";
                             return std::string();
                         }
                         fs::create_directories(d / "shared");
                         ::chmod((d / "shared").c_str(), 01777);
                         writeAll(d / "victim.out", previous);
                         fs::create_symlink(d / "victim.out", d / "shared" / "planted.out");
                         if (::lchown((d / "shared" / "planted.out").c_str(), OTHER_USER, OTHER_USER) != 0) {
                             skip = std::string("cannot give the link to another user: ") + std::strerror(errno);
                             return std::string();
                         }
                         return (d / "shared" / "planted.out").string();
                     },
                     nullptr, unchanged("victim.out")});
    cases.push_back({"file size limit", "File too large",
                     [previous](const fs::path& d, std::string&) {
                         writeAll(d / "limited.out", previous);
                         return (d / "limited.out").string();
                     },
                     [] {
                         ::signal(SIGXFSZ, SIG_IGN);
                         const rlimit limit{24, 24};
                         ::setrlimit(RLIMIT_FSIZE, &limit);
                     },
                     unchanged("limited.out")});
    cases.push_back({"leftover of a killed run, read-only", "",
                     [previous, root](const fs::path& d, std::string&) {
                         ::chmod(d.c_str(), 0777);
                         const fs::path leftover = d / ("left.out." + std::to_string(goneProcess()) + "-1-0.partial");
                         writeAll(leftover, previous);
                         ::chmod(leftover.c_str(), 0444);
                         if (root && ::chown(leftover.c_str(), OTHER_USER, OTHER_USER) != 0) return std::string();
                         return (d / "left.out").string();
                     },
                     becomeOtherUser,
                     [marker](const fs::path& d, const std::string&) {
                         EXPECT_NE(readAll(d / "left.out").find(marker), std::string::npos);
                     }});
    cases.push_back({"leftover of a killed run, write-only", "",
                     [previous, root](const fs::path& d, std::string&) {
                         ::chmod(d.c_str(), 0777);
                         const fs::path leftover = d / ("wo.out." + std::to_string(goneProcess()) + "-1-0.partial");
                         writeAll(leftover, previous);
                         ::chmod(leftover.c_str(), 0200);
                         if (root && ::chown(leftover.c_str(), OTHER_USER, OTHER_USER) != 0) return std::string();
                         return (d / "wo.out").string();
                     },
                     becomeOtherUser,
                     [marker](const fs::path& d, const std::string&) {
                         EXPECT_NE(readAll(d / "wo.out").find(marker), std::string::npos);
                     }});
    cases.push_back({"leftover of root killed replacing another user's file", "",
                     [previous, root](const fs::path& d, std::string& skip) {
                         if (!root) {
                             skip = "another user's file needs root to make";
                             return std::string();
                         }
                         // The killed writer had given its temporary the replaced file's owner.
                         const fs::path target = d / "theirs.out";
                         const fs::path leftover = d / ("theirs.out." + std::to_string(goneProcess()) + "-1-0.partial");
                         writeAll(target, previous);
                         writeAll(leftover, previous);
                         if (::chown(target.c_str(), OTHER_USER, OTHER_USER) != 0 ||
                             ::chown(leftover.c_str(), OTHER_USER, OTHER_USER) != 0) {
                             skip = std::string("cannot give a file to another user: ") + std::strerror(errno);
                             return std::string();
                         }
                         return target.string();
                     },
                     nullptr,
                     [marker](const fs::path& d, const std::string&) {
                         EXPECT_NE(readAll(d / "theirs.out").find(marker), std::string::npos);
                         struct stat info {};
                         EXPECT_EQ(::stat((d / "theirs.out").c_str(), &info), 0);
                         EXPECT_EQ(info.st_uid, OTHER_USER);
                     }});
    // Its temporary's name would pass the system's limit of 255 bytes with the process id and
    // numbers added, as the shell's `>` never meets.
    const std::string longName = std::string(246, 'n') + ".out";
    cases.push_back({"file name of 250 bytes", "",
                     [previous, longName](const fs::path& d, std::string&) {
                         writeAll(d / longName, previous);
                         return (d / longName).string();
                     },
                     nullptr,
                     [marker, longName](const fs::path& d, const std::string&) {
                         EXPECT_NE(readAll(d / longName).find(marker), std::string::npos);
                     }});

    std::vector<std::string> skipped;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const fs::path folder = dir / ("case" + std::to_string(i));
        fs::create_directories(folder);
        std::string skip;
        std::optional<ProtectedSymlinks> protection;
        if (std::string(c.name).find("planted") != std::string::npos) {
            protection.emplace();
            skip = protection->whyNot();
        }
        const std::string path = skip.empty() ? c.prepare(folder, skip) : std::string();
        if (path.empty()) {
            skipped.push_back(std::string(c.name) + ": " + (skip.empty() ? "cannot be made here" : skip));
            continue;
        }
        std::function<void()> inChild = c.inChild;
        int reader = -1;
        if (std::string(c.name) == "FIFO") {
            EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
            reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        } else if (std::string(c.name) == "/dev/stdout to a pipe") {
            EXPECT_EQ(::pipe(pipeEnds), 0);
            reader = pipeEnds[0];
        } else if (std::string(c.name).rfind("/dev/fd/", 0) == 0) {
            const fs::path log = folder / "log.txt";
            inChild = [log] {
                for (const int flags : {O_WRONLY, O_WRONLY | O_APPEND}) {
                    const int fd = ::open(log.c_str(), flags);
                    const int wanted = flags & O_APPEND ? APPENDING_DESCRIPTOR : APPENDING_DESCRIPTOR - 1;
                    if (fd != wanted) {
                        ::dup2(fd, wanted);
                        ::close(fd);
                    }
                }
            };
        } else if (std::string(c.name).find("appending") != std::string::npos) {
            const fs::path log = folder / "log.txt";
            inChild = [log] {
                const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND);
                ::dup2(fd, STDOUT_FILENO);
                ::close(fd);
            };
        }
        const ino_t logBefore = inodeOf(folder / "log.txt");
        const OutputRun run = make(path, inChild);
        if (pipeEnds[1] >= 0) ::close(pipeEnds[1]);
        pipeEnds[1] = -1;
        const std::string read = reader >= 0 ? drain(reader) : std::string();
        if (reader >= 0) ::close(reader);
        if (run.status == 125) {
            std::string why = run.err.empty() ? "cannot become another user" : run.err;
            while (!why.empty() && why.back() == '\n') why.pop_back();
            skipped.push_back(std::string(c.name) + ": " + why);
            continue;
        }
        if (std::string(c.reason).empty()) {
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.err, "");
        } else {
            // One line, the writer's: no library speaks on the error output.
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
            EXPECT_NE(run.status, 0);
            const std::string message = "cannot write \"" + path + "\": " + c.reason;
            EXPECT_NE(run.err.find(message), std::string::npos) << "wanted: " << message << "\nsaid: " << run.err;
            // Said once.
            const std::string quoted = "\"" + path + "\"";
            EXPECT_EQ(run.err.find(quoted), run.err.rfind(quoted)) << run.err;
        }
        c.check(folder, read);
        if (logBefore != 0) {
            EXPECT_EQ(inodeOf(folder / "log.txt"), logBefore);
        }
        EXPECT_EQ(temporariesUnder(folder), std::vector<std::string>());
    }
    if (!skipped.empty()) {
        std::string all;
        for (const std::string& s : skipped) all += "\n  " + s;
        GTEST_SKIP() << "skipped:" << all;
    }
}

}  // namespace synth
