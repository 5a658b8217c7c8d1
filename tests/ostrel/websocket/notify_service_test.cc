// Both channels over real sockets against the backend simulator, with the
// intervals shortened through the context's timings.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>

#include "backend_sim.h"
#include "base/files.h"
#include "fake_peer_backend.h"
#include "log_lines.h"
#include "netns.h"
#include "counting_service.h"
#include "fake_process_runner.h"
#include "ostrel/upnp/upnp.h"
#include "ostrel/websocket/estado.h"
#include "ostrel/websocket/notify_service.h"
#include "ostrel/relay.h"
#include "ostrel/wireguard/backend.h"
#include "ostrel/wireguard/keys.h"
#include "temp_dir.h"

namespace ostrel::testing {
namespace {

using veltra::testing::BackendSim;
using veltra::testing::TempDir;
using veltra::testing::wait_until;

constexpr const char* kEmail = "ana@example.com";
constexpr const char* kDevice = "equipo-1";

// Each test gets its own simulator with one account and one linked device, plus a context whose
// peer backend and host facts are replaced. Tests change the context first, then build and start a
// NotifyService on it, and judge the result by the simulator's records and the context's state.
// The service is a local of the test body, so it is gone before the members its callbacks use.
struct Channels : ::testing::Test {
  TempDir dir;
  std::unique_ptr<BackendSim> sim;
  std::shared_ptr<FakePeerBackend> backend;
  std::shared_ptr<NotifyContext> ctx;
  // Numbers the diagnoses. The value travels in each result as "n", so a status message tells
  // which diagnosis it carries.
  std::atomic<int> diagnoses{0};

  void SetUp() override {
    BackendSim::Options options;
    // Keeps the simulator's accounts and links in a file, so that a second simulator can take over
    // from the first in the reconnection test.
    options.state_file = dir / "sim.json";
    sim = std::make_unique<BackendSim>(options);
    sim->add_account({{"email", kEmail}, {"password", "pw"}});
    // Linking has to come before the context is built, because it supplies the device token, the
    // e-mail and the websocket token.
    Json ready = sim->link_device(kEmail, "pw", kDevice);
    ASSERT_EQ(ready["state"], "ready") << ready.dump();
    std::filesystem::create_directories(dir / "clients");
    // One active and one inactive port, so that both values show up in ports_status and the SSH
    // order has something to switch.
    veltra::write_file_atomic(dir / "UPNP_conf.yaml",
                              "- Name: VPN\n  ExternalPort: 51820\n  Active: true\n"
                              "- Name: SSH\n  ExternalPort: 22\n  Active: false\n");
    Settings settings(Json{{"data_dir", dir.path().string()},
                           {"device_id", kDevice},
                           {"upnp_conf", (dir / "UPNP_conf.yaml").string()},
                           {"backend", {{"url", sim->url()}}},
                           {"wireguard",
                            {{"backend", "native"},
                             {"interface", veltra::testing::unique_name("wgch")},
                             {"server_conf", (dir / "wgch.conf").string()},
                             {"endpoint_host", "vpn.example.net"},
                             {"configs_dir", (dir / "clients").string()}}}},
                      dir / "config.yaml");
    // It writes to the same folder that the settings name as configs_dir; uploads read the client
    // files from there.
    backend = std::make_shared<FakePeerBackend>(dir / "clients");
    ctx = build_context(ready["device_token"], ready["email"],
                        {.ws_token = ready["ws_token"], .settings = settings, .backend = backend});
    // The host's own facts would ask the router and the echo services.
    ctx->facts.public_ip = [] { return Json("203.0.113.7"); };
    ctx->facts.system_info = [](const Json& ip) { return Json{{"IP", ip}}; };
    ctx->facts.local_ip = [] { return Json("192.168.1.20"); };
    ctx->facts.diagnose = [this] { return Json{{"classification", "ok"}, {"n", ++diagnoses}}; };
    ctx->facts.link_info = [] { return Json{{"kind", "ethernet"}}; };
    ctx->facts.there_is_connection = [] { return true; };
    // Short intervals let a test see several messages and a reconnection within seconds. Tests
    // that need another pace overwrite them before starting the service.
    ctx->timings.status_interval = 0.1;
    ctx->timings.reconnect_delay = 0.2;
  }

