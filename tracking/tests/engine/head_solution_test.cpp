#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "face_core/model/face_model.h"
#include "face_core/model/lk_model.h"
#include "math/geometry.h"
#include "precalc/loader.h"
#include "support/face_scene.h"
#include "support/tracking_scene.h"
#include "tracking/detail/execution.h"
#include "tracking/executor.h"
#include "tracking/features/feature.h"
#include "tracking/solvers/face/solver_face_model.h"

namespace {

using namespace tracking_test;
using ot::tracking::ExecutorArguments;

constexpr std::size_t ARGS = 6;

class HeadModel : public mw::solver::SolverFaceModelI {
public:
    HeadModel(const rg::Geo& geo, const std::vector<std::vector<glm::dvec3>>& offsets, bool blinking,
              const mw::model::HModelOptions& tracking = mw::model::HModelOptions(ARGS))
        : m_geo(geo),
          m_mods(mw::model::LKModel(offsets), mw::model::HModelOptions(ARGS), tracking),
          m_blinking(blinking) {}
    const mw::ModsData& mods() const override { return m_mods; }
    const rg::Geo& modelGeometry() const override { return m_geo; }
    double residualsWeightScaleAt(double) const override { return 1.0; }
    bool blinkingEnabled() const override { return m_blinking; }

private:
    rg::Geo m_geo;
    mw::ModsData m_mods;
    bool m_blinking;
};

class HeadScene {
public:
    HeadScene()
        : geo(face_test::makeHeadGeo()),
          offsets(face_test::makeModifiers(geo, ARGS)),
          model(std::make_shared<HeadModel>(geo, offsets, true)),
          camera(face_test::makeCamera(800.0f)),
          dir(std::filesystem::temp_directory_path() / ("zp_head_" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(dir);
    }
    ~HeadScene() { std::filesystem::remove_all(dir); }

    static ExecutorArguments truthAt(int frame) {
        const float f = static_cast<float>(frame);
        std::vector<double> args(ARGS, 0.0);
        args[0] = 0.1 * frame;
        args[3] = -0.05 * frame;
        return ExecutorArguments({{glm::vec3(0.01f * f, 0.02f * f, 0.0f), glm::vec3(0.02f * f, 0.0f, 0.0f)}}, 800.0f,
                                 args);
    }

    std::string analysis(int first, int last) {
        const std::string path = (dir / "head").string();
        rg::Geo deformed;
        writeProjectedAnalysis(path, 640, 480, first, last, sampleSurface(geo, 3, 5), [&](int f) {
            deformed = geo;
            model->mods().model.apply(truthAt(f).faceArgs, deformed);
            glm::mat4 projection = camera.projection;
            if (focalAt) {
                projection[0][0] = projection[1][1] = focalAt(f);
            }
            return FrameView{&deformed, math::toMat4(truthAt(f).transforms[0]), camera.view, projection};
        });
        return path;
    }

    FakeClient client(std::initializer_list<int> keyFrames, const glm::mat4& projection) {
        FakeClient c(rigidHolder(geo), camera.view, projection);
        for (int k : keyFrames) {
            c.keys[k] = truthAt(k);
        }
        c.face = model;
        auto m = model;
        c.deform = [m](const std::vector<double>& args, rg::Geo& g) {
            if (!args.empty()) {
                m->mods().model.apply(args, g);
            }
        };
        return c;
    }

    rg::Geo geo;
    std::vector<std::vector<glm::dvec3>> offsets;
    std::shared_ptr<HeadModel> model;
    cn::scene::Mvp camera;
    std::function<float(int)> focalAt;  // the lens at each frame; the camera's when not set
    std::filesystem::path dir;
};

// The face fit is regularised by nothing here and sees exact tracks, so it lands on the truth up to its
// own stopping tolerance; the arguments are less well seen than the pose (a modifier moves a few
// points by a fraction of a unit), hence the looser bound.
void expectTruth(const FakeClient& client, std::size_t frames) {
    ASSERT_EQ(client.results.size(), frames);
    for (const auto& [frame, r] : client.results) {
        const ExecutorArguments truth = HeadScene::truthAt(frame);
        ASSERT_EQ(r.transforms.size(), 1u);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(r.transforms[0].first[i], truth.transforms[0].first[i], 5e-3f) << frame;
            EXPECT_NEAR(r.transforms[0].second[i], truth.transforms[0].second[i], 2e-2f) << frame;
        }
        ASSERT_EQ(r.faceArgs.size(), ARGS);
        for (std::size_t j = 0; j < ARGS; ++j) {
            EXPECT_NEAR(r.faceArgs[j], truth.faceArgs[j], 0.05) << frame << " arg " << j;
        }
    }
}

TEST(HeadSolution, FollowsPoseAndExpression) {
    HeadScene scene;
    const ot::precalc::Loader loader(scene.analysis(0, 5));
    const ot::tracking::Executor executor(loader, math::AABBox<int, false>{0, 0, 640, 480}, {}, false, true, {},
                                          nullptr);
    FakeClient client = scene.client({0}, scene.camera.projection);
    EXPECT_TRUE(executor.doTracking(0, 5, client, false, false).finished);
    expectTruth(client, 4);
    for (const auto& [frame, r] : client.results) {
        EXPECT_EQ(r.focal, 0.0f) << "no focal length without its estimation";
    }
}

// A zoom the client does not know of: its projection stays at the keyframe's focal length while the
// lens goes from 800 to 1000 pixels. Inliers are measured through the fitted projection, so the good
// features stay and the fitted focal length follows the zoom.
TEST(HeadSolution, EstimatedFocalLengthFollowsAZoomTheClientDoesNotKnow) {
    HeadScene scene;
    scene.focalAt = [](int f) { return 800.0f + 50.0f * static_cast<float>(f); };
    const ot::precalc::Loader loader(scene.analysis(0, 5));
    const ot::tracking::Executor executor(loader, math::AABBox<int, false>{0, 0, 640, 480}, {}, true, true, {},
                                          nullptr);
    FakeClient client = scene.client({0}, scene.camera.projection);
    EXPECT_TRUE(executor.doTracking(0, 5, client, false, false).finished);
    ASSERT_EQ(client.results.size(), 4u);
    for (const auto& [frame, r] : client.results) {
        EXPECT_NEAR(r.focal, scene.focalAt(frame), 0.03f * scene.focalAt(frame)) << frame;
    }
}

TEST(HeadSolution, BlinksStayFixedUnlessEnabled) {
    HeadScene scene;
    EXPECT_TRUE(ot::tracking::fixedModsIds(*scene.model).empty());
    const HeadModel noBlinks(scene.geo, scene.offsets, false);
    EXPECT_EQ(ot::tracking::fixedModsIds(noBlinks), (std::vector<std::size_t>{ARGS - 1, ARGS - 2}));
}

// A strong single-argument term pulls argument 0 towards the start keyframe's value scaled down with the
// distance from it: all of it on the first frame, half at 6 frames, nothing from 11 on.
TEST(HeadSolution, SingleArgumentTermsFadeWithTheDistanceFromTheKeyframe) {
    HeadScene scene;
    mw::model::HModelOptions options(ARGS);
    mw::model::RegularizationDescription pull;
    pull.firstArg = pull.secondArg = 1;
    pull.target = 123.0;  // replaced per frame
    pull.functionType = mw::model::REGULARIZATION_SQUARED;
    pull.coefficient = 1e6;
    options.regularizations.push_back(pull);
    scene.model = std::make_shared<HeadModel>(scene.geo, scene.offsets, true, options);
    const ot::precalc::Loader loader(scene.analysis(0, 12));
    const ot::tracking::Executor executor(loader, math::AABBox<int, false>{0, 0, 640, 480}, {}, false, true, {},
                                          nullptr);
    FakeClient client = scene.client({0}, scene.camera.projection);
    client.keys[0].faceArgs[1] = 0.4;  // the keyed value the term fades from
    EXPECT_TRUE(executor.doTracking(0, 12, client, false, false).finished);
    struct Case {
        int frame;
        double target;
    };
    for (const Case& c : {Case{1, 0.4}, Case{6, 0.2}, Case{11, 0.0}}) {
        EXPECT_NEAR(client.results.at(c.frame).faceArgs[1], c.target, 0.02) << c.frame;
    }
}

}  // namespace

