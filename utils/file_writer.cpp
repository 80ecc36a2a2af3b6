#include "utils/file_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <streambuf>
#include <system_error>
#include <vector>

#include "utils/file_writer_detail.h"
#include "utils/owned_temporaries.h"

namespace utils {

namespace fs = std::filesystem;

namespace detail {

RenameCall placementRename = [](int fromFolder, const char* from, int toFolder, const char* to, unsigned int flags) {
    return ::renameat2(fromFolder, from, toFolder, to, flags);
};
LinkCall placementLink = ::linkat;

}  // namespace detail

namespace {

std::string systemReason(int error) { return std::error_code(error, std::generic_category()).message(); }

std::string inDoubleQuotes(const std::string& text) { return "\"" + text + "\""; }

// Why a target cannot be written: the system's error, and where it met it when that is not the
// target itself.
struct Refusal {
    int error;
    std::string context;
};

// Closes the descriptor when the scope ends, unless released.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept : m_fd(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        reset(other.release());
        return *this;
    }
    int get() const { return m_fd; }
    void reset(int fd) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = fd;
    }
    int release() {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd = -1;
};

std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The real path of what the descriptor holds, as the kernel resolved it.
std::string realPath(int fd) {
    std::error_code ec;
    const fs::path path = fs::read_symlink(procPath(fd), ec);
    if (ec) throw Refusal{ec.value(), "reading its real path"};
    return path.string();
}

// The descriptor a path spells (/dev/stdout, /dev/fd/N, /proc/self/fd/N), or -1: only which of the
// descriptors holding a file to take when several do.
int spelledDescriptor(const std::string& path) {
    const std::string normal = fs::path(path).lexically_normal().string();
    if (normal == "/dev/stdin") return STDIN_FILENO;
    if (normal == "/dev/stdout") return STDOUT_FILENO;
    if (normal == "/dev/stderr") return STDERR_FILENO;
    const std::string prefixes[] = {"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/",
                                    "/proc/" + std::to_string(::getpid()) + "/fd/"};
    for (const std::string& prefix : prefixes) {
        if (normal.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string number = normal.substr(prefix.size());
        if (number.empty() || number.size() > 9 || number.find_first_not_of("0123456789") != std::string::npos)
            return -1;
        return std::stoi(number);
    }
    return -1;
}

// Whether the kernel, resolving the path, goes through one of the links of /proc that lead to an
// open file (/proc/self/fd/N, where /dev/stdout leads), however the path is spelled: the kernel is
// asked to resolve it again with those links refused. Where that cannot be asked (a kernel before
// 5.6, a sandbox), any path may.
bool throughDescriptorLink(const std::string& path) {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd >= 0) {
        ::close(static_cast<int>(fd));
        return false;
    }
    return errno == ELOOP || errno == ENOSYS || errno == EPERM;
}

constexpr int NO_DESCRIPTOR = -1, READ_ONLY_DESCRIPTOR = -2;

// The descriptor of this process that a path resolved to the file opened as pathFd names: one
// holding that very file, open for writing, the one the path spells when several do, else the
// lowest. NO_DESCRIPTOR for a path that names none; READ_ONLY_DESCRIPTOR when the ones holding it
// are open for reading only.
int namedDescriptor(const std::string& path, int pathFd, const struct stat& file) {
    if (!throughDescriptorLink(path)) return NO_DESCRIPTOR;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return NO_DESCRIPTOR;
    const int spelled = spelledDescriptor(path);
    int found = NO_DESCRIPTOR;
    bool readOnly = false;
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long number = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || number > INT_MAX) continue;
        const int fd = static_cast<int>(number);
        if (fd == ::dirfd(dir) || fd == pathFd) continue;
        const int flags = ::fcntl(fd, F_GETFL);
        struct stat held {};
        if (flags < 0 || (flags & O_PATH) != 0 || ::fstat(fd, &held) != 0 || !sameFile(held, file)) continue;
        if ((flags & O_ACCMODE) == O_RDONLY) {
            readOnly = true;
        } else if (fd == spelled || found < 0 || (fd < found && found != spelled)) {
            found = fd;
        }
    }
    ::closedir(dir);
    return found >= 0 ? found : readOnly ? READ_ONLY_DESCRIPTOR : NO_DESCRIPTOR;
}

// The start of the names of a file's temporaries in the folder open as folder.
std::string temporaryPrefix(const std::string& name, int folder) {
    return partialFilePrefix(name, longestName(folder));
}

// Opens again, for writing, what an O_PATH descriptor holds: the very file that was looked at.
int reopenForWriting(int pathFd, int flags, WriteObserver* observer) {
    for (;;) {
        const int fd = ::open(procPath(pathFd).c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | flags);
        // Opening a pipe for writing waits for its reader, as the shell's `>` does, or for the user.
        if (fd < 0 && errno == EINTR && !(observer && observer->interrupted())) continue;
        return fd;
    }
}

mode_t currentUmask() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    // Without /proc the mask is read by setting it: a moment no other thread of ours makes a file.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

// Where a file written in place of the path goes: its real folder, open, and name.
struct Place {
    Descriptor folderFd;  // O_PATH
    std::string folder, name;
    bool exists = false;
    bool placeholder = false;  // an empty file made for a link to no file
    struct stat existing {};
};

