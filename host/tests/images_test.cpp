#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "DDImage/CameraOp.h"
#include "DDImage/ConvertibleToIop.h"
#include "DDImage/Iop.h"
#include "DDImage/Knobs.h"
#include "DDImage/NoIop.h"
#include "DDImage/PlanarIop.h"
#include "hostsim/nodes/builtin_nodes.h"
#include "hostsim/session.h"
#include "kit/node.h"

using namespace DD::Image;
using hostsim::Session;
using hostsim::SessionOptions;

namespace {

// Red on row 0, blue above it; the same picture from rows and from a plane.
float stripe(int y, Channel c) { return (y == 0 && c == Chan_Red) || (y > 0 && c == Chan_Blue) ? 1.f : 0.f; }

class RowImage : public Iop {
public:
    using Iop::Iop;
    const char* Class() const override { return "TestRowImage"; }
    int minimum_inputs() const override { return 0; }
    int maximum_inputs() const override { return 0; }
    void engine(int y, int x, int r, ChannelSet channels, Row& row) override {
        for (int c = 1; c <= 4; ++c)
            if (channels.contains(Channel(c)))
                for (int i = x; i < r; ++i) row.writable(Channel(c))[i] = stripe(y, Channel(c));
    }
};

// Draws the stripes over its input, which it asks for over the whole plane.
class PlanarImage : public PlanarIop {
public:
    using PlanarIop::PlanarIop;
    const char* Class() const override { return "TestPlanarImage"; }
    int minimum_inputs() const override { return 0; }
    void renderStripe(ImagePlane& plane) override {
        const Box& b = plane.bounds();
        for (int y = b.y(); y < b.t(); ++y)
            for (int x = b.x(); x < b.r(); ++x)
                for (int c = 1; c <= 4; ++c) plane.writableAt(x, y, Channel(c)) = stripe(y, Channel(c));
    }
};

// Not an image itself; shown through the conversion operator below.
class Convertible : public Op, public ConvertibleToIop {
public:
    using Op::Op;
    const char* Class() const override { return "TestConvertible"; }
    const char* conversionHelperNodeClass() const override { return "APSWithImageInputToImage"; }
};

// Shows the background (input 0) of the node it converts.
class Converter : public Iop {
public:
    using Iop::Iop;
    const char* Class() const override { return "APSWithImageInputToImage"; }
    bool test_input(int, Op*) const override { return true; }
    Iop* background() const {
        Op* converted = input(0);
        return converted ? dynamic_cast<Iop*>(converted->input(0)) : nullptr;
    }
    void engine(int y, int x, int r, ChannelSet channels, Row& row) override {
        if (Iop* bg = background()) bg->engine(y, x, r, channels, row);
    }

protected:
    void _validate(bool forReal) override {
        if (Iop* bg = background()) {
            bg->validate(forReal);
            m_info = bg->info();
        }
    }
};

class PassThrough : public NoIop {
public:
    using NoIop::NoIop;
    const char* Class() const override { return "TestPassThrough"; }
};

// Reads its input at many frames around its own: copy k at frame + k - 1.
class SplitReader : public Iop {
public:
    using Iop::Iop;
    const char* Class() const override { return "TestSplitReader"; }
    int split_input(int) const override { return copies; }
    void inputContext(int, int copy, OutputContext& context) const override {
        context = outputContext();
        context.setFrame(outputContext().frame() + copy - 1);
    }
    void engine(int, int x, int r, ChannelSet, Row& row) override {
        std::fill_n(row.writable(Chan_Red) + x, r - x, 0.f);
    }
    // The red of each copy's first pixel.
    std::vector<float> copyReds() {
        std::vector<float> out;
        for (int k = 0; k < copies; ++k) {
            auto* in = dynamic_cast<Iop*>(input(0, k));
            in->validate(true);
            Row row(0, 1);
            in->engine(0, 0, 1, Mask_RGB, row);
            out.push_back(row[Chan_Red][0]);
        }
        return out;
    }
    static int copies;
};
int SplitReader::copies = 3;

// Renders from every copy of a split input (copy k at frame k + 1), asking for each over its box.
class SplitPlanar : public PlanarIop {
public:
    using PlanarIop::PlanarIop;
    const char* Class() const override { return "TestSplitPlanar"; }
    int split_input(int) const override { return 3; }
    void inputContext(int, int copy, OutputContext& context) const override { context = OutputContext(copy + 1); }
    void getRequests(const Box& box, const ChannelSet& channels, int count,
                     std::vector<Request>& requests) const override {
        for (int k = 0; k < 3; ++k) requests.push_back({0, k, box, channels, count});
    }
    void renderStripe(ImagePlane&) override {}
};

template <class T>
Op* build(Node* node) {
    return new T(node);
}
const Op::Description rowImage("TestRowImage", build<RowImage>);
const Op::Description planarImage("TestPlanarImage", build<PlanarImage>);
const Op::Description convertible("TestConvertible", build<Convertible>);
const Op::Description passThrough("TestPassThrough", build<PassThrough>);
const Op::Description splitReader("TestSplitReader", build<SplitReader>);
const Op::Description splitPlanar("TestSplitPlanar", build<SplitPlanar>);
const Op::Description converter("APSWithImageInputToImage", build<Converter>);

SessionOptions fourByTwo() {
    SessionOptions o;
    o.width = 4;
    o.height = 2;
    return o;
}

TEST(Images, RowZeroIsTheBottomRowFromRowsAndFromPlanes) {
    for (const char* cls : {"TestRowImage", "TestPlanarImage"}) {
        Session s(fourByTwo());
        Node* n = s.createNode(cls);
        ASSERT_NE(n, nullptr) << cls;
        const ImagePlane plane = s.imageAt(n, 1, Mask_RGBA);
        EXPECT_EQ(plane.bounds(), Box(0, 0, 4, 2)) << cls;
        for (int x = 0; x < 4; ++x) {
            EXPECT_EQ(plane.at(x, 0, Chan_Red), 1.f) << cls << " x " << x;
            EXPECT_EQ(plane.at(x, 0, Chan_Blue), 0.f) << cls << " x " << x;
            EXPECT_EQ(plane.at(x, 1, Chan_Red), 0.f) << cls << " x " << x;
            EXPECT_EQ(plane.at(x, 1, Chan_Blue), 1.f) << cls << " x " << x;
        }
    }
}

TEST(Images, PlanarOperatorRendersOneStripeAndRequestsItsInputs) {
    Session s(fourByTwo());
    Node* bg = s.createNode("Constant", {{"color", "0 1 0 1"}});
    Node* planar = s.createNode("TestPlanarImage");
    s.connect(planar, 0, bg);
    auto* op = dynamic_cast<PlanarIop*>(s.op(planar));
    ASSERT_NE(op, nullptr);
    s.imageAt(planar, 1);
    EXPECT_EQ(op->stripesRendered(), 1);
    auto* in = dynamic_cast<Iop*>(s.op(bg));
    EXPECT_EQ(in->requestedBox(), Box(0, 0, 4, 2));
    EXPECT_EQ(in->requestedChannels(), Mask_RGBA);
}

// A request of a planar operator reaches each copy of a split input it names, once.
TEST(Images, PlanarOperatorRequestsEachCopyItNamesOnce) {
    Session s(fourByTwo());
    Node* bg = s.createNode("Constant");
    Node* planar = s.createNode("TestSplitPlanar");
    s.connect(planar, 0, bg);
    s.imageAt(planar, 1);
    for (int k = 0; k < 3; ++k) {
        auto* in = dynamic_cast<Iop*>(s.op(planar)->input(0, k));
        ASSERT_NE(in, nullptr);
        EXPECT_EQ(in->outputContext().frame(), k + 1);
        EXPECT_EQ(in->requestCount(), 1) << "copy " << k;
        EXPECT_EQ(in->requestedBox(), Box(0, 0, 4, 2)) << "copy " << k;
    }
}

TEST(Images, NoIopPassesItsInputThroughRowsAndPlanes) {
    Session s(fourByTwo());
    Node* planar = s.createNode("TestPlanarImage");
    Node* pass = s.createNode("TestPassThrough");
    s.connect(pass, 0, planar);
    EXPECT_TRUE(s.imageAt(pass, 1) == s.imageAt(planar, 1));
    ASSERT_TRUE(s.act([&] {
        auto* op = dynamic_cast<Iop*>(s.op(pass));
        op->validate(true);
        EXPECT_EQ(op->format(), Format(4, 2));
        Row row(0, 4);
        op->engine(0, 0, 4, Mask_RGB, row);
        EXPECT_EQ(row[Chan_Red][3], 1.f);
    }));
}

TEST(Images, AnAbortedFetchLeavesTheCallersPlaneUntouched) {
    for (const char* cls : {"TestRowImage", "TestPlanarImage"}) {
        Session s(fourByTwo());
        Node* n = s.createNode(cls);
        ImagePlane plane(Box(0, 0, 4, 2), Mask_RGB);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 4; ++x) plane.writableAt(x, y, Chan_Green) = 0.25f;
        const ImagePlane before = plane;
        s.abortNextFetch(n);
        bool aborted = false;
        ASSERT_TRUE(s.act([&] {
            auto* op = dynamic_cast<Iop*>(s.op(n));
            op->fetchPlane(plane);
            aborted = op->aborted();
        }));
        EXPECT_TRUE(aborted) << cls;
        EXPECT_EQ(plane, before) << cls;
        // The switch is spent: the next fetch gives the image, and an aborted one is an error.
        EXPECT_EQ(s.imageAt(n, 1).at(0, 0, Chan_Red), 1.f) << cls;
        s.abortNextFetch(n);
        EXPECT_THROW(s.imageAt(n, 1), hostsim::SessionError) << cls;
    }
}

