#pragma once

// The demo's temporary folders, named and locked after the process that makes them (see
// utils/temporary_folder.h), so that a later demo removes what a killed one left.

#include <filesystem>
#include <set>
#include <string>

#include "utils/temporary_folder.h"

namespace hostsim {

// utils::TemporaryFolder, failing with a SessionError.
class TemporaryFolder : public utils::TemporaryFolder {
public:
    TemporaryFolder(const std::filesystem::path& base, const std::string& prefix,
                    const std::set<std::string>& contents);
};

}  // namespace hostsim
