/*
 * Reads, writes and removes hash-keyed byte files in the host's main Image_Cache. Reads and writes
 * go through activeCache, which throws DiskCacheException when the disk cache is off, while
 * removal quietly does nothing then. Readers and writers are held by a unique_ptr whose deleter
 * closes and then deletes them, so they are released on every exit, including a throw.
 */
#include "plugin/cn/disk_cache.h"

#include <memory>
#include <type_traits>

#include "DDImage/Image_Cache.h"
#include "plugin/cn/host_compat.h"

namespace cn {
namespace caching {
namespace detail {

namespace {

using DD::Image::Image_Cache;

// Throwing here means each caller either gets a usable cache or leaves by exception before
// touching it.
Image_Cache& activeCache() {
    Image_Cache& cache = Image_Cache::mainCache();
    if (!compat::diskCacheActive(cache)) throw DiskCacheException("Cache is not active");
    return cache;
}

// Closes the host's reader or writer on every path, also when throwing.
template <class T>
struct Closer {
    void operator()(T* transfer) const {
        transfer->close();
        delete transfer;
    }
};
template <class T>
using Owned = std::unique_ptr<T, Closer<T>>;
// Takes the owner type from whatever pointer type open or create returns.
template <class P>
using OwnedOf = Owned<std::remove_pointer_t<P>>;

}  // namespace

void invalidateCacheFile(const DD::Image::Hash& hash) {
    Image_Cache& cache = Image_Cache::mainCache();
    if (compat::diskCacheActive(cache)) cache.remove(hash);
}

bool fileInCache(const DD::Image::Hash& hash) { return activeCache().has_file(hash); }

bool readNukeCacheFile(const DD::Image::Hash& hash, std::vector<char>& bytes) {
    Image_Cache& cache = activeCache();
    if (!cache.has_file(hash)) return false;
    const auto size = cache.fileSize(hash);
    // An existing but empty file counts as an error, not as a miss.
    if (size == 0) throw DiskCacheException("Cache file is empty");
    OwnedOf<decltype(cache.open(hash, false))> reader(cache.open(hash, false));
    if (!reader) throw DiskCacheException("Error opening data cache directory");
    // Read into a buffer of our own so that a failed read leaves the caller's bytes as they were.
    std::vector<char> content(static_cast<std::size_t>(size));
    // The buffer shrinks to the count actually read, so a short read leaves no trailing zero bytes
    // before good() judges the read.
    content.resize(reader->read(content.data(), content.size()));
    if (!reader->good()) throw DiskCacheException("Error reading data cache directory");
    bytes.swap(content);
    return true;
}

void writeNukeCacheFileIfNotExist(const DD::Image::Hash& hash, const std::vector<char>& bytes) {
    Image_Cache& cache = activeCache();
    if (cache.has_file(hash)) return;
    OwnedOf<decltype(cache.create(hash))> writer(cache.create(hash));
    if (!writer) throw DiskCacheException("Error creating new cache directory for cache data");
    writer->write(bytes.data(), bytes.size());
    if (!writer->good()) throw DiskCacheException("Error writing data to cache");
}

}  // namespace detail
}  // namespace caching
}  // namespace cn
