#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include <unistd.h>
#include <vector>

#include "math/geometry.h"
#include "precalc/loader.h"
#include "support/tracking_scene.h"
#include "synth/box_mesh.h"
#include "synth/camera_path.h"
#include "tracking/detail/execution.h"
#include "tracking/executor.h"
#include "tracking/features/feature.h"

namespace {

using namespace tracking_test;
using ot::tracking::ExecutorArguments;
using ot::tracking::ExecutorResult;
using ot::tracking::detail::ExecutionContext;
using ot::tracking::features::Feature;

constexpr int FRAME_WIDTH = 320;
constexpr int FRAME_HEIGHT = 240;

const std::pair<glm::vec3, glm::vec3> TRUTH{glm::vec3(0.05f, -0.1f, 0.08f), glm::vec3(0.1f, -0.05f, 0.0f)};

// Direct calls of the rigid solution on hand-made features of a box seen by a fixed camera.
class RigidSolution : public ::testing::Test {
protected:
    RigidSolution()
        : geo(synth::makeBoxGeo(glm::vec3(1.6f, 1.2f, 0.9f))),
          camera(synth::makeCamera(FRAME_WIDTH, FRAME_HEIGHT)),
          view(synth::lookAtView(glm::vec3(0.6f, 1.2f, 5.0f), glm::vec3(0.0f))),
          client(rigidHolder(geo), view, camera.projection()) {}

    glm::mat4 lens(float focal, float aspect) const {
        glm::mat4 p = camera.projection();
        p[0][0] = focal;
        p[1][1] = focal * aspect;
        return p;
    }

    // Features of surface samples seen through `projection` at the true pose; every `outlierEvery`-th
    // one (0: none) is moved 40 pixels off in a direction of its own.
    std::vector<Feature> features(const glm::mat4& projection, int outlierEvery) const {
        const glm::mat4 m = projection * view * math::toMat4(TRUTH);
        std::vector<Feature> out;
        unsigned id = 0;
        for (const rg::SurfacePoint& sp : sampleSurface(geo, 8, 3)) {
            glm::vec3 p;
            if (!rg::getSurfacePoint(geo, sp, p)) {
                continue;
            }
            const glm::vec4 c = m * glm::vec4(p, 1.0f);
            glm::vec2 image = glm::vec2(c) / c.w;
            if (outlierEvery > 0 && id % static_cast<unsigned>(outlierEvery) == 0) {
                const float angle = 2.4f * static_cast<float>(id);
                image += 40.0f * glm::vec2(std::cos(angle), std::sin(angle));
            }
            out.emplace_back(id++, 0, image, p, sp, true, true, true, 1.0f, ot::precalc::FlowQuality{0.0f, 0.0f, 1},
                             0.0f);
        }
        return out;
    }

    ExecutionContext context(const std::vector<ExecutorArguments>& history) {
        ExecutionContext ctx(client, FRAME_WIDTH, FRAME_HEIGHT, history.front(), 0, 10, false);
        ctx.lastArgs.assign(history.begin(), history.end());
        ctx.prevFrame = 1;
        ctx.curFrame = 2;
        return ctx;
    }

    ot::tracking::Executor executor(bool estimateFocal, const ot::tracking::SmoothingCoeffs& coeffs) {
        const std::string path = ::testing::TempDir() + "zp_rigid_solution_" + std::to_string(::getpid());
        writeProjectedAnalysis(path, FRAME_WIDTH, FRAME_HEIGHT, 0, 2, {}, [this](int) {
            return FrameView{&geo, math::toMat4(TRUTH), view, camera.projection()};
        });
        loader.emplace(path);
        return ot::tracking::Executor(*loader, math::AABBox<int, false>{0, 0, FRAME_WIDTH, FRAME_HEIGHT}, {},
                                      estimateFocal, true, coeffs, nullptr);
    }

    rg::Geo geo;
    synth::Camera camera;
    glm::mat4 view;
    FakeClient client;
    std::optional<ot::precalc::Loader> loader;
};

void expectPose(const std::pair<glm::vec3, glm::vec3>& got, float tol) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(got.first[i], TRUTH.first[i], tol) << "rotation " << i;
        EXPECT_NEAR(got.second[i], TRUTH.second[i], tol) << "translation " << i;
    }
}

