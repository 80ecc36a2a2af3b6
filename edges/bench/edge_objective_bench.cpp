// One evaluation of the edge objective (value and central-difference gradient, 13 integral
// evaluations) for a 5,000-face mesh on a 1920 x 1080 gradient level: pooled as the objective runs it,
// against the same 13 evaluations run one after another on the calling thread.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <glm/gtc/matrix_transform.hpp>
#include <opencv2/imgproc.hpp>

#include "edges/edge_mesh.h"
#include "edges/edge_objective.h"
#include "edges/sum_of_integrals.h"
#include "math/geometry.h"
#include "synth/camera_path.h"
#include "synth/simple_meshes.h"
#include "utils/progress.h"
#include "utils/threading.h"

namespace {

using namespace edges::detail;
using Integral = NanCatcher<MeshBasedIntegralCalculator>;
using WithKeyframes = NanCatcher<SumOfIntegrals>;

constexpr int WIDTH = 1920;
constexpr int HEIGHT = 1080;

// An ellipsoid of 2 x 50 x 50 = 5,000 triangles filling most of the frame, the frame showing it as a
// bright shape on a textured background, slightly off the pose the objective is evaluated at.
struct Scene {
    std::shared_ptr<Mesh> mesh;
    GradientLevels levels;
    glm::mat4 model{1.0f};
    glm::mat4 view{1.0f};
    glm::mat4 projection{1.0f};
    std::unique_ptr<MeshBasedIntegralCalculator> calculator;
    std::unique_ptr<Integral> integral;
    std::unique_ptr<IntegralAdapter<Integral>> adapter;
    // The same contour plus 20,000 keyframe edge points on the surface: a heavier evaluation.
    std::unique_ptr<SumOfIntegrals> sum;
    std::unique_ptr<WithKeyframes> sumIntegral;
    std::unique_ptr<IntegralAdapter<WithKeyframes>> sumAdapter;

    Scene() {
        rg::Geo geo;
        geo.addMesh(synth::sphereMesh(glm::vec3(1.2f, 0.9f, 0.7f), 51, 50));
        utils::NoProgressCallback progress;
        mesh = edges::createMesh(geo, rg::FaceIdSet(), progress);

        view = glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.0f, -4.0f));
        projection = synth::openPinhole(1300.0f, WIDTH * 0.5f, HEIGHT * 0.5f);
        model = math::toMat4(glm::vec3(0.2f, -0.3f, 0.1f), glm::vec3(0.05f, -0.02f, 0.0f));

        cv::Mat_<float> image(HEIGHT, WIDTH);
        for (int r = 0; r < HEIGHT; ++r) {
            for (int c = 0; c < WIDTH; ++c) image(r, c) = 0.2f + 0.1f * std::sin(0.05f * c) * std::cos(0.07f * r);
        }
        cv::ellipse(image, cv::Point(WIDTH / 2 + 20, HEIGHT / 2 - 10), cv::Size(390, 290), 10.0, 0.0, 360.0,
                    cv::Scalar(0.9), cv::FILLED);
        levels = buildGradientLvls(image);

        calculator = std::make_unique<MeshBasedIntegralCalculator>(*mesh, Mask2D(), 0.2);
        calculator->setGradient(levels[0]);
        integral = std::make_unique<Integral>(*calculator);
        adapter = std::make_unique<IntegralAdapter<Integral>>(
            createScaledIntegralAdapter(*integral, mesh->vertices, model, view, projection, nullptr));

        const glm::vec3 radii(1.2f, 0.9f, 0.7f);
        std::vector<edges::EdgePoint> points;
        for (int i = 0; i < 20000; ++i) {
            const float theta = std::acos(1.0f - 2.0f * (static_cast<float>(i) + 0.5f) / 20000.0f);
            const float phi = 2.39996323f * static_cast<float>(i);
            const glm::vec3 unit(std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta));
            const glm::vec3 normal = glm::normalize(unit / radii);
            points.push_back({radii * unit, normal, glm::normalize(glm::cross(normal, glm::vec3(0.0f, 1.0f, 0.0f)))});
        }
        sum = std::make_unique<SumOfIntegrals>(*mesh, points, Mask2D(), 0.2);
        sum->setGradient(levels[0]);
        sumIntegral = std::make_unique<WithKeyframes>(*sum);
        sumAdapter = std::make_unique<IntegralAdapter<WithKeyframes>>(
            createScaledIntegralAdapter(*sumIntegral, mesh->vertices, model, view, projection, nullptr));
    }
};

Scene& scene() {
    static Scene s;
    return s;
}

const double X[6] = {0.05, -0.03, 0.02, 0.1, -0.05, 0.04};

void BM_OneIntegralEvaluation(benchmark::State& state) {
    const Scene& s = scene();
    for (auto _ : state) benchmark::DoNotOptimize(s.adapter->evaluate(X));
    state.counters["samples"] =
        static_cast<double>(s.calculator->calcSumAndCount(s.adapter->makeModelViewMat(X), s.projection).second);
}

