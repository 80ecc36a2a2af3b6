#include "hostsim/interrupts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "hostsim/python/python_host.h"
#include "kit/runtime.h"

namespace hostsim {

namespace kit = DD::Image::kit;

namespace {

void onFirstInterrupt(int signal) {
    kit::requestInterrupt(signal);
    python::interruptScripts();
}

}  // namespace

void throwIfInterrupted() {
    if (const int signal = kit::interruptRequested()) throw Interrupted{signal};
}

void settleUnlessInterrupted() {
    utils::settleRun(true);
    // A signal that came before the run was settled asked for the stop in time; one taken after it,
    // on another thread, may still set the request, which a settled run no longer reads.
    if (const int signal = kit::interruptRequested()) {
        utils::settleRun(false);
        throw Interrupted{signal};
    }
}

void pauseForTest(const char* point) {
    const char* value = std::getenv("ZP_HOST_TEST_PAUSE");
    const std::size_t length = std::strlen(point);
    if (!value || std::strncmp(value, point, length) != 0 || value[length] != ':') return;
    const int fd = ::open(value + length + 1, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buffer[64];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
    ::close(fd);
}

InterruptHandling::InterruptHandling() : utils::InterruptHandling("zp_host", onFirstInterrupt) {}

}  // namespace hostsim
