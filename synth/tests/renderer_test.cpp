#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <gtest/gtest.h>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/vec4.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "synth/box_mesh.h"
#include "synth/camera_path.h"
#include "synth/clip.h"
#include "synth/renderer.h"
#include "synth/texture.h"

namespace {

constexpr int W = 96;
constexpr int H = 64;

// Grey level where nothing is drawn; the texture's values never equal it inside a box in these scenes.
constexpr std::uint8_t BACKGROUND = 0;

synth::RenderSettings sharpSettings() {
    synth::RenderSettings s;
    s.background = BACKGROUND;
    s.blurSigma = 0.0f;
    return s;
}

// A flat card facing the camera at `depth` whose outline covers the view pixels [left, right] x
// [bottom, top]: its size and model matrix. It is thin enough that its sides, seen at a slant, reach
// no further pixel centre.
struct FacingCard {
    glm::vec3 size;
    glm::mat4 model;
};
FacingCard cardOver(const synth::Camera& camera, float depth, float left, float right, float bottom, float top) {
    const glm::mat4 projection = camera.projection();
    const float cx = -projection[2][0], cy = -projection[2][1];
    const float x0 = (left - cx) * depth / camera.focal, x1 = (right - cx) * depth / camera.focal;
    const float y0 = (bottom - cy) * depth / camera.focal, y1 = (top - cy) * depth / camera.focal;
    return {glm::vec3(x1 - x0, y1 - y0, 1e-4f),
            glm::translate(glm::mat4(1.0f), glm::vec3(0.5f * (x0 + x1), 0.5f * (y0 + y1), -depth - 0.5e-4f))};
}

TEST(SynthTexture, IsDeterministicFromItsSeedAndHasContrast) {
    const cv::Mat a = synth::makeTexture(64, 48, 7);
    const cv::Mat b = synth::makeTexture(64, 48, 7);
    const cv::Mat c = synth::makeTexture(64, 48, 8);
    ASSERT_EQ(a.type(), CV_8UC1);
    EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0);
    EXPECT_GT(cv::norm(a, c, cv::NORM_L1), 0.0);
    double lo = 0, hi = 0;
    cv::minMaxLoc(a, &lo, &hi);
    EXPECT_LT(lo, 20.0);   // the dark squares
    EXPECT_GT(hi, 235.0);  // the bright squares
}

TEST(SynthTexture, SamplesBetweenTexelCentresWithUpwardV) {
    cv::Mat t(2, 2, CV_8UC1);
    t.at<std::uint8_t>(0, 0) = 0;    // top left
    t.at<std::uint8_t>(0, 1) = 100;  // top right
    t.at<std::uint8_t>(1, 0) = 200;  // bottom left
    t.at<std::uint8_t>(1, 1) = 40;   // bottom right
    struct Case {
        float u, v, expected;
    };
    const Case cases[] = {
        {0.25f, 0.75f, 0.0f}, {0.75f, 0.75f, 100.0f}, {0.25f, 0.25f, 200.0f},
        {0.5f, 0.75f, 50.0f}, {0.0f, 0.0f, 200.0f},   {0.5f, 0.5f, 85.0f},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(synth::sampleTexture(t, c.u, c.v), c.expected, 1e-4) << c.u << ", " << c.v;
    }
    EXPECT_THROW(synth::sampleTexture(cv::Mat(), 0.5f, 0.5f), std::invalid_argument);
}

TEST(SynthBox, RejectsDegenerateSizesAndHasOwnCornersPerFace) {
    EXPECT_THROW(synth::makeBoxMesh({0.0f, 1.0f, 1.0f}), std::invalid_argument);
    EXPECT_THROW(synth::makeBoxMesh({1.0f, NAN, 1.0f}), std::invalid_argument);
    const rg::Mesh box = synth::makeBoxMesh({2.0f, 1.0f, 0.01f});
    EXPECT_EQ(box.facesCount(), 6u);
    EXPECT_EQ(box.pointsCount(), 24u);
    EXPECT_EQ(box.uvsAttribute(), rg::POINT_BASED);
}

