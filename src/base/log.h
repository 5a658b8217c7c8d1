#pragma once
// Logging. Each module has a Qt logging category named after it ("runlock",
// "config", "upnp", ...); the message handler writes
//   2026-12-15 10:04:05,123 INFO runlock: message
// to standard error and, once set up with a writable data directory, appends
// the same line to "veltra-server.log" there.
//
// Usage:
//   VELTRA_LOGGER(lc_runlock, "runlock")          // in one .cc file
//   log_info(lc_runlock(), "Texto con %s", valor);

#include <QLoggingCategory>
#include <chrono>
#include <filesystem>
#include <string>

#include "base/strfmt.h"

#define VELTRA_LOGGER(fn, name)                                \
  static const QLoggingCategory& fn() {                        \
    static const QLoggingCategory category(name, QtInfoMsg);   \
    return category;                                           \
  }

namespace veltra {

// Name of the log file in the data directory.
inline constexpr const char* LOG_FILE_NAME = "veltra-server.log";
// The agent runs for months: once the log passes this size it becomes
// "veltra-server.log.1" (replacing the older one) and a new file starts, so the
// log never takes more than about twice this on disk.
inline constexpr long long LOG_ROTATE_BYTES = 5LL * 1024 * 1024;
// Tests only: another rotation size (0 restores the default).
void set_log_rotate_bytes(long long bytes);

// Installs the message handler (once per process; later calls only change the file).
// With a data directory, creates it (and its parents) and appends to the log file
// there; if either fails, only standard error is used, silently.
// Returns the log file path actually used, or an empty path.
std::filesystem::path setup_logging(const std::filesystem::path& data_dir = {});

// How a console command's lines look on standard error.
enum class LogFormat {
  Full,              // "<time> <LEVEL> <module>: <message>"
  LevelMessage,      // "<LEVEL> <message>"
  TimeLevelMessage,  // "<time> <LEVEL> <message>"
};
// Installs the handler writing to standard error only (console commands, tests).
void setup_stderr_logging(LogFormat format = LogFormat::Full);

// Local date and time "YYYY-MM-DD HH:MM:SS" of a moment, and its microseconds.
struct LocalTime {
  std::string stamp;
  long micros = 0;
};
LocalTime local_time(std::chrono::system_clock::time_point moment);

// Formats one line as the handler writes it (without the line end).
std::string format_log_line(QtMsgType type, const char* category, const std::string& message);

void log_debug(const QLoggingCategory& c, const std::string& msg);
void log_info(const QLoggingCategory& c, const std::string& msg);
void log_warning(const QLoggingCategory& c, const std::string& msg);
void log_error(const QLoggingCategory& c, const std::string& msg);

template <typename A, typename... Args>
void log_debug(const QLoggingCategory& c, std::string_view fmt, const A& a, const Args&... args) {
  if (c.isDebugEnabled()) log_debug(c, strfmt(fmt, a, args...));
}
template <typename A, typename... Args>
void log_info(const QLoggingCategory& c, std::string_view fmt, const A& a, const Args&... args) {
  log_info(c, strfmt(fmt, a, args...));
}
template <typename A, typename... Args>
void log_warning(const QLoggingCategory& c, std::string_view fmt, const A& a, const Args&... args) {
  log_warning(c, strfmt(fmt, a, args...));
}
template <typename A, typename... Args>
void log_error(const QLoggingCategory& c, std::string_view fmt, const A& a, const Args&... args) {
  log_error(c, strfmt(fmt, a, args...));
}

}  // namespace veltra
