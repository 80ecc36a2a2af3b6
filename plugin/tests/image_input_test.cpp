/*
 * These tests check how images are loaded from a host Iop into OpenCV matrices, and how a node
 * with no image output is turned into an image through its background input. Each test runs in a
 * simulated 4 x 2 session built from constant-colour nodes. The first tests call the cn loaders
 * directly: values are kept, each load makes one request, and an aborted fetch leaves the target
 * matrix untouched. A registered test node exposes input 0 through a ConvertibleToIopImpl adapter,
 * and the conversion node must accept only such nodes. The ImageSession fixture loads the probe
 * module to check its warnings and loading at a chosen frame.
 */
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <opencv2/core.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "DDImage/ImagePlane.h"
#include "DDImage/Iop.h"
#include "hostsim/session.h"
#include "probe/input_probe.h"
#include "plugin/cn/convertible_to_iop_impl.h"
#include "plugin/cn/image_loading.h"

namespace {

using namespace DD::Image;

// A node whose own output is no image; its background is input 0.
class BackgroundAdapter : public ImageInputI {
public:
    // Holds a reference to the node's pointer member, not a copy of the pointer, so every query
    // sees the value the member holds at call time.
    explicit BackgroundAdapter(const Op*& node) : m_node(node) {}
    // The timed query also returns input 0, so the frame passed in has no effect on which image is
    // used.
    Op* imageInput() const override { return m_node->input(0); }
    Op* imageInputAt(double) const override { return m_node->input(0); }
    // Throws, so any code path that asks this adapter for its warning panel fails the test at
    // once.
    WarningsManager& warningsManager() override { throw std::logic_error("no warning panel"); }

private:
    const Op*& m_node;
};

// An Op that, through ConvertibleToIopImpl, offers its background input as the image to convert.
class BackgroundNode : public Op, public ConvertibleToIopImpl {
public:
    explicit BackgroundNode(Node* node)
        : Op(node), ConvertibleToIopImpl(boost::make_shared<BackgroundAdapter>(m_self)) {}
    const char* Class() const override { return "TestBackgroundNode"; }
    // Exactly one input, the background, which both adapter queries read.
    int minimum_inputs() const override { return 1; }
    int maximum_inputs() const override { return 1; }
    WarningsManager& warningsManager() override { throw std::logic_error("no warning panel"); }

private:
    const Op* m_self = this;
};

Op* buildBackgroundNode(Node* node) { return new BackgroundNode(node); }
// Registers the node under the class name that createNode("TestBackgroundNode") looks up.
const Op::Description BACKGROUND_NODE("TestBackgroundNode", buildBackgroundNode);

// A 4 wide, 2 high format keeps every matrix small enough to check pixel by pixel.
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
    // The red value 1.5 and the green value -0.1 lie outside [0, 1], so a loader that clamped
    // would fail the checks below.
    Node* bg = s.createNode("Constant", {{"color", "1.5 -0.1 0.25 0.75"}});
    auto* iop = dynamic_cast<Iop*>(s.op(bg));
    ASSERT_NE(iop, nullptr);

    cv::Mat_<cv::Vec<float, 3> > rgb;
    ASSERT_TRUE(cn::loadRgbMat(iop, rgb));
    ASSERT_EQ(rgb.size(), cv::Size(4, 2));
    // Row 1, column 3 is the last pixel of the 4 x 2 grid, so a match shows the whole format was
    // read.
    EXPECT_EQ(rgb(1, 3), cv::Vec3f(1.5f, -0.1f, 0.25f));
    // A single load must ask the Iop for its image exactly once.
    EXPECT_EQ(iop->requestCount(), 1);

    cv::Mat_<cv::Vec<float, 4> > rgbaMat;
    ASSERT_TRUE(cn::loadRgbaMat(iop, rgbaMat));
    EXPECT_EQ(rgbaMat(0, 0), cv::Vec4f(1.5f, -0.1f, 0.25f, 0.75f));

    ChannelSet alpha;
    alpha += Chan_Alpha;
    cv::Mat_<float> a;
    // With alpha as the only channel and a weight of 1, the normalised result equals alpha itself,
    // 0.75.
    ASSERT_TRUE(cn::loadMat(
        iop, alpha, [](Channel) { return 1.f; }, a));
    EXPECT_EQ(a(1, 2), 0.75f);
}

