#include <gtest/gtest.h>

#include "tracking/tools/track_demo_chain.h"

namespace {

// Rendered frames, their real analysis and the engine: the whole chain a user runs, on a small clip.
TEST(WholeChain, TracksARenderedBoxAndTheRefineIsNoWorseThanEitherPass) {
    track_demo::Settings settings;
    settings.frames = 12;
    const track_demo::Report report = track_demo::run(settings, nullptr);
    ASSERT_EQ(report.forward.size(), 11u);
    ASSERT_EQ(report.refined.size(), 10u);
    EXPECT_LT(track_demo::Report::mean(report.forward), 0.5);
    for (const auto& e : report.forward) {
        EXPECT_LT(e.cornerPixels, 1.0) << "frame " << e.frame;
    }
    const double refined = track_demo::Report::mean(report.refined);
    EXPECT_LE(refined, track_demo::Report::mean(report.between) + 1e-6);
    EXPECT_LE(refined, track_demo::Report::mean(report.backward) + 1e-6);
}

}  // namespace
