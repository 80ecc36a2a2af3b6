#include "edges/edge_adjustment.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <glm/gtc/matrix_transform.hpp>

#include "edges/basin_hopping.h"
#include "edges/criteria.h"
#include "edges/edge_mesh.h"
#include "edges/integral_mesh.h"
#include "edges/mask_2d.h"
#include "math/geometry.h"
#include "rigged_geo/geo.h"
#include "support/edge_frames.h"
#include "support/edge_scenes.h"
#include "utils/progress.h"

namespace edges {
namespace {

using detail::calcIterCounts;
using detail::isOffImage;

TEST(EdgeAdjustmentLimits, OffImageTolerance) {
    struct Case {
        int minX, minY, maxX, maxY;
        bool off;
    };
    const Case cases[] = {
        {-2000, 0, 10, 10, false}, {-2001, 0, 10, 10, true}, {0, 0, 3000, 10, false}, {0, 0, 3001, 10, true},
        {0, -1000, 10, 10, false}, {0, -1001, 10, 10, true}, {0, 0, 10, 1500, false}, {0, 0, 10, 1501, true},
        {10, 0, 9, 10, true},      {0, 10, 10, 9, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isOffImage({c.minX, c.minY, c.maxX, c.maxY}, 1000, 500), c.off) << c.minX << " " << c.maxY;
    }
}

TEST(EdgeAdjustmentLimits, IterationCountsShrinkWithWork) {
    struct Case {
        std::size_t vertices, triangles;
        unsigned long keyFramePoints;
        std::uint64_t hops, minIterations, patience;
    };
    const Case cases[] = {
        {10000, 5000, 0, 166, 66, 33},  {10000, 5000, 2000, 149, 59, 29}, {30000, 20000, 0, 100, 40, 20},
        {600, 400, 0, 2000, 1000, 200}, {0, 0, 0, 2000, 1000, 200},       {0, 0, 2999, 100, 40, 20},
    };
    for (const Case& c : cases) {
        detail::Mesh mesh;
        mesh.vertices.resize(c.vertices);
        mesh.triangles.resize(c.triangles);
        const detail::IterCounts counts = calcIterCounts(mesh, c.keyFramePoints);
        EXPECT_EQ(counts.hops, c.hops) << c.vertices << " " << c.keyFramePoints;
        EXPECT_EQ(counts.minIterations, c.minIterations) << c.vertices << " " << c.keyFramePoints;
        EXPECT_EQ(counts.patience, c.patience) << c.vertices << " " << c.keyFramePoints;
    }
}

TEST(EdgeAdjustmentLimits, FinalChoiceAndMedian) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(detail::preferRefined(1.0, 1.0));
    EXPECT_TRUE(detail::preferRefined(1.0, 2.0));
    EXPECT_FALSE(detail::preferRefined(2.0, 1.0));
    EXPECT_FALSE(detail::preferRefined(1.0, nan));
    EXPECT_FALSE(detail::preferRefined(nan, nan));
    EXPECT_TRUE(detail::preferRefined(nan, 0.5));

