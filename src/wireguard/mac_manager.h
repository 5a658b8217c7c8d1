#pragma once
// The server on macOS: wg-quick with the userspace wireguard-go (it makes a
// utunN device and records its name in /var/run/wireguard/<interface>.name),
// NAT with pf through an anchor of our own, start at boot with a
// LaunchDaemon. The installed application carries its own WireGuard tools and
// a bash of version 4 or newer (wg-quick needs it; /bin/bash is older); on a
// development machine the tools come from a package manager's folders.

#include "wireguard/manager.h"

namespace veltra {

inline constexpr const char* PF_ANCHOR = "veltra";
inline constexpr const char* PFCTL = "/sbin/pfctl";
inline constexpr const char* LAUNCH_DAEMON_LABEL = "net.veltra.wireguard";

// Where the macOS manager looks and writes (tests point them elsewhere).
struct MacPaths {
  // The bundle's Contents/Helpers and Contents/Resources/wireguard when
  // running as the installed application, empty otherwise.
  std::vector<fs::path> app_dirs = default_app_dirs();
  std::vector<fs::path> package_dirs = {"/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin"};
  fs::path pf_conf = "/etc/pf.conf";
  fs::path pf_backup = "/etc/pf.conf.veltra.bak";
  fs::path launch_daemon = "/Library/LaunchDaemons/net.veltra.wireguard.plist";
  fs::path run_dir = "/var/run/wireguard";

  // The application folders for the running executable.
  static std::vector<fs::path> default_app_dirs();
  // The same for an executable at `executable` (its real path).
  static std::vector<fs::path> app_dirs_for(const fs::path& executable);
};

class MacManager : public BaseManager {
 public:
  explicit MacManager(const Config& config, MacPaths paths = {});

  std::string platform_name() const override { return "macOS"; }
  std::string install_hint() const override;
  const MacPaths& paths() const { return paths_; }

  bool is_installed() override;
  void start_server() override;
  void stop_server() override;
  bool is_running() override;
  std::string get_status() override;
  std::vector<std::string> enable_ip_forwarding() override;
  std::vector<std::string> _interface_extras() override;
  // The NAT rules file (which PostUp loads) carries the IPv6 rule; PostUp turns IPv6 forwarding on.
  ostrel::wireguard::Ipv6HooksFor ipv6_hooks() const override {
    return [](const std::string&) { return ostrel::wireguard::Ipv6Hooks{"sysctl -q -w net.inet6.ip6.forwarding=1", ""}; };
  }

  // A program in the application folders, then on PATH, then in the package folders.
  std::optional<std::string> find_tool(const std::string& name) const;
  // The bundle's bash (when it has one) followed by wg-quick.
  Argv wg_quick_command() const;
  // Application and package folders joined with ":".
  std::string tool_path() const;
  // PATH for wg-quick, so that it finds wg and wireguard-go.
  std::map<std::string, std::string> child_env() const;
  // Interface of the default route (`route -n get default`), "en0" when none.
  std::string default_route_interface();
  // The utun device wg-quick made for the interface (its .name file), or the interface name.
  std::string wg_interface_name() const;
  fs::path nat_rules_path() const;
  void write_nat_rules();
  // Makes /etc/pf.conf reference the anchor and reloads pf; the warnings.
  std::vector<std::string> setup_pf_anchor();
  std::string launch_daemon_text() const;

 private:
  RunResult run_wg_quick(const std::string& action);
  MacPaths paths_;
};

}  // namespace veltra
