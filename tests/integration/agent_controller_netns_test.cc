// The agent controller for real: the backend simulator, a wireguard-go server
// and miniupnpd as the home router, each in network namespaces this test
// makes. The test thread (and every thread the controller starts from it)
// lives on LAN host A behind the router; the simulator runs there too, on its
// loopback, and outside programs run there through the namespace runner.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "../ostrel/upnp/miniupnpd_router.h"
#include "auth/auth_client.h"
#include "backend_sim.h"
#include "base/files.h"
#include "base/log.h"
#include "i18n.h"
#include "integration/agent_controller.h"
#include "netns.h"
#include "ostrel/agentfiles.h"
#include "ostrel/relay.h"
#include "ostrel/upnp/igd.h"
#include "ostrel/upnp/upnp.h"
#include "ostrel/wireguard/keys.h"
#include "ostrel/wireguard/tunnel.h"
#include "runlock.h"
#include "temp_dir.h"
#include "test_paths.h"

namespace veltra {
namespace {

namespace fs = std::filesystem;
using ostrel::testing::EnterNetns;
using ostrel::testing::MiniupnpdRouter;
using testing::BackendSim;
using testing::NetnsRunner;
using testing::TempDir;
using testing::wait_until;

constexpr const char* kAppEmail = "ana@example.com";
constexpr const char* kPassword = "pw";
constexpr const char* kAppDevice = "equipo-app";
constexpr const char* kHostA = "10.251.1.2";
constexpr int kPort = 51820;
constexpr const char* kRouterLan = "10.251.1.1";
constexpr int kProbePort = 8099;

std::vector<std::string> names_of(const Json& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row["name"]);
  return out;
}

int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class ControllerNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string reason = testing::netns_unavailable_reason(true); !reason.empty()) GTEST_SKIP() << reason;
    if (std::string reason = ostrel::testing::router_unavailable_reason(); !reason.empty()) GTEST_SKIP() << reason;

    router_ = std::make_unique<MiniupnpdRouter>();
    ASSERT_TRUE(router_->ok);
    inside_ = std::make_unique<EnterNetns>(router_->lan_a);
    ASSERT_TRUE(inside_->ok());
    runner_ = std::make_unique<NetnsRunner>(router_->lan_a);
    scoped_runner_ = std::make_unique<ScopedProcessRunner>(*runner_);
    scoped_igd_ = std::make_unique<ostrel::ScopedIgdClient>(quick_igd_);
    ASSERT_TRUE(wait_until([] { return ostrel::find_igd() != nullptr; }, 60, 0.2)) << "miniupnpd never answered";

    // The address probe must leave through the LAN side (the router maps only
    // to the host that asks) and the connectivity check must find a listener there.
    // It also serves the public-address echo: the router's WAN address as the world would see it.
    dir_.write("probe/eco/index.html", std::string(ostrel::testing::ROUTER_EXT_IP) + "\n");
    router_->router.spawn({"python3", "-m", "http.server", std::to_string(kProbePort), "--bind", kRouterLan,
                           "--directory", (dir_ / "probe").string()});

    BackendSim::Options options;
    options.state_file = dir_ / "sim.json";
    sim_ = std::make_unique<BackendSim>(options);
    sim_->add_account({{"email", kAppEmail}, {"password", kPassword}, {"vpn_name", "Casa"}});
    write_file_atomic(data() / "device_id", kAppDevice);

    iface_ = testing::unique_name("wgsrv");
    dir_.write("config.ini", "[backend]\nbase_url = " + sim_->url() + "\n[agent]\ndata_dir = " + data().string() +
                                 "\n[wireguard]\ninterface_name = " + iface_ + "\nlisten_port = " +
                                 std::to_string(kPort) + "\nendpoint_host = " + kHostA + "\nclient_dns = \n" +
                                 "[network]\nip_echo_services = http://" + kRouterLan + ":" + std::to_string(kProbePort) + "/eco" +
                                 "\nprobe_host = " + kRouterLan + "\nprobe_port = " + std::to_string(kProbePort) + "\n");
    config_ = std::make_unique<Config>(dir_ / "config.ini");
    setup_logging(data());

    // The WireGuard server the controller's peer backend manages.
    server_conf_ = config_->server_conf_path();
    dir_.write(fs::relative(server_conf_, dir_.path()).string(),
               "[Interface]\nPrivateKey = " + ostrel::wireguard::genkey() + "\nAddress = 10.230.0.1/24\nListenPort = " +
                   std::to_string(kPort) + "\n");
    ASSERT_NO_THROW(ostrel::wireguard::up(server_conf_, iface_));

    auth_ = std::make_unique<AuthClient>(*config_);
    auth_->login(kAppEmail, kPassword);
    env_.relay_interface = testing::unique_name("wgrly");
  }

  void TearDown() override {
    controller_.reset();
    auth_.reset();
    if (!iface_.empty() && scoped_runner_) ostrel::wireguard::down(iface_, server_conf_);
    sim_.reset();
    scoped_igd_.reset();
    scoped_runner_.reset();
    runner_.reset();
    inside_.reset();
    router_.reset();
  }

  AgentController& controller() {
    if (!controller_) controller_ = std::make_unique<AgentController>(*config_, auth_.get(), env_);
    return *controller_;
  }
  Json ready() {
    Json record = sim_->link_device(kAppEmail, kPassword, kAppDevice);
    EXPECT_EQ(record["state"], "ready") << record.dump();
    return record;
  }
  fs::path data() const { return dir_ / "data"; }
  std::string log() const { return read_file(data() / LOG_FILE_NAME).value_or(""); }

  std::string mapped_to(int port) { return ostrel::testing::mapped_to(port); }

  bool serving_and_mapped() {
    Json s = controller().status();
    return s["status_connected"] == true && s["commands_connected"] == true && s["upnp"].is_object() &&
           !s["upnp"]["opened"].empty();
  }

  TempDir dir_;
  std::unique_ptr<MiniupnpdRouter> router_;
  std::unique_ptr<EnterNetns> inside_;
  std::unique_ptr<NetnsRunner> runner_;
  std::unique_ptr<ScopedProcessRunner> scoped_runner_;
  ostrel::MiniupnpcClient quick_igd_{ostrel::testing::ROUTER_SEARCH_MS};
  std::unique_ptr<ostrel::ScopedIgdClient> scoped_igd_;
  std::unique_ptr<BackendSim> sim_;
  std::unique_ptr<Config> config_;
  std::unique_ptr<AuthClient> auth_;
  std::string iface_;
  fs::path server_conf_;
  AgentController::Environment env_;
  std::unique_ptr<AgentController> controller_;
};

