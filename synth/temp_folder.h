#pragma once

#include <string>
#include <vector>

namespace synth {

// A fresh, empty folder of its own under the system's temporary folder (unique across processes and
// threads), removed with everything in it when the object goes.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return m_path; }
    // The path of a file of that name in the folder.
    std::string file(const std::string& name) const { return m_path + "/" + name; }
    // The names of the folder's entries, sorted.
    std::vector<std::string> listing() const;

private:
    std::string m_path;
};

}  // namespace synth
