#pragma once

#include <cstddef>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "plugin/tm/animated_pins_storage_knob_holder.h"
#include "plugin/tm/tackmark_knob_base.h"

namespace tmk {

// The pin knob of rigid and rigged geometry (the pin node, the object tracker): every drag step
// solves the global transform, or the global and bone transforms, optionally with the focal
// length, and keys the frame.
class TackmarkKnob : public TackmarkKnobBase {
public:
    TackmarkKnob(DD::Image::Knob_Closure* closure, const char* name, TackmarkI& tool);
    // The knob in force at this position, made on the knob-making pass; its knobs follow it.
    static TackmarkKnob* create(DD::Image::Knob_Closure& f, TackmarkI& tool, const char* name);

    const char* Class() const override { return "TackmarkKnob"; }
    void draw_handle(DD::Image::ViewerContext* context) override;
    void knobs(DD::Image::Knob_Closure& f) override;
    bool knob_changed(DD::Image::Knob* knob) override;
    void onCameraFocalLengthModeChanged() override;
    void updateKnobs(double time, const Projector& projector) override;
    GeneralPinsStorageI& pointTable() override { return m_storage; }
    bool doSpringPinsBack() const override;

    // Springs the current frame's pins back onto the model, as one undo step.
    void dropResiduals();
    bool estimateFocalLength() const;
    // Pins a rigged solve needs: 4 with at most two global degrees of freedom fixed, fewer the
    // more are fixed (one with all six fixed).
    static std::size_t minimumRiggedPins(const std::vector<bool>& fixed);

private:
    void updateKnobsUsingSimplePnP(double time, const Projector& projector, const std::vector<glm::vec2>& imagePoints,
                                   const std::vector<glm::vec3>& objectPoints, cn::Undo& undo);
    void updateKnobsUsingRGPnP(double time, const Projector& projector, const std::vector<glm::vec2>& imagePoints,
                               const std::vector<rg::SurfacePoint>& surfacePoints, std::size_t bones, cn::Undo& undo);
    // The dragged pin's place among the frame's enabled pins; -1 when none is dragged.
    int draggedEnabledIndex(int frame, const Projector& projector);

    AnimatedPinsStorageKnobHolder m_storage;
    bool m_estimateFocalLength = false;
    double m_estimationFrame = 0;
    bool m_springPinsBack = true;
    DD::Image::Knob* m_estimateKnob = nullptr;
    DD::Image::Knob* m_springKnob = nullptr;
};

}  // namespace tmk
