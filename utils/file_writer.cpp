#include "utils/file_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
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

#include "utils/owned_temporaries.h"

namespace utils {

namespace fs = std::filesystem;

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
            return LeftoverPlace{real.parent_path().string(), real.filename().string(), info.st_uid};
        }
        struct stat link {};
        if (errno != ENOENT || (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))) return std::nullopt;
        const fs::path given(path);
        const std::string name = given.filename().string();
        if (name.empty() || name == "." || name == "..") return std::nullopt;
        const Descriptor folder(
            ::open(given.has_parent_path() ? given.parent_path().c_str() : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (folder.get() < 0) return std::nullopt;
        return LeftoverPlace{realPath(folder.get()), name, NO_OWNER};
    } catch (const Refusal&) {
        return std::nullopt;
    }
}

// Whether this process may act on files of other users as their owner (CAP_FOWNER), as root may.
bool overridesOwners() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0) return ::geteuid() == 0;
    return (data[CAP_FOWNER / 32].effective & (1u << (CAP_FOWNER % 32))) != 0;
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
    if (::statx(place.folderFd.get(), place.name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_UID, &file) != 0) return 0;
    if ((file.stx_attributes & FROZEN) != 0) return EPERM;
    const uid_t user = ::geteuid();
    if ((folder.stx_mode & S_ISVTX) != 0 && file.stx_uid != user && folder.stx_uid != user && !overridesOwners())
        return EACCES;
    return 0;
}

}  // namespace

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
    m_name = place.name;
    m_exists = place.exists;
    if (place.placeholder) m_placeholder = std::make_pair(place.existing.st_dev, place.existing.st_ino);
    m_mode = place.existing.st_mode;
    m_uid = place.existing.st_uid;
    m_gid = place.existing.st_gid;
    // The temporary is made, renamed and removed in the folder as opened, wherever it is moved meanwhile.
    const std::string prefix = temporaryPrefix(m_name, m_folder);
    if (!m_options.leftoversRemoved)
        removeLeftoverFiles(m_folder, std::map<std::string, uid_t>{{prefix, m_exists ? m_uid : NO_OWNER}},
                            PARTIAL_FILE_SUFFIX);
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
    if (m_folder >= 0) ::close(m_folder);
}

void FileWriter::discard() {
    if (m_placed != Placed::No) putBack();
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
    const char* temporary = m_temporaryName.c_str();
    const char* name = m_name.c_str();
    bool previous = m_exists || m_placeholder.has_value();
    if (previous) {
        // One step that puts the file in place and keeps the previous one under the temporary's name.
        if (::renameat2(m_folder, temporary, m_folder, name, RENAME_EXCHANGE) == 0) {
            struct stat kept {};
            if (::fstatat(m_folder, temporary, &kept, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(kept.st_mode)) {
                // A folder put there meanwhile, which a rename would not replace.
                (void)::renameat2(m_folder, temporary, m_folder, name, RENAME_EXCHANGE);
                fail(EISDIR, "putting it in place");
            }
            m_placed = Placed::Exchanged;
            m_keptName = m_temporaryName;
            return;
        }
        // A file system that cannot exchange names keeps the previous file under a second name; one
        // without that either replaces it for good. A file removed meanwhile is a new one.
        const int error = errno;
        if (error != EINVAL && error != ENOSYS && error != ENOENT) fail(error, "putting it in place");
        previous = error != ENOENT;
        if (previous) {
            const std::string kept = temporaryName(temporaryPrefix(m_name, m_folder), PARTIAL_FILE_SUFFIX);
            if (::linkat(m_folder, name, m_folder, kept.c_str(), 0) == 0) m_keptName = kept;
        }
    }
    if (::renameat(m_folder, temporary, m_folder, name) != 0) {
        const int error = errno;
        if (!m_keptName.empty()) ::unlinkat(m_folder, m_keptName.c_str(), 0);
        m_keptName.clear();
        fail(error, "putting it in place");
    }
    m_placed = !m_keptName.empty() ? Placed::Linked : previous ? Placed::Replaced : Placed::New;
}

void FileWriter::putBack() noexcept {
    const char* name = m_name.c_str();
    switch (m_placed) {
        case Placed::No:
            return;
        case Placed::Exchanged:
            // The new file goes back under the temporary's name, which the writer then removes.
            if (::renameat2(m_folder, m_temporaryName.c_str(), m_folder, name, RENAME_EXCHANGE) != 0)
                m_temporary.clear();  // the previous file stays under it, for the user
            break;
        case Placed::Linked:
            (void)::renameat(m_folder, m_keptName.c_str(), m_folder, name);
            m_temporary.clear();
            break;
        case Placed::New: {
            struct stat placed {};
            struct stat written {};
            if (::fstatat(m_folder, name, &placed, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(m_fd, &written) == 0 &&
                sameFile(placed, written))
                ::unlinkat(m_folder, name, 0);
            m_temporary.clear();
            break;
        }
        case Placed::Replaced:
            m_temporary.clear();
            break;
    }
    m_keptName.clear();
    m_placed = Placed::No;
}

void FileWriter::dropPrevious() noexcept {
    if (!m_keptName.empty()) ::unlinkat(m_folder, m_keptName.c_str(), 0);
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
    } catch (const FileWriteError&) {
        // The latest first, so that a file named twice ends as it was.
        for (auto it = placed.rbegin(); it != placed.rend(); ++it) (*it)->putBack();
        throw;
    }
    m_failed = nullptr;
    for (FileWriter* writer : placed) writer->dropPrevious();
}

void writeFile(const std::string& path, const void* data, std::size_t size, const FileWriterOptions& options) {
    FileWriter writer(path, options);
    writer.write(data, size);
    writer.commit();
}

void removeLeftoverTemporaries(const std::vector<std::string>& paths) {
    std::map<std::string, std::map<std::string, uid_t>> files;
    for (const std::string& path : paths)
        if (const auto place = placeOfLeftovers(path)) files[place->folder].emplace(place->name, place->owner);
    for (const auto& [folder, inside] : files) {
        const Descriptor fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (fd.get() < 0) continue;
        std::map<std::string, uid_t> prefixes;
        for (const auto& [name, owner] : inside) prefixes.emplace(temporaryPrefix(name, fd.get()), owner);
        removeLeftoverFiles(fd.get(), prefixes, PARTIAL_FILE_SUFFIX);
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
