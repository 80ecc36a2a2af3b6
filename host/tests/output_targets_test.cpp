// Every file zp_host writes for the user, whatever its kind, goes through one writer: each kind is run,
// as a user runs the program, over the same table of targets and failures.

#include "synth/output_targets.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace output_kinds_test {

const char* const SCRIPT = R"(#! zp_host script 1
Root {
 format {32 24 0 0 32 24 1}
 first_frame 1
 last_frame 2
 frame 1
}
Cube {
 name Cube1
}
)";

struct OutputKind {
    const char* name;
    const char* actions;  // PATH stands for the output's path
    const char* option;   // the option given the path, or null
    const char* marker;   // a part of what it writes
};

// How GoogleTest shows a case's parameter, in its listing and its failures: by the kind's name.
void PrintTo(const OutputKind& kind, std::ostream* out) { *out << kind.name; }

const OutputKind KINDS[] = {
    {"geometry", "geometry Cube1 1-1 PATH\n", nullptr, "o Cube1_f1_0"},
    {"save", "save PATH\n", nullptr, "name Cube1"},
    {"snapshot", "view Cube1 3d 32 24\nsnapshot PATH\n", nullptr, "\x89PNG"},
    {"--save", "frame 2\n", "--save", "name Cube1"},
    {"--report", "frame 2\n", "--report", "\"ok\": true"},
};

// zp_host as another user may run it, for the cases only another user shows: for root, a copy, with
// the session library and the build's libraries both load, in a folder of its own that another user
// may enter, made once a test program and removed at its end (a clone in a folder only its owner may
// enter keeps the build from that user); for anyone else, the built program.
class ProgramCopy {
public:
    static const ProgramCopy& get() {
        static const ProgramCopy copy;
        return copy;
    }
    ~ProgramCopy() {
        std::error_code ignored;
        if (!m_folder.empty()) fs::remove_all(m_folder, ignored);
    }
    ProgramCopy(const ProgramCopy&) = delete;
    ProgramCopy& operator=(const ProgramCopy&) = delete;

    std::string program = ZP_HOST_PROGRAM;
    std::string libraries;  // the folder the copy loads its libraries from, or ""
    std::string error;      // why the copy could not be made

private:
    ProgramCopy() {
        if (::geteuid() != 0) return;
        std::string folder = (fs::temp_directory_path() / "zp_host_copy_XXXXXX").string();
        if (::mkdtemp(folder.data()) == nullptr) {
            error = "cannot make a folder for a copy of zp_host: " + std::string(std::strerror(errno));
            return;
        }
        m_folder = folder;
        const std::string session = (fs::path(ZP_HOST_PROGRAM).parent_path() / "libzp_host_session.so").string();
        const synth::OutputRun run = synth::output_targets::runInChild([&] {
            ::execl("/bin/bash", "bash", COPY_FOR_OTHER_USER, folder.c_str(), ZP_HOST_PROGRAM, session.c_str(),
                    static_cast<char*>(nullptr));
        });
        if (run.status != 0) {
            error = "cannot copy zp_host for another user (" + std::to_string(run.status) + "): " + run.err;
            return;
        }
        program = (fs::path(folder) / fs::path(ZP_HOST_PROGRAM).filename()).string();
        libraries = folder;
    }

    fs::path m_folder;
};

// Runs the program with the arguments in a child that runs inChild first; its output goes nowhere.
// Where inChild made the child another user who cannot run the program all the same, the child ends
// with 125 and says why, and the case is skipped. libraries: a folder the program loads its shared
// libraries from first, or "".
synth::OutputRun runProgram(std::vector<std::string> args, const std::function<void()>& inChild = nullptr,
                            const std::string& libraries = "") {
    const uid_t user = ::getuid();
    return synth::output_targets::runInChild([&] {
        ::unsetenv("ZP_PLUGIN_PATH");
        if (!libraries.empty()) ::setenv("LD_LIBRARY_PATH", libraries.c_str(), 1);
        if (inChild) inChild();
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        if (::getuid() == user) return;
        const std::string why =
            "user " + std::to_string(::getuid()) + " cannot run " + args[0] + ": " + std::strerror(errno) + "\n";
        (void)!::write(STDERR_FILENO, why.data(), why.size());
        ::_exit(125);
    });
}

std::string replaced(std::string text, const std::string& path) {
    const std::size_t at = text.find("PATH");
    return at == std::string::npos ? text : text.replace(at, 4, path);
}

