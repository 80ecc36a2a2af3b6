// Face-id rendering of a closed sphere of 5,000 to 500,000 triangles filling most of an 800x800 or a
// 1920x1080 raster, against the memory floor of writing that raster's ids and depths once, its ids checked
// cell for cell against a recorded render; and raster-guided against brute-force unprojection.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

#include "math/geometry.h"
#include "rigged_geo/render/ids_renderer.h"
#include "rigged_geo/scene/geometer.h"
#include "utils/threading.h"

namespace {

constexpr int WIDTH = 1920;
constexpr int HEIGHT = 1080;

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

// Tessellations of the benchmark sphere: 20 n^2 triangles.
const rg::Geo& sphere(int n = 70) {
    static std::map<int, rg::Geo> made;
    auto found = made.find(n);
    if (found == made.end()) found = made.emplace(n, makeSphere(n)).first;
    return found->second;
}

// The sphere set in front of the camera so that it covers about three quarters of the raster: stretched
// along x to the raster's aspect, its height 0.93 of the raster's.
cn::scene::Mvp sphereView(int width = WIDTH, int height = HEIGHT) {
    cn::scene::Mvp mvp;
    mvp.model = glm::mat4(1.0f);
    mvp.model[0][0] = 1.75f * (float(width) / float(WIDTH)) / (float(height) / float(HEIGHT));
    mvp.model[3] = glm::vec4(0.0f, 0.0f, -3.0f, 1.0f);
    const float f = 1500.0f * float(height) / float(HEIGHT), cx = float(width) / 2.0f, cy = float(height) / 2.0f;
    const float near = 0.1f, far = 100.0f;
    mvp.projection = cn::scene::pixelProjection(f, cx, cy, near, far);
    return mvp;
}

double secondsOf(const std::chrono::steady_clock::duration& d) { return std::chrono::duration<double>(d).count(); }

// CPU seconds of the calling thread: on a loaded machine the wall time of a render also counts the
// time other processes hold its core.
double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// CPU seconds of every thread of the process: a render spread over the pool counts its helpers too.
double processSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// FNV-1a over every cell's id, row by row: a faster rasteriser must give these very ids.
std::uint64_t fingerprint(const cn::render::IdsRenderer& renderer) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const std::size_t id : renderer.ids().data) {
        hash = (hash ^ static_cast<std::uint64_t>(id)) * 1099511628211ull;
    }
    return hash;
}

// The ids of the benchmark scenes as the rasteriser drew them when each check was added, with and
// without back-face culling.
struct Recorded {
    int n;
    int width;
    int height;
    std::uint64_t culled;
    std::uint64_t bothSides;
};
constexpr Recorded RECORDED[] = {
    {70, 1920, 1080, 0x3f3026216e63bf8bull, 0x88f0c12c7fb7568cull},
    {16, 800, 800, 0x7ff7dd746ebd61a6ull, 0x742939a074be73feull},
    {16, 1920, 1080, 0xe863b36fb8e22784ull, 0x49bf5667d1e2892aull},
    {50, 800, 800, 0x682c63f6d23f4c9dull, 0x7d8eb9e741b294cfull},
    {50, 1920, 1080, 0xa62b8a75e4692ed7ull, 0xd7f85f546b67ba8eull},
    {70, 800, 800, 0xfa378693818d1c5dull, 0x615b9c186552f2eaull},
    {100, 800, 800, 0x9dcdec51350f1db3ull, 0xab4dec4f267d7943ull},
    {100, 1920, 1080, 0x4a30808c499eea06ull, 0x3f00b9cd4dca07a8ull},
    {158, 800, 800, 0xa5b157d111354d57ull, 0xb98604fd5bbf160bull},
    {158, 1920, 1080, 0x8ebf17e2b0b66be0ull, 0x092f3067f7d44ed5ull},
};

const Recorded* recordedFor(int n, int width, int height) {
    for (const Recorded& r : RECORDED) {
        if (r.n == n && r.width == width && r.height == height) return &r;
    }
    return nullptr;
}