TEST(SynthRenderer, RejectsBadInput) {
    const rg::Geo box = synth::makeBoxGeo({1.0f, 1.0f, 1.0f});
    EXPECT_THROW(synth::Renderer(box, cv::Mat(), W, H), std::invalid_argument);
    EXPECT_THROW(synth::Renderer(box, cv::Mat(4, 4, CV_32F), W, H), std::invalid_argument);
    EXPECT_THROW(synth::Renderer(box, synth::makeTexture(8, 8, 1), 0, H), std::invalid_argument);
    for (const cv::Mat& backdrop : {cv::Mat(H, W + 1, CV_8U), cv::Mat(H, W, CV_32F)}) {
        synth::RenderSettings settings;
        settings.backdrop = backdrop;
        EXPECT_THROW(synth::Renderer(box, synth::makeTexture(8, 8, 1), W, H, settings), std::invalid_argument);
    }
    for (const int k : {0, -1, synth::RenderSettings::MAX_SUPERSAMPLE + 1}) {
        synth::RenderSettings settings;
        settings.supersample = k;
        EXPECT_THROW(synth::Renderer(box, synth::makeTexture(8, 8, 1), W, H, settings), std::invalid_argument) << k;
    }
}

// A backdrop shows wherever no face is seen and the object hides it exactly where it would cover the
// flat background.
TEST(SynthRenderer, BackdropShowsBehindTheObject) {
    const synth::Camera camera = synth::makeCamera(W, H, 60.0f);
    const glm::mat4 model =
        glm::rotate(glm::translate(glm::mat4(1.0f), glm::vec3(0.1f, 0.0f, -4.0f)), 0.3f, glm::vec3(1.0f, 0.0f, 0.0f));
    const cn::scene::Mvp mvp = synth::translatingPath(camera, glm::vec3(0.0f), glm::vec3(0.0f), 1, model).mvp(0);
    const rg::Geo box = synth::makeBoxGeo({0.8f, 0.6f, 0.5f});
    synth::RenderSettings settings = sharpSettings();
    const cv::Mat flat = synth::Renderer(box, synth::makeTexture(90, 60, 3), W, H, settings).render(mvp);
    settings.backdrop = synth::makeTexture(W, H, 9, 0);
    const cv::Mat backed = synth::Renderer(box, synth::makeTexture(90, 60, 3), W, H, settings).render(mvp);
    const cv::Mat covered = flat != BACKGROUND;
    ASSERT_GT(cv::countNonZero(covered), 100);
    ASSERT_GT(cv::countNonZero(~covered), 100);
    EXPECT_EQ(cv::norm(flat, backed, cv::NORM_INF, covered), 0.0);
    EXPECT_EQ(cv::norm(settings.backdrop, backed, cv::NORM_INF, ~covered), 0.0);
}

// A stop asked for at any stage ends the frame with nothing drawn; a renderer stopped once draws the
// next frame in full, the same as one never stopped.
TEST(SynthRenderer, StopsBetweenItsStages) {
    const synth::Camera camera = synth::makeCamera(W, H, 60.0f);
    const glm::mat4 model = glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.0f, -4.0f));
    const cn::scene::Mvp mvp = synth::translatingPath(camera, glm::vec3(0.0f), glm::vec3(0.0f), 1, model).mvp(0);
    const rg::Geo box = synth::makeBoxGeo({0.8f, 0.6f, 0.5f});
    synth::Renderer renderer(box, synth::makeTexture(90, 60, 3), W, H);
    int stages = 0;
    const cv::Mat full = renderer.render(mvp, [&] { return ++stages < 0; });
    ASSERT_EQ(full.size(), cv::Size(W, H));
    ASSERT_GE(stages, 3);
    for (int stopAt = 1; stopAt <= stages; ++stopAt) {
        int asked = 0;
        EXPECT_TRUE(renderer.render(mvp, [&] { return ++asked == stopAt; }).empty()) << stopAt;
        EXPECT_EQ(asked, stopAt) << "nothing is asked once stopped";
    }
    EXPECT_EQ(cv::norm(renderer.render(mvp), full, cv::NORM_INF), 0.0);
}

