#include "utils/live_progress.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <utility>

namespace utils {

LiveProgress::LiveProgress(std::ostream& out, std::string indent, bool terminal, Clock clock)
    : m_out(out), m_indent(std::move(indent)), m_terminal(terminal), m_clock(std::move(clock)) {
    if (!m_clock)
        m_clock = [] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        };
}

bool LiveProgress::isTerminal(const std::ostream& out) {
    if (&out == &std::cout) return ::isatty(STDOUT_FILENO);
    return (&out == &std::cerr || &out == &std::clog) && ::isatty(STDERR_FILENO);
}

void LiveProgress::message(const std::string& text, bool atOnce) {
    if (text == m_message && !atOnce) return;
    m_message = text;
    m_percent.reset();
    show(atOnce);
}

void LiveProgress::fraction(double done) {
    if (!std::isfinite(done)) return;
    // A whole fraction is a node's word that its action finished: the line shows it, closed at once.
    if (done >= 1) {
        m_percent = 100;
        finish();
        return;
    }
    // Only the whole count reads as 100 %.
    const int percent = std::min(99, static_cast<int>(std::lround(std::clamp(done, 0.0, 1.0) * 100)));
    if (m_percent == percent) return;
    m_percent = percent;
    show(false);
}

void LiveProgress::finish() {
    show(true);
    if (m_openWidth > 0) {
        m_out << "\n";
        m_out.flush();
    }
    m_openWidth = 0;
    m_message.clear();
    m_percent.reset();
    m_shown.clear();
    m_shownAt.reset();
}

std::string LiveProgress::line() const {
    // How far an action got says nothing without the words of what it does.
    if (m_message.empty()) return {};
    std::string text = m_message;
    if (m_percent) text += " (" + std::to_string(*m_percent) + "%)";
    return text;
}

void LiveProgress::show(bool force) {
    const std::string text = line();
    if (text.empty() || text == m_shown) return;
    const double now = m_clock();
    // A held-back line waits for the next report after the interval, or for the action's end.
    if (!force && m_shownAt && now - *m_shownAt < INTERVAL_S) return;
    if (m_terminal) {
        const std::string full = m_indent + text;
        m_out << "\r" << full << std::string(m_openWidth > full.size() ? m_openWidth - full.size() : 0, ' ');
        m_openWidth = full.size();
    } else {
        m_out << m_indent << text << "\n";
    }
    m_out.flush();
    m_shown = text;
    m_shownAt = now;
}

}  // namespace utils