TEST_F(ControllerNetns, ServesFromTheRecordAndListsAClientAddedFromTheWeb) {
  Lines lines = controller().start(ostrel::parse_provisioning(ready()));
  EXPECT_NE(std::find(lines.begin(), lines.end(), t("agent.upnp_started", {{"interval", "120"}})), lines.end())
      << Json(lines).dump();
  EXPECT_NE(std::find(lines.begin(), lines.end(), t("agent.connecting", {{"host", sim_->host()}})), lines.end());
  EXPECT_EQ(lines.back(), t("agent.direct_active"));
  EXPECT_EQ(RunLock(data()).holder()["owner"], "app");

  // Both channels connected, the router port mapped to this host, the diagnosis known.
  ASSERT_TRUE(wait_until([&] { return serving_and_mapped(); }, 60)) << controller().status().dump() << log();
  EXPECT_EQ(mapped_to(kPort), kHostA);
  ASSERT_TRUE(wait_until([&] { return !controller().status()["upnp_diagnose"].is_null(); }, 60));
  Json status = controller().status();
  Json sent = sim_->wait_for("status_messages", [](const Json& m) { return m["device_id"] == kAppDevice; });
  EXPECT_EQ(status["upnp_diagnose"], sent["message"]["upnp"]["classification"]);
  EXPECT_FALSE(status["no_nat"]);
  EXPECT_EQ(status["mode"], "direct");
  EXPECT_EQ(status["upnp_diagnose"], "public_ip_on_router");
  EXPECT_TRUE(status["relay_available"]);
  EXPECT_TRUE(controller().serves_here());
  EXPECT_TRUE(controller().clients().empty());

  // An order from the web: the client is in the very next list, and remembered for a start offline.
  sim_->queue_order({{"mode", "add"}, {"name", "movil"}});
  ASSERT_FALSE(sim_->wait_for("form_posts", [](const Json& p) { return p["view"] == "add-user-notify"; }, 60).is_null())
      << log();
  EXPECT_EQ(names_of(controller().clients()), std::vector<std::string>{"movil"});
  EXPECT_EQ(parse_yaml(read_file(data() / "agent.yaml").value_or(""))["clients"], Json::array({"movil"}));
  Json commands = controller().status()["commands"];
  ASSERT_EQ(commands.size(), 1u) << commands.dump();
  EXPECT_EQ(commands[0], (Json{{"mode", "add"}, {"name", "movil"}, {"result", "OK"}}));
  ASSERT_TRUE(wait_until([&] { return !controller().status()["connected_users"].empty(); }, 60));
  EXPECT_EQ(controller().status()["connected_users"][0]["Name"], "movil");
}

