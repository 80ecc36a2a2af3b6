#pragma once

#include <boost/shared_ptr.hpp>

#include "plugin/tm/tackmark_i.h"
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

namespace tmk {
class TackmarkKnobBase;
}

// The pin tool of a node: the pin knob "controls" with its buttons and colours, the centring and
// bone-reset buttons, and the camera's focal-length events passed on to the pins.
class Tackmark {
public:
    explicit Tackmark(const boost::shared_ptr<TackmarkI>& tackmark);
    Tackmark(const Tackmark&) = delete;
    Tackmark& operator=(const Tackmark&) = delete;

    tmk::TackmarkKnobBase* processTackmarkKnobs(DD::Image::Knob_Closure& f);
    void processCenteringKnobs(DD::Image::Knob_Closure& f);
    void processColorsSetupKnobs(DD::Image::Knob_Closure& f);
    bool knob_changed(DD::Image::Knob* knob);

    // Only after the node's knobs are made.
    void removeKeysAt(double t, cn::Undo& undo);
    cn::DrawingDisabler disablePinsDrawing();
    void onCameraFocalLengthChangedCallback(bool includeCurrentFrame, bool useAllKeyFrames);
    void onCameraFocalLengthModeChangedCallback();

    tmk::TackmarkKnobBase* knob() const { return m_knob; }

private:
    boost::shared_ptr<TackmarkI> m_tackmark;
    tmk::TackmarkKnobBase* m_knob = nullptr;
    DD::Image::Knob* m_resetBones = nullptr;
    bool m_resetBonesShown = false;
};

namespace tmk {

// "center_geo": places the object in front of the camera so that it fills the view, keying the
// frame, unless it is there already. One undo step.
void doCenterGeo(TackmarkI& tackmark);
// "reset_bones": the input's own bone transforms at the current frame, keyed. One undo step.
void doResetBones(TackmarkI& tackmark);

}  // namespace tmk
