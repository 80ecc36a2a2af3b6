#pragma once

#include <cstddef>
#include <vector>

#include <glm/vec2.hpp>

#include "zantrope_cpp/pin.h"

namespace DD {
namespace Image {
class Knob_Closure;
}  // namespace Image
}  // namespace DD

namespace cn {
class Undo;
}

namespace tmk {

class Projector;

// The pins of a pin knob, whichever store holds them. Frames are integer frames (host time
// truncated toward zero); pin indices stay below pinsCount(frame). The fill operations append.
class GeneralPinsStorageI {
public:
    virtual ~GeneralPinsStorageI() = default;

    virtual void processKnobs(DD::Image::Knob_Closure& f) = 0;
    virtual void addHandler(int frame, const zp::Pin& pin) = 0;
    virtual void moveHandler(int frame, std::size_t i, const glm::vec2& position) = 0;
    virtual void deleteHandler(int frame, std::size_t i) = 0;
    virtual std::size_t pinsCount(int frame) const = 0;
    virtual void pinHandler(int frame, std::size_t i) = 0;
    virtual void unpinHandlers(int frame) = 0;
    virtual void pinHandlers(int frame) = 0;
    virtual void fillWithEnabledPointVectors(int frame, const Projector& projector,
                                             std::vector<zp::Pin>& pins) const = 0;
    virtual void fillPointVectors(int frame, const Projector& projector, std::vector<zp::Pin>& pins) const = 0;
    virtual bool allHandlersUnpinned(int frame) const = 0;
    virtual void springPinsBack(int frame) = 0;
    virtual void fixate(int frame, const Projector& projector) = 0;
    virtual void addToUndo(cn::Undo& undo) = 0;
    virtual void clear() = 0;
    virtual void clearAt(int frame) = 0;
};

}  // namespace tmk
