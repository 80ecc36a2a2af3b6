/*
 * Ties a node's pin tools to a TackmarkI. The constructor listens for scene changes, so the
 * reset-bones button is visible only while the scene has bones. The knob-making calls create the
 * buttons and the pin knob, and knob_changed routes the two buttons by name to the tmk functions.
 * Every other knob goes to the pin knob. Each button action opens its own undo object and change
 * group, then writes and keys the current frame.
 */
#include "plugin/tackmark.h"

#include "DDImage/KnobChangeGroup.h"
#include "DDImage/Knobs.h"
#include "DDImage/OutputContext.h"
#include "geo_processing/placement.h"
#include "plugin/cn/host_compat.h"
#include "plugin/cn/undo.h"
#include "plugin/tm/tackmark_knob.h"
#include "rigged_geo/rigged/scene_holder.h"

namespace compat = cn::compat;

Tackmark::Tackmark(const boost::shared_ptr<TackmarkI>& tackmark) : m_tackmark(tackmark) {
    // The callback captures this, so it must not fire after the Tackmark is gone. The visibility
    // is stored as well as applied, because the button may only be made later.
    m_tackmark->addSceneChangeCallback([this](const rg::SceneHolder& scene) {
        m_resetBonesShown = scene.getBonesCount() != 0;
        if (m_resetBones) m_resetBones->visible(m_resetBonesShown);
    });
}

tmk::TackmarkKnobBase* Tackmark::processTackmarkKnobs(DD::Image::Knob_Closure& f) {
    tmk::TackmarkKnobBase* knob = tmk::TackmarkKnob::create(f, *m_tackmark, "controls");
    // A failed create leaves any earlier pin knob in place.
    if (knob) m_knob = knob;
    return knob;
}

void Tackmark::processCenteringKnobs(DD::Image::Knob_Closure& f) {
    DD::Image::Button(f, "center_geo", "center geo");
    DD::Image::Tooltip(f, "Place the object in 3D space so it will be visible in the frame.");
    compat::setKnobFlags(f, compat::FLAG_NO_RERENDER);
    DD::Image::Knob* reset = DD::Image::Button(f, "reset_bones", "reset bones");
    DD::Image::Tooltip(f, "Load bone transformation from input in the current frame.");
    compat::setKnobFlags(f, compat::FLAG_NO_RERENDER);
    // The button is recorded only while knobs are being made. It then takes the visibility set by
    // the last scene change.
    if (compat::makingKnobs(f) && reset) {
        m_resetBones = reset;
        m_resetBones->visible(m_resetBonesShown);
    }
    DD::Image::Spacer(f, 5);
}

void Tackmark::processColorsSetupKnobs(DD::Image::Knob_Closure& f) {
    if (m_knob) m_knob->processColorSetupKnobs(f);
}

bool Tackmark::knob_changed(DD::Image::Knob* knob) {
    if (!knob) return false;
    if (knob->name() == "center_geo") {
        tmk::doCenterGeo(*m_tackmark);
        return true;
    }
    if (knob->name() == "reset_bones") {
        tmk::doResetBones(*m_tackmark);
        return true;
    }
    // Any knob other than the two buttons is offered to the pin knob. If there is no pin knob, the
    // change is reported as unhandled.
    return m_knob && m_knob->knob_changed(knob);
}

void Tackmark::removeKeysAt(double t, cn::Undo& undo) {
    if (m_knob) m_knob->removeKeysAt(t, undo);
}

cn::DrawingDisabler Tackmark::disablePinsDrawing() { return m_knob->disablePinsDrawing(); }

void Tackmark::onCameraFocalLengthChangedCallback(bool includeCurrentFrame, bool useAllKeyFrames) {
    if (m_knob) m_knob->onCameraFocalLengthChanged(includeCurrentFrame, useAllKeyFrames);
}

void Tackmark::onCameraFocalLengthModeChangedCallback() {
    if (m_knob) m_knob->onCameraFocalLengthModeChanged();
}

namespace tmk {

void doCenterGeo(TackmarkI& tackmark) {
    cn::Undo undo;
    DD::Image::KnobChangeGroup group;
    const double t = tackmark.uiContext().frame();
    const glm::mat4 current = tackmark.globalTransformationMatAt(t);
    // The centring matrix comes from the geometry bounds and this frame's camera projection and
    // inverse view. An exactly equal matrix means no write and no key.
    const glm::mat4 centred = geo_processing::scene::calcCenteringMat(
        tackmark.transformedGeoBBox(), tackmark.cameraProjMatAt(t), tackmark.cameraInverseViewMatAt(t));
    if (centred == current) return;
    tackmark.setGlobalTransformationMatAt(t, centred, undo);
    tackmark.setKeyAt(t, undo);
}

void doResetBones(TackmarkI& tackmark) {
    cn::Undo undo;
    DD::Image::KnobChangeGroup group;
    const double t = tackmark.uiContext().frame();
    // Loads the input's bone transforms for this frame, then keys the frame so that the reset is
    // kept.
    tackmark.loadInitialBoneTransforms(t, undo);
    tackmark.setKeyAt(t, undo);
}

}  // namespace tmk
