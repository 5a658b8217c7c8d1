#pragma once
// Bringing WireGuard interfaces up and down from their .conf files, and
// reading whether they are up and when their peer last shook hands:
// - Linux: wg-quick;
// - macOS: wg-quick too, but the device is a utunN whose name wg-quick
//   records in /var/run/wireguard/<interface>.name (real_interface), and
//   peers added to a running interface need their routes added by hand;
// - Windows: WireGuard for Windows tunnel services.
// This manages interfaces, not peers.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/json.h"
#include "base/process_runner.h"
#include "ostrel/wireguard/wgconf.h"

namespace ostrel::wireguard {

class TunnelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A handshake is "online" while it is younger than this (seconds).
inline constexpr std::int64_t HANDSHAKE_ONLINE_SECONDS = 180;

struct HandshakeInfo {
  bool online = false;
  // The rest is present only when the interface could be read.
  std::optional<std::int64_t> last_handshake;  // Unix seconds, 0 = never
  std::optional<std::string> endpoint;         // absent when "(none)"
  std::optional<std::int64_t> rx;
  std::optional<std::int64_t> tx;
  bool readable() const { return last_handshake.has_value(); }
  // {"online": false} when unreadable, else all five keys (endpoint null when absent).
  veltra::Json to_json() const;
};

// One reading of every WireGuard interface at one moment: a single
// `wg show all dump`, taken at the first question. For code that asks several
// questions about the interfaces in a row (a status message asks whether the
// server and the relay tunnel run, for the server's peers and for the relay's
// counters). Safe to share between threads.
class InterfacesReading {
 public:
  // What `wg show <device> dump` prints for a device, or nothing when the
  // device does not run (or `wg` is missing, or the device is unreadable).
  // The private key of the interface line reads "(hidden)".
  std::optional<std::string> dump(const std::string& device);

 private:
  void take();
  std::once_flag taken_;
  std::map<std::string, std::string> dumps_;
};

// While a scope lives, is_up(), handshake() and interface_dump() called on
// its thread answer from its reading instead of running `wg` each time.
// Scopes nest; each thread sees only its own.
class ReadingScope {
 public:
  explicit ReadingScope(std::shared_ptr<InterfacesReading> reading);
  ~ReadingScope();
  ReadingScope(const ReadingScope&) = delete;
  ReadingScope& operator=(const ReadingScope&) = delete;

 private:
  std::shared_ptr<InterfacesReading> previous_;
};

// `wg show <interface> dump` (from the thread's reading when there is one);
// nothing when the interface does not run or `wg` is missing.
std::optional<std::string> interface_dump(const std::string& interface);

std::string real_interface(const std::string& interface);
void add_routes(const std::string& interface, const std::string& allowed_ips);
void del_routes(const std::string& interface, const std::string& allowed_ips);
bool is_up(const std::string& interface);
HandshakeInfo handshake(const std::string& interface);
void up(const std::filesystem::path& conf_path, const std::string& interface);
void down(const std::string& interface, const std::optional<std::filesystem::path>& conf_path = std::nullopt);
void restart(const std::filesystem::path& conf_path, const std::string& interface);

// Whether the routes the interface's own Address brings (one per network)
// already cover every peer: each item of every peer's AllowedIPs is an IPv4
// network inside a network of the Address. wg-quick then needs no route per
// peer (`Table = off`).
bool routes_by_address_network(const WGConfig& config);

// How long `wg-quick up` of this file may take: a fixed allowance plus what
// grows with the file (its peers, and one `ip` run per AllowedIPs item unless
// routing is off).
double up_timeout_seconds(const WGConfig& config);

// The first peer of a `wg show <if> dump` output, judged at Unix time `now`.
HandshakeInfo _handshake_from_dump(const std::string& dump, std::int64_t now);

// Runs a command the way every tunnel command runs (see tunnel.cc); with
// `check`, a non-zero exit raises TunnelError "<args>: <error output>".
veltra::RunResult _run(const veltra::Argv& argv, bool check = false);

}  // namespace ostrel::wireguard
