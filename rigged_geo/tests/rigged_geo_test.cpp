/*
 * Exercises RiggedGeo on a small strip rig from the support helpers, skinning its bind geometry by
 * bone weights, offsets and per-bone local transforms placed through a node tree. transformed()
 * recomputes the posed geometry lazily, and changed() reports whether a recomputation is pending.
 * The checks cover skinning of points and normals, change detection, bone lookup, and the bones
 * forest and node-tree simplification. They also cover construction from already posed geometry by
 * undoing each point's blend, scaling, validation of bone data, copy and move, and how copies
 * share one rig until one of them scales or simplifies it.
 */
#include <gtest/gtest.h>

#include <glm/gtc/constants.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "rigged_geo/mesh.h"
#include "rigged_geo/rigged/rigged_geo.h"
#include "support/strip_rig.h"

namespace {

using rg::testing::expectNear;
using rg::testing::makeStripRig;
using rg::testing::makeStripRigged;
using rg::testing::rotationZ;
using rg::testing::stripPoint;
using rg::testing::translation;

// Used for 90 degree turns about z, which map a relative (x, y) to (-y, x).
const float HALF_PI = glm::half_pi<float>();

TEST(RiggedGeo, BindPoseGivesBackTheGeometry) {
    const rg::testing::StripRig rig = makeStripRig();
    const rg::RiggedGeo rigged = makeStripRigged();
    // A fresh object has a recalculation pending; the first transformed() performs it and clears
    // the flag.
    EXPECT_TRUE(rigged.changed());
    const rg::Geo& posed = rigged.transformed();
    EXPECT_FALSE(rigged.changed());
    ASSERT_EQ(posed.pointsCount(), rig.geo.pointsCount());
    for (size_t i = 0; i < posed.pointsCount(); ++i) {
        expectNear(posed.point(i), rig.geo.point(i));
    }
    // Bone nodes' own transforms (x + 100) are ignored; the local transforms place the bones.
    expectNear(rigged.globalTransform(1), translation(2, 1, 0));
    // Globals compose as parent global times local: b1's parent sits at (1, 1, 0) and b1 at (2, 1,
    // 0), so b1's bind local is translation(1, 0, 0), the same translation the later poses keep.
    expectNear(rigged.globalParentTransform(1), translation(1, 1, 0));
    expectNear(rigged.globalParentTransform(0), translation(0, 1, 0));
}

TEST(RiggedGeo, SkinsPointsAndNormalsOfAPose) {
    rg::RiggedGeo rigged = makeStripRigged();
    // Keeps b1's bind translation and adds the turn, so the rotation happens about b1's origin (2,
    // 1, 0).
    rigged.setLocalTransform(1, translation(1, 0, 0) * rotationZ(HALF_PI));
    const rg::Geo& posed = rigged.transformed();

    // Rotation by 90 degrees about b1's origin (2, 1, 0); b2 follows its parent.
    struct Case {
        size_t point;
        glm::vec3 expected;
    };
    const Case cases[] = {
        {stripPoint(0, 1), {0.0f, 0.5f, 0.0f}},  // b0 only: unmoved
        {stripPoint(3, 1), {2.5f, 2.0f, 0.0f}},  // (3, 0.5) -> relative (1, -0.5) -> (0.5, 1)
        {stripPoint(3, 0), {3.5f, 2.0f, 0.0f}},  // (3, -0.5) -> relative (1, -1.5) -> (1.5, 1)
        {stripPoint(5, 1), {2.5f, 4.0f, 0.0f}},  // b2: (5, 0.5) -> relative (3, -0.5) -> (0.5, 3)
        {stripPoint(2, 1), {0.5f * 2.0f + 0.5f * 2.5f, 0.5f * 0.5f + 0.5f * 1.0f, 0.0f}},  // half b0, half b1
    };
    for (const Case& c : cases) {
        // Tags any failure with the point index being checked.
        SCOPED_TRACE(c.point);
        expectNear(posed.point(c.point), c.expected);
    }
    // The triangle (second mesh, b2 only): (5, 0, 1) -> relative (3, -1) -> (1, 3), z kept.
    expectNear(posed.point(posed.flatPointIdx(1, 0)), {3.0f, 4.0f, 1.0f});

    // Point-based normals of b1/b2 points turn with the bone; vertex-based ones of the triangle too.
    expectNear(posed.mesh(0).normal(stripPoint(3, 0)), {0.0f, 1.0f, 0.0f});
    expectNear(posed.mesh(0).normal(stripPoint(0, 0)), {1.0f, 0.0f, 0.0f});
    expectNear(posed.mesh(1).normal(0), {0.0f, 1.0f, 0.0f});
    expectNear(posed.mesh(1).normal(1), {-1.0f, 0.0f, 0.0f});
    expectNear(posed.mesh(1).normal(2), {0.0f, 0.0f, 1.0f});
}

TEST(RiggedGeo, HalfWeightsAreNotRenormalised) {
    rg::testing::StripRig rig = makeStripRig();
    // Gives bone 0 a single entry for mesh 0, weight 0.5 on one point, so that point's weights sum
    // to 0.5. For a point at (0, -0.5, 0), scaling by 0.5 gives (0, -0.25, 0).
    rig.bones[0].weights[0] = {{stripPoint(0, 0), 0.5f}};
    // The last argument false hands the geometry in as bind pose; true, used further down, hands
    // it in as posed.
    const rg::RiggedGeo rigged(rig.geo, rig.bones, rig.nodes, rig.bindLocals, false);
    // S = 0.5 * G0 * offset0 = 0.5 * identity, then S[3][3] = 1: the point is halved.
    expectNear(rigged.transformed().point(stripPoint(0, 0)), {0.0f, -0.25f, 0.0f});
}

TEST(RiggedGeo, SetLocalTransformDetectsChanges) {
    rg::RiggedGeo rigged = makeStripRigged();
    rigged.transformed();
    rigged.setLocalTransform(1, translation(1, 0, 0));
    // The bind local of b1 is already translation(1, 0, 0), so setting it again leaves the object
    // clean.
    EXPECT_FALSE(rigged.changed()) << "an equal matrix changes nothing";

    glm::mat4 nan = translation(1, 0, 0);
    // NaN compares unequal even to itself, so a matrix holding one never equals the stored one.
    nan[2][1] = std::numeric_limits<float>::quiet_NaN();
    rigged.setLocalTransform(1, nan);
    EXPECT_TRUE(rigged.changed());
    rigged.transformed();
    rigged.setLocalTransform(1, nan);
    EXPECT_TRUE(rigged.changed()) << "a NaN element always counts as different";

    rigged.setLocalTransform(1, translation(1, 0, 0));
    rigged.setLocalTransform(2, translation(3, 0, 0));
    EXPECT_TRUE(rigged.changed());
    // b2's parent global is b1's (2, 1, 0); a local translation of (3, 0, 0) puts b2 at (5, 1, 0).
    expectNear(rigged.globalTransform(2), translation(5, 1, 0), 1e-5f);
    // Asking for a global transform performs the pending recalculation, which clears the flag just
    // as transformed() does.
    EXPECT_FALSE(rigged.changed());
}

TEST(RiggedGeo, BoneLookup) {
    rg::testing::StripRig rig = makeStripRig();
    // Duplicates b1 with its name and then drops its weights, so the copy skins nothing.
    rig.bones.push_back(rig.bones[1]);  // a second bone named b1
    rig.bones.back().weights.clear();
    const rg::RiggedGeo rigged(rig.geo, rig.bones, rig.nodes, rig.bindLocals, false);
    EXPECT_EQ(rigged.bonesCount(), 4u);
    // Three bind locals for four bones: the missing fourth is identity.
    EXPECT_EQ(rigged.localTransforms().size(), 4u) << "missing local transforms are filled with identity";
    // Name lookup gives the first bone with that name.
    EXPECT_EQ(rigged.boneIdx("b1"), 1u);
    EXPECT_TRUE(rigged.boneExists("b2"));
    EXPECT_FALSE(rigged.boneExists("nope"));
    // A missing name throws std::out_of_range instead of returning a sentinel; boneExists is the
    // non-throwing check.
    try {
        rigged.boneIdx("nope");
        FAIL() << "expected std::out_of_range";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "map::at");
    }
    // Only the first of two bones with one name is placed by the node tree.
    expectNear(rigged.globalTransform(3), glm::mat4(1.0f));
    expectNear(rigged.globalParentTransform(3), glm::mat4(1.0f));
}

