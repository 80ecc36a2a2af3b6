#pragma once

// Temporary files and folders named after the process that makes them,
// "<prefix><pid>-<stamp>-<n><suffix>" with decimal numbers, and locked by it while it lives. A
// process killed outright cannot remove its own; a later one of the same kind tells them from a
// living writer's by the name and the lock, and removes them. The lock speaks for a writer on
// another machine sharing the folder, whose process id means nothing here; the kernel drops the lock
// of a killed process.

#include <sys/stat.h>
#include <sys/types.h>

#include <climits>
#include <cstddef>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace utils {

// Whether two stats are of one file: the same device and inode, whatever the names.
inline bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The owner's process id in a name "<prefix><pid>-<stamp>-<n><suffix>"; 0 for any other name and
// for an empty prefix. Names, not paths.
long temporaryOwner(std::string_view prefix, std::string_view suffix, std::string_view name);

// The suffix of the temporaries a file is written to beside its real path before they take its place.
constexpr const char* PARTIAL_FILE_SUFFIX = ".partial";
// The suffix of a replaced file's previous version, kept beside it under the prefix of its temporaries
// while a batch of files goes in place (utils/file_writer.h): no cleaning of temporaries removes it.
// No longer than PARTIAL_FILE_SUFFIX, so that the prefix leaves room for it too.
constexpr const char* PREVIOUS_FILE_SUFFIX = ".old";

// The prefix of those temporaries for a file named name, in a folder whose names take at most
// nameMax bytes: "<name>." while a whole "<name>.<pid>-<stamp>-<n>.partial" fits, else as much of the
// name as leaves room, cut between UTF-8 characters, "~" and a checksum of the whole name in eight
// hexadecimal digits, and ".": whoever looks for a killed writer's temporaries of the same file
// finds them by the same prefix. Names, not paths.
std::string partialFilePrefix(const std::string& name, std::size_t nameMax = NAME_MAX);
// The longest name the folder open as folderFd takes (O_PATH will do); NAME_MAX when it does not say.
std::size_t longestName(int folderFd);

// A name "<prefix><pid>-<stamp>-<n><suffix>" for this process that it has not given before.
std::string temporaryName(const std::string& prefix, const std::string& suffix);

// True only when no process has the id: one that runs, or that this process may not signal, is
// alive, and so is this process; so is an id another process has taken since, the safe side.
bool processIsGone(long pid);

enum class TemporaryKind { File, Folder };

constexpr uid_t NO_OWNER = static_cast<uid_t>(-1);

// Removes the entries of folder of the kind named "<prefix><pid>-<stamp>-<n><suffix>", for any of the
// prefixes, that this user owns, whatever their mode, whose process is gone and that no one holds
// locked; a folder goes only when empty (see removeLeftoverFolders for what it may hold). Nothing
// else is opened: not what a link points to, nor a pipe or a device that only carries the name. One
// pass over the folder, however many prefixes.
void removeLeftovers(const std::filesystem::path& folder, const std::set<std::string>& prefixes,
                     const std::string& suffix, TemporaryKind kind);

// The same for files, in the folder open as folderFd (O_PATH will do): the folder may be moved
// meanwhile.
void removeLeftoverFiles(int folderFd, const std::set<std::string>& prefixes, const std::string& suffix);
// The same, each prefix with the owner of the file its temporaries were to replace (NO_OWNER for a
// new file): root also removes those of that owner, as root's writer gives its temporary the
// replaced file's owner before the rename.
void removeLeftoverFiles(int folderFd, const std::map<std::string, uid_t>& prefixes, const std::string& suffix);

// The names in the folder open as folderFd (O_PATH will do) of the entries "<prefix><pid>-<stamp>-<n><suffix>"
// whose process is gone, whatever they are.
std::vector<std::string> goneProcessesEntries(int folderFd, const std::string& prefix, const std::string& suffix);
// Opens the regular file of that name in the folder and locks it, as a cleaning does before it judges a
// leftover (for writing where the mode allows it); -1 when it is not a regular file, cannot be opened,
// or someone holds it locked. info is what was opened.
int lockLeftoverFile(int folderFd, const std::string& name, struct stat& info);
// Whether this user may remove a leftover file: one of its own, and for root also one of the owner of
// the file it was to replace or keep (replacedOwner, NO_OWNER for none).
bool mayRemoveLeftover(const struct stat& info, uid_t replacedOwner);
// Removes the name when it still names the file open as fd.
void removeIfStillNamed(int folderFd, const std::string& name, int fd);

// What a process writes in a temporary folder of its own: the paths of its files inside the folder,
// "clip.precalc" or "face_data/body.fbx" (the folders on the way come with them).
using FolderContents = std::set<std::string>;

// Removes from the folders "<folder>/<prefix><pid>-<stamp>-<n>" that this user owns, whose process is
// gone and that no one holds locked, what that process wrote there: the files of this user that the
// contents name, and the temporaries their writers left beside them ("<name>.<pid>-<stamp>-<n>.partial"
// of a process gone). A folder goes once that leaves it empty; one that holds anything else (a file
// of another name or of another user, a link, a folder the contents do not name) stays, with that.
void removeLeftoverFolders(const std::filesystem::path& folder, const std::string& prefix,
                           const FolderContents& contents);

struct OwnedFolder {
    int fd = -1;        // the folder made, open and locked; -1 when none was made
    std::string path;   // the folder made, or the last name tried
    std::string error;  // why no folder was made, naming it; empty when one was
};

// Creates a new folder "<folder>/<prefix><pid>-<stamp>-<n>" with mode 0700 and locks it before the
// caller can put anything in it, having checked that the folder open is the one made, and this
// user's. Where the file system gives no lock at all, lockRequired decides between failing and a
// folder that only its process id protects.
OwnedFolder createOwnedFolder(const std::filesystem::path& folder, const std::string& prefix, bool lockRequired);

struct OwnedFile {
    int fd = -1;          // open for reading and writing, and locked; -1 when no file was made
    std::string path;     // the file made, or the last name tried
    std::string error;    // why no file was made, naming it; empty when one was
    int errorNumber = 0;  // the system's reason for the error, 0 when it has none
    std::string name;     // the file's name in its folder, when one was made
};

// Creates a new file "<folder>/<prefix><pid>-<stamp>-<n><suffix>" with the mode given (less the
// umask, as any new file) and locks it before the caller can write a byte, so that no cleaning ever
// finds it unlocked once it holds data; whatever is written through the descriptor never meets a
// lock of its own process. Where the file system gives no lock at all, lockRequired decides between
// failing and a file that only its process id protects.
OwnedFile createOwnedFile(const std::filesystem::path& folder, const std::string& prefix, const std::string& suffix,
                          mode_t mode, bool lockRequired);
// The same in the folder open as folderFd (O_PATH will do), whose path, folder, only names it in the
// result: the file is made in that folder even when it was moved meanwhile.
OwnedFile createOwnedFile(int folderFd, const std::filesystem::path& folder, const std::string& prefix,
                          const std::string& suffix, mode_t mode, bool lockRequired);

}  // namespace utils
