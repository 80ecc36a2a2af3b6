// The track-cube demo of zp_host at large frames, as its user runs it: the seconds of each step (the
// analysis, the posing of a frame with four pins, the tracking, the refinement) and of the whole
// demo, the process's peak memory, and how long Ctrl-C takes to act when it comes inside each
// step. Goals at 4096x4096 and 3 frames: posing a frame within 10 s, the demo within 60 s, at
// most 3.0 GB at the peak, and the interrupt acting within 1 s at every step, the analysis's
// work on one large frame included.
//
// The interrupt is the one the runner's signal handler records; it comes from another thread at 1/8,
// 3/8, 5/8 and 7/8 of the way through the step, as long as the step took in the run without one that
// the same benchmark makes first.
// Peak memory is the process's (getrusage): run one size per process to read it for that size.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "hostsim/gl/leak_suppressions.h"
#include "hostsim/interrupts.h"
#include "hostsim/runner/demo.h"
#include "kit/runtime.h"

extern "C" const char* __lsan_default_suppressions() { return HOSTSIM_GL_LEAK_SUPPRESSIONS; }

namespace {

using Clock = std::chrono::steady_clock;
namespace kit = DD::Image::kit;

constexpr int FRAMES = 3;

// The demo's steps worth timing, by the words that start their lines ("[n/8] Analysing ...").
const std::vector<std::pair<std::string, std::string>>& timedSteps() {
    static const std::vector<std::pair<std::string, std::string>> steps = {{"analysis", "Analysing"},
                                                                           {"pose_first", "Posing frame 1 "},
                                                                           {"track", "Tracking"},
                                                                           {"pose_last", "Posing frame 3 "},
                                                                           {"refine", "Refining"}};
    return steps;
}

// The demo's output, kept, with the time each step's line came; a waiter can ask for a step's start.
class StepClock : public std::streambuf {
public:
    StepClock() : m_start(Clock::now()) {}

    // Seconds from the start to the line of that step; negative while it has not come.
    double started(const std::string& words) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_steps.find(words);
        return it == m_steps.end() ? -1 : it->second;
    }
    void waitFor(const std::string& words) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [&] { return m_steps.count(words) > 0 || m_ended; });
    }
    void end() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ended = true;
        m_changed.notify_all();
    }
    double seconds() const { return std::chrono::duration<double>(Clock::now() - m_start).count(); }
    std::string text() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_text;
    }

protected:
    int overflow(int c) override {
        if (c == traits_type::eof()) return 0;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_text += static_cast<char>(c);
        m_line += static_cast<char>(c);
        if (c == '\n') {
            const std::size_t close = m_line.find("] ");
            if (!m_line.empty() && m_line[0] == '[' && close != std::string::npos) {
                for (const auto& step : timedSteps())
                    if (m_line.compare(close + 2, step.second.size(), step.second) == 0)
                        m_steps.emplace(step.second, seconds());
                m_changed.notify_all();
            }
            m_line.clear();
        }
        return c;
    }

private:
    Clock::time_point m_start;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, double> m_steps;
    std::string m_text, m_line;
    bool m_ended = false;
};

hostsim::runner::DemoOptions demoOptions(const benchmark::State& state) {
    hostsim::runner::DemoOptions options;
    options.name = "track-cube";
    options.frames = FRAMES;
    options.width = static_cast<int>(state.range(0));
    options.height = static_cast<int>(state.range(1));
    options.plugins = {ZP_PLUGIN_PATH};
    return options;
}

double peakMegabytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The seconds each step took in the last run without an interrupt, by step and size, so that the
// interrupts come inside the step.
std::map<std::string, double>& stepSeconds(int width, int height) {
    static std::map<std::pair<int, int>, std::map<std::string, double>> all;
    return all[{width, height}];
}

