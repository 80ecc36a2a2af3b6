/*
 * Creates a uniquely named folder under the system temporary directory with mkdtemp, lists its
 * entries as sorted file names, and deletes the folder and everything in it when the object is
 * destroyed.
 */
#include "synth/temp_folder.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

namespace synth {

TempFolder::TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zantrope_test_XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX of the pattern in place, which is why it needs a
    // writable string; it returns null on failure.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary folder under " +
                                 std::filesystem::temp_directory_path().string());
    }
    m_path = pattern;
}

TempFolder::~TempFolder() {
    // The error_code overload reports failure instead of throwing, so the destructor never throws.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

std::vector<std::string> TempFolder::listing() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(m_path)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace synth
