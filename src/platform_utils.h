#pragma once
// What the desktop application does differently on each operating system,
// apart from WireGuard: rights, elevated relaunch, the data directory and its
// permissions, and running outside programs quietly.

#include <filesystem>
#include <string>
#include <vector>

#include "base/platform.h"
#include "base/process_runner.h"

namespace veltra {

inline std::string SYSTEM() { return system_name(); }
inline bool IS_WINDOWS() { return is_windows(); }
inline bool IS_MAC() { return is_mac(); }
inline bool IS_LINUX() { return is_linux(); }
inline std::string PLATFORM_NAME() { return platform_name(); }

bool is_admin();

// Records the process's own arguments (without the program name) for the relaunch.
void set_own_arguments(std::vector<std::string> args);
// The executable's absolute path followed by the recorded arguments.
std::vector<std::string> own_command_line();

// Starts an elevated copy of the program; true only when it was started (and,
// outside Windows, still runs after the start check's wait).
bool relaunch_elevated();

// Quoting of one word for a POSIX shell (the macOS relaunch).
std::string shell_quote(const std::string& word);
// The Windows parameter string: each argument in double quotes, joined by spaces.
std::string windows_parameters(const std::vector<std::string>& args);
// The pkexec command line for the Linux relaunch, given the environment in order.
std::vector<std::string> pkexec_command(const std::string& pkexec,
                                        const std::vector<std::pair<std::string, std::string>>& environment,
                                        const std::vector<std::string>& own);
// The osascript command line for the macOS relaunch.
std::vector<std::string> osascript_command(const std::vector<std::string>& own);

// Seconds the start check waits for the elevating helper to end.
inline constexpr double START_CHECK_WAIT = 3.0;
// True when the started helper still runs after `wait` seconds.
bool _arranco_bien(ChildProcess& child, double wait = START_CHECK_WAIT);

// Makes a directory readable by administrators only (failures ignored).
void restrict_dir_to_admins(const std::filesystem::path& dir);

// CREATE_NO_WINDOW on Windows, 0 elsewhere.
unsigned long no_window_flags();

// Seconds an outside program may run when the caller gives no bound.
inline constexpr double RUN_QUIET_TIMEOUT = 120;
// Runs an outside program quietly through the process runner, killed after
// RUN_QUIET_TIMEOUT seconds unless the options give another bound.
RunResult run_quiet(const Argv& argv, const RunOptions& options = {});

// The Windows shell's elevation call, replaceable in tests: returns the
// ShellExecuteW result (success when greater than 32).
using ShellExecuteFn = long (*)(const std::string& exe, const std::string& parameters);
void set_shell_execute_for_testing(ShellExecuteFn fn);

}  // namespace veltra
