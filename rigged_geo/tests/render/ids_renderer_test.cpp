#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "rigged_geo/render/ids_renderer.h"
#include "support/scene_fixtures.h"

namespace {

using cn::render::IdsRenderer;
constexpr std::size_t NONE = rg::NO_FACE;

// Maps camera-space x and y straight onto the raster; depth grows linearly with distance.
struct FlatProjector {
    float near = 0.5f;
    float far = 100.0f;
    glm::vec3 operator()(const glm::vec3& p) const { return {p.x, p.y, (-p.z - 50.0f) / 50.0f}; }
};

rg::Mesh triangles(const std::vector<std::vector<glm::vec3>>& tris) {
    rg::MeshBuilder b;
    for (const auto& t : tris) {
        std::vector<unsigned> face;
        for (const glm::vec3& c : t) {
            face.push_back(unsigned(b.pointsCount()));
            b.addPoint(c);
        }
        b.addFace(face);
    }
    return b.mesh();
}

rg::Geo geoOf(const std::vector<std::vector<glm::vec3>>& tris) {
    rg::Geo geo;
    geo.addMesh(triangles(tris));
    return geo;
}

std::size_t cell(const IdsRenderer& r, std::size_t x, std::size_t y) { return r.ids().data[y * r.ids().width() + x]; }

std::size_t countCells(const IdsRenderer& r, std::size_t id) {
    std::size_t n = 0;
    for (std::size_t v : r.ids().data) n += v == id;
    return n;
}

TEST(IdsRenderer, NewRendererIsEmpty) {
    IdsRenderer r(8, 6);
    EXPECT_EQ(r.ids().width(), 8u);
    EXPECT_EQ(r.ids().height(), 6u);
    EXPECT_EQ(countCells(r, NONE), 48u);
    EXPECT_EQ(r.faceIdSet().size(), 0u);
    r.reset();
    EXPECT_TRUE(r.touched().empty());
    r.render(rg::Geo(), glm::mat4(1.0f), FlatProjector(), false);
    EXPECT_TRUE(r.touched().empty());
    EXPECT_EQ(countCells(r, NONE), 48u);
    EXPECT_THROW(IdsRenderer(-1, 4), utils::BaseException);
}

TEST(IdsRenderer, ExactCellsOfASmallTriangle) {
    IdsRenderer r(16, 16);
    r.render(geoOf({{{2.2f, 2.2f, -10}, {10.7f, 2.3f, -10}, {5.0f, 8.6f, -10}}}), glm::mat4(1.0f), FlatProjector(),
             false);
    for (std::size_t x = 0; x < 16; ++x) {
        EXPECT_EQ(cell(r, x, 2), x >= 2 && x <= 11 ? 0u : NONE) << x;
        EXPECT_EQ(cell(r, x, 9), NONE) << x;
        EXPECT_EQ(cell(r, x, 1), NONE) << x;
    }
    for (std::size_t y = 2; y <= 8; ++y) {
        std::size_t n = 0;
        for (std::size_t x = 0; x < 16; ++x) n += cell(r, x, y) == 0;
        EXPECT_GT(n, 0u) << y;
    }
    // The apex row: one column at x = 5.
    EXPECT_EQ(cell(r, 5, 8), 0u);
    EXPECT_EQ(r.touched().minX, 2);
    EXPECT_EQ(r.touched().minY, 2);
    EXPECT_EQ(r.touched().maxX, 12);
    EXPECT_EQ(r.touched().maxY, 9);

    r.reset();
    EXPECT_EQ(cell(r, 11, 2), NONE);
    EXPECT_EQ(countCells(r, NONE), 256u);
}

TEST(IdsRenderer, DepthTestAndTieRule) {
    const std::vector<glm::vec3> big = {{1, 1, -20}, {14, 1, -20}, {1, 14, -20}};
    const std::vector<glm::vec3> nearSmall = {{2, 2, -10}, {8, 2, -10}, {2, 8, -10}};
    IdsRenderer r(16, 16);
    // The nearer face wins whichever comes first.
    for (const auto& order : {std::vector<std::vector<glm::vec3>>{big, nearSmall}, {nearSmall, big}}) {
        r.render(geoOf(order), glm::mat4(1.0f), FlatProjector(), false);
        const std::size_t nearIdx = order[0] == nearSmall ? 0u : 1u;
        EXPECT_EQ(cell(r, 3, 3), nearIdx);
        EXPECT_EQ(cell(r, 12, 2), 1u - nearIdx);
    }
    // At exactly equal depth the lower face index keeps the cell.
    r.render(geoOf({big, big}), glm::mat4(1.0f), FlatProjector(), false);
    EXPECT_EQ(countCells(r, 1), 0u);
    EXPECT_GT(countCells(r, 0), 50u);
    EXPECT_EQ(r.faceIdSet().size(), 1u);
}

TEST(IdsRenderer, TwoRendersInARowLeaveNoStaleCells) {
    IdsRenderer r(32, 32);
    r.render(geoOf({{{1, 1, -5}, {30, 1, -5}, {1, 30, -5}}}), glm::mat4(1.0f), FlatProjector(), false);
    EXPECT_GT(countCells(r, 0), 300u);
    rg::Geo second;
    second.addMesh(triangles({}));
    second.addMesh(triangles({{{20, 20, -5}, {28, 20, -5}, {20, 28, -5}}}));
    r.render(second, glm::mat4(1.0f), FlatProjector(), false);
    for (std::size_t y = 0; y < 32; ++y)
        for (std::size_t x = 0; x < 32; ++x) {
            const std::size_t id = cell(r, x, y);
            EXPECT_TRUE(id == NONE || (id == 0 && x >= 20 && y >= 20)) << x << "," << y;
        }
    // A later render with nothing visible clears everything too.
    r.render(second, glm::mat4(1.0f), cn::render::MatProjector{1.0f, 2.0f, glm::mat4(1.0f)}, false);
    EXPECT_EQ(countCells(r, NONE), 32u * 32u);
}

TEST(IdsRenderer, NearAndFarPlanes) {
    // A camera at the origin looking along -z; a 40x40 raster with the principal point in the middle.
    const glm::mat4 p = test_support::pixelProjection(20.0f, 20.0f, 20.0f, 1.0f, 50.0f);
    const auto quadAt = [](float z0, float z1) {
        return geoOf({{{-1, -1, z0}, {1, -1, z0}, {1, 1, z1}}, {{-1, -1, z0}, {1, 1, z1}, {-1, 1, z1}}});
    };
    IdsRenderer r(40, 40);
    r.render(quadAt(-0.5f, -0.5f), glm::mat4(1.0f), p, false);
    EXPECT_EQ(countCells(r, NONE), 1600u) << "wholly between camera and near plane";
    r.render(quadAt(-60.0f, -60.0f), glm::mat4(1.0f), p, false);
    EXPECT_EQ(countCells(r, NONE), 1600u) << "wholly beyond the far plane";
    r.render(quadAt(-2.0f, -2.0f), glm::mat4(1.0f), p, false);
    const std::size_t whole = 1600u - countCells(r, NONE);
    EXPECT_GT(whole, 350u);
    // Tilted through the near plane: only the part beyond it is drawn, so less than the whole.
    r.render(quadAt(-2.0f, 0.5f), glm::mat4(1.0f), p, false);
    const std::size_t cut = 1600u - countCells(r, NONE);
    EXPECT_GT(cut, 0u);
    // The cut runs at y = -0.2 on the plane z = -1, that is row 16; below it the quad is drawn.
    EXPECT_EQ(cell(r, 20, 12), 0u);
    EXPECT_EQ(cell(r, 20, 18), NONE);
    EXPECT_LT(cut, whole);

    // Infinite far plane: P[2][2] = -1 and P[3][2] negative.
    glm::mat4 infinite = p;
    infinite[2][2] = -1.0f;
    infinite[3][2] = -2.0f;
    r.render(quadAt(-1e6f, -1e6f), glm::mat4(1.0f), p, false);
    EXPECT_EQ(countCells(r, NONE), 1600u);
    r.render(geoOf({{{-1e6f, -1e6f, -1e6f}, {1e6f, -1e6f, -1e6f}, {0, 1e6f, -1e6f}}}), glm::mat4(1.0f), infinite,
             false);
    EXPECT_EQ(cell(r, 20, 20), 0u);
}

TEST(IdsRenderer, ModelViewMovesTheGeometry) {
    const glm::mat4 p = test_support::pixelProjection(20.0f, 20.0f, 20.0f, 1.0f, 50.0f);
    glm::mat4 mv(1.0f);
    mv[3][2] = -5.0f;  // the face sits at z = 0 in object space
    IdsRenderer r(40, 40);
    r.render(geoOf({{{-1, -1, 0}, {1, -1, 0}, {0, 1, 0}}}), mv, p, false);
    EXPECT_EQ(cell(r, 20, 20), 0u);
    EXPECT_EQ(r.ids().findFaceId(glm::vec2(20.2f, 19.6f)), 0u);
}

TEST(IdsRenderer, BackFaceCulling) {
    const std::vector<glm::vec3> ccw = {{2, 2, -5}, {12, 2, -5}, {2, 12, -5}};
    const std::vector<glm::vec3> cw = {{2, 2, -5}, {2, 12, -5}, {12, 2, -5}};
    const std::vector<glm::vec3> collinear = {{2, 2, -5}, {6, 6, -5}, {12, 12, -5}};
    IdsRenderer r(16, 16);
    r.render(geoOf({cw}), glm::mat4(1.0f), FlatProjector(), true);
    EXPECT_EQ(countCells(r, 0), 0u);
    r.render(geoOf({collinear}), glm::mat4(1.0f), FlatProjector(), true);
    EXPECT_EQ(countCells(r, 0), 0u);
    r.render(geoOf({cw}), glm::mat4(1.0f), FlatProjector(), false);
    const std::size_t both = countCells(r, 0);
    EXPECT_GT(both, 0u);
    r.render(geoOf({ccw}), glm::mat4(1.0f), FlatProjector(), true);
    EXPECT_EQ(countCells(r, 0), both);
}

TEST(IdsRenderer, FlatThinAndBrokenTriangles) {
    IdsRenderer r(16, 16);
    r.renderTriangle(0, {1.2f, 3.1f, 0}, {9.0f, 2.8f, 0}, {4.0f, 3.4f, 0}, false);  // one row after rounding
    EXPECT_EQ(countCells(r, NONE), 256u);
    // Corners that round onto one column: that column, rows 1 to 8, the row of the last corner excluded.
    r.renderTriangle(1, {5.2f, 1.0f, 0}, {5.3f, 9.0f, 0}, {5.4f, 1.0f, 0}, false);
    EXPECT_EQ(countCells(r, 1), 8u);
    for (std::size_t y = 1; y <= 8; ++y) EXPECT_EQ(cell(r, 5, y), 1u) << y;
    // Non-finite corners are rejected rather than converted; far-off corners cost only their raster part.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    r.renderTriangle(2, {nan, 1.0f, 0}, {9.0f, 9.0f, 0}, {1.0f, 9.0f, 0}, false);
    EXPECT_EQ(countCells(r, 2), 0u);
    r.renderTriangle(3, {1e30f, -1e30f, 0}, {9.0f, 9.0f, 0}, {1.0f, 9.0f, 0}, false);
    // A direct call still leaves its cells clearable.
    r.reset();
    EXPECT_EQ(countCells(r, NONE), 256u);
}

TEST(IdsRenderer, ImageClipKeepsWritesInsideTheRaster) {
    IdsRenderer r(10, 8);
    r.render(geoOf({{{-50, -50, -5}, {200, -50, -5}, {-50, 200, -5}}}), glm::mat4(1.0f), FlatProjector(), false);
    EXPECT_EQ(countCells(r, 0), 80u);
    EXPECT_GE(r.touched().minX, 0);
    EXPECT_LE(r.touched().maxX, 10);
    EXPECT_LE(r.touched().maxY, 8);
    // A projector that breaks down gives no cells and no crash.
    struct BrokenProjector {
        float near = 0.5f;
        float far = 100.0f;
        glm::vec3 operator()(const glm::vec3& p) const { return p / 0.0f; }
    };
    r.render(geoOf({{{1, 1, -5}, {8, 1, -5}, {1, 6, -5}}}), glm::mat4(1.0f), BrokenProjector(), false);
    EXPECT_EQ(countCells(r, NONE), 80u);
}

TEST(IdsMat, FindFaceIdRoundsHalvesAwayFromZero) {
    IdsRenderer::IdsMat m(6, 12);
    for (std::size_t i = 0; i < m.data.size(); ++i) m.data[i] = i;
    struct Case {
        glm::vec2 p;
        std::size_t expected;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {{10.5f, 3.49f}, 3 * 12 + 11},
        {{-0.4f, 0.0f}, 0},
        {{-0.5f, 0.0f}, NONE},
        {{11.5f, 0.0f}, NONE},
        {{11.49f, 5.4f}, 5 * 12 + 11},
        {{0.0f, 5.5f}, NONE},
        {{nan, 1.0f}, NONE},
        {{1e30f, 1.0f}, NONE},
        {{2.5f, 2.5f}, 3 * 12 + 3},
        {{0.49999997f, 1.5f}, 2 * 12},
        {{-0.49999997f, 1.4999999f}, 12},
        {{0.0f, -0.49f}, 0},
        {{-1e30f, -1e30f}, NONE},
    };
    for (const Case& c : cases) EXPECT_EQ(m.findFaceId(c.p), c.expected) << c.p.x << "," << c.p.y;
}

TEST(IdsMat, SetAndFaceIdSetOfARectangle) {
    IdsRenderer::IdsMat m(4, 5);
    m.set(1, 1, 3, 3, 7);
    m.set(4, 0, 9, 9, 2);  // clamped to the raster
    m.data[0] = 9;
    const rg::FaceIdSet all = m.faceIdSet(0, 0, 5, 4);
    EXPECT_EQ(std::vector<std::size_t>(all.begin(), all.end()), (std::vector<std::size_t>{2, 7, 9}));
    const rg::FaceIdSet inner = m.faceIdSet(1, 1, 3, 3);
    EXPECT_EQ(std::vector<std::size_t>(inner.begin(), inner.end()), (std::vector<std::size_t>{7}));
    EXPECT_EQ(m.faceIdSet(3, 3, 1, 1).size(), 0u);
    m.data[1] = NONE - 1;  // hand-written garbage must not cost a huge flag array
    EXPECT_EQ(m.faceIdSet(0, 0, 5, 4).size(), 4u);
}

}  // namespace