  Json statuses() { return sim->received("status_messages"); }
  // Counts the openings of one channel in the simulator's current record, so 2 means one
  // reconnection. A cleared record or a new simulator starts again from zero.
  int opens(const std::string& channel) {
    int n = 0;
    for (const auto& e : sim->received("channel_events")) n += e["event"] == "open" && e["channel"] == channel;
    return n;
  }
};

TEST_F(Channels, StatusMessagesInOrderWithAFreshDiagnosisOnTheFirstAndSeventh) {
  NotifyService service(ctx);
  service.start();
  // Eight messages are needed to see the diagnosis renewed on the seventh and then reused on the
  // eighth.
  ASSERT_TRUE(wait_until([&] { return statuses().size() >= 8; }, 30));
  Json messages = statuses();
  std::vector<std::string> keys;
  for (auto it = messages[0]["message"].begin(); it != messages[0]["message"].end(); ++it) keys.push_back(it.key());
  // The whole list is compared in order, so a field that is added, dropped or moved fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "system", "connected_users", "ports_status", "upnp", "public_ip",
                                            "local_ip", "link", "device_type", "device_id", "agent_version",
                                            "server_running", "relay_traffic"}));
  EXPECT_EQ(messages[0]["device_id"], kDevice);
  EXPECT_EQ(messages[0]["message"]["ports_status"], (Json{{"SSH", false}, {"VPN", true}}));
  std::vector<int> diagnosis;
  for (int i = 0; i < 8; ++i) diagnosis.push_back(messages[i]["message"]["upnp"]["n"]);
  // The first diagnosis serves six messages; index 6, the seventh message, carries the second one.
  EXPECT_EQ(diagnosis, (std::vector<int>{1, 1, 1, 1, 1, 1, 2, 2}));
  EXPECT_EQ(ctx->state_get("status_connected"), Json(true));
  EXPECT_EQ(ctx->state_get("last_status").value_or(Json())["type"], "connected_users_update");
  // The state is also written to estado.json in the data directory, and the file must agree with
  // what the context holds in memory.
  Json estado = Json::parse(veltra::read_file_or_throw(dir / "estado.json"));
  EXPECT_EQ(estado["status_connected"], true);
  EXPECT_EQ(estado["public_ip"], "203.0.113.7");
  // The command channel announced itself.
  EXPECT_TRUE(wait_until([&] { return !sim->received("command_frames").empty(); }));
  EXPECT_EQ(sim->received("command_frames")[0]["message"], (Json{{"type", "text"}, {"content", "agent ready"}}));
  // The next check does not wait, so stop() must have recorded the disconnection by the time it
  // returns.
  service.stop();
  EXPECT_EQ(ctx->state_get("status_connected"), Json(false));
}

