/*
 * Drives a tracking node through its SolidtrailI interface: it builds the tracking, focal-length
 * and smoothing knobs, turns button presses into frame ranges bounded by keyframes and the
 * analysed range, and hands each run to the tracking executor. A TrackingTEClient feeds the
 * executor the node's matrices, masks and helpers, then writes each tracked frame back as keys
 * through one undo object. Clearing removes keys over a frame range. The last run's debug renderer
 * is kept in node storage under DEBUG_RENDER_PASS_KEY so that a later render pass can draw it. The
 * constructor registers a scene callback that shows the bone smoothing knobs only when the scene
 * has bones.
 */
#include "plugin/solidtrail.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>

#include <boost/make_shared.hpp>

#include "DDImage/Format.h"
#include "DDImage/Knob.h"
#include "DDImage/KnobChangeGroup.h"
#include "DDImage/Knobs.h"
#include "DDImage/Op.h"
#include "DDImage/OutputContext.h"
#include "face_core/model/face_model.h"
#include "math/geometry.h"
#include "math/merging/merging.h"
#include "plugin/cn/host_compat.h"
#include "plugin/cn/hotkeys_manager_knob.h"
#include "plugin/cn/render/debug/track_renderer.h"
#include "plugin/cn/undo.h"
#include "plugin/cn/warnings_manager.h"
#include "plugin/ui_strings.h"
#include "precalc/loader.h"
#include "tracking/solvers/face/solver_face_model.h"

namespace compat = cn::compat;
using DD::Image::Knob;

// Key shared by doTrack, which stores the debug renderer, and doDebugRenderPass, which reads it
// from node storage.
const char* const Solidtrail::DEBUG_RENDER_PASS_KEY = "st_debug_render_pass2";

namespace {

// Buttons do not trigger a re-render when pressed.
constexpr unsigned long long BUTTON_FLAGS = compat::FLAG_NO_RERENDER;
// The camera focal-length mode value in which focal estimation may be used.
constexpr int VARYING_FOCAL_LENGTH_MODE = 2;

// Truncates toward zero: 2.9 gives 2 and -1.5 gives -1.
int toInt(double t) { return static_cast<int>(t); }

// Tooltip and flags apply to the knob made just before, so this order is needed.
void addButton(DD::Image::Knob_Closure& f, const char* name, const char* label, const std::string& tooltip) {
    DD::Image::Button(f, name, label);
    DD::Image::Tooltip(f, tooltip.c_str());
    DD::Image::SetFlags(f, BUTTON_FLAGS);
}

// Forced to the range 0 to 1 and not animatable, so one coefficient holds for the whole track.
void addSmoothingKnob(DD::Image::Knob_Closure& f, float* value, const char* name, const char* label,
                      const char* tooltip) {
    compat::makeFloatKnob(f, value, name, label);
    compat::setKnobRange(f, 0.0, 1.0);
    DD::Image::Tooltip(f, tooltip);
    DD::Image::SetFlags(
        f, compat::FLAG_FORCE_RANGE | compat::FLAG_LOG_SLIDER | compat::FLAG_NO_ANIMATION | compat::FLAG_NO_RERENDER);
}

}  // namespace

// ---- Construction and knobs ----

Solidtrail::Solidtrail(boost::shared_ptr<SolidtrailI> node) : m_node(std::move(node)) {
    // Scene changes reach onSceneChangedCallback, which shows or hides the bone smoothing knobs.
    m_node->addSceneChangeCallback([this](const rg::SceneHolder& scene) { onSceneChangedCallback(scene); });
}

