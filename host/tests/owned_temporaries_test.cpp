#include "hostsim/owned_temporaries.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "hostsim/runner/demo_session.h"
#include "synth/face_data.h"
#include "utils/owned_temporaries.h"

namespace fs = std::filesystem;

namespace {

// The id of a process that has ended.
std::string endedProcessId() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return std::to_string(child);
}

// Every path under the folder, relative to it.
std::set<std::string> pathsUnder(const fs::path& folder) {
    std::set<std::string> paths;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
        paths.insert(fs::relative(it->path(), folder).string());
    return paths;
}

}  // namespace

// TMPDIR for the test's time, where the demos make their folders.
class DemoFolders : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("demo_folders_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        const char* previous = std::getenv("TMPDIR");
        if (previous) m_previous = previous;
        m_hadPrevious = previous != nullptr;
        ::setenv("TMPDIR", dir.c_str(), 1);
    }
    void TearDown() override {
        if (m_hadPrevious)
            ::setenv("TMPDIR", m_previous.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        fs::remove_all(dir);
    }
    fs::path dir;

private:
    std::string m_previous;
    bool m_hadPrevious = false;
};

// A demo's folder is named for this process, locked while it lives, and goes with what it holds.
TEST_F(DemoFolders, MadeLockedForThisProcessAndRemovedWithTheirOwner) {
    fs::path made;
    {
        const auto folder = hostsim::runner::makeDemoFolder();
        made = folder->path();
        std::ofstream(made / "file") << "x";
        EXPECT_EQ(made.parent_path(), dir);
        EXPECT_EQ(utils::temporaryOwner("zp_demo_", "", made.filename().string()), ::getpid());
        EXPECT_EQ(static_cast<mode_t>(fs::status(made).permissions()), 0700u);
        const int other = ::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(other, 0);
        EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
        ::close(other);
    }
    EXPECT_FALSE(fs::exists(made));
}

// The folders of demos killed outright lose what a demo writes there, files of this user named as a
// demo names them and the temporaries their writers left, and nothing else: a folder holding anything
// more stays, with that. A living demo's folder stays whole.
TEST_F(DemoFolders, KilledDemosLeftoversLoseOnlyWhatADemoWrites) {
    const std::string dead = endedProcessId(), living = std::to_string(::getpid());
    const bool root = ::geteuid() == 0;
    struct Case {
        std::string folder;
        // "f:" a file of this user, "d:" a folder, "l:" a symbolic link, "u:" a file of another user,
        // "face" the face data as the head builder writes it.
        std::vector<std::string> entries;
        std::set<std::string> kept;  // what stays, the folder left out; nothing when it goes
    };
    const std::vector<Case> cases = {
        {"zp_demo_" + dead + "-1-0",
         {"f:clip.precalc", "f:clip.precalc." + dead + "-5-0.partial", "f:head_photo_1.png", "f:head_photo_12.png"},
         {}},
        {"zp_demo_" + dead + "-1-1",
         {"f:clip.precalc", "f:notes.txt", "d:analysis", "f:analysis/clip.precalc"},
         {"notes.txt", "analysis", "analysis/clip.precalc"}},
        {"zp_demo_" + dead + "-1-2",
         {"f:head_photo_1.png", "l:clip.precalc", "f:head_photo_0.png"},
         {"clip.precalc", "head_photo_0.png"}},
        {"zp_demo_" + dead + "-1-3",
         {"f:clip.precalc." + living + "-5-0.partial", "f:clip.precalc.partial"},
         {"clip.precalc." + living + "-5-0.partial", "clip.precalc.partial"}},
        {"zp_demo_" + living + "-1-0", {"f:clip.precalc"}, {"clip.precalc"}},
        {"zp_demo_face_data_" + dead + "-1-0", {"face"}, {}},
        {"zp_demo_face_data_" + dead + "-1-1",
         {"face", "f:face_data/notes.txt", "f:clip.precalc"},
         {"face_data", "face_data/notes.txt", "clip.precalc"}},
        {"zp_demo_" + dead + "-1-4", {"f:clip.precalc", "u:head_photo_2.png"}, {"head_photo_2.png"}},
    };
    std::set<std::string> expected;
    std::string skipped;
    for (const Case& c : cases) {
        const bool otherUser = c.entries.back().rfind("u:", 0) == 0;
        if (otherUser && !root) {
            skipped += "\n  a file of another user in " + c.folder + " needs root to be made";
            continue;
        }
        const fs::path folder = dir / c.folder;
        fs::create_directories(folder);
        for (const std::string& entry : c.entries) {
            const fs::path at = folder / entry.substr(2);
            if (entry == "face") {
                synth::writeFaceData((folder / "face_data").string(), 1);
            } else if (entry.rfind("d:", 0) == 0) {
                fs::create_directories(at);
            } else if (entry.rfind("l:", 0) == 0) {
                fs::create_symlink(dir / "elsewhere", at);
            } else {
                std::ofstream(at) << "written";
                if (entry.rfind("u:", 0) == 0) {
                    ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
                }
            }
        }
        if (c.kept.empty()) continue;
        expected.insert(c.folder);
        for (const std::string& path : c.kept) expected.insert(c.folder + "/" + path);
    }
    {
        const auto demo = hostsim::runner::makeDemoFolder();
        const auto faceData = hostsim::runner::makeFaceDataFolder();
    }
    EXPECT_EQ(pathsUnder(dir), expected);
    // The other rows ran all the same; the case says it did not run them all.
    if (!skipped.empty()) GTEST_SKIP() << "skipped:" << skipped;
}

// A message naming a file in a demo's folders names it as the demo's steps do, from inside the folder:
// the user chose no such folder. Any other path stays as it is, a folder of another process's too.
TEST_F(DemoFolders, MessagesNameTheirFilesFromInsideThem) {
    const auto demo = hostsim::runner::makeDemoFolder();
    const auto faceData = hostsim::runner::makeFaceDataFolder();
    const std::string work = demo->path().string(), face = faceData->path().string();
    const std::string other = (dir / ("zp_demo_" + endedProcessId() + "-1-0")).string();
    const std::string chosen = (dir / "zp_demo_results").string();
    struct Case {
        std::string message, named;
    };
    const Case cases[] = {
        {"Failed to save the analysis: cannot write \"" + work + "/clip.precalc\": File too large",
         "Failed to save the analysis: cannot write \"clip.precalc\": File too large"},
        {"cannot write \"" + face + "/face_data/modifiers\": No space left on device",
         "cannot write \"face_data/modifiers\": No space left on device"},
        {"cannot read \"" + work + "/a\" nor \"" + work + "/b\"", "cannot read \"a\" nor \"b\""},
        {"the folder \"" + work + "\" went", "the folder \"" + work + "\" went"},
        {"cannot write \"" + other + "/clip.precalc\": File too large",
         "cannot write \"" + other + "/clip.precalc\": File too large"},
        {"cannot write \"" + chosen + "/clip.precalc\": File too large",
         "cannot write \"" + chosen + "/clip.precalc\": File too large"},
        {"cannot write \"/elsewhere" + work + "/clip.precalc\"",
         "cannot write \"/elsewhere" + work + "/clip.precalc\""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(hostsim::runner::withDemoFileNames(c.message, dir), c.named) << c.message;
}