// Rows asked for in an action already aborted are not rendered: the blank plane is kept neither by
// the operator nor for its hash, so that the next action reads the picture, through the same operator
// or through another node of the same image. (The input gives this image a hash of its own, which no
// plane kept by an earlier test answers.)
TEST(Images, RowsOfAnAbortedActionAreNotKeptForTheNext) {
    for (const bool sameNode : {true, false}) {
        const char* reader = sameNode ? "the same node" : "another node of the same image";
        Session s(fourByTwo());
        Node* bg = s.createNode("Constant", {{"color", "0.3 0.6 0.9 1"}});
        Node* aborted = s.createNode("TestPlanarImage");
        Node* later = sameNode ? aborted : s.createNode("TestPlanarImage");
        s.connect(aborted, 0, bg);
        s.connect(later, 0, bg);
        const auto redOfFirstRow = [&](Node* n, bool abort) {
            float red = -1.f;
            EXPECT_TRUE(s.act([&] {
                auto* op = dynamic_cast<Iop*>(s.op(n));
                op->validate(true);
                if (abort) op->abort();
                Row row(0, 4);
                op->engine(0, 0, 4, Mask_RGB, row);
                red = row[Chan_Red][2];
            })) << reader;
            return red;
        };
        redOfFirstRow(aborted, true);
        ASSERT_EQ(s.op(later)->hash(), s.op(aborted)->hash()) << reader;
        EXPECT_EQ(redOfFirstRow(later, false), 1.f) << reader;
    }
}

