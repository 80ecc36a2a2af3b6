#pragma once

// For tests only: the calls with which a batch of files goes in place (utils/file_writer.h), so that a
// test can make one fail as a file system, a disk or a killed process would.

namespace utils::detail {

// renameat2(2): the folders, the names and the flags (RENAME_EXCHANGE, RENAME_NOREPLACE, 0).
using RenameCall = int (*)(int fromFolder, const char* from, int toFolder, const char* to, unsigned int flags);
// linkat(2).
using LinkCall = int (*)(int fromFolder, const char* from, int toFolder, const char* to, int flags);

// The system's calls unless a test set others; a test puts them back before it ends.
extern RenameCall placementRename;
extern LinkCall placementLink;

}  // namespace utils::detail
