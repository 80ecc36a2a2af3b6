#pragma once

// The one way a file the user asked for is written: an export, a saved script, a report, a picture,
// an analysis file. The rules, in the order a writer meets them:
// - The kernel resolves the path, as for the shell's `>`: it is opened as given (O_PATH), so a
//   symbolic link is followed, or refused, as the kernel's link protections say; the file's real
//   path comes from the descriptor, never from reading links by hand.
// - A path the kernel resolves through a link of /proc to an open file (/dev/stdout, /dev/stderr,
//   /dev/fd/N, /proc/self/fd/N, a link to one, however spelled), leading to a file a descriptor of
//   this process holds open for writing, is written through that descriptor at its position: a `>>`
//   redirection keeps appending, and the run's own lines stay in the same file. Anything else that
//   is not a regular file (a pipe, a device such as /dev/null) is written straight, as nothing could
//   take its place.
// - A regular file is replaced whole: its content goes to a temporary beside its real path,
//   "<name>.<pid>-<stamp>-<n>.partial" (for a name too long to take that within the folder's limit,
//   as much of the name as fits and "~" and a checksum of the whole name stand for "<name>"), made
//   new with mode 0600 and locked before a byte is written (see utils/owned_temporaries.h), then
//   given the replaced file's mode, and owner and group where the user may give them (set-id bits
//   only with both), flushed to disk and renamed over the file while still locked. The temporary is
//   made, renamed and removed in the folder as it was opened, which must hold the file opened under
//   its name: a folder moved meanwhile gets the file. Other hard links of a replaced file keep the
//   previous content, and a program running from the replaced file keeps running it.
// - A file the user could not write with `>` is refused (a write-protected file, one on a read-only
//   file system), as the system's access check says: the file is not opened, so one watching it
//   sees no write before the new file is in place. A writable file in a folder the user cannot write
//   is refused too: the temporary cannot be made there.
// - Until the commit the previous file stays byte for byte, and a writer that ends without one
//   removes its temporary; the temporaries a killed process left for the same file go when the next
//   writer of that file starts (this user's, whatever their mode, and for root also those of the
//   replaced file's owner, which root's writer had given them).
// - A file the kernel would not let be replaced, which the access check does not show, is refused
//   at the start too: an append-only or immutable file or folder ("Operation not permitted"), a file
//   of another user in a sticky folder of another ("Permission denied", as `>` says it where the
//   system protects such files) unless this process may act as its owner (CAP_FOWNER, which in a user
//   namespace counts only for a file whose owner and group the namespace maps).
// - Files that go together are put in place as one batch (FileBatch): all, or none, also where the
//   file system cannot exchange names or make hard links (a copy of each previous file is kept
//   then); a file that cannot be put back is said in the batch's error, with where its previous
//   version is.
// - A batch killed while its files went in place may leave a file new and its previous
//   version beside it, "<name>.<pid>-<stamp>-<n>.old": no cleaning removes that. The next writer of the
//   file, finding one whose process is gone and that no one holds locked, removes it only when nothing
//   is lost (the new file that was never put in place, a second name or a copy of the file that is
//   there), and else keeps it and tells its observer where it is (WriteObserver::notice): the batch may
//   have had every other file in place, which putting this one back would undo by half.
// - Every failure is one FileWriteError, "cannot write \"<path>\": <reason>", the reason in the
//   system's words.

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "utils/base_exception.h"