// The folder of a file, open, with its real path; throws Refusal. The folder is opened again by its
// path, which a rename or a mount may have made lead elsewhere since the file was opened: the one
// opened must hold that very file under its name, else the temporary would replace another file.
void openFolderOf(int fileFd, const struct stat& file, Place& place) {
    // A folder moved again and again as it is opened is refused rather than chased.
    constexpr int ATTEMPTS = 4;
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        const fs::path real = realPath(fileFd);
        Descriptor folder(::open(real.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat named {};
        if (folder.get() < 0 || ::fstatat(folder.get(), real.filename().c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) continue;
            throw Refusal{errno, "opening its folder"};
        }
        if (!sameFile(named, file)) continue;
        place.folder = real.parent_path().string();
        place.name = real.filename().string();
        place.folderFd = std::move(folder);
        return;
    }
    throw Refusal{0, "its real path leads to another file (it was moved or removed, or a mount hides its folder)"};
}

// The place of the regular file open as fileFd (O_PATH), whose stat is place.existing, to be replaced.
// Throws Refusal.
void placeExisting(int fileFd, Place& place) {
    // Refused as the shell's `>` refuses it (a write-protected file, one on a read-only file system),
    // without opening it: one watching the file sees no write of it before the new one is in place. A
    // program running from the file is no reason: the rename leaves it the file it runs, which is
    // never opened for writing.
    if (::faccessat(AT_FDCWD, procPath(fileFd).c_str(), W_OK, AT_EACCESS) != 0) throw Refusal{errno, {}};
    openFolderOf(fileFd, place.existing, place);
    place.exists = true;
}

// The place of a regular file, or of a new one; for anything else, the descriptor to write through
// (written straight). A link to no file gets the file it names made, empty.
// Throws Refusal.
Place resolve(const std::string& path, const FileWriterOptions& options, Descriptor& straight) {
    if (path.empty()) throw Refusal{ENOENT, {}};
    Descriptor at(::open(path.c_str(), O_PATH | O_CLOEXEC));
    Place place;
    if (at.get() >= 0) {
        if (::fstat(at.get(), &place.existing) != 0) throw Refusal{errno, {}};
        const int named = namedDescriptor(path, at.get(), place.existing);
        if (named != NO_DESCRIPTOR) {
            if (options.regularFileOnly)
                throw Refusal{0, "it names an open descriptor, not a file that can be replaced"};
            if (named == READ_ONLY_DESCRIPTOR) throw Refusal{EBADF, {}};
            const int fd = ::fcntl(named, F_DUPFD_CLOEXEC, 0);
            if (fd < 0) throw Refusal{errno, {}};
            straight.reset(fd);
            return {};
        }
        if (S_ISDIR(place.existing.st_mode)) throw Refusal{EISDIR, {}};
        if (!S_ISREG(place.existing.st_mode)) {
            if (options.regularFileOnly) throw Refusal{0, "it is not a regular file, which this output needs"};
            const int fd = reopenForWriting(at.get(), 0, options.observer);
            if (fd < 0) throw Refusal{errno, {}};
            straight.reset(fd);
            return {};
        }
        placeExisting(at.get(), place);
        return place;
    }
    if (errno != ENOENT) throw Refusal{errno, {}};
    struct stat link {};
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        // A link to no file: the file it names is made, by the kernel, as `>` makes it, and stays
        // empty until the commit; the writer removes it when it gives up.
        Descriptor made(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0600));
        if (made.get() < 0) throw Refusal{errno, {}};
        if (::fstat(made.get(), &place.existing) != 0) throw Refusal{errno, {}};
        if (!S_ISREG(place.existing.st_mode)) throw Refusal{EEXIST, "made by another meanwhile"};
        openFolderOf(made.get(), place.existing, place);
        place.placeholder = true;
        return place;
    }
    const fs::path given(path);
    const std::string name = given.filename().string();
    if (name.empty() || name == "." || name == "..") throw Refusal{EISDIR, {}};
    const fs::path parent = given.has_parent_path() ? given.parent_path() : fs::path(".");
    Descriptor folder(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0 && errno == ENOENT && options.makeFolders) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) throw Refusal{ec.value(), "making the folder " + inDoubleQuotes(parent.string())};
        folder.reset(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    if (folder.get() < 0) throw Refusal{errno, {}};
    place.folder = realPath(folder.get());
    place.folderFd = std::move(folder);
    place.name = name;
    return place;
}

// The file a writer of the path would replace or make: its real folder, its name and its owner
// (NO_OWNER for a new one).
struct LeftoverPlace {
    std::string folder, name;
    uid_t owner = NO_OWNER;
    std::string path;  // as given
};

