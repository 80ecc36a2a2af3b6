/*
 * Checks the parameter helpers of the rigged pose solver against hand-traced values. It covers the
 * layout of six numbers per transform (three Euler angles, then a translation), merging free and
 * fixed values back into one vector, and the shortcut that recomputes globals after one bone
 * changes. It also covers the split into free and fixed parameters, input checks, parsing poses
 * from text, smoothing weights that fixed flags make pointless, and per-bone drag penalties. Most
 * tests use the tube rig from the test support code, which has four bones, so a full parameter
 * vector has 6 + 4·6 = 30 entries: the global transform first, then each bone in index order.
 */
#include <gtest/gtest.h>

#include <limits>
#include <sstream>

#include "math/geometry.h"
#include "support/tube_rig.h"
#include "tracking/solvers/rigged/pin_drag_penalties.h"
#include "tracking/solvers/rigged/rigged_params.h"
#include "tracking/solvers/rigged/rigged_pose_split.h"
#include "tracking/solvers/rigged/smoothing_config.h"

namespace {

using namespace rg::testing;

// Compares entry by entry; glm indexes a matrix as [column][row], so a failure message names the
// column first.
void expectNear(const glm::dmat4& a, const glm::dmat4& b, double tol) {
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            EXPECT_NEAR(a[c][r], b[c][r], tol) << "[" << c << "][" << r << "]";
        }
    }
}

TEST(RiggedParams, Layout) {
    // The count is 6 + 6·bones: no bones gives 6, and four bones give 6 + 24 = 30.
    EXPECT_EQ(rg::detail::calcParamCount(0), 6u);
    EXPECT_EQ(rg::detail::calcParamCount(4), 30u);

    const std::vector<double> zeros(6, 0.0);
    // All-zero angles and translation must give exactly the identity, with no rounding from the
    // rotation part.
    EXPECT_EQ(rg::detail::paramsToMatrix(zeros.cbegin()), glm::dmat4(1.0));
    const std::vector<double> shift{0, 0, 0, 1, 2, 3};
    // Entries 3 to 5 are the translation, so {0, 0, 0, 1, 2, 3} is a pure shift by (1, 2, 3).
    EXPECT_EQ(rg::detail::paramsToMatrix(shift.cbegin()), glm::dmat4(translation(1, 2, 3)));

    // Agrees with the Euler convention of the geometric helpers, Rz·Ry·Rx.
    const std::vector<double> params{0.3, -0.7, 1.1, 4, 5, 6, -2.0, 0.4, 0.1, 0, 0, -1};
    // Twelve values become two matrices; the walk consumes six values per matrix.
    const std::vector<glm::dmat4> ms = rg::detail::paramsToMatrices(params.cbegin(), params.cend());
    ASSERT_EQ(ms.size(), 2u);
    // The reference is built in single precision by the geometry helper, so the comparison allows
    // 1e-6 instead of exact equality.
    expectNear(ms[0], glm::dmat4(math::toMat4(glm::vec3(0.3f, -0.7f, 1.1f), glm::vec3(4, 5, 6))), 1e-6);
    expectNear(ms[1], glm::dmat4(math::toMat4(glm::vec3(-2.0f, 0.4f, 0.1f), glm::vec3(0, 0, -1))), 1e-6);
}

TEST(RiggedParams, MergeParams) {
    std::vector<double> full;
    std::vector<size_t> freeIdx, fullToFree;
    // A false flag takes the next free value and a true flag takes the next fixed value. Here flag
    // 0 takes 7, flag 1 takes 5 and flag 2 takes 8, giving {7, 5, 8}.
    rg::detail::mergeParams({7, 8}, {5}, {false, true, false}, full, &freeIdx, &fullToFree);
    EXPECT_EQ(full, (std::vector<double>{7, 5, 8}));
    EXPECT_EQ(freeIdx, (std::vector<size_t>{0, 2}));
    // Every full index maps to its position among the free values; a fixed entry (index 1 here)
    // maps to the largest size_t.
    EXPECT_EQ(fullToFree, (std::vector<size_t>{0, std::numeric_limits<size_t>::max(), 1}));
    // Both index outputs may be null. With no fixed flags and an empty fixed list, the free values
    // come back unchanged.
    rg::detail::mergeParams({1, 2, 3}, {}, {false, false, false}, full, nullptr, nullptr);
    EXPECT_EQ(full, (std::vector<double>{1, 2, 3}));
}

