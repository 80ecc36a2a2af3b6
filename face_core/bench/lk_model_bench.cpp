// Loading and applying a head-sized modifier model (V = 20,000 points, A = 50 arguments), against a
// bare Eigen matrix-vector product of the same matrix.

#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>

#include <Eigen/Core>

#include "face_core/model/lk_model.h"
#include "synth/face_data.h"

namespace {

// Modifier size: 20,000 vertices, each with one offset per argument for 50 arguments.
constexpr std::size_t VERTICES = 20000;
constexpr std::size_t ARGS = 50;

// Smooth fields, as real modifiers are: they compress like real data, unlike noise.
std::vector<std::vector<glm::dvec3>> smoothOffsets() {
    // One dvec3 per vertex and argument, a million offsets in all.
    std::vector<std::vector<glm::dvec3>> offsets(VERTICES, std::vector<glm::dvec3>(ARGS));
    for (std::size_t v = 0; v < VERTICES; ++v) {
        const double t = static_cast<double>(v) / VERTICES;
        for (std::size_t j = 0; j < ARGS; ++j) {
            // Argument j gets frequency j + 1, so each argument's field is a different smooth wave
            // over t in [0, 1).
            const double f = 1.0 + static_cast<double>(j);
            offsets[v][j] = glm::dvec3(std::sin(f * t * 6.0), std::cos(f * t * 4.0), 0.1 * std::sin(f * t));
        }
    }
    return offsets;
}

const mw::model::LKModel& model() {
    // Built once on first use, so neither timed loop pays for building it.
    static const mw::model::LKModel instance(smoothOffsets());
    return instance;
}

rg::Geo geometry() {
    rg::MeshBuilder builder;
    for (std::size_t v = 0; v < VERTICES; ++v) {
        // A grid 100 points wide in the z = 0 plane: vertex v lies at (v mod 100, v / 100), giving
        // 200 rows.
        builder.addPoint(glm::vec3(static_cast<float>(v % 100), static_cast<float>(v / 100), 0.0f));
    }
    rg::Geo geo;
    geo.addMesh(builder.mesh());
    return geo;
}

std::vector<double> arguments() {
    std::vector<double> args(ARGS);
    for (std::size_t j = 0; j < ARGS; ++j) {
        // Arguments start at -0.2 and rise by 0.01: j = 0 gives -0.2, and j = 49 gives 0.29.
        args[j] = 0.01 * static_cast<double>(j) - 0.2;
    }
    return args;
}

void BM_LoadModelFile(benchmark::State& state) {
    const std::string path = (std::filesystem::temp_directory_path() / "lk_model_bench.dat").string();
    // The file is written once before the loop, so each iteration times the load alone.
    synth::writeLKModelFile(path, smoothOffsets());
    for (auto _ : state) {
        mw::model::LKModel loaded(path);
        benchmark::DoNotOptimize(loaded.matrix().data());
    }
    state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
    std::filesystem::remove(path);
}
BENCHMARK(BM_LoadModelFile)->Unit(benchmark::kMillisecond);

void BM_ApplyToGeometry(benchmark::State& state) {
    rg::Geo geo = geometry();
    const std::vector<double> args = arguments();
    for (auto _ : state) {
        // The same geometry is modified on every iteration; ClobberMemory keeps the writes from
        // being optimised away.
        model().apply(args, geo);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ApplyToGeometry)->Unit(benchmark::kMicrosecond);

void BM_BareEigenProduct(benchmark::State& state) {
    const Eigen::MatrixXd& matrix = model().matrix();
    const std::vector<double> args = arguments();
    // Views the arguments' storage as an Eigen vector without copying it.
    const Eigen::Map<const Eigen::VectorXd> a(args.data(), static_cast<Eigen::Index>(args.size()));
    Eigen::VectorXd result(matrix.rows());
    for (auto _ : state) {
        // noalias writes the product straight into result with no temporary, and result is
        // allocated once outside the loop.
        result.noalias() = matrix * a;
        benchmark::DoNotOptimize(result.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_BareEigenProduct)->Unit(benchmark::kMicrosecond);

}  // namespace