TEST_F(Channels, OrdersCreateUploadAndSwitchPorts) {
  CountingService ports;
  ports.start();
  // The tick made at start has to be over first; otherwise the second tick expected below could
  // not be put down to the port order.
  ASSERT_TRUE(wait_until([&] { return ports.ticks == 1; }));
  // The context holds a bare pointer. ports is declared before the service, so it outlives it.
  ctx->upnp_service = &ports;
  ctx->facts.set_port_active = [this](const std::string& port, bool on) {
    return set_port_active(dir / "UPNP_conf.yaml", port, on);
  };
  NotifyService service(ctx);
  service.start();
  // Five frames, four of them orders. The one that is not JSON leaves no entry among the commands,
  // while the delete with a path for a name is recorded as ERROR.
  sim->queue_order({{"mode", "add"}, {"name", "movil"}, {"comment", "de Ana"}, {"first_name", "Ana"}});
  sim->queue_order({{"mode", "url"}, {"name", "movil"}, {"vpn_name", "Casa"}});
  sim->queue_order({{"mode", "port"}, {"ssh_active", true}});
  sim->queue_raw_frame("esto no es json");
  sim->queue_order({{"mode", "delete"}, {"name", "../fuera"}});

  // wait_for gives null when no such post arrives, so each result is checked before its fields are
  // read.
  Json add = sim->wait_for("form_posts", [](const Json& p) { return p["view"] == "add-user-notify"; });
  ASSERT_FALSE(add.is_null());
  EXPECT_EQ(add["fields"]["name"], "movil");
  EXPECT_EQ(add["fields"]["comment"], "de Ana");
  EXPECT_EQ(add["fields"]["first_name"], "Ana");
  EXPECT_EQ(add["fields"]["token"], ctx->device_token);
  EXPECT_EQ(add["token_known"], true);
  // Generation 0 means that the backend has no such client.
  EXPECT_GT(backend->generation_of("movil"), 0);

  Json upload = sim->wait_for("form_posts", [](const Json& p) { return p["view"] == "get-ovpn-file-notify"; });
  ASSERT_FALSE(upload.is_null());
  EXPECT_EQ(upload["fields"]["vpn_name"], "Casa");
  EXPECT_NE(upload["files"].dump().find("movil.conf"), std::string::npos) << upload.dump();

  Json port = sim->wait_for("form_posts", [](const Json& p) { return p["view"] == "on-function-notify"; });
  ASSERT_FALSE(port.is_null());
  // The order's ssh_active key comes back as port "SSH" with action "ON", the name used in
  // UPNP_conf.yaml.
  EXPECT_EQ(port["fields"]["port"], "SSH");
  EXPECT_EQ(port["fields"]["action"], "ON");
  EXPECT_TRUE(wait_until([&] { return ports_status(dir / "UPNP_conf.yaml")["SSH"]; }));
  // The second tick shows that switching a port wakes the UPnP service.
  EXPECT_TRUE(wait_until([&] { return ports.ticks == 2; }));

  // The bad frames changed nothing and the channel went on.
  ASSERT_TRUE(wait_until([&] { return ctx->state_get("commands").value_or(Json::array()).size() == 4; }));
  Json results = Json::array();
  Json commands = ctx->state_get("commands").value_or(Json::array());
  for (const auto& c : commands) results.push_back(c["result"]);
  EXPECT_EQ(results, Json::parse(R"(["OK","OK","OK","ERROR"])"));
  // A single opening: neither the unreadable frame nor the refused name cost the connection.
  EXPECT_EQ(opens("commands"), 1);
}

TEST_F(Channels, AddOrderCreatesAClientOnTheNativeBackend) {
  // The native backend adds its clients to this server file and takes the listen port from it.
  veltra::write_file_atomic(dir / "wgch.conf",
                            "[Interface]\nPrivateKey = dwfdEzIKpN08UxAdMmUyMz8GB5lxoQdroFr5aF10XLh=\n"
                            "Address = 10.8.0.1/24\nListenPort = 51820\n");
  // Replaces the fake before the service exists, so the order goes through the real code that
  // writes configuration files.
  ctx->backend = wireguard::get_backend(ctx->settings);
  NotifyService service(ctx);
  service.start();
  sim->queue_order({{"mode", "add"}, {"name", "portatil"}, {"days_expiration", 30}, {"client_type", "laptop"}});
  Json add = sim->wait_for("form_posts", [](const Json& p) { return p["view"] == "add-user-notify"; });
  ASSERT_FALSE(add.is_null());
  // The whole object is compared: a comment missing from the order is posted as empty, while the
  // expiry days are not posted at all.
  EXPECT_EQ(add["fields"], (Json{{"token", ctx->device_token}, {"name", "portatil"}, {"comment", ""},
                                 {"client_type", "laptop"}}));
  EXPECT_EQ(ctx->backend->list_clients(), std::vector<std::string>{"portatil"});
  std::string conf = veltra::read_file(dir / "clients" / "portatil.conf").value_or("");
  // The host comes from endpoint_host in the settings and the port from ListenPort in the server
  // file.
  EXPECT_NE(conf.find("Endpoint = vpn.example.net:51820"), std::string::npos) << conf;
  EXPECT_NE(veltra::read_file(dir / "wgch.conf").value_or("").find("### begin portatil"), std::string::npos);
  // The account's client list at the backend follows the acknowledged notice.
  EXPECT_TRUE(wait_until([&] {
    // The simulator can show the post before the agent has recorded the result, hence the wait.
    Json commands = ctx->state_get("commands").value_or(Json::array());
    return commands.size() == 1 && commands[0]["result"] == "OK";
  }));
}

