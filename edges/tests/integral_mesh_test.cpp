#include "edges/integral_mesh.h"

#include <cmath>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <glm/gtc/matrix_transform.hpp>

#include "edges/edge_mesh.h"
#include "rigged_geo/geo.h"
#include "support/edge_scenes.h"
#include "synth/simple_meshes.h"
#include "utils/progress.h"

namespace edges::detail {
namespace {

class MeshIntegralTest : public ::testing::Test {
protected:
    // 64 x 64 ramp of slope 1: the gradient is (1, 0) away from the first and last column.
    static Gradient rampGradient(float slope = 1.0f) {
        return Gradient(testing::rampImage(64, 64, slope), false, Gradient::BILINEAR, Gradient::SOBEL);
    }
    const Mesh& cube() const { return testing::cubeEdgeMesh(); }
};

// Camera 11 units in front of the cube's centre: the front face (z = 1) is seen face-on at distance 10,
// so its side projects to focal / 5 pixels around the image centre.
const glm::mat4 FACE_ON = glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.0f, -11.0f));

TEST_F(MeshIntegralTest, SamplesSitAtTheCentresOfEqualPiecesOfEachOutlineEdge) {
    struct Case {
        float sidePixels;
        std::vector<float> fractions;  // of the edge, from its first vertex
    };
    const Case cases[] = {
        {7.4f, {0.5f}},
        {10.0f, {0.25f, 0.75f}},
        {12.4f, {0.25f, 0.75f}},
        {15.0f, {1 / 6.0f, 0.5f, 5 / 6.0f}},
    };
    for (const Case& c : cases) {
        MeshBasedIntegralCalculator integral(cube(), Mask2D(), 0.2);
        integral.setGradient(rampGradient());
        const glm::mat4 projection = testing::pinhole(c.sidePixels * 5.0f, 32.0f, 32.0f);
        const auto responses = integral.calcEdgeResponses(FACE_ON, projection);
        const auto [sum, count] = integral.calcSumAndCount(FACE_ON, projection);
        const std::size_t k = c.fractions.size();
        ASSERT_EQ(count, 4 * k) << c.sidePixels;
        ASSERT_EQ(responses.size(), count);
        // Vertical edges lie across the ramp's gradient and respond 1, horizontal ones 0.
        EXPECT_NEAR(sum, 2.0 * k, 1e-4) << c.sidePixels;
        EXPECT_NEAR(integral(FACE_ON, projection), 0.5, 1e-5);
        // Every sample lies on the front face's border, at one of the expected fractions of its edge.
        std::map<std::pair<int, int>, std::vector<float>> byEdge;
        for (const EdgeResponseAtPoint& r : responses) {
            EXPECT_NEAR(r.point.z, 1.0f, 1e-5f);
            const bool vertical = std::abs(r.direction.y) > 0.5f;
            EXPECT_NEAR(r.response, vertical ? 1.0 : 0.0, 1e-4);
            const float along = vertical ? r.point.y : r.point.x;
            const float across = vertical ? r.point.x : r.point.y;
            const float fraction = (r.direction[vertical ? 1 : 0] > 0 ? along + 1.0f : 1.0f - along) / 2.0f;
            byEdge[{vertical, across > 0}].push_back(fraction);
        }
        ASSERT_EQ(byEdge.size(), 4u);
        for (auto& [edge, fractions] : byEdge) {
            std::sort(fractions.begin(), fractions.end());
            ASSERT_EQ(fractions.size(), k);
            for (std::size_t i = 0; i < k; ++i) EXPECT_NEAR(fractions[i], c.fractions[i], 1e-4f) << c.sidePixels;
        }
    }
}

