#pragma once

#include <iosfwd>
#include <string>

#include "DDImage/Knob.h"
#include "zantrope_cpp/detail/animated_pins_storage.h"

namespace tmk {

// "animated_pins_storage": the pins shared by every frame of a node, written into the host script
// as the animated pins archive. Always written, an empty store included.
class AnimatedPinsStorageKnob : public DD::Image::Knob {
public:
    AnimatedPinsStorageKnob(DD::Image::Knob_Closure* closure, const char* name);
    ~AnimatedPinsStorageKnob() override;
    const char* Class() const override;
    // A text that is not an archive is refused and leaves the pins as they were.
    bool from_script(const char* text) override;
    bool to_script(std::ostream& out, const DD::Image::OutputContext* context, bool quote) const override;
    bool not_default() const override { return true; }

    zp::detail::AnimatedPinsStorage& animatedPinsStorage() { return m_storage; }
    const zp::detail::AnimatedPinsStorage& animatedPinsStorage() const { return m_storage; }

private:
    zp::detail::AnimatedPinsStorage m_storage;
};

// Whether a text begins like an archive of the core API (its serialization header), so that a
// text that is none never reaches a store.
bool looksLikePinsArchive(const char* text);

// A pin knob's script text: the store's archive, in braces when the host asks for a quoted value.
void writePinsArchive(std::ostream& out, const std::string& archive, bool quote);

// Reads a pin knob's script text into a store; a text that is no archive leaves the store as it was.
template <class Storage>
bool readPinsArchive(Storage& storage, const char* text) {
    return looksLikePinsArchive(text) && storage.deserialize(text);
}

}  // namespace tmk
