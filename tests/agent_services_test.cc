// The background agent as it runs at boot: a real `veltra-server --agent`
// process with its real services against the backend simulator. It opens
// both channels and reports; when the backend refuses this machine twice it
// retires: exit code 0, lock file gone, start at boot disabled.
//
// The test process moves into a network namespace of its own with only the
// loopback interface, so that the agent's router discovery and address
// probes cannot leave this machine; the simulator runs in it too.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "autostart.h"
#include "backend_sim.h"
#include "base/files.h"
#include "base/process_runner.h"
#include "netns.h"
#include "ostrel/agentfiles.h"
#include "ostrel/config.h"
#include "runlock.h"
#include "temp_dir.h"
#include "test_paths.h"

namespace veltra {
namespace {

namespace fs = std::filesystem;
using testing::BackendSim;
using testing::TempDir;
using testing::wait_until;

constexpr const char* kEmail = "ana@example.com";
constexpr const char* kDevice = "equipo-agente";

// Why the test cannot run here, or an empty text. Enters the private network
// namespace on the first call (it lasts as long as this process).
std::string isolation_problem() {
  static const std::string problem = [] () -> std::string {
    if (geteuid() != 0) return "needs root for a private network namespace";
    if (unshare(CLONE_NEWNET) != 0) return "cannot create a network namespace";
    try {
      if (process_runner().run({"ip", "link", "set", "lo", "up"}).exit_code != 0) return "cannot bring up lo";
    } catch (const ProcessError& e) {
      return std::string("ip is missing: ") + e.what();
    }
    return {};
  }();
  return problem;
}

// The agent process, stopped by its pid (and reaped) whatever the test does.
class AgentProcess {
 public:
  AgentProcess(const fs::path& exe, const RunOptions& options)
      : child_(process_runner().spawn({exe.string(), "--agent", "--no-admin"}, options)) {}
  ~AgentProcess() {
    if (child_->wait_for(0)) return;
    child_->terminate();
    child_->wait_for(60);
  }
  long pid() const { return child_->pid(); }
  std::optional<int> wait(double seconds) { return child_->wait_for(seconds); }

 private:
  std::unique_ptr<ChildProcess> child_;
};

class AgentServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Retiring removes the system's unit file: never on a machine where the agent is installed.
    if (fs::exists(autostart::unit_file())) GTEST_SKIP() << "the agent's unit file is installed on this machine";
    if (std::string problem = isolation_problem(); !problem.empty()) GTEST_SKIP() << problem;

    BackendSim::Options options;
    options.state_file = dir_ / "sim.json";
    sim_ = std::make_unique<BackendSim>(options);
    sim_->add_account({{"email", kEmail}, {"password", "pw"}});
    Json ready = sim_->link_device(kEmail, "pw", kDevice);
    ASSERT_EQ(ready["state"], "ready") << ready.dump();

    // config.ini is read from the executable's own folder: a copy of it gets one.
    fs::create_directories(dir_ / "app");
    veltra::testing::copy_program(veltra::testing::built("veltra-server"), exe());
    std::string port = std::to_string(sim_->port());
    dir_.write("app/config.ini", "[backend]\nbase_url = " + sim_->url() +
                                     "\n[agent]\ndata_dir = " + data().string() +
                                     "\n[wireguard]\ninterface_name = " + testing::unique_name("wgag") +
                                     "\n[network]\nip_echo_services = " + sim_->url() + "/sin-eco/" +
                                     "\nprobe_host = 127.0.0.1\nprobe_port = " + port + "\n");
    ostrel::Settings settings(Json{{"data_dir", data().string()}});
    ostrel::write_agent_files(settings, ready);
    write_file_atomic(data() / "device_id", kDevice);

    // systemctl as the agent sees it: records what it was asked and returns at once.
    dir_.write("bin/systemctl", "#!/bin/sh\necho \"$*\" >> '" + (dir_ / "systemctl.log").string() + "'\n");
    fs::permissions(dir_ / "bin/systemctl", fs::perms::owner_all);
  }

  fs::path exe() const { return dir_ / "app" / "veltra-server"; }
  fs::path data() const { return dir_ / "data"; }
  RunOptions agent_options() const {
    RunOptions options;
    options.env["PATH"] = (dir_ / "bin").string() + ":" + env_var("PATH").value_or("/usr/bin:/bin");
    return options;
  }
  int opens(const std::string& channel) {
    int n = 0;
    for (const auto& e : sim_->received("channel_events")) n += e["event"] == "open" && e["channel"] == channel;
    return n;
  }
  std::string log() const { return read_file(data() / "veltra-server.log").value_or(""); }

  TempDir dir_;
  std::unique_ptr<BackendSim> sim_;
};

TEST_F(AgentServicesTest, ServesBothChannelsAndRetiresAfterTwoRefusals) {
  AgentProcess agent(exe(), agent_options());

  // Both channels open for this machine; the status channel reports, the
  // command channel announces itself.
  ASSERT_TRUE(wait_until([&] { return opens("status") >= 1 && opens("commands") >= 1; }, 60)) << log();
  Json status = sim_->wait_for("status_messages", [](const Json& m) { return m["device_id"] == kDevice; }, 60);
  ASSERT_FALSE(status.is_null()) << log();
  EXPECT_EQ(status["email"], kEmail);
  Json ready = sim_->wait_for(
      "command_frames", [](const Json& f) { return f["message"].value("content", "") == "agent ready"; }, 60);
  EXPECT_FALSE(ready.is_null());
  EXPECT_EQ(read_file(data() / LOCK_FILE).value_or(""), RunLock::record_text(agent.pid(), "service"));
  std::string started = log();
  EXPECT_NE(started.find("UPnP en marcha, renovando cada 120 s"), std::string::npos) << started;
  EXPECT_NE(started.find("Agente conectado con " + sim_->host() + " como " + kEmail), std::string::npos) << started;

  // From now on the backend says this machine no longer serves the account.
  sim_->close_channels(4003, "all", true);
  std::optional<int> code = agent.wait(120);
  ASSERT_TRUE(code.has_value()) << "the agent did not retire\n" << log();
  EXPECT_EQ(*code, 0);
  EXPECT_FALSE(fs::exists(data() / LOCK_FILE));
  std::string ended = log();
  EXPECT_NE(ended.find("Veltra dice que este equipo ya no es el servidor de la cuenta"), std::string::npos) << ended;
  EXPECT_NE(ended.find("Agente detenido."), std::string::npos);
  EXPECT_EQ(ended.find("al parar"), std::string::npos) << ended;
  // Disabled without waiting for the stop of its own unit (that would be this very process).
  EXPECT_EQ(read_file(dir_ / "systemctl.log").value_or(""),
            std::string("disable --now --no-block ") + autostart::UNIT_NAME + "\ndaemon-reload\n");
}

}  // namespace
}  // namespace veltra
