/*
 * Runs the WireGuard server on macOS by launching wg-quick, wg, sysctl and pfctl as child
 * processes. A start writes the pf NAT rules, brings the interface up, then leaves a launchd plist
 * for the next boot; a stop takes the interface down and removes the plist. Status calls first
 * translate the configured interface name to the utun device. Forwarding setup rewrites the same
 * NAT rules file before pf.conf is made to refer to the anchor. The paths in paths_ are shared by
 * all of this, and tools are looked up anew on each use.
 */
#include "wireguard/mac_manager.h"

#include <sstream>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "i18n.h"
#include "ostrel/config.h"
#include "ostrel/netinfo.h"
#include "platform_utils.h"
#include "plist.h"

VELTRA_LOGGER(lc_wg, "wgmanager")

namespace veltra {

// Resolving links first lets a symbolic link to the program still find its bundle. For
// /Applications/X.app/Contents/MacOS/x the result is Contents/Helpers and
// Contents/Resources/wireguard of that bundle; any other layout gives an empty list. Whether the
// two folders exist is not checked here.
std::vector<fs::path> MacPaths::app_dirs_for(const fs::path& executable) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(executable, ec);
  if (ec || real.empty()) return {};
  fs::path macos = real.parent_path();
  fs::path contents = macos.parent_path();
  if (macos.filename() != "MacOS" || contents.filename() != "Contents") return {};
  return {contents / "Helpers", contents / "Resources" / "wireguard"};
}

std::vector<fs::path> MacPaths::default_app_dirs() { return app_dirs_for(executable_path()); }

MacManager::MacManager(const Config& config, MacPaths paths) : BaseManager(config), paths_(std::move(paths)) {}

std::string MacManager::install_hint() const { return t("wg.install_hint_macos"); }

std::optional<std::string> MacManager::find_tool(const std::string& name) const {
  std::error_code ec;
  for (const auto& dir : paths_.app_dirs)
    if (fs::exists(dir / name, ec)) return (dir / name).string();
  return ostrel::find_executable(name, paths_.package_dirs);
}

// When the bundle has a bash it comes first, so the script runs under it and not under the
// interpreter named in its own first line. Callers append the action and the server file, in that
// order.
Argv MacManager::wg_quick_command() const {
  std::string wg_quick = find_tool("wg-quick").value_or("wg-quick");
  std::error_code ec;
  for (const auto& dir : paths_.app_dirs)
    if (fs::exists(dir / "bash", ec)) return {(dir / "bash").string(), wg_quick};
  return {wg_quick};
}

std::string MacManager::tool_path() const {
  std::string path;
  for (const auto* dirs : {&paths_.app_dirs, &paths_.package_dirs})
    for (const auto& d : *dirs) path += (path.empty() ? "" : ":") + d.string();
  return path;
}

// The tool folders go before the inherited PATH, so the bundle's wg and wireguard-go win over
// others of the same name.
std::map<std::string, std::string> MacManager::child_env() const {
  std::string previous = env_var("PATH").value_or("");
  // An empty entry would mean the current directory: leave it out.
  return {{"PATH", previous.empty() ? tool_path() : tool_path() + ":" + previous}};
}

std::string MacManager::default_route_interface() { return ostrel::default_interface().value_or("en0"); }

// With wg-server.name holding "utun4" and a newline, the result is "utun4". The file is read on
// each call because the device number can differ after a restart; a missing or blank file falls
// back to the configured name.
std::string MacManager::wg_interface_name() const {
  auto name = read_file(paths_.run_dir / (interface_name() + ".name"));
  std::string n = name ? trim(*name) : std::string();
  return n.empty() ? interface_name() : n;
}

fs::path MacManager::nat_rules_path() const { return data_dir() / "pf-nat.conf"; }

void MacManager::write_nat_rules() {
  std::string out = default_route_interface();
  std::string rules = "nat on " + out + " from " + vpn_network() + " to any -> (" + out + ")\n";
  if (auto net6 = vpn_network6()) rules += "nat on " + out + " inet6 from " + *net6 + " to any -> (" + out + ")\n";
  write_file_atomic(nat_rules_path(), rules);
}

