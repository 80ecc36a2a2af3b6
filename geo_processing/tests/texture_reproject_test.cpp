#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <boost/function.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "geo_processing/texture_reproject.h"
#include "rigged_geo/geo.h"
#include "support/camera.h"
#include "support/textured_plane.h"

namespace {

using texture_reproject::Texture;
using texture_reproject::detail::ProjectedCorner;

constexpr int FRAME_WIDTH = 160;
constexpr int FRAME_HEIGHT = 120;
constexpr int TEXTURE_SIZE = 48;

class RecordingProgress : public utils::ProgressCallback {
public:
    explicit RecordingProgress(int abortAtCall = -1) : m_abortAtCall(abortAtCall) {}
    bool setProgressAndCheckAbort(double progress) override {
        values.push_back(progress);
        return static_cast<int>(values.size()) == m_abortAtCall;
    }
    std::vector<double> values;

private:
    int m_abortAtCall;
};

// Largest colour difference to the reference texture over texels whose alpha is at least minAlpha
// and that lie at least `border` texels inside the UV square, and how many such texels there are.
// Near the border the frames mix the plane with the background.
std::pair<float, int> compareWithReference(const Texture& texture, float minAlpha, int border = 0) {
    float worst = 0.0f;
    int seen = 0;
    for (int r = border; r < texture.rows - border; ++r) {
        for (int c = border; c < texture.cols - border; ++c) {
            const cv::Vec4f& t = texture(r, c);
            if (!(t[3] >= minAlpha)) continue;
            ++seen;
            // A texel stands for the UV of its centre.
            const glm::vec3 expected = test_support::referenceColour(glm::vec2(
                (static_cast<float>(c) + 0.5f) / texture.cols, (static_cast<float>(r) + 0.5f) / texture.rows));
            for (int j = 0; j < 3; ++j) {
                worst = std::max(worst, std::abs(t[j] - expected[j]));
            }
        }
    }
    return {worst, seen};
}

const glm::vec3 EYES[] = {{0.3f, -0.4f, 3.0f}, {2.0f, 0.5f, 2.5f}, {-1.5f, -1.5f, 2.2f}};

TEST(ReprojectTexture, RebuildsKnownTextureWhereSeen) {
    const rg::Geo plane = test_support::texturedPlane(6);
    // The last camera stands above the plane, which reaches behind it: faces crossing the near
    // plane are cut there, with their texel positions interpolated at the cut.
    for (const glm::vec3& eye : {EYES[0], EYES[1], EYES[2], glm::vec3(0.1f, -0.6f, 0.25f)}) {
        const cn::scene::Mvp view = test_support::lookAtOrigin(eye, FRAME_WIDTH, FRAME_HEIGHT, 90.0f);
        const Texture frame = test_support::renderPlane(view, FRAME_WIDTH, FRAME_HEIGHT);
        utils::NoProgressCallback progress;
        const Texture tex =
            texture_reproject::reprojectTexture(frame, view, plane, TEXTURE_SIZE, TEXTURE_SIZE, 0.0f, false, progress);
        ASSERT_EQ(tex.rows, TEXTURE_SIZE);
        ASSERT_EQ(tex.cols, TEXTURE_SIZE);
        const auto [worst, seen] = compareWithReference(tex, 0.999f);
        EXPECT_GT(seen, TEXTURE_SIZE * TEXTURE_SIZE / 4) << eye.x;
        // What is left is the bilinear sampling of a smooth colour; half a pixel or texel off would
        // cost about ten times this.
        EXPECT_LT(worst, 0.002f) << eye.x;
    }
}

TEST(ReprojectTexture, ConfidenceFollowsViewingAngle) {
    const rg::Geo plane = test_support::texturedPlane(2);
    // Square-on, the plane's confidence is about 1 whatever the exponent; at a slant it falls with
    // the exponent.
    const cn::scene::Mvp front = test_support::lookAtOrigin({0, 0, 3}, FRAME_WIDTH, FRAME_HEIGHT, 60.0f);
    const cn::scene::Mvp slant = test_support::lookAtOrigin({2.6f, 0, 1.5f}, FRAME_WIDTH, FRAME_HEIGHT, 60.0f);
    utils::NoProgressCallback progress;
    auto meanAlpha = [&](const cn::scene::Mvp& view, float exponent) {
        const Texture frame = test_support::renderPlane(view, FRAME_WIDTH, FRAME_HEIGHT);
        const Texture tex = texture_reproject::reprojectTexture(frame, view, plane, TEXTURE_SIZE, TEXTURE_SIZE,
                                                                exponent, false, progress);
        double sum = 0.0;
        int n = 0;
        for (const auto& t : tex) {
            if (t[3] > 0.0f) {
                sum += t[3];
                ++n;
            }
        }
        return n ? sum / n : 0.0;
    };
    EXPECT_NEAR(meanAlpha(front, 0.0f), 1.0, 0.02);
    EXPECT_GT(meanAlpha(front, 4.0f), 0.85);
    const double slant1 = meanAlpha(slant, 1.0f);
    const double slant3 = meanAlpha(slant, 3.0f);
    EXPECT_LT(slant1, 0.8);
    EXPECT_NEAR(slant3, std::pow(slant1, 3.0), 0.1);
}

TEST(ReprojectTexture, PieceConfidence) {
    const glm::mat4 projection = test_support::pixelProjection(100.0f, 50.0f, 50.0f);
    // A face facing the camera straight on, through the principal point.
    const std::vector<glm::vec3> facing = {{-1, -1, -5}, {1, -1, -5}, {1, 1, -5}};
    // Tilted by 60 degrees about y: |cos| = 0.5.
    const float c60 = 0.5f, s60 = std::sqrt(3.0f) / 2.0f;
    const std::vector<glm::vec3> tilted = {{-c60, -1, -5 - s60}, {c60, -1, -5 + s60}, {c60, 1, -5 + s60}};
    const std::vector<glm::vec3> edgeOn = {{0, -1, -4}, {0, -1, -6}, {0, 1, -6}};
    const std::vector<glm::vec3> degenerate = {{0, 0, -5}, {0, 0, -5}, {0, 0, -5}};
    auto corners = [&](const std::vector<glm::vec3>& camera) {
        std::vector<ProjectedCorner> out;
        for (const glm::vec3& p : camera) {
            const glm::vec4 h = projection * glm::vec4(p, 1.0f);
            out.push_back({glm::vec2(0.0f), glm::vec2(h) / h.w, h.w});
        }
        return out;
    };
    // Independent form: the normal from two edges, the view ray through the mean frame position
    // inverted from pixel = f * (X, Y) / -Z + (cx, cy).
    auto expected = [&](const std::vector<glm::vec3>& camera, float exponent) {
        glm::vec2 mean(0.0f);
        for (const auto& c : corners(camera)) mean += c.frame / 3.0f;
        const glm::vec3 ray = glm::normalize(glm::vec3((mean.x - 50.0f) / 100.0f, (mean.y - 50.0f) / 100.0f, -1.0f));
        const glm::vec3 normal = glm::normalize(glm::cross(camera[1] - camera[0], camera[2] - camera[0]));
        return std::pow(std::abs(glm::dot(normal, ray)), exponent);
    };
    struct Case {
        const char* name;
        std::vector<glm::vec3> camera;
        float exponent;
        float expected;
    };
    const Case cases[] = {
        {"facing, exponent 1", facing, 1.0f, expected(facing, 1.0f)},
        {"tilted, exponent 1", tilted, 1.0f, expected(tilted, 1.0f)},
        {"tilted, exponent 2.5", tilted, 2.5f, expected(tilted, 2.5f)},
        {"edge-on", edgeOn, 1.0f, expected(edgeOn, 1.0f)},
        {"degenerate", degenerate, 1.0f, 0.0f},
        {"degenerate, exponent 0", degenerate, 0.0f, 1.0f},
    };
    EXPECT_GT(cases[0].expected, 0.99f);
    EXPECT_NEAR(cases[1].expected, 0.5f, 0.06f);
    EXPECT_LT(cases[3].expected, 0.02f);
    for (const Case& c : cases) {
        const float confidence =
            texture_reproject::detail::getPixelConfidence(c.camera, corners(c.camera), projection, c.exponent);
        EXPECT_NEAR(confidence, c.expected, 1e-5f) << c.name;
    }
}

// A frame whose colour is an affine function of the position, so bilinear samples are exact: the pixel
// whose centre is (x + 0.5, y + 0.5) holds (0.01 x, 0.01 y), so the position (px, py) reads
// (0.01 (px - 0.5), 0.01 (py - 0.5)).
Texture rampFrame(int width, int height) {
    Texture frame(height, width);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            frame(y, x) = cv::Vec4f(x * 0.01f, y * 0.01f, 0.5f, 0.8f);
        }
    }
    return frame;
}

