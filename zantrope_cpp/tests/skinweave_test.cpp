/*
 * Tests the Skinweave texture baker: its default settings, the settings text, setters that reject
 * bad values, and a bake from two synthetic frames of a flat square. The text form is a leading 0,
 * the output width and height, face-angle affection, UV expand percent, then back-face culling,
 * brightness and colour flags as 0 or 1.
 */
#include "zantrope_cpp/skinweave.h"

#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>

#include "support/api_scene.h"
#include "support/synthetic_frames.h"
#include "zantrope_cpp/detail/geo_impl.h"
#include "zantrope_cpp/exceptions.h"

namespace zp {
namespace {

using Size = std::pair<std::size_t, std::size_t>;

const std::string DEFAULT_TEXT = "0 1920 1080 10 0 1 0 0";

TEST(Skinweave, DefaultsAndTheirText) {
    Skinweave skinweave;
    EXPECT_EQ(Skinweave::defaultOutputTextureSize(), Size(1920, 1080));
    EXPECT_EQ(Skinweave::defaultFaceAnglesAffection(), 10.0f);
    EXPECT_EQ(Skinweave::defaultUvExpandPercents(), 0.0f);
    EXPECT_TRUE(Skinweave::defaultBackFaceCulling());
    EXPECT_FALSE(Skinweave::defaultEqualizeBrightness());
    EXPECT_FALSE(Skinweave::defaultEqualizeColour());
    EXPECT_EQ(skinweave.serialize(), DEFAULT_TEXT);
}

TEST(Skinweave, SettingsTexts) {
    const std::string custom = "0 2048 2048 5 2.5 0 1 1";
    Skinweave skinweave;
    ASSERT_TRUE(skinweave.deserialize(custom));
    EXPECT_EQ(skinweave.serialize(), custom);
    EXPECT_EQ(skinweave.uvExpandPercents(), 2.5f);
    EXPECT_TRUE(skinweave.equalizeColour());

    struct Case {
        std::string text;
        std::string after;
    };
    // A leading 1 or an unreadable first field refuses the text with nothing changed. Otherwise,
    // reading stops at the first bad field and keeps the fields before it: "0 2048" sets the width
    // only, a NaN affection keeps 64 by 64, and a flag of 2 keeps the fields before it. A negative
    // width keeps nothing.
    const Case refused[] = {{"1 2048 2048 5 2.5 0 1 1", DEFAULT_TEXT},
                            {"", DEFAULT_TEXT},
                            {"x 1 2", DEFAULT_TEXT},
                            {"0 2048", "0 2048 1080 10 0 1 0 0"},
                            {"0 -5 100 1 1 1 1 1", DEFAULT_TEXT},
                            {"0 64 64 nan 0 1 0 0", "0 64 64 10 0 1 0 0"},
                            {"0 64 64 3 1 2 0 0", "0 64 64 3 1 1 0 0"}};
    for (const Case& c : refused) {
        Skinweave target;
        EXPECT_FALSE(target.deserialize(c.text)) << c.text;
        EXPECT_EQ(target.serialize(), c.after) << c.text;
    }
}

TEST(Skinweave, SettersStoreTheirValues) {
    Skinweave skinweave;
    skinweave.setOutputTextureSize({640, 320});
    skinweave.setFaceAnglesAffection(2.0f);
    skinweave.setUvExpandPercents(1.5f);
    skinweave.setBackFaceCulling(false);
    skinweave.setEqualizeBrightness(true);
    skinweave.setEqualizeColour(true);
    EXPECT_EQ(skinweave.outputTextureSize(), Size(640, 320));
    EXPECT_EQ(skinweave.serialize(), "0 640 320 2 1.5 0 1 1");

    // Each refused value throws, and the next check shows the settings are unchanged. Two to the
    // 40th is refused as a width.
    EXPECT_THROW(skinweave.setFaceAnglesAffection(-1.0f), InvalidArgumentException);
    EXPECT_THROW(skinweave.setUvExpandPercents(std::nanf("")), InvalidArgumentException);
    EXPECT_THROW(skinweave.setOutputTextureSize({std::size_t(1) << 40, 10}), InvalidArgumentException);
    EXPECT_EQ(skinweave.serialize(), "0 640 320 2 1.5 0 1 1");
}

TEST(Skinweave, BakesTheKnownTextureFromTwoFrames) {
    const int rows = 72, cols = 96;
    // Focal length 110 with the optical centre in the middle of a 96 by 72 frame.
    const glm::mat4 projection = cn::scene::pixelProjection(110.0f, cols / 2.0f, rows / 2.0f, 0.1f, 100.0f);
    const Geo quad = testing::quadGeo(1.0f);
    const rg::Geo inner = detail::convert(quad);
    // Two views from either side of the flat square, each seeing it at a slant.
    const glm::mat4 views[] = {
        glm::rotate(glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.0f, -3.0f)), 0.5f, glm::vec3(0, 1, 0)),
        glm::rotate(glm::translate(glm::mat4(1.0f), glm::vec3(0.1f, 0.0f, -3.5f)), -0.4f, glm::vec3(1, 0, 0))};
    std::vector<Geo> geos;
    std::vector<cv::Mat_<cv::Vec4f>> frames;
    std::vector<glm::mat4> viewMats, projectionMats;
    for (const glm::mat4& view : views) {
        cn::scene::Mvp mvp;
        mvp.view = view;
        mvp.viewInverse = glm::inverse(view);
        mvp.projection = projection;
        frames.push_back(testing::renderKnownTexture(inner, mvp, rows, cols));
        geos.push_back(quad);
        viewMats.push_back(view);
        projectionMats.push_back(projection);
    }
    Skinweave skinweave;
    skinweave.setOutputTextureSize({64, 48});
    const cv::Mat_<cv::Vec4f> texture = skinweave.buildTexture(geos, frames, viewMats, projectionMats);
    ASSERT_EQ(texture.rows, 48);
    ASSERT_EQ(texture.cols, 64);
    const testing::TextureMatch match = testing::matchKnownTexture(texture);
    // 46 × 62 = 2852, so more than 2566 texels must be seen. The worst texel error must stay below
    // 0.04.
    EXPECT_GT(match.seen, 46 * 62 * 9 / 10);
    EXPECT_LT(match.maxError, 0.04f);

    geos.pop_back();
    // One geo fewer than frames makes the lists mismatched, and the bake throws.
    EXPECT_THROW(skinweave.buildTexture(geos, frames, viewMats, projectionMats), InvalidArgumentException);
}

}  // namespace
}  // namespace zp
