#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/trigonometric.hpp>

#include "math/geometry.h"
#include "math/merging/merging.h"
#include "precalc/loader.h"
#include "rigged_geo/scene/mvp.h"
#include "support/tracking_scene.h"
#include "synth/box_mesh.h"
#include "synth/camera_path.h"
#include "tracking/detail/execution.h"
#include "tracking/executor.h"
#include "tracking/features/features_processing.h"

namespace {

using namespace tracking_test;
using ot::tracking::Executor;
using ot::tracking::ExecutorArguments;
using ot::tracking::detail::ExecutionException;

constexpr int WIDTH = 320;
constexpr int HEIGHT = 240;

std::pair<glm::vec3, glm::vec3> truthAt(int frame) {
    const float f = static_cast<float>(frame);
    return {glm::vec3(0.01f * f, 0.03f * f, 0.005f * f), glm::vec3(0.02f * f, -0.01f * f, 0.03f * f)};
}

// A textured-box scene: the camera stays, the box moves by truthAt.
class BoxScene {
public:
    explicit BoxScene(glm::vec3 size = glm::vec3(1.6f, 1.2f, 0.9f))
        : geo(synth::makeBoxGeo(size)),
          camera(synth::makeCamera(WIDTH, HEIGHT)),
          view(synth::lookAtView(glm::vec3(0.6f, 1.2f, 5.0f), glm::vec3(0.0f))),
          dir(std::filesystem::temp_directory_path() /
              ("zp_tracking_" + std::to_string(::getpid()) + "_" + std::to_string(counter++))) {
        std::filesystem::create_directories(dir);
    }
    ~BoxScene() { std::filesystem::remove_all(dir); }

    std::string analysis(int first, int last, std::size_t perFace = 60) {
        const std::string path = (dir / ("a" + std::to_string(first) + "_" + std::to_string(last))).string();
        writeProjectedAnalysis(path, WIDTH, HEIGHT, first, last, sampleSurface(geo, perFace, 7), [this](int f) {
            glm::mat4 projection = camera.projection();
            if (focalAt) {
                projection[0][0] = focalAt(f);
                projection[1][1] = focalAt(f) * aspect;
            }
            return FrameView{&geo, math::toMat4(truthAt(f)), view, projection};
        });
        return path;
    }

    std::function<float(int)> focalAt;  // the lens at each frame; the camera's when not set
    float aspect = 1.0f;                // [1][1] / [0][0] of the lens

    FakeClient client(std::initializer_list<int> keyFrames) {
        FakeClient c(rigidHolder(geo), view, camera.projection());
        for (int k : keyFrames) {
            c.keys[k] = ExecutorArguments({truthAt(k)}, camera.focal, {});
        }
        return c;
    }

    rg::Geo geo;
    synth::Camera camera;
    glm::mat4 view;
    std::filesystem::path dir;
    static int counter;
};
int BoxScene::counter = 0;

math::AABBox<int, false> imageBox() { return math::AABBox<int, false>{0, 0, WIDTH, HEIGHT}; }

void expectPose(const std::pair<glm::vec3, glm::vec3>& got, const std::pair<glm::vec3, glm::vec3>& want, float tol,
                int frame) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(got.first[i], want.first[i], tol) << "rotation " << i << " at frame " << frame;
        EXPECT_NEAR(got.second[i], want.second[i], tol) << "translation " << i << " at frame " << frame;
    }
}

std::vector<std::string> framesOf(const std::vector<std::string>& calls, const std::string& name) {
    std::vector<std::string> out;
    for (const std::string& c : calls) {
        if (c.rfind(name + " ", 0) == 0) {
            out.push_back(c.substr(name.size() + 1));
        }
    }
    return out;
}

