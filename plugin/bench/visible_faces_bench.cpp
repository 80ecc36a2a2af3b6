// The brush's view analysis of a 100,000-face model: how long one recomputation takes and how much
// memory it holds at its peak, against the floor of one 2048 x 2048 face-id raster with its depth
// buffer (the least any pass over that raster must hold).

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include <glm/gtc/matrix_transform.hpp>

#include "DDImage/Box.h"
#include "plugin/ot/mask3d/detail/geo_data_handle.h"
#include "synth/simple_meshes.h"

namespace {

// Bytes held through operator new, and the most held since the last reset.
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void noteAllocated(void* p) {
    if (!p) return;
    const std::size_t now = g_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
    std::size_t peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}

}  // namespace

void* operator new(std::size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    noteAllocated(p);
    return p;
}
// Not inlined: GCC would otherwise see free() called on memory from operator new at each inlined call and
// warn, not knowing that this operator new is malloc.
__attribute__((noinline)) void operator delete(void* p) noexcept {
    if (p) g_live.fetch_sub(malloc_usable_size(p));
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using ot::mask3d::detail::GeoDataArgs;
using ot::mask3d::detail::GeoDataHandle;
using ot::mask3d::detail::ViewerView;

constexpr int W = 1920;
constexpr int H = 1080;

// A sphere of 100,000 triangles filling most of a 1920 x 1080 plate, seen in the 2D viewer at 1:1.
struct Scene {
    rg::Geo geo = synth::geoOf({synth::sphereMesh(glm::vec3(1.0f), 201, 250)});
    glm::mat4 projection = glm::translate(glm::mat4(1.0f), glm::vec3(W / 2, H / 2, 0)) *
                           glm::scale(glm::mat4(1.0f), glm::vec3(W / 2, H / 2, 1)) *
                           glm::perspective(glm::radians(40.0f), float(W) / float(H), 0.1f, 100.0f);
    ViewerView viewer;

    Scene() {
        viewer.mode = 0;
        viewer.projection = glm::translate(glm::mat4(1.0f), glm::vec3(-1, -1, 0)) *
                            glm::scale(glm::mat4(1.0f), glm::vec3(2.0f / W, 2.0f / H, 1));
        viewer.viewport = DD::Image::Box(0, 0, W, H);
    }
    // A slightly different pose each time, so that every update recomputes.
    GeoDataArgs args(int step) const {
        const glm::mat4 model =
            glm::rotate(glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, -3)), 0.01f * float(step), glm::vec3(0, 1, 0));
        return GeoDataArgs{geo, DD::Image::Hash(1), model, glm::mat4(1.0f), projection, glm::mat4(1.0f), viewer, true};
    }
};

void BM_VisibleFacesRecompute(benchmark::State& state) {
    const Scene scene;
    const std::size_t floor =
        std::size_t(GeoDataHandle::RASTER_SIZE) * GeoDataHandle::RASTER_SIZE * (sizeof(std::size_t) + sizeof(float));
    const std::size_t before = g_live.load();
    g_peak.store(before);
    GeoDataHandle handle;
    int step = 0;
    handle.update(scene.args(step++));  // the first recompute allocates what later ones reuse
    for (auto _ : state) {
        handle.update(scene.args(step++));
        benchmark::DoNotOptimize(handle.visibleFaces().size());
    }
    const double peak = double(g_peak.load() - before);
    state.counters["faces"] = double(scene.geo.facesCount());
    state.counters["visible_faces"] = double(handle.visibleFaces().size());
    state.counters["peak_MiB"] = peak / (1024.0 * 1024.0);
    state.counters["floor_MiB"] = double(floor) / (1024.0 * 1024.0);
    state.counters["peak_over_floor"] = peak / double(floor);
}
BENCHMARK(BM_VisibleFacesRecompute)->Unit(benchmark::kMillisecond);

// The floor's own pass: clearing one raster of ids and depths, as every recompute at least does.
void BM_RasterPassFloor(benchmark::State& state) {
    const std::size_t cells = std::size_t(GeoDataHandle::RASTER_SIZE) * GeoDataHandle::RASTER_SIZE;
    std::vector<std::size_t> ids(cells);
    std::vector<float> depth(cells);
    for (auto _ : state) {
        std::fill(ids.begin(), ids.end(), ~std::size_t(0));
        std::fill(depth.begin(), depth.end(), 3.0e38f);
        benchmark::DoNotOptimize(ids.data());
        benchmark::DoNotOptimize(depth.data());
    }
}
BENCHMARK(BM_RasterPassFloor)->Unit(benchmark::kMillisecond);

}  // namespace
