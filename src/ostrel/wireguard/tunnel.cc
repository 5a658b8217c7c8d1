/*
 * Starts, stops and inspects WireGuard interfaces by running external programs: wg, wg-quick,
 * route, sc and the Windows wireguard tool. up() asks is_up() first, so starting a running
 * interface does nothing, and restart() is down() followed by up(). Questions about state either
 * run wg for one interface or, while a ReadingScope lives on the thread, are answered from its
 * shared InterfacesReading. real_interface() turns the configured name into the device name before
 * wg or route sees it. A failed start is thrown as TunnelError, while a failed stop or route
 * change does not reach the caller as an exception.
 */
#include "ostrel/wireguard/tunnel.h"
#include "ostrel/wireguard/ipv6.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "base/platform.h"
#include "ostrel/netaddr.h"
#include "ostrel/wireguard/keys.h"

VELTRA_LOGGER(lc_tunnel, "tunnel")

namespace ostrel::wireguard {

namespace fs = std::filesystem;
using veltra::Argv;
using veltra::RunResult;

namespace {

// The pause between two checks in wait_for(), so a wait can end this much after its deadline, plus
// the time the check itself takes.
constexpr double POLL_SECONDS = 0.5;
// The limit of a hard wait: up() throws when it passes. The next one is soft, and down() only logs
// it.
constexpr double UP_WAIT_SECONDS = 15;
constexpr double SERVICE_GONE_WAIT_SECONDS = 20;
// No tunnel command may hold its caller (a service stop, an order) for ever;
// wg-quick and the Windows tunnel service take seconds, never minutes, for a
// server of ordinary size.
constexpr double PROGRAM_TIMEOUT_SECONDS = 120;
// What `wg-quick up` does once per peer (read its lines, hand it to the
// interface) and once per AllowedIPs item when routing is on (one `ip route`
// run to check or add its route: about 15 ms on an idle small machine, 80 ms
// seen on a heavily loaded one; this is a bound against a hang, not a goal).
constexpr double UP_SECONDS_PER_PEER = 0.01;
constexpr double UP_SECONDS_PER_ROUTE = 0.15;

// For error messages only: arguments are not quoted, so the result must not be run as a command
// line.
std::string joined(const Argv& argv) {
  std::string s;
  for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

// Wall-clock time, because wg reports handshakes as Unix seconds. Waits use the steady clock
// instead.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Empty, non-numeric or overflowing text gives 0, so a damaged field cannot make a status question
// throw. Text after leading digits is ignored: "12x" gives 12.
std::int64_t int_field(const std::string& text) {
  if (text.empty()) return 0;
  try {
    return std::stoll(text);
  } catch (...) {
    return 0;
  }
}

// Polls `condition` until it holds or `seconds` passed. Soft waits log and
// return at the deadline; hard ones raise TunnelError.
void wait_for(const std::function<bool()>& condition, double seconds, const std::string& description, bool hard) {
  // The steady clock keeps the wait the right length when the system time is changed meanwhile.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    bool done = false;
    // A condition that throws counts as "not yet", so one failed command during the wait does not
    // end it.
    try {
      done = condition();
    } catch (...) {
    }
    if (done) return;
    // Tested after the condition, which therefore runs at least once and gets a last chance after
    // the final sleep.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::duration<double>(POLL_SECONDS));
  }
  if (hard) throw TunnelError("se agotó la espera de " + description);
  veltra::log_warning(lc_tunnel(), "se agotó la espera de %s; se continúa", description);
}

// The comma-separated, trimmed, non-empty items of a peer's AllowedIPs.
std::vector<std::string> allowed_items(const Peer& peer) {
  std::vector<std::string> items;
  // A peer without AllowedIPs reads as an empty list and yields no items.
  std::stringstream list(peer.get("AllowedIPs").value_or(""));
  for (std::string item; std::getline(list, item, ',');) {
    item = veltra::trim(item);
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

bool inside(const Ipv4Interface& network, const Ipv4Interface& item) {
  if (item.prefix < network.prefix) return false;
  // Shifting a 32-bit value by 32 is undefined in C++, so prefix 0 gets its mask separately.
  std::uint32_t mask = network.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - network.prefix);
  return (item.address & mask) == (network.address & mask);
}

RunResult run_bounded(const Argv& argv, bool check, double timeout);

std::string error_text(const RunResult& r) { return veltra::trim(r.err.empty() ? r.out : r.err); }

// Runs route once per item, with `order` ("add" or "delete") as its subcommand. Each failure is
// logged and the loop goes on, so one bad item does not cost the others their routes.
void routes(const char* order, const std::string& interface, const std::string& allowed_ips) {
  if (!veltra::is_mac() || allowed_ips.empty()) return;
  std::string route = find_wg_tool("route").value_or("/sbin/route");
  std::string device = real_interface(interface);
  std::stringstream list(allowed_ips);
  for (std::string item; std::getline(list, item, ',');) {
    std::string destination = veltra::trim(item);
    if (destination.empty()) continue;
    // A colon appears only in IPv6 addresses, and route needs to be told the family.
    const char* family = destination.find(':') != std::string::npos ? "-inet6" : "-inet";
    RunResult r;
    // A command that could not run at all becomes a failed result, with the shell's "command not
    // found" code, and so takes the same logging path as a non-zero exit.
    try {
      r = _run({route, "-q", "-n", order, family, destination, "-interface", device});
    } catch (const std::exception& e) {
      r.exit_code = 127;
      r.err = e.what();
    }
    if (r.ok()) {
      veltra::log_info(lc_tunnel(), "ruta %s: %s por %s", order, destination, device);
      continue;
    }
    std::string why = error_text(r), low = why;
    for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Adding a route that exists or deleting one that is gone leaves the table as wanted, so it is
    // not worth a warning. The match is made on a lower-cased copy, and the log keeps the original
    // text.
    if (low.find("exists") != std::string::npos || low.find("not in table") != std::string::npos)
      veltra::log_debug(lc_tunnel(), "ruta %s: %s ya estaba como tocaba (%s)", order, destination, why);
    else
      veltra::log_warning(lc_tunnel(), "no se pudo %s la ruta de %s por %s: %s", order, destination, device, why);
  }
}

// The file name without folder and extension, with either separator on Windows.
std::string conf_base_name(const fs::path& conf_path) {
  // "/etc/wireguard/wg0.conf" gives "wg0", and "wg0.old.conf" gives "wg0.old", since only the last
  // extension goes.
  std::string s = conf_path.string();
  size_t slash = s.find_last_of(veltra::is_windows() ? "/\\" : "/");
  if (slash != std::string::npos) s = s.substr(slash + 1);
  size_t dot = s.rfind('.');
  // A dot in first place is kept, otherwise ".conf" would become an empty name.
  if (dot != std::string::npos && dot > 0) s.resize(dot);
  return s;
}

}  // namespace

namespace {
// With `check` off a non-zero exit is left for the caller to judge. A ProcessError from the runner
// passes through either way, so callers catch it themselves.
RunResult run_bounded(const Argv& argv, bool check, double timeout) {
  veltra::RunOptions options;
  options.timeout = timeout;
  if (veltra::is_mac()) {
    // So that wg-quick finds wg, wireguard-go and a recent bash from Homebrew or MacPorts.
    options.env["PATH"] = "/opt/homebrew/bin:/usr/local/bin:/opt/local/bin:" + veltra::env_var("PATH").value_or("");
  }
  RunResult r = veltra::process_runner().run(argv, options);
  if (check && !r.ok()) throw TunnelError(joined(argv) + ": " + error_text(r));
  return r;
}
}  // namespace

// The fixed limit suits commands whose work does not grow with the file. up() calls run_bounded()
// itself to allow more time.
RunResult _run(const Argv& argv, bool check) { return run_bounded(argv, check, PROGRAM_TIMEOUT_SECONDS); }

bool routes_by_address_network(const WGConfig& config) {
  std::vector<Ipv4Interface> networks;
  std::vector<Ipv6Net> networks6;
  std::stringstream addresses(config.get("Address").value_or(""));
  for (std::string item; std::getline(addresses, item, ',');) {
    // Only a prefix length says which network the address brings a route for.
    item = veltra::trim(item);
    if (item.find('/') == std::string::npos) continue;
    if (item.find(':') != std::string::npos) {
      // A /128 holds just the interface's own address, so it covers no peer. The same goes for a
      // /32 below.
      if (auto net = parse_ipv6_net(item); net && net->prefix < 128) networks6.push_back(*net);
      continue;
    }
    if (auto net = parse_ipv4_interface(item); net && net->prefix < 32) networks.push_back(*net);
  }
  // At least one IPv4 network is required, even if IPv6 networks would cover every item.
  if (networks.empty()) return false;
  for (const auto& peer : config.peers) {
    for (const auto& item : allowed_items(peer)) {
      if (item.find(':') != std::string::npos) {
        // A dual-stack client's IPv6 address lies in the server's IPv6 network.
        auto allowed = parse_ipv6_net(item);
        // An item that cannot be parsed counts as uncovered: in doubt the answer is false, which
        // keeps the routes per peer.
        if (!allowed || std::none_of(networks6.begin(), networks6.end(),
                                     [&](const auto& n) { return ipv6_inside(n, *allowed); }))
          return false;
        continue;
      }
      // wg reads a bare address as a /32; a netmask after the slash is not its form.
      auto allowed = parse_ipv4_interface(item);
      size_t slash = item.find('/');
      if (!allowed || (slash != std::string::npos && item.find('.', slash) != std::string::npos)) return false;
      if (std::none_of(networks.begin(), networks.end(), [&](const auto& n) { return inside(n, *allowed); }))
        return false;
    }
  }
  // Also reached when there are no peers or no items, since nothing is then left uncovered.
  return true;
}

// 100 peers with two items each get 120 + 100 * 0.01 + 200 * 0.15 = 151 seconds. With routing off
// the last term vanishes and 121 remain.
double up_timeout_seconds(const WGConfig& config) {
  std::string table = veltra::trim(config.get("Table").value_or(""));
  for (char& c : table) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t routes = 0;
  if (table != "off")
    for (const auto& peer : config.peers) routes += allowed_items(peer).size();
  return PROGRAM_TIMEOUT_SECONDS + UP_SECONDS_PER_PEER * double(config.peers.size()) +
         UP_SECONDS_PER_ROUTE * double(routes);
}

veltra::Json HandshakeInfo::to_json() const {
  veltra::Json j = veltra::Json::object();
  j["online"] = online;
  // This return guards the dereference of last_handshake below.
  if (!readable()) return j;
  j["last_handshake"] = *last_handshake;
  j["endpoint"] = endpoint ? veltra::Json(*endpoint) : veltra::Json(nullptr);
  j["rx"] = rx.value_or(0);
  j["tx"] = tx.value_or(0);
  return j;
}

// Falls back to the given name whenever no device name can be had, so callers always get something
// to pass on and wg or route reports the unknown device.
std::string real_interface(const std::string& interface) {
  if (!veltra::is_mac()) return interface;
  fs::path name_file = fs::path("/var/run/wireguard") / (interface + ".name");
  std::error_code ec;
  // No file is the ordinary case of a tunnel that is not up, so it is not logged. A file that
  // exists but cannot be opened is.
  if (!fs::exists(name_file, ec)) return interface;
  std::ifstream in(name_file);
  if (!in) {
    veltra::log_warning(lc_tunnel(),
                        "no se pudo leer %s (%s): sin privilegios de administrador no se puede hablar con el tunel, y "
                        "los clientes nuevos no entran hasta reiniciar el servidor",
                        name_file.string(), std::strerror(errno));
    return interface;
  }
  std::stringstream content;
  content << in.rdbuf();
  // The trim removes the line break at the end of the file, which would otherwise become part of
  // the device argument.
  std::string device = veltra::trim(content.str());
  return device.empty() ? interface : device;
}

void add_routes(const std::string& interface, const std::string& allowed_ips) {
  routes("add", interface, allowed_ips);
}

// The device is looked up at call time, so on macOS call this before down(), while the name file
// can still be read.
void del_routes(const std::string& interface, const std::string& allowed_ips) {
  routes("delete", interface, allowed_ips);
}

namespace {
// The reading in force on this thread, null outside any scope. Only ReadingScope changes it.
thread_local std::shared_ptr<InterfacesReading> t_reading;
}  // namespace

// Runs under call_once. Returning early counts as done, so a missing wg or a failed run leaves
// dumps_ empty and every device reads as not running for the life of this object.
void InterfacesReading::take() {
  auto wg = find_wg();
  if (!wg) return;
  RunResult r;
  try {
    r = _run({*wg, "show", "all", "dump"});
  } catch (const veltra::ProcessError& e) {
    veltra::log_debug(lc_tunnel(), "wg show all dump: %s", e.what());
    return;
  }
  // Not the exit status: wg reports 1 when one device of several could not be
  // read, and still prints the others. Every line starts with its device; an
  // interface line has 5 fields, a peer line 9.
  std::stringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    size_t tab = line.find('\t');
    if (tab == std::string::npos || tab == 0) continue;
    std::string device = line.substr(0, tab), rest = line.substr(tab + 1);
    // With the device cut off, an interface line has 4 fields and so 3 tabs, while a peer line has
    // 7. The first field is the private key, replaced here before anything is stored.
    if (std::count(rest.begin(), rest.end(), '\t') == 3) {
      size_t key_end = rest.find('\t');
      rest = "(hidden)" + rest.substr(key_end);
    }
    // Without the device column the text has the layout of a single-device dump, which is what
    // _handshake_from_dump() expects.
    dumps_[device] += rest + "\n";
  }
}

std::optional<std::string> InterfacesReading::dump(const std::string& device) {
  // Threads that arrive during the first reading wait for it. Afterwards dumps_ no longer changes,
  // so the lookup needs no lock.
  std::call_once(taken_, [this] { take(); });
  auto it = dumps_.find(device);
  if (it == dumps_.end()) return std::nullopt;
  return it->second;
}

// The outer reading is saved before the body replaces it. A null `reading` is allowed and makes
// the questions run wg again until the scope ends.
ReadingScope::ReadingScope(std::shared_ptr<InterfacesReading> reading) : previous_(std::move(t_reading)) {
  t_reading = std::move(reading);
}

// Scopes must end on the thread that opened them and in reverse order, or the wrong reading would
// be put back.
ReadingScope::~ReadingScope() { t_reading = std::move(previous_); }

std::optional<std::string> interface_dump(const std::string& interface) {
  if (t_reading) return t_reading->dump(real_interface(interface));
  auto wg = find_wg();
  if (!wg) return std::nullopt;
  try {
    RunResult r = _run({*wg, "show", real_interface(interface), "dump"});
    if (!r.ok()) return std::nullopt;
    return std::move(r.out);
  } catch (const veltra::ProcessError&) {
    return std::nullopt;
  }
}

// False also covers a missing wg and a command that could not run, so it does not prove that the
// interface is down.
bool is_up(const std::string& interface) {
  if (t_reading) return t_reading->dump(real_interface(interface)).has_value();
  auto wg = find_wg();
  if (!wg) return false;
  try {
    return _run({*wg, "show", real_interface(interface)}).ok();
  } catch (const veltra::ProcessError&) {
    return false;
  }
}

HandshakeInfo _handshake_from_dump(const std::string& dump, std::int64_t now) {
  std::stringstream lines(dump);
  std::string line;
  // The first line describes the interface and is overwritten by the second, the first peer. An
  // interface without peers therefore gives an unreadable result.
  if (!std::getline(lines, line) || !std::getline(lines, line)) return {};
  std::vector<std::string> fields;
  std::stringstream cells(line);
  for (std::string cell; std::getline(cells, cell, '\t');) fields.push_back(veltra::trim(cell));
  // A peer line holds public key, preshared key, endpoint, allowed IPs, latest handshake, bytes
  // received, bytes sent and keepalive. The indexes below follow that order.
  if (fields.size() < 8) return {};
  HandshakeInfo info;
  info.last_handshake = int_field(fields[4]);
  if (fields[2] != "(none)") info.endpoint = fields[2];
  info.rx = int_field(fields[5]);
  info.tx = int_field(fields[6]);
  // Zero means no handshake yet and must be excluded explicitly. One that is 179 seconds old is
  // online, one of 180 is not.
  info.online = *info.last_handshake != 0 && now - *info.last_handshake < HANDSHAKE_ONLINE_SECONDS;
  return info;
}

HandshakeInfo handshake(const std::string& interface) {
  auto dump = interface_dump(interface);
  if (!dump) return {};
  return _handshake_from_dump(*dump, unix_now());
}

void up(const fs::path& conf_path, const std::string& interface) {
  std::error_code ec;
  // Tested before is_up(), so a missing file is an error even when the interface already runs.
  if (!fs::exists(conf_path, ec)) throw TunnelError("no existe " + conf_path.string());
  if (is_up(interface)) return;
  try {
    if (veltra::is_windows()) {
      auto wireguard = find_wg_tool("wireguard");
      if (!wireguard) throw TunnelError("WireGuard for Windows no está instalado.");
      // Windows names the tunnel after the file, so with another name the wait below would watch
      // an interface that never appears.
      if (conf_base_name(conf_path) != interface) throw TunnelError("el fichero debe llamarse " + interface + ".conf");
      _run({*wireguard, "/installtunnelservice", conf_path.string()}, true);
      // The install command can return before the interface answers, so success is reported only
      // once wg sees it.
      wait_for([&] { return is_up(interface); }, UP_WAIT_SECONDS, "que " + interface + " levante", true);
      return;
    }
    auto wg_quick = find_wg_tool("wg-quick");
    if (!wg_quick) throw TunnelError("wg-quick no está instalado (wireguard-tools).");
    // A file this process cannot read gets the fixed allowance; wg-quick will say why.
    double timeout = PROGRAM_TIMEOUT_SECONDS;
    if (auto text = veltra::read_file(conf_path)) timeout = up_timeout_seconds(parse(*text));
    // Calls run_bounded() directly because a file with many peers may need longer than _run()
    // allows.
    run_bounded({*wg_quick, "up", conf_path.string()}, true, timeout);
  } catch (const veltra::ProcessError& e) {
    // Callers then have one exception type to handle for a failed start.
    throw TunnelError(e.what());
  }
}

// Best effort: a missing tool returns quietly and the exit status of the stop command is not
// examined.
void down(const std::string& interface, const std::optional<fs::path>& conf_path) {
  try {
    if (veltra::is_windows()) {
      auto wireguard = find_wg_tool("wireguard");
      if (!wireguard) return;
      _run({*wireguard, "/uninstalltunnelservice", interface});
      // A service marked for deletion still answers `sc query`; reinstalling
      // it before it is gone fails silently, so restart must wait here.
      std::string service = "WireGuardTunnel$" + interface;
      // sc fails once the service no longer exists, which ends the wait. At the deadline it is
      // only logged, so the caller can go on.
      wait_for([&] { return !_run({"sc", "query", service}).ok(); }, SERVICE_GONE_WAIT_SECONDS,
               "que se borre el servicio de " + interface, false);
      return;
    }
    auto wg_quick = find_wg_tool("wg-quick");
    if (!wg_quick) return;
    // Given a bare name, wg-quick looks in its own configuration folder, so a file kept elsewhere
    // has to be passed by path.
    _run({*wg_quick, "down", conf_path ? conf_path->string() : interface});
  } catch (const veltra::ProcessError& e) {
    veltra::log_warning(lc_tunnel(), "no se pudo bajar %s: %s", interface, e.what());
  }
}

void restart(const fs::path& conf_path, const std::string& interface) {
  // The old interface has to go first, because up() returns at once while it is still running and
  // would not load the new file.
  down(interface, conf_path);
  up(conf_path, interface);
}

}  // namespace ostrel::wireguard
