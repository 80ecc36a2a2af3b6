// One pin drag step as the viewer serves it on a 10,000-triangle model: the drag event, the solve,
// the keys written and the redraw of the plate, wireframe and pins, through the pin node in the
// host stand-in. Goal: 16 ms or less a step for the rigid cases. The redraw alone is timed in the
// same run, so "solve_share" is the part of a step that is not drawing. The rigged case with 20
// bones is timed through the viewer too (a tube read by Armaload), and its solve alone beside it.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <assimp/scene.h>
#include <glm/gtc/matrix_transform.hpp>

#include "DDImage/Op.h"
#include "hostsim/gl/leak_suppressions.h"
#include "hostsim/session.h"
#include "hostsim/viewer.h"
#include "rigged_geo/rigged/scene_holder.h"
#include "rigged_geo/scene/mvp.h"
#include "support/scene_fixture.h"
#include "synth/bone_chain.h"
#include "synth/simple_meshes.h"
#include "tracking/solvers/rigged/rigged_geo_tackmark.h"

extern "C" const char* __lsan_default_suppressions() { return HOSTSIM_GL_LEAK_SUPPRESSIONS; }

namespace {

// The folder of the models the benchmark writes, under the temporary folder; it goes at exit.
const scene_fixture::TempDir& modelFolder() {
    static const scene_fixture::TempDir dir;
    return dir;
}

// A UV sphere of 2 x 100 x 50 = 10,000 triangles, written as an OBJ file the stand-in reads.
std::string writeSphere() {
    const std::string path = modelFolder().file("sphere.obj");
    const rg::Geo geo = synth::geoOf({synth::sphereMesh(glm::vec3(1.0f), 51, 100)});
    std::ofstream out(path);
    for (auto p = geo.pBegin(); p != geo.pEnd(); ++p) out << "v " << (*p).x << ' ' << (*p).y << ' ' << (*p).z << '\n';
    for (auto f = geo.fvBegin(); f != geo.fvEnd(); ++f) {
        out << 'f';
        for (const auto& corner : *f) out << ' ' << (corner.point - &geo.point(0)) + 1;
        out << '\n';
    }
    return path;
}

// A tube along x of 101 rings of 50 points (2 x 100 x 50 = 10,000 triangles) on a chain of 20
// bones, each moving five ring spans, written as a file Armaload reads.
std::string writeBoneTube() {
    constexpr int BONES = 20, RINGS = 101, AROUND = 50;
    constexpr float LENGTH = 2.0f, RADIUS = 0.25f;
    const float span = LENGTH / (RINGS - 1), bone = LENGTH / BONES;
    scene_fixture::MeshSpec tube;
    for (int r = 0; r < RINGS; ++r)
        for (int a = 0; a < AROUND; ++a) {
            const float angle = 6.2831853f * static_cast<float>(a) / AROUND;
            tube.points.emplace_back(-LENGTH / 2 + span * static_cast<float>(r), RADIUS * std::cos(angle),
                                     RADIUS * std::sin(angle));
            tube.normals.emplace_back(0.0f, std::cos(angle), std::sin(angle));
        }
    for (int r = 0; r + 1 < RINGS; ++r)
        for (int a = 0; a < AROUND; ++a) {
            const unsigned p = static_cast<unsigned>(r * AROUND + a),
                           q = static_cast<unsigned>(r * AROUND + (a + 1) % AROUND);
            tube.faces.push_back({p, q, q + AROUND, p + AROUND});
        }
    scene_fixture::NodeSpec chain;
    for (int b = BONES - 1; b >= 0; --b) {
        scene_fixture::BoneSpec spec{
            "bone" + std::to_string(b), scene_fixture::translation(LENGTH / 2 - bone * b, 0, 0), {}};
        for (int r = 0; r < RINGS; ++r)
            if (std::min(BONES - 1, static_cast<int>(static_cast<float>(r) * span / bone)) == b)
                for (int a = 0; a < AROUND; ++a) spec.weights.push_back({static_cast<unsigned>(r * AROUND + a), 1.0f});
        tube.bones.push_back(spec);
        scene_fixture::NodeSpec node{spec.name, scene_fixture::translation(b == 0 ? -LENGTH / 2 : bone, 0, 0), {}, {}};
        if (b < BONES - 1) node.children.push_back(chain);
        chain = node;
    }
    scene_fixture::SceneSpec spec;
    spec.meshes = {tube};
    spec.root = scene_fixture::NodeSpec{"Scene",
                                        aiMatrix4x4(),
                                        {},
                                        {scene_fixture::NodeSpec{"Armature", aiMatrix4x4(), {}, {chain}},
                                         scene_fixture::NodeSpec{"body", aiMatrix4x4(), {0}, {}}}};
    const std::string path = modelFolder().file("tube.assbin");
    const std::string error = scene_fixture::exportScene(*scene_fixture::buildScene(spec), "assbin", path);
    if (!error.empty()) throw std::runtime_error(error);
    return path;
}

std::vector<glm::vec3> pinPoints() {
    std::vector<glm::vec3> points;
    for (int i = 0; i < 8; ++i) {
        const float a = 0.4f + 0.3f * static_cast<float>(i % 4), b = i < 4 ? -0.35f : 0.35f;
        points.emplace_back(0.9f * std::sin(a - 1.0f), b, 0.9f * std::cos(a - 1.0f));
    }
    return points;
}

double millisecondsOf(const std::function<void()>& f, int repeats) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < repeats; ++i) f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / repeats;
}

