#include "utils/owned_temporaries.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

#include "utils/utf8.h"

namespace utils {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t PID_DIGITS = 9, NUMBER_DIGITS = 18;
static_assert(std::string_view(PREVIOUS_FILE_SUFFIX).size() <= std::string_view(PARTIAL_FILE_SUFFIX).size(),
              "the prefix of a long name leaves room for the longer suffix only");

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads the number of at most maxDigits that ends text[0, end) and the separator before it; end
// moves to the separator.
bool readNumberBackwards(std::string_view text, std::size_t& end, std::size_t maxDigits) {
    std::size_t start = end;
    while (start > 0 && end - start < maxDigits && isDigit(text[start - 1])) --start;
    if (start == end || start == 0 || text[start - 1] != '-') return false;
    end = start - 1;
    return true;
}

// Where the process id ends in "<prefix><pid>-<stamp>-<n><suffix>", or 0 for a name not so ending.
std::size_t ownerEnd(std::string_view name, std::string_view suffix) {
    if (name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix) return 0;
    std::size_t end = name.size() - suffix.size();
    if (!readNumberBackwards(name, end, NUMBER_DIGITS) || !readNumberBackwards(name, end, NUMBER_DIGITS)) return 0;
    return end;
}

// The owner when the name's prefix, before a process id of 1 to PID_DIGITS digits, is one the
// predicate accepts. The id is not read greedily: a prefix may itself end in digits.
template <typename IsPrefix>
long ownerOf(std::string_view name, std::string_view suffix, const IsPrefix& isPrefix) {
    const std::size_t end = ownerEnd(name, suffix);
    for (std::size_t start = end; start > 1 && end - start < PID_DIGITS && isDigit(name[start - 1]);) {
        --start;
        if (!isPrefix(name.substr(0, start))) continue;
        long pid = 0;
        for (std::size_t i = start; i < end; ++i) pid = pid * 10 + (name[i] - '0');
        return pid;
    }
    return 0;
}

std::string describeErrno(int error) { return std::error_code(error, std::generic_category()).message(); }

std::string inQuotes(const std::string& text) { return "\"" + text + "\""; }

// Locks an entry just made, before anyone may find it holding data. 0 when it is locked, or when the
// file system gives no lock and none is required (its process id alone then protects it);
// EWOULDBLOCK when a cleaning holds it (and removes it); else why it cannot be locked.
int lockMade(int fd, bool lockRequired) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    const int error = errno;
    return error != EWOULDBLOCK && !lockRequired ? 0 : error;
}

// Opens a leftover file to lock it: for writing, which an exclusive lock over NFS needs, else, when
// its mode forbids that, write-only (a killed writer had given it the replaced file's 0200) or for
// reading (0444): a local lock takes any of them.
int openToLock(int folder, const char* name) {
    const int flags = O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(folder, name, O_RDWR | flags);
    if (fd < 0 && errno == EACCES) fd = ::openat(folder, name, O_WRONLY | flags);
    if (fd < 0 && errno == EACCES) fd = ::openat(folder, name, O_RDONLY | flags);
    return fd;
}

