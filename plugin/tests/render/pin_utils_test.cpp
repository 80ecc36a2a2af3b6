// The pin tool's pure helpers: the viewport and 3D-viewer matrices, the depth test that fades
// hidden pins, the random model points of a re-solve, and pins turned into point lists.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "plugin/tm/pin_utils.h"
#include "plugin/tm/tackmark_knob.h"
#include "rigged_geo/geo.h"
#include "rigged_geo/scene/mvp.h"
#include "synth/box_mesh.h"
#include "zantrope_cpp/detail/convert.h"

namespace {

using namespace tmk::detail;

// Scales x and y by half the width and height, scales depth by far minus near, and offsets to the
// centre. So normalised -1..1 covers 0..800 by 0..600.
TEST(PinMatrices, ViewportMapsNormalisedCoordinatesToWindowPixels) {
    const glm::mat4 m = viewPortMat(0, 0, 800, 600, 0.0, 1.0);
    EXPECT_EQ(glm::vec3(m[0][0], m[1][1], m[2][2]), glm::vec3(400, 300, 1));
    EXPECT_EQ(glm::vec3(m[3][0], m[3][1], m[3][2]), glm::vec3(400, 300, 0));
    EXPECT_EQ(m[3][3], 1.0f);
    EXPECT_EQ(m[0][1] + m[1][0] + m[2][0] + m[0][3], 0.0f);
    // The x offset is 10 + 100/2 = 60 and the y offset is 20 + 50/2 = 45. The depth offset is the
    // near value 0.25, and the depth scale is 0.75 - 0.25 = 0.5.
    const glm::mat4 shifted = viewPortMat(10, 20, 100, 50, 0.25, 0.75);
    EXPECT_EQ(glm::vec3(shifted[3][0], shifted[3][1], shifted[3][2]), glm::vec3(60, 45, 0.25f));
    EXPECT_EQ(shifted[2][2], 0.5f);
}

TEST(PinMatrices, ThreeDViewerProjectionScalesToTheViewport) {
    glm::mat4 p(0.0f);
    // Every element differs (1 to 16 in column order), so a swapped row or column would show. For
    // example, p[3][0] is 13.
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) p[c][r] = 1.0f + static_cast<float>(c * 4 + r);
    const glm::mat4 m = projectionToViewport(p, 5, 7, 200, 100);
    EXPECT_EQ(m[0][0], p[0][0] * 200);
    EXPECT_EQ(m[1][0], p[1][0] * 200);
    EXPECT_EQ(m[3][0], p[3][0] * 200);
    EXPECT_EQ(m[0][1], p[0][1] * 100);
    EXPECT_EQ(m[3][1], p[3][1] * 100);
    // The third column gets the viewport origin plus half the viewport less the scaled
    // translation. With p[3][0] = 13 this is 5 + (200 - 2600) / 2.
    EXPECT_EQ(m[2][0], 5 + (200 - 200 * p[3][0]) / 2);
    EXPECT_EQ(m[2][1], 7 + (100 - 100 * p[3][1]) / 2);
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(m[c][2], p[c][2]) << "rows 2 and 3 stay";
        EXPECT_EQ(m[c][3], p[c][3]);
    }
}

TEST(PinDepth, LinearDepthSpansZeroToOne) {
    // Window depth 0 maps to linear 0, and window depth 1 maps to linear 1, for either near plane.
    for (float near : {0.1f, 1.0f}) {
        EXPECT_NEAR(linearizeDepth(0.0f, 100.0f, near), 0.0f, 1e-6);
        EXPECT_NEAR(linearizeDepth(1.0f, 100.0f, near), 1.0f, 1e-4);
    }
}

// A point a fraction behind the surface the depth buffer holds, at linear depth 0.4.
TEST(PinDepth, HiddenPinsFadeByHowFarBehindTheSurfaceTheyAre) {
    const glm::mat4 projection = cn::scene::pixelProjection(800, 320, 240, 0.1f, 100.0f);
    const float near = cn::scene::nearPlane(projection), far = cn::scene::farPlane(projection);
    // The window depth of a linear depth a.
    const auto windowDepth = [&](float a) {
        // z is the eye distance at linear depth a. The return line maps it to perspective depth in
        // -1..1 and then into 0..1.
        const float z = near + a * (far - near);
        return ((far + near) - 2 * far * near / z) / (far - near) / 2 + 0.5f;
    };
    const float surface = windowDepth(0.4f);
    struct Case {
        float behind;  // share of the point's own linear depth
        float expected;
    };
    for (const Case& c : {Case{-0.1f, 0}, Case{0, 0}, Case{0.005f, 0.5f}, Case{0.02f, 1}, Case{0.5f, 1}}) {
        // a is chosen so that the surface's 0.4 lies that share of a in front of the point; behind
        // 0.02 gives a of about 0.408. A negative share puts the point in front and gives 0. A
        // share of 0.005 is half faded, and 0.02 or more is fully faded.
        const float a = 0.4f / (1 - c.behind);
        EXPECT_NEAR(belowConfidence(windowDepth(a), surface, projection), c.expected, 0.02) << c.behind;
    }
    // A NaN depth gives 0.
    EXPECT_EQ(belowConfidence(std::numeric_limits<float>::quiet_NaN(), surface, projection), 0.0f);
}

