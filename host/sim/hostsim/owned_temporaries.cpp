#include "hostsim/owned_temporaries.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "hostsim/interrupts.h"
#include "hostsim/session.h"
#include "utils/owned_temporaries.h"

namespace hostsim {

namespace fs = std::filesystem;

TemporaryFolder::TemporaryFolder(const fs::path& base, const std::string& prefix) {
    utils::removeLeftovers(base, {prefix}, "", utils::TemporaryKind::Folder);
    for (int attempt = 0; attempt < 100 && m_path.empty(); ++attempt) {
        const fs::path candidate = base / utils::temporaryName(prefix, "");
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
