#pragma once

// The files a run, a node or a demo writes for the user, through the one writer (utils/file_writer.h),
// tied to the host's interrupt handling: the temporary is removed by a second signal that ends the
// process at once, a write a signal broke off is given up once the interrupt was asked for, and a
// file goes in place only after a last look at the interrupt, so that an interrupted run leaves the
// previous file.

#include <memory>
#include <ostream>
#include <string>

#include "utils/file_writer.h"

namespace hostsim {

class OutputFile {
public:
    // The missing folders of the path are made. Throws utils::FileWriteError.
    explicit OutputFile(const std::string& path, bool leftoversRemoved = false);

    std::ostream& out() { return m_writer.stream(); }
    void write(const std::string& bytes) { m_writer.write(bytes); }
    // Complete, and not yet in place.
    void finish() { m_writer.finish(); }
    // Throws Interrupted, leaving the previous file, when an interrupt was asked for; else puts the
    // file in place.
    void commit();
    // Puts the file in place: the caller looked at the interrupt after everything it puts in place
    // together was finished.
    void putInPlace() { m_writer.commit(); }
    const std::string& path() const { return m_writer.path(); }
    // For a batch of files put in place together (utils::FileBatch).
    utils::FileWriter& writer() { return m_writer; }

    // The writer's options for an output of the run: folders made, the temporary registered.
    static utils::FileWriterOptions options(bool leftoversRemoved = false);

private:
    utils::FileWriter m_writer;
};

// A whole file, put in place unless an interrupt was asked for (then Interrupted is thrown).
void writeOutputFile(const std::string& path, const std::string& bytes);

}  // namespace hostsim
