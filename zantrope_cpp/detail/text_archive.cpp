/*
 * Writes and reads a space-separated text archive: a header of signature length, signature and
 * library version, then tokens with one space between each pair. Numbers are formatted and parsed
 * with to_chars and from_chars, so the host locale plays no part. The reader checks the header in
 * its constructor, refuses newer library versions, and throws ArchiveException on any token that
 * is missing, malformed or out of range. Strings carry a length prefix and are read as raw bytes,
 * so they may hold spaces, and collection sizes carry an item version only from library version 4
 * on.
 */
#include "zantrope_cpp/detail/text_archive.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <istream>
#include <ostream>

namespace zp::detail {

namespace {

const char SIGNATURE[] = "serialization::archive";
// Length without the terminating null character.
constexpr std::size_t SIGNATURE_SIZE = sizeof(SIGNATURE) - 1;

// Item versions of collections appear from this library version on.
constexpr unsigned FIRST_LIBRARY_WITH_ITEM_VERSION = 4;

[[noreturn]] void throwBadToken(const char* expected, const std::string& token) {
    throw ArchiveException(std::string("archive: expected ") + expected + ", found \"" + token + "\"");
}

}  // namespace

TextOArchive::TextOArchive(std::ostream& out) : m_out(out) {
    // Header order is length, signature, library version; the reader checks them in that same
    // order.
    writeUnsigned(SIGNATURE_SIZE);
    writeToken(SIGNATURE, SIGNATURE_SIZE);
    writeUnsigned(ARCHIVE_LIBRARY_VERSION);
}

void TextOArchive::close() {
    // The stream state is checked only after the flush, so a failure from any earlier write
    // surfaces here.
    m_out.put('\n');
    m_out.flush();
    if (!m_out) {
        throw ArchiveException("archive: output stream error");
    }
}

void TextOArchive::writeToken(const char* text, std::size_t size) {
    // A space goes between tokens, never before the first one.
    if (!m_firstToken) {
        m_out.put(' ');
    }
    m_firstToken = false;
    m_out.write(text, static_cast<std::streamsize>(size));
}

void TextOArchive::writeInt(long long value) {
    // 32 characters cover any 64-bit integer with its sign, which needs at most 20.
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    writeToken(buffer, static_cast<std::size_t>(result.ptr - buffer));
}

void TextOArchive::writeUnsigned(unsigned long long value) {
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    writeToken(buffer, static_cast<std::size_t>(result.ptr - buffer));
}

void TextOArchive::writeFloat(float value) {
    // As %.8g in the C locale, whatever locale the host has set.
    char buffer[48];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, 8);
    writeToken(buffer, static_cast<std::size_t>(result.ptr - buffer));
}

void TextOArchive::writeDouble(double value) {
    char buffer[64];
    // 17 significant digits are enough for the double to read back as the same value.
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, 17);
    writeToken(buffer, static_cast<std::size_t>(result.ptr - buffer));
}

void TextOArchive::writeString(const std::string& value) {
    // Length, one space, then the raw bytes; the next token adds its own space, which the reader
    // skips as whitespace after an empty string.
    writeUnsigned(value.size());
    m_out.put(' ');
    m_out.write(value.data(), static_cast<std::streamsize>(value.size()));
}

TextIArchive::TextIArchive(std::istream& in) : m_in(in) {
    // No bound is set here; only an exact match with the signature length is accepted.
    const unsigned long long size = readUnsigned(std::numeric_limits<unsigned long long>::max());
    if (size != SIGNATURE_SIZE) {
        throw ArchiveException("archive: not an archive (bad signature)");
    }
    // Exactly one separator: the signature's characters are counted from the next one on.
    char signature[SIGNATURE_SIZE + 1] = {};
    // get() consumes the single separator, then exactly the signature's bytes must follow.
    if (m_in.get() == std::istream::traits_type::eof() ||
        !m_in.read(signature, static_cast<std::streamsize>(SIGNATURE_SIZE)) ||
        std::memcmp(signature, SIGNATURE, SIGNATURE_SIZE) != 0) {
        throw ArchiveException("archive: not an archive (bad signature)");
    }
    const unsigned long long library = readUnsigned(std::numeric_limits<unsigned long long>::max());
    // Equal or older library versions are accepted; m_libraryVersion then decides
    // version-dependent details such as item versions.
    if (library > ARCHIVE_LIBRARY_VERSION) {
        throw ArchiveException("archive: library version " + std::to_string(library) + " is newer than " +
                               std::to_string(ARCHIVE_LIBRARY_VERSION));
    }
    m_libraryVersion = static_cast<unsigned>(library);
}

