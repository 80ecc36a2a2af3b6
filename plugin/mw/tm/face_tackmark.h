#pragma once

#include <boost/shared_ptr.hpp>

#include "plugin/mw/tm/face_tackmark_i.h"
#include "utils/drawing_disabler.h"

namespace DD {
namespace Image {
class Knob;
class Knob_Closure;
}  // namespace Image
}  // namespace DD

namespace cn {
class Undo;
}

namespace mw::tm {

class FaceTackmarkKnobBase;

// The face pin tool of a head node: the face pin knob "controls" with its buttons, rigidity and
// colour knobs, the centring button, and the camera's focal-length events passed on to the pins.
class FaceTackmarkBase {
public:
    explicit FaceTackmarkBase(const boost::shared_ptr<FaceTackmarkI>& face);
    virtual ~FaceTackmarkBase();
    FaceTackmarkBase(const FaceTackmarkBase&) = delete;
    FaceTackmarkBase& operator=(const FaceTackmarkBase&) = delete;

    virtual FaceTackmarkKnobBase* processTackmarkKnobs(DD::Image::Knob_Closure& f) = 0;
    void processCenteringKnobs(DD::Image::Knob_Closure& f);
    void processModelKnobs(DD::Image::Knob_Closure& f);
    void processColorsSetupKnobs(DD::Image::Knob_Closure& f);
    bool knob_changed(DD::Image::Knob* knob);

    // Before the knobs are made these do nothing (the disabler guards a counter of its own).
    void removeKeysAt(double t, cn::Undo& undo);
    cn::DrawingDisabler disablePinsDrawing();
    void onCameraFocalLengthChangedCallback(bool includeCurrentFrame, bool useAllKeyFrames);
    void onCameraFocalLengthModeChangedCallback();

    FaceTackmarkI& tool() const { return *m_face; }
    FaceTackmarkKnobBase* knob() const { return m_knob; }

protected:
    boost::shared_ptr<FaceTackmarkI> m_face;
    FaceTackmarkKnobBase* m_knob = nullptr;

private:
    unsigned long m_noKnobDrawing = 0;
};

// The head builder's: pins per keyframe shape one head.
class Likener : public FaceTackmarkBase {
public:
    using FaceTackmarkBase::FaceTackmarkBase;
    FaceTackmarkKnobBase* processTackmarkKnobs(DD::Image::Knob_Closure& f) override;
};

// The head tracker's: animated pins fit the expression of the current frame.
class FaceEmotions : public FaceTackmarkBase {
public:
    using FaceTackmarkBase::FaceTackmarkBase;
    FaceTackmarkKnobBase* processTackmarkKnobs(DD::Image::Knob_Closure& f) override;
    // The pin residuals' weight scale the tracking engine uses at t.
    double residualsWeightScaleAt(double t) const;
};

}  // namespace mw::tm
