/*
 * Stores model-argument vectors per frame in an ordered map and converts them to and from one text
 * line. For each vector, the raw little-endian doubles go through mw::encodeModel and are written
 * as hex. decodeArgs unhexes and applies the same pass before copying the bytes back into doubles.
 * deserialize reads a header, or one of two legacy tags, then frame/hex pairs into a fresh map,
 * and commits count, version and keys only at the end. The static pair handles one vector with no
 * header or frame.
 */
#include "zantrope_cpp/model_args_animated_storage.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <ostream>
#include <sstream>

#include <boost/algorithm/hex.hpp>

#include "face_core/model/encode_model.h"

namespace mw::tm {

namespace {

// The byte copies in encodeArgs and decodeArgs reinterpret doubles in host byte order, so the text
// only matches the format on little-endian hosts.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "argument texts hold little-endian doubles");

constexpr std::size_t VALUE_BYTES = sizeof(double);
constexpr std::size_t VALUE_DIGITS = 2 * VALUE_BYTES;

// Head models have a few hundred arguments at most; a larger count is damage, and a store would
// hand out vectors of that length.
constexpr std::size_t MAX_ARGS_COUNT = std::size_t(1) << 16;

const char LEGACY_SHAPE_TAG[] = "lk100";
const char LEGACY_EXPRESSION_TAG[] = "mw101";
constexpr int LEGACY_VERSION = 1;
constexpr std::size_t LEGACY_SHAPE_ARGS_COUNT = 115;
constexpr std::size_t LEGACY_EXPRESSION_ARGS_COUNT = 18;

// Two doubles give 16 bytes and a 32-digit hex string; an empty vector gives an empty string.
std::string encodeArgs(const std::vector<double>& args) {
    std::vector<unsigned char> bytes(args.size() * VALUE_BYTES);
    if (!bytes.empty()) {
        std::memcpy(bytes.data(), args.data(), bytes.size());
    }
    mw::encodeModel(bytes.data(), bytes.size());
    std::string hex;
    hex.reserve(2 * bytes.size());
    boost::algorithm::hex(bytes.begin(), bytes.end(), std::back_inserter(hex));
    return hex;
}

// The values of a hex text of whole doubles; false for any other character, or a digit count that
// is not 16 per value.
bool decodeArgs(const char* hex, std::size_t digits, std::vector<double>& out) {
    // The digit check runs before unhex, so boost's unhex, which throws on a non-hex character or
    // an odd digit count, never sees such input. A multiple of 16 digits is always even.
    if (digits % VALUE_DIGITS != 0 ||
        !std::all_of(hex, hex + digits, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; })) {
        return false;
    }
    std::vector<unsigned char> bytes;
    bytes.reserve(digits / 2);
    boost::algorithm::unhex(hex, hex + digits, std::back_inserter(bytes));
    mw::encodeModel(bytes.data(), bytes.size());
    out.assign(bytes.size() / VALUE_BYTES, 0.0);
    if (!bytes.empty()) {
        std::memcpy(out.data(), bytes.data(), bytes.size());
    }
    return true;
}

// Skips one leading '+', which std::from_chars rejects for integers, and requires the whole word
// to be consumed. "+42" gives 42, while "42x" and "+" fail.
template <class T>
bool parseWhole(const std::string& word, T& value) {
    const char* begin = word.data();
    const char* end = begin + word.size();
    if (begin != end && *begin == '+') {
        ++begin;
    }
    const auto result = std::from_chars(begin, end, value);
    return result.ec == std::errc() && result.ptr == end && begin != end;
}

// Unlike parseWhole, this allows no leading '+'. Exponent forms such as "1e3" are accepted, but
// infinity and NaN are refused, so every key is a finite map key.
bool parseFrame(const std::string& word, double& frame) {
    const char* end = word.data() + word.size();
    const auto result = std::from_chars(word.data(), end, frame, std::chars_format::general);
    return result.ec == std::errc() && result.ptr == end && std::isfinite(frame);
}

template <class T>
std::string formatInteger(T value) {
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    return std::string(buffer, result.ptr);
}

// %.20g in the C locale: whole frames come out as plain integers.
std::string formatFrame(double frame) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), frame, std::chars_format::general, 20);
    return std::string(buffer, result.ptr);
}

}  // namespace

std::vector<double> ModelArgsAnimatedStorage::keyFrames() const {
    std::vector<double> frames;
    frames.reserve(m_keys.size());
    for (const auto& key : m_keys) {
        frames.push_back(key.first);
    }
    return frames;
}

