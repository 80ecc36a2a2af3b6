/*
 * Builds the face pin knob and turns its pins into a face solve. A knob change or pin update calls
 * runSolver, which asks the subclass's loadMatchings for per-frame matchings (image point to
 * surface point, with the frame's MVP and stored pose). With too few pins at the current frame it
 * solves only the pose there; otherwise the full face solve writes poses at every loaded time,
 * plus the focal length and model arguments at the current time. The rigidity knobs set the
 * residual weight, typed in or found from the keyframes when auto rigidity is on. LikenerKnob
 * loads every keyframe with enough pins, FaceEmotionsKnob only the current frame.
 */
#include "plugin/mw/tm/face_tackmark_knob.h"

#include <algorithm>
#include <memory>
#include <set>

#include "DDImage/KnobChangeGroup.h"
#include "DDImage/Knobs.h"
#include "DDImage/OutputContext.h"
#include "face_core/model/face_model.h"
#include "plugin/cn/host_compat.h"
#include "plugin/cn/undo.h"
#include "plugin/mw/tm/face_tackmark.h"
#include "tracking/solvers/face/face_solver.h"
#include "tracking/solvers/face/rigidity.h"
#include "tracking/solvers/rigid/rigid_tackmark_solver.h"
#include "zantrope_cpp/detail/convert.h"

