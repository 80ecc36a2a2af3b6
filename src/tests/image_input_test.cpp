/*
 * Tests how image data from host ops is loaded into OpenCV matrices, and how a node with no image
 * of its own is converted into one. A test-only op, registered as TestBackgroundNode, exposes its
 * input 0 as its image through ImageInputI. The conversion base then presents that input as the
 * node's image. Every test runs on a 4×2 session format, so single pixels can be checked by row
 * and column.
 */
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <stdexcept>

#include "DDImage/ImagePlane.h"
#include "DDImage/Iop.h"
#include "hostsim/session.h"
#include "src/cn/convertible_to_iop_impl.h"
#include "src/cn/image_loading.h"

namespace {

using namespace DD::Image;

// A node whose own output is no image; its background is input 0.
class BackgroundAdapter : public ImageInputI {
public:
    // Holds a reference to the node's pointer rather than its value, because that pointer member
    // is not yet initialised when the node's base class builds this adapter.
    explicit BackgroundAdapter(const Op*& node) : m_node(node) {}
    Op* imageInput() const override { return m_node->input(0); }
    Op* imageInputAt(double) const override { return m_node->input(0); }
    // Any call here throws std::logic_error, so a test that reaches the warning panel stops with
    // an exception.
    WarningsManager& warningsManager() override { throw std::logic_error("no warning panel"); }

private:
    const Op*& m_node;
};

class BackgroundNode : public Op, public ConvertibleToIopImpl {
public:
    explicit BackgroundNode(Node* node)
        : Op(node), ConvertibleToIopImpl(boost::make_shared<BackgroundAdapter>(m_self)) {}
    const char* Class() const override { return "TestBackgroundNode"; }
    int minimum_inputs() const override { return 1; }
    int maximum_inputs() const override { return 1; }
    WarningsManager& warningsManager() override { throw std::logic_error("no warning panel"); }

private:
    const Op* m_self = this;
};

Op* buildBackgroundNode(Node* node) { return new BackgroundNode(node); }
// Registers the op under the class name that createNode uses below.
const Op::Description BACKGROUND_NODE("TestBackgroundNode", buildBackgroundNode);

hostsim::SessionOptions tinyFormat() {
    hostsim::SessionOptions o;
    o.width = 4;
    o.height = 2;
    return o;
}

ChannelSet rgba() {
    ChannelSet set;
    for (Channel c : {Chan_Red, Chan_Green, Chan_Blue, Chan_Alpha}) set += c;
    return set;
}

TEST(ImageInput, LoadersReadTheWholeFormatAndKeepOutOfRangeValues) {
    hostsim::Session s(tinyFormat());
    Node* bg = s.createNode("Constant", {{"color", "1.5 -0.1 0.25 0.75"}});
    auto* iop = dynamic_cast<Iop*>(s.op(bg));
    ASSERT_NE(iop, nullptr);

    cv::Mat_<cv::Vec<float, 3> > rgb;
    ASSERT_TRUE(cn::loadRgbMat(iop, rgb));
    ASSERT_EQ(rgb.size(), cv::Size(4, 2));
    // cv::Size takes width first, so the matrix is 4 columns by 2 rows. The out-of-range values
    // 1.5 and -0.1 arrive unclamped at the last pixel, row 1, column 3.
    EXPECT_EQ(rgb(1, 3), cv::Vec3f(1.5f, -0.1f, 0.25f));
    // Loading made exactly one request of the op.
    EXPECT_EQ(iop->requestCount(), 1);

    cv::Mat_<cv::Vec<float, 4> > rgbaMat;
    ASSERT_TRUE(cn::loadRgbaMat(iop, rgbaMat));
    EXPECT_EQ(rgbaMat(0, 0), cv::Vec4f(1.5f, -0.1f, 0.25f, 0.75f));

    ChannelSet alpha;
    alpha += Chan_Alpha;
    cv::Mat_<float> a;
    ASSERT_TRUE(cn::loadMat(
        iop, alpha, [](Channel) { return 1.f; }, a));
    EXPECT_EQ(a(1, 2), 0.75f);
}

TEST(ImageInput, AnAbortLeavesTheMatrixAsItWas) {
    hostsim::Session s(tinyFormat());
    Node* bg = s.createNode("Constant", {{"color", "1 1 1 1"}});
    auto* iop = dynamic_cast<Iop*>(s.op(bg));
    ASSERT_NE(iop, nullptr);
    cv::Mat_<cv::Vec<float, 3> > rgb(1, 1, cv::Vec3f(7, 7, 7));
    s.abortNextFetch(bg);
    // An aborted fetch returns false and leaves the destination's 1×1 size and its value 7
    // untouched.
    EXPECT_FALSE(cn::loadRgbMat(iop, rgb));
    ASSERT_EQ(rgb.size(), cv::Size(1, 1));
    EXPECT_EQ(rgb(0, 0), cv::Vec3f(7, 7, 7));
}

TEST(ImageInput, ConversionShowsTheBackgroundAndRefusesForeignInputs) {
    hostsim::Session s(tinyFormat());
    Node* bg = s.createNode("Constant", {{"color", "0 1 0 1"}});
    Node* node = s.createNode("TestBackgroundNode");
    s.connect(node, 0, bg);

    const ImagePlane plane = s.imageAt(node, 1, rgba());
    EXPECT_EQ(plane.at(3, 1, Chan_Green), 1.f);
    EXPECT_EQ(plane.at(0, 0, Chan_Red), 0.f);

    Op* converter = s.op(s.createNode("APSWithImageInputToImage"));
    ASSERT_NE(converter, nullptr);
    EXPECT_STREQ(converter->Class(), "APSWithImageInputToImage");
    // The converter accepts the test node on input 0, but it rejects the Constant on input 0 and
    // the test node on input 1.
    EXPECT_TRUE(converter->test_input(0, s.op(node)));
    EXPECT_FALSE(converter->test_input(0, s.op(bg)));
    EXPECT_FALSE(converter->test_input(1, s.op(node)));

    const auto* convertible = dynamic_cast<ConvertibleToIopImpl*>(s.op(node));
    ASSERT_NE(convertible, nullptr);
    ASSERT_NE(convertible->convertibleFormat(), nullptr);
    // The format is the 4×2 session format, so its right edge r() is 4.
    EXPECT_EQ(convertible->convertibleFormat()->r(), 4);
    EXPECT_EQ(convertible->conversionPassThroughIop(), nullptr);
}

}  // namespace
