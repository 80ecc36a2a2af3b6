/*
 * Keeps a head node's pins in a custom knob that writes them into the script as an archive, and
 * gives the pin tool access to that store through PinsStorageKnobHolder. On each knob pass, the
 * holder first lets the legacy point table declare its knobs and then captures the new knob while
 * knobs are being made. After that it moves any legacy table rows into the knob's per-keyframe
 * store. Every pin operation of the holder goes through pinsStorage(), which dereferences m_knob,
 * so these calls need a processKnobs pass that found the knob.
 */
#include "plugin/mw/tm/pins_storage_knob.h"

#include <ostream>

#include "plugin/cn/host_compat.h"
#include "plugin/cn/undo.h"
#include "plugin/tm/animated_pins_storage_knob.h"
#include "zantrope_cpp/detail/convert.h"

namespace mw::tm {

namespace compat = cn::compat;

PinsStorageKnob::PinsStorageKnob(DD::Image::Knob_Closure* closure, const char* name) : DD::Image::Knob(closure, name) {}

PinsStorageKnob::~PinsStorageKnob() = default;

const char* PinsStorageKnob::Class() const { return "PinsStorageKnob"; }

// The archive reader fills m_storage directly, and its result is what the host gets as success or
// failure.
bool PinsStorageKnob::from_script(const char* text) { return ::tmk::readPinsArchive(m_storage, text); }

// The output context is ignored, so the same whole store is written whatever the frame, and the
// call reports success every time.
bool PinsStorageKnob::to_script(std::ostream& out, const DD::Image::OutputContext*, bool quote) const {
    ::tmk::writePinsArchive(out, m_storage.serialize(), quote);
    return true;
}

namespace outdated {

// Adds a frame column after the shared point-table columns; migrateTo reads each row's keyframe
// from it.
void FacePointTable::formatTableKnob(DD::Image::Table_KnobI& table) {
    ::tmk::outdated::PointTable::formatTableKnob(table);
    compat::addTableColumn(table, "frame", "frame", compat::TABLE_NUMBER_COLUMN, true, 50, false);
}

void FacePointTable::migrateTo(zp::detail::PinsStorage& storage) {
    const int rows = rowCount();
    // With no rows the store is left alone, so pins already read from the archive survive.
    if (rows == 0) return;
    const DD::Image::Table_KnobI& t = *table();
    // The store is reset before filling, so the legacy rows replace whatever the archive gave
    // rather than adding to it.
    storage = zp::detail::PinsStorage();
    for (int r = 0; r < rows; ++r) {
        const double f = compat::cellNumber(t, r, FRAME);
        // Both coordinates are read at the row's own frame, so an animated cell gives the value
        // keyed there.
        const glm::vec2 position(static_cast<float>(compat::cellValueAt(t, r, X2D, f)),
                                 static_cast<float>(compat::cellValueAt(t, r, Y2D, f)));
        // Each migrated pin is enabled; a fractional frame is truncated toward zero as the key,
        // e.g. 12.7 goes to keyframe 12.
        storage.addPin(static_cast<int>(f), zp::Pin(position, zp::detail::convert(surfacePoint(r)), true));
    }
    // Emptying the table makes later passes stop at the row check, so the rows are moved only
    // once.
    holder().clearTable();
}

}  // namespace outdated

void PinsStorageKnobHolder::processKnobs(DD::Image::Knob_Closure& f) {
    // The legacy table declares its knobs on every pass, beside the new knob, so scripts still
    // holding the table can be read.
    m_table.processKnobs(f);
    PinsStorageKnob* knob = compat::makeCustomKnob<PinsStorageKnob>(f, "pins_storage");
    // Only the pass that makes knobs replaces m_knob; the pointer returned on other passes is not
    // kept.
    if (compat::makingKnobs(f) && knob) m_knob = knob;
    // Runs on every pass once the knob exists; it costs nothing while the table is empty.
    if (m_knob) m_table.migrateTo(m_knob->pinsStorage());
}

void PinsStorageKnobHolder::addHandler(int frame, const zp::Pin& pin) { pinsStorage().addPin(frame, pin); }

// Pins are addressed by keyframe and by index within that frame's list.
void PinsStorageKnobHolder::moveHandler(int frame, std::size_t i, const glm::vec2& position) {
    pinsStorage().movePin(frame, i, position);
}

void PinsStorageKnobHolder::deleteHandler(int frame, std::size_t i) { pinsStorage().removePin(frame, i); }

std::size_t PinsStorageKnobHolder::pinsCount(int frame) const { return pinsStorage().pinsCount(frame); }

void PinsStorageKnobHolder::pinHandler(int frame, std::size_t i) { pinsStorage().pinEnable(frame, i, true); }

void PinsStorageKnobHolder::unpinHandlers(int frame) {
    // Unpinning disables each pin of the frame instead of removing it, so pinHandlers can enable
    // them again.
    for (std::size_t i = 0; i < pinsStorage().pinsCount(frame); ++i) pinsStorage().pinEnable(frame, i, false);
}

void PinsStorageKnobHolder::pinHandlers(int frame) {
    for (std::size_t i = 0; i < pinsStorage().pinsCount(frame); ++i) pinsStorage().pinEnable(frame, i, true);
}

// The projector is unused and pins come back as stored; they are appended, so the caller's vector
// is not cleared.
void PinsStorageKnobHolder::fillWithEnabledPointVectors(int frame, const ::tmk::Projector&,
                                                        std::vector<zp::Pin>& pins) const {
    for (std::size_t i = 0; i < pinsStorage().pinsCount(frame); ++i) {
        zp::Pin p = pinsStorage().pin(frame, i);
        if (p.enabled()) pins.push_back(p);
    }
}

void PinsStorageKnobHolder::fillPointVectors(int frame, const ::tmk::Projector&, std::vector<zp::Pin>& pins) const {
    for (std::size_t i = 0; i < pinsStorage().pinsCount(frame); ++i) pins.push_back(pinsStorage().pin(frame, i));
}

void PinsStorageKnobHolder::addToUndo(cn::Undo& undo) {
    // Before processKnobs has found the knob, there is nothing to add to the undo group.
    if (m_knob) undo.addKnob(*m_knob);
}

void PinsStorageKnobHolder::clear() {
    // Walks the store's keyframes and empties each one's pin list.
    for (int frame : pinsStorage().keyframes()) pinsStorage().removePins(frame);
}

void PinsStorageKnobHolder::clearAt(int frame) { pinsStorage().removePins(frame); }

}  // namespace mw::tm
