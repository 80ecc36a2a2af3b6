// Entry look-ups in an archive shaped like a long clip's analysis file: one entry per frame and
// pass. The first and the last entry of the directory must cost about the same.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "utils/zip_archive.h"

namespace {

constexpr int ENTRIES = 20000;
constexpr size_t ENTRY_BYTES = 64;

std::string entryName(int i) { return std::to_string(i / 2) + (i % 2 == 0 ? "_forward" : "_backward"); }

// Written once per run into the temporary folder and removed at exit.
class Archive {
public:
    Archive()
        : m_path((std::filesystem::temp_directory_path() /
                  ("zantrope_zip_lookup_bench_" + std::to_string(::getpid()) + ".zip"))
                     .string()) {
        zip_utils::ZipWriter writer(m_path);
        std::string payload(ENTRY_BYTES, '\0');
        for (int i = 0; i < ENTRIES; ++i) {
            for (size_t k = 0; k < payload.size(); ++k) {
                payload[k] = static_cast<char>((i * 31 + static_cast<int>(k) * 7) % 251);
            }
            writer.writeEntry(entryName(i), payload.data(), payload.size());
        }
        writer.finish();
    }
    ~Archive() { std::remove(m_path.c_str()); }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

const Archive& archive() {
    static const Archive instance;
    return instance;
}

void lookUp(benchmark::State& state, int entry) {
    zip_utils::ZipReader reader(archive().path());
    if (!reader) {
        state.SkipWithError("archive not readable");
        return;
    }
    const std::string name = entryName(entry);
    for (auto _ : state) {
        const zip_utils::ZipReader::EntryBufferOwner data = reader.readEntry(name);
        if (data.bufferSize() != ENTRY_BYTES) {
            state.SkipWithError("entry not found");
            return;
        }
        benchmark::DoNotOptimize(data.buffer());
    }
}

void BM_LookUpFirstEntry(benchmark::State& state) { lookUp(state, 0); }
void BM_LookUpMiddleEntry(benchmark::State& state) { lookUp(state, ENTRIES / 2); }
void BM_LookUpLastEntry(benchmark::State& state) { lookUp(state, ENTRIES - 1); }

// Opening reads the whole directory once: the price paid for constant look-ups.
void BM_OpenArchive(benchmark::State& state) {
    for (auto _ : state) {
        zip_utils::ZipReader reader(archive().path());
        benchmark::DoNotOptimize(static_cast<bool>(reader));
    }
}

BENCHMARK(BM_LookUpFirstEntry);
BENCHMARK(BM_LookUpMiddleEntry);
BENCHMARK(BM_LookUpLastEntry);
BENCHMARK(BM_OpenArchive)->Unit(benchmark::kMillisecond);

}  // namespace