namespace utils {

class FileWriteError : public BaseException {
public:
    using BaseException::BaseException;
};

// What a writer tells the program around it, which knows its signals: a temporary to remove if the
// process has to end at once, and whether a write a signal broke off is to be given up.
class WriteObserver {
public:
    virtual ~WriteObserver() = default;
    // A temporary was made, by its absolute path; the result is passed to temporaryGone.
    virtual int temporaryMade(const std::string& path) = 0;
    // The temporary is in its place or removed.
    virtual void temporaryGone(int registration) = 0;
    // True when the program was asked to stop: a write or an open a signal broke off is not retried.
    virtual bool interrupted() = 0;
    // What the user should know that is no failure (a previous version of the file kept by a run that
    // ended before it completed, and where), in the words of a library's message; by default a line
    // "warning: <message>" on the error output.
    virtual void notice(const std::string& message);
};

struct FileWriterOptions {
    WriteObserver* observer = nullptr;
    // Makes the missing folders of the path as given (as `mkdir -p` would: the kernel follows links).
    bool makeFolders = false;
    // For a format written out of order (an archive): a pipe, a device or a descriptor is refused.
    bool regularFileOnly = false;
    // Where the file system gives no lock, fails instead of keeping a temporary only its process id
    // protects from a cleaning elsewhere.
    bool lockRequired = false;
    // The caller removed the leftovers of the file already (removeLeftoverTemporaries).
    bool leftoversRemoved = false;
};

class FileWriter {
public:
    // Resolves the target and opens what is written through; throws FileWriteError.
    explicit FileWriter(std::string path, const FileWriterOptions& options = {});
    // Without a commit, the temporary goes and the previous file stays; what a pipe or a descriptor
    // was given is its reader's.
    ~FileWriter();
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // Throws FileWriteError.
    void write(const void* data, std::size_t size);
    void write(const std::string& bytes) { write(bytes.data(), bytes.size()); }
    // The same output as a stream; a failure there is thrown by finish().
    std::ostream& stream();

    // The descriptor written through, open for reading and writing when a temporary (for a writer that
    // seeks); the writer's buffer must be empty while the caller writes through it.
    int descriptor() const { return m_fd; }
    // True when the file is replaced at the commit, false when written straight.
    bool replaces() const { return m_replacing; }
    const std::string& path() const { return m_path; }
    const std::string& temporaryPath() const { return m_temporary; }

    // Completes the content: flushed, given its mode, on disk. Nothing is in place yet, so the caller
    // may still give up (an interrupt, another output that failed). Throws FileWriteError.
    void finish();
    // Puts the finished file in place (finish() first when it was not called). Throws FileWriteError,
    // after which the previous file is still there.
    void commit();

private:
    friend class FileBatch;
    class Buffer;
    [[noreturn]] void fail(int error, const std::string& context = {}) const;
    void writeAll(const char* data, std::size_t size);
    void flushBuffer();
    void discard();
    void removePlaceholder();

    std::string m_path;
    std::string m_folderPath;  // the real path of m_folder
    FileWriterOptions m_options;
    int m_folder = -1;            // the real folder of the file replaced, O_PATH
    std::string m_name;           // its name there
    std::string m_temporary;      // the temporary's path, empty when written straight
    std::string m_temporaryName;  // its name in the folder
    bool m_replacing = false;
    bool m_exists = false;  // a file is replaced, whose mode and owners the new one takes
    mode_t m_mode = 0;
    // The empty file made for a link to no file, removed when the writer gives up.
    std::optional<std::pair<dev_t, ino_t>> m_placeholder;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    int m_fd = -1;
    int m_registration = -1;
    int m_error = 0;  // the first failed write of the stream
    bool m_finished = false;
    bool m_committed = false;
    std::unique_ptr<Buffer> m_buffer;
    std::unique_ptr<std::ostream> m_stream;

