#pragma once

// A program's standard output, watched: a run whose output could not be written (a full disk,
// /dev/full, an output closed under it with SIGPIPE ignored) did not do what it was asked, and says
// so, whatever else it did: "<program>: cannot write the standard output: <reason>", status 1.

#include <iosfwd>
#include <streambuf>

namespace utils {

// Passes a standard stream's output on to its own buffer and keeps the reason of the first write that
// failed: with SIGPIPE ignored, an output closed under the run is told by that failure alone. Puts the
// stream's own buffer back when it goes.
class WatchedOutput : public std::streambuf {
public:
    // Line by line, each line is flushed as it ends, so that a reader of a pipe (| tee) sees it as it
    // comes: unlike a line-buffered C stream, whose writes say nothing of a line they failed to
    // pass on, each flush says why it failed.
    explicit WatchedOutput(std::ostream& stream, bool lineByLine = false);
    ~WatchedOutput() override;
    WatchedOutput(const WatchedOutput&) = delete;
    WatchedOutput& operator=(const WatchedOutput&) = delete;

    // The errno of the first failed write; 0 when none failed.
    int error() const { return m_error; }

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

private:
    void keep();

    std::ostream& m_stream;
    std::streambuf* m_inner;
    bool m_lineByLine;
    int m_error = 0;
};

// The status of a run that ended with status, its standard output (out) and error (err) watched and
// the output flushed: when a write of either failed, 1 in place of 0, and for the output the line
// above on the standard error, the program named.
int statusWithOutputs(int status, const char* program, const WatchedOutput& out, const WatchedOutput& err);

}  // namespace utils
