#pragma once
// The services that serve this machine: router ports over UPnP, the two
// backend channels and the connection-mode coordinator with its watchdog.
// Whoever serves builds them here, the one way: the background agent (with
// the credentials of agent.yaml) and the desktop application (with the
// provisioning record and the signed-in user's session).

#include <functional>
#include <memory>
#include <mutex>

#include "agent_service.h"
#include "base/json.h"
#include "ostrel/config.h"
#include "ostrel/provisioning.h"
#include "ostrel/relay_mode.h"
#include "ostrel/upnp/upnp.h"
#include "ostrel/websocket/context.h"

namespace ostrel {
class NotifyService;
namespace wireguard {
class WireGuardBackend;
}
}  // namespace ostrel

namespace veltra {

class Config;

// Seconds that stopping all the services may take together.
inline constexpr double SERVICES_STOP_BOUND = 10.0;

// What the layer above hears from the backend channels.
struct ChannelHooks {
  std::function<void(const Json& order)> on_relay_order;
  std::function<void(const Json& order)> on_plan_order;
  // The backend has refused this machine for good (called on the channels' event loop).
  std::function<void()> on_unlinked;
};

// One set of serving services. Built step by step by its owner, in the
// owner's order; stopped as a whole. Every accessor hands out a snapshot
// that stays usable while another thread stops the set.
class ServiceSet {
 public:
  explicit ServiceSet(ostrel::Settings settings, double stop_bound = SERVICES_STOP_BOUND);
  ~ServiceSet();
  ServiceSet(const ServiceSet&) = delete;
  ServiceSet& operator=(const ServiceSet&) = delete;

  const ostrel::Settings& settings() const { return settings_; }

  // Starts the ports service on the settings' ports file, renewing every `interval` seconds.
  std::shared_ptr<ostrel::UpnpService> start_ports(double interval, ostrel::UpnpService::OnChange on_change = nullptr);
  // The coordinator over `backend` (kept by the set from now on); its port
  // status is the ports service's last result (none without a ports service
  // or before its first run).
  std::shared_ptr<ostrel::RelayCoordinator> build_coordinator(
      std::shared_ptr<ostrel::wireguard::WireGuardBackend> backend, ostrel::RelayCoordinator::Options options = {});
  // Builds the channel context from the credentials and starts the notify
  // service with it.
  std::shared_ptr<ostrel::NotifyContext> start_channels(const ostrel::ChannelCredentials& creds,
                                                        std::shared_ptr<ostrel::wireguard::WireGuardBackend> backend,
                                                        ChannelHooks hooks);
  // Starts the watchdog made by `make` unless one runs already; true when it started one.
  bool start_watchdog(const std::function<std::shared_ptr<ostrel::RelayService>()>& make);

  // Stops the watchdog, the channels and the ports service within the set's
  // bound, and drops the coordinator; a failure of one is logged and the
  // others still stop. A service still running when the bound is over is left
  // behind with what it uses, and released when it ends by itself.
  void stop();

  std::shared_ptr<ostrel::UpnpService> ports() const;
  std::shared_ptr<ostrel::RelayCoordinator> coordinator() const;
  std::shared_ptr<ostrel::NotifyService> channels() const;
  std::shared_ptr<ostrel::NotifyContext> context() const;
  std::shared_ptr<ostrel::RelayService> watchdog() const;
  // The channels exist and their thread is alive.
  bool running() const;
  // Any service object exists (also one left behind by a failed or ended start).
  bool present() const;

 private:
  const ostrel::Settings settings_;
  const double stop_bound_;
  mutable std::mutex mutex_;
  std::shared_ptr<ostrel::wireguard::WireGuardBackend> backend_;
  std::shared_ptr<ostrel::UpnpService> upnp_;
  std::shared_ptr<ostrel::RelayCoordinator> coordinator_;
  std::shared_ptr<ostrel::NotifyService> notify_;
  std::shared_ptr<ostrel::RelayService> watchdog_;
};

// The services for `HeadlessAgent::run`, built from the application's settings.
std::unique_ptr<AgentServices> make_agent_services(const Config& config);
// The same with another bound for their stop (tests).
std::unique_ptr<AgentServices> make_agent_services_within(const Config& config, double stop_bound);

}  // namespace veltra
