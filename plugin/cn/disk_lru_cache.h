#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <boost/optional.hpp>

#include "DDImage/Hash.h"
#include "plugin/cn/disk_cache.h"
#include "plugin/cn/lru_cache.h"
#include "utils/logging.h"

namespace cn {
namespace caching {

namespace detail {

// Whatever optional the value type's deserialize gives, as a boost::optional.
template <class Value, class Optional>
boost::optional<Value> toBoostOptional(Optional&& value) {
    if (!value) return boost::none;
    return boost::optional<Value>(std::move(*value));
}

// The record under the hash in the host's disk cache. Disk trouble and unreadable records are
// misses: the reason is logged as a warning and the file is dropped so that the caller rewrites it.
template <class Value>
boost::optional<Value> readFromDisk(const DD::Image::Hash& key) {
    try {
        std::vector<char> bytes;
        if (!readNukeCacheFile(key, bytes)) return boost::none;
        return toBoostOptional<Value>(Value::deserialize(bytes));
    } catch (const std::exception& e) {
        logging::log(logging::Severity::warning, std::string("Disk cache read failed: ") + e.what());
        invalidateCacheFile(key);
        return boost::none;
    }
}

// Puts the record into the host's disk cache unless a file for the hash is there already. Never
// throws: a failed write leaves the value in memory only.
template <class Value>
void writeToDisk(const DD::Image::Hash& key, const Value& value) {
    try {
        if (fileInCache(key)) return;
        std::vector<char> bytes;
        Value::serialize(value, bytes);
        writeNukeCacheFileIfNotExist(key, bytes);
    } catch (const std::exception& e) {
        logging::log(logging::Severity::warning, std::string("Disk cache write failed: ") + e.what());
        invalidateCacheFile(key);
    }
}

}  // namespace detail

// An LruCache of byte records that are also kept in the host's disk cache, one file per hash, so
// that they outlive the memory cache and the host session. Value offers
//   static void serialize(const Value&, std::vector<char>&);
//   static optional<Value> deserialize(const std::vector<char>&);  // empty on a record it cannot read
// New values go in through detail::writeToDisk, then memory().store.
template <class Value>
class DiskLruCache {
public:
    explicit DiskLruCache(std::size_t capacity) : m_memory(capacity) {}

    boost::optional<Value> get(const DD::Image::Hash& key) {
        boost::optional<Value> value = m_memory.get(key);
        if (value) {
            // The host may have trimmed its cache since: put the record back.
            detail::writeToDisk(key, *value);
            return value;
        }
        value = detail::readFromDisk<Value>(key);
        if (value) {
            m_memory.store(key, *value);
            return value;
        }
        detail::invalidateCacheFile(key);
        return boost::none;
    }

    LruCache<DD::Image::Hash, Value>& memory() { return m_memory; }
    const LruCache<DD::Image::Hash, Value>& memory() const { return m_memory; }

private:
    LruCache<DD::Image::Hash, Value> m_memory;
};

}  // namespace caching
}  // namespace cn