TEST_F(ControllerNetns, UnlinkLeavesNothingOnTheRouterOrOnDisk) {
  // Host B already holds a port the account's list names too: it stays B's.
  {
    EnterNetns on_b(router_->lan_b);
    ASSERT_TRUE(on_b.ok());
    auto ports_b = dir_.write("b/UPNP_conf.yaml", "- Name: Camara\n  Protocol: UDP\n  ExternalPort: 8080\n"
                                                  "  InternalPort: 8080\n  Active: true\n");
    Json mapped = ostrel::apply_ports(ports_b, std::string("10.251.2.2"));
    ASSERT_EQ(mapped["opened"].size(), 1u) << mapped.dump();
  }
  Json vpn{{"Name", "VPN"}, {"Protocol", "UDP"}, {"ExternalPort", kPort}, {"InternalPort", kPort}, {"Active", true}};
  Json camera{{"Name", "Camara"}, {"Protocol", "UDP"}, {"ExternalPort", 8080}, {"InternalPort", 8080}, {"Active", true}};
  sim_->add_account({{"email", kAppEmail}, {"upnp_config", Json::array({vpn, camera})}});
  Json record = ready();
  controller().start(ostrel::parse_provisioning(record));
  ASSERT_TRUE(wait_until([&] { return serving_and_mapped(); }, 60)) << log();
  sim_->queue_order({{"mode", "add"}, {"name", "movil"}});
  ASSERT_FALSE(sim_->wait_for("form_posts", [](const Json& p) { return p["view"] == "add-user-notify"; }, 60).is_null());
  ASSERT_TRUE(fs::exists(data() / "clients" / "movil.conf"));
  ASSERT_EQ(mapped_to(kPort), kHostA);
  // The relay identity of a machine that once served through a relay.
  ostrel::RelayTunnel relay(controller().settings(), nullptr, env_.relay_interface);
  relay.ensure_key_for(record["device_token"]);
  relay.private_key();
  dir_.write("data/" + env_.relay_interface + ".conf", "[Interface]\n");
  ASSERT_TRUE(fs::exists(data() / "relay.key") && fs::exists(data() / "relay.key.owner"));

  // The window's clean-up, in its order (the backend's unregister stands between).
  AgentController& c = controller();
  c.stop();
  Lines released = c.release_router_ports();
  // miniupnpd offers WANIPConnection:2: the camera got 8081 from AddAnyPortMapping, and goes too.
  EXPECT_EQ(released, Lines{t("agent.ports_released", {{"ports", "VPN UDP/51820, Camara UDP/8081"}})})
      << Json(released).dump();
  EXPECT_NO_THROW(auth_->unregister_device(c.device_id()));
  c.forget_credentials();
  EXPECT_EQ(c.forget_clients(), 1);

  EXPECT_EQ(mapped_to(kPort), "");
  EXPECT_EQ(mapped_to(8080), "10.251.2.2");
  EXPECT_EQ(mapped_to(8081), "");
  EXPECT_NE(log().find("puerto del router de otro equipo, no se toca: Camara UDP/8080 -> 10.251.2.2"), std::string::npos)
      << log();
  for (const char* file : {"agent.yaml", "relay.key", "relay.key.owner"}) EXPECT_FALSE(fs::exists(data() / file)) << file;
  EXPECT_FALSE(fs::exists(data() / (env_.relay_interface + ".conf")));
  EXPECT_FALSE(fs::exists(data() / "clients" / "movil.conf"));
  EXPECT_TRUE(c.clients().empty());
  EXPECT_TRUE(RunLock(data()).holder().empty());
}