TEST(ImageInput, AnAbortLeavesTheMatrixAsItWas) {
    hostsim::Session s(tinyFormat());
    Node* bg = s.createNode("Constant", {{"color", "1 1 1 1"}});
    auto* iop = dynamic_cast<Iop*>(s.op(bg));
    ASSERT_NE(iop, nullptr);
    // Seeded with 7s so that any write or resize by the aborted load would show.
    cv::Mat_<cv::Vec<float, 3> > rgb(1, 1, cv::Vec3f(7, 7, 7));
    s.abortNextFetch(bg);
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
    // Green is 1 in the top-right pixel (3, 1) and red is 0 at the origin, which shows the output
    // is the background's constant colour.
    EXPECT_EQ(plane.at(3, 1, Chan_Green), 1.f);
    EXPECT_EQ(plane.at(0, 0, Chan_Red), 0.f);

    Op* converter = s.op(s.createNode("APSWithImageInputToImage"));
    ASSERT_NE(converter, nullptr);
    EXPECT_STREQ(converter->Class(), "APSWithImageInputToImage");
    // Input 0 accepts the convertible node and refuses a plain Constant, and index 1 refuses even
    // the convertible node.
    EXPECT_TRUE(converter->test_input(0, s.op(node)));
    EXPECT_FALSE(converter->test_input(0, s.op(bg)));
    EXPECT_FALSE(converter->test_input(1, s.op(node)));

    const auto* convertible = dynamic_cast<ConvertibleToIopImpl*>(s.op(node));
    ASSERT_NE(convertible, nullptr);
    ASSERT_NE(convertible->convertibleFormat(), nullptr);
    // The converted format has the session's width of 4, and there is no pass-through Iop.
    EXPECT_EQ(convertible->convertibleFormat()->r(), 4);
    EXPECT_EQ(convertible->conversionPassThroughIop(), nullptr);
}

// The component inside the loaded module, on a probe node with a warning panel.
class ImageSession : public ::testing::Test {
protected:
    // The module is loaded before each test, so the component runs inside it on a node that has a
    // warning panel.
    void SetUp() override { s.loadPlugin(ZP_CN_PROBE_PATH); }
    Node* probeOn(Node* bg) {
        Node* n = s.createNode("CnImageProbe");
        EXPECT_NE(n, nullptr);
        s.connect(n, 0, bg);
        return n;
    }
    // The dynamic_cast to a reference throws std::bad_cast if the op is not a probe.
    cnprobe::ImageProbeI& probe(Node* n) { return dynamic_cast<cnprobe::ImageProbeI&>(*s.op(n)); }
    // The panel updates a load made.
    std::size_t panelUpdates() {
        // Counts the script calls that mention the 'warning_message' knob; the difference in the
        // count around a load is the number of panel updates that load made.
        std::size_t n = 0;
        for (const hostsim::ScriptCall& call : s.scriptCalls())
            n += call.text.find("'warning_message'") != std::string::npos;
        return n;
    }

    hostsim::Session s{tinyFormat()};
};

// Channel masks for loadGrey; the later test combines them with |.
constexpr unsigned RGB_MASK = 0x7, ALPHA_MASK = 0x8;

