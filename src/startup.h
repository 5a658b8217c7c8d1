#pragma once
// Start-up shared by the program's two roles: the switches, the rights check
// with the elevated relaunch, the log set-up and the hint shown when rights
// are missing. The window role and the background agent role build on it.

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace veltra {

class Config;

struct Switches {
  bool agent = false;     // --agent: the background agent instead of the window
  bool no_admin = false;  // --no-admin: no rights check, no elevated relaunch
  bool help = false;      // -h, --help: what the program does and its switches
  bool version = false;   // --version
};

// Recognises the switches anywhere among the arguments (without the program name).
Switches parse_switches(const std::vector<std::string>& args);

// Whether the window role can open a window here. Windows and macOS always
// have a screen; elsewhere an X or Wayland display must be named, or a Qt
// platform chosen outright (offscreen, vnc). `getenv` reads one variable.
bool window_can_open(const std::function<const char*(const char*)>& getenv);

// What the program answers without starting a role: the help and the version
// (exit 0), or, for the window role without a display, one line naming the
// headless role (exit 2). Nothing when a role is to start.
std::optional<int> _answer_first(const Switches& switches, bool display, std::ostream& out, std::ostream& err);

// The desktop window's module and its entry point `int veltra_desktop_main(int
// argc, char** argv)`, which runs the desktop application and returns its exit code.
#ifndef VELTRA_DESKTOP_MODULE
#define VELTRA_DESKTOP_MODULE "veltra-desktop.so"
#endif
inline constexpr const char* DESKTOP_MODULE = VELTRA_DESKTOP_MODULE;
inline constexpr const char* DESKTOP_ENTRY = "veltra_desktop_main";
// Where the window role looks for the module, in this order: beside the
// executable (build tree), then lib/veltra-server beside its folder (installed).
std::vector<std::filesystem::path> desktop_module_candidates(const std::filesystem::path& executable_dir);

// Translated text telling how to start the program with administrator rights.
std::string elevation_hint();

// The checks start-up depends on, replaceable in tests.
struct StartupHooks {
  std::function<bool()> is_admin;
  std::function<bool()> relaunch_elevated;
};
StartupHooks default_startup_hooks();

// Returns true to go on (rights present, or none to be had: a warning is
// logged); false when an elevated copy was started and this process must end
// with exit code 0.
bool _ensure_admin(const StartupHooks& hooks = default_startup_hooks());

// Standard error always; in addition "veltra-server.log" in the data
// directory when it can be created and opened. Returns the log file used.
std::filesystem::path _setup_logging(const Config& config);

// The whole start-up: rights, then the chosen role. Returns the exit code.
int run_main(int argc, char** argv, const StartupHooks& hooks = default_startup_hooks());

}  // namespace veltra