// Boxes of several shapes placed in the view: the covered pixels sit where the projection puts the box,
// with view pixels counted y up and frame rows counted from the top.
TEST(SynthRenderer, DrawsWhereTheViewProjectsWithRowsFromTheTop) {
    struct Case {
        const char* name;
        glm::vec3 size;
        glm::vec3 centre;  // camera space
    };
    const Case cases[] = {
        {"cube up left", {0.4f, 0.4f, 0.4f}, {-0.5f, 0.3f, -4.0f}},
        {"tiny down right", {0.06f, 0.06f, 0.06f}, {0.6f, -0.4f, -4.0f}},
        {"thin slab", {1.2f, 0.5f, 0.002f}, {0.0f, 0.4f, -4.0f}},
        {"flat plate turned", {1.0f, 0.002f, 1.0f}, {0.0f, -0.5f, -4.0f}},
    };
    const synth::Camera camera = synth::makeCamera(W, H, 60.0f);
    for (const Case& c : cases) {
        const glm::mat4 model =
            glm::rotate(glm::translate(glm::mat4(1.0f), c.centre), 0.3f, glm::vec3(1.0f, 0.0f, 0.0f));
        const synth::CameraPath path = synth::translatingPath(camera, glm::vec3(0.0f), glm::vec3(0.0f), 1, model);
        synth::Renderer renderer(synth::makeBoxGeo(c.size), synth::makeTexture(90, 60, 3), W, H, sharpSettings());
        const cn::scene::Mvp mvp = path.mvp(0);
        const cv::Mat frame = renderer.render(mvp);
        ASSERT_EQ(frame.size(), cv::Size(W, H)) << c.name;

        const glm::vec4 clip = mvp.projection * mvp.view * mvp.model * glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
        const glm::vec2 centre(clip.x / clip.w, clip.y / clip.w);
        const cv::Mat covered = frame != BACKGROUND;
        const cv::Moments moments = cv::moments(covered, true);
        ASSERT_GT(moments.m00, 0.0) << c.name;
        const double column = moments.m10 / moments.m00;
        const double row = moments.m01 / moments.m00;
        // A box's silhouette centroid lies within a pixel or two of its projected centre; the view point
        // (x, y) is column x - 0.5, row H - y - 0.5.
        EXPECT_NEAR(column, centre.x - 0.5, 2.0) << c.name;
        EXPECT_NEAR(row, H - centre.y - 0.5, 2.0) << c.name;
    }
}

// Pixels are sampled at their centres, as the host's camera sees them: a card facing the camera whose
// outline falls between pixel centres covers exactly the pixels whose centres it holds.
TEST(SynthRenderer, CoversThePixelsWhoseCentresTheOutlineHolds) {
    const synth::Camera camera = synth::makeCamera(W, H, 60.0f);
    const float depth = 3.0f;
    struct Case {
        const char* name;
        float left, right, bottom, top;  // the card's outline in view pixels
    };
    const Case cases[] = {
        {"frame-filling", -4.0f, float(W) + 4.0f, -3.0f, float(H) + 3.0f},
        {"small", 10.3f, 50.7f, 8.2f, 40.6f},
        {"thin", 20.45f, 21.55f, 5.1f, 60.9f},
        {"edges just past the centres", 30.51f, 40.49f, 20.51f, 30.49f},
    };
    for (const Case& c : cases) {
        const FacingCard card = cardOver(camera, depth, c.left, c.right, c.bottom, c.top);
        synth::Renderer renderer(synth::makeBoxGeo(card.size), cv::Mat(8, 8, CV_8UC1, cv::Scalar(200)), W, H,
                                 sharpSettings());
        cn::scene::Mvp mvp;
        mvp.model = card.model;
        mvp.projection = camera.projection();
        const cv::Mat frame = renderer.render(mvp);
        for (int row = 0; row < H; ++row) {
            for (int column = 0; column < W; ++column) {
                const float x = float(column) + 0.5f, y = float(H - row) - 0.5f;
                const bool inside = x >= c.left && x <= c.right && y >= c.bottom && y <= c.top;
                ASSERT_EQ(frame.at<std::uint8_t>(row, column) != BACKGROUND, inside)
                    << c.name << " column " << column << " row " << row;
            }
        }
    }
}