namespace {

// The renderer draws in row bands to stay in cache; the raster must equal drawing every fan triangle in
// face order in one pass, overlaps and depth ties included.
TEST(IdsRenderer, BandedDrawingEqualsOnePassInFaceOrder) {
    constexpr int width = 1000, height = 300;
    rg::Geo geo;
    geo.addMesh(test_support::uvSphere(1.0f, 10, 14));
    geo.addMesh(test_support::uvSphere(1.0f, 10, 14));  // exact duplicate: every cell is a depth tie
    glm::mat4 modelView(1.0f);
    modelView[3] = glm::vec4(0.2f, -0.1f, -3.0f, 1.0f);
    const glm::mat4 projection = test_support::pixelProjection(300.0f, 500.0f, 150.0f, 0.1f, 100.0f);

    IdsRenderer banded(width, height);
    banded.render(geo, modelView, projection, false);

    IdsRenderer onePass(width, height);
    const rg::Geo camera = rg::transform(geo, modelView);
    std::size_t faceIdx = 0;
    for (auto face = camera.fvBegin(); face != camera.fvEnd(); ++face, ++faceIdx) {
        std::vector<glm::vec3> polygon;
        for (const auto& corner : *face) polygon.push_back(math::transform(*corner.point, projection));
        for (std::size_t k = 2; k < polygon.size(); ++k)
            onePass.renderTriangle(faceIdx, polygon[0], polygon[k - 1], polygon[k], false);
    }
    ASSERT_EQ(banded.ids().data, onePass.ids().data);
    EXPECT_GT(banded.faceIdSet().size(), 50u);
    EXPECT_EQ(banded.faceIdSet().findMax() < geo.mesh(0).facesCount(), true);
}

}  // namespace
