#pragma once

#include <fstream>
#include <string>

namespace utils {

// Why a reader handed the path would wait on it, perhaps for ever, rather than read it: a FIFO, a
// socket, or a device with nothing to read yet (a terminal nobody types into), as the words readers put
// after a file's name: "it is not a regular file". Empty for anything else, whether it reads or not (a
// regular file, a folder, a missing path, a device that answers at once such as /dev/zero), which each
// reader refuses in words of its own. Neither waits nor reads: a device is opened without waiting and
// only asked whether a read would.
std::string blockingFileReason(const std::string& path);

// A stream reading the file at path, as std::ifstream(path, mode) is, except that a path a read would
// wait on is not opened: the stream fails as for a missing file.
std::ifstream openInput(const std::string& path, std::ios::openmode mode = std::ios::in);

}  // namespace utils
