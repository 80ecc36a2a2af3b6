/*
 * Tests the disk cache in three layers. The first is a set of free functions that read, write,
 * look up and invalidate host cache files keyed by a Hash, and that report failures as
 * DiskCacheException. The second is LruCache with its per-owner registry. The third is
 * DiskLruCache, which puts a memory LRU in front of those files. CacheGlue gives each test a
 * session with its own cache directory. It also resets the fault switches of the shared main cache
 * (active, failReads, shortReadBytes, failWrites) on teardown, so faults set in one test do not
 * reach the next. Record gives the disk layer a format in which a truncated file can be detected.
 */
#include "plugin/cn/disk_cache.h"
#include "plugin/cn/disk_lru_cache.h"
#include "plugin/cn/lru_cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "DDImage/Image_Cache.h"
#include "hostsim/session.h"

namespace {

using namespace cn::caching::detail;
using DD::Image::Hash;
using DD::Image::Image_Cache;

// Copies the characters with no terminating null, so a test string and its byte vector have the
// same length.
std::vector<char> bytesOf(const std::string& text) { return std::vector<char>(text.begin(), text.end()); }

class CacheGlue : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the directory name keeps test processes that run at the same time
        // apart, and removing the directory first clears leftovers from an earlier run.
        m_dir = std::filesystem::temp_directory_path() / ("zp_cn_cache_" + std::to_string(::getpid()));
        std::filesystem::remove_all(m_dir);
        hostsim::SessionOptions o;
        o.cacheDir = m_dir.string();
        m_session = std::make_unique<hostsim::Session>(o);
    }
    void TearDown() override {
        // The switches belong to the process-wide main cache, so they are reset before the session
        // goes, which keeps a failing test's faults out of later tests.
        Image_Cache::mainCache().resetSwitches();
        m_session.reset();
        std::filesystem::remove_all(m_dir);
    }
    static Image_Cache& cache() { return Image_Cache::mainCache(); }

    std::filesystem::path m_dir;
    std::unique_ptr<hostsim::Session> m_session;
};

// Returns the message of a DiskCacheException, or an empty string if the call does not throw; any
// other exception type passes through.
std::string messageOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const DiskCacheException& e) {
        return e.what();
    }
    return "";
}

TEST_F(CacheGlue, FirstRecordUnderAHashWins) {
    const Hash h(42);
    std::vector<char> read = bytesOf("untouched");
    // A miss returns false and leaves the output vector as it was.
    EXPECT_FALSE(readNukeCacheFile(h, read));
    EXPECT_EQ(read, bytesOf("untouched"));
    EXPECT_FALSE(fileInCache(h));

    writeNukeCacheFileIfNotExist(h, bytesOf("old record"));
    // The second write finds a file under the same hash and is dropped, so the first record stays.
    writeNukeCacheFileIfNotExist(h, bytesOf("new"));
    EXPECT_TRUE(fileInCache(h));
    ASSERT_TRUE(readNukeCacheFile(h, read));
    EXPECT_EQ(read, bytesOf("old record"));

    // Invalidating removes the file, so the next write under h is stored.
    invalidateCacheFile(h);
    EXPECT_FALSE(fileInCache(h));
    writeNukeCacheFileIfNotExist(h, bytesOf("new"));
    ASSERT_TRUE(readNukeCacheFile(h, read));
    EXPECT_EQ(read, bytesOf("new"));
}

TEST_F(CacheGlue, FailuresAreReportedAndLeaveTheCallersBytes) {
    const Hash stored(7), absent(8), empty(9);
    writeNukeCacheFileIfNotExist(stored, bytesOf("record"));
    // An empty record is stored so that reading it can show the "Cache file is empty" error.
    writeNukeCacheFileIfNotExist(empty, {});
    struct Case {
        const char* name;
        std::function<void(Image_Cache&)> setup;
        std::function<void(std::vector<char>&)> call;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"read, inactive", [](Image_Cache& c) { c.active = false; },
         [&](std::vector<char>& b) { readNukeCacheFile(stored, b); }, "Cache is not active"},
        {"write, inactive", [](Image_Cache& c) { c.active = false; },
         [&](std::vector<char>&) { writeNukeCacheFileIfNotExist(absent, bytesOf("x")); }, "Cache is not active"},
        {"lookup, inactive", [](Image_Cache& c) { c.active = false; }, [&](std::vector<char>&) { fileInCache(stored); },
         "Cache is not active"},
        {"empty file", [](Image_Cache&) {}, [&](std::vector<char>& b) { readNukeCacheFile(empty, b); },
         "Cache file is empty"},
        {"failing read", [](Image_Cache& c) { c.failReads = true; },
         [&](std::vector<char>& b) { readNukeCacheFile(stored, b); }, "Error reading data cache directory"},
        {"short read", [](Image_Cache& c) { c.shortReadBytes = 3; },
         [&](std::vector<char>& b) { readNukeCacheFile(stored, b); }, "Error reading data cache directory"},
        {"failing write", [](Image_Cache& c) { c.failWrites = true; },
         [&](std::vector<char>&) { writeNukeCacheFileIfNotExist(absent, bytesOf("x")); },
         "Error writing data to cache"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cache().resetSwitches();
        c.setup(cache());
        std::vector<char> bytes = bytesOf("caller's");
        // In every fault case the call throws with the expected message and leaves the caller's
        // bytes unchanged.
        EXPECT_EQ(messageOf([&] { c.call(bytes); }), c.message);
        EXPECT_EQ(bytes, bytesOf("caller's"));
        // Reset before the lookup, because a lookup on an inactive cache throws.
        cache().resetSwitches();
        // A failed write never leaves a partial record behind.
        EXPECT_FALSE(fileInCache(absent));
    }
}

