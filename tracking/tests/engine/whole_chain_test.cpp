#include <gtest/gtest.h>

#include <iostream>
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

}  // namespace
