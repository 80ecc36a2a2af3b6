#pragma once

// What the probe operators record, read by the layer tests through ProbeI.

#include <string>
#include <vector>

#include "DDImage/ChannelSet.h"
#include "DDImage/Format.h"
#include "DDImage/Matrix4.h"

namespace probe {

struct Change {
    std::string knob;
    bool undoRedo;
    float boundFloat;  // the bound member "fl" when knob_changed came
};

// Bound members of the knob probe, one per kind.
struct Members {
    int integer = 3;
    int early = 0;
    int enumeration = 1;
    bool boolean = true;
    float fl = 0.5f;
    double dbl = 2.5;
    float xy[2] = {1, 2};
    float xyz[3] = {0, 0, 0};
    float color[3] = {0.1f, 0.2f, 0.3f};
    float acolor[4] = {0.1f, 0.2f, 0.3f, 1.f};
    float range[2] = {0, 10};
    float array[2] = {0, 0};
    const char* str = "hello";
    const char* file = "";
    DD::Image::FormatPair format;
    DD::Image::ChannelSet channels{7u};
    DD::Image::Matrix4 axis;
};

struct State {
    Members m;
    int makePasses = 0;
    int storePasses = 0;
    std::vector<Change> changes;
    float flAfterCppWrite = -1;
    bool answer = false;
    int progressSteps = 0;
    int nested = 0;
    bool extraKnob = false;             // the sequence probe's switch
    std::vector<int> earlyAtPassStart;  // the early-stored member when each store pass began
    std::vector<int> integerAtPassStart;
    bool panelVisible = false, selected = false;
};

class ProbeI {
public:
    virtual ~ProbeI() = default;
    virtual State& state() = 0;
};

}  // namespace probe
