#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "math/geometry.h"
#include "rigged_geo/render/ids_renderer.h"
#include "rigged_geo/scene/geometer.h"
#include "support/scene_fixtures.h"

namespace {

using cn::scene::BruteForceGeometer;
using cn::scene::IdsMaskGeometer;
using cn::scene::Mvp;
constexpr std::size_t NONE = rg::NO_FACE;
constexpr int W = 160, H = 120;

// A camera at the origin looking along -z, 200 px focal length, principal point in the raster centre.
Mvp identityView() {
    Mvp mvp;
    mvp.projection = test_support::pixelProjection(200.0f, 80.0f, 60.0f, 0.1f, 100.0f);
    return mvp;
}

// Object turned and moved away from a camera that is itself moved and turned.
Mvp posedView() {
    Mvp mvp = identityView();
    mvp.model = math::toMat4(glm::vec3(0.3f, -0.5f, 0.2f), glm::vec3(0.2f, -0.1f, -1.5f));
    const glm::mat4 cameraToWorld = math::toMat4(glm::vec3(0.05f, 0.1f, -0.02f), glm::vec3(0.1f, 0.2f, 2.5f));
    mvp.viewInverse = cameraToWorld;
    mvp.view = glm::inverse(cameraToWorld);
    return mvp;
}

rg::Geo sphereGeo() {
    rg::Geo geo;
    geo.addMesh(test_support::uvSphere(1.0f, 12, 16));
    // A second mesh makes point and face offsets matter.
    rg::Mesh offset = test_support::uvSphere(0.3f, 4, 6);
    rg::transformInPlace(offset, math::toMat4(glm::vec3(0.0f), glm::vec3(0.0f, 0.0f, -3.0f)));
    geo.addMesh(offset);
    return geo;
}

void expectVecNear(const glm::vec3& a, const glm::vec3& b, float tol) {
    EXPECT_NEAR(a.x, b.x, tol);
    EXPECT_NEAR(a.y, b.y, tol);
    EXPECT_NEAR(a.z, b.z, tol);
}

TEST(Geometer, RasterGuidedAndBruteForceAgreeOverASphere) {
    const rg::Geo geo = sphereGeo();
    const Mvp mvp = posedView();
    cn::render::IdsRenderer renderer(W, H);
    renderer.render(geo, mvp.view * mvp.model, mvp.projection, true);
    const IdsMaskGeometer guided(geo, mvp, renderer.ids());
    const BruteForceGeometer brute(geo, mvp, true);

    int compared = 0;
    for (int py = 2; py < H - 2; py += 3) {
        for (int px = 2; px < W - 2; px += 3) {
            const glm::vec2 p(float(px) + 0.3f, float(py) - 0.2f);
            const std::size_t face = renderer.ids().findFaceId(p);
            bool interior = face != NONE;
            for (const glm::vec2& d :
                 {glm::vec2(-1.5f, 0), glm::vec2(1.5f, 0), glm::vec2(0, -1.5f), glm::vec2(0, 1.5f)})
                interior = interior && renderer.ids().findFaceId(p + d) == face;
            if (!interior) continue;
            ++compared;
            glm::vec3 a, b;
            rg::SurfacePoint spA, spB;
            ASSERT_EQ(guided.unproject(p, &a, &spA), face) << px << "," << py;
            ASSERT_EQ(brute.unproject(p, &b, &spB), face) << px << "," << py;
            expectVecNear(a, b, 1e-4f);
            EXPECT_EQ(spA.pointIdx, spB.pointIdx);
            expectVecNear(spA.barycentric, spB.barycentric, 1e-4f);
            // The point is on the surface, in object coordinates, and matches its surface point.
            glm::vec3 mixed;
            ASSERT_TRUE(rg::getSurfacePoint(geo, spA, mixed));
            expectVecNear(a, mixed, 1e-4f);
            if (face < geo.mesh(0).facesCount()) {
                EXPECT_LT(std::abs(glm::length(a) - 1.0f), 0.05f);
            }
            // Asked for the surface point alone, the guided geometer still tests the face.
            rg::SurfacePoint only;
            EXPECT_EQ(guided.unproject(p, nullptr, &only), face);
            EXPECT_EQ(only.pointIdx, spA.pointIdx);
        }
    }
    EXPECT_GT(compared, 100);
}

// A finely tessellated card (rows x columns quads, each split in two triangles) in the plane z = 0.
rg::Geo cardGeo(float width, float height, int rows, int columns) {
    rg::MeshBuilder b;
    for (int r = 0; r <= rows; ++r)
        for (int c = 0; c <= columns; ++c)
            b.addPoint(
                glm::vec3(width * (float(c) / float(columns) - 0.5f), height * (float(r) / float(rows) - 0.5f), 0));
    const auto at = [columns](int r, int c) { return unsigned(r * (columns + 1) + c); };
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            b.addFace(std::vector<unsigned>{at(r, c), at(r, c + 1), at(r + 1, c + 1)});
            b.addFace(std::vector<unsigned>{at(r, c), at(r + 1, c + 1), at(r + 1, c)});
        }
    rg::Geo geo;
    geo.addMesh(b.mesh());
    return geo;
}

