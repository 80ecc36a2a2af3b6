#pragma once

// What the viewer probe records, read by the viewer tests through ViewerProbeI.

#include <string>
#include <vector>

namespace probe {

struct ViewerEventRecord {
    std::string handle;  // "point", "viewer" or "key"
    int index;
    int event;
    int button;
    int key;
    int state;
    float x, y;
};

struct ViewerProbeState {
    std::vector<ViewerEventRecord> events;
    std::vector<int> drawEvents;  // the events of the passes that drew
    int buildPasses = 0;
};

class ViewerProbeI {
public:
    virtual ~ViewerProbeI() = default;
    virtual ViewerProbeState& viewerState() = 0;
};

}  // namespace probe
