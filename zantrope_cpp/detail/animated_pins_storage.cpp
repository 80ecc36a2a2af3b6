/*
 * Keeps pins across frames: each pin has a surface point and, per frame, an optional image
 * position and an enabled flag, while m_keyframes maps each frame to the indices of pins with data
 * there. Each mutator that creates frame data goes through frameData or registers the index
 * itself, so the two sides agree; isValidState checks that agreement and rebuildKeyframes restores
 * it from the pins. A missing position falls back to the caller's projector. Text archives carry
 * the pins first, then the keyframe sets.
 */
#include "zantrope_cpp/detail/animated_pins_storage.h"

#include <sstream>
#include <stdexcept>

#include "zantrope_cpp/detail/pin_archive.h"
#include "zantrope_cpp/detail/serialize.h"

namespace zp::detail {

using FrameData = AnimatedPinsStorage::AnimatedPin::FrameData;

// The optional position comes first, then the flag; load reads them in the same order.
void FrameData::save(TextOArchive& ar) const {
    ar.save(imgPos());
    ar.writeBool(m_enabled);
}

// An absent position clears any stored one rather than keeping it.
void FrameData::load(TextIArchive& ar, unsigned) {
    boost::optional<glm::vec2> imgPos;
    ar.load(imgPos);
    if (imgPos) {
        setImgPos(*imgPos);
    } else {
        clearImgPos();
    }
    m_enabled = ar.readBool();
}

bool AnimatedPinsStorage::AnimatedPin::enabledAt(int frame) const {
    const auto it = m_frames.find(frame);
    // A pin with no data for the frame counts as enabled there.
    return it == m_frames.end() || it->second.enabled();
}

void AnimatedPinsStorage::AnimatedPin::save(TextOArchive& ar) const {
    ar.save(m_surfacePoint);
    ar.save(m_frames);
}

void AnimatedPinsStorage::AnimatedPin::load(TextIArchive& ar, unsigned classVersion) {
    ar.load(m_surfacePoint);
    // Version 0 stored positions by frame plus one flag for all of them, spread here onto each
    // frame.
    if (classVersion >= 1) {
        ar.load(m_frames);
        return;
    }
    std::map<int, glm::vec2> positions;
    ar.load(positions);
    const bool enabled = ar.readBool();
    // Cleared so frames from the previous state do not survive the load.
    m_frames.clear();
    for (const auto& entry : positions) {
        FrameData data;
        data.setImgPos(entry.second);
        data.setEnabled(enabled);
        m_frames.emplace(entry.first, data);
    }
}

std::vector<int> AnimatedPinsStorage::keyframes() const {
    std::vector<int> frames;
    frames.reserve(m_keyframes.size());
    for (const auto& entry : m_keyframes) {
        frames.push_back(entry.first);
    }
    return frames;
}

// at() throws std::out_of_range before anything changes; otherwise operator[] creates the frame's
// data if absent and the frame is registered for this pin.
FrameData& AnimatedPinsStorage::frameData(int frame, std::size_t index) {
    FrameData& data = m_pins.at(index).m_frames[frame];
    m_keyframes[frame].insert(index);
    return data;
}

void AnimatedPinsStorage::addPin(int frame, const Pin& pin) {
    AnimatedPin added(pin.surfacePoint());
    FrameData& data = added.m_frames[frame];
    data.setImgPos(pin.imgPos());
    data.setEnabled(pin.enabled());
    m_pins.push_back(std::move(added));
    // After push_back the new pin's index is size() - 1: with 3 pins before, it is 3.
    m_keyframes[frame].insert(m_pins.size() - 1);
}

// A pin without frame data is in no keyframe set, shows its projected point on every frame and
// counts as enabled on each.
void AnimatedPinsStorage::addPinNoKeyframes(const SurfacePoint& surfacePoint) { m_pins.emplace_back(surfacePoint); }

void AnimatedPinsStorage::movePin(int frame, std::size_t index, const glm::vec2& imgPos) {
    frameData(frame, index).setImgPos(imgPos);
}

void AnimatedPinsStorage::pinEnable(int frame, std::size_t index, bool enabled) {
    frameData(frame, index).setEnabled(enabled);
}

// Erasing shifts later pins down one: removing pin 1 of 0, 1, 2 makes the old pin 2 index 1.
void AnimatedPinsStorage::removePin(std::size_t index) {
    if (index >= m_pins.size()) {
        throw std::out_of_range("AnimatedPinsStorage::removePin: no such pin");
    }
    m_pins.erase(m_pins.begin() + static_cast<std::ptrdiff_t>(index));
    // The keyframe sets follow the pins' own frames, renumbered past the removed pin.
    rebuildKeyframes();
}

// Both are cleared so that no keyframe set names a pin that is gone.
void AnimatedPinsStorage::removePins() {
    m_pins.clear();
    m_keyframes.clear();
}

// Frame entries and their flags stay, so the keyframe sets are unchanged; these pins fall back to
// projection on that frame.
void AnimatedPinsStorage::springPinsBack(int frame) {
    for (AnimatedPin& pin : m_pins) {
        const auto it = pin.m_frames.find(frame);
        if (it != pin.m_frames.end()) {
            it->second.clearImgPos();
        }
    }
}

// Each pin without a position on the frame gets its projected point there and becomes keyed on it;
// stored positions stay.
void AnimatedPinsStorage::fixate(int frame, const Projector& projector) {
    for (std::size_t i = 0; i < m_pins.size(); ++i) {
        AnimatedPin& pin = m_pins[i];
        const auto it = pin.m_frames.find(frame);
        if (it != pin.m_frames.end() && it->second.imgPos()) {
            continue;
        }
        // Projected before anything changes, so a throwing projector leaves this pin untouched.
        const glm::vec2 projected = projector(pin.m_surfacePoint);
        frameData(frame, i).setImgPos(projected);
    }
}

// A stored position for the frame wins; otherwise the surface point is projected.
glm::vec2 AnimatedPinsStorage::getImgPoint(std::size_t index, int frame, const Projector& projector) const {
    const AnimatedPin& pin = m_pins.at(index);
    const auto it = pin.m_frames.find(frame);
    if (it != pin.m_frames.end() && it->second.imgPos()) {
        return *it->second.imgPos();
    }
    return projector(pin.m_surfacePoint);
}

Pin AnimatedPinsStorage::pin(int frame, std::size_t index, const Projector& projector) const {
    const AnimatedPin& animated = m_pins.at(index);
    return Pin(getImgPoint(index, frame, projector), animated.surfacePoint(), animated.enabledAt(frame));
}

// Also true when there are no pins.
bool AnimatedPinsStorage::allPinsDisabled(int frame) const {
    for (const AnimatedPin& pin : m_pins) {
        if (pin.enabledAt(frame)) {
            return false;
        }
    }
    return true;
}

// The keyframe sets and the pins' frame data must name the same pairs both ways, and no set may be
// empty: frame 5 listing pin 2 needs pin 2 to have data for frame 5, and the reverse.
bool AnimatedPinsStorage::isValidState() const {
    for (const auto& entry : m_keyframes) {
        if (entry.second.empty()) {
            return false;
        }
        for (std::size_t i : entry.second) {
            if (i >= m_pins.size() || m_pins[i].m_frames.count(entry.first) == 0) {
                return false;
            }
        }
    }
    for (std::size_t i = 0; i < m_pins.size(); ++i) {
        for (const auto& entry : m_pins[i].m_frames) {
            const auto keyframe = m_keyframes.find(entry.first);
            if (keyframe == m_keyframes.end() || keyframe->second.count(i) == 0) {
                return false;
            }
        }
    }
    return true;
}

// A frame gets a set only when some pin has data for it, so no empty set arises.
void AnimatedPinsStorage::rebuildKeyframes() {
    m_keyframes.clear();
    for (std::size_t i = 0; i < m_pins.size(); ++i) {
        for (const auto& entry : m_pins[i].m_frames) {
            m_keyframes[entry.first].insert(i);
        }
    }
}

std::string AnimatedPinsStorage::serialize() const {
    std::ostringstream out;
    detail::serialize(out, *this);
    return out.str();
}

bool AnimatedPinsStorage::deserialize(const std::string& text) {
    std::istringstream in(text);
    // A text that parses but whose sets disagree with the pins also counts as a failure.
    if (detail::deserialize(in, *this) && isValidState()) {
        return true;
    }
    // The keyframe sets of a damaged text cannot be trusted, and after a failure inside the pin list
    // the old sets would name pins of the old store; the pins' own frame data say which are keyed.
    // For a store the failure left untouched this changes nothing.
    rebuildKeyframes();
    return false;
}

// A null pointer is read as an empty string rather than dereferenced.
bool AnimatedPinsStorage::deserialize(const char* text) { return deserialize(std::string(text ? text : "")); }

void AnimatedPinsStorage::save(TextOArchive& ar) const {
    ar.save(m_pins);
    ar.save(m_keyframes);
}

void AnimatedPinsStorage::load(TextIArchive& ar, unsigned classVersion) {
    // Only this class's version 0 is refused; the pins carry their own version, which
    // AnimatedPin::load handles.
    if (classVersion == 0) {
        throw SerializationException(0, "unsupported version");
    }
    ar.load(m_pins);
    ar.load(m_keyframes);
}

}  // namespace zp::detail