TEST(RiggedGeo, BoneThatNoNodeCarriesSkinsByItsOffsetAlone) {
    rg::testing::StripRig rig = makeStripRig();
    // With no node named "nowhere", bone 2 never gets a global transform from the tree.
    rig.bones[2].name = "nowhere";
    rg::RiggedGeo rigged(rig.geo, rig.bones, rig.nodes, rig.bindLocals, false);
    rigged.setLocalTransform(2, translation(5, 5, 5) * rotationZ(1.0f));  // reaches no global transform
    expectNear(rigged.globalTransform(2), glm::mat4(1.0f));
    expectNear(rigged.globalParentTransform(2), glm::mat4(1.0f));
    // Offset of b2 = inverse(translation(4, 1, 0)).
    expectNear(rigged.transformed().point(stripPoint(5, 1)), {1.0f, -0.5f, 0.0f});
    ASSERT_EQ(rigged.bonesForest().size(), 1u);
    // b1 keeps its place in the forest but has no bone child left.
    EXPECT_EQ(rigged.bonesForest()[0].child(0).childrenCount(), 0u);
}

TEST(RiggedGeo, BonesForestSkipsNonBoneNodes) {
    const rg::RiggedGeo rigged = makeStripRigged();
    ASSERT_EQ(rigged.bonesForest().size(), 1u);
    const rg::BonesTree& b0 = rigged.bonesForest()[0];
    EXPECT_EQ(b0.boneIdx(), 0u);
    ASSERT_EQ(b0.childrenCount(), 1u);
    EXPECT_EQ(b0.child(0).boneIdx(), 1u);
    ASSERT_EQ(b0.child(0).childrenCount(), 1u);
    EXPECT_EQ(b0.child(0).child(0).boneIdx(), 2u);
    EXPECT_EQ(b0.child(0).child(0).childrenCount(), 0u);

    // A bone whose single non-bone child has two bone children gets both; two root bones make two trees.
    const std::map<std::string, size_t> names{{"a", 0}, {"b", 1}, {"c", 2}, {"d", 3}};
    rg::GeoNode root("root", glm::mat4(1.0f));
    rg::GeoNode a("a", glm::mat4(1.0f));
    rg::GeoNode between("between", glm::mat4(1.0f));
    between.addChild(rg::GeoNode("b", glm::mat4(1.0f)));
    between.addChild(rg::GeoNode("c", glm::mat4(1.0f)));
    a.addChild(rg::GeoNode("leaf", glm::mat4(1.0f)));
    a.addChild(between);
    root.addChild(a);
    root.addChild(rg::GeoNode("d", glm::mat4(1.0f)));
    const std::vector<rg::BonesTree> forest = rg::buildBonesForest(names, root);
    ASSERT_EQ(forest.size(), 2u);
    EXPECT_EQ(forest[0].boneIdx(), 0u);
    ASSERT_EQ(forest[0].childrenCount(), 2u);
    EXPECT_EQ(forest[0].child(0).boneIdx(), 1u);
    EXPECT_EQ(forest[0].child(1).boneIdx(), 2u);
    EXPECT_EQ(forest[1].boneIdx(), 3u);
}

