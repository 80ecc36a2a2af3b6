/*
 * Exercises the image cache on disk through a fixture that points a fresh Session at a temporary
 * folder for this process. The put and get helpers write and read a record under a hash through
 * the main cache's writer and reader. The tests check that a record is stored in a file named by
 * the hash's hex digits, is read back whole or short, is counted and is removed. They also check
 * that each failure switch affects writing and reading as its case table says, and that without a
 * folder the cache is inactive.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "DDImage/Image_Cache.h"
#include "hostsim/session.h"

using namespace DD::Image;

namespace {

class DiskCache : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test runs that happen at the same time apart, and removing the
        // folder first drops anything an earlier run left.
        m_dir = std::filesystem::temp_directory_path() / ("zp_host_cache_" + std::to_string(::getpid()));
        std::filesystem::remove_all(m_dir);
        hostsim::SessionOptions o;
        o.cacheDir = m_dir.string();
        m_session = std::make_unique<hostsim::Session>(o);
    }
    void TearDown() override {
        m_session.reset();
        std::filesystem::remove_all(m_dir);
    }

    static bool put(const Hash& h, const std::string& bytes) {
        std::unique_ptr<ImageCacheWriteI> w(Image_Cache::mainCache().create(h));
        // create gives null when the cache refuses, as an inactive one does; success is the
        // writer's state after close, so a failure in either write or close shows up.
        if (!w) return false;
        w->write(bytes.data(), bytes.size());
        w->close();
        return w->good();
    }
    // The bytes read, and whether the reader stayed good; nullopt when open refused.
    static std::optional<std::pair<std::string, bool>> get(const Hash& h, std::size_t n) {
        std::unique_ptr<ImageCacheReadI> r(Image_Cache::mainCache().open(h, false));
        if (!r) return std::nullopt;
        std::string buffer(n, '\0');
        // The buffer shrinks to the count that read returns, so a short read keeps only the bytes
        // that came.
        buffer.resize(r->read(&buffer[0], n));
        r->close();
        return std::make_pair(buffer, r->good());
    }

    std::filesystem::path m_dir;
    std::unique_ptr<hostsim::Session> m_session;
};

TEST_F(DiskCache, FilesAreStoredReadAndRemovedByHash) {
    Image_Cache& cache = Image_Cache::mainCache();
    EXPECT_TRUE(cache.is_active());
    const Hash h(0x0123456789abcdefull), other(42);
    EXPECT_FALSE(cache.has_file(h));
    EXPECT_EQ(cache.open(h), nullptr);
    // The length is given explicitly so the record keeps its inner NUL byte and the bytes after
    // it.
    const std::string record("keyframe\0record", 15);
    ASSERT_TRUE(put(h, record));
    EXPECT_TRUE(cache.has_file(h));
    EXPECT_FALSE(cache.has_file(other));
    EXPECT_EQ(cache.fileSize(h), record.size());
    EXPECT_TRUE(std::filesystem::exists(m_dir / "0123456789abcdef"));
    EXPECT_EQ(get(h, record.size()), std::make_pair(record, true));
    // Asking for more than the file holds gives what there is and a bad state.
    EXPECT_EQ(get(h, 100), std::make_pair(record, false));
    // Three opens: the refused one above and one in each get; each get reads once, and put writes
    // once.
    EXPECT_EQ(cache.opens, 3);
    EXPECT_EQ(cache.reads, 2);
    EXPECT_EQ(cache.writes, 1);
    cache.remove(h);
    EXPECT_FALSE(cache.has_file(h));
    EXPECT_EQ(cache.fileSize(h), 0u);
}

TEST_F(DiskCache, SwitchesMakeTheCacheInactiveOrFailing) {
    Image_Cache& cache = Image_Cache::mainCache();
    const Hash h(7);
    const std::string record = "0123456789";
    struct Case {
        const char* name;
        void (*set)(Image_Cache&);
        bool written;                                      // the writer stays good and the file appears
        std::optional<std::pair<std::string, bool>> read;  // after writing the record whole first
    };
    const Case cases[] = {
        {"inactive", [](Image_Cache& c) { c.active = false; }, false, std::nullopt},
        {"failing writes", [](Image_Cache& c) { c.failWrites = true; }, false, std::make_pair(record, true)},
        {"failing reads", [](Image_Cache& c) { c.failReads = true; }, true, std::make_pair(std::string(), false)},
        {"short reads", [](Image_Cache& c) { c.shortReadBytes = 4; }, true, std::make_pair(std::string("0123"), false)},
        {"dropped files", [](Image_Cache& c) { c.dropWrites = true; }, false, std::make_pair(record, true)},
    };
    for (const auto& c : cases) {
        cache.resetSwitches();
        cache.remove(h);
        c.set(cache);
        const bool wrote = put(h, record);
        EXPECT_EQ(wrote && cache.has_file(h), c.written) << c.name;
        // A failed write never leaves a partial file under the hash.
        if (!c.written && cache.is_active()) {
            EXPECT_FALSE(cache.has_file(h)) << c.name;
        }
        // Reading a whole record that a good cache wrote.
        const bool active = cache.active;
        cache.resetSwitches();
        ASSERT_TRUE(put(h, record)) << c.name;
        c.set(cache);
        EXPECT_EQ(get(h, record.size()), c.read) << c.name;
        EXPECT_EQ(cache.has_file(h), active) << c.name;
    }
}

TEST(DiskCacheWithoutFolder, SessionWithoutACacheFolderHasAnInactiveCache) {
    hostsim::Session s;
    EXPECT_FALSE(Image_Cache::mainCache().is_active());
    EXPECT_EQ(Image_Cache::mainCache().create(Hash(1)), nullptr);
}

}  // namespace
