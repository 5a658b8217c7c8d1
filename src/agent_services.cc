/*
 * Builds, holds and tears down the background services of the agent: port mapping, relay
 * coordinator, backend channels and relay watchdog. RealAgentServices brings them up in that order
 * on top of a ServiceSet, because each step uses what the earlier ones stored. One mutex guards
 * the set's shared pointers and is released before a service is started, stopped or queried.
 * Orders from the backend arrive through the channels' hooks and end in the coordinator. stop()
 * empties the set first and then ends the services within a time bound, so it can be repeated and
 * a new start can follow.
 */
#include "agent_services.h"

#include <exception>
#include <optional>
#include <string>

#include "base/log.h"
#include "config.h"
#include "ostrel/service_stop.h"
#include "ostrel/websocket/notify_service.h"
#include "ostrel/wireguard/backend.h"

VELTRA_LOGGER(lc_agent_services, "agent_services")

namespace veltra {

ServiceSet::ServiceSet(ostrel::Settings settings, double stop_bound)
    : settings_(std::move(settings)), stop_bound_(stop_bound) {}

// After an explicit stop() this second one finds the pointers empty and has nothing left to end.
ServiceSet::~ServiceSet() { stop(); }

// The service is stored before it starts, so if start() throws, the set still holds it and stop()
// can clean up. Call stop() before starting again, since the assignment replaces the earlier
// pointer.
std::shared_ptr<ostrel::UpnpService> ServiceSet::start_ports(double interval,
                                                             ostrel::UpnpService::OnChange on_change) {
  auto upnp = std::make_shared<ostrel::UpnpService>(settings_.upnp_conf(), interval, std::move(on_change), settings_);
  {
    std::lock_guard lock(mutex_);
    upnp_ = upnp;
  }
  upnp->start();
  return upnp;
}

std::shared_ptr<ostrel::RelayCoordinator> ServiceSet::build_coordinator(
    std::shared_ptr<ostrel::wireguard::WireGuardBackend> backend, ostrel::RelayCoordinator::Options options) {
  // ports() is read once, here, so start_ports() has to come first; otherwise the weak pointer
  // stays empty and the status is always nullopt. Being weak, it does not let the coordinator
  // prolong the port service's life. A service that is gone or has no result yet also gives
  // nullopt.
  options.port_status = [upnp = std::weak_ptr<ostrel::UpnpService>(ports())]() -> std::optional<Json> {
    auto service = upnp.lock();
    auto result = service ? service->last_result() : nullptr;
    if (!result) return std::nullopt;
    return *result;
  };
  // The coordinator gets a bare backend pointer, which is why the set stores the owning pointer
  // next to it and stop() hands both on together.
  auto coordinator = std::make_shared<ostrel::RelayCoordinator>(settings_, backend.get(), std::move(options));
  std::lock_guard lock(mutex_);
  backend_ = std::move(backend);
  coordinator_ = coordinator;
  return coordinator;
}

std::shared_ptr<ostrel::NotifyContext> ServiceSet::start_channels(
    const ostrel::ChannelCredentials& creds, std::shared_ptr<ostrel::wireguard::WireGuardBackend> backend,
    ChannelHooks hooks) {
  ostrel::ContextOptions options;
  options.ws_token = creds.ws_token.value_or("");
  options.settings = settings_;
  options.upnp_service = ports().get();  // the set keeps it alive while the channels run
  options.backend = std::move(backend);
  options.on_relay_change = std::move(hooks.on_relay_order);
  options.on_plan_change = std::move(hooks.on_plan_order);
  auto ctx = ostrel::build_context(creds.device_token, creds.email, std::move(options));
  // Hooks and context are complete before the service starts, so its first message already finds
  // them.
  ctx->on_unlinked = std::move(hooks.on_unlinked);

  auto notify = std::make_shared<ostrel::NotifyService>(ctx);
  {
    std::lock_guard lock(mutex_);
    notify_ = notify;
  }
  notify->start();
  return ctx;
}

// Returns false, without calling `make`, when a watchdog is already stored. `make` runs with
// mutex_ held, so it must not call the set's locking methods, such as coordinator() or ports():
// the mutex is not recursive and the thread would block itself.
bool ServiceSet::start_watchdog(const std::function<std::shared_ptr<ostrel::RelayService>()>& make) {
  std::shared_ptr<ostrel::RelayService> watchdog;
  {
    std::lock_guard lock(mutex_);
    if (watchdog_) return false;
    watchdog_ = watchdog = make();
  }
  watchdog->start();
  return true;
}

// Ownership moves to locals under the lock and the waiting happens outside it, so the accessors
// answer at once, with null, while services are still ending. Of two overlapping calls, each
// service goes to just one.
void ServiceSet::stop() {
  std::shared_ptr<ostrel::wireguard::WireGuardBackend> backend;
  std::shared_ptr<ostrel::RelayCoordinator> coordinator;
  std::shared_ptr<ostrel::RelayService> watchdog;
  std::shared_ptr<ostrel::NotifyService> notify;
  std::shared_ptr<ostrel::UpnpService> upnp;
  {
    std::lock_guard lock(mutex_);
    backend = std::move(backend_);
    coordinator = std::move(coordinator_);
    watchdog = std::move(watchdog_);
    notify = std::move(notify_);
    upnp = std::move(upnp_);
    backend_ = nullptr;
    coordinator_ = nullptr;
    watchdog_ = nullptr;
    notify_ = nullptr;
    upnp_ = nullptr;
  }
  // The whole stop stays within its bound: a service whose thread is stuck
  // (a router that never answers, an outside program that hangs) is left
  // behind with what it uses, and released when it ends by itself.
  std::vector<std::string> left = ostrel::stop_together(
      {ostrel::stop_target("RelayService", watchdog), ostrel::stop_target("NotifyService", notify),
       ostrel::stop_target("UpnpService", upnp)},
      stop_bound_);
  // With every service ended, the locals are released on return in reverse order of declaration,
  // the backend last.
  if (left.empty()) return;
  std::string names;
  for (const auto& n : left) names += (names.empty() ? "" : ", ") + n;
  log_warning(lc_agent_services(), "no terminaron a tiempo al parar: %s; se dejan atras", names);
  // Members go in reverse order: the services before what their threads use.
  struct LeftBehind {
    std::shared_ptr<ostrel::wireguard::WireGuardBackend> backend;
    std::shared_ptr<ostrel::RelayCoordinator> coordinator;
    std::shared_ptr<ostrel::UpnpService> upnp;
    std::shared_ptr<ostrel::NotifyService> notify;
    std::shared_ptr<ostrel::RelayService> watchdog;
  };
  // All five pointers go along even if a single service is late, because its thread may still use
  // the others: the channels, for instance, hold the port service as a bare pointer.
  ostrel::release_in_background(std::make_shared<LeftBehind>(LeftBehind{
      std::move(backend), std::move(coordinator), std::move(upnp), std::move(notify), std::move(watchdog)}));
}

std::shared_ptr<ostrel::UpnpService> ServiceSet::ports() const {
  std::lock_guard lock(mutex_);
  return upnp_;
}

std::shared_ptr<ostrel::RelayCoordinator> ServiceSet::coordinator() const {
  std::lock_guard lock(mutex_);
  return coordinator_;
}

std::shared_ptr<ostrel::NotifyService> ServiceSet::channels() const {
  std::lock_guard lock(mutex_);
  return notify_;
}

// Null before start_channels() and after stop(); the returned pointer shares ownership, so the
// context outlives a stop that happens meanwhile.
std::shared_ptr<ostrel::NotifyContext> ServiceSet::context() const {
  auto notify = channels();
  return notify ? notify->ctx : nullptr;
}

std::shared_ptr<ostrel::RelayService> ServiceSet::watchdog() const {
  std::lock_guard lock(mutex_);
  return watchdog_;
}

bool ServiceSet::running() const {
  auto notify = channels();
  return notify && notify->running();
}

// Can be true while running() is false, for example when ports started but the channels failed.
// The agent's loop uses that difference to call stop() before it tries again. The backend needs no
// check, as it is stored together with the coordinator.
bool ServiceSet::present() const {
  std::lock_guard lock(mutex_);
  return watchdog_ || notify_ || upnp_ || coordinator_;
}

namespace {

class RealAgentServices : public AgentServices {
 public:
  RealAgentServices(const Config& config, double stop_bound)
      : services_(ostrel::Settings(config.agent_overrides()), stop_bound), upnp_interval_(config.upnp_interval()) {}
  ~RealAgentServices() override { stop(); }

