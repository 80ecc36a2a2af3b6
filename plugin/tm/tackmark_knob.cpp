/*
 * Solves the pose from the pins on each drag step. The frame's enabled pins are checked against
 * their projections. If any is off by more than the threshold, either the global transform is
 * solved rigidly (optionally with the focal length) or the global and bone transforms are solved
 * together, and the frame is keyed under the gesture's undo step. The spring and estimation
 * toggles are read from their knobs once the knobs exist. Estimation is switched off when the
 * focal length comes from the camera or when the viewer moves to another frame.
 */
#include "plugin/tm/tackmark_knob.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include <glm/vec4.hpp>

#include "DDImage/KnobChangeGroup.h"
#include "DDImage/Knobs.h"
#include "DDImage/OutputContext.h"
#include "plugin/cn/host_compat.h"
#include "plugin/tm/pin_utils.h"
#include "rigged_geo/rigged/scene_holder.h"
#include "tracking/solvers/rigged/rigged_geo_tackmark.h"
#include "tracking/solvers/rigid/rigid_tackmark_solver.h"

namespace tmk {

namespace compat = cn::compat;

namespace {

// A drag step whose pins all sit this close (pixels) to their projections solves nothing.
constexpr float SOLVE_THRESHOLD_PX = 0.01f;
// Focal estimation needs at least this many enabled pins; with fewer, the rigid solve keeps the
// focal length and finds only the transform.
constexpr std::size_t MIN_FOCAL_ESTIMATION_PINS = 4;

}  // namespace

TackmarkKnob::TackmarkKnob(DD::Image::Knob_Closure* closure, const char* name, TackmarkI& tool)
    : TackmarkKnobBase(closure, tool, name, true) {}

// When makeCustomKnob yields null, no child knobs are declared and null is returned to the caller.
TackmarkKnob* TackmarkKnob::create(DD::Image::Knob_Closure& f, TackmarkI& tool, const char* name) {
    TackmarkKnob* knob = compat::makeCustomKnob<TackmarkKnob>(f, name, tool);
    if (knob) knob->knobs(f);
    return knob;
}

// Only the first six entries, the global degrees of freedom, are counted; bone entries are ignored
// and a shorter vector counts what it has. Example: 0 to 2 fixed give 4, 3 fixed give 7-3 = 4, 4
// give 3, 5 give 2 and 6 give 1.
std::size_t TackmarkKnob::minimumRiggedPins(const std::vector<bool>& fixed) {
    const std::size_t k = static_cast<std::size_t>(
        std::count(fixed.begin(), fixed.begin() + static_cast<long>(std::min<std::size_t>(6, fixed.size())), true));
    return k <= 2 ? 4 : 7 - k;
}

bool TackmarkKnob::estimateFocalLength() const {
    // Before the knob exists the bound member answers; afterwards the knob's live value does.
    return m_estimateKnob ? compat::knobValue(*m_estimateKnob) != 0 : m_estimateFocalLength;
}

bool TackmarkKnob::doSpringPinsBack() const {
    return m_springKnob ? compat::knobValue(*m_springKnob) != 0 : m_springPinsBack;
}

void TackmarkKnob::knobs(DD::Image::Knob_Closure& f) {
    TackmarkKnobBase::knobs(f);
    DD::Image::Knob* spring = compat::makeBoolKnob(f, &m_springPinsBack, "spring_pins_back", "spring pins back");
    DD::Image::Tooltip(f, "Automatically spring the pins back relative to the current position of the object.");
    compat::setKnobFlags(f, compat::FLAG_NO_RERENDER | compat::FLAG_NO_ANIMATION);
    DD::Image::Spacer(f, 5);
    DD::Image::Knob* estimate =
        compat::makeBoolKnob(f, &m_estimateFocalLength, "estimate_focal_length", "estimate focal length");
    DD::Image::Tooltip(f,
                       "Enable automatic focal length estimation mode during object positioning. A minimum of 4 pins "
                       "is required to start the estimation. This mode is automatically turned off when moving "
                       "between frames. It is not available in the focal length from camera mode.");
    // Only on the making pass are the knob pointers kept and the estimate toggle created disabled;
    // it is enabled again unless the focal length comes from the camera (mode 0).
    if (compat::makingKnobs(f)) {
        compat::setKnobFlags(f, compat::FLAG_NO_RERENDER | compat::FLAG_NO_ANIMATION | compat::FLAG_DISABLED);
        m_springKnob = spring;
        m_estimateKnob = estimate;
        if (m_estimateKnob && tool().cameraFocalLengthMode() != 0) compat::setKnobEnabled(*m_estimateKnob, true);
    }
    m_storage.processKnobs(f);
}

bool TackmarkKnob::knob_changed(DD::Image::Knob* knob) {
    // The base goes first, and it also refreshes the estimate toggle's enabled state on every
    // change.
    if (TackmarkKnobBase::knob_changed(knob)) return true;
    if (!knob) return false;
    if (knob->name() == "estimate_focal_length") {
        // Turning estimation on remembers the frame; draw_handle clears the toggle once another
        // frame is shown.
        if (compat::knobValue(*knob) != 0) m_estimationFrame = currentTime();
        return true;
    }
    if (knob->name() == "spring_pins_back") {
        // Turning spring on snaps the current frame's pins back at once, as one undo step.
        if (compat::knobValue(*knob) != 0) dropResiduals();
        return true;
    }
    return false;
}

// In mode 0 the focal length comes from the camera and estimation is unavailable, so the toggle is
// cleared and greyed out; any other mode re-enables it.
void TackmarkKnob::onCameraFocalLengthModeChanged() {
    if (!m_estimateKnob) return;
    if (tool().cameraFocalLengthMode() != 0) {
        compat::setKnobEnabled(*m_estimateKnob, true);
        return;
    }
    if (compat::knobValue(*m_estimateKnob) != 0) compat::setKnobValue(*m_estimateKnob, 0);
    compat::setKnobEnabled(*m_estimateKnob, false);
}

void TackmarkKnob::draw_handle(DD::Image::ViewerContext* context) {
    // Estimation is bound to the frame it was enabled on; a draw at any other time clears it
    // before the pins are drawn.
    if (m_estimateKnob && estimateFocalLength() && currentTime() != m_estimationFrame)
        compat::setKnobValue(*m_estimateKnob, 0);
    TackmarkKnobBase::draw_handle(context);
}

void TackmarkKnob::dropResiduals() {
    cn::Undo undo;
    m_storage.addToUndo(undo);
    m_storage.springPinsBack(frameOf(currentTime()));
}

// interaction().pin() indexes all of the frame's pins, while the solvers see only enabled ones, so
// the index is reduced by the disabled pins before it. Example: enabled flags [yes, no, yes, yes]
// and dragged pin 3 give 2; a disabled or out-of-range dragged pin gives -1.
int TackmarkKnob::draggedEnabledIndex(int frame, const Projector& projector) {
    const int dragged = interaction().pin();
    if (dragged < 0) return -1;
    std::vector<zp::Pin> all;
    m_storage.fillPointVectors(frame, projector, all);
    if (static_cast<std::size_t>(dragged) >= all.size() || !all[static_cast<std::size_t>(dragged)].enabled()) return -1;
    int index = 0;
    for (int i = 0; i < dragged; ++i) index += all[static_cast<std::size_t>(i)].enabled() ? 1 : 0;
    return index;
}

void TackmarkKnob::updateKnobs(double t, const Projector& projector) {
    const int frame = frameOf(t);
    std::vector<zp::Pin> pins;
    m_storage.fillWithEnabledPointVectors(frame, projector, pins);
    if (pins.empty()) return;
    const std::vector<glm::vec2> imagePoints = detail::toImagePoints(pins);
    const std::vector<rg::SurfacePoint> surfacePoints = detail::toSurfacePoints(pins);
    const std::size_t bones = tool().sceneHolder().getBonesCount();
    const std::vector<bool> fixed = tool().fixedDoF();
    // The solve is rigid when there are too few pins for the rigged solver, when the scene has no
    // bones, or when focal estimation is on, since only the rigid path writes a focal length.
    const bool rigid = pins.size() < minimumRiggedPins(fixed) || bones == 0 || estimateFocalLength();

    const std::vector<glm::vec3> objectPoints = detail::toObjectPoints(tool().transformedGeoAt(t), pins);
    const cn::scene::Mvp mvp = projector.getMvp(t);
    const glm::mat4 camera = mvp.projection * mvp.view * mvp.model;
    bool needed = false;
    // The loop stops at the first pin more than SOLVE_THRESHOLD_PX from its projection; pairs
    // beyond the shorter of the two lists are not checked.
    for (std::size_t i = 0; i < std::min(objectPoints.size(), imagePoints.size()) && !needed; ++i) {
        const glm::vec4 q = camera * glm::vec4(objectPoints[i], 1.0f);
        needed = glm::length(glm::vec2(q) / q.w - imagePoints[i]) > SOLVE_THRESHOLD_PX;
    }
    // When every pin already matches, nothing is solved or keyed and no undo step is opened.
    if (!needed) return;

    DD::Image::KnobChangeGroup group;
    // A solve belongs to the gesture's undo step; outside a gesture it makes its own.
    std::unique_ptr<cn::Undo> own;
    cn::Undo* undo = interaction().undo();
    if (!undo) {
        own = std::make_unique<cn::Undo>();
        undo = own.get();
    }
    if (rigid) {
        updateKnobsUsingSimplePnP(t, projector, imagePoints, objectPoints, *undo);
    } else {
        updateKnobsUsingRGPnP(t, projector, imagePoints, surfacePoints, bones, *undo);
    }
    tool().setKeyAt(t, *undo);
}

void TackmarkKnob::updateKnobsUsingSimplePnP(double t, const Projector& projector,
                                             const std::vector<glm::vec2>& imagePoints,
                                             const std::vector<glm::vec3>& objectPoints, cn::Undo& undo) {
    const cn::pnp::RigidTackmarkSolver solver(projector.getMvp(t), globalFixedDoF(tool().fixedDoF()));
    if (estimateFocalLength() && imagePoints.size() >= MIN_FOCAL_ESTIMATION_PINS) {
        const std::pair<glm::mat4, float> solved = solver.findTransformationAndFocalLength(imagePoints, objectPoints);
        tool().setGlobalTransformationMatAt(t, solved.first, undo);
        tool().setCameraFocalLengthAt(t, solved.second, undo);
        return;
    }
    tool().setGlobalTransformationMatAt(t, solver.findTransformation(imagePoints, objectPoints), undo);
}

void TackmarkKnob::updateKnobsUsingRGPnP(double t, const Projector& projector,
                                         const std::vector<glm::vec2>& imagePoints,
                                         const std::vector<rg::SurfacePoint>& surfacePoints, std::size_t bones,
                                         cn::Undo& undo) {
    // The dragged pin's index among the enabled pins is passed to the rigged solver; with none
    // dragged a null pointer goes instead, and the 0 in draggedIndex is unused.
    const int dragged = draggedEnabledIndex(frameOf(t), projector);
    const std::size_t draggedIndex = dragged < 0 ? 0 : static_cast<std::size_t>(dragged);
    const cn::scene::Mvp mvp = projector.getMvp(t);
    const std::vector<TackmarkI::Transform> current = tool().allTransformationsAt(t);
    // The transforms captured at the gesture's start serve as the initial pose. If their count
    // differs from the current count (no gesture, or a different number of bones), the current
    // transforms are used instead.
    const std::vector<TackmarkI::Transform>& initial = interaction().initialTransformations().size() == current.size()
                                                           ? interaction().initialTransformations()
                                                           : current;
    // The model matrix is left out of the camera matrix because the global transform is among the
    // unknowns being solved.
    const rg::DecomposedTransforms result = rg::solveRiggedGeoPnPForTackmark(
        tool().sceneHolder(), mvp.projection * mvp.view, tool().fixedDoF(), surfacePoints, imagePoints, current,
        initial, dragged < 0 ? nullptr : &draggedIndex);
    // The result must hold the global transform plus one transform per bone; anything shorter
    // leaves all knobs untouched.
    if (result.size() < bones + 1) return;
    tool().setGlobalTransformationAt(t, result[0].first, result[0].second, undo);
    for (std::size_t i = 0; i < bones; ++i)
        tool().setBoneTransformationAt(t, i, result[i + 1].first, result[i + 1].second, undo);
}

}  // namespace tmk
