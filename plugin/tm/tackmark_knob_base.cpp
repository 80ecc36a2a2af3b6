/*
 * Implements the viewer side shared by the pin knobs: drawing pins with their residual lines,
 * turning mouse events into adding, dragging and deleting pins, and re-solving key frames after a
 * focal length change. A left press on the model adds a pin and starts a gesture, and a left press
 * on a pin starts one on that pin. Drags move the pin and call the subclass's updateKnobs at most
 * once per redraw. The release springs pins back and closes the gesture. PinInteractionContext
 * holds the gesture's state and the undo step that the store, this knob and each solve join.
 * Exceptions from viewer callbacks end the gesture and are reported instead of propagating.
 */
#include "plugin/tm/tackmark_knob_base.h"

#include <GL/gl.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <string>

#include <glm/gtc/matrix_inverse.hpp>

#include "DDImage/KnobChangeGroup.h"
#include "DDImage/Knobs.h"
#include "DDImage/Op.h"
#include "DDImage/OutputContext.h"
#include "DDImage/ViewerContext.h"
#include "math/geometry.h"
#include "plugin/cn/host_compat.h"
#include "plugin/cn/matrix_conversion.h"
#include "plugin/cn/render/draw_residual.h"
#include "plugin/cn/render/viewer_access.h"
#include "plugin/tm/pin_utils.h"
#include "rigged_geo/rigged/scene_holder.h"
#include "rigged_geo/scene/geometer.h"
#include "tracking/solvers/rigid/rigid_tackmark_solver.h"
#include "zantrope_cpp/detail/convert.h"