const std::string& TextIArchive::nextToken(const char* expected) {
    // operator>> skips leading whitespace and stops at the next whitespace, so a token is any run
    // of non-space characters.
    if (!(m_in >> m_token)) {
        throw ArchiveException(std::string("archive: text ends where ") + expected + " is due");
    }
    return m_token;
}

long long TextIArchive::readInt(long long min, long long max) {
    const std::string& token = nextToken("an integer");
    long long value = 0;
    const char* end = token.data() + token.size();
    const auto result = std::from_chars(token.data(), end, value);
    // from_chars takes no leading '+' or whitespace, and the ptr check refuses trailing
    // characters: "12x" fails.
    if (result.ec != std::errc() || result.ptr != end || value < min || value > max) {
        throwBadToken("an integer", token);
    }
    return value;
}

unsigned long long TextIArchive::readUnsigned(unsigned long long max) {
    const std::string& token = nextToken("an unsigned integer");
    unsigned long long value = 0;
    const char* end = token.data() + token.size();
    const auto result = std::from_chars(token.data(), end, value);
    // from_chars for an unsigned type refuses a '-' sign, so "-1" fails instead of wrapping.
    if (result.ec != std::errc() || result.ptr != end || value > max) {
        throwBadToken("an unsigned integer", token);
    }
    return value;
}

bool TextIArchive::readBool() {
    const std::string& token = nextToken("a flag");
    // Only "0" and "1" are flags; "true" or "2" throw.
    if (token == "0") {
        return false;
    }
    if (token == "1") {
        return true;
    }
    throwBadToken("a flag (0 or 1)", token);
}

float TextIArchive::readFloat() {
    // Accepts what the writer gives for every float, "nan" and "inf" included, so that no written
    // store becomes unreadable; out-of-range magnitudes are refused.
    const std::string& token = nextToken("a number");
    float value = 0.0f;
    const char* end = token.data() + token.size();
    const auto result = std::from_chars(token.data(), end, value, std::chars_format::general);
    if (result.ec != std::errc() || result.ptr != end) {
        throwBadToken("a number", token);
    }
    return value;
}

double TextIArchive::readDouble() {
    const std::string& token = nextToken("a number");
    double value = 0.0;
    const char* end = token.data() + token.size();
    const auto result = std::from_chars(token.data(), end, value, std::chars_format::general);
    if (result.ec != std::errc() || result.ptr != end) {
        throwBadToken("a number", token);
    }
    return value;
}

std::string TextIArchive::readString() {
    // Bounded by size_t's maximum so the cast cannot truncate.
    const auto size = static_cast<std::size_t>(readUnsigned(std::numeric_limits<std::size_t>::max()));
    std::string value;
    // An empty string has no separator of its own to consume; the next read skips the writer's
    // space.
    if (size == 0) {
        return value;
    }
    // Consumes the one space the writer puts between length and bytes, so the string's own leading
    // spaces are kept.
    if (m_in.get() == std::istream::traits_type::eof()) {
        throw ArchiveException("archive: text ends inside a string");
    }
    // Read in pieces, so that a damaged length fails at the end of the text instead of allocating it.
    constexpr std::size_t PIECE = 4096;
    char piece[PIECE];
    while (value.size() < size) {
        // A length of 10000 is read as 4096, 4096, then 1808 bytes.
        const std::size_t wanted = std::min(PIECE, size - value.size());
        if (!m_in.read(piece, static_cast<std::streamsize>(wanted))) {
            throw ArchiveException("archive: text ends inside a string");
        }
        value.append(piece, wanted);
    }
    return value;
}

unsigned TextIArchive::readClassInfo() {
    // Nothing is archived through pointers, so no type is ever tracked; a set flag would announce
    // object ids that these texts never carry.
    if (readUnsigned(std::numeric_limits<unsigned long long>::max()) != 0) {
        throw ArchiveException("archive: tracked objects are not supported");
    }
    // The class version, bounded to fit unsigned.
    return static_cast<unsigned>(readUnsigned(std::numeric_limits<unsigned>::max()));
}

std::size_t TextIArchive::loadCollectionSize() {
    const auto count = static_cast<std::size_t>(readUnsigned(std::numeric_limits<std::size_t>::max()));
    // From library version 4 on, an item version follows the count; it is read and discarded.
    if (m_libraryVersion >= FIRST_LIBRARY_WITH_ITEM_VERSION) {
        readUnsigned(std::numeric_limits<unsigned>::max());
    }
    return count;
}

}  // namespace zp::detail