class OutputKinds : public ::testing::TestWithParam<OutputKind> {
protected:
    void SetUp() override {
        std::string name = GetParam().name;
        for (char& c : name)
            if (c == '-') c = '_';
        dir = fs::temp_directory_path() / ("zp_host_outputs_" + std::to_string(::getpid()) + "_" + name);
        fs::remove_all(dir);
        fs::create_directories(dir);
        // Another user reads the script and makes its outputs in the cases' folders.
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
        ASSERT_EQ(ProgramCopy::get().error, "");
        std::ofstream(dir / "shot.zps") << SCRIPT;
    }
    void TearDown() override { fs::remove_all(dir); }

    // zp_host run with the kind's output at the path, in a child that runs inChild first.
    synth::OutputRun run(const std::string& path, const std::function<void()>& inChild) {
        const OutputKind& kind = GetParam();
        const fs::path actions = dir / ("do" + std::to_string(m_runs++) + ".txt");
        std::ofstream(actions) << replaced(kind.actions, path);
        const ProgramCopy& copy = ProgramCopy::get();
        std::vector<std::string> args = {copy.program, "run", (dir / "shot.zps").string(), "--do", actions.string()};
        if (kind.option) {
            args.push_back(kind.option);
            args.push_back(path);
        }
        return runProgram(args, inChild, copy.libraries);
    }

    fs::path dir;

private:
    int m_runs = 0;
};

}  // namespace output_kinds_test

using output_kinds_test::OutputKind;
using output_kinds_test::OutputKinds;
using synth::output_targets::readAll;
using synth::output_targets::temporariesUnder;
using synth::output_targets::writeAll;

