#include "edges/edge_keyframe.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>
#include <glm/geometric.hpp>
#include <opencv2/imgproc.hpp>

#include "edges/edge_mesh.h"
#include "math/geometry.h"
#include "rigged_geo/geo.h"
#include "support/edge_frames.h"
#include "support/edge_scenes.h"

namespace edges::detail {
namespace {

KeyFrameData sampleRecord(std::size_t n) {
    KeyFrameData data;
    data.edgeEnergies = {0.25, -1.5, 3.0e-7};
    for (std::size_t i = 0; i < n; ++i) {
        const float f = float(i);
        data.edgePoints.push_back({glm::vec3(f, -f, 0.5f), glm::vec3(0, 0, 1), glm::vec3(1e-3f * f, 2.0f, -f)});
    }
    return data;
}

void expectSame(const KeyFrameData& a, const KeyFrameData& b) {
    EXPECT_EQ(a.edgeEnergies, b.edgeEnergies);
    ASSERT_EQ(a.edgePoints.size(), b.edgePoints.size());
    for (std::size_t i = 0; i < a.edgePoints.size(); ++i) {
        EXPECT_EQ(a.edgePoints[i].position, b.edgePoints[i].position);
        EXPECT_EQ(a.edgePoints[i].normal, b.edgePoints[i].normal);
        EXPECT_EQ(a.edgePoints[i].gradientDirection, b.edgePoints[i].gradientDirection);
    }
}

TEST(EdgeKeyFrameRecord, RoundTripsAndSizesExactly) {
    for (const std::size_t n : {0u, 1u, 7u}) {
        std::vector<char> bytes(1000, 'x');
        KeyFrameData::serialize(sampleRecord(n), bytes);
        ASSERT_EQ(bytes.size(), 48 + 36 * n);
        EXPECT_EQ(std::memcmp(bytes.data(), "STEC\0\0\0\0", 8), 0);
        EXPECT_EQ(bytes[8], 1);
        EXPECT_EQ(static_cast<unsigned char>(bytes[16]), n);
        const auto back = KeyFrameData::deserialize(bytes);
        ASSERT_TRUE(back);
        expectSame(*back, sampleRecord(n));
    }
}

TEST(EdgeKeyFrameRecord, RejectsDamagedBuffers) {
    std::vector<char> good;
    serialize(sampleRecord(2), good);
    const auto poke = [&](std::size_t offset, std::uint64_t value) {
        std::vector<char> b = good;
        for (int i = 0; i < 8; ++i) b[offset + std::size_t(i)] = char((value >> (8 * i)) & 0xFF);
        return b;
    };
    std::vector<char> empty48;
    serialize(sampleRecord(0), empty48);
    struct Case {
        const char* name;
        std::vector<char> bytes;
    };
    std::vector<Case> cases = {
        {"empty", {}},
        {"23 bytes", std::vector<char>(good.begin(), good.begin() + 23)},
        {"47 bytes", std::vector<char>(empty48.begin(), empty48.end() - 1)},
        {"49 bytes",
         [&] {
             auto b = empty48;
             b.push_back(0);
             return b;
         }()},
        {"one point short", std::vector<char>(good.begin(), good.end() - 36)},
        {"magic tail",
         [&] {
             auto b = good;
             b[5] = 1;
             return b;
         }()},
        {"foreign magic",
         [&] {
             auto b = good;
             b[0] = 'X';
             return b;
         }()},
        {"version 2", poke(8, 2)},
        {"version 0", poke(8, 0)},
        {"huge count", poke(16, std::numeric_limits<std::uint64_t>::max())},
        // 2^64 / 36 * 36 + 48 wraps round to a small size when multiplied first.
        {"wrapping count", poke(16, 0x71C71C71C71C71C8ull)},
        {"count one more", poke(16, 3)},
    };
    for (const Case& c : cases) EXPECT_FALSE(deserialize(c.bytes)) << c.name;
    EXPECT_TRUE(deserialize(good));
}

TEST(EdgeKeyFrameRecord, MergesRecordsInOrder) {
    const std::vector<KeyFrameData> records = {sampleRecord(2), sampleRecord(0), sampleRecord(3)};
    const std::vector<EdgePoint> merged = mergeEdgePointLists(records);
    ASSERT_EQ(merged.size(), 5u);
    EXPECT_EQ(merged[1].position, records[0].edgePoints[1].position);
    EXPECT_EQ(merged[4].position, records[2].edgePoints[2].position);
    EXPECT_TRUE(mergeEdgePointLists({}).empty());
}

TEST(EdgeCannyThresholds, FromRankedMagnitudes) {
    std::vector<float> ranked(4000);
    for (std::size_t i = 0; i < ranked.size(); ++i) ranked[i] = 1000.0f - 0.2f * float(i);
    struct Case {
        std::vector<float> values;
        float length;
        int w, h;
        double low, high;
    };
    const std::vector<Case> cases = {
        {{}, 0.0f, 10, 10, 20.0, 40.0},
        // S = 2 x 50 = 100: iHigh 33, iLow 200.
        {ranked, 0.0f, 30, 40, ranked[200], ranked[33]},
        // A long contour: S = 600, iHigh 200, iLow 1200.
        {ranked, 600.0f, 30, 40, ranked[1200], ranked[200]},
        // iLow clamps to the last value.
        {ranked, 3000.0f, 30, 40, ranked[3999], ranked[1000]},
        // Too few values for the contour: quarter and half.
        {std::vector<float>(ranked.begin(), ranked.begin() + 100), 0.0f, 30, 40, ranked[50], ranked[25]},
        // Weak edges: low raised to 20, high to at least 40.
        {{30.0f, 25.0f, 10.0f, 5.0f, 1.0f}, 0.0f, 1, 1, 20.0, 40.0},
    };
    for (const Case& c : cases) {
        const auto [low, high] = calcCannyThresholds(c.values, c.length, c.w, c.h);
        EXPECT_DOUBLE_EQ(low, c.low) << c.values.size() << " " << c.length;
        EXPECT_DOUBLE_EQ(high, c.high) << c.values.size() << " " << c.length;
    }
}

// Accepted pixel centres of a walk over a horizontal chain on row 20 from column 10 to 40.
std::vector<int> walkLine(double spacing, const cv::Mat_<unsigned char>& skip, int rejectColumn = -1) {
    const cv::Rect region(5, 15, 50, 10);
    cv::Mat_<unsigned char> canny = cv::Mat_<unsigned char>::zeros(region.height, region.width);
    for (int x = 10; x <= 40; ++x) canny(20 - region.y, x - region.x) = 255;
    const auto points = walkEdgeChains(canny, region, skip, spacing, [&](const glm::vec2& p) {
        if (int(p.x) == rejectColumn) return std::optional<EdgePoint>();
        EXPECT_FLOAT_EQ(p.y, 20.5f);
        return std::optional<EdgePoint>(EdgePoint{glm::vec3(p, 0.0f), glm::vec3(0.0f), glm::vec3(0.0f)});
    });
    std::vector<int> columns;
    for (const EdgePoint& point : points) columns.push_back(int(point.position.x));
    return columns;
}

TEST(EdgeChainWalk, SpacingAdjacencyAndSkipping) {
    const cv::Mat_<unsigned char> none = cv::Mat_<unsigned char>::zeros(60, 80);
    EXPECT_EQ(walkLine(5.0, none), (std::vector<int>{10, 15, 20, 25, 30, 35, 40}));
    // Spacing 1.5: the pixel after an accepted one qualifies by distance but sits beside it.
    EXPECT_EQ(walkLine(1.5, none), (std::vector<int>{10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30, 32, 34, 36, 38, 40}));
    // Spacing 1: every pixel, neighbours or not.
    EXPECT_EQ(walkLine(1.0, none).size(), 31u);
    // A rejected pixel is walked through; the next one takes its place, and the one after it counts
    // its distance from spacing minus the overshoot.
    EXPECT_EQ(walkLine(5.0, none, 15), (std::vector<int>{10, 16, 22, 27, 32, 37}));
    // Skipped pixels start and continue nothing: the chain splits into two.
    cv::Mat_<unsigned char> band = none.clone();
    for (int x = 18; x <= 27; ++x) band(20, x) = 255;
    EXPECT_EQ(walkLine(5.0, band), (std::vector<int>{10, 15, 28, 33, 38}));
    // Everything skipped: nothing.
    EXPECT_TRUE(walkLine(5.0, cv::Mat_<unsigned char>(60, 80, 255)).empty());
}

struct KeyFrameScene {
    static constexpr int W = 240;
    static constexpr int H = 180;
    cn::scene::Mvp mvp = testing::cubeMvp(W, H, 220.0f, glm::vec3(0.5f, 0.7f, 0.1f), glm::vec3(0.0f, 0.0f, -7.0f));
};

TEST(EdgeKeyFrameBuild, PaintedStrokeGivesPointsOnItsFace) {
    const KeyFrameScene scene;
    const rg::Geo& geo = testing::cubeGeo();
    const Mesh& mesh = testing::cubeEdgeMesh();
    // The stroke across the face nearest the camera, through its projected centre.
    int face = -1;
    glm::vec2 centre;
    float best = 1e9f;
    for (std::size_t f = 0; f < geo.facesCount(); ++f) {
        glm::vec3 c(0.0f);
        for (const auto idx : geo.face(f)) c += geo.point(idx);
        c /= 4.0f;
        const glm::vec3 cam = math::transform(c, scene.mvp.view * scene.mvp.model);
        if (-cam.z < best) {
            best = -cam.z;
            face = int(f);
            centre = glm::vec2(math::transform(cam, scene.mvp.projection));
        }
    }
    testing::FrameStyle style;
    style.oneGrey = true;
    style.strokeFace = face;
    style.from = centre - glm::vec2(15.0f, 6.0f);
    style.to = centre + glm::vec2(15.0f, 6.0f);
    const cv::Mat_<float> image = testing::renderFrame(geo, scene.mvp, KeyFrameScene::W, KeyFrameScene::H, style);

    const KeyFrameData data =
        buildKeyFrameData(image, cv::Mat_<unsigned char>(), mesh, geo, rg::FaceIdSet(), scene.mvp, 0.2);
    ASSERT_GE(data.edgePoints.size(), 6u);
    const glm::vec2 along = glm::normalize(style.to - style.from);
    std::size_t across = 0;
    for (const EdgePoint& p : data.edgePoints) {
        // On the stroke's face (one coordinate at +-1, its normal along it), beside the stroke.
        const glm::vec3 a = glm::abs(p.position);
        EXPECT_NEAR(std::max(a.x, std::max(a.y, a.z)), 1.0f, 1e-3f);
        EXPECT_NEAR(glm::dot(p.normal, p.position), 1.0f, 1e-3f);
        const glm::mat4 pmv = scene.mvp.projection * scene.mvp.view * scene.mvp.model;
        const glm::vec2 q(math::transform(p.position, pmv));
        const glm::vec2 d = q - style.from;
        EXPECT_LT(std::abs(d.x * along.y - d.y * along.x), 4.0f);
        // The recorded gradient runs across the stroke, except at its rounded ends.
        const glm::vec2 g = glm::vec2(math::transform(p.position + p.gradientDirection, pmv)) - q;
        if (std::abs(glm::dot(glm::normalize(g), along)) < 0.3f) ++across;
    }
    EXPECT_GE(across, data.edgePoints.size() * 3 / 4);
    for (const double e : data.edgeEnergies) EXPECT_GT(e, 0.0);

    // A mask over the stroke removes its points; an ignored face gives none either.
    cv::Mat_<unsigned char> mask = cv::Mat_<unsigned char>::zeros(KeyFrameScene::H, KeyFrameScene::W);
    cv::circle(mask, cv::Point(int(centre.x), int(centre.y)), 40, cv::Scalar(255), -1);
    EXPECT_TRUE(unprojectEdges(image, mask, geo, rg::FaceIdSet(), mesh, scene.mvp, 0.2).empty());
    rg::FaceIdSet ignored;
    ignored.add(std::size_t(face));
    EXPECT_TRUE(unprojectEdges(image, cv::Mat_<unsigned char>(), geo, ignored, mesh, scene.mvp, 0.2).empty());
}

// A straight step across the nearest face at a fractional position, its pixels the mean over their
// area: the points lie on the step, not on the centres of the Canny pixels beside it (a pixel centre
// is up to half a pixel off the edge, the same way along a step close to a row or a column).
TEST(EdgeKeyFrameBuild, PointsLieOnTheEdgeToAFractionOfAPixel) {
    constexpr int W = 240;
    constexpr int H = 180;
    const cn::scene::Mvp mvp = testing::cubeMvp(W, H, 220.0f, glm::vec3(0.2f, 0.3f, 0.05f), glm::vec3(0, 0, -4.0f));
    const rg::Geo& geo = testing::cubeGeo();
    const Mesh& mesh = testing::cubeEdgeMesh();
    const glm::vec2 centre(math::transform(glm::vec3(0.0f, 0.0f, 1.0f), mvp.projection * mvp.view * mvp.model));
    for (const float degrees : {1.5f, 33.0f}) {
        // The step's unit normal n; it passes 0.3 px beside the face's centre.
        const float a = glm::radians(degrees);
        const glm::vec2 n(-std::sin(a), std::cos(a));
        const float offset = glm::dot(n, centre) + 0.3f;
        testing::FrameStyle style;
        style.oneGrey = true;
        style.blurSigma = 0.0f;
        cv::Mat_<float> image = testing::renderFrame(geo, mvp, W, H, style);
        for (int r = 0; r < H; ++r) {
            for (int c = 0; c < W; ++c) {
                if (image(r, c) != 0.6f) continue;  // the step is painted on the cube only
                int dark = 0;
                for (int i = 0; i < 8; ++i) {
                    for (int j = 0; j < 8; ++j) {
                        dark += glm::dot(n, glm::vec2(c + (i + 0.5f) / 8.0f, r + (j + 0.5f) / 8.0f)) < offset;
                    }
                }
                image(r, c) -= 0.3f * float(dark) / 64.0f;
            }
        }
        cv::GaussianBlur(image, image, cv::Size(0, 0), 0.8);
        const std::vector<EdgePoint> points = unprojectEdges(image, {}, geo, {}, mesh, mvp, 0.2);
        const glm::mat4 pmv = mvp.projection * mvp.view * mvp.model;
        double sum = 0.0;
        int onStep = 0;
        for (const EdgePoint& p : points) {
            const float distance = glm::dot(n, glm::vec2(math::transform(p.position, pmv))) - offset;
            if (std::abs(distance) > 2.0f) continue;  // not from the step
            sum += std::abs(distance);
            ++onStep;
        }
        ASSERT_GE(onStep, 8) << degrees;
        EXPECT_LT(sum / onStep, 0.08) << degrees;
    }
}

TEST(EdgeKeyFrameBuild, FlatFacesAndEmptyViewsGiveNoPoints) {
    const KeyFrameScene scene;
    const rg::Geo& geo = testing::cubeGeo();
    const Mesh& mesh = testing::cubeEdgeMesh();
    testing::FrameStyle style;
    style.oneGrey = true;
    const cv::Mat_<float> plain = testing::renderFrame(geo, scene.mvp, KeyFrameScene::W, KeyFrameScene::H, style);
    // Only the outline, all inside the band around the drawn contour.
    EXPECT_TRUE(unprojectEdges(plain, {}, geo, {}, mesh, scene.mvp, 0.2).empty());

    // Beside the frame: no points, and a contour without samples has energy 0, not NaN.
    cn::scene::Mvp beside = scene.mvp;
    beside.model[3] = glm::vec4(100.0f, 0.0f, -7.0f, 1.0f);
    const KeyFrameData none = buildKeyFrameData(plain, {}, mesh, geo, {}, beside, 0.2);
    EXPECT_TRUE(none.edgePoints.empty());
    for (const double e : none.edgeEnergies) EXPECT_EQ(e, 0.0);

    EXPECT_THROW(
        buildKeyFrameData(plain, cv::Mat_<unsigned char>(10, 10, (unsigned char)0), mesh, geo, {}, scene.mvp, 0.2),
        KeyFrameException);
    EXPECT_THROW(unprojectEdges(plain, {}, geo, {}, mesh, scene.mvp, 0.0), KeyFrameException);
    EXPECT_TRUE(unprojectEdges(cv::Mat_<float>(), {}, geo, {}, mesh, scene.mvp, 0.2).empty());
}

}  // namespace
}  // namespace edges::detail
