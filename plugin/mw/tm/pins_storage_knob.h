#pragma once

#include <iosfwd>

#include "DDImage/Knob.h"
#include "plugin/tm/general_pins_storage_i.h"
#include "plugin/tm/point_table.h"
#include "zantrope_cpp/detail/pins_storage.h"

namespace mw::tm {

// "pins_storage": the head builder's pins, one list per keyframe, written into the host script as
// the pins archive. Always written, an empty store included.
class PinsStorageKnob : public DD::Image::Knob {
public:
    PinsStorageKnob(DD::Image::Knob_Closure* closure, const char* name);
    ~PinsStorageKnob() override;
    const char* Class() const override;
    // A text that is not an archive is refused and leaves the pins as they were.
    bool from_script(const char* text) override;
    bool to_script(std::ostream& out, const DD::Image::OutputContext* context, bool quote) const override;
    bool not_default() const override { return true; }

    zp::detail::PinsStorage& pinsStorage() { return m_storage; }
    const zp::detail::PinsStorage& pinsStorage() const { return m_storage; }

private:
    zp::detail::PinsStorage m_storage;
};

namespace outdated {

// The head builder's legacy "handlers" table: the shared columns and the keyframe of each row.
class FacePointTable : public ::tmk::outdated::PointTable {
public:
    void formatTableKnob(DD::Image::Table_KnobI& table) override;
    // Moves the rows into the store, replacing its pins, and deletes them; nothing without rows.
    void migrateTo(zp::detail::PinsStorage& storage);
};

}  // namespace outdated

// The head builder's pins through the pin knobs' storage interface. Pins live per keyframe, so
// springing back and fixing pins have nothing to do.
class PinsStorageKnobHolder : public ::tmk::GeneralPinsStorageI {
public:
    void processKnobs(DD::Image::Knob_Closure& f) override;
    void addHandler(int frame, const zp::Pin& pin) override;
    void moveHandler(int frame, std::size_t i, const glm::vec2& position) override;
    void deleteHandler(int frame, std::size_t i) override;
    std::size_t pinsCount(int frame) const override;
    void pinHandler(int frame, std::size_t i) override;
    void unpinHandlers(int frame) override;
    void pinHandlers(int frame) override;
    void fillWithEnabledPointVectors(int frame, const ::tmk::Projector& projector,
                                     std::vector<zp::Pin>& pins) const override;
    void fillPointVectors(int frame, const ::tmk::Projector& projector, std::vector<zp::Pin>& pins) const override;
    bool allHandlersUnpinned(int) const override { return false; }
    void springPinsBack(int) override {}
    void fixate(int, const ::tmk::Projector&) override {}
    void addToUndo(cn::Undo& undo) override;
    void clear() override;
    void clearAt(int frame) override;

    zp::detail::PinsStorage& pinsStorage() { return m_knob->pinsStorage(); }
    const zp::detail::PinsStorage& pinsStorage() const { return m_knob->pinsStorage(); }

private:
    PinsStorageKnob* m_knob = nullptr;
    outdated::FacePointTable m_table;
};

}  // namespace mw::tm
