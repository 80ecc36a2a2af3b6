#pragma once

// What the user-tracks probe operator lets a test ask: the analysis runs its hidden button
// started. The tables themselves are read through the host.

#include <utility>
#include <vector>

namespace cnprobe {

class TracksProbeI {
public:
    virtual ~TracksProbeI() = default;
    // (first, last) of each press of "_run_analysis", in order.
    virtual std::vector<std::pair<double, double>> analysisRuns() const = 0;
};

}  // namespace cnprobe
