#include "hostsim/owned_temporaries.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "hostsim/interrupts.h"
#include "hostsim/session.h"

namespace hostsim {

namespace fs = std::filesystem;

namespace {

// Reads the number that ends text[0, end), at most maxDigits long, and the separator before it;
// end moves to the separator.
bool readNumberBackwards(std::string_view text, std::size_t& end, char separator, std::size_t maxDigits, long& value) {
    std::size_t start = end;
    while (start > 0 && end - start < maxDigits && text[start - 1] >= '0' && text[start - 1] <= '9') --start;
    if (start == end || start == 0 || text[start - 1] != separator) return false;
    value = 0;
    for (std::size_t i = start; i < end; ++i) value = value * 10 + (text[i] - '0');
    end = start - 1;
    return true;
}

// Splits "<prefix><pid>-<stamp>-<n><suffix>" into its prefix and the owner's id.
bool splitName(std::string_view name, std::string_view suffix, std::string_view& prefix, long& owner) {
    if (name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix) return false;
    const std::string_view numbers = name.substr(0, name.size() - suffix.size());
    constexpr std::size_t PID_DIGITS = 9, NUMBER_DIGITS = 18;
    // Read from the end: the prefix is whatever comes before the process id's digits.
    std::size_t end = numbers.size();
    long counter = 0, stamp = 0;
    if (!readNumberBackwards(numbers, end, '-', NUMBER_DIGITS, counter) ||
        !readNumberBackwards(numbers, end, '-', NUMBER_DIGITS, stamp))
        return false;
    std::size_t start = end;
    while (start > 0 && end - start < PID_DIGITS && numbers[start - 1] >= '0' && numbers[start - 1] <= '9') --start;
    if (start == end || start == 0) return false;
    owner = 0;
    for (std::size_t i = start; i < end; ++i) owner = owner * 10 + (numbers[i] - '0');
    prefix = numbers.substr(0, start);
    return true;
}

std::string ownedName(const std::string& prefix, const std::string& suffix) {
    static std::atomic<unsigned long> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    return prefix + std::to_string(static_cast<long>(::getpid())) + "-" + std::to_string(stamp) + "-" +
           std::to_string(counter.fetch_add(1)) + suffix;
}

// A lock the owner holds while it lives: a run on another machine sharing the folder, whose process
// id means nothing here, keeps its temporaries. A lock that cannot be taken for any reason counts as
// held, the safe side.
bool lockHeld(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) != 0; }

}  // namespace

long temporaryOwner(std::string_view prefix, std::string_view suffix, std::string_view name) {
    std::string_view namePrefix;
    long owner = 0;
    return splitName(name, suffix, namePrefix, owner) && namePrefix == prefix ? owner : 0;
}

bool processIsGone(long pid) {
    return pid > 0 && pid != static_cast<long>(::getpid()) && ::kill(static_cast<pid_t>(pid), 0) == -1 &&
           errno == ESRCH;
}

void removeLeftovers(const fs::path& folder, const std::set<std::string>& prefixes, const std::string& suffix) {
    std::error_code ec;
    const fs::path where = folder.empty() ? fs::path(".") : folder;
    for (fs::directory_iterator it(where, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path path = it->path();
        const std::string name = path.filename().string();
        std::string_view prefix;
        long owner = 0;
        if (!splitName(name, suffix, prefix, owner) || prefixes.count(std::string(prefix)) == 0 ||
            !processIsGone(owner))
            continue;
        struct stat info;
        if (::lstat(path.c_str(), &info) != 0 || info.st_uid != ::geteuid()) continue;
        const bool isFolder = S_ISDIR(info.st_mode);
        if (!isFolder && !S_ISREG(info.st_mode)) continue;
        const int fd =
            ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (isFolder ? O_DIRECTORY : 0));
        if (fd < 0) continue;
        if (!lockHeld(fd)) {
            std::error_code ignored;
            if (isFolder)
                fs::remove_all(path, ignored);
            else
                fs::remove(path, ignored);
        }
        ::close(fd);
    }
}

int createOwnedFile(const fs::path& folder, const std::string& prefix, const std::string& suffix, mode_t mode,
                    std::string& path) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate = (folder / ownedName(prefix, suffix)).string();
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return -1;
        ::flock(fd, LOCK_EX);
        path = candidate;
        return fd;
    }
    errno = EEXIST;
    return -1;
}

TemporaryFolder::TemporaryFolder(const fs::path& base, const std::string& prefix) {
    removeLeftovers(base, {prefix}, "");
    for (int attempt = 0; attempt < 100 && m_path.empty(); ++attempt) {
        const fs::path candidate = base / ownedName(prefix, "");
        if (::mkdir(candidate.c_str(), 0700) == 0) {
            m_path = candidate;
        } else if (errno != EEXIST) {
            break;
        }
    }
    if (m_path.empty()) throw SessionError("cannot make a temporary folder in " + base.string());
    m_lock = ::open(m_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_lock >= 0) ::flock(m_lock, LOCK_EX);
    m_slot = removeOnSecondSignal(fs::absolute(m_path).string(), true);
}

TemporaryFolder::~TemporaryFolder() {
    std::error_code ec;
    fs::remove_all(m_path, ec);
    forgetOnSecondSignal(m_slot);
    if (m_lock >= 0) ::close(m_lock);
}

fs::path TemporaryFolder::base() {
    const char* base = std::getenv("TMPDIR");
    return base && *base ? fs::path(base) : fs::path("/tmp");
}

}  // namespace hostsim
