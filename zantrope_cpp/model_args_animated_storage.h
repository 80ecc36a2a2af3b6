#pragma once

#include <cstddef>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

namespace mw::tm {

// Model-argument vectors keyed by frame, blended linearly between keys. A store that is not animated
// keeps its one vector at NOT_ANIMATED_DEFAULT_FRAME.
//
// Text form: "<version> <argsCount>" then, per key in ascending order, " <frame> <hex>", the frame as
// %.20g and the hex the vector's little-endian doubles scrambled by mw::encodeModel, two upper-case
// digits per byte. Scripts saved by older releases start with "lk100" (head shape: byte count and hex
// for frame 0) or "mw101" (expressions); both read as version 1.
class ModelArgsAnimatedStorage {
public:
    static constexpr double NOT_ANIMATED_DEFAULT_FRAME = 0.0;

    ModelArgsAnimatedStorage(std::size_t argsCount, int version) : m_argsCount(argsCount), m_version(version) {}

    std::size_t argsCount() const { return m_argsCount; }
    int version() const { return m_version; }

    bool isKeyAt(double frame) const { return m_keys.count(frame) != 0; }
    std::vector<double> keyFrames() const;

    // The key's vector at a key; argsCount() zeros with no key; the nearest key's vector outside the
    // keyed range; between two keys (1 - t) a + t b. Keys of different lengths are blended over their
    // common length, the rest taken from the longer one.
    std::vector<double> modelArgsAt(double frame) const;
    std::vector<double> modelArgs() const { return modelArgsAt(NOT_ANIMATED_DEFAULT_FRAME); }

    void setModelArgsAt(double frame, const std::vector<double>& args) { m_keys[frame] = args; }
    void setModelArgs(const std::vector<double>& args) { setModelArgsAt(NOT_ANIMATED_DEFAULT_FRAME, args); }
    // Freezes the vector in force at the frame into a key.
    void setKeyAt(double frame) { setModelArgsAt(frame, modelArgsAt(frame)); }
    void removeKeyAt(double frame) { m_keys.erase(frame); }
    // The argument count and the version stay.
    void clear() { m_keys.clear(); }

    void serialize(std::ostream& out, bool braces) const;
    std::string serialize() const;
    // Replaces the keys from a text; true for an empty text (count and version kept). On false the store
    // holds no key and keeps its count and version.
    bool deserialize(const char* text);
    bool deserialize(const std::string& text);

    // One vector alone, for copying and pasting: its hex, 16 digits per value.
    static std::string serialize(const std::vector<double>& args);
    // Fills the pre-sized out from exactly 16 hex digits per value; out stays unchanged on false.
    static bool deserialize(const char* text, std::vector<double>& out);
    static bool deserialize(const std::string& text, std::vector<double>& out);

private:
    std::size_t m_argsCount;
    int m_version;
    std::map<double, std::vector<double>> m_keys;
};

}  // namespace mw::tm