    std::vector<KeyFrameData> records(4);
    const double energies[] = {0.4, 0.1, 0.3, 0.2};
    for (int i = 0; i < 4; ++i) records[std::size_t(i)].edgeEnergies[2] = energies[i];
    EXPECT_EQ(detail::findMedianAndMaxLvl2Energy(records), std::make_pair(0.3, 0.4));
    records.resize(3);
    EXPECT_EQ(detail::findMedianAndMaxLvl2Energy(records), std::make_pair(0.3, 0.4));
}

TEST(EdgeAdjustmentLimits, ProjectedBoxAndRegion) {
    const glm::mat4 identity(1.0f);
    const std::vector<glm::vec3> vertices = {{10.7f, 20.2f, 0}, {-3.5f, 5.0f, 0}, {40.0f, 8.9f, 0}};
    const math::AABBox<int> box = detail::calcProjectionBBox(vertices, identity);
    EXPECT_EQ(box.minX, -3);
    EXPECT_EQ(box.minY, 5);
    EXPECT_EQ(box.maxX, 41);
    EXPECT_EQ(box.maxY, 21);
    EXPECT_TRUE(isOffImage(detail::calcProjectionBBox({}, identity), 100, 100));

    const cv::Mat_<float> image(60, 100, 0.5f);
    cn::scene::Mvp mvp;
    // margin (44 + 16) / 3 = 20: x from -23 (clipped to 0) to 62, y from -15 (0) to 42.
    const detail::RegionOfInterest roi = detail::createRoi(box, mvp, image, cv::Mat_<unsigned char>());
    EXPECT_EQ(roi.image.cols, 62);
    EXPECT_EQ(roi.image.rows, 42);
    EXPECT_TRUE(roi.mask.empty());
    // Wholly beside the image yet within reach: nothing to search on.
    const detail::RegionOfInterest beside =
        detail::createRoi({150, 10, 160, 20}, mvp, image, cv::Mat_<unsigned char>(60, 100, (unsigned char)0));
    EXPECT_TRUE(beside.image.empty());
}

struct CubeFrame {
    static constexpr int W = 320;
    static constexpr int H = 240;
    cn::scene::Mvp truth =
        testing::cubeMvp(W, H, 300.0f, glm::vec3(0.45f, 0.65f, 0.15f), glm::vec3(0.1f, -0.2f, -8.0f));
    cv::Mat_<float> image = testing::renderFrame(testing::cubeGeo(), truth, W, H, {});

