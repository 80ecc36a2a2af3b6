/*
 * Connects a head node's face pin component to its pin knob. The centring button is handled here,
 * and every other knob pass, knob change, key removal and camera event goes to m_knob once a
 * processTackmarkKnobs override has stored it. Likener and FaceEmotions differ only in which knob
 * type they create under the name "controls".
 */
#include "plugin/mw/tm/face_tackmark.h"

#include "DDImage/Knobs.h"
#include "plugin/cn/host_compat.h"
#include "plugin/mw/tm/face_tackmark_knob.h"
#include "plugin/tackmark.h"

namespace mw::tm {

namespace compat = cn::compat;

FaceTackmarkBase::FaceTackmarkBase(const boost::shared_ptr<FaceTackmarkI>& face) : m_face(face) {}

FaceTackmarkBase::~FaceTackmarkBase() = default;

void FaceTackmarkBase::processCenteringKnobs(DD::Image::Knob_Closure& f) {
    DD::Image::Button(f, "center_geo", "center geo");
    DD::Image::Tooltip(f, "Place the object in 3D space so it will be visible in the frame.");
    compat::setKnobFlags(f, compat::FLAG_NO_RERENDER);
}

void FaceTackmarkBase::processModelKnobs(DD::Image::Knob_Closure& f) {
    if (m_knob) m_knob->processModelKnobs(f);
}

void FaceTackmarkBase::processColorsSetupKnobs(DD::Image::Knob_Closure& f) {
    if (m_knob) m_knob->processColorSetupKnobs(f);
}

// The centring button is checked first, so it works even before any pin knob exists; other changes
// go to the pin knob, and false means neither took the change.
bool FaceTackmarkBase::knob_changed(DD::Image::Knob* knob) {
    if (!knob) return false;
    if (knob->name() == "center_geo") {
        ::tmk::doCenterGeo(*m_face);
        return true;
    }
    return m_knob && m_knob->knob_changed(knob);
}

void FaceTackmarkBase::removeKeysAt(double t, cn::Undo& undo) {
    if (m_knob) m_knob->removeKeysAt(t, undo);
}

cn::DrawingDisabler FaceTackmarkBase::disablePinsDrawing() {
    return m_knob ? m_knob->disablePinsDrawing() : cn::DrawingDisabler(m_noKnobDrawing);
}

void FaceTackmarkBase::onCameraFocalLengthChangedCallback(bool includeCurrentFrame, bool useAllKeyFrames) {
    if (m_knob) m_knob->onCameraFocalLengthChanged(includeCurrentFrame, useAllKeyFrames);
}

void FaceTackmarkBase::onCameraFocalLengthModeChangedCallback() {
    if (m_knob) m_knob->onCameraFocalLengthModeChanged();
}

// m_knob is replaced only when creation returns a knob, so a pass that returns none keeps the
// pointer from an earlier pass.
FaceTackmarkKnobBase* Likener::processTackmarkKnobs(DD::Image::Knob_Closure& f) {
    FaceTackmarkKnobBase* knob = LikenerKnob::create(f, *this, "controls");
    if (knob) m_knob = knob;
    return knob;
}

FaceTackmarkKnobBase* FaceEmotions::processTackmarkKnobs(DD::Image::Knob_Closure& f) {
    FaceTackmarkKnobBase* knob = FaceEmotionsKnob::create(f, *this, "controls");
    if (knob) m_knob = knob;
    return knob;
}

// Before the knob exists the weight scale falls back to 1/600, about 0.00167.
double FaceEmotions::residualsWeightScaleAt(double t) const {
    if (m_knob) return m_knob->residualsWeightScaleAt(t);
    return 1.0 / 600.0;
}

}  // namespace mw::tm
