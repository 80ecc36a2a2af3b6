/*
 * Tests the tracking engine's prediction helpers, and the rigged solution from a rendered analysis
 * to solved poses. predictGlobalTransform extrapolates from a queue of per-frame arguments, and
 * the fixed flags decide whether the rotation is kept. smoothingToPenalty maps coefficients to a
 * seven-entry penalty array. decomposeHelpers turns user tracks either into point pairs on a
 * geometry or into surface and image point lists, with weights in both cases. TubeScene writes a
 * projected analysis of a posed rigged tube into a per-process temporary folder, which it deletes
 * in its destructor. A Loader, an Executor and a FakeClient keyed at the truth pose then track it,
 * and the results are compared with truthAt.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "math/geometry.h"
#include "precalc/loader.h"
#include "support/tracking_scene.h"
#include "support/tube_rig.h"
#include "tracking/executor.h"
#include "tracking/solvers/rigged/rigged_pose_split.h"
#include "tracking/solvers/rigid/point_pair.h"

namespace {

using namespace tracking_test;
using ot::tracking::ExecutorArguments;

// Builds the (rotation, translation) pair that Transforms entries and math::toMat4 take, with
// rotation first.
std::pair<glm::vec3, glm::vec3> rt(float rx, float ry, float rz, float tx, float ty, float tz) {
    return {glm::vec3(rx, ry, rz), glm::vec3(tx, ty, tz)};
}

// glm matrices are column-major, so a[c][r] is column c, row r; a failure reports that index, and
// a tolerance of 0 demands bit-equal entries.
void expectMatNear(const glm::mat4& a, const glm::mat4& b, float tol) {
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            EXPECT_NEAR(a[c][r], b[c][r], tol) << "[" << c << "][" << r << "]";
        }
    }
}

TEST(Prediction, ExtrapolatesTheLastTwoPoses) {
    // A single pose gives nothing to extrapolate from, so the prediction must be that pose
    // exactly.
    const auto one = std::deque<ExecutorArguments>{ExecutorArguments({rt(0.1f, 0, 0, 10, 0, 0)}, 0.0f, {})};
    expectMatNear(ot::tracking::predictGlobalTransform(one, {}), math::toMat4(rt(0.1f, 0, 0, 10, 0, 0)), 0.0f);

    // Translation goes 10 to 12, so a linear step predicts 14; rotation about z goes 0.10 to 0.12,
    // which predicts 0.14 unless the flags keep it at 0.12.
    const std::deque<ExecutorArguments> two{ExecutorArguments({rt(0, 0, 0.10f, 10, 0, 0)}, 0.0f, {}),
                                            ExecutorArguments({rt(0, 0, 0.12f, 12, 0, 0)}, 0.0f, {})};
    struct Case {
        std::vector<bool> fixed;
        float rz;
    };
    // One fixed rotation flag keeps the last rotation; none, or two, extrapolate it.
    for (const Case& c : {Case{{}, 0.14f}, Case{{false, false, true}, 0.12f}, Case{{true, false, true}, 0.14f},
                          Case{{false, false, false, true, true, true}, 0.14f}}) {
        // The x translation is expected at 14 in every case, even when flags 3 to 5 are set, so
        // those flags do not stop translation extrapolation here.
        expectMatNear(ot::tracking::predictGlobalTransform(two, c.fixed), math::toMat4(rt(0, 0, c.rz, 14, 0, 0)),
                      1e-4f);
    }
    // A slow turn (a sixth of a degree a frame) goes on at its speed; an unchanged rotation stays as it is.
    const std::deque<ExecutorArguments> slow{ExecutorArguments({rt(0, 0.1f, 0, 0, 0, 0)}, 0.0f, {}),
                                             ExecutorArguments({rt(0, 0.103f, 0, 0, 0, 0)}, 0.0f, {})};
    // 0.1 to 0.103 must give 0.106 within 1e-6, so a small step is neither dropped nor rounded
    // away.
    expectMatNear(ot::tracking::predictGlobalTransform(slow, {}), math::toMat4(rt(0, 0.106f, 0, 0, 0, 0)), 1e-6f);
    const std::deque<ExecutorArguments> still{ExecutorArguments({rt(0.2f, 0.1f, -0.3f, 0, 0, 0)}, 0.0f, {}),
                                              ExecutorArguments({rt(0.2f, 0.1f, -0.3f, 1, 0, 0)}, 0.0f, {})};
    // With the rotation unchanged, only the translation moves, from 0 to 1 and then to 2; the zero
    // tolerance requires the rotation to come back bit for bit.
    expectMatNear(ot::tracking::predictGlobalTransform(still, {}), math::toMat4(rt(0.2f, 0.1f, -0.3f, 2, 0, 0)), 0.0f);
}

TEST(Prediction, SmoothingPenalties) {
    ot::tracking::SmoothingCoeffs c;
    // Default coefficients must map to an all-zero penalty array.
    EXPECT_EQ(ot::tracking::smoothingToPenalty(c), (std::array<float, 7>{}));
    c.depth = 0.25f;
    c.boneTranslations = 1.0f;
    // This pins the mapping: depth 0.25 gives about 99 at index 0, bone translations 1.0 give 1e8
    // at index 6, and an untouched coefficient leaves index 1 at 0.
    const auto p = ot::tracking::smoothingToPenalty(c);
    EXPECT_NEAR(p[0], 99.0f, 1e-3f);
    EXPECT_EQ(p[6], 1e8f);
    EXPECT_EQ(p[1], 0.0f);
}

TEST(Prediction, HelpersThatDoNotResolveAreLeftOut) {
    // The helper refers to points 0, 1 and 2 of a default-constructed geometry, and the test
    // expects it not to resolve.
    const rg::Geo geo = rigidHolder(rg::Geo()).transformedGeo();
    rg::SurfacePoint bad;
    bad.pointIdx = {0, 1, 2};
    std::vector<ot::Helper> helpers{ot::Helper{glm::vec2(1, 2), bad, 3.0}};
    // The geometry form starts with four stale pairs and one weight. Afterwards the pairs are
    // emptied, so they are replaced, and the weights are unchanged, because nothing resolved and
    // nothing was appended.
    std::vector<cn::pnp::PointPair> pairs(4);
    std::vector<double> weights{7.0};
    ot::decomposeHelpers(geo, helpers, pairs, weights);
    EXPECT_TRUE(pairs.empty());
    EXPECT_EQ(weights, std::vector<double>{7.0});
    std::vector<rg::SurfacePoint> sps;
    std::vector<glm::vec2> ips;
    // The list form needs no geometry, so it keeps the unresolvable helper, appending its surface
    // point and its weight 3.0 after 7.0.
    ot::decomposeHelpers(helpers, sps, ips, weights);
    EXPECT_EQ(sps.size(), 1u);
    EXPECT_EQ(weights, (std::vector<double>{7.0, 3.0}));
}

// Both decompositions keep the tracks' order; the geometry form replaces the pairs, appends the weights
// and drops a track that is not on the geometry together with its weight.
TEST(Prediction, HelperDecompositionKeepsTrackOrder) {
    // Index 10000 lies outside the tube's points, so the middle track cannot be placed on the
    // geometry.
    const rg::Geo geo = rg::testing::makeTubeRigged().transformed();
    rg::SurfacePoint nowhere;
    nowhere.pointIdx = {0, 1, 10000};
    const std::vector<ot::Helper> helpers{ot::Helper{glm::vec2(1, 2), rg::testing::tubeSurfacePoint(0, 0), 1.0},
                                          ot::Helper{glm::vec2(3, 4), nowhere, 2.0},
                                          ot::Helper{glm::vec2(5, 6), rg::testing::tubeSurfacePoint(4, 3), 3.0}};
    // Five stale pairs and a leading weight of 9 tell replacing apart from appending.
    std::vector<cn::pnp::PointPair> pairs(5);
    std::vector<double> weights{9.0};
    ot::decomposeHelpers(geo, helpers, pairs, weights);
    ASSERT_EQ(pairs.size(), 2u);
    // Each surviving pair must carry its track's image point and the track's surface point as
    // resolved on geo; helpers[1] has no pair.
    for (const auto& [pair, track] : {std::make_pair(pairs[0], helpers[0]), std::make_pair(pairs[1], helpers[2])}) {
        glm::vec3 p;
        ASSERT_TRUE(rg::getSurfacePoint(geo, track.surfacePoint, p));
        EXPECT_EQ(pair.imagePoint(), track.imagePoint);
        EXPECT_EQ(pair.objectPoint(), p);
    }
    EXPECT_EQ(weights, (std::vector<double>{9.0, 1.0, 3.0}));

    // Each list starts with one entry; since the list form appends, the three tracks land at
    // indices 1 to 3.
    std::vector<rg::SurfacePoint> sps(1);
    std::vector<glm::vec2> ips(1);
    ot::decomposeHelpers(helpers, sps, ips, weights);
    ASSERT_EQ(sps.size(), 4u);
    ASSERT_EQ(ips.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(sps[i + 1].pointIdx, helpers[i].surfacePoint.pointIdx);
        EXPECT_EQ(ips[i + 1], helpers[i].imagePoint);
    }
    // The weights are appended twice: 1 and 3 from the geometry form, which dropped 2, then 1, 2
    // and 3 from the list form.
    EXPECT_EQ(weights, (std::vector<double>{9.0, 1.0, 3.0, 1.0, 2.0, 3.0}));
}

// The rigged tube bends its middle bone while the whole moves.
class TubeScene {
public:
    // The rig is placed 3 units along -x. The folder name carries the process id, so concurrent
    // test processes do not share it.
    TubeScene()
        : holder(rg::testing::makeTubeRigged(), rg::testing::translation(-3.0f, 0.0f, 0.0f)),
          dir(std::filesystem::temp_directory_path() / ("zp_tube_" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(dir);
        // The bind pose is the bone local transforms decomposed against an identity parent; every
        // truth pose starts from it.
        bind = rg::detail::matsToDecomposed(glm::mat4(1.0f), holder.getBoneLocalTransforms());
    }
    ~TubeScene() { std::filesystem::remove_all(dir); }

    // Index 0 is the global transform, so bone b sits at b + 1. For example, frame 5 gives a
    // global rotation of (0.1, -0.05, 0), a translation of (0.25, 0.1, 0), and a b1 rotation of
    // 0.2 about z.
    Transforms truthAt(int frame) const {
        const float f = static_cast<float>(frame);
        Transforms t = bind;
        t[0] = rt(0.02f * f, -0.01f * f, 0.0f, 0.05f * f, 0.02f * f, 0.0f);
        t[rg::testing::BONE_B1 + 1].first = glm::vec3(0.0f, 0.0f, 0.04f * f);
        return t;
    }

    // The frames are posed on a copy, so holder itself stays at the bind pose for the clients
    // built later.
    std::string analysis(int first, int last) {
        const std::string path = (dir / "tube").string();
        rg::SceneHolder posed = holder;
        // posed is declared before the call, so the geometry pointer returned by the lambda stays
        // valid for each frame it is used in.
        writeProjectedAnalysis(path, 1280, 720, first, last, sampleSurface(holder.transformedGeo(), 8, 3), [&](int f) {
            poseBones(posed, truthAt(f));
            return FrameView{&posed.transformedGeo(), math::toMat4(truthAt(f)[0]), rg::testing::testView(),
                             rg::testing::testProjection()};
        });
        return path;
    }

    // b0 moves every point as the global transform does; bones only turn.
    static std::vector<bool> flags() {
        // 30 flags cover six transforms of six entries, global first. Indices 6 to 11 fix b0
        // entirely. For b from 1 to 3, the entries 6*b + 9 to 6*b + 11 are entries 3 to 5 of bone
        // b's block; for b1 these are 15, 16 and 17.
        std::vector<bool> f(30, false);
        for (std::size_t i = 6; i < 12; ++i) {
            f[i] = true;
        }
        for (std::size_t b = 1; b < 4; ++b) {
            f[6 * b + 9] = f[6 * b + 10] = f[6 * b + 11] = true;
        }
        return f;
    }

    // Each keyframe holds the exact truth pose, so tracking starts from the correct solution.
    FakeClient client(std::initializer_list<int> keyFrames) {
        FakeClient c(holder, rg::testing::testView(), rg::testing::testProjection());
        for (int k : keyFrames) {
            c.keys[k] = ExecutorArguments(truthAt(k), 800.0f, {});
        }
        c.fixed = flags();
        return c;
    }

    // Members initialise in declaration order; bind is assigned in the constructor body, after
    // holder exists.
    rg::SceneHolder holder;
    Transforms bind;
    std::filesystem::path dir;
};

TEST(RiggedSolution, FollowsTheBendingTube) {
    TubeScene scene;
    // The fourth Executor argument is false here and true for the executor that is refused below.
    const ot::precalc::Loader loader(scene.analysis(0, 6));
    const ot::tracking::Executor executor(loader, math::AABBox<int, false>{0, 0, 1280, 720}, {}, false, true, {},
                                          nullptr);
    FakeClient client = scene.client({0});
    // Only frame 0 is a key; the test requires five result frames.
    EXPECT_TRUE(executor.doTracking(0, 6, client, false, false).finished);
    ASSERT_EQ(client.results.size(), 5u);
    // The rigged solver stops at its own step tolerance (its tests hold rotations to 2e-3 from exact
    // data); features bound at solved frames carry that error forward, so a few times that is allowed.
    for (const auto& [frame, r] : client.results) {
        // Five transforms means the global transform plus four bones. The test checks the global
        // rotation (5e-3), the global translation (2e-2), and the rotation of transforms[2], which
        // is b1 (1e-2).
        ASSERT_EQ(r.transforms.size(), 5u);
        const Transforms truth = scene.truthAt(frame);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(r.transforms[0].first[i], truth[0].first[i], 5e-3f) << frame;
            EXPECT_NEAR(r.transforms[0].second[i], truth[0].second[i], 2e-2f) << frame;
            EXPECT_NEAR(r.transforms[2].first[i], truth[2].first[i], 1e-2f) << frame;
        }
    }

    // Focal estimation is refused on rigged geometry before any solver runs.
    const ot::tracking::Executor focal(loader, math::AABBox<int, false>{0, 0, 1280, 720}, {}, true, true, {}, nullptr);
    FakeClient refused = scene.client({0});
    try {
        focal.doTracking(0, 6, refused, false, false);
        // Reaching this line means no exception was thrown, so the test fails.
        FAIL();
    } catch (const ot::tracking::detail::ExecutionException& e) {
        EXPECT_STREQ(e.what(),
                     "You can only track with focal length estimation enabled or with bones in the geometry and/or "
                     "fixed degrees of freedom");
    }
    // The refusal leaves the client with no results at all.
    EXPECT_TRUE(refused.results.empty());
}

// The rigged solution takes the user tracks too, their weight as a tolerance (see the rigid case).
TEST(RiggedSolution, UserTrackToleranceDecidesTheirPull) {
    TubeScene scene;
    const ot::precalc::Loader loader(scene.analysis(0, 2));
    const ot::tracking::Executor executor(loader, math::AABBox<int, false>{0, 0, 1280, 720}, {}, false, true, {},
                                          nullptr);
    std::vector<rg::SurfacePoint> points;
    // Every sixth sample is kept, to give a sparse set of tracks.
    const std::vector<rg::SurfacePoint> samples = sampleSurface(scene.holder.transformedGeo(), 1, 5);
    for (std::size_t i = 0; i < samples.size(); i += 6) {
        points.push_back(samples[i]);
    }
    // measureTrackPull builds a fresh client per key set through the lambda and displaces the
    // tracks by the given vector.
    const TrackPull pull = measureTrackPull(
        executor, [&scene](std::initializer_list<int> keys) { return scene.client(keys); }, points,
        glm::vec3(0.1f, 0.05f, 0.0f));
    // The offset must fall in a band before the pull values mean anything. The tight value must
    // then stay below 1, and the loose value must exceed 90% of the offset.
    ASSERT_GT(pull.offset, 3.0);
    ASSERT_LT(pull.offset, 15.0);
    EXPECT_LT(pull.tight, 1.0);
    EXPECT_GT(pull.loose, 0.9 * pull.offset);
}

}  // namespace
