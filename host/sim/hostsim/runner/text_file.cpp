#include "hostsim/runner/text_file.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "hostsim/interrupts.h"
#include "hostsim/session.h"

namespace hostsim {
namespace runner {

namespace {

// How long a wait for input goes without looking at the interrupt request: a signal taken by another
// thread does not break off this one's wait.
constexpr int INPUT_WAIT_MS = 100;

std::string bytesText(std::size_t bytes) {
    constexpr std::size_t MIB = std::size_t{1} << 20;
    if (bytes >= MIB && bytes % MIB == 0) return std::to_string(bytes / MIB) + " MiB";
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

class OpenFile {
public:
    explicit OpenFile(int fd) : m_fd(fd) {}
    ~OpenFile() { ::close(m_fd); }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

}  // namespace

// A missing file and one the user may not read call for different fixes: the system's reason says which.
std::string readTextFile(const std::string& path, const TextLimits& limits, const TextStartCheck& startCheck) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) throw SessionError("\"" + path + "\" is a folder, not a file");
    const auto cannotRead = [&path](int error) {
        return SessionError("cannot read \"" + path + "\": " + std::generic_category().message(error));
    };
    // Without O_NONBLOCK the open of a named pipe waits for a writer, and no signal is looked at there.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        throwIfInterrupted();
        throw cannotRead(error);
    }
    const OpenFile file(fd);
    std::string text;
    bool started = !startCheck;
    int line = 1;
    std::size_t lineBytes = 0;
    char buffer[1 << 16];
    for (;;) {
        throwIfInterrupted();
        pollfd input{fd, POLLIN, 0};
        const int ready = ::poll(&input, 1, INPUT_WAIT_MS);
        if (ready < 0 && errno != EINTR) throw cannotRead(errno);
        if (ready <= 0) continue;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) throw cannotRead(errno);
        if (n == 0) break;
        // The limits are looked at before the text grows past them.
        const std::size_t room = limits.fileBytes - text.size();
        const char* at = buffer;
        const char* const end = buffer + std::min(static_cast<std::size_t>(n), room);
        for (;;) {
            const char* eol = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
            lineBytes += static_cast<std::size_t>((eol ? eol : end) - at);
            if (lineBytes > limits.lineBytes)
                throw SessionError("line " + std::to_string(line) + ": the line is longer than " +
                                   bytesText(limits.lineBytes) + ", the most a line may hold");
            if (!eol) break;
            ++line;
            lineBytes = 0;
            at = eol + 1;
        }
        if (static_cast<std::size_t>(n) > room)
            throw SessionError("line " + std::to_string(line) + ": the file is longer than " +
                               bytesText(limits.fileBytes) + ", the most a file may hold");
        text.append(buffer, static_cast<std::size_t>(n));
        if (!started) started = startCheck(text, false);
    }
    if (!started) startCheck(text, true);
    return text;
}

}  // namespace runner
}  // namespace hostsim
