#pragma once

// A synthetic tracking scene for the engine's tests: a fake client over a known geometry, camera and
// motion; the analysis files come from exactly projected surface points (synth/projected_analysis.h).

#include <climits>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>

#include "rigged_geo/geo.h"
#include "rigged_geo/rigged/scene_holder.h"
#include "synth/projected_analysis.h"
#include "tracking/executor_client.h"

namespace ot::tracking {
class Executor;
}

namespace tracking_test {

using Transforms = std::vector<std::pair<glm::vec3, glm::vec3>>;
using synth::FrameView;
using synth::sampleSurface;
using synth::writeProjectedAnalysis;

// A scene holder without bones for rigid geometry.
rg::SceneHolder rigidHolder(const rg::Geo& geo);

// Poses a holder's bones by transforms[1..] (Euler angles and translation, the rigged solver's form).
void poseBones(rg::SceneHolder& holder, const Transforms& transforms);

// A client that records its calls and serves fixed camera matrices, keyed poses and the geometry.
// Rigged geometry is posed at keys by the key's transforms and elsewhere by the last reported result.
class FakeClient : public ot::tracking::ExecutorClient {
public:
    FakeClient(rg::SceneHolder holder, glm::mat4 view, glm::mat4 projection);

    glm::mat4 viewMatAt(int frame) override;
    glm::mat4 projectionMatAt(int frame) override;
    std::vector<bool> fixedDoF() override;
    const rg::Geo& transformedGeoAt(int frame) override;
    const rg::SceneHolder& sceneHolder() override;
    ot::tracking::ExecutorArguments initialArgsAt(int frame) override;
    std::shared_ptr<mw::solver::SolverFaceModelI> faceModel() override;
    std::vector<ot::Helper> loadHelpers(int prevFrame, int curFrame) override;
    bool loadMaskAt(int frame, cv::Mat_<float>& mask, bool& inverted) override;
    bool shouldContinueTracking(int frame) override;
    bool stopRequested() override;
    void onTrackedResultAt(int frame, const ot::tracking::ExecutorResult& result) override;
    void onTrackedMetricAt(int frame, float metric) override;

    // Calls in order, e.g. "viewMatAt 11"; matrix, geometry and flag reads are left out unless logAll.
    std::vector<std::string> calls;
    bool logAll = false;
    std::map<int, ot::tracking::ExecutorArguments> keys;
    std::map<int, ot::tracking::ExecutorResult> results;
    std::map<int, float> metrics;
    std::vector<bool> fixed;
    int fixedDoFReads = 0;  // the head solution reads the flags once more per fit
    std::vector<ot::Helper> helpers;
    std::function<std::vector<ot::Helper>(int)> helpersAt;  // when set, replaces the fixed helpers
    std::shared_ptr<mw::solver::SolverFaceModelI> face;
    cv::Mat_<float> mask;  // served at every frame when not empty
    bool maskInverted = false;
    int stopAfter = INT_MAX;                     // shouldContinueTracking answers false for this frame
    int stopAtQuestion = INT_MAX;                // stopRequested answers true from its question of this number
    int stopQuestions = 0;                       // how often stopRequested was asked
    std::function<glm::mat4(int)> projectionAt;  // when set, replaces the fixed projection
    // When set, the geometry at a frame is the holder's deformed by the head arguments known there.
    std::function<void(const std::vector<double>&, rg::Geo&)> deform;

private:
    void log(const std::string& call, int frame, bool always);

    rg::SceneHolder m_holder;
    glm::mat4 m_view;
    glm::mat4 m_projection;
    rg::Geo m_deformed;
};

// Pixels of surface points on the client's geometry at `frame`, placed by the global transform of
// `pose` and seen through the client's camera there: the engine's own model of a track's position.
std::vector<glm::vec2> projectAt(FakeClient& client, int frame, const Transforms& pose,
                                 const std::vector<rg::SurfacePoint>& points);

// User tracks on `points` at their pixels under the pose `keyed` is keyed with at `frame`, all with
// `tolerance` as their weight.
std::vector<ot::Helper> userTracksAt(FakeClient& keyed, int frame, const std::vector<rg::SurfacePoint>& points,
                                     double tolerance);

// Mean distance, in pixels, of the tracks' image points from where `pose` puts their surface points on
// the client's geometry at `frame`.
double meanHelperGap(FakeClient& client, int frame, const Transforms& pose, const std::vector<ot::Helper>& helpers);

// How user tracks pull the solve of frame 1 after keyframe 0: the tracks sit where the truth with its
// global translation moved by `move` puts `points`, offset (pixels) from their true positions; tight and
// loose are their mean gaps from the solution with a tolerance of 0.25 and of 20 pixels. makeClient(keys)
// gives the scene's client keyed with the truth at those frames.
struct TrackPull {
    double offset = 0.0;
    double tight = 0.0;
    double loose = 0.0;
};
TrackPull measureTrackPull(const ot::tracking::Executor& executor,
                           const std::function<FakeClient(std::initializer_list<int>)>& makeClient,
                           const std::vector<rg::SurfacePoint>& points, const glm::vec3& move);

}  // namespace tracking_test
