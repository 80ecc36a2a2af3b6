// The engine demo (zp_track_demo) at the long lengths it accepts, on its default 320x240 frames: the
// whole chain of rendering, analysis, tracking from the first keyframe and the refine between the
// keyframes, once per length. BM_TrackDemo/<frames> reports the mean corner errors of the forward
// track and of the refined one (forward_px, refined_px) and the seconds per frame; it fails when the
// refined track is off by more than the demo's limit of 1 px, as the demo then exits non-zero.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "tracking/tools/track_demo_chain.h"

namespace {

void BM_TrackDemo(benchmark::State& state) {
    track_demo::Settings settings;
    settings.frames = static_cast<std::size_t>(state.range(0));
    track_demo::Report report;
    for (auto _ : state) {
        report = track_demo::run(settings, nullptr);
    }
    const double refined = track_demo::Report::mean(report.refined);
    state.counters["forward_px"] = track_demo::Report::mean(report.forward);
    state.counters["refined_px"] = refined;
    state.counters["s_per_frame"] =
        benchmark::Counter(static_cast<double>(settings.frames),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    if (refined > 1.0) {
        state.SkipWithError(("the refined track is off by " + std::to_string(refined) + " px").c_str());
    }
}

BENCHMARK(BM_TrackDemo)->Arg(1000)->Arg(10000)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
