// The model texture of the head nodes: the PPM reader of the face model's default texture and the
// texture loader of a head probe, with and without an image at its texture input.

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <opencv2/core.hpp>

#include "heads_fixture.h"
#include "plugin/mw/tm/texture_loader.h"
#include "synth/blocking_inputs.h"

namespace {

// Reads the whole file as raw bytes, so header and pixel bytes can be compared with what readPPM
// decodes; the constructor's extra parentheses keep it from being parsed as a function
// declaration.
std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class PpmFile : public ::testing::Test {
protected:
    void SetUp() override {
        // Only the name is made here; the file appears on the first write. The process id in the
        // name keeps test processes that run at the same time from sharing one file.
        path = (std::filesystem::temp_directory_path() / ("ppm_" + std::to_string(getpid()))).string();
    }
    // std::filesystem::remove returns false rather than failing when the file is already gone, as
    // it is after a test that removes the file itself.
    void TearDown() override { std::filesystem::remove(path); }
    // Each write truncates the file, so a later write replaces the earlier bytes instead of
    // appending to them.
    void write(const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

    std::string path;
};

// Byte i is 10 * i + 5 cut to eight bits, so every byte of a short raster differs: byte 0 is 5,
// byte 13 is 135 and byte 23 is 235.
std::string raster(std::size_t bytes) {
    std::string r;
    for (std::size_t i = 0; i < bytes; ++i) r.push_back(static_cast<char>(10 * i + 5));
    return r;
}

TEST_F(PpmFile, FourByTwoIsReadBottomRowFirstInUnitsOf255) {
    write("P6\n4 2\n255\n" + raster(24));
    cv::Mat_<cv::Vec3f> image;
    ASSERT_TRUE(mw::tm::readPPM(path, image));
    ASSERT_EQ(image.size(), cv::Size(4, 2));
    // Row 0 holds the file's last 12 bytes: its bottom row.
    for (int x = 0; x < 4; ++x)
        for (int c = 0; c < 3; ++c) {
            // Row 0 reads file bytes 12 to 23 and row 1 reads bytes 0 to 11; for x = 1 and c = 2,
            // row 0 expects byte 17, which is 175, giving 175 / 255.
            EXPECT_FLOAT_EQ(image(0, x)[c], static_cast<unsigned char>(10 * (12 + 3 * x + c) + 5) / 255.f);
            EXPECT_FLOAT_EQ(image(1, x)[c], static_cast<unsigned char>(10 * (3 * x + c) + 5) / 255.f);
        }
    // Blanks of any kind between the words, and bytes after the raster, change nothing.
    write("P6 \t4\r\n 2  255 " + raster(24) + "tail");
    cv::Mat_<cv::Vec3f> again;
    ASSERT_TRUE(mw::tm::readPPM(path, again));
    // An infinity norm of zero means every sample of the two reads is identical.
    EXPECT_EQ(cv::norm(image, again, cv::NORM_INF), 0.0);
}

TEST_F(PpmFile, AnythingButWholeBinaryEightBitRgbFailsAndLeavesTheImage) {
    struct Case {
        const char* what;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"ascii variant", "P3\n4 2\n255\n" + raster(24)},
        {"grey", "P5\n4 2\n255\n" + raster(8)},
        {"two-byte samples", "P6\n4 2\n65535\n" + raster(48)},
        {"other maximum", "P6\n4 2\n100\n" + raster(24)},
        {"zero width", "P6\n0 2\n255\n"},
        {"negative height", "P6\n4 -2\n255\n" + raster(24)},
        {"huge sizes", "P6\n100000 100000\n255\n" + raster(24)},
        {"more digits than any size", "P6\n4000000000000 2\n255\n" + raster(24)},
        {"comment", "P6\n# made by hand\n4 2\n255\n" + raster(24)},
        {"short raster", "P6\n4 2\n255\n" + raster(23)},
        {"no separator", "P6\n4 2\n255"},
        {"sizes that are no numbers", "P6\nfour two\n255\n" + raster(24)},
        {"empty", ""},
    };
    for (const Case& c : cases) {
        write(c.bytes);
        // Each case starts from a 1 x 1 image of sevens, so any resize or partial write by a
        // failing read shows up.
        cv::Mat_<cv::Vec3f> image(1, 1, cv::Vec3f(7, 7, 7));
        EXPECT_FALSE(mw::tm::readPPM(path, image)) << c.what;
        ASSERT_EQ(image.size(), cv::Size(1, 1)) << c.what;
        EXPECT_EQ(image(0, 0), cv::Vec3f(7, 7, 7)) << c.what;
    }
    cv::Mat_<cv::Vec3f> image;
    EXPECT_FALSE(mw::tm::readPPM(path + "_missing", image));
    // What a read would wait on for ever (a FIFO nobody writes to) fails as a missing file does.
    std::filesystem::remove(path);
    for (const synth::BlockingInput::Kind kind : synth::BlockingInput::kinds()) {
        const synth::BlockingInput input(kind, path);
        EXPECT_FALSE(mw::tm::readPPM(path, image)) << input.name();
        EXPECT_FALSE(input.wasOpened()) << input.name();
    }
}

using ModelTexture = HeadSession;

TEST_F(ModelTexture, DefaultTextureWhileNothingIsConnectedThenTheImageThenGreen) {
    DD::Image::Node* node = s.createNode("HeadBuilderProbe");
    ASSERT_NE(node, nullptr) << s.lastLog('X');
    auto& probe = dynamic_cast<cnprobe::HeadBuilderProbeI&>(*s.op(node));
    const std::string file = folder + "/face_data/" + mw::textureFileName(100);
    // The test needs the fixture's latest model to declare a default texture; without one the
    // probe has nothing to fall back to.
    ASSERT_TRUE(model(latest()).defaultTextureInfo().has_value());

    ASSERT_TRUE(probe.defaultTexture());
    // All ones is the hash the probe reports while it shows the default texture; the image case
    // below must give something else.
    EXPECT_EQ(probe.textureHash(), ~0ull);
    const cv::Mat_<cv::Vec3f> texture = probe.texture();
    const std::string bytes = readBytes(file);
    const std::string header = "P6\n256 256\n255\n";
    // The 15-byte header is checked first so that the pixel offsets used below are exact.
    ASSERT_EQ(bytes.compare(0, header.size(), header), 0);
    ASSERT_EQ(texture.size(), cv::Size(256, 256));
    // The file's first pixel is the top left one; its last the bottom right.
    for (int c = 0; c < 3; ++c) {
        // Matrix row 255 is the file's top row, so the first three raster bytes, at offsets 15 to
        // 17, land in its column 0; the last three bytes land in row 0, column 255.
        EXPECT_FLOAT_EQ(texture(255, 0)[c], static_cast<unsigned char>(bytes[header.size() + c]) / 255.f);
        EXPECT_FLOAT_EQ(texture(0, 255)[c], static_cast<unsigned char>(bytes[bytes.size() - 3 + c]) / 255.f);
    }

    DD::Image::Node* image = s.createNode("Constant", {{"color", "0.25 0.5 2 1"}});
    s.connect(node, 0, image);
    EXPECT_FALSE(probe.defaultTexture());
    const unsigned long long imageHash = probe.textureHash();
    EXPECT_NE(imageHash, ~0ull);
    const cv::Mat_<cv::Vec3f> connected = probe.texture();
    // With an input connected, the texture takes the session's frame size rather than the file's
    // 256 x 256.
    ASSERT_EQ(connected.size(), cv::Size(s.options().width, s.options().height));
    // The blue value of 2 comes through unclamped, and only three channels are kept.
    EXPECT_EQ(connected(7, 9), cv::Vec3f(0.25f, 0.5f, 2.f));
    ASSERT_TRUE(s.setKnob(image, "color.r", 0.75));
    // A knob change upstream must change the hash, so the hash follows the image's contents and
    // not just which node is connected.
    EXPECT_NE(probe.textureHash(), imageHash);

    s.connect(node, 0, nullptr);
    // With no input and the texture file removed, the probe falls back to a single green pixel.
    std::filesystem::remove(file);
    const cv::Mat_<cv::Vec3f> green = probe.texture();
    ASSERT_EQ(green.size(), cv::Size(1, 1));
    EXPECT_EQ(green(0, 0), cv::Vec3f(0, 1, 0));
}

}  // namespace