// Every 20 seconds for months: one status cycle (the message and the state
// file) reads the WireGuard interfaces with one program, whatever it asks of
// them (server running, its peers, the relay tunnel's state and counters).
TEST_F(Channels, EachStatusCycleRunsOneProgram) {
  auto wg = wireguard::find_wg();
  ASSERT_TRUE(wg) << "wg is not installed";
  // 43 letters plus the "=" added where it is used make 44 characters, the length of a 32-byte key
  // in base64.
  const std::string iface = ctx->settings.wg_interface(), peer(43, 'A');
  veltra::write_file_atomic(dir / "wgch.conf",
                            "[Interface]\nPrivateKey = dwfdEzIKpN08UxAdMmUyMz8GB5lxoQdroFr5aF10XLh=\n"
                            "Address = 10.8.0.1/24\nListenPort = 51820\n\n"
                            "### begin movil\n[Peer]\nPublicKey = " + peer + "=\nAllowedIPs = 10.8.0.2/32\n### end movil\n");
  // A handshake ten seconds old is recent enough for the peer to count as connected.
  const std::string recent = std::to_string(std::time(nullptr) - 10);
  veltra::testing::FakeProcessRunner runner;
  runner.strict();
  // In this dump an interface line has five fields and a peer line nine: interface, key, preshared
  // key, endpoint, allowed addresses, last handshake, bytes received, bytes sent and keep-alive.
  // One answer describes both the server and the relay tunnel.
  runner.on({*wg, "show", "all", "dump"},
            veltra::testing::ok(iface + "\tpriv=\tpub=\t51820\toff\n" + iface + "\t" + peer +
                                "=\t(none)\t198.51.100.7:4444\t10.8.0.2/32\t" + recent + "\t1536\t0\toff\n"
                                "wg-relay\tpriv=\tpub=\t0\toff\n"
                                "wg-relay\tR=\t(none)\t192.0.2.1:51999\t10.99.0.1/32\t" + recent + "\t7\t9\t25\n"));
  // From here on programs go to the fake runner. It is declared before the service, so it is still
  // in place while the service stops.
  veltra::ScopedProcessRunner scoped(runner);
  ctx->backend = wireguard::get_backend(ctx->settings);
  ctx->facts.relay_counters = default_host_facts(ctx->settings).relay_counters;
  RelayTunnel relay(ctx->settings);
  ctx->relay_status = [&relay] { return relay.status(); };

  NotifyService service(ctx);
  service.start();
  ASSERT_TRUE(wait_until([&] { return statuses().size() >= 3; }, 30));
  // Stopping first keeps both counts still while they are compared.
  service.stop();
  size_t cycles = statuses().size();
  auto ran = runner.commands();
  EXPECT_TRUE(std::all_of(ran.begin(), ran.end(), [&](const veltra::Argv& a) {
    return a == veltra::Argv{*wg, "show", "all", "dump"};
  })) << veltra::describe_argv(ran.front()) << " ...";
  // With 3 messages sent, 3 or 4 runs are accepted. A second program per cycle would give at least
  // 6.
  EXPECT_GE(ran.size(), cycles);
  EXPECT_LE(ran.size(), cycles + 1);  // the cycle under way when it stopped
  EXPECT_TRUE(runner.unmatched().empty());

  // The same content as one program per question gave.
  Json message = statuses()[0]["message"];
  EXPECT_EQ(message["server_running"], true);
  // The dump has two peers, but only the server's is a user; the relay's peer must not be listed.
  ASSERT_EQ(message["connected_users"].size(), 1u) << message.dump();
  // The dump knows only keys. The name comes from the "### begin movil" block in the server file
  // that holds the same key.
  EXPECT_EQ(message["connected_users"][0]["Name"], "movil");
  // 1536 bytes divided by 1024 is 1.5.
  EXPECT_EQ(message["connected_users"][0]["Bytes Received"], "1.5KiB");
  EXPECT_EQ(message["connected_users"][0]["connected"], true);
  EXPECT_EQ(message["relay_traffic"], (Json{{"rx", 7}, {"tx", 9}}));
  Json estado = Json::parse(veltra::read_file_or_throw(dir / "estado.json"));
  EXPECT_EQ(estado["relay"]["up"], true);
  EXPECT_EQ(estado["relay"]["endpoint"], "192.0.2.1:51999");
}