TEST(RiggedGeo, OptimizeNodesTreeKeepsBoneTransforms) {
    rg::RiggedGeo rigged = makeStripRigged();
    rigged.setLocalTransform(1, translation(1, 0, 0) * rotationZ(0.3f));
    std::vector<glm::mat4> before;
    for (size_t b = 0; b < rigged.bonesCount(); ++b) {
        before.push_back(rigged.globalTransform(b));
    }
    rigged.optimizeNodesTree();
    // scene -> armature collapse into "scene"; the non-bone leaf b2_leaf goes; b0_end stays between bones.
    const rg::GeoNode& root = rigged.getNodesTree();
    EXPECT_EQ(root.name(), "scene");
    ASSERT_EQ(root.childrenCount(), 1u);
    EXPECT_EQ(root.child(0).name(), "b0");
    EXPECT_EQ(root.child(0).child(0).name(), "b0_end");
    const rg::GeoNode& b2 = root.child(0).child(0).child(0).child(0);
    EXPECT_EQ(b2.name(), "b2");
    EXPECT_EQ(b2.childrenCount(), 0u);
    for (size_t b = 0; b < rigged.bonesCount(); ++b) {
        // Recomputes globals from the simplified tree with the same locals and name map.
        const auto again = rg::detail::calculateGlobalTransforms<float>(rigged.getNodesTree(), rigged.localTransforms(),
                                                                        rigged.boneNameToIdx());
        expectNear(again.global[b], before[b]);
    }
}