void Solidtrail::processTrackingKnobs(DD::Image::Knob_Closure& f) {
    addButton(f, "track_to_start", "@Tracker/TrackToStart", ui_strings::toStartTooltip());
    addButton(f, "track_prev", "@Tracker/TrackPrevFrame", ui_strings::toPrevTooltip());
    addButton(f, "track_next", "@Tracker/TrackNextFrame", ui_strings::toNextTooltip());
    addButton(f, "track_to_end", "@Tracker/TrackToEnd", ui_strings::toEndTooltip());
    DD::Image::Spacer(f, 5);
    addButton(f, "refine", "refine", ui_strings::refineTooltip());
    addButton(f, "refine_all", "refine all", ui_strings::REFINE_ALL_TOOLTIP);
    DD::Image::Spacer(f, 5);
    addButton(f, "clear_between_keyframes", "@Tracker/ClearActionsRemoveKeyframes",
              "Clear calculated data between keyframes.");
    addButton(f, "clear_bkwd", "@Tracker/ClearBkwd",
              "Clear calculated data and keyframes backward of the current frame.");
    addButton(f, "clear_all", "@Tracker/ClearAll", "Clear all calculated data and keyframes.");
    addButton(f, "clear_fwd", "@Tracker/ClearFwd", "Clear calculated data and keyframes forward of the current frame.");
    DD::Image::Spacer(f, 5);
    // Shortcuts are added only while the knob reports that it is not initialized. Most of them go
    // through emulateButtonPress, so a key press runs the same knob_changed path as a click;
    // Escape stops tracking directly.
    auto* hotkeys = compat::makeCustomKnob<cn::HotkeysManagerKnob>(f, "HotkeysManagerKnob");
    if (hotkeys && !hotkeys->isInitialized()) {
        hotkeys->addShortcut('z', [this] { emulateButtonPress("track_to_start"); });
        hotkeys->addShortcut('v', [this] { emulateButtonPress("track_to_end"); });
        hotkeys->addShortcut('c', [this] { emulateButtonPress("track_next"); });
        hotkeys->addShortcut('x', [this] { emulateButtonPress("track_prev"); });
        hotkeys->addShortcut('r', [this] { emulateButtonPress("refine"); });
        hotkeys->addShortcut(cn::compat::KEY_CODE_ESCAPE, [this] { stopTracking(); });
    }
}

void Solidtrail::processFocalLengthKnobs(DD::Image::Knob_Closure& f) {
    Knob* knob = compat::makeBoolKnob(f, &m_estimateFocal, "track_with_focal_length_estimation",
                                      "track with focal length estimation");
    DD::Image::Tooltip(f,
                       "Enable automatic focal length estimation mode during object tracking or refinement. Allows to "
                       "track zoomed camera on 3D object covering a most part of scene. This mode is available only "
                       "in the custom varying focal length mode.");
    // The knob starts disabled and is hidden for face tracking. It is enabled only in varying
    // focal-length mode, and onCameraFocalLengthModeChangedCallback keeps it in step afterwards.
    unsigned long long flags = compat::FLAG_DISABLED | compat::FLAG_NO_ANIMATION | compat::FLAG_NO_RERENDER;
    if (m_node->faceTracking()) flags |= compat::FLAG_HIDDEN;
    DD::Image::SetFlags(f, flags);
    if (knob && m_node->cameraFocalLengthMode() == VARYING_FOCAL_LENGTH_MODE) knob->enable();
}

void Solidtrail::processSmoothingKnobs(DD::Image::Knob_Closure& f) {
    compat::makeTextKnob(f, "", "", "Solver smoothing parameters. <br />Translations are in camera coordinates.<br />");
    addSmoothingKnob(f, &m_smoothing.depth, "z_translation_smoothing", "Z translation",
                     "Specify smoothing coefficient for translation among Z axis in camera space.");
    addSmoothingKnob(f, &m_smoothing.xyTranslation, "xy_translations_smoothing", "XY translations",
                     "Specify smoothing coefficient for translation ");
    addSmoothingKnob(f, &m_smoothing.rotation, "rotations_smoothing", "rotations",
                     "Specify smoothing coefficient for rotations.");
    addSmoothingKnob(f, &m_smoothing.focalLength, "focal_length_smoothing", "focal length",
                     "Specify smoothing coefficient for focal length.");
    // The face model smoothing knob exists only when face tracking.
    if (m_node->faceTracking()) {
        addSmoothingKnob(f, &m_smoothing.modelArgs, "face_model_smoothing", "face model",
                         "Specify smoothing coefficient for face model.");
    }
    addSmoothingKnob(f, &m_smoothing.boneRotations, "bones_rotations_smoothing", "bone rotations",
                     "Specify smoothing coefficient for bone rotation transformations.");
    addSmoothingKnob(f, &m_smoothing.boneTranslations, "bones_translations_smoothing", "bone translations",
                     "Specify smoothing coefficient for bone translation transformations.");
}