// add orders carry the account's mail texts, which can be large: a few
// megabytes go through; a message over the bound is refused, logged with its
// size and recorded, and the channel comes back.
TEST_F(Channels, LargeOrdersArriveAndAnOversizedOneIsRecordedAsRefused) {
  veltra::testing::LogLines log;
  NotifyService service(ctx);
  service.start();
  ASSERT_TRUE(wait_until([&] { return opens("commands") == 1; }));
  Json texts = Json::object();
  // 3000 texts of 1000 characters come to about 3 MB, well under the 16 MiB bound.
  for (int i = 0; i < 3000; ++i) texts["texto_" + std::to_string(i)] = std::string(1000, 'x');
  texts["emails"] = {{"new_client_certificate", "Nuevo cliente"}};
  sim->queue_order({{"mode", "add"}, {"name", "grande"}, {"index_content", texts}});
  ASSERT_TRUE(wait_until([&] { return ctx->state_get("commands").value_or(Json::array()).size() == 1; }));
  EXPECT_GT(backend->generation_of("grande"), 0);
  // The record keeps only mode, name and result, so the large texts do not end up in the state.
  EXPECT_EQ(ctx->state_get("commands")->at(0), (Json{{"mode", "add"}, {"name", "grande"}, {"result", "OK"}}));

  // 17 << 20 is 17825792 characters of filler alone, above the bound of 16777216.
  sim->queue_raw_frame(R"({"message":{"mode":"add","name":"enorme","relleno":")" + std::string(17 << 20, 'x') +
                       R"("}})");
  ASSERT_TRUE(wait_until([&] { return ctx->state_get("commands").value_or(Json::array()).size() == 2; }));
  // Mode and name are null although the frame carries both: the message is refused without its
  // content being used.
  EXPECT_EQ(ctx->state_get("commands")->at(1), (Json{{"mode", nullptr}, {"name", nullptr}, {"result", "ERROR"}}));
  EXPECT_EQ(backend->generation_of("enorme"), 0);
  EXPECT_TRUE(log.contains("ERROR [ordenes] orden de mas de 16 MiB rechazada")) << log.lines().size();
  // The channel comes back (the simulator's record now holds the huge frame:
  // the agent's own lines tell, without fetching it).
  EXPECT_TRUE(wait_until([&] {
    // Works on one copy of the lines, so begin and end belong to the same vector. The second
    // "conectado a" is the reconnection.
    auto lines = log.lines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
             return l.find("[ordenes] conectado a") != std::string::npos;
           }) == 2;
  }));
}

// A keep-alive that goes unanswered is a lost connection (1006), not a
// normal closure, and it is not counted as a refusal.
TEST_F(Channels, AnUnansweredKeepAliveIsLoggedAsALostConnection) {
  veltra::testing::LogLines log;
  // With a ping every 0.3 s and 0.6 s to answer it, a silent backend is noticed in about a second.
  ctx->timings.ping_interval = 0.3;
  ctx->timings.pong_timeout = 0.6;
  NotifyService service(ctx);
  service.start();
  // Both channels must be up before the freeze, or the test would see a failed connection attempt
  // instead of a lost connection.
  ASSERT_TRUE(wait_until([&] { return opens("commands") == 1 && !statuses().empty(); }));
  ::kill(static_cast<pid_t>(sim->pid()), SIGSTOP);  // the backend stops answering
  // The outcome is kept and checked only after SIGCONT. An assertion here could leave the test
  // with the simulator still stopped.
  bool lost = wait_until([&] { return log.contains("[ordenes] conexion cerrada: 1006 (keepalive ping timeout)"); });
  ::kill(static_cast<pid_t>(sim->pid()), SIGCONT);
  EXPECT_TRUE(lost);
  EXPECT_FALSE(log.contains("conexion cerrada: 1000"));
  // A counter that was never set and one that is zero both mean that no refusal was counted.
  EXPECT_EQ(ctx->state_get("rechazos_4003").value_or(Json(0)), Json(0));
  EXPECT_FALSE(ctx->state_has("retirado"));
}

