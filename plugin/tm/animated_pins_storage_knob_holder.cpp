/*
 * Serves the pin-storage interface from one animated pins store held by the
 * "animated_pins_storage" knob and shared by every frame. Delete, count, clear and clearAt
 * therefore drop their frame argument. processKnobs must run first, because it creates the knob
 * that the store accessors dereference. On each knob pass the legacy table is declared before the
 * knob and then drained into the store.
 */
#include "plugin/tm/animated_pins_storage_knob_holder.h"

#include "plugin/cn/host_compat.h"
#include "plugin/cn/undo.h"
#include "plugin/tm/animated_pins_storage_knob.h"
#include "plugin/tm/projector.h"
#include "zantrope_cpp/detail/convert.h"

namespace tmk {

// The position stays (0, 0) when there is no projector or the projection fails, since
// Projector::project writes it only on success.
glm::vec2 detail::ProjectorFunctor::operator()(const zp::SurfacePoint& surfacePoint) const {
    glm::vec2 position(0.0f);
    if (m_projector) m_projector->project(m_t, zp::detail::convert(surfacePoint), position);
    return position;
}

void AnimatedPinsStorageKnobHolder::processKnobs(DD::Image::Knob_Closure& f) {
    m_table.processKnobs(f);
    AnimatedPinsStorageKnob* knob = cn::compat::makeCustomKnob<AnimatedPinsStorageKnob>(f, "animated_pins_storage");
    // The pointer is taken only on the pass that makes knobs; other passes keep the one found
    // then.
    if (cn::compat::makingKnobs(f) && knob) m_knob = knob;
    // This runs on every pass once the knob exists; after the first migration clears the legacy
    // table, it returns at once.
    if (m_knob) m_table.migrateTo(m_knob->animatedPinsStorage());
}

zp::detail::AnimatedPinsStorage& AnimatedPinsStorageKnobHolder::pinsStorage() { return m_knob->animatedPinsStorage(); }

const zp::detail::AnimatedPinsStorage& AnimatedPinsStorageKnobHolder::pinsStorage() const {
    return m_knob->animatedPinsStorage();
}

void AnimatedPinsStorageKnobHolder::addHandler(int frame, const zp::Pin& pin) { pinsStorage().addPin(frame, pin); }

void AnimatedPinsStorageKnobHolder::moveHandler(int frame, std::size_t i, const glm::vec2& position) {
    pinsStorage().movePin(frame, i, position);
}

void AnimatedPinsStorageKnobHolder::deleteHandler(int, std::size_t i) { pinsStorage().removePin(i); }

std::size_t AnimatedPinsStorageKnobHolder::pinsCount(int) const { return pinsStorage().pinsCount(); }

void AnimatedPinsStorageKnobHolder::pinHandler(int frame, std::size_t i) { pinsStorage().pinEnable(frame, i, true); }

void AnimatedPinsStorageKnobHolder::unpinHandlers(int frame) {
    // Every pin is disabled at this frame only; the pin list itself is shared by all frames.
    for (std::size_t i = 0; i < pinsStorage().pinsCount(); ++i) pinsStorage().pinEnable(frame, i, false);
}

void AnimatedPinsStorageKnobHolder::pinHandlers(int frame) {
    for (std::size_t i = 0; i < pinsStorage().pinsCount(); ++i) pinsStorage().pinEnable(frame, i, true);
}

void AnimatedPinsStorageKnobHolder::fillWithEnabledPointVectors(int frame, const Projector& projector,
                                                                std::vector<zp::Pin>& pins) const {
    const detail::ProjectorFunctor projection(frame, &projector);
    // Pins disabled at this frame are skipped, so indices into pins no longer match store indices.
    for (std::size_t i = 0; i < pinsStorage().pinsCount(); ++i) {
        zp::Pin p = pinsStorage().pin(frame, i, projection);
        if (p.enabled()) pins.push_back(p);
    }
}

void AnimatedPinsStorageKnobHolder::fillPointVectors(int frame, const Projector& projector,
                                                     std::vector<zp::Pin>& pins) const {
    const detail::ProjectorFunctor projection(frame, &projector);
    for (std::size_t i = 0; i < pinsStorage().pinsCount(); ++i) pins.push_back(pinsStorage().pin(frame, i, projection));
}

bool AnimatedPinsStorageKnobHolder::allHandlersUnpinned(int frame) const {
    return pinsStorage().allPinsDisabled(frame);
}

void AnimatedPinsStorageKnobHolder::springPinsBack(int frame) { pinsStorage().springPinsBack(frame); }

void AnimatedPinsStorageKnobHolder::fixate(int frame, const Projector& projector) {
    pinsStorage().fixate(frame, detail::ProjectorFunctor(frame, &projector));
}

// Before processKnobs has made the knob there is nothing to record.
void AnimatedPinsStorageKnobHolder::addToUndo(cn::Undo& undo) {
    if (m_knob) undo.addKnob(*m_knob);
}

void AnimatedPinsStorageKnobHolder::clear() { pinsStorage().removePins(); }

void AnimatedPinsStorageKnobHolder::clearAt(int) { pinsStorage().removePins(); }

}  // namespace tmk
