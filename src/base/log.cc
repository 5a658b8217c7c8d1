#include "base/log.h"

#include <QDateTime>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <sys/stat.h>
#include <sys/types.h>

#include "base/files.h"
#include "base/stderr_capture.h"

#ifdef _WIN32
#include <io.h>
#define sys_dup _dup
#define sys_dup2 _dup2
#define sys_close _close
#define sys_write _write
#define sys_fileno _fileno
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#define sys_dup ::dup
#define sys_dup2 ::dup2
#define sys_close ::close
#define sys_write ::write
#define sys_fileno ::fileno
#endif

namespace veltra {

namespace {
std::mutex g_mutex;
FILE* g_file = nullptr;
std::filesystem::path g_path;  // where g_file was opened
// "veltra-server.log.lock" beside the log, held (flock) by every process while
// it checks the size, rotates and writes a line; -1 without one.
int g_lock_fd = -1;
std::atomic<long long> g_rotate_bytes{LOG_ROTATE_BYTES};
// While standard error is captured (capture_stderr), our own lines go to the
// real one through this descriptor; -1 otherwise.
int g_stderr_fd = -1;
bool g_installed = false;
std::atomic<LogFormat> g_format{LogFormat::Full};

void write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    auto n = sys_write(fd, text.data() + done, static_cast<unsigned>(text.size() - done));
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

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

FILE* open_private_log(const std::filesystem::path& path);
void rotate_if_due();

// The lock every process appending to the log takes around the size check,
// the rotation and its line (taken with g_mutex held). Two processes that both
// found the file big used to rename one after the other, the second throwing
// away what the first had just kept; and a line written between another
// process's check and rename went into the file being retired.
class SharedLogLock {
 public:
  SharedLogLock() {
#ifndef _WIN32
    if (g_lock_fd >= 0)
      while (::flock(g_lock_fd, LOCK_EX) != 0 && errno == EINTR) {
      }
#endif
  }
  ~SharedLogLock() {
#ifndef _WIN32
    if (g_lock_fd >= 0) ::flock(g_lock_fd, LOCK_UN);
#endif
  }
  SharedLogLock(const SharedLogLock&) = delete;
  SharedLogLock& operator=(const SharedLogLock&) = delete;
};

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
  if (g_stderr_fd >= 0) {
    write_all(g_stderr_fd, line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  if (g_file) {
    SharedLogLock shared;
    rotate_if_due();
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

namespace {
// Opens the log file for appending, readable by its owner only: it holds the
// account's e-mail and the backend's answers. A file left readable by an
// older version is closed off too.
FILE* open_private_log(const std::filesystem::path& path) {
#ifdef _WIN32
  return _wfopen(path.wstring().c_str(), L"a");
#else
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  ::fchmod(fd, 0600);
  FILE* f = ::fdopen(fd, "a");
  if (!f) ::close(fd);
  return f;
#endif
}

// Called with g_mutex and the shared lock held, before a line goes out.
// Several processes (the window, the background agent, console commands)
// append to the same file: a process whose file is no longer the one under
// the name (another process rotated it) reopens the name first; then the file
// that passed the size is renamed to ".1" and a new one started. A rename that
// fails (a platform that refuses to rename an open file) leaves the file
// growing, never losing a line.
void rotate_if_due() {
  struct stat ours{};
  if (::fstat(sys_fileno(g_file), &ours) != 0) return;
#ifndef _WIN32
  struct stat named{};
  bool same = ::stat(g_path.string().c_str(), &named) == 0 && named.st_dev == ours.st_dev &&
              named.st_ino == ours.st_ino;
  if (!same) {
    if (FILE* fresh = open_private_log(g_path)) {
      std::fclose(g_file);
      g_file = fresh;
      if (::fstat(sys_fileno(g_file), &ours) != 0) return;
    }
  }
#endif
  if (ours.st_size < g_rotate_bytes.load()) return;
  std::error_code ec;
  auto old = g_path;
  old += ".1";
  std::filesystem::rename(g_path, old, ec);
  if (ec) return;
  if (FILE* fresh = open_private_log(g_path)) {
    std::fclose(g_file);
    g_file = fresh;
  }
}

#ifndef _WIN32
int open_log_lock(const std::filesystem::path& log) {
  auto path = log;
  path += ".lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::fchmod(fd, 0600);
  return fd;
}
#endif
}  // namespace

void set_log_rotate_bytes(long long bytes) { g_rotate_bytes = bytes > 0 ? bytes : LOG_ROTATE_BYTES; }

std::filesystem::path setup_logging(const std::filesystem::path& data_dir) {
  install();
  std::filesystem::path used;
  FILE* f = nullptr;
  int lock_fd = -1;
  // Only a folder the product creates is made private (0700): an existing one
  // (a data_dir pointed at /var/lib by mistake) keeps its mode. The log holds
  // the account's e-mail and is not kept where other users could write.
  if (!data_dir.empty() && ensure_private_dir(data_dir)) {
    if (writable_by_others(data_dir)) {
      std::string warning = "WARNING: no log file in " + data_dir.string() +
                            ": other users can write to that folder (make it 0700 or choose another data_dir)\n";
      std::fwrite(warning.data(), 1, warning.size(), stderr);
    } else {
      used = data_dir / LOG_FILE_NAME;
      f = open_private_log(used);
      if (!f) used.clear();
#ifndef _WIN32
      if (f) lock_fd = open_log_lock(used);
#endif
    }
  }
  std::lock_guard lock(g_mutex);
  if (g_file) std::fclose(g_file);
#ifndef _WIN32
  if (g_lock_fd >= 0) ::close(g_lock_fd);
#endif
  g_file = f;
  g_path = used;
  g_lock_fd = lock_fd;
  return used;
}

void setup_stderr_logging(LogFormat format) {
  g_format = format;
  install();
}

std::string capture_stderr(const std::function<void()>& fn) {
  static std::mutex turn;  // one capture at a time
  std::lock_guard one(turn);
  FILE* sink = std::tmpfile();
  int saved = -1;
  if (sink) {
    std::lock_guard lock(g_mutex);
    std::fflush(stderr);
    saved = sys_dup(2);
    if (saved >= 0 && sys_dup2(sys_fileno(sink), 2) >= 0) {
      g_stderr_fd = saved;
    } else if (saved >= 0) {
      sys_close(saved);
      saved = -1;
    }
  }
  struct Restore {
    int& saved;
    ~Restore() {
      if (saved < 0) return;
      std::lock_guard lock(g_mutex);
      std::fflush(stderr);
      sys_dup2(saved, 2);
      sys_close(saved);
      g_stderr_fd = -1;
    }
  };
  std::string captured;
  {
    Restore restore{saved};
    fn();
  }
  if (sink) {
    std::rewind(sink);
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, sink)) > 0;) captured.append(buf, n);
    std::fclose(sink);
  }
  return captured;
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
