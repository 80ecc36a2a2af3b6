#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "DDImage/CameraOp.h"
#include "DDImage/GeoOp.h"
#include "DDImage/PlanarIop.h"
#include "hostsim/glm_matrix.h"
#include "hostsim/nodes/builtin_nodes.h"
#include "hostsim/runner/demo.h"
#include "hostsim/session.h"
#include "kit/node.h"
#include "synth/blocking_inputs.h"
#include "synth/box_mesh.h"
#include "synth/image_codecs.h"
#include "synth/renderer.h"
#include "synth/texture.h"

using namespace DD::Image;
using hostsim::Session;
using hostsim::SessionOptions;
namespace fs = std::filesystem;

namespace {

class TempDir {
public:
    TempDir() : m_path(fs::temp_directory_path() / ("zp_host_plates_" + std::to_string(::getpid()))) {
        fs::remove_all(m_path);
        fs::create_directories(m_path);
    }
    ~TempDir() { fs::remove_all(m_path); }
    std::string file(const std::string& name) const { return (m_path / name).string(); }

private:
    fs::path m_path;
};

void writeBytes(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// A 4x2 picture: red bottom row, blue top row, written in each format's own row order.
std::string ppm() {
    std::string s = "P6\n4 2\n255\n";
    for (int i = 0; i < 4; ++i) s += std::string("\x00\x00\xff", 3);  // top row first
    for (int i = 0; i < 4; ++i) s += std::string("\xff\x00\x00", 3);
    return s;
}
std::string pfm(float topRed = 0) {
    std::string s = "PF\n4 2\n-1.0\n";  // negative scale: little endian; bottom row first
    auto put = [&s](float v) { s.append(reinterpret_cast<const char*>(&v), 4); };
    for (int i = 0; i < 4; ++i) put(1), put(0), put(0);
    for (int i = 0; i < 4; ++i) put(topRed), put(0), put(1);
    return s;
}
void png(const std::string& path) {
    cv::Mat m(2, 4, CV_8UC4);
    for (int x = 0; x < 4; ++x) {
        m.at<cv::Vec4b>(0, x) = {255, 0, 0, 128};  // blue, green, red, alpha: the top row
        m.at<cv::Vec4b>(1, x) = {0, 0, 255, 255};
    }
    ASSERT_TRUE(synth::codecs::imwrite(path, m));
}

SessionOptions ofSize(int width, int height) {
    SessionOptions o;
    o.width = width;
    o.height = height;
    return o;
}

TEST(ReadImages, EachFormatGivesRowZeroAtTheBottom) {
    TempDir dir;
    writeBytes(dir.file("a.ppm"), ppm());
    writeBytes(dir.file("a.pfm"), pfm());
    png(dir.file("a.png"));
    struct Case {
        const char* file;
        float topAlpha;
    };
    for (const Case& c : {Case{"a.ppm", 1.f}, Case{"a.pfm", 1.f}, Case{"a.png", 128 / 255.f}}) {
        Session s(ofSize(4, 2));
        Node* read = s.createNode("ReadImages", {{"file", dir.file(c.file)}});
        ASSERT_TRUE(s.validate(read)) << c.file << " " << s.lastLog('E');
        const ImagePlane p = s.imageAt(read, 1);
        for (int x = 0; x < 4; ++x) {
            EXPECT_FLOAT_EQ(p.at(x, 0, Chan_Red), 1.f) << c.file;
            EXPECT_FLOAT_EQ(p.at(x, 0, Chan_Blue), 0.f) << c.file;
            EXPECT_FLOAT_EQ(p.at(x, 1, Chan_Blue), 1.f) << c.file;
            EXPECT_FLOAT_EQ(p.at(x, 1, Chan_Red), 0.f) << c.file;
            EXPECT_FLOAT_EQ(p.at(x, 1, Chan_Alpha), c.topAlpha) << c.file;
        }
    }
}

// The frame number goes where the file's name holds a pattern; a '#' or '%' of a folder is part of
// its name, and a file name without a pattern is one file for every frame.
TEST(ReadImages, TheFramePatternIsTakenFromTheFileNameOnly) {
    const struct {
        const char* pattern;
        int frame;
        const char* path;
    } cases[] = {
        {"a.%04d.png", 12, "a.0012.png"},
        {"a.#.png", 123, "a.123.png"},
        {"a.####.png", -7, "a.-007.png"},
        {"out/a.%d.obj", 3, "out/a.3.obj"},
        {"take#2/out.obj", 3, "take#2/out.obj"},
        {"take%d/out.obj", 3, "take%d/out.obj"},
        {"/abs/take#2/head_photo_#.png", 2, "/abs/take#2/head_photo_2.png"},
        {"/abs/take#2 %d/head_photo_#.png", 2, "/abs/take#2 %d/head_photo_2.png"},
        {"take%d/out.%03d.obj", 4, "take%d/out.004.obj"},
        {"take%d/out.##.obj", 4, "take%d/out.04.obj"},
        {"take#/out.%02d.obj", 4, "take#/out.04.obj"},
        {"a#b/c%d/", 5, "a#b/c%d/"},
        {"plain.obj", 5, "plain.obj"},
        {"100%.obj", 5, "100%.obj"},
    };
    for (const auto& c : cases) EXPECT_EQ(hostsim::nodes::framePath(c.pattern, c.frame), c.path) << c.pattern;
}

TEST(ReadImages, SequencesFollowTheFrameAndBadFilesAreErrorsNotCrashes) {
    TempDir dir;
    writeBytes(dir.file("plate.0001.pfm"), pfm(0.25f));
    writeBytes(dir.file("plate.0002.pfm"), pfm(0.75f));
    Session s(ofSize(4, 2));
    Node* seq = s.createNode("ReadImages", {{"file", dir.file("plate.####.pfm")}, {"first", "1"}, {"last", "2"}});
    EXPECT_FLOAT_EQ(s.imageAt(seq, 1).at(0, 1, Chan_Red), 0.25f);
    EXPECT_FLOAT_EQ(s.imageAt(seq, 2).at(0, 1, Chan_Red), 0.75f);
    EXPECT_FLOAT_EQ(s.imageAt(seq, 9).at(0, 1, Chan_Red), 0.75f);  // held past the last frame
    // A frame missing inside the range fails its read; the frames around it read on.
    Node* gap = s.createNode("ReadImages", {{"file", dir.file("plate.####.pfm")}, {"first", "1"}, {"last", "3"}});
    EXPECT_THROW(s.imageAt(gap, 3), hostsim::SessionError);
    EXPECT_NE(s.lastLog('E').find("plate.0003.pfm"), std::string::npos) << s.lastLog('E');
    EXPECT_FLOAT_EQ(s.imageAt(gap, 2).at(0, 1, Chan_Red), 0.75f);

    std::string truncated = ppm();
    truncated.resize(truncated.size() - 5);
    writeBytes(dir.file("short.ppm"), truncated);
    writeBytes(dir.file("text.png"), "not an image at all");
    writeBytes(dir.file("wrong.pfm"), "PF\n4 -2\n-1.0\n");
    writeBytes(dir.file("plate.exr"), pfm());
    for (const char* bad : {"missing.ppm", "short.ppm", "text.png", "wrong.pfm", "plate.exr"}) {
        Node* n = s.createNode("ReadImages", {{"file", dir.file(bad)}});
        EXPECT_FALSE(s.validate(n)) << bad;
        EXPECT_NE(s.lastLog('E').find("cannot read"), std::string::npos) << bad << ": " << s.lastLog('E');
        // No image is made from nothing: the read fails as an abort, which the consumer sees.
        EXPECT_THROW(s.imageAt(n, 1), hostsim::SessionError) << bad;
    }

    std::string withNan = pfm();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::memcpy(&withNan[withNan.size() - 4], &nan, 4);
    writeBytes(dir.file("nan.pfm"), withNan);
    Node* n = s.createNode("ReadImages", {{"file", dir.file("nan.pfm")}});
    EXPECT_TRUE(s.validate(n));
    EXPECT_NE(s.lastLog('W').find("not finite"), std::string::npos);
    EXPECT_EQ(s.imageAt(n, 1).at(3, 1, Chan_Blue), 0.f);
}

// A range whose first frame is after its last would hold the whole clip on one frame, as if it were a
// still: it is the node's error, naming both frames. What cannot be read is said by the node alone,
// never by the image library too.
TEST(ReadImages, AFirstFrameAfterTheLastIsAnErrorAndOnlyTheNodeSpeaks) {
    TempDir dir;
    writeBytes(dir.file("plate.0001.pfm"), pfm(0.25f));
    writeBytes(dir.file("plate.0010.pfm"), pfm(0.75f));
    writeBytes(dir.file("text.png"), "not an image at all");
    Session s(ofSize(4, 2));
    Node* reversed = s.createNode("ReadImages", {{"file", dir.file("plate.####.pfm")}, {"first", "10"}, {"last", "1"}});
    for (double frame : {1.0, 5.0, 10.0}) {
        s.clearLog();
        EXPECT_THROW(s.imageAt(reversed, frame), hostsim::SessionError) << frame;
        EXPECT_EQ(s.lastLog('E'), "the first frame (10) is after the last frame (1)") << frame;
    }
    Node* fine = s.createNode("ReadImages", {{"file", dir.file("plate.####.pfm")}, {"first", "1"}, {"last", "10"}});
    EXPECT_FLOAT_EQ(s.imageAt(fine, 10).at(0, 1, Chan_Red), 0.75f);

    // Frame 5 of the sequence is missing.
    for (const char* bad : {"plate.####.pfm", "text.png", "missing.png"}) {
        Node* n = s.createNode("ReadImages", {{"file", dir.file(bad)}, {"first", "1"}, {"last", "10"}});
        s.clearLog();
        ::testing::internal::CaptureStderr();
        EXPECT_THROW(s.imageAt(n, 5), hostsim::SessionError) << bad;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << bad;
        EXPECT_EQ(s.lastLog('E').rfind("cannot read", 0), 0u) << bad << ": " << s.lastLog('E');
    }
}

TEST(ReadObj, FacesUvsAndNormalsAndDamagedFiles) {
    TempDir dir;
    writeBytes(dir.file("quad.obj"),
               "# a quad and a triangle\nv 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\n"
               "vn 0 0 1\nf 1/1/1 2/2/1 3/3/1 4/4/1\nf -4 -3 -2\n");
    Session s;
    Node* obj = s.createNode("ReadOBJ", {{"file", dir.file("quad.obj")}});
    const GeometryList g = s.geometryAt(obj, 1);
    ASSERT_EQ(g.objects(), 1u);
    EXPECT_EQ(g[0].points(), 4u);
    EXPECT_EQ(g[0].primitives(), 2u);
    EXPECT_EQ(g[0].vertex_to_point(), (std::vector<unsigned>{0, 1, 2, 3, 0, 1, 2}));
    EXPECT_EQ(g[0].get_group_attribute(Group_Vertices, "uv")->vector4(2), (Vector4{1, 1, 0, 1}));
    EXPECT_EQ(g[0].get_group_attribute(Group_Vertices, "N")->normal(3), Vector3(0, 0, 1));

    const char* damaged[] = {"v 0 0\n", "v 0 0 0\nf 1 2 3\n", "v 0 0 0\nv 1 0 0\nf 1 2\n", "v 0 0 nan\n",
                             "v 0 0 0\nf 1/x 1 1\n"};
    for (const char* text : damaged) {
        writeBytes(dir.file("bad.obj"), text);
        Node* bad = s.createNode("ReadOBJ", {{"file", dir.file("bad.obj")}});
        EXPECT_EQ(s.geometryAt(bad, 1).objects(), 0u) << text;
        EXPECT_NE(s.lastLog('E').find("cannot read"), std::string::npos) << text;
        EXPECT_FALSE(s.validate(bad)) << text;  // the error stands while the file is unchanged
    }
}

// A file a read would wait on for ever (a FIFO nobody writes to) is an error on the node like any file
// that cannot be read, said before anything waits.
TEST(FileReaders, WhatAReadWouldWaitOnIsAnErrorNotAHang) {
    TempDir dir;
    Session s(ofSize(4, 2));
    for (const synth::BlockingInput::Kind kind : synth::BlockingInput::kinds()) {
        {
            const synth::BlockingInput input(kind, dir.file("waiting.png"));
            Node* n = s.createNode("ReadImages", {{"file", input.path()}});
            s.clearLog();
            EXPECT_THROW(s.imageAt(n, 1), hostsim::SessionError) << input.name();
            EXPECT_EQ(s.lastLog('E'), "cannot read \"" + input.path() + "\": it is not a regular file") << input.name();
            EXPECT_FALSE(input.wasOpened()) << input.name();
        }
        {
            const synth::BlockingInput input(kind, dir.file("waiting.obj"));
            Node* n = s.createNode("ReadOBJ", {{"file", input.path()}});
            s.clearLog();
            EXPECT_EQ(s.geometryAt(n, 1).objects(), 0u) << input.name();
            EXPECT_EQ(s.lastLog('E'), "cannot read \"" + input.path() + "\": it is not a regular file") << input.name();
            EXPECT_FALSE(input.wasOpened()) << input.name();
        }
    }
}

// Frame f of a 64 x 48 plate seen through a 30.72 mm camera against the renderer's own frame of the
// plate's pose: a pinhole of 30.72 / 24.576 * 64 = 80 px centred on the format, pixel centres at
// half-integers as the host has them, the host's rows counted up. Gives both frames.
void compareWithRenderer(Session& s, Node* plate, synth::Renderer& direct, int f, ImagePlane& got, cv::Mat& want) {
    cn::scene::Mvp mvp;
    mvp.model = hostsim::toGlm(hostsim::nodes::transformAt(*plate, f));
    mvp.projection = cn::scene::pixelProjection(80.f, 32.f, 24.f, 0.1f, 10000.f);
    want = direct.render(mvp);
    got = s.imageAt(plate, f);
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x)
            ASSERT_NEAR(got.at(x, y, Chan_Green), want.at<std::uint8_t>(47 - y, x) / 255.f, 1.5f / 255)
                << "frame " << f << " at " << x << ", " << y;
}

TEST(SyntheticPlate, FramesEqualTheRenderersAndTheScriptReproducesThem) {
    Session s(ofSize(64, 48));
    Node* cam = s.createNode("Camera", {{"focal", "30.72"}});
    Node* cube = s.createNode("Cube");
    Node* plate = s.createNode("SyntheticPlate", {{"translate", "{curve x1 0 x3 0.2} 0 -4"},
                                                  {"rotate", "{curve x1 0 x3 30} 20 0"},
                                                  {"texture_seed", "5"},
                                                  {"texture_size", "64"}});
    Node* move = s.createNode("TransformGeo", {{"translate", "{curve x1 0 x3 0.2} 0 -4"}});
    ASSERT_TRUE(cam && cube && plate && move);
    s.connect(plate, 0, cam);
    s.connect(move, 0, cube);

    synth::Renderer direct(synth::makeBoxGeo({1.6f, 1.2f, 0.9f}), synth::makeTexture(64, 64, 5, 6), 64, 48);
    std::vector<ImagePlane> frames;
    for (int f = 1; f <= 3; ++f) {
        ImagePlane got;
        cv::Mat want;
        ASSERT_NO_FATAL_FAILURE(compareWithRenderer(s, plate, direct, f, got, want));
        EXPECT_GT(cv::countNonZero(want != 24), 300) << f;  // the box fills a good part of the frame
        frames.push_back(got);
    }
    EXPECT_FALSE(frames[0] == frames[2]);  // it moves
    // Rows come from the same frame, rendered once for the whole box.
    auto* op = dynamic_cast<PlanarIop*>(s.op(plate));
    ASSERT_TRUE(s.act([&] {
        const long before = op->stripesRendered();
        for (int y = 0; y < 48; ++y) {
            Row row(0, 64);
            op->engine(y, 0, 64, Mask_RGB, row);
            ASSERT_EQ(row[Chan_Green][10], frames[0].at(10, y, Chan_Green)) << y;
        }
        EXPECT_EQ(op->stripesRendered(), before + 1);
    }));

    // Camera and geometry agree with the plate: the box's centre, placed by the TransformGeo, is
    // seen 0.2 right at depth 4 through the 80 px camera; the default camera has 50 mm.
    const GeometryList placed = s.geometryAt(move, 3);
    const Vector3 world = placed[0].matrix.transform({0, 0, 0});
    const auto throughCamera = s.project(cam, world, 3);
    ASSERT_TRUE(throughCamera.has_value());
    EXPECT_NEAR(throughCamera->x, 32 + 80 * 0.2 / 4, 1e-3);
    EXPECT_NEAR(throughCamera->y, 24, 1e-3);
    const auto throughDefault = s.project(move, {0, 0, 0}, 3);
    ASSERT_TRUE(throughDefault.has_value());
    EXPECT_NEAR(throughDefault->x, 32 + 50 / 24.576 * 64 * 0.2 / 4, 1e-3);

    const std::string script = s.saveScript();
    s.loadScript(script);
    Node* again = s.node("SyntheticPlate1");
    ASSERT_NE(again, nullptr);
    for (int f = 1; f <= 3; ++f) EXPECT_TRUE(s.imageAt(again, f) == frames[static_cast<std::size_t>(f - 1)]) << f;
}

// A plate sampled k x k per pixel is the renderer's area-sampled frame; counts outside 1 to 8 are an
// error on the node, not a frame.
TEST(SyntheticPlate, SamplesAveragePointsOverEachPixel) {
    Session s(ofSize(64, 48));
    Node* cam = s.createNode("Camera", {{"focal", "30.72"}});
    Node* plate = s.createNode(
        "SyntheticPlate", {{"translate", "0.1 0 -4"}, {"rotate", "20 30 0"}, {"texture_size", "64"}, {"samples", "4"}});
    ASSERT_TRUE(cam && plate);
    s.connect(plate, 0, cam);
    synth::RenderSettings settings;
    settings.supersample = 4;
    synth::Renderer direct(synth::makeBoxGeo({1.6f, 1.2f, 0.9f}), synth::makeTexture(64, 64, 1, 6), 64, 48, settings);
    ImagePlane got;
    cv::Mat want;
    ASSERT_NO_FATAL_FAILURE(compareWithRenderer(s, plate, direct, 1, got, want));

    for (const char* bad : {"0", "9"}) {
        ASSERT_TRUE(s.setKnobText(plate, "samples", bad));
        const ImagePlane none = s.imageAt(plate, 1);
        EXPECT_EQ(none.at(32, 24, Chan_Alpha), 0.f) << bad;
        EXPECT_EQ(s.lastLog('E'), std::string("samples ") + bad + " is outside 1 to 8") << bad;
    }
}

// The demo's plate on small frames shows what a camera would: each pixel the average of the texture
// over its area, as the same view drawn several times as fine and averaged down over each pixel, with
// the renderer's blur of 0.6 pixels after. One point a pixel shows single texels instead, which jump
// about as the box moves a fraction of a pixel and pull the analysis's features with them.
TEST(SyntheticPlate, TrackCubePlateAveragesTheTextureOverEachPixel) {
    using namespace hostsim::runner;
    const BoxMotion pose = trackCubeMotion(1, 40);
    const auto triple = [](const double* v) {
        return std::to_string(v[0]) + " " + std::to_string(v[1]) + " " + std::to_string(v[2]);
    };
    const auto frame = [&](int width, int height) {
        Session s(ofSize(width, height));
        Node* cam = s.createNode("Camera", {{"focal", std::to_string(TRACK_CUBE_FOCAL_MM)},
                                            {"haperture", std::to_string(TRACK_CUBE_APERTURE_MM)}});
        Node* plate =
            s.createNode("SyntheticPlate", {{"translate", triple(pose.translate)},
                                            {"rotate", triple(pose.rotate)},
                                            {"texture_size", "768"},
                                            {"samples", std::to_string(trackCubePlateSamples(width, height))}});
        s.connect(plate, 0, cam);
        const ImagePlane plane = s.imageAt(plate, 1);
        cv::Mat grey(height, width, CV_32F);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) grey.at<float>(y, x) = 255.f * plane.at(x, y, Chan_Green);
        return grey;
    };
    struct Case {
        int width, height, finer;
    };
    for (const Case c : {Case{64, 48, 8}, Case{160, 120, 4}}) {
        cv::Mat reference;
        cv::resize(frame(c.width * c.finer, c.height * c.finer), reference, cv::Size(c.width, c.height), 0, 0,
                   cv::INTER_AREA);
        cv::GaussianBlur(reference, reference, cv::Size(0, 0), 0.6);
        const double rms = cv::norm(frame(c.width, c.height), reference, cv::NORM_L2) / std::sqrt(c.width * c.height);
        EXPECT_LT(rms, 1.0) << "grey levels at " << c.width << "x" << c.height;
    }
}

}  // namespace
