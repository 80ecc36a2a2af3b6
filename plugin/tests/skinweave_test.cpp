// The texture node as a user works with it: frames typed in the host's frame-range syntax, copied
// from a node's keyframes, and a texture rebuilt from a synthetic plate of a textured box.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "DDImage/Iop.h"
#include "DDImage/PlanarIop.h"
#include "DDImage/SourceGeo.h"
#include "heads_fixture.h"
#include "hostsim/session.h"
#include "hostsim/viewer.h"
#include "plugin/cn/host_compat.h"
#include "plugin/rg/geo_list.h"
#include "synth/box_mesh.h"
#include "synth/texture.h"

namespace {

using namespace DD::Image;

const glm::vec3 BOX_SIZE(1.6f, 1.2f, 0.9f);

// The plate's box as geometry: the same mesh with its atlas UVs, placed by a TransformGeo below.
class SynthBox : public SourceGeo {
public:
    explicit SynthBox(Node* node) : SourceGeo(node) {}
    const char* Class() const override { return "TestSynthBox"; }
    void create_geometry(Scene&, GeometryList& out) override {
        rg::writeGeo(out, synth::makeBoxGeo(BOX_SIZE), cn::compat::REBUILD_PRIMITIVES);
    }
};
Op* buildSynthBox(Node* node) { return new SynthBox(node); }
const Op::Description SYNTH_BOX("TestSynthBox", buildSynthBox);

// A grey plate that notes, by its frame, each request it gets and each read of its image.
struct PlateEvent {
    char kind;  // 'r' request, 'f' read
    double frame;
};
std::vector<PlateEvent> plateEvents;
// How often a noting plate was asked to append to its hash, at any frame.
long plateAppends = 0;

class NotingPlate : public Iop {
public:
    explicit NotingPlate(Node* node) : Iop(node) {}
    const char* Class() const override { return "TestNotingPlate"; }
    int minimum_inputs() const override { return 0; }
    int maximum_inputs() const override { return 0; }
    void engine(int, int x, int r, ChannelSet channels, Row& row) override {
        for (Channel c : {Chan_Red, Chan_Green, Chan_Blue, Chan_Alpha})
            if (channels.contains(c)) std::fill_n(row.writable(c) + x, r - x, 0.5f);
    }
    void fetchPlane(ImagePlane& plane) override {
        plateEvents.push_back({'f', outputContext().frame()});
        Iop::fetchPlane(plane);
    }
    void append(Hash&) override { ++plateAppends; }

protected:
    void _request(int, int, int, int, ChannelSet, int) override {
        plateEvents.push_back({'r', outputContext().frame()});
    }
};
Op* buildNotingPlate(Node* node) { return new NotingPlate(node); }
const Op::Description NOTING_PLATE("TestNotingPlate", buildNotingPlate);

class Skinweave : public ::testing::Test {
protected:
    void SetUp() override {
        s.loadPlugin(ZP_PLUGIN_PATH);
        node = s.createNode("Skinweave");
        ASSERT_NE(node, nullptr) << s.lastLog('X');
        bg = s.createNode("Constant", {{"color", "0.5 0.5 0.5 1"}});
        s.connect(node, 0, bg);
    }
    // The frame each of the first copies of the bg input shows.
    std::vector<double> copyFrames(int copies) {
        s.validate(node);
        std::vector<double> frames;
        for (int n = 0; n < copies; ++n) frames.push_back(s.op(node)->input(0, n)->outputContext().frame());
        return frames;
    }

