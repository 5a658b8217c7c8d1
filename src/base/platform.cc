/*
 * Answers which system the program is on, and derives names and paths from that answer.
 * current_os() gives the compiled-in system unless a ScopedOs has stored another, and the helpers
 * that depend on the system go through it, so one override changes them together.
 * executable_path() is the exception: it depends on the real build alone. The override is an
 * atomic number plus a name guarded by a mutex.
 */
#include "base/platform.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#if defined(_WIN32)
#include <windows.h>
#elif defined(__APPLE__)
#include <mach-o/dyld.h>
#include <sys/utsname.h>
#else
#include <sys/utsname.h>
#endif

namespace veltra {

namespace {
// Negative means no override; otherwise the value is an Os cast to int.
std::atomic<int> g_override{-1};
std::mutex g_name_mutex;
std::string g_name_override;

Os native_os() {
#if defined(_WIN32)
  return Os::Windows;
#elif defined(__APPLE__)
  return Os::Mac;
#elif defined(__linux__)
  return Os::Linux;
#else
  return Os::Other;
#endif
}

std::string native_name() {
#if defined(_WIN32)
  return "Windows";
#else
  utsname u{};
  if (uname(&u) == 0 && u.sysname[0]) return u.sysname;
  return {};
#endif
}
}  // namespace

Os current_os() {
  int o = g_override.load();
  return o < 0 ? native_os() : static_cast<Os>(o);
}

std::string system_name() {
  if (g_override.load() >= 0) {
    std::lock_guard lock(g_name_mutex);
    // An explicit name wins over the one implied by the pretended system, which is how a test can
    // give Os::Other a name.
    if (!g_name_override.empty()) return g_name_override;
    switch (current_os()) {
      case Os::Windows: return "Windows";
      case Os::Mac: return "Darwin";
      case Os::Linux: return "Linux";
      case Os::Other: return "";
    }
  }
  // The real name is asked for once and then reused; the pretended names above never enter this
  // cache.
  static const std::string name = native_name();
  return name;
}

std::string platform_name() {
  switch (current_os()) {
    case Os::Windows: return "Windows";
    case Os::Mac: return "macOS";
    case Os::Linux: return "Linux";
    case Os::Other: break;
  }
  return system_name();
}

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::filesystem::path executable_path() {
  std::error_code ec;
#if defined(_WIN32)
  wchar_t buf[32768];
  DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
  if (n == 0) return {};
  return std::filesystem::weakly_canonical(std::filesystem::path(std::wstring(buf, n)), ec);
#elif defined(__APPLE__)
  char buf[4096];
  uint32_t size = sizeof buf;
  // A nonzero result means the path did not fit in the buffer, which is reported as unknown.
  if (_NSGetExecutablePath(buf, &size) != 0) return {};
  return std::filesystem::weakly_canonical(buf, ec);
#else
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return std::filesystem::weakly_canonical(p, ec);
#endif
}

std::filesystem::path join_os(const std::filesystem::path& dir, const std::string& name) {
  if (is_windows()) {
    // Built as text because the path operator / would insert a forward slash on a POSIX build. A
    // separator already at the end is kept, so "C:\" does not get a second one.
    std::string d = dir.string();
    if (!d.empty() && d.back() != '\\' && d.back() != '/') d += '\\';
    return std::filesystem::path(d + name);
  }
  return dir / name;
}

std::filesystem::path default_data_dir() {
  switch (current_os()) {
    case Os::Windows: {
      auto pd = env_var("PROGRAMDATA");
      return join_os((pd && !pd->empty()) ? *pd : std::string("C:\\ProgramData"), "Veltra");
    }
    case Os::Mac:
      return "/Library/Application Support/Veltra";
    default:
      return "/etc/veltra";
  }
}

// Saves the override in force before replacing it, so scopes can nest; they must end in reverse
// order for the right one to come back.
ScopedOs::ScopedOs(Os os, std::string name) : previous_(g_override.load()) {
  std::lock_guard lock(g_name_mutex);
  previous_name_ = g_name_override;
  g_name_override = std::move(name);
  g_override.store(static_cast<int>(os));
}

ScopedOs::~ScopedOs() {
  std::lock_guard lock(g_name_mutex);
  g_name_override = previous_name_;
  g_override.store(previous_);
}

}  // namespace veltra
