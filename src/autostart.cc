/*
 * Registers, queries and removes the agent's start at boot, choosing one of three mechanisms by
 * platform on each call. enable() and disable() pair a file (systemd unit or launchd property
 * list) with commands that make the service manager take notice; Windows uses schtasks alone.
 * Commands go through run(), which turns a failed start into an ordinary result, so outcomes reach
 * the caller as a Result. The only shared state is the pair of file paths, guarded by a mutex.
 */
#include "autostart.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "base/files.h"
#include "base/platform.h"
#include "platform_utils.h"
#include "plist.h"

namespace veltra::autostart {

namespace {

// Guards the two paths below; an empty path means the system location. The getters return copies,
// so no lock is held while a command runs.
std::mutex g_files_mutex;
std::filesystem::path g_unit_file;
std::filesystem::path g_plist_file;

Result success(const char* code) { return Result{true, code, Json::object()}; }

Result failure(const std::string& error) {
  return Result{false, FAILED, Json{{"error", utf8_prefix(error, ERROR_MAX)}}};
}

// The command's error output, else its standard output, trimmed.
std::string output_error(const RunResult& r) {
  // Trimming comes first, so an error stream holding only blanks or newlines counts as empty and
  // standard output is used.
  std::string err = trim(r.err);
  return err.empty() ? trim(r.out) : err;
}

// Runs a command; a program that cannot start gives exit code -1 and the system's reason.
// systemctl, launchctl and schtasks answer in seconds; a hung one must not
// hold the agent (which disables start at boot from its run loop).
RunResult run(const Argv& argv) {
  try {
    return run_quiet(argv, RunOptions{.timeout = 120});
  } catch (const ProcessError& e) {
    // With the reason placed in err, output_error() picks it up like a program's own message.
    return RunResult{-1, {}, e.what()};
  }
}

// Deletes a file; a missing one is fine. Returns the error text, or nothing.
std::optional<std::string> remove_file(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code overload does not throw, and it leaves ec clear when the file was not there.
  std::filesystem::remove(path, ec);
  if (ec) return ec.message();
  return std::nullopt;
}

}  // namespace

void _set_files_for_testing(const std::filesystem::path& unit, const std::filesystem::path& plist) {
  std::lock_guard lock(g_files_mutex);
  g_unit_file = unit;
  g_plist_file = plist;
}

std::filesystem::path unit_file() {
  std::lock_guard lock(g_files_mutex);
  return g_unit_file.empty() ? std::filesystem::path(UNIT_FILE) : g_unit_file;
}

std::filesystem::path plist_file() {
  std::lock_guard lock(g_files_mutex);
  return g_plist_file.empty() ? std::filesystem::path(PLIST_FILE) : g_plist_file;
}

Argv agent_command() { return {executable_path().string(), "--agent"}; }

std::string _quote(const Argv& command) {
  std::string out;
  for (const auto& part : command) {
    if (!out.empty()) out += ' ';
    // For example, {"/opt/my app/agent", "--agent"} becomes "/opt/my app/agent" --agent, with the
    // quotes around the path only.
    out += part.find(' ') != std::string::npos ? "\"" + part + "\"" : part;
  }
  return out;
}

bool supported() { return is_windows() || is_linux() || is_mac(); }

// ExecStart is a single line that systemd splits at blanks, hence _quote(). Restart=always with
// RestartSec=10 brings the agent back ten seconds after it exits, unless systemd itself was told
// to stop it.
std::string unit_text(const Argv& command) {
  return "[Unit]\n"
         "Description=Agente de Veltra Server\n"
         "After=network-online.target\n"
         "Wants=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" + _quote(command) + "\n"
         "Restart=always\n"
         "RestartSec=10\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

std::string plist_text(const Argv& command) {
  Json args = Json::array();
  // launchd takes the arguments as an array, so a path with blanks needs no quoting here.
  for (const auto& part : command) args.push_back(part);
  return plist_xml(Json{{"Label", LAUNCHD_LABEL}, {"ProgramArguments", args}, {"RunAtLoad", true}, {"KeepAlive", true}});
}

std::string status() {
  if (is_windows()) return run({"schtasks", "/query", "/tn", TASK_NAME}).exit_code == 0 ? ENABLED : DISABLED;
  std::error_code ec;
  if (is_linux()) {
    // Without the unit file the answer is already known and systemctl is not run. A path that
    // cannot be examined also counts as disabled, since ec keeps exists() from throwing.
    if (!std::filesystem::exists(unit_file(), ec)) return DISABLED;
    return run({"systemctl", "is-enabled", UNIT_NAME}).exit_code == 0 ? ENABLED : DISABLED;
  }
  if (is_mac()) return std::filesystem::exists(plist_file(), ec) ? ENABLED : DISABLED;
  return UNSUPPORTED;
}

Result enable(const std::optional<Argv>& command) {
  if (!supported()) return Result{false, UNSUPPORTED, Json::object()};
  Argv cmd = command ? *command : agent_command();
  RunResult r;
  if (is_windows()) {
    // /f overwrites a task of the same name without asking, so enabling again replaces the
    // command.
    r = run({"schtasks", "/create", "/tn", TASK_NAME, "/tr", _quote(cmd), "/sc", "onstart", "/ru", "SYSTEM", "/rl",
             "HIGHEST", "/f"});
  } else if (is_linux()) {
    try {
      write_file_atomic(unit_file(), unit_text(cmd), WriteOptions{MODE_0644});
    } catch (const std::exception& e) {
      return failure(e.what());
    }
    // systemd must reread its unit files before it can enable the one just written. Only the exit
    // code of the enable step below decides the result.
    run({"systemctl", "daemon-reload"});
    r = run({"systemctl", "enable", "--now", UNIT_NAME});
  } else {
    try {
      write_file_atomic(plist_file(), plist_text(cmd), WriteOptions{MODE_0644});
    } catch (const std::exception& e) {
      return failure(e.what());
    }
    r = run({"launchctl", "load", "-w", plist_file().string()});
  }
  return r.exit_code == 0 ? success(ENABLED) : failure(output_error(r));
}

Result disable(bool wait) {
  if (!supported()) return Result{false, UNSUPPORTED, Json::object()};
  if (is_windows()) {
    RunResult r = run({"schtasks", "/delete", "/tn", TASK_NAME, "/f"});
    // schtasks fails when the task does not exist, but then there is nothing left to disable. That
    // case is told by its message, in Spanish or English, so disabling twice still succeeds.
    std::string err = r.err;
    std::transform(err.begin(), err.end(), err.begin(), [](unsigned char c) { return std::tolower(c); });
    bool absent = err.find("no existe") != std::string::npos || err.find("cannot find") != std::string::npos;
    return r.exit_code == 0 || absent ? success(DISABLED) : failure(output_error(r));
  }
  if (is_linux()) {
    if (wait)
      run({"systemctl", "disable", "--now", UNIT_NAME});
    else
      run({"systemctl", "disable", "--now", "--no-block", UNIT_NAME});
    // The unit is disabled while its file still exists, and the reload comes after the removal so
    // that systemd forgets it. The exit codes of systemctl are not looked at: only a failed
    // removal gives a failed result.
    if (auto error = remove_file(unit_file())) return failure(*error);
    run({"systemctl", "daemon-reload"});
    return success(DISABLED);
  }
  // launchctl reads the job from this file, so unloading has to come before the file is removed.
  run({"launchctl", "unload", "-w", plist_file().string()});
  if (auto error = remove_file(plist_file())) return failure(*error);
  return success(DISABLED);
}

}  // namespace veltra::autostart
