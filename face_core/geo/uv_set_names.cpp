/*
 * Names UV sets by their content. Each set's UVs are quantised to integers, written as
 * little-endian 32-bit values and hashed with zlib's crc32 from a fixed start value. The decimal
 * hash is then looked up in a key,name file read by readPredefinedNames. A set whose hash has no
 * entry is looked up by its ordinal among such sets, and failing that gets a "custom n" name. A
 * missing or malformed name file only logs a warning.
 */
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>

#include "face_core/geo/readers.h"
#include "utils/blocking_file.h"
#include "utils/logging.h"

namespace mw::geo {

namespace {

std::int32_t quantise(float value, float scale) {
    const float scaled = value * scale;
    // The negated test also catches NaN, because every comparison with NaN is false. The bound
    // 2^31 is the first float beyond the int32 range.
    if (!(scaled > -2147483648.0f && scaled < 2147483648.0f)) {
        // Out of range or NaN: a defined value instead of an undefined conversion.
        return std::isnan(scaled)
                   ? 0
                   : (scaled > 0 ? std::numeric_limits<std::int32_t>::max() : std::numeric_limits<std::int32_t>::min());
    }
    return static_cast<std::int32_t>(scaled);  // truncates towards zero
}

void appendLittleEndian(std::vector<unsigned char>& bytes, std::int32_t value) {
    // Bytes are emitted lowest first whatever the host byte order.
    const auto u = static_cast<std::uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8) {
        bytes.push_back(static_cast<unsigned char>((u >> shift) & 0xffu));
    }
}

}  // namespace

std::string calculateUvHash(std::vector<glm::vec2>::const_iterator first, std::vector<glm::vec2>::const_iterator last,
                            std::size_t maxCount, std::size_t precision) {
    // Precision 3 gives a scale of 10^2 = 100, so 0.12345 becomes 12 and -0.019 becomes -1.
    const float scale = std::pow(10.0f, static_cast<float>(precision) - 1.0f);
    std::vector<unsigned char> bytes;
    for (std::size_t n = 0; first != last && n < maxCount; ++first, ++n) {
        appendLittleEndian(bytes, quantise(first->x, scale));
        appendLittleEndian(bytes, quantise(first->y, scale));
    }
    uLong crc = UV_HASH_START;
    // zlib takes the length as a 32-bit count; at most maxCount UVs are hashed, fed in pieces anyway.
    const unsigned char* data = bytes.data();
    std::size_t remaining = bytes.size();
    while (remaining > 0) {
        // Each piece is at most 2^30 bytes, which fits uInt.
        const uInt piece = static_cast<uInt>(std::min<std::size_t>(remaining, 1u << 30));
        crc = crc32(crc, data, piece);
        data += piece;
        remaining -= piece;
    }
    return std::to_string(crc);
}

std::map<std::string, std::string> readPredefinedNames(const std::string& path) {
    std::map<std::string, std::string> names;
    std::ifstream file = utils::openInput(path);
    if (!file) {
        logging::log(logging::Severity::warning, "No uv names file: \"" + path);
        return names;
    }
    std::string line;
    while (std::getline(file, line)) {
        const std::size_t comma = line.find(',');
        // One line with no comma, or with a second comma, discards every name already read. A
        // later duplicate key overwrites the earlier one.
        if (comma == std::string::npos || line.find(',', comma + 1) != std::string::npos) {
            logging::log(logging::Severity::warning, "Invalid format of file: \"" + path + "\" line: " + line);
            return {};
        }
        names[line.substr(0, comma)] = line.substr(comma + 1);
    }
    return names;
}

std::vector<std::string> readUvSetNames(const std::string& path, const HModelGeo& geo) {
    const std::map<std::string, std::string> names = readPredefinedNames(path);
    std::vector<std::string> result;
    // unhashed counts the sets whose hash found no entry. It is their ordinal key, and plus one
    // their custom number. For example, if sets 0 and 2 are unmatched, set 2 is looked up as "1"
    // and otherwise becomes "custom 2".
    std::size_t unhashed = 0;
    for (std::size_t k = 0; k < geo.uvSetsCount(); ++k) {
        const std::vector<glm::vec2>& uvs = geo.uvSet(k);
        // Only the first 50000 UVs are hashed, so sets that agree on those quantised UVs get the
        // same name.
        const std::string hash = calculateUvHash(uvs.begin(), uvs.end(), UV_HASH_MAX_COUNT, UV_HASH_PRECISION);
        if (const auto named = names.find(hash); named != names.end()) {
            result.push_back(named->second);
            continue;
        }
        const auto byOrdinal = names.find(std::to_string(unhashed));
        result.push_back(byOrdinal != names.end() ? byOrdinal->second : "custom " + std::to_string(unhashed + 1));
        ++unhashed;
    }
    return result;
}

}  // namespace mw::geo
