#pragma once

#include <string>
#include <vector>

#include "DDImage/Hash.h"
#include "utils/base_exception.h"

// Byte records kept in the host's own disk cache under a host hash. The glue catches nothing: its
// callers decide whether a failed cache is worth more than recomputing the record.
namespace cn {
namespace caching {
namespace detail {

class DiskCacheException : public utils::BaseException {
public:
    explicit DiskCacheException(const std::string& message) : utils::BaseException(message) {}
};

// Removes the hash's file when the cache is active; never throws.
void invalidateCacheFile(const DD::Image::Hash& hash);
// Throws "Cache is not active" when the host's cache is off.
bool fileInCache(const DD::Image::Hash& hash);
// False with bytes untouched when there is no file for the hash; otherwise the file's content.
bool readNukeCacheFile(const DD::Image::Hash& hash, std::vector<char>& bytes);
// Keeps an existing file as it is: the first record written under a hash wins.
void writeNukeCacheFileIfNotExist(const DD::Image::Hash& hash, const std::vector<char>& bytes);

}  // namespace detail
}  // namespace caching
}  // namespace cn
