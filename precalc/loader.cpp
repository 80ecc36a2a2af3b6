#include "precalc/loader.h"

#include <cstdint>
#include <cstring>

#include "precalc/file_format.h"
#include "utils/zip_archive.h"

namespace ot::precalc {

namespace {

const char* const FAILED_TO_OPEN = "failed to open the file";
const char* const CORRUPTED = "file is corrupted or has a wrong version";
const char* const NO_FRAME = "there is no precalculated data for that frame";

std::uint64_t readU64(const unsigned char* bytes) {
    std::uint64_t value;
    std::memcpy(&value, bytes, sizeof(value));
    return value;
}

// The magic is tested first, so that a foreign file never reads as a version mismatch.
void checkMagicAndVersion(const unsigned char* bytes) {
    if (readU64(bytes) != detail::PRECALC_MAGIC) {
        throw LoadingException(CORRUPTED);
    }
    const std::uint64_t version = readU64(bytes + 8);
    if (version != detail::PRECALC_VERSION) {
        throw LoadingException(ui_strings::precalcWrongVersionError(version, detail::PRECALC_VERSION));
    }
}

}  // namespace

Loader::Loader(const std::string& path) : m_reader(std::make_unique<zip_utils::ZipReader>(path)) {}

Loader::~Loader() = default;

Info Loader::loadInfo() const {
    if (!*m_reader) {
        throw LoadingException(FAILED_TO_OPEN);
    }
    const zip_utils::ZipReader::EntryBufferOwner entry = m_reader->readEntry(detail::PRECALC_HEADER_NAME);
    if (entry.bufferSize() != sizeof(detail::MainHeader)) {
        throw LoadingException(CORRUPTED);
    }
    const auto* bytes = static_cast<const unsigned char*>(entry.buffer());
    checkMagicAndVersion(bytes);
    detail::MainHeader header;
    std::memcpy(&header, bytes, sizeof(header));
    return Info(header.imageWidth, header.imageHeight, header.firstFrame, header.lastFrame);
}

std::vector<FeatureInfo> Loader::load(double frame, bool forward) const {
    if (!*m_reader) {
        throw LoadingException(FAILED_TO_OPEN);
    }
    zip_utils::ZipReader::EntryState state = zip_utils::ZipReader::EntryState::Unreadable;
    const zip_utils::ZipReader::EntryBufferOwner entry =
        m_reader->readEntry(detail::makeFrameEntryName(frame, forward), &state);
    if (!entry) {
        // A damaged entry is a damaged file, not a frame the analysis skipped.
        throw LoadingException(state == zip_utils::ZipReader::EntryState::Missing ? NO_FRAME : CORRUPTED);
    }
    const std::size_t length = entry.bufferSize();
    if (length < sizeof(detail::FrameHeader)) {
        throw LoadingException(CORRUPTED);
    }
    const auto* bytes = static_cast<const unsigned char*>(entry.buffer());
    checkMagicAndVersion(bytes);
    const std::uint64_t offset = readU64(bytes + 16);
    const std::uint64_t size = readU64(bytes + 24);
    // Written so that neither sum nor difference can wrap.
    if (offset > length || size > length - offset || size % sizeof(FeatureInfo) != 0) {
        throw LoadingException(CORRUPTED);
    }
    std::vector<FeatureInfo> records(static_cast<std::size_t>(size / sizeof(FeatureInfo)));
    if (!records.empty()) {
        std::memcpy(records.data(), bytes + offset, static_cast<std::size_t>(size));
    }
    return records;
}

}  // namespace ot::precalc