TEST(ReprojectTexture, ScanConversionCopiesThroughPerspectiveMix) {
    const Texture frame = rampFrame(40, 30);
    Texture texture(20, 20, cv::Vec4f(0, 0, 0, 0));
    // Texel positions map to frame positions by frame = texel + (5, 3); with equal weights the
    // perspective mix is the affine one. Texel (c, r) is sampled at its centre (c + 0.5, r + 0.5), which
    // lands on the centre of frame pixel (c + 5, r + 3).
    const std::vector<ProjectedCorner> corners = {
        {{2.0f, 2.0f}, {7.0f, 5.0f}, 1.0f}, {{16.0f, 2.0f}, {21.0f, 5.0f}, 1.0f}, {{2.0f, 16.0f}, {7.0f, 19.0f}, 1.0f}};
    texture_reproject::detail::useBresenhamForFace(corners, 0.5f, frame, texture);
    int written = 0;
    for (int r = 0; r < 20; ++r) {
        for (int c = 0; c < 20; ++c) {
            const cv::Vec4f& t = texture(r, c);
            if (t[3] == 0.0f) continue;
            ++written;
            EXPECT_NEAR(t[0], (c + 5) * 0.01f, 1e-5f);
            EXPECT_NEAR(t[1], (r + 3) * 0.01f, 1e-5f);
            EXPECT_NEAR(t[3], 0.4f, 1e-6f);  // confidence times frame alpha
            EXPECT_GE(r, 2);
            EXPECT_GE(c, 2);
            EXPECT_LE(c + r, 17);  // the centre (c + 0.5, r + 0.5) on or below the edge x + y = 18
        }
    }
    // Rows 2 .. 15, row r spanning columns 2 .. 17 - r.
    EXPECT_EQ(written, 14 * 15 / 2);
}

