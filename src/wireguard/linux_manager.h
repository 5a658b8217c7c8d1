#pragma once
// The server on Debian- and Ubuntu-like systems: wg-quick, as the systemd unit
// wg-quick@<interface> when systemd runs (so it comes back at boot), plain
// wg-quick otherwise; NAT with iptables. The server file stays in the data
// directory; wg-quick@ only reads /etc/wireguard/<interface>.conf, so a
// symbolic link is put there.

#include "wireguard/manager.h"

namespace veltra {

// Where the Linux manager touches the system (tests point them elsewhere).
struct LinuxPaths {
  fs::path wireguard_dir = "/etc/wireguard";
  fs::path sysctl_file = "/etc/sysctl.d/99-veltra.conf";
  // Exists exactly when systemd is the running init system (sd_booted).
  fs::path systemd_runtime = "/run/systemd/system";
};

class LinuxManager : public BaseManager {
 public:
  explicit LinuxManager(const Config& config, LinuxPaths paths = {});

  std::string platform_name() const override { return "Linux"; }
  std::string install_hint() const override;
  std::string unit() const { return "wg-quick@" + interface_name(); }
  const LinuxPaths& paths() const { return paths_; }

  bool is_installed() override;
  void start_server() override;
  void stop_server() override;
  bool is_running() override;
  std::string get_status() override;
  std::vector<std::string> enable_ip_forwarding() override;
  std::vector<std::string> _interface_extras() override;
  ostrel::wireguard::Ipv6HooksFor ipv6_hooks() const override { return ostrel::wireguard::linux_ipv6_hooks; }
  LanAccess lan_access_status() override;

  // Interface of the default route, or nothing.
  std::optional<std::string> lan_interface();

 private:
  // The unit is used only when systemd runs; systemctl alone (containers,
  // chroots, WSL) cannot start anything.
  bool uses_systemd() const;
  // Forwarding and the NAT66 rules while the server file has IPv6; their
  // removal once it has not, when an earlier start put them in place.
  void ipv6_forwarding(const std::function<std::optional<std::string>()>& lan, std::vector<std::string>& warnings,
                       std::string& sysctl_lines);
  void link_into_etc() const;

  LinuxPaths paths_;
};

}  // namespace veltra
