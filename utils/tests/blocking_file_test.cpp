/*
 * Checks that utils::blockingFileReason names a reason only for paths a read would wait on. Plain
 * and empty files, a link to a file, a missing path, a folder, /dev/zero and /dev/null all get an
 * empty reason. Each kind of synth::BlockingInput, and a link to it, gets NOT_REGULAR, and the
 * check must find this without opening the input.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "synth/blocking_inputs.h"
#include "utils/blocking_file.h"

namespace {

namespace fs = std::filesystem;

const std::string NOT_REGULAR = "it is not a regular file";

TEST(BlockingFile, OnlyWhatAReadWouldWaitOnIsNamed) {
    // The process id keeps concurrent runs of this test out of each other's folders.
    const fs::path dir = fs::temp_directory_path() / ("zantrope_blocking_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir / "plain.txt") << "text";
    std::ofstream(dir / "empty.txt").close();
    fs::create_symlink(dir / "plain.txt", dir / "link.txt");
    // Whatever does not wait is left to the reader's own words, /dev/zero and /dev/null among it.
    struct Case {
        std::string path;
        std::string reason;
    };
    const Case cases[] = {
        {"", ""},
        {(dir / "plain.txt").string(), ""},
        {(dir / "empty.txt").string(), ""},
        {(dir / "link.txt").string(), ""},
        {(dir / "missing.txt").string(), ""},
        {dir.string(), ""},
        {"/dev/zero", ""},
        {"/dev/null", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utils::blockingFileReason(c.path), c.reason) << c.path;
    }
    for (const synth::BlockingInput::Kind kind : synth::BlockingInput::kinds()) {
        const synth::BlockingInput input(kind, (dir / "waiting").string());
        EXPECT_EQ(utils::blockingFileReason(input.path()), NOT_REGULAR) << input.name();
        // A link is judged by what it leads to, so it gets the same reason.
        fs::create_symlink(input.path(), dir / "to_waiting");
        EXPECT_EQ(utils::blockingFileReason((dir / "to_waiting").string()), NOT_REGULAR) << input.name();
        // Removed so that the next kind can make its link under the same name.
        fs::remove(dir / "to_waiting");
        EXPECT_FALSE(input.wasOpened()) << input.name();
    }
    fs::remove_all(dir);
}

}  // namespace
