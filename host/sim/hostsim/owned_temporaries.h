#pragma once

// Temporary files and folders named after the process that makes them,
// "<prefix><pid>-<stamp>-<n><suffix>", and locked by it while it lives. A run killed outright (or
// ended at once by a second Ctrl-C) cannot remove its own; a later run of the same kind tells them
// from a living run's by the name and the lock, and removes them.

#include <sys/types.h>

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace hostsim {

// The owner's process id in a name "<prefix><pid>-<stamp>-<n><suffix>" with decimal numbers; 0 for
// any other name.
long temporaryOwner(std::string_view prefix, std::string_view suffix, std::string_view name);

// True only when no process has the id: one that runs, or that this process may not signal, is
// alive, and so is this process.
bool processIsGone(long pid);

// Removes the entries of folder named "<prefix><pid>-<stamp>-<n><suffix>", for any of the prefixes,
// that this user owns, whose process is gone and that no one holds locked; a folder goes with what it
// holds. One pass over the folder, however many prefixes.
void removeLeftovers(const std::filesystem::path& folder, const std::set<std::string>& prefixes,
                     const std::string& suffix);

// Creates a new file "<folder>/<prefix><pid>-<stamp>-<n><suffix>" with the mode given (less the
// umask, as any new file), locked until its descriptor closes. Returns the descriptor and sets path,
// or returns -1 with errno set.
int createOwnedFile(const std::filesystem::path& folder, const std::string& prefix, const std::string& suffix,
                    mode_t mode, std::string& path);

// A folder "<base>/<prefix><pid>-<stamp>-<n>", removed with what it holds when the object goes. The
// leftovers of killed runs under the same prefix go first. A second signal that ends the process at
// once removes the folder when it is empty; else the next one made with the prefix does.
class TemporaryFolder {
public:
    TemporaryFolder(const std::filesystem::path& base, const std::string& prefix);
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const { return m_path; }

    // TMPDIR, or /tmp without it.
    static std::filesystem::path base();

private:
    std::filesystem::path m_path;
    int m_lock = -1;
    int m_slot = -1;
};

}  // namespace hostsim