TEST(ReprojectTexture, ScanConversionIsPerspectiveCorrect) {
    // A triangle receding from the camera: its corners' weights differ, and every texel must take the
    // frame colour where the surface point of that texel projects, not an affine mix of the corners.
    const glm::mat4 projection = test_support::pixelProjection(30.0f, 20.0f, 15.0f);
    const glm::vec3 camera[3] = {{-0.5f, -0.4f, -1.0f}, {0.6f, -0.4f, -3.0f}, {-0.5f, 0.5f, -1.5f}};
    const glm::vec2 texels[3] = {{2.0f, 2.0f}, {16.0f, 2.0f}, {2.0f, 16.0f}};
    std::vector<ProjectedCorner> corners;
    for (int i = 0; i < 3; ++i) {
        const glm::vec4 h = projection * glm::vec4(camera[i], 1.0f);
        corners.push_back({texels[i], glm::vec2(h) / h.w, h.w});
    }
    ASSERT_GT(corners[1].weight, 2.0f * corners[0].weight);
    const Texture frame = rampFrame(40, 30);
    Texture texture(20, 20, cv::Vec4f(0, 0, 0, 0));
    texture_reproject::detail::useBresenhamForFace(corners, 1.0f, frame, texture);
    int written = 0;
    for (int r = 0; r < 20; ++r) {
        for (int c = 0; c < 20; ++c) {
            if (texture(r, c)[3] == 0.0f) continue;
            ++written;
            // The centre of texel (c, r) = t0 + u (t1 - t0) + v (t2 - t0) on this right triangle with legs
            // 14.
            const float u = (c + 0.5f - 2.0f) / 14.0f, v = (r + 0.5f - 2.0f) / 14.0f;
            const glm::vec3 surface = camera[0] + u * (camera[1] - camera[0]) + v * (camera[2] - camera[0]);
            const glm::vec2 expected = test_support::toPixel(projection, surface) - glm::vec2(0.5f);
            EXPECT_NEAR(texture(r, c)[0], expected.x * 0.01f, 1e-5f) << r << "," << c;
            EXPECT_NEAR(texture(r, c)[1], expected.y * 0.01f, 1e-5f) << r << "," << c;
        }
    }
    EXPECT_EQ(written, 14 * 15 / 2);
}

