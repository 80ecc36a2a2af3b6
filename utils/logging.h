#pragma once

#include <chrono>
#include <string>

namespace logging {

// Severity numbers as the log records carry them: a record reaches the output only when its
// number is at most the logger's maximum (error).
enum class Severity : int { none = 0, fatal = 1, error = 2, warning = 3, info = 4, debug = 5, verbose = 6 };

constexpr Severity MAX_SEVERITY = Severity::error;

// "FATAL", "ERROR", "WARN", "INFO", "DEBUG", "VERB"; "NONE" for any other value.
const char* severityWord(Severity severity);

// The line formatter of the process-wide logger.
class ZantropeLoggingFormatter {
public:
    static std::string header() { return std::string(); }
    // One line: [YYYY-MM-DD HH:MM:SS.mmm][LEVEL][thread id] message\n, the time in local time.
    static std::string format(std::chrono::system_clock::time_point time, Severity severity, unsigned long threadId,
                              const std::string& message);
};

// Writes one record through the process-wide logger (standard output, whole lines, flushed).
// Records above MAX_SEVERITY are dropped before any formatting.
void log(Severity severity, const std::string& message);

inline bool enabled(Severity severity) { return static_cast<int>(severity) <= static_cast<int>(MAX_SEVERITY); }

}  // namespace logging
