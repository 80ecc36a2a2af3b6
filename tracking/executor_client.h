#pragma once

#include <memory>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <opencv2/core/mat.hpp>

#include "rigged_geo/geo.h"
#include "tracking/executor_types.h"

namespace rg {
class SceneHolder;
}
namespace mw::solver {
class SolverFaceModelI;
}

namespace ot {

// One user track prepared by the client for the frame being solved.
struct Helper {
    glm::vec2 imagePoint{0.0f};  // pixels, the views' frame (y up)
    rg::SurfacePoint surfacePoint;
    double weight = 1.0;  // the track's weight in the solve, from its tolerance
};

}  // namespace ot

namespace ot::tracking {

// A pose as the engine exchanges it with its client: the same fields as ExecutorResult.
struct ExecutorArguments {
    std::vector<std::pair<glm::vec3, glm::vec3>> transforms;
    float focal = 0.0f;
    std::vector<double> faceArgs;

    ExecutorArguments() = default;
    ExecutorArguments(std::vector<std::pair<glm::vec3, glm::vec3>> t, float f, std::vector<double> args)
        : transforms(std::move(t)), focal(f), faceArgs(std::move(args)) {}
    explicit ExecutorArguments(const ExecutorResult& r)
        : transforms(r.transforms), focal(r.focal), faceArgs(r.faceArgs) {}
};

// The tracker's smoothing coefficients, each in [0, 1]; 0 switches a penalty off.
struct SmoothingCoeffs {
    float depth = 0.0f;
    float xyTranslation = 0.0f;
    float rotation = 0.0f;
    float focalLength = 0.0f;
    float modelArgs = 0.0f;
    float boneRotations = 0.0f;
    float boneTranslations = 0.0f;
};

// What the engine reads from, and reports to, the node that runs it. Called from the engine's thread
// only. Image positions are pixels with y up (the views' frame).
class ExecutorClient {
public:
    virtual glm::mat4 viewMatAt(int frame) = 0;
    // P x V x M maps a model point to pixels after division by w; [1][1] / [0][0] is the aspect the
    // engine keeps when it changes the focal term.
    virtual glm::mat4 projectionMatAt(int frame) = 0;
    // Six flags per transform (rotation x, y, z, translation x, y, z), the global transform first.
    virtual std::vector<bool> fixedDoF() = 0;
    // Valid until the next call.
    virtual const rg::Geo& transformedGeoAt(int frame) = 0;
    virtual const rg::SceneHolder& sceneHolder() = 0;
    virtual ExecutorArguments initialArgsAt(int frame) = 0;
    // Empty for rigid and rigged tracking.
    virtual std::shared_ptr<mw::solver::SolverFaceModelI> faceModel() = 0;
    virtual std::vector<Helper> loadHelpers(int prevFrame, int curFrame) = 0;
    // True when a mask (non-zero = masked) applies at the frame. The mask is read at the pixel covering
    // a feature at (x, y) in the views' frame, row floor(y) and column floor(x), so its row 0 is the
    // bottom of the picture.
    virtual bool loadMaskAt(int frame, cv::Mat_<float>& mask, bool& inverted) = 0;
    // Asked with the last solved frame before each frame is solved; false stops the run.
    virtual bool shouldContinueTracking(int frame) = 0;
    // Asked between the stages of a run's start and of each frame's work, which at large frames take a
    // fair part of a second each: true ends the run as shouldContinueTracking's false does. A client
    // that keeps the default is asked only between frames.
    virtual bool stopRequested() { return false; }
    virtual void onTrackedResultAt(int frame, const ExecutorResult& result) = 0;
    virtual void onTrackedMetricAt(int frame, float metric) = 0;
    virtual ~ExecutorClient() = default;
};

}  // namespace ot::tracking
