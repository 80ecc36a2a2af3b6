// The edge pose adjustment on a flat-shaded cube filling a fifth of a 1920 x 1080 frame, from starts
// perturbed by a few degrees and a few percent of the cube's size, with the callers' one-second limit:
// the whole call, the coarse stage (up to the fine stage's first hop) and the mean corner reprojection
// error before and after; and the throughput of the contour integral alone on that frame.

#include <chrono>
#include <cmath>
#include <memory>

#include <benchmark/benchmark.h>
#include <glm/gtc/matrix_transform.hpp>
#include <opencv2/imgproc.hpp>

#include "edges/edge_adjustment.h"
#include "edges/edge_mesh.h"
#include "edges/edge_objective.h"
#include "edges/integral_mesh.h"
#include "rigged_geo/render/ids_renderer.h"
#include "synth/simple_meshes.h"
#include "utils/progress.h"

namespace {

constexpr int WIDTH = 1920;
constexpr int HEIGHT = 1080;

struct Scene {
    rg::Geo geo;
    std::shared_ptr<edges::detail::Mesh> mesh;
    cn::scene::Mvp truth;
    cv::Mat_<float> image;

    Scene() {
        std::vector<rg::Mesh> meshes;
        meshes.push_back(synth::boxMesh(glm::vec3(0.0f), glm::vec3(1.0f)));
        geo = synth::geoOf(std::move(meshes));
        utils::NoProgressCallback progress;
        mesh = edges::createMesh(geo, rg::FaceIdSet(), progress);
        glm::mat4 m = glm::translate(glm::mat4(1.0f), glm::vec3(0.2f, -0.1f, -9.0f));
        m = glm::rotate(m, 0.15f, glm::vec3(0, 0, 1));
        m = glm::rotate(m, 0.65f, glm::vec3(0, 1, 0));
        truth.model = glm::rotate(m, 0.45f, glm::vec3(1, 0, 0));
        truth.projection = cn::scene::pixelProjection(1500.0f, WIDTH * 0.5f, HEIGHT * 0.5f, 0.1f, 1000.0f);

        cn::render::IdsRenderer renderer(WIDTH, HEIGHT);
        renderer.render(geo, truth.view * truth.model, truth.projection, true);
        static const float GREYS[6] = {0.35f, 0.55f, 0.75f, 0.9f, 0.45f, 0.65f};
        image.create(HEIGHT, WIDTH);
        for (int r = 0; r < HEIGHT; ++r) {
            for (int c = 0; c < WIDTH; ++c) {
                const std::size_t face = renderer.ids().data[std::size_t(r) * WIDTH + std::size_t(c)];
                image(r, c) = face == rg::NO_FACE ? 0.1f + 0.05f * std::sin(0.03f * c) : GREYS[face % 6];
            }
        }
        cv::GaussianBlur(image, image, cv::Size(0, 0), 1.0);
    }

    double cornerError(const glm::mat4& model) const {
        double total = 0.0;
        for (int i = 0; i < 8; ++i) {
            const glm::vec4 corner(i & 1 ? 1.0f : -1.0f, i & 2 ? 1.0f : -1.0f, i & 4 ? 1.0f : -1.0f, 1.0f);
            const glm::vec4 a = truth.projection * truth.model * corner;
            const glm::vec4 b = truth.projection * model * corner;
            total += glm::length(glm::vec2(a) / a.w - glm::vec2(b) / b.w);
        }
        return total / 8.0;
    }
};

const Scene& scene() {
    static const Scene s;
    return s;
}

// Notes when the fine stage first asks (it repeats the coarse stage's last fraction).
class StageClock : public utils::ProgressCallback {
public:
    bool setProgressAndCheckAbort(double progress) override {
        if (!firstSeen) {
            firstSeen = true;
            firstHop = std::chrono::steady_clock::now();
        }
        if (!fineSeen && progress != m_last) ++coarseHops;
        if (progress == m_last && !fineSeen) {
            fineSeen = true;
            coarseEnd = std::chrono::steady_clock::now();
        }
        m_last = progress;
        return false;
    }
    bool fineSeen = false;
    bool firstSeen = false;
    int coarseHops = 0;
    std::chrono::steady_clock::time_point firstHop;
    std::chrono::steady_clock::time_point coarseEnd;

private:
    double m_last = -1.0;
};

void BM_EdjustModelCube1080p(benchmark::State& state) {
    const Scene& s = scene();
    const float degrees[] = {3.0f, -4.0f, 2.5f, -3.0f};
    const glm::vec3 axes[] = {{1, 0, 0}, {0.3f, 1, -0.5f}, {0, 0, 1}, {-1, 0.5f, 0.2f}};
    const glm::vec3 shifts[] = {{0.05f, 0, 0}, {-0.03f, 0.04f, 0.1f}, {0, -0.05f, -0.1f}, {0.04f, 0.04f, 0}};
    double before = 0.0, after = 0.0, coarse = 0.0, total = 0.0, worst = 0.0, setup = 0.0, hops = 0.0;
    int runs = 0;
    for (auto _ : state) {
        const int k = runs % 4;
        cn::scene::Mvp start = s.truth;
        start.model = glm::translate(glm::mat4(1.0f), shifts[k]) * s.truth.model *
                      glm::rotate(glm::mat4(1.0f), glm::radians(degrees[k]), glm::normalize(axes[k]));
        StageClock clock;
        const auto t0 = std::chrono::steady_clock::now();
        const glm::mat4 refined = edges::edjustModel(*s.mesh, start, s.image, {}, {}, clock, nullptr, 0.2, 1.0);
        const auto t1 = std::chrono::steady_clock::now();
        total += std::chrono::duration<double>(t1 - t0).count();
        if (clock.fineSeen) coarse += std::chrono::duration<double>(clock.coarseEnd - t0).count();
        if (clock.firstSeen) setup += std::chrono::duration<double>(clock.firstHop - t0).count();
        hops += clock.coarseHops;
        before += s.cornerError(start.model);
        const double e = s.cornerError(refined);
        after += e;
        worst = std::max(worst, e);
        ++runs;
    }
    state.counters["error_before_px"] = before / runs;
    state.counters["error_after_px"] = after / runs;
    state.counters["error_after_worst_px"] = worst;
    state.counters["call_s"] = total / runs;
    state.counters["coarse_stage_s"] = coarse / runs;
    state.counters["fine_stage_s"] = (total - coarse) / runs;
    // Gradient levels, scales and the first local search, before the first hop.
    state.counters["before_first_hop_s"] = setup / runs;
    state.counters["coarse_hops"] = hops / runs;
}
BENCHMARK(BM_EdjustModelCube1080p)->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_ContourIntegralCube1080p(benchmark::State& state) {
    const Scene& s = scene();
    const edges::detail::GradientLevels levels = edges::detail::buildGradientLvls(s.image);
    edges::detail::MeshBasedIntegralCalculator integral(*s.mesh, edges::detail::Mask2D(), 0.2);
    integral.setGradient(levels[0]);
    const glm::mat4 modelView = s.truth.view * s.truth.model;
    for (auto _ : state) benchmark::DoNotOptimize(integral(modelView, s.truth.projection));
    state.counters["evaluations_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["samples"] = double(integral.calcSumAndCount(modelView, s.truth.projection).second);
}
BENCHMARK(BM_ContourIntegralCube1080p);

}  // namespace