bool Solidtrail::knob_changed(Knob* knob) {
    // Runs for every knob change, before the name test, so a camera mode change always reaches the
    // estimation knob. The method returns true only for a matched command.
    onCameraFocalLengthModeChangedCallback();
    const std::string name = knob ? knob->name() : std::string();
    const double c = currentFrame();
    if (name == "track_to_end") {
        trackForward();
    } else if (name == "track_to_start") {
        trackBackward();
    } else if (name == "refine") {
        refine();
    } else if (name == "refine_all") {
        refineAll();
    } else if (name == "track_prev") {
        trackOneBackward();
    } else if (name == "track_next") {
        trackOneForward();
    } else if (name == "clear_all") {
        // Only clearing everything asks for confirmation.
        if (DD::Image::Op::message_f('?', "Are you sure?")) doClear(-DBL_MAX, DBL_MAX);
    } else if (name == "clear_bkwd") {
        // Stops at c - 1 so the current frame is kept; at frame 10 this clears up to 9.
        doClear(-DBL_MAX, c - 1);
    } else if (name == "clear_fwd") {
        doClear(c + 1, DBL_MAX);
    } else if (name == "clear_between_keyframes") {
        const int n = toInt(c);
        // Example: keys 5 and 12, current frame 8. The nearest keys are 5 and 12, so frames 6 to
        // 11 are cleared. With no key on a side the bound becomes INT_MIN + 1 or INT_MAX - 1,
        // which leaves that side open.
        doClear(moveFrameByKeys(INT_MIN, n, true) + 1, moveFrameByKeys(n, INT_MAX, false) - 1);
    } else {
        return false;
    }
    return true;
}

void Solidtrail::onCameraFocalLengthModeChangedCallback() {
    Knob* knob = m_node->knob("track_with_focal_length_estimation");
    if (!knob) return;
    if (m_node->cameraFocalLengthMode() == VARYING_FOCAL_LENGTH_MODE) {
        knob->enable();
    } else {
        // Leaving varying mode turns estimation off. The knob is written only when it is not
        // already 0, and the member is cleared so makeExecutor sees the change at once.
        if (compat::knobValue(*knob) != 0.0) compat::setKnobValue(*knob, 0.0);
        m_estimateFocal = false;
        knob->disable();
    }
}

void Solidtrail::onSceneChangedCallback(const rg::SceneHolder& scene) {
    // Bone smoothing knobs are visible only when the scene has at least one bone.
    const bool bones = scene.getBonesCount() > 0;
    for (const char* name : {"bones_translations_smoothing", "bones_rotations_smoothing"}) {
        if (Knob* knob = m_node->knob(name)) knob->visible(bones);
    }
}

// ---- Frames ----

double Solidtrail::currentFrame() const { return m_node->uiContext().frame(); }

int Solidtrail::firstPrecalcFrame() const { return m_node->getPrecalcInfo().firstFrame; }

int Solidtrail::lastPrecalcFrame() const { return m_node->getPrecalcInfo().lastFrame; }

// Finds the key strictly inside (low, high) that is nearest high when backward and nearest low
// when forward, or returns the bound itself. Example: keys {3, 7, 9}, low 5, high 20, forward
// gives 7. found is set only when a key was chosen.
int Solidtrail::moveFrameByKeys(int low, int high, bool backward, bool* found) const {
    if (found) *found = false;
    int result = backward ? low : high;
    for (double key : m_node->allKeyFrames()) {
        const int k = toInt(key);
        const bool better = backward ? (k < high && k > result) : (k > low && k < result);
        if (better) {
            result = k;
            if (found) *found = true;
        }
    }
    return result;
}

