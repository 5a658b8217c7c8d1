// Stopping the agent's real services stays within its bound even when one of
// them is stuck in an outside program that never ends. Everything outside is
// scripted: the programs (a fake runner), the router (a UPnP client that finds
// none) and the backend (a closed loopback port, so the channels only wait).
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "agent_services.h"
#include "base/files.h"
#include "config.h"
#include "fake_process_runner.h"
#include "log_lines.h"
#include "netns.h"
#include "ostrel/service_stop.h"
#include "ostrel/upnp/natpmp.h"
#include "ostrel/upnp/igd.h"
#include "temp_dir.h"

namespace veltra {
namespace {

using testing::FakeProcessRunner;
using testing::TempDir;

struct NoRouter : ostrel::IgdClient {
  std::vector<ostrel::UpnpDevice> discover() override { return {}; }
};

// An outside program that does not end until the test lets it.
struct HungProgram {
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  void enter() {
    std::unique_lock lock(mutex);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [this] { return released; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    cv.notify_all();
  }
  bool wait_entered(double seconds) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return entered; });
  }
};

TEST(AgentServicesStop, AWatchdogStuckInAnOutsideProgramDoesNotHoldTheStop) {
  // Outlive the test on purpose: the service left behind still returns
  // through the runner once the program is released.
  static TempDir dir;
  static FakeProcessRunner& runner = *new FakeProcessRunner;
  auto hung = std::make_shared<HungProgram>();
  ScopedProcessRunner scoped(runner);
  NoRouter no_router;
  ostrel::ScopedIgdClient scoped_router(no_router);
  ostrel::natpmp::ScopedRouterAddress no_pcp(std::nullopt);  // nor PCP, nor NAT-PMP
  testing::LogLines log;

  // A relay tunnel on disk: the watchdog reads its handshake with `wg show`, which hangs.
  auto wg = dir.write("bin/wg", "");
  std::filesystem::permissions(wg, std::filesystem::perms::owner_all);
  testing::ScopedEnv path("PATH", (dir / "bin").c_str());
  runner.on({wg.string(), "show"}, [hung](const Argv&, const RunOptions&) {
    hung->enter();
    // Once released: a tunnel that shook hands just now, so the watchdog's
    // tick ends without anything else to do.
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return RunResult{0, "k\tk\t51820\toff\npeer\tpsk\t192.0.2.9:51820\t10.0.0.0/8\t" + std::to_string(now.count()) +
                            "\t10\t20\t25\n", {}};
  });
  dir.write("data/wg-relay.conf", "[Interface]\nPrivateKey = x\n");
  dir.write("config.ini", "[agent]\ndata_dir = " + (dir / "data").string() +
                              "\n[backend]\nbase_url = http://127.0.0.1:9\n"
                              "[network]\nip_echo_services = http://127.0.0.1:9/\nprobe_host = 127.0.0.1\n"
                              "probe_port = 9\n");
  Config config(dir / "config.ini");
  auto services = make_agent_services_within(config, 1.0);
  services->start(Json{{"device_token", "t"}, {"email", "ana@example.com"}, {"ws_token", "w"}}, nullptr);
  ASSERT_TRUE(hung->wait_entered(30)) << "the watchdog never ran its program";

  auto stopped = std::async(std::launch::async, [&] {
    services->stop();
    return services->present();
  });
  // The stop returns while the program still hangs (generous guard, not a measure).
  bool returned = stopped.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  hung->release();
  ASSERT_TRUE(returned) << "the stop waited for the hung program";
  EXPECT_FALSE(stopped.get());
  EXPECT_TRUE(log.contains("WARNING no terminaron a tiempo al parar: RelayService; se dejan atras"));
  // No outside program of the services runs without a time-out of its own.
  for (const auto& call : runner.calls()) EXPECT_GT(call.options.timeout, 0) << describe_argv(call.argv);
  // The service left behind ends its tick once the program is released; it
  // must be gone before this test's router and log go, and before the
  // program exits under it (a guard, not a measure).
  for (int i = 0; i < 600 && ostrel::pending_releases() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ostrel::pending_releases(), 0) << "the service left behind never ended";
}

}  // namespace
}  // namespace veltra
