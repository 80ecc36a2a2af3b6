#include "utils/blocking_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace utils {

namespace {

const char* const WAITING_FILE_REASON = "it is not a regular file";

// Whether a read of the device would wait. The open does not wait either (a serial line's would, for
// its carrier), nor makes a terminal the process's own.
bool readOfDeviceWouldWait(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    pollfd waiting{fd, POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&waiting, 1, 0);
    } while (ready < 0 && errno == EINTR);
    ::close(fd);
    return ready == 0;
}

}  // namespace

std::string blockingFileReason(const std::string& path) {
    struct stat status {};
    if (path.empty() || ::stat(path.c_str(), &status) != 0) {
        return {};
    }
    // Either would wait for a writer; neither could be read as a file if it did not.
    if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)) {
        return WAITING_FILE_REASON;
    }
    if ((S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)) && readOfDeviceWouldWait(path)) {
        return WAITING_FILE_REASON;
    }
    return {};
}

std::ifstream openInput(const std::string& path, std::ios::openmode mode) {
    std::ifstream in;
    if (blockingFileReason(path).empty()) {
        in.open(path, mode | std::ios::in);
    } else {
        in.setstate(std::ios::failbit);
    }
    return in;
}

}  // namespace utils