int Solidtrail::rightKeyOrLastTrackingFrame(bool* found) const {
    // Example: current frame 10, keys {15}, last analysed frame 30 gives 15; with no key ahead it
    // gives 31.
    return moveFrameByKeys(toInt(currentFrame()), lastPrecalcFrame() + 1, false, found);
}

int Solidtrail::leftKeyOrFirstTrackingFrame(bool* found) const {
    return moveFrameByKeys(firstPrecalcFrame() - 1, toInt(currentFrame()), true, found);
}

// Steps only onto a frame inside the analysed range that is not a key; otherwise it returns the
// current frame, which doTrack then refuses.
int Solidtrail::calcPrevOrNextFrameToTrack(int step) const {
    const int c = toInt(currentFrame());
    const int n = c + step;
    const ot::precalc::Info info = m_node->getPrecalcInfo();
    if (n >= info.firstFrame && n <= info.lastFrame && !m_node->isKeyAt(n)) return n;
    return c;
}

// ---- Commands ----

void Solidtrail::trackForward() { doTrack(currentFrame(), rightKeyOrLastTrackingFrame()); }

void Solidtrail::trackBackward() { doTrack(currentFrame(), leftKeyOrFirstTrackingFrame()); }

// The target is one past the frame to track. At c = 10 the step gives 11 and the target 12, a span
// of 2 that doTrack accepts; a refused step gives 11, a span of 1.
void Solidtrail::trackOneForward() { doTrack(currentFrame(), calcPrevOrNextFrameToTrack(+1) + 1); }

void Solidtrail::trackOneBackward() { doTrack(currentFrame(), calcPrevOrNextFrameToTrack(-1) - 1); }

void Solidtrail::stopTracking() {
    // Both flags are set; stopRequested and doClear test either one.
    m_node->op()->abort();
    m_node->op()->cancel();
}

void Solidtrail::emulateButtonPress(const std::string& name) {
    // Runs the button through the host script so that knob_changed sees it like a click. The
    // script lock is released only after a successful command.
    const std::string command = "nuke.thisNode()['" + name + "'].execute()";
    if (m_node->op()->script_command(command.c_str(), true, true)) DD::Image::Op::script_unlock();
}

ot::tracking::Executor Solidtrail::makeExecutor(const ot::precalc::Loader& loader) const {
    const DD::Image::Box& box = m_node->imageFormat();
    // The executor's image box is the node's image format area.
    const math::AABBox<int, false> imageBox{box.x(), box.y(), box.r(), box.t()};
    return ot::tracking::Executor(loader, imageBox, m_node->getIgnorableFaceIds(), m_estimateFocal,
                                  m_node->backFaceCulling(), m_smoothing, nullptr);
}