TEST(NodesTree, CollapseAndRemoveExamples) {
    const std::map<std::string, size_t> names{{"C", 0}};
    const glm::mat4 a = translation(1, 0, 0), b = rotationZ(0.5f);

    // root(A) -> N(B) -> C(bone): the root takes A·B and C as its only child.
    rg::GeoNode root("root", a);
    rg::GeoNode n("N", b);
    n.addChild(rg::GeoNode("C", glm::mat4(1.0f)));
    root.addChild(n);
    rg::collapseNonBoneNodes(names, root);
    EXPECT_EQ(root.name(), "root");
    // Folding N into its parent multiplies in parent-then-child order, giving A·B and not B·A.
    expectNear(root.transform(), a * b);
    ASSERT_EQ(root.childrenCount(), 1u);
    EXPECT_EQ(root.child(0).name(), "C");

    // N whose only children are non-bone leaves stays, as a leaf.
    rg::GeoNode top("top", glm::mat4(1.0f));
    rg::GeoNode m("M", glm::mat4(1.0f));
    m.addChild(rg::GeoNode("l1", glm::mat4(1.0f)));
    m.addChild(rg::GeoNode("l2", glm::mat4(1.0f)));
    top.addChild(m);
    top.addChild(rg::GeoNode("C", glm::mat4(1.0f)));
    top.addChild(rg::GeoNode("l3", glm::mat4(1.0f)));
    // Leaves are judged as the tree stood before the call: l1, l2 and l3 go, and M, left
    // childless, stays.
    rg::removeNonBoneLeaves(names, top);
    ASSERT_EQ(top.childrenCount(), 2u);
    EXPECT_EQ(top.child(0).name(), "M");
    EXPECT_EQ(top.child(0).childrenCount(), 0u);
    EXPECT_EQ(top.child(1).name(), "C");
}

TEST(GeoNode, CopiesAreDeep) {
    rg::GeoNode root("root", glm::mat4(1.0f));
    root.addChild(rg::GeoNode("child", glm::mat4(1.0f)));
    rg::GeoNode copy = root;
    // Editing a copied child must not reach the original, so children are copied, not shared.
    copy.child(0).transform() = translation(1, 2, 3);
    EXPECT_EQ(root.child(0).transform(), glm::mat4(1.0f));
    // Copying a node's children into itself appends one copy of its single child, giving two.
    root.copyChildren(root);
    EXPECT_EQ(root.childrenCount(), 2u);
}

