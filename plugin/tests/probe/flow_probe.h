#pragma once

// What the flow evaluation tool shows, as the test module's build of it lets a test read it.
// Plain types only.

#include <array>
#include <cstdint>
#include <vector>

namespace cnprobe {

class FlowProbeI {
public:
    virtual ~FlowProbeI() = default;

    // One record of the last view: positions at t and t + 1, list indices, the two qualities, and
    // whether the quality ranges let it be drawn.
    struct Record {
        float x0, y0, x1, y1;
        std::uint64_t index0, index1;
        float featureQuality, flowQuality;
        bool drawn;
    };
    virtual std::vector<Record> records() const = 0;
    // Start and end of each imported motion vector of the last view.
    virtual std::vector<std::array<float, 4>> importedFlow() const = 0;
    virtual unsigned long long cacheKey(double t) const = 0;
};

}  // namespace cnprobe
