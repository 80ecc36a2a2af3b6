#include "hostsim/output_file.h"

#include "hostsim/interrupts.h"
#include "kit/runtime.h"

namespace hostsim {

namespace {

class InterruptObserver : public utils::WriteObserver {
public:
    int temporaryMade(const std::string& path) override { return removeOnSecondSignal(path, false); }
    void temporaryGone(int registration) override { forgetOnSecondSignal(registration); }
    bool interrupted() override { return DD::Image::kit::interruptRequested() != 0; }
};

InterruptObserver g_observer;

}  // namespace

utils::FileWriterOptions OutputFile::options(bool leftoversRemoved) {
    utils::FileWriterOptions o;
    o.observer = &g_observer;
    o.makeFolders = true;
    o.leftoversRemoved = leftoversRemoved;
    return o;
}

OutputFile::OutputFile(const std::string& path, bool leftoversRemoved) : m_writer(path, options(leftoversRemoved)) {}

void OutputFile::commit() {
    m_writer.finish();
    throwIfInterrupted();
    m_writer.commit();
}

void writeOutputFile(const std::string& path, const std::string& bytes) {
    OutputFile file(path);
    file.write(bytes);
    file.commit();
}

}  // namespace hostsim
