#pragma once
// The machine's side of the outbound relay tunnel.
//
// Behind carrier-grade NAT or a router that will not open the port, nobody
// outside can reach the home server. This machine then opens a WireGuard
// tunnel (interface "wg-relay") to a relay host with a public address; the
// relay reserves a UDP port for this server and forwards what arrives there
// through the tunnel. The clients' own WireGuard sessions still end here.
//
// RelayTunnel carries out decisions (whether to use a relay is the
// coordinator's business, relay_mode.h): the tunnel's key pair (the private
// key never leaves the machine), its configuration file, bringing it up and
// down, the lower MTU the home server needs while traffic is encapsulated
// twice, and the endpoint and MTU that new client files must carry.
//
// Files in the data directory: "relay.key" (0600), "relay.key.owner" (0600,
// a digest of the account's device token, never the token) and
// "wg-relay.conf" (0600).
//
// No locks: the coordinator serialises its own use; sign-out paths use a
// separate object over the same files.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.h"
#include "ostrel/config.h"

namespace ostrel {

namespace wireguard {
class WireGuardBackend;
}

using Lines = std::vector<std::string>;

// Failure of this module; the message is ready to show.
class RelayTunnelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A recognised "MTU = <n>  # veltra-relay (antes: <m>)" line.
struct MtuMark {
  std::string value;                    // digits as written
  std::optional<std::string> previous;  // digits of "(antes: …)", if any
};
// The relay's own MTU line (the whole line, without its line break), or nothing.
std::optional<MtuMark> _parse_mtu_mark(const std::string& line);
// The digits of a plain "MTU = <n>..." line, or nothing.
std::optional<std::string> _parse_plain_mtu(const std::string& line);
// Sets (`mtu` given) or removes (absent) the relay MTU in a server file's text.
// Nothing when the text needs no change.
std::optional<std::string> _edit_server_mtu(const std::string& text, std::optional<int> mtu);

// First 32 hex digits of SHA-256 of the owner text: what "relay.key.owner" holds.
std::string owner_mark(const std::string& owner);

class RelayTunnel {
 public:
  static constexpr const char* INTERFACE = "wg-relay";
  static constexpr const char* KEY_FILE = "relay.key";
  static constexpr const char* OWNER_FILE = "relay.key.owner";
  static constexpr int DEFAULT_CLIENT_MTU = 1340;
  static constexpr int DEFAULT_TUNNEL_MTU = 1420;
  static constexpr const char* MTU_MARK = "veltra-relay";
  static constexpr const char* DEFAULT_TUNNEL_NETWORK = "10.99.0.0/16";

  // `backend` (not owned, may be null) is the peer backend whose server MTU and
  // client overrides follow the relay; without it both are left alone.
  // `interface` replaces "wg-relay" (and the file name "<interface>.conf") only
  // where several machines share one host, such as namespace tests.
  explicit RelayTunnel(Settings settings, wireguard::WireGuardBackend* backend = nullptr,
                       std::string interface = INTERFACE);
  virtual ~RelayTunnel() = default;
  RelayTunnel(const RelayTunnel&) = delete;
  RelayTunnel& operator=(const RelayTunnel&) = delete;

  const Settings& settings() const { return settings_; }
  wireguard::WireGuardBackend* backend() const { return backend_; }
  const std::string& interface() const { return interface_; }
  std::filesystem::path key_path() const;
  std::filesystem::path owner_path() const;
  std::filesystem::path conf_path() const;

  // The tunnel's private key, made and stored on first use.
  virtual std::string private_key();
  // Its public key: what the backend is told.
  virtual std::string public_key();
  // Makes sure the stored key belongs to the server whose device token is
  // `owner`; true if a foreign or unowned key had to be thrown away.
  virtual bool ensure_key_for(const std::string& owner);

  // The tunnel file for a relay record; RelayTunnelError for a missing or
  // malformed field, before anything is written.
  std::string build_conf(const veltra::Json& info);
  std::filesystem::path write_conf(const veltra::Json& info);

  // Serve through the relay of `info` (idempotent). TunnelError and
  // RelayTunnelError propagate; a failed start puts the old file back.
  virtual Lines enable(const veltra::Json& info);
  // Tunnel down while the server is stopped; file, MTU and overrides stay.
  virtual Lines pausar();
  // Back to direct: tunnel down, server MTU restored, overrides cleared.
  virtual Lines disable();
  // Raises an already configured tunnel that is down; true if it did.
  virtual bool ensure_up();
  virtual bool is_up();
  virtual bool configured() const;
  virtual veltra::Json status();

  void set_client_defaults(const std::optional<std::string>& endpoint, std::optional<int> mtu);
  // True if the server file changed. RelayTunnelError if the server stayed
  // down after the change (the old file is then back).
  bool set_server_mtu(std::optional<int> mtu);
  void reload_server(const std::filesystem::path& server_conf, const std::string& interface);

 private:
  Settings settings_;
  wireguard::WireGuardBackend* backend_;
  std::string interface_;
};

// Validates a relay record's fields (required ones present, single-line
// texts, host:port endpoints, a WireGuard key, an IPv4 tunnel address, a CIDR
// network, sane MTUs). Throws RelayTunnelError naming the field.
void validate_relay_info(const veltra::Json& info);
// `client_mtu` of a record as an integer, or DEFAULT_CLIENT_MTU.
int relay_client_mtu(const veltra::Json& info);

}  // namespace ostrel
