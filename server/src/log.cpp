/*
 * Writes each enabled log line to stderr as a UTC time stamp with milliseconds, the program name,
 * the level and the text. The threshold is a single global that setLogLevel replaces without any
 * locking.
 */
#include "log.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace pellory::signal {
namespace {
LogLevel g_level = LogLevel::info;  // process-wide: set once from the command line

const char* levelName(LogLevel level) {
    switch (level) {
        case LogLevel::debug:
            return "debug";
        case LogLevel::info:
            return "info";
        case LogLevel::warn:
            return "warn";
        case LogLevel::error:
            return "error";
        case LogLevel::quiet:
            break;
    }
    return "";
}
}  // namespace

void setLogLevel(LogLevel level) { g_level = level; }

// With the threshold at warn, info (1) is dropped and warn and error pass; with it at quiet
// nothing passes, and a line logged at quiet is never printed.
bool logEnabled(LogLevel level) { return level >= g_level && level != LogLevel::quiet; }

void logLine(LogLevel level, std::string_view text) {
    if (!logEnabled(level)) return;
    const auto now = std::chrono::system_clock::now();
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
    // Uses %.*s because a string_view need not end in a NUL.
    std::fprintf(stderr, "%s.%03dZ pellory-signal %s: %.*s\n", stamp, static_cast<int>(millis),
                 levelName(level), static_cast<int>(text.size()), text.data());
}

}  // namespace pellory::signal
