#pragma once

// The tracker probe: an operator standing on the tracking controller, the clip analysis section and
// the user tracks the way the tracker nodes do, over a box whose true motion is known. Its pose lives
// in "translate" and "rotate" (radians), its focal length in "focal_length" (pixels), its keyframes
// in "keyframes"; tests read those through the host.

#include <glm/gtc/matrix_transform.hpp>
#include <glm/mat4x4.hpp>

#include <string>
#include <utility>
#include <vector>

#include "math/geometry.h"
#include "synth/camera_path.h"
#include "tracking/executor_client.h"

namespace cnprobe {

// The camera sits at (0, 0, 6) looking at the origin; the box moves and turns in front of it.
inline glm::mat4 trackerProbeView() { return synth::lookAtView(glm::vec3(0.0f, 0.0f, 6.0f), glm::vec3(0.0f)); }

inline glm::mat4 trackerProbeProjection(float focal, int width, int height) {
    return synth::openPinhole(focal, 0.5f * static_cast<float>(width - 1), 0.5f * static_cast<float>(height - 1));
}

// The box's true model matrix at frame t.
inline glm::mat4 trackerProbeTruth(double t) {
    const auto f = static_cast<float>(t);
    return math::toMat4(glm::vec3(0.1f + 0.004f * f, 0.3f + 0.012f * f, 0.05f),
                        glm::vec3(-0.5f + 0.01f * f, 0.1f - 0.004f * f, 0.0f));
}

constexpr float TRACKER_PROBE_FOCAL = 400.0f;

struct DisablerCounts {
    unsigned long pins = 0, helpers = 0, wireframe = 0, mask3d = 0;
};

class TrackerProbeI {
public:
    virtual ~TrackerProbeI() = default;
    // The largest disabler counts seen when the viewer was moved.
    virtual DisablerCounts maxDisablers() const = 0;
    virtual void resetDisablers() = 0;
    // Frames the viewer was moved to (with the update flag), in order.
    virtual std::vector<std::pair<double, bool>> viewerMoves() const = 0;
    virtual void clearViewerMoves() = 0;
    // The user tracks for the step from t to next, as the engine gets them.
    virtual std::vector<ot::Helper> helperPairs(double t, double next) = 0;
    virtual bool boneSmoothingVisible() const = 0;
    virtual int extraPasses() const = 0;
    // Whether a refine pass over [lo, hi] shows frame f in the viewer.
    virtual bool refineMovesViewerAt(int lo, int hi, int f) const = 0;
    // Keys and texts of the warnings the panel shows.
    virtual std::vector<std::pair<std::string, std::string>> warnings() const = 0;
    // Holds a user-track drawing disabler, as a run does.
    virtual void holdHelpersDisabled(bool hold) = 0;
};

}  // namespace cnprobe
