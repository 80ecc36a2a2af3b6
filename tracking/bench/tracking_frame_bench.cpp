// One tracked frame on 1920x1080 synthetic scenes, split into the steps the engine takes: reading the
// frame's analysis entry, the feature work before the solve, the solve, and the feature work after it
// (the face-id render of the solved pose included; the render alone is also given). The goal is that
// everything around the solve costs less than the solve.
//
// - rigid: a textured box on a rendered clip, analysed for real (about 2,000 records per pass);
// - rigged: a tube skinned by a chain of 20 bones (5,000 points), bending and moving; the global
//   transform and the rotations of 19 bones free (63 parameters), the root bone and the bones'
//   translations fixed;
// - head: the synthetic head mesh (about 2,600 points) with A = 50 expression modifiers, turning and
//   changing expression.
// The rigged and head scenes' analysis files hold exact projections of surface points, so their
// records cost what real ones would while the engine sees no flow error.
//
// BM_<step>/<scene> times one step on its own. BM_Frame/<scene> times one whole frame as the executor
// runs it (the prefetch aside: the frame's entries are read here, on the engine's thread, instead of
// ahead on the pool while the previous frame is solved) and reports each step's mean milliseconds and
// around_over_solve = (loading + before + after) / solve, below 1 when the goal is met. Counters: records, the frame's
// records of the tracking pass; features, the enabled features that reach the solve; rot_err_deg and transl_err, how
// far the solved global pose lies from the truth (the scenes are only worth timing while the solve lands).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <glm/gtc/matrix_transform.hpp>

#include "face_core/model/face_model.h"
#include "face_core/model/lk_model.h"
#include "math/geometry.h"
#include "rigged_geo/rigged/rigged_geo.h"
#include "rigged_geo/rigged/scene_holder.h"
#include "rigged_geo/scene/mvp.h"
#include "synth/bone_chain.h"
#include "synth/face_data.h"
#include "synth/projected_analysis.h"
#include "synth/temp_folder.h"
#include "tracking/solvers/face/solver_face_model.h"
#include "tracking/solvers/rigged/rigged_params.h"
#include "tracking/tests/support/face_scene.h"
#include "tracking/tests/support/rigid_scene.h"
#include "tracking/tools/track_demo_chain.h"

namespace {

constexpr int WIDTH = 1920;
constexpr int HEIGHT = 1080;

using ot::tracking::ExecutorArguments;
using ot::tracking::ExecutorResult;
using ot::tracking::detail::ExecutionContext;

// What one scene gives the steps: the engine over its analysis file, its client, and keyframe 0 with
// frame 1 to track.
class Scene {
public:
    virtual ~Scene() = default;

    ot::tracking::ExecutorClient& client() { return *m_client; }
    const ot::tracking::Executor& executor() const { return *m_executor; }
    const ot::tracking::features::FeaturesProcessing& processing() const { return *m_processing; }

    // A run's state with keyframe 0 bound and frame 1's records in place.
    std::unique_ptr<ExecutionContext> context() {
        const ExecutorArguments key = m_client->initialArgsAt(0);
        auto ctx = std::make_unique<ExecutionContext>(*m_client, WIDTH, HEIGHT, key, 0, 2, false);
        m_processing->detectKeyFrameFeatures(*ctx, 0, 2, key.transforms, key.transforms, false, false);
        ctx->prevFrame = 0;
        ctx->curFrame = 1;
        auto lists = m_processing->loadFeatureInfoLists(1, true);
        ctx->curTrackingPass = std::move(lists.trackingPass);
        ctx->curOppositePass = std::move(lists.oppositePass);
        return ctx;
    }

    // The solved pose of frame 1 as the steps after the solve see it.
    cn::scene::Mvp solvedMvp(const ExecutorResult& result) {
        cn::scene::Mvp mvp;
        mvp.model = math::toMat4(result.transforms.front());
        mvp.view = m_client->viewMatAt(1);
        mvp.viewInverse = glm::inverse(mvp.view);
        mvp.projection = m_client->projectionMatAt(1);
        return mvp;
    }

protected:
    Scene() = default;

    std::string analysisPath() const { return m_dir.file("analysis"); }