// --save and --report are both complete before either goes in place: a report that cannot be written
// costs the user no earlier script at the --save path, and a script that cannot be saved is named in
// the report, with why.
TEST(SaveAndReport, AFailureOfOneKeepsTheOtherUsersFile) {
    const fs::path dir = fs::temp_directory_path() / ("zp_host_save_report_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "folder");
    writeAll(dir / "shot.zps", output_kinds_test::SCRIPT);
    writeAll(dir / "do.txt", "frame 2\n");
    const std::string earlier = "the user's earlier script\n";
    const auto zpHost = [&](const fs::path& save, const fs::path& report) {
        return output_kinds_test::runProgram({ZP_HOST_PROGRAM, "run", (dir / "shot.zps").string(), "--do",
                                              (dir / "do.txt").string(), "--save", save.string(), "--report",
                                              report.string()});
    };

    writeAll(dir / "keep.zps", earlier);
    const synth::OutputRun noReport = zpHost(dir / "keep.zps", dir / "folder");
    EXPECT_EQ(noReport.status, 1);
    EXPECT_NE(noReport.err.find("cannot write \"" + (dir / "folder").string() + "\": Is a directory"),
              std::string::npos)
        << noReport.err;
    EXPECT_NE(noReport.err.find("\"" + (dir / "keep.zps").string() + "\" not saved"), std::string::npos)
        << noReport.err;
    EXPECT_EQ(readAll(dir / "keep.zps"), earlier);

    writeAll(dir / "report.json", "the user's earlier report\n");
    const synth::OutputRun noSave = zpHost(dir / "folder", dir / "report.json");
    EXPECT_EQ(noSave.status, 1);
    const std::string report = readAll(dir / "report.json");
    EXPECT_NE(report.find("\"ok\": false"), std::string::npos) << report;
    EXPECT_NE(report.find("--save: cannot write \\\"" + (dir / "folder").string() + "\\\": Is a directory"),
              std::string::npos)
        << report;
    EXPECT_TRUE(fs::is_empty(dir / "folder"));
    EXPECT_EQ(temporariesUnder(dir), std::vector<std::string>());
    fs::remove_all(dir);
}

// A --save or --report target its writer would refuse at its open is said before the first action, in
// the writer's words, whatever the access check says of it: a folder of the user's own that the user
// may not write in (a file there, a new one), another user's folder, a file system that takes no files
// (/proc, /sys, for root). The first action would save a script of its own.
TEST(SaveAndReport, ATargetItsWriterWouldRefuseIsSaidBeforeTheFirstAction) {
    const fs::path dir = fs::temp_directory_path() / ("zp_host_refused_targets_" + std::to_string(::getpid()));
    const uid_t owner = ::geteuid() == 0 ? synth::output_targets::OTHER_USER : ::geteuid();
    fs::remove_all(dir);
    fs::create_directories(dir / "own");
    fs::create_directories(dir / "theirs");
    fs::create_directories(dir / "open");
    writeAll(dir / "shot.zps", output_kinds_test::SCRIPT);
    const fs::path played = dir / "open" / "played.zps";
    writeAll(dir / "do.txt", "save " + played.string() + "\n");
    writeAll(dir / "own" / "s.zps", "the user's earlier script\n");
    ::chmod(dir.c_str(), 0755);
    ::chmod((dir / "theirs").c_str(), 0755);
    ::chmod((dir / "open").c_str(), 0777);
    if (::chown((dir / "own").c_str(), owner, owner) != 0 ||
        ::chown((dir / "own" / "s.zps").c_str(), owner, owner) != 0) {
        fs::remove_all(dir);
        GTEST_SKIP() << "cannot give a folder to user " << owner;
    }
    ::chmod((dir / "own").c_str(), 0555);
    ASSERT_EQ(output_kinds_test::ProgramCopy::get().error, "");
    // What making a file there tells root, in the system's words; "" where it could be made.
    const auto whyNoFileIn = [](const std::string& folder) {
        const std::string probe = folder + "/zp_host_probe_" + std::to_string(::getpid());
        const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return std::string(std::strerror(errno));
        ::close(fd);
        ::unlink(probe.c_str());
        return std::string();
    };
    const std::string inOwn = " (making a temporary file in \"" + (dir / "own").string() + "\")";
    struct Case {
        const char* option;
        std::string path;
        bool otherUser;
        bool rootOnly;  // shows only as root: another user's folder, or the access check lets root in
        std::string reason;
    };
    const Case cases[] = {
        {"--save", (dir / "own" / "s.zps").string(), true, false, "Permission denied" + inOwn},
        {"--save", (dir / "own" / "new.zps").string(), true, false, "Permission denied" + inOwn},
        {"--report", (dir / "own" / "report.json").string(), true, false, "Permission denied" + inOwn},
        {"--report", (dir / "theirs" / "report.json").string(), true, true,
         "Permission denied (making a temporary file in \"" + (dir / "theirs").string() + "\")"},
        {"--save", "/proc/x.zps", false, true, "No such file or directory (making a temporary file in \"/proc\")"},
        {"--report", "/sys/x.json", false, true, "(making a temporary file in \"/sys\")"},
    };
    std::string skipped;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " " + c.path);
        std::string reason = c.reason;
        if (c.path.rfind("/sys/", 0) == 0 && ::geteuid() == 0) {
            const std::string why = whyNoFileIn("/sys");
            if (why.empty()) {
                skipped += " " + c.path;
                continue;
            }
            reason = why + " " + reason;
        }
        if (c.rootOnly && ::geteuid() != 0) {
            skipped += " " + c.path;
            continue;
        }
        const output_kinds_test::ProgramCopy& copy = output_kinds_test::ProgramCopy::get();
        const synth::OutputRun run = output_kinds_test::runProgram(
            {copy.program, "run", (dir / "shot.zps").string(), "--do", (dir / "do.txt").string(), c.option, c.path},
            c.otherUser ? std::function<void()>(synth::output_targets::becomeOtherUser) : nullptr, copy.libraries);
        if (run.status == 125) {
            skipped += " " + c.path;
            continue;
        }
        EXPECT_EQ(run.status, 1);
        const std::string said = std::string("zp_host: ") + c.option + ": cannot write \"" + c.path + "\": " + reason;
        EXPECT_NE(run.err.find(said), std::string::npos) << "wanted: " << said << "\nsaid: " << run.err;
        EXPECT_FALSE(fs::exists(played)) << "the first action was played";
        fs::remove(played);
    }
    EXPECT_EQ(readAll(dir / "own" / "s.zps"), "the user's earlier script\n");
    EXPECT_FALSE(fs::exists(dir / "own" / "new.zps"));
    EXPECT_EQ(temporariesUnder(dir), std::vector<std::string>());
    ::chmod((dir / "own").c_str(), 0755);
    fs::remove_all(dir);
    if (!skipped.empty()) GTEST_SKIP() << "no other user or root here for" << skipped;
}

namespace output_kinds_test {

// Reads the FIFO in a child, as a program reading it would, until the other end of stop (stopped)
// is closed: what each writer gave it, from its open to its close, goes to the results as
// "<size>:<bytes>".
pid_t readFifo(const fs::path& fifo, const int stop[2], int results) {
    const pid_t child = ::fork();
    if (child != 0) return child;
    ::close(stop[1]);
    std::string got;
    int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    for (;;) {
        pollfd ends[2] = {{fd, POLLIN, 0}, {stop[0], POLLIN, 0}};
        if (::poll(ends, 2, -1) < 0) continue;
        if (ends[0].revents != 0) {
            char buffer[4096];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
            if (n != 0) continue;
            // Its writer closed it: the next one is another.
            const std::string record = std::to_string(got.size()) + ":" + got;
            (void)!::write(results, record.data(), record.size());
            got.clear();
            ::close(fd);
            fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            continue;
        }
        if (ends[1].revents != 0) ::_exit(0);
    }
}

std::vector<std::string> records(const std::string& text) {
    std::vector<std::string> found;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t colon = text.find(':', at);
        if (colon == std::string::npos) break;
        const std::size_t size = std::stoul(text.substr(at, colon - at));
        found.push_back(text.substr(colon + 1, size));
        at = colon + 1 + size;
    }
    return found;
}

}  // namespace output_kinds_test

