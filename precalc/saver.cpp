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
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "precalc/file_format.h"
#include "utils/zip_archive.h"

namespace ot::precalc::detail {

namespace {

constexpr std::string_view PARTIAL_SUFFIX = ".partial";

std::string inQuotes(const std::string& path) { return "\"" + path + "\""; }

#if defined(__unix__) || defined(__APPLE__)

std::string describeErrno(int error) { return std::error_code(error, std::generic_category()).message(); }

// True only when no process has the id: one that runs, or one this process may not signal, keeps its
// file, and so does an id another process has taken since, which is the safe side.
bool processIsGone(long pid) {
    return pid != static_cast<long>(::getpid()) && ::kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A file left by a writer that is gone: a file of this user, and no writer holds its lock (a process id
// cannot speak for a writer on another machine sharing the folder; its lock can, and the kernel drops
// the lock of a killed process). Nothing else in the folder is opened: not what a link points to, nor a
// pipe or a device that only carries the name. The lock is taken for writing, which is what an
// exclusive lock over NFS needs.
void removeIfAbandoned(const std::string& file) {
    struct stat seen {};
    if (::lstat(file.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode) || seen.st_uid != ::geteuid()) return;
    const int fd = ::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat opened {};
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_uid == ::geteuid() &&
        sameFile(seen, opened) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        // Still the file that was judged, not one a new writer has put under the name since.
        struct stat now {};
        if (::lstat(file.c_str(), &now) == 0 && sameFile(now, opened)) ::unlink(file.c_str());
    }
    ::close(fd);
}

#endif

void removeStalePartials(const std::string& path) {
#if defined(__unix__) || defined(__APPLE__)
    namespace fs = std::filesystem;
    const fs::path target(path);
    const std::string targetName = target.filename().string();
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const long pid = partialFileOwner(targetName, it->path().filename().string());
        if (pid > 0 && processIsGone(pid)) removeIfAbandoned(it->path().string());
    }
#else
    (void)path;
#endif
}

// Beside the target, so that the rename stays within one file system; a name no other file has, created
// here and locked before anything is written, so that no cleaning ever finds it unlocked once it holds
// data. The archive is written through the returned descriptor, which holds the lock: on file systems
// whose locks bind every other descriptor (SMB), a second descriptor of this process would be refused
// its own writes. -1 with the reason in error when no such file could be made.
int createLockedPartial(const std::string& path, std::string& temporaryPath, std::string& error) {
    static std::atomic<unsigned long> counter{0};
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
#if defined(__unix__) || defined(__APPLE__)
    const long pid = static_cast<long>(::getpid());
    // A few rounds, for a cleaning on another machine that removes a name between its creation and the lock.
    constexpr int ATTEMPTS = 16;
    for (int attempt = 0; attempt < ATTEMPTS;) {
        temporaryPath = path + "." + std::to_string(pid) + "-" + std::to_string(now) + "-" +
                        std::to_string(counter.fetch_add(1)) + std::string(PARTIAL_SUFFIX);
        const int fd = ::open(temporaryPath.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            error = "can't create the temporary file " + inQuotes(temporaryPath) + ": " + describeErrno(errno);
            return -1;
        }
        ++attempt;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int lockError = errno;
            ::close(fd);
            if (lockError == EWOULDBLOCK) continue;  // a cleaning holds it, and removes it
            ::unlink(temporaryPath.c_str());
            error = "can't lock the temporary file " + inQuotes(temporaryPath) + ": " + describeErrno(lockError);
            return -1;
        }
        struct stat created {};
        struct stat named {};
        if (::fstat(fd, &created) == 0 && ::lstat(temporaryPath.c_str(), &named) == 0 && sameFile(created, named))
            return fd;
        ::close(fd);
    }
    error = "can't keep a temporary file beside " + inQuotes(path) + ": each one was removed as it was made";
    return -1;
#else
    temporaryPath =
        path + ".0-" + std::to_string(now) + "-" + std::to_string(counter.fetch_add(1)) + std::string(PARTIAL_SUFFIX);
    (void)error;
    return -1;
#endif
}

// The data must be on disk before the rename replaces a good file, or a crash could leave neither.
bool flushToDisk(int fd) {
#if defined(__unix__) || defined(__APPLE__)
    return ::fsync(fd) == 0;
#else
    (void)fd;
    return true;
#endif
}

void closeDescriptor(int& fd) {
#if defined(__unix__) || defined(__APPLE__)
    if (fd >= 0) ::close(fd);
#endif
    fd = -1;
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

Saver::Saver(const std::string& path) : m_path(path) {
    removeStalePartials(path);
    m_lock = createLockedPartial(path, m_temporaryPath, m_error);
#if defined(__unix__) || defined(__APPLE__)
    if (m_lock < 0) return;
    m_writer = std::make_unique<zip_utils::ZipWriter>(m_temporaryPath, m_lock);
    if (!*m_writer) m_error = "can't write the temporary file " + inQuotes(m_temporaryPath);
#else
    m_writer = std::make_unique<zip_utils::ZipWriter>(m_temporaryPath);
#endif
}

Saver::~Saver() {
    if (!m_committed) {
        discard();
    }
    closeDescriptor(m_lock);
}

void Saver::discard() {
    if (m_writer) {
        m_writer->finish();
        m_writer.reset();
    }
#if defined(__unix__) || defined(__APPLE__)
    // Only a file this Saver made, removed while still locked so that no cleaning meets it unlocked.
    if (m_lock < 0) return;
#endif
    std::error_code ec;
    std::filesystem::remove(m_temporaryPath, ec);
    closeDescriptor(m_lock);
}

bool Saver::saveInfo(const Info& info) {
    if (!m_writer || !*m_writer) {
        return false;
    }
    const MainHeader header(info);
    return writeEntry(PRECALC_HEADER_NAME, &header, sizeof(header));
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
    return writeEntry(name, buffer.data(), buffer.size());
}

bool Saver::writeEntry(const std::string& name, const void* data, std::size_t size) {
    if (m_writer->writeEntry(name, data, size)) return true;
    m_error = "can't write the entry " + inQuotes(name) + " to the temporary file " + inQuotes(m_temporaryPath);
    return false;
}

bool Saver::commit() {
    if (m_committed || !m_writer || !*m_writer) {
        return false;
    }
    const bool finished = m_writer->finish();
    m_writer.reset();
    std::error_code ec;
    if (!finished) {
        m_error = "can't complete the temporary file " + inQuotes(m_temporaryPath);
    } else if (!flushToDisk(m_lock)) {
        m_error = "can't flush the temporary file " + inQuotes(m_temporaryPath) + " to disk";
    } else {
        std::filesystem::rename(m_temporaryPath, m_path, ec);
        if (!ec) {
            m_committed = true;
            closeDescriptor(m_lock);
            return true;
        }
        m_error = "can't rename the temporary file " + inQuotes(m_temporaryPath) + " to " + inQuotes(m_path) + ": " +
                  ec.message();
    }
    discard();
    return false;
}

}  // namespace ot::precalc::detail