// With keys at 0 holding [0, 2] and at 10 holding [10, 4], frame 2.5 gives t = 0.25 and [2.5,
// 2.5]. Frame -1 gives [0, 2] and frame 12 gives [10, 4]. The exact lookup comes first, so a key
// frame returns its own vector without blending.
std::vector<double> ModelArgsAnimatedStorage::modelArgsAt(double frame) const {
    const auto exact = m_keys.find(frame);
    if (exact != m_keys.end()) {
        return exact->second;
    }
    if (m_keys.empty()) {
        return std::vector<double>(m_argsCount, 0.0);
    }
    const auto upper = m_keys.upper_bound(frame);
    if (upper == m_keys.begin()) {
        return upper->second;
    }
    if (upper == m_keys.end()) {
        return std::prev(upper)->second;
    }
    const auto lower = std::prev(upper);
    const std::vector<double>& a = lower->second;
    const std::vector<double>& b = upper->second;
    const double t = (frame - lower->first) / (upper->first - lower->first);
    // Starting from a copy of the longer vector keeps its tail unchanged. If a has 3 values and b
    // has 2, the first two are blended and a's third is kept.
    std::vector<double> result = a.size() >= b.size() ? a : b;
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        result[i] = (1.0 - t) * a[i] + t * b[i];
    }
    return result;
}

void ModelArgsAnimatedStorage::serialize(std::ostream& out, bool braces) const {
    std::string text;
    if (braces) {
        text += '{';
    }
    text += formatInteger(m_version);
    text += ' ';
    text += formatInteger(m_argsCount);
    for (const auto& key : m_keys) {
        text += ' ';
        text += formatFrame(key.first);
        text += ' ';
        text += encodeArgs(key.second);
    }
    if (braces) {
        text += '}';
    }
    out << text;
}

std::string ModelArgsAnimatedStorage::serialize() const {
    std::ostringstream out;
    serialize(out, false);
    return out.str();
}

// A null pointer still clears the keys, so it ends in the same state as the string overload's
// failure.
bool ModelArgsAnimatedStorage::deserialize(const char* text) {
    if (text == nullptr) {
        m_keys.clear();
        return false;
    }
    return deserialize(std::string(text));
}

bool ModelArgsAnimatedStorage::deserialize(const std::string& text) {
    m_keys.clear();
    std::istringstream in(text);
    std::string word;
    if (!(in >> word)) {
        return true;
    }

    std::size_t argsCount = m_argsCount;
    int version = m_version;
    const bool legacyShape = word == LEGACY_SHAPE_TAG;
    if (legacyShape) {
        argsCount = LEGACY_SHAPE_ARGS_COUNT;
        version = LEGACY_VERSION;
    } else if (word == LEGACY_EXPRESSION_TAG) {
        argsCount = LEGACY_EXPRESSION_ARGS_COUNT;
        version = LEGACY_VERSION;
    } else {
        if (!parseWhole(word, version)) {
            return false;
        }
        // A text holding only a version keeps the store's own count. The second word is read only
        // here, so legacy texts go straight to their records.
        if (in >> word && (!parseWhole(word, argsCount) || argsCount > MAX_ARGS_COUNT)) {
            return false;
        }
    }

    // Records: "<frame> <hex>", or "<byte count> <hex>" for frame 0 in the legacy shape text. Reading
    // ends at the first record whose words cannot be read; a record whose hex is damaged fails the text.
    std::map<double, std::vector<double>> keys;
    std::string hex;
    // A trailing word with no hex after it ends the loop without failing the text.
    while (in >> word && in >> hex) {
        double frame = NOT_ANIMATED_DEFAULT_FRAME;
        if (legacyShape) {
            std::size_t bytes = 0;
            if (!parseWhole(word, bytes)) {
                break;
            }
            // The count is stored apart from its hex; both must describe the same whole doubles.
            if (bytes % VALUE_BYTES != 0 || hex.size() % 2 != 0 || bytes != hex.size() / 2) {
                return false;
            }
        } else if (!parseFrame(word, frame)) {
            break;
        }
        std::vector<double> args;
        if (!decodeArgs(hex.data(), hex.size(), args)) {
            return false;
        }
        // emplace keeps the first record of a frame and drops later duplicates. That includes
        // every legacy record after the first, since all of them use frame 0.
        keys.emplace(frame, std::move(args));
    }

    // Reached only on success, so every earlier return leaves count and version as they were.
    m_argsCount = argsCount;
    m_version = version;
    m_keys = std::move(keys);
    return true;
}

std::string ModelArgsAnimatedStorage::serialize(const std::vector<double>& args) { return encodeArgs(args); }

bool ModelArgsAnimatedStorage::deserialize(const char* text, std::vector<double>& out) {
    if (text == nullptr) {
        return false;
    }
    const std::size_t digits = std::strlen(text);
    std::vector<double> args;
    // The length check ties the text to the caller's size: an out of 3 values needs exactly 48
    // digits, and an empty out accepts only an empty text.
    if (digits != out.size() * VALUE_DIGITS || !decodeArgs(text, digits, args)) {
        return false;
    }
    out = std::move(args);
    return true;
}

bool ModelArgsAnimatedStorage::deserialize(const std::string& text, std::vector<double>& out) {
    return deserialize(text.c_str(), out);
}

}  // namespace mw::tm
