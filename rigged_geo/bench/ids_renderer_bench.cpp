// Face-id rendering of a closed ~100k-triangle sphere filling most of a 1920x1080 raster, against the
// memory floor of filling that raster once, its ids checked cell for cell against a recorded render;
// and raster-guided against brute-force unprojection.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <tuple>
#include <vector>

#include "math/geometry.h"
#include "rigged_geo/render/ids_renderer.h"
#include "rigged_geo/scene/geometer.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// Icosahedron with every face split into n x n triangles, corners pushed onto the unit sphere; shared
// points are merged so that the mesh is closed. n = 70 gives 98,000 triangles.
rg::Geo makeSphere(int n) {
    const float t = (1.0f + std::sqrt(5.0f)) / 2.0f;
    const std::array<glm::vec3, 12> v = {{{-1, t, 0},
                                          {1, t, 0},
                                          {-1, -t, 0},
                                          {1, -t, 0},
                                          {0, -1, t},
                                          {0, 1, t},
                                          {0, -1, -t},
                                          {0, 1, -t},
                                          {t, 0, -1},
                                          {t, 0, 1},
                                          {-t, 0, -1},
                                          {-t, 0, 1}}};
    const int faces[20][3] = {{0, 11, 5},  {0, 5, 1},  {0, 1, 7},  {0, 7, 10}, {0, 10, 11}, {1, 5, 9}, {5, 11, 4},
                              {11, 10, 2}, {10, 7, 6}, {7, 1, 8},  {3, 9, 4},  {3, 4, 2},   {3, 2, 6}, {3, 6, 8},
                              {3, 8, 9},   {4, 9, 5},  {2, 4, 11}, {6, 2, 10}, {8, 6, 7},   {9, 8, 1}};
    rg::MeshBuilder builder;
    std::map<std::tuple<long, long, long>, unsigned> merged;
    const auto pointIndex = [&](glm::vec3 p) {
        p = glm::normalize(p);
        const auto key = std::make_tuple(std::lround(p.x * 1e5f), std::lround(p.y * 1e5f), std::lround(p.z * 1e5f));
        const auto found = merged.find(key);
        if (found != merged.end()) return found->second;
        const unsigned idx = unsigned(builder.pointsCount());
        builder.addPoint(p);
        merged.emplace(key, idx);
        return idx;
    };
    for (const auto& f : faces) {
        const glm::vec3 a = v[f[0]], b = v[f[1]], c = v[f[2]];
        const auto at = [&](int i, int j) {
            return pointIndex(a + (b - a) * (float(i) / float(n)) + (c - a) * (float(j) / float(n)));
        };
        for (int i = 0; i < n; ++i) {
            for (int j = 0; i + j < n; ++j) {
                builder.addFace(std::vector<unsigned>{at(i, j), at(i + 1, j), at(i, j + 1)});
                if (i + j + 1 < n) builder.addFace(std::vector<unsigned>{at(i + 1, j), at(i + 1, j + 1), at(i, j + 1)});
            }
        }
    }
    rg::Geo geo;
    geo.addMesh(builder.mesh());
    return geo;
}

const rg::Geo& sphere() {
    static const rg::Geo geo = makeSphere(70);
    return geo;
}

// The sphere stretched along x and set in front of the camera so that it covers about three quarters of
// the raster.
cn::scene::Mvp sphereView() {
    cn::scene::Mvp mvp;
    mvp.model = glm::mat4(1.0f);
    mvp.model[0][0] = 1.75f;
    mvp.model[3] = glm::vec4(0.0f, 0.0f, -3.0f, 1.0f);
    const float f = 1500.0f, cx = kWidth / 2.0f, cy = kHeight / 2.0f, near = 0.1f, far = 100.0f;
    mvp.projection = cn::scene::pixelProjection(f, cx, cy, near, far);
    return mvp;
}

double secondsOf(const std::chrono::steady_clock::duration& d) { return std::chrono::duration<double>(d).count(); }

// FNV-1a over every cell's id, row by row: a faster rasteriser must give these very ids.
std::uint64_t fingerprint(const cn::render::IdsRenderer& renderer) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const std::size_t id : renderer.ids().data) {
        hash = (hash ^ static_cast<std::uint64_t>(id)) * 1099511628211ull;
    }
    return hash;
}

// The ids of the benchmark scene as the rasteriser drew them when this check was added, with and
// without back-face culling.
constexpr std::uint64_t RECORDED_CULLED = 0x3f3026216e63bf8bull;
constexpr std::uint64_t RECORDED_BOTH_SIDES = 0x88f0c12c7fb7568cull;

