/*
 * Implements a fake executor client whose answers come from public fields a test fills in, plus
 * helpers that project surface points and measure how user tracks pull a solve. FakeClient logs
 * selected calls as "name frame", stores each reported result and metric by frame, and poses its
 * own scene holder on every geometry read, so what it serves depends on what the engine has
 * reported so far. projectAt, userTracksAt and meanHelperGap go through those same client methods,
 * so they log calls and re-pose the holder as the engine's reads would.
 */
#include "support/tracking_scene.h"

#include <stdexcept>

#include "math/geometry.h"
#include "rigged_geo/rigged/rigged_geo.h"
#include "tracking/executor.h"
#include "tracking/solvers/rigged/rigged_params.h"

namespace tracking_test {

rg::SceneHolder rigidHolder(const rg::Geo& geo) {
    return rg::SceneHolder(rg::RiggedGeo(geo, {}, rg::GeoNode("root", glm::mat4(1.0f)), {}, false), glm::mat4(1.0f));
}

// transforms[0] is the global transform, so bone b takes transforms[b + 1]; the loop stops at
// whichever runs out first, leaving any further bones in their previous pose.
void poseBones(rg::SceneHolder& holder, const Transforms& transforms) {
    for (std::size_t b = 0; b < holder.getBonesCount() && b + 1 < transforms.size(); ++b) {
        const auto& t = transforms[b + 1];
        // Six doubles, first's xyz then second's, in the order paramsToMatrix reads them from the
        // iterator.
        const std::vector<double> p{t.first.x, t.first.y, t.first.z, t.second.x, t.second.y, t.second.z};
        holder.setBoneTransformation(b, glm::mat4(rg::detail::paramsToMatrix(p.cbegin())));
    }
}

FakeClient::FakeClient(rg::SceneHolder holder, glm::mat4 view, glm::mat4 projection)
    : m_holder(std::move(holder)), m_view(view), m_projection(projection) {}

// Calls passed with always set are recorded in every run; the rest only when logAll is on.
void FakeClient::log(const std::string& call, int frame, bool always) {
    if (always || logAll) {
        calls.push_back(call + " " + std::to_string(frame));
    }
}

glm::mat4 FakeClient::viewMatAt(int frame) {
    log("viewMatAt", frame, false);
    return m_view;
}

glm::mat4 FakeClient::projectionMatAt(int frame) {
    log("projectionMatAt", frame, false);
    return projectionAt ? projectionAt(frame) : m_projection;
}

std::vector<bool> FakeClient::fixedDoF() {
    ++fixedDoFReads;
    return fixed;
}

const rg::Geo& FakeClient::transformedGeoAt(int frame) {
    log("transformedGeoAt", frame, false);
    // Chooses the pose source by priority: a key at the frame, then a result at the frame, then
    // the result of the highest reported frame. Example: keys {0}, results {1, 2}, frame 5 gives
    // frame 2's result. With none, the holder keeps whatever pose it last had.
    const Transforms* t = nullptr;
    const std::vector<double>* args = nullptr;
    if (keys.count(frame) != 0) {
        t = &keys.at(frame).transforms;
        args = &keys.at(frame).faceArgs;
    } else if (results.count(frame) != 0) {
        t = &results.at(frame).transforms;
        args = &results.at(frame).faceArgs;
    } else if (!results.empty()) {
        t = &results.rbegin()->second.transforms;
        args = &results.rbegin()->second.faceArgs;
    }
    if (m_holder.getBonesCount() != 0 && t != nullptr) {
        poseBones(m_holder, *t);
    }
    // The returned reference is to m_deformed, so it is overwritten by the next deforming call.
    if (deform && args != nullptr) {
        m_deformed = m_holder.transformedGeo();
        deform(*args, m_deformed);
        return m_deformed;
    }
    return m_holder.transformedGeo();
}

const rg::SceneHolder& FakeClient::sceneHolder() { return m_holder; }

ot::tracking::ExecutorArguments FakeClient::initialArgsAt(int frame) {
    log("initialArgsAt", frame, true);
    const auto it = keys.find(frame);
    // An unkeyed frame gets default-constructed arguments.
    return it == keys.end() ? ot::tracking::ExecutorArguments() : it->second;
}

std::shared_ptr<mw::solver::SolverFaceModelI> FakeClient::faceModel() { return face; }

std::vector<ot::Helper> FakeClient::loadHelpers(int prevFrame, int curFrame) {
    (void)prevFrame;
    log("loadHelpers", curFrame, false);
    return helpersAt ? helpersAt(curFrame) : helpers;
}

bool FakeClient::loadMaskAt(int frame, cv::Mat_<float>& out, bool& inverted) {
    (void)frame;
    if (mask.empty()) {
        return false;
    }
    out = mask;
    inverted = maskInverted;
    return true;
}

bool FakeClient::shouldContinueTracking(int frame) {
    log("shouldContinueTracking", frame, true);
    return frame != stopAfter;
}

// The counter rises on every call: with stopAtQuestion = 3, the first two answers are false and
// the third and later true.
bool FakeClient::stopRequested() { return ++stopQuestions >= stopAtQuestion; }

void FakeClient::onTrackedResultAt(int frame, const ot::tracking::ExecutorResult& result) {
    log("onTrackedResultAt", frame, true);
    // A later report for the same frame replaces the earlier one, and transformedGeoAt then poses
    // by it.
    results[frame] = result;
}

void FakeClient::onTrackedMetricAt(int frame, float metric) {
    log("onTrackedMetricAt", frame, true);
    metrics[frame] = metric;
}

std::vector<glm::vec2> projectAt(FakeClient& client, int frame, const Transforms& pose,
                                 const std::vector<rg::SurfacePoint>& points) {
    // Only pose[0], the global transform, places the points; bone poses come from the client's own
    // keys and results through transformedGeoAt.
    const glm::mat4 m = client.projectionMatAt(frame) * client.viewMatAt(frame) * math::toMat4(pose.at(0));
    const rg::Geo& geo = client.transformedGeoAt(frame);
    std::vector<glm::vec2> pixels;
    for (const rg::SurfacePoint& sp : points) {
        glm::vec3 p;
        if (!rg::getSurfacePoint(geo, sp, p)) {
            throw std::runtime_error("a track's surface point is not on the geometry");
        }
        const glm::vec4 q = m * glm::vec4(p, 1.0f);
        // Perspective divide of x and y by w, giving pixels.
        pixels.push_back(glm::vec2(q) / q.w);
    }
    return pixels;
}

std::vector<ot::Helper> userTracksAt(FakeClient& keyed, int frame, const std::vector<rg::SurfacePoint>& points,
                                     double tolerance) {
    // keys.at throws std::out_of_range when `keyed` has no key at the frame.
    const std::vector<glm::vec2> pixels = projectAt(keyed, frame, keyed.keys.at(frame).transforms, points);
    std::vector<ot::Helper> helpers;
    for (std::size_t i = 0; i < points.size(); ++i) {
        helpers.push_back(ot::Helper{pixels[i], points[i], tolerance});
    }
    return helpers;
}

double meanHelperGap(FakeClient& client, int frame, const Transforms& pose, const std::vector<ot::Helper>& helpers) {
    std::vector<rg::SurfacePoint> points;
    for (const ot::Helper& h : helpers) {
        points.push_back(h.surfacePoint);
    }
    const std::vector<glm::vec2> pixels = projectAt(client, frame, pose, points);
    double sum = 0.0;
    for (std::size_t i = 0; i < helpers.size(); ++i) {
        sum += static_cast<double>(glm::distance(pixels[i], helpers[i].imagePoint));
    }
    // No helpers give a gap of 0 rather than a division by zero.
    return helpers.empty() ? 0.0 : sum / static_cast<double>(helpers.size());
}

TrackPull measureTrackPull(const ot::tracking::Executor& executor,
                           const std::function<FakeClient(std::initializer_list<int>)>& makeClient,
                           const std::vector<rg::SurfacePoint>& points, const glm::vec3& move) {
    // Both clients are keyed with the truth at frames 0 and 1; only the moved one gets frame 1's
    // global translation shifted, so its tracks sit off the true pose by the offset.
    FakeClient truth = makeClient({0, 1});
    FakeClient moved = makeClient({0, 1});
    moved.keys.at(1).transforms.at(0).second += move;
    TrackPull pull;
    for (const double tolerance : {0.25, 20.0}) {
        const std::vector<ot::Helper> tracks = userTracksAt(moved, 1, points, tolerance);
        pull.offset = meanHelperGap(truth, 1, truth.keys.at(1).transforms, tracks);
        // A fresh client keyed only at frame 0 each time, so the solve of frame 1 is driven by the
        // tracks and not by a key there.
        FakeClient client = makeClient({0});
        client.helpers = tracks;
        // doTracking from 0 to 2 solves frame 1.
        if (!executor.doTracking(0, 2, client, false, false).finished) {
            throw std::runtime_error("the run stopped early");
        }
        (tolerance < 1.0 ? pull.tight : pull.loose) = meanHelperGap(client, 1, client.results.at(1).transforms, tracks);
    }
    return pull;
}

}  // namespace tracking_test
