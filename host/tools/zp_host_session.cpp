// The session half of zp_host, loaded by the program for a run (see zp_host.cpp).

#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <streambuf>
#include <string>
#include <vector>

#include "hostsim/interrupts.h"
#include "hostsim/runner/run_command.h"
#include "kit/runtime.h"

namespace {

// Passes a standard stream's output on to its own buffer and keeps the reason of the first write that
// failed: with SIGPIPE ignored, an output closed under the run is told by that failure alone.
class WatchedOutput : public std::streambuf {
public:
    explicit WatchedOutput(std::ostream& stream) : m_stream(stream), m_inner(stream.rdbuf(this)) {}
    ~WatchedOutput() override { m_stream.rdbuf(m_inner); }
    WatchedOutput(const WatchedOutput&) = delete;
    WatchedOutput& operator=(const WatchedOutput&) = delete;

    // The errno of the first failed write; 0 when none failed.
    int error() const { return m_error; }

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return sync() == 0 ? traits_type::not_eof(c) : traits_type::eof();
        errno = 0;
        const int_type put = m_inner->sputc(traits_type::to_char_type(c));
        if (traits_type::eq_int_type(put, traits_type::eof())) keep();
        return put;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        errno = 0;
        const std::streamsize written = m_inner->sputn(s, n);
        if (written < n) keep();
        return written;
    }
    int sync() override {
        errno = 0;
        const int synced = m_inner->pubsync();
        if (synced != 0) keep();
        return synced;
    }

private:
    void keep() {
        if (m_error == 0) m_error = errno != 0 ? errno : EIO;
    }

    std::ostream& m_stream;
    std::streambuf* m_inner;
    int m_error = 0;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) int zp_host_session_main(int argc, char** argv) {
    try {
        int status = 0, signal = 0;
        hostsim::InterruptHandling::keepWhenSettled();
        {
            WatchedOutput out(std::cout), err(std::cerr);
            status = hostsim::runner::zpHostMain(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
            std::cout.flush();
            signal = DD::Image::kit::interruptRequested();
            if (signal == 0 || status != hostsim::interruptedExitStatus(signal)) {
                signal = 0;
                // A run whose output was lost did not do what it was asked, whatever else it did.
                if (out.error() != 0)
                    std::cerr << "zp_host: cannot write the standard output: " << std::strerror(out.error()) << "\n";
                if ((out.error() != 0 || err.error() != 0) && status == 0) status = 1;
            }
        }
        // Stopped by a signal (see hostsim/interrupts.h): the program ends by it, not with a status, so
        // that a shell running it in a loop takes the signal as the user's and stops the loop.
        if (signal != 0) hostsim::endBySignal(signal);
        hostsim::pauseForTest("exit");
        return status;
    } catch (const std::exception& e) {
        std::cerr << "zp_host: " << e.what() << "\n";
        return 1;
    }
}