// Where the temporaries of a writer of the path are, looked for without opening a file for reading
// or writing and without making anything; nothing for a path written straight (a pipe, a
// descriptor), for a link to no file, and for a path not resolved.
std::optional<LeftoverPlace> placeOfLeftovers(const std::string& path) {
    if (path.empty()) return std::nullopt;
    Descriptor at(::open(path.c_str(), O_PATH | O_CLOEXEC));
    try {
        if (at.get() >= 0) {
            struct stat info {};
            if (::fstat(at.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
                namedDescriptor(path, at.get(), info) != NO_DESCRIPTOR)
                return std::nullopt;
            const fs::path real = realPath(at.get());
            return LeftoverPlace{real.parent_path().string(), real.filename().string(), info.st_uid, path};
        }
        struct stat link {};
        if (errno != ENOENT || (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))) return std::nullopt;
        const fs::path given(path);
        const std::string name = given.filename().string();
        if (name.empty() || name == "." || name == "..") return std::nullopt;
        const Descriptor folder(
            ::open(given.has_parent_path() ? given.parent_path().c_str() : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (folder.get() < 0) return std::nullopt;
        return LeftoverPlace{realPath(folder.get()), name, NO_OWNER, path};
    } catch (const Refusal&) {
        return std::nullopt;
    }
}

// Whether the id, as this process sees it, is one its user namespace maps (the map file is
// /proc/self/uid_map or gid_map); true where the map cannot be read. An id the namespace does not map
// is seen as the overflow id, which is unmapped too unless the namespace maps that id itself.
bool mappedId(const char* mapFile, unsigned long id) {
    std::ifstream map(mapFile);
    if (!map) return true;
    unsigned long inside = 0, outside = 0, count = 0;
    while (map >> inside >> outside >> count)
        if (id >= inside && id - inside < count) return true;
    return false;
}

// Whether this process may act on a file of another user, owned by uid and gid, as its owner
// (CAP_FOWNER), as root may. In a user namespace (`unshare -U -r`, a rootless container) the kernel
// honours the capability only for a file whose owner and group the namespace maps.
bool overridesOwners(uid_t uid, gid_t gid) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    const bool capable = ::syscall(SYS_capget, &header, data) == 0
                             ? (data[CAP_FOWNER / 32].effective & (1u << (CAP_FOWNER % 32))) != 0
                             : ::geteuid() == 0;
    return capable && mappedId("/proc/self/uid_map", uid) && mappedId("/proc/self/gid_map", gid);
}

// What the kernel would say at the rename that the access check does not show: an append-only or
// immutable file, or folder, whose names cannot change; a file of another user in a sticky folder of
// another, which this user may not remove. Refused as `>` refuses it where the system protects such
// files, "Permission denied". 0 when nothing is known against it (a file system that does not tell
// its attributes is left to the rename).
int replacementRefused(const Place& place) {
    constexpr std::uint64_t FROZEN = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
    struct statx folder {};
    if (::statx(place.folderFd.get(), "", AT_EMPTY_PATH, STATX_MODE | STATX_UID, &folder) != 0) return 0;
    if ((folder.stx_attributes & FROZEN) != 0) return EPERM;
    if (!place.exists) return 0;
    struct statx file {};
    if (::statx(place.folderFd.get(), place.name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_UID | STATX_GID, &file) != 0)
        return 0;
    if ((file.stx_attributes & FROZEN) != 0) return EPERM;
    const uid_t user = ::geteuid();
    if ((folder.stx_mode & S_ISVTX) != 0 && file.stx_uid != user && folder.stx_uid != user &&
        !overridesOwners(file.stx_uid, file.stx_gid))
        return EACCES;
    return 0;
}

// A replaced file's previous version kept while its batch goes in place, "<prefix><pid>-<stamp>-<n>.old",
// n saying how. Kept by exchange, the name first holds the new file, which then swaps names with the
// previous one in one step: it is the previous version only once it is the file whose inode number the
// stamp gives. Kept whole (a second name or a copy, made before the new file takes the name), it is the
// previous version from the start, and the stamp only tells it from others.
constexpr int KEPT_BY_EXCHANGE = 0, KEPT_WHOLE = 1;
constexpr unsigned long long STAMP_LIMIT = 1000000000000000000ULL;  // the 18 digits a stamp takes

std::string keptName(const std::string& prefix, unsigned long long stamp, int how) {
    return prefix + std::to_string(static_cast<long>(::getpid())) + "-" + std::to_string(stamp % STAMP_LIMIT) + "-" +
           std::to_string(how) + PREVIOUS_FILE_SUFFIX;
}

unsigned long long uniqueStamp() {
    static std::atomic<unsigned long long> counter{0};
    return static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count()) +
           counter.fetch_add(1);
}

// The stamp and n of a kept version's name that temporaryOwner read with the prefix; false for a name
// not so made.
bool keptNumbers(const std::string& name, const std::string& prefix, unsigned long long& stamp, int& how) {
    const std::string numbers =
        name.substr(prefix.size(), name.size() - prefix.size() - std::strlen(PREVIOUS_FILE_SUFFIX));
    const std::size_t first = numbers.find('-'), second = numbers.find('-', first + 1);
    if (first == std::string::npos || second == std::string::npos) return false;
    stamp = std::strtoull(numbers.c_str() + first + 1, nullptr, 10);
    const std::string n = numbers.substr(second + 1);
    how = n == "0" ? KEPT_BY_EXCHANGE : n == "1" ? KEPT_WHOLE : -1;
    return how >= 0;
}

