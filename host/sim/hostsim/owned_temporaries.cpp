/*
 * Wraps the utils temporary folder so that a failure to make it is thrown as a SessionError with
 * the same message.
 */
#include "hostsim/owned_temporaries.h"

#include "hostsim/session.h"

namespace hostsim {

TemporaryFolder::TemporaryFolder(const std::filesystem::path& base, const std::string& prefix,
                                 const std::set<std::string>& contents) try
    : utils
    ::TemporaryFolder(base, prefix, contents) {}
catch (const utils::TemporaryFolderError& e) {
    throw SessionError(e.what());
}

}  // namespace hostsim
