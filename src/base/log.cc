#include "base/log.h"

#include <QDateTime>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace veltra {

namespace {
std::mutex g_mutex;
FILE* g_file = nullptr;
bool g_installed = false;
std::atomic<LogFormat> g_format{LogFormat::Full};

const char* level_name(QtMsgType t) {
  switch (t) {
    case QtDebugMsg: return "DEBUG";
    case QtInfoMsg: return "INFO";
    case QtWarningMsg: return "WARNING";
    case QtCriticalMsg: return "ERROR";
    case QtFatalMsg: return "CRITICAL";
  }
  return "INFO";
}

void handler(QtMsgType type, const QMessageLogContext& ctx, const QString& msg) {
  std::string line = format_log_line(type, ctx.category, msg.toStdString());
  if (g_format != LogFormat::Full) {
    // "<time> <LEVEL> <module>: <message>" without the module (and the time).
    size_t level = line.find(' ', line.find(' ') + 1) + 1;
    size_t module_end = line.find(": ", level);
    size_t level_end = line.find(' ', level);
    std::string text = line.substr(level, level_end - level) + " " + line.substr(module_end + 2);
    line = g_format == LogFormat::LevelMessage ? text : line.substr(0, level) + text;
  }
  line += '\n';
  std::lock_guard lock(g_mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  if (g_file) {
    std::fwrite(line.data(), 1, line.size(), g_file);
    std::fflush(g_file);
  }
  if (type == QtFatalMsg) std::abort();
}

void install() {
  if (g_installed) return;
  g_installed = true;
  qInstallMessageHandler(handler);
  // INFO and above; a category may still be enabled for debug explicitly.
  QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\nqt.*.info=false"));
}
}  // namespace

LocalTime local_time(std::chrono::system_clock::time_point moment) {
  using namespace std::chrono;
  std::time_t secs = system_clock::to_time_t(moment);
  auto since_second = moment.time_since_epoch() - duration_cast<seconds>(moment.time_since_epoch());
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &secs);
#else
  localtime_r(&secs, &tm);
#endif
  char stamp[48];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  return LocalTime{stamp, static_cast<long>(duration_cast<microseconds>(since_second).count())};
}

std::string format_log_line(QtMsgType type, const char* category, const std::string& message) {
  LocalTime now = local_time(std::chrono::system_clock::now());
  int ms = static_cast<int>(now.micros / 1000);
  std::string name = (category && *category) ? category : "root";
  if (name == "default") name = "root";
  return strfmt("%s,%s %s %s: %s", now.stamp,
                std::string(ms < 10 ? "00" : ms < 100 ? "0" : "") + std::to_string(ms),
                level_name(type), name, message);
}

std::filesystem::path setup_logging(const std::filesystem::path& data_dir) {
  install();
  std::filesystem::path used;
  FILE* f = nullptr;
  if (!data_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    if (!ec) {
      used = data_dir / LOG_FILE_NAME;
      f = std::fopen(used.string().c_str(), "a");
      if (!f) used.clear();
    }
  }
  std::lock_guard lock(g_mutex);
  if (g_file) std::fclose(g_file);
  g_file = f;
  return used;
}

void setup_stderr_logging(LogFormat format) {
  g_format = format;
  install();
}

void log_debug(const QLoggingCategory& c, const std::string& msg) {
  if (c.isDebugEnabled()) QMessageLogger(nullptr, 0, nullptr, c.categoryName()).debug("%s", msg.c_str());
}
void log_info(const QLoggingCategory& c, const std::string& msg) {
  if (c.isInfoEnabled()) QMessageLogger(nullptr, 0, nullptr, c.categoryName()).info("%s", msg.c_str());
}
void log_warning(const QLoggingCategory& c, const std::string& msg) {
  if (c.isWarningEnabled()) QMessageLogger(nullptr, 0, nullptr, c.categoryName()).warning("%s", msg.c_str());
}
void log_error(const QLoggingCategory& c, const std::string& msg) {
  if (c.isCriticalEnabled()) QMessageLogger(nullptr, 0, nullptr, c.categoryName()).critical("%s", msg.c_str());
}

}  // namespace veltra