TEST(ReprojectTexture, ScanConversionSkipsFramePositionsWithoutFullNeighbourhood) {
    const Texture frame = rampFrame(10, 10);
    struct Case {
        const char* name;
        glm::vec2 frameOffset;  // frame position = texel position + offset
        int expectedWritten;
    };
    // Texels (c, r) with c + r <= 3 (a right triangle with legs 4); the centre of texel (c, r) lands on
    // (c, r) + offset + 0.5, which needs the pixel centres around it: from 0.5 to 9.5 on both axes.
    const Case cases[] = {
        {"inside", {2.0f, 2.0f}, 10},
        {"left of 0", {-2.0f, 2.0f}, 3},           // columns 2 and 3, landing on 0.5 and beyond
        {"at the right border", {6.0f, 2.0f}, 9},  // x at 8.5 is written, at 9.5 not
        {"at the top border", {2.0f, 6.0f}, 9},
    };
    for (const Case& c : cases) {
        Texture texture(8, 8, cv::Vec4f(0, 0, 0, 0));
        std::vector<ProjectedCorner> corners;
        for (const glm::vec2& t : {glm::vec2(0, 0), glm::vec2(4, 0), glm::vec2(0, 4)}) {
            corners.push_back({t, t + c.frameOffset, 2.0f});
        }
        texture_reproject::detail::useBresenhamForFace(corners, 1.0f, frame, texture);
        int written = 0;
        for (const auto& t : texture) written += t[3] > 0.0f;
        EXPECT_EQ(written, c.expectedWritten) << c.name;
    }
}

TEST(ReprojectTexture, ScanConversionOfExtremeOrBrokenCornersStaysInTexture) {
    const Texture frame = rampFrame(40, 30);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<ProjectedCorner> corners;
        bool writes;
    };
    const Case cases[] = {
        {"huge texel positions",
         {{{-1e8f, -3e8f}, {10, 10}, 1}, {{1e8f, 5.0f}, {11, 10}, 1}, {{0.0f, 1e8f}, {10, 11}, 1}},
         true},
        {"far below the texture",
         {{{0, -5e8f}, {10, 10}, 1}, {{50, -5e8f}, {11, 10}, 1}, {{0, -4e8f}, {10, 11}, 1}},
         false},
        {"NaN texel position", {{{nan, 0}, {10, 10}, 1}, {{8, 0}, {11, 10}, 1}, {{0, 8}, {10, 11}, 1}}, false},
        {"NaN weight", {{{0, 0}, {10, 10}, nan}, {{8, 0}, {11, 10}, 1}, {{0, 8}, {10, 11}, 1}}, false},
        {"two corners", {{{0, 0}, {10, 10}, 1}, {{8, 0}, {11, 10}, 1}}, false},
    };
    for (const Case& c : cases) {
        Texture texture(12, 12, cv::Vec4f(0, 0, 0, 0));
        texture_reproject::detail::useBresenhamForFace(c.corners, 1.0f, frame, texture);
        int written = 0;
        for (const auto& t : texture) written += t[3] > 0.0f;
        EXPECT_EQ(written > 0, c.writes) << c.name;
    }
}

