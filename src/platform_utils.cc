/*
 * Relaunches the program with administrator rights and holds the other helpers that differ by
 * system. own_command_line joins the executable path to the arguments stored by set_own_arguments,
 * and relaunch_elevated wraps that list for the current system: a parameter string for the Windows
 * shell, an osascript script or a pkexec command. The arguments must be stored before the
 * relaunch, or the new copy starts without them. A spawned helper counts as started if it outlives
 * a short wait, while Windows answers through a return code.
 */
#include "platform_utils.h"

#include <cstdlib>
#include <mutex>

#include "base/files.h"
#include "ostrel/config.h"

#ifdef _WIN32
#include <shlobj.h>
#include <windows.h>
#else
#include <unistd.h>
extern char** environ;
#endif

namespace veltra {

namespace {
std::mutex g_args_mutex;
std::vector<std::string> g_own_args;

long native_shell_execute(const std::string& exe, const std::string& parameters) {
#ifdef _WIN32
  auto wide = [](const std::string& s) {
    // With length -1 the count includes the terminating null, so n is one more than the text and
    // the second call fits exactly.
    int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
    std::wstring w(n, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
    return w;
  };
  HINSTANCE r = ShellExecuteW(nullptr, L"runas", wide(exe).c_str(), wide(parameters).c_str(), nullptr, 1);
  return static_cast<long>(reinterpret_cast<intptr_t>(r));
#else
  (void)exe;
  (void)parameters;
  // Zero is not above 32, so relaunch_elevated would take this result as a failure.
  return 0;
#endif
}
ShellExecuteFn g_shell_execute = native_shell_execute;

std::vector<std::pair<std::string, std::string>> current_environment() {
  std::vector<std::pair<std::string, std::string>> out;
#ifndef _WIN32
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    // Only the first '=' splits, so A=b=c gives the name A and the value b=c; an entry without '='
    // is skipped.
    auto eq = kv.find('=');
    if (eq != std::string::npos) out.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
  }
#endif
  return out;
}
}  // namespace

bool is_admin() {
#ifdef _WIN32
  return IsUserAnAdmin() != 0;
#else
  return geteuid() == 0;
#endif
}

void set_own_arguments(std::vector<std::string> args) {
  std::lock_guard lock(g_args_mutex);
  g_own_args = std::move(args);
}

std::vector<std::string> own_command_line() {
  std::vector<std::string> cmd{executable_path().string()};
  std::lock_guard lock(g_args_mutex);
  cmd.insert(cmd.end(), g_own_args.begin(), g_own_args.end());
  return cmd;
}

std::string shell_quote(const std::string& w) {
  if (w.empty()) return "''";
  bool safe = true;
  // The unsigned type matters: isalnum is undefined for the negative values a plain char can give
  // for UTF-8 bytes.
  for (unsigned char c : w) {
    if (!(std::isalnum(c) || c == '_' || std::string("@%+=:,./-").find(c) != std::string::npos)) {
      safe = false;
      break;
    }
  }
  if (safe) return w;
  std::string q = "'";
  for (char c : w) {
    // Nothing can be escaped inside single quotes, so the quoting closes, adds the quote within
    // double quotes and reopens: it's becomes 'it'"'"'s'.
    if (c == '\'') q += "'\"'\"'";
    else q += c;
  }
  return q + "'";
}

std::string windows_parameters(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) {
    if (!s.empty()) s += ' ';
    // An inner double quote is doubled backslash-escaped as the C runtime expects.
    std::string escaped;
    size_t backslashes = 0;
    for (char c : a) {
      if (c == '\\') {
        ++backslashes;
        escaped += c;
        continue;
      }
      // The backslashes just before this quote are already in the output once; adding as many
      // again plus one doubles them and escapes the quote, so one backslash before a quote becomes
      // three. Backslashes before other characters stay single.
      if (c == '"') escaped += std::string(backslashes + 1, '\\');
      backslashes = 0;
      escaped += c;
    }
    escaped += std::string(backslashes, '\\');  // before the closing quote
    s += '"' + escaped + '"';
  }
  return s;
}

