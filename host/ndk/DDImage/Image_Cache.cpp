/*
 * Keeps one file per hash in folder, named by the hash value in 16 hex digits. Readers open an
 * existing file. Writers fill a ".part" file that close() renames into place only when every write
 * succeeded and dropWrites is off. The opens, reads and writes counters, and the failReads,
 * failWrites, dropWrites and shortReadBytes switches, let callers watch traffic and force
 * failures; resetSwitches() restores them. Nothing is read or written unless the cache is active
 * and has a folder.
 */
#include "DDImage/Image_Cache.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <system_error>

#include <filesystem>

namespace DD {
namespace Image {

namespace fs = std::filesystem;

namespace {

class FileReader : public ImageCacheReadI {
public:
    FileReader(Image_Cache& cache, const std::string& path) : m_cache(cache), m_in(path, std::ios::binary) {
        m_good = static_cast<bool>(m_in);
    }
    std::size_t read(void* buffer, std::size_t n) override {
        ++m_cache.reads;
        if (m_cache.failReads || !m_in) {
            m_good = false;
            return 0;
        }
        std::size_t want = n;
        // A non-negative shortReadBytes caps the total a reader ever returns. With 100, after one
        // 64-byte read, a second 64-byte request gets 36 bytes and the reader turns bad.
        if (m_cache.shortReadBytes >= 0) {
            const auto left = static_cast<std::size_t>(m_cache.shortReadBytes) > m_total
                                  ? static_cast<std::size_t>(m_cache.shortReadBytes) - m_total
                                  : 0;
            want = std::min(want, left);
        }
        m_in.read(static_cast<char*>(buffer), static_cast<std::streamsize>(want));
        const auto got = static_cast<std::size_t>(m_in.gcount());
        m_total += got;
        // Any read returning fewer than n bytes marks the reader bad, including a read that
        // reaches end of file.
        if (got != n) m_good = false;
        return got;
    }
    void close() override { m_in.close(); }
    bool good() const override { return m_good; }

private:
    Image_Cache& m_cache;
    std::ifstream m_in;
    std::size_t m_total = 0;
    bool m_good;
};

class FileWriter : public ImageCacheWriteI {
public:
    FileWriter(Image_Cache& cache, std::string path)
        : m_cache(cache), m_path(std::move(path)), m_temp(m_path + ".part"), m_out(m_temp, std::ios::binary) {
        m_good = static_cast<bool>(m_out);
    }
    // A writer destroyed without close() deletes its partial file, so nothing is left under the
    // hash.
    ~FileWriter() override {
        if (!m_closed) {
            m_out.close();
            std::error_code ec;
            fs::remove(m_temp, ec);
        }
    }
    void write(const void* buffer, std::size_t n) override {
        ++m_cache.writes;
        if (m_cache.failWrites || !m_out) {
            m_good = false;
            return;
        }
        m_out.write(static_cast<const char*>(buffer), static_cast<std::streamsize>(n));
        if (!m_out) m_good = false;
    }
    void close() override {
        if (m_closed) return;
        m_closed = true;
        m_out.close();
        std::error_code ec;
        // A file that was not written whole never appears under its hash.
        if (m_good && !m_out.fail() && !m_cache.dropWrites)
            fs::rename(m_temp, m_path, ec);
        else
            fs::remove(m_temp, ec);
        // A failed rename or removal marks the writer bad even if every write went through.
        if (ec) m_good = false;
    }
    bool good() const override { return m_good; }

private:
    Image_Cache& m_cache;
    std::string m_path, m_temp;
    std::ofstream m_out;
    bool m_good;
    bool m_closed = false;
};

}  // namespace

// Created on first use and never freed.
Image_Cache& Image_Cache::mainCache() {
    static auto* cache = new Image_Cache;
    return *cache;
}

void Image_Cache::resetSwitches() {
    active = true;
    failReads = failWrites = dropWrites = false;
    shortReadBytes = -1;
    opens = reads = writes = 0;
}

bool Image_Cache::is_active() const { return active && !folder.empty(); }

std::string Image_Cache::path(const Hash& hash) const {
    char name[17];
    // 16 hex digits plus the terminator fill the 17 chars; for example, value 0x2a is named
    // "000000000000002a".
    std::snprintf(name, sizeof name, "%016" PRIx64, hash.value());
    return (fs::path(folder) / name).string();
}

bool Image_Cache::has_file(const Hash& hash) const {
    std::error_code ec;
    return is_active() && fs::is_regular_file(path(hash), ec);
}

std::uint64_t Image_Cache::fileSize(const Hash& hash) const {
    if (!has_file(hash)) return 0;
    std::error_code ec;
    const auto size = fs::file_size(path(hash), ec);
    // Returns 0 both for a missing file and for a size error, so an empty file looks like no file.
    return ec ? 0 : size;
}

// The second argument is ignored. Returns null when inactive or when no file exists; otherwise
// returns a reader made with new and handed to the caller.
ImageCacheReadI* Image_Cache::open(const Hash& hash, bool) {
    if (!has_file(hash)) return nullptr;
    ++opens;
    return new FileReader(*this, path(hash));
}

ImageCacheWriteI* Image_Cache::create(const Hash& hash) {
    if (!is_active()) return nullptr;
    std::error_code ec;
    // An error making the folder is ignored here; the writer's own failed open then leaves it bad.
    fs::create_directories(folder, ec);
    ++opens;
    return new FileWriter(*this, path(hash));
}

void Image_Cache::remove(const Hash& hash) {
    if (!is_active()) return;
    std::error_code ec;
    // Removing a file that does not exist is not reported.
    fs::remove(path(hash), ec);
}

}  // namespace Image
}  // namespace DD
