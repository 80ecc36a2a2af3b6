/*
 * Tests for the render clipping helpers. A ClippingBox bounds x, y and z, and the factories build
 * one from an image size, from an integer box, or from a projection's near and far planes, leaving
 * x and y unbounded. clipLine cuts a segment to the box in place and reports whether anything is
 * left; clipPolygon cuts a polygon, and its UVs when given, in place, adding corners where edges
 * cross a plane. The expected values follow from linear interpolation along the cut edges.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "math/geometry.h"
#include "rigged_geo/render/clipping.h"

namespace {

using cn::render::ClippingBox;

// The cube [0, 1] on every axis, as the clipLine cases show.
const ClippingBox UNIT_BOX{0.0f, 1.0f, 0.0f, 1.0f, 0.0f, 1.0f};

// The 1e-6 tolerance allows for float rounding in interpolated corners.
void expectNear(const glm::vec3& a, const glm::vec3& b) {
    EXPECT_NEAR(a.x, b.x, 1e-6f);
    EXPECT_NEAR(a.y, b.y, 1e-6f);
    EXPECT_NEAR(a.z, b.z, 1e-6f);
}

// An image of 640 x 480 gives maxX 639.5 and maxY 479.5; built from the integer box, minX is 0
// even though the box's first two values are 5.
TEST(ClippingBox, Factories) {
    const ClippingBox image = cn::render::createClippingBox(640, 480);
    EXPECT_EQ(image.maxX, 639.5f);
    EXPECT_EQ(image.maxY, 479.5f);
    EXPECT_EQ(image.minZ, -1.0f);
    math::AABBox<int> box{5, 5, 640, 480};
    EXPECT_EQ(cn::render::createClippingBox(box).minX, 0.0f);
    EXPECT_EQ(cn::render::createClippingBox(box).maxX, 639.5f);

    // The slab runs from -far to -near in camera z, so -100 to -0.5 here, with a looser tolerance
    // on far, and is unbounded in x.
    const glm::mat4 p = math::projMat(1.0f, 1.0f, 0.5f, 100.0f);
    const ClippingBox slab = cn::render::createZClippingBox(p);
    EXPECT_NEAR(slab.maxZ, -0.5f, 1e-5f);
    EXPECT_NEAR(slab.minZ, -100.0f, 1e-2f);
    EXPECT_EQ(slab.minX, -FLT_MAX);
    glm::mat4 infinite = p;
    // With P[2][2] = -1 the far plane moves to infinity, so minZ becomes infinite instead of a
    // finite depth.
    infinite[2][2] = -1.0f;
    EXPECT_TRUE(std::isinf(cn::render::createZClippingBox(infinite).minZ));
}

// Each endpoint beyond a plane is moved onto it along the segment, e.g. (0.2, 0.4, 0.5) to (0.6,
// 0.8, 1.5) meets z = 1 at t = 0.5, giving (0.4, 0.6, 1.0); when false is returned, both ends stay
// as they were given.
TEST(ClipLine, Cases) {
    struct Case {
        const char* name;
        glm::vec3 p, q;
        bool result;
        glm::vec3 outP, outQ;
    };
    const Case cases[] = {
        {"inside", {0.2f, 0.2f, 0.5f}, {0.8f, 0.9f, 0.5f}, true, {0.2f, 0.2f, 0.5f}, {0.8f, 0.9f, 0.5f}},
        {"beyond maxX", {0.5f, 0.5f, 0.5f}, {1.5f, 0.5f, 0.5f}, true, {0.5f, 0.5f, 0.5f}, {1.0f, 0.5f, 0.5f}},
        {"beyond minX", {-1.0f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}, true, {0.0f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}},
        {"beyond maxY", {0.5f, 0.5f, 0.5f}, {0.5f, 3.0f, 0.5f}, true, {0.5f, 0.5f, 0.5f}, {0.5f, 1.0f, 0.5f}},
        {"beyond minY", {0.5f, -2.0f, 0.5f}, {0.5f, 0.5f, 0.5f}, true, {0.5f, 0.0f, 0.5f}, {0.5f, 0.5f, 0.5f}},
        {"beyond minZ", {0.5f, 0.5f, -1.0f}, {0.5f, 0.5f, 0.5f}, true, {0.5f, 0.5f, 0.0f}, {0.5f, 0.5f, 0.5f}},
        {"beyond maxZ", {0.2f, 0.4f, 0.5f}, {0.6f, 0.8f, 1.5f}, true, {0.2f, 0.4f, 0.5f}, {0.4f, 0.6f, 1.0f}},
        // Cut at maxZ first; the end left beyond maxX is then cut at maxX.
        {"beyond maxZ and maxX", {0.5f, 0.5f, 0.5f}, {2.5f, 0.5f, 2.5f}, true, {0.5f, 0.5f, 0.5f}, {1.0f, 0.5f, 1.0f}},
        // Crosses x = maxX only where y is beyond maxY: that plane does not count, maxY does.
        {"corner in y first", {0.5f, 0.5f, 0.5f}, {1.5f, 2.5f, 0.5f}, true, {0.5f, 0.5f, 0.5f}, {0.75f, 1.0f, 0.5f}},
        {"through both x planes",
         {-1.0f, 0.5f, 0.5f},
         {2.0f, 0.5f, 0.5f},
         true,
         {0.0f, 0.5f, 0.5f},
         {1.0f, 0.5f, 0.5f}},
        {"both beyond maxX", {1.5f, 0.2f, 0.5f}, {2.0f, 0.8f, 0.5f}, false, {1.5f, 0.2f, 0.5f}, {2.0f, 0.8f, 0.5f}},
        {"outside a corner", {0.5f, 2.0f, 0.5f}, {2.0f, 0.5f, 0.5f}, false, {0.5f, 2.0f, 0.5f}, {2.0f, 0.5f, 0.5f}},
    };
    // Copies are needed because clipLine overwrites its endpoints.
    for (const Case& c : cases) {
        glm::vec3 p = c.p, q = c.q;
        EXPECT_EQ(cn::render::clipLine(UNIT_BOX, p, q), c.result) << c.name;
        expectNear(p, c.outP);
        expectNear(q, c.outQ);
    }
}

// Whichever plane the corner pokes through, cutting its two edges turns the triangle into a quad
// with exactly two corners on that plane, and the interpolated UVs must still equal x and y.
TEST(ClipPolygon, TriangleAcrossEachPlaneBecomesAQuadWithInterpolatedUvs) {
    // A triangle with one corner poking out through each plane in turn; UVs equal the x and y.
    struct Case {
        int axis;
        bool isMax;
    };
    const Case cases[] = {{0, false}, {0, true}, {1, false}, {1, true}, {2, false}, {2, true}};
    for (const Case& c : cases) {
        std::vector<glm::vec3> polygon = {glm::vec3(0.3f, 0.3f, 0.5f), glm::vec3(0.7f, 0.3f, 0.5f),
                                          glm::vec3(0.5f, 0.7f, 0.5f)};
        // Moving corner 2 to 1.5 or -0.5 on one axis puts it beyond exactly one plane.
        polygon[2][c.axis] = c.isMax ? 1.5f : -0.5f;
        std::vector<glm::vec2> uvs;
        for (const auto& v : polygon) uvs.emplace_back(v.x, v.y);
        cn::render::clipPolygon(UNIT_BOX, polygon, &uvs);
        ASSERT_EQ(polygon.size(), 4u) << c.axis << c.isMax;
        ASSERT_EQ(uvs.size(), 4u);
        const float plane = c.isMax ? 1.0f : 0.0f;
        int onPlane = 0;
        for (std::size_t i = 0; i < polygon.size(); ++i) {
            // An outcode of zero means no plane of the box has the corner beyond it.
            EXPECT_EQ(cn::render::outcode(UNIT_BOX, polygon[i]) & ~0u, 0u);
            onPlane += std::abs(polygon[i][c.axis] - plane) < 1e-6f;
            EXPECT_NEAR(uvs[i].x, polygon[i].x, 1e-6f);
            EXPECT_NEAR(uvs[i].y, polygon[i].y, 1e-6f);
        }
        EXPECT_EQ(onPlane, 2);
    }
}

// Corner (2, 0) is beyond x = 1; edge (0, 0)-(2, 0) is cut at (1, 0), halfway, giving UV (0.5, 0),
// and edge (2, 0)-(0, 1) is cut at (1, 0.5), also halfway, giving UV (0.5, 0.5), with the corners
// still in input order.
TEST(ClipPolygon, ExactQuadAtMaxX) {
    std::vector<glm::vec3> polygon = {{0, 0, 0.5f}, {2, 0, 0.5f}, {0, 1, 0.5f}};
    std::vector<glm::vec2> uvs = {{0, 0}, {1, 0}, {0, 1}};
    cn::render::clipPolygon(UNIT_BOX, polygon, &uvs);
    const std::vector<glm::vec3> expected = {{0, 0, 0.5f}, {1, 0, 0.5f}, {1, 0.5f, 0.5f}, {0, 1, 0.5f}};
    const std::vector<glm::vec2> expectedUvs = {{0, 0}, {0.5f, 0}, {0.5f, 0.5f}, {0, 1}};
    ASSERT_EQ(polygon.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        expectNear(polygon[i], expected[i]);
        EXPECT_NEAR(uvs[i].x, expectedUvs[i].x, 1e-6f);
        EXPECT_NEAR(uvs[i].y, expectedUvs[i].y, 1e-6f);
    }
}

// A lone point beyond maxX is emptied together with its UVs.
TEST(ClipPolygon, DegenerateSizesAndWhollyOutside) {
    std::vector<glm::vec2> uvs = {{1, 1}};
    std::vector<glm::vec3> outsideX = {{2.0f, 0.5f, 0.5f}};
    cn::render::clipPolygon(UNIT_BOX, outsideX, &uvs);
    EXPECT_TRUE(outsideX.empty());
    EXPECT_TRUE(uvs.empty());

    // A lone point beyond maxZ, with no UVs, still has one corner afterwards.
    std::vector<glm::vec3> outsideZ = {{0.5f, 0.5f, 7.0f}};
    cn::render::clipPolygon(UNIT_BOX, outsideZ, nullptr);
    EXPECT_EQ(outsideZ.size(), 1u);

    // A two-corner polygon is clipped as a segment: its far end moves to x = 1.
    std::vector<glm::vec3> segment = {{0.5f, 0.5f, 0.5f}, {3.0f, 0.5f, 0.5f}};
    cn::render::clipPolygon(UNIT_BOX, segment, nullptr);
    ASSERT_EQ(segment.size(), 2u);
    EXPECT_NEAR(segment[1].x, 1.0f, 1e-6f);

    // A triangle wholly beyond maxZ leaves no corners and no UVs.
    std::vector<glm::vec3> beyond = {{0.2f, 0.2f, 2.0f}, {0.8f, 0.2f, 3.0f}, {0.5f, 0.8f, 2.5f}};
    std::vector<glm::vec2> beyondUvs(3);
    cn::render::clipPolygon(UNIT_BOX, beyond, &beyondUvs);
    EXPECT_TRUE(beyond.empty());
    EXPECT_TRUE(beyondUvs.empty());

    std::vector<glm::vec3> none;
    cn::render::clipPolygon(UNIT_BOX, none, nullptr);
    EXPECT_TRUE(none.empty());
}

// One UV for three corners must raise std::out_of_range instead of reading past the end of the
// list.
TEST(ClipPolygon, TooFewUvsIsAnErrorNotARead) {
    std::vector<glm::vec3> polygon = {{0, 0, 0.5f}, {2, 0, 0.5f}, {0, 1, 0.5f}};
    std::vector<glm::vec2> uvs = {{0, 0}};
    EXPECT_THROW(cn::render::clipPolygon(UNIT_BOX, polygon, &uvs), std::out_of_range);
}

TEST(ClipPolygon, CameraSlabCutsAtTheNearPlane) {
    // The slab keeps z from -10 to -1, so corner (1, 0, 0) lies in front of the near plane and is
    // cut off; edge (0, 0, -2)-(1, 0, 0) meets z = -1 at t = 0.5, at (0.5, 0, -1), and the
    // triangle becomes a quad.
    const ClippingBox slab = cn::render::createZClippingBox(-10.0f, -1.0f);
    std::vector<glm::vec3> polygon = {{0, 0, -2}, {1, 0, 0}, {0, 1, -2}};
    cn::render::clipPolygon(slab, polygon, nullptr);
    ASSERT_EQ(polygon.size(), 4u);
    for (const auto& v : polygon) EXPECT_LE(v.z, -1.0f + 1e-6f);
    expectNear(polygon[1], glm::vec3(0.5f, 0.0f, -1.0f));
}

}  // namespace