// An export of one file a frame to FIFOs, each read by a program: each reader gets its frame whole,
// from one writer, and the run ends. Looking for the leftovers of killed runs opens no frame's file.
TEST(OneFileAFrame, EachFifoGetsItsWholeFrameFromOneWriter) {
    const fs::path dir = fs::temp_directory_path() / ("zp_host_fifo_frames_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    writeAll(dir / "shot.zps", output_kinds_test::SCRIPT);
    writeAll(dir / "do.txt", "geometry Cube1 1-2 " + (dir / "fifo.####.obj").string() + "\n");
    int stop[2];
    ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
    struct Reader {
        fs::path fifo;
        pid_t pid = -1;
        int results = -1;
    };
    std::vector<Reader> readers = {{dir / "fifo.0001.obj"}, {dir / "fifo.0002.obj"}};
    for (Reader& r : readers) {
        ASSERT_EQ(::mkfifo(r.fifo.c_str(), 0600), 0);
        int results[2];
        ASSERT_EQ(::pipe2(results, O_CLOEXEC), 0);
        r.pid = output_kinds_test::readFifo(r.fifo, stop, results[1]);
        ::close(results[1]);
        r.results = results[0];
    }
    ::close(stop[0]);
    const synth::OutputRun run = output_kinds_test::runProgram(
        {ZP_HOST_PROGRAM, "run", (dir / "shot.zps").string(), "--do", (dir / "do.txt").string()});
    ::close(stop[1]);
    EXPECT_EQ(run.status, 0) << run.err;
    for (std::size_t i = 0; i < readers.size(); ++i) {
        SCOPED_TRACE(readers[i].fifo.filename().string());
        int status = 0;
        ::waitpid(readers[i].pid, &status, 0);
        const std::vector<std::string> got =
            output_kinds_test::records(synth::output_targets::drain(readers[i].results));
        ::close(readers[i].results);
        ASSERT_EQ(got.size(), 1u) << "writers: " << got.size() << (got.empty() ? "" : ", the first gave: " + got[0]);
        EXPECT_NE(got[0].find("o Cube1_f" + std::to_string(i + 1) + "_0"), std::string::npos) << got[0];
        EXPECT_EQ(got[0].back(), '\n');
        EXPECT_TRUE(S_ISFIFO(synth::output_targets::modeOf(readers[i].fifo)));
    }
    EXPECT_EQ(temporariesUnder(dir), std::vector<std::string>());
    fs::remove_all(dir);
}

TEST_P(OutputKinds, EveryKindOfTargetAndFailure) {
    synth::checkOutputTargets(
        dir / "cases",
        [this](const std::string& path, const std::function<void()>& inChild) { return run(path, inChild); },
        GetParam().marker);
}

// One suite a kind: each is its own CTest entry, so that the kinds, each a long run of zp_host starts,
// are spread over the test jobs rather than run one after the other.
namespace output_kinds_test {
std::string kindName(const ::testing::TestParamInfo<OutputKind>& info) {
    const std::string name = info.param.name;
    return name[0] == '-' ? "option_" + name.substr(2) : "action_" + name;
}
}  // namespace output_kinds_test
using output_kinds_test::kindName;
INSTANTIATE_TEST_SUITE_P(ZpHostGeometry, OutputKinds, ::testing::Values(output_kinds_test::KINDS[0]), kindName);
INSTANTIATE_TEST_SUITE_P(ZpHostSave, OutputKinds, ::testing::Values(output_kinds_test::KINDS[1]), kindName);
INSTANTIATE_TEST_SUITE_P(ZpHostSnapshot, OutputKinds, ::testing::Values(output_kinds_test::KINDS[2]), kindName);
INSTANTIATE_TEST_SUITE_P(ZpHostSaveOption, OutputKinds, ::testing::Values(output_kinds_test::KINDS[3]), kindName);
INSTANTIATE_TEST_SUITE_P(ZpHostReportOption, OutputKinds, ::testing::Values(output_kinds_test::KINDS[4]), kindName);
static_assert(std::size(output_kinds_test::KINDS) == 5, "every kind has its suite above");

TEST(OutputKindsListing, ShowsEachKindByName) {
    for (const OutputKind& kind : output_kinds_test::KINDS) EXPECT_EQ(::testing::PrintToString(kind), kind.name);
}
