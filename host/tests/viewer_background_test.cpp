// The 2D viewer's background on a plate larger than its window: what it fetches and where it draws it.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "DDImage/Iop.h"
#include "DDImage/PlanarIop.h"
#include "DDImage/Row.h"
#include "hostsim/session.h"

using DD::Image::Node;
using DD::Image::Op;
using hostsim::Session;
using hostsim::Viewer;

namespace {

constexpr int PLATE_W = 2000, PLATE_H = 1500;

// Red and green tell the pixel's column and row (x / PLATE_W, y / PLATE_H).
float redAt(int x) { return static_cast<float>(x) / PLATE_W; }
float greenAt(int y) { return static_cast<float>(y) / PLATE_H; }

// An image of rows worked out on demand, counting the pixels asked of it.
class GradientRows : public DD::Image::Iop {
public:
    static long pixels;

    using Iop::Iop;
    const char* Class() const override { return "TestGradientRows"; }
    int minimum_inputs() const override { return 0; }
    int maximum_inputs() const override { return 0; }
    void engine(int y, int x, int r, DD::Image::ChannelSet, DD::Image::Row& row) override {
        pixels += r - x;
        float* red = row.writable(DD::Image::Chan_Red);
        float* green = row.writable(DD::Image::Chan_Green);
        for (int i = x; i < r; ++i) {
            red[i] = redAt(i);
            green[i] = greenAt(y);
        }
    }
};
long GradientRows::pixels = 0;

// The same image rendered as whole planes, counting the planes.
class GradientPlane : public DD::Image::PlanarIop {
public:
    static long planes;

    using PlanarIop::PlanarIop;
    const char* Class() const override { return "TestGradientPlane"; }
    int minimum_inputs() const override { return 0; }
    int maximum_inputs() const override { return 0; }
    void renderStripe(DD::Image::ImagePlane& plane) override {
        ++planes;
        const DD::Image::Box& b = plane.bounds();
        for (int y = b.y(); y < b.t(); ++y)
            for (int x = b.x(); x < b.r(); ++x) {
                plane.writableAt(x, y, DD::Image::Chan_Red) = redAt(x);
                plane.writableAt(x, y, DD::Image::Chan_Green) = greenAt(y);
            }
    }
};
long GradientPlane::planes = 0;

// Shows its input's rows, as an operator the host puts on a node to show it.
class RowsOfInput : public DD::Image::Iop {
public:
    using Iop::Iop;
    const char* Class() const override { return "TestRowsOfInput"; }
    int minimum_inputs() const override { return 1; }
    int maximum_inputs() const override { return 1; }
    void engine(int y, int x, int r, DD::Image::ChannelSet channels, DD::Image::Row& row) override {
        if (DD::Image::Iop* in = iopInput(0)) in->engine(y, x, r, channels, row);
    }
};

const Op::Description GRADIENT_ROWS("TestGradientRows", [](Node* n) -> Op* { return new GradientRows(n); });
const Op::Description GRADIENT_PLANE("TestGradientPlane", [](Node* n) -> Op* { return new GradientPlane(n); });
const Op::Description ROWS_OF_INPUT("TestRowsOfInput", [](Node* n) -> Op* { return new RowsOfInput(n); });

// The plate pixel under a window pixel's centre in a view of zoom and pan.
int plateAt(int window, double zoom, double pan) { return static_cast<int>(std::floor((window + 0.5 - pan) / zoom)); }

// A view into a large plate fetches what the window shows, not the plate: zoomed in, the part in the
// window; zoomed out, the pixels the window's pixels show. Either way each window pixel shows the plate
// pixel under its centre.
TEST(BackgroundViewerTest, AViewOfALargePlateFetchesWhatTheWindowShows) {
    struct Case {
        const char* name;
        float zoom, panX, panY;
    };
    const Case cases[] = {
        {"zoomed in on the middle", 4, -4 * 1000.f, -4 * 700.f},
        {"the whole plate, zoomed out", 0.1f, 0, 12.5f},
        {"a corner, zoomed out a little", 0.75f, -300, -200},
    };
    constexpr int W = 200, H = 175;
    hostsim::SessionOptions options;
    options.width = PLATE_W;
    options.height = PLATE_H;
    Session s(options);
    Node* plate = s.createNode("TestGradientRows");
    ASSERT_NE(plate, nullptr);
    Viewer& v = s.viewer(plate, hostsim::View2D, {W, H});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        v.setView2D(c.zoom, c.panX, c.panY);
        GradientRows::pixels = 0;
        ASSERT_TRUE(v.redraw());
        // The window's pixels, each from a row of the plate at most (its whole width at worst), and
        // from the part in view when zoomed in, with a pixel to spare round it.
        const double shown = c.zoom >= 1 ? (W / c.zoom + 3) * (H / c.zoom + 3) : (H + 1.0) * PLATE_W;
        EXPECT_GT(GradientRows::pixels, 0);
        EXPECT_LE(GradientRows::pixels, shown);
        const hostsim::RgbaImage image = v.readPixels();
        for (const int wx : {3, W / 2, W - 4})
            for (const int wy : {3, H / 2, H - 4}) {
                const int x = plateAt(wx, c.zoom, c.panX), y = plateAt(wy, c.zoom, c.panY);
                if (x < 0 || x >= PLATE_W || y < 0 || y >= PLATE_H) continue;
                const auto* p = image.at(wx, wy);
                EXPECT_NEAR(p[0], 255 * redAt(x), 1.5) << "window (" << wx << ", " << wy << ")";
                EXPECT_NEAR(p[1], 255 * greenAt(y), 1.5) << "window (" << wx << ", " << wy << ")";
            }
    }
}

// The host keeps an image whose hash has not changed, whichever operator made it: an operator made
// anew for the same image reads the plane rendered before instead of rendering it again.
TEST(BackgroundViewerTest, APlaneRenderedForRowsServesAnyOperatorOfTheSameHash) {
    Session s;
    Node* first = s.createNode("TestGradientPlane");
    Node* second = s.createNode("TestGradientPlane");
    Node* showFirst = s.createNode("TestRowsOfInput");
    Node* showSecond = s.createNode("TestRowsOfInput");
    ASSERT_TRUE(first && second && showFirst && showSecond);
    s.connect(showFirst, 0, first);
    s.connect(showSecond, 0, second);
    GradientPlane::planes = 0;
    ASSERT_TRUE(s.viewer(showFirst, hostsim::View2D, {320, 240}).redraw());
    EXPECT_EQ(GradientPlane::planes, 1);
    ASSERT_TRUE(s.viewer(showSecond, hostsim::View2D, {320, 240}).redraw());
    EXPECT_EQ(GradientPlane::planes, 1);
    const auto image = s.imageAt(showSecond, 1, DD::Image::Mask_RGBA);
    EXPECT_FLOAT_EQ(image.at(100, 50, DD::Image::Chan_Red), redAt(100));
    EXPECT_FLOAT_EQ(image.at(100, 50, DD::Image::Chan_Green), greenAt(50));
}

}  // namespace
