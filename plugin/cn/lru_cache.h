#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <utility>

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

namespace DD {
namespace Image {
class Node;
}
}  // namespace DD

// Small caches that a node keeps between user actions: bounded in entries, shared by every operator
// the host makes for one node, and touched from the host's user-interface thread only (no locks).
namespace cn {
namespace caching {

// The host node that owns a set of caches: all operators of one node share its caches.
class OwnerId {
public:
    OwnerId() = default;
    explicit OwnerId(const DD::Image::Node* node) : m_node(node) {}
    const DD::Image::Node* node() const { return m_node; }
    bool operator<(const OwnerId& other) const { return m_node < other.m_node; }
    bool operator==(const OwnerId& other) const { return m_node == other.m_node; }

private:
    const DD::Image::Node* m_node = nullptr;
};

// A map of at most `capacity` entries that drops the least recently used one to make room. Values
// are held and handed out by copy.
template <class Key, class Value>
class LruCache {
public:
    explicit LruCache(std::size_t capacity) : m_capacity(capacity) {}

    // Empty when absent; a hit becomes the most recently used entry.
    boost::optional<Value> get(const Key& key) {
        const auto found = m_entries.find(key);
        if (found == m_entries.end()) return boost::none;
        m_recency.splice(m_recency.begin(), m_recency, found->second.second);
        return found->second.first;
    }

    // False with nothing changed, recency included, when the key is present: the first value stays.
    bool store(const Key& key, const Value& value) {
        if (m_entries.count(key) != 0) return false;
        if (m_capacity == 0) return false;
        if (m_entries.size() >= m_capacity) {
            m_entries.erase(m_recency.back());
            m_recency.pop_back();
        }
        m_recency.push_front(key);
        m_entries.emplace(key, std::make_pair(value, m_recency.begin()));
        return true;
    }

    bool contains(const Key& key) const { return m_entries.count(key) != 0; }
    std::size_t size() const { return m_entries.size(); }
    std::size_t capacity() const { return m_capacity; }

private:
    using Recency = std::list<Key>;  // most recently used first
    std::map<Key, std::pair<Value, typename Recency::iterator> > m_entries;
    Recency m_recency;
    std::size_t m_capacity;
};

// One registry per cache type: each host node's cache of that type. Entries live until unload, so
// a node's later operators find the caches its first one made.
template <class Cache>
struct Storage {
    static std::map<OwnerId, boost::shared_ptr<Cache> > instances;

    // The owner's cache, made with the capacity when the owner has none yet.
    static Cache& forOwner(const OwnerId& owner, std::size_t capacity) {
        boost::shared_ptr<Cache>& cache = instances[owner];
        if (!cache) cache.reset(new Cache(capacity));
        return *cache;
    }
};

template <class Cache>
std::map<OwnerId, boost::shared_ptr<Cache> > Storage<Cache>::instances;

}  // namespace caching
}  // namespace cn
