#include "agent_services.h"

#include <exception>
#include <optional>
#include <string>

#include "base/log.h"
#include "config.h"
#include "ostrel/websocket/notify_service.h"
#include "ostrel/wireguard/backend.h"

VELTRA_LOGGER(lc_agent_services, "agent_services")

namespace veltra {

namespace {

std::string text_of(const Json& creds, const char* key) {
  auto it = creds.find(key);
  return it != creds.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Stops one service; a failure is logged and never keeps the next one from stopping.
template <typename Service>
void stop_one(std::shared_ptr<Service> service, const char* name) {
  if (!service) return;
  try {
    service->stop();
  } catch (const std::exception& e) {
    log_warning(lc_agent_services(), "al parar %s: %s", name, e.what());
  }
}

}  // namespace

ServiceSet::ServiceSet(ostrel::Settings settings) : settings_(std::move(settings)) {}

ServiceSet::~ServiceSet() { stop(); }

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

std::shared_ptr<ostrel::RelayCoordinator> ServiceSet::build_coordinator(ostrel::wireguard::WireGuardBackend* backend,
                                                                        ostrel::RelayCoordinator::Options options) {
  options.port_status = [upnp = std::weak_ptr<ostrel::UpnpService>(ports())]() -> std::optional<Json> {
    auto service = upnp.lock();
    auto result = service ? service->last_result() : nullptr;
    if (!result) return std::nullopt;
    return *result;
  };
  auto coordinator = std::make_shared<ostrel::RelayCoordinator>(settings_, backend, std::move(options));
  std::lock_guard lock(mutex_);
  coordinator_ = coordinator;
  return coordinator;
}

std::shared_ptr<ostrel::NotifyContext> ServiceSet::start_channels(
    const Json& creds, std::shared_ptr<ostrel::wireguard::WireGuardBackend> backend, ChannelHooks hooks) {
  ostrel::ContextOptions options;
  options.ws_token = text_of(creds, "ws_token");
  options.settings = settings_;
  options.upnp_service = ports().get();  // the set keeps it alive while the channels run
  options.backend = std::move(backend);
  options.on_relay_change = std::move(hooks.on_relay_order);
  options.on_plan_change = std::move(hooks.on_plan_order);
  auto ctx = ostrel::build_context(text_of(creds, "device_token"), text_of(creds, "email"), std::move(options));
  ctx->on_unlinked = std::move(hooks.on_unlinked);

  auto notify = std::make_shared<ostrel::NotifyService>(ctx);
  {
    std::lock_guard lock(mutex_);
    notify_ = notify;
  }
  notify->start();
  return ctx;
}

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

void ServiceSet::stop() {
  std::shared_ptr<ostrel::RelayService> watchdog;
  std::shared_ptr<ostrel::NotifyService> notify;
  std::shared_ptr<ostrel::UpnpService> upnp;
  {
    std::lock_guard lock(mutex_);
    watchdog = std::move(watchdog_);
    notify = std::move(notify_);
    upnp = std::move(upnp_);
    coordinator_.reset();
    watchdog_ = nullptr;
    notify_ = nullptr;
    upnp_ = nullptr;
  }
  stop_one(watchdog, "RelayService");
  stop_one(notify, "NotifyService");
  stop_one(upnp, "UpnpService");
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

bool ServiceSet::present() const {
  std::lock_guard lock(mutex_);
  return watchdog_ || notify_ || upnp_ || coordinator_;
}

namespace {

class RealAgentServices : public AgentServices {
 public:
  explicit RealAgentServices(const Config& config)
      : services_(ostrel::Settings(config.agent_overrides())), upnp_interval_(config.upnp_interval()) {}
  ~RealAgentServices() override { stop(); }

  void start(const Json& creds, std::function<void()> on_unlinked) override {
    const ostrel::Settings& settings = services_.settings();
    backend_ = ostrel::wireguard::get_backend(settings);

    services_.start_ports(upnp_interval_);
    log_info(lc_agent_services(), "UPnP en marcha, renovando cada %s s", upnp_interval_);

    // No REST client: without the user's session the agent cannot ask for a relay.
    auto coordinator = services_.build_coordinator(backend_.get());
    if (coordinator->adopt() == ostrel::RELAY)
      log_info(lc_agent_services(), "Este equipo sirve a traves de un relay; se mantiene el tunel.");

    ChannelHooks hooks;
    hooks.on_relay_order = [coordinator](const Json& order) {
      for (const auto& line : coordinator->handle_order(order)) log_info(lc_agent_services(), "[relay] %s", line);
    };
    hooks.on_plan_order = [coordinator](const Json& order) {
      for (const auto& line : coordinator->handle_plan(order)) log_info(lc_agent_services(), "[relay] %s", line);
    };
    hooks.on_unlinked = std::move(on_unlinked);
    services_.start_channels(creds, backend_, std::move(hooks));
    services_.start_watchdog([&] { return std::make_shared<ostrel::RelayService>(coordinator); });
    log_info(lc_agent_services(), "Agente conectado con %s como %s", settings.backend_host(), text_of(creds, "email"));
  }

  void stop() override {
    services_.stop();
    backend_.reset();
  }

  bool running() const override { return services_.running(); }
  bool present() const override { return services_.present(); }

 private:
  ServiceSet services_;
  const int upnp_interval_;
  std::shared_ptr<ostrel::wireguard::WireGuardBackend> backend_;
};

}  // namespace

std::unique_ptr<AgentServices> make_agent_services(const Config& config) {
  return std::make_unique<RealAgentServices>(config);
}

}  // namespace veltra
