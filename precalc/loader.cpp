#include "precalc/loader.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "precalc/file_format.h"
#include "utils/blocking_file.h"
#include "utils/threading.h"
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

// Why the archive did not open, for the user to act on: the file, and what is wrong with it.
std::string openFailure(const std::string& path) {
    namespace fs = std::filesystem;
    if (path.empty()) {
        return std::string(FAILED_TO_OPEN) + ": no file is named";
    }
    const std::string named = std::string(FAILED_TO_OPEN) + " \"" + path + "\": ";
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (!fs::exists(status)) {
        return named + "it does not exist";
    }
    if (fs::is_directory(status)) {
        return named + "it is a folder";
    }
    // Reading its start would wait as the archive's open would have.
    if (const std::string blocking = utils::blockingFileReason(path); !blocking.empty()) {
        return named + blocking;
    }
    std::ifstream file(path, std::ios::binary);
    char start[4] = {};
    if (!file) {
        return named + "it cannot be read";
    }
    if (!file.read(start, sizeof(start))) {
        return named + (file.gcount() == 0 ? "it is empty" : "it is no analysis file");
    }
    // An analysis file is a zip archive, whose directory comes last: one that starts as an archive
    // but does not open was cut short (a full disk, a copy stopped) or damaged.
    if (std::memcmp(start, "PK\3\4", sizeof(start)) == 0) {
        return named + "it is cut short or damaged (its archive directory cannot be read)";
    }
    return named + "it is no analysis file";
}

// The magic is tested first, so that a foreign file never reads as a version mismatch.
void checkMagicAndVersion(const unsigned char* bytes, const std::string& file) {
    if (readU64(bytes) != detail::PRECALC_MAGIC) {
        throw LoadingException(CORRUPTED, file);
    }
    const std::uint64_t version = readU64(bytes + 8);
    if (version != detail::PRECALC_VERSION) {
        throw LoadingException(ui_strings::precalcWrongVersionError(version, detail::PRECALC_VERSION), file);
    }
}

// The entry's bytes; a damaged entry (a CRC or size that does not match its data) is a damaged file.
zip_utils::ZipReader::EntryBufferOwner unpack(const zip_utils::ZipReader::StoredEntry& stored,
                                              const std::string& file) {
    zip_utils::ZipReader::EntryBufferOwner entry = stored.unpack();
    if (!entry) {
        throw LoadingException(CORRUPTED, file);
    }
    return entry;
}

// The records of a frame's entry, after its size, magic, version and record bounds are checked.
std::vector<FeatureInfo> recordsOf(const zip_utils::ZipReader::EntryBufferOwner& entry, const std::string& file) {
    const std::size_t length = entry.bufferSize();
    if (length < sizeof(detail::FrameHeader)) {
        throw LoadingException(CORRUPTED, file);
    }
    const auto* bytes = static_cast<const unsigned char*>(entry.buffer());
    checkMagicAndVersion(bytes, file);
    const std::uint64_t offset = readU64(bytes + 16);
    const std::uint64_t size = readU64(bytes + 24);
    // Written so that neither sum nor difference can wrap.
    if (offset > length || size > length - offset || size % sizeof(FeatureInfo) != 0) {
        throw LoadingException(CORRUPTED, file);
    }
    std::vector<FeatureInfo> records(static_cast<std::size_t>(size / sizeof(FeatureInfo)));
    if (!records.empty()) {
        std::memcpy(records.data(), bytes + offset, static_cast<std::size_t>(size));
    }
    return records;
}

// A frame's entry of one pass, read but not unpacked.
zip_utils::ZipReader::StoredEntry readFrame(const zip_utils::ZipReader& reader, double frame, bool forward) {
    if (!reader) {
        throw LoadingException(openFailure(reader.filename()));
    }
    zip_utils::ZipReader::EntryState state = zip_utils::ZipReader::EntryState::Unreadable;
    zip_utils::ZipReader::StoredEntry entry = reader.readStored(detail::makeFrameEntryName(frame, forward), &state);
    if (!entry) {
        // A damaged entry is a damaged file, not a frame the analysis skipped.
        if (state == zip_utils::ZipReader::EntryState::Missing) {
            throw LoadingException(NO_FRAME);
        }
        throw LoadingException(CORRUPTED, reader.filename());
    }
    return entry;
}

}  // namespace

Loader::Loader(const std::string& path) : m_reader(std::make_unique<zip_utils::ZipReader>(path)) {}

Loader::~Loader() = default;

Info Loader::loadInfo() const {
    if (!*m_reader) {
        throw LoadingException(openFailure(m_reader->filename()));
    }
    const zip_utils::ZipReader::EntryBufferOwner entry = m_reader->readEntry(detail::PRECALC_HEADER_NAME);
    if (entry.bufferSize() != sizeof(detail::MainHeader)) {
        throw LoadingException(CORRUPTED, m_reader->filename());
    }
    const auto* bytes = static_cast<const unsigned char*>(entry.buffer());
    checkMagicAndVersion(bytes, m_reader->filename());
    detail::MainHeader header;
    std::memcpy(&header, bytes, sizeof(header));
    return Info(header.imageWidth, header.imageHeight, header.firstFrame, header.lastFrame);
}

std::vector<FeatureInfo> Loader::load(double frame, bool forward) const {
    const std::string& file = m_reader->filename();
    return recordsOf(unpack(readFrame(*m_reader, frame, forward), file), file);
}

std::pair<std::vector<FeatureInfo>, std::vector<FeatureInfo>> Loader::loadBothPasses(double frame, bool forward) const {
    // Of two failures the opposite pass's is reported, as when the passes are loaded one by one, the
    // opposite first: should the second entry be unreadable, the first is unpacked before that is said.
    const std::string& file = m_reader->filename();
    std::array<zip_utils::ZipReader::StoredEntry, 2> stored;
    stored[0] = readFrame(*m_reader, frame, !forward);
    try {
        stored[1] = readFrame(*m_reader, frame, forward);
    } catch (const LoadingException&) {
        recordsOf(unpack(stored[0], file), file);
        throw;
    }
    std::array<std::vector<FeatureInfo>, 2> records;
    cn::threading::forEachItem(stored.size(), true,
                               [&](std::size_t i) { records[i] = recordsOf(unpack(stored[i], file), file); });
    return {std::move(records[1]), std::move(records[0])};
}

}  // namespace ot::precalc