// The memory floor: the best of a few fills of the face-id raster and its depths, each written once;
// wall and thread CPU seconds.
struct Floor {
    double wall = 1e9;
    double cpu = 1e9;
};
Floor floorSeconds(int width, int height) {
    cn::render::IdsRenderer::IdsMat ids{std::size_t(height), std::size_t(width)};
    std::vector<float> depth(ids.data.size());
    Floor best;
    for (int i = 0; i < 15; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = threadSeconds();
        std::fill(ids.data.begin(), ids.data.end(), std::size_t(i));
        std::fill(depth.begin(), depth.end(), float(i));
        benchmark::DoNotOptimize(ids.data.data());
        benchmark::DoNotOptimize(depth.data());
        benchmark::ClobberMemory();
        best.cpu = std::min(best.cpu, threadSeconds() - cpuStart);
        best.wall = std::min(best.wall, secondsOf(std::chrono::steady_clock::now() - start));
    }
    return best;
}

void BM_FillRaster(benchmark::State& state) {
    cn::render::IdsRenderer::IdsMat ids(HEIGHT, WIDTH);
    std::size_t value = 0;
    for (auto _ : state) {
        std::fill(ids.data.begin(), ids.data.end(), ++value);
        benchmark::DoNotOptimize(ids.data.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(ids.data.size() * sizeof(std::size_t)));
}
BENCHMARK(BM_FillRaster)->Unit(benchmark::kMillisecond);

// Arguments: tessellation n (20 n^2 triangles), raster width and height, back-face culling, and whether
// the render may spread over the pool (the tracking renders) or stays on one thread (each of the
// visibility pass's renders, which run side by side).
void BM_RenderIds(benchmark::State& state) {
    const int n = int(state.range(0)), width = int(state.range(1)), height = int(state.range(2));
    const bool skipBackFaces = state.range(3) != 0;
    const rg::Geo& geo = sphere(n);
    const cn::scene::Mvp mvp = sphereView(width, height);
    const glm::mat4 modelView = mvp.view * mvp.model;
    cn::render::IdsRenderer renderer(width, height);
    renderer.setParallel(state.range(4) != 0);
    renderer.setWideSetUp(state.range(5) != 0);
    renderer.render(geo, modelView, mvp.projection, skipBackFaces);
    const Floor floor = floorSeconds(width, height);

    // The best render, as the floor is the best fill: both then see the least interference. CPU time
    // counts every thread of the process, the pool's helpers included.
    double best = 1e9, bestCpu = 1e9;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = processSeconds();
        renderer.render(geo, modelView, mvp.projection, skipBackFaces);
        benchmark::ClobberMemory();
        bestCpu = std::min(bestCpu, processSeconds() - cpuStart);
        best = std::min(best, secondsOf(std::chrono::steady_clock::now() - start));
    }
    const std::uint64_t print = fingerprint(renderer);
    const Recorded* recorded = recordedFor(n, width, height);
    if (!recorded || print != (skipBackFaces ? recorded->culled : recorded->bothSides)) {
        std::fprintf(stderr, "ids fingerprint {%d, %d, %d, cull %d} 0x%016llxull\n", n, width, height,
                     int(skipBackFaces), static_cast<unsigned long long>(print));
        state.SkipWithError("the ids differ from the recorded render");
    }
    std::size_t covered = 0;
    for (const std::size_t id : renderer.ids().data) covered += id != rg::NO_FACE;
    state.counters["triangles"] = double(geo.facesCount());
    state.counters["coverage"] = double(covered) / double(width * height);
    state.counters["floor_ms"] = floor.wall * 1e3;
    state.counters["render_ms"] = best * 1e3;
    state.counters["render_cpu_ms"] = bestCpu * 1e3;
    state.counters["ratio"] = best / floor.wall;
    state.counters["cpu_ratio"] = bestCpu / floor.cpu;
}
// 5,120, 50,000, 98,000, 200,000 and 499,280 triangles, with the wide set-up where the processor has it; and
// the dense ones at 800x800 with the narrow set-up too, the form of processors without it.
void renderSizes(benchmark::internal::Benchmark* b) {
    for (const int n : {16, 50, 70, 100, 158}) {
        for (const auto& [width, height] : {std::pair<int, int>{800, 800}, std::pair<int, int>{WIDTH, HEIGHT}}) {
            for (const int cull : {1, 0}) {
                for (const int parallel : {1, 0}) b->Args({n, width, height, cull, parallel, 1});
            }
        }
    }
    for (const int n : {70, 158}) {
        for (const int cull : {1, 0}) b->Args({n, 800, 800, cull, 1, 0});
    }
}
BENCHMARK(BM_RenderIds)
    ->Apply(renderSizes)
    ->ArgNames({"n", "w", "h", "cull", "par", "wide"})
    ->Unit(benchmark::kMillisecond);

