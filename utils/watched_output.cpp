/*
 * Installs itself as a standard stream's buffer and passes each character and block on to the
 * stream's previous buffer, keeping the errno of the first failed write or sync. In line-by-line
 * mode a newline also forces a sync. statusWithOutputs turns a kept failure into status 1.
 */
#include "utils/watched_output.h"

#include <cerrno>
#include <cstring>
#include <iostream>

namespace utils {

// rdbuf(this) installs this buffer and returns the old one, which every write then goes to.
WatchedOutput::WatchedOutput(std::ostream& stream, bool lineByLine)
    : m_stream(stream), m_inner(stream.rdbuf(this)), m_lineByLine(lineByLine) {}

WatchedOutput::~WatchedOutput() { m_stream.rdbuf(m_inner); }

WatchedOutput::int_type WatchedOutput::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof()))
        return sync() == 0 ? traits_type::not_eof(c) : traits_type::eof();
    // Cleared so keep() takes only an errno this write set, or EIO when it set none.
    errno = 0;
    const int_type put = m_inner->sputc(traits_type::to_char_type(c));
    if (traits_type::eq_int_type(put, traits_type::eof())) {
        keep();
    } else if (m_lineByLine && traits_type::to_char_type(c) == '\n' && sync() != 0) {
        return traits_type::eof();
    }
    return put;
}

std::streamsize WatchedOutput::xsputn(const char* s, std::streamsize n) {
    errno = 0;
    const std::streamsize written = m_inner->sputn(s, n);
    if (written < n) {
        keep();
    } else if (m_lineByLine && std::memchr(s, '\n', static_cast<std::size_t>(n)) != nullptr && sync() != 0) {
        return 0;
    }
    return written;
}

int WatchedOutput::sync() {
    errno = 0;
    const int synced = m_inner->pubsync();
    if (synced != 0) keep();
    return synced;
}

void WatchedOutput::keep() {
    if (m_error == 0) m_error = errno != 0 ? errno : EIO;
}

int statusWithOutputs(int status, const char* program, const WatchedOutput& out, const WatchedOutput& err) {
    if (out.error() != 0)
        std::cerr << program << ": cannot write the standard output: " << std::strerror(out.error()) << "\n";
    // A nonzero status stays as it is; only 0 becomes 1 after a failure.
    return (out.error() != 0 || err.error() != 0) && status == 0 ? 1 : status;
}

}  // namespace utils
