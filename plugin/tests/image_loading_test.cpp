/*
 * These tests check the pure conversion from an ImagePlane to OpenCV matrices, with no host node
 * involved. paint fills a plane through a per-pixel, per-channel function, and the cases compare
 * the output against values worked out by hand. Three things are covered: the row order (row 0 is
 * the box's lowest y), how weighted channel sets are normalised, and refusal of a set whose
 * weights sum to nothing, which leaves the matrix as it was.
 */
#include "plugin/cn/image_loading.h"

#include <gtest/gtest.h>

#include <functional>

#include "DDImage/ImagePlane.h"

namespace {

using namespace DD::Image;

// The luminance weights of red, green and blue; other channels weigh nothing.
float lumaWeight(Channel c) {
    // The three weights sum to exactly 1.000000, so a white pixel gives 1 and luma needs no
    // further division.
    switch (c) {
        case Chan_Red:
            return 0.212656f;
        case Chan_Green:
            return 0.715158f;
        case Chan_Blue:
            return 0.072186f;
        default:
            return 0;
    }
}
// A weight of 1 for every channel, so a single channel passes through unchanged.
float one(Channel) { return 1; }

ChannelSet setOf(std::initializer_list<Channel> channels) {
    ChannelSet set;
    for (Channel c : channels) set += c;
    return set;
}

const ChannelSet RGBA = setOf({Chan_Red, Chan_Green, Chan_Blue, Chan_Alpha});

// Fills every pixel from x() to r() - 1 and from y() to t() - 1, in all four channels.
ImagePlane paint(const Box& box, const std::function<float(int x, int y, Channel c)>& value) {
    ImagePlane plane(box, RGBA);
    for (int y = box.y(); y < box.t(); ++y)
        for (int x = box.x(); x < box.r(); ++x)
            for (Channel c : {Chan_Red, Chan_Green, Chan_Blue, Chan_Alpha}) plane.writableAt(x, y, c) = value(x, y, c);
    return plane;
}

TEST(ImageLoading, RowZeroIsTheBottomRowOfTheFormat) {
    // A 4 x 2 format, red along the bottom and blue along the top; boxes need not start at 0.
    for (const Box& box : {Box(0, 0, 4, 2), Box(-3, 5, 1, 7)}) {
        const ImagePlane plane = paint(box, [&](int, int y, Channel c) {
            return (y == box.y() && c == Chan_Red) || (y > box.y() && c == Chan_Blue) ? 1.f : 0.f;
        });
        cv::Mat_<cv::Vec<float, 3> > rgb;
        cn::planeToRgbMat(plane, rgb);
        ASSERT_EQ(rgb.rows, 2);
        ASSERT_EQ(rgb.cols, 4);
        for (int j = 0; j < 4; ++j) {
            EXPECT_EQ(rgb(0, j), cv::Vec3f(1, 0, 0));
            EXPECT_EQ(rgb(1, j), cv::Vec3f(0, 0, 1));
        }
        cv::Mat_<cv::Vec<float, 4> > rgba;
        cn::planeToRgbaMat(plane, rgba);
        EXPECT_EQ(rgba(0, 3), cv::Vec4f(1, 0, 0, 0));
    }
}

TEST(ImageLoading, WeightedChannelsAreNormalised) {
    const Box box(0, 0, 3, 2);
    // Distinct values per pixel and channel, so that a swapped channel or pixel shows.
    const auto value = [](int x, int y, Channel c) { return 0.1f * x + 0.3f * y + 0.05f * c; };
    const ImagePlane plane = paint(box, value);
    const ImagePlane white = paint(box, [](int, int, Channel) { return 1.f; });
    struct Case {
        const char* name;
        const ImagePlane& plane;
        ChannelSet channels;
        cn::ChannelWeight weight;
        std::function<float(int, int)> expected;
    };
    const Case cases[] = {
        {"white grey", white, setOf({Chan_Red, Chan_Green, Chan_Blue}), lumaWeight, [](int, int) { return 1.f; }},
        {"luma", plane, setOf({Chan_Red, Chan_Green, Chan_Blue}), lumaWeight,
         [&](int x, int y) {
             return 0.212656f * value(x, y, Chan_Red) + 0.715158f * value(x, y, Chan_Green) +
                    0.072186f * value(x, y, Chan_Blue);
         }},
        {"green only", plane, setOf({Chan_Green}), lumaWeight, [&](int x, int y) { return value(x, y, Chan_Green); }},
        {"red and blue", plane, setOf({Chan_Red, Chan_Blue}), lumaWeight,
         [&](int x, int y) {
             // Only red and blue carry weight, so the sum is divided by their weights' total,
             // 0.284842.
             return (0.212656f * value(x, y, Chan_Red) + 0.072186f * value(x, y, Chan_Blue)) / (0.212656f + 0.072186f);
         }},
        {"alpha", plane, setOf({Chan_Alpha}), one, [&](int x, int y) { return value(x, y, Chan_Alpha); }},
        {"rgb and alpha weigh alike", plane, RGBA, lumaWeight,
         [&](int x, int y) {
             // Alpha weighs 0 under lumaWeight, so adding it leaves plain luma.
             return 0.212656f * value(x, y, Chan_Red) + 0.715158f * value(x, y, Chan_Green) +
                    0.072186f * value(x, y, Chan_Blue);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat_<float> out;
        ASSERT_TRUE(cn::planeToMat(c.plane, c.channels, c.weight, out));
        ASSERT_EQ(out.size(), cv::Size(3, 2));
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 3; ++j) EXPECT_NEAR(out(i, j), c.expected(j, i), 1e-6) << i << ", " << j;
    }
}

TEST(ImageLoading, ASetWithoutWeightIsRefusedAndLeavesTheMatrix) {
    const ImagePlane plane = paint(Box(0, 0, 2, 2), [](int, int, Channel) { return 0.5f; });
    // Alpha alone and the empty set both have a total weight of 0 under lumaWeight; both are
    // refused and leave the 7.
    for (ChannelSet set : {setOf({Chan_Alpha}), ChannelSet()}) {
        cv::Mat_<float> out(1, 1, 7.0f);
        EXPECT_FALSE(cn::planeToMat(plane, set, lumaWeight, out));
        ASSERT_EQ(out.size(), cv::Size(1, 1));
        EXPECT_EQ(out(0, 0), 7.0f);
        // With a null Iop, loadMat is refused as well and writes nothing.
        EXPECT_FALSE(cn::loadMat(nullptr, set, lumaWeight, out));
        EXPECT_EQ(out(0, 0), 7.0f);
    }
}

}  // namespace
