#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "DDImage/Hash.h"

namespace DD {
namespace Image {

// A file of the cache being read. good() stays true while every transfer gave what was asked.
class ImageCacheReadI {
public:
    virtual ~ImageCacheReadI() = default;
    // Reads up to n bytes; answers the count read.
    virtual std::size_t read(void* buffer, std::size_t n) = 0;
    virtual void close() = 0;
    virtual bool good() const = 0;
};

// A file of the cache being written; it appears under its hash only when closed in a good state.
class ImageCacheWriteI {
public:
    virtual ~ImageCacheWriteI() = default;
    virtual void write(const void* buffer, std::size_t n) = 0;
    virtual void close() = 0;
    virtual bool good() const = 0;
};

// The host's disk cache: byte files named by a hash, in the session's cache folder.
class Image_Cache {
public:
    static Image_Cache& mainCache();

    bool is_active() const;
    bool has_file(const Hash& hash) const;
    // Zero when there is no such file.
    std::uint64_t fileSize(const Hash& hash) const;
    // Null when inactive or when there is no such file. The caller owns the reader.
    ImageCacheReadI* open(const Hash& hash, bool forWriting = false);
    // Null when inactive. The caller owns the writer.
    ImageCacheWriteI* create(const Hash& hash);
    void remove(const Hash& hash);

    // The file holding a hash: its 16 hex digits.
    std::string path(const Hash& hash) const;

    // Host-side controls.
    std::string folder;
    bool active = true;
    bool failReads = false;    // every read reports failure
    bool failWrites = false;   // every write reports failure
    long shortReadBytes = -1;  // when not negative, reads give at most this many bytes in all
    bool dropWrites = false;   // closed files vanish, as when the host trims its cache
    long opens = 0, reads = 0, writes = 0;
    void resetSwitches();
};

}  // namespace Image
}  // namespace DD