TEST(Executor, TracksRigidMotionForwardAndBackwardFromExactTracks) {
    BoxScene scene;
    const ot::precalc::Loader loader(scene.analysis(0, 12));
    const Executor executor(loader, imageBox(), {}, false, true, {}, nullptr);
    {
        FakeClient client = scene.client({0});
        const auto result = executor.doTracking(0, 12, client, false, false);
        EXPECT_TRUE(result.finished);
        ASSERT_EQ(client.results.size(), 11u);
        for (const auto& [frame, r] : client.results) {
            ASSERT_EQ(r.transforms.size(), 1u);
            expectPose(r.transforms[0], truthAt(frame), 1e-3f, frame);
            EXPECT_LT(client.metrics.at(frame), 0.05f) << frame;
        }
    }
    {
        // Backward, the start and target keyframes both known: the opposite pass is the forward one.
        FakeClient client = scene.client({12, 2});
        const auto result = executor.doTracking(12, 2, client, true, false);
        EXPECT_TRUE(result.finished);
        EXPECT_EQ(framesOf(client.calls, "onTrackedResultAt"),
                  (std::vector<std::string>{"11", "10", "9", "8", "7", "6", "5", "4", "3"}));
        for (const auto& [frame, r] : client.results) {
            expectPose(r.transforms[0], truthAt(frame), 1e-3f, frame);
        }
    }
}

// The projection onto a width x height format that the host's default camera gives (a 50 mm lens
// over a 24.576 mm aperture): the image spans [0, width] x [0, height], pixel centres at half-integers,
// with the principal point at its centre.
glm::mat4 hostCameraProjection(int width, int height) {
    const float focal = 0.5f * static_cast<float>(width) * 50.0f / (0.5f * 24.576f);
    return cn::scene::pixelProjection(focal, 0.5f * static_cast<float>(width), 0.5f * static_cast<float>(height), 0.1f,
                                      10000.0f);
}

// Analysis records of a textured box that turns by 40 degrees over 30 frames, written from exact
// projections in the file's own convention (top row first, pixel centres at whole numbers), tracked
// from one keyframe through the host camera: every frame lands within a hundredth of a pixel, however
// far the box has turned since the keyframe.
TEST(Executor, TurningBoxTrackedThroughTheHostCameraStaysExact) {
    const rg::Geo geo = synth::makeBoxGeo(glm::vec3(1.6f, 1.2f, 0.9f));
    const glm::mat4 projection = hostCameraProjection(WIDTH, HEIGHT);
    const glm::mat4 view(1.0f);  // the default camera sits at the origin
    const auto truth = [](int f) {
        const float turn = glm::radians(40.0f) * static_cast<float>(f) / 30.0f;
        return std::make_pair(glm::vec3(0.3f + 0.2f * turn, turn, 0.1f * turn), glm::vec3(0.1f, -0.05f, -7.0f));
    };
    BoxScene scene;
    const std::string path = (scene.dir / "turning").string();
    writeProjectedAnalysis(path, WIDTH, HEIGHT, 0, 30, sampleSurface(geo, 40, 5), [&](int f) {
        return FrameView{&geo, math::toMat4(truth(f)), view, projection};
    });
    const ot::precalc::Loader loader(path);
    const Executor executor(loader, imageBox(), {}, false, true, {}, nullptr);
    FakeClient client(rigidHolder(geo), view, projection);
    client.keys[0] = ExecutorArguments({truth(0)}, projection[0][0], {});
    EXPECT_TRUE(executor.doTracking(0, 30, client, false, false).finished);
    ASSERT_EQ(client.results.size(), 29u);
    std::vector<glm::vec3> corners;
    for (int i = 0; i < 8; ++i)
        corners.emplace_back(i & 1 ? 0.8f : -0.8f, i & 2 ? 0.6f : -0.6f, i & 4 ? 0.45f : -0.45f);
    for (const auto& [frame, r] : client.results) {
        ASSERT_EQ(r.transforms.size(), 1u);
        const glm::mat4 tracked = projection * view * math::toMat4(r.transforms[0]);
        const glm::mat4 wanted = projection * view * math::toMat4(truth(frame));
        float gap = 0.0f;
        for (const glm::vec3& c : corners) {
            gap = std::max(gap,
                           glm::length(glm::vec2(math::transform(c, tracked)) - glm::vec2(math::transform(c, wanted))));
        }
        EXPECT_LT(gap, 0.01f) << "frame " << frame;
    }
}