TEST_F(ControllerNetns, AReplacementStopsTheServicesAndSaysSoOnce) {
  std::atomic<int> calls{0};
  std::string said = "-";
  controller().set_on_replaced([&](const std::string& device) {
    ++calls;
    said = device;
  });
  controller().start(ostrel::parse_provisioning(ready()));
  ASSERT_TRUE(wait_until([&] { return serving_and_mapped(); }, 60)) << log();

  // Another machine takes the server over; the backend refuses this one from now on.
  sim_->set_settings({{"online_seconds", 0}});
  Json other = sim_->link_device(kAppEmail, kPassword, "otro-equipo", /*replace=*/true);
  ASSERT_EQ(other["replaced"], true) << other.dump();
  ASSERT_TRUE(wait_until([&] { return !controller().running(); }, 90)) << log();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(said, "");
  EXPECT_EQ(count_of(log(), "el servidor ha pasado al equipo"), 1) << log();
  Json s = controller().status();
  EXPECT_FALSE(s["status_connected"]);
  EXPECT_TRUE(s["upnp"].is_null());
  // Nothing is deleted: linking this machine again brings the server back.
  EXPECT_TRUE(fs::exists(data() / "agent.yaml"));
}

TEST_F(ControllerNetns, TheBackgroundAgentStepsAsideWhileTheControllerServes) {
  Json record = ready();
  ostrel::write_agent_files(controller().settings(), record);
  // config.ini is read from the executable's own folder: a copy of it gets the test's.
  fs::create_directories(dir_ / "app");
  veltra::testing::copy_program(veltra::testing::built("veltra-server"), dir_ / "app" / "veltra-server");
  fs::copy_file(dir_ / "config.ini", dir_ / "app" / "config.ini");
  // systemctl as the agent sees it, should it retire: records and returns.
  dir_.write("bin/systemctl", "#!/bin/sh\necho \"$*\" >> '" + (dir_ / "systemctl.log").string() + "'\n");
  fs::permissions(dir_ / "bin/systemctl", fs::perms::owner_all);
  RunOptions options;
  options.env["PATH"] = (dir_ / "bin").string() + ":" + env_var("PATH").value_or("/usr/bin:/bin");
  std::unique_ptr<ChildProcess> agent =
      process_runner().spawn({(dir_ / "app" / "veltra-server").string(), "--agent", "--no-admin"}, options);
  struct StopByPid {
    ChildProcess& child;
    ~StopByPid() {
      if (child.wait_for(0)) return;
      child.terminate();
      child.wait_for(60);
    }
  } stop_agent{*agent};

  auto holder = [&] { return RunLock(data()).holder().value("owner", std::string()); };
  const std::string served = "Agente conectado con " + sim_->host();
  ASSERT_TRUE(wait_until([&] { return holder() == "service" && count_of(log(), served) == 1; }, 60)) << log();

  controller().start(ostrel::parse_provisioning(record));
  EXPECT_EQ(holder(), "app");
  // The agent's channels close; only the controller's stay.
  ASSERT_TRUE(wait_until([&] { return serving_and_mapped() && sim_->channels().size() == 2; }, 60))
      << sim_->channels().dump() << log();
  EXPECT_FALSE(agent->wait_for(0).has_value());  // aside, not gone

  controller().stop();
  ASSERT_TRUE(wait_until([&] { return holder() == "service" && count_of(log(), served) == 2; }, 90)) << log();
  EXPECT_FALSE(fs::exists(dir_ / "systemctl.log"));  // it never retired
}

}  // namespace
}  // namespace veltra