// The raster holds the face seen through each pixel's centre, so the centre of every covered pixel
// unprojects onto the face its cell names. Any other point of a covered pixel unprojects where a ray
// tested against every face lands, except at the silhouette and on slivers that hold no pixel centre
// near the point.
TEST(Geometer, EveryCoveredPixelUnprojectsOntoItsFace) {
    struct Case {
        std::string name;
        rg::Geo geo;
        glm::mat4 model;
        double hitShare;  // of the points a ray against every face finds; faces below a pixel hide from the raster
    };
    const Case cases[] = {
        {"sphere", sphereGeo(), posedView().model, 0.99},
        {"turned card", cardGeo(1.6f, 1.0f, 9, 13), math::toMat4(glm::vec3(0.5f, 0.4f, 0.3f), glm::vec3(0, 0, -1.5f)),
         0.99},
        {"tiny sphere", sphereGeo(), math::toMat4(glm::vec3(0.2f), glm::vec3(0.1f, 0.0f, -40.0f)), 0.5},
        {"frame-filling card", cardGeo(3.0f, 3.0f, 20, 20),
         math::toMat4(glm::vec3(0.1f, -0.2f, 0.7f), glm::vec3(0, 0, -0.4f)), 0.99},
    };
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> within(0.0f, 1.0f);
    for (const Case& c : cases) {
        Mvp mvp = posedView();
        mvp.model = c.model;
        cn::render::IdsRenderer renderer(W, H);
        renderer.render(c.geo, mvp.view * mvp.model, mvp.projection, true);
        const IdsMaskGeometer guided(c.geo, mvp, renderer.ids());
        const BruteForceGeometer brute(c.geo, mvp, true);
        const auto cellAt = [&](int x, int y) {
            return x < 0 || y < 0 || x >= W || y >= H ? NONE : renderer.ids().data[std::size_t(y) * W + std::size_t(x)];
        };
        std::size_t covered = 0, interior = 0, guidedHits = 0, bruteHits = 0;
        for (int y = 0; y < H; ++y) {
            for (int x = 0; x < W; ++x) {
                const std::size_t face = cellAt(x, y);
                if (face == NONE) continue;
                ++covered;
                glm::vec3 point;
                ASSERT_EQ(guided.unproject(glm::vec2(float(x) + 0.5f, float(y) + 0.5f), &point, nullptr), face)
                    << c.name << " pixel " << x << "," << y;
                if ((x + y) % 3 != 0) continue;  // a third of the pixels keeps the brute force affordable

                const glm::vec2 p(float(x) + within(rng), float(y) + within(rng));
                glm::vec3 a, b;
                const std::size_t fromRaster = guided.unproject(p, &a, nullptr);
                const std::size_t fromAll = brute.unproject(p, &b, nullptr);
                guidedHits += fromRaster != NONE;
                bruteHits += fromAll != NONE;
                bool inside = true, shown = false;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        inside = inside && cellAt(x + dx, y + dy) != NONE;
                        shown = shown || cellAt(x + dx, y + dy) == fromAll;
                    }
                if (!inside || fromAll == NONE) continue;
                ++interior;
                // A sliver (at a pole, say) that holds no pixel centre nearby is a face the raster cannot name.
                if (!shown && fromRaster == NONE) continue;
                ASSERT_NE(fromRaster, NONE) << c.name << " point " << p.x << "," << p.y;
                // On a shared edge either face may answer; the point is the same.
                expectVecNear(a, b, 1e-4f);
            }
        }
        EXPECT_GT(covered, 30u) << c.name;
        EXPECT_GT(interior, covered / 10) << c.name;
        EXPECT_GE(double(guidedHits), c.hitShare * double(bruteHits)) << c.name;
    }
}

