#pragma once
// The VPN clients ("peers") of the local WireGuard server, behind one
// interface with two implementations:
// - NativeBackend edits the server's .conf (the one record of who is a client),
//   writes each client's own .conf, keeps clients.json, and applies changes to
//   the running interface with `wg set` (checked, with `wg syncconf` as the
//   fallback);
// - PiVPNBackend drives the `pivpn` command of single-board images.
// get_backend() picks one from the settings.
//
// Changes of the server file and of clients.json are serialised: within the
// process all NativeBackend objects share one lock, and between processes (the
// console tool beside the agent) a lock on "<configs_dir>/.lock" is held too,
// so concurrent orders and status reads never lose a peer or a registry entry. Every file is replaced
// atomically, so a crash leaves the old or the new file, never half of one.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process_runner.h"
#include "ostrel/config.h"
#include "ostrel/wireguard/ipv6.h"
#include "ostrel/wireguard/wgconf.h"

namespace ostrel::wireguard {

namespace fs = std::filesystem;

// Errors of the peer backends (the command channel turns them into "ERROR").
class WireGuardError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ClientRecord {
  std::string name;
  std::string public_key;
  std::string address;  // VPN IPv4 address without prefix
  std::optional<std::string> address6;  // VPN IPv6 address without prefix, when the server is dual stack
  std::string created;  // %Y-%m-%d
  std::optional<std::string> expires;
  std::optional<fs::path> conf_path;
  veltra::Json extra = veltra::Json::object();

  veltra::Json to_json() const;
};

class WireGuardBackend {
 public:
  virtual ~WireGuardBackend() = default;
  virtual std::string name() const { return "base"; }

  virtual ClientRecord add_client(const std::string& name, int days = 365) = 0;
  virtual bool remove_client(const std::string& name) = 0;
  virtual fs::path client_conf_path(const std::string& name) const = 0;
  virtual std::vector<std::string> list_clients() = 0;
  // A list of client status records, or (PiVPN) the raw text of its status command.
  virtual veltra::Json connected_clients() = 0;
  virtual bool is_running() = 0;
  virtual int asegurar_rutas() { return 0; }
  virtual bool conf_hace_pareja(const std::string& name) { return true; }

  // ---- pinned clients ----
  // A client whose QR code was shown or saved lives in a stock WireGuard app
  // that never fetches its configuration again: re-creation keeps its keys
  // while they still pair. The pin is a small file beside the client's
  // configuration ("<name>.pin"), written atomically and removed with the
  // client.
  struct Pin {
    std::string since;                  // %Y-%m-%d of the last showing
    std::optional<std::string> remade;  // the keys were made again on this day, after that showing
  };
  fs::path pin_path(const std::string& name) const;
  // The client's pin; nothing when it has none (or its file is unreadable).
  std::optional<Pin> pin_of(const std::string& name) const;
  // Pins the client as of today; returns the pin it had before.
  std::optional<Pin> pin(const std::string& name);
  // Keeps the pin of a client whose keys were just made again, noting the day.
  void note_remade(const std::string& name);

  // Set by the relay tunnel while the machine serves through a relay; new
  // client files use them. Only in memory; safe to set from any thread.
  std::optional<std::string> client_endpoint_override() const;
  void set_client_endpoint_override(std::optional<std::string> endpoint);
  std::optional<int> client_mtu_override() const;
  void set_client_mtu_override(std::optional<int> mtu);

 protected:
  // Removes the client's pin (a client removed takes its pin with it).
  void drop_pin(const std::string& name) const;

 private:
  mutable std::mutex overrides_mutex_;
  std::optional<std::string> endpoint_override_;
  std::optional<int> mtu_override_;
};

std::unique_ptr<WireGuardBackend> get_backend(const Settings& settings);

class NativeBackend : public WireGuardBackend {
 public:
  // `interface` replaces the settings' wg_interface (the desktop passes its own).
  explicit NativeBackend(Settings settings, std::optional<std::string> interface = std::nullopt);
  ~NativeBackend() override;

