#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "tracking/tools/track_demo_chain.h"

namespace {

// Rendered frames, their real analysis and the engine: the whole chain a user runs, on a small clip.
// Frames half the demo's size, so half its limits in pixels.
TEST(WholeChain, TracksARenderedBoxAndTheRefineIsNoWorseThanEitherPass) {
    track_demo::Settings settings;
    settings.frames = 20;
    settings.width = 160;
    settings.height = 120;
    const track_demo::Report report = track_demo::run(settings, nullptr);
    ASSERT_EQ(report.forward.size(), 19u);
    ASSERT_EQ(report.refined.size(), 18u);
    EXPECT_LT(track_demo::Report::mean(report.forward), 0.25);
    for (const auto& e : report.forward) {
        EXPECT_LT(e.cornerPixels, 0.5) << "frame " << e.frame;
    }
    const double refined = track_demo::Report::mean(report.refined);
    std::cout << "mean corner errors: forward " << track_demo::Report::mean(report.forward) << ", between "
              << track_demo::Report::mean(report.between) << ", backward " << track_demo::Report::mean(report.backward)
              << ", refined " << refined << "\n";
    // A run repeats exactly, but on a clip this short both passes drift little and the refine gains only
    // a few thousandths of a pixel over the better pass: another compiler's rounding or another sample
    // draw could move that either way, hence the slack.
    constexpr double SLACK = 0.01;
    EXPECT_LE(refined, track_demo::Report::mean(report.between) + SLACK);
    EXPECT_LE(refined, track_demo::Report::mean(report.backward) + SLACK);
}

// The demo accepts up to 10000 frames; its orbit once turned 2 degrees a frame whatever the length, so
// that from about 90 frames the box turned its back on the first keyframe's view and both passes of the
// refine lost it (200 frames of 320x240: 2.39 px; the 120 frames here: 0.66 px, 1.51 px at worst). A
// long clip now covers the 40-frame orbit. Frames 0.4 times the demo's size, so 0.4 times its 1 px
// limit.
TEST(WholeChain, ALongClipKeepsTheBoxTrackedToTheEnd) {
    track_demo::Settings settings;
    settings.frames = 120;
    settings.width = 128;
    settings.height = 96;
    const track_demo::Report report = track_demo::run(settings, nullptr);
    ASSERT_EQ(report.refined.size(), 118u);
    const double refined = track_demo::Report::mean(report.refined);
    std::cout << "mean corner errors: forward " << track_demo::Report::mean(report.forward) << ", between "
              << track_demo::Report::mean(report.between) << ", backward " << track_demo::Report::mean(report.backward)
              << ", refined " << refined << "\n";
    EXPECT_LT(refined, 0.4);
    for (const auto& e : report.refined) {
        EXPECT_LT(e.cornerPixels, 1.0) << "frame " << e.frame;
    }
}

namespace fs = std::filesystem;

// Every entry under the folder by its path there, with its size and a hash of its bytes (a folder's
// are none).
std::map<std::string, std::string> filesUnder(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        std::ostringstream bytes;
        if (entry.is_regular_file()) {
            bytes << std::ifstream(entry.path(), std::ios::binary).rdbuf();
        }
        const std::string content = bytes.str();
        files[fs::relative(entry.path(), folder).string()] =
            std::to_string(content.size()) + " bytes, hash " + std::to_string(std::hash<std::string>()(content));
    }
    return files;
}

// A stop that comes after the last pass, once the refined track is printed, still keeps the results
// out of --out: the folder of an earlier run stays byte for byte, and a new one is not made.
TEST(WholeChain, AStopBeforeTheResultsArePlacedLeavesTheFolderAsItWas) {
    const fs::path dir = fs::temp_directory_path() / ("whole_chain_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "earlier");
    std::ofstream(dir / "earlier" / "errors.csv") << "previous\n";
    std::ofstream(dir / "earlier" / "last_frame.png") << "previous picture\n";
    struct Case {
        const char* name;
        const char* out;  // under dir
    };
    for (const Case& c : {Case{"an earlier run's folder", "earlier"}, Case{"a new folder", "new/results"}}) {
        SCOPED_TRACE(c.name);
        const std::map<std::string, std::string> before = filesUnder(dir);
        std::ostringstream log;
        track_demo::Settings settings;
        settings.frames = 3;
        settings.outDir = (dir / c.out).string();
        settings.stopRequested = [&log] {
            return log.str().find("Refined between the keyframes") != std::string::npos;
        };
        EXPECT_THROW(track_demo::run(settings, &log), track_demo::Stopped);
        EXPECT_NE(log.str().find("Refined between the keyframes"), std::string::npos) << "the run stopped earlier";
        EXPECT_EQ(filesUnder(dir), before);
    }
    fs::remove_all(dir);
}

}  // namespace
