#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "precalc/feature_info.h"
#include "utils/base_exception.h"

namespace zip_utils {
class ZipReader;
}

namespace ot::precalc {

// Every failure to read an analysis file; what() is the message for the user.
class LoadingException : public utils::BaseException {
public:
    using utils::BaseException::BaseException;
    LoadingException(const std::string& message, const std::string& damagedFile)
        : utils::BaseException(message), m_damagedFile(damagedFile) {}

    // The file, when it opened but its bytes are damaged or of another version: the message says what is
    // wrong without naming it. Empty for other failures (a message on a file that does not open names it).
    const std::string& damagedFile() const { return m_damagedFile; }

private:
    std::string m_damagedFile;
};

// Reads an analysis file. Opening failures surface at the first read. Every read checks the entry's
// size, magic, version and record bounds and throws LoadingException rather than return anything
// partial; a failed read leaves the loader usable. Reads take no lock: calls on one loader must not
// overlap.
class Loader {
public:
    explicit Loader(const std::string& path);
    ~Loader();
    Loader(const Loader&) = delete;
    Loader& operator=(const Loader&) = delete;

    Info loadInfo() const;
    // The records of one frame and pass, in file order (ascending ids as written).
    std::vector<FeatureInfo> load(double frame, bool forward) const;
    // The records of both passes of a frame: first the pass `forward` names, then the other. The two
    // entries are read one after the other and unpacked side by side; a failure of either throws, the
    // other pass's first.
    std::pair<std::vector<FeatureInfo>, std::vector<FeatureInfo>> loadBothPasses(double frame, bool forward) const;

private:
    std::unique_ptr<zip_utils::ZipReader> m_reader;
};

}  // namespace ot::precalc