namespace mw::tm {

namespace compat = cn::compat;

namespace {

// Frames with fewer pins than this do not shape the head, unless they are the current frame.
constexpr std::size_t MIN_KEYFRAME_PINS = 3;
// The focal length is estimated only with more matchings than this at the current frame.
constexpr std::size_t FOCAL_ESTIMATION_MATCHINGS = 3;
// Bounds of the rigidity slider, held by FLAG_FORCE_RANGE and shown on a log scale.
constexpr double MIN_MODEL_RIGIDITY = 0.001;
constexpr double MAX_MODEL_RIGIDITY = 1000.0;
// The camera focal-length mode in which a focal length is fitted only for the current keyframe;
// mode 0 fits none.
constexpr int VARYING_FOCAL_LENGTH_MODE = 2;

// Packs one frame's pins into solver input: each pin's image position and its surface point in the
// solver's type, the projector's MVP for the frame, and the pose the tool stores there as Euler
// angles and translation.
mw::solver::KeyFrameMatchings keyFrameOf(const std::vector<zp::Pin>& pins, int frame, const ::tmk::Projector& projector,
                                         const FaceTackmarkI& tool) {
    mw::solver::KeyFrameMatchings keyFrame;
    keyFrame.matchings.reserve(pins.size());
    for (const zp::Pin& pin : pins) {
        mw::solver::Matching matching;
        matching.imagePoint = pin.imgPos();
        matching.surfacePoint = zp::detail::convert(pin.surfacePoint());
        keyFrame.matchings.push_back(matching);
    }
    keyFrame.mvp = projector.getMvp(frame);
    const std::pair<glm::vec3, glm::vec3> pose = tool.globalTransformationAt(frame);
    keyFrame.eulerAngles = pose.first;
    keyFrame.translation = pose.second;
    return keyFrame;
}

}  // namespace

FaceTackmarkKnobBase::FaceTackmarkKnobBase(DD::Image::Knob_Closure* closure, FaceTackmarkBase& component,
                                           const char* name, bool pinUnpin)
    : ::tmk::TackmarkKnobBase(closure, component.tool(), name, pinUnpin), m_faceTool(&component.tool()) {}

// The more degrees of freedom are fixed, the fewer pins the full face solve needs. Two or fewer
// fixed gives 4; three to five give 7 minus the count, so 4 fixed needs 3 pins; six or more need
// 1. Below this runSolver falls back to the rigid solver.
std::size_t FaceTackmarkKnobBase::faceSolveThreshold(const std::vector<bool>& fixed) {
    const long count = std::count(fixed.begin(), fixed.end(), true);
    if (count <= 2) return 4;
    return count >= 6 ? 1 : static_cast<std::size_t>(7 - count);
}

// The reset button comes before the base pin knobs, and the point table's knobs follow them.
void FaceTackmarkKnobBase::knobs(DD::Image::Knob_Closure& f) {
    DD::Image::Button(f, "unmorph");
    DD::Image::Tooltip(f, "Reset all face settings.");
    DD::Image::Spacer(f, 5);
    ::tmk::TackmarkKnobBase::knobs(f);
    pointTable().processKnobs(f);
}

// The knob pointers are kept only on the knob-making pass; other passes just bind m_autoRigidity
// and m_modelRigidity.
void FaceTackmarkKnobBase::processModelKnobs(DD::Image::Knob_Closure& f) {
    DD::Image::Knob* autoKnob = compat::makeBoolKnob(f, &m_autoRigidity, "auto_rigidity", "auto rigidity");
    compat::setKnobFlags(f, compat::FLAG_NO_RERENDER);
    compat::makeTextKnob(f, "", " ", "");
    DD::Image::Knob* rigidity = compat::makeDoubleKnob(f, &m_modelRigidity, "model_rigidity", "rigidity");
    compat::setKnobRange(f, MIN_MODEL_RIGIDITY, MAX_MODEL_RIGIDITY);
    compat::setKnobFlags(f, compat::FLAG_FORCE_RANGE | compat::FLAG_LOG_SLIDER | compat::FLAG_NO_RERENDER);
    if (compat::makingKnobs(f)) {
        if (autoKnob) m_autoKnob = autoKnob;
        if (rigidity) m_rigidityKnob = rigidity;
    }
    // Also on the passes that store a loaded script's values, so a saved "off" shows the slider.
    updateRigidityEnabled();
}

void FaceTackmarkKnobBase::updateRigidityEnabled() {
    if (m_rigidityKnob) compat::setKnobEnabled(*m_rigidityKnob, !autoRigidity());
}

// Once the knob exists its value is read; before that, the bound member.
bool FaceTackmarkKnobBase::autoRigidity() const {
    return m_autoKnob ? compat::knobValue(*m_autoKnob) != 0 : m_autoRigidity;
}

double FaceTackmarkKnobBase::modelRigidity() const {
    return m_rigidityKnob ? compat::knobValue(*m_rigidityKnob) : m_modelRigidity;
}

// Base pin knob changes are tried first; only unmorph, auto_rigidity and model_rigidity are
// handled here, and false leaves any other knob unhandled.
bool FaceTackmarkKnobBase::knob_changed(DD::Image::Knob* knob) {
    if (::tmk::TackmarkKnobBase::knob_changed(knob)) return true;
    if (!knob) return false;
    if (knob->name() == "unmorph") {
        resetFace();
        return true;
    }
    if (knob->name() == "auto_rigidity") {
        updateRigidityEnabled();
        // An undo or redo has brought back the knobs as they were; solving again would open a new
        // undo step and drop the redo.
        if (!knob->doingUndoRedo()) solveAsOwnStep();
        return true;
    }
    if (knob->name() == "model_rigidity") {
        // No separate solve step is opened while a pin interaction is active.
        if (!knob->doingUndoRedo() && !interaction().active()) solveAsOwnStep();
        return true;
    }
    return false;
}

// A fresh undo object gives this solve an undo step of its own.
void FaceTackmarkKnobBase::solveAsOwnStep() {
    cn::Undo undo;
    runSolver(::tmk::detail::TMProjector(*this, nullptr), undo);
}

// Every model argument at the current time is set to zero (a model with 50 arguments gets 50
// zeros) and the time is keyed, both in one undo step.
void FaceTackmarkKnobBase::resetFace() {
    cn::Undo undo;
    const double t = currentTime();
    m_faceTool->setModelArgsAt(t, std::vector<double>(m_faceTool->mods().model.argsCount(), 0.0), undo);
    m_faceTool->setKeyAt(t, undo);
}

// With auto rigidity off the slider value is converted; with it on the scale is calculated from
// the head transformed at t and the MVP at t.
double FaceTackmarkKnobBase::residualsWeightScaleAt(double t) const {
    if (!autoRigidity()) return mw::reg::rigidityKnob2residualsScale(modelRigidity());
    const ::tmk::detail::TMProjector projector(*this, nullptr);
    return mw::reg::calculateRegularization(m_faceTool->transformedGeoAt(t), projector.getMvp(t));
}

// The member is updated even without a knob, so modelRigidity still returns the new value; with a
// knob, it is added to the undo before its value changes.
void FaceTackmarkKnobBase::fixRegularization(double residualScale, cn::Undo& undo) {
    const double value = mw::reg::residualsScale2rigidityKnob(residualScale);
    m_modelRigidity = value;
    if (!m_rigidityKnob) return;
    undo.addKnob(*m_rigidityKnob);
    compat::setKnobValue(*m_rigidityKnob, value);
}

void FaceTackmarkKnobBase::updateKnobs(double time, const ::tmk::Projector& projector) {
    // A solve belongs to the gesture's undo step; outside a gesture it makes its own.
    std::unique_ptr<cn::Undo> own;
    cn::Undo* undo = interaction().undo();
    if (!undo) {
        own = std::make_unique<cn::Undo>();
        undo = own.get();
    }
    runSolver(projector, *undo);
    // The key is set after the solve so it records the solved values.
    m_faceTool->setKeyAt(time, *undo);
}

void FaceTackmarkKnobBase::runSolver(const ::tmk::Projector& projector, cn::Undo& undo) {
    const double t = currentTime();
    const std::vector<bool> fixed = m_faceTool->fixedDoF();
    std::vector<double> times;
    std::vector<mw::solver::KeyFrameMatchings> keyFrames;
    std::size_t currentIndex = 0;
    const std::size_t n = loadMatchings(projector, times, keyFrames, currentIndex);
    // Nothing is solved when no frames were loaded or the current frame is not among them.
    if (keyFrames.empty() || currentIndex >= keyFrames.size()) return;
    // n is the current frame's pin count; with no fixed degrees of freedom it must reach 4 for the
    // face solve.
    if (n < faceSolveThreshold(fixed)) {
        runRigidSolver(t, keyFrames[currentIndex], undo, projector);
        return;
    }

    // A found scale is written to the rigidity knob first, so the residual scale read below
    // already uses it.
    if (autoRigidity()) {
        double scale = 0.0;
        if (mw::reg::findRegularization(m_faceTool->transformedGeoAt(t), keyFrames, scale))
            fixRegularization(scale, undo);
    }
    const int mode = m_faceTool->cameraFocalLengthMode();
    // The focal length is fitted only when the camera mode is not 0 and the current keyframe has
    // at least 4 matchings.
    const bool estimateFocal = mode != 0 && keyFrames[currentIndex].matchings.size() > FOCAL_ESTIMATION_MATCHINGS;
    const double residualScale = mw::reg::rigidityKnob2residualsScale(modelRigidity());

    const mw::ModsData& mods = m_faceTool->mods();
    mw::solver::Solver solver(mods.model, m_faceTool->modelGeometry(), m_faceTool->modelArgsAt(t), residualScale,
                              mods.options, {}, {}, {}, mw::solver::SmoothingConfig());
    mw::solver::SolverArguments arguments;
    arguments.keyFrames = keyFrames;
    arguments.focalKeyFrameIndex = currentIndex;
    arguments.fixedDoF = ::tmk::globalFixedDoF(fixed);
    arguments.estimateFocalLength = estimateFocal;
    arguments.focalLengthOnlyForFocalKeyFrame = mode == VARYING_FOCAL_LENGTH_MODE;
    const mw::solver::SolverResult result = solver.solve(arguments);

    // The knob writes are grouped as one change; transforms go to the times loadMatchings
    // returned, paired by index and stopping at the shorter list.
    DD::Image::KnobChangeGroup group;
    for (std::size_t i = 0; i < times.size() && i < result.transforms.size(); ++i)
        m_faceTool->setGlobalTransformationAt(times[i], result.transforms[i].first, result.transforms[i].second, undo);
    if (estimateFocal) m_faceTool->setCameraFocalLengthAt(t, result.focalLength, undo);
    m_faceTool->setModelArgsAt(t, result.modelArgs, undo);
}

// Solves only the pose: the head transformed at t gives 3D positions for the current frame's
// surface points, and the rigid solver, built from the MVP at t and the global fixed degrees of
// freedom, finds the transformation stored at t.
void FaceTackmarkKnobBase::runRigidSolver(double t, const mw::solver::KeyFrameMatchings& current, cn::Undo& undo,
                                          const ::tmk::Projector& projector) {
    // Pairs stay paired: a pin whose surface point is not on the head is left out with its image point.
    const rg::Geo& head = m_faceTool->transformedGeoAt(t);
    std::vector<glm::vec2> imagePoints;
    std::vector<glm::vec3> objectPoints;
    for (const mw::solver::Matching& m : current.matchings) {
        glm::vec3 position(0.0f);
        if (!rg::getSurfacePoint(head, m.surfacePoint, position)) continue;
        imagePoints.push_back(m.imagePoint);
        objectPoints.push_back(position);
    }
    // With no usable pair the pose is left as it is.
    if (imagePoints.empty()) return;
    const cn::pnp::RigidTackmarkSolver solver(projector.getMvp(t), ::tmk::globalFixedDoF(m_faceTool->fixedDoF()));
    m_faceTool->setGlobalTransformationMatAt(t, solver.findTransformation(imagePoints, objectPoints), undo);
}

// false is the pinUnpin flag given to the pin knob base; FaceEmotionsKnob passes true.
LikenerKnob::LikenerKnob(DD::Image::Knob_Closure* closure, const char* name, FaceTackmarkBase& component)
    : FaceTackmarkKnobBase(closure, component, name, false) {}

// The child knobs are made right after the custom knob, only when a knob came back.
LikenerKnob* LikenerKnob::create(DD::Image::Knob_Closure& f, FaceTackmarkBase& component, const char* name) {
    LikenerKnob* knob = compat::makeCustomKnob<LikenerKnob>(f, name, component);
    if (knob) knob->knobs(f);
    return knob;
}

// Clears pins only at the current integer frame, in an undo step of its own.
void LikenerKnob::removePins() {
    cn::Undo undo;
    m_storage.addToUndo(undo);
    m_storage.clearAt(frameOf(currentTime()));
}

std::size_t LikenerKnob::loadMatchings(const ::tmk::Projector& projector, std::vector<double>& times,
                                       std::vector<mw::solver::KeyFrameMatchings>& keyFrames,
                                       std::size_t& currentIndex) {
    // Pins, poses and the list of times all live at integer frames, so the current frame is found
    // among the keyframes by its integer frame too, also at a fractional current time.
    const int current = frameOf(currentTime());
    std::vector<double> frames = faceTool().allKeyFrames();
    // The current frame is appended when no keyframe shares its integer frame, so it is always
    // loaded.
    if (std::none_of(frames.begin(), frames.end(), [&](double f) { return frameOf(f) == current; }))
        frames.push_back(currentTime());
    std::set<int> seen;
    bool found = false;
    for (double f : frames) {
        const int k = frameOf(f);
        // Two keyframe times with the same integer frame are loaded once.
        if (!seen.insert(k).second) continue;
        std::vector<zp::Pin> pins;
        m_storage.fillWithEnabledPointVectors(k, projector, pins);
        // A keyframe other than the current one with 0 to 2 pins is dropped; the current frame is
        // kept even with none.
        if (pins.size() < MIN_KEYFRAME_PINS && k != current) continue;
        if (k == current) {
            currentIndex = keyFrames.size();
            found = true;
        }
        // times holds integer frames, index-aligned with keyFrames.
        times.push_back(k);
        keyFrames.push_back(keyFrameOf(pins, k, projector, faceTool()));
    }
    // Returns the current frame's pin count, or 0 when it was not found.
    return found ? keyFrames[currentIndex].matchings.size() : 0;
}

FaceEmotionsKnob::FaceEmotionsKnob(DD::Image::Knob_Closure* closure, const char* name, FaceTackmarkBase& component)
    : FaceTackmarkKnobBase(closure, component, name, true) {}

// Unlike LikenerKnob, this marks the custom knob as not rerendering the node.
FaceEmotionsKnob* FaceEmotionsKnob::create(DD::Image::Knob_Closure& f, FaceTackmarkBase& component, const char* name) {
    FaceEmotionsKnob* knob = compat::makeCustomKnob<FaceEmotionsKnob>(f, name, component);
    compat::setKnobFlags(f, compat::FLAG_NO_RERENDER);
    if (knob) knob->knobs(f);
    return knob;
}

void FaceEmotionsKnob::knobs(DD::Image::Knob_Closure& f) {
    FaceTackmarkKnobBase::knobs(f);
    DD::Image::Knob* spring = compat::makeBoolKnob(f, &m_springPinsBack, "spring_pins_back", "spring pins back");
    DD::Image::Tooltip(f, "Automatically spring the pins back relative to the current position of the object.");
    compat::setKnobFlags(f, compat::FLAG_NO_RERENDER | compat::FLAG_NO_ANIMATION);
    if (compat::makingKnobs(f) && spring) m_springKnob = spring;
    DD::Image::Spacer(f, 5);
}

bool FaceEmotionsKnob::doSpringPinsBack() const {
    return m_springKnob ? compat::knobValue(*m_springKnob) != 0 : m_springPinsBack;
}

// Turning spring pins back on clears all stored pins in one undo step; turning it off does nothing
// more, and neither reaches the base handler.
bool FaceEmotionsKnob::knob_changed(DD::Image::Knob* knob) {
    if (knob && knob->name() == "spring_pins_back") {
        if (compat::knobValue(*knob) == 0) return true;
        cn::Undo undo;
        m_storage.addToUndo(undo);
        m_storage.clear();
        return true;
    }
    return FaceTackmarkKnobBase::knob_changed(knob);
}

// Only the current frame is loaded, with whatever pins it has, so currentIndex is 0 and the return
// value is its pin count.
std::size_t FaceEmotionsKnob::loadMatchings(const ::tmk::Projector& projector, std::vector<double>& times,
                                            std::vector<mw::solver::KeyFrameMatchings>& keyFrames,
                                            std::size_t& currentIndex) {
    const int k = frameOf(currentTime());
    std::vector<zp::Pin> pins;
    m_storage.fillWithEnabledPointVectors(k, projector, pins);
    times.push_back(k);
    keyFrames.push_back(keyFrameOf(pins, k, projector, faceTool()));
    currentIndex = keyFrames.size() - 1;
    return pins.size();
}

}  // namespace mw::tm