namespace {

// The first fit sees `good` exact features and one far outlier. With 4 or fewer inliers the frame ends
// there with exactly those as inliers; with 5 a second fit runs on them.
TEST(HeadSolution, SecondFitNeedsMoreThanFourInliers) {
    struct Case {
        std::size_t good;
        int fits;
    };
    for (const Case& c : {Case{3, 1}, Case{4, 1}, Case{5, 2}, Case{12, 2}}) {
        HeadScene scene;
        const ot::precalc::Loader loader(scene.analysis(0, 1));
        const ot::tracking::Executor executor(loader, math::AABBox<int, false>{0, 0, 640, 480}, {}, false, true, {},
                                              nullptr);
        FakeClient client = scene.client({0}, scene.camera.projection);
        client.fixed.assign(6, true);  // the pose is known; only the arguments move
        ot::tracking::detail::ExecutionContext ctx(client, 640, 480, HeadScene::truthAt(0), 0, 10, false);
        ctx.lastArgs = {HeadScene::truthAt(2)};
        ctx.prevFrame = 2;
        ctx.curFrame = 3;
        rg::Geo deformed = scene.geo;
        scene.model->mods().model.apply(HeadScene::truthAt(2).faceArgs, deformed);
        const glm::mat4 m =
            scene.camera.projection * scene.camera.view * math::toMat4(HeadScene::truthAt(2).transforms[0]);
        std::vector<ot::tracking::features::Feature> fs;
        for (const rg::SurfacePoint& sp : sampleSurface(scene.geo, 3, 5)) {
            glm::vec3 p;
            if (fs.size() > c.good || !rg::getSurfacePoint(deformed, sp, p)) {
                continue;
            }
            const glm::vec4 q = m * glm::vec4(p, 1.0f);
            glm::vec2 image = glm::vec2(q) / q.w;
            if (fs.size() == c.good) {
                image += glm::vec2(300.0f, 0.0f);
            }
            fs.emplace_back(static_cast<unsigned>(fs.size()), 0, image, p, sp, false, true, true, 1.0f,
                            ot::precalc::FlowQuality{0.0f, 0.0f, 1}, 0.0f);
        }
        ASSERT_EQ(fs.size(), c.good + 1);
        std::vector<ot::tracking::features::Feature*> enabled;
        for (auto& f : fs) {
            enabled.push_back(&f);
        }
        ot::tracking::ExecutorResult result;
        client.fixedDoFReads = 0;
        executor.computeFaceSolution(ctx, enabled, result);
        EXPECT_EQ(client.fixedDoFReads, 1 + c.fits) << c.good;
        for (const auto& f : fs) {
            EXPECT_EQ(f.inlier(), f.globalId() < c.good) << c.good << " feature " << f.globalId();
        }
    }
}

// The head solution takes the user tracks in both fits, their weight as a tolerance (see the rigid case).
TEST(HeadSolution, UserTrackToleranceDecidesTheirPull) {
    HeadScene scene;
    const ot::precalc::Loader loader(scene.analysis(0, 2));
    const ot::tracking::Executor executor(loader, math::AABBox<int, false>{0, 0, 640, 480}, {}, false, true, {},
                                          nullptr);
    std::vector<rg::SurfacePoint> points;
    const std::vector<rg::SurfacePoint> samples = sampleSurface(scene.geo, 1, 5);
    for (std::size_t i = 0; i < samples.size(); i += 40) {
        points.push_back(samples[i]);
    }
    const TrackPull pull = measureTrackPull(
        executor, [&scene](std::initializer_list<int> keys) { return scene.client(keys, scene.camera.projection); },
        points, glm::vec3(0.1f, 0.0f, 0.0f));
    ASSERT_GT(pull.offset, 3.0);
    ASSERT_LT(pull.offset, 15.0);
    EXPECT_LT(pull.tight, 1.0);
    EXPECT_GT(pull.loose, 0.9 * pull.offset);
}

}  // namespace
