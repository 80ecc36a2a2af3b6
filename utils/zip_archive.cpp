#include "utils/zip_archive.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <new>
#include <unordered_map>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <fcntl.h>
#include <unistd.h>
#endif

#include <libdeflate.h>
#include <minizip/unzip.h>
#include <minizip/zip.h>

#include "utils/blocking_file.h"

namespace zip_utils {

namespace {

constexpr int COMPRESSION_LEVEL = 1;
// The zip library writes at most this much per call.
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

// Unpacks stored bytes into exactly `size` bytes: deflated data must fill them to the byte, as must
// data kept as it is.
bool unpackBytes(int method, const char* in, size_t inSize, char* out, size_t size) {
    if (method == 0) {
        if (inSize != size) {
            return false;
        }
        std::copy(in, in + size, out);
        return true;
    }
    if (method != Z_DEFLATED) {
        return false;
    }
    const std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> decompressor(
        libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
    size_t unpacked = 0;
    return decompressor &&
           libdeflate_deflate_decompress(decompressor.get(), in, inSize, out, size, &unpacked) == LIBDEFLATE_SUCCESS &&
           unpacked == size;
}

}  // namespace

// The stream a writer made on its caller's descriptor, and why its writing first failed: the zip library
// reports only that it did.
struct ZipWriter::Stream {
    std::FILE* file = nullptr;
    int error = 0;
    // The zip library's own seek, which writes what the stream holds before it moves.
    long (*seek)(void*, void*, ZPOS64_T, int) = nullptr;

    void failed() {
        if (error == 0) {
            error = errno != 0 ? errno : EIO;
        }
    }
};

namespace {

#if defined(__unix__) || defined(__APPLE__)
// The zip library opens its file through this; the stream was made on the caller's descriptor beforehand.
voidpf ZCALLBACK openPreparedStream(voidpf opaque, const void* /*filename*/, int /*mode*/) {
    return static_cast<ZipWriter::Stream*>(opaque)->file;
}

uLong ZCALLBACK writeToStream(voidpf opaque, voidpf stream, const void* buffer, uLong size) {
    errno = 0;
    const uLong written = std::fwrite(buffer, 1, size, static_cast<std::FILE*>(stream));
    if (written != size) {
        static_cast<ZipWriter::Stream*>(opaque)->failed();
    }
    return written;
}

long ZCALLBACK seekInStream(voidpf opaque, voidpf stream, ZPOS64_T offset, int origin) {
    auto* own = static_cast<ZipWriter::Stream*>(opaque);
    errno = 0;
    const long result = own->seek(opaque, stream, offset, origin);
    if (result != 0) {
        own->failed();
    }
    return result;
}

// What the stream still holds is written here.
int ZCALLBACK closeStream(voidpf opaque, voidpf stream) {
    errno = 0;
    const int result = std::fclose(static_cast<std::FILE*>(stream));
    if (result != 0) {
        static_cast<ZipWriter::Stream*>(opaque)->failed();
    }
    return result;
}
#endif

}  // namespace

// Where each entry's record sits in the archive's central directory, by look-up key, and a handle on the
// archive's file of its own, through which an entry's stored bytes are read in one piece: the zip
// library copies them byte by byte and sums a CRC over them that nothing checks.
struct ZipReader::Directory {
    std::unordered_map<std::string, unz64_file_pos> entries;
    std::ifstream file;
    unsigned long long fileSize = 0;  // no entry's stored bytes can be longer
};

ZipArchiver::~ZipArchiver() = default;

ZipWriter::ZipWriter(const std::string& filename) : ZipArchiver(filename) {
    setZip(zipOpen64(filename.c_str(), APPEND_STATUS_CREATE));
}

ZipWriter::ZipWriter(const std::string& filename, int descriptor)
    : ZipArchiver(filename), m_stream(std::make_unique<Stream>()) {
#if defined(__unix__) || defined(__APPLE__)
    errno = 0;
    const int own = descriptor >= 0 ? ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0) : -1;
    std::FILE* stream = own >= 0 ? ::fdopen(own, "w+b") : nullptr;
    if (!stream) {
        m_stream->failed();
        if (own >= 0) {
            ::close(own);
        }
        return;
    }
    m_stream->file = stream;
    zlib_filefunc64_def functions{};
    fill_fopen64_filefunc(&functions);
    functions.zopen64_file = openPreparedStream;
    functions.zwrite_file = writeToStream;
    m_stream->seek = functions.zseek64_file;
    functions.zseek64_file = seekInStream;
    functions.zclose_file = closeStream;
    functions.opaque = m_stream.get();
    // On a failure after the open the zip library closes the stream itself.
    setZip(zipOpen2_64(filename.c_str(), APPEND_STATUS_CREATE, nullptr, &functions));
#else
    (void)descriptor;
#endif
}

ZipWriter::~ZipWriter() { finish(); }

int ZipWriter::error() const { return m_stream ? m_stream->error : 0; }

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
    // The zip library's open would wait on a FIFO for a writer that may never come.
    if (!utils::blockingFileReason(filename).empty()) {
        return;
    }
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
        std::ifstream& file = m_directory->file;
        file.open(filename, std::ios::binary | std::ios::ate);
        const std::streamoff end = file ? static_cast<std::streamoff>(file.tellg()) : std::streamoff(0);
        m_directory->fileSize = end > 0 ? static_cast<unsigned long long>(end) : 0;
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
    const StoredEntry stored = readStored(name, state);
    return stored ? stored.unpack(state) : EntryBufferOwner();
}