TEST_F(ImageSession, ValuesOutsideTheUnitRangeWarnOncePerLoadAndAreKept) {
    struct Case {
        const char* name;
        const char* colour;
        int loader;  // 0 rgb, 1 alpha, 2 grey of red, green and blue
        bool warns;
    };
    const Case cases[] = {
        {"rgb above 1", "1.5 0.5 0.5 1", 0, true},  {"rgb below 0", "0.5 -0.1 0.5 1", 0, true},
        {"rgb in range", "0 1 0.5 0.3", 0, false},  {"alpha above 1", "0.5 0.5 0.5 1.5", 1, true},
        {"alpha below 0", "2 2 2 -0.1", 1, true},   {"grey above 1", "1.5 1.5 1.5 1", 2, true},
        {"alpha in range", "2 2 2 0.25", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Node* bg = s.createNode("Constant", {{"color", c.colour}});
        Node* n = probeOn(bg);
        std::vector<double> rgba;
        // Splits the colour on single spaces: at marks a token's start and next the following
        // space, or npos after the last token. For example, "1.5 0.5 0.5 1" gives 1.5, 0.5, 0.5,
        // 1.
        for (std::size_t at = 0, next; at != std::string::npos; at = next == std::string::npos ? next : next + 1) {
            next = std::string(c.colour).find(' ', at);
            rgba.push_back(std::stod(std::string(c.colour).substr(at, next - at)));
        }
        // Two loads per case show that a warning updates the panel once per load, not just once
        // per node.
        for (int load = 1; load <= 2; ++load) {
            const std::size_t before = panelUpdates();
            bool ok = false;
            ASSERT_TRUE(s.act([&] {
                if (c.loader == 0) {
                    cv::Mat_<cv::Vec<float, 3> > rgb;
                    ok = probe(n).loadRgb(rgb);
                    ASSERT_EQ(rgb.size(), cv::Size(4, 2));
                    // The last pixel must keep the exact constant, out-of-range values included,
                    // such as 1.5.
                    for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(rgb(1, 3)[k], static_cast<float>(rgba[k]));
                } else if (c.loader == 1) {
                    cv::Mat_<float> alpha;
                    ok = probe(n).loadAlpha(alpha);
                    EXPECT_FLOAT_EQ(alpha(0, 2), static_cast<float>(rgba[3]));
                } else {
                    cv::Mat_<unsigned char> grey;
                    ok = probe(n).loadGrey(grey, RGB_MASK);
                    EXPECT_EQ(grey.size(), cv::Size(4, 2));
                }
            }));
            EXPECT_TRUE(ok);
            EXPECT_EQ(panelUpdates() - before, c.warns ? 1u : 0u) << "load " << load;
        }
        if (c.warns) {
            EXPECT_EQ(probe(n).activeWarnings(), std::vector<std::string>{"ABNORMAL_IMAGE_VALUES"});
            EXPECT_EQ(s.knob(n, "warning_message")->get_text(),
                      std::string("Some input pixel values are less than 0 or greater than 1.\n"
                                  "It may decrease tracking quality"));
        } else {
            EXPECT_TRUE(probe(n).activeWarnings().empty());
        }
    }
}

// An alpha-only mask offers grey no colour channel, so the load fails, the matrix keeps its 1 x 1
// size and NO_GREY_CHANNELS is raised. Adding the colour bits then succeeds, and
// ABNORMAL_IMAGE_VALUES replaces the earlier warning because 1.5 and 1.2 are above 1.
TEST_F(ImageSession, GreyNeedsAColourChannelAndAnAbortLeavesEverythingAsItWas) {
    Node* bg = s.createNode("Constant", {{"color", "1.5 1.2 1.2 1"}});
    Node* n = probeOn(bg);
    cv::Mat_<unsigned char> grey(1, 1, static_cast<unsigned char>(7));
    bool ok = true;
    ASSERT_TRUE(s.act([&] { ok = probe(n).loadGrey(grey, ALPHA_MASK); }));
    EXPECT_FALSE(ok);
    EXPECT_EQ(grey.size(), cv::Size(1, 1));
    EXPECT_EQ(probe(n).activeWarnings(), std::vector<std::string>{"NO_GREY_CHANNELS"});
    ASSERT_TRUE(s.act([&] { ok = probe(n).loadGrey(grey, RGB_MASK | ALPHA_MASK); }));
    EXPECT_TRUE(ok);
    EXPECT_EQ(probe(n).activeWarnings(), std::vector<std::string>{"ABNORMAL_IMAGE_VALUES"});

    // Aborted: false, the matrix untouched and no value check, although the values are abnormal.
    Node* other = probeOn(bg);
    s.abortNextFetch(bg);
    cv::Mat_<cv::Vec<float, 3> > rgb(1, 1, cv::Vec3f(7, 7, 7));
    ASSERT_TRUE(s.act([&] { ok = probe(other).loadRgb(rgb); }));
    EXPECT_FALSE(ok);
    EXPECT_EQ(rgb(0, 0), cv::Vec3f(7, 7, 7));
    EXPECT_TRUE(probe(other).activeWarnings().empty());
}

TEST_F(ImageSession, FramesHashesAndFormatComeFromTheBackgroundAtTheAskedFrame) {
    Node* plate =
        s.createNode("SyntheticPlate", {{"translate", "{curve x1 -0.6 x5 0.6} 0 -4"}, {"texture_size", "16"}});
    Node* n = probeOn(plate);
    EXPECT_EQ(probe(n).formatSize(), std::make_pair(4, 2));
    const auto range = probe(n).frameRange();
    EXPECT_LE(range.first, range.second);
    // hash() equals hashAt(1), so the hash with no frame given is the session's current frame, and
    // frame 5 must differ from it.
    EXPECT_EQ(probe(n).hashAt(1), probe(n).hash());
    EXPECT_NE(probe(n).hashAt(5), probe(n).hash());

    cv::Mat_<cv::Vec<float, 3> > now, later;
    ASSERT_TRUE(s.act([&] {
        EXPECT_TRUE(probe(n).loadRgb(now));
        EXPECT_TRUE(probe(n).loadRgbAt(5, later));
    }));
    const ImagePlane want = s.imageAt(plate, 5, rgba());
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(later(y, x)[1], want.at(x, y, Chan_Green)) << x << ", " << y;
    // The infinity norm is the largest absolute difference, so any moved pixel makes it positive.
    EXPECT_GT(cv::norm(now, later, cv::NORM_INF), 0) << "the plate moves between the frames";
}

}  // namespace