// Steps from the line of a step to the next step's line.
void keepStepSeconds(const StepClock& clock, int width, int height) {
    const auto& steps = timedSteps();
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const double from = clock.started(steps[i].second);
        double to = clock.seconds();
        for (std::size_t j = i + 1; j < steps.size(); ++j)
            if (clock.started(steps[j].second) >= 0) {
                to = clock.started(steps[j].second);
                break;
            }
        if (from >= 0) stepSeconds(width, height)[steps[i].first] = to - from;
    }
}

void BM_TrackCubeDemo(benchmark::State& state) {
    const hostsim::runner::DemoOptions options = demoOptions(state);
    for (auto _ : state) {
        StepClock clock;
        std::ostream out(&clock);
        std::ostringstream err;
        const int status = hostsim::runner::runDemo(options, out, err);
        const double total = clock.seconds();
        if (status != 0) {
            state.SkipWithError(("the demo failed: " + err.str() + clock.text()).c_str());
            return;
        }
        keepStepSeconds(clock, options.width, options.height);
        for (const auto& [name, seconds] : stepSeconds(options.width, options.height))
            state.counters[name + "_s"] = seconds;
        state.counters["demo_s"] = total;
    }
    state.counters["peak_rss_mb"] = peakMegabytes();
}

// Ctrl-C inside a step: seconds from the request to the demo's end, the worst of several points
// spread over the step, so that the request meets each kind of work a step holds (for the analysis,
// drawing a plate, preparing it, and the flow and detection of a frame).
void BM_InterruptLatency(benchmark::State& state, const std::string& step) {
    const hostsim::runner::DemoOptions options = demoOptions(state);
    std::string words;
    for (const auto& s : timedSteps())
        if (s.first == step) words = s.second;
    const auto& seconds = stepSeconds(options.width, options.height);
    if (!seconds.count(step)) {
        state.SkipWithError("run BM_TrackCubeDemo at this size first, in the same process");
        return;
    }
    for (auto _ : state) {
        double worst = 0;
        for (const int eighths : {1, 3, 5, 7}) {
            const double delay = seconds.at(step) * eighths / 8;
            StepClock clock;
            std::ostream out(&clock);
            std::ostringstream err;
            Clock::time_point requested{};
            std::thread interrupter([&] {
                clock.waitFor(words);
                std::this_thread::sleep_for(std::chrono::duration<double>(delay));
                requested = Clock::now();
                kit::requestInterrupt(SIGINT);
            });
            bool interrupted = false;
            try {
                hostsim::runner::runDemo(options, out, err);
            } catch (const hostsim::Interrupted&) {
                interrupted = true;
            }
            const Clock::time_point ended = Clock::now();
            clock.end();
            interrupter.join();
            kit::clearInterrupt();
            // A step that ran faster this time may have ended before a late point: that point says nothing.
            if (!interrupted) continue;
            const double latency = std::chrono::duration<double>(ended - requested).count();
            state.counters["latency_at_" + std::to_string(eighths) + "_8_s"] = latency;
            worst = std::max(worst, latency);
        }
        if (!state.counters.count("latency_at_1_8_s")) {
            state.SkipWithError("the demo ended before the interrupt");
            return;
        }
        state.counters["latency_max_s"] = worst;
    }
}

void sizes(benchmark::internal::Benchmark* b) {
    b->Args({2048, 1536})->Args({4096, 4096})->Iterations(1)->Unit(benchmark::kSecond);
}

}  // namespace

BENCHMARK(BM_TrackCubeDemo)->Apply(sizes);
BENCHMARK_CAPTURE(BM_InterruptLatency, analysis, std::string("analysis"))->Apply(sizes);
BENCHMARK_CAPTURE(BM_InterruptLatency, pose_first, std::string("pose_first"))->Apply(sizes);
BENCHMARK_CAPTURE(BM_InterruptLatency, track, std::string("track"))->Apply(sizes);
BENCHMARK_CAPTURE(BM_InterruptLatency, pose_last, std::string("pose_last"))->Apply(sizes);
BENCHMARK_CAPTURE(BM_InterruptLatency, refine, std::string("refine"))->Apply(sizes);
