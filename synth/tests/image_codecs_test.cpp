#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "synth/image_codecs.h"
#include "synth/temp_folder.h"
#include "synth/texture.h"

namespace {

// Each of the module's functions is the one of its name: what one writes, encodes or reads, the
// others read back as the same pixels.
TEST(ImageCodecs, LoadFromTheModuleAndReadBackWhatTheyWrite) {
    EXPECT_EQ(synth::codecs::whyUnavailable(), "");
    const cv::Mat image = synth::makeTexture(24, 16, 7);
    ASSERT_EQ(image.type(), CV_8UC1);
    const synth::TempFolder folder;

    const std::string written = folder.file("written.png");
    ASSERT_TRUE(synth::codecs::imwrite(written, image));
    std::vector<unsigned char> png;
    ASSERT_TRUE(synth::codecs::imencode(".png", image, png));
    const std::string encoded = folder.file("encoded.png");
    std::ofstream(encoded, std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));

    for (const std::string& path : {written, encoded}) {
        SCOPED_TRACE(path);
        const cv::Mat back = synth::codecs::imread(path, cv::IMREAD_GRAYSCALE);
        ASSERT_EQ(back.size(), image.size());
        EXPECT_EQ(cv::norm(back, image, cv::NORM_INF), 0.0);
    }
    // The module's own failures stay OpenCV's: a file that is not there reads as an empty image.
    EXPECT_TRUE(synth::codecs::imread(folder.file("missing.png"), cv::IMREAD_GRAYSCALE).empty());
}

}  // namespace