// One changed bone through the saved-transform table equals a full walk of the node tree.
TEST(RiggedParams, RestoreTransformBoneChangedMatchesFullRecalculation) {
    // Every local transform gets an extra rotation, so no bone sits at its bind pose and a wrong
    // product order would show.
    const rg::RiggedGeo rigged = makeTubeRigged();
    std::vector<glm::dmat4> locals;
    for (const glm::mat4& m : rigged.localTransforms()) {
        locals.push_back(glm::dmat4(m) * glm::dmat4(rotationXYZ(0.1f, -0.2f, 0.3f)));
    }
    // The full walk of the node tree is the reference that the saved-transform shortcut must
    // reproduce.
    const auto transforms =
        rg::detail::calculateGlobalTransforms<double>(rigged.getNodesTree(), locals, rigged.boneNameToIdx());
    // The test expects two saved matrices for b0 and none for b2 or other.
    const auto saved = rg::detail::buildSavedTransforms(rigged.bonesForest(), transforms.global);
    EXPECT_EQ(saved[rg::testing::BONE_B0].size(), 2u);
    EXPECT_EQ(saved[rg::testing::BONE_B2].size(), 0u);
    EXPECT_EQ(saved[rg::testing::BONE_OTHER].size(), 0u);

    const glm::dmat4 changed = glm::dmat4(translation(1, 0.5f, 0) * rotationXYZ(0.4f, 0.0f, -0.6f));
    // Each bone in turn gets the same replacement local. The shortcut must match a full
    // recomputation with only that local swapped, to 1e-12, which leaves room for rounding only.
    for (size_t b = 0; b < rigged.bonesCount(); ++b) {
        SCOPED_TRACE(b);
        std::vector<glm::dmat4> out;
        rg::restoreTransformBoneChanged(transforms, saved, changed, b, out);
        std::vector<glm::dmat4> expectedLocals = locals;
        expectedLocals[b] = changed;
        const auto expected = rg::detail::calculateGlobalTransforms<double>(rigged.getNodesTree(), expectedLocals,
                                                                            rigged.boneNameToIdx());
        for (size_t k = 0; k < rigged.bonesCount(); ++k) {
            expectNear(out[k], expected.global[k], 1e-12);
        }
    }
}

TEST(RiggedPoseSplit, FixesBonesThatMoveNoPoint) {
    const rg::SceneHolder holder(makeTubeRigged(), glm::mat4(1.0f));
    // Five entries: the global transform and four bones. Each entry has different values, so
    // swapped entries would fail the round-trip checks below.
    rg::DecomposedTransforms pose(5);
    for (size_t t = 0; t < pose.size(); ++t) {
        pose[t] = {glm::vec3(0.1f * float(t), 0.2f, 0.3f), glm::vec3(1.0f, 2.0f, float(t))};
    }
    // Points moved by b0 only: b1, b2 and other are fixed; flag 4 (global y translation) is fixed by the caller.
    std::vector<bool> flags(30, false);
    flags[4] = true;
    // With points moved only by b0, every parameter of b1, b2 and other (entries 12 to 29) is
    // fixed. Adding the caller's flag 4 gives 18 + 1 = 19 fixed entries and 30 − 19 = 11 free
    // ones.
    const auto split = rg::detail::createSplittedParams(holder, {tubeSurfacePoint(0, 0)}, pose, flags);
    ASSERT_EQ(split.fixedFlags.size(), 30u);
    for (size_t i = 0; i < 30; ++i) {
        EXPECT_EQ(split.fixedFlags[i], i == 4 || i >= 12) << i;
    }
    EXPECT_EQ(split.freeParams.size(), 11u);
    EXPECT_EQ(split.fixedValues.size(), 19u);
    // Merging the split back and converting it must reproduce the pose exactly. Converting the
    // pose with the same flags must give exactly the free values.
    EXPECT_EQ(rg::detail::paramsToDecomposedTransformations(rg::detail::mergeParams(split)), pose);
    EXPECT_EQ(rg::detail::decomposedTransformationsToParams(pose, split.fixedFlags), split.freeParams);

    // A point of b2 frees the whole chain up to the root bone, never "other".
    const auto chain = rg::detail::createSplittedParams(holder, {tubeSurfacePoint(5, 0)}, pose, {});
    EXPECT_EQ(chain.freeParams.size(), 24u);
}

