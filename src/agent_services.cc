#include "agent_services.h"

#include <exception>
#include <optional>
#include <string>

#include "base/log.h"
#include "config.h"
#include "ostrel/config.h"
#include "ostrel/relay_mode.h"
#include "ostrel/service_stop.h"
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

class RealAgentServices : public AgentServices {
 public:
  RealAgentServices(const Config& config, double stop_bound)
      : settings_(config.agent_overrides()), upnp_interval_(config.upnp_interval()), stop_bound_(stop_bound) {}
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

  // The whole stop stays within its bound: a service whose thread is stuck
  // (a router that never answers, an outside program that hangs) is left
  // behind with what it uses, and released when it ends by itself.
  void stop() override {
    std::vector<std::string> left =
        ostrel::stop_together({ostrel::stop_target("RelayService", relay_), ostrel::stop_target("NotifyService", notify_),
                               ostrel::stop_target("UpnpService", upnp_)},
                              stop_bound_);
    if (!left.empty()) {
      std::string names;
      for (const auto& n : left) names += (names.empty() ? "" : ", ") + n;
      log_warning(lc_agent_services(), "no terminaron a tiempo al parar: %s; se dejan atras", names);
      // Members go in reverse order: the services before what their threads use.
      struct LeftBehind {
        std::shared_ptr<ostrel::wireguard::WireGuardBackend> backend;
        std::shared_ptr<ostrel::RelayCoordinator> coordinator;
        std::shared_ptr<ostrel::UpnpService> upnp;
        std::shared_ptr<ostrel::NotifyService> notify;
        std::shared_ptr<ostrel::RelayService> relay;
      };
      ostrel::release_in_background(std::make_shared<LeftBehind>(
          LeftBehind{std::move(backend_), std::move(coordinator_), std::move(upnp_), std::move(notify_), std::move(relay_)}));
    }
    relay_.reset();
    notify_.reset();
    upnp_.reset();
    coordinator_.reset();
    backend_.reset();
  }

  bool running() const override { return notify_ && notify_->running(); }
  bool present() const override { return relay_ || notify_ || upnp_ || coordinator_; }

 private:
  const ostrel::Settings settings_;
  const int upnp_interval_;
  const double stop_bound_;
  std::shared_ptr<ostrel::wireguard::WireGuardBackend> backend_;
  std::shared_ptr<ostrel::UpnpService> upnp_;
  std::shared_ptr<ostrel::RelayCoordinator> coordinator_;
  std::shared_ptr<ostrel::NotifyService> notify_;
  std::shared_ptr<ostrel::RelayService> relay_;
};

}  // namespace

std::unique_ptr<AgentServices> make_agent_services(const Config& config) {
  return make_agent_services_within(config, SERVICES_STOP_BOUND);
}

std::unique_ptr<AgentServices> make_agent_services_within(const Config& config, double stop_bound) {
  return std::make_unique<RealAgentServices>(config, stop_bound);
}

}  // namespace veltra
