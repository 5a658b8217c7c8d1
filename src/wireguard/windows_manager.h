#pragma once
// The server on Windows: a tunnel service of WireGuard for Windows installed
// from the server file with wireguard.exe (it also starts with the system);
// status from the service manager (sc) and wg.exe; forwarding and NAT with the
// registry tool and PowerShell's network cmdlets. The server file carries no
// extra interface lines here.

#include "wireguard/manager.h"

namespace veltra {

inline constexpr const char* NETNAT_NAME = "Veltra";

class WindowsManager : public BaseManager {
 public:
  explicit WindowsManager(const Config& config);

  std::string platform_name() const override { return "Windows"; }
  std::string install_hint() const override;
  std::string service_name() const { return "WireGuardTunnel$" + interface_name(); }

  bool is_installed() override;
  void start_server() override;
  void stop_server() override;
  bool is_running() override;
  std::string get_status() override;
  std::vector<std::string> enable_ip_forwarding() override;
  LanAccess lan_access_status() override;

  // WireGuard's program folders, in search order: %ProgramFiles%\WireGuard,
  // C:\Program Files\WireGuard, C:\Program Files (x86)\WireGuard. PATH is not searched.
  static std::vector<fs::path> default_program_dirs();
  // The folders searched (tests point them elsewhere).
  std::vector<fs::path> program_dirs = default_program_dirs();
  // <folder>\<name> of the first folder that has it.
  std::optional<std::string> find_program(const std::string& name) const;

  // powershell -NoProfile -NonInteractive -Command <script>.
  RunResult run_powershell(const std::string& script);
  // Alias of the interface that carries the default route, as Windows picks it.
  std::optional<std::string> lan_interface();
  // Turns forwarding on for one interface alias; true on success.
  bool enable_forwarding_on(const std::string& alias, const char* family);
};

// A text inside single quotes of a PowerShell script: every ' doubled.
std::string ps_quote(const std::string& text);

}  // namespace veltra
