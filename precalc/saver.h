#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "precalc/feature_info.h"

namespace utils {
class FileWriter;
}
namespace zip_utils {
class ZipWriter;
}

namespace ot::precalc::detail {

// The process id in the name of a temporary file a Saver made for the target named targetName, that is
// "<targetName>.<pid>-<stamp>-<n>.partial" with decimal numbers (for a name too long to take that, the
// prefix of utils::partialFilePrefix in a folder of the system's limit); 0 for any other name. File
// names, not paths.
long partialFileOwner(const std::string& targetName, const std::string& fileName);

// Writes an analysis file, through the one writer of user files (utils/file_writer.h): the path is
// resolved as the shell's `>` resolves it, the entries go to a temporary file beside its real path, and
// commit() completes that archive, gives it the mode of the file it replaces and renames it over that
// file, so the file there is either the old one, untouched, or a complete new analysis. Missing folders of the
// path are made. A Saver destroyed without a successful commit removes its temporary file. Failures show in the
// false results, and error() says why, as the writer says it: "cannot write \"<path>\": <the system's reason>".
// Used from one thread at a time.
//
// A process killed while writing leaves its temporary file behind, as big as the analysis it had
// written: a new Saver removes those of its target that are regular files of this user, whose process
// no longer runs on this machine and that no writer holds locked. Each Saver creates its own file and
// locks it before writing a byte, through the descriptor the archive is written through, until the
// commit or its end, so a writer on another machine sharing the folder keeps its file. A temporary
// file that cannot be locked is not written: the Saver fails.
class Saver {
public:
    explicit Saver(const std::string& path);
    ~Saver();
    Saver(const Saver&) = delete;
    Saver& operator=(const Saver&) = delete;

    // The "HEADER" entry.
    bool saveInfo(const Info& info);
    // The frame's entry, records in ascending id order: a sorted copy when the records are out of order
    // (the caller's vector stays as it is).
    bool save(double frame, const std::vector<FeatureInfo>& records, bool forward);
    // One entry: a frame header (data offset 32, data size 28 n) and the records as they are.
    bool doSave(const std::string& name, const std::vector<FeatureInfo>& records);
    // Completes the archive, flushes it to disk and renames it over the path. After a false result the
    // temporary file is gone and the path is untouched. Nothing can be saved after a commit.
    bool commit();

    const std::string& path() const { return m_path; }
    const std::string& temporaryPath() const { return m_temporaryPath; }
    // Why the Saver failed, naming the file given and the system's reason; empty while nothing has.
    // temporaryPath() is empty when no temporary file was made.
    const std::string& error() const { return m_error; }

private:
    bool writeEntry(const std::string& name, const void* data, std::size_t size);
    void discard();

    std::string m_path;
    std::string m_temporaryPath;
    std::unique_ptr<utils::FileWriter> m_file;  // the temporary file, locked, and put in place
    std::unique_ptr<zip_utils::ZipWriter> m_writer;
    std::string m_error;
    bool m_committed = false;
};

}  // namespace ot::precalc::detail