std::vector<std::string> pkexec_command(const std::string& pkexec,
                                        const std::vector<std::pair<std::string, std::string>>& environment,
                                        const std::vector<std::string>& own) {
  static const char* passed[] = {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "QT_QPA_PLATFORM",
                                 "LANG",    "LC_ALL",     "HOME",            "PATH"};
  // pkexec starts its program with a minimal environment, so env sets the listed variables again.
  // They must come before the program's path, because env runs the first word that is not an
  // assignment.
  std::vector<std::string> cmd{pkexec, "env"};
  for (const auto& [name, value] : environment) {
    if (value.empty()) continue;
    for (const char* p : passed)
      if (name == p) cmd.push_back(name + "=" + value);
  }
  cmd.insert(cmd.end(), own.begin(), own.end());
  return cmd;
}

std::vector<std::string> osascript_command(const std::vector<std::string>& own) {
  std::string command;
  for (const auto& w : own) {
    if (!command.empty()) command += ' ';
    command += shell_quote(w);
  }
  // Inside the AppleScript string literal, backslashes and double quotes need escaping.
  std::string escaped;
  // This second layer goes over the already shell-quoted command, since AppleScript undoes its
  // escapes before the shell sees the text: the word a"b is first 'a"b' and then 'a\"b'.
  for (char c : command) {
    if (c == '\\' || c == '"') escaped += '\\';
    escaped += c;
  }
  return {"osascript", "-e", "do shell script \"" + escaped + "\" with administrator privileges"};
}

// wait_for gives a value once the child has ended, so a helper that exits within the wait counts
// as failed whatever its exit code.
bool _arranco_bien(ChildProcess& child, double wait) { return !child.wait_for(wait).has_value(); }

bool relaunch_elevated() {
  std::vector<std::string> own = own_command_line();
  try {
    switch (current_os()) {
      case Os::Windows: {
        // own always starts with the executable path, so skipping one element is valid even when
        // no arguments were stored.
        std::vector<std::string> args(own.begin() + 1, own.end());
        return g_shell_execute(own.front(), windows_parameters(args)) > 32;
      }
      case Os::Mac: {
        auto child = process_runner().spawn(osascript_command(own));
        return _arranco_bien(*child);
      }
      case Os::Linux: {
        auto pkexec = ostrel::find_executable("pkexec");
        if (!pkexec) return false;
        auto child = process_runner().spawn(pkexec_command(*pkexec, current_environment(), own));
        return _arranco_bien(*child);
      }
      case Os::Other:
        return false;
    }
  } catch (const std::exception&) {
    return false;
  }
  return false;
}

void restrict_dir_to_admins(const std::filesystem::path& dir) {
  try {
    if (is_windows()) {
      // Drops inherited permissions and grants full control, passed on to files and
      // subdirectories, to Administrators and the system account. Their SIDs are used because the
      // account names change with the Windows language.
      run_quiet({"icacls", dir.string(), "/inheritance:r", "/grant:r", "*S-1-5-32-544:(OI)(CI)F", "/grant:r",
                 "*S-1-5-18:(OI)(CI)F"},
                RunOptions{.timeout = 60});
    } else {
      std::error_code ec;
      std::filesystem::permissions(dir, MODE_0700, std::filesystem::perm_options::replace, ec);
    }
  } catch (const std::exception&) {
  }
}

unsigned long no_window_flags() { return is_windows() ? 0x08000000UL : 0UL; }

RunResult run_quiet(const Argv& argv, const RunOptions& options) {
  // A program that never returns would hold a job of the window, and the
  // buttons it locked, for good: every run has a bound unless one is given.
  if (options.timeout > 0 || options.terminal) return process_runner().run(argv, options);
  RunOptions bounded = options;
  bounded.timeout = RUN_QUIET_TIMEOUT;
  return process_runner().run(argv, bounded);
}

// A null function restores the native call.
void set_shell_execute_for_testing(ShellExecuteFn fn) { g_shell_execute = fn ? fn : native_shell_execute; }

}  // namespace veltra
