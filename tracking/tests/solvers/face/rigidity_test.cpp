#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "math/geometry.h"
#include "rigged_geo/mesh.h"
#include "tracking/solvers/face/rigidity.h"

namespace {

// The eight corners of a box centred on the origin, as the first mesh; a far-away second mesh that
// the rigidity must ignore.
rg::Geo makeBoxGeo(const glm::vec3& halfSize) {
    rg::MeshBuilder box;
    for (int i = 0; i < 8; ++i) {
        box.addPoint(glm::vec3(i & 1 ? halfSize.x : -halfSize.x, i & 2 ? halfSize.y : -halfSize.y,
                               i & 4 ? halfSize.z : -halfSize.z));
    }
    box.addFace(std::vector<std::uint32_t>{0, 1, 3});
    rg::MeshBuilder far;
    far.addPoint(glm::vec3(100.0f)).addPoint(glm::vec3(-100.0f)).addPoint(glm::vec3(100.0f, -100.0f, 0.0f));
    far.addFace(std::vector<std::uint32_t>{0, 1, 2});
    rg::Geo geo;
    geo.addMesh(box.mesh());
    geo.addMesh(far.mesh());
    return geo;
}

// An orthographic-like view of a flat box: camera at distance 10, focal 1000, so a half size of
// (2, 1.25) projects to 400 x 250 pixels.
cn::scene::Mvp makeView(float focal) {
    cn::scene::Mvp mvp;
    mvp.view = math::toMat4(glm::vec3(0.0f), glm::vec3(0.0f, 0.0f, -10.0f));
    mvp.viewInverse = glm::inverse(mvp.view);
    mvp.projection = cn::scene::pixelProjection(focal, 640.0f, 360.0f, 0.1f, 100.0f);
    return mvp;
}

TEST(Rigidity, OneOverTheLargerSideOfTheProjectedHead) {
    const rg::Geo geo = makeBoxGeo(glm::vec3(2.0f, 1.25f, 0.0f));
    EXPECT_NEAR(mw::reg::calculateRegularization(geo, makeView(1000.0f)), 1.0 / 400.0, 1e-7);
    const rg::Geo tall = makeBoxGeo(glm::vec3(1.0f, 3.0f, 0.0f));
    EXPECT_NEAR(mw::reg::calculateRegularization(tall, makeView(1000.0f)), 1.0 / 600.0, 1e-7);
    EXPECT_TRUE(std::isinf(mw::reg::calculateRegularization(rg::Geo(), makeView(1000.0f))));
}

TEST(Rigidity, SmallestScaleOverKeyFramesWithEnoughMatchings) {
    const rg::Geo geo = makeBoxGeo(glm::vec3(2.0f, 1.25f, 0.0f));
    auto keyFrame = [](float focal, std::size_t matchings) {
        mw::solver::KeyFrameMatchings k;
        k.mvp = makeView(focal);
        k.matchings.resize(matchings);
        return k;
    };
    double scale = 0.0;
    // The biggest view has only two matchings and does not count.
    ASSERT_TRUE(
        mw::reg::findRegularization(geo, {keyFrame(1000.0f, 3), keyFrame(4000.0f, 2), keyFrame(2000.0f, 5)}, scale));
    EXPECT_NEAR(scale, 1.0 / 800.0, 1e-7);
    EXPECT_FALSE(mw::reg::findRegularization(geo, {keyFrame(1000.0f, 2)}, scale));
    EXPECT_EQ(scale, std::numeric_limits<double>::max());
    EXPECT_FALSE(mw::reg::findRegularization(geo, {}, scale));
}

TEST(Rigidity, KnobAndScaleAreInverse) {
    for (double k : {0.5, 1.0, 3.0, 250.0}) {
        EXPECT_NEAR(mw::reg::residualsScale2rigidityKnob(mw::reg::rigidityKnob2residualsScale(k)), k, 1e-12 * k);
    }
    EXPECT_DOUBLE_EQ(mw::reg::rigidityKnob2residualsScale(2.0), 0.0005);
}

}  // namespace