TEST(ReprojectTexture, FacesWithoutUvsOrCornersAndEmptyInputsGiveNothing) {
    const cn::scene::Mvp view = test_support::lookAtOrigin({0, 0, 3}, FRAME_WIDTH, FRAME_HEIGHT, 90.0f);
    const Texture frame = test_support::renderPlane(view, FRAME_WIDTH, FRAME_HEIGHT);
    utils::NoProgressCallback progress;

    rg::Geo noUvs;
    rg::MeshBuilder builder(test_support::texturedPlane(2).mesh(0), rg::MeshBuilder::COPY_GEOMETRY);
    noUvs.addMesh(builder.mesh());
    rg::Geo line;
    rg::MeshBuilder lineBuilder;
    lineBuilder.addPoint({-1, -1, 0}).addPoint({1, 1, 0}).addFace(std::vector<unsigned>{0, 1});
    lineBuilder.setUvsAttribute(rg::POINT_BASED, {{0, 0}, {1, 1}});
    line.addMesh(lineBuilder.mesh());

    for (const rg::Geo* geo : {&noUvs, &line}) {
        const Texture tex = texture_reproject::reprojectTexture(frame, view, *geo, 16, 16, 0.0f, false, progress);
        EXPECT_EQ(cv::countNonZero(tex.reshape(1)), 0);
    }
    const Texture fromEmptyFrame = texture_reproject::reprojectTexture(Texture(), view, test_support::texturedPlane(2),
                                                                       16, 8, 0.0f, false, progress);
    EXPECT_EQ(fromEmptyFrame.size(), cv::Size(8, 16));
    EXPECT_EQ(cv::countNonZero(fromEmptyFrame.reshape(1)), 0);
    EXPECT_THROW(texture_reproject::reprojectTexture(frame, view, noUvs, 16, 16, -1.0f, false, progress),
                 utils::BaseException);
    EXPECT_THROW(texture_reproject::reprojectTexture(frame, view, noUvs, -1, 16, 0.0f, false, progress),
                 utils::BaseException);
}

TEST(ReprojectTexture, BackFaceFlagDropsFacesSeenFromBehind) {
    const rg::Geo plane = test_support::texturedPlane(2);
    const cn::scene::Mvp behind = test_support::lookAtOrigin({0.2f, 0.1f, -3.0f}, FRAME_WIDTH, FRAME_HEIGHT, 90.0f);
    const Texture frame = test_support::renderPlane(behind, FRAME_WIDTH, FRAME_HEIGHT);
    utils::NoProgressCallback progress;
    const Texture culled = texture_reproject::reprojectTexture(frame, behind, plane, 16, 16, 0.0f, true, progress);
    const Texture both = texture_reproject::reprojectTexture(frame, behind, plane, 16, 16, 0.0f, false, progress);
    EXPECT_EQ(cv::countNonZero(culled.reshape(1)), 0);
    EXPECT_GT(cv::countNonZero(both.reshape(1)), 0);
}

TEST(ReprojectTexture, LaterFaceWinsWhereUvsOverlap) {
    // Two quads side by side, both mapped onto the whole texture; the frame is red left of the seam
    // and green right of it. Face 1 (right) comes later and must own every texel both write.
    rg::MeshBuilder builder;
    for (const float x : {-1.0f, 0.0f, 1.0f}) {
        builder.addPoint({x, -1.0f, 0.0f}).addPoint({x, 1.0f, 0.0f});
    }
    builder.addFace(std::vector<unsigned>{0, 2, 3, 1}).addFace(std::vector<unsigned>{2, 4, 5, 3});
    const std::vector<glm::vec2> quadUvs = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    std::vector<glm::vec2> uvs = quadUvs;
    uvs.insert(uvs.end(), quadUvs.begin(), quadUvs.end());
    builder.setUvsAttribute(rg::VERTEX_BASED, uvs);
    rg::Geo geo;
    geo.addMesh(builder.mesh());

    const cn::scene::Mvp view = test_support::lookAtOrigin({0, 0, 3}, FRAME_WIDTH, FRAME_HEIGHT, 90.0f);
    Texture frame(FRAME_HEIGHT, FRAME_WIDTH);
    for (int y = 0; y < FRAME_HEIGHT; ++y) {
        for (int x = 0; x < FRAME_WIDTH; ++x) {
            frame(y, x) = x < FRAME_WIDTH / 2 ? cv::Vec4f(1, 0, 0, 1) : cv::Vec4f(0, 1, 0, 1);
        }
    }
    utils::NoProgressCallback progress;
    const Texture tex = texture_reproject::reprojectTexture(frame, view, geo, 64, 64, 0.0f, false, progress);
    int written = 0;
    for (const auto& t : tex) {
        if (t[3] == 0.0f) continue;
        ++written;
        EXPECT_GT(t[1], t[0]);
    }
    EXPECT_GT(written, 60 * 60);
}

