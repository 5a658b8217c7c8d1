#include "agent_services.h"

#include <exception>
#include <optional>
#include <string>

#include "base/log.h"
#include "config.h"
#include "ostrel/config.h"
#include "ostrel/relay_mode.h"
#include "ostrel/upnp/upnp.h"
#include "ostrel/websocket/context.h"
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
void stop_one(std::shared_ptr<Service>& service, const char* name) {
  if (!service) return;
  try {
    service->stop();
  } catch (const std::exception& e) {
    log_warning(lc_agent_services(), "al parar %s: %s", name, e.what());
  }
  service.reset();
}

class RealAgentServices : public AgentServices {
 public:
  explicit RealAgentServices(const Config& config)
      : settings_(config.agent_overrides()), upnp_interval_(config.upnp_interval()) {}
  ~RealAgentServices() override { stop(); }

  void start(const Json& creds, std::function<void()> on_unlinked) override {
    backend_ = ostrel::wireguard::get_backend(settings_);

    upnp_ = std::make_shared<ostrel::UpnpService>(settings_.upnp_conf(), upnp_interval_, nullptr, settings_);
    upnp_->start();
    log_info(lc_agent_services(), "UPnP en marcha, renovando cada %s s", upnp_interval_);

    // No REST client: without the user's session the agent cannot ask for a relay.
    ostrel::RelayCoordinator::Options options;
    options.port_status = [upnp = std::weak_ptr<ostrel::UpnpService>(upnp_)]() -> std::optional<Json> {
      auto service = upnp.lock();
      auto result = service ? service->last_result() : nullptr;
      if (!result) return std::nullopt;
      return *result;
    };
    coordinator_ = std::make_shared<ostrel::RelayCoordinator>(settings_, backend_.get(), std::move(options));
    if (coordinator_->adopt() == ostrel::RELAY)
      log_info(lc_agent_services(), "Este equipo sirve a traves de un relay; se mantiene el tunel.");

    ostrel::ContextOptions context;
    context.ws_token = text_of(creds, "ws_token");
    context.settings = settings_;
    context.upnp_service = upnp_.get();
    context.backend = backend_;
    context.on_relay_change = [coordinator = coordinator_](const Json& order) {
      for (const auto& line : coordinator->handle_order(order)) log_info(lc_agent_services(), "[relay] %s", line);
    };
    context.on_plan_change = [coordinator = coordinator_](const Json& order) {
      for (const auto& line : coordinator->handle_plan(order)) log_info(lc_agent_services(), "[relay] %s", line);
    };
    const std::string email = text_of(creds, "email");
    auto ctx = ostrel::build_context(text_of(creds, "device_token"), email, std::move(context));
    ctx->on_unlinked = std::move(on_unlinked);

    notify_ = std::make_shared<ostrel::NotifyService>(ctx);
    notify_->start();
    relay_ = std::make_shared<ostrel::RelayService>(coordinator_);
    relay_->start();
    log_info(lc_agent_services(), "Agente conectado con %s como %s", settings_.backend_host(), email);
  }

  void stop() override {
    stop_one(relay_, "RelayService");
    stop_one(notify_, "NotifyService");
    stop_one(upnp_, "UpnpService");
    coordinator_.reset();
    backend_.reset();
  }

  bool running() const override { return notify_ && notify_->running(); }
  bool present() const override { return relay_ || notify_ || upnp_ || coordinator_; }

 private:
  const ostrel::Settings settings_;
  const int upnp_interval_;
  std::shared_ptr<ostrel::wireguard::WireGuardBackend> backend_;
  std::shared_ptr<ostrel::UpnpService> upnp_;
  std::shared_ptr<ostrel::RelayCoordinator> coordinator_;
  std::shared_ptr<ostrel::NotifyService> notify_;
  std::shared_ptr<ostrel::RelayService> relay_;
};

}  // namespace

std::unique_ptr<AgentServices> make_agent_services(const Config& config) {
  return std::make_unique<RealAgentServices>(config);
}

}  // namespace veltra