// With k x k samples per pixel, a card facing the camera gives each pixel the share of its area that the
// card covers, seen over a backdrop: an outline at a quarter pixel is met exactly by 4 and 8 samples per
// axis, any other within half a sample's spacing. A card thinner than a pixel darkens its column in
// proportion instead of filling it.
TEST(SynthRenderer, AreaSamplingGivesEachPixelItsCoveredShare) {
    const synth::Camera camera = synth::makeCamera(W, H, 60.0f);
    const float depth = 3.0f;
    constexpr float CARD = 200.0f;
    constexpr float BEHIND = 40.0f;
    struct Case {
        const char* name;
        int k;
        float left, right, bottom, top;  // the card's outline in view pixels
        float tolerance;                 // in shares of a pixel's area
    };
    const Case cases[] = {
        {"quarter outline, 4 samples", 4, 10.25f, 50.5f, 8.75f, 40.25f, 0.0f},
        {"quarter outline, 8 samples", 8, 10.25f, 50.5f, 8.75f, 40.25f, 0.0f},
        {"thin quarter card, 4 samples", 4, 20.25f, 20.75f, 5.5f, 60.25f, 0.0f},
        {"any outline, 4 samples", 4, 10.3f, 50.62f, 8.17f, 40.91f, 0.5f / 4.0f},
        {"any outline, 3 samples", 3, 30.41f, 70.08f, 20.93f, 25.3f, 0.5f / 3.0f},
        {"frame-filling, 2 samples", 2, -4.0f, float(W) + 4.0f, -3.0f, float(H) + 3.0f, 0.0f},
    };
    for (const Case& c : cases) {
        const FacingCard card = cardOver(camera, depth, c.left, c.right, c.bottom, c.top);
        synth::RenderSettings settings = sharpSettings();
        settings.backdrop = cv::Mat(H, W, CV_8UC1, cv::Scalar(BEHIND));
        settings.supersample = c.k;
        synth::Renderer renderer(synth::makeBoxGeo(card.size), cv::Mat(8, 8, CV_8UC1, cv::Scalar(CARD)), W, H,
                                 settings);
        cn::scene::Mvp mvp;
        mvp.model = card.model;
        mvp.projection = camera.projection();
        const cv::Mat frame = renderer.render(mvp);
        const auto overlap = [](float lo, float hi, float a, float b) {
            return std::max(0.0f, std::min(hi, b) - std::max(lo, a));
        };
        int straddling = 0;
        for (int row = 0; row < H; ++row) {
            for (int column = 0; column < W; ++column) {
                const float bottom = float(H - row - 1);
                const float wx = overlap(float(column), float(column + 1), c.left, c.right);
                const float wy = overlap(bottom, bottom + 1.0f, c.bottom, c.top);
                const float share = wx * wy;
                straddling += share > 0.0f && share < 1.0f;
                // An outline off the sample grid errs by up to the tolerance along each axis it crosses.
                const float slack = c.tolerance * (float(wx > 0.0f && wx < 1.0f) + float(wy > 0.0f && wy < 1.0f));
                const float expected = BEHIND + (CARD - BEHIND) * share;
                ASSERT_NEAR(frame.at<std::uint8_t>(row, column), expected, (CARD - BEHIND) * slack + 1.0f)
                    << c.name << " column " << column << " row " << row;
            }
        }
        if (c.left > 0.0f) {
            EXPECT_GT(straddling, 10) << c.name;
        }
    }
}

// A camera moved sideways by exactly one pixel's worth in front of a frame-filling slab moves the picture
// by one column, so sub-pixel moves of the camera give sub-pixel moves of the picture; the same holds
// with each pixel averaged over its area.
TEST(SynthRenderer, CameraTranslationMovesThePictureExactly) {
    const synth::Camera camera = synth::makeCamera(W, H, 60.0f);
    const float depth = 2.0f;
    const float pixel = depth / camera.focal;
    const glm::mat4 model = glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.0f, -depth));
    const synth::CameraPath path =
        synth::translatingPath(camera, glm::vec3(0.0f), glm::vec3(pixel, pixel, 0.0f), 2, model);
    for (const int k : {1, 4}) {
        synth::RenderSettings settings;
        settings.blurSigma = 0.6f;
        settings.supersample = k;
        synth::Renderer renderer(synth::makeBoxGeo({6.0f, 6.0f, 0.01f}), synth::makeTexture(256, 256, 5), W, H,
                                 settings);
        const cv::Mat a = renderer.render(path.mvp(0));
        const cv::Mat b = renderer.render(path.mvp(1));
        // The camera moved right and up: the picture moves left and down (down is one row more).
        const cv::Rect inner(4, 4, W - 8, H - 8);
        const cv::Mat moved = b(inner);
        const cv::Mat expected = a(inner + cv::Point(1, -1));
        EXPECT_LE(cv::norm(moved, expected, cv::NORM_INF), 1.0) << k;
        EXPECT_GT(cv::norm(a(inner), b(inner), cv::NORM_INF), 10.0) << k;
    }
}

TEST(SynthClip, IsDeterministicFromItsSettings) {
    synth::ClipSettings settings;
    settings.width = 80;
    settings.height = 60;
    settings.frames = 3;
    settings.textureSize = 128;
    synth::SyntheticClip a(settings);
    synth::SyntheticClip b(settings);
    settings.seed = 2;
    synth::SyntheticClip c(settings);
    EXPECT_EQ(cv::norm(a.frame(2), b.frame(2), cv::NORM_INF), 0.0);
    EXPECT_GT(cv::norm(a.frame(2), c.frame(2), cv::NORM_L1), 0.0);
    EXPECT_GT(cv::norm(a.frame(0), a.frame(2), cv::NORM_L1), 0.0);
    EXPECT_THROW(a.frame(3), std::out_of_range);
}

}  // namespace
