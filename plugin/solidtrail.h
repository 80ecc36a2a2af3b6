#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <glm/mat4x4.hpp>

#include "DDImage/OutputContext.h"
#include "plugin/solidtrail_i.h"
#include "rigged_geo/geo.h"
#include "rigged_geo/rigged/scene_holder.h"
#include "tracking/executor.h"

namespace DD {
namespace Image {
class Knob;
class Knob_Closure;
}  // namespace Image
}  // namespace DD

namespace cn {
class HotkeysManagerKnob;
}

// The tracker nodes' tracking controller: track, refine and clear over the clip's analysis file,
// each solved frame written as keys on the node's result knobs inside one undo step per command.
// Everything runs on the host's user-interface thread inside knob changes.
class Solidtrail {
public:
    // Drawn per frame after a run: (frame, model-view, projection).
    using DebugRenderFunction = boost::function<void(int, const glm::mat4&, const glm::mat4&)>;
    static const char* const DEBUG_RENDER_PASS_KEY;

    explicit Solidtrail(boost::shared_ptr<SolidtrailI> node);

    void processTrackingKnobs(DD::Image::Knob_Closure& f);
    void processFocalLengthKnobs(DD::Image::Knob_Closure& f);
    void processSmoothingKnobs(DD::Image::Knob_Closure& f);
    bool knob_changed(DD::Image::Knob* knob);

    void onCameraFocalLengthModeChangedCallback();
    void onSceneChangedCallback(const rg::SceneHolder& scene);
    void doDebugRenderPass();

    void trackForward();
    void trackBackward();
    void trackOneForward();
    void trackOneBackward();
    void refine();
    void refineAll();
    void stopTracking();

    bool doTrack(double from, double to);
    void doClear(double from, double to);
    bool doRefine(double a, double b, cn::Undo& undo);

    // Frames: the nearest keyframe strictly after low (forward) or before high (backward), else the
    // start value; found tells whether a keyframe was taken.
    int moveFrameByKeys(int low, int high, bool backward, bool* found = nullptr) const;
    int rightKeyOrLastTrackingFrame(bool* found = nullptr) const;
    int leftKeyOrFirstTrackingFrame(bool* found = nullptr) const;
    int calcPrevOrNextFrameToTrack(int step) const;
    int firstPrecalcFrame() const;
    int lastPrecalcFrame() const;

    bool trackWithFocalLengthEstimation() const { return m_estimateFocal; }
    const ot::tracking::SmoothingCoeffs& smoothing() const { return m_smoothing; }

    // One pass of a refinement over [lo, hi]: entry k belongs to frame lo + k.
    struct RefineTrack {
        std::vector<std::vector<glm::mat4>> transforms;
        std::vector<float> focalLengths;
        std::vector<std::vector<double>> faceModelArgs;
        std::vector<double> metrics;
    };

    class TrackingDrawingDisabler {
    public:
        explicit TrackingDrawingDisabler(SolidtrailI& node);

    private:
        cn::DrawingDisabler m_pins;
        cn::DrawingDisabler m_helpers;
    };

    class RefineDrawingDisabler {
    public:
        explicit RefineDrawingDisabler(SolidtrailI& node);

    private:
        TrackingDrawingDisabler m_tracking;
        cn::DrawingDisabler m_wireframe;
        cn::DrawingDisabler m_mask3d;
    };

    class BaseTEClient : public ot::tracking::ExecutorClient {
    public:
        BaseTEClient(Solidtrail& controller, int from, int to);
        glm::mat4 viewMatAt(int frame) override;
        glm::mat4 projectionMatAt(int frame) override;
        std::vector<bool> fixedDoF() override;
        const rg::SceneHolder& sceneHolder() override;
        ot::tracking::ExecutorArguments initialArgsAt(int frame) override;
        std::shared_ptr<mw::solver::SolverFaceModelI> faceModel() override;
        std::vector<ot::Helper> loadHelpers(int frame, int nextFrame) override;
        bool loadMaskAt(int frame, cv::Mat_<float>& mask, bool& inverted) override;
        // The user's cancel, or an abort: also between the stages of a frame's work.
        bool stopRequested() override;

    protected:
        Solidtrail& m_controller;
        SolidtrailI& m_node;
        int m_from;
        int m_to;
    };

    class TrackingTEClient : public BaseTEClient {
    public:
        TrackingTEClient(Solidtrail& controller, cn::Undo& undo, int from, int to);
        const rg::Geo& transformedGeoAt(int frame) override;
        bool shouldContinueTracking(int frame) override;
        void onTrackedResultAt(int frame, const ot::tracking::ExecutorResult& result) override;
        void onTrackedMetricAt(int, float) override {}

    private:
        cn::Undo& m_undo;
    };

    class RefineTEClient : public BaseTEClient {
    public:
        RefineTEClient(Solidtrail& controller, int lo, int hi, bool forward, int& counter, RefineTrack& track);
        glm::mat4 projectionMatAt(int frame) override;
        const rg::Geo& transformedGeoAt(int frame) override;
        bool shouldContinueTracking(int frame) override;
        void onTrackedResultAt(int frame, const ot::tracking::ExecutorResult& result) override;
        void onTrackedMetricAt(int frame, float metric) override;

        // Whether a pass over [lo, hi] shows frame f in the viewer.
        static bool movesViewerAt(int lo, int hi, int f);

    private:
        void initializeInFrame(int frame);
        std::size_t index(int frame) const;

        int& m_counter;
        std::optional<rg::SceneHolder> m_scene;
        std::optional<rg::Geo> m_cachedGeo;
        int m_cachedFrame = 0;
        RefineTrack& m_track;
        bool m_forward;
    };

private:
    bool doRefineTracking(int lo, int hi, RefineTrack& forward, RefineTrack& backward);
    void saveTransforms(cn::Undo& undo, int lo, int n, const std::vector<std::vector<glm::mat4>>& merged);
    void mergeAndSaveFocalLengths(cn::Undo& undo, int lo, int n, const RefineTrack& forward,
                                  const RefineTrack& backward, double scale);
    void mergeAndSaveFaceModelArgs(cn::Undo& undo, int lo, int n, const RefineTrack& forward,
                                   const RefineTrack& backward, double scale);
    ot::tracking::Executor makeExecutor(const ot::precalc::Loader& loader) const;
    void emulateButtonPress(const std::string& name);
    double currentFrame() const;
    DebugRenderFunction& debugRenderFunction();
    void alert(const std::string& text);

    boost::shared_ptr<SolidtrailI> m_node;
    bool m_estimateFocal = false;
    ot::tracking::SmoothingCoeffs m_smoothing;
};
