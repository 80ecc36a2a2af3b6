#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "rigged_geo/render/ids_renderer.h"
#include "rigged_geo/scene/mvp.h"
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

rg::Mesh triangles(const std::vector<std::vector<glm::vec3>>& tris) { return test_support::separateFacesMesh(tris); }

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

// Cells are pixels sampled at their centres: cell (x, y) belongs to the triangle when (x + 0.5, y + 0.5)
// lies inside it.
TEST(IdsRenderer, ExactCellsOfASmallTriangle) {
    IdsRenderer r(16, 16);
    r.render(geoOf({{{2.2f, 2.2f, -10}, {10.7f, 2.3f, -10}, {5.0f, 8.6f, -10}}}), glm::mat4(1.0f), FlatProjector(),
             false);
    // Row 2 is sampled at y = 2.5, where the triangle spans x from 2.33 to 10.52.
    for (std::size_t x = 0; x < 16; ++x) {
        EXPECT_EQ(cell(r, x, 2), x >= 2 && x <= 10 ? 0u : NONE) << x;
        EXPECT_EQ(cell(r, x, 8), NONE) << x;  // at y = 8.5 the span 4.96 .. 5.09 holds no centre
        EXPECT_EQ(cell(r, x, 1), NONE) << x;
    }
    for (std::size_t y = 2; y <= 7; ++y) {
        std::size_t n = 0;
        for (std::size_t x = 0; x < 16; ++x) n += cell(r, x, y) == 0;
        EXPECT_GT(n, 0u) << y;
    }
    // The apex row: one column, x = 5, whose centre 5.5 lies in the span 4.52 .. 6.0 at y = 7.5.
    EXPECT_EQ(cell(r, 5, 7), 0u);
    EXPECT_EQ(cell(r, 4, 7), NONE);
    EXPECT_EQ(r.touched().minX, 2);
    EXPECT_EQ(r.touched().minY, 2);
    EXPECT_EQ(r.touched().maxX, 11);
    EXPECT_EQ(r.touched().maxY, 9);

    r.reset();
    EXPECT_EQ(cell(r, 10, 2), NONE);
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
    // Flat between two rows of centres (y = 2.5 and 3.5), and thin between two columns of them.
    r.renderTriangle(0, {1.2f, 3.1f, 0}, {9.0f, 2.8f, 0}, {4.0f, 3.4f, 0}, false);
    r.renderTriangle(0, {5.6f, 1.0f, 0}, {5.7f, 9.0f, 0}, {5.8f, 1.0f, 0}, false);
    EXPECT_EQ(countCells(r, NONE), 256u);
    // A sliver over the centres of column 5: that column, the rows whose centres lie from y = 1 up to,
    // not including, y = 9.
    r.renderTriangle(1, {5.4f, 1.0f, 0}, {5.5f, 9.0f, 0}, {5.6f, 1.0f, 0}, false);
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

// Cell (i, j) is the pixel covering [i, i + 1) x [j, j + 1).
TEST(IdsMat, FindFaceIdTakesTheCellHoldingThePoint) {
    IdsRenderer::IdsMat m(6, 12);
    for (std::size_t i = 0; i < m.data.size(); ++i) m.data[i] = i;
    struct Case {
        glm::vec2 p;
        std::size_t expected;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {{10.5f, 3.49f}, 3 * 12 + 10}, {{10.99999f, 3.0f}, 3 * 12 + 10},
        {{11.0f, 3.0f}, 3 * 12 + 11},  {{0.0f, 0.0f}, 0},
        {{-0.0f, -0.0f}, 0},           {{-0.01f, 0.0f}, NONE},
        {{0.0f, -0.49f}, NONE},        {{11.99f, 5.99f}, 5 * 12 + 11},
        {{12.0f, 0.0f}, NONE},         {{0.0f, 6.0f}, NONE},
        {{nan, 1.0f}, NONE},           {{1e30f, 1.0f}, NONE},
        {{2.5f, 2.5f}, 2 * 12 + 2},    {{0.99999994f, 1.9999999f}, 12},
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
    // Indices met in any order, growing the flags past their first size, and garbage repeated.
    m.data[2] = 700;
    m.data[3] = NONE - 5;
    m.data[5] = NONE - 1;
    m.data[6] = 11;
    const rg::FaceIdSet mixed = m.faceIdSet(0, 0, 5, 4);
    EXPECT_EQ(std::vector<std::size_t>(mixed.begin(), mixed.end()),
              (std::vector<std::size_t>{2, 7, 9, 11, 700, NONE - 5, NONE - 1}));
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

namespace {

// A plain rasterisation of the same rules, one fan triangle and one cell at a time, with none of the
// renderer's shortcuts (banding, per-point preparation, vector spans).
struct ReferenceRaster {
    int width;
    int height;
    std::vector<std::size_t> ids;
    std::vector<float> depth;
    IdsRenderer::Rect touched;

    ReferenceRaster(int w, int h)
        : width(w), height(h), ids(std::size_t(w * h), NONE), depth(std::size_t(w * h), FLT_MAX) {}

    void triangle(std::size_t face, glm::vec3 c0, glm::vec3 c1, glm::vec3 c2, bool skipBackFaces) {
        if (skipBackFaces && (c1.x - c0.x) * (c2.y - c0.y) - (c1.y - c0.y) * (c2.x - c0.x) <= 0.0f) return;
        for (glm::vec3* c : {&c0, &c1, &c2}) {
            c->x -= 0.5f;  // cell centres at whole numbers
            c->y -= 0.5f;
        }
        if (c0.y == c1.y && c0.y == c2.y) return;
        if (c0.y > c1.y) std::swap(c0, c1);
        if (c0.y > c2.y) std::swap(c0, c2);
        if (c1.y > c2.y) std::swap(c1, c2);
        const float total = c2.y - c0.y;
        for (float y = std::ceil(c0.y); y < c2.y; y += 1.0f) {
            const float i = y - c0.y;
            const bool second = i > c1.y - c0.y || c1.y == c0.y;
            const float segment = second ? c2.y - c1.y : c1.y - c0.y;
            const float alpha = i / total;
            const float beta = (i - (second ? c1.y - c0.y : 0.0f)) / segment;
            glm::vec3 a = c0 + (c2 - c0) * alpha;
            glm::vec3 b = second ? c1 + (c2 - c1) * beta : c0 + (c1 - c0) * beta;
            if (a.x > b.x) std::swap(a, b);
            const float first = std::ceil(a.x), last = std::floor(b.x);
            for (float j = first; j <= last; j += 1.0f) {
                if (y < 0.0f || y >= float(height) || j < 0.0f || j >= float(width)) continue;
                // Depth runs linearly along the span: its slope first, then the offset from the left end.
                const float z = first == last ? b.z : a.z + (b.z - a.z) / (b.x - a.x) * (j - a.x);
                const std::size_t at = std::size_t(y) * std::size_t(width) + std::size_t(j);
                if (z < depth[at]) {
                    depth[at] = z;
                    ids[at] = face;
                }
            }
        }
    }

    void render(const rg::Geo& geo, const glm::mat4& modelView, const glm::mat4& projection, bool skipBackFaces) {
        const cn::render::MatProjector projector{cn::scene::nearPlane(projection), cn::scene::farPlane(projection),
                                                 projection};
        const cn::render::ClippingBox zBox = cn::render::createZClippingBox(-projector.far, -projector.near);
        const cn::render::ClippingBox imageBox = cn::render::detail::rasterClippingBox(width, height);
        const rg::Geo camera = rg::transform(geo, modelView);
        std::size_t faceIdx = 0;
        for (auto face = camera.fvBegin(); face != camera.fvEnd(); ++face, ++faceIdx) {
            std::vector<glm::vec3> polygon;
            for (const auto& corner : *face) polygon.push_back(*corner.point);
            cn::render::clipPolygon(zBox, polygon, nullptr);
            for (glm::vec3& v : polygon) v = projector(v);
            cn::render::clipPolygon(imageBox, polygon, nullptr);
            for (const glm::vec3& v : polygon) {
                touched.minX = std::min(touched.minX, int(v.x));
                touched.minY = std::min(touched.minY, int(v.y));
                touched.maxX = std::max(touched.maxX, int(v.x) + 1);
                touched.maxY = std::max(touched.maxY, int(v.y) + 1);
            }
            for (std::size_t k = 2; k < polygon.size(); ++k)
                triangle(faceIdx, polygon[0], polygon[k - 1], polygon[k], skipBackFaces);
        }
        if (!touched.empty()) {
            touched.minX = std::max(touched.minX, 0);
            touched.minY = std::max(touched.minY, 0);
            touched.maxX = std::min(touched.maxX, width);
            touched.maxY = std::min(touched.maxY, height);
        }
    }
};

// Random polygons of three to five corners around the camera: some behind it, some through the near or far
// plane, some beyond the raster, some repeated exactly so that depths tie.
rg::Mesh randomPolygons(std::mt19937& rng, int count) {
    std::uniform_real_distribution<float> xy(-3.0f, 3.0f), z(-9.0f, 0.5f), jitter(-0.6f, 0.6f);
    std::uniform_int_distribution<int> corners(3, 5);
    rg::MeshBuilder b;
    std::vector<std::vector<unsigned>> faces;
    for (int f = 0; f < count; ++f) {
        const glm::vec3 centre(xy(rng), xy(rng), z(rng));
        std::vector<unsigned> face;
        const int n = corners(rng);
        for (int k = 0; k < n; ++k) {
            face.push_back(unsigned(b.pointsCount()));
            b.addPoint(centre + glm::vec3(jitter(rng), jitter(rng), jitter(rng)));
        }
        faces.push_back(face);
        if (f % 7 == 3) faces.push_back(face);
        if (f % 11 == 5) faces.push_back({face[0], face[0], face[1], face[2]});
    }
    for (const auto& face : faces) b.addFace(face);
    return b.mesh();
}

rg::Mesh shifted(const rg::Mesh& mesh, const glm::vec3& by) {
    rg::MeshBuilder b;
    for (const glm::vec3& p : mesh.points()) b.addPoint(p + by);
    for (std::size_t f = 0; f < mesh.facesCount(); ++f) {
        b.addFace(std::vector<unsigned>(mesh.face(f).begin(), mesh.face(f).end()));
    }
    return b.mesh();
}

TEST(IdsRenderer, MatchesAPlainCellByCellRasterisation) {
    struct Case {
        int width, height;
        float focal, near, far;
        unsigned seed;
    };
    const Case cases[] = {
        {61, 47, 40.0f, 0.5f, 7.0f, 1}, {97, 64, 70.0f, 0.3f, 100.0f, 2},   {128, 72, 120.0f, 1.0f, 5.0f, 3},
        {33, 90, 30.0f, 0.2f, 8.5f, 4}, {203, 117, 150.0f, 0.5f, 50.0f, 5},
    };
    for (const Case& c : cases) {
        std::mt19937 rng(c.seed);
        rg::Geo geo;
        geo.addMesh(randomPolygons(rng, 60));
        geo.addMesh(test_support::uvSphere(1.3f, 9, 13));  // closed, so culling leaves its far side out
        geo.addMesh(randomPolygons(rng, 30));
        // A dense small sphere: triangles of a pixel or less, many of them between two cell centres.
        geo.addMesh(shifted(test_support::uvSphere(0.25f, 24, 40), glm::vec3(0.4f, 0.2f, 0.3f)));
        const glm::mat4 projection =
            test_support::pixelProjection(c.focal, c.width * 0.5f, c.height * 0.45f, c.near, c.far);
        // The wide set-up where the processor has it, and the narrow one.
        IdsRenderer wide(c.width, c.height), narrow(c.width, c.height);
        narrow.setWideSetUp(false);
        // Consecutive renders through one renderer also check that each clears what the previous one drew.
        for (int view = 0; view < 4; ++view) {
            std::uniform_real_distribution<float> angle(-0.6f, 0.6f), shift(-0.8f, 0.8f);
            glm::mat4 modelView = glm::rotate(glm::mat4(1.0f), angle(rng), glm::vec3(0.3f, 1.0f, 0.2f));
            modelView[3] = glm::vec4(shift(rng), shift(rng), -2.0f + shift(rng), 1.0f);
            for (const auto& [cull, renderer] : {std::pair<bool, IdsRenderer*>(view % 2 == 0, &wide),
                                                 {view % 2 != 0, &wide},
                                                 {view % 2 == 0, &narrow},
                                                 {view % 2 != 0, &narrow}}) {
                renderer->render(geo, modelView, projection, cull);
                ReferenceRaster reference(c.width, c.height);
                reference.render(geo, modelView, projection, cull);
                const std::string where = "seed " + std::to_string(c.seed) + " view " + std::to_string(view) +
                                          (cull ? " culled" : " both sides") +
                                          (renderer->wideSetUp() ? " wide" : " narrow");
                ASSERT_EQ(renderer->ids().data, reference.ids) << where;
                EXPECT_EQ(renderer->touched().minX, reference.touched.minX) << where;
                EXPECT_EQ(renderer->touched().minY, reference.touched.minY) << where;
                EXPECT_EQ(renderer->touched().maxX, reference.touched.maxX) << where;
                EXPECT_EQ(renderer->touched().maxY, reference.touched.maxY) << where;
                EXPECT_GT(renderer->faceIdSet().size(), 5u) << where;
            }
        }
    }
}

// The camera the grids below are seen through: focal length GRID_FOCAL, principal point at the raster's
// corner.
constexpr float GRID_FOCAL = 100.0f;
glm::mat4 gridProjection() { return test_support::pixelProjection(GRID_FOCAL, 0.0f, 0.0f, 0.1f, 100.0f); }

// A jittered grid of triangles of about size pixels over the raster and a few pixels past each edge, at
// camera depth z plus tilt per pixel of x, seen through pixelProjection(focal, 0, 0): every few triangles
// repeated exactly, so that depths tie. Each row of the grid sits shear pixels per pixel of height further
// right, which makes its cells slanted parallelograms.
rg::Mesh pixelGrid(std::mt19937& rng, int width, int height, float size, float z, float tilt, float focal,
                   float aspect = 1.0f, float shear = 0.0f) {
    std::uniform_real_distribution<float> jitter(-0.3f * size, 0.3f * size);
    rg::MeshBuilder b;
    std::vector<std::vector<unsigned>> faces;
    const float tall = aspect * size, slant = shear * float(height + 6);
    const int columns = int((float(width + 6) + std::abs(slant)) / size) + 1, rows = int(float(height + 6) / tall) + 1;
    for (int i = 0; i <= rows; ++i) {
        for (int j = 0; j <= columns; ++j) {
            const float row = float(i) * tall;
            const float px = -3.0f - std::max(slant, 0.0f) + shear * row + float(j) * size + jitter(rng),
                        py = -3.0f + row + aspect * jitter(rng);
            const float depth = z + tilt * px;
            b.addPoint(glm::vec3(px * -depth / focal, py * -depth / focal, depth));
        }
    }
    const auto at = [&](int i, int j) { return unsigned(i * (columns + 1) + j); };
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < columns; ++j) {
            faces.push_back({at(i, j), at(i, j + 1), at(i + 1, j + 1)});
            faces.push_back({at(i, j), at(i + 1, j + 1), at(i + 1, j)});
            if ((i + j) % 5 == 0) faces.push_back(faces.back());
        }
    }
    for (const auto& face : faces) b.addFace(face);
    return b.mesh();
}

// Triangles of a few cells each are filed as their cells: those cut by the raster's left and right edges,
// those split between bands of rows, and those tying in depth with an earlier face must draw as the plain
// rasterisation does, spread over the pool or on one thread.
TEST(IdsRenderer, FewCellTrianglesMatchThePlainRasterisation) {
    constexpr int width = 150, height = 90;
    const glm::mat4 projection = gridProjection();
    std::mt19937 rng(23);
    // Square cells of a few sizes, tall narrow ones of up to sixteen rows, and tall ones slanted so far that
    // their corners lie many columns apart although each row has only a few cells.
    struct Cells {
        float size, aspect, shear;
    };
    for (const Cells& cells :
         {Cells{0.7f, 1.0f, 0.0f}, Cells{1.3f, 1.0f, 0.0f}, Cells{2.6f, 1.0f, 0.0f}, Cells{5.5f, 1.0f, 0.0f},
          Cells{2.6f, 4.5f, 0.0f}, Cells{2.6f, 4.5f, 1.4f}, Cells{1.8f, 2.0f, -2.5f}}) {
        const auto [size, aspect, shear] = cells;
        rg::Geo geo;
        geo.addMesh(pixelGrid(rng, width, height, size, -2.0f, 0.0f, GRID_FOCAL, aspect, shear));
        // A frame-filling triangle between them in face order, in front of the first and behind part of the
        // second: drawn row by row among the cells.
        geo.addMesh(test_support::separateFacesMesh(
            {{glm::vec3(-4.0f, -4.0f, -1.95f), glm::vec3(8.0f, -4.0f, -1.95f), glm::vec3(-4.0f, 8.0f, -1.95f)}}));
        geo.addMesh(
            pixelGrid(rng, width, height, 1.1f * size, -2.3f, 0.004f, GRID_FOCAL, aspect, shear));  // crosses the first
        ReferenceRaster reference(width, height);
        reference.render(geo, glm::mat4(1.0f), projection, false);
        for (const auto& [parallel, wide] : {std::pair(true, true), {false, true}, {true, false}, {false, false}}) {
            IdsRenderer renderer(width, height);
            renderer.setParallel(parallel);
            renderer.setWideSetUp(wide);
            renderer.render(geo, glm::mat4(1.0f), projection, false);
            const std::string where = "size " + std::to_string(size) + " aspect " + std::to_string(aspect) + " shear " +
                                      std::to_string(shear) + (parallel ? " parallel" : " one thread") +
                                      (renderer.wideSetUp() ? " wide" : " narrow");
            ASSERT_EQ(renderer.ids().data, reference.ids) << where;
            EXPECT_EQ(renderer.touched().minX, 0) << where;
            EXPECT_EQ(renderer.touched().maxX, width) << where;
            EXPECT_EQ(countCells(renderer, NONE), 0u) << where;
            EXPECT_GT(countCells(renderer, geo.mesh(0).facesCount()), std::size_t(width * height / 8)) << where;
        }
    }
}

// Triangles whose lowest or highest edge lies along a row of cell centres, from a cell wide to taller than a
// band of cells, some of them slanted and some overlapping: the row on the edge is drawn as the plain
// rasterisation draws it, however the set-up files the triangle.
TEST(IdsRenderer, EdgesAlongARowOfCellCentresMatchThePlainRasterisation) {
    constexpr int width = 96, height = 80;
    std::vector<std::vector<glm::vec3>> tris;
    int k = 0;
    for (const float size : {1.0f, 2.0f, 3.0f, 6.0f, 11.0f, 23.0f, 41.0f}) {
        for (const float slant : {0.0f, 0.37f, -1.6f}) {
            // Corners on cell centres; the apex a little off them, so that the other edges are general.
            const float x = 3.5f + float((7 * k) % 50), y = 2.5f + float((5 * k) % 30),
                        z = -10.0f - 0.3f * float(k % 4);
            const glm::vec3 apexUp(x + 0.31f * size + slant * size, y + size + 0.13f, z - 0.2f);
            const glm::vec3 apexDown(x + 0.62f * size - slant * size, y - size - 0.21f, z + 0.1f);
            tris.push_back({{x, y, z}, {x + size, y, z}, apexUp});    // along its lowest row
            tris.push_back({{x + size, y, z}, {x, y, z}, apexDown});  // along its highest row
            ++k;
        }
    }
    ReferenceRaster reference(width, height);
    for (std::size_t f = 0; f < tris.size(); ++f) {
        std::vector<glm::vec3> c;
        for (const glm::vec3& p : tris[f]) c.push_back(FlatProjector()(p));
        reference.triangle(f, c[0], c[1], c[2], false);
    }
    const rg::Geo geo = geoOf(tris);
    for (const auto& [parallel, wide] : {std::pair(true, true), {false, true}, {false, false}}) {
        IdsRenderer renderer(width, height);
        renderer.setParallel(parallel);
        renderer.setWideSetUp(wide);
        renderer.render(geo, glm::mat4(1.0f), FlatProjector(), false);
        const std::string where =
            std::string(parallel ? "parallel" : "one thread") + (renderer.wideSetUp() ? " wide" : " narrow");
        ASSERT_EQ(renderer.ids().data, reference.ids) << where;
        EXPECT_GT(countCells(renderer, NONE), 0u) << where;
        EXPECT_LT(countCells(renderer, NONE), std::size_t(width * height)) << where;
    }
}

// Faces of fewer than three corners draw nothing, and the triangles around them draw as the plain
// rasterisation does: eight consecutive faces of 24 corners in all are not always eight triangles.
TEST(IdsRenderer, ShortFacesAmongTrianglesMatchThePlainRasterisation) {
    constexpr int width = 64, height = 48;
    const glm::mat4 projection = gridProjection();
    std::mt19937 rng(31);
    const rg::Mesh grid = pixelGrid(rng, width, height, 2.5f, -2.0f, 0.002f, GRID_FOCAL);
    rg::MeshBuilder b(grid, rg::MeshBuilder::COPY_POINTS);
    std::vector<unsigned> previous;
    for (std::size_t f = 0; f < grid.facesCount(); ++f) {
        const std::vector<unsigned> face(grid.face(f).begin(), grid.face(f).end());
        if (f % 9 == 4 && !previous.empty()) {
            // Two corners, then four: with the six triangles after them, eight faces of 24 corners.
            b.addFace(std::vector<unsigned>{face[0], face[1]});
            b.addFace(std::vector<unsigned>{face[0], face[1], face[2], previous[0]});
        } else if (f % 13 == 7 && !previous.empty()) {
            // None, then five.
            b.addFace(std::vector<unsigned>{});
            b.addFace(std::vector<unsigned>{face[0], face[1], face[2], previous[1], previous[0]});
        }
        b.addFace(face);
        previous = face;
    }
    rg::Geo geo;
    geo.addMesh(b.mesh());
    ReferenceRaster reference(width, height);
    reference.render(geo, glm::mat4(1.0f), projection, false);
    for (const bool wide : {true, false}) {
        IdsRenderer renderer(width, height);
        renderer.setWideSetUp(wide);
        renderer.render(geo, glm::mat4(1.0f), projection, false);
        ASSERT_EQ(renderer.ids().data, reference.ids) << (renderer.wideSetUp() ? "wide" : "narrow");
    }
    EXPECT_EQ(std::count(reference.ids.begin(), reference.ids.end(), NONE), 0);
}

// A band reader on a renderer that records how often each row was read and each cell's id when it was.
class BandReads {
public:
    // For a renderer of the given size, which takes reader() itself.
    BandReads(int width, int height)
        : m_calls(std::size_t(height), 0), m_read(std::size_t(width) * std::size_t(height), NONE) {}
    BandReads(IdsRenderer& renderer, bool keepRaster) : BandReads(renderer.width(), renderer.height()) {
        install(renderer, keepRaster);
    }
    BandReads(const BandReads&) = delete;  // the reader holds this
    BandReads& operator=(const BandReads&) = delete;

    std::function<void(const IdsRenderer::BandRows&)> reader() {
        return [this](const IdsRenderer::BandRows& band) {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (int y = band.rowBegin; y < band.rowEnd; ++y) {
                ++m_calls[std::size_t(y)];
                // The whole row: the columns past the band's own must be empty.
                std::copy_n(band.ids + std::size_t(y - band.rowBegin) * band.width, band.width,
                            m_read.begin() + std::ptrdiff_t(std::size_t(y) * band.width));
            }
        };
    }
    void install(IdsRenderer& renderer, bool keepRaster) { renderer.setBandReader(reader(), keepRaster); }
    void clear() {
        std::fill(m_calls.begin(), m_calls.end(), 0);
        std::fill(m_read.begin(), m_read.end(), NONE);
    }
    const std::vector<std::size_t>& read() const { return m_read; }
    // Every row of rect read once, and no other.
    void expectEachRowOnce(const IdsRenderer::Rect& rect, const std::string& where) const {
        for (int y = 0; y < int(m_calls.size()); ++y) {
            EXPECT_EQ(m_calls[std::size_t(y)], y >= rect.minY && y < rect.maxY ? 1 : 0) << where << " row " << y;
        }
    }

private:
    std::mutex m_mutex;
    std::vector<int> m_calls;
    std::vector<std::size_t> m_read;
};

// A band reader is called once for every row of the touched rectangle, after the row's last write, and
// nowhere else; a renderer that keeps no raster hands it the same ids and holds no raster, render
// after render, as scenes grow and shrink. A reader that throws fails the render, and the next render
// still clears all it drew.
TEST(IdsRenderer, BandReaderSeesEveryTouchedRowOnceFinished) {
    constexpr int width = 1000, height = 200;  // several bands of rows, on one thread as well
    const glm::mat4 projection = gridProjection();
    std::mt19937 rng(5);
    rg::Geo geo;
    geo.addMesh(pixelGrid(rng, width, height, 7.0f, -2.0f, 0.0f, GRID_FOCAL, 2.0f));
    geo.addMesh(pixelGrid(rng, width, height, 3.0f, -2.3f, 0.004f, GRID_FOCAL));
    rg::Geo corner;  // the lower left of the raster only
    corner.addMesh(pixelGrid(rng, width / 3, height / 2, 4.0f, -2.0f, 0.001f, GRID_FOCAL));
    // Both sides, then culled, then a smaller scene and the first again.
    const std::vector<std::pair<const rg::Geo*, bool>> scenes{
        {&geo, false}, {&geo, true}, {&corner, false}, {&geo, false}};
    for (const bool parallel : {true, false}) {
        IdsRenderer kept(width, height), apart(width, height);
        kept.setParallel(parallel);
        apart.setParallel(parallel);
        BandReads keptReads(kept, true), apartReads(apart, false);
        for (std::size_t k = 0; k < scenes.size(); ++k) {
            const std::string where = std::string(parallel ? "parallel" : "one thread") + " scene " + std::to_string(k);
            keptReads.clear();
            apartReads.clear();
            kept.render(*scenes[k].first, glm::mat4(1.0f), projection, scenes[k].second);
            apart.render(*scenes[k].first, glm::mat4(1.0f), projection, scenes[k].second);
            ASSERT_FALSE(kept.touched().empty()) << where;
            keptReads.expectEachRowOnce(kept.touched(), where);
            EXPECT_EQ(keptReads.read(), kept.ids().data) << where;
            apartReads.expectEachRowOnce(kept.touched(), where + " apart");
            EXPECT_EQ(apartReads.read(), kept.ids().data) << where << " apart";
            EXPECT_TRUE(apart.touched().empty()) << where;
            EXPECT_TRUE(apart.ids().data.empty()) << where;
        }

        // A failing reader, after a render of nothing: the render throws, and a render of nothing afterwards
        // leaves no face behind, nor a render apart a stale cell.
        for (const bool keepRaster : {true, false}) {
            const std::string where = std::string(parallel ? "parallel" : "one thread") + (keepRaster ? "" : " apart");
            IdsRenderer& renderer = keepRaster ? kept : apart;
            BandReads& reads = keepRaster ? keptReads : apartReads;
            renderer.setBandReader([](const IdsRenderer::BandRows&) { throw std::runtime_error("reader failed"); },
                                   keepRaster);
            renderer.render(rg::Geo(), glm::mat4(1.0f), projection, false);
            EXPECT_THROW(renderer.render(geo, glm::mat4(1.0f), projection, false), std::runtime_error) << where;
            renderer.setBandReader(nullptr);
            renderer.render(rg::Geo(), glm::mat4(1.0f), projection, false);
            EXPECT_EQ(countCells(renderer, NONE), std::size_t(width * height)) << where;
            kept.render(corner, glm::mat4(1.0f), projection, false);  // the ids expected
            reads.install(renderer, keepRaster);
            reads.clear();
            renderer.render(corner, glm::mat4(1.0f), projection, false);
            EXPECT_EQ(reads.read(), kept.ids().data) << where;
        }
    }
}

// A pixel grid over a width x height raster, and the renderer that drew it keeping its raster.
struct GridAndIds {
    rg::Geo geo;
    IdsRenderer kept;

    GridAndIds(std::mt19937& rng, int width, int height) : kept(width, height) {
        geo.addMesh(pixelGrid(rng, width, height, 3.0f, -2.0f, 0.002f, GRID_FOCAL));
        kept.render(geo, glm::mat4(1.0f), gridProjection(), false);
    }
};

// A copied or assigned renderer draws its bands apart as the original does, whatever the renderer it replaces
// had drawn apart at another width.
TEST(IdsRenderer, CopiesDrawApartLikeTheOriginal) {
    constexpr int width = 300, height = 100;
    const glm::mat4 projection = gridProjection();
    std::mt19937 rng(8);
    const GridAndIds grid(rng, width, height);
    const rg::Geo& geo = grid.geo;
    const IdsRenderer& kept = grid.kept;

    // Nearer than geo: a cell left over from it would hide geo.
    rg::Geo nearer;
    nearer.addMesh(pixelGrid(rng, width, height, 3.0f, -1.0f, 0.0f, GRID_FOCAL));
    IdsRenderer narrower(width / 2 + 7, height);
    {
        BandReads reads(narrower, false);
        narrower.render(nearer, glm::mat4(1.0f), projection, false);
    }
    narrower = IdsRenderer(width, height);
    BandReads assignedReads(narrower, false);
    narrower.render(geo, glm::mat4(1.0f), projection, false);
    EXPECT_EQ(assignedReads.read(), kept.ids().data);

    IdsRenderer copy(narrower);
    BandReads copyReads(copy, false);
    copy.render(geo, glm::mat4(1.0f), projection, false);
    EXPECT_EQ(copyReads.read(), kept.ids().data);
}

// A renderer drawing apart lets its raster go, from the start when made for a reader apart, and has it back,
// cleared, when it keeps the raster again or draws a triangle into it. Its reader sees the same ids
// throughout, also after a render that failed without a raster.
TEST(IdsRenderer, DrawingApartHoldsNoRaster) {
    constexpr int width = 300, height = 100;
    std::mt19937 rng(9);
    const GridAndIds grid(rng, width, height);
    const std::vector<std::size_t>& expected = grid.kept.ids().data;
    const auto render = [&grid](IdsRenderer& renderer) {
        renderer.render(grid.geo, glm::mat4(1.0f), gridProjection(), false);
    };

    BandReads reads(width, height);
    const auto reader = reads.reader();
    const auto renderAndRead = [&](IdsRenderer& renderer) {
        reads.clear();
        render(renderer);
        return reads.read();
    };
    const std::size_t cells = std::size_t(width * height);

    IdsRenderer apart(width, height, reader);
    EXPECT_TRUE(apart.ids().data.empty());
    EXPECT_EQ(apart.width(), width);
    EXPECT_EQ(apart.height(), height);
    EXPECT_EQ(renderAndRead(apart), expected);
    EXPECT_TRUE(apart.ids().data.empty());

    apart.setBandReader(reader, true);
    EXPECT_EQ(countCells(apart, NONE), cells);
    EXPECT_EQ(renderAndRead(apart), expected);
    EXPECT_EQ(apart.ids().data, expected);

    apart.setBandReader(reader, false);
    EXPECT_TRUE(apart.ids().data.empty());
    EXPECT_TRUE(apart.touched().empty());
    EXPECT_EQ(renderAndRead(apart), expected);

    // A render that fails leaves nothing to clear behind, having no raster.
    apart.setBandReader([](const IdsRenderer::BandRows&) { throw std::runtime_error("reader failed"); }, false);
    EXPECT_THROW(render(apart), std::runtime_error);
    EXPECT_TRUE(apart.touched().empty());
    apart.setBandReader(reader, false);
    EXPECT_EQ(renderAndRead(apart), expected);

    // A triangle drawn by hand, nearer than the grid, brings the raster back holding only itself; the next
    // render apart clears it and reads the grid alone.
    constexpr std::size_t face = 1u << 20;
    apart.renderTriangle(face, glm::vec3(10, 10, -0.99f), glm::vec3(200, 10, -0.99f), glm::vec3(10, 90, -0.99f), false);
    ASSERT_EQ(apart.ids().data.size(), cells);
    EXPECT_GT(countCells(apart, face), 1000u);
    EXPECT_EQ(countCells(apart, face) + countCells(apart, NONE), cells);
    EXPECT_EQ(renderAndRead(apart), expected);
    EXPECT_EQ(countCells(apart, NONE), cells);

    apart.setBandReader(nullptr);
    render(apart);
    EXPECT_EQ(apart.ids().data, expected);
}

}  // namespace

namespace {

// A render spread over the pool must equal the same render on one thread, cell for cell and in its
// touched rectangle: dense meshes set up in several runs, a small mesh between them joining a run, depth
// ties across runs, faces cut by the near plane and by the raster's edge.
// The quads of a mesh split in two triangles each, other faces as they are.
rg::Mesh splitQuads(const rg::Mesh& mesh) {
    rg::MeshBuilder b;
    for (const glm::vec3& p : mesh.points()) b.addPoint(p);
    for (std::size_t f = 0; f < mesh.facesCount(); ++f) {
        const std::vector<unsigned> face(mesh.face(f).begin(), mesh.face(f).end());
        if (face.size() == 4) {
            b.addFace(std::vector<unsigned>{face[0], face[1], face[2]});
            b.addFace(std::vector<unsigned>{face[0], face[2], face[3]});
        } else {
            b.addFace(face);
        }
    }
    return b.mesh();
}

// The renderer projects the points of its own projectors in vector registers; any other projector type
// goes point by point through its call operator. Both must give the same raster.
template <typename Inner>
struct OpaqueProjector {
    float near;
    float far;
    Inner inner;
    glm::vec3 operator()(const glm::vec3& p) const { return inner(p); }
};

TEST(IdsRenderer, OwnProjectorsMatchThePointByPointPath) {
    std::mt19937 rng(11);
    rg::Geo geo;
    geo.addMesh(randomPolygons(rng, 80));
    geo.addMesh(splitQuads(test_support::uvSphere(1.3f, 9, 13)));
    constexpr int width = 120, height = 90;
    IdsRenderer fast(width, height), slow(width, height);
    const auto compare = [&](const char* what) {
        ASSERT_EQ(fast.ids().data, slow.ids().data) << what;
        EXPECT_EQ(fast.touched().minX, slow.touched().minX) << what;
        EXPECT_EQ(fast.touched().maxY, slow.touched().maxY) << what;
        EXPECT_GT(fast.faceIdSet().size(), 20u) << what;
    };
    for (int view = 0; view < 3; ++view) {
        glm::mat4 modelView = glm::rotate(glm::mat4(1.0f), 0.4f * float(view), glm::vec3(0.3f, 1.0f, 0.2f));
        modelView[3] = glm::vec4(0.2f, -0.3f, -3.0f + float(view), 1.0f);
        if (view == 2) modelView[0][3] = 0.05f;  // a projective model-view: points divided by w
        const glm::mat4 projection = test_support::pixelProjection(70.0f, 60.0f, 40.0f, 0.5f, 9.0f);
        const cn::render::MatProjector mat{cn::scene::nearPlane(projection), cn::scene::farPlane(projection),
                                           projection};
        fast.render(geo, modelView, mat, view != 1);
        slow.render(geo, modelView, OpaqueProjector<cn::render::MatProjector>{mat.near, mat.far, mat}, view != 1);
        compare("matrix");

        const cn::render::AxisProjector axes{0.5f,
                                             9.0f,
                                             glm::vec3(-3.0f, -2.5f, -9.0f),
                                             glm::vec3(118.0f, 88.0f, -2.0f),
                                             glm::vec3(6.0f, 5.0f, 8.5f),
                                             glm::vec3(1.0f)};
        fast.render(geo, modelView, axes, view != 1);
        slow.render(geo, modelView, OpaqueProjector<cn::render::AxisProjector>{axes.near, axes.far, axes}, view != 1);
        compare("axes");
    }
}

TEST(IdsRenderer, ParallelRenderEqualsOneThread) {
    constexpr int width = 640, height = 480;
    rg::Geo geo;
    const rg::Mesh dense = splitQuads(test_support::uvSphere(1.0f, 150, 240));
    geo.addMesh(dense);
    geo.addMesh(test_support::uvSphere(0.4f, 6, 8));
    geo.addMesh(dense);  // exact duplicate: depth ties between runs
    const glm::mat4 projection = test_support::pixelProjection(500.0f, 300.0f, 250.0f, 0.1f, 100.0f);

    IdsRenderer serial(width, height);
    serial.setParallel(false);
    IdsRenderer parallel(width, height);
    const glm::vec4 placements[] = {{0.1f, -0.05f, -3.0f, 1.0f}, {0.9f, 0.4f, -1.6f, 1.0f}, {0.0f, 0.0f, -1.05f, 1.0f}};
    for (const glm::vec4& at : placements) {
        glm::mat4 modelView = glm::rotate(glm::mat4(1.0f), 0.3f, glm::vec3(0.2f, 1.0f, 0.1f));
        modelView[3] = at;
        for (const bool cull : {true, false}) {
            serial.render(geo, modelView, projection, cull);
            parallel.render(geo, modelView, projection, cull);
            ASSERT_EQ(parallel.ids().data, serial.ids().data);
            EXPECT_EQ(parallel.touched().minX, serial.touched().minX);
            EXPECT_EQ(parallel.touched().minY, serial.touched().minY);
            EXPECT_EQ(parallel.touched().maxX, serial.touched().maxX);
            EXPECT_EQ(parallel.touched().maxY, serial.touched().maxY);
            EXPECT_GT(serial.faceIdSet().size(), 10u);
        }
    }
}

// A dense mesh, drawn with both sides: a closed sphere of small triangles; before it some of its faces
// turned inside out, so that faces facing away from the view lie at the very depths of facing ones, earlier
// in face order, and after it others repeated as they are; and a thin sheet, edge-on in places, in front.
rg::Mesh denseTiedScene(std::size_t& inward) {
    const rg::Mesh sphere = splitQuads(test_support::uvSphere(1.0f, 70, 130));
    rg::MeshBuilder b(sphere, rg::MeshBuilder::COPY_POINTS);
    const auto face = [&](std::size_t f) {
        return std::vector<unsigned>(sphere.face(f).begin(), sphere.face(f).end());
    };
    for (std::size_t f = 0; f < sphere.facesCount(); f += 5) {
        std::vector<unsigned> turned = face(f);
        std::reverse(turned.begin(), turned.end());
        b.addFace(turned);
    }
    inward = b.facesCount();
    for (std::size_t f = 0; f < sphere.facesCount(); ++f) b.addFace(face(f));
    for (std::size_t f = 3; f < sphere.facesCount(); f += 7) b.addFace(face(f));
    const unsigned sheet = unsigned(b.pointsCount());
    for (int k = 0; k <= 40; ++k) {
        const float x = -1.2f + 0.06f * float(k), bend = 0.3f * std::sin(0.5f * float(k));
        b.addPoint(glm::vec3(x, -0.3f, 1.1f + bend));
        b.addPoint(glm::vec3(x, 0.1f + 0.01f * float(k), 1.1f - bend));
    }
    for (unsigned k = 0; k < 40; ++k) {
        const unsigned at = sheet + 2 * k;
        b.addFace(std::vector<unsigned>{at, at + 2, at + 3});
        b.addFace(std::vector<unsigned>{at, at + 3, at + 1});
    }
    return b.mesh();
}

// Triangles facing away from the view may be set aside until the others are drawn, and most of them
// dropped then as hidden: the raster must still be the plain rasterisation's in face order, ties included,
// and a band reader must still see every row once, finished, also where the bands are drawn apart.
TEST(IdsRenderer, DenseMeshWithBothSidesMatchesThePlainRasterisation) {
    constexpr int width = 160, height = 120;
    rg::Geo geo;
    // Small meshes before and after it, in front of it and behind it.
    geo.addMesh(shifted(splitQuads(test_support::uvSphere(0.35f, 10, 16)), glm::vec3(0.5f, 0.4f, 1.0f)));
    const std::size_t base = geo.facesCount();
    std::size_t inward = 0;
    geo.addMesh(denseTiedScene(inward));
    geo.addMesh(shifted(splitQuads(test_support::uvSphere(0.5f, 6, 9)), glm::vec3(-0.6f, -0.2f, -1.2f)));
    const glm::mat4 projection = test_support::pixelProjection(100.0f, 80.0f, 60.0f, 0.1f, 100.0f);
    // Small in the frame, triangles below a pixel; filling it and cut by its edges; turned, close; mirrored,
    // so that its faces wind the other way; and wholly beside the frame, where nothing is drawn.
    struct Placement {
        glm::vec4 at;
        bool mirrored;
    };
    const Placement placements[] = {{{0.1f, -0.05f, -3.5f, 1.0f}, false},
                                    {{0.3f, 0.2f, -1.4f, 1.0f}, false},
                                    {{-0.2f, 0.1f, -2.2f, 1.0f}, false},
                                    {{0.1f, 0.1f, -2.6f, 1.0f}, true},
                                    {{40.0f, 0.0f, -3.5f, 1.0f}, false}};
    for (const auto& [parallel, wide] : {std::pair(true, true), {false, true}, {true, false}}) {
        IdsRenderer renderer(width, height);
        renderer.setParallel(parallel);
        renderer.setWideSetUp(wide);
        BandReads reads(renderer, true);
        // The same drawn apart, for its band reader alone.
        IdsRenderer apart(width, height);
        apart.setParallel(parallel);
        apart.setWideSetUp(wide);
        BandReads apartReads(apart, false);
        for (std::size_t view = 0; view < std::size(placements); ++view) {
            glm::mat4 modelView = glm::rotate(glm::mat4(1.0f), 0.5f * float(view), glm::vec3(0.2f, 1.0f, 0.3f));
            if (placements[view].mirrored) modelView[0] = -modelView[0];
            modelView[3] = placements[view].at;
            // Culled between them: each render clears what the one before drew.
            for (const bool cull : {false, true}) {
                reads.clear();
                apartReads.clear();
                renderer.render(geo, modelView, projection, cull);
                apart.render(geo, modelView, projection, cull);
                ReferenceRaster reference(width, height);
                reference.render(geo, modelView, projection, cull);
                const std::string where = "view " + std::to_string(view) + (cull ? " culled" : " both sides") +
                                          (parallel ? " parallel" : " one thread") +
                                          (renderer.wideSetUp() ? " wide" : " narrow");
                ASSERT_EQ(renderer.ids().data, reference.ids) << where;
                EXPECT_EQ(reads.read(), reference.ids) << where;
                EXPECT_EQ(apartReads.read(), reference.ids) << where << " apart";
                EXPECT_EQ(renderer.touched().minX, reference.touched.minX) << where;
                EXPECT_EQ(renderer.touched().maxY, reference.touched.maxY) << where;
                reads.expectEachRowOnce(renderer.touched(), where);
                if (!cull && view < 4) {
                    // The faces turned inside out win their ties where the sphere faces the view.
                    EXPECT_GT(std::count_if(reference.ids.begin(), reference.ids.end(),
                                            [&](std::size_t id) { return id >= base && id < base + inward; }),
                              50)
                        << where;
                }
            }
        }
    }
}

// A flat sheet of small triangles over a width x height raster, whose strips of 40 faces wind one way and
// the other in turn.
rg::Mesh sheetOfBothWindings(int width, int height) {
    std::mt19937 rng(41);
    const rg::Mesh grid = pixelGrid(rng, width, height, 1.2f, -2.0f, 0.002f, GRID_FOCAL);
    rg::MeshBuilder b(grid, rg::MeshBuilder::COPY_POINTS);
    for (std::size_t f = 0; f < grid.facesCount(); ++f) {
        std::vector<unsigned> face(grid.face(f).begin(), grid.face(f).end());
        if ((f / 40) % 2 == 1) std::reverse(face.begin(), face.end());
        b.addFace(face);
    }
    return b.mesh();
}

// Little of either side of such a sheet hides the other, so a renderer soon draws its renders in one pass,
// and later tries setting aside again. Every render must still be the plain rasterisation's.
TEST(IdsRenderer, SheetOfBothWindingsMatchesThePlainRasterisationRenderAfterRender) {
    constexpr int width = 64, height = 48;
    rg::Geo geo;
    geo.addMesh(sheetOfBothWindings(width, height));
    const glm::mat4 projection = gridProjection();
    ASSERT_GT(geo.facesCount(), 4000u);
    ReferenceRaster reference(width, height);
    reference.render(geo, glm::mat4(1.0f), projection, false);
    for (const auto& [parallel, wide] : {std::pair(true, true), {false, true}, {false, false}}) {
        IdsRenderer renderer(width, height);
        renderer.setParallel(parallel);
        renderer.setWideSetUp(wide);
        for (int render = 0; render < 12; ++render) {
            renderer.render(geo, glm::mat4(1.0f), projection, false);
            ASSERT_EQ(renderer.ids().data, reference.ids)
                << "render " << render << (parallel ? " parallel" : " one thread")
                << (renderer.wideSetUp() ? " wide" : " narrow");
        }
    }
    EXPECT_EQ(std::count(reference.ids.begin(), reference.ids.end(), NONE), 0);
}

}  // namespace
