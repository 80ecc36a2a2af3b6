#pragma once

// A program's temporary folder, named and locked after the process that makes it (see
// utils/owned_temporaries.h), so that a later run of the program removes what a killed one left.

#include <filesystem>
#include <set>
#include <string>

#include "utils/base_exception.h"

namespace utils {

class TemporaryFolderError : public BaseException {
public:
    using BaseException::BaseException;
};

// A folder "<base>/<prefix><pid>-<stamp>-<n>", removed with what it holds when the object goes. The
// leftovers of killed runs under the same prefix go first, as far as they hold only what such a
// folder's owner writes there: contents, the paths of its files inside it (see
// utils::removeLeftoverFolders). A second signal that ends the process at once (utils/interrupts.h)
// removes the folder when it is empty; else the next one made with the prefix does.
class TemporaryFolder {
public:
    // Throws TemporaryFolderError, naming the folder and why it could not be made.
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

}  // namespace utils