TEST(Geometer, RasterGuidedMissesLeaveOutputsAlone) {
    const rg::Geo geo = sphereGeo();
    const Mvp mvp = identityView();
    const glm::mat4 away = math::toMat4(glm::vec3(0.0f), glm::vec3(0.0f, 0.0f, -5.0f));
    Mvp placed = mvp;
    placed.model = away;
    cn::render::IdsRenderer renderer(W, H);
    renderer.render(geo, placed.view * placed.model, placed.projection, true);
    const IdsMaskGeometer guided(geo, placed, renderer.ids());

    const glm::vec3 sentinel(42.0f);
    for (const glm::vec2& p : {glm::vec2(-3.0f, 10.0f), glm::vec2(500.0f, 10.0f), glm::vec2(2.0f, 2.0f)}) {
        glm::vec3 point = sentinel;
        rg::SurfacePoint sp;
        sp.pointIdx = {7, 7, 7};
        EXPECT_EQ(guided.unproject(p, &point, &sp), NONE);
        EXPECT_EQ(point, sentinel);
        EXPECT_EQ(sp.pointIdx[0], 7u);
    }

    // A raster that names face 0 everywhere: the exact point still has to lie on that face.
    cn::render::IdsRenderer::IdsMat everywhere(H, W);
    everywhere.set(0, 0, W, H, 0);
    const IdsMaskGeometer fooled(geo, placed, everywhere);
    glm::vec3 point = sentinel;
    EXPECT_EQ(fooled.unproject(glm::vec2(5.0f, 5.0f), &point, nullptr), NONE);
    EXPECT_EQ(point, sentinel);
    // A raster naming faces the geometry lacks answers "no face".
    everywhere.set(0, 0, W, H, 100000);
    EXPECT_EQ(fooled.unproject(glm::vec2(80.0f, 60.0f), &point, nullptr), NONE);
}

TEST(BruteForceGeometer, NearestFaceWinsAndTiesKeepTheLowerIndex) {
    const Mvp mvp = identityView();
    const auto square = [](float z) { return std::vector<glm::vec3>{{-1, -1, z}, {1, -1, z}, {1, 1, z}, {-1, 1, z}}; };
    rg::Geo geo;
    geo.addMesh(test_support::separateFacesMesh({square(-6), square(-3), square(-3), square(2)}));
    const BruteForceGeometer brute(geo, mvp, false);
    glm::vec3 point;
    rg::SurfacePoint sp;
    // Face 3 lies behind the camera; faces 1 and 2 tie at z = -3.
    EXPECT_EQ(brute.unproject(glm::vec2(85.0f, 62.0f), &point, &sp), 1u);
    EXPECT_NEAR(point.z, -3.0f, 1e-5f);
    EXPECT_EQ(sp.pointIdx[0], 4u);
}

