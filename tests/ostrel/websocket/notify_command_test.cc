// The notify command as the veltra-notify service runs it: where its
// credentials come from, and a whole run against the backend simulator
// (both channels connected, an order executed, SIGTERM ends it with 0).
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>

#include "backend_sim.h"
#include "base/files.h"
#include "base/process_runner.h"
#include "http_stub.h"
#include "temp_dir.h"
#include "test_paths.h"

using veltra::Json;
using veltra::testing::BackendSim;
using veltra::testing::TempDir;
namespace fs = std::filesystem;

namespace {

struct Maquina {
  TempDir dir;
  fs::path config;
  explicit Maquina(const std::string& backend_url, int probe_port) {
    Json c = {{"data_dir", (dir / "veltra").string()},
              {"upnp_conf", (dir / "veltra" / "UPNP_conf.yaml").string()},
              {"key_file", (dir / "no-key").string()},
              {"backend", {{"url", backend_url}}},
              {"wireguard",
               {{"backend", "native"},
                {"interface", "wgnt" + std::to_string(getpid() % 100000)},
                {"server_conf", (dir / "wireguard" / "wg0.conf").string()},
                {"configs_dir", (dir / "clients").string()}}},
              {"firewall", {{"manage", false}}},
        // No network diagnosis: it would look for a router on the real network.
        {"relay", {{"enabled", false}}},
              {"network",
               {{"probe_host", "127.0.0.1"},
                {"probe_port", probe_port},
                {"ip_echo_services", {"http://127.0.0.1:" + std::to_string(veltra::testing::HttpStub::closed_port())}}}}};
    config = dir.write("config.yaml", veltra::dump_yaml(c));
  }
  veltra::RunResult run(const veltra::Argv& args, std::map<std::string, std::string> env = {}) const {
    veltra::Argv argv = {veltra::testing::built("notify")};
    argv.insert(argv.end(), args.begin(), args.end());
    veltra::RunOptions o;
    env["VELTRA_CONFIG"] = config.string();
    for (const char* v : {"VELTRA_TOKEN", "VELTRA_EMAIL"}) env.emplace(v, "");
    o.env = env;
    o.timeout = 60;
    return veltra::SystemProcessRunner().run(argv, o);
  }
};

}  // namespace

TEST(NotifyCommand, CredentialsFromOptionsEnvironmentOrAgentFile) {
  Maquina m("http://127.0.0.1:9", 9);
  auto none = m.run({});
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_EQ(none.err.substr(none.err.find("Faltan")),
            "Faltan las credenciales del agente: usa -t/-e, VELTRA_TOKEN/VELTRA_EMAIL o ejecuta antes 'veltra-setup'. "
            "Ayuda: notify -h\n");

  // -t with the e-mail from the environment: credentials found; without a
  // websocket token and without the key file the token cannot be built.
  auto env = m.run({"-t", "T"}, {{"VELTRA_EMAIL", "ana@example.com"}});
  EXPECT_EQ(env.exit_code, 1) << env.err;
  EXPECT_EQ(env.err.find("Faltan"), std::string::npos) << env.err;

  // Both values from agent.yaml (no ws_token there either).
  veltra::write_file_atomic(m.dir / "veltra" / "agent.yaml", "device_token: T\nemail: ana@example.com\n");
  auto file = m.run({});
  EXPECT_EQ(file.exit_code, 1) << file.err;
  EXPECT_EQ(file.err.find("Faltan"), std::string::npos) << file.err;

  auto version = m.run({"--version"});
  EXPECT_EQ(version.out, std::string(VELTRA_VERSION) + "\n");
}

TEST(NotifyCommand, RunsBothChannelsAndExecutesAnOrderUntilTerminated) {
  BackendSim sim;
  sim.add_account({{"email", "ana@example.com"}, {"password", "pw"}, {"upnp_config", Json::array()}});
  Maquina m(sim.url(), sim.port());
  // Linked the way veltra-setup links it.
  veltra::RunOptions so;
  so.input = "pw\n";
  so.env = {{"VELTRA_CONFIG", m.config.string()}};
  so.timeout = 60;
  auto setup = veltra::SystemProcessRunner().run({veltra::testing::built("veltra-setup"), "-e", "ana@example.com", "--password-stdin", "--yes", "--no-relay"}, so);
  ASSERT_EQ(setup.exit_code, 0) << setup.out << setup.err;

  veltra::RunOptions o;
  o.env = {{"VELTRA_CONFIG", m.config.string()}};
  o.capture = false;
  auto child = veltra::SystemProcessRunner().spawn({veltra::testing::built("notify")}, o);
  struct Stop {
    veltra::ChildProcess& c;
    ~Stop() {
      c.terminate();
      c.wait_for(20);
    }
  } stop{*child};

  ASSERT_TRUE(BackendSim::wait_until([&] { return sim.channels().size() >= 2; }, 30)) << sim.channels().dump();
  sim.queue_order({{"mode", "add"}, {"name", "movil"}});
  Json post = sim.wait_for("form_posts", [](const Json& p) { return p.value("view", "") == "add-user-notify"; }, 30);
  ASSERT_FALSE(post.is_null()) << sim.received().dump();
  EXPECT_TRUE(fs::exists(m.dir / "clients" / "movil.conf"));

  child->terminate();
  auto code = child->wait_for(20);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
}
