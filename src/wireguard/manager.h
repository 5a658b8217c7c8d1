#pragma once
// The desktop application's WireGuard server: its configuration file (keys,
// VPN address, listen port and the lines that set up forwarding and NAT when
// the interface comes up), start and stop through the operating system's own
// mechanism, IP forwarding and NAT towards the local network, and status.
// The agent's peer backend shares the same file and adds the [Peer] sections.
//
// One manager per operating system (LinuxManager, MacManager, WindowsManager);
// WireGuardManager() picks the one for the running system. Every manager
// compiles on every system and runs its outside programs through run_quiet.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/process_runner.h"
#include "config.h"
#include "ostrel/wireguard/ipv6.h"

namespace veltra {

namespace fs = std::filesystem;

// The server manager's failure. Its message is already a text of the
// catalogue in the current language, ready to show. (The agent's peer
// backends have an error of the same name in namespace ostrel: another type.)
class WireGuardError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether VPN clients can reach the local network. An absent value means the
// platform cannot tell; only false values are reported as missing.
struct LanAccess {
  std::optional<bool> tunnel_forwarding;
  std::optional<bool> lan_forwarding;
  std::optional<bool> nat;
  std::optional<std::string> lan_interface;
};

// Text of a catalogue key; the three action keys of require_admin.
inline constexpr const char* ACTION_START = "wg.action_start";
inline constexpr const char* ACTION_STOP = "wg.action_stop";
inline constexpr const char* ACTION_FORWARD = "wg.action_forward";

// The server configuration file: interface section, the platform's extra
// lines, and the note that the agent adds the [Peer] blocks.
std::string server_config_text(const std::string& private_key, const std::string& address, int listen_port,
                               const std::vector<std::string>& extras);

class BaseManager {
 public:
  // Throws WireGuardError when the configured interface name cannot be used
  // safely as a file, unit and interface name.
  explicit BaseManager(const Config& config);
  virtual ~BaseManager() = default;
  BaseManager(const BaseManager&) = delete;
  BaseManager& operator=(const BaseManager&) = delete;

  const Config& config() const { return config_; }
  const fs::path& data_dir() const { return data_dir_; }
  const std::string& interface_name() const { return interface_name_; }
  const fs::path& config_path() const { return config_path_; }

  virtual std::string platform_name() const { return "generico"; }
  // Text shown by the window when WireGuard is missing (empty on the base).
  virtual std::string install_hint() const { return {}; }

  // Whether the WireGuard tools this platform needs are present.
  virtual bool is_installed() = 0;
  // Bring the server interface up / down; WireGuardError on failure.
  virtual void start_server() = 0;
  virtual void stop_server() = 0;
  virtual bool is_running() = 0;
  // `wg show` of the interface, or the texts wg.not_active / wg.not_installed.
  virtual std::string get_status() = 0;
  // Turns on forwarding and NAT; returns warning texts (empty when all went
  // well). Throws WireGuardError only for missing rights.
  virtual std::vector<std::string> enable_ip_forwarding() = 0;
  // Platform lines of the [Interface] section (PostUp/PostDown).
  virtual std::vector<std::string> _interface_extras() { return {}; }
  virtual LanAccess lan_access_status() { return {}; }

  // WireGuardError wg.admin_required (with the action's text) without rights.
  void require_admin(const std::string& action_key) const;
  bool server_config_exists() const;
  // Creates the data directory; restricts it to administrators only when it
  // did not exist before.
  void ensure_data_dir() const;
  // Writes the server file with a new key pair unless a readable one exists
  // (or `force`); returns the server's public key.
  std::string create_server_config(bool force = false);
  // Public key of the server file's private key; nothing without file or key line.
  std::optional<std::string> get_server_public_key() const;
  // The VPN network in CIDR form; server_address unchanged when unreadable.
  std::string vpn_network() const;
  // The server's IPv6 network ("fdXX:XXXX:XXXX::/64") while the server file
  // has an IPv6 address, else nothing.
  std::optional<std::string> vpn_network6() const;
  // The unique-local network this server has when IPv6 is on (derived from
  // its key, so known even while IPv6 is off); nothing without a key.
  std::optional<std::string> own_network6() const;
  // Brings the server file to [wireguard] ipv6 (its Address, the platform's
  // IPv6 hook lines); true when the file was rewritten.
  bool apply_ipv6_setting();
  // What the platform appends to PostUp/PostDown for IPv6 (nothing on the base).
  virtual ostrel::wireguard::Ipv6HooksFor ipv6_hooks() const { return nullptr; }

  // The rights check (is_admin); replaceable so that tests can run both ways.
  std::function<bool()> admin_check;

 protected:
  // The checks before a start (rights, tools, server file; WireGuardError
  // when one fails); false when the interface already runs.
  bool needs_start();
  // The chosen error text: `error` of a finished command, else its output.
  static std::string command_error(const std::string& err, const std::string& out);
  // WireGuardError(t(key, {error: command_error(...)})).
  [[noreturn]] static void fail_with_output(const std::string& key, const std::string& err, const std::string& out);

  Config config_;
  fs::path data_dir_;
  std::string interface_name_;
  fs::path config_path_;
};

// The manager for the running system: WindowsManager, MacManager or
// LinuxManager; WireGuardError wg.unsupported_os on any other system.
std::unique_ptr<BaseManager> WireGuardManager(const Config& config);

}  // namespace veltra