TEST(BruteForceGeometer, BackFacesAreSkippedOnlyWhenAsked) {
    const Mvp mvp = identityView();
    // Clockwise as seen from the camera (y up).
    const rg::Geo geo = test_support::polygonGeo({{-1, -1, -4}, {-1, 1, -4}, {1, 1, -4}, {1, -1, -4}});
    glm::vec3 point;
    EXPECT_EQ(BruteForceGeometer(geo, mvp, true).unproject(glm::vec2(80, 60), &point, nullptr), NONE);
    EXPECT_EQ(BruteForceGeometer(geo, mvp, false).unproject(glm::vec2(80, 60), &point, nullptr), 0u);
}

TEST(Geometer, RepeatedAndDegenerateCorners) {
    const Mvp mvp = identityView();
    const glm::vec2 centre(80.0f, 60.0f);
    // First two corners coincide: the triangle of the three distinct corners.
    const rg::Geo repeated = test_support::polygonGeo({{-1, -1, -4}, {-1, -1, -4}, {2, -1, -4}, {-1, 2, -4}});
    rg::SurfacePoint sp;
    glm::vec3 point;
    ASSERT_EQ(BruteForceGeometer(repeated, mvp, false).unproject(centre, &point, &sp), 0u);
    EXPECT_EQ(sp.pointIdx, (std::array<std::size_t, 3>{0, 2, 3}));

    // Fewer than three distinct corners: never hit.
    const rg::Geo sliver = test_support::polygonGeo({{-1, -1, -4}, {1, 1, -4}, {1, 1, -4}, {-1, -1, -4}});
    EXPECT_EQ(BruteForceGeometer(sliver, mvp, false).unproject(centre, &point, &sp), NONE);

    // The first fan triangle is collinear: its plane is undefined, the hit non-finite, and it must not
    // be taken; the second fan triangle holds the point.
    const rg::Geo collinear = test_support::polygonGeo({{-1, -1, -4}, {0, -1, -4}, {1, -1, -4}, {-1, 2, -4}});
    ASSERT_EQ(BruteForceGeometer(collinear, mvp, false).unproject(centre, &point, &sp), 0u);
    EXPECT_TRUE(std::isfinite(point.x) && std::isfinite(point.y) && std::isfinite(point.z));
    expectVecNear(point, glm::vec3(0, 0, -4), 1e-5f);
    EXPECT_EQ(sp.pointIdx, (std::array<std::size_t, 3>{0, 2, 3}));
    cn::render::IdsRenderer renderer(W, H);
    renderer.render(collinear, mvp.view * mvp.model, mvp.projection, false);
    ASSERT_EQ(IdsMaskGeometer(collinear, mvp, renderer.ids()).unproject(centre, &point, &sp), 0u);
    EXPECT_TRUE(std::isfinite(point.x) && std::isfinite(point.y) && std::isfinite(point.z));

    glm::vec3 hit;
    math::Ray ray;
    ray.direction = glm::vec3(0, 0, -1);
    EXPECT_FALSE(math::intersectTriangle(ray, glm::vec3(-1, -1, -4), glm::vec3(0, -1, -4), glm::vec3(1, -1, -4), hit));

    // On the diagonal of a planar quad: the first fan triangle whose weights are all non-negative.
    const rg::Geo quad = test_support::polygonGeo({{-1, -1, -4}, {1, -1, -4}, {1, 1, -4}, {-1, 1, -4}});
    ASSERT_EQ(BruteForceGeometer(quad, mvp, false).unproject(centre, &point, &sp), 0u);
    EXPECT_EQ(sp.pointIdx, (std::array<std::size_t, 3>{0, 1, 2}));
}

