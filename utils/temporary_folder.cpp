#include "utils/temporary_folder.h"

#include <unistd.h>

#include <cstdlib>

#include "utils/interrupts.h"
#include "utils/owned_temporaries.h"

namespace utils {

namespace fs = std::filesystem;

TemporaryFolder::TemporaryFolder(const fs::path& base, const std::string& prefix,
                                 const std::set<std::string>& contents) {
    removeLeftoverFolders(base, prefix, contents);
    // Where the file system gives no lock, the program still runs; only its process id then keeps a
    // cleaning elsewhere from its folder.
    OwnedFolder made = createOwnedFolder(base, prefix, false);
    if (made.fd < 0) throw TemporaryFolderError(made.error);
    m_path = made.path;
    m_lock = made.fd;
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

}  // namespace utils
