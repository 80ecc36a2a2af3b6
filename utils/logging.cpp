/*
 * Writes the process's log records through one spdlog logger and formats every line in one fixed
 * shape. log() drops records above MAX_SEVERITY, maps the severity to an spdlog level and hands
 * the text to the logger. The logger's sink then calls SpdlogFormatter, which maps the level back
 * to a Severity and has ZantropeLoggingFormatter::format build the line. The logger is built on
 * its first use and shared by all threads from then on.
 */
#include "utils/logging.h"

#include <cstdio>
#include <ctime>
#include <memory>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace logging {

// Each named severity has its word; none, and any value cast outside the enum, falls to the
// default.
const char* severityWord(Severity severity) {
    switch (severity) {
        case Severity::fatal:
            return "FATAL";
        case Severity::error:
            return "ERROR";
        case Severity::warning:
            return "WARN";
        case Severity::info:
            return "INFO";
        case Severity::debug:
            return "DEBUG";
        case Severity::verbose:
            return "VERB";
        default:
            return "NONE";
    }
}

std::string ZantropeLoggingFormatter::format(std::chrono::system_clock::time_point time, Severity severity,
                                             unsigned long threadId, const std::string& message) {
    const auto sinceEpoch = time.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
    // seconds truncates toward zero, so for an instant 1.5 s before the epoch sinceEpoch is -1500
    // ms, seconds is -1 s and millis is -500.
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - seconds).count();
    std::time_t t = static_cast<std::time_t>(seconds.count());
    // In that example millis becomes 500 and t becomes -2, which still reads as -1.5 s.
    if (millis < 0) {  // instants before the epoch: keep the fraction in [0, 1000)
        millis += 1000;
        --t;
    }
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[64];
    std::snprintf(stamp, sizeof(stamp), "[%d-%02d-%02d %02d:%02d:%02d.%03d]", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(millis));
    std::string line(stamp);
    line += '[';
    line += severityWord(severity);
    line += "][";
    line += std::to_string(threadId);
    line += "] ";
    line += message;
    line += '\n';
    return line;
}

namespace {

// spdlog stands in for the original logging library; its levels map onto our severities.
Severity fromSpdlog(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::critical:
            return Severity::fatal;
        case spdlog::level::err:
            return Severity::error;
        case spdlog::level::warn:
            return Severity::warning;
        case spdlog::level::info:
            return Severity::info;
        case spdlog::level::debug:
            return Severity::debug;
        case spdlog::level::trace:
            return Severity::verbose;
        default:
            return Severity::none;
    }
}

// Inverse of fromSpdlog for the six named severities. none maps to off, and off maps back to none.
spdlog::level::level_enum toSpdlog(Severity severity) {
    switch (severity) {
        case Severity::fatal:
            return spdlog::level::critical;
        case Severity::error:
            return spdlog::level::err;
        case Severity::warning:
            return spdlog::level::warn;
        case Severity::info:
            return spdlog::level::info;
        case Severity::debug:
            return spdlog::level::debug;
        case Severity::verbose:
            return spdlog::level::trace;
        default:
            return spdlog::level::off;
    }
}

class SpdlogFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        const std::string line =
            ZantropeLoggingFormatter::format(msg.time, fromSpdlog(msg.level), static_cast<unsigned long>(msg.thread_id),
                                             std::string(msg.payload.data(), msg.payload.size()));
        dest.append(line.data(), line.data() + line.size());
    }
    // The formatter holds no state, so a fresh one formats exactly as the original does.
    std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<SpdlogFormatter>(); }
};

spdlog::logger& processLogger() {
    // The sink serialises whole lines across threads; formatting happens before its lock.
    static const std::shared_ptr<spdlog::logger> logger = [] {
        auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
        sink->set_formatter(std::make_unique<SpdlogFormatter>());
        auto l = std::make_shared<spdlog::logger>("zantrope", sink);
        // With MAX_SEVERITY at error, spdlog itself also drops warn and lower, on top of the check
        // in log().
        l->set_level(toSpdlog(MAX_SEVERITY));
        // trace is spdlog's lowest level, so the sink is flushed after every record.
        l->flush_on(spdlog::level::trace);
        return l;
    }();
    return *logger;
}

}  // namespace

void log(Severity severity, const std::string& message) {
    // none has to be excluded by name because enabled(none) is true (0 <= 2) and toSpdlog would
    // map it to off.
    if (!enabled(severity) || severity == Severity::none) {
        return;
    }
    // Passing the message as a "{}" argument keeps any braces in it from being read as format
    // fields.
    processLogger().log(toSpdlog(severity), "{}", message);
}

}  // namespace logging