TEST(RiggedGeo, PosedConstructionRoundTrip) {
    rg::testing::StripRig rig = makeStripRig();
    // Non-trivial bind locals make the posed points differ from the bind points, so the round trip
    // below has something to undo.
    rig.bindLocals[1] = translation(1, 0, 0) * rotationZ(0.7f);
    rig.bindLocals[2] = translation(2, 0.5f, 0) * rotationZ(-0.4f);
    // Pose the geometry with those locals, then hand the posed geometry in as posed.
    const rg::RiggedGeo forward(rig.geo, rig.bones, rig.nodes, rig.bindLocals, false);
    const rg::Geo posed = forward.transformed();
    // With true, the constructor derives bind points by inverting each point's blend matrix, and
    // the next transformed() must reproduce its input within 1e-4.
    const rg::RiggedGeo fromPosed(posed, rig.bones, rig.nodes, rig.bindLocals, true);
    EXPECT_TRUE(fromPosed.changed());
    const rg::Geo& again = fromPosed.transformed();
    for (size_t i = 0; i < posed.pointsCount(); ++i) {
        expectNear(again.point(i), posed.point(i), 1e-4f);
    }
    for (size_t k = 0; k < posed.mesh(1).normalsCount(); ++k) {
        expectNear(again.mesh(1).normal(k), posed.mesh(1).normal(k), 1e-4f);
    }
}