TEST(PinPoints, ModelPointCloudTakesDistinctPoints) {
    const rg::Geo box = synth::makeBoxGeo(glm::vec3(2.0f));
    const std::vector<glm::vec3> all(box.pBegin(), box.pEnd());
    // Asking for zero points, or passing an empty geometry, gives no points. Asking for fewer than
    // the box has gives that many.
    EXPECT_TRUE(fillModelPointCloud(box, 0).empty());
    EXPECT_TRUE(fillModelPointCloud(rg::Geo(), 10).empty());
    EXPECT_EQ(fillModelPointCloud(box, 3).size(), 3u);
    // Asking for exactly the box's point count, or 40 more, gives each point once and no more.
    // Sorting both lists lets them be compared as sets.
    for (std::size_t n : {all.size(), all.size() + 40}) {
        std::vector<glm::vec3> cloud = fillModelPointCloud(box, n);
        ASSERT_EQ(cloud.size(), all.size());
        const auto less = [](const glm::vec3& a, const glm::vec3& b) {
            return std::lexicographical_compare(&a.x, &a.x + 3, &b.x, &b.x + 3);
        };
        std::vector<glm::vec3> sortedAll = all;
        std::sort(cloud.begin(), cloud.end(), less);
        std::sort(sortedAll.begin(), sortedAll.end(), less);
        EXPECT_EQ(cloud, sortedAll) << "every point once";
    }
}

TEST(PinPoints, PinsOffTheGeometryAreLeftOut) {
    const rg::Geo box = synth::makeBoxGeo(glm::vec3(2.0f));
    rg::SurfacePoint on;
    on.barycentric = glm::vec3(1, 0, 0);
    on.pointIdx = {0, 1, 2};
    rg::SurfacePoint off = on;
    // The third index lies past the box's points, so this pin is off the geometry.
    off.pointIdx = {0, 1, box.pointsCount() + 5};
    const std::vector<zp::Pin> pins = {pin({1, 2}, on, true), pin({3, 4}, off, true), pin({5, 6}, on, true)};
    // Barycentric (1, 0, 0) puts both on-geometry pins at point 0. The off-geometry pin is dropped
    // from the object points but kept in the image points and surface points.
    EXPECT_EQ(toObjectPoints(box, pins), (std::vector<glm::vec3>{box.point(0), box.point(0)}));
    EXPECT_EQ(toImagePoints(pins), (std::vector<glm::vec2>{{1, 2}, {3, 4}, {5, 6}}));
    EXPECT_EQ(toSurfacePoints(pins)[1], off);
    // A null pointer counts as 2D mode.
    EXPECT_TRUE(is2dMode(nullptr));
}

TEST(PinSolve, RiggedSolveNeedsFewerPinsTheMoreGlobalFreedomIsFixed) {
    struct Case {
        std::vector<bool> fixed;
        std::size_t pins;
    };
    const bool o = false, x = true;
    // In these cases only the first six entries change the count: 0 to 3 fixed need 4 pins, 4
    // fixed need 3, 5 fixed need 2, and 6 fixed need 1. The case with entries 7 to 12 fixed but
    // only two of the first six still needs 4.
    const Case cases[] = {{{}, 4},
                          {{o, o, o, o, o, o}, 4},
                          {{x, x, o, o, o, o, x, x, x, x, x, x}, 4},
                          {{x, x, x, o, o, o}, 4},
                          {{x, x, x, x, o, o}, 3},
                          {{o, x, x, x, x, x}, 2},
                          {{x, x, x, x, x, x, o, o, o, o, o, o}, 1}};
    for (const Case& c : cases) EXPECT_EQ(tmk::TackmarkKnob::minimumRiggedPins(c.fixed), c.pins);
}

}  // namespace