    // A file in place in a batch not yet complete, with the previous file kept under a name of its
    // own to be put back: swapped with the new file in one step (exchanged), kept as a second name or a
    // copy before the new file took its name (whole), or none to keep, the new file to be removed again
    // (new).
    enum class Placed { No, Exchanged, Whole, New };
    void placeKeepingPrevious();
    void placeNew();
    // 0 once in place, EINVAL where the file system cannot exchange names, EAGAIN when the file under
    // the name changed meanwhile; throws FileWriteError.
    int exchangeWithPrevious(ino_t previous);
    // False when the file under the name went meanwhile; throws FileWriteError.
    bool keepPreviousWhole();
    // 0, or the system's reason.
    int copyPrevious(const std::string& kept);
    void closeKept() noexcept;
    // Empty, or what could not be put back and where its previous version is.
    std::string putBack() noexcept;
    void dropPrevious() noexcept;
    void markCommitted() noexcept;
    Placed m_placed = Placed::No;
    std::string m_keptName;  // the previous file's name in the folder while the batch is placed
    int m_keptFd = -1;       // a copy kept, open and locked
};

// Files put in place together, all or none: a run's results, a saved script and its report. Each
// writer is finished, then all are renamed over their files, each previous file kept beside it until
// the last is in place, as "<prefix><pid>-<stamp>-<n>.old" (the prefix of its temporaries, see
// utils/owned_temporaries.h), a name no cleaning of temporaries removes: swapped with the new file in
// one step, or where the file system cannot swap names, a second name of it, or where it has no hard
// links either (exFAT), a copy with its mode, owners where they can be given, and times. When one file
// cannot go in place, those already there are put back (a file new to its folder is removed again),
// and the folders are as they were; one that cannot be put back is said in the error, with where its
// previous version is. What a pipe or a descriptor was given is its reader's already: such a file is
// only closed, with the others in place, and puts nothing back.
class FileBatch {
public:
    // The writer, which must outlive the commit, joins the batch.
    void add(FileWriter& writer) { m_writers.push_back(&writer); }
    // Throws the FileWriteError of the first file that could not be finished or put in place, after
    // which no file of the batch is in place, unless the error says which could not be put back;
    // failed() is then its writer.
    void commit();
    const FileWriter* failed() const { return m_failed; }

private:
    std::vector<FileWriter*> m_writers;
    const FileWriter* m_failed = nullptr;
};

// Writes a whole file: made, finished and committed at once.
void writeFile(const std::string& path, const void* data, std::size_t size, const FileWriterOptions& options = {});
inline void writeFile(const std::string& path, const std::string& bytes, const FileWriterOptions& options = {}) {
    writeFile(path, bytes.data(), bytes.size(), options);
}

// Removes the temporaries killed writers left for the files of the paths, one pass over each folder,
// for writers then made with leftoversRemoved, and settles the previous versions killed batches kept,
// telling the observer of those that stay. Nothing else is opened for reading or writing (a FIFO
// keeps waiting for its writer) and no folder is made; a path that cannot be resolved is passed
// over: its writer says why.
void removeLeftoverTemporaries(const std::vector<std::string>& paths, WriteObserver* observer = nullptr);

// Says before any work whether an output folder could be made as `mkdir -p` makes it, and then receive
// files: throws FileWriteError, the reason in the system's words, "cannot make the folder \"<folder>\":
// <reason>" when it neither is a folder nor could be made (an empty name, a file or a link to nothing
// in the way, a link that loops, a folder above it where mkdir is refused: one this user cannot write
// in, on a read-only file system, or on one that takes no folders, such as /proc), and "cannot write
// in the folder \"<folder>\": <reason>" when it is a folder this user could not make a file in. Where
// the folder is not there, a folder is made and removed at once in the deepest one that is, as the
// kernel alone says what mkdir meets there; nothing else is made.
void checkFolderCanBeMade(const std::string& folder);

// Says before any work what the writer of the path, making the folders of the path, would refuse at its
// open: a folder in the way, a file the user could not write with `>`, one whose replacement the kernel
// will refuse (append-only or immutable, the file or its folder; another user's file in a sticky folder
// of another), a folder where its temporary cannot be made (this user may not write there, or the file
// system takes no files, such as /proc), a missing folder that could not be made. Throws
// FileWriteError "cannot write \"<path>\": <reason>", as the writer would. A temporary named as the
// writer's is made and removed at once in the file's folder, or a folder in the deepest folder of the
// path that is there, as only the kernel says what it meets there. A path written straight (a pipe, a
// device, a descriptor) passes, and so does a link to no file, which the writer makes through the link:
// the writer says the rest.
void checkFileCanBeWritten(const std::string& path);

// The folders of a path that are not there yet, noted before anything makes them (the writer's
// makeFolders, `mkdir -p`): unless kept, removed again when this goes, the deepest first and each only
// while empty, so that a run that failed or stopped leaves no folder of its own behind.
class NewFolders {
public:
    explicit NewFolders(const std::string& folder);
    ~NewFolders();
    NewFolders(const NewFolders&) = delete;
    NewFolders& operator=(const NewFolders&) = delete;

    // True when the folder itself was not there.
    bool any() const { return !m_folders.empty(); }
    // The folders stay: the run did what it was asked.
    void keep() { m_folders.clear(); }

private:
    std::vector<std::string> m_folders;  // absolute, the deepest first
};

}  // namespace utils
