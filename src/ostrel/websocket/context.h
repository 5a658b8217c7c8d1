#pragma once
// What the two backend channels share: the settings, the credentials (and the
// websocket token built from them), the peer backend, the ports service, the
// callbacks of the layer above and one map of live state that both channels,
// their worker threads and the desktop application read and write.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/json.h"
#include "ostrel/config.h"
#include "ostrel/wireguard/backend.h"

namespace ostrel {

class ThreadService;

// Failure to obtain the websocket token; the message is ready to show.
class TokenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where the status message gets the facts that do not come from the peer
// backend. Each member may be left empty: its value is then null (or an empty
// map). default_host_facts() wires the host's real ones; tests put their own.
struct HostFacts {
  std::function<Json()> public_ip;                        // text or null
  std::function<Json(const Json& public_ip)> system_info;  // map
  std::function<Json()> local_ip;                         // text or null
  std::function<Json()> diagnose;                         // diagnosis record
  std::function<Json()> link_info;                        // link record
  std::function<Json()> ports_status;                     // port name -> bool
  std::function<Json()> relay_counters;                   // {"rx", "tx"} of the relay tunnel
  std::function<bool()> there_is_connection;
  // Sets `Active` of a port in the ports file; false when no entry has that name.
  std::function<bool(const std::string& port, bool active)> set_port_active;
};

HostFacts default_host_facts(const Settings& settings);

inline constexpr const char* AGENT_VERSION = "3.0.2";
// Seconds between the end of one status message and the start of the next.
inline constexpr int STATUS_INTERVAL = 20;
// A full diagnosis and link reading go with every 6th message, from the first.
inline constexpr int DIAGNOSE_EVERY = 6;
// Seconds before reconnecting after a connection of either channel ends.
inline constexpr int RECONNECT_DELAY = 5;
// 4003 closes, with no status message sent in between, that retire the machine.
inline constexpr int RECHAZOS_PARA_RETIRARSE = 2;
// Seconds between reconnection attempts once retired.
inline constexpr int ESPERA_RETIRADO = 300;
inline constexpr const char* ESTADO_FILE = "estado.json";

// The pace of both channels. The defaults are the production values; tests
// shorten them.
struct ChannelTimings {
  double status_interval = STATUS_INTERVAL;
  double reconnect_delay = RECONNECT_DELAY;
  double espera_retirado = ESPERA_RETIRADO;
  double ping_interval = 30;    // websocket keep-alive ping
  double pong_timeout = 50;     // connection lost without an answer to a ping
  double open_timeout = 10;     // connection and opening handshake
  double connection_wait = 5;   // between connectivity tests while offline
  double post_timeout = 15;     // form posts to the backend
};

struct NotifyContext {
  Settings settings;
  std::string device_token;
  std::string email;
  std::string ws_token;
  std::shared_ptr<wireguard::WireGuardBackend> backend;
  // The ports service, woken after a port order; not owned, may be null.
  ThreadService* upnp_service = nullptr;
  std::function<void(const Json& order)> on_relay_change;
  std::function<void(const Json& order)> on_plan_change;
  std::function<Json()> relay_status;
  std::function<void()> on_unlinked;

  HostFacts facts;
  ChannelTimings timings;

  // The query string of both channel addresses: token, then device_id.
  std::string query() const;

  // Every access to the live state goes through these (one mutex).
  std::optional<Json> state_get(const std::string& key) const;
  bool state_has(const std::string& key) const;
  void state_set(const std::string& key, Json value);
  void state_erase(const std::string& key);
  Json state_snapshot() const;
  // Runs `fn` on the state map under the lock (read-modify-write).
  void state_update(const std::function<void(Json& state)>& fn);

 private:
  mutable std::mutex state_mutex_;
  Json state_ = Json::object();
};

// The shared key in `key_file`, trimmed.
std::string read_key(const std::filesystem::path& key_file);

struct TokenSource {
  std::string ws_token;
  std::optional<std::string> key;
  std::optional<std::filesystem::path> key_file;
};

std::string build_ws_token(const std::string& device_token, const std::string& email,
                           const TokenSource& source = {});

struct ContextOptions {
  std::string ws_token;
  std::optional<std::string> key;
  std::optional<Settings> settings;
  ThreadService* upnp_service = nullptr;
  std::shared_ptr<wireguard::WireGuardBackend> backend;
  std::function<void(const Json&)> on_relay_change;
  std::function<void(const Json&)> on_plan_change;
};

std::shared_ptr<NotifyContext> build_context(const std::string& device_token, const std::string& email,
                                             ContextOptions options = {});

}  // namespace ostrel