bool Solidtrail::doTrack(double from, double to) {
    const int f = toInt(from);
    const int g = toInt(to);
    cn::Undo undo;
    // Spans of at most one frame are refused with the analysed range in the message, as is an
    // empty scene; nothing is changed in either case.
    if (std::abs(f - g) <= 1) {
        const ot::precalc::Info info = m_node->getPrecalcInfo();
        DD::Image::Op::message_f('!', "Tracking is limited by keyframe or analysed range [%d, %d]", info.firstFrame,
                                 info.lastFrame);
        return false;
    }
    if (m_node->sceneHolder().empty()) {
        DD::Image::Op::message_f('!', "%s", "The geometry is empty.\n");
        return false;
    }
    // Pins and helpers are hidden for the length of the run and restored when the guard goes out
    // of scope.
    TrackingDrawingDisabler guard(*m_node);
    const ot::precalc::Loader loader(m_node->getAnalysisFilename());
    // The client records every key it writes through this undo object.
    TrackingTEClient client(*this, undo, f, g);
    const ot::tracking::Executor executor = makeExecutor(loader);
    const ot::tracking::TrackingResult result = executor.doTracking(f, g, client, m_node->isKeyAt(g), false);
    // The stored function is replaced by the new debug renderer, or emptied when the run has no
    // debug data. Copies of the function share one renderer.
    debugRenderFunction() =
        result.debugData
            ? DebugRenderFunction(
                  [renderer = boost::make_shared<cn::render::debug::TrackRenderer>(*result.debugData)](
                      int frame, const glm::mat4& mv, const glm::mat4& p) { renderer->renderAt(frame, mv, p); })
            : DebugRenderFunction();
    if (result.finished) {
        // g is one past the last tracked frame, so a finished run shows g - 1 going forward and g
        // + 1 going back. For example, from 10 to 16 ends on 15.
        m_node->gotoContext(compat::contextAtFrame(m_node->uiContext(), f < g ? g - 1 : g + 1), true);
    }
    return result.finished;
}

void Solidtrail::doClear(double from, double to) {
    // An empty or reversed range does nothing.
    if (from > to) return;
    const std::vector<double> keys = m_node->globalTransformationKeyFrames();
    // The bounds search expects the key times to be sorted and keeps only times within [from, to].
    const auto begin = std::lower_bound(keys.begin(), keys.end(), from);
    const auto end = std::upper_bound(keys.begin(), keys.end(), to);
    const std::vector<double> times(begin, end);
    const int n = static_cast<int>(times.size());
    cn::Undo undo;
    DD::Image::KnobChangeGroup group;
    DD::Image::Op* op = m_node->op();
    op->progressFraction(0, 0);
    for (int i = 0; i < n; ++i) {
        if (op->cancelled() || op->aborted()) break;
        const double t = times[static_cast<std::size_t>(i)];
        // At a key frame the key itself is removed; elsewhere only the tracking results are
        // removed. A cancel stops the loop, and frames already done stay cleared.
        if (m_node->isKeyAt(t)) {
            m_node->removeKeyAt(t, undo);
        } else {
            m_node->removeResultKeysAt(t, undo);
        }
        op->progressMessage("Clearing frame %d/%d", i + 1, n);
        op->progressFraction(static_cast<double>(i + 1) / n, 0);
    }
}

// ---- Debug pass ----

Solidtrail::DebugRenderFunction& Solidtrail::debugRenderFunction() {
    // The first call stores an empty function. The returned reference points into node storage, so
    // the assignment in doTrack replaces the stored value.
    boost::any& stored = m_node->getStored(DEBUG_RENDER_PASS_KEY, [] { return boost::any(DebugRenderFunction()); });
    return boost::any_cast<DebugRenderFunction&>(stored);
}

void Solidtrail::doDebugRenderPass() {
    DebugRenderFunction& render = debugRenderFunction();
    if (!render) return;
    const double t = currentFrame();
    // The current frame is rounded for the renderer. Model-view is the camera view times the
    // global transform, both taken at the same time.
    render(static_cast<int>(std::lround(t)), m_node->cameraViewMatAt(t) * m_node->globalTransformationMatAt(t),
           m_node->cameraProjMatAt(t));
}

// ---- Drawing guards ----

Solidtrail::TrackingDrawingDisabler::TrackingDrawingDisabler(SolidtrailI& node)
    : m_pins(node.disablePinsDrawing()), m_helpers(node.disableHelpersDrawing()) {}

// Builds on the tracking guard and also hides the wireframe and the 3D mask.
Solidtrail::RefineDrawingDisabler::RefineDrawingDisabler(SolidtrailI& node)
    : m_tracking(node), m_wireframe(node.disableWireframeDrawing()), m_mask3d(node.disable3dMaskDrawing()) {}

// ---- Engine clients ----