    cn::scene::Mvp perturbed(const glm::vec3& axis, float degrees, const glm::vec3& shift) const {
        cn::scene::Mvp start = truth;
        start.model = glm::translate(glm::mat4(1.0f), shift) * truth.model *
                      glm::rotate(glm::mat4(1.0f), glm::radians(degrees), glm::normalize(axis));
        return start;
    }
};

// The deterministic search's budget: enough hops to settle every case below.
constexpr std::uint64_t SNAP_MIN_HOPS = 60;
constexpr std::uint64_t SNAP_PATIENCE = 30;
constexpr unsigned long SNAP_HOPS = 200;

class CountingProgress : public utils::ProgressCallback {
public:
    explicit CountingProgress(bool stop) : m_stop(stop) {}
    bool setProgressAndCheckAbort(double progress) override {
        ++calls;
        last = progress;
        return m_stop;
    }
    int calls = 0;
    double last = -1.0;

private:
    bool m_stop;
};

TEST(EdgeAdjustment, PerturbedCubeSnapsBack) {
    const detail::Mesh& mesh = testing::cubeEdgeMesh();
    struct Case {
        const char* name;
        float distance;
        glm::vec3 axis;
        float degrees;
        glm::vec3 shift;
    };
    const Case cases[] = {
        {"mid", 8.0f, {1, 0, 0}, 3.0f, {0.05f, 0.0f, 0.0f}},
        {"mid oblique", 8.0f, {0.3f, 1, -0.5f}, -4.0f, {-0.03f, 0.04f, 0.1f}},
        // About 25 pixels across.
        {"tiny", 24.0f, {0, 1, 0.3f}, 6.0f, {0.12f, -0.1f, 0.0f}},
        // Corners near the frame's edges.
        {"frame filling", 4.2f, {0.5f, 0, 1}, 2.0f, {0.02f, 0.02f, 0.0f}},
    };
    for (const Case& c : cases) {
        CubeFrame frame;
        frame.truth.model[3] = glm::vec4(0.1f, -0.2f, -c.distance, 1.0f);
        frame.image = testing::renderFrame(testing::cubeGeo(), frame.truth, CubeFrame::W, CubeFrame::H, {});
        const cn::scene::Mvp start = frame.perturbed(c.axis, c.degrees, c.shift);
        const double before = testing::meanCornerError(frame.truth, start.model);
        ASSERT_GT(before, 1.5) << c.name;
        CountingProgress progress(false);
        // A budget of hops in place of the clock, and the search's engine at its first draw: the search
        // ends at the same hop with the same pose on an idle and on a loaded machine.
        detail::basinHoppingEngine().seed(5489u);
        detail::MeshBasedIntegralCalculator integral(mesh, detail::Mask2D(), detail::MESH_DENSITY);
        detail::IterBasedCriterion budget(SNAP_MIN_HOPS, SNAP_PATIENCE);
        const glm::mat4 refined = edjustModelImpl(integral, budget, SNAP_HOPS, start.model, start.view,
                                                  start.projection, mesh, frame.image, progress, nullptr);
        EXPECT_LT(testing::meanCornerError(frame.truth, refined), 1.0) << c.name << " from " << before;
        EXPECT_GT(progress.calls, 0);
        EXPECT_LT(progress.last, 1.0);
    }
}

// Started at the true pose on a frame whose pixels integrate over their area, the search must end
// there. Scored by bilinear samples it did not (0.36 and 0.16 px away): each sample's response peaks
// on a pixel centre, so an edge whose samples meet the pixel grid in one phase was drawn towards the
// nearest centres, and a strong edge's clipped response had a flat top as wide as its blur.
TEST(EdgeAdjustment, StartedAtTheTruePoseItStaysThere) {
    const detail::Mesh& mesh = testing::cubeEdgeMesh();
    struct Case {
        const char* name;
        glm::vec3 angles;
        float distance;
    };
    const Case cases[] = {
        {"oblique", {0.45f, 0.65f, 0.15f}, 8.0f},
        {"frame filling", {-0.35f, 0.55f, -0.2f}, 4.5f},
    };
    for (const Case& c : cases) {
        CubeFrame frame;
        frame.truth =
            testing::cubeMvp(CubeFrame::W, CubeFrame::H, 300.0f, c.angles, glm::vec3(0.1f, -0.2f, -c.distance));
        testing::FrameStyle style;
        style.supersample = 4;
        frame.image = testing::renderFrame(testing::cubeGeo(), frame.truth, CubeFrame::W, CubeFrame::H, style);
        CountingProgress progress(false);
        detail::basinHoppingEngine().seed(5489u);
        detail::MeshBasedIntegralCalculator integral(mesh, detail::Mask2D(), detail::MESH_DENSITY);
        detail::IterBasedCriterion budget(SNAP_MIN_HOPS, SNAP_PATIENCE);
        const glm::mat4 refined = edjustModelImpl(integral, budget, SNAP_HOPS, frame.truth.model, frame.truth.view,
                                                  frame.truth.projection, mesh, frame.image, progress, nullptr);
        EXPECT_LT(testing::meanCornerError(frame.truth, refined), 0.15) << c.name;
    }
}

// Left to its own stop rules a search on a mesh this small would run a thousand hops or more; the
// time limit ends its coarse stage long before.
TEST(EdgeAdjustment, TheTimeLimitEndsTheCoarseSearch) {
    CubeFrame frame;
    const detail::Mesh& mesh = testing::cubeEdgeMesh();
    const cn::scene::Mvp start = frame.perturbed({1, 0, 0}, 3.0f, {0.05f, 0.0f, 0.0f});
    CountingProgress progress(false);
    const glm::mat4 refined = edjustModel(mesh, start, frame.image, {}, {}, progress, nullptr, 0.0, 0.2);
    // The coarse stage reports the fraction of its hops done: it ended before the hop from which its
    // own rules could have ended it.
    const detail::IterCounts counts = calcIterCounts(mesh, 0);
    EXPECT_GT(progress.calls, 0);
    EXPECT_LT(progress.last, static_cast<double>(counts.minIterations) / static_cast<double>(counts.hops));
    EXPECT_LE(testing::meanCornerError(frame.truth, refined), testing::meanCornerError(frame.truth, start.model));
}

TEST(EdgeAdjustment, KeyFrameEdgesJoinTheSearch) {
    CubeFrame frame;
    const detail::Mesh& mesh = testing::cubeEdgeMesh();
    // A long stroke on the face nearest the camera, seen in the keyframe and again in the frame.
    testing::FrameStyle style;
    style.strokeFace = 4;
    const glm::vec4 centre =
        frame.truth.projection * frame.truth.view * frame.truth.model * glm::vec4(-1.0f, 0.0f, 0.0f, 1.0f);
    const glm::vec2 c = glm::vec2(centre) / centre.w;
    style.from = c - glm::vec2(0.0f, 25.0f);
    style.to = c + glm::vec2(4.0f, 25.0f);
    frame.image = testing::renderFrame(testing::cubeGeo(), frame.truth, CubeFrame::W, CubeFrame::H, style);
    const std::vector<KeyFrameData> keyFrames = {
        buildKeyFrameData(frame.image, {}, mesh, testing::cubeGeo(), {}, frame.truth, 2.0)};
    ASSERT_GE(keyFrames[0].edgePoints.size(), 100u);

    const cn::scene::Mvp start = frame.perturbed({0.2f, -1, 0.4f}, 3.0f, {0.04f, -0.03f, 0.0f});
    const double before = testing::meanCornerError(frame.truth, start.model);
    CountingProgress progress(false);
    // The search's own rules end it, with a budget of hops in place of the clock as its limit.
    const glm::mat4 refined =
        edjustModel(mesh, start, frame.image, {}, keyFrames, progress, nullptr, detail::HopLimits{0, SNAP_HOPS});
    EXPECT_LT(testing::meanCornerError(frame.truth, refined), 1.0) << "from " << before;
}

TEST(EdgeAdjustment, StopAtFirstHopStillRefines) {
    const CubeFrame frame;
    const cn::scene::Mvp start = frame.perturbed({0, 1, 0}, 2.0f, {0.03f, 0.0f, 0.0f});
    CountingProgress progress(true);
    const glm::mat4 refined =
        edjustModel(testing::cubeEdgeMesh(), start, frame.image, {}, {}, progress, nullptr, 0.0, 10.0);
    // Asked once before the first coarse hop; the stop is remembered for the fine stage.
    EXPECT_EQ(progress.calls, 1);
    EXPECT_EQ(progress.last, 0.0);
    EXPECT_LE(testing::meanCornerError(frame.truth, refined), testing::meanCornerError(frame.truth, start.model));
}

TEST(EdgeAdjustment, StartReturnedWhereNothingCanBeSearched) {
    const CubeFrame frame;
    const detail::Mesh& mesh = testing::cubeEdgeMesh();
    CountingProgress progress(false);
    struct Case {
        const char* name;
        glm::vec3 position;
    };
    // Far beyond the image, and just beside it within the tolerated reach (the region is empty).
    const Case cases[] = {{"far", {60.0f, 0.0f, -8.0f}}, {"beside", {16.0f, 0.0f, -8.0f}}};
    for (const Case& c : cases) {
        cn::scene::Mvp start = frame.truth;
        start.model[3] = glm::vec4(c.position, 1.0f);
        EXPECT_EQ(edjustModel(mesh, start, frame.image, {}, {}, progress, nullptr, 0.0, 1.0), start.model) << c.name;
    }
    EXPECT_EQ(edjustModel(*createEmptyMesh(), frame.truth, frame.image, {}, {}, progress, nullptr, 0.0, 1.0),
              frame.truth.model);
    EXPECT_EQ(edjustModel(mesh, frame.truth, cv::Mat_<float>(), {}, {}, progress, nullptr, 0.0, 1.0),
              frame.truth.model);
    EXPECT_EQ(progress.calls, 0);
    EXPECT_THROW(
        edjustModel(mesh, frame.truth, frame.image, cv::Mat_<unsigned char>(5, 5), {}, progress, nullptr, 0.0, 1.0),
        EdgeAdjustmentException);
}

TEST(EdgeAdjustment, NanFrameKeepsTheStart) {
    CubeFrame frame;
    frame.image.setTo(std::numeric_limits<float>::quiet_NaN());
    const cn::scene::Mvp start = frame.perturbed({1, 0, 0}, 2.0f, {0.0f, 0.0f, 0.0f});
    CountingProgress progress(false);
    const glm::mat4 refined =
        edjustModel(testing::cubeEdgeMesh(), start, frame.image, {}, {}, progress, nullptr, 0.0, 0.2);
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) EXPECT_TRUE(std::isfinite(refined[c][r]));
    }
}

}  // namespace
}  // namespace edges
