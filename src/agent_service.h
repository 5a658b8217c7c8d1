#pragma once
// The background agent (`--agent`): what the system starts at boot so that the
// VPN server keeps serving without anyone signed in. It serves while the run
// lock is free or its own and steps aside while the desktop application holds
// it; it ends when the link data disappears and retires for good when the
// backend says this machine no longer serves the account.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "base/json.h"
#include "config.h"

namespace veltra {

// The agent services as the run loop sees them: router ports, the backend
// channels and the relay watchdog, started together and stopped together.
class AgentServices {
 public:
  virtual ~AgentServices() = default;
  // Starts every service with the credentials of agent.yaml. `on_unlinked` is
  // called (from a service thread) when the backend has retired this machine.
  virtual void start(const Json& creds, std::function<void()> on_unlinked) = 0;
  // Stops whatever runs; a failure of one service is logged and the others still stop.
  virtual void stop() = 0;
  // True while the backend channels run.
  virtual bool running() const = 0;
  // True while any service object exists (also one left behind by a failed or ended start).
  virtual bool present() const = 0;
};

using AgentServicesFactory = std::function<std::unique_ptr<AgentServices>(const Config&)>;

struct AgentTimings {
  double serve_pause = 5.0;     // between passes while serving
  double wait_for_lock = 30.0;  // between passes while the application serves
};

class HeadlessAgent {
 public:
  static constexpr double WAIT_FOR_LOCK = 30.0;

  HeadlessAgent(const Config& config, std::unique_ptr<AgentServices> services);

  void start(const Json& creds);
  void stop();
  bool running() const { return services_->running(); }
  bool retirado() const { return retirado_.load(); }

  // The agent's main loop; returns the exit code: 0 after an orderly end, 2
  // without saved credentials. An error while starting the services is
  // rethrown after the services were stopped and the lock released.
  // `should_stop` is polled between short waits (default: SIGINT/SIGTERM seen).
  static int run(const Config& config, const AgentServicesFactory& factory, const AgentTimings& timings = {},
                 std::function<bool()> should_stop = nullptr);

 private:
  // Waits up to `seconds`, returning early on retirement or when `should_stop` says so.
  void pause(double seconds, const std::function<bool()>& should_stop);

  const Config& config_;
  std::unique_ptr<AgentServices> services_;
  std::atomic<bool> retirado_{false};
  std::mutex wake_mutex_;
  std::condition_variable wake_;
};

}  // namespace veltra
