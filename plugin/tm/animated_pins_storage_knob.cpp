/*
 * A host knob that holds the animated pins store and reads and writes it as script text. Writing
 * always succeeds with the store's serialized archive, braced when the host asks for a quoted
 * value. Reading checks the text's header first and only then hands the text to the store.
 */
#include "plugin/tm/animated_pins_storage_knob.h"

#include <cstring>
#include <ostream>

namespace tmk {

AnimatedPinsStorageKnob::AnimatedPinsStorageKnob(DD::Image::Knob_Closure* closure, const char* name)
    : DD::Image::Knob(closure, name) {}

AnimatedPinsStorageKnob::~AnimatedPinsStorageKnob() = default;

const char* AnimatedPinsStorageKnob::Class() const { return "AnimatedPinsStorage"; }

bool AnimatedPinsStorageKnob::from_script(const char* text) { return readPinsArchive(m_storage, text); }

bool AnimatedPinsStorageKnob::to_script(std::ostream& out, const DD::Image::OutputContext*, bool quote) const {
    writePinsArchive(out, m_storage.serialize(), quote);
    return true;
}

void writePinsArchive(std::ostream& out, const std::string& archive, bool quote) {
    if (quote) out << '{';
    out << archive;
    if (quote) out << '}';
}

bool looksLikePinsArchive(const char* text) {
    if (!text) return false;
    while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r') ++text;
    // The header: the length of the signature, then the signature itself.
    static const char SIGNATURE[] = "serialization::archive";
    const char* p = text;
    while (*p >= '0' && *p <= '9') ++p;
    if (p == text || *p != ' ') return false;
    // Any run of digits passes, as in "22 serialization::archive ...". A text with no digits, or
    // with no space after them, is refused before the store sees it.
    return std::strncmp(p + 1, SIGNATURE, sizeof(SIGNATURE) - 1) == 0;
}

}  // namespace tmk
