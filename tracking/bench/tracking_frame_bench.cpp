// One tracked frame of a rigid box on a 1920x1080 synthetic clip analysed for real, split into the steps
// the engine takes: reading the frame's analysis entry, the feature work before the solve, the face-id
// render, the solve (consensus and refinement) and the feature work after it (its render included).
// The goal is that everything around the solve costs less than the solve. Counter: features, the
// enabled features that reach the solve.

#include <benchmark/benchmark.h>

#include <memory>

#include "tracking/tools/track_demo_chain.h"

namespace {

struct Scene {
    Scene() {
        track_demo::Settings s;
        s.width = 1920;
        s.height = 1080;
        s.frames = 3;
        synth::ClipSettings cs;
        cs.width = s.width;
        cs.height = s.height;
        cs.frames = s.frames;
        cs.textureSize = 2048;
        clip = std::make_unique<synth::SyntheticClip>(cs);
        dir = std::filesystem::temp_directory_path() / ("zp_tracking_bench_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        path = (dir / "analysis").string();
        track_demo::FrameSource source(*clip);
        ot::precalc::calculate(path, 1920, 1080, 0, 2, source);
        loader = std::make_unique<ot::precalc::Loader>(path);
        executor = std::make_unique<ot::tracking::Executor>(*loader, math::AABBox<int, false>{0, 0, 1920, 1080},
                                                            rg::FaceIdSet(), false, true,
                                                            ot::tracking::SmoothingCoeffs(), nullptr);
        params = std::make_unique<ot::tracking::details::ExecutionParams>(1920, 1080);
        processing =
            std::make_unique<ot::tracking::features::FeaturesProcessing>(*params, *loader, rg::FaceIdSet(), true, 1080);
        client = std::make_unique<track_demo::ClipClient>(*clip);
    }
    ~Scene() { std::filesystem::remove_all(dir); }

    // A run's state with the keyframe bound and frame 1's records in place.
    std::unique_ptr<ot::tracking::details::ExecutionContext> context() {
        const auto key = client->initialArgsAt(0);
        auto ctx = std::make_unique<ot::tracking::details::ExecutionContext>(*client, 1920, 1080, key, 0, 2, false);
        processing->detectKeyFrameFeatures(*ctx, 0, 2, key.transforms, key.transforms, false, false);
        ctx->prevFrame = 0;
        ctx->curFrame = 1;
        auto lists = processing->loadFeatureInfoLists(1, true);
        ctx->curTrackingPass = lists.trackingPass;
        ctx->curOppositePass = lists.oppositePass;
        return ctx;
    }

    std::unique_ptr<synth::SyntheticClip> clip;
    std::filesystem::path dir;
    std::string path;
    std::unique_ptr<ot::precalc::Loader> loader;
    std::unique_ptr<ot::tracking::Executor> executor;
    std::unique_ptr<ot::tracking::details::ExecutionParams> params;
    std::unique_ptr<ot::tracking::features::FeaturesProcessing> processing;
    std::unique_ptr<track_demo::ClipClient> client;
};

Scene& scene() {
    static Scene s;
    return s;
}

void BM_Loading(benchmark::State& state) {
    Scene& s = scene();
    for (auto _ : state) {
        benchmark::DoNotOptimize(s.processing->loadFeatureInfoLists(1, true));
    }
}
BENCHMARK(BM_Loading)->Unit(benchmark::kMillisecond);

void BM_ProcessingBeforeSolve(benchmark::State& state) {
    Scene& s = scene();
    std::size_t features = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto ctx = s.context();
        state.ResumeTiming();
        s.processing->processFeaturesBeforeSolution(*ctx);
        features = ot::tracking::features::getEnabledFeatures(*ctx).size();
    }
    state.counters["features"] = static_cast<double>(features);
}
BENCHMARK(BM_ProcessingBeforeSolve)->Unit(benchmark::kMillisecond);

void BM_Rendering(benchmark::State& state) {
    Scene& s = scene();
    cn::render::IdsRenderer renderer(1920, 1080);
    const glm::mat4 mv = s.client->viewMatAt(1) * s.clip->path().model;
    const glm::mat4 p = s.client->projectionMatAt(1);
    for (auto _ : state) {
        renderer.render(s.clip->geo(), mv, p, true);
    }
}
BENCHMARK(BM_Rendering)->Unit(benchmark::kMillisecond);

void BM_Solving(benchmark::State& state) {
    Scene& s = scene();
    std::size_t features = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto ctx = s.context();
        s.processing->processFeaturesBeforeSolution(*ctx);
        auto enabled = ot::tracking::features::getEnabledFeatures(*ctx);
        features = enabled.size();
        ot::tracking::ExecutorResult result;
        state.ResumeTiming();
        s.executor->computeSolution(*ctx, enabled, result);
    }
    state.counters["features"] = static_cast<double>(features);
}
BENCHMARK(BM_Solving)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProcessingAfterSolve(benchmark::State& state) {
    Scene& s = scene();
    for (auto _ : state) {
        state.PauseTiming();
        auto ctx = s.context();
        s.processing->processFeaturesBeforeSolution(*ctx);
        auto enabled = ot::tracking::features::getEnabledFeatures(*ctx);
        ot::tracking::ExecutorResult result;
        s.executor->computeSolution(*ctx, enabled, result);
        cn::scene::Mvp mvp;
        mvp.model = math::toMat4(result.transforms.front());
        mvp.view = s.client->viewMatAt(1);
        mvp.viewInverse = glm::inverse(mvp.view);
        mvp.projection = s.client->projectionMatAt(1);
        state.ResumeTiming();
        const float metric = s.processing->computeMedianReprErr(*ctx, mvp.projection * mvp.view * mvp.model);
        s.processing->processFeaturesAfterSolution(*ctx, mvp, metric);
    }
}
BENCHMARK(BM_ProcessingAfterSolve)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
