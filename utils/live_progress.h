#pragma once

// Progress shown while a long action runs, as the host's progress bar shows it: the latest message,
// with how far the action got, at once and then at most every interval. On a terminal one line
// rewritten in place; elsewhere (a log, a pipe) a line each, repeats folded.

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

namespace utils {

class LiveProgress {
public:
    using Clock = std::function<double()>;  // seconds, never going back
    static constexpr double INTERVAL_S = 0.5;

    LiveProgress(std::ostream& out, std::string indent, bool terminal, Clock clock = {});

    // A progress message, or how far the action got (0 to 1), as the host reports it. A node reports
    // a whole fraction only once its action finished: that closes the bar, shown at 100 % whatever the
    // interval; a stopped action's line stays where it stopped. How far it got is shown only with a
    // message. A message atOnce is shown whatever the interval (a step the user must see, such as the
    // last frame).
    void message(const std::string& text, bool atOnce = false);
    void fraction(double done);
    // The action ended: what was held back is shown, a terminal's line closed.
    void finish();

    // True when the stream is the process's standard output or error and that is a terminal.
    static bool isTerminal(const std::ostream& out);

private:
    std::string line() const;
    void show(bool force);

    std::ostream& m_out;
    std::string m_indent;
    bool m_terminal;
    Clock m_clock;
    std::string m_message;
    std::optional<int> m_percent;
    std::string m_shown;  // the line last shown
    std::optional<double> m_shownAt;
    std::size_t m_openWidth = 0;  // the width of a terminal line not yet closed
};

}  // namespace utils
