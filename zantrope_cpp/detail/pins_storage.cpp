/*
 * Keeps pins in a map from frame number to a vector, so keyframes come out in ascending frame
 * order and each frame's pins keep the order they were added in. Lookups through at() throw
 * std::out_of_range for a missing frame or index, while pinsCount answers 0 for an unknown frame.
 * Text serialization goes through the archive helpers, and save and load archive only the map.
 */
#include "zantrope_cpp/detail/pins_storage.h"

#include <sstream>
#include <stdexcept>

#include "zantrope_cpp/detail/pin_archive.h"
#include "zantrope_cpp/detail/serialize.h"

namespace zp::detail {

std::vector<int> PinsStorage::keyframes() const {
    std::vector<int> frames;
    frames.reserve(m_pins.size());
    for (const auto& entry : m_pins) {
        frames.push_back(entry.first);
    }
    return frames;
}

std::size_t PinsStorage::pinsCount(int frame) const {
    const auto it = m_pins.find(frame);
    return it == m_pins.end() ? 0 : it->second.size();
}

Pin PinsStorage::pin(int frame, std::size_t index) const { return m_pins.at(frame).at(index); }

// operator[] creates the frame entry on first use, which is how a frame becomes a keyframe.
void PinsStorage::addPin(int frame, const Pin& pin) { m_pins[frame].push_back(pin); }

void PinsStorage::movePin(int frame, std::size_t index, const glm::vec2& imgPos) {
    Pin& pin = m_pins.at(frame).at(index);
    pin.setEnabled(true);
    pin.setImgPos(imgPos);
}

void PinsStorage::pinEnable(int frame, std::size_t index, bool enabled) {
    m_pins.at(frame).at(index).setEnabled(enabled);
}

void PinsStorage::removePin(int frame, std::size_t index) {
    std::vector<Pin>& pins = m_pins.at(frame);
    // Checked here because erase with an iterator at or past the end is undefined rather than
    // throwing.
    if (index >= pins.size()) {
        throw std::out_of_range("PinsStorage::removePin: no such pin");
    }
    pins.erase(pins.begin() + static_cast<std::ptrdiff_t>(index));
}

void PinsStorage::removePins(int frame) { m_pins.erase(frame); }

std::string PinsStorage::serialize() const {
    std::ostringstream out;
    detail::serialize(out, *this);
    return out.str();
}

bool PinsStorage::deserialize(const std::string& text) {
    std::istringstream in(text);
    return detail::deserialize(in, *this);
}

// A null pointer reads as the empty text, which fails at the archive header and returns false.
bool PinsStorage::deserialize(const char* text) { return deserialize(std::string(text ? text : "")); }

void PinsStorage::save(TextOArchive& ar) const { ar.save(m_pins); }

void PinsStorage::load(TextIArchive& ar, unsigned classVersion) {
    // A refused version reaches detail::deserialize as SerializationException and comes out as a
    // false return.
    if (classVersion == 0) {
        throw SerializationException(0, "unsupported version");
    }
    ar.load(m_pins);
}

}  // namespace zp::detail