TEST_F(CacheGlue, InvalidatingAnInactiveCacheDoesNothing) {
    const Hash h(5);
    writeNukeCacheFileIfNotExist(h, bytesOf("kept"));
    cache().active = false;
    // On an inactive cache, invalidating neither throws nor removes the file, as the read below
    // shows.
    EXPECT_NO_THROW(invalidateCacheFile(h));
    cache().active = true;
    std::vector<char> read;
    ASSERT_TRUE(readNukeCacheFile(h, read));
    EXPECT_EQ(read, bytesOf("kept"));
}

// A record with a header, so that a truncated file is told from a whole one.
struct Record {
    std::string text;
    static void serialize(const Record& r, std::vector<char>& bytes) {
        // Worked: the text "hi" is stored as "REC2:hi", a length header followed by the text.
        bytes = bytesOf("REC" + std::to_string(r.text.size()) + ":" + r.text);
    }
    static boost::optional<Record> deserialize(const std::vector<char>& bytes) {
        const std::string s(bytes.begin(), bytes.end());
        const auto colon = s.find(':');
        // Bytes without the REC prefix or without a colon are rejected.
        if (s.rfind("REC", 0) != 0 || colon == std::string::npos) return boost::none;
        const std::string text = s.substr(colon + 1);
        // Worked: "REC8:cut" is rejected because the header says 8 while the text has 3
        // characters.
        if (s.substr(3, colon - 3) != std::to_string(text.size())) return boost::none;
        return Record{text};
    }
};

using cn::caching::DiskLruCache;
using cn::caching::LruCache;

