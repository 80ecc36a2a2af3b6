/*
 * Gives each output file a writer that makes missing folders and reports to the interrupt
 * observer; commit looks at the interrupt between finishing and placing the file.
 */
#include "hostsim/output_file.h"

#include "hostsim/interrupts.h"

namespace hostsim {

utils::FileWriterOptions OutputFile::options(bool leftoversRemoved) {
    utils::FileWriterOptions o;
    o.observer = &utils::interruptWriteObserver();
    o.makeFolders = true;
    o.leftoversRemoved = leftoversRemoved;
    return o;
}

OutputFile::OutputFile(const std::string& path, bool leftoversRemoved) : m_writer(path, options(leftoversRemoved)) {}

void OutputFile::commit() {
    m_writer.finish();
    // Between finish and commit, so an interrupt asked for by now leaves the previous file in
    // place.
    throwIfInterrupted();
    m_writer.commit();
}

void writeOutputFile(const std::string& path, const std::string& bytes) {
    OutputFile file(path);
    file.write(bytes);
    file.commit();
}

}  // namespace hostsim
