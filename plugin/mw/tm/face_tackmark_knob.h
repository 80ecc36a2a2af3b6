#pragma once

#include <cstddef>
#include <vector>

#include "plugin/mw/tm/face_tackmark_i.h"
#include "plugin/mw/tm/pins_storage_knob.h"
#include "plugin/tm/animated_pins_storage_knob_holder.h"
#include "plugin/tm/tackmark_knob_base.h"
#include "tracking/solvers/face/key_frame_matchings.h"

namespace mw::tm {

class FaceTackmarkBase;

// The pin knob of the head nodes: every drag step fits the head model's arguments and the head
// pose of the frames that take part to the pins ("the face solve"), or only the rigid pose of the
// current frame while it has too few pins. The derived knob says which frames and pins take part.
class FaceTackmarkKnobBase : public ::tmk::TackmarkKnobBase {
public:
    // The rigidity shown for the default residual scale 1/600.
    static constexpr double DEFAULT_MODEL_RIGIDITY = 0.6;

    FaceTackmarkKnobBase(DD::Image::Knob_Closure* closure, FaceTackmarkBase& component, const char* name,
                         bool pinUnpin);

    const char* Class() const override { return "LikenerKnobBase"; }
    // "unmorph", then the pin knob's buttons, then the pin storage's knobs.
    void knobs(DD::Image::Knob_Closure& f) override;
    bool knob_changed(DD::Image::Knob* knob) override;
    void onCameraFocalLengthModeChanged() override {}
    bool doTransformationRecalculationOnRemovePin() const override { return true; }
    void updateKnobs(double time, const ::tmk::Projector& projector) override;

    // Fills the frames taking part (integer frames), their matchings, and the current frame's place
    // among them; returns the current frame's matching count.
    virtual std::size_t loadMatchings(const ::tmk::Projector& projector, std::vector<double>& times,
                                      std::vector<mw::solver::KeyFrameMatchings>& keyFrames,
                                      std::size_t& currentIndex) = 0;

    // "auto_rigidity" and "model_rigidity", made in the node's Model section.
    void processModelKnobs(DD::Image::Knob_Closure& f);
    // A neutral argument vector at the current frame, keyed; one undo step. Nothing is solved.
    void resetFace();
    // The pin residuals' weight scale at t: one over the head's projected size with auto rigidity,
    // else 0.001 / rigidity.
    double residualsWeightScaleAt(double t) const;
    // Shows (and saves) the residual scale in use as the rigidity 0.001 / scale.
    void fixRegularization(double residualScale, cn::Undo& undo);
    bool autoRigidity() const;
    double modelRigidity() const;

    // Pins at the current frame from which the face fit runs instead of the rigid fit: 4 with at
    // most two degrees of freedom fixed, one fewer for each further fixed one (one with all six).
    static std::size_t faceSolveThreshold(const std::vector<bool>& fixed);

    FaceTackmarkI& faceTool() const { return *m_faceTool; }

protected:
    void runSolver(const ::tmk::Projector& projector, cn::Undo& undo);
    // Solves in an undo group of its own, outside any viewer.
    void solveAsOwnStep();

private:
    void runRigidSolver(double t, const mw::solver::KeyFrameMatchings& current, cn::Undo& undo,
                        const ::tmk::Projector& projector);
    void updateRigidityEnabled();

    FaceTackmarkI* m_faceTool;
    bool m_autoRigidity = true;
    double m_modelRigidity = DEFAULT_MODEL_RIGIDITY;
    DD::Image::Knob* m_autoKnob = nullptr;
    DD::Image::Knob* m_rigidityKnob = nullptr;
};

// The head builder's pin knob: pins per keyframe; every keyframe with 3 or more pins and the
// current frame shape the one head together.
class LikenerKnob : public FaceTackmarkKnobBase {
public:
    LikenerKnob(DD::Image::Knob_Closure* closure, const char* name, FaceTackmarkBase& component);
    // The knob in force at this position, made on the knob-making pass; its knobs follow it.
    static LikenerKnob* create(DD::Image::Knob_Closure& f, FaceTackmarkBase& component, const char* name);

    const char* Class() const override { return "LikenerKnob"; }
    ::tmk::GeneralPinsStorageI& pointTable() override { return m_storage; }
    bool doSpringPinsBack() const override { return false; }
    bool doTransformationRecalculationOnFlChange() const override { return false; }
    // "remove_pins": the current frame's pins only.
    void removePins() override;
    std::size_t loadMatchings(const ::tmk::Projector& projector, std::vector<double>& times,
                              std::vector<mw::solver::KeyFrameMatchings>& keyFrames,
                              std::size_t& currentIndex) override;

private:
    PinsStorageKnobHolder m_storage;
};

// The head tracker's pin knob: animated pins, only the current frame's solved for its expression.
class FaceEmotionsKnob : public FaceTackmarkKnobBase {
public:
    FaceEmotionsKnob(DD::Image::Knob_Closure* closure, const char* name, FaceTackmarkBase& component);
    static FaceEmotionsKnob* create(DD::Image::Knob_Closure& f, FaceTackmarkBase& component, const char* name);

    const char* Class() const override { return "FaceEmotionsKnob"; }
    void knobs(DD::Image::Knob_Closure& f) override;
    bool knob_changed(DD::Image::Knob* knob) override;
    ::tmk::GeneralPinsStorageI& pointTable() override { return m_storage; }
    bool doSpringPinsBack() const override;
    std::size_t loadMatchings(const ::tmk::Projector& projector, std::vector<double>& times,
                              std::vector<mw::solver::KeyFrameMatchings>& keyFrames,
                              std::size_t& currentIndex) override;

private:
    ::tmk::AnimatedPinsStorageKnobHolder m_storage;
    bool m_springPinsBack = true;
    DD::Image::Knob* m_springKnob = nullptr;
};

}  // namespace mw::tm