TEST_F(MeshIntegralTest, OutlinesCountAndOnlySharpCreasesInside) {
    const glm::mat4 projection = testing::pinhole(120.0f, 32.0f, 32.0f);
    {
        // Seen along its diagonal the cube shows three faces: the six hexagon edges count, the three
        // edges between the visible faces (right angles, not sharp) and the hidden ones do not.
        const glm::mat4 view = glm::lookAt(glm::vec3(6.0f), glm::vec3(0.0f), glm::vec3(0, 1, 0));
        MeshBasedIntegralCalculator integral(cube(), Mask2D(), 0.2);
        integral.setGradient(rampGradient());
        std::set<std::vector<int>> edges;
        for (const EdgeResponseAtPoint& r : integral.calcEdgeResponses(view, projection)) {
            std::vector<int> key;
            for (int i = 0; i < 3; ++i)
                key.push_back(std::abs(std::abs(r.point[i]) - 1.0f) < 1e-4f ? (r.point[i] > 0 ? 1 : -1) : 0);
            ASSERT_EQ(std::count(key.begin(), key.end(), 1), 1) << r.point.x << " " << r.point.y << " " << r.point.z;
            ASSERT_EQ(std::count(key.begin(), key.end(), -1), 1) << r.point.x << " " << r.point.y << " " << r.point.z;
            edges.insert(key);
        }
        EXPECT_EQ(edges.size(), 6u);
    }
    {
        // The wedge's apex seen from the front: both faces at the crease face the camera and the
        // crease counts; so does the outline.
        MeshBasedIntegralCalculator integral(testing::wedgeEdgeMesh(), Mask2D(), 0.2);
        integral.setGradient(rampGradient());
        int apex = 0, outline = 0;
        for (const EdgeResponseAtPoint& r : integral.calcEdgeResponses(FACE_ON, projection)) {
            if (std::abs(r.point.x) < 1e-5f && std::abs(r.point.z - 1.0f) < 1e-5f) {
                ++apex;
            } else {
                ++outline;
            }
        }
        EXPECT_GT(apex, 0);
        EXPECT_GT(outline, 0);
    }
}

TEST_F(MeshIntegralTest, NothingSampledGivesZeroNotNaN) {
    const glm::mat4 projection = testing::pinhole(50.0f, 32.0f, 32.0f);
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        glm::mat4 modelView;
        glm::mat4 projection;
        bool withGradient;
    };
    const Case cases[] = {
        {"camera inside the cube", glm::mat4(1.0f), projection, true},  // every face turns its back
        {"outside the image", glm::translate(glm::mat4(1.0f), glm::vec3(40.0f, 0.0f, -11.0f)), projection, true},
        {"no gradient yet", FACE_ON, projection, false},
        // Every vertex projects onto one point: edges without length must not give NaN samples.
        {"collapsing projection", FACE_ON, testing::pinhole(0.0f, 32.0f, 32.0f), true},
        // The front face lies in the camera's plane: its vertices project to infinity or NaN.
        {"front face at the camera", glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.0f, -1.0f)), projection, true},
        {"infinite projection", FACE_ON, testing::pinhole(inf, 32.0f, 32.0f), true},
    };
    for (const Case& c : cases) {
        MeshBasedIntegralCalculator integral(cube(), Mask2D(), 0.2);
        if (c.withGradient) integral.setGradient(rampGradient());
        const auto [sum, count] = integral.calcSumAndCount(c.modelView, c.projection);
        EXPECT_EQ(count, 0u) << c.name;
        EXPECT_EQ(sum, 0.0) << c.name;
        EXPECT_EQ(integral(c.modelView, c.projection), 0.0) << c.name;
        EXPECT_TRUE(integral.calcEdgeResponses(c.modelView, c.projection).empty()) << c.name;
    }
    const auto empty = createEmptyMesh();
    MeshBasedIntegralCalculator integral(*empty, Mask2D(), 0.2);
    integral.setGradient(rampGradient());
    EXPECT_EQ(integral.calcSumAndCount(FACE_ON, projection), std::make_pair(0.0, std::uint64_t(0)));
}

TEST_F(MeshIntegralTest, EdgeThroughTheCameraPlaneOnlyWalksItsVisibleSamples) {
    // A near vertex a hair behind the camera plane projects ~1e20 pixels away: the walk must take only
    // the samples that can lie in the image, and finish.
    const glm::mat4 projection = testing::pinhole(50.0f, 32.0f, 32.0f);
    const glm::mat4 nearPlane = glm::translate(glm::mat4(1.0f), glm::vec3(0.3f, 0.2f, -1.0f - 1e-20f));
    MeshBasedIntegralCalculator integral(cube(), Mask2D(), 0.2);
    integral.setGradient(rampGradient());
    const auto [sum, count] = integral.calcSumAndCount(nearPlane, projection);
    EXPECT_TRUE(std::isfinite(sum));
    EXPECT_LT(count, 1000u);
}

