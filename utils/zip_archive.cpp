#include "utils/zip_archive.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <unordered_map>
#include <vector>

#include <minizip/unzip.h>
#include <minizip/zip.h>

namespace zip_utils {

namespace {

constexpr int COMPRESSION_LEVEL = 1;
// The library reads and writes at most this much per call.
constexpr size_t IO_CHUNK = 1u << 30;
// Deflate cannot expand more than about 1032:1; a larger claimed size is a corrupt or hostile
// entry, refused before allocating.
constexpr unsigned long long MAX_DEFLATE_RATIO = 1100;

// The look-up key of an entry name: ASCII letters folded to lower case, as the zip library's own
// case-insensitive comparison does; other bytes are kept.
std::string lookupKey(const std::string& name) {
    std::string key = name;
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return key;
}

}  // namespace

// Where each entry's record sits in the archive's central directory, by look-up key.
struct ZipReader::Directory {
    std::unordered_map<std::string, unz64_file_pos> entries;
};

ZipArchiver::~ZipArchiver() = default;

ZipWriter::ZipWriter(const std::string& filename) : ZipArchiver(filename) {
    setZip(zipOpen64(filename.c_str(), APPEND_STATUS_CREATE));
}

ZipWriter::~ZipWriter() { finish(); }

bool ZipWriter::writeEntry(const std::string& name, const void* data, size_t size) {
    zipFile zf = zip();
    if (!zf || (data == nullptr && size != 0)) {
        return false;
    }
    zip_fileinfo info{};
    const int zip64 = size >= 0xffffffffu ? 1 : 0;
    if (zipOpenNewFileInZip64(zf, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, COMPRESSION_LEVEL,
                              zip64) != ZIP_OK) {
        return false;
    }
    bool ok = true;
    const char* bytes = static_cast<const char*>(data);
    for (size_t done = 0; ok && done < size;) {
        const size_t part = std::min(size - done, IO_CHUNK);
        ok = zipWriteInFileInZip(zf, bytes + done, static_cast<unsigned>(part)) == ZIP_OK;
        done += part;
    }
    const bool closed = zipCloseFileInZip(zf) == ZIP_OK;
    return ok && closed;
}

bool ZipWriter::finish() {
    zipFile zf = zip();
    if (!zf) {
        return false;
    }
    setZip(nullptr);
    return zipClose(zf, nullptr) == ZIP_OK;
}

ZipReader::ZipReader(const std::string& filename) : ZipArchiver(filename), m_directory(std::make_unique<Directory>()) {
    unzFile uf = unzOpen64(filename.c_str());
    setZip(uf);
    if (!uf) {
        return;
    }
    try {
        // A damaged directory record ends the walk: the entries before it stay readable, as they
        // were for the zip library's own search, which stops at the same record.
        std::vector<char> name(1u << 16);  // a stored name has at most 65535 bytes
        for (int status = unzGoToFirstFile(uf); status == UNZ_OK; status = unzGoToNextFile(uf)) {
            unz_file_info64 info{};
            unz64_file_pos position{};
            if (unzGetCurrentFileInfo64(uf, &info, name.data(), static_cast<uLong>(name.size()), nullptr, 0, nullptr,
                                        0) != UNZ_OK ||
                unzGetFilePos64(uf, &position) != UNZ_OK) {
                break;
            }
            const size_t length = std::min<size_t>(info.size_filename, name.size());
            m_directory->entries.emplace(lookupKey(std::string(name.data(), length)), position);
        }
    } catch (...) {
        unzClose(uf);  // the destructor does not run for a constructor that throws
        throw;
    }
}

ZipReader::~ZipReader() {
    if (unzFile uf = zip()) {
        unzClose(uf);
    }
}

ZipReader::EntryBufferOwner ZipReader::readEntry(const std::string& name, EntryState* state) const {
    EntryState ignored;
    EntryState& result = state ? *state : ignored;
    result = EntryState::Unreadable;
    unzFile uf = zip();
    if (!uf) {
        return EntryBufferOwner();
    }
    const auto found = m_directory->entries.find(lookupKey(name));
    if (found == m_directory->entries.end()) {
        result = EntryState::Missing;
        return EntryBufferOwner();
    }
    if (unzGoToFilePos64(uf, &found->second) != UNZ_OK) {
        return EntryBufferOwner();
    }
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(uf, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
        return EntryBufferOwner();
    }
    const unsigned long long size = info.uncompressed_size;
    if (size > info.compressed_size * MAX_DEFLATE_RATIO + 1024 || size > SIZE_MAX - 1) {
        return EntryBufferOwner();
    }
    if (unzOpenCurrentFile(uf) != UNZ_OK) {
        return EntryBufferOwner();
    }
    // One spare byte keeps an empty entry distinguishable from a missing one (non-null buffer).
    EntryBufferOwner owner(std::malloc(static_cast<size_t>(size) + 1), static_cast<size_t>(size));
    bool ok = owner.buffer() != nullptr;
    char* bytes = static_cast<char*>(owner.buffer());
    for (size_t done = 0; ok && done < size;) {
        const size_t part = std::min(static_cast<size_t>(size) - done, IO_CHUNK);
        const int got = unzReadCurrentFile(uf, bytes + done, static_cast<unsigned>(part));
        ok = got > 0;
        done += ok ? static_cast<size_t>(got) : 0;
    }
    // A stored size that undercounts the data, or a CRC mismatch, makes the entry unreadable.
    char probe;
    ok = ok && unzReadCurrentFile(uf, &probe, 1) == 0;
    const bool closed = unzCloseCurrentFile(uf) == UNZ_OK;
    if (!ok || !closed) {
        return EntryBufferOwner();
    }
    result = EntryState::Read;
    return owner;
}

ZipReader::EntryBufferOwner::~EntryBufferOwner() { std::free(m_buffer); }

void ZipReader::EntryBufferOwner::stealBuffer(EntryBufferOwner& other) {
    if (this == &other) {
        return;
    }
    std::free(m_buffer);
    m_buffer = other.m_buffer;
    m_size = other.m_size;
    other.m_buffer = nullptr;
    other.m_size = 0;
}

}  // namespace zip_utils
