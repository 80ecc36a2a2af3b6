// The track-cube demo of zp_host on a small short clip, as its user runs it: every pin pressed and
// released inside the viewer, where the viewer itself places them, and the frames posed with pins on
// the truth.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "hostsim/runner/demo.h"
#include "hostsim/viewer.h"

namespace {

using namespace hostsim::runner;

TEST(TrackCubeDemo, PinsPressedInsideTheViewerPoseTheirFramesOnTheTruth) {
    DemoOptions options;
    options.name = "track-cube";
    options.frames = 5;
    options.width = 160;
    options.height = 120;
    options.plugins = {ZP_PLUGIN_PATH};
    // Each gesture against the viewer it was made in: where the viewer puts the press and the release,
    // which its mouse events follow, is where the demo said they were, inside the viewer's window.
    std::vector<PinGesture> seen;
    const auto check = [&seen](const hostsim::Viewer& viewer, const PinGesture& g) {
        seen.push_back(g);
        const hostsim::ViewerSize size = viewer.size();
        const DD::Image::Vector2 press = viewer.toWindow(g.from.x, g.from.y);
        const DD::Image::Vector2 release = viewer.toWindow(g.to.x, g.to.y);
        EXPECT_EQ(press.x, g.fromWindow.x);
        EXPECT_EQ(press.y, g.fromWindow.y);
        EXPECT_EQ(release.x, g.toWindow.x);
        EXPECT_EQ(release.y, g.toWindow.y);
        for (const DD::Image::Vector2& w : {press, release}) {
            EXPECT_TRUE(w.x >= 0 && w.x < size.width && w.y >= 0 && w.y < size.height)
                << "(" << w.x << ", " << w.y << ") in a viewer of " << size.width << "x" << size.height;
        }
    };
    std::ostringstream out, err;
    ASSERT_EQ(runDemo(options, out, err, check), 0) << out.str() << err.str();

    std::istringstream lines(out.str());
    std::map<int, double> refined;  // px off the truth by frame
    int gestures = 0;
    for (std::string line; std::getline(lines, line);) {
        const std::size_t at = line.find(" dragged from (");
        if (at != std::string::npos) {
            double x0, y0, x1, y1;
            ASSERT_EQ(std::sscanf(line.c_str() + at, " dragged from (%lf, %lf) to (%lf, %lf)", &x0, &y0, &x1, &y1), 4)
                << line;
            for (const double x : {x0, x1}) EXPECT_TRUE(x >= 0 && x < options.width) << line;
            for (const double y : {y0, y1}) EXPECT_TRUE(y >= 0 && y < options.height) << line;
            // What the user reads is what the viewer did.
            if (gestures < static_cast<int>(seen.size())) {
                const PinGesture& g = seen[static_cast<std::size_t>(gestures)];
                EXPECT_NEAR(x0, g.fromWindow.x, 0.01) << line;
                EXPECT_NEAR(y0, g.fromWindow.y, 0.01) << line;
                EXPECT_NEAR(x1, g.toWindow.x, 0.01) << line;
                EXPECT_NEAR(y1, g.toWindow.y, 0.01) << line;
            }
            ++gestures;
            continue;
        }
        int frame;
        double tracked, off, degrees;
        char rest;
        if (std::sscanf(line.c_str(), " %d %lf %lf %lf %c", &frame, &tracked, &off, &degrees, &rest) == 4)
            refined[frame] = off;
    }
    EXPECT_EQ(gestures, 8) << "four pins on the first frame and four on the last\n" << out.str();
    EXPECT_EQ(seen.size(), 8u);
    ASSERT_EQ(refined.size(), 5u) << out.str();
    // The pins go exactly where the plate shows the corners, so the posed frames lie on the truth up
    // to the solve's rounding, and keep their pose through the refinement.
    EXPECT_LE(refined.at(1), 0.01);
    EXPECT_LE(refined.at(5), 0.01);
}

}  // namespace