// Removes a leftover file of the folder open as folderFd that no one holds locked; never one that is
// not what was judged, nor one a new writer has put under the name since.
void removeFileIfAbandoned(int folderFd, const std::string& name, uid_t replacedOwner) {
    struct stat seen {};
    if (::fstatat(folderFd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(seen.st_mode) ||
        !mayRemoveLeftover(seen, replacedOwner))
        return;
    const int fd = openToLock(folderFd, name.c_str());
    if (fd < 0) return;
    struct stat opened {};
    if (::fstat(fd, &opened) == 0 && sameFile(seen, opened) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        struct stat now {};
        if (::fstatat(folderFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(now, opened))
            ::unlinkat(folderFd, name.c_str(), 0);
    }
    ::close(fd);
}

// Whether the file "name" in the leftover's folder "inside" ("" at its top, "face_data/" below), open
// as fd, is one its process wrote: named in the contents, or the temporary of one, left by a process
// gone.
bool writtenThere(int fd, const std::string& inside, const std::string& name, const FolderContents& contents) {
    if (contents.count(inside + name) != 0) return true;
    for (const std::string& path : contents) {
        if (path.size() <= inside.size() || path.compare(0, inside.size(), inside) != 0) continue;
        const std::string file = path.substr(inside.size());
        if (file.find('/') == std::string::npos &&
            processIsGone(temporaryOwner(partialFilePrefix(file, longestName(fd)), PARTIAL_FILE_SUFFIX, name)))
            return true;
    }
    return false;
}

// Whether the contents have files in the leftover's folder "inside" ("face_data/").
bool holdsWritten(const std::string& inside, const FolderContents& contents) {
    for (const std::string& path : contents)
        if (path.size() > inside.size() && path.compare(0, inside.size(), inside) == 0) return true;
    return false;
}

// Removes from a leftover's folder, open as fd, what its process wrote there; the folders below go
// when that leaves them empty. Entries are judged and removed through the folder's descriptor, and a
// folder below through its own, so that no path is followed through a link put in its place.
void removeWritten(int fd, const std::string& inside, const FolderContents& contents) {
    const int listing = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return;
    DIR* dir = ::fdopendir(listing);
    if (!dir) {
        ::close(listing);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : names) {
        struct stat info {};
        if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || info.st_uid != ::geteuid()) continue;
        if (S_ISREG(info.st_mode)) {
            if (writtenThere(fd, inside, name, contents)) ::unlinkat(fd, name.c_str(), 0);
        } else if (S_ISDIR(info.st_mode) && holdsWritten(inside + name + "/", contents)) {
            const int below = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (below < 0) continue;
            struct stat opened {};
            if (::fstat(below, &opened) == 0 && sameFile(info, opened)) {
                removeWritten(below, inside + name + "/", contents);
                ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);  // fails, keeping it, unless it is empty
            }
            ::close(below);
        }
    }
}

// Empties a leftover folder of this user that no one holds locked of what its process wrote, and
// removes it when nothing else is left; never one that is not what was judged.
void removeAbandonedFolder(const fs::path& path, const FolderContents& contents) {
    struct stat seen {};
    if (::lstat(path.c_str(), &seen) != 0 || !S_ISDIR(seen.st_mode) || seen.st_uid != ::geteuid()) return;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat opened {};
    if (::fstat(fd, &opened) == 0 && sameFile(seen, opened) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        struct stat now {};
        if (::lstat(path.c_str(), &now) == 0 && sameFile(now, opened)) {
            removeWritten(fd, "", contents);
            ::rmdir(path.c_str());  // fails, keeping it, unless it is empty
        }
    }
    ::close(fd);
}

}  // namespace

// Whose leftover files this user removes: its own, and for root also those of the owner of the file
// they were to replace (replacedOwner), as root's writer gives its temporary that owner before the
// rename.
bool mayRemoveLeftover(const struct stat& info, uid_t replacedOwner) {
    return info.st_uid == ::geteuid() ||
           (::geteuid() == 0 && replacedOwner != NO_OWNER && info.st_uid == replacedOwner);
}

std::vector<std::string> goneProcessesEntries(int folderFd, const std::string& prefix, const std::string& suffix) {
    std::vector<std::string> found;
    const int listing = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return found;
    DIR* dir = ::fdopendir(listing);
    if (!dir) {
        ::close(listing);
        return found;
    }
    while (const dirent* entry = ::readdir(dir))
        if (processIsGone(temporaryOwner(prefix, suffix, entry->d_name))) found.emplace_back(entry->d_name);
    ::closedir(dir);
    return found;
}

