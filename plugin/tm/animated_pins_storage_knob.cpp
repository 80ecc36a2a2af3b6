#include "plugin/tm/animated_pins_storage_knob.h"

#include <cstring>
#include <ostream>

namespace tmk {

AnimatedPinsStorageKnob::AnimatedPinsStorageKnob(DD::Image::Knob_Closure* closure, const char* name)
    : DD::Image::Knob(closure, name) {}

AnimatedPinsStorageKnob::~AnimatedPinsStorageKnob() = default;

const char* AnimatedPinsStorageKnob::Class() const { return "AnimatedPinsStorage"; }

bool AnimatedPinsStorageKnob::from_script(const char* text) {
    if (!looksLikePinsArchive(text)) return false;
    return m_storage.deserialize(text);
}

bool AnimatedPinsStorageKnob::to_script(std::ostream& out, const DD::Image::OutputContext*, bool quote) const {
    if (quote) out << '{';
    out << m_storage.serialize();
    if (quote) out << '}';
    return true;
}

bool looksLikePinsArchive(const char* text) {
    if (!text) return false;
    while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r') ++text;
    // The header: the length of the signature, then the signature itself.
    static const char SIGNATURE[] = "serialization::archive";
    const char* p = text;
    while (*p >= '0' && *p <= '9') ++p;
    if (p == text || *p != ' ') return false;
    return std::strncmp(p + 1, SIGNATURE, sizeof(SIGNATURE) - 1) == 0;
}

}  // namespace tmk
