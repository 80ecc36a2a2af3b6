/*
 * Checks the wireframe density against counts traced by hand: a right triangle row by row, the
 * same triangle scaled through affine and projective matrices, inputs that leave nothing to draw,
 * and the clipping and bounds of single lines and points.
 */
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "geo_processing/render/wireframe_density.h"
#include "rigged_geo/geo.h"

namespace {

using Calculator = cn::render::WireframeDensityCalculator;
using Rows = std::vector<Calculator::Row>;

// Only the upper corner is set; the other fields keep AABBox's defaults.
math::AABBox<int> imageBox(int width, int height) {
    math::AABBox<int> box;
    box.maxX = width;
    box.maxY = height;
    return box;
}

boost::shared_ptr<rg::Geo> triangleGeo(const glm::vec3& a, const glm::vec3& b, const glm::vec3& c) {
    rg::MeshBuilder builder;
    builder.addPoint(a).addPoint(b).addPoint(c).addFace(std::vector<unsigned int>{0, 1, 2});
    auto geo = boost::make_shared<rg::Geo>();
    geo->addMesh(builder.mesh());
    return geo;
}

TEST(WireframeDensity, TriangleExampleRowByRow) {
    const Calculator calc;
    const math::AABBox<int> box = imageBox(20, 20);
    Rows rows(20);
    const glm::vec3 a(0, 0, 0), b(10, 0, 0), c(0, 10, 0);
    calc.processLine(box, a, b, rows);
    calc.processLine(box, b, c, rows);
    calc.processLine(box, c, a, rows);

    // Row 0 holds the 11 samples of a-b plus the end samples of c-a at x 0 and of b-c at x 10.
    EXPECT_EQ(rows[0].count, 13);
    EXPECT_EQ(rows[0].minX, 0);
    EXPECT_EQ(rows[0].maxX, 10);
    // Each middle row gets x 0 from c-a and x 10 - y from b-c.
    for (int y = 1; y <= 9; ++y) {
        EXPECT_EQ(rows[y].count, 2) << y;
        EXPECT_EQ(rows[y].minX, 0) << y;
        EXPECT_EQ(rows[y].maxX, 10 - y) << y;
    }
    // Corner c is sampled by both of its edges.
    EXPECT_EQ(rows[10].count, 2);
    EXPECT_EQ(rows[10].minX, 0);
    EXPECT_EQ(rows[10].maxX, 0);
    for (int y = 11; y < 20; ++y) {
        EXPECT_LT(rows[y].maxX, rows[y].minX) << "rows without samples stay empty";
    }
    // 33 samples over a span of 66.
    EXPECT_DOUBLE_EQ(calc.processResults(rows), 0.5);
    // Identity matrix and depth 0, inside the clipped range: the same rows, halved for shared
    // edges.
    EXPECT_DOUBLE_EQ(calc.calcDensity(triangleGeo(a, b, c), glm::mat4(1.0f), box), 0.25);
}

TEST(WireframeDensity, MatrixProjectsPointsBeforeDrawing) {
    const Calculator calc;
    // The same triangle at half size, scaled up by the matrix; a projective matrix divides by w.
    const auto geo = triangleGeo({0, 0, 0}, {5, 0, 0}, {0, 5, 0});
    const glm::mat4 scale = glm::scale(glm::mat4(1.0f), glm::vec3(2.0f, 2.0f, 1.0f));
    EXPECT_DOUBLE_EQ(calc.calcDensity(geo, scale, imageBox(20, 20)), 0.25);
    glm::mat4 projective = scale;
    projective[3][3] = 0.5f;  // w = 0.5 doubles every coordinate once more
    const auto small = triangleGeo({0, 0, 0}, {2.5f, 0, 0}, {0, 2.5f, 0});
    // 2.5 * 2 / 0.5 = 10, so this is the first triangle again.
    EXPECT_DOUBLE_EQ(calc.calcDensity(small, projective, imageBox(20, 20)), 0.25);
}

TEST(WireframeDensity, EdgeCases) {
    const Calculator calc;
    const math::AABBox<int> box = imageBox(20, 20);
    struct Case {
        const char* name;
        glm::vec3 a, b, c;
        double expected;
    };
    // The left triangle is clipped away whole; the z = 2 one lies past the depth range the clip
    // keeps.
    const Case cases[] = {
        {"wholly left of the image", {-50, 0, 0}, {-40, 0, 0}, {-45, 10, 0}, 0.0},
        {"beyond the depth range", {0, 0, 2}, {10, 0, 2}, {0, 10, 2}, 0.0},
        {"degenerate point", {3, 3, 0}, {3, 3, 0}, {3, 3, 0}, 1.5},  // three samples on one pixel, halved
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(calc.calcDensity(triangleGeo(c.a, c.b, c.c), glm::mat4(1.0f), box), c.expected) << c.name;
    }
    EXPECT_EQ(calc.calcDensity(boost::shared_ptr<rg::Geo>(), glm::mat4(1.0f), box), 0.0);
    // A geometry without meshes leaves every row empty.
    EXPECT_EQ(calc.calcDensity(boost::make_shared<rg::Geo>(), glm::mat4(1.0f), box), 0.0);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Whatever the clip does with NaN, the finiteness check in processLine drops these edges.
    EXPECT_EQ(calc.calcDensity(triangleGeo({nan, 0, 0}, {nan, 1, 0}, {nan, 2, 0}), glm::mat4(1.0f), box), 0.0);
    EXPECT_EQ(calc.processResults(Rows(5)), 0.0);
}

TEST(WireframeDensity, DiagonalIsSteppedAlongXAndCrossingSegmentIsClipped) {
    const Calculator calc;
    const math::AABBox<int> box = imageBox(10, 10);
    Rows rows(10);
    // dx equals dy, so x is the major axis and each row from 2 to 6 gets the one sample x = y.
    calc.processLine(box, {2, 2, 0}, {6, 6, 0}, rows);
    for (int y = 2; y <= 6; ++y) {
        EXPECT_EQ(rows[y].count, 1) << y;
        EXPECT_EQ(rows[y].minX, y) << y;
    }

    Rows crossing(10);
    // Clipped to the image, the line leaves ten samples, x 0 to 9, on row 4.
    calc.processLine(box, {-30, 4, 0}, {30, 4, 0}, crossing);
    EXPECT_EQ(crossing[4].minX, 0);
    EXPECT_EQ(crossing[4].maxX, 9);
    EXPECT_EQ(crossing[4].count, 10);

    // Points outside the box, or past the rows handed in, are ignored.
    Rows few(3);
    // (5, 7) is inside the box but past the three rows; (-1, 1) and (10, 1) lie outside it, 10
    // being maxX.
    calc.processPoint(box, 5, 7, few);
    calc.processPoint(box, -1, 1, few);
    calc.processPoint(box, 10, 1, few);
    for (const auto& row : few) {
        EXPECT_EQ(row.count, 0);
    }
}

}  // namespace
