#include "agent_service.h"

#include <chrono>

#include "autostart.h"
#include "base/interrupt.h"
#include "base/lean_memory.h"
#include "base/log.h"
#include "ostrel/agentfiles.h"
#include "ostrel/config.h"
#include "runlock.h"

VELTRA_LOGGER(lc_agent, "agent_service")

namespace veltra {

namespace {

// How often a wait looks at the stop signal (signal handlers can only set a flag).
constexpr double STOP_POLL = 0.5;

// Credentials are the same when they hold the same keys with the same values,
// whatever order the file lists the keys in (lists keep their order).
bool same_credentials(const Json& a, const Json& b) { return nlohmann::json(a) == nlohmann::json(b); }

}  // namespace

HeadlessAgent::HeadlessAgent(const Config& config, std::unique_ptr<AgentServices> services)
    : config_(config), services_(std::move(services)) {}

void HeadlessAgent::start(const Json& creds) {
  services_->start(creds, [this] {
    retirado_.store(true);
    std::lock_guard lock(wake_mutex_);
    wake_.notify_all();
  });
}

void HeadlessAgent::stop() { services_->stop(); }

void HeadlessAgent::pause(double seconds, const std::function<bool()>& should_stop) {
  using Clock = std::chrono::steady_clock;
  auto to_clock = [](double s) { return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)); };
  Clock::time_point deadline = Clock::now() + to_clock(seconds);
  std::unique_lock lock(wake_mutex_);
  while (!retirado_.load() && !should_stop()) {
    Clock::time_point now = Clock::now();
    if (now >= deadline) return;
    wake_.wait_for(lock, std::min<Clock::duration>(deadline - now, to_clock(STOP_POLL)));
  }
}

int HeadlessAgent::run(const Config& config, const AgentServicesFactory& factory, const AgentTimings& timings,
                       std::function<bool()> should_stop) {
  ostrel::Settings settings(config.agent_overrides());
  std::optional<Json> creds = ostrel::load_agent_credentials(settings);  // unreadable at start: the caller reports it
  if (!creds) {
    log_error(lc_agent(), "No hay credenciales guardadas: abre la app e inicia sesion una vez.");
    return 2;
  }

  HeadlessAgent agent(config, factory(config));
  if (!should_stop) {
    install_interrupt_handler();  // where it cannot be installed, the agent simply runs without it
    should_stop = interrupted;
  }
  RunLock lock(config.data_dir(), RunLock::SERVICE);
  log_info(lc_agent(), "Agente de Veltra Server en marcha (sin interfaz).");

  try {
    while (!should_stop()) {
      if (agent.retirado()) {
        log_warning(lc_agent(),
                    "Veltra dice que este equipo ya no es el servidor de la cuenta: el agente se para y deja de "
                    "arrancar con el sistema.");
        agent.stop();
        lock.release();
        // Under systemd this process belongs to the very unit being disabled:
        // do not wait for its stop, the process ends by itself right after.
        autostart::disable(/*wait=*/false);
        break;
      }

      try {
        std::optional<Json> current = ostrel::load_agent_credentials(settings);
        if (!current) {
          log_info(lc_agent(), "Se ha cerrado la sesion en este equipo: el agente se retira.");
          break;
        }
        if (!same_credentials(*current, *creds)) {
          log_info(lc_agent(), "Han cambiado las credenciales: se arranca con las nuevas.");
          agent.stop();
          creds = std::move(current);
        }
      } catch (const std::exception& e) {
        // when in doubt the agent keeps the credentials it had
        log_warning(lc_agent(), "no se pudieron leer las credenciales: %s", e.what());
      }

      if (lock.acquire()) {
        if (!agent.running()) {
          if (agent.services_->present()) agent.stop();  // a previous start left services behind
          agent.start(*creds);
        }
      } else if (agent.services_->present()) {
        if (agent.running()) log_info(lc_agent(), "La aplicacion ha tomado el relevo; se paran los servicios.");
        agent.stop();
      }

      agent.pause(agent.running() ? timings.serve_pause : timings.wait_for_lock, should_stop);
      // Runs for months on small boards: the heap start-up freed goes back once it is up.
      trim_heap_when_due();
    }
  } catch (...) {
    agent.stop();
    lock.release();
    throw;
  }
  agent.stop();
  lock.release();
  log_info(lc_agent(), "Agente detenido.");
  return 0;
}

}  // namespace veltra