// A lower bound of any render of a mesh: reading its index, offset and point arrays once, the points either
// in sequence (mode 0) or as every face's three corners (mode 1, as a set-up reads them), spread over the
// pool (par 1) in as many pieces as a render's set-up uses, or on one thread.
void BM_ReadMeshArrays(benchmark::State& state) {
    const int n = int(state.range(0)), mode = int(state.range(1));
    const bool parallel = state.range(2) != 0;
    const rg::Mesh& mesh = sphere(n).mesh(0);
    const std::vector<std::uint32_t>& indices = mesh.facePoints();
    const std::vector<std::size_t>& offsets = mesh.faceOffsets();
    const std::vector<glm::vec3>& points = mesh.points();
    const std::size_t pieces = parallel ? 3 * std::size_t(cn::threading::CONCURRENCY_LEVEL) : 1;
    std::vector<float> sums(pieces);
    const auto read = [&](unsigned long piece) {
        const std::size_t faces = offsets.size();
        const std::size_t begin = faces * piece / pieces, end = faces * (piece + 1) / pieces;
        float sum = 0.0f;
        std::size_t offsetSum = 0;
        for (std::size_t f = begin; f < end; ++f) offsetSum += offsets[f];
        if (mode == 0) {
            std::uint32_t indexSum = 0;
            for (std::size_t v = 3 * begin; v < 3 * end; ++v) indexSum += indices[v];
            const std::size_t pointsBegin = points.size() * piece / pieces,
                              pointsEnd = points.size() * (piece + 1) / pieces;
            for (std::size_t i = pointsBegin; i < pointsEnd; ++i) sum += points[i].x + points[i].y + points[i].z;
            sum += float(indexSum);
        } else {
            for (std::size_t v = 3 * begin; v < 3 * end; ++v) {
                const glm::vec3& p = points[indices[v]];
                sum += p.x + p.y + p.z;
            }
        }
        sums[piece] = sum + float(offsetSum);
    };
    const Floor floor = floorSeconds(800, 800);
    double best = 1e9;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (parallel) {
            cn::threading::parallelFor(pieces, read);
        } else {
            read(0);
        }
        benchmark::DoNotOptimize(sums.data());
        benchmark::ClobberMemory();
        best = std::min(best, secondsOf(std::chrono::steady_clock::now() - start));
    }
    state.counters["triangles"] = double(mesh.facesCount());
    state.counters["read_ms"] = best * 1e3;
    state.counters["floor_800_ms"] = floor.wall * 1e3;
    state.counters["ratio_800"] = best / floor.wall;
}
BENCHMARK(BM_ReadMeshArrays)
    ->ArgsProduct({{100, 158}, {0, 1}, {1, 0}})
    ->ArgNames({"n", "gather", "par"})
    ->Unit(benchmark::kMillisecond);

// The set of faces a render shows, as the tracker's visibility check builds it every frame, after a render
// of n (20 n^2 triangles) at 1920x1080; the render itself is not timed.
void BM_FaceIdSet(benchmark::State& state) {
    const rg::Geo& geo = sphere(int(state.range(0)));
    const cn::scene::Mvp mvp = sphereView(1920, 1080);
    cn::render::IdsRenderer renderer(1920, 1080);
    renderer.render(geo, mvp.view * mvp.model, mvp.projection, true);
    std::size_t faces = 0;
    for (auto _ : state) {
        const rg::FaceIdSet set = renderer.faceIdSet();
        faces = set.size();
        benchmark::DoNotOptimize(faces);
    }
    state.counters["faces"] = double(faces);
}
BENCHMARK(BM_FaceIdSet)->Arg(16)->Arg(70)->Arg(158)->Unit(benchmark::kMillisecond);

// 1,000 image points on the sphere, fixed seed.
std::vector<glm::vec2> pickPixels(const cn::render::IdsRenderer& renderer) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> x(0.0f, float(WIDTH)), y(0.0f, float(HEIGHT));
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
    cn::render::IdsRenderer renderer(WIDTH, HEIGHT);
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