TEST(Images, ConversionOperatorShowsTheConvertibleNodesBackground) {
    Session s(fourByTwo());
    Node* bg = s.createNode("TestRowImage");
    Node* node = s.createNode("TestConvertible");
    s.connect(node, 0, bg);
    const ImagePlane plane = s.imageAt(node, 1);
    EXPECT_EQ(plane.at(2, 0, Chan_Red), 1.f);
    EXPECT_EQ(plane.at(2, 1, Chan_Blue), 1.f);
    // The conversion operator is not part of the graph.
    EXPECT_EQ(s.nodes().size(), 2u);
    EXPECT_EQ(s.saveScript().find("APSWithImageInputToImage"), std::string::npos);
}

TEST(Images, UnconnectedInputsGiveBlackOfTheRootFormatAndNodesWithoutImagesRefuse) {
    Session s(fourByTwo());
    Node* pass = s.createNode("TestPlanarImage");
    auto* op = dynamic_cast<Iop*>(s.op(pass));
    ASSERT_TRUE(s.act([&] {
        Iop* in = op->iopInput(0);
        ASSERT_NE(in, nullptr);
        in->validate(true);
        EXPECT_EQ(in->format(), Format(4, 2));
        Row row(0, 4);
        in->engine(1, 0, 4, Mask_RGBA, row);
        EXPECT_EQ(row[Chan_Alpha][3], 0.f);
    }));
    EXPECT_THROW(s.imageAt(s.createNode("Cube"), 1), hostsim::SessionError);
}

