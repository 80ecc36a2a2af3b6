// Reading the synthetic head meshes of a face data folder: mesh102.obj (about 900 KB of text) and
// mesh103.fbx, against reading the same file's bytes into memory. The goal for the OBJ reader is well
// under 100 ms; counters: ms (the reader's mean) and over_bytes (the reader over the plain read).

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

#include "face_core/geo/readers.h"
#include "synth/face_data.h"

namespace {

// The face data folder, written on first use and removed when the program ends.
class Folder {
public:
    Folder()
        : m_dir(std::filesystem::temp_directory_path() / ("zp_mesh_readers_bench_" + std::to_string(::getpid()))) {}
    ~Folder() {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    std::string file(const std::string& name) {
        if (!m_written) {
            synth::writeFaceData(m_dir.string());
            m_written = true;
        }
        return (m_dir / name).string();
    }

private:
    std::filesystem::path m_dir;
    bool m_written = false;
};

Folder folder;

double secondsToReadBytes(const std::string& path) {
    const auto start = std::chrono::steady_clock::now();
    std::ifstream file(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    benchmark::DoNotOptimize(bytes.data());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <typename Read>
void timeReader(benchmark::State& state, const std::string& name, Read read) {
    const std::string path = folder.file(name);
    double reader = 0.0;
    double bytes = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const mw::geo::HModelGeo geo = read(path);
        benchmark::DoNotOptimize(geo.geo.meshesCount());
        reader += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        bytes += secondsToReadBytes(path);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["ms"] = 1e3 * reader / n;
    state.counters["over_bytes"] = bytes > 0.0 ? reader / bytes : 0.0;
    state.counters["file_kb"] = static_cast<double>(std::filesystem::file_size(path)) / 1024.0;
}

void BM_ReadObj(benchmark::State& state) { timeReader(state, "mesh102.obj", mw::geo::readObj); }
void BM_ReadFbx(benchmark::State& state) { timeReader(state, "mesh103.fbx", mw::geo::readFbx); }

BENCHMARK(BM_ReadObj)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFbx)->Unit(benchmark::kMillisecond);

}  // namespace
