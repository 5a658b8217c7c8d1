#pragma once
// Connection-mode coordinator: does this machine serve its VPN clients
// directly (clients connect to the home router's port) or through a relay
// (relay.h)? It decides, applies the decision and keeps it.
//
// Rules:
// - The backend decides first: provisioning "relay" with a relay record brings
//   the tunnel up with that record.
// - With "direct", the local network decides: only a router that cannot
//   receive connections (CGNAT, no UPnP, a second NAT upstream, a router that
//   refuses the mapping) makes a host with a backend client request a relay.
// - Relay back to direct is not automatic in the periodic check (every
//   client's Endpoint changes and clients must download their files again),
//   unless `relay.auto_direct` is set; an explicit re-evaluation does switch.
// - One bad reading never changes the mode: a no-UPnP reading is repeated
//   before acting, and the periodic check needs CONFIRM_TICKS passes in a row.
// - A machine that is no longer the account's server steps aside.
//
// Threads: the watchdog thread, the command channel's order workers, the
// application's workers and (through pedir_revision only) the ports thread
// enter it. Every decision runs under one lock, so two of them never
// interleave; status() and the read accessors take only a short lock on the
// published state and never wait for a decision in progress (a diagnosis can
// take seconds). pedir_revision only sets an atomic note.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.h"
#include "ostrel/config.h"
#include "ostrel/modo_guardado.h"
#include "ostrel/provisioning.h"
#include "ostrel/relay.h"
#include "ostrel/service.h"

