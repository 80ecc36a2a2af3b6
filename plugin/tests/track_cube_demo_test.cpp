// The track-cube demo of zp_host on a small short clip, as its user runs it: every pin pressed and
// released inside the viewer, where the viewer itself places them, and the frames posed with pins on
// the truth.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "DDImage/ViewerContext.h"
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
    // Each gesture against the viewer it was made in, after its release. The press lands on its pin:
    // on the first frame no pin shown lay within the pick radius of the press, so the press made a
    // new pin; on the last frame the pin the gesture is for was the pin shown nearest the press, and
    // within the pick radius. Only that pin moved, and it lies where the release was: in the image,
    // as the pin itself holds it, and in the window, as the viewer's matrices project it (not the
    // arithmetic the demo reported the gesture with).
    constexpr int PINS = 4;
    std::vector<PinGesture> seen;
    std::map<int, DD::Image::Vector2> shownBefore;  // the pins after the frame's previous gesture
    const auto check = [&](const hostsim::Viewer& viewer, const PinGesture& g) {
        const int pin = static_cast<int>(seen.size()) % PINS;
        const bool firstFrame = seen.size() < PINS;
        seen.push_back(g);
        SCOPED_TRACE("gesture " + std::to_string(seen.size()) + ", pin " + std::to_string(pin));
        std::map<int, DD::Image::Vector2> shown, window;
        for (const hostsim::HandleInfo& h : viewer.handles())
            if (h.context == DD::Image::POINT_HANDLE && h.node == viewer.node() && h.index >= 0) {
                shown[h.index] = DD::Image::Vector2(h.position.x, h.position.y);
                window[h.index] = h.window;
            }
        const auto distance = [](const DD::Image::Vector2& a, const DD::Image::Vector2& b) {
            return std::hypot(double(a.x) - b.x, double(a.y) - b.y);
        };
        if (pin > 0) {
            const double zoom = viewer.toWindow(1, 0).x - viewer.toWindow(0, 0).x;
            int nearest = -1;
            for (const auto& [index, at] : shownBefore)
                if (nearest < 0 || distance(at, g.from) < distance(shownBefore.at(nearest), g.from)) nearest = index;
            if (firstFrame) {
                EXPECT_TRUE(nearest < 0 ||
                            distance(shownBefore.at(nearest), g.from) * zoom > hostsim::Viewer::PICK_RADIUS)
                    << "the press at (" << g.from.x << ", " << g.from.y << ") lies on pin " << nearest;
            } else {
                EXPECT_EQ(nearest, pin) << "the press at (" << g.from.x << ", " << g.from.y << ")";
                if (shownBefore.count(pin)) {
                    EXPECT_LE(distance(shownBefore.at(pin), g.from) * zoom, hostsim::Viewer::PICK_RADIUS);
                }
            }
            for (const auto& [index, at] : shownBefore)
                if (index != pin && shown.count(index)) {
                    EXPECT_EQ(distance(shown.at(index), at), 0) << "pin " << index << " moved";
                }
        }
        EXPECT_EQ(shown.size(), firstFrame ? static_cast<std::size_t>(pin + 1) : static_cast<std::size_t>(PINS));
        ASSERT_EQ(shown.count(pin), 1u);
        EXPECT_LE(distance(shown.at(pin), g.to), 1e-3);
        EXPECT_LE(distance(window.at(pin), g.toWindow), 1e-2);
        const hostsim::ViewerSize size = viewer.size();
        for (const DD::Image::Vector2& w : {g.fromWindow, g.toWindow}) {
            EXPECT_TRUE(w.x >= 0 && w.x < size.width && w.y >= 0 && w.y < size.height)
                << "(" << w.x << ", " << w.y << ") in a viewer of " << size.width << "x" << size.height;
        }
        shownBefore = shown;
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

// The demo passes at the small corners of the shapes it serves, the widest and the tallest: on a wide,
// short frame the box once fell outside the frame. The large corners take minutes under the sanitizers;
// their framing is checked by the runner's tests, and the smallest frame by the --out tests.
TEST(TrackCubeDemo, PassesAtTheWidestAndTallestSmallFrames) {
    for (const auto& [width, height] : {std::pair{64 * TRACK_CUBE_MAX_WIDER, 48}, {64, 64 * TRACK_CUBE_MAX_TALLER}}) {
        DemoOptions options;
        options.name = "track-cube";
        options.frames = 3;
        options.width = width;
        options.height = height;
        options.plugins = {ZP_PLUGIN_PATH};
        std::ostringstream out, err;
        EXPECT_EQ(runDemo(options, out, err), 0) << width << "x" << height << "\n" << out.str() << err.str();
    }
}

}  // namespace