TEST_F(MeshIntegralTest, MaskAndImageBorderRemoveOnlyTheirSamples) {
    const glm::mat4 projection = testing::pinhole(100.0f, 32.0f, 32.0f);  // square from 22 to 42
    MeshBasedIntegralCalculator plain(cube(), Mask2D(), 0.2);
    plain.setGradient(rampGradient());
    const auto [fullSum, fullCount] = plain.calcSumAndCount(FACE_ON, projection);
    ASSERT_EQ(fullCount, 16u);

    Mask2D mask(64, 64, std::uint8_t(0));
    mask.colRange(0, 31).setTo(1);  // the left edge, and the horizontal edges' samples at x = 24.5 and 29.5
    MeshBasedIntegralCalculator masked(cube(), mask, 0.2);
    masked.setGradient(rampGradient());
    const auto [maskedSum, maskedCount] = masked.calcSumAndCount(FACE_ON, projection);
    EXPECT_EQ(maskedCount, 16u - 4u - 2u - 2u);
    EXPECT_NEAR(maskedSum, fullSum - 4.0, 1e-4);

    // The image moved so that the square spans x from -8 to 12: the left edge's samples go, and so do
    // the horizontal edges' samples at x = -5.5 and -0.5; those at 4.5 and 9.5 and the right edge stay.
    const glm::mat4 shiftedImage = testing::pinhole(100.0f, 2.0f, 32.0f);
    const auto [borderSum, borderCount] = plain.calcSumAndCount(FACE_ON, shiftedImage);
    EXPECT_EQ(borderCount, 16u - 4u - 2u - 2u);
    EXPECT_NEAR(borderSum, 4.0, 1e-4);
}

TEST_F(MeshIntegralTest, ResponseIgnoresImagePolarity) {
    const glm::mat4 projection = testing::pinhole(90.0f, 32.0f, 32.0f);
    const glm::mat4 view = glm::lookAt(glm::vec3(4.0f, 3.0f, 7.0f), glm::vec3(0.0f), glm::vec3(0, 1, 0));
    cv::Mat_<float> image(64, 64);
    for (int r = 0; r < 64; ++r) {
        for (int c = 0; c < 64; ++c) image(r, c) = std::sin(0.3f * c) + 0.02f * r * r;
    }
    MeshBasedIntegralCalculator positive(cube(), Mask2D(), 0.2), negative(cube(), Mask2D(), 0.2);
    positive.setGradient(Gradient(image, true, Gradient::BILINEAR, Gradient::SOBEL));
    negative.setGradient(Gradient(-image, true, Gradient::BILINEAR, Gradient::SOBEL));
    const auto [sum, count] = positive.calcSumAndCount(view, projection);
    ASSERT_GT(count, 0u);
    EXPECT_GT(sum, 0.0);
    const auto [negatedSum, negatedCount] = negative.calcSumAndCount(view, projection);
    EXPECT_EQ(negatedCount, count);
    EXPECT_NEAR(negatedSum, sum, 1e-9);
}

TEST_F(MeshIntegralTest, FullPrecalculationGivesTheSameIntegrals) {
    std::vector<rg::Mesh> meshes;
    meshes.push_back(synth::boxMesh(glm::vec3(0.0f), glm::vec3(1.0f)));
    utils::NoProgressCallback progress;
    const auto full = edges::createMesh(synth::geoOf(std::move(meshes)), rg::FaceIdSet(), progress);
    ASSERT_TRUE(full);
    const glm::mat4 projection = testing::pinhole(60.0f, 32.0f, 32.0f);
    MeshBasedIntegralCalculator coarse(cube(), Mask2D(), 0.2), fine(*full, Mask2D(), 0.2);
    coarse.setGradient(rampGradient());
    fine.setGradient(rampGradient());
    for (int i = 0; i < 12; ++i) {
        const float a = 0.5f * i;
        const glm::mat4 view = glm::lookAt(glm::vec3(6.0f * std::sin(a), 3.0f - 0.5f * i, 6.0f * std::cos(a)),
                                           glm::vec3(0.0f), glm::vec3(0, 1, 0));
        EXPECT_EQ(coarse.calcSumAndCount(view, projection), fine.calcSumAndCount(view, projection)) << i;
    }
}

