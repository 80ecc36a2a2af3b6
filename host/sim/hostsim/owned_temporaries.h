#pragma once

// The demo's temporary folders, named and locked after the process that makes them (see
// utils/owned_temporaries.h), so that a later demo removes what a killed one left.

#include <filesystem>
#include <set>
#include <string>

namespace hostsim {

// A folder "<base>/<prefix><pid>-<stamp>-<n>", removed with what it holds when the object goes. The
// leftovers of killed runs under the same prefix go first, as far as they hold only what such a
// folder's owner writes there: contents, the paths of its files inside it (see
// utils::removeLeftoverFolders). A second signal that ends the process at once removes the folder
// when it is empty; else the next one made with the prefix does.
class TemporaryFolder {
public:
    TemporaryFolder(const std::filesystem::path& base, const std::string& prefix,
                    const std::set<std::string>& contents);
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