namespace ostrel {

inline constexpr const char* DIRECT = "direct";
inline constexpr const char* RELAY = "relay";

// Classifications of the network diagnosis.
inline constexpr const char* CGNAT = "router_wan_private_or_cgnat";
inline constexpr const char* NO_UPNP = "no_upnp_could_not_read_wan";
inline constexpr const char* WAN_DIFF = "wan_public_but_diff_from_external";
inline constexpr const char* UPNP_NO_PORT = "upnp_ok_but_port_refused";
inline constexpr const char* NO_NAT = "public_ip_on_host";
inline constexpr const char* PUBLIC_ON_ROUTER = "public_ip_on_router";

inline constexpr double CHECK_INTERVAL = 300;  // seconds between watchdog checks
inline constexpr int CONFIRM_TICKS = 2;        // periodic readings in a row before a change
inline constexpr double FRESH_ENOUGH = 60;     // age up to which apply/reevaluate reuse a diagnosis
inline constexpr double GRACIA_SALUDO = 30;    // grace for a freshly raised tunnel's first handshake

// Whether a classification blocks incoming connections.
bool is_blocked(const std::string& classification);
// False for an absent/empty record or a public address on this host; else
// whether the classification blocks incoming connections.
bool needs_relay(const std::optional<veltra::Json>& diagnosis);
std::string relay_reason(const std::optional<veltra::Json>& diagnosis);
// The id of the device that serves the account when it is not this machine.
std::optional<std::string> equipo_ajeno(const Settings& settings, const Provisioning& provisioning);
// The agent's reachability diagnosis with these settings.
std::function<veltra::Json()> default_diagnose(const Settings& settings);

// The backend refuses to relay this machine (a plan without relay): unlike a
// failure to reach it, asking again changes nothing.
class RelayRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the coordinator needs from the backend, bound to this machine (the
// desktop's REST adapter, the setup command's client); any call may throw,
// and the coordinator always catches it.
class CoordinatorApi {
 public:
  virtual ~CoordinatorApi() = default;
  // The backend's provisioning answer, as it came.
  virtual veltra::Json provisioning() = 0;
  // The relay record; a result without `endpoint` counts as failure.
  // RelayRefused when the backend will not relay this machine.
  virtual veltra::Json relay_enable(const std::string& public_key) = 0;
  virtual void relay_disable() = 0;
};

class RelayCoordinator {
 public:
  using PortStatus = std::function<std::optional<veltra::Json>()>;
  using OnChange = std::function<void(const std::string& mode, const Lines& lines)>;
  using OnReplaced = std::function<void(const std::string& other_device)>;
  using Diagnose = std::function<veltra::Json()>;
  using Clock = std::function<double()>;  // monotonic seconds

  // on_change and on_replaced run inside the decision that caused them: they
  // must not wait for another thread that is itself entering the coordinator.
  struct Options {
    std::shared_ptr<CoordinatorApi> api;  // none: this host cannot talk to the backend
    OnChange on_change;
    PortStatus port_status;
    OnReplaced on_replaced;
    // The network diagnosis; the agent's own when not given.
    Diagnose diagnose;
    // The tunnel; a RelayTunnel over the same settings and backend when not given.
    std::shared_ptr<RelayTunnel> tunnel;
    Clock clock;
    // Told as each slow step starts ("network": a fresh diagnosis, "relay": a
    // relay request), so that a host can say what it is waiting for.
    std::function<void(const std::string& step)> on_step;
  };

  RelayCoordinator(Settings settings, wireguard::WireGuardBackend* backend, Options options = {});
  RelayCoordinator(const RelayCoordinator&) = delete;
  RelayCoordinator& operator=(const RelayCoordinator&) = delete;

  veltra::Json status();
  Lines apply(const Provisioning& provisioning);
  Lines request_relay(const std::optional<veltra::Json>& diagnosis = std::nullopt);
  Lines release_relay();
  Lines reevaluate();
  Lines handle_plan(const veltra::Json& message);
  Lines handle_order(const veltra::Json& message);
  Lines refresh(const std::string& action = "reconfigure");
  std::string adopt();
  void pedir_revision(const std::optional<std::string>& reason = std::nullopt);
  Lines watchdog();
  veltra::Json check_network(double max_age = 0);

  // Published state (copies; never wait for a decision in progress).
  std::optional<std::string> mode() const;
  std::optional<veltra::Json> relay_info() const;
  std::optional<std::string> last_error() const;
  // The backend's refusal of the relay, until a relay is granted again.
  std::optional<std::string> relay_refused() const;
  std::optional<veltra::Json> last_diagnose() const;
  std::optional<AccountPlan> plan() const;

  bool auto_direct() const;
  bool plan_excludes_relay() const;
  bool enabled() const;
  RelayTunnel& tunnel() { return *tunnel_; }
  const Settings& settings() const { return settings_; }
  bool has_api() const { return api_ != nullptr; }

 private:
  veltra::Json _con_el_puerto(const veltra::Json& diagnosis);
  bool _needs_relay_confirmed(const veltra::Json& diagnosis);
  // Throws RelayRefused (the mode is then left to the caller).
  veltra::Json _confirmar_clave(const veltra::Json& info);
  // The backend refused the relay: notes it and serves directly.
  Lines _relay_rehusado(const RelayRefused& refusal);
  Lines _go_relay(const veltra::Json& info);
  Lines _go_direct(bool quiet = false);
  Lines _retirarse(const std::string& other);
  bool _tunel_mudo();
  void _notify(const Lines& lines);
  void _recordar_modo(const std::string& mode, const std::optional<veltra::Json>& info);
  void _set_error(const std::string& error);
  double _now() const;
  void _step(const std::string& step) const;

  const Settings settings_;
  const std::shared_ptr<CoordinatorApi> api_;
  const PortStatus port_status_;
  const OnChange on_change_;
  const OnReplaced on_replaced_;
  const Diagnose diagnose_;
  const std::shared_ptr<RelayTunnel> tunnel_;
  const Clock clock_;
  const std::function<void(const std::string&)> on_step_;

  // Held by every decision; recursive because decisions call each other.
  std::recursive_mutex op_mutex_;
  // Guards the published fields below (taken briefly, never around a call out).
  mutable std::mutex state_mutex_;
  std::optional<std::string> mode_;
  std::optional<veltra::Json> relay_info_;
  std::optional<veltra::Json> last_diagnose_;
  std::optional<std::string> last_error_;
  std::optional<std::string> refused_;
  std::optional<AccountPlan> plan_;

  // Touched only under op_mutex_.
  double diagnose_at_ = 0;
  int direct_streak_ = 0;
  int blocked_streak_ = 0;
  std::optional<double> tunel_desde_;

  std::atomic<bool> revisar_ya_{false};
};

// The relay watchdog: runs the coordinator's check every CHECK_INTERVAL
// seconds (or when triggered) and logs each line as "[relay] <line>".
class RelayService : public ThreadService {
 public:
  explicit RelayService(std::shared_ptr<RelayCoordinator> coordinator, double interval = CHECK_INTERVAL);
  ~RelayService() override;
  RelayCoordinator& coordinator() { return *coordinator_; }

 protected:
  // For subclasses that run under a name of their own.
  RelayService(std::shared_ptr<RelayCoordinator> coordinator, double interval, std::string name);
  void tick() override;

 private:
  std::shared_ptr<RelayCoordinator> coordinator_;
};

}  // namespace ostrel