TEST(Images, SecondaryOperatorsFollowTheirOwnFrame) {
    Session s(fourByTwo());
    Node* c = s.createNode("Constant", {{"color", "{curve x1 0 x11 1} 0 0 1"}});
    s.setFrame(1);
    EXPECT_FLOAT_EQ(s.imageAt(c, 6).at(0, 0, Chan_Red), 0.5f);
    EXPECT_FLOAT_EQ(s.imageAt(c, 11).at(0, 0, Chan_Red), 1.f);
    EXPECT_FLOAT_EQ(s.imageAt(c, 1).at(0, 0, Chan_Red), 0.f);
    EXPECT_EQ(s.op(c)->outputContext().frame(), 1);  // the main operator stays at the user's frame
    // Knob edits reach the copies too.
    ASSERT_TRUE(s.setKnobText(c, "color", "0.25 0 0 1"));
    EXPECT_FLOAT_EQ(s.imageAt(c, 6).at(0, 0, Chan_Red), 0.25f);
}

TEST(Images, SplitInputsFollowTheirContextsAndGotoContext) {
    Session s(fourByTwo());
    Node* c = s.createNode("Constant", {{"color", "{curve x0 0 x1000 1000} 0 0 1"}});  // red = frame
    Node* reader = s.createNode("TestSplitReader");
    s.connect(reader, 0, c);
    auto* op = dynamic_cast<SplitReader*>(s.op(reader));
    std::vector<float> reds;
    ASSERT_TRUE(s.act([&] { reds = op->copyReds(); }));
    EXPECT_EQ(reds, (std::vector<float>{0, 1, 2}));
    // gotoContext moves the user's frame, and the copies with it.
    ASSERT_TRUE(s.act([&] {
        op->gotoContext(OutputContext(10), true);
        reds = op->copyReds();
    }));
    EXPECT_EQ(s.frame(), 10);
    EXPECT_EQ(reds, (std::vector<float>{9, 10, 11}));
    EXPECT_EQ(s.op(c)->outputContext().frame(), 1);  // the upstream main operator did not move
    // More copies than the per-node cache holds stay alive for the whole action.
    SplitReader::copies = 600;
    ASSERT_TRUE(s.act([&] { reds = op->copyReds(); }));
    ASSERT_EQ(reds.size(), 600u);
    for (int k = 0; k < 600; ++k) ASSERT_EQ(reds[static_cast<std::size_t>(k)], 9 + k) << k;
    SplitReader::copies = 3;
    ASSERT_TRUE(s.act([&] { reds = op->copyReds(); }));
    EXPECT_LE(c->secondary.size(), Node::MAX_SECONDARY + 3);
    EXPECT_EQ(reds, (std::vector<float>{9, 10, 11}));
}

// What a reader makes depends on every copy it reads: a key that only a later copy sees changes
// the reader's hash, so that nothing made from the old input is shown again; one that no copy sees
// leaves it.
TEST(Images, HashCoversEveryCopyOfASplitInput) {
    Session s(fourByTwo());
    Node* c = s.createNode("Constant", {{"color", "{curve x1 0 x3 0} 0 0 1"}});
    Node* reader = s.createNode("TestSplitReader");  // at frame 1: copies at frames 0, 1 and 2
    s.connect(reader, 0, c);
    const auto hash = [&] { return s.op(reader)->hash().value(); };
    const auto untouched = hash();
    ASSERT_TRUE(s.setKnob(c, "color.r", 0.5, 3));  // red at frame 2 goes from 0 to 0.25
    const auto keyed = hash();
    EXPECT_NE(keyed, untouched);
    ASSERT_TRUE(s.setKnob(c, "color.r", 0.5, 9));  // nothing changes before frame 3
    EXPECT_EQ(hash(), keyed);
}