  // Credentials and backend are resolved before anything starts, so an exception there leaves the
  // set empty. A later one leaves the services started so far in place, with present() true, until
  // stop() is called.
  void start(const Json& saved, std::function<void()> on_unlinked) override {
    const ostrel::Settings& settings = services_.settings();
    const ostrel::ChannelCredentials creds = ostrel::parse_credentials(saved);
    std::shared_ptr<ostrel::wireguard::WireGuardBackend> backend = ostrel::wireguard::get_backend(settings);

    services_.start_ports(upnp_interval_);
    log_info(lc_agent_services(), "UPnP en marcha, renovando cada %s s", upnp_interval_);

    // No REST client: without the user's session the agent cannot ask for a relay.
    auto coordinator = services_.build_coordinator(backend);
    // Adoption comes before the channels open, so no order can reach the coordinator ahead of it.
    if (coordinator->adopt() == ostrel::RELAY)
      log_info(lc_agent_services(), "Este equipo sirve a traves de un relay; se mantiene el tunel.");

    ChannelHooks hooks;
    // The lambda owns a share of the coordinator, so an order still being handled during stop()
    // keeps a live object even though the set has let go of it.
    hooks.on_relay_order = [coordinator](const Json& order) {
      for (const auto& line : coordinator->handle_order(order)) log_info(lc_agent_services(), "[relay] %s", line);
    };
    hooks.on_plan_order = [coordinator](const Json& order) {
      for (const auto& line : coordinator->handle_plan(order)) log_info(lc_agent_services(), "[relay] %s", line);
    };
    hooks.on_unlinked = std::move(on_unlinked);
    services_.start_channels(creds, backend, std::move(hooks));
    // Capturing by reference works because `make` is called before start_watchdog() returns and is
    // not kept.
    services_.start_watchdog([&] { return std::make_shared<ostrel::RelayService>(coordinator); });
    log_info(lc_agent_services(), "Agente conectado con %s como %s", settings.backend_host(), creds.email);
  }

  void stop() override { services_.stop(); }

  bool running() const override { return services_.running(); }
  bool present() const override { return services_.present(); }

 private:
  ServiceSet services_;
  const int upnp_interval_;
};

}  // namespace

std::unique_ptr<AgentServices> make_agent_services(const Config& config) {
  return make_agent_services_within(config, SERVICES_STOP_BOUND);
}

// Lets the caller choose how long stop() may wait; make_agent_services() passes the usual bound.
std::unique_ptr<AgentServices> make_agent_services_within(const Config& config, double stop_bound) {
  return std::make_unique<RealAgentServices>(config, stop_bound);
}

}  // namespace veltra