    // Called by the scenes once the analysis file and the client exist.
    void start(std::unique_ptr<ot::tracking::ExecutorClient> client) {
        m_client = std::move(client);
        m_loader = std::make_unique<ot::precalc::Loader>(analysisPath());
        m_executor = std::make_unique<ot::tracking::Executor>(*m_loader, math::AABBox<int, false>{0, 0, WIDTH, HEIGHT},
                                                              rg::FaceIdSet(), false, true,
                                                              ot::tracking::SmoothingCoeffs(), nullptr);
        m_params = std::make_unique<ot::tracking::detail::ExecutionParams>(WIDTH, HEIGHT);
        m_processing = std::make_unique<ot::tracking::features::FeaturesProcessing>(*m_params, *m_loader,
                                                                                    rg::FaceIdSet(), true, HEIGHT);
    }

private:
    synth::TempFolder m_dir;  // the analysis file's, removed with the scene
    std::unique_ptr<ot::tracking::ExecutorClient> m_client;
    std::unique_ptr<ot::precalc::Loader> m_loader;
    std::unique_ptr<ot::tracking::Executor> m_executor;
    std::unique_ptr<ot::tracking::detail::ExecutionParams> m_params;
    std::unique_ptr<ot::tracking::features::FeaturesProcessing> m_processing;
};

class RigidScene : public Scene {
public:
    RigidScene() {
        synth::ClipSettings cs;
        cs.width = WIDTH;
        cs.height = HEIGHT;
        cs.frames = 3;
        cs.textureSize = 2048;
        m_clip = std::make_unique<synth::SyntheticClip>(cs);
        track_demo::FrameSource source(*m_clip, nullptr);
        ot::precalc::calculate(analysisPath(), WIDTH, HEIGHT, 0, 2, source);
        start(std::make_unique<track_demo::ClipClient>(*m_clip));
    }

private:
    std::unique_ptr<synth::SyntheticClip> m_clip;
};

// A head model over fixed modifiers: blinking on, so that every argument is fitted.
class HeadModel : public mw::solver::SolverFaceModelI {
public:
    HeadModel(const rg::Geo& geo, const std::vector<std::vector<glm::dvec3>>& offsets, std::size_t args)
        : m_geo(geo),
          m_mods(mw::model::LKModel(offsets), mw::model::HModelOptions(args), mw::model::HModelOptions(args)) {}
    const mw::ModsData& mods() const override { return m_mods; }
    const rg::Geo& modelGeometry() const override { return m_geo; }
    double residualsWeightScaleAt(double) const override { return 1.0; }
    bool blinkingEnabled() const override { return true; }

private:
    rg::Geo m_geo;
    mw::ModsData m_mods;
};

// Poses the bones by transforms[1..] (Euler angles and translation, the rigged solver's form).
void poseBones(rg::SceneHolder& holder, const ExecutorArguments& args) {
    for (std::size_t b = 0; b < holder.getBonesCount() && b + 1 < args.transforms.size(); ++b) {
        const auto& t = args.transforms[b + 1];
        const std::vector<double> p{t.first.x, t.first.y, t.first.z, t.second.x, t.second.y, t.second.z};
        holder.setBoneTransformation(b, glm::mat4(rg::detail::paramsToMatrix(p.cbegin())));
    }
}

// A node-like client over a scene holder: every frame is keyed with the truth until the engine reports a
// solution there; the geometry is posed (bones, head arguments) at what is known of the frame, once per
// new pose, as a node would.
class SceneClient : public ot::tracking::ExecutorClient {
public:
    SceneClient(rg::SceneHolder holder, const glm::mat4& view, const glm::mat4& projection, std::vector<bool> fixed,
                std::function<ExecutorArguments(int)> truth, std::shared_ptr<HeadModel> face)
        : m_holder(std::move(holder)),
          m_view(view),
          m_projection(projection),
          m_fixed(std::move(fixed)),
          m_truth(std::move(truth)),
          m_face(std::move(face)) {}

    glm::mat4 viewMatAt(int) override { return m_view; }
    glm::mat4 projectionMatAt(int) override { return m_projection; }
    std::vector<bool> fixedDoF() override { return m_fixed; }
    const rg::Geo& transformedGeoAt(int frame) override {
        const auto it = m_results.find(frame);
        const ExecutorArguments args = it != m_results.end() ? it->second : m_truth(frame);
        if (!m_posed || frame != m_posedFrame) {
            pose(args);
            m_posed = true;
            m_posedFrame = frame;
        }
        return m_face ? m_deformed : m_holder.transformedGeo();
    }
    const rg::SceneHolder& sceneHolder() override { return m_holder; }
    ExecutorArguments initialArgsAt(int frame) override { return m_truth(frame); }
    std::shared_ptr<mw::solver::SolverFaceModelI> faceModel() override { return m_face; }
    std::vector<ot::Helper> loadHelpers(int, int) override { return {}; }
    bool loadMaskAt(int, cv::Mat_<float>&, bool&) override { return false; }
    bool shouldContinueTracking(int) override { return true; }
    void onTrackedResultAt(int frame, const ExecutorResult& result) override {
        m_results[frame] = ExecutorArguments(result);
        m_posed = false;
    }
    void onTrackedMetricAt(int, float) override {}