TEST(Executor, CallOrderOfShortRunsAndTheTargetIsNeverRead) {
    BoxScene scene;
    // Frames 10 to 12 only: reading 13 would fail the run.
    const ot::precalc::Loader loader(scene.analysis(10, 12));
    const Executor executor(loader, imageBox(), {}, false, true, {}, nullptr);

    FakeClient none = scene.client({10, 11});
    EXPECT_TRUE(executor.doTracking(10, 11, none, false, false).finished);
    EXPECT_TRUE(none.calls.empty());

    FakeClient client = scene.client({10, 13});
    EXPECT_TRUE(executor.doTracking(10, 13, client, false, false).finished);
    const std::vector<std::string> expected{
        "initialArgsAt 10",          "initialArgsAt 13",     "onTrackedMetricAt 10",
        "shouldContinueTracking 10", "onTrackedResultAt 11", "onTrackedMetricAt 11",
        "shouldContinueTracking 11", "onTrackedResultAt 12", "onTrackedMetricAt 12"};
    EXPECT_EQ(client.calls, expected);
    EXPECT_EQ(client.metrics.at(10), 0.0f);
}

TEST(Executor, BackwardRunSolvesTowardsTheTarget) {
    BoxScene scene;
    const ot::precalc::Loader loader(scene.analysis(17, 20));
    const Executor executor(loader, imageBox(), {}, false, true, {}, nullptr);
    FakeClient client = scene.client({20, 17});
    EXPECT_TRUE(executor.doTracking(20, 17, client, false, false).finished);
    EXPECT_EQ(framesOf(client.calls, "onTrackedResultAt"), (std::vector<std::string>{"19", "18"}));
    EXPECT_EQ(framesOf(client.calls, "shouldContinueTracking"), (std::vector<std::string>{"20", "19"}));
}

TEST(Executor, ClientStopEndsTheRunUnfinished) {
    BoxScene scene;
    const ot::precalc::Loader loader(scene.analysis(10, 20));
    const Executor executor(loader, imageBox(), {}, false, true, {}, nullptr);
    FakeClient client = scene.client({10});
    client.stopAfter = 11;
    const auto result = executor.doTracking(10, 20, client, false, false);
    EXPECT_FALSE(result.finished);
    EXPECT_EQ(framesOf(client.calls, "onTrackedResultAt"), (std::vector<std::string>{"11"}));
    // The prefetch of 12 was waited for: the loader may be dropped right away without a race.
}

// A stop asked for between the stages of the start (the keyframes' detection) or of a frame's work ends
// the run there, unfinished, with the frames solved before it reported and nothing asked after it.
TEST(Executor, StopBetweenStagesEndsTheRunUnfinished) {
    BoxScene scene;
    const ot::precalc::Loader loader(scene.analysis(10, 13));
    const Executor executor(loader, imageBox(), {}, false, true, {}, nullptr);
    FakeClient whole = scene.client({10, 13});
    ASSERT_TRUE(executor.doTracking(10, 13, whole, true, false).finished);
    // Before the keyframes, between them, and twice in each of frames 11 and 12.
    ASSERT_EQ(whole.stopQuestions, 6);
    for (int question = 1; question <= whole.stopQuestions; ++question) {
        FakeClient client = scene.client({10, 13});
        client.stopAtQuestion = question;
        EXPECT_FALSE(executor.doTracking(10, 13, client, true, false).finished) << question;
        EXPECT_EQ(client.stopQuestions, question) << "asked again after the stop";
        // Questions 3 and 4 are frame 11's, before and after its solve, which its result follows.
        const std::vector<std::string> solved = framesOf(client.calls, "onTrackedResultAt");
        EXPECT_EQ(solved.size(), static_cast<std::size_t>(std::max(0, (question - 3) / 2))) << question;
        for (const std::string& frame : solved) EXPECT_EQ(client.results.at(std::stoi(frame)).transforms.size(), 1u);
    }
}

