#include "runlock.h"

#include <QCoreApplication>
#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>
#include <fstream>

#include "base/files.h"
#include "base/log.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif
#ifdef __APPLE__
#include <sys/sysctl.h>
#include <sys/time.h>
#endif

VELTRA_LOGGER(lc_runlock, "runlock")

namespace veltra {

namespace {

// The boot time is known to the second at best.
constexpr std::int64_t BOOT_SLACK_S = 5;

// The pid of a lock record, or 0 when it is not a positive whole number.
long long record_pid(const Json& record) {
  auto it = record.find("pid");
  if (it == record.end() || !it->is_number_integer()) return 0;  // true/false and 1.5 are no pid
  long long pid = it->get<long long>();
  return pid > 0 ? pid : 0;
}

}  // namespace

std::optional<std::int64_t> system_start_time() {
#if defined(_WIN32)
  return static_cast<std::int64_t>(std::time(nullptr)) - static_cast<std::int64_t>(::GetTickCount64() / 1000);
#elif defined(__APPLE__)
  struct timeval boot {};
  size_t size = sizeof boot;
  int mib[2] = {CTL_KERN, KERN_BOOTTIME};
  if (::sysctl(mib, 2, &boot, &size, nullptr, 0) != 0 || boot.tv_sec <= 0) return std::nullopt;
  return static_cast<std::int64_t>(boot.tv_sec);
#else
  // "btime": the start of this boot in seconds since the epoch.
  std::ifstream stat("/proc/stat");
  for (std::string line; std::getline(stat, line);)
    if (line.rfind("btime ", 0) == 0) return std::stoll(line.substr(6));
  return std::nullopt;
#endif
}

bool _alive(long long pid) {
  if (pid <= 0 || pid > INT_MAX) return false;
#ifdef _WIN32
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) return ::GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  bool running = ::GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  ::CloseHandle(h);
  return running;
#else
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;  // exists, but belongs to someone else
#endif
}

long long own_pid() { return QCoreApplication::applicationPid(); }

RunLock::RunLock(const std::filesystem::path& data_dir, std::string owner)
    : path_(data_dir / LOCK_FILE), owner_(std::move(owner)) {}

std::string RunLock::record_text(long long pid, const std::string& owner) {
  // One line with a blank after ':' and ',' — the form both sides have always written.
  return "{\"pid\": " + std::to_string(pid) + ", \"owner\": " + Json(owner).dump() + "}";
}

Json RunLock::holder() const {
  auto content = read_file(path_);
  if (!content) return Json::object();
  Json record = Json::parse(*content, nullptr, /*allow_exceptions=*/false);
  if (!record.is_object()) return Json::object();
  long long pid = record_pid(record);
  if (!_alive(pid)) return Json::object();
  // Process ids start again at every boot: a record written before this
  // system started (a power cut left it) names whatever process got that id
  // now, which would keep the agent waiting for ever.
  std::error_code ec;
  auto written = std::filesystem::last_write_time(path_, ec);
  auto boot = system_start_time();
  if (!ec && boot) {
    auto written_s = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::file_clock::to_sys(written).time_since_epoch())
                         .count();
    if (written_s + BOOT_SLACK_S < *boot) return Json::object();
  }
  return record;
}

bool RunLock::acquire(bool force) {
  Json current = holder();
  if (!current.empty() && record_pid(current) != own_pid()) {
    if (!force && owner_ != APP) return false;
    log_info(lc_runlock(), "se toma el relevo de %s (pid %s)", json_text(current.value("owner", Json(nullptr))),
             json_text(current["pid"]));
  }
  std::string record = record_text(own_pid(), owner_);
  try {
    // The agent renews its record every few seconds for months: an unchanged
    // record is not written again (no needless writes on a board's SD card).
    if (!mine_ || read_file(path_) != record) {
      std::filesystem::create_directories(path_.parent_path());
      write_file_atomic(path_, record, WriteOptions{std::nullopt, true, false});
    }
  } catch (const std::exception& e) {
    log_warning(lc_runlock(), "no se pudo escribir %s: %s", path_.string(), e.what());
    return false;
  }
  mine_ = true;
  return true;
}

void RunLock::release() {
  if (!mine_) return;
  Json current = holder();
  if (current.empty() || record_pid(current) == own_pid()) {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    if (ec) log_warning(lc_runlock(), "no se pudo borrar %s: %s", path_.string(), ec.message());
  }
  mine_ = false;
}

}  // namespace veltra
