#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include <glm/vec2.hpp>

#include "zantrope_cpp/pin.h"

namespace zp::detail {

class TextIArchive;
class TextOArchive;

// Pins per keyframe: each frame holds its own list of pins in the order they were added. A frame
// whose last pin was removed stays a keyframe with an empty list.
//
// pin, movePin, pinEnable and removePin require an existing frame entry and index < pinsCount(frame).
class PinsStorage {
public:
    static constexpr unsigned CLASS_VERSION = 1;

    PinsStorage() = default;

    std::size_t keyframesCount() const { return m_pins.size(); }
    std::vector<int> keyframes() const;

    std::size_t pinsCount(int frame) const;
    Pin pin(int frame, std::size_t index) const;

    void addPin(int frame, const Pin& pin);
    // Moving a pin always enables it.
    void movePin(int frame, std::size_t index, const glm::vec2& imgPos);
    void pinEnable(int frame, std::size_t index, bool enabled);
    void removePin(int frame, std::size_t index);
    void removePins(int frame);

    // The pins archive text.
    std::string serialize() const;
    // Replaces the content from a pins archive text; false when it cannot be read. After a failure past
    // the header the store holds the frame entries read in full.
    bool deserialize(const std::string& text);
    bool deserialize(const char* text);

    void save(TextOArchive& ar) const;
    void load(TextIArchive& ar, unsigned classVersion);

private:
    std::map<int, std::vector<Pin>> m_pins;
};

}  // namespace zp::detail