TEST(Executor, FailuresCarryTheUsersMessage) {
    BoxScene scene;
    const ot::precalc::Loader loader(scene.analysis(0, 3));
    try {
        const Executor executor(loader, math::AABBox<int, false>{0, 0, WIDTH, HEIGHT + 8}, {}, false, true, {},
                                nullptr);
        FAIL() << "a box of another size was accepted";
    } catch (const ExecutionException& e) {
        EXPECT_STREQ(e.what(), "Analysis file format (320x240) doesn't match image format (320x248).");
    }

    const Executor executor(loader, imageBox(), {}, false, true, {}, nullptr);
    FakeClient client = scene.client({0});
    try {
        executor.doTracking(0, 8, client, false, false);
        FAIL() << "a missing frame was not reported";
    } catch (const ExecutionException& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Analysis file for frame 4 can't be loaded.\nWith error: ", 0), 0u)
            << e.what();
    }
    EXPECT_EQ(client.results.size(), 3u) << "the frames before the failure stay with the client";

    // Focal estimation is refused on rigged geometry before any solver runs; it needs bones, tested with
    // the rigged scene.
}

TEST(Executor, TooFewFeaturesStopTheRun) {
    BoxScene scene;
    const ot::precalc::Loader loader(scene.analysis(0, 3, 1));  // one track per face
    const Executor executor(loader, imageBox(), {}, false, true, {}, nullptr);
    FakeClient client = scene.client({0});
    try {
        executor.doTracking(0, 3, client, false, false);
        FAIL();
    } catch (const ExecutionException& e) {
        EXPECT_STREQ(e.what(),
                     "There is not enougth features to track the object from frame 1. Possibly the object is too "
                     "small or the filtering is too strong");
    }
}

TEST(FeaturesProcessing, LoadingFailureNamesTheFrame) {
    BoxScene scene;
    const ot::precalc::Loader loader(scene.analysis(0, 3));
    const ot::tracking::detail::ExecutionParams params(WIDTH, HEIGHT);
    const ot::tracking::features::FeaturesProcessing processing(params, loader, {}, true, HEIGHT);
    try {
        processing.loadFeatureInfoLists(57, true);
        FAIL();
    } catch (const ExecutionException& e) {
        const std::string what = e.what();
        EXPECT_EQ(what.rfind("Analysis file for frame 57 can't be loaded.\nWith error: ", 0), 0u) << what;
        EXPECT_GT(what.size(), std::string("Analysis file for frame 57 can't be loaded.\nWith error: ").size());
    }
    // Columns and rows (pixel centres at whole numbers, rows down from the top) are turned into the
    // views' x and y (pixel centres at half-integers, y up from the bottom edge).
    const auto lists = processing.loadFeatureInfoLists(0, true);
    const auto raw = loader.load(0, true);
    ASSERT_EQ(lists.trackingPass.size(), raw.size());
    EXPECT_EQ(lists.trackingPass[0].x, raw[0].x + 0.5f);
    EXPECT_EQ(lists.trackingPass[0].y, static_cast<float>(HEIGHT) - 0.5f - raw[0].y);
}