  std::string name() const override { return "native"; }
  ClientRecord add_client(const std::string& name, int days = 365) override;
  bool remove_client(const std::string& name) override;
  fs::path client_conf_path(const std::string& name) const override;
  std::vector<std::string> list_clients() override;
  veltra::Json connected_clients() override;
  bool is_running() override;
  int asegurar_rutas() override;
  bool conf_hace_pareja(const std::string& name) override;

  bool peer_en_marcha(const std::string& public_key);
  // Brings the server file to the IPv6 setting (see aplicar_ipv6 in ipv6.h),
  // under the lock of the backend's files; rewrites it only when something
  // changed. False also when there is no server file.
  bool aplicar_ipv6(bool on, const Ipv6HooksFor& hooks);
  void sync_running_config();
  std::string wg_name() const;

  const Settings& settings() const { return settings_; }
  const std::string& interface() const { return interface_; }
  const fs::path& server_conf() const { return server_conf_; }
  const fs::path& configs_dir() const { return configs_dir_; }
  const fs::path& registry_path() const { return registry_path_; }

  // connected_clients() judged at Unix time `now` (tests pin the clock).
  veltra::Json _connected_clients(std::int64_t now);

 private:
  // What a file is read for: a change gets the parsed copy kept for the file
  // without copying it, and save_server/write_registry bring it back.
  enum class Use { Read, Change };
  WGConfig load_server(Use use = Use::Read) const;
  // Writes the server file; on Linux it may add `Table = off` to `config` first.
  void save_server(WGConfig config) const;
  veltra::Json read_registry(Use use = Use::Read) const;
  void write_registry(veltra::Json registry) const;
  std::string endpoint_host() const;
  void apply_new_peer(const std::string& public_key, const std::string& psk, const std::string& allowed_ips);
  veltra::Json remembered_list(const veltra::Json& registry) const;

  Settings settings_;
  std::string interface_;
  fs::path server_conf_;
  fs::path configs_dir_;
  fs::path registry_path_;
  // Parsed copies of a large server file and registry, found again by their bytes.
  struct ParsedFiles;
  std::unique_ptr<ParsedFiles> parsed_;
};

class PiVPNBackend : public WireGuardBackend {
 public:
  explicit PiVPNBackend(Settings settings);

  std::string name() const override { return "pivpn"; }
  ClientRecord add_client(const std::string& name, int days = 365) override;
  bool remove_client(const std::string& name) override;
  fs::path client_conf_path(const std::string& name) const override;
  std::vector<std::string> list_clients() override;
  veltra::Json connected_clients() override;
  bool is_running() override;

  const fs::path& configs_dir() const { return configs_dir_; }
  const fs::path& home() const { return home_; }

 private:
  veltra::RunResult run_strict(const veltra::Argv& argv) const;

  Settings settings_;
  fs::path configs_dir_;
  fs::path home_;
  std::string interface_;
};

// ---- helpers shared by the backends (exposed for tests) ----

// 1 to 64 characters, each an ASCII letter, digit, "_", "." or "-".
bool _valid_client_name(const std::string& name);
// "Nombre de cliente no valido: '<name>'"
WireGuardError _invalid_name_error(const std::string& name);
// Today's local date, %Y-%m-%d.
std::string _today();
// `date` (%Y-%m-%d) plus `days` calendar days.
std::string _add_days(const std::string& date, int days);
// Bytes in the human form: "0B", "1023B", "1.0KiB", "1.5MiB", ... "TiB".
std::string _human_bytes(std::int64_t bytes);
// Unix seconds as local "%b %d %Y - %H:%M:%S" (English month), or "never" for 0.
std::string _last_seen(std::int64_t unix_seconds);
// A handshake at most this old (seconds) is "connected".
inline constexpr std::int64_t ONLINE_WINDOW = 300;

}  // namespace ostrel::wireguard
