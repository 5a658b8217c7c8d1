#include "wireguard/linux_manager.h"

#include "base/files.h"
#include "base/log.h"
#include "i18n.h"
#include "ostrel/config.h"
#include "ostrel/netinfo.h"
#include "ostrel/wireguard/tunnel.h"
#include "platform_utils.h"

VELTRA_LOGGER(lc_wg, "wgmanager")

namespace veltra {

namespace {
bool on_path(const std::string& program) { return ostrel::find_executable(program).has_value(); }
}  // namespace

LinuxManager::LinuxManager(const Config& config, LinuxPaths paths) : BaseManager(config), paths_(std::move(paths)) {}

std::string LinuxManager::install_hint() const { return t("wg.install_hint_linux"); }

bool LinuxManager::is_installed() { return on_path("wg") && on_path("wg-quick"); }

bool LinuxManager::uses_systemd() const {
  std::error_code ec;
  return on_path("systemctl") && fs::is_directory(paths_.systemd_runtime, ec);
}

void LinuxManager::link_into_etc() const {
  fs::create_directories(paths_.wireguard_dir);
  fs::path target = paths_.wireguard_dir / (interface_name() + ".conf");
  std::error_code ec;
  if (fs::equivalent(target, config_path(), ec)) return;
  fs::remove(target);  // a file, or a link even when broken
  fs::create_symlink(fs::absolute(config_path()), target);
}

void LinuxManager::start_server() {
  if (!needs_start()) return;
  // Either way wg-quick brings the interface up before the command returns,
  // in a time that grows with the server file.
  RunOptions bounded;
  bounded.timeout = RUN_QUIET_TIMEOUT;
  if (auto text = read_file(config_path())) bounded.timeout = ostrel::wireguard::up_timeout_seconds(ostrel::wireguard::parse(*text));
  RunResult r;
  if (uses_systemd()) {
    try {
      link_into_etc();
    } catch (const fs::filesystem_error& e) {
      throw WireGuardError(t("wg.start_failed", {{"error", e.what()}}));
    }
    r = run_quiet({"systemctl", "enable", "--now", unit()}, bounded);
  } else {
    r = run_quiet({"wg-quick", "up", config_path().string()}, bounded);
  }
  if (!r.ok()) fail_with_output("wg.start_failed", r.err, r.out);
  log_info(lc_wg(), "Servidor WireGuard %s iniciado", interface_name());
}

void LinuxManager::stop_server() {
  require_admin(ACTION_STOP);
  RunResult r = uses_systemd() ? run_quiet({"systemctl", "disable", "--now", unit()})
                               : run_quiet({"wg-quick", "down", config_path().string()});
  // A failure that still left the interface down is not one for the user.
  if (!r.ok() && is_running()) fail_with_output("wg.stop_failed", r.err, r.out);
  log_info(lc_wg(), "Servidor WireGuard %s detenido", interface_name());
}

bool LinuxManager::is_running() { return on_path("wg") && run_quiet({"wg", "show", interface_name()}).ok(); }

std::string LinuxManager::get_status() {
  if (!on_path("wg")) return t("wg.not_installed");
  std::string out = trim(run_quiet({"wg", "show", interface_name()}).out);
  return out.empty() ? t("wg.not_active") : out;
}

std::optional<std::string> LinuxManager::lan_interface() { return ostrel::default_interface(); }

std::vector<std::string> LinuxManager::_interface_extras() {
  std::string net = shell_quote(vpn_network());
  // The interface at creation time; the rules of enable_ip_forwarding follow later changes.
  std::string out = shell_quote(lan_interface().value_or("eth0"));
  std::string fw = shell_quote(ostrel::find_executable("iptables").value_or("iptables"));
  return {
      "PostUp = sysctl -q -w net.ipv4.ip_forward=1; " + fw + " -t nat -A POSTROUTING -s " + net + " -o " + out +
          " -j MASQUERADE; " + fw + " -A FORWARD -i %i -j ACCEPT; " + fw + " -A FORWARD -o %i -j ACCEPT",
      "PostDown = " + fw + " -t nat -D POSTROUTING -s " + net + " -o " + out + " -j MASQUERADE; " + fw +
          " -D FORWARD -i %i -j ACCEPT; " + fw + " -D FORWARD -o %i -j ACCEPT",
  };
}

namespace {

struct Rule {
  Argv table;
  Argv rule;
};

// The NAT and forward rules for one address family: masquerade of the VPN
// network out of the LAN interface, and forwarding between tunnel and LAN.
std::vector<Rule> nat_rules(const std::string& net, const std::string& lan, const std::string& wg) {
  return {
      {{"-t", "nat"}, {"POSTROUTING", "-s", net, "-o", lan, "-j", "MASQUERADE"}},
      {{}, {"FORWARD", "-i", wg, "-o", lan, "-j", "ACCEPT"}},
      {{}, {"FORWARD", "-i", lan, "-o", wg, "-m", "conntrack", "--ctstate", "RELATED,ESTABLISHED", "-j", "ACCEPT"}},
  };
}

Argv rule_command(const std::string& program, const Rule& r, const char* action) {
  Argv argv{program};
  argv.insert(argv.end(), r.table.begin(), r.table.end());
  argv.push_back(action);
  argv.insert(argv.end(), r.rule.begin(), r.rule.end());
  return argv;
}

// Each rule is tested before it is appended, so every start adds no
// duplicates; false when one could not be put in place.
bool ensure_rules(const std::string& program, const std::vector<Rule>& rules) {
  bool all_in_place = true;
  for (const auto& r : rules) {
    if (run_quiet(rule_command(program, r, "-C")).ok()) continue;
    RunResult added = run_quiet(rule_command(program, r, "-A"));
    if (!added.ok()) {
      log_warning(lc_wg(), "%s no acepto la regla %s: %s", program, describe_argv(rule_command(program, r, "-A")),
                  trim(added.err));
      all_in_place = false;
    }
  }
  return all_in_place;
}

// Deletes every copy of each rule that is there.
void remove_rules(const std::string& program, const std::vector<Rule>& rules) {
  for (const auto& r : rules)
    for (int guard = 0; guard < 8 && run_quiet(rule_command(program, r, "-C")).ok(); ++guard)
      if (!run_quiet(rule_command(program, r, "-D")).ok()) break;
}

constexpr const char* IPV6_FORWARDING_LINE = "net.ipv6.conf.all.forwarding = 1\n";

}  // namespace

void LinuxManager::ipv6_forwarding(const std::function<std::optional<std::string>()>& lan_of,
                                   std::vector<std::string>& warnings, std::string& sysctl_lines) {
  auto net6 = vpn_network6();
  if (!net6) {
    // Off: undo what an earlier start with IPv6 did (the persisted line says
    // it did), so that nothing of ours stays. The network comes from the key.
    auto persisted = read_file(paths_.sysctl_file);
    if (!persisted || persisted->find(IPV6_FORWARDING_LINE) == std::string::npos) return;
    auto own = own_network6();
    auto lan = lan_of();
    if (lan && own && on_path("ip6tables")) remove_rules("ip6tables", nat_rules(*own, *lan, interface_name()));
    return;
  }
  // A host that takes its own IPv6 address from router advertisements stops
  // listening to them once it forwards, unless accept_ra is 2: without this
  // it would lose its address and default route a while after the start.
  auto lan = lan_of();
  if (lan && trim(run_quiet({"sysctl", "-n", "net.ipv6.conf." + *lan + ".accept_ra"}).out) == "1") {
    if (run_quiet({"sysctl", "-w", "net.ipv6.conf." + *lan + ".accept_ra=2"}).ok())
      sysctl_lines += "net.ipv6.conf." + *lan + ".accept_ra = 2\n";
  }
  if (!run_quiet({"sysctl", "-w", "net.ipv6.conf.all.forwarding=1"}).ok()) warnings.push_back(t("wg.warn_ipforward"));
  sysctl_lines += IPV6_FORWARDING_LINE;
  if (!lan) return;  // the IPv4 part reports the missing LAN interface
  if (!on_path("ip6tables")) {
    warnings.push_back(t("wg.warn_iptables"));
    return;
  }
  if (!ensure_rules("ip6tables", nat_rules(*net6, *lan, interface_name())))
    warnings.push_back(t("wg.warn_masquerade", {{"iface", *lan}}));
}

std::vector<std::string> LinuxManager::enable_ip_forwarding() {
  require_admin(ACTION_FORWARD);
  std::vector<std::string> warnings;
  if (!run_quiet({"sysctl", "-w", "net.ipv4.ip_forward=1"}).ok()) warnings.push_back(t("wg.warn_ipforward"));
  // Asked once, and only when needed (as before IPv6 existed).
  std::optional<std::optional<std::string>> lan_cache;
  auto lan_of = [&] {
    if (!lan_cache) lan_cache = lan_interface();
    return *lan_cache;
  };
  // Rewritten whole at every start: a line for IPv6 goes once IPv6 is off.
  std::string sysctl_lines = "net.ipv4.ip_forward = 1\n";
  ipv6_forwarding(lan_of, warnings, sysctl_lines);
  try {
    write_file_atomic(paths_.sysctl_file, sysctl_lines, WriteOptions{MODE_0644});
  } catch (const std::exception& e) {
    log_warning(lc_wg(), "No se pudo escribir %s: %s", paths_.sysctl_file.string(), e.what());
    warnings.push_back(t("wg.warn_sysctl_persist"));
  }
  if (!on_path("iptables")) {
    warnings.push_back(t("wg.warn_iptables"));
    return warnings;
  }
  auto lan = lan_of();
  if (!lan) {
    warnings.push_back(t("wg.warn_no_lan_iface"));
    return warnings;
  }
  if (!ensure_rules("iptables", nat_rules(vpn_network(), *lan, interface_name())))
    warnings.push_back(t("wg.warn_masquerade", {{"iface", *lan}}));
  return warnings;
}

LanAccess LinuxManager::lan_access_status() {
  LanAccess s;
  s.lan_interface = lan_interface();
  bool forwarding = trim(run_quiet({"sysctl", "-n", "net.ipv4.ip_forward"}).out) == "1";
  s.tunnel_forwarding = forwarding;
  s.lan_forwarding = forwarding;
  s.nat = false;
  if (s.lan_interface && on_path("iptables"))
    s.nat = run_quiet({"iptables", "-t", "nat", "-C", "POSTROUTING", "-s", vpn_network(), "-o", *s.lan_interface,
                       "-j", "MASQUERADE"})
                .ok();
  return s;
}

}  // namespace veltra