ZipReader::StoredEntry ZipReader::readStored(const std::string& name, EntryState* state) const {
    EntryState ignored;
    EntryState& result = state ? *state : ignored;
    result = EntryState::Unreadable;
    unzFile uf = zip();
    if (!uf) {
        return StoredEntry();
    }
    const auto found = m_directory->entries.find(lookupKey(name));
    if (found == m_directory->entries.end()) {
        result = EntryState::Missing;
        return StoredEntry();
    }
    if (unzGoToFilePos64(uf, &found->second) != UNZ_OK) {
        return StoredEntry();
    }
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(uf, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
        return StoredEntry();
    }
    const unsigned long long size = info.uncompressed_size;
    if (size > info.compressed_size * MAX_DEFLATE_RATIO + 1024 || size > SIZE_MAX - 1 ||
        info.compressed_size > m_directory->fileSize) {
        return StoredEntry();
    }
    // The stored bytes are read in one piece and unpacked whole, several times faster than the zip
    // library's own inflating, and the CRC is checked then. Opening the entry raw only checks its local
    // header against the directory and tells where its bytes begin.
    StoredEntry entry;
    if (unzOpenCurrentFile2(uf, &entry.m_method, nullptr, 1) != UNZ_OK) {
        return StoredEntry();
    }
    const ZPOS64_T start = unzGetCurrentFileZStreamPos64(uf);
    if (unzCloseCurrentFile(uf) != UNZ_OK ||
        start > static_cast<ZPOS64_T>(std::numeric_limits<std::streamoff>::max())) {
        return StoredEntry();
    }
    entry.m_storedSize = static_cast<size_t>(info.compressed_size);
    entry.m_size = static_cast<size_t>(size);
    entry.m_crc = info.crc;
    // One spare byte keeps the buffer of an empty entry non-null.
    entry.m_bytes.reset(new (std::nothrow) char[entry.m_storedSize + 1]);
    std::ifstream& file = m_directory->file;
    file.clear();
    if (!entry.m_bytes || !file.seekg(static_cast<std::streamoff>(start)) ||
        !file.read(entry.m_bytes.get(), static_cast<std::streamsize>(entry.m_storedSize)) ||
        file.gcount() != static_cast<std::streamsize>(entry.m_storedSize)) {
        return StoredEntry();
    }
    result = EntryState::Read;
    return entry;
}

ZipReader::EntryBufferOwner ZipReader::StoredEntry::unpack(EntryState* state) const {
    EntryState ignored;
    EntryState& result = state ? *state : ignored;
    result = EntryState::Unreadable;
    if (!m_bytes) {
        return EntryBufferOwner();
    }
    // One spare byte keeps an empty entry distinguishable from a missing one (non-null buffer).
    EntryBufferOwner owner(std::malloc(m_size + 1), m_size);
    char* bytes = static_cast<char*>(owner.buffer());
    if (!bytes || !unpackBytes(m_method, m_bytes.get(), m_storedSize, bytes, m_size) ||
        libdeflate_crc32(0, bytes, m_size) != m_crc) {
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