Solidtrail::BaseTEClient::BaseTEClient(Solidtrail& controller, int from, int to)
    : m_controller(controller), m_node(*controller.m_node), m_from(from), m_to(to) {}

glm::mat4 Solidtrail::BaseTEClient::viewMatAt(int frame) { return m_node.cameraViewMatAt(frame); }

glm::mat4 Solidtrail::BaseTEClient::projectionMatAt(int frame) { return m_node.cameraProjMatAt(frame); }

std::vector<bool> Solidtrail::BaseTEClient::fixedDoF() { return m_node.fixedDoF(); }

const rg::SceneHolder& Solidtrail::BaseTEClient::sceneHolder() { return m_node.sceneHolder(); }

ot::tracking::ExecutorArguments Solidtrail::BaseTEClient::initialArgsAt(int frame) {
    // Seeds the executor with every transform at the frame, the projection matrix's [0][0] entry,
    // and the face model arguments.
    return ot::tracking::ExecutorArguments(m_node.allTransformationsAt(frame), m_node.cameraProjMatAt(frame)[0][0],
                                           m_node.faceModelArgsAt(frame));
}

std::shared_ptr<mw::solver::SolverFaceModelI> Solidtrail::BaseTEClient::faceModel() { return m_node.faceModel(); }

std::vector<ot::Helper> Solidtrail::BaseTEClient::loadHelpers(int frame, int nextFrame) {
    return m_node.calcHelperPointPairs(frame, nextFrame);
}

bool Solidtrail::BaseTEClient::loadMaskAt(int frame, cv::Mat_<float>& mask, bool& inverted) {
    return m_node.load2dMask(mask, inverted, frame);
}

bool Solidtrail::BaseTEClient::stopRequested() {
    const DD::Image::Op* op = m_node.op();
    // Stops on either flag, matching the two flags set by stopTracking.
    return op->cancelled() || op->aborted();
}

Solidtrail::TrackingTEClient::TrackingTEClient(Solidtrail& controller, cn::Undo& undo, int from, int to)
    : BaseTEClient(controller, from, to), m_undo(undo) {}

const rg::Geo& Solidtrail::TrackingTEClient::transformedGeoAt(int frame) { return m_node.transformedGeoAt(frame); }

bool Solidtrail::TrackingTEClient::shouldContinueTracking(int frame) {
    // Each tracked frame moves the viewer to it before the stop check.
    m_node.gotoContext(compat::contextAtFrame(m_node.uiContext(), frame), true);
    return !stopRequested();
}

void Solidtrail::TrackingTEClient::onTrackedResultAt(int frame, const ot::tracking::ExecutorResult& result) {
    DD::Image::KnobChangeGroup group;
    const double t = frame;
    // transforms[0] is the global transform, and entry i from 1 on belongs to bone i - 1.
    if (!result.transforms.empty()) {
        m_node.setGlobalTransformationAt(t, result.transforms[0].first, result.transforms[0].second, m_undo);
        for (std::size_t i = 1; i < result.transforms.size(); ++i) {
            m_node.setBoneTransformationAt(t, i - 1, result.transforms[i].first, result.transforms[i].second, m_undo);
        }
    }
    // Focal length is written only when estimation is on, face arguments only when face tracking.
    if (m_controller.m_estimateFocal) m_node.setCameraFocalLengthAt(t, result.focal, m_undo);
    if (m_node.faceTracking()) m_node.setFaceModelArgsAt(t, result.faceArgs, m_undo);
    // The frames between the start and the target, both left as they are.
    const int done = std::abs(frame - m_from);
    // doTrack refuses spans of 1 or less, so total is at least 1. Example: from 10 to 16 gives a
    // total of 5, and frame 13 reports 3 of 5, or 0.6.
    const int total = std::abs(m_to - m_from) - 1;
    DD::Image::Op* op = m_node.op();
    op->progressMessage("Tracking frame %d. %d/%d completed", frame, done, total);
    op->progressFraction(static_cast<double>(done) / total, 0);
}