TEST(RiggedPoseSplit, RejectsInputThatDoesNotFit) {
    const rg::SceneHolder holder(makeTubeRigged(), glm::mat4(1.0f));
    const rg::DecomposedTransforms pose(5);
    rg::SurfacePoint outside = tubeSurfacePoint(0, 0);
    // This point index lies far beyond the tube's points, so the check must reject it.
    outside.pointIdx[2] = 1000;
    EXPECT_THROW(rg::detail::checkRiggedPoseInput(holder, {}, {outside}, 1, pose), rg::RiggedPoseException);
    // A pose of four transforms is one short for a rig that needs five.
    EXPECT_THROW(rg::detail::checkRiggedPoseInput(holder, {}, {}, 0, rg::DecomposedTransforms(4)),
                 rg::RiggedPoseException);
    // Twenty-nine flags is one short of the 30 this rig needs; only an empty vector may stand for
    // "nothing fixed".
    EXPECT_THROW(rg::detail::checkRiggedPoseInput(holder, std::vector<bool>(29), {}, 0, pose), rg::RiggedPoseException);
    EXPECT_THROW(rg::detail::checkRiggedPoseInput(holder, {}, {}, 1, pose), rg::RiggedPoseException);
    EXPECT_NO_THROW(rg::detail::checkRiggedPoseInput(holder, {}, {tubeSurfacePoint(0, 0)}, 1, pose));
}

TEST(RiggedPoseSplit, MatsToDecomposedRoundTrip) {
    const glm::mat4 global = translation(1, 2, 3) * rotationXYZ(0.3f, -0.2f, 0.1f);
    const glm::mat4 bone = translation(0, 1, 0) * rotationXYZ(-0.5f, 0.4f, 1.0f);
    // The result holds the global transform first, then one entry per bone matrix.
    const rg::DecomposedTransforms d = rg::detail::matsToDecomposed(global, {bone});
    ASSERT_EQ(d.size(), 2u);
    // The angles come back to within 1e-5, while the translation is compared exactly.
    EXPECT_NEAR(d[0].first.x, 0.3f, 1e-5f);
    EXPECT_NEAR(d[1].first.z, 1.0f, 1e-5f);
    EXPECT_EQ(d[1].second, glm::vec3(0, 1, 0));
}

TEST(RiggedPoseSplit, TextForm) {
    using rg::operator>>;
    rg::DecomposedTransforms t;
    std::istringstream six("0 0 0 1 2 3");
    // Six numbers make one transform, with the angles read first and the translation second.
    six >> t;
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].first, glm::vec3(0.0f));
    EXPECT_EQ(t[0].second, glm::vec3(1, 2, 3));

    std::istringstream five("0 0 0 1 2");
    // Five numbers cannot complete a transform, so the result is left empty rather than holding a
    // partial entry, and the stream reports failure.
    five >> t;
    EXPECT_TRUE(t.empty());
    EXPECT_TRUE(five.fail());
}

TEST(SmoothingConfig, NullifyPointless) {
    // The assertions below show depth as 1, rotation as 3 and bone translations as 5.
    const rg::SmoothingConfig all(1, 2, 3, 4, 5);
    std::vector<bool> flags(18, false);  // two bones
    // With nothing fixed, no weight is zeroed.
    auto w = rg::nullifyPointless(all, flags);
    EXPECT_EQ(w.depth, 1);
    EXPECT_EQ(w.boneTranslations, 5);

    flags[3] = flags[4] = flags[5] = true;  // global translation fixed
    // Fixing entries 3 to 5 zeroes the weights tied to global translation (depth and xy
    // translation), while rotation, which uses entries 0 to 2, keeps its 3.
    w = rg::nullifyPointless(all, flags);
    EXPECT_EQ(w.depth, 0);
    EXPECT_EQ(w.xyTranslation, 0);
    EXPECT_EQ(w.rotation, 3);

    // Bone rotations are the first three of each bone's six entries: 6 to 8 for the first bone and
    // 12 to 14 for the second. The bone translations at 9 to 11 and 15 to 17 stay free, so their
    // weight of 5 survives.
    for (size_t i : {6, 7, 8, 12, 13, 14}) flags[i] = true;  // every bone rotation fixed
    w = rg::nullifyPointless(all, flags);
    EXPECT_EQ(w.boneRotations, 0);
    EXPECT_EQ(w.boneTranslations, 5);

    // Without bones both bone penalties are pointless.
    w = rg::nullifyPointless(all, std::vector<bool>(6, false));
    EXPECT_EQ(w.boneRotations, 0);
    EXPECT_EQ(w.boneTranslations, 0);
    EXPECT_EQ(w.rotation, 3);
}