namespace tmk {

namespace compat = cn::compat;

namespace {

// Points a re-solve of another frame tops its pins up to, with random surface points.
constexpr std::size_t RESOLVE_POINTS = 50;

}  // namespace

// Keeps the first six entries, the global rotation and translation, and pads with false to exactly
// six. Example: [true, false, true] becomes [true, false, true, false, false, false]; bone entries
// past six are dropped.
std::vector<bool> globalFixedDoF(const std::vector<bool>& fixed) {
    std::vector<bool> global(fixed.begin(), fixed.begin() + std::min<std::size_t>(6, fixed.size()));
    global.resize(6, false);
    return global;
}

void PinInteractionContext::start(const std::vector<TackmarkI::Transform>& transformations, const glm::vec2& position,
                                  float focalLength, int pin) {
    m_active = true;
    m_transformations = transformations;
    m_start = position;
    m_focalLength = focalLength;
    m_pin = pin;
    // The new group opens before the old one closes, so that the old step ends as its own.
    std::unique_ptr<cn::Undo> previous = std::move(m_undo);
    m_undo = std::make_unique<cn::Undo>();
    previous.reset();
}

// Releasing the undo ends the gesture's step; clearing the transformations makes later rigged
// solves fall back to the current pose.
void PinInteractionContext::stop() {
    m_active = false;
    m_undo.reset();
    m_transformations.clear();
}

// Fine movement divides the mouse's displacement from the gesture's start by
// FINE_MOVEMENT_DIVISOR, so the pin moves less than the cursor; otherwise the pin follows the
// mouse exactly.
glm::vec2 PinInteractionContext::getPinPos(const glm::vec2& mouse, bool fine) const {
    if (!fine) return mouse;
    return m_start + (mouse - m_start) / FINE_MOVEMENT_DIVISOR;
}

TackmarkKnobBase::TackmarkKnobBase(DD::Image::Knob_Closure* closure, TackmarkI& tool, const char* name, bool pinUnpin)
    : DD::Image::Knob(closure, name), m_tool(tool), m_pinUnpin(pinUnpin) {}

TackmarkKnobBase::~TackmarkKnobBase() = default;

double TackmarkKnobBase::currentTime() const { return m_tool.uiContext().frame(); }

void TackmarkKnobBase::knobs(DD::Image::Knob_Closure& f) {
    compat::setKnobFlags(f, compat::FLAG_NO_RERENDER);
    DD::Image::Button(f, "remove_pins", "remove pins");
    DD::Image::Tooltip(f, "Remove all pins.");
    compat::setKnobFlags(f, compat::FLAG_NO_RERENDER);
    // The pin/unpin button exists only for knobs made with pinUnpin, and knob_changed reacts to it
    // only then.
    if (m_pinUnpin) {
        DD::Image::Button(f, "pin_unpin", "pin/unpin");
        DD::Image::Tooltip(f, "Pin/unpin all pins on current frame.");
    }
    DD::Image::Spacer(f, 5);
}

void TackmarkKnobBase::processColorSetupKnobs(DD::Image::Knob_Closure& f) {
    compat::makeAColorKnob(f, &m_pinsColor[0], "pins_color", "pins");
    DD::Image::Tooltip(f, "Specify pins color.");
    compat::setKnobFlags(f, compat::FLAG_NO_RERENDER);
    compat::makeAColorKnob(f, &m_residualsColor[0], "residuals_color", "residuals");
    DD::Image::Tooltip(f, "Specify residual lines color.");
    compat::setKnobFlags(f, compat::FLAG_NO_RERENDER);
    if (m_pinUnpin) {
        compat::makeAColorKnob(f, &m_unpinnedPinsColor[0], "unpinned_pins_color", "unpinned pins");
        DD::Image::Tooltip(f, "Specify color for unpinned pins.");
        compat::setKnobFlags(f, compat::FLAG_NO_RERENDER);
    }
}

bool TackmarkKnobBase::knob_changed(DD::Image::Knob* knob) {
    // The focal length mode is re-checked on every knob change, before the null check, so
    // subclasses keep the estimation toggle in step with the mode.
    onCameraFocalLengthModeChanged();
    if (!knob) return false;
    if (knob->name() == "remove_pins") {
        removePins();
        return true;
    }
    if (m_pinUnpin && knob->name() == "pin_unpin") {
        // The undo object registers the store before the change and lives until this branch
        // returns, so the toggle is one undo step.
        cn::Undo undo;
        pointTable().addToUndo(undo);
        const int frame = frameOf(currentTime());
        // Works as a toggle: if every pin of the frame is unpinned they are all pinned, otherwise
        // they are all unpinned.
        if (pointTable().allHandlersUnpinned(frame)) {
            pointTable().pinHandlers(frame);
        } else {
            pointTable().unpinHandlers(frame);
        }
        return true;
    }
    return false;
}

void TackmarkKnobBase::removePins() {
    cn::Undo undo;
    pointTable().addToUndo(undo);
    pointTable().clear();
}

// Joins the caller's undo rather than opening its own, so the removal is undone together with the
// caller's other changes.
void TackmarkKnobBase::removeKeysAt(double time, cn::Undo& undo) {
    pointTable().addToUndo(undo);
    pointTable().clearAt(frameOf(time));
}

// Only a constant custom focal length (mode 1) re-solves other frames when it changes, and never
// while an undo or redo is being applied.
bool TackmarkKnobBase::doTransformationRecalculationOnFlChange() const {
    return m_tool.cameraFocalLengthMode() == 1 && !doingUndoRedo();
}

// Removing a pin re-solves the transform only when pins are not sprung back after a gesture.
bool TackmarkKnobBase::doTransformationRecalculationOnRemovePin() const { return !doSpringPinsBack(); }

const rg::Geo& TackmarkKnobBase::transformedGeoAt(double time) const { return m_tool.transformedGeoAt(time); }

// Uses the node's own camera and global transform, as used in the 2D view.
cn::scene::Mvp TackmarkKnobBase::get2dModeMvp(double time) const {
    cn::scene::Mvp mvp;
    mvp.model = m_tool.globalTransformationMatAt(time);
    mvp.view = m_tool.cameraViewMatAt(time);
    mvp.viewInverse = glm::inverse(mvp.view);
    mvp.projection = m_tool.cameraProjMatAt(time);
    return mvp;
}

// Uses the same model matrix with the viewer's own view and projection; the mouse positions are
// read through this.
cn::scene::Mvp TackmarkKnobBase::get3dModeMvp(double time, const DD::Image::ViewerContext& context) const {
    cn::scene::Mvp mvp;
    mvp.model = m_tool.globalTransformationMatAt(time);
    mvp.view = cn::toGlm(compat::viewerViewMatrix(context));
    mvp.viewInverse = glm::inverse(mvp.view);
    mvp.projection = detail::getProjectionMat(context);
    return mvp;
}

bool TackmarkKnobBase::approveHandler(const glm::vec2& position, const cn::scene::Mvp& mvp,
                                      rg::SurfacePoint& surfacePoint) {
    // Casts the image position onto the posed geometry at the current time, honouring back-face
    // culling; a hit fills surfacePoint, and a miss (NO_FACE) refuses the new pin.
    const cn::scene::BruteForceGeometer geometer(transformedGeoAt(currentTime()), mvp, m_tool.backFaceCulling());
    return geometer.unproject(position, nullptr, &surfacePoint) != rg::NO_FACE;
}

bool TackmarkKnobBase::build_handle(DD::Image::ViewerContext* context) {
    // Handles are built only in the 2D view, with a scene loaded, drawing not disabled and the
    // knob enabled.
    return detail::is2dMode(context) && !m_tool.sceneHolder().empty() && m_drawingDisabled == 0 &&
           compat::knobEnabled(*this);
}

void TackmarkKnobBase::draw_handle(DD::Image::ViewerContext* context) {
    if (!context) return;
    const int event = cn::render::viewerEvent(*context);
    // Only line-drawing, push, drag and release events draw; all other passes return at once.
    if (event != compat::VIEWER_EVENT_DRAW_LINES && event != compat::VIEWER_EVENT_PUSH &&
        event != compat::VIEWER_EVENT_DRAG && event != compat::VIEWER_EVENT_RELEASE)
        return;
    // Pins set colour, point size and stipple as they go; the viewer gets its state back.
    glPushAttrib(GL_CURRENT_BIT | GL_POINT_BIT | GL_LINE_BIT | GL_ENABLE_BIT);
    drawAllPins(context);
    glPopAttrib();
    // The field handle catches presses that miss every pin, which is how new pins are added.
    compat::addViewerHandle(*this, context, &TackmarkKnobBase::fieldCaller, -2);
    // Reopens the drag gate: changeHandler moves and solves at most once per draw pass, however
    // many drag events arrive between redraws.
    m_dragStepOpen = true;
}

void TackmarkKnobBase::drawAllPins(DD::Image::ViewerContext* context) {
    const detail::TMProjector projector(*this, context);
    const double t = currentTime();
    const int frame = frameOf(t);
    std::vector<zp::Pin> pins;
    // Pins come in the store's order and each handle carries its position i, so the callbacks get
    // an index into all of the frame's pins, disabled ones included.
    pointTable().fillPointVectors(frame, projector, pins);
    const rg::Geo& geo = transformedGeoAt(t);
    const cn::scene::Mvp mvp = projector.getMvp(t);
    const glm::mat4 common = detail::calcCommonMvpMat(mvp);
    const glm::mat4 viewport = detail::calcCommonViewPortMat();
    for (std::size_t i = 0; i < pins.size(); ++i) {
        const bool enabled = pins[i].enabled();
        // During a gesture disabled pins are hidden; their indices are skipped, but the other pins
        // keep theirs.
        if (m_interaction.active() && !enabled) continue;
        glm::vec3 objectPoint(0.0f);
        // A pin whose surface point is not on the posed geometry is still drawn, as a plain point
        // without a residual.
        const bool placed = rg::getSurfacePoint(geo, zp::detail::convert(pins[i].surfacePoint()), objectPoint);
        drawResidualAndPin(context, mvp, common, viewport, placed ? &objectPoint : nullptr, pins[i].imgPos(),
                           enabled ? m_pinsColor : m_unpinnedPinsColor, static_cast<int>(i));
    }
}

void TackmarkKnobBase::drawResidualAndPin(DD::Image::ViewerContext* context, const cn::scene::Mvp& mvp,
                                          const glm::mat4& common, const glm::mat4& viewport,
                                          const glm::vec3* objectPoint, const glm::vec2& imagePosition,
                                          glm::vec4 colour, int pin) {
    // Residual lines use their own colour; the pin's colour is set after the residual is drawn.
    glColor4f(m_residualsColor.r, m_residualsColor.g, m_residualsColor.b, m_residualsColor.a);
    glm::vec3 handle(imagePosition, 0.0f);
    // In 2D the handle stays at the pin's image position and the residual runs to where the model
    // point projects.
    if (detail::is2dMode(context)) {
        if (objectPoint) {
            const glm::vec3 projected = math::transform(*objectPoint, mvp.projection * mvp.view * mvp.model);
            cn::render::drawResidual(imagePosition, glm::vec2(projected));
        }
    } else {
        // In 3D the image position, at depth 0.5 of the projection, is carried back through the
        // inverse projection and view to place the handle in world space; the residual then runs
        // to the model point in world space.
        handle = math::transform(glm::vec3(imagePosition, 0.5f), mvp.viewInverse * glm::inverse(mvp.projection));
        if (objectPoint) cn::render::drawResidual(handle, math::transform(*objectPoint, mvp.model));
    }
    if (objectPoint) {
        detail::setupPinDrawing(*objectPoint, common, viewport, mvp.projection, colour);
    } else {
        // Unplaced pins get their colour and a fixed 5-pixel point size here, since
        // setupPinDrawing needs a model point.
        glColor4f(colour.r, colour.g, colour.b, colour.a);
        glPointSize(5.0f);
    }
    compat::makePointHandle(*this, context, &TackmarkKnobBase::handlerCaller, pin, handle.x, handle.y, handle.z);
}

bool TackmarkKnobBase::guarded(const char* what, const std::function<bool()>& step) {
    try {
        return step();
    } catch (const std::exception& e) {
        // The gesture cannot go on: its undo group closes with what it changed so far.
        m_interaction.stop();
        DD::Image::Op::message_f('!', "%s failed: %s", what, e.what());
        // After a failure the event is still reported as taken.
        return true;
    }
}

bool TackmarkKnobBase::handlerCaller(DD::Image::ViewerContext* context, DD::Image::Knob* knob, int index) {
    // Viewer callbacks are static, so the knob is recovered by dynamic_cast; a knob of another
    // type or a missing context declines the event.
    auto* self = dynamic_cast<TackmarkKnobBase*>(knob);
    if (!self || !context) return false;
    return self->guarded("Pin", [&] { return self->handlerCallback(context, index); });
}

bool TackmarkKnobBase::fieldCaller(DD::Image::ViewerContext* context, DD::Image::Knob* knob, int) {
    auto* self = dynamic_cast<TackmarkKnobBase*>(knob);
    if (!self || !context) return false;
    return self->guarded("Pin", [&] { return self->fieldCallback(context); });
}

bool TackmarkKnobBase::fieldCallback(DD::Image::ViewerContext* context) {
    const double t = currentTime();
    const int frame = frameOf(t);
    // A left press that misses every pin adds a pin where it meets the model.
    if (compat::viewerButton(*context) == compat::MOUSE_BUTTON_LEFT &&
        cn::render::viewerEvent(*context) == compat::VIEWER_EVENT_PUSH) {
        const glm::vec2 mouse = detail::getMousePos(get3dModeMvp(t, *context), context);
        const detail::TMProjector projector(*this, context);
        rg::SurfacePoint surfacePoint;
        if (!approveHandler(mouse, projector.getMvp(t), surfacePoint)) return false;
        // The new pin is appended, so its index is the current count. The gesture starts before
        // the pin is added, so the undo step records the store without it, and isNew skips pinning
        // a pin that is not yet stored.
        const std::size_t n = pointTable().pinsCount(frame);
        startInteractionWithPin(static_cast<int>(n), mouse, true);
        pointTable().addHandler(frame, detail::pin(mouse, surfacePoint, true));
        pointTable().fixate(frame, projector);
        return true;
    }
    // Only the gesture of a pin just added goes on here; anything else is not ours.
    if (!m_interaction.active()) return false;
    const std::size_t n = pointTable().pinsCount(frame);
    if (n == 0) return false;
    // The pin added by the press is last, so the gesture's drag and release act on index n-1.
    return handlerLMBCallback(context, static_cast<int>(n - 1));
}

bool TackmarkKnobBase::handlerCallback(DD::Image::ViewerContext* context, int pin) {
    // Any button other than the right goes to the left-button handler, which itself declines the
    // other buttons.
    if (compat::viewerButton(*context) != compat::MOUSE_BUTTON_RIGHT) return handlerLMBCallback(context, pin);
    // A right press and drag are taken so that the release reaches this pin; only the release acts.
    if (cn::render::viewerEvent(*context) != compat::VIEWER_EVENT_RELEASE) return true;
    const double t = currentTime();
    const int frame = frameOf(t);
    // An index past the frame's pins is ignored, but the event still counts as taken.
    if (pin < 0 || static_cast<std::size_t>(pin) >= pointTable().pinsCount(frame)) return true;
    const glm::vec2 mouse = detail::getMousePos(get3dModeMvp(t, *context), context);
    // The deletion runs inside a short gesture, so it shares one undo step with any re-solve until
    // finishInteractionWithPin closes it.
    startInteractionWithPin(pin, mouse, false);
    pointTable().deleteHandler(frame, static_cast<std::size_t>(pin));
    if (doTransformationRecalculationOnRemovePin()) updateKnobs(t, detail::TMProjector(*this, context));
    finishInteractionWithPin();
    return true;
}

bool TackmarkKnobBase::handlerLMBCallback(DD::Image::ViewerContext* context, int pin) {
    if (compat::viewerButton(*context) != compat::MOUSE_BUTTON_LEFT) return false;
    const int event = cn::render::viewerEvent(*context);
    if (event != compat::VIEWER_EVENT_PUSH && event != compat::VIEWER_EVENT_DRAG &&
        event != compat::VIEWER_EVENT_RELEASE)
        return false;
    // A drag or release without a gesture of ours (its press was refused) changes nothing.
    if (event != compat::VIEWER_EVENT_PUSH && !m_interaction.active()) return false;
    const double t = currentTime();
    const int frame = frameOf(t);
    const detail::TMProjector projector(*this, context);
    const glm::vec2 mouse = detail::getMousePos(get3dModeMvp(t, *context), context);
    if (event == compat::VIEWER_EVENT_PUSH) {
        startInteractionWithPin(pin, mouse, false);
        pointTable().fixate(frame, projector);
    } else if (event == compat::VIEWER_EVENT_DRAG) {
        // Fine movement needs Ctrl alone; with any other modifier held as well, the pin follows
        // the mouse.
        const bool fine = (compat::viewerModifiers(*context) & compat::MODIFIER_ANY) == compat::MODIFIER_CTRL;
        changeHandler(pin, projector, mouse, fine);
    } else {
        finishInteractionWithPin();
    }
    return true;
}

void TackmarkKnobBase::startInteractionWithPin(int pin, const glm::vec2& position, bool isNew) {
    const double t = currentTime();
    // The undo step opens, and this knob and the store are registered, before pinHandler changes
    // anything, so the step holds their state from before the gesture.
    m_interaction.start(m_tool.allTransformationsAt(t), position, m_tool.cameraFocalLengthAt(t), pin);
    m_interaction.undo()->addKnob(*this);
    pointTable().addToUndo(*m_interaction.undo());
    // An existing pin is pinned when grabbed; isNew skips this because the new pin is not yet in
    // the store.
    if (!isNew) pointTable().pinHandler(frameOf(t), static_cast<std::size_t>(pin));
}

void TackmarkKnobBase::changeHandler(int pin, const Projector& projector, const glm::vec2& mouse, bool fine) {
    // A move is dropped while the gate is closed; the next draw_handle reopens it.
    if (!m_dragStepOpen) return;
    const double t = currentTime();
    pointTable().moveHandler(frameOf(t), static_cast<std::size_t>(pin), m_interaction.getPinPos(mouse, fine));
    updateKnobs(t, projector);
    m_dragStepOpen = false;
}

void TackmarkKnobBase::finishInteractionWithPin() {
    const double t = currentTime();
    // If the gesture changed the focal length in constant mode, the other key frames are re-solved
    // from the focal length at the gesture's start to the current one, and the current frame keeps
    // its solved transform.
    if (doTransformationRecalculationOnFlChange())
        recalcTransformationsWithPrevImagePoints(m_interaction.initialFocalLength(), m_tool.cameraFocalLengthAt(t),
                                                 false, false);
    if (doSpringPinsBack()) pointTable().springPinsBack(frameOf(t));
    // Stopping last closes the undo step after the re-solve and the springing, so all of them are
    // undone together.
    m_interaction.stop();
}

void TackmarkKnobBase::onCameraFocalLengthChanged(bool includeCurrentFrame, bool useAllKeyFrames) {
    // During a gesture the release handles the change instead, starting from the focal length at
    // the gesture's start.
    if (!doTransformationRecalculationOnFlChange() || m_interaction.active()) return;
    recalcTransformationsWithPrevImagePoints(m_tool.prevCameraFocalLength(), m_tool.cameraFocalLengthAt(currentTime()),
                                             includeCurrentFrame, useAllKeyFrames);
}

void TackmarkKnobBase::recalcTransformationsWithPrevImagePoints(float previousFocal, float newFocal,
                                                                bool includeCurrentFrame, bool useAllKeyFrames) {
    // Equal focal lengths leave every frame as it is.
    if (previousFocal == newFocal) return;
    std::vector<double> frames = useAllKeyFrames ? m_tool.allKeyFrames() : m_tool.knobsKeyFrames();
    // Unless includeCurrentFrame is set, the current frame keeps its transform.
    if (!includeCurrentFrame) {
        const double now = currentTime();
        frames.erase(std::remove(frames.begin(), frames.end(), now), frames.end());
    }
    cn::Undo undo;
    DD::Image::KnobChangeGroup group;
    const detail::TMProjector projector(*this, nullptr);
    for (double t : frames) {
        // Each frame is first seen through the old focal length, so the image points describe what
        // the old camera showed.
        m_tool.setCameraFocalLength(previousFocal);
        std::vector<zp::Pin> pins;
        pointTable().fillWithEnabledPointVectors(frameOf(t), projector, pins);
        std::vector<glm::vec2> imagePoints = detail::toImagePoints(pins);
        std::vector<glm::vec3> objectPoints = detail::toObjectPoints(transformedGeoAt(t), pins);
        // Pins beyond the limit need no sample; the count must not wrap below zero.
        const std::size_t samples = pins.size() < RESOLVE_POINTS ? RESOLVE_POINTS - pins.size() : 0;
        const std::vector<glm::vec3> cloud = detail::fillModelPointCloud(transformedGeoAt(t), samples);
        const cn::scene::Mvp before = projector.getMvp(t);
        const glm::mat4 camera = before.projection * before.view * before.model;
        // Object points of unplaceable pins are missing: pair the points that exist.
        imagePoints.resize(std::min(imagePoints.size(), objectPoints.size()));
        for (const glm::vec3& p : cloud) {
            objectPoints.push_back(p);
            // Cloud points get image points by projecting them with the old camera, giving extra
            // correspondences that hold the old framing where pins are few.
            imagePoints.push_back(glm::vec2(math::transform(p, camera)));
        }
        // At least four correspondences are needed; with fewer, the frame keeps its transform.
        if (objectPoints.size() <= 3) continue;
        m_tool.setCameraFocalLength(newFocal);
        // The solver is built after the switch to the new focal length, so it finds the global
        // transform that reproduces the old image under the new camera.
        const cn::pnp::RigidTackmarkSolver solver(projector.getMvp(t), globalFixedDoF(m_tool.fixedDoF()));
        m_tool.setGlobalTransformationMatAt(t, solver.findTransformation(imagePoints, objectPoints), undo);
    }
    // The new focal length is set last in every case, including when no frame was re-solved.
    m_tool.setCameraFocalLength(newFocal);
}

namespace detail {

bool TMProjector::getSurfacePoint(double t, const rg::SurfacePoint& surfacePoint, glm::vec3& position) const {
    // Positions come from the posed geometry without the global transform, which the Mvp's model
    // matrix supplies.
    return rg::getSurfacePoint(m_knob.transformedGeoAt(t), surfacePoint, position);
}

}  // namespace detail

}  // namespace tmk
