#include "hostsim/runner/text_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "hostsim/interrupts.h"
#include "hostsim/script/script_io.h"
#include "hostsim/session.h"
#include "kit/runtime.h"

namespace fs = std::filesystem;
using hostsim::runner::readTextFile;
using hostsim::runner::TextLimits;

namespace {

class TextFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("zp_host_text_file_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string write(const std::string& text) const {
        const fs::path path = dir / "text";
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }

    fs::path dir;
};

// A line or a file beyond the limits is refused naming the line where it went beyond them, however the
// chunks it is read in cut it; up to them it is read whole.
TEST_F(TextFile, LinesAndFilesUpToTheLimitsAreReadWholeAndBeyondThemRefused) {
    const std::string longLine = std::string(65000, 'a') + "\n" + std::string(70000, 'b') + "\nc";
    struct Case {
        std::string text;
        TextLimits limits;
        std::string error;  // empty: read whole
    };
    const Case cases[] = {
        {"ab\ncd\n", {2, 6}, ""},
        {"", {0, 0}, ""},
        {"\n\n", {0, 2}, ""},
        {"ab\ncde\nf", {2, 100}, "line 2: the line is longer than 2 bytes, the most a line may hold"},
        {"ab\ncd\nef", {2, 7}, "line 3: the file is longer than 7 bytes, the most a file may hold"},
        {"ab\ncd\n\n", {2, 6}, "line 3: the file is longer than 6 bytes, the most a file may hold"},
        {"x", {0, 10}, "line 1: the line is longer than 0 bytes, the most a line may hold"},
        // The second line starts in the first chunk read and ends in the second.
        {longLine, {70000, 1 << 20}, ""},
        {longLine, {69999, 1 << 20}, "line 2: the line is longer than 69999 bytes, the most a line may hold"},
        {longLine, {70000, 135001}, "line 2: the file is longer than 135001 bytes, the most a file may hold"},
        {std::string((1 << 20) + 1, 'z'), {1 << 20, 4 << 20}, "line 1: the line is longer than 1 MiB"},
        {std::string(3 << 20, '\n'), {10, 2 << 20}, "line 2097153: the file is longer than 2 MiB"},
        {"frame 1\n", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 20) + " (" + std::to_string(c.text.size()) + " bytes)");
        const std::string path = write(c.text);
        try {
            const std::string text = readTextFile(path, c.limits);
            EXPECT_TRUE(c.error.empty()) << "read whole";
            EXPECT_TRUE(text == c.text);
        } catch (const hostsim::SessionError& e) {
            EXPECT_EQ(std::string(e.what()).substr(0, c.error.size()), c.error);
            EXPECT_FALSE(c.error.empty()) << e.what();
        }
    }
}

// A file whose first line is no script's is refused at the chunk that holds that line, however long the
// file is; a script is read whole, its start looked at until it tells.
TEST_F(TextFile, AStartThatIsWrongIsRefusedBeforeTheRestIsRead) {
    struct Case {
        std::string text;
        bool script;
    };
    const std::string tail(4 << 20, 'x');
    const Case cases[] = {
        {"PK\3\4 footage\n" + tail, false},
        {tail, false},
        {"#! zp", false},
        {"#! zp_host script 1\n" + tail, true},
        {"\xEF\xBB\xBF#! zp_host script 1\r\nRoot {\n}\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 20) + " (" + std::to_string(c.text.size()) + " bytes)");
        const std::string path = write(c.text);
        std::size_t seen = 0;
        int calls = 0;
        const auto check = [&](std::string_view start, bool whole) {
            seen = std::max(seen, start.size());
            ++calls;
            return hostsim::checkScriptStart(start, whole);
        };
        try {
            EXPECT_TRUE(readTextFile(path, {}, check) == c.text);
            EXPECT_TRUE(c.script);
            EXPECT_EQ(calls, 1);
        } catch (const hostsim::ScriptError& e) {
            EXPECT_FALSE(c.script) << e.what();
            EXPECT_LE(seen, std::size_t{1} << 16);
        }
    }
}

// The first signal stops a read that waits for input, whether it waits for a writer of a named pipe or
// for a writer's next bytes, and whichever thread the signal comes to.
TEST_F(TextFile, TheFirstSignalStopsAReadThatWaitsForInput) {
    const std::string pipe = (dir / "pipe").string();
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    for (const bool writer : {false, true}) {
        SCOPED_TRACE(writer ? "a writer that writes nothing" : "no writer");
        // Opened for writing too, by the test itself: the pipe has a writer that sends nothing.
        int held = writer ? ::open(pipe.c_str(), O_RDWR | O_CLOEXEC) : -1;
        std::atomic<bool> done{false};
        int signal = 0;
        {
            const hostsim::InterruptHandling interrupts;
            std::thread sender([&] {
                // Taken by this thread, not by the one that reads.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                ::raise(SIGTERM);
                // A read that never looks at the signal is ended by the end of the pipe, and fails below.
                for (int i = 0; i < 3000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                if (done) return;
                if (held >= 0) {
                    ::close(held);
                    held = -1;
                } else {
                    ::close(::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
                }
            });
            try {
                readTextFile(pipe);
            } catch (const hostsim::Interrupted& interrupted) {
                signal = interrupted.signal;
            }
            done = true;
            sender.join();
        }
        DD::Image::kit::clearInterrupt();
        if (held >= 0) ::close(held);
        EXPECT_EQ(signal, SIGTERM);
    }
}

}  // namespace