TEST(ReprojectTexture, PartlyHiddenFaceIsCopiedWhole) {
    // One face seen from the front, its middle hidden behind a quad without UVs: the face still owns
    // raster cells, so every texel it maps is copied, hidden ones included, exactly as without the
    // occluder.
    const rg::Geo plane = test_support::texturedPlane(1);
    rg::Geo occluded = plane;
    rg::MeshBuilder occluder;
    occluder.addPoint({-0.4f, -0.4f, 0.5f}).addPoint({0.4f, -0.4f, 0.5f});
    occluder.addPoint({0.4f, 0.4f, 0.5f}).addPoint({-0.4f, 0.4f, 0.5f});
    occluder.addFace(std::vector<unsigned>{0, 1, 2, 3});
    occluded.addMesh(occluder.mesh());

    const cn::scene::Mvp view = test_support::lookAtOrigin({0.1f, 0.2f, 3.0f}, FRAME_WIDTH, FRAME_HEIGHT, 90.0f);
    const Texture frame = test_support::renderPlane(view, FRAME_WIDTH, FRAME_HEIGHT);
    utils::NoProgressCallback progress;
    const Texture alone =
        texture_reproject::reprojectTexture(frame, view, plane, TEXTURE_SIZE, TEXTURE_SIZE, 1.0f, false, progress);
    const Texture behind =
        texture_reproject::reprojectTexture(frame, view, occluded, TEXTURE_SIZE, TEXTURE_SIZE, 1.0f, false, progress);
    // The centre of the UV square lies behind the occluder and is written all the same.
    ASSERT_GT(alone(TEXTURE_SIZE / 2, TEXTURE_SIZE / 2)[3], 0.5f);
    EXPECT_EQ(cv::norm(alone, behind, cv::NORM_INF), 0.0);
}

TEST(ReprojectTexture, StopEndsReprojectionEarly) {
    // Enough faces for several batches of work between progress reports.
    const rg::Geo plane = test_support::texturedPlane(60);
    const cn::scene::Mvp view = test_support::lookAtOrigin({0, 0, 3}, FRAME_WIDTH, FRAME_HEIGHT, 90.0f);
    const Texture frame = test_support::renderPlane(view, FRAME_WIDTH, FRAME_HEIGHT);
    RecordingProgress all;
    const Texture full = texture_reproject::reprojectTexture(frame, view, plane, 32, 32, 0.0f, false, all);
    ASSERT_EQ(all.values.size(), 3600u);
    for (size_t i = 0; i < all.values.size(); ++i) {
        EXPECT_DOUBLE_EQ(all.values[i], (i + 1) / 3600.0);
    }
    RecordingProgress stopAt3(3);
    const Texture partial = texture_reproject::reprojectTexture(frame, view, plane, 32, 32, 0.0f, false, stopAt3);
    EXPECT_EQ(stopAt3.values.size(), 3u);
    EXPECT_GT(cv::countNonZero(partial.reshape(1)), 0);
    EXPECT_LT(cv::countNonZero(partial.reshape(1)), cv::countNonZero(full.reshape(1)));
}