int lockLeftoverFile(int folderFd, const std::string& name, struct stat& info) {
    struct stat seen {};
    if (::fstatat(folderFd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(seen.st_mode)) return -1;
    const int fd = openToLock(folderFd, name.c_str());
    if (fd < 0) return -1;
    if (::fstat(fd, &info) != 0 || !sameFile(seen, info) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void removeIfStillNamed(int folderFd, const std::string& name, int fd) {
    struct stat opened {};
    struct stat now {};
    if (::fstat(fd, &opened) == 0 && ::fstatat(folderFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        sameFile(now, opened))
        ::unlinkat(folderFd, name.c_str(), 0);
}

std::string partialFilePrefix(const std::string& name, std::size_t nameMax) {
    constexpr std::size_t NUMBERS = PID_DIGITS + 1 + NUMBER_DIGITS + 1 + NUMBER_DIGITS;
    constexpr std::size_t CHECKSUM = 1 + 8;  // "~" and eight hexadecimal digits
    const std::size_t reserved = NUMBERS + std::strlen(PARTIAL_FILE_SUFFIX);
    const std::size_t room = nameMax > reserved + CHECKSUM + 2 ? nameMax - reserved : CHECKSUM + 2;
    if (name.size() + 1 <= room) return name + ".";
    const std::size_t kept = utf8CutBefore(name, room - CHECKSUM - 1);
    const uLong sum = ::crc32(0L, reinterpret_cast<const Bytef*>(name.data()), static_cast<uInt>(name.size()));
    char checksum[CHECKSUM + 1];
    std::snprintf(checksum, sizeof checksum, "~%08lx", static_cast<unsigned long>(sum));
    return name.substr(0, kept) + checksum + ".";
}

std::size_t longestName(int folderFd) {
    const long limit = ::fpathconf(folderFd, _PC_NAME_MAX);
    return limit > 0 ? static_cast<std::size_t>(limit) : NAME_MAX;
}

long temporaryOwner(std::string_view prefix, std::string_view suffix, std::string_view name) {
    if (prefix.empty()) return 0;
    return ownerOf(name, suffix, [&](std::string_view p) { return p == prefix; });
}

std::string temporaryName(const std::string& prefix, const std::string& suffix) {
    static std::atomic<unsigned long> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    return prefix + std::to_string(static_cast<long>(::getpid())) + "-" + std::to_string(stamp) + "-" +
           std::to_string(counter.fetch_add(1)) + suffix;
}

bool processIsGone(long pid) {
    return pid > 0 && pid != static_cast<long>(::getpid()) && ::kill(static_cast<pid_t>(pid), 0) == -1 &&
           errno == ESRCH;
}

void removeLeftovers(const fs::path& folder, const std::set<std::string>& prefixes, const std::string& suffix,
                     TemporaryKind kind) {
    const fs::path where = folder.empty() ? fs::path(".") : folder;
    if (kind == TemporaryKind::File) {
        const int fd = ::open(where.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return;
        removeLeftoverFiles(fd, prefixes, suffix);
        ::close(fd);
        return;
    }
    std::error_code ec;
    for (fs::directory_iterator it(where, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const long owner =
            ownerOf(name, suffix, [&](std::string_view p) { return prefixes.count(std::string(p)) != 0; });
        if (processIsGone(owner)) removeAbandonedFolder(it->path(), {});
    }
}

void removeLeftoverFiles(int folderFd, const std::set<std::string>& prefixes, const std::string& suffix) {
    std::map<std::string, uid_t> owners;
    for (const std::string& prefix : prefixes) owners.emplace(prefix, NO_OWNER);
    removeLeftoverFiles(folderFd, owners, suffix);
}

void removeLeftoverFiles(int folderFd, const std::map<std::string, uid_t>& prefixes, const std::string& suffix) {
    const int listing = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return;
    DIR* dir = ::fdopendir(listing);
    if (!dir) {
        ::close(listing);
        return;
    }
    std::vector<std::pair<std::string, uid_t>> found;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        uid_t replacedOwner = NO_OWNER;
        const long owner = ownerOf(name, suffix, [&](std::string_view p) {
            const auto it = prefixes.find(std::string(p));
            if (it == prefixes.end()) return false;
            replacedOwner = it->second;
            return true;
        });
        if (processIsGone(owner)) found.emplace_back(name, replacedOwner);
    }
    ::closedir(dir);
    for (const auto& [name, replacedOwner] : found) removeFileIfAbandoned(folderFd, name, replacedOwner);
}

void removeLeftoverFolders(const fs::path& folder, const std::string& prefix, const FolderContents& contents) {
    std::error_code ec;
    const fs::path where = folder.empty() ? fs::path(".") : folder;
    for (fs::directory_iterator it(where, ec), end; !ec && it != end; it.increment(ec)) {
        if (processIsGone(temporaryOwner(prefix, "", it->path().filename().string())))
            removeAbandonedFolder(it->path(), contents);
    }
}

OwnedFile createOwnedFile(const fs::path& folder, const std::string& prefix, const std::string& suffix, mode_t mode,
                          bool lockRequired) {
    const fs::path where = folder.empty() ? fs::path(".") : folder;
    const int fd = ::open(where.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        OwnedFile made;
        made.errorNumber = errno;
        made.path = (folder / temporaryName(prefix, suffix)).string();
        made.error = "can't create the temporary file " + inQuotes(made.path) + ": " + describeErrno(errno);
        return made;
    }
    OwnedFile made = createOwnedFile(fd, folder, prefix, suffix, mode, lockRequired);
    ::close(fd);
    return made;
}

OwnedFile createOwnedFile(int folderFd, const fs::path& folder, const std::string& prefix, const std::string& suffix,
                          mode_t mode, bool lockRequired) {
    OwnedFile made;
    // A few rounds, for names taken already and for a cleaning on another machine that removes a name
    // between its creation and the lock.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = temporaryName(prefix, suffix);
        made.path = (folder / name).string();
        const int fd = ::openat(folderFd, name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            made.errorNumber = errno;
            made.error = "can't create the temporary file " + inQuotes(made.path) + ": " + describeErrno(errno);
            return made;
        }
        if (const int lockError = lockMade(fd, lockRequired); lockError != 0) {
            ::close(fd);
            if (lockError == EWOULDBLOCK) continue;
            ::unlinkat(folderFd, name.c_str(), 0);
            made.errorNumber = lockError;
            made.error = "can't lock the temporary file " + inQuotes(made.path) + ": " + describeErrno(lockError);
            return made;
        }
        struct stat created {};
        struct stat named {};
        if (::fstat(fd, &created) == 0 && ::fstatat(folderFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            sameFile(created, named)) {
            made.fd = fd;
            made.name = name;
            return made;
        }
        ::close(fd);
    }
    made.error =
        "can't keep a temporary file in " + inQuotes(folder.string()) + ": each one was removed as it was made";
    return made;
}

OwnedFolder createOwnedFolder(const fs::path& folder, const std::string& prefix, bool lockRequired) {
    OwnedFolder made;
    // A few rounds, for names taken already and for a cleaning on another machine that removes a name
    // between its creation and the lock.
    for (int attempt = 0; attempt < 100; ++attempt) {
        made.path = (folder / temporaryName(prefix, "")).string();
        if (::mkdir(made.path.c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;
            made.error = "can't create the temporary folder " + inQuotes(made.path) + ": " + describeErrno(errno);
            return made;
        }
        // The folder mkdir made, as the name gives it now: what is opened below must be that one.
        struct stat created {};
        if (::lstat(made.path.c_str(), &created) != 0 || !S_ISDIR(created.st_mode)) continue;
        const int fd = ::open(made.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat opened {};
        if (::fstat(fd, &opened) != 0 || !sameFile(created, opened) || opened.st_uid != ::geteuid()) {
            ::close(fd);
            continue;
        }
        if (const int lockError = lockMade(fd, lockRequired); lockError != 0) {
            ::close(fd);
            if (lockError == EWOULDBLOCK) continue;
            ::rmdir(made.path.c_str());
            made.error = "can't lock the temporary folder " + inQuotes(made.path) + ": " + describeErrno(lockError);
            return made;
        }
        struct stat named {};
        if (::lstat(made.path.c_str(), &named) == 0 && sameFile(opened, named)) {
            made.fd = fd;
            return made;
        }
        ::close(fd);
    }
    made.error =
        "can't keep a temporary folder in " + inQuotes(folder.string()) + ": each one was removed as it was made";
    return made;
}

}  // namespace utils