// A file damaged inside still opens, so what the reader says does not name it: the message does, as it
// does for a file that does not open.
TEST(FeaturesProcessing, LoadingFailureNamesADamagedFile) {
    BoxScene scene;
    const std::string path = scene.analysis(0, 20);
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    constexpr std::size_t DAMAGE = 4096;
    ASSERT_GT(bytes.size(), 4 * DAMAGE);
    for (std::size_t i = bytes.size() / 2 - DAMAGE / 2; i < bytes.size() / 2 + DAMAGE / 2; ++i) {
        bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

    const ot::precalc::Loader loader(path);
    const ot::tracking::detail::ExecutionParams params(WIDTH, HEIGHT);
    const ot::tracking::features::FeaturesProcessing processing(params, loader, {}, true, HEIGHT);
    int failed = 0;
    for (int frame = 0; frame <= 20; ++frame) {
        try {
            processing.loadFeatureInfoLists(frame, true);
        } catch (const ExecutionException& e) {
            ++failed;
            EXPECT_EQ(std::string(e.what()), "Analysis file for frame " + std::to_string(frame) +
                                                 " can't be loaded.\nWith error: file is corrupted or has a wrong "
                                                 "version: \"" +
                                                 path + "\"");
        }
    }
    EXPECT_GT(failed, 0) << "the damage missed every frame";
}

std::vector<std::uint32_t> idsOf(const std::vector<ot::tracking::features::Feature>& fs, bool forwardPass) {
    std::vector<std::uint32_t> ids;
    for (const auto& f : fs) {
        if ((f.globalId() < 1000001) == forwardPass) {
            ids.push_back(f.globalId());
        }
    }
    return ids;
}

std::vector<std::uint32_t> recordIds(const std::vector<ot::precalc::FeatureInfo>& records) {
    std::vector<std::uint32_t> ids;
    for (const auto& r : records) {
        ids.push_back(r.id);
    }
    return ids;
}

TEST(FeaturesProcessing, KeyframeBindingAndIgnoredFaces) {
    BoxScene scene;
    const ot::precalc::Loader loader(scene.analysis(0, 6));
    const ot::tracking::detail::ExecutionParams params(WIDTH, HEIGHT);
    rg::FaceIdSet ignored;
    ignored.add(4);
    const ot::tracking::features::FeaturesProcessing processing(params, loader, ignored, true, HEIGHT);
    const auto at0 = processing.loadFeatureInfoLists(0, true);
    const auto at6 = processing.loadFeatureInfoLists(6, true);
    {
        FakeClient client = scene.client({0, 6});
        ot::tracking::detail::ExecutionContext ctx(client, WIDTH, HEIGHT, client.keys[0], 0, 6, false);
        processing.detectKeyFrameFeatures(ctx, 0, 6, client.keys[0].transforms, client.keys[6].transforms, false,
                                          false);
        EXPECT_FALSE(ctx.keyFrameFeatures.empty());
        EXPECT_TRUE(ctx.targetKeyFrameFeatures.empty());
        EXPECT_TRUE(ctx.targetIds.empty());
        EXPECT_EQ(ctx.trackingPassIds, recordIds(at0.trackingPass));
        std::size_t forward = idsOf(ctx.keyFrameFeatures, true).size();
        std::size_t backward = idsOf(ctx.keyFrameFeatures, false).size();
        EXPECT_EQ(forward, backward) << "both passes bound at the start keyframe";
        for (const auto& f : ctx.keyFrameFeatures) {
            EXPECT_NE(f.faceId(), 4u) << "no feature on an ignored face";
            EXPECT_FALSE(f.enabled());
            EXPECT_TRUE(f.inlier());
        }
        // Ignored records are not retried: their ids are known.
        EXPECT_LT(forward, at0.trackingPass.size());
    }
    {
        FakeClient client = scene.client({0, 6});
        ot::tracking::detail::ExecutionContext ctx(client, WIDTH, HEIGHT, client.keys[0], 0, 6, true);
        processing.detectKeyFrameFeatures(ctx, 0, 6, client.keys[0].transforms, client.keys[6].transforms, true, true);
        EXPECT_EQ(ctx.targetIds, recordIds(at6.trackingPass));
        const auto opposite6 = recordIds(at6.oppositePass);
        for (std::uint32_t id : idsOf(ctx.keyFrameFeatures, false)) {
            EXPECT_FALSE(std::binary_search(opposite6.begin(), opposite6.end(), id))
                << "a backward track reaching the target is bound there, not at the start";
        }
        const auto forward0 = recordIds(at0.trackingPass);
        for (std::uint32_t id : idsOf(ctx.targetKeyFrameFeatures, true)) {
            EXPECT_FALSE(std::binary_search(forward0.begin(), forward0.end(), id));
        }
        EXPECT_FALSE(idsOf(ctx.targetKeyFrameFeatures, false).empty());
    }
}

TEST(FeaturesProcessing, MetricIsTheUpperMedianWithCarriedErrors) {
    BoxScene scene;
    const ot::precalc::Loader loader(scene.analysis(0, 1));
    const ot::tracking::detail::ExecutionParams params(WIDTH, HEIGHT);
    const ot::tracking::features::FeaturesProcessing processing(params, loader, {}, true, HEIGHT);
    FakeClient client = scene.client({0});
    ot::tracking::detail::ExecutionContext ctx(client, WIDTH, HEIGHT, client.keys[0], 0, 1, false);
    ctx.curFrame = 1;
    const glm::mat4 m = scene.camera.projection() * scene.view * math::toMat4(truthAt(1));
    const std::vector<rg::SurfacePoint> sps = sampleSurface(scene.geo, 1, 3);
    auto feature = [&](std::size_t i, float offset, float carried) {
        glm::vec3 p;
        rg::getSurfacePoint(scene.geo, sps[i], p);
        const glm::vec4 q = m * glm::vec4(p, 1.0f);
        return ot::tracking::features::Feature(static_cast<unsigned>(i), 0, glm::vec2(q) / q.w + glm::vec2(offset, 0),
                                               p, sps[i], true, true, true, 1.0f, {}, carried);
    };
    // Three key features and two frame features: five values, the one at index 2 of the sorted list.
    ctx.keyFrameFeatures = {feature(0, 0.5f, 0.0f), feature(1, 0.1f, 0.0f), feature(2, 2.0f, 0.0f)};
    ctx.frameFeatures = {feature(3, 0.2f, 1.5f), feature(4, 0.0f, 0.0f)};
    EXPECT_NEAR(processing.computeMedianReprErr(ctx, m), 0.5f, 1e-3f);
    // A carried error counts with the distance: 0.2 + 1.5.
    ctx.keyFrameFeatures[0] = feature(0, 3.0f, 0.0f);
    EXPECT_NEAR(processing.computeMedianReprErr(ctx, m), 1.7f, 1e-3f);
    // Four values are too few: the error filter's threshold stands in.
    ctx.frameFeatures.pop_back();
    EXPECT_EQ(processing.computeMedianReprErr(ctx, m), params.maxFeatureErr);
    EXPECT_EQ(params.maxFeatureErr, 3.5f * 2.0f);
}

TEST(Executor, DebugDataSpansTheRun) {
    BoxScene scene;
    const ot::precalc::Loader loader(scene.analysis(8, 12));
    const Executor executor(loader, imageBox(), {}, false, true, {}, nullptr);
    FakeClient client = scene.client({12, 8});
    const auto result = executor.doTracking(12, 8, client, false, true);
    ASSERT_TRUE(result.debugData.has_value());
    EXPECT_EQ(result.debugData->firstFrame, 8);
    ASSERT_EQ(result.debugData->frames.size(), 5u);
    EXPECT_TRUE(result.debugData->frames[0].empty()) << "the target keyframe was not used";
    for (std::size_t i = 1; i < 5; ++i) {
        EXPECT_FALSE(result.debugData->frames[i].empty()) << i;
    }
    FakeClient plain = scene.client({12, 8});
    EXPECT_FALSE(executor.doTracking(12, 8, plain, false, false).debugData.has_value());
}

// The mask drops every keyframe feature on its side from every solve. Features first seen after the
// keyframe form a list of their own, and a filter leaves a list of fewer than FILTER_MIN_ENABLED
// features alone: only such a short list may bring a masked feature into the solve.
TEST(Executor, MaskedFeaturesStayOutOfTheSolve) {
    BoxScene scene;
    const ot::precalc::Loader loader(scene.analysis(0, 4));
    const Executor executor(loader, imageBox(), {}, false, true, {}, nullptr);
    for (const bool inverted : {false, true}) {
        FakeClient client = scene.client({0});
        client.mask = cv::Mat_<float>::zeros(HEIGHT, WIDTH);
        client.mask(cv::Rect(0, 0, WIDTH / 2, HEIGHT)) = 1.0f;  // the left half
        client.maskInverted = inverted;
        const auto result = executor.doTracking(0, 4, client, false, true);
        ASSERT_TRUE(result.debugData.has_value());
        // The keyframe's features, by their surface points (the geometry does not change).
        std::vector<glm::vec3> keyPoints;
        for (const auto& e : result.debugData->frames[0]) {
            keyPoints.push_back(std::get<0>(e));
        }
        ASSERT_GE(keyPoints.size(), 30u);
        const auto isKey = [&keyPoints](const glm::vec3& p) {
            return std::find(keyPoints.begin(), keyPoints.end(), p) != keyPoints.end();
        };
        for (int frame = 1; frame <= 3; ++frame) {
            const auto& entries = result.debugData->frames[static_cast<std::size_t>(frame)];
            std::size_t keptKeys = 0, later = 0;
            for (const auto& e : entries) {
                const bool unmasked = (std::get<1>(e).x >= WIDTH / 2) == !inverted;
                if (isKey(std::get<0>(e))) {
                    EXPECT_TRUE(unmasked)
                        << "frame " << frame << ": a masked keyframe feature at x " << std::get<1>(e).x;
                    ++keptKeys;
                } else {
                    ++later;
                }
            }
            EXPECT_GE(keptKeys, 15u) << frame;
            EXPECT_LT(later, ot::tracking::features::FILTER_MIN_ENABLED) << frame;
            expectPose(client.results.at(frame).transforms[0], truthAt(frame), 1e-3f, frame);
        }
    }
}

// The lens zooms while the client keeps the keyframe's projection; with focal estimation the fitted
// focal term follows the zoom and the aspect of the two focal terms is kept.
TEST(Executor, RigidFocalEstimationFollowsAZoom) {
    BoxScene scene;
    scene.aspect = 1.1f;
    scene.focalAt = [&scene](int f) { return scene.camera.focal + 8.0f * static_cast<float>(f); };
    const ot::precalc::Loader loader(scene.analysis(0, 8));
    const Executor executor(loader, imageBox(), {}, true, true, {}, nullptr);
    FakeClient client = scene.client({0});
    glm::mat4 keyProjection = scene.camera.projection();
    keyProjection[1][1] = keyProjection[0][0] * scene.aspect;
    client.projectionAt = [keyProjection](int) { return keyProjection; };
    EXPECT_TRUE(executor.doTracking(0, 8, client, false, false).finished);
    ASSERT_EQ(client.results.size(), 7u);
    for (const auto& [frame, r] : client.results) {
        EXPECT_NEAR(r.focal, scene.focalAt(frame), 0.01f * scene.focalAt(frame)) << frame;
        expectPose(r.transforms[0], truthAt(frame), 5e-3f, frame);
    }
}

// User tracks reach every frame's solve: tracks on their true image points leave the pose exact, the
// same tracks 3 pixels off pull it away, each frame from the track of that frame.
TEST(Executor, UserTracksJoinEverySolve) {
    BoxScene scene;
    const ot::precalc::Loader loader(scene.analysis(0, 5));
    const Executor executor(loader, imageBox(), {}, false, true, {}, nullptr);
    const std::vector<rg::SurfacePoint> tracked = sampleSurface(scene.geo, 1, 11);
    for (const float shift : {0.0f, 3.0f}) {
        FakeClient client = scene.client({0});
        std::vector<int> asked;
        client.helpersAt = [&](int frame) {
            asked.push_back(frame);
            const glm::mat4 m = scene.camera.projection() * scene.view * math::toMat4(truthAt(frame));
            std::vector<ot::Helper> hs;
            for (const rg::SurfacePoint& sp : tracked) {
                glm::vec3 p;
                if (rg::getSurfacePoint(scene.geo, sp, p)) {
                    const glm::vec4 q = m * glm::vec4(p, 1.0f);
                    hs.push_back(ot::Helper{glm::vec2(q) / q.w + glm::vec2(shift, 0.0f), sp, 2.0});
                }
            }
            return hs;
        };
        EXPECT_TRUE(executor.doTracking(0, 5, client, false, false).finished);
        EXPECT_EQ(asked, (std::vector<int>{1, 2, 3, 4})) << shift;
        ASSERT_EQ(client.results.size(), 4u);
        for (const auto& [frame, r] : client.results) {
            const float moved = glm::length(r.transforms[0].second - truthAt(frame).second);
            if (shift == 0.0f) {
                expectPose(r.transforms[0], truthAt(frame), 1e-3f, frame);
            } else {
                EXPECT_GT(moved, 1e-5f) << frame;
            }
        }
    }
}

// A user track's weight is its tolerance: tracks where a moved pose would put them draw a solve with a
// tight tolerance (0.25 px) onto them, to within its band of tolerance + 0.5 px, at whose edge the features
// hold them; with a loose one (20 px) the features keep the pose and the tracks stay off.
TEST(Executor, UserTrackToleranceDecidesTheirPull) {
    BoxScene scene;
    const ot::precalc::Loader loader(scene.analysis(0, 2));
    const Executor executor(loader, imageBox(), {}, false, true, {}, nullptr);
    const TrackPull pull = measureTrackPull(
        executor, [&scene](std::initializer_list<int> keys) { return scene.client(keys); },
        sampleSurface(scene.geo, 1, 11), glm::vec3(0.1f, 0.0f, 0.0f));
    ASSERT_GT(pull.offset, 3.0);
    ASSERT_LT(pull.offset, 15.0);
    EXPECT_LT(pull.tight, 1.0);
    EXPECT_GT(pull.loose, 0.9 * pull.offset);
}

// Degrees between the rotations of two poses, in double precision: the drifts here are tenths of a degree.
double rotationErrorDegrees(const glm::mat4& a, const glm::mat4& b) {
    const glm::dmat3 d = glm::dmat3(glm::mat3(a)) * glm::transpose(glm::dmat3(glm::mat3(b)));
    const glm::dvec3 v(d[1][2] - d[2][1], d[2][0] - d[0][2], d[0][1] - d[1][0]);
    return std::atan2(glm::length(v) / 2.0, (d[0][0] + d[1][1] + d[2][2] - 1.0) / 2.0) * 180.0 / M_PI;
}

// The refine between two keyframes: a forward pass that has turned away by 0.4 degrees when it reaches
// the far keyframe, as a tracker drifts, is pulled back by the backward pass, which starts there exact.
// A turn that small once fell below what the rotation blend could see, and the refine kept the drift.
TEST(Refine, PullsASmallRotationalDriftBackToTheFarKeyframe) {
    constexpr int LAST = 12;
    constexpr int MID = LAST / 2;
    BoxScene scene;
    const ot::precalc::Loader loader(scene.analysis(0, LAST));
    const Executor executor(loader, imageBox(), {}, false, true, {}, nullptr);
    FakeClient fwd = scene.client({0, LAST});
    FakeClient bwd = scene.client({LAST, 0});
    ASSERT_TRUE(executor.doTracking(0, LAST, fwd, true, false).finished);
    ASSERT_TRUE(executor.doTracking(LAST, 0, bwd, true, false).finished);

    // An oblique axis: the turn spreads over all three antisymmetric terms, each small.
    const glm::vec3 axis = glm::normalize(glm::vec3(1.0f, -1.0f, 1.0f));
    const std::size_t n = LAST + 1;
    std::vector<glm::mat4> fSeries(n);
    std::vector<glm::mat4> bSeries(n);
    std::vector<double> fMeasures(n, 0.0);
    std::vector<double> bMeasures(n, 0.0);
    for (int f = 0; f <= LAST; ++f) {
        const auto i = static_cast<std::size_t>(f);
        const bool key = f == 0 || f == LAST;
        const glm::mat4 forward = key ? math::toMat4(truthAt(f)) : math::toMat4(fwd.results.at(f).transforms.at(0));
        const float drift = glm::radians(0.4f) * static_cast<float>(f) / static_cast<float>(LAST);
        fSeries[i] = forward * glm::rotate(glm::mat4(1.0f), drift, axis);
        bSeries[i] = key ? math::toMat4(truthAt(f)) : math::toMat4(bwd.results.at(f).transforms.at(0));
        fMeasures[i] = key ? 0.0 : fwd.metrics.at(f);
        bMeasures[i] = key ? 0.0 : bwd.metrics.at(f);
    }
    const double threshold = ot::merging::preprocessMeasures(fMeasures, bMeasures, WIDTH * HEIGHT);
    const std::vector<glm::mat4> merged =
        ot::merging::mergeModelMats(fSeries, fMeasures, bSeries, bMeasures, 0.0, threshold);

    const glm::mat4 truth = math::toMat4(truthAt(MID));
    const double before = rotationErrorDegrees(fSeries[MID], truth);
    const double after = rotationErrorDegrees(merged[MID], truth);
    EXPECT_GT(before, 0.15);
    EXPECT_LT(after, before / 2.0) << "forward " << before << " degrees off, refined " << after;
    // The ends stay the keyframes.
    EXPECT_LT(rotationErrorDegrees(merged.front(), math::toMat4(truthAt(0))), 1e-3);
    EXPECT_LT(rotationErrorDegrees(merged.back(), math::toMat4(truthAt(LAST))), 1e-3);
}
}  // namespace