TEST_F(MeshIntegralTest, ConcurrentEvaluationsMatchSequentialOnes) {
    const glm::mat4 projection = testing::pinhole(60.0f, 32.0f, 32.0f);
    cv::Mat_<float> image(64, 64);
    for (int r = 0; r < 64; ++r) {
        for (int c = 0; c < 64; ++c) image(r, c) = std::cos(0.2f * c + 0.1f * r) * 3.0f;
    }
    MeshBasedIntegralCalculator integral(cube(), Mask2D(), 0.2);
    integral.setGradient(Gradient(image, true, Gradient::BILINEAR, Gradient::SOBEL));
    std::vector<glm::mat4> poses;
    for (int i = 0; i < 24; ++i) {
        const float a = 0.26f * i;
        poses.push_back(glm::lookAt(glm::vec3(7.0f * std::sin(a), 2.0f - 0.2f * i, 7.0f * std::cos(a)), glm::vec3(0.0f),
                                    glm::vec3(0, 1, 0)));
    }
    std::vector<std::pair<double, std::uint64_t>> sequential;
    for (const glm::mat4& pose : poses) sequential.push_back(integral.calcSumAndCount(pose, projection));

    std::vector<std::pair<double, std::uint64_t>> concurrent(poses.size());
    const auto run = [&](std::size_t start) {
        for (int repeat = 0; repeat < 3; ++repeat) {
            for (std::size_t i = start; i < poses.size(); i += 2)
                concurrent[i] = integral.calcSumAndCount(poses[i], projection);
        }
    };
    std::thread a(run, 0), b(run, 1);
    a.join();
    b.join();
    EXPECT_EQ(concurrent, sequential);
}

TEST(TranslationLimitSizeTest, TenthOfTheMeanExtent) {
    struct Case {
        std::vector<glm::vec3> vertices;
        double expected;
    };
    std::vector<glm::vec3> cube;
    for (int i = 0; i < 8; ++i) cube.emplace_back(i & 1, (i >> 1) & 1, (i >> 2) & 1);
    const Case cases[] = {
        {cube, 0.1},
        {{glm::vec3(3.0f, -2.0f, 7.0f)}, 0.0},
        {{}, 0.0},
        {{glm::vec3(0.0f), glm::vec3(3.0f, 0.0f, 0.0f)}, 0.1},  // a flat, thin object
    };
    for (const Case& c : cases) EXPECT_NEAR(calcTranslationLimitSize(c.vertices), c.expected, 1e-7);
}

TEST(SampleIndexRangeTest, CoversEverySampleInTheImageWithLittleSlack) {
    struct Case {
        glm::vec2 a, d;
        double pieces;
    };
    const Case cases[] = {
        {{10, 10}, {20, 0}, 4}, {{-90, 10}, {200, 0}, 40},  {{10, 100}, {20, 0}, 4},   {{70, 70}, {-80, -75}, 31},
        {{10, 10}, {0, 0}, 1},  {{32, -5}, {0.2f, 90}, 18}, {{63.4f, 5}, {0, 50}, 10},
    };
    for (const Case& c : cases) {
        const auto [first, last] = sampleIndexRange(c.a, c.d, c.pieces, 64, 64);
        int inFirst = -1, inLast = -2;
        for (int i = 0; i < static_cast<int>(c.pieces); ++i) {
            const glm::vec2 p = c.a + c.d * static_cast<float>((i + 0.5) / c.pieces);
            if (p.x >= 0.5f && p.x < 63.5f && p.y >= 0.5f && p.y < 63.5f) {
                if (inFirst < 0) inFirst = i;
                inLast = i;
            }
        }
        if (inFirst < 0) {
            EXPECT_TRUE(first > last || last - first <= 2.0) << c.a.x << ", " << c.a.y;
            continue;
        }
        EXPECT_LE(first, inFirst) << c.a.x << ", " << c.a.y;
        EXPECT_GE(last, inLast) << c.a.x << ", " << c.a.y;
        EXPECT_GE(first, inFirst - 2.0) << c.a.x << ", " << c.a.y;
        EXPECT_LE(last, inLast + 2.0) << c.a.x << ", " << c.a.y;
    }
}

}  // namespace
}  // namespace edges::detail