template <typename I>
void valueAndGradientPooled(benchmark::State& state, IntegralAdapter<I>& adapter) {
    double grad[6];
    for (auto _ : state) {
        benchmark::DoNotOptimize(calcEdgeIntegral<I>(6, X, grad, &adapter));
        benchmark::ClobberMemory();
    }
    state.counters["threads"] = cn::threading::CONCURRENCY_LEVEL;
    state.counters["processors"] = cn::threading::availableProcessors();
}

template <typename I>
void valueAndGradientSerial(benchmark::State& state, const IntegralAdapter<I>& adapter) {
    double grad[6];
    for (auto _ : state) {
        double results[13];
        for (int i = 0; i < 13; ++i) {
            double p[6];
            std::copy(X, X + 6, p);
            if (i < 12) p[i / 2] += (i % 2 ? 1 : -1) * objective::GRADIENT_STEP;
            results[i] = adapter.evaluate(p);
        }
        for (int j = 0; j < 6; ++j) grad[j] = (results[2 * j + 1] - results[2 * j]) / 0.002;
        benchmark::DoNotOptimize(results[12]);
        benchmark::DoNotOptimize(grad);
    }
}

void BM_ValueAndGradientPooled(benchmark::State& state) { valueAndGradientPooled(state, *scene().adapter); }
void BM_ValueAndGradientSerial(benchmark::State& state) { valueAndGradientSerial(state, *scene().adapter); }
void BM_WithKeyframesOneEvaluation(benchmark::State& state) {
    const Scene& s = scene();
    for (auto _ : state) benchmark::DoNotOptimize(s.sumAdapter->evaluate(X));
}
void BM_WithKeyframesPooled(benchmark::State& state) { valueAndGradientPooled(state, *scene().sumAdapter); }
void BM_WithKeyframesSerial(benchmark::State& state) { valueAndGradientSerial(state, *scene().sumAdapter); }

// Pooled and serial gradients taken in turns, so that both see the same load: the ratio of their
// median times (below 1 when the pool pays), per objective.
template <typename I>
void pooledOverSerial(benchmark::State& state, IntegralAdapter<I>& adapter) {
    std::vector<double> pooled, serial;
    double grad[6];
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(calcEdgeIntegral<I>(6, X, grad, &adapter));
        const auto t1 = std::chrono::steady_clock::now();
        double results[13];
        for (int i = 0; i < 13; ++i) {
            double p[6];
            std::copy(X, X + 6, p);
            if (i < 12) p[i / 2] += (i % 2 ? 1 : -1) * objective::GRADIENT_STEP;
            results[i] = adapter.evaluate(p);
        }
        benchmark::DoNotOptimize(results[12]);
        const auto t2 = std::chrono::steady_clock::now();
        pooled.push_back(std::chrono::duration<double>(t1 - t0).count());
        serial.push_back(std::chrono::duration<double>(t2 - t1).count());
    }
    const auto median = [](std::vector<double>& v) {
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    const double p = median(pooled), q = median(serial);
    state.counters["pooled_us"] = 1e6 * p;
    state.counters["serial_us"] = 1e6 * q;
    state.counters["pooled_over_serial"] = p / q;
    state.counters["threads"] = cn::threading::CONCURRENCY_LEVEL;
    state.counters["processors"] = cn::threading::availableProcessors();
}
void BM_ContourPooledOverSerial(benchmark::State& state) { pooledOverSerial(state, *scene().adapter); }
void BM_WithKeyframesPooledOverSerial(benchmark::State& state) { pooledOverSerial(state, *scene().sumAdapter); }

// The pool's share of the cost: twelve empty tasks posted one by one and joined by a latch.
void BM_PoolRoundTrip(benchmark::State& state) {
    cn::threading::ThreadPool& pool = cn::threading::defaultThreadPool();
    for (auto _ : state) {
        cn::threading::Latch latch(12);
        for (int i = 0; i < 12; ++i) pool.post([&latch] { latch.countDown(); });
        latch.wait();
    }
}

// As a gradient posts: one empty task per processor but the caller's, in one batch. Right after the
// last round trip (the workers still polling), or after a pause of 2 ms (the workers asleep, as after
// a serial gradient); the pause is not timed.
void BM_PoolBatchRoundTrip(benchmark::State& state) {
    cn::threading::ThreadPool& pool = cn::threading::defaultThreadPool();
    const auto pause = std::chrono::microseconds(state.range(0));
    const unsigned tasks = std::max(1u, std::min(pool.threadCount(), cn::threading::availableProcessors()) - 1);
    for (auto _ : state) {
        if (pause.count() > 0) {
            state.PauseTiming();
            std::this_thread::sleep_for(pause);
            state.ResumeTiming();
        }
        cn::threading::Latch latch(tasks);
        pool.post(std::vector<std::function<void()>>(tasks, [&latch] { latch.countDown(); }));
        latch.wait();
    }
    state.counters["tasks"] = tasks;
}

BENCHMARK(BM_PoolRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PoolBatchRoundTrip)->Arg(0)->Arg(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_OneIntegralEvaluation)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ValueAndGradientSerial)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ValueAndGradientPooled)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_WithKeyframesOneEvaluation)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_WithKeyframesSerial)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_WithKeyframesPooled)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ContourPooledOverSerial)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(2000);
BENCHMARK(BM_WithKeyframesPooledOverSerial)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(100);

}  // namespace