std::vector<std::string> MacManager::_interface_extras() {
  // Quoted: the default data directory has a space, and a split path made
  // pfctl fail and wg-quick tear the interface down without a word.
  std::string rules = shell_quote(nat_rules_path().string());
  // Only the path of the rules file goes into PostUp, so the rules can be rewritten without
  // touching the server file. PostDown flushes this anchor alone and leaves other pf rules in
  // place.
  return {
      "PostUp = sysctl -q -w net.inet.ip.forwarding=1; /sbin/pfctl -a veltra -f " + rules +
          " >/dev/null; /sbin/pfctl -E >/dev/null",
      "PostDown = /sbin/pfctl -a veltra -F all >/dev/null 2>&1",
  };
}

bool MacManager::is_installed() { return find_tool("wg") && find_tool("wg-quick") && find_tool("wireguard-go"); }

RunResult MacManager::run_wg_quick(const std::string& action) {
  Argv argv = wg_quick_command();
  argv.push_back(action);
  // The full path is passed because wg-quick looks up a bare name in its own configuration
  // folders, not in the data directory.
  argv.push_back(config_path().string());
  RunOptions options;
  options.env = child_env();
  return run_quiet(argv, options);
}

std::string MacManager::launch_daemon_text() const {
  Json args = Json::array();
  Argv argv = wg_quick_command();
  argv.push_back("up");
  argv.push_back(config_path().string());
  for (const auto& a : argv) args.push_back(a);
  Json plist = Json::object();
  plist["Label"] = LAUNCH_DAEMON_LABEL;
  plist["ProgramArguments"] = args;
  // launchd gives its jobs a minimal environment, so PATH is spelled out, including the system
  // folders with the commands wg-quick calls.
  plist["EnvironmentVariables"] = Json{{"PATH", tool_path() + ":/usr/bin:/bin:/usr/sbin:/sbin"}};
  plist["RunAtLoad"] = true;
  // wg-quick exits once the interface is up; keeping the job alive would run "up" again and again.
  plist["KeepAlive"] = false;
  return plist_xml(plist);
}

void MacManager::start_server() {
  if (!needs_start()) return;
  try {
    write_nat_rules();  // the PostUp line loads it
  } catch (const std::exception& e) {
    // Rethrown as WireGuardError so that callers get a translated text, as for other start
    // failures.
    throw WireGuardError(t("wg.start_failed", {{"error", e.what()}}));
  }
  RunResult r = run_wg_quick("up");
  if (!r.ok()) fail_with_output("wg.start_failed", r.err, r.out);
  log_info(lc_wg(), "Servidor WireGuard %s iniciado", interface_name());
  // Not loaded now: launchd reads it at the next boot.
  try {
    // The server is already up here, so a failed write costs only the start at boot and is logged,
    // not thrown. launchd rejects a plist that group or others can write, hence the mode.
    write_file_atomic(paths_.launch_daemon, launch_daemon_text(), WriteOptions{MODE_0644});
  } catch (const std::exception& e) {
    log_warning(lc_wg(), "No se pudo escribir %s: %s", paths_.launch_daemon.string(), e.what());
  }
}

void MacManager::stop_server() {
  require_admin(ACTION_STOP);
  RunResult r = run_wg_quick("down");
  // wg-quick also fails when the interface is not up; that counts as stopped, and the plist is
  // still removed.
  if (!r.ok() && is_running()) fail_with_output("wg.stop_failed", r.err, r.out);
  std::error_code ec;
  fs::remove(paths_.launch_daemon, ec);
  log_info(lc_wg(), "Servidor WireGuard %s detenido", interface_name());
}

bool MacManager::is_running() {
  // wg only knows the utun name; asking for wg-server fails while it is up.
  auto wg = find_tool("wg");
  return wg && run_quiet({*wg, "show", wg_interface_name()}).ok();
}