    // Forgets the reported solutions, so that a benchmark iteration starts as the first did.
    void reset() {
        m_results.clear();
        m_posed = false;
    }

private:
    void pose(const ExecutorArguments& args) {
        poseBones(m_holder, args);
        if (m_face) {
            m_deformed = m_holder.transformedGeo();
            m_face->mods().model.apply(args.faceArgs, m_deformed);
        }
    }

    rg::SceneHolder m_holder;
    glm::mat4 m_view;
    glm::mat4 m_projection;
    std::vector<bool> m_fixed;
    std::function<ExecutorArguments(int)> m_truth;
    std::shared_ptr<HeadModel> m_face;
    std::map<int, ExecutorArguments> m_results;
    rg::Geo m_deformed;
    bool m_posed = false;
    int m_posedFrame = 0;
};

constexpr std::size_t BONES = 20;

// The chain bends a little more at every bone each frame while the whole tube turns and slides.
ExecutorArguments riggedTruthAt(const rg::SceneHolder& rest, int frame) {
    const float f = static_cast<float>(frame);
    const glm::mat4 global =
        math::toMat4(glm::vec3(0.0f, 0.01f * f, 0.005f * f), glm::vec3(0.05f * f, 0.02f * f, 0.0f));
    ExecutorArguments args;
    args.transforms.push_back(math::toEulerAnglesAndTranslation(global));
    for (std::size_t b = 0; b < BONES; ++b) {
        auto t = math::toEulerAnglesAndTranslation(rest.getInitialBoneLocalTransform(b));
        if (b != 0) {
            t.first += glm::vec3(0.002f * f, 0.0f, (b % 2 == 0 ? 0.01f : -0.006f) * f);
        }
        args.transforms.push_back(t);
    }
    return args;
}

class RiggedScene : public Scene {
public:
    RiggedScene() {
        const rg::SceneHolder rest(synth::makeBoneChainTube(BONES, 100, 50), glm::mat4(1.0f));
        const glm::mat4 view = glm::lookAt(glm::vec3(9.5f, 3.0f, 25.0f), glm::vec3(9.5f, 0, 0), glm::vec3(0, 1, 0));
        const glm::mat4 projection = cn::scene::pixelProjection(1800.0f, 0.5f * WIDTH, 0.5f * HEIGHT, 0.1f, 1000.0f);
        rg::SceneHolder posed = rest;
        auto truth = [rest](int frame) { return riggedTruthAt(rest, frame); };
        synth::writeProjectedAnalysis(
            analysisPath(), WIDTH, HEIGHT, 0, 2, synth::sampleSurface(rest.riggedGeo().transformed(), 1, 3),
            [&](int frame) {
                const ExecutorArguments a = truth(frame);
                poseBones(posed, a);
                return synth::FrameView{&posed.transformedGeo(), math::toMat4(a.transforms[0]), view, projection};
            });
        // Rotations free, translations of the bones fixed, as a tracker of a rigid-limbed character runs; the
        // root bone is held, since it would turn about the same point as the global transform.
        std::vector<bool> fixed(6 * (BONES + 1), false);
        for (std::size_t t = 1; t <= BONES; ++t) {
            fixed[6 * t + 3] = fixed[6 * t + 4] = fixed[6 * t + 5] = true;
        }
        fixed[6] = fixed[7] = fixed[8] = true;
        start(std::make_unique<SceneClient>(rest, view, projection, fixed, truth, nullptr));
    }
};

constexpr std::size_t HEAD_ARGS = 50;

ExecutorArguments headTruthAt(int frame) {
    const float f = static_cast<float>(frame);
    std::vector<double> args(HEAD_ARGS);
    for (std::size_t j = 0; j < HEAD_ARGS; ++j) {
        args[j] = 0.05 * frame * std::sin(1.7 * static_cast<double>(j) + 0.3);
    }
    return ExecutorArguments({{glm::vec3(0.01f * f, 0.03f * f, 0.0f), glm::vec3(0.02f * f, -0.01f * f, 0.0f)}}, 0.0f,
                             args);
}

class HeadScene : public Scene {
public:
    HeadScene() {
        const rg::Geo geo = synth::makeHeadGeo(synth::makeHeadMesh(false), 0.1f);
        auto face = std::make_shared<HeadModel>(geo, face_test::makeModifiers(geo, HEAD_ARGS, 11), HEAD_ARGS);
        const glm::mat4 view = glm::lookAt(glm::vec3(0.4f, 0.3f, 7.0f), glm::vec3(0.0f), glm::vec3(0.0f, 1.0f, 0.0f));
        const glm::mat4 projection = cn::scene::pixelProjection(2000.0f, 0.5f * WIDTH, 0.5f * HEIGHT, 0.1f, 100.0f);
        rg::Geo deformed;
        synth::writeProjectedAnalysis(
            analysisPath(), WIDTH, HEIGHT, 0, 2, synth::sampleSurface(geo, 2, 3), [&](int frame) {
                const ExecutorArguments a = headTruthAt(frame);
                deformed = geo;
                face->mods().model.apply(a.faceArgs, deformed);
                return synth::FrameView{&deformed, math::toMat4(a.transforms[0]), view, projection};
            });
        const rg::SceneHolder holder(rg::RiggedGeo(geo, {}, rg::GeoNode("root", glm::mat4(1.0f)), {}, false),
                                     glm::mat4(1.0f));
        start(std::make_unique<SceneClient>(holder, view, projection, std::vector<bool>(), headTruthAt, face));
    }
};

Scene& rigid() {
    static RigidScene s;
    return s;
}
Scene& rigged() {
    static RiggedScene s;
    return s;
}
Scene& head() {
    static HeadScene s;
    return s;
}

void resetClient(Scene& s) {
    if (auto* c = dynamic_cast<SceneClient*>(&s.client())) {
        c->reset();
    }
}

// The steps of Executor::execute after the solve, the metric and the face-id render included.
void afterSolve(Scene& s, ExecutionContext& ctx, const ExecutorResult& result) {
    s.client().onTrackedResultAt(ctx.curFrame, result);
    const cn::scene::Mvp mvp = s.solvedMvp(result);
    const glm::mat4 m = mvp.projection * mvp.view * mvp.model;
    ot::tracking::features::disableOutliers(ctx.frameFeatures.begin(), ctx.frameFeatures.end());
    ot::tracking::features::disableOutliers(ctx.keyFrameFeatures.begin(), ctx.keyFrameFeatures.end());
    const float metric = s.processing().computeMedianReprErr(ctx, m);
    s.client().onTrackedMetricAt(ctx.curFrame, metric);
    s.processing().processFeaturesAfterSolution(ctx, mvp, metric);
    ctx.storeCurArgs(ExecutorArguments(result));
}

using SceneFn = Scene& (*)();

void BM_Loading(benchmark::State& state, SceneFn scene) {
    Scene& s = scene();
    std::size_t records = 0;
    for (auto _ : state) {
        const auto lists = s.processing().loadFeatureInfoLists(1, true);
        records = lists.trackingPass.size();
        benchmark::DoNotOptimize(lists);
    }
    state.counters["records"] = static_cast<double>(records);
}

void BM_ProcessingBeforeSolve(benchmark::State& state, SceneFn scene) {
    Scene& s = scene();
    std::size_t features = 0;
    for (auto _ : state) {
        state.PauseTiming();
        resetClient(s);
        auto ctx = s.context();
        state.ResumeTiming();
        s.processing().processFeaturesBeforeSolution(*ctx);
        features = ot::tracking::features::getEnabledFeatures(*ctx).size();
    }
    state.counters["features"] = static_cast<double>(features);
}

void BM_Rendering(benchmark::State& state, SceneFn scene) {
    Scene& s = scene();
    resetClient(s);
    cn::render::IdsRenderer renderer(WIDTH, HEIGHT);
    const ExecutorArguments truth = s.client().initialArgsAt(1);
    const glm::mat4 mv = s.client().viewMatAt(1) * math::toMat4(truth.transforms.front());
    const glm::mat4 p = s.client().projectionMatAt(1);
    const rg::Geo& geo = s.client().transformedGeoAt(1);
    for (auto _ : state) {
        renderer.render(geo, mv, p, true);
    }
}

void BM_Solving(benchmark::State& state, SceneFn scene) {
    Scene& s = scene();
    std::size_t features = 0;
    for (auto _ : state) {
        state.PauseTiming();
        resetClient(s);
        auto ctx = s.context();
        s.processing().processFeaturesBeforeSolution(*ctx);
        auto enabled = ot::tracking::features::getEnabledFeatures(*ctx);
        features = enabled.size();
        ExecutorResult result;
        state.ResumeTiming();
        s.executor().computeSolution(*ctx, enabled, result);
    }
    state.counters["features"] = static_cast<double>(features);
}

void BM_ProcessingAfterSolve(benchmark::State& state, SceneFn scene) {
    Scene& s = scene();
    for (auto _ : state) {
        state.PauseTiming();
        resetClient(s);
        auto ctx = s.context();
        s.processing().processFeaturesBeforeSolution(*ctx);
        auto enabled = ot::tracking::features::getEnabledFeatures(*ctx);
        ExecutorResult result;
        s.executor().computeSolution(*ctx, enabled, result);
        state.ResumeTiming();
        afterSolve(s, *ctx, result);
    }
}

// One whole frame with every step timed on the wall clock (the solve runs on the pool).
void BM_Frame(benchmark::State& state, SceneFn scene) {
    using Clock = std::chrono::steady_clock;
    auto ms = [](Clock::time_point a, Clock::time_point b) {
        return std::chrono::duration<double, std::milli>(b - a).count();
    };
    Scene& s = scene();
    cn::render::IdsRenderer renderer(WIDTH, HEIGHT);
    double loading = 0.0, before = 0.0, solve = 0.0, after = 0.0, render = 0.0;
    double rotationError = 0.0, translationError = 0.0;
    std::size_t features = 0;
    for (auto _ : state) {
        resetClient(s);
        auto ctx = s.context();
        const auto t0 = Clock::now();
        auto lists = s.processing().loadFeatureInfoLists(1, true);
        ctx->curTrackingPass = std::move(lists.trackingPass);
        ctx->curOppositePass = std::move(lists.oppositePass);
        const auto t1 = Clock::now();
        s.processing().processFeaturesBeforeSolution(*ctx);
        auto enabled = ot::tracking::features::getEnabledFeatures(*ctx);
        ot::tracking::features::checkEnabledFeatures(ctx->curFrame, enabled);
        const auto t2 = Clock::now();
        ExecutorResult result;
        s.executor().computeSolution(*ctx, enabled, result);
        const auto t3 = Clock::now();
        afterSolve(s, *ctx, result);
        const auto t4 = Clock::now();
        const cn::scene::Mvp mvp = s.solvedMvp(result);
        const rg::Geo& geo = s.client().transformedGeoAt(1);
        const auto t5 = Clock::now();
        renderer.render(geo, mvp.view * mvp.model, mvp.projection, true);
        const auto t6 = Clock::now();
        loading += ms(t0, t1);
        before += ms(t1, t2);
        solve += ms(t2, t3);
        after += ms(t3, t4);
        render += ms(t5, t6);
        features = enabled.size();
        const glm::mat4 truth = math::toMat4(s.client().initialArgsAt(1).transforms.front());
        rotationError = rigid_test::rotationErrorDeg(mvp.model, truth);
        translationError = rigid_test::translationError(mvp.model, truth);
        state.SetIterationTime(1e-3 * (ms(t0, t4)));
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["loading_ms"] = loading / n;
    state.counters["before_ms"] = before / n;
    state.counters["solve_ms"] = solve / n;
    state.counters["after_ms"] = after / n;
    state.counters["render_ms"] = render / n;
    state.counters["around_over_solve"] = (loading + before + after) / solve;
    state.counters["features"] = static_cast<double>(features);
    state.counters["rot_err_deg"] = rotationError;
    state.counters["transl_err"] = translationError;
}

#define SCENE_BENCHMARKS(scene)                                                                 \
    BENCHMARK_CAPTURE(BM_Loading, scene, &scene)->Unit(benchmark::kMillisecond);                \
    BENCHMARK_CAPTURE(BM_ProcessingBeforeSolve, scene, &scene)->Unit(benchmark::kMillisecond);  \
    BENCHMARK_CAPTURE(BM_Rendering, scene, &scene)->Unit(benchmark::kMillisecond);              \
    BENCHMARK_CAPTURE(BM_Solving, scene, &scene)->Unit(benchmark::kMillisecond)->UseRealTime(); \
    BENCHMARK_CAPTURE(BM_ProcessingAfterSolve, scene, &scene)->Unit(benchmark::kMillisecond);   \
    BENCHMARK_CAPTURE(BM_Frame, scene, &scene)->Unit(benchmark::kMillisecond)->UseManualTime()

SCENE_BENCHMARKS(rigid);
SCENE_BENCHMARKS(rigged);
SCENE_BENCHMARKS(head);

}  // namespace

BENCHMARK_MAIN();
