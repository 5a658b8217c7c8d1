#pragma once
// The desktop application's agent: while the application is open it runs, in
// its own process, the services the background agent runs at boot (router
// ports, backend channels, connection-mode coordinator and watchdog), holding
// the run lock as "app" so that the background agent steps aside. It reports
// their state for the window's panel, turns agent-side events into translated
// lines for the activity log, and keeps the link data of this machine
// (agent.yaml, the account's clients, router ports, relay identity).
//
// Threads: the window's thread reads status() and clients() every few
// seconds, so both only read published state (no outside program, no network
// call); start, stop, recheck_network, pause_serving and the clean-up run on
// the window's worker threads, one at a time; the services call back from
// their own threads and only hand work to the coordinator or append lines.

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent_services.h"
#include "base/json.h"
#include "config.h"
#include "ostrel/config.h"
#include "ostrel/relay_mode.h"
#include "ostrel/service.h"
#include "ostrel/wireguard/backend.h"
#include "runlock.h"


namespace veltra {

class AuthClient;

using Lines = std::vector<std::string>;

// A failure while starting or configuring the agent services; the message is
// translated and shown as it is.
class AgentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Translated lines for the activity log: appended from any thread, taken out
// in order by the window's thread.
class LineQueue {
 public:
  void push(const Lines& lines);
  Lines take_all();
  bool empty() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
};

// The coordinator's watchdog as the application runs it: its lines go to the
// log only; a change of connection mode also queues the summary for the window.
class RelayWatch : public ostrel::RelayService {
 public:
  RelayWatch(std::shared_ptr<ostrel::RelayCoordinator> coordinator, LineQueue& lines,
             std::function<Lines()> summary, double interval = ostrel::CHECK_INTERVAL);
  ~RelayWatch() override;

 protected:
  void tick() override;

 private:
  LineQueue& lines_;
  std::function<Lines()> summary_;
  std::optional<std::string> mode_;
};

// How the agent controller meets the host and the backend. Every member left
// empty means the real one; tests put their own.
struct ControllerEnvironment {
  // The reachability diagnosis the coordinator runs.
  ostrel::RelayCoordinator::Diagnose diagnose;
  // Whether the public address seen from outside is one of this host's.
  std::function<bool()> public_address_is_ours;
  // The machine's network link record.
  std::function<Json()> read_link;
  // Monotonic seconds (link cache and coordinator).
  std::function<double()> clock;
  // Stands in for the REST adapter over the signed-in client.
  std::shared_ptr<ostrel::CoordinatorApi> relay_api;
  // The signed-in e-mail, when no client is given.
  std::function<std::string()> signed_in_email;
  // The peer backend; get_backend of the settings otherwise.
  std::shared_ptr<ostrel::wireguard::WireGuardBackend> backend;
  // The relay tunnel's interface (only where several machines share one host).
  std::string relay_interface = "wg-relay";
  double watch_interval = ostrel::CHECK_INTERVAL;
};

class AgentController {
 public:
  using Environment = ControllerEnvironment;

  // Seconds a link reading stays good.
  static constexpr double LINK_CACHE = 60;
  // Seconds between readings of the relay tunnel's handshake for the panel.
  static constexpr double RELAY_PROBE = 20;

  explicit AgentController(const Config& config, AuthClient* auth = nullptr, Environment env = {});
  ~AgentController();
  AgentController(const AgentController&) = delete;
  AgentController& operator=(const AgentController&) = delete;

  std::string device_id() const;
  bool running() const;
  bool no_nat() const { return no_nat_.load(); }

  // Told, with a translated sentence, as each slow step of a start begins.
  using Progress = std::function<void(const std::string& step)>;
  // (Re)starts every service for a ready provisioning record; lines for the
  // activity log. AgentError when the record has no router ports.
  Lines start(const ostrel::Provisioning& provisioning, const Progress& progress = {});
  // Stops every service and releases the run lock; with `keep_lock` the lock
  // stays held (the background agent must not take over link data that is
  // about to be deleted) until a later stop() or shut_down().
  void stop(bool keep_lock = false);
  // Stops for good: a later start fails with AgentError (the window has ended).
  void shut_down();
  // Brings the relay tunnel down while the server is stopped (its assignment stays).
  Lines pause_serving();
  // The panel's state; cheap (published values only).
  Json status();
  // Diagnoses the network again now and says what it means.
  Lines recheck_network();
  // Applies the record's connection mode (the stored one when none is given)
  // and makes sure the watchdog runs.
  Lines apply_connection_mode(const std::optional<ostrel::Provisioning>& provisioning = std::nullopt);
  // One line: how the machine serves now.
  Lines connection_summary();
  // The network link, read at most once per LINK_CACHE seconds.
  Json link_info();
  // Opens the WireGuard port in the local firewall; what happened, translated.
  std::string open_firewall_port();