// Frames of the plane seen from the eyes above, optionally darker from the second frame on.
texture_reproject::FrameSource planeFrames(const rg::Geo& plane, float laterGain, int failAt = -1) {
    return [&plane, laterGain, failAt](unsigned long i, Texture& frame, cn::scene::Mvp& view, rg::Geo& geo) {
        if (static_cast<int>(i) == failAt) return false;
        view = test_support::lookAtOrigin(EYES[i % 3], FRAME_WIDTH, FRAME_HEIGHT, 90.0f);
        frame = test_support::renderPlane(view, FRAME_WIDTH, FRAME_HEIGHT, i == 0 ? 1.0f : laterGain);
        geo = plane;
        return true;
    };
}

TEST(BuildTexture, BlendsFramesAndMatchesTheirColours) {
    const rg::Geo plane = test_support::texturedPlane(6);
    struct Case {
        const char* name;
        float laterGain;
        bool brightness;
        bool colour;
        float tolerance;
    };
    const Case cases[] = {
        {"same exposure", 1.0f, false, false, 0.02f},
        {"same exposure, matching on", 1.0f, true, true, 0.02f},
        {"darker later frames, brightness matched", 0.6f, true, false, 0.03f},
        {"darker later frames, colour matched", 0.6f, false, true, 0.03f},
    };
    for (const Case& c : cases) {
        Texture out;
        utils::NoProgressCallback progress;
        ASSERT_TRUE(texture_reproject::buildTexture(3, TEXTURE_SIZE, TEXTURE_SIZE, 1.0f, 0.0f, false, c.brightness,
                                                    c.colour, planeFrames(plane, c.laterGain), out, progress))
            << c.name;
        const auto [worst, seen] = compareWithReference(out, 1.0f, 3);
        EXPECT_GT(seen, (TEXTURE_SIZE - 6) * (TEXTURE_SIZE - 6) * 3 / 4) << c.name;
        EXPECT_LT(worst, c.tolerance) << c.name;
    }
    // Without matching, darker frames visibly pull the blend away from the reference.
    Texture unmatched;
    utils::NoProgressCallback progress;
    ASSERT_TRUE(texture_reproject::buildTexture(3, TEXTURE_SIZE, TEXTURE_SIZE, 1.0f, 0.0f, false, false, false,
                                                planeFrames(plane, 0.6f), unmatched, progress));
    EXPECT_GT(compareWithReference(unmatched, 1.0f, 3).first, 0.05f);
}

TEST(BuildTexture, EdgeGrowthFillsByPercentOfRows) {
    const rg::Geo plane = test_support::texturedPlane(4);
    auto holes = [](const Texture& t) {
        int n = 0;
        for (const auto& p : t) n += !(p[3] > 0.0f);
        return n;
    };
    utils::NoProgressCallback progress;
    // One oblique frame leaves part of the texture unseen.
    auto oneFrame = [&plane](unsigned long, Texture& frame, cn::scene::Mvp& view, rg::Geo& geo) {
        view = test_support::lookAtOrigin({0.5f, 0.2f, 1.2f}, FRAME_WIDTH, FRAME_HEIGHT, 90.0f);
        frame = test_support::renderPlane(view, FRAME_WIDTH, FRAME_HEIGHT);
        geo = plane;
        return true;
    };
    // The margin follows the rows alone: twice as many columns still grow by 2 texels, not 4.
    constexpr int rows = 40;
    for (const int cols : {40, 80}) {
        Texture plain, grown;
        ASSERT_TRUE(
            texture_reproject::buildTexture(1, rows, cols, 0.0f, 0.0f, false, false, false, oneFrame, plain, progress));
        ASSERT_TRUE(
            texture_reproject::buildTexture(1, rows, cols, 0.0f, 5.0f, false, false, false, oneFrame, grown, progress));
        ASSERT_GT(holes(plain), 0);
        EXPECT_LT(holes(grown), holes(plain));
        // 5 percent of 40 rows is 2 texels: every texel that was filled stays, and none more than 2
        // away from a filled one gets filled.
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                if (plain(r, c)[3] > 0.0f) {
                    EXPECT_EQ(grown(r, c), plain(r, c));
                } else if (grown(r, c)[3] > 0.0f) {
                    bool near = false;
                    for (int dr = -2; dr <= 2; ++dr) {
                        for (int dc = -2; dc <= 2; ++dc) {
                            const int rr = r + dr, cc = c + dc;
                            near = near || (rr >= 0 && rr < rows && cc >= 0 && cc < cols && plain(rr, cc)[3] > 0.0f);
                        }
                    }
                    EXPECT_TRUE(near) << cols << " columns, texel " << r << "," << c;
                }
            }
        }
    }
}