// Camera tests: matrices against a hand computation of the pinhole model.
struct ProjectionCase {
    const char* name;
    double focal, aperture;
    Format format;
    Vector3 camPoint;  // in camera coordinates
    double px, py;
};

TEST(Cameras, ProjectionToFormatMatchesThePinholeModel) {
    // f_px = focal / aperture * width; py from the vertical centre, divided by the pixel aspect.
    const ProjectionCase cases[] = {
        {"fixture camera, 400 px at 320 wide", 30.72, 24.576, Format(320, 240), {0.5f, 0.25f, -2}, 260, 170},
        {"default lens", 50, 24.576, Format(320, 240), {0, 0, -5}, 160, 120},
        {"pixel aspect 2", 30.72, 24.576, Format(320, 240, 2.0), {0.5f, 0.5f, -2}, 260, 170},
        {"offset box",
         30.72,
         24.576,
         [] {
             Format f(320, 240);
             f.set(10, 20, 330, 260);
             return f;
         }(),
         {-0.5f, 0, -1},
         10 + 160 - 200,
         20 + 120},
    };
    for (const auto& c : cases) {
        Session s;
        Node* cam =
            s.createNode("Camera", {{"focal", std::to_string(c.focal)}, {"haperture", std::to_string(c.aperture)}});
        auto* op = dynamic_cast<CameraOp*>(s.op(cam));
        ASSERT_NE(op, nullptr);
        Matrix4 p = op->projection();
        CameraOp::to_format(p, c.format);
        double h[4];
        p.transform4(c.camPoint, h);
        EXPECT_NEAR(h[0] / h[3], c.px, 1e-3) << c.name;
        EXPECT_NEAR(h[1] / h[3], c.py, 1e-3) << c.name;
        // Depth rows are untouched, so the near plane can be read back.
        EXPECT_NEAR(p[3][2] / (p[2][2] - 1), 0.1, 1e-6) << c.name;
    }
}

TEST(Cameras, DefaultCameraAndMatricesAtAnyFrame) {
    Session s;
    CameraOp* def = CameraOp::default_camera();
    EXPECT_EQ(def, CameraOp::default_camera());
    EXPECT_EQ(def->matrixAt(OutputContext(7)), Matrix4());
    EXPECT_FLOAT_EQ(def->projection()[0][0], float(50 / 12.288));
    EXPECT_FLOAT_EQ(def->focal_length(), 50.f);
    EXPECT_FLOAT_EQ(def->film_width(), 24.576f);
    // Nothing connected: the default camera sees a point straight ahead at the centre.
    Node* cube = s.createNode("Cube");
    auto centre = s.project(cube, {0, 0, -3}, 1);
    ASSERT_TRUE(centre.has_value());
    EXPECT_NEAR(centre->x, 160, 1e-4);
    EXPECT_NEAR(centre->y, 120, 1e-4);
    EXPECT_FALSE(s.project(cube, {0, 0, 3}, 1).has_value());  // behind

    // A moving camera and a parented axis: matrices at any frame without moving the user's frame.
    Node* cam = s.createNode("Camera", {{"focal", "30.72"}, {"translate", "{curve x1 0 x11 1} 0 0"}});
    auto at = s.project(cam, {1.5f, 0, -2}, 6);  // the camera is at x 0.5 then: 1 unit right at depth 2
    ASSERT_TRUE(at.has_value());
    EXPECT_NEAR(at->x, 160 + 200, 1e-3);
    EXPECT_EQ(s.frame(), 1);
    Node* parent = s.createNode("Axis", {{"translate", "0 {curve x1 0 x3 4} 0"}});
    Node* child = s.createNode("Axis", {{"rotate", "0 0 90"}});
    s.connect(child, 0, parent);
    auto* axis = dynamic_cast<AxisOp*>(s.op(child));
    const Vector3 moved = axis->matrixAt(OutputContext(2)).transform({1, 0, 0});
    EXPECT_NEAR(moved.x, 0, 1e-6);
    EXPECT_NEAR(moved.y, 3, 1e-6);
}

}  // namespace