// Every other feature is off by 40 pixels, so no consensus reaches the inlier ratio. The refinement then
// runs on every pair from a prediction that misses the pose; the robust losses still find it, and the
// inlier flags come from the distance test alone.
TEST_F(RigidSolution, FailedConsensusRefinesOnAllPairs) {
    const ot::tracking::Executor ex = executor(false, {});
    std::vector<Feature> fs = features(camera.projection(), 2);
    ASSERT_GE(fs.size(), 30u);
    const auto off = [](float d) {
        return std::make_pair(TRUTH.first + glm::vec3(d), TRUTH.second + glm::vec3(d, -d, 0.0f));
    };
    ExecutionContext ctx =
        context({ExecutorArguments({off(0.01f)}, camera.focal, {}), ExecutorArguments({off(0.02f)}, camera.focal, {})});
    std::vector<Feature*> enabled;
    for (Feature& f : fs) {
        f.setInlier(!f.inlier());  // every flag must be rewritten
        enabled.push_back(&f);
    }
    ExecutorResult result;
    ex.computePnPSolution(ctx, enabled, result);
    ASSERT_EQ(result.transforms.size(), 1u);
    expectPose(result.transforms[0], 1e-3f);
    for (const Feature& f : fs) {
        EXPECT_EQ(f.inlier(), f.globalId() % 2 != 0) << f.globalId();
    }
}

// Focal terms 800 and then 810 predict 820. Pinned to its start by the heaviest focal smoothing, the fit
// reports the prediction, and the features seen through a lens of 820 with the client's aspect are all
// inliers only when the aspect of the two focal terms is kept.
TEST_F(RigidSolution, FocalLengthStartsFromTheLinearExtrapolation) {
    const float aspect = 1.1f;
    ot::tracking::SmoothingCoeffs coeffs;
    coeffs.focalLength = 1.0f;
    const ot::tracking::Executor ex = executor(true, coeffs);
    client.projectionAt = [this, aspect](int) { return lens(500.0f, aspect); };
    std::vector<Feature> fs = features(lens(820.0f, aspect), 0);
    ExecutionContext ctx = context({ExecutorArguments({TRUTH}, 800.0f, {}), ExecutorArguments({TRUTH}, 810.0f, {})});
    std::vector<Feature*> enabled;
    for (Feature& f : fs) {
        f.setInlier(false);
        enabled.push_back(&f);
    }
    ExecutorResult result;
    ex.computePnPSolution(ctx, enabled, result);
    EXPECT_NEAR(result.focal, 820.0f, 0.5f);
    expectPose(result.transforms.at(0), 1e-3f);
    for (const Feature& f : fs) {
        EXPECT_TRUE(f.inlier()) << f.globalId();
    }
}

// The user tracks of the frame being solved are resolved on the geometry of the frame solved before it;
// one whose surface point is not on the geometry takes no part, however far off and tight it is.
TEST_F(RigidSolution, UserTracksResolveOnThePreviousFramesGeometry) {
    const ot::tracking::Executor ex = executor(false, {});
    std::vector<Feature> fs = features(camera.projection(), 0);
    ExecutionContext ctx = context({ExecutorArguments({TRUTH}, camera.focal, {})});
    std::vector<Feature*> enabled;
    for (Feature& f : fs) {
        enabled.push_back(&f);
    }
    rg::SurfacePoint nowhere;
    nowhere.pointIdx = {1000, 1001, 1002};
    client.helpers = {ot::Helper{glm::vec2(5.0f, 7.0f), nowhere, 0.01}};
    client.logAll = true;
    client.calls.clear();
    ExecutorResult result;
    ex.computePnPSolution(ctx, enabled, result);
    EXPECT_EQ(client.calls,
              (std::vector<std::string>{"viewMatAt 2", "projectionMatAt 2", "loadHelpers 2", "transformedGeoAt 1"}));
    expectPose(result.transforms.at(0), 1e-3f);
    for (const Feature& f : fs) {
        EXPECT_TRUE(f.inlier()) << f.globalId();
    }
}

}  // namespace