std::string MacManager::get_status() {
  auto wg = find_tool("wg");
  if (!wg) return t("wg.not_installed");
  std::string out = trim(run_quiet({*wg, "show", wg_interface_name()}).out);
  return out.empty() ? t("wg.not_active") : out;
}

std::vector<std::string> MacManager::enable_ip_forwarding() {
  require_admin(ACTION_FORWARD);
  std::vector<std::string> warnings;
  if (!run_quiet({"sysctl", "-w", "net.inet.ip.forwarding=1"}).ok()) warnings.push_back(t("wg.warn_ipforward"));
  if (vpn_network6() && !run_quiet({"sysctl", "-w", "net.inet6.ip6.forwarding=1"}).ok())
    warnings.push_back(t("wg.warn_ipforward"));
  try {
    // Must come before setup_pf_anchor, which loads this file into the anchor. A failure is only
    // logged, and the remaining steps still run.
    write_nat_rules();
  } catch (const std::exception& e) {
    log_warning(lc_wg(), "No se pudo escribir %s: %s", nat_rules_path().string(), e.what());
  }
  auto pf = setup_pf_anchor();
  warnings.insert(warnings.end(), pf.begin(), pf.end());
  return warnings;
}

std::vector<std::string> MacManager::setup_pf_anchor() {
  // pf only evaluates anchors referenced from pf.conf, and keeps running the
  // rule set it has loaded: the files alone do nothing until it reloads.
  const std::string nat_line = std::string("nat-anchor \"") + PF_ANCHOR + "\"";
  const std::string filter_line = std::string("anchor \"") + PF_ANCHOR + "\"";
  try {
    std::error_code ec;
    bool exists = fs::exists(paths_.pf_conf, ec);
    std::string text = exists ? read_file_or_throw(paths_.pf_conf) : std::string();
    // The NAT line alone decides whether the file was edited before, so repeated calls leave it
    // unchanged. Searching for the filter line would prove nothing: its text is also contained in
    // the NAT line.
    if (text.find(nat_line) == std::string::npos) {
      // An existing backup is never overwritten, so it keeps the earlier pf.conf through later
      // edits.
      if (exists && !fs::exists(paths_.pf_backup, ec)) {
        fs::copy_file(paths_.pf_conf, paths_.pf_backup, fs::copy_options::none);
        fs::last_write_time(paths_.pf_backup, fs::last_write_time(paths_.pf_conf));
      }
      std::vector<std::string> lines;
      std::istringstream in(text);
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      size_t insert_at = 0;
      // pf wants translation rules before filter rules, so the NAT line goes right after the last
      // nat-anchor or rdr-anchor line: with those at indexes 1 and 2, insert_at is 3. With neither
      // it stays 0, the top of the file. The filter anchor goes last.
      for (size_t i = 0; i < lines.size(); ++i) {
        std::string s = trim(lines[i]);
        if (s.rfind("nat-anchor", 0) == 0 || s.rfind("rdr-anchor", 0) == 0) insert_at = i + 1;
      }
      lines.insert(lines.begin() + static_cast<long>(insert_at), nat_line);
      lines.push_back(filter_line);
      std::string joined;
      for (const auto& l : lines) joined += l + "\n";
      write_file_atomic(paths_.pf_conf, joined, WriteOptions{MODE_0644});
    }
  } catch (const std::exception& e) {
    return {t("wg.warn_pf_anchor", {{"error", e.what()}})};
  }
  // The main rule set is loaded first, since it holds the reference to the anchor; if that fails,
  // the anchor is not loaded. The results of the two later calls are not reported.
  RunResult load = run_quiet({PFCTL, "-f", paths_.pf_conf.string()});
  if (!load.ok()) return {t("wg.warn_pf_load", {{"error", command_error(load.err, load.out)}})};
  run_quiet({PFCTL, "-a", PF_ANCHOR, "-f", nat_rules_path().string()});
  run_quiet({PFCTL, "-E"});
  return {};
}

}  // namespace veltra
