/*
 * Tests a SceneHolder built from the strip rig, along with the per-point colouring by bone
 * influence. The holder bakes the initial transform into a cached copy of the posed geometry. The
 * cache is refreshed when bones move, but later global transforms only affect bone queries.
 * Further tests cover moveBoneTo, copying and moving, refused moves and out-of-range indices. The
 * colouring tests check each painting mode against the strip's known weights and bone depths.
 */
#include <gtest/gtest.h>

#include <glm/gtc/constants.hpp>

#include "rigged_geo/rigged/scene_holder.h"
#include "support/strip_rig.h"

namespace {

using rg::testing::expectNear;
using rg::testing::makeStripRig;
using rg::testing::makeStripRigged;
using rg::testing::rotationZ;
using rg::testing::stripPoint;
using rg::testing::translation;

// Combines a rotation with a translation, so multiplying in the wrong order would change every
// placed point.
const glm::mat4 INITIAL = translation(10, 0, 0) * rotationZ(0.25f);

TEST(SceneHolder, ConstructionPlacesThePosedGeometry) {
    const rg::SceneHolder holder(makeStripRigged(), INITIAL);
    // The initial transform goes into the cached geometry, not into the global transform, which
    // starts as identity.
    EXPECT_EQ(holder.getGlobalTransform(), glm::mat4(1.0f));
    EXPECT_EQ(holder.getInitialGlobalTransform(), INITIAL);
    EXPECT_EQ(holder.getBonesCount(), 3u);
    // Bone names follow the bone indices given by makeStripRig.
    EXPECT_EQ(holder.getBoneName(2), "b2");
    EXPECT_FALSE(holder.empty());
    const rg::Geo expected = rg::transform(makeStripRig().geo, INITIAL);
    const rg::Geo& placed = holder.transformedGeo();
    for (size_t i = 0; i < expected.pointsCount(); ++i) {
        expectNear(placed.point(i), expected.point(i));
    }

    const rg::SceneHolder identity(makeStripRigged(), glm::mat4(1.0f));
    // With an identity initial transform, the cache must equal the rigged geometry's own
    // transformed result exactly, not just nearly.
    EXPECT_TRUE(identity.transformedGeo() == identity.riggedGeo().transformed());
}

TEST(SceneHolder, CacheFollowsBoneChangesButNotGlobalOnes) {
    rg::SceneHolder holder(makeStripRigged(), INITIAL);
    const rg::Geo before = holder.transformedGeo();

    holder.setGlobalTransform(translation(0, 0, 5));
    // A global transform changes bone queries only, never the cached geometry.
    EXPECT_TRUE(holder.transformedGeo() == before);
    // Bone 1 binds at (2, 1, 0), and its parent node b0_end sits at b0's (0, 1, 0) plus (1, 0, 0),
    // which is (1, 1, 0).
    expectNear(holder.getBoneGlobalTransform(1), translation(0, 0, 5) * INITIAL * translation(2, 1, 0));
    expectNear(holder.getBoneParentTransform(1), translation(0, 0, 5) * INITIAL * translation(1, 1, 0));

    // A read that brings the rigged geometry up to date in between must not let a stale cache through.
    const glm::mat4 pose = translation(1, 0, 0) * rotationZ(glm::half_pi<float>());
    holder.setBoneTransformation(1, pose);
    // This read brings the rigged geometry up to date, so changed() no longer tells transformedGeo
    // that it must rebuild.
    holder.getBoneGlobalTransform(2);
    EXPECT_FALSE(holder.riggedGeo().changed());
    const rg::Geo& after = holder.transformedGeo();
    // Traced: the point (3, 0.5, 0) is (1, -0.5, 0) in bone 1's bind space, and rotating it by 90
    // degrees gives (0.5, 1, 0). The new global is translation(2, 1, 0), because b0_end's (1, 1,
    // 0) plus the pose's (1, 0, 0) gives (2, 1, 0). The result is (2.5, 2, 0) before INITIAL.
    expectNear(after.point(stripPoint(3, 1)), glm::vec3(INITIAL * glm::vec4(2.5f, 2.0f, 0.0f, 1.0f)));
    // Section 0 is weighted by b0 alone, and b0 did not move.
    expectNear(after.point(stripPoint(0, 1)), before.point(stripPoint(0, 1)));

    // Setting the same matrix again leaves the rigged geometry unchanged.
    holder.setBoneTransformation(1, pose);
    EXPECT_FALSE(holder.riggedGeo().changed());
    // The initial local transform comes from bindLocals, while the current one is the pose.
    EXPECT_EQ(holder.getInitialBoneLocalTransform(1), translation(1, 0, 0));
    EXPECT_EQ(holder.getBoneLocalTransform(1), pose);
}

TEST(SceneHolder, MoveBoneToLandsOnTheTarget) {
    rg::SceneHolder holder(makeStripRigged(), INITIAL);
    holder.setGlobalTransform(translation(0, 3, 0) * rotationZ(-0.5f));
    const glm::mat4 target = translation(4, 5, 6) * rotationZ(1.0f);
    // The target is given in scene space, so it already includes the global transform set above.
    holder.moveBoneTo(target, 1);
    // The looser tolerance absorbs the matrix inversions that moveBoneTo relies on.
    expectNear(holder.getBoneGlobalTransform(1), target, 1e-4f);
    // The child follows: its scene transform is the target times its own local transform.
    expectNear(holder.getBoneGlobalTransform(2), target * holder.getBoneLocalTransform(2), 1e-4f);
    // And the cached geometry moved with it.
    const glm::vec3 expected =
        glm::vec3(glm::inverse(holder.getGlobalTransform()) * target * glm::vec4(1.0f, -0.5f, 0.0f, 1.0f));
    // The point is (1, -0.5, 0) in bone 1's space. The inverse global transform brings it back
    // into cache space, which holds INITIAL but not the global transform.
    expectNear(holder.transformedGeo().point(stripPoint(3, 1)), expected, 1e-4f);
}

TEST(SceneHolder, CopyAndMove) {
    rg::SceneHolder holder(makeStripRigged(), INITIAL);
    holder.setBoneTransformation(1, translation(1, 0, 0) * rotationZ(0.5f));
    // The copy is taken before the move, so it holds the same posed cache to compare with.
    const rg::SceneHolder copy = holder;
    rg::SceneHolder moved = std::move(holder);
    EXPECT_TRUE(copy.transformedGeo() == moved.transformedGeo());
    EXPECT_TRUE(holder.empty());
    // The moved-from holder is left empty, with no cached points.
    EXPECT_EQ(holder.transformedGeo().pointsCount(), 0u);
}

TEST(AffectionColors, WithoutBonesEveryPointHasTheFirstColour) {
    const rg::testing::StripRig rig = makeStripRig();
    // Passes no bones and no bind locals, over the same geometry and nodes.
    const rg::RiggedGeo rigged(rig.geo, {}, rig.nodes, {}, false);
    const glm::vec3 first(0.2f, 0.4f, 0.6f);
    const auto colors = rg::generateAffectionsBasedColors(rigged, rg::PaintingMode::RAINBOW, first, glm::vec3(1.0f));
    ASSERT_EQ(colors.size(), rig.geo.pointsCount());
    for (const glm::vec3& c : colors) {
        EXPECT_EQ(c, first);
    }
}

TEST(AffectionColors, BoneColoursPerMode) {
    // Depths in the strip rig: b0 1, b1 2, b2 3.
    const rg::RiggedGeo rigged = makeStripRigged();
    // The first and second colours are read differently per mode, as the cases below show.
    const glm::vec3 red(1, 0, 0), green(0, 1, 0), blue(0, 0, 1), grey(0.5f, 0.5f, 0.5f);
    struct Case {
        rg::PaintingMode mode;
        glm::vec3 first, second;
        glm::vec3 b0, b1, b2;
    };
    // TWO_COLORS alternates per bone index, starting with the second colour. A grey first colour
    // has no saturation, so hue steps leave it grey. An unknown mode gives black.
    const Case cases[] = {
        {rg::PaintingMode::TWO_COLORS, red, green, green, red, green},
        {rg::PaintingMode::RAINBOW, red, grey, red, green, blue},        // hue steps of 120
        {rg::PaintingMode::DEPTH_RAINBOW, red, grey, green, blue, red},  // depth 3 gives hue 360
        {rg::PaintingMode::RAINBOW, grey, red, grey, grey, grey},        // no saturation
        {rg::PaintingMode::DEPTH_RAINBOW, grey, red, grey, grey, grey},
        {static_cast<rg::PaintingMode>(7), red, green, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        const auto colors = rg::generateAffectionsBasedColors(rigged, c.mode, c.first, c.second);
        expectNear(colors[stripPoint(0, 0)], c.b0);
        expectNear(colors[stripPoint(3, 0)], c.b1);
        expectNear(colors[stripPoint(6, 0)], c.b2);
        // Section 2 carries 0.5 of b0 and 0.5 of b1, so its colour is their weighted sum.
        expectNear(colors[stripPoint(2, 0)], 0.5f * c.b0 + 0.5f * c.b1);  // blended, not normalised
    }
}

}  // namespace

namespace {

TEST(SceneHolder, MoveBoneToUnderASingularParentIsRefused) {
    rg::SceneHolder holder(makeStripRigged(), INITIAL);
    // A zero global transform makes the parent's scene transform singular, so the local transform
    // cannot be solved for.
    holder.setGlobalTransform(glm::mat4(0.0f));
    const glm::mat4 before = holder.getBoneLocalTransform(1);
    EXPECT_THROW(holder.moveBoneTo(translation(1, 2, 3), 1), rg::RiggedGeoException);
    // The refused move must leave the bone's local transform as it was.
    EXPECT_EQ(holder.getBoneLocalTransform(1), before);
}

TEST(SceneHolder, BoneIndicesOutOfRangeThrow) {
    rg::SceneHolder holder(makeStripRigged(), INITIAL);
    // The rig has three bones, so 3 is the first invalid bone index.
    EXPECT_THROW(holder.setBoneTransformation(3, glm::mat4(1.0f)), std::out_of_range);
    EXPECT_THROW(holder.getBoneGlobalTransform(3), std::out_of_range);
    EXPECT_THROW(holder.getBoneParentTransform(7), std::out_of_range);
    EXPECT_THROW(holder.getBoneName(3), std::out_of_range);
    EXPECT_THROW(holder.getInitialBoneLocalTransform(3), std::out_of_range);
    // Point index 1000 lies far past the 14 strip points and the 3 triangle points.
    EXPECT_THROW(holder.riggedGeo().pointBoneAffectionsCount(1000), std::out_of_range);
}

}  // namespace
