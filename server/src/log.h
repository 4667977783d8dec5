#pragma once

#include <string_view>

namespace pellory::signal {

enum class LogLevel { debug = 0, info = 1, warn = 2, error = 3, quiet = 4 };

// One line per event on stderr, prefixed with a UTC time stamp. Callers pass
// only public facts (addresses, device IDs, error codes), never message
// contents, secrets or passwords.
void setLogLevel(LogLevel level);
bool logEnabled(LogLevel level);
void logLine(LogLevel level, std::string_view text);

inline void logInfo(std::string_view text) { logLine(LogLevel::info, text); }
inline void logWarn(std::string_view text) { logLine(LogLevel::warn, text); }
inline void logError(std::string_view text) { logLine(LogLevel::error, text); }

}  // namespace pellory::signal
