#include "plugin/cn/disk_cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DDImage/Image_Cache.h"
#include "hostsim/session.h"

namespace {

using namespace cn::caching::details;
using DD::Image::Hash;
using DD::Image::Image_Cache;

std::vector<char> bytesOf(const std::string& text) { return std::vector<char>(text.begin(), text.end()); }

class CacheGlue : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = std::filesystem::temp_directory_path() / ("zp_cn_cache_" + std::to_string(::getpid()));
        std::filesystem::remove_all(m_dir);
        hostsim::SessionOptions o;
        o.cacheDir = m_dir.string();
        m_session = std::make_unique<hostsim::Session>(o);
    }
    void TearDown() override {
        Image_Cache::mainCache().resetSwitches();
        m_session.reset();
        std::filesystem::remove_all(m_dir);
    }
    static Image_Cache& cache() { return Image_Cache::mainCache(); }

    std::filesystem::path m_dir;
    std::unique_ptr<hostsim::Session> m_session;
};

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
    EXPECT_FALSE(readNukeCacheFile(h, read));
    EXPECT_EQ(read, bytesOf("untouched"));
    EXPECT_FALSE(fileInCache(h));

    writeNukeCacheFileIfNotExist(h, bytesOf("old record"));
    writeNukeCacheFileIfNotExist(h, bytesOf("new"));
    EXPECT_TRUE(fileInCache(h));
    ASSERT_TRUE(readNukeCacheFile(h, read));
    EXPECT_EQ(read, bytesOf("old record"));

    invalidateCacheFile(h);
    EXPECT_FALSE(fileInCache(h));
    writeNukeCacheFileIfNotExist(h, bytesOf("new"));
    ASSERT_TRUE(readNukeCacheFile(h, read));
    EXPECT_EQ(read, bytesOf("new"));
}

TEST_F(CacheGlue, FailuresAreReportedAndLeaveTheCallersBytes) {
    const Hash stored(7), absent(8), empty(9);
    writeNukeCacheFileIfNotExist(stored, bytesOf("record"));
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
        EXPECT_EQ(messageOf([&] { c.call(bytes); }), c.message);
        EXPECT_EQ(bytes, bytesOf("caller's"));
        cache().resetSwitches();
        // A failed write never leaves a partial record behind.
        EXPECT_FALSE(fileInCache(absent));
    }
}

TEST_F(CacheGlue, InvalidatingAnInactiveCacheDoesNothing) {
    const Hash h(5);
    writeNukeCacheFileIfNotExist(h, bytesOf("kept"));
    cache().active = false;
    EXPECT_NO_THROW(invalidateCacheFile(h));
    cache().active = true;
    std::vector<char> read;
    ASSERT_TRUE(readNukeCacheFile(h, read));
    EXPECT_EQ(read, bytesOf("kept"));
}

}  // namespace
