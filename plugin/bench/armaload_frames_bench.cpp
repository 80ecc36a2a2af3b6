// Armaload evaluated over 100 frames of a large static model (34 skinned meshes, about 56,000 points,
// written as ASCII FBX): each frame's operator is new, as the host makes one per frame it evaluates. The
// peer is the same node while the file's modification time changes before every frame, so that
// every operator reads and parses the file again, as each did before the operators shared the
// scene they read. The ratio is reported as "per_frame_read_over_shared".

#include <benchmark/benchmark.h>

#include <assimp/scene.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include "DDImage/GeometryList.h"
#include "hostsim/gl/leak_suppressions.h"
#include "hostsim/session.h"
#include "support/scene_fixture.h"

extern "C" const char* __lsan_default_suppressions() { return "leak:libpython3.11\n" HOSTSIM_GL_LEAK_SUPPRESSIONS; }

namespace {

using namespace scene_fixture;

constexpr int FRAMES = 100;
constexpr int MESHES = 34;
constexpr int GRID = 40;  // 41 x 41 points a mesh: 34 x 1681 = 57,154 points

// A grid of quads along x and y at depth z, skinned half to each of two bones.
MeshSpec grid(float z) {
    MeshSpec m;
    for (int j = 0; j <= GRID; ++j)
        for (int i = 0; i <= GRID; ++i) m.points.emplace_back(i / float(GRID), j / float(GRID), z);
    for (int j = 0; j < GRID; ++j)
        for (int i = 0; i < GRID; ++i) {
            const unsigned a = static_cast<unsigned>(j * (GRID + 1) + i);
            m.faces.push_back({a, a + 1, a + GRID + 2, a + GRID + 1});
        }
    m.normals.assign(m.points.size(), aiVector3D(0, 0, 1));
    BoneSpec hip{"hip", aiMatrix4x4(), {}}, knee{"knee", translation(0, -0.5f, 0), {}};
    for (unsigned p = 0; p < m.points.size(); ++p) (m.points[p].y < 0.5f ? hip : knee).weights.push_back({p, 1.0f});
    m.bones = {hip, knee};
    return m;
}

const std::string& modelFile() {
    // The model's folder goes at exit, with the file in it.
    static const TempDir dir;
    static const std::string path = [] {
        SceneSpec spec;
        NodeSpec body{"body", aiMatrix4x4(), {}, {}};
        for (int i = 0; i < MESHES; ++i) {
            spec.meshes.push_back(grid(0.1f * static_cast<float>(i)));
            body.meshes.push_back(static_cast<unsigned>(i));
        }
        NodeSpec knee{"knee", translation(0, 0.5f, 0), {}, {}};
        NodeSpec hip{"hip", aiMatrix4x4(), {}, {knee}};
        spec.root = NodeSpec{"Scene", aiMatrix4x4(), {}, {NodeSpec{"Armature", aiMatrix4x4(), {}, {hip}}, body}};
        const std::string file = dir.file("crowd.fbx");
        const std::string error = exportScene(*buildScene(spec), "fbxa", file);
        if (!error.empty()) throw std::runtime_error(error);
        return file;
    }();
    return path;
}

hostsim::Session& session() {
    static hostsim::Session* s = [] {
        hostsim::SessionOptions o;
        o.first = 1;
        o.last = FRAMES;
        auto* made = new hostsim::Session(o);
        made->loadPlugin(ZP_PLUGIN_PATH);
        return made;
    }();
    return *s;
}

// Each iteration evaluates a fresh node, so every frame's operator is new.
void run(benchmark::State& state, bool touchEveryFrame) {
    const std::string& file = modelFile();
    hostsim::Session& s = session();
    std::size_t points = 0;
    for (auto _ : state) {
        DD::Image::Node* node = s.createNode("Armaload", {{"file_name", file}});
        for (int t = 1; t <= FRAMES; ++t) {
            if (touchEveryFrame) {
                state.PauseTiming();
                const auto now = std::chrono::system_clock::now().time_since_epoch();
                const long seconds = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
                utimbuf times{seconds + t, seconds + t};  // a new time each frame, coarse clocks included
                ::utime(file.c_str(), &times);
                state.ResumeTiming();
            }
            const DD::Image::GeometryList list = s.geometryAt(node, t);
            for (unsigned o = 0; o < list.objects(); ++o)
                if (const auto* p = list[o].point_list()) points += p->size();
        }
        s.deleteNode(node);
        if (points == 0) {
            state.SkipWithError(("no geometry: " + s.lastLog('E') + s.lastLog('X')).c_str());
            break;
        }
    }
    state.counters["points_per_frame"] =
        static_cast<double>(points) / static_cast<double>(FRAMES * std::max<std::int64_t>(1, state.iterations()));
}

double g_shared = 0, g_perFrame = 0;

void BM_Armaload100FramesShared(benchmark::State& state) {
    const auto start = std::chrono::steady_clock::now();
    run(state, false);
    g_shared = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
               static_cast<double>(state.iterations());
    if (g_perFrame > 0) state.counters["per_frame_read_over_shared"] = g_perFrame / g_shared;
}

void BM_Armaload100FramesReadPerFrame(benchmark::State& state) {
    const auto start = std::chrono::steady_clock::now();
    run(state, true);
    g_perFrame = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                 static_cast<double>(state.iterations());
    if (g_shared > 0) state.counters["per_frame_read_over_shared"] = g_perFrame / g_shared;
}

BENCHMARK(BM_Armaload100FramesShared)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Armaload100FramesReadPerFrame)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
