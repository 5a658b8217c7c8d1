#pragma once
// Which operating system this is. Code that differs by system asks these
// functions at run time (not the preprocessor), so that the Windows and macOS
// paths compile and are tested on every system: tests pretend to be another
// system with ScopedOs. Only thin OS-API shims sit behind #ifdef.

#include <filesystem>
#include <optional>
#include <string>

namespace veltra {

enum class Os { Linux, Windows, Mac, Other };

// The system the program runs on (or the one a test pretends to be on).
Os current_os();
// The operating system's own name: "Linux", "Windows", "Darwin", or what uname says.
std::string system_name();

inline bool is_windows() { return current_os() == Os::Windows; }
inline bool is_mac() { return current_os() == Os::Mac; }
inline bool is_linux() { return current_os() == Os::Linux; }

// The name shown to users and sent to the backend: "Windows", "macOS", "Linux",
// or system_name() on any other system.
std::string platform_name();

// The data directory used when no configuration names one:
// %PROGRAMDATA%\Veltra (C:\ProgramData\Veltra when unset), /Library/Application
// Support/Veltra, or /etc/veltra.
std::filesystem::path default_data_dir();

// Joins a directory and a file name with the separator of the current system
// (a backslash when pretending to be Windows on a POSIX build).
std::filesystem::path join_os(const std::filesystem::path& dir, const std::string& name);

// Absolute path of the running executable, links resolved (empty if unknown).
std::filesystem::path executable_path();

// Reads an environment variable; nothing when unset.
std::optional<std::string> env_var(const char* name);

class ScopedOs {
 public:
  explicit ScopedOs(Os os, std::string system_name = {});
  ~ScopedOs();
  ScopedOs(const ScopedOs&) = delete;
  ScopedOs& operator=(const ScopedOs&) = delete;

 private:
  int previous_;
  std::string previous_name_;
};

}  // namespace veltra