TEST(BuildTexture, StopsLeaveOutputUntouched) {
    const rg::Geo plane = test_support::texturedPlane(3);
    const Texture sentinel(5, 7, cv::Vec4f(0.25f, 0.5f, 0.75f, 1.0f));
    struct Case {
        const char* name;
        int abortAtCall;  // progress report that answers stop; -1 for none
        int sourceFailsAt;
    };
    // Each frame reports: the checkpoint after loading, one report per reprojected face (9), the end.
    const Case cases[] = {
        {"source fails on the first frame", -1, 0}, {"source fails on the third frame", -1, 2},
        {"stop at the first checkpoint", 1, -1},    {"stop at the end of frame 2", 22, -1},
        {"stop at the very last report", 33, -1},
    };
    for (const Case& c : cases) {
        Texture out = sentinel;
        const uchar* data = out.data;
        RecordingProgress progress(c.abortAtCall);
        EXPECT_FALSE(texture_reproject::buildTexture(3, 16, 16, 1.0f, 5.0f, false, true, true,
                                                     planeFrames(plane, 1.0f, c.sourceFailsAt), out, progress))
            << c.name;
        EXPECT_EQ(out.data, data) << c.name;
        EXPECT_EQ(out.size(), sentinel.size()) << c.name;
        EXPECT_EQ(cv::norm(out, sentinel, cv::NORM_INF), 0.0) << c.name;
    }
    // A stop inside a reprojection only cuts that frame short.
    Texture out = sentinel;
    RecordingProgress stopInside(5);
    EXPECT_TRUE(texture_reproject::buildTexture(1, 16, 16, 1.0f, 0.0f, false, false, false, planeFrames(plane, 1.0f),
                                                out, stopInside));
    EXPECT_EQ(out.size(), cv::Size(16, 16));
}

TEST(BuildTexture, ProgressCheckpointsAndZeroFrames) {
    const rg::Geo plane = test_support::texturedPlane(3);
    Texture out;
    RecordingProgress progress;
    ASSERT_TRUE(texture_reproject::buildTexture(2, 16, 16, 0.0f, 0.0f, false, false, false, planeFrames(plane, 1.0f),
                                                out, progress));
    ASSERT_EQ(progress.values.size(), 2u * 11u);
    EXPECT_DOUBLE_EQ(progress.values[0], 0.2);
    EXPECT_NEAR(progress.values[10], 0.5, 1e-12);
    EXPECT_NEAR(progress.values[11], 0.7, 1e-12);
    EXPECT_NEAR(progress.values.back(), 1.0, 1e-12);
    for (size_t i = 1; i < progress.values.size(); ++i) {
        EXPECT_GE(progress.values[i], progress.values[i - 1]);
    }

    Texture zero;
    RecordingProgress none;
    ASSERT_TRUE(
        texture_reproject::buildTexture(0, 6, 9, 0.0f, 50.0f, false, true, true, planeFrames(plane, 1.0f), zero, none));
    EXPECT_EQ(zero.size(), cv::Size(9, 6));
    EXPECT_EQ(cv::countNonZero(zero.reshape(1)), 0);
    EXPECT_TRUE(none.values.empty());
}

TEST(BuildTexture, EmptyFrameSourceThrows) {
    Texture out;
    utils::NoProgressCallback progress;
    try {
        texture_reproject::buildTexture(1, 4, 4, 0.0f, 0.0f, false, false, false, texture_reproject::FrameSource(), out,
                                        progress);
        FAIL() << "no exception";
    } catch (const boost::bad_function_call& e) {
        EXPECT_STREQ(e.what(), "call to empty boost::function");
    }
}

}  // namespace
