#include "precalc/saver.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

#if defined(__unix__) || defined(__APPLE__)
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "precalc/file_format.h"
#include "utils/zip_archive.h"

namespace ot::precalc::detail {

namespace {

constexpr std::string_view PARTIAL_SUFFIX = ".partial";

// Beside the target, so that the rename stays within one file system; unique per process and Saver.
std::string makeTemporaryPath(const std::string& path) {
    static std::atomic<unsigned long> counter{0};
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
#if defined(__unix__) || defined(__APPLE__)
    const long pid = static_cast<long>(::getpid());
#else
    const long pid = 0;
#endif
    for (;;) {
        const std::string candidate = path + "." + std::to_string(pid) + "-" + std::to_string(now) + "-" +
                                      std::to_string(counter.fetch_add(1)) + std::string(PARTIAL_SUFFIX);
        std::error_code ec;
        if (!std::filesystem::exists(candidate, ec)) {
            return candidate;
        }
    }
}

// True only when no process has the id: one that runs, or one this process may not signal, keeps its
// file, and so does an id another process has taken since, which is the safe side.
bool processIsGone(long pid) {
#if defined(__unix__) || defined(__APPLE__)
    return pid != static_cast<long>(::getpid()) && ::kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH;
#else
    (void)pid;
    return false;
#endif
}

// A writer holds a lock on its temporary file for as long as it writes. The process id alone cannot
// speak for a writer on another machine sharing the folder; its lock can, and the kernel drops the
// lock of a killed process. Opens the file, so only for names already judged to be partials.
bool heldByAWriter(const std::filesystem::path& file) {
#if defined(__unix__) || defined(__APPLE__)
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
#else
    (void)file;
    return true;
#endif
}

int lockWhileWriting(const std::string& path) {
#if defined(__unix__) || defined(__APPLE__)
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::flock(fd, LOCK_EX | LOCK_NB);
    return fd;
#else
    (void)path;
    return -1;
#endif
}

void unlock(int& fd) {
#if defined(__unix__) || defined(__APPLE__)
    if (fd >= 0) ::close(fd);
#endif
    fd = -1;
}

void removeStalePartials(const std::string& path) {
    namespace fs = std::filesystem;
    const fs::path target(path);
    const std::string targetName = target.filename().string();
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const long pid = partialFileOwner(targetName, it->path().filename().string());
        std::error_code ignored;
        if (pid > 0 && it->is_regular_file(ignored) && processIsGone(pid) && !heldByAWriter(it->path()))
            fs::remove(it->path(), ignored);
    }
}

// The data must be on disk before the rename replaces a good file, or a crash could leave neither.
bool flushToDisk(const std::string& path) {
#if defined(__unix__) || defined(__APPLE__)
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return false;
    }
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
#else
    (void)path;
    return true;
#endif
}

bool orderedById(const std::vector<FeatureInfo>& records) {
    return std::is_sorted(records.begin(), records.end(),
                          [](const FeatureInfo& a, const FeatureInfo& b) { return a.id < b.id; });
}

constexpr std::size_t PADDING_OFFSET = offsetof(FeatureInfo, flowQuality) + offsetof(FlowQuality, valid) + 1;

// Reads the decimal number starting at text[at] up to the stop character; false for none or one
// beyond maxDigits.
bool readNumber(const std::string& text, std::size_t& at, char stop, std::size_t maxDigits, long& value) {
    const std::size_t start = at;
    value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        if (at - start == maxDigits) return false;
        value = value * 10 + (text[at++] - '0');
    }
    return at > start && at < text.size() && text[at++] == stop;
}

}  // namespace

long partialFileOwner(const std::string& targetName, const std::string& fileName) {
    if (targetName.empty() || fileName.size() <= targetName.size() + 1 + PARTIAL_SUFFIX.size() ||
        fileName.compare(0, targetName.size(), targetName) != 0 || fileName[targetName.size()] != '.' ||
        fileName.compare(fileName.size() - PARTIAL_SUFFIX.size(), PARTIAL_SUFFIX.size(), PARTIAL_SUFFIX) != 0)
        return 0;
    // The numbers, each with the character after it: the suffix's dot ends the last one.
    std::size_t at = targetName.size() + 1;
    long pid = 0, stamp = 0, counter = 0;
    constexpr std::size_t PID_DIGITS = 9, NUMBER_DIGITS = 18;
    if (!readNumber(fileName, at, '-', PID_DIGITS, pid) || !readNumber(fileName, at, '-', NUMBER_DIGITS, stamp) ||
        !readNumber(fileName, at, '.', NUMBER_DIGITS, counter) || at != fileName.size() - PARTIAL_SUFFIX.size() + 1)
        return 0;
    return pid;
}

Saver::Saver(const std::string& path) : m_path(path), m_temporaryPath(makeTemporaryPath(path)) {
    removeStalePartials(path);
    m_writer = std::make_unique<zip_utils::ZipWriter>(m_temporaryPath);
    m_lock = lockWhileWriting(m_temporaryPath);
}

Saver::~Saver() {
    if (!m_committed) {
        discard();
    }
    unlock(m_lock);
}

void Saver::discard() {
    if (m_writer) {
        m_writer->finish();
        m_writer.reset();
    }
    std::error_code ec;
    std::filesystem::remove(m_temporaryPath, ec);
}

bool Saver::saveInfo(const Info& info) {
    if (!m_writer || !*m_writer) {
        return false;
    }
    const MainHeader header(info);
    return m_writer->writeEntry(PRECALC_HEADER_NAME, &header, sizeof(header));
}

bool Saver::save(double frame, const std::vector<FeatureInfo>& records, bool forward) {
    if (!m_writer || !*m_writer) {
        return false;
    }
    const std::string name = makeFrameEntryName(frame, forward);
    if (orderedById(records)) {
        return doSave(name, records);
    }
    std::vector<FeatureInfo> sorted(records);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const FeatureInfo& a, const FeatureInfo& b) { return a.id < b.id; });
    return doSave(name, sorted);
}

bool Saver::doSave(const std::string& name, const std::vector<FeatureInfo>& records) {
    if (!m_writer || !*m_writer) {
        return false;
    }
    const std::size_t dataSize = records.size() * sizeof(FeatureInfo);
    std::vector<unsigned char> buffer(sizeof(FrameHeader) + dataSize);
    const FrameHeader header(sizeof(FrameHeader), dataSize);
    std::memcpy(buffer.data(), &header, sizeof(header));
    if (dataSize != 0) {
        std::memcpy(buffer.data() + sizeof(FrameHeader), records.data(), dataSize);
    }
    // The padding of records built in memory is whatever the stack held; the file gets zeros.
    for (std::size_t i = 0; i < records.size(); ++i) {
        std::memset(buffer.data() + sizeof(FrameHeader) + i * sizeof(FeatureInfo) + PADDING_OFFSET, 0,
                    sizeof(FeatureInfo) - PADDING_OFFSET);
    }
    return m_writer->writeEntry(name, buffer.data(), buffer.size());
}

bool Saver::commit() {
    if (m_committed || !m_writer || !*m_writer) {
        return false;
    }
    const bool finished = m_writer->finish();
    m_writer.reset();
    std::error_code ec;
    if (!finished || !flushToDisk(m_temporaryPath)) {
        std::filesystem::remove(m_temporaryPath, ec);
        return false;
    }
    std::filesystem::rename(m_temporaryPath, m_path, ec);
    if (ec) {
        std::filesystem::remove(m_temporaryPath, ec);
        return false;
    }
    m_committed = true;
    return true;
}

}  // namespace ot::precalc::detail