// A point whose blend cannot be undone has no bind position to skin from: it comes back exactly where
// it was given, as bind value and when posed, also in another pose; the other points are posed as usual.
TEST(RiggedGeo, PosedConstructionKeepsPointsWithSingularBlend) {
    struct Case {
        const char* what;
        std::vector<size_t> singular;  // geometry-wide points
        std::vector<size_t> regular;
    };
    const size_t triangle = stripPoint(7, 0);  // first point of the second mesh
    const Case cases[] = {
        {"zero weights", {stripPoint(0, 0), stripPoint(0, 1)}, {stripPoint(1, 0), stripPoint(3, 1)}},
        {"bone scaled to zero",
         {stripPoint(5, 0), stripPoint(6, 1), triangle, triangle + 2},
         {stripPoint(4, 0), stripPoint(3, 1)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rg::testing::StripRig rig = makeStripRig();
        // The first singular point tells which of the two cases to build.
        if (c.singular.front() == stripPoint(0, 0)) {
            // Zeroing bone 0's first two entries for mesh 0 leaves those points with a zero blend,
            // which cannot be inverted.
            rig.bones[0].weights[0][0].second = 0.0f;
            rig.bones[0].weights[0][1].second = 0.0f;
        } else {
            // glm::mat4(glm::mat3(0)) zeroes the 3x3 part and keeps 1 at [3][3], collapsing b2 to
            // a point. Points skinned by b2 alone, including the triangle's, then get a singular
            // blend.
            rig.bindLocals[2] = rig.bindLocals[2] * glm::mat4(glm::mat3(0.0f));
        }
        // Turns b1 so the regular points do move between bind and pose.
        rig.bindLocals[1] = rig.bindLocals[1] * rotationZ(0.3f);
        const rg::RiggedGeo rigged(rig.geo, rig.bones, rig.nodes, rig.bindLocals, true);
        // The copy must keep the singular points exactly as the original does.
        const rg::RiggedGeo copy = rigged;
        const rg::Geo& posed = copy.transformed();
        for (size_t i : c.singular) {
            EXPECT_EQ(rigged.untransformed().points[i], rig.geo.point(i)) << i;
            EXPECT_EQ(posed.point(i), rig.geo.point(i)) << i;
            // Such points have their affections dropped, which is why any set of globals leaves
            // them where given.
            EXPECT_EQ(rigged.pointBoneAffectionsCount(i), 0u) << i;
            // Globals of 2 times identity would move any skinned point, yet the kept point comes
            // back unchanged.
            const glm::dvec3 p = rigged.transformedPoint<double>(i, std::vector<glm::dmat4>(3, glm::dmat4(2.0)));
            EXPECT_EQ(glm::vec3(p), rig.geo.point(i)) << i;
        }
        for (size_t i : c.regular) {
            expectNear(posed.point(i), rig.geo.point(i), 1e-4f);
        }
        for (size_t k = 0; k < posed.mesh(0).normalsCount(); ++k) {
            expectNear(posed.mesh(0).normal(k), rig.geo.mesh(0).normal(k), 1e-4f);
        }
        for (size_t k = 0; k < posed.mesh(1).normalsCount(); ++k) {
            expectNear(posed.mesh(1).normal(k), rig.geo.mesh(1).normal(k), 1e-4f);
        }

        rg::RiggedGeo moved = rigged;
        // A new pose for b0 moves the regular points but leaves the kept ones exactly where given.
        moved.setLocalTransform(0, rig.bindLocals[0] * rotationZ(0.5f));
        for (size_t i : c.singular) {
            EXPECT_EQ(moved.transformed().point(i), rig.geo.point(i)) << i;
        }
    }
}

TEST(RiggedGeo, WithoutBones) {
    const rg::testing::StripRig rig = makeStripRig();
    // With no bones, the one bind local given is not kept, and nothing is pending.
    rg::RiggedGeo rigged(rig.geo, {}, rig.nodes, {translation(1, 2, 3)}, false);
    EXPECT_FALSE(rigged.changed());
    EXPECT_TRUE(rigged.transformed() == rig.geo);
    EXPECT_EQ(rigged.pointBoneAffectionsCount(0), 0u);
    EXPECT_TRUE(rigged.bonesForest().empty());
    EXPECT_TRUE(rigged.localTransforms().empty());
    rigged.applyScale(2.0f);
    // Scaling multiplies bind points by 2, so (6, 0.5) becomes (12, 1). It also scales
    // translations in the node tree: the root's translation (0, 1, 0) becomes (0, 2, 0).
    expectNear(rigged.transformed().point(stripPoint(6, 1)), {12.0f, 1.0f, 0.0f});
    expectNear(rigged.getNodesTree().transform(), translation(0, 2, 0));
    // With no bones, an empty list of globals is enough and the scaled bind point comes back.
    const glm::dvec3 p = rigged.transformedPoint<double>(stripPoint(6, 1), {});
    EXPECT_DOUBLE_EQ(p.x, 12.0);
}

TEST(RiggedGeo, ApplyScaleScalesTranslationsOnly) {
    rg::RiggedGeo rigged = makeStripRigged();
    rigged.setLocalTransform(1, translation(1, 0, 0) * rotationZ(HALF_PI));
    const rg::Geo before = rigged.transformed();
    // A factor of 1 changes nothing, so no recalculation is pending.
    rigged.applyScale(1.0f);
    EXPECT_FALSE(rigged.changed());

    rigged.applyScale(2.0f);
    // A translation far below the 1e-4 tolerance still differs from the stored local, so the next
    // transformed() recomputes.
    rigged.setLocalTransform(0, translation(0, 0, 1e-9f));  // force a recalculation
    const rg::Geo& after = rigged.transformed();
    for (size_t i = 0; i < before.pointsCount(); ++i) {
        // Points, offsets and local translations all scale by 2 and rotations stay, so every posed
        // point doubles and normals keep their direction.
        expectNear(after.point(i), 2.0f * before.point(i), 1e-4f);
    }
    expectNear(after.mesh(0).normal(stripPoint(3, 0)), before.mesh(0).normal(stripPoint(3, 0)));
    // The stored local keeps its rotation; only its translation goes from 1 to 2.
    expectNear(rigged.localTransform(1), translation(2, 0, 0) * rotationZ(HALF_PI));
}

TEST(RiggedGeo, AffectionsAndAffectedBones) {
    const rg::RiggedGeo rigged = makeStripRigged();
    ASSERT_EQ(rigged.pointBoneAffectionsCount(stripPoint(4, 0)), 2u);
    EXPECT_EQ(rigged.pointBoneAffection(stripPoint(4, 0), 0).boneIdx, 1u);
    // Affections list bones in index order with their raw weights: b1 with 0.3, then b2.
    EXPECT_FLOAT_EQ(rigged.pointBoneAffection(stripPoint(4, 0), 0).weight, 0.3f);
    EXPECT_EQ(rigged.pointBoneAffection(stripPoint(4, 0), 1).boneIdx, 2u);

    struct Case {
        size_t a, b, c;
        std::vector<bool> expected;
    };
    const Case cases[] = {
        {stripPoint(0, 0), stripPoint(0, 1), stripPoint(1, 0), {true, false, false}},
        {stripPoint(6, 0), stripPoint(6, 1), stripPoint(5, 0), {true, true, true}},  // leaf bone + ancestors
        {stripPoint(3, 0), stripPoint(3, 1), stripPoint(3, 0), {true, true, false}},
    };
    for (const Case& c : cases) {
        rg::SurfacePoint sp;
        // Only the three corner indices decide the result.
        sp.barycentric = glm::vec3(1.0f, 0.0f, 0.0f);  // weights do not matter
        sp.pointIdx[0] = c.a;
        sp.pointIdx[1] = c.b;
        sp.pointIdx[2] = c.c;
        EXPECT_EQ(rg::getAffectedBones({sp}, rigged), c.expected);
    }
}

TEST(RiggedGeo, RejectsBoneDataThatDoesNotFitTheGeometry) {
    struct Case {
        const char* what;
        void (*spoil)(rg::testing::StripRig&);
    };
    const Case cases[] = {
        {"point index",
         [](rg::testing::StripRig& r) {
             // Index 100 lies past every point of the strip.
             r.bones[0].weights[0].push_back({100, 1.0f});
         }},
        {"mesh count", [](rg::testing::StripRig& r) { r.bones[0].weights.resize(3); }},
        {"offsets", [](rg::testing::StripRig& r) { r.bones[2].offsets.resize(1); }},
    };
    for (const Case& c : cases) {
        rg::testing::StripRig rig = makeStripRig();
        c.spoil(rig);
        EXPECT_THROW(rg::RiggedGeo(rig.geo, rig.bones, rig.nodes, rig.bindLocals, false), rg::RiggedGeoException)
            << c.what;
    }
}

TEST(RiggedGeo, CopyAndMove) {
    rg::RiggedGeo rigged = makeStripRigged();
    rigged.setLocalTransform(1, translation(1, 0, 0) * rotationZ(HALF_PI));
    rg::RiggedGeo copy = rigged;
    // A copy keeps the pending recalculation of its source.
    EXPECT_TRUE(copy.changed());
    rg::RiggedGeo moved = std::move(rigged);
    // A moved-from object is left empty: no bones, nothing pending, an unnamed tree and no meshes.
    EXPECT_EQ(rigged.bonesCount(), 0u);
    EXPECT_FALSE(rigged.changed());
    EXPECT_EQ(rigged.getNodesTree().name(), "");
    EXPECT_EQ(rigged.transformed().meshesCount(), 0u);
    EXPECT_TRUE(moved.transformed() == copy.transformed());
}

// Holders of one scene posed differently hold its bind data, bones and node tree once; one that
// scales or simplifies its copy changes only its own.
// The changes a rigged geometry makes to its shared rig, each once per load.
struct RigChange {
    const char* what;
    void (*apply)(rg::RiggedGeo&);
};
const RigChange RIG_CHANGES[] = {
    {"scale", [](rg::RiggedGeo& r) { r.applyScale(2.0f); }},
    {"simplified node tree", [](rg::RiggedGeo& r) { r.optimizeNodesTree(); }},
};

TEST(RiggedGeo, CopiesShareTheRigUntilOneChangesIt) {
    const rg::RiggedGeo original = makeStripRigged();
    rg::RiggedGeo posed = original;
    posed.setLocalTransform(1, translation(1, 0, 0) * rotationZ(HALF_PI));
    EXPECT_FALSE(posed.transformed() == original.transformed());
    // Copies share bind geometry, bones and node tree by address, while each keeps its own locals
    // and posed result.
    EXPECT_EQ(&posed.untransformed(), &original.untransformed());
    EXPECT_EQ(&posed.getBones(), &original.getBones());
    EXPECT_EQ(&posed.getNodesTree(), &original.getNodesTree());
    EXPECT_TRUE(posed.sharesRigWith(original));

    const rg::RiggedGeo untouched = makeStripRigged();
    for (const RigChange& c : RIG_CHANGES) {
        rg::RiggedGeo changed = original;
        c.apply(changed);
        EXPECT_FALSE(changed.sharesRigWith(original)) << c.what;
        EXPECT_TRUE(posed.sharesRigWith(original)) << c.what;
        // The source's data still equals a fresh rig's after another holder changed its own copy.
        EXPECT_EQ(original.untransformed().points, untouched.untransformed().points) << c.what;
        EXPECT_EQ(original.getBones()[1].offsets, untouched.getBones()[1].offsets) << c.what;
        EXPECT_EQ(original.getNodesTree().childrenCount(), untouched.getNodesTree().childrenCount()) << c.what;
        EXPECT_TRUE(original.transformed() == untouched.transformed()) << c.what;
    }
}

// A copy read on another thread and released there leaves this holder alone with the rig, but nothing
// orders that thread's reads before this one's writes: a change builds a new rig even for a sole holder,
// and what every other holder reads stays as it was.
TEST(RiggedGeo, AChangeNeverWritesIntoARigItHeld) {
    // Compares addresses as integers, so a holder can be checked against an address it held before
    // a change.
    const auto address = [](const auto& x) { return reinterpret_cast<std::uintptr_t>(&x); };
    const rg::RiggedGeo untouched = makeStripRigged();
    for (const RigChange& c : RIG_CHANGES) {
        for (const bool othersKeepCopies : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (othersKeepCopies ? ", other copies kept" : ", sole holder"));
            rg::RiggedGeo holder = makeStripRigged();
            // Two more holders of the same rig; clearing them leaves the holder alone in the case
            // without other copies.
            std::vector<rg::RiggedGeo> others(2, holder);
            if (!othersKeepCopies) {
                others.clear();
            }
            const std::uintptr_t rigBefore = address(holder.getNodesTree());
            const std::uintptr_t bindBefore = address(holder.untransformed());
            const std::uintptr_t bonesBefore = address(holder.getBones());
            rg::RiggedGeo changed = holder;
            // Applying the change to the copy first gives it a rig of its own. In the sole-holder
            // case the holder is then alone with the original, yet its own change must still move
            // it to new storage.
            c.apply(changed);
            c.apply(holder);
            EXPECT_NE(address(holder.getNodesTree()), rigBefore);
            EXPECT_NE(address(holder.untransformed()), bindBefore);
            EXPECT_NE(address(holder.getBones()), bonesBefore);
            EXPECT_FALSE(changed.sharesRigWith(holder));
            for (const rg::RiggedGeo& other : others) {
                EXPECT_EQ(address(other.getNodesTree()), rigBefore);
                EXPECT_EQ(other.untransformed().points, untouched.untransformed().points);
                EXPECT_EQ(other.getBones()[1].offsets, untouched.getBones()[1].offsets);
                EXPECT_EQ(other.getNodesTree().childrenCount(), untouched.getNodesTree().childrenCount());
                EXPECT_TRUE(other.transformed() == untouched.transformed());
            }
        }
    }
}

}  // namespace