TEST(PinDragPenalties, GrowWithSkeletonDistance) {
    const rg::SceneHolder holder(makeTubeRigged(), glm::mat4(1.0f));
    const std::vector<bool> flags(30, false);
    // Reads the weight at a bone's first parameter, index 6·bone + 6, because the six global
    // entries come first.
    auto weightOfBone = [](const std::vector<double>& w, size_t bone) { return w[6 * bone + 6]; };

    // No pin dragged: globals 0, bones 5.
    const std::vector<double> none =
        rg::detail::calculateParamChangePenalties(holder, flags, {tubeSurfacePoint(3, 0)}, nullptr);
    ASSERT_EQ(none.size(), 30u);
    for (size_t i = 0; i < 30; ++i) {
        EXPECT_EQ(none[i], i < 6 ? 0.0 : 5.0) << i;
    }

    rg::SurfacePoint b1Only;  // all three face points in section 3
    b1Only.barycentric = {0.25f, 0.25f, 0.5f};
    b1Only.pointIdx = {tubePoint(3, 0), tubePoint(3, 1), tubePoint(3, 2)};
    struct Case {
        rg::SurfacePoint pin;
        double b0, b1, b2, other;
    };
    // In the expected values, a bone at distance 0 from a corner gets 0.3, one step away gets 1.0
    // and two steps away gets 2.0, while other gets 7 in every case.
    const Case cases[] = {
        {b1Only, 1.0, 0.3, 1.0, 7.0},
        // Corners in sections 3 (b1) and 4 (b1 and b2): both bones are at distance 0 from some corner.
        {tubeSurfacePoint(3, 0, {0.25f, 0.25f, 0.5f}), 1.0, 0.3, 0.3, 7.0},
        // A pin between sections 5 and 6: b2 only.
        {tubeSurfacePoint(5, 0, {0.2f, 0.3f, 0.5f}), 2.0, 1.0, 0.3, 7.0},
        // Corners in section 0 (b0) and section 1 (b0).
        {tubeSurfacePoint(0, 0, {0.5f, 0.25f, 0.25f}), 0.3, 1.0, 2.0, 7.0},
    };
    for (const Case& c : cases) {
        // The dragged index points into the pin list, which holds one pin here.
        const size_t dragged = 0;
        // The flags fix nothing, so the result has all 30 entries and can be indexed by full
        // position.
        const std::vector<double> w = rg::detail::calculateParamChangePenalties(holder, flags, {c.pin}, &dragged);
        for (size_t i = 0; i < 6; ++i) {
            EXPECT_EQ(w[i], 0.0);
        }
        EXPECT_NEAR(weightOfBone(w, rg::testing::BONE_B0), c.b0, 1e-6);
        EXPECT_NEAR(weightOfBone(w, rg::testing::BONE_B1), c.b1, 1e-6);
        EXPECT_NEAR(weightOfBone(w, rg::testing::BONE_B2), c.b2, 1e-6);
        EXPECT_NEAR(weightOfBone(w, rg::testing::BONE_OTHER), c.other, 1e-6);
    }

    // Fixed parameters get no weight.
    std::vector<bool> someFixed(30, true);
    // Only entry 1 (a global angle) and entry 13 (the second angle of bone 1) are free.
    someFixed[1] = someFixed[13] = false;
    const size_t dragged = 0;
    const auto w = rg::detail::calculateParamChangePenalties(holder, someFixed, {tubeSurfacePoint(5, 0)}, &dragged);
    // Only free parameters get an entry, in full-vector order: the global angle gets 0 like every
    // global entry, and the bone-1 angle gets 1.0.
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0], 0.0);
    EXPECT_NEAR(w[1], 1.0, 1e-6);
}

}  // namespace
