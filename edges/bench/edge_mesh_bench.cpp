// Building the edge mesh of a closed, bumpy (self-occluding) ellipsoid of ~5,000, ~50,000 and ~200,000 faces:
// the whole build, its visibility part (642 orthographic 800x800 face-id renders and the per-cell
// masks), its face-type part, and the memory floor of the renders: filling 642 rasters of ids and
// depths once, spread over the same pool.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>
#include <vector>

#include "edges/edge_mesh.h"
#include "edges/face_type.h"
#include "edges/face_visibility.h"
#include "edges/mesh_geometry.h"
#include "synth/simple_meshes.h"
#include "utils/progress.h"
#include "utils/threading.h"

namespace {

// CPU time of all threads of the process: the work done on the pool, which the machine's load does
// not inflate the way it inflates wall time.
double processCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) * 1e-6;
}

// Runs body once untimed, so that the pool's threads and the heap are warm, then once per iteration,
// and reports the pool-wide CPU milliseconds per iteration.
template <typename Body>
void measure(benchmark::State& state, Body&& body) {
    body();
    const double start = processCpuMs();
    for (auto _ : state) body();
    state.counters["pool_cpu_ms"] = (processCpuMs() - start) / double(state.iterations());
}

// rings and segments for about the given number of triangles, 2 * segments * (rings - 1): 36 rings for
// 5,000, 112 for 50,000, 224 for 200,000.
rg::Geo makeModel(int faces) {
    const int rings = int(std::ceil(std::sqrt(double(faces) / 4.0)));
    rg::Mesh mesh = synth::sphereMesh(glm::vec3(1.0f, 1.3f, 0.9f), rings, 2 * rings);
    for (std::size_t i = 0; i < mesh.pointsCount(); ++i) {
        glm::vec3& p = mesh.point(i);
        p *= 1.0f + 0.15f * std::sin(5.0f * p.x) * std::sin(4.0f * p.y);
    }
    return synth::geoOf({std::move(mesh)});
}

struct Pieces {
    std::vector<glm::vec3> vertices;
    edges::detail::Faces faces;
    std::vector<glm::uvec3> triangles;
    std::vector<edges::detail::EdgeInfo> edges;
};

Pieces piecesOf(const rg::Geo& geo) {
    Pieces p;
    edges::detail::FacesWithIds faces;
    edges::detail::flattenGeo(geo, p.vertices, faces);
    edges::detail::joinVertices(1e-5f, p.vertices, faces);
    for (auto& f : faces) p.faces.push_back(f.first);
    p.triangles = edges::detail::triangulateFaces(p.faces);
    p.edges = edges::detail::buildEdgeInfos(p.vertices, p.faces);
    return p;
}

void BM_CreateMesh(benchmark::State& state) {
    const rg::Geo geo = makeModel(int(state.range(0)));
    utils::NoProgressCallback progress;
    measure(state, [&] {
        auto mesh = edges::createMesh(geo, {}, progress);
        benchmark::DoNotOptimize(mesh);
    });
    state.counters["faces"] = double(geo.facesCount());
}

void BM_Visibility(benchmark::State& state) {
    const Pieces p = piecesOf(makeModel(int(state.range(0))));
    utils::NoProgressCallback progress;
    measure(state, [&] {
        edges::detail::precalc::FaceVisibilityChecker checker(p.faces, p.vertices, 3, progress);
        benchmark::DoNotOptimize(checker);
    });
}

void BM_FaceTypes(benchmark::State& state) {
    const Pieces p = piecesOf(makeModel(int(state.range(0))));
    utils::NoProgressCallback progress;
    const edges::detail::precalc::FaceVisibilityChecker visibility(p.faces, p.vertices, 3, progress);
    measure(state, [&] {
        edges::detail::precalc::FaceTypeCheckerComposition c(p.triangles, p.vertices, p.edges, visibility, 3, progress);
        benchmark::DoNotOptimize(c);
    });
}

void BM_WeldAndEdges(benchmark::State& state) {
    const rg::Geo geo = makeModel(int(state.range(0)));
    for (auto _ : state) {
        Pieces p = piecesOf(geo);
        benchmark::DoNotOptimize(p);
    }
}

// The floor of 642 renders: every raster's ids and depths written once and its ids read once, on the
// same pool; each worker reuses its own raster, as the renders do.
void BM_RasterFloor(benchmark::State& state) {
    constexpr std::size_t cells = 800 * 800;
    measure(state, [&] {
        cn::threading::parallelFor(642, [&](unsigned long i) {
            thread_local std::vector<std::size_t> ids(cells);
            thread_local std::vector<float> depth(cells);
            std::fill(ids.begin(), ids.end(), std::size_t(i));
            std::fill(depth.begin(), depth.end(), std::numeric_limits<float>::max());
            std::size_t sum = 0;
            for (std::size_t id : ids) sum += id;
            benchmark::DoNotOptimize(sum);
        });
    });
}

BENCHMARK(BM_CreateMesh)->Arg(5000)->Arg(50000)->Arg(200000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Visibility)->Arg(5000)->Arg(50000)->Arg(200000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FaceTypes)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WeldAndEdges)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RasterFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
