#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace zip_utils {

// Common base of the archive reader and writer: a file name and the zip library's handle, which
// is null once the archive is known not to be usable.
class ZipArchiver {
public:
    explicit ZipArchiver(const std::string& filename) : m_filename(filename) {}
    virtual ~ZipArchiver() = 0;
    ZipArchiver(const ZipArchiver&) = delete;
    ZipArchiver& operator=(const ZipArchiver&) = delete;

    explicit operator bool() const { return m_zip != nullptr; }
    const std::string& filename() const { return m_filename; }

protected:
    void* zip() const { return m_zip; }
    void setZip(void* handle) { m_zip = handle; }

private:
    std::string m_filename;
    void* m_zip = nullptr;
};

// Creates a new archive (an existing file of that name is truncated) and adds whole entries,
// deflated at level 1. The archive becomes readable only once finished.
class ZipWriter : public ZipArchiver {
public:
    explicit ZipWriter(const std::string& filename);
    // Writes the archive through a descriptor of an empty file the caller opened for reading and
    // writing; filename only names it. The writer works on a duplicate that finish() closes, so the
    // caller's descriptor, and a lock held through it, outlive the writer. Not usable when the
    // descriptor is not.
    ZipWriter(const std::string& filename, int descriptor);
    // Finishes the archive unless finish() was called; a failure there goes unreported, so owners
    // that report success call finish() first.
    ~ZipWriter() override;

    bool writeEntry(const std::string& name, const void* data, size_t size);
    // Writes the central directory and closes the file; false when that failed (full disk, I/O
    // error) or when the archive was not usable. Afterwards the writer is not ok.
    bool finish();
    // The system's reason (an errno value) for the first failure of the descriptor's writing: a full
    // disk, a file size limit; 0 while none failed, and for a writer on a file name.
    int error() const;

    // The writer's own stream on the descriptor (internal).
    struct Stream;

private:
    std::unique_ptr<Stream> m_stream;
};

// Opens an existing archive and extracts named entries whole. Names are looked up over the whole
// stored name, ignoring the case of the ASCII letters; of several entries that match, the first in
// the archive's directory is read. The directory is read once, when the archive opens, so a look-up
// costs the same for every entry however many the archive holds. A path a read would wait on (a FIFO,
// a socket, a terminal) is not opened: the reader is not usable.
class ZipReader : public ZipArchiver {
public:
    // Owner of one extracted entry; empty (null, 0) when the entry is missing or unreadable.
    class EntryBufferOwner {
    public:
        EntryBufferOwner() = default;
        EntryBufferOwner(void* buffer, size_t size) : m_buffer(buffer), m_size(buffer ? size : 0) {}
        EntryBufferOwner(EntryBufferOwner&& other) noexcept { stealBuffer(other); }
        EntryBufferOwner& operator=(EntryBufferOwner&& other) noexcept {
            if (this != &other) {
                stealBuffer(other);
            }
            return *this;
        }
        EntryBufferOwner(const EntryBufferOwner&) = delete;
        EntryBufferOwner& operator=(const EntryBufferOwner&) = delete;
        ~EntryBufferOwner();

        void* buffer() { return m_buffer; }
        const void* buffer() const { return m_buffer; }
        size_t bufferSize() const { return m_size; }
        explicit operator bool() const { return m_buffer != nullptr; }

        // Frees the own buffer, takes the other's and empties the other.
        void stealBuffer(EntryBufferOwner& other);

    private:
        void* m_buffer = nullptr;
        size_t m_size = 0;
    };

    // What became of a read: the entry's bytes, no entry of that name, or an entry (or archive)
    // whose bytes cannot be read (damaged data, a CRC mismatch, an implausible size).
    enum class EntryState { Read, Missing, Unreadable };

    // An entry's bytes as the archive keeps them (deflated, or as they are), read but not yet unpacked.
    // Unpacking needs no reader, so entries read one after the other can be unpacked side by side.
    class StoredEntry {
    public:
        StoredEntry() = default;

        // Whether the read found the entry and read its bytes.
        explicit operator bool() const { return m_bytes != nullptr; }
        // The entry's bytes, checked against its size and CRC; empty when they do not match or nothing
        // was read. state, when given, becomes Read or Unreadable.
        EntryBufferOwner unpack(EntryState* state = nullptr) const;

    private:
        friend class ZipReader;
        std::unique_ptr<char[]> m_bytes;
        size_t m_storedSize = 0;
        size_t m_size = 0;  // unpacked
        int m_method = 0;
        unsigned long m_crc = 0;
    };

    explicit ZipReader(const std::string& filename);
    ~ZipReader() override;

    // The entry's bytes; empty when it is missing or unreadable, which state (when given) tells apart.
    EntryBufferOwner readEntry(const std::string& name, EntryState* state = nullptr) const;
    // The entry's stored bytes; empty when it is missing or they cannot be read, which state (when given)
    // tells apart (Read once they are read).
    StoredEntry readStored(const std::string& name, EntryState* state = nullptr) const;

private:
    struct Directory;
    std::unique_ptr<Directory> m_directory;
};

}  // namespace zip_utils