enum class Model { Rigid, RigidFocal, Rigged20Bones };

void dragStep(benchmark::State& state, Model model) {
    const bool estimateFocal = model == Model::RigidFocal;
    hostsim::SessionOptions options;
    options.width = 640;
    options.height = 480;
    options.first = 1;
    options.last = 10;
    hostsim::Session s(options);
    s.loadPlugin(ZP_PLUGIN_PATH);
    DD::Image::Node* cam = s.createNode("Camera", {{"focal", "30.72"}, {"haperture", "24.576"}});
    DD::Image::Node* geo = model == Model::Rigged20Bones ? s.createNode("Armaload", {{"file_name", writeBoneTube()}})
                                                         : s.createNode("ReadOBJ", {{"file", writeSphere()}});
    DD::Image::Node* tm = s.createNode("Tackmark");
    s.connect(tm, 1, geo);
    s.connect(tm, 2, cam);
    s.openPanel(tm);
    s.select(tm);
    // The session starts at the first frame, 1.
    if (estimateFocal) s.setKnob(tm, "focal_length_mode", 1);
    s.press(tm, "center_geo");
    auto& v = s.viewer(tm, hostsim::View2D, {640, 480});
    v.setView2D(1, 0, 0);
    v.redraw();
    std::vector<glm::vec2> at;
    // The tube lies along x: its pins go along its front.
    std::vector<glm::vec3> points = pinPoints();
    if (model == Model::Rigged20Bones)
        for (std::size_t i = 0; i < points.size(); ++i)
            points[i] = glm::vec3(-0.9f + 0.25f * static_cast<float>(i), i % 2 ? 0.05f : -0.05f, 0.25f);
    for (const glm::vec3& p : points) {
        const auto pixel = s.project(tm, {p.x, p.y, p.z}, 1);
        if (!pixel) continue;
        at.emplace_back(pixel->x, pixel->y);
        v.push(at.back().x, at.back().y);
        v.release(at.back().x, at.back().y);
    }
    if (estimateFocal) s.setKnob(tm, "estimate_focal_length", 1);
    v.redraw();
    v.push(at[0].x, at[0].y);
    int step = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        ++step;
        v.drag(at[0].x + 3.0 * (step % 5), at[0].y + 2.0 * (step % 3));
    }
    const double stepMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / step;
    v.release(at[0].x, at[0].y);
    const double redraw = millisecondsOf([&] { v.redraw(); }, 10);
    state.counters["pins"] = static_cast<double>(at.size());
    state.counters["step_ms"] = stepMs;
    state.counters["redraw_ms"] = redraw;
    state.counters["solve_share"] = stepMs > redraw ? (stepMs - redraw) / stepMs : 0.0;
}

void BM_DragStepRigid8Pins(benchmark::State& state) { dragStep(state, Model::Rigid); }
void BM_DragStepRigidFocal8Pins(benchmark::State& state) { dragStep(state, Model::RigidFocal); }
void BM_DragStepRigged20Bones8Pins(benchmark::State& state) { dragStep(state, Model::Rigged20Bones); }

// The rigged solve of one drag step alone: a 20-bone tube of 2 x 100 x 50 = 10,000 triangles, 8 pins.
void BM_RiggedSolve20Bones(benchmark::State& state) {
    const rg::RiggedGeo rigged = synth::makeBoneChainTube(20, 101, 50, 0.5f);
    const rg::SceneHolder holder(rigged, glm::mat4(1.0f));
    const glm::mat4 model = glm::translate(glm::mat4(1.0f), glm::vec3(-9.5f, 0, -25));
    const glm::mat4 camera = cn::scene::pixelProjection(800, 320, 240, 0.1f, 1000) * model;
    std::vector<rg::SurfacePoint> surfacePoints;
    std::vector<glm::vec2> imagePoints;
    const rg::Geo& geo = holder.transformedGeo();
    for (std::size_t i = 0; i < 8; ++i) {
        rg::SurfacePoint sp;
        sp.barycentric = glm::vec3(1.0f / 3);
        std::size_t k = 0;
        // One mesh: a corner's index is its point's offset in the point array.
        for (const auto& corner : geo.faceVertices((i * 1237) % geo.facesCount()))
            if (k < 3) sp.pointIdx[k++] = static_cast<std::size_t>(corner.point - &geo.point(0));
        glm::vec3 p(0.0f);
        rg::getSurfacePoint(geo, sp, p);
        const glm::vec4 q = camera * glm::vec4(p, 1.0f);
        surfacePoints.push_back(sp);
        imagePoints.push_back(glm::vec2(q) / q.w + glm::vec2(i == 0 ? 4.0f : 0.0f, 0.0f));
    }
    rg::DecomposedTransforms current(21, {glm::vec3(0.0f), glm::vec3(0.0f)});
    current[0].second = glm::vec3(-9.5f, 0, -25);
    const std::vector<bool> fixed(6 * 21, false);
    const std::size_t dragged = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            rg::solveRiggedGeoPnPForTackmark(holder, cn::scene::pixelProjection(800, 320, 240, 0.1f, 1000), fixed,
                                             surfacePoints, imagePoints, current, current, &dragged));
    }
    state.counters["triangles"] = 2.0 * static_cast<double>(geo.facesCount());  // quads
}

BENCHMARK(BM_DragStepRigid8Pins)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_DragStepRigidFocal8Pins)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_DragStepRigged20Bones8Pins)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_RiggedSolve20Bones)->Unit(benchmark::kMillisecond);

}  // namespace
