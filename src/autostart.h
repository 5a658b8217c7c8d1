#pragma once
// Start at boot of the background agent (`--agent`), at system level: a
// scheduled task running as SYSTEM on Windows, an enabled systemd unit on
// Linux, a launchd daemon on macOS. Results are codes with parameters, worded
// by each front end. Every outside program runs through run_quiet.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process_runner.h"

namespace veltra::autostart {

inline constexpr const char* TASK_NAME = "Veltra Server Agent";
inline constexpr const char* UNIT_NAME = "veltra-agent.service";
inline constexpr const char* UNIT_FILE = "/etc/systemd/system/veltra-agent.service";
inline constexpr const char* LAUNCHD_LABEL = "net.veltra.agent";
inline constexpr const char* PLIST_FILE = "/Library/LaunchDaemons/net.veltra.agent.plist";

inline constexpr const char* ENABLED = "enabled";
inline constexpr const char* DISABLED = "disabled";
inline constexpr const char* UNSUPPORTED = "unsupported";
inline constexpr const char* FAILED = "failed";

// Longest error text carried in a failed result.
inline constexpr size_t ERROR_MAX = 200;

struct Result {
  bool ok = false;
  std::string code;            // enabled, disabled, unsupported, failed
  Json params = Json::object();  // {"error": text} for failed
};

// The executable's absolute path followed by "--agent".
Argv agent_command();
// The elements joined by blanks, those holding a blank wrapped in double quotes.
std::string _quote(const Argv& command);

bool supported();
// "enabled", "disabled" or "unsupported".
std::string status();
// Registers `command` (default agent_command()) to start at boot; on Linux and
// macOS also starts it now.
Result enable(const std::optional<Argv>& command = std::nullopt);
// Removes the registration; on Linux and macOS also stops the running agent.
// The agent itself passes `wait` false: under systemd it belongs to the unit
// being stopped, and waiting for that stop from inside would never end.
Result disable(bool wait = true);

// The systemd unit and the launchd property list for a command.
std::string unit_text(const Argv& command);
std::string plist_text(const Argv& command);

// Where the unit and the property list go (tests point them at a temporary
// folder; empty paths restore the system ones).
void _set_files_for_testing(const std::filesystem::path& unit_file, const std::filesystem::path& plist_file);
std::filesystem::path unit_file();
std::filesystem::path plist_file();

}  // namespace veltra::autostart
