#pragma once

#include "plugin/tm/general_pins_storage_i.h"
#include "plugin/tm/point_table.h"
#include "zantrope_cpp/detail/animated_pins_storage.h"

namespace tmk {

class AnimatedPinsStorageKnob;

namespace detail {

// The projection the animated store asks for a pin without a stored position: the projector's at
// time t, (0, 0) where the surface point is not on the posed geometry.
class ProjectorFunctor {
public:
    ProjectorFunctor(double t, const Projector* projector) : m_t(t), m_projector(projector) {}
    glm::vec2 operator()(const zp::SurfacePoint& surfacePoint) const;

private:
    double m_t;
    const Projector* m_projector;
};

}  // namespace detail

// The pins of the pin node, the object tracker and the head tracker's expression pins: one list
// shared by all frames in "animated_pins_storage", plus the legacy table "handlers" it takes over.
class AnimatedPinsStorageKnobHolder : public GeneralPinsStorageI {
public:
    AnimatedPinsStorageKnobHolder() = default;

    void processKnobs(DD::Image::Knob_Closure& f) override;
    void addHandler(int frame, const zp::Pin& pin) override;
    void moveHandler(int frame, std::size_t i, const glm::vec2& position) override;
    void deleteHandler(int frame, std::size_t i) override;
    std::size_t pinsCount(int frame) const override;
    void pinHandler(int frame, std::size_t i) override;
    void unpinHandlers(int frame) override;
    void pinHandlers(int frame) override;
    void fillWithEnabledPointVectors(int frame, const Projector& projector, std::vector<zp::Pin>& pins) const override;
    void fillPointVectors(int frame, const Projector& projector, std::vector<zp::Pin>& pins) const override;
    bool allHandlersUnpinned(int frame) const override;
    void springPinsBack(int frame) override;
    void fixate(int frame, const Projector& projector) override;
    void addToUndo(cn::Undo& undo) override;
    void clear() override;
    void clearAt(int frame) override;

    zp::detail::AnimatedPinsStorage& pinsStorage();
    const zp::detail::AnimatedPinsStorage& pinsStorage() const;

private:
    AnimatedPinsStorageKnob* m_knob = nullptr;
    outdated::PointTable m_table;
};

}  // namespace tmk
