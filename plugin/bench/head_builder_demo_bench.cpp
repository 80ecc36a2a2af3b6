// The head-builder demo of zp_host at large photos, as its user runs it: the seconds of the whole demo
// and of the slowest photo's posing (twelve pins), the mean distance of the pinned points from their
// true places, and the process's peak memory. Goals at 4096x4096 and 3 photos: the demo within 60 s,
// at most 1.5 GB at the peak, and the pinned points within the demo's 0.5 px.
// Peak memory is the process's (getrusage): run one size per process to read it for that size, e.g.
// --benchmark_filter=BM_HeadBuilderDemo/4096/4096.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>

#include "hostsim/gl/leak_suppressions.h"
#include "hostsim/runner/demo.h"

extern "C" const char* __lsan_default_suppressions() { return HOSTSIM_GL_LEAK_SUPPRESSIONS; }

namespace {

using Clock = std::chrono::steady_clock;

constexpr int PHOTOS = 3;

// The demo's output, kept, with the longest time between the start of a "Posing photo" step and the
// next step's line.
class PhotoClock : public std::streambuf {
public:
    double slowestPhoto() const { return m_slowest; }
    const std::string& text() const { return m_text; }

protected:
    int overflow(int c) override {
        if (c == traits_type::eof()) return 0;
        m_text += static_cast<char>(c);
        m_line += static_cast<char>(c);
        if (c != '\n') return c;
        const std::size_t close = m_line.find("] ");
        if (!m_line.empty() && m_line[0] == '[' && close != std::string::npos) {
            const Clock::time_point now = Clock::now();
            if (m_posing) m_slowest = std::max(m_slowest, std::chrono::duration<double>(now - m_since).count());
            m_posing = m_line.compare(close + 2, 13, "Posing photo ") == 0;
            m_since = now;
        }
        m_line.clear();
        return c;
    }

private:
    std::string m_text, m_line;
    bool m_posing = false;
    Clock::time_point m_since;
    double m_slowest = 0;
};

double peakMegabytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The mean the verdict line gives ("... off by 0.052 px on average ..."); negative when there is none.
double pinnedMeanPx(const std::string& text) {
    const std::string words = "the pinned points are off by ";
    const std::size_t at = text.rfind(words);
    return at == std::string::npos ? -1 : std::strtod(text.c_str() + at + words.size(), nullptr);
}

void BM_HeadBuilderDemo(benchmark::State& state) {
    hostsim::runner::DemoOptions options;
    options.name = "head-builder";
    options.frames = PHOTOS;
    options.width = static_cast<int>(state.range(0));
    options.height = static_cast<int>(state.range(1));
    options.plugins = {ZP_PLUGIN_PATH};
    for (auto _ : state) {
        PhotoClock clock;
        std::ostream out(&clock);
        std::ostringstream err;
        const Clock::time_point start = Clock::now();
        const int status = hostsim::runner::runDemo(options, out, err);
        const double total = std::chrono::duration<double>(Clock::now() - start).count();
        if (status != 0) {
            state.SkipWithError(("the demo failed: " + err.str() + clock.text()).c_str());
            return;
        }
        state.counters["demo_s"] = total;
        state.counters["slowest_photo_s"] = clock.slowestPhoto();
        state.counters["pinned_mean_px"] = pinnedMeanPx(clock.text());
    }
    state.counters["peak_rss_mb"] = peakMegabytes();
}

}  // namespace

BENCHMARK(BM_HeadBuilderDemo)->Args({640, 480})->Args({4096, 4096})->Iterations(1)->Unit(benchmark::kSecond);