// The memory floor: the best of a few fills of the face-id raster.
double floorSeconds() {
    cn::render::IdsRenderer::IdsMat ids(kHeight, kWidth);
    double best = 1e9;
    for (int i = 0; i < 15; ++i) {
        const auto start = std::chrono::steady_clock::now();
        std::fill(ids.data.begin(), ids.data.end(), std::size_t(i));
        benchmark::DoNotOptimize(ids.data.data());
        benchmark::ClobberMemory();
        best = std::min(best, secondsOf(std::chrono::steady_clock::now() - start));
    }
    return best;
}

void BM_FillRaster(benchmark::State& state) {
    cn::render::IdsRenderer::IdsMat ids(kHeight, kWidth);
    std::size_t value = 0;
    for (auto _ : state) {
        std::fill(ids.data.begin(), ids.data.end(), ++value);
        benchmark::DoNotOptimize(ids.data.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(ids.data.size() * sizeof(std::size_t)));
}
BENCHMARK(BM_FillRaster)->Unit(benchmark::kMillisecond);

void BM_RenderIds(benchmark::State& state) {
    const bool skipBackFaces = state.range(0) != 0;
    const rg::Geo& geo = sphere();
    const cn::scene::Mvp mvp = sphereView();
    const glm::mat4 modelView = mvp.view * mvp.model;
    cn::render::IdsRenderer renderer(kWidth, kHeight);
    renderer.render(geo, modelView, mvp.projection, skipBackFaces);
    const double floor = floorSeconds();

    double total = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        renderer.render(geo, modelView, mvp.projection, skipBackFaces);
        benchmark::ClobberMemory();
        total += secondsOf(std::chrono::steady_clock::now() - start);
    }
    const std::uint64_t print = fingerprint(renderer);
    if (print != (skipBackFaces ? RECORDED_CULLED : RECORDED_BOTH_SIDES)) {
        std::fprintf(stderr, "ids fingerprint 0x%016llx\n", static_cast<unsigned long long>(print));
        state.SkipWithError("the ids differ from the recorded render");
    }
    std::size_t covered = 0;
    for (const std::size_t id : renderer.ids().data) covered += id != rg::NO_FACE;
    const double perRender = total / double(state.iterations());
    state.counters["triangles"] = double(geo.facesCount());
    state.counters["coverage"] = double(covered) / double(kWidth * kHeight);
    state.counters["floor_ms"] = floor * 1e3;
    state.counters["render_ms"] = perRender * 1e3;
    state.counters["ratio_to_floor"] = perRender / floor;
}
BENCHMARK(BM_RenderIds)->Arg(1)->Arg(0)->ArgName("cull")->Unit(benchmark::kMillisecond);

// 1,000 image points on the sphere, fixed seed.
std::vector<glm::vec2> pickPixels(const cn::render::IdsRenderer& renderer) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> x(0.0f, float(kWidth)), y(0.0f, float(kHeight));
    std::vector<glm::vec2> pixels;
    while (pixels.size() < 1000) {
        const glm::vec2 p(x(rng), y(rng));
        if (renderer.ids().findFaceId(p) != rg::NO_FACE) pixels.push_back(p);
    }
    return pixels;
}

// Unprojects the 1,000 points once per iteration with the geometer that makeGeometer builds.
template <typename MakeGeometer>
void runUnprojections(benchmark::State& state, MakeGeometer makeGeometer) {
    const rg::Geo& geo = sphere();
    const cn::scene::Mvp mvp = sphereView();
    cn::render::IdsRenderer renderer(kWidth, kHeight);
    renderer.render(geo, mvp.view * mvp.model, mvp.projection, true);
    const std::vector<glm::vec2> pixels = pickPixels(renderer);
    const auto geometer = makeGeometer(geo, mvp, renderer.ids());
    std::size_t hits = 0;
    for (auto _ : state) {
        for (const glm::vec2& p : pixels) {
            glm::vec3 point;
            rg::SurfacePoint sp;
            hits += geometer.unproject(p, &point, &sp) != rg::NO_FACE;
            benchmark::DoNotOptimize(point);
        }
    }
    state.counters["hit_rate"] = double(hits) / double(state.iterations() * pixels.size());
}

void BM_IdsMaskGeometer1000(benchmark::State& state) {
    runUnprojections(state, [](const rg::Geo& geo, const cn::scene::Mvp& mvp, const auto& ids) {
        return cn::scene::IdsMaskGeometer(geo, mvp, ids);
    });
}
BENCHMARK(BM_IdsMaskGeometer1000)->Unit(benchmark::kMillisecond);

void BM_BruteForceGeometer1000(benchmark::State& state) {
    runUnprojections(state, [](const rg::Geo& geo, const cn::scene::Mvp& mvp, const auto&) {
        return cn::scene::BruteForceGeometer(geo, mvp, true);
    });
}
BENCHMARK(BM_BruteForceGeometer1000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