TEST(LruCache, KeepsTheFirstValueAndEvictsTheLeastRecentlyUsed) {
    LruCache<Hash, std::string> cache(3);
    EXPECT_TRUE(cache.store(Hash(1), "one"));
    // Storing a key that is already present returns false and keeps the first value.
    EXPECT_FALSE(cache.store(Hash(1), "uno"));
    EXPECT_EQ(*cache.get(Hash(1)), "one");
    EXPECT_FALSE(cache.get(Hash(9)));

    struct Case {
        const char* name;
        std::vector<int> touched;  // read with get between filling and the fourth store
        int evicted;
    };
    const std::vector<Case> cases = {
        {"nothing read: the oldest goes", {}, 1},
        {"the oldest read: the next oldest goes", {1}, 2},
        {"two read: the one left goes", {2, 1}, 3},
        // A store of a present key does not refresh it.
        {"duplicate store refreshes nothing", {-1}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LruCache<Hash, int> lru(3);
        for (int k : {1, 2, 3}) ASSERT_TRUE(lru.store(Hash(k), k * 10));
        for (int k : c.touched) {
            if (k < 0) {
                EXPECT_FALSE(lru.store(Hash(1), 0));
            } else {
                EXPECT_EQ(*lru.get(Hash(k)), k * 10);
            }
        }
        ASSERT_TRUE(lru.store(Hash(4), 40));
        EXPECT_EQ(lru.size(), 3u);
        // Exactly the evicted key is missing, and the other three remain.
        for (int k : {1, 2, 3, 4}) EXPECT_EQ(lru.contains(Hash(k)), k != c.evicted) << k;
    }
}

TEST(LruCache, RegistryGivesEachOwnerOneCache) {
    using Cache = LruCache<Hash, int>;
    using Registry = cn::caching::Storage<Cache>;
    int a = 0, b = 0;
    // The two ints give two distinct addresses that serve only as owner identities; nothing is
    // read through them.
    const cn::caching::OwnerId first(reinterpret_cast<const DD::Image::Node*>(&a));
    const cn::caching::OwnerId second(reinterpret_cast<const DD::Image::Node*>(&b));
    // The first call for an owner creates its cache with the given capacity, and later calls
    // return that same cache and ignore the capacity.
    Cache& cache = Registry::forOwner(first, 2);
    cache.store(Hash(1), 1);
    EXPECT_EQ(&Registry::forOwner(first, 5), &cache);
    EXPECT_EQ(Registry::forOwner(first, 5).capacity(), 2u);
    EXPECT_NE(&Registry::forOwner(second, 2), &cache);
    // The count of 2 relies on no other test in this process registering owners for this Cache
    // type, since instances is shared.
    EXPECT_EQ(Registry::instances.size(), 2u);
}

class DiskBackedCache : public CacheGlue {
protected:
    // What the owner does with a new value: disk first, then memory.
    void add(DiskLruCache<Record>& c, const Hash& key, const std::string& text) {
        // Writes to disk through Record::serialize before storing in memory, as an owner would.
        cn::caching::detail::writeToDisk(key, Record{text});
        c.memory().store(key, Record{text});
    }
};

TEST_F(DiskBackedCache, DiskHitIsCopiedIntoMemory) {
    const Hash key(100);
    {
        // When this cache goes out of scope its memory goes with it, so only the disk file
        // remains.
        DiskLruCache<Record> earlier(3);
        add(earlier, key, "keyframe");
    }
    DiskLruCache<Record> lru(3);
    const long reads = cache().reads;
    ASSERT_TRUE(lru.get(key));
    EXPECT_EQ(lru.get(key)->text, "keyframe");
    EXPECT_TRUE(lru.memory().contains(key));
    // The first get reads the disk once and copies the value into memory, so the second get does
    // not touch the disk.
    EXPECT_EQ(cache().reads, reads + 1) << "the second get is a memory hit";
}

TEST_F(DiskBackedCache, MemoryHitPutsBackAFileTheHostDropped) {
    const Hash key(101);
    DiskLruCache<Record> lru(3);
    add(lru, key, "edges");
    ASSERT_TRUE(fileInCache(key));
    // Stands for the host dropping the file; the memory hit below writes the file again.
    invalidateCacheFile(key);
    ASSERT_FALSE(fileInCache(key));
    EXPECT_EQ(lru.get(key)->text, "edges");
    ASSERT_TRUE(fileInCache(key));
    std::vector<char> bytes;
    ASSERT_TRUE(readNukeCacheFile(key, bytes));
    EXPECT_EQ(Record::deserialize(bytes)->text, "edges");
}

TEST_F(DiskBackedCache, InactiveDiskCacheKeepsValuesInMemoryOnly) {
    const Hash onDisk(102), inMemory(103);
    // "REC4:disk" is a whole record, so the miss below comes from the inactive cache and not from
    // a bad file.
    writeNukeCacheFileIfNotExist(onDisk, bytesOf("REC4:disk"));
    cache().active = false;
    DiskLruCache<Record> lru(3);
    const long writes = cache().writes;
    // With the cache inactive, get misses without throwing even though a file exists.
    EXPECT_FALSE(lru.get(onDisk));
    EXPECT_NO_THROW(add(lru, inMemory, "memory"));
    EXPECT_EQ(lru.get(inMemory)->text, "memory");
    // The write counter shows that nothing went to disk while the cache was inactive.
    EXPECT_EQ(cache().writes, writes);
    cache().active = true;
    EXPECT_FALSE(fileInCache(inMemory));
    EXPECT_TRUE(fileInCache(onDisk)) << "an inactive cache removes nothing";
}

TEST_F(DiskBackedCache, UnreadableFilesAreMissesAndRemoved) {
    struct Case {
        const char* name;
        std::vector<char> bytes;
        std::function<void(Image_Cache&)> setup;
    };
    const std::vector<Case> cases = {
        {"truncated record", bytesOf("REC8:cut"), [](Image_Cache&) {}},
        {"foreign record", bytesOf("something else"), [](Image_Cache&) {}},
        {"empty file", {}, [](Image_Cache&) {}},
        {"failing read", bytesOf("REC2:ok"), [](Image_Cache& c) { c.failReads = true; }},
        {"short read", bytesOf("REC2:ok"), [](Image_Cache& c) { c.shortReadBytes = 2; }},
    };
    // Keys start at 201, one per case, so no case sees another case's file.
    std::uint64_t k = 200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Hash key(++k);
        cache().resetSwitches();
        writeNukeCacheFileIfNotExist(key, c.bytes);
        c.setup(cache());
        DiskLruCache<Record> lru(3);
        // An unreadable file is a miss, and the value is not put into memory.
        EXPECT_FALSE(lru.get(key));
        EXPECT_FALSE(lru.memory().contains(key));
        cache().resetSwitches();
        // Reset before the lookup so it runs on an active cache and can show that the bad file was
        // removed.
        EXPECT_FALSE(fileInCache(key));
        // The caller recomputes and the new record is written.
        add(lru, key, "fresh");
        std::vector<char> bytes;
        ASSERT_TRUE(readNukeCacheFile(key, bytes));
        EXPECT_EQ(Record::deserialize(bytes)->text, "fresh");
    }
}

TEST_F(DiskBackedCache, FailedWritesNeverReachTheCaller) {
    const Hash key(300);
    cache().failWrites = true;
    DiskLruCache<Record> lru(3);
    // The write failure is not passed to the caller, and the value still goes into memory.
    EXPECT_NO_THROW(add(lru, key, "kept"));
    cache().resetSwitches();
    EXPECT_FALSE(fileInCache(key));
    // The value is served from memory after the failed write.
    EXPECT_EQ(lru.get(key)->text, "kept");
    EXPECT_TRUE(fileInCache(key)) << "the next memory hit writes it";
}

}  // namespace