    hostsim::Session s;
    Node* node = nullptr;
    Node* bg = nullptr;
};

TEST_F(Skinweave, FramesTextExpandsThroughTheHostsParserAbsoluteOrRelative) {
    ASSERT_TRUE(s.setKnobText(node, "input_frames", "1-4"));
    EXPECT_EQ(copyFrames(6), (std::vector<double>{1, 2, 3, 4, 0, 0}));
    ASSERT_TRUE(s.setKnob(node, "relative_input_frames", 1));
    s.setFrame(10.5);
    EXPECT_EQ(copyFrames(5), (std::vector<double>{11, 12, 13, 14, 0}));
    ASSERT_TRUE(s.setKnobText(node, "input_frames", "-2 4-8x2,1"));
    EXPECT_EQ(copyFrames(6), (std::vector<double>{8, 14, 16, 18, 11, 0}));

    ASSERT_TRUE(s.setKnob(node, "relative_input_frames", 0));
    s.clearLog();
    ASSERT_TRUE(s.setKnobText(node, "input_frames", "1-201"));
    EXPECT_EQ(s.lastLog('E'), "Maximum number of input frames (200) reached");
    const std::vector<double> frames = copyFrames(200);
    EXPECT_EQ(frames.front(), 1);
    EXPECT_EQ(frames.back(), 200);
}

TEST_F(Skinweave, AHostileFramesTextRunsNothingAndIsTheParsersError) {
    const std::string marker = (std::filesystem::temp_directory_path() / "skinweave_pwned").string();
    std::filesystem::remove(marker);
    const std::string hostile = "1'); open('" + marker + "', 'w').write('x'); ('";
    s.clearLog();
    s.setKnobText(node, "input_frames", hostile);
    EXPECT_FALSE(std::filesystem::exists(marker));
    const std::string error = s.lastLog('E');
    ASSERT_GE(error.size(), 2u);
    EXPECT_EQ(error.front(), '\'');
    EXPECT_EQ(error.back(), '\'');
    EXPECT_EQ(copyFrames(1), std::vector<double>{0});  // no frames
    EXPECT_TRUE(s.op(node)->hasError() || dynamic_cast<Iop*>(s.op(node))->channels().empty());

    // The script written with that text opens without running it either.
    const std::string script = s.saveScript();
    s.loadScript(script);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(Skinweave, NegativeStretchingStopsBeforeAnyFrameIsRead) {
    ASSERT_TRUE(s.setKnobText(node, "texture_format", "8 8 0 0 8 8 1"));
    ASSERT_TRUE(s.setKnobText(node, "input_frames", "1"));
    ASSERT_TRUE(s.setKnob(node, "stretching_suppression", -1));
    Node* plate = s.createNode("SyntheticPlate");
    s.connect(node, 0, plate);
    s.connect(node, 1, s.createNode("Cube"));
    s.clearLog();
    s.imageAt(node, 1, Mask_RGBA);
    EXPECT_EQ(s.lastLog('E'), "invalid 'stretching suppression' value. Should be >= 0");
    for (int n = 0; n < 2; ++n)
        EXPECT_EQ(dynamic_cast<PlanarIop*>(s.op(node)->input(0, n))->stripesRendered(), 0) << "no frame is drawn";
}

// A frame the node cannot read is named as the user typed it, before the first frame too.
TEST_F(Skinweave, AnInputItCannotReadIsNamedWithTheFrameAsTyped) {
    ASSERT_TRUE(s.setKnobText(node, "texture_format", "8 8 0 0 8 8 1"));
    ASSERT_TRUE(s.setKnobText(node, "input_frames", "-2"));
    s.connect(node, 1, s.createNode("Constant"));  // an image where the geometry belongs
    s.clearLog();
    s.imageAt(node, 1, Mask_RGBA);
    EXPECT_EQ(s.lastLog('E'), "Failed to read geo input at frame -2");
}

TEST_F(Skinweave, GeometryDecidesTheOutputChannelsAndTheCameraMayBeTheDefault) {
    ASSERT_TRUE(s.setKnobText(node, "texture_format", "8 8 0 0 8 8 1"));
    ASSERT_TRUE(s.setKnobText(node, "input_frames", "1 2"));
    auto* iop = dynamic_cast<Iop*>(s.op(node));
    s.validate(node);
    EXPECT_TRUE(iop->channels().empty()) << "no geometry";
    s.connect(node, 1, s.createNode("Cube"));
    s.validate(node);
    EXPECT_EQ(iop->channels(), Mask_RGBA) << "the default camera stands in";
    EXPECT_EQ(iop->format().width(), 8);
    s.connect(node, 1, nullptr);
    s.validate(node);
    EXPECT_TRUE(iop->channels().empty());
}

// The host learns the node is slow, and asks for each input frame's plate once.
TEST_F(Skinweave, IsSlowAndHasEachFramesPlateRequestedOnceAheadOfReading) {
    EXPECT_EQ(s.op(node)->slowness(), 40000);

    Node* plate = s.createNode("TestNotingPlate");
    ASSERT_NE(plate, nullptr);
    s.connect(node, 0, plate);
    s.connect(node, 1, s.createNode("Cube"));
    ASSERT_TRUE(s.setKnobText(node, "texture_format", "8 8 0 0 8 8 1"));
    ASSERT_TRUE(s.setKnobText(node, "input_frames", "9 3 5"));
    plateEvents.clear();
    s.imageAt(node, 1, Mask_RGBA);
    // Each read of a frame comes with its own request; the host's come on top.
    std::map<double, int> hostRequests;
    for (const PlateEvent& e : plateEvents) hostRequests[e.frame] += e.kind == 'r' ? 1 : -1;
    EXPECT_EQ(hostRequests, (std::map<double, int>{{3, 1}, {5, 1}, {9, 1}}));
}

// A consumer reading the texture of 200 input frames row by row has each frame's plate hashed for
// the first row only: the rows after it cost no hash of an input frame.
TEST(SkinweaveRows, RowsOfATextureOfTwoHundredFramesHashEachFramesPlateOnce) {
    hostsim::SessionOptions o;
    o.width = 8;
    o.height = 6;
    o.last = 200;
    hostsim::Session s(o);
    s.loadPlugin(ZP_PLUGIN_PATH);
    Node* node = s.createNode("Skinweave");
    ASSERT_NE(node, nullptr) << s.lastLog('X');
    Node* place = s.createNode("TransformGeo");
    s.connect(place, 0, s.createNode("Cube"));
    ASSERT_TRUE(s.setKnob(place, "translate.z", -5));
    s.connect(node, 0, s.createNode("TestNotingPlate"));
    s.connect(node, 1, place);
    ASSERT_TRUE(s.setKnobText(node, "texture_format", "8 8 0 0 8 8 1"));
    ASSERT_TRUE(s.setKnobText(node, "input_frames", "1-200"));
    std::vector<long> perRow;
    ASSERT_TRUE(s.act([&] {
        auto* iop = dynamic_cast<Iop*>(s.op(node));
        ASSERT_NE(iop, nullptr);
        iop->validate(true);
        const Box box = iop->info().box;
        iop->request(box, Mask_RGBA, 1);
        for (int y = box.y(); y < box.t(); ++y) {
            const long before = plateAppends;
            Row row(box.x(), box.r());
            iop->engine(y, box.x(), box.r(), Mask_RGBA, row);
            perRow.push_back(plateAppends - before);
        }
    }));
    EXPECT_EQ(s.logCount('E'), 0u) << s.lastLog('E');
    ASSERT_EQ(perRow.size(), 8u);
    EXPECT_EQ(perRow[0], 200) << "each input frame's plate once";
    for (std::size_t y = 1; y < perRow.size(); ++y) EXPECT_EQ(perRow[y], 0) << "row " << y;
}

// With the node's panel open the viewer shows its geometry where it is at the frame the user is on,
// not at the first input frame.
TEST_F(Skinweave, ItsPanelShowsTheGeometryAtTheFrameTheUserIsOn) {
    Node* place = s.createNode("TransformGeo");
    s.connect(place, 0, s.createNode("Cube"));
    ASSERT_TRUE(s.setKnob(place, "translate.x", -5, 5));
    ASSERT_TRUE(s.setKnob(place, "translate.x", 5, 12));
    s.connect(node, 1, place);
    ASSERT_TRUE(s.setKnobText(node, "input_frames", "5"));
    s.openPanel(node);
    hostsim::Viewer& v = s.viewer(node, hostsim::View3D, {160, 120});
    v.setCamera({0, 0, 20}, {0, 0, 0});
    // Outlines (light grey) left and right of the untranslated cube in the middle.
    auto outlines = [&v] {
        const hostsim::RgbaImage image = v.readPixels();
        std::pair<int, int> sides{0, 0};
        for (int y = 0; y < image.height; ++y)
            for (int x = 0; x < image.width; ++x) {
                const auto* p = image.at(x, y);
                if (p[0] < 150 || p[0] != p[1] || p[1] != p[2]) continue;
                if (x < image.width * 3 / 8) ++sides.first;
                if (x > image.width * 5 / 8) ++sides.second;
            }
        return sides;
    };
    for (auto [frame, right] : {std::make_pair(12.0, true), std::make_pair(5.0, false)}) {
        SCOPED_TRACE(frame);
        s.setFrame(frame);
        ASSERT_TRUE(v.redraw());
        const auto [left, rightSide] = outlines();
        EXPECT_EQ(left > 0, !right) << left;
        EXPECT_EQ(rightSide > 0, right) << rightSide;
    }
}

// An edit that only a later input frame sees still reaches the texture the viewer shows: with frames
// "1 3", the plate keyed redder at frame 3 makes a redder texture.
TEST_F(Skinweave, AKeyOnThePlateAtALaterInputFrameRebuildsTheTextureTheViewerShows) {
    Node* place = s.createNode("TransformGeo");
    s.connect(place, 0, s.createNode("Cube"));
    ASSERT_TRUE(s.setKnob(place, "translate.z", -5));
    s.connect(node, 1, place);
    ASSERT_TRUE(s.setKnobText(node, "texture_format", "8 8 0 0 8 8 1"));
    ASSERT_TRUE(s.setKnobText(node, "input_frames", "1 3"));
    for (double f : {1.0, 3.0}) ASSERT_TRUE(s.setKnob(bg, "color.r", 0.5, f));
    s.setFrame(1);
    hostsim::Viewer& v = s.viewer(node, hostsim::View2D, {8, 8});
    v.setView2D(1, 0, 0);
    const auto red = [&v] {
        const hostsim::RgbaImage image = v.readPixels();
        long sum = 0;
        for (int y = 0; y < image.height; ++y)
            for (int x = 0; x < image.width; ++x) sum += image.at(x, y)[0];
        return sum;
    };
    ASSERT_TRUE(v.redraw());
    const long before = red();
    ASSERT_GT(before, 0) << "the texture shows the plate";
    ASSERT_TRUE(s.setKnob(bg, "color.r", 1.0, 3));
    ASSERT_TRUE(v.redraw());
    EXPECT_GT(red(), before);
}

TEST_F(Skinweave, TextureOfAPlateOfATexturedBoxAtThreeFramesIsItsOwnTexture) {
    const int size = 256;
    Node* plate = s.createNode("SyntheticPlate", {{"texture_size", std::to_string(size)}});
    Node* box = s.createNode("TestSynthBox");
    Node* place = s.createNode("TransformGeo");
    s.connect(place, 0, box);
    // The same keyed path for the plate and the geometry: each frame turns one face to the camera,
    // +z, then +x (a quarter turn about y), then +y (a quarter turn about x).
    const double rotations[3][3] = {{0, 0, 0}, {0, -90, 0}, {90, 0, 0}};
    for (int f = 1; f <= 3; ++f) {
        for (Node* n : {plate, place}) {
            ASSERT_TRUE(s.setKnob(n, "translate.z", -5, f));
            for (int c = 0; c < 3; ++c)
                ASSERT_TRUE(s.setKnob(n, std::string("rotate.") + "xyz"[c], rotations[f - 1][c], f));
        }
    }
    s.connect(node, 0, plate);
    s.connect(node, 1, place);
    const std::string side = std::to_string(size);
    ASSERT_TRUE(s.setKnobText(node, "texture_format", side + " " + side + " 0 0 " + side + " " + side + " 1"));
    ASSERT_TRUE(s.setKnobText(node, "input_frames", "1-3"));

    const ImagePlane plane = s.imageAt(node, 1, Mask_RGBA);
    EXPECT_EQ(s.logCount('E'), 0u) << s.lastLog('E');
    const cv::Mat truth = synth::makeTexture(size, size, 1, 6);
    // The atlas cells of the faces the frames see: +x (cell 0), +y (cell 2), +z (cell 4); the cells
    // are three columns by two rows, row 0 at v = 0; a texel of margin stays off the seams.
    for (int cell : {0, 2, 4}) {
        double squared = 0;
        long texels = 0;
        const int x0 = (cell % 3) * size / 3, x1 = (cell % 3 + 1) * size / 3;
        const int y0 = (cell / 3) * size / 2, y1 = (cell / 3 + 1) * size / 2;
        for (int y = y0 + 2; y < y1 - 2; ++y)
            for (int x = x0 + 2; x < x1 - 2; ++x) {
                ASSERT_GT(plane.at(x, y, Chan_Alpha), 0.f) << x << " " << y;
                // Texel (x, y) of the built texture stands for the UV of its centre, (x + 0.5, y + 0.5) / size.
                const double expected =
                    synth::sampleTexture(truth, (float(x) + 0.5f) / size, (float(y) + 0.5f) / size) / 255.0;
                const double d = plane.at(x, y, Chan_Red) - expected;
                squared += d * d;
                ++texels;
            }
        const double psnr = 10 * std::log10(texels / squared);
        std::cout << "texture PSNR of atlas cell " << cell << ": " << psnr << " dB\n";
        // Texels and frame pixels both sampled at their centres: some 37-41 dB; half a texel or pixel
        // off loses 3-4 dB.
        EXPECT_GT(psnr, 35.0) << cell;
    }
}

// Frame detection meets the keyframes of a head node of its own module.
using SkinweaveFrameDetection = HeadSession;

TEST_F(SkinweaveFrameDetection, AutodetectCopiesAHeadNodesKeyframesAndRefusesOtherNodes) {
    Node* weave = s.createNode("Skinweave");
    Node* head = s.createNode("HeadBuilderProbe");
    ASSERT_NE(weave, nullptr);
    ASSERT_NE(head, nullptr) << s.lastLog('X');
    ASSERT_TRUE(s.setKnobText(head, "keyframes", "12 3.5 -2"));
    s.connect(weave, 0, s.createNode("Constant"));
    ASSERT_TRUE(s.setKnob(weave, "relative_input_frames", 1));
    s.connect(weave, 1, head);
    const std::size_t steps = s.undoSteps();
    ASSERT_TRUE(s.press(weave, "auto_input_frames"));
    EXPECT_EQ(s.knobText(weave, "input_frames"), "-2 3 12");
    EXPECT_EQ(s.knob(weave, "relative_input_frames")->get_value(), 0.0);
    EXPECT_EQ(s.undoSteps(), steps + 1);
    s.validate(weave);
    for (int n = 0; n < 3; ++n)
        EXPECT_EQ(s.op(weave)->input(0, n)->outputContext().frame(), (std::vector<double>{-2, 3, 12})[n]);

    for (Node* other : {s.createNode("Cube"), static_cast<Node*>(nullptr)}) {
        s.connect(weave, 1, other);
        s.clearLog();
        ASSERT_TRUE(s.press(weave, "auto_input_frames"));
        EXPECT_EQ(s.lastLog('!'), "Autodetection is only available for Zantrope nodes");
        EXPECT_EQ(s.knobText(weave, "input_frames"), "-2 3 12");
    }
}

}  // namespace