  // The queued lines for the activity log, oldest first.
  Lines take_lines() { return relay_lines_.take_all(); }
  // What a network diagnosis means for the activity log. Serving through the
  // relay, advice to open the port by hand is moot: the line says instead why
  // the relay serves.
  static Lines network_summary(const std::optional<Json>& diagnosis, int port, bool via_relay);
  // Called (from agent threads) when another machine has taken the server
  // over: with its id, or empty when the backend unlinked this one.
  void set_on_replaced(std::function<void(const std::string&)> hook);

  // ---- link data ----

  // The device record for registration (without `replace`).
  Json device_info(const std::optional<std::string>& server_public_key = std::nullopt) const;
  // This machine is the linked server of the signed-in account.
  bool serves_here() const;
  // This machine is the linked server of some account (this one or another).
  bool linked_to_an_account() const;
  // Writes agent.yaml from a provisioning record; its path, or nothing when
  // the record lacks credentials or the write failed.
  std::optional<std::filesystem::path> save_credentials(const ostrel::Provisioning& provisioning);
  // Brings the relay tunnel down and deletes agent.yaml and the relay identity.
  void forget_credentials();
  // Removes from the router the port mappings this machine made.
  Lines release_router_ports();
  // Deletes every VPN client on this machine; how many went.
  int forget_clients();
  // Writes the ports file from a record's upnp_config.
  std::filesystem::path write_upnp_yaml(const Json& upnp_config);
  // The clients of the signed-in account on this machine:
  // [{name, connected, last_seen, virtual_ip}], in the peer backend's order.
  Json clients();
  // Names of the account's clients; nothing when not recorded (list every local client).
  std::optional<std::set<std::string>> account_clients() const;
  // The configuration file of the account's client `name` as the peer backend
  // keeps it: what the client imports. It carries the client's private key, so
  // callers show it and never log it. Nothing when `name` is not a client of
  // this account on this machine; AgentError (translated) when its file is
  // missing or cannot be read. Cheap: one small file and the client list.
  std::optional<std::string> client_config(const std::string& name);
  // Pins the account's client `name` (its code was shown or saved): it keeps
  // its keys through the re-creation at each start while they pair. Returns
  // the pin it had before (whose `remade` says the keys were made again since
  // the last showing); nothing when it had none or is not the account's.
  std::optional<ostrel::wireguard::WireGuardBackend::Pin> pin_client(const std::string& name);
  // Called from the background reader whenever the clients' state it read
  // changed (the window then refreshes its list at once).
  void set_on_clients_read(std::function<void()> hook);

  // ---- callbacks from the agent side (public for the services and tests) ----

  void _on_upnp_change(const Json& result);
  void _on_relay_order(const Json& order);
  void _on_plan_order(const Json& order);
  void _on_replaced(const std::string& other_device);

  const ostrel::Settings& settings() const { return settings_; }

 private:
  class Probe;

  bool decide_no_nat();
  std::string signed_in_email() const;
  std::optional<Json> saved_credentials() const;
  void record_account_clients(const std::vector<std::string>& names);
  // The local clients that belong to the account, in the peer backend's order.
  std::vector<std::string> account_client_names();
  std::optional<std::filesystem::path> write_credentials(const ostrel::Provisioning& provisioning);
  std::shared_ptr<ostrel::CoordinatorApi> relay_api();
  void join_retirement();
  // Says `key`'s text to the progress of the start in course, if any.
  void announce(const std::string& key);
  // Reads the peer backend's client status list (off the window's thread).
  void read_live_clients();

  const Config& config_;
  AuthClient* const auth_;
  const Environment env_;
  const ostrel::Settings settings_;
  const std::shared_ptr<ostrel::wireguard::WireGuardBackend> backend_;
  RunLock lock_;
  ServiceSet services_;
  LineQueue relay_lines_;
  std::atomic<bool> no_nat_{false};

  // Serialises start, stop and the stop after a replacement.
  std::recursive_mutex run_mutex_;
  std::thread retirement_;
  std::atomic<bool> replaced_{false};
  bool shut_down_ = false;  // under run_mutex_
  std::mutex progress_mutex_;
  Progress progress_;  // the start in course's

  mutable std::mutex hook_mutex_;
  std::function<void(const std::string&)> on_replaced_;

  // The link data (window thread and its workers).
  mutable std::mutex data_mutex_;
  std::optional<ostrel::Provisioning> provisioning_;
  std::optional<std::set<std::string>> account_clients_;
  bool reconciled_ = false;

  // Published for status().
  mutable std::mutex link_mutex_;
  std::optional<Json> link_;
  double link_at_ = 0;
  std::atomic<bool> relay_online_{false};
  std::optional<Json> live_clients_;  // the peer backend's client status list, as last read
  std::function<void()> on_clients_read_;
  std::once_flag probe_started_;
  std::unique_ptr<Probe> probe_;
};

}  // namespace veltra
