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

std::vector<std::string> LinuxManager::enable_ip_forwarding() {
  require_admin(ACTION_FORWARD);
  std::vector<std::string> warnings;
  if (!run_quiet({"sysctl", "-w", "net.ipv4.ip_forward=1"}).ok()) warnings.push_back(t("wg.warn_ipforward"));
  try {
    write_file_atomic(paths_.sysctl_file, "net.ipv4.ip_forward = 1\n", WriteOptions{MODE_0644});
  } catch (const std::exception& e) {
    log_warning(lc_wg(), "No se pudo escribir %s: %s", paths_.sysctl_file.string(), e.what());
    warnings.push_back(t("wg.warn_sysctl_persist"));
  }
  if (!on_path("iptables")) {
    warnings.push_back(t("wg.warn_iptables"));
    return warnings;
  }
  auto lan = lan_interface();
  if (!lan) {
    warnings.push_back(t("wg.warn_no_lan_iface"));
    return warnings;
  }
  const std::string net = vpn_network();
  const std::string& wg = interface_name();
  struct Rule {
    Argv table;
    Argv rule;
  };
  const Rule rules[] = {
      {{"-t", "nat"}, {"POSTROUTING", "-s", net, "-o", *lan, "-j", "MASQUERADE"}},
      {{}, {"FORWARD", "-i", wg, "-o", *lan, "-j", "ACCEPT"}},
      {{}, {"FORWARD", "-i", *lan, "-o", wg, "-m", "conntrack", "--ctstate", "RELATED,ESTABLISHED", "-j", "ACCEPT"}},
  };
  // Each rule is tested before it is appended, so every start adds no duplicates.
  bool all_in_place = true;
  for (const auto& r : rules) {
    auto command = [&](const char* action) {
      Argv argv{"iptables"};
      argv.insert(argv.end(), r.table.begin(), r.table.end());
      argv.push_back(action);
      argv.insert(argv.end(), r.rule.begin(), r.rule.end());
      return argv;
    };
    if (run_quiet(command("-C")).ok()) continue;
    RunResult added = run_quiet(command("-A"));
    if (!added.ok()) {
      log_warning(lc_wg(), "iptables no acepto la regla %s: %s", describe_argv(command("-A")), trim(added.err));
      all_in_place = false;
    }
  }
  if (!all_in_place) warnings.push_back(t("wg.warn_masquerade", {{"iface", *lan}}));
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