TEST(Geometer, PointsComeBackInObjectCoordinates) {
    const Mvp mvp = posedView();
    const rg::Geo geo =
        test_support::polygonGeo({{-0.5f, -0.5f, 0}, {0.5f, -0.5f, 0}, {0.5f, 0.5f, 0}, {-0.5f, 0.5f, 0}});
    // Aim at the object point (0.1, -0.2, 0).
    const glm::vec3 target(0.1f, -0.2f, 0.0f);
    const glm::vec2 pixel(math::transform(target, mvp.projection * mvp.view * mvp.model));
    glm::vec3 point;
    rg::SurfacePoint sp;
    const BruteForceGeometer brute(geo, mvp, false);
    ASSERT_EQ(brute.unproject(pixel, &point, &sp), 0u);
    expectVecNear(point, target, 1e-4f);
    EXPECT_EQ(brute.model(), mvp.model);
    glm::vec3 mixed;
    ASSERT_TRUE(rg::getSurfacePoint(geo, sp, mixed));
    expectVecNear(mixed, target, 1e-4f);
}

TEST(Geometer, FacesNamingMissingPointsAreNeverHit) {
    // A mesh whose second face names points beyond its three: a corrupt input, not a read past the array.
    rg::Geo geo;
    geo.addMesh(rg::MeshBuilder()
                    .addPoint(glm::vec3(-1, -1, -4))
                    .addPoint(glm::vec3(1, -1, -4))
                    .addPoint(glm::vec3(0, 1, -4))
                    .addFace(std::vector<unsigned>{0, 1, 7})
                    .addFace(std::vector<unsigned>{0, 1, 2})
                    .mesh());
    const Mvp mvp = identityView();
    const glm::vec2 centre(80.0f, 60.0f);
    glm::vec3 point;
    EXPECT_EQ(BruteForceGeometer(geo, mvp, false).unproject(centre, &point, nullptr), 1u);

    cn::render::IdsRenderer::IdsMat broken(H, W);
    broken.set(0, 0, W, H, 0);
    EXPECT_EQ(IdsMaskGeometer(geo, mvp, broken).unproject(centre, &point, nullptr), NONE);

    rg::SurfacePoint sp;
    EXPECT_FALSE(rg::getSurfacePoint(geo, 0, glm::vec3(0, 0, -4), sp));
    EXPECT_TRUE(rg::getSurfacePoint(geo, 1, glm::vec3(0, 0, -4), sp));
}

TEST(Geometer, EdgeOnFacesGiveNoNonFiniteHits) {
    // Faces in planes through the camera: their image is a segment, and the viewing ray of a pixel on
    // that segment runs along the face's plane.
    const Mvp mvp = identityView();
    const std::vector<std::vector<glm::vec3>> faces = {
        {{0, -1, -3}, {0, 1, -3}, {0, 0, -6}},
        {{-1, 0, -3}, {0, 0, -6}, {1, 0, -3}},
        {{0, -1, -3}, {0, 1, -3}, {0, 1, -6}, {0, -1, -6}},
    };
    for (const auto& corners : faces) {
        const rg::Geo geo = test_support::polygonGeo(corners);
        for (const glm::vec2& p : {glm::vec2(80.0f, 60.0f), glm::vec2(80.0f, 75.0f), glm::vec2(70.0f, 60.0f)}) {
            glm::vec3 point(0.0f);
            rg::SurfacePoint sp;
            const std::size_t face = BruteForceGeometer(geo, mvp, false).unproject(p, &point, &sp);
            if (face != NONE) {
                EXPECT_TRUE(std::isfinite(point.x) && std::isfinite(point.y) && std::isfinite(point.z));
                EXPECT_TRUE(std::isfinite(sp.barycentric.x) && std::isfinite(sp.barycentric.y) &&
                            std::isfinite(sp.barycentric.z));
            }
            cn::render::IdsRenderer::IdsMat everywhere(H, W);
            everywhere.set(0, 0, W, H, 0);
            if (IdsMaskGeometer(geo, mvp, everywhere).unproject(p, &point, &sp) != NONE) {
                EXPECT_TRUE(std::isfinite(point.x) && std::isfinite(point.y) && std::isfinite(point.z));
            }
        }
    }
}

}  // namespace
