#pragma once

// What a user may name as an input that a reader would wait on for ever: a FIFO nobody writes to, a
// socket, a terminal nobody types into. Each is made at a path of the test's and watched while it lives:
// a reader that opens it regardless is let go (the FIFO's waiting open gets a writer that leaves at
// once, the terminal's waiting read a hang-up) and the watch tells, so that such a reader fails its test
// rather than hang it. Header-only, for GoogleTest programs; every reader runs in the test's own process.
// A reader may open the terminal without waiting (O_NONBLOCK) to ask whether a read would wait: the watch
// does not count that.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace synth {

class BlockingInput {
public:
    enum class Kind { Fifo, Socket, Terminal };

    // The kinds this machine can make: a terminal needs the pseudo-terminal device.
    static std::vector<Kind> kinds() {
        std::vector<Kind> made = {Kind::Fifo, Kind::Socket};
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master >= 0) {
            made.push_back(Kind::Terminal);
            ::close(master);
        }
        return made;
    }
    static const char* nameOf(Kind kind) {
        return kind == Kind::Fifo ? "FIFO" : kind == Kind::Socket ? "socket" : "terminal";
    }

    // Makes the input at path, whose folder exists and which does not; a terminal is a symbolic link to
    // a pseudo-terminal's device. Fails the test when it cannot.
    BlockingInput(Kind kind, const std::string& path) : m_kind(kind), m_path(path) {
        if (kind == Kind::Fifo) {
            m_made = ::mkfifo(path.c_str(), 0600) == 0;
        } else if (kind == Kind::Socket) {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            m_socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            m_made = m_socket >= 0 && path.size() < sizeof(address.sun_path);
            if (m_made) {
                std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
                m_made = ::bind(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
            }
        } else {
            m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            char device[128] = {};
            if (m_master >= 0 && ::grantpt(m_master) == 0 && ::unlockpt(m_master) == 0 &&
                ::ptsname_r(m_master, device, sizeof(device)) == 0) {
                m_device = device;
                m_made = ::symlink(device, path.c_str()) == 0;
            }
        }
        EXPECT_TRUE(m_made) << "cannot make a " << nameOf(kind) << " at " << path << ": " << std::strerror(errno);
        if (m_made && kind != Kind::Socket) {
            m_watch = std::thread([this] { watch(); });
        }
    }
    ~BlockingInput() {
        m_stop = true;
        if (m_watch.joinable()) m_watch.join();
        if (m_socket >= 0) ::close(m_socket);
        if (m_master >= 0) ::close(m_master);
        std::error_code ignored;
        std::filesystem::remove(m_path, ignored);
    }
    BlockingInput(const BlockingInput&) = delete;
    BlockingInput& operator=(const BlockingInput&) = delete;

    const std::string& path() const { return m_path; }
    Kind kind() const { return m_kind; }
    const char* name() const { return nameOf(m_kind); }
    // Whether a reader opened it (a socket cannot be opened: its open fails at once).
    bool wasOpened() const { return m_opened; }

private:
    void watch() {
        while (!m_stop) {
            if (m_kind == Kind::Fifo) {
                // Succeeds only while a reader has the FIFO open, or waits in its open.
                const int writer = ::open(m_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (writer >= 0) {
                    m_opened = true;
                    ::close(writer);
                }
            } else if (terminalOpenHere() && m_master >= 0) {
                m_opened = true;
                ::close(m_master);
                m_master = -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Whether a descriptor of this process reads the terminal as a reader that waits does. One opened
    // without waiting (to ask whether a read would) is no such reader.
    bool terminalOpenHere() const {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
            std::error_code gone;
            if (std::filesystem::read_symlink(entry.path(), gone).string() != m_device) continue;
            std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
            std::string word;
            unsigned long flags = O_NONBLOCK;
            while (info >> word) {
                if (word == "flags:") {
                    info >> std::oct >> flags;
                    break;
                }
            }
            // The descriptor may have been closed and its number reused meanwhile.
            if ((flags & O_NONBLOCK) == 0 && std::filesystem::read_symlink(entry.path(), gone).string() == m_device)
                return true;
        }
        return false;
    }

    Kind m_kind;
    std::string m_path;
    std::string m_device;
    bool m_made = false;
    int m_socket = -1;
    int m_master = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_opened{false};
    std::thread m_watch;
};

}  // namespace synth