// Whether the file named name in the folder holds the bytes of the open file.
bool holdsSameBytes(int folder, const std::string& name, int fd) {
    const Descriptor other(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    struct stat a {};
    struct stat b {};
    if (other.get() < 0 || ::fstat(other.get(), &a) != 0 || ::fstat(fd, &b) != 0 || !S_ISREG(a.st_mode) ||
        a.st_size != b.st_size)
        return false;
    std::vector<char> mine(1 << 16), theirs(mine.size());
    for (off_t at = 0; at < b.st_size;) {
        const ssize_t n = ::pread(fd, mine.data(), mine.size(), at);
        if (n <= 0 || ::pread(other.get(), theirs.data(), static_cast<std::size_t>(n), at) != n ||
            std::memcmp(mine.data(), theirs.data(), static_cast<std::size_t>(n)) != 0)
            return false;
        at += n;
    }
    return true;
}

void printNotice(const std::string& message) { std::cerr << "warning: " << message << "\n"; }

void tell(WriteObserver* observer, const std::string& message) {
    if (observer) {
        observer->notice(message);
    } else {
        printNotice(message);
    }
}

// What a batch whose process is gone left of the file named name in the folder while it went in place
// (the path shown names the file for the user). A new file it never put in place goes, and so does a
// second name or a copy of the file that is there now. A previous version of a file it did replace
// stays, and is said: the batch may have been killed after its last file went in place, and putting one
// file of it back would leave the folder half of one run and half of another.
void settleKeptVersions(int folder, const std::string& folderPath, const std::string& name, const std::string& shown,
                        uid_t owner, WriteObserver* observer) {
    const std::string prefix = temporaryPrefix(name, folder);
    for (const std::string& entry : goneProcessesEntries(folder, prefix, PREVIOUS_FILE_SUFFIX)) {
        struct stat kept {};
        const Descriptor fd(lockLeftoverFile(folder, entry, kept));
        if (fd.get() < 0) continue;
        unsigned long long stamp = 0;
        int how = -1;
        struct stat now {};
        const bool named = ::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
        bool spare = false;
        if (keptNumbers(entry, prefix, stamp, how) && how == KEPT_BY_EXCHANGE)
            spare = kept.st_ino % STAMP_LIMIT != stamp || (named && sameFile(now, kept));
        else if (how == KEPT_WHOLE)
            spare = named && (sameFile(now, kept) || (S_ISREG(now.st_mode) && holdsSameBytes(folder, name, fd.get())));
        if (spare) {
            if (mayRemoveLeftover(kept, owner)) removeIfStillNamed(folder, entry, fd.get());
            continue;
        }
        tell(observer, "the previous version of " + inDoubleQuotes(shown) + " is kept in " +
                           inDoubleQuotes(folderPath + "/" + entry) +
                           ": the run that replaced it ended before it completed");
    }
}

// Renames within the folder without replacing what has the name; where the file system takes no flags
// for a rename, after looking that the name is free.
int renameNoReplace(int folder, const std::string& from, const std::string& to) {
    if (detail::placementRename(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    struct stat there {};
    if (::fstatat(folder, to.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    return detail::placementRename(folder, from.c_str(), folder, to.c_str(), 0) == 0 ? 0 : errno;
}

// Copies what is left of one open file into another: 0, or the system's reason.
int copyBytes(int from, int to) {
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : 0;
        for (ssize_t done = 0; done < n;) {
            const ssize_t written = ::write(to, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (written < 0 && errno == EINTR) continue;
            // A write that took nothing without an error is a full device.
            if (written <= 0) return written < 0 ? errno : ENOSPC;
            done += written;
        }
    }
}

}  // namespace

void WriteObserver::notice(const std::string& message) { printNotice(message); }

// The stream's buffer: writes through the writer, which remembers the first failure for finish().
class FileWriter::Buffer : public std::streambuf {
public:
    explicit Buffer(FileWriter& writer) : m_writer(writer), m_data(1 << 16) { reset(); }
    bool drain() {
        const std::size_t size = static_cast<std::size_t>(pptr() - pbase());
        reset();
        if (m_writer.m_error != 0) return false;
        try {
            m_writer.writeAll(m_data.data(), size);
        } catch (const FileWriteError&) {
            return false;
        }
        return true;
    }

protected:
    int_type overflow(int_type c) override {
        if (!drain()) return traits_type::eof();
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        if (n < static_cast<std::streamsize>(m_data.size())) return std::streambuf::xsputn(s, n);
        if (!drain()) return 0;
        try {
            m_writer.writeAll(s, static_cast<std::size_t>(n));
        } catch (const FileWriteError&) {
            return 0;
        }
        return n;
    }
    int sync() override { return drain() ? 0 : -1; }

private:
    void reset() { setp(m_data.data(), m_data.data() + m_data.size()); }

    FileWriter& m_writer;
    std::vector<char> m_data;
};

FileWriter::FileWriter(std::string path, const FileWriterOptions& options)
    : m_path(std::move(path)), m_options(options) {
    Descriptor straight;
    Place place;
    try {
        place = resolve(m_path, m_options, straight);
    } catch (const Refusal& refusal) {
        fail(refusal.error, refusal.context);
    }
    if (straight.get() >= 0) {
        // The run's own lines written so far come first, where they share the file.
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        m_fd = straight.release();
        return;
    }
    // Said now, not at the rename after the work.
    if (const int refused = replacementRefused(place)) {
        if (place.placeholder) ::unlinkat(place.folderFd.get(), place.name.c_str(), 0);
        fail(refused);
    }
    m_folder = place.folderFd.release();
    m_folderPath = place.folder;
    m_name = place.name;
    m_exists = place.exists;
    if (place.placeholder) m_placeholder = std::make_pair(place.existing.st_dev, place.existing.st_ino);
    m_mode = place.existing.st_mode;
    m_uid = place.existing.st_uid;
    m_gid = place.existing.st_gid;
    // The temporary is made, renamed and removed in the folder as opened, wherever it is moved meanwhile.
    const std::string prefix = temporaryPrefix(m_name, m_folder);
    if (!m_options.leftoversRemoved) {
        removeLeftoverFiles(m_folder, std::map<std::string, uid_t>{{prefix, m_exists ? m_uid : NO_OWNER}},
                            PARTIAL_FILE_SUFFIX);
        settleKeptVersions(m_folder, m_folderPath, m_name, m_path, m_exists ? m_uid : NO_OWNER, m_options.observer);
    }
    // Readable by no one else until the commit gives it its mode: nothing half-written is shown.
    OwnedFile made = createOwnedFile(m_folder, place.folder, prefix, PARTIAL_FILE_SUFFIX, 0600, m_options.lockRequired);
    if (made.fd < 0) {
        removePlaceholder();
        // No destructor runs for a writer that was never made.
        ::close(m_folder);
        m_folder = -1;
        fail(made.errorNumber != 0 ? made.errorNumber : EAGAIN,
             "making a temporary file in " + inDoubleQuotes(place.folder));
    }
    m_fd = made.fd;
    m_temporary = std::move(made.path);
    m_temporaryName = std::move(made.name);
    m_replacing = true;
    if (m_options.observer) m_registration = m_options.observer->temporaryMade(m_temporary);
}

FileWriter::~FileWriter() {
    if (m_stream) m_stream->rdbuf(nullptr);
    if (!m_committed) discard();
    closeKept();
    if (m_folder >= 0) ::close(m_folder);
}

void FileWriter::discard() {
    if (m_placed != Placed::No) (void)putBack();
    if (m_temporary.empty()) {
        // What a pipe was given so far is its reader's, as a file written straight keeps it.
        if (m_buffer && m_fd >= 0 && m_error == 0) m_buffer->drain();
    } else {
        // Removed while still locked, so that no cleaning meets it unlocked.
        ::unlinkat(m_folder, m_temporaryName.c_str(), 0);
        m_temporary.clear();
        removePlaceholder();
    }
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    if (m_options.observer && m_registration >= 0) m_options.observer->temporaryGone(m_registration);
    m_registration = -1;
}

void FileWriter::removePlaceholder() {
    struct stat now {};
    if (m_placeholder && ::fstatat(m_folder, m_name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_size == 0 &&
        std::make_pair(now.st_dev, now.st_ino) == *m_placeholder)
        ::unlinkat(m_folder, m_name.c_str(), 0);
}

void FileWriter::fail(int error, const std::string& context) const {
    std::string message = "cannot write " + inDoubleQuotes(m_path) + ": ";
    if (error == 0)
        message += context;
    else
        message += systemReason(error) + (context.empty() ? "" : " (" + context + ")");
    throw FileWriteError(message);
}

void FileWriter::writeAll(const char* data, std::size_t size) {
    if (m_fd < 0) fail(EBADF);
    while (size > 0) {
        const ssize_t n = ::write(m_fd, data, size);
        if (n < 0 && errno == EINTR && !(m_options.observer && m_options.observer->interrupted())) continue;
        if (n <= 0) {
            // A write that took nothing without an error is a full device.
            m_error = n < 0 ? errno : ENOSPC;
            fail(m_error);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void FileWriter::flushBuffer() {
    if (m_buffer) m_buffer->drain();
    if (m_error != 0) fail(m_error);
}

void FileWriter::write(const void* data, std::size_t size) {
    if (m_finished) fail(EBADF, "written after it was finished");
    if (m_error != 0) fail(m_error);
    if (m_buffer) flushBuffer();
    writeAll(static_cast<const char*>(data), size);
}

std::ostream& FileWriter::stream() {
    if (!m_stream) {
        m_buffer = std::make_unique<Buffer>(*this);
        m_stream = std::make_unique<std::ostream>(m_buffer.get());
    }
    return *m_stream;
}

void FileWriter::finish() {
    if (m_finished) return;
    flushBuffer();
    if (m_stream && !*m_stream) fail(EIO);
    if (!m_temporary.empty()) {
        mode_t mode = (0666 & ~currentUmask());
        if (m_exists) {
            // Neither may be the user's to give: the file then becomes the user's own. The owner
            // goes before the mode, as a change of owner clears the set-id bits.
            if (::fchown(m_fd, m_uid, m_gid) != 0) (void)!::fchown(m_fd, static_cast<uid_t>(-1), m_gid);
            struct stat now {};
            const bool sameOwners = ::fstat(m_fd, &now) == 0 && now.st_uid == m_uid && now.st_gid == m_gid;
            mode = m_mode & (sameOwners ? 07777 : 0777);
        }
        if (::fchmod(m_fd, mode) != 0) fail(errno, "giving it its mode");
        // On disk before the rename replaces a good file, or a crash could leave neither.
        if (::fsync(m_fd) != 0) fail(errno);
    }
    m_finished = true;
}

void FileWriter::commit() {
    if (m_committed) return;
    finish();
    if (!m_temporary.empty()) {
        // Renamed while the lock holds, so that no cleaning takes it for a leftover meanwhile.
        if (::renameat(m_folder, m_temporaryName.c_str(), m_folder, m_name.c_str()) != 0)
            fail(errno, "putting it in place");
        m_temporary.clear();
    } else if (m_fd >= 0 && ::close(m_fd) != 0) {
        m_fd = -1;
        fail(errno);
    } else {
        m_fd = -1;
    }
    markCommitted();
}

// The file is in place: its descriptor and its temporary's registration are done with.
void FileWriter::markCommitted() noexcept {
    m_committed = true;
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    if (m_options.observer && m_registration >= 0) m_options.observer->temporaryGone(m_registration);
    m_registration = -1;
}

void FileWriter::placeKeepingPrevious() {
    finish();
    if (m_temporary.empty()) return;
    // The file found under the name is kept to be put back, whoever put it there; one replaced again
    // and again meanwhile is not chased.
    constexpr int ATTEMPTS = 4;
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        struct stat previous {};
        if (::fstatat(m_folder, m_name.c_str(), &previous, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) fail(errno, "putting it in place");
            placeNew();
            return;
        }
        if (S_ISDIR(previous.st_mode)) fail(EISDIR, "putting it in place");
        // The empty file made for a link to no file is nothing to keep.
        if (m_placeholder && std::make_pair(previous.st_dev, previous.st_ino) == *m_placeholder &&
            previous.st_size == 0) {
            placeNew();
            return;
        }
        const int exchanged = exchangeWithPrevious(previous.st_ino);
        if (exchanged == 0) return;
        // A file system that cannot exchange names keeps a second name of the previous file, or a copy.
        if (exchanged == EINVAL && keepPreviousWhole()) return;
    }
    fail(0, "it was replaced again and again while it went in place");
}

void FileWriter::placeNew() {
    if (detail::placementRename(m_folder, m_temporaryName.c_str(), m_folder, m_name.c_str(), 0) != 0)
        fail(errno, "putting it in place");
    m_placed = Placed::New;
}

int FileWriter::exchangeWithPrevious(ino_t previous) {
    const std::string kept = keptName(temporaryPrefix(m_name, m_folder), previous, KEPT_BY_EXCHANGE);
    // The new file takes the kept name first: a process killed at any step leaves the previous file
    // under its own name or this one, which no cleaning of temporaries removes.
    if (const int error = renameNoReplace(m_folder, m_temporaryName, kept)) fail(error, "putting it in place");
    const char* name = m_name.c_str();
    const int exchanged =
        detail::placementRename(m_folder, kept.c_str(), m_folder, name, RENAME_EXCHANGE) == 0 ? 0 : errno;
    struct stat now {};
    if (exchanged == 0 && ::fstatat(m_folder, kept.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_ino == previous &&
        !S_ISDIR(now.st_mode)) {
        m_placed = Placed::Exchanged;
        m_keptName = kept;
        return 0;
    }
    // Another file was put under the name meanwhile, or the names could not be exchanged: as it was.
    if (exchanged == 0) (void)detail::placementRename(m_folder, kept.c_str(), m_folder, name, RENAME_EXCHANGE);
    if (detail::placementRename(m_folder, kept.c_str(), m_folder, m_temporaryName.c_str(), 0) != 0)
        m_temporaryName = kept;  // for the writer to remove
    if (exchanged == 0 || exchanged == ENOENT) return EAGAIN;
    if (exchanged == EINVAL || exchanged == ENOSYS) return EINVAL;
    fail(exchanged, "putting it in place");
}

bool FileWriter::keepPreviousWhole() {
    const std::string prefix = temporaryPrefix(m_name, m_folder);
    const char* name = m_name.c_str();
    std::string kept;
    // A few rounds, for a name taken already.
    for (int attempt = 0; attempt < 100 && kept.empty(); ++attempt) {
        const std::string candidate = keptName(prefix, uniqueStamp(), KEPT_WHOLE);
        int error = detail::placementLink(m_folder, name, m_folder, candidate.c_str(), 0) == 0 ? 0 : errno;
        // A file system without hard links (exFAT, some network and FUSE ones), or a file the link
        // protection keeps this user from linking: a copy, with its mode, owners where they can be given,
        // and times.
        if (error == EPERM || error == EOPNOTSUPP || error == EMLINK || error == ENOSYS) {
            error = copyPrevious(candidate);
            if (error != 0 && error != EEXIST && error != ENOENT) fail(error, "keeping a copy of the previous file");
        }
        if (error == ENOENT) return false;  // gone meanwhile: looked at again
        if (error != 0 && error != EEXIST) fail(error, "keeping the previous file");
        if (error == 0) kept = candidate;
    }
    if (kept.empty()) fail(EEXIST, "keeping the previous file");
    if (detail::placementRename(m_folder, m_temporaryName.c_str(), m_folder, name, 0) != 0) {
        const int error = errno;
        ::unlinkat(m_folder, kept.c_str(), 0);  // a second name or a copy of the file still there
        closeKept();
        fail(error, "putting it in place");
    }
    m_placed = Placed::Whole;
    m_keptName = kept;
    return true;
}

int FileWriter::copyPrevious(const std::string& kept) {
    const Descriptor from(
        ::openat(m_folder, m_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (from.get() < 0 || ::fstat(from.get(), &info) != 0) return errno;
    if (!S_ISREG(info.st_mode)) return EOPNOTSUPP;
    const OwnedFile made =
        createOwnedFile(m_folder, m_folderPath, temporaryPrefix(m_name, m_folder), PARTIAL_FILE_SUFFIX, 0600, false);
    if (made.fd < 0) return made.errorNumber != 0 ? made.errorNumber : EAGAIN;
    // Locked while the batch lives, as a temporary is.
    Descriptor copy(made.fd);
    int error = copyBytes(from.get(), copy.get());
    if (error == 0) {
        // The owner before the mode, as a change of owner clears the set-id bits; a file system that
        // keeps neither (exFAT) takes the copy as it is.
        (void)!::fchown(copy.get(), info.st_uid, info.st_gid);
        (void)!::fchmod(copy.get(), info.st_mode & 07777);
        const struct timespec times[2] = {info.st_atim, info.st_mtim};
        (void)!::futimens(copy.get(), times);
        if (::fsync(copy.get()) != 0) error = errno;
    }
    if (error == 0) error = renameNoReplace(m_folder, made.name, kept);
    if (error != 0) {
        ::unlinkat(m_folder, made.name.c_str(), 0);
        return error;
    }
    m_keptFd = copy.release();
    return 0;
}

void FileWriter::closeKept() noexcept {
    if (m_keptFd >= 0) ::close(m_keptFd);
    m_keptFd = -1;
}

std::string FileWriter::putBack() noexcept {
    const char* name = m_name.c_str();
    const char* kept = m_keptName.c_str();
    int error = 0;
    switch (m_placed) {
        case Placed::No:
            return {};
        case Placed::Exchanged:
            // The new file goes back under the kept name, and then, still locked, away.
            if (detail::placementRename(m_folder, kept, m_folder, name, RENAME_EXCHANGE) == 0)
                ::unlinkat(m_folder, kept, 0);
            else
                error = errno;
            break;
        case Placed::Whole:
            if (detail::placementRename(m_folder, kept, m_folder, name, 0) != 0) error = errno;
            break;
        case Placed::New: {
            struct stat placed {};
            struct stat written {};
            if (::fstatat(m_folder, name, &placed, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(m_fd, &written) == 0 &&
                sameFile(placed, written) && ::unlinkat(m_folder, name, 0) != 0)
                error = errno;
            break;
        }
    }
    std::string left;
    if (error != 0) {
        left = inDoubleQuotes(m_path) + " could not be put back (" + systemReason(error) + ")";
        if (m_placed != Placed::New)
            left += ": its previous version is in " + inDoubleQuotes(m_folderPath + "/" + kept);
    }
    closeKept();
    m_keptName.clear();
    m_placed = Placed::No;
    m_temporary.clear();
    return left;
}

void FileWriter::dropPrevious() noexcept {
    if (!m_keptName.empty()) ::unlinkat(m_folder, m_keptName.c_str(), 0);
    closeKept();
    m_keptName.clear();
    m_placed = Placed::No;
    m_temporary.clear();
    markCommitted();
}

void FileBatch::commit() {
    m_failed = nullptr;
    std::vector<FileWriter*> placed;
    try {
        for (FileWriter* writer : m_writers) {
            m_failed = writer;
            writer->finish();
        }
        for (FileWriter* writer : m_writers) {
            if (!writer->replaces()) continue;
            m_failed = writer;
            writer->placeKeepingPrevious();
            placed.push_back(writer);
        }
        // Closed while the others can still be put back, as a failed close is a failed write.
        for (FileWriter* writer : m_writers) {
            if (writer->replaces() || writer->m_committed) continue;
            m_failed = writer;
            writer->commit();
        }
    } catch (const FileWriteError& error) {
        // The latest first, so that a file named twice ends as it was. A file that cannot be put back
        // is said, with where its previous version is.
        std::string message = error.what();
        for (auto it = placed.rbegin(); it != placed.rend(); ++it)
            if (const std::string left = (*it)->putBack(); !left.empty()) message += "; " + left;
        if (message == error.what()) throw;
        throw FileWriteError(message);
    }
    m_failed = nullptr;
    for (FileWriter* writer : placed) writer->dropPrevious();
}

void writeFile(const std::string& path, const void* data, std::size_t size, const FileWriterOptions& options) {
    FileWriter writer(path, options);
    writer.write(data, size);
    writer.commit();
}

void removeLeftoverTemporaries(const std::vector<std::string>& paths, WriteObserver* observer) {
    std::map<std::string, std::map<std::string, LeftoverPlace>> files;
    for (const std::string& path : paths)
        if (const auto place = placeOfLeftovers(path)) files[place->folder].emplace(place->name, *place);
    for (const auto& [folder, inside] : files) {
        const Descriptor fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (fd.get() < 0) continue;
        std::map<std::string, uid_t> prefixes;
        for (const auto& [name, place] : inside) prefixes.emplace(temporaryPrefix(name, fd.get()), place.owner);
        removeLeftoverFiles(fd.get(), prefixes, PARTIAL_FILE_SUFFIX);
        for (const auto& [name, place] : inside)
            settleKeptVersions(fd.get(), folder, name, place.path, place.owner, observer);
    }
}

namespace {

// Why a folder that is there could not receive the files: the kernel's answer for this user, as for
// mkdir or open in it (a mode without write or search, a read-only file system), 0 when it can.
int whyFolderCannotReceive(const fs::path& folder) {
    return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

// The access check answers from the modes, where some file systems refuse what it allows (/proc,
// /sys): the sure answer is to make what the writer would make there, and remove it at once. A probe
// is named as a writer's temporary of the name it stands for: a file a killed check left goes with
// the next writer of that file, as a killed writer's does; a folder, there only between two system
// calls, says by its name whose it was.

// Why mkdir could not make the folder name in the folder, open as folderFd; 0 when it could.
int whyNoFolderCanBeMadeIn(const fs::path& folder, int folderFd, const std::string& name) {
    // What is made in an append-only folder cannot be removed again: there the access check answers.
    struct statx attributes {};
    if (::statx(folderFd, "", AT_EMPTY_PATH, 0, &attributes) == 0 &&
        (attributes.stx_attributes & STATX_ATTR_APPEND) != 0)
        return whyFolderCannotReceive(folder);
    const std::string prefix = temporaryPrefix(name, folderFd);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string probe = temporaryName(prefix, PARTIAL_FILE_SUFFIX);
        if (::mkdirat(folderFd, probe.c_str(), 0700) == 0) {
            ::unlinkat(folderFd, probe.c_str(), AT_REMOVEDIR);
            return 0;
        }
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

// Why `mkdir -p` would not make the folder, as the writer's makeFolders makes it: the system's answer
// where it meets a file or a link to nothing, or at the deepest folder of the path that is there; 0
// when the folder is there or could be made.
int whyFolderCannotBeMade(const fs::path& wanted) {
    fs::path below;  // the first folder mkdir -p would make
    for (fs::path at = wanted;; below = at, at = at.parent_path()) {
        struct stat found {};
        if (::stat(at.c_str(), &found) == 0) {
            if (!S_ISDIR(found.st_mode)) return at == wanted ? EEXIST : ENOTDIR;
            if (at == wanted) return 0;
            const Descriptor folder(::open(at.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            return folder.get() < 0 ? errno : whyNoFolderCanBeMadeIn(at, folder.get(), below.filename().string());
        }
        if (errno != ENOENT) return errno;
        // A link to nothing: mkdir makes no folder through it, and neither does the writer.
        if (struct stat link{}; ::lstat(at.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) return EEXIST;
        if (at == at.parent_path()) return ENOENT;
    }
}

// Why the writer could not make its temporary for the place's file in its folder; 0 when it could.
int whyNoTemporaryCanBeMade(const Place& place) {
    const int folder = place.folderFd.get();
    const OwnedFile made =
        createOwnedFile(folder, place.folder, temporaryPrefix(place.name, folder), PARTIAL_FILE_SUFFIX, 0600, false);
    if (made.fd < 0) return made.errorNumber != 0 ? made.errorNumber : EAGAIN;
    // Removed while still locked, so that no cleaning meets it unlocked.
    ::unlinkat(folder, made.name.c_str(), 0);
    ::close(made.fd);
    return 0;
}

}  // namespace

void checkFolderCanBeMade(const std::string& folder) {
    const auto refuse = [&folder](const char* what, int error) {
        throw FileWriteError(std::string(what) + inDoubleQuotes(folder) + ": " + systemReason(error));
    };
    // As `mkdir -p ''` says it.
    if (folder.empty()) refuse("cannot make the folder ", ENOENT);
    fs::path wanted = fs::absolute(folder);
    // "out/" names the folder "out", as for mkdir.
    while (!wanted.has_filename() && wanted.has_relative_path()) wanted = wanted.parent_path();
    if (const int error = whyFolderCannotBeMade(wanted)) refuse("cannot make the folder ", error);
    struct stat found {};
    if (::stat(wanted.c_str(), &found) != 0) return;
    if (const int error = whyFolderCannotReceive(wanted)) refuse("cannot write in the folder ", error);
}

void checkFileCanBeWritten(const std::string& path) {
    const auto refuse = [&path](int error, const std::string& context = {}) {
        throw FileWriteError(
            "cannot write " + inDoubleQuotes(path) + ": " +
            (error == 0 ? context : systemReason(error) + (context.empty() ? "" : " (" + context + ")")));
    };
    if (path.empty()) refuse(ENOENT);
    Place place;
    // The writer makes the file a link to nothing names, through the link: nothing is made for it here.
    bool linkToNothing = false;
    try {
        Descriptor at(::open(path.c_str(), O_PATH | O_CLOEXEC));
        if (at.get() >= 0) {
            if (::fstat(at.get(), &place.existing) != 0) refuse(errno);
            if (S_ISDIR(place.existing.st_mode)) refuse(EISDIR);
            if (!S_ISREG(place.existing.st_mode) || namedDescriptor(path, at.get(), place.existing) != NO_DESCRIPTOR)
                return;
            placeExisting(at.get(), place);
        } else {
            if (errno != ENOENT) refuse(errno);
            struct stat link {};
            linkToNothing = ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
            const fs::path given(path);
            place.name = given.filename().string();
            if (!linkToNothing && (place.name.empty() || place.name == "." || place.name == "..")) refuse(EISDIR);
            const fs::path parent = given.has_parent_path() ? given.parent_path() : fs::path(".");
            place.folderFd.reset(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (place.folderFd.get() < 0) {
                if (errno != ENOENT) refuse(errno);
                if (const int error = whyFolderCannotBeMade(fs::absolute(parent)))
                    refuse(error, "making the folder " + inDoubleQuotes(parent.string()));
                return;
            }
            place.folder = realPath(place.folderFd.get());
        }
    } catch (const Refusal& refusal) {
        refuse(refusal.error, refusal.context);
    }
    if (const int refused = replacementRefused(place)) refuse(refused);
    if (linkToNothing) return;
    if (const int error = whyNoTemporaryCanBeMade(place))
        refuse(error, "making a temporary file in " + inDoubleQuotes(place.folder));
}

NewFolders::NewFolders(const std::string& folder) {
    if (folder.empty()) return;
    for (fs::path at = fs::absolute(folder); at.has_relative_path(); at = at.parent_path()) {
        struct stat found {};
        // A link, even to nothing, is not a folder a run made.
        if (::lstat(at.c_str(), &found) == 0 || errno != ENOENT) break;
        // "new/" and "new/." name the folder "new".
        if (at.filename().empty() || at.filename() == "." || at.filename() == "..") continue;
        m_folders.push_back(at.string());
    }
}

NewFolders::~NewFolders() {
    for (const std::string& folder : m_folders)
        if (::rmdir(folder.c_str()) != 0) break;
}

}  // namespace utils
