/*
 * Runs the WireGuard server on Windows through wireguard.exe, sc, reg and PowerShell. A start
 * installs a tunnel service from the server file, a stop uninstalls it by interface name, and the
 * running state is read from the service manager. Forwarding setup switches on each interface and
 * creates the NAT, collecting failures as warnings; lan_access_status reads the IPv4 side of that
 * back. Nothing is cached: programs and system state are queried on each call.
 */
#include "wireguard/windows_manager.h"

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "i18n.h"
#include "ostrel/netinfo.h"
#include "platform_utils.h"

VELTRA_LOGGER(lc_wg, "wgmanager")

namespace veltra {

// "Kid's LAN" becomes 'Kid''s LAN'. PowerShell does not expand $ inside single quotes, so
// interface names reach the cmdlets literally.
std::string ps_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

WindowsManager::WindowsManager(const Config& config) : BaseManager(config) {}

std::string WindowsManager::install_hint() const { return t("wg.install_hint_windows"); }

// In a 32-bit process %ProgramFiles% names the x86 folder, so the fixed 64-bit path is listed as
// well. Repeated entries do no harm, since the search stops at the first hit.
std::vector<fs::path> WindowsManager::default_program_dirs() {
  std::string program_files = env_var("ProgramFiles").value_or("");
  if (program_files.empty()) program_files = "C:\\Program Files";
  return {join_os(program_files, "WireGuard"), "C:\\Program Files\\WireGuard", "C:\\Program Files (x86)\\WireGuard"};
}

std::optional<std::string> WindowsManager::find_program(const std::string& name) const {
  std::error_code ec;
  for (const auto& dir : program_dirs) {
    fs::path p = dir / name;
    if (fs::exists(p, ec)) return p.string();
  }
  return std::nullopt;
}

bool WindowsManager::is_installed() { return find_program("wireguard.exe").has_value(); }

void WindowsManager::start_server() {
  if (!needs_start()) return;
  // The unchecked dereference relies on needs_start having thrown when the tools are missing.
  // wireguard.exe names the service after the file name without its extension, so that name must
  // equal interface_name(), which the stop and the service query use.
  RunResult r = run_quiet({*find_program("wireguard.exe"), "/installtunnelservice", config_path().string()});
  if (!r.ok()) fail_with_output("wg.start_failed", r.err, r.out);
  log_info(lc_wg(), "Servidor WireGuard %s iniciado", interface_name());
}

void WindowsManager::stop_server() {
  require_admin(ACTION_STOP);
  auto wireguard = find_program("wireguard.exe");
  if (!wireguard) throw WireGuardError(t("wg.not_installed"));
  RunResult r = run_quiet({*wireguard, "/uninstalltunnelservice", interface_name()});
  // Reported even if the service has gone: it may stay marked for deletion,
  // and a new install of the same name then fails.
  if (!r.ok()) fail_with_output("wg.stop_failed", r.err, r.out);
  log_info(lc_wg(), "Servidor WireGuard %s detenido", interface_name());
}

bool WindowsManager::is_running() {
  std::string out = run_quiet({"sc", "query", service_name()}).out;
  // The cast matters: toupper is undefined for negative char values, which non-ASCII output can
  // contain. A service that is missing, stopped or still START_PENDING has no RUNNING in its
  // output and counts as not running.
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out.find("RUNNING") != std::string::npos;
}

std::string WindowsManager::get_status() {
  auto wg = find_program("wg.exe");
  if (!wg) return t("wg.not_installed");
  std::string out = trim(run_quiet({*wg, "show", interface_name()}).out);
  // Empty output covers both a tunnel that is down and a wg call that failed without printing a
  // result.
  return out.empty() ? t("wg.not_active") : out;
}

RunResult WindowsManager::run_powershell(const std::string& script) {
  return run_quiet({"powershell", "-NoProfile", "-NonInteractive", "-Command", script});
}

std::optional<std::string> WindowsManager::lan_interface() { return ostrel::default_interface(); }

bool WindowsManager::enable_forwarding_on(const std::string& alias, const char* family) {
  // -ErrorAction Stop turns an unknown alias into a terminating error, which shows in the exit
  // code that ok() tests. The family goes into the script unquoted, so pass only fixed words such
  // as IPv4 or IPv6.
  return run_powershell("Set-NetIPInterface -InterfaceAlias " + ps_quote(alias) + " -AddressFamily " + family +
                        " -Forwarding Enabled -ErrorAction Stop")
      .ok();
}

std::vector<std::string> WindowsManager::enable_ip_forwarding() {
  // Clients reach devices at home only with forwarding on the tunnel and on
  // the LAN interface plus NAT. Per-interface forwarding acts at once; the
  // registry value only keeps it on after a restart.
  require_admin(ACTION_FORWARD);
  std::vector<std::string> warnings;
  // /f overwrites an existing value without a prompt that nobody could answer. The result is not
  // turned into a warning.
  run_quiet({"reg", "add", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters", "/v", "IPEnableRouter",
             "/t", "REG_DWORD", "/d", "1", "/f"});
  // The tunnel comes first, then the LAN interface when there is a default route. Without one, the
  // tunnel and NAT are still set up.
  std::vector<std::string> aliases{interface_name()};
  if (auto lan = lan_interface()) aliases.push_back(*lan);
  for (const auto& alias : aliases)
    if (!enable_forwarding_on(alias, "IPv4")) warnings.push_back(t("wg.warn_forward_iface_name", {{"iface", alias}}));
  // The lookup by name makes repeated calls harmless: New-NetNat runs only when no NAT of that
  // name exists, and an existing one is kept as it is.
  RunResult nat = run_powershell(
      "$n = Get-NetNat -Name Veltra -ErrorAction SilentlyContinue; if (-not $n) { New-NetNat -Name Veltra "
      "-InternalIPInterfaceAddressPrefix " +
      ps_quote(vpn_network()) + " | Out-Null }");
  if (!nat.ok()) warnings.push_back(t("wg.warn_nat", {{"error", trim(nat.err).substr(0, 200)}}));
  if (auto net6 = vpn_network6()) {
    // The IPv6 twin: forwarding per interface (kept across restarts by the
    // interface's own setting; IPEnableRouter is IPv4's) and a NetNat of its
    // own for the unique-local network.
    for (const auto& alias : aliases)
      if (!enable_forwarding_on(alias, "IPv6")) warnings.push_back(t("wg.warn_forward_iface_name", {{"iface", alias}}));
    RunResult nat6 = run_powershell(
        "$n = Get-NetNat -Name Veltra6 -ErrorAction SilentlyContinue; if (-not $n) { New-NetNat -Name Veltra6 "
        "-InternalIPInterfaceAddressPrefix " +
        ps_quote(*net6) + " | Out-Null }");
    if (!nat6.ok()) warnings.push_back(t("wg.warn_nat", {{"error", trim(nat6.err).substr(0, 200)}}));
  }
  return warnings;
}

LanAccess WindowsManager::lan_access_status() {
  LanAccess s;
  // These start as false, not absent: absent would mean that the platform cannot tell, and only
  // false is reported as missing.
  s.tunnel_forwarding = false;
  s.lan_forwarding = false;
  s.nat = false;
  s.lan_interface = lan_interface();
  std::string out =
      trim(run_powershell(
               "Get-NetIPInterface -AddressFamily IPv4 | Select-Object InterfaceAlias,Forwarding | ConvertTo-Json "
               "-Compress")
               .out);
  // With exceptions off, malformed output parses to a discarded value that is neither object nor
  // array, so the map stays empty and both forwarding answers are false.
  Json list = out.empty() ? Json::array() : Json::parse(out, nullptr, false);
  // ConvertTo-Json writes a bare object when there is only one interface; wrapping it lets the
  // loop below handle both shapes.
  if (list.is_object()) list = Json::array({list});
  std::map<std::string, Json> forwarding;
  if (list.is_array())
    for (const auto& item : list)
      if (item.is_object() && item.contains("InterfaceAlias") && item["InterfaceAlias"].is_string())
        forwarding[item["InterfaceAlias"].get<std::string>()] = item.value("Forwarding", Json());
  auto on = [&](const std::string& alias) {
    auto it = forwarding.find(alias);
    if (it == forwarding.end()) return false;
    const Json& v = it->second;
    // The setting may arrive as a number or as text, so
    // {"InterfaceAlias":"Ethernet","Forwarding":1} and "Enabled" both count as on. Another number,
    // such as 2, or a missing field counts as off.
    return (v.is_number() && v.get<double>() == 1) || v == Json("1") || v == Json("Enabled") ||
           v == Json(true);
  };
  s.tunnel_forwarding = on(interface_name());
  s.lan_forwarding = s.lan_interface && on(*s.lan_interface);
  std::string nat = trim(run_powershell("(Get-NetNat -Name Veltra -ErrorAction SilentlyContinue) -ne $null").out);
  for (auto& c : nat) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The comparison prints True or False; empty output, as after a failed call, counts as no NAT.
  // Only the IPv4 NAT is looked at.
  s.nat = nat.rfind("true", 0) == 0;
  return s;
}

}  // namespace veltra