TEST_F(Channels, TwoRefusalsRetireOnceAndSlowReconnection) {
  std::atomic<int> unlinked{0};
  ctx->on_unlinked = [&] { ++unlinked; };
  // A wait far longer than the test, so a retired channel that kept the normal pace would stand
  // out.
  ctx->timings.espera_retirado = 600;
  NotifyService service(ctx);
  service.start();
  ASSERT_TRUE(wait_until([&] { return opens("status") == 1 && opens("commands") == 1 && !statuses().empty(); }));
  // A single refusal followed by a status message does not count twice.
  sim->close_channels(4003, "status");
  ASSERT_TRUE(wait_until([&] { return opens("status") == 2; }));
  // Takes the count after the reopening, so the message awaited next must have gone over the new
  // connection. It is what sets the refusal counter back to 0.
  size_t before = statuses().size();
  ASSERT_TRUE(wait_until([&] { return statuses().size() > before; }));
  EXPECT_TRUE(wait_until([&] { return ctx->state_get("rechazos_4003") == Json(0); }));
  EXPECT_EQ(unlinked, 0);
  // From now on the backend refuses this machine on both channels: retired
  // once, and the channels knock at the retired pace. (A reconnection already
  // scheduled before the second refusal still happens.)
  sim->clear_received();
  // With the last argument the simulator also rejects the connections that follow, so reconnecting
  // cannot clear the counter.
  sim->close_channels(4003, "all", true);
  ASSERT_TRUE(wait_until([&] { return unlinked == 1; }));
  // Once retired, the wait before reconnecting is espera_retirado and no longer the 0.2 s of the
  // fixture.
  EXPECT_EQ(espera_reconexion(*ctx), 600);
  auto refused = [&] {
    int n = 0;
    for (const auto& e : sim->received("channel_events")) n += e["event"] == "rejected";
    return n;
  };
  // This wait is meant to run out: for 3 seconds there may be at most two rejections, one for each
  // channel. At 0.2 s between attempts there would be room for about 15 on each.
  EXPECT_FALSE(wait_until([&] { return refused() > 2; }, 3));
  EXPECT_EQ(unlinked, 1);
}

TEST_F(Channels, OtherClosuresAreNotCountedAndTheBackendComingBackIsReconnected) {
  // Five seconds between attempts instead of 0.2; the 20-second limits at the end leave room for
  // several of them.
  ctx->timings.reconnect_delay = 5;
  NotifyService service(ctx);
  service.start();
  ASSERT_TRUE(wait_until([&] { return !statuses().empty(); }));
  // Code 1000 is a normal closure: the channel reconnects, but the machine gets no nearer to being
  // retired.
  sim->close_channels(1000, "all");
  ASSERT_TRUE(wait_until([&] { return opens("status") == 2; }));
  EXPECT_FALSE(ctx->state_has("retirado"));
  EXPECT_FALSE(ctx->state_has("rechazos_4003") && ctx->state_get("rechazos_4003") != Json(0));

  // The backend goes away and comes back on the same port with its state.
  int port = sim->port();
  // Ends the simulator, so its port had to be read before this line. The agent must notice the
  // loss before a new one is started.
  sim.reset();
  ASSERT_TRUE(wait_until([&] { return ctx->state_get("status_connected") == Json(false); }));
  BackendSim::Options options;
  options.state_file = dir / "sim.json";
  // The agent's settings hold the URL of the first simulator, so the new one has to listen on the
  // same port.
  options.extra_args = {"--port", std::to_string(port)};
  sim = std::make_unique<BackendSim>(options);
  ASSERT_EQ(sim->port(), port);
  // The new simulator starts with an empty record, so any message, and the single opening checked
  // next, came after the restart.
  EXPECT_TRUE(wait_until([&] { return !statuses().empty(); }, 20));
  EXPECT_TRUE(wait_until([&] { return opens("commands") == 1; }, 20));
}

TEST_F(Channels, NoChannelIsOpenedWhileOffline) {
  std::atomic<bool> online{false};
  std::atomic<int> probes{0};
  // Counts the probes and answers from a flag that the test can turn while the service is running.
  ctx->facts.there_is_connection = [&] {
    ++probes;
    return online.load();
  };
  ctx->timings.connection_wait = 0.05;
  NotifyService service(ctx);
  service.start();
  // Three probes show that the service is going round its waiting loop, so the empty record below
  // is not just a slow start.
  ASSERT_TRUE(wait_until([&] { return probes >= 3; }));
  EXPECT_TRUE(sim->received("channel_events").empty());
  EXPECT_EQ(ctx->state_get("status_connected"), Json(false));
  // From the next probe on there is a connection, and both channels must open without restarting
  // the service.
  online = true;
  EXPECT_TRUE(wait_until([&] { return opens("status") == 1 && opens("commands") == 1; }));
}

}  // namespace
}  // namespace ostrel::testing
