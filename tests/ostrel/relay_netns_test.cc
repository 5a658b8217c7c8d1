// Relay mode for real: five network namespaces on this machine (RelaySite:
// a relay host, a client, and a home server behind a router that lets
// nothing in). The product's own code (coordinator, relay tunnel, peer backend,
// tunnel control) runs every command inside the home namespace. A client made
// by the peer backend while relayed connects through the relay's client
// endpoint and pings the home server's VPN address.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>

#include "backend_sim.h"
#include "base/files.h"
#include "base/http.h"
#include "netns.h"
#include "relay_site.h"
#include "ostrel/relay_mode.h"
#include "ostrel/wireguard/backend.h"
#include "ostrel/wireguard/tunnel.h"
#include "ostrel/websocket/diagnose.h"
#include "ostrel/wireguard/wgconf.h"
#include "temp_dir.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using veltra::Json;
using namespace veltra::testing;

using ostrel::testing::RelaySite;
constexpr const char* RELAY_ADDRESS = RelaySite::RELAY_ADDRESS;
constexpr int RELAY_PORT_BASE = RelaySite::RELAY_PORT_BASE;

// What the desktop's REST adapter does, over the simulator's REST API; and,
// playing the relay operator's part, the relay host learns (or forgets) the
// key that the backend registered.
class SimRelayApi : public CoordinatorApi {
 public:
  SimRelayApi(BackendSim& sim, std::string token, std::string device_id, RelaySite& site)
      : sim_(sim), token_(std::move(token)), device_id_(std::move(device_id)), site_(site) {}

  Json provisioning() override { return call("GET", "/api/veltra/provisioning/?device_id=" + device_id_); }
  Json relay_enable(const std::string& public_key) override {
    Json info = call("POST", "/api/veltra/relay/enable/", Json{{"public_key", public_key}});
    if (!key_.empty() && key_ != public_key) forget();
    key_ = public_key;
    site_.learn_key(public_key, info.value("tunnel_ip", std::string()));
    return info;
  }
  void relay_disable() override {
    call("POST", "/api/veltra/relay/disable/", Json::object());
    forget();
  }

 private:
  void forget() {
    if (!key_.empty()) site_.forget_key(key_);
    key_.clear();
  }
  Json call(const std::string& method, const std::string& path, const Json& body = Json()) {
    veltra::HttpRequest request;
    request.method = method;
    request.url = sim_.url() + path;
    if (!body.is_null()) {
      request.body = body.dump();
      request.content_type = "application/json";
    }
    veltra::HttpOptions options;
    options.headers = {{"Authorization", "Bearer " + token_}, {"X-Device-Id", device_id_}};
    auto response = veltra::http_request(request, options);
    if (!response.ok()) throw std::runtime_error(response.failure() + " " + response.body);
    return Json::parse(response.body);
  }

  BackendSim& sim_;
  std::string token_, device_id_;
  RelaySite& site_;
  std::string key_;
};

Json reading(const std::string& classification) {
  return Json{{"upnp_wan_ip", nullptr},
              {"external_ip", nullptr},
              {"classification", classification},
              {"host_public_ip", false},
              {"notes", Json::array()}};
}

std::string field(const std::string& conf_text, const std::string& section_key) {
  auto conf = wireguard::parse(conf_text);
  if (auto v = conf.get(section_key)) return *v;
  for (const auto& peer : conf.peers)
    if (auto v = peer.get(section_key)) return *v;
  return {};
}

class RelayNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    require_root_and_tun();
    if (IsSkipped()) return;
  }
};

TEST_F(RelayNetns, HomeServerBehindCgnatServesItsClientsThroughTheRelay) {
  // ---- the networks and the relay host, as the simulator will describe it
  RelaySite site;
  ASSERT_TRUE(site.ok);
  Netns &client = site.client, &home = site.home;
  ASSERT_TRUE(client.ping("172.31.1.1"));
  ASSERT_TRUE(home.ping("172.31.1.1"));
  ASSERT_FALSE(client.ping("192.168.77.2"));  // nobody gets in from outside
  const std::string client_port = std::to_string(RELAY_PORT_BASE);  // the first allocation

  BackendSim sim;
  sim.set_settings(site.sim_settings());
  sim.add_account(Json{{"email", "ana@example.com"}, {"password", "pw"}});
  const std::string device_id = "casa-" + unique_name("d");
  Json ready = sim.link_device("ana@example.com", "pw", device_id);
  ASSERT_EQ(ready["state"], "ready") << ready.dump();

  // ---- the home server
  TempDir dir;
  const std::string server_if = unique_name("srv");
  const fs::path server_conf = dir / (server_if + ".conf");
  auto server_keys = make_wg_keys();
  const std::string server_text = "[Interface]\nAddress = 10.8.0.1/24\nListenPort = 51820\nPrivateKey = " +
                                  server_keys.private_key + "\nMTU = 1380\n";
  veltra::write_private_file(server_conf, server_text);
  Settings settings(Json{{"data_dir", (dir / "data").string()},
                         {"device_id", device_id},
                         {"wireguard",
                          {{"backend", "native"},
                           {"interface", server_if},
                           {"server_conf", server_conf.string()},
                           {"configs_dir", (dir / "clients").string()},
                           {"endpoint_host", "192.0.2.77"}}},
                         // Echo services that cannot answer from the home namespace.
                         {"network", {{"ip_echo_services", {"http://127.0.0.1:9", "http://127.0.0.1:9/", "http://127.0.0.1:9"}}}}});

  NetnsRunner home_runner(home);
  veltra::ScopedProcessRunner in_home(home_runner);
  wireguard::up(server_conf, server_if);
  ASSERT_TRUE(wireguard::is_up(server_if));
  struct ServerDown {
    fs::path conf;
    std::string name;
    ~ServerDown() { wireguard::down(name, conf); }
  } server_down{server_conf, server_if};

  wireguard::NativeBackend backend(settings);
  const std::string relay_if = unique_name("rel");
  auto tunnel = std::make_shared<RelayTunnel>(settings, &backend, relay_if);
  struct TunnelDown {
    RelayTunnel& t;
    ~TunnelDown() {
      try {
        wireguard::down(t.interface(), t.conf_path());
      } catch (...) {
      }
    }
  } tunnel_down{*tunnel};

  std::deque<Json> readings;
  std::mutex readings_mutex;
  auto api = std::make_shared<SimRelayApi>(sim, sim.login("ana@example.com", "pw"), device_id, site);
  std::vector<std::string> modes;
  RelayCoordinator::Options options;
  options.api = api;
  options.tunnel = tunnel;
  // Scripted readings first (this topology has no router that could give an
  // open one); then the agent's own diagnosis, run inside the home namespace.
  int real_readings = 0;
  options.diagnose = [&] {
    {
      std::lock_guard lock(readings_mutex);
      if (!readings.empty()) {
        Json r = readings.front();
        readings.pop_front();
        return r;
      }
    }
    ++real_readings;
    return home.run_inside([&] { return diagnose(settings); });
  };
  options.on_change = [&](const std::string& mode, const Lines&) { modes.push_back(mode); };
  std::atomic<double> skipped{0};  // seconds the test jumps ahead
  options.clock = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count() + skipped;
  };
  auto coordinator = std::make_shared<RelayCoordinator>(settings, &backend, std::move(options));
  auto set_readings = [&](std::initializer_list<const char*> classes) {
    std::lock_guard lock(readings_mutex);
    readings.clear();
    for (auto c : classes) readings.push_back(reading(c));
  };

  // ---- start: the backend says direct and the network looks open
  set_readings({PUBLIC_ON_ROUTER});
  coordinator->apply(ostrel::parse_provisioning(ready));
  EXPECT_EQ(coordinator->mode(), DIRECT);
  EXPECT_EQ(veltra::read_file(tunnel->owner_path()), owner_mark(ready["device_token"]) + "\n");

  // ---- the periodic check: a single blocked reading changes nothing...
  set_readings({CGNAT, PUBLIC_ON_ROUTER});
  EXPECT_TRUE(coordinator->watchdog().empty());
  EXPECT_TRUE(coordinator->watchdog().empty());
  EXPECT_EQ(coordinator->mode(), DIRECT);
  // ... the real network read from the home namespace (no UPnP answers there,
  // no echo service) says blocked once: still direct; the second time: relay.
  EXPECT_TRUE(coordinator->watchdog().empty());
  EXPECT_EQ(real_readings, 1);
  EXPECT_EQ((*coordinator->last_diagnose())["classification"], NO_UPNP);
  EXPECT_EQ(coordinator->mode(), DIRECT);
  EXPECT_FALSE(wireguard::is_up(relay_if));
  Lines lines = coordinator->watchdog();
  EXPECT_EQ(real_readings, 2);
  ASSERT_EQ(coordinator->mode(), RELAY) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines.front(), "Se activa el modo relay: no se pudo abrir el puerto en el router (sin UPnP, NAT-PMP ni PCP).");
  EXPECT_TRUE(wireguard::is_up(relay_if));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "MTU del servidor ajustado a 1340 para el doble encapsulado."),
            lines.end());
  EXPECT_EQ(lines.back(), "Los clientes entran ahora por " + std::string(RELAY_ADDRESS) + ":" + client_port + ".");

  // The server file carries the mark and remembers the hand-written MTU; the
  // running server took it.
  auto relayed_text = veltra::read_file(server_conf).value_or("");
  EXPECT_NE(relayed_text.find("MTU = 1340  # veltra-relay (antes: 1380)\n"), std::string::npos) << relayed_text;
  EXPECT_TRUE(wireguard::is_up(server_if));
  EXPECT_NE(home.exec({"ip", "link", "show", server_if}).out.find("mtu 1340"), std::string::npos);
  EXPECT_TRUE(wait_until([&] { return wireguard::handshake(relay_if).online; }, 30));

  // ---- a client made now points at the relay, and gets in through it
  auto record = backend.add_client("movil", 0);
  ASSERT_TRUE(record.conf_path);
  const std::string client_text = veltra::read_file(*record.conf_path).value_or("");
  EXPECT_EQ(field(client_text, "Endpoint"), std::string(RELAY_ADDRESS) + ":" + client_port);
  EXPECT_EQ(field(client_text, "MTU"), "1340");
  const std::string setconf = "[Interface]\nPrivateKey = " + field(client_text, "PrivateKey") +
                              "\n\n[Peer]\nPublicKey = " + field(client_text, "PublicKey") +
                              (field(client_text, "PresharedKey").empty()
                                   ? std::string()
                                   : "\nPresharedKey = " + field(client_text, "PresharedKey")) +
                              "\nEndpoint = " + field(client_text, "Endpoint") +
                              "\nAllowedIPs = 10.8.0.0/24\nPersistentKeepalive = 25\n";
  {
    WireGuardGo client_wg(client, {field(client_text, "Address")}, setconf, "cwg");
    ASSERT_TRUE(client_wg.ok());
    ASSERT_TRUE(client.exec_ok({"ip", "link", "set", client_wg.name(), "mtu", "1340"}));
    EXPECT_TRUE(wait_until([&] { return client.ping("10.8.0.1"); }, 60)) << "no answer through the relay";

    // ---- a bad relay order changes nothing
    const auto conf_before = veltra::read_file(tunnel->conf_path());
    const auto server_before = veltra::read_file(server_conf);
    for (const char* missing : {"endpoint", "public_key", "tunnel_ip"}) {
      Json info = *coordinator->relay_info();
      info.erase(missing);
      lines = coordinator->handle_order(Json{{"action", "move"}, {"relay", info}});
      EXPECT_EQ(lines, Lines{std::string("No se pudo levantar el túnel al relay: falta '") + missing +
                             "' en los datos del relay"});
    }
    Json info = *coordinator->relay_info();
    info["endpoint"] = "172.31.1.1:noport";
    lines = coordinator->handle_order(Json{{"action", "move"}, {"relay", info}});
    EXPECT_EQ(lines, Lines{"No se pudo levantar el túnel al relay: 'endpoint' no valido en los datos del relay: se "
                           "espera host:puerto"});
    EXPECT_EQ(coordinator->mode(), RELAY);
    EXPECT_EQ(veltra::read_file(tunnel->conf_path()), conf_before);
    EXPECT_EQ(veltra::read_file(server_conf), server_before);
    EXPECT_TRUE(client.ping("10.8.0.1"));

    // ---- back to direct when the server is started again on an open network
    set_readings({PUBLIC_ON_ROUTER});
    skipped = skipped + FRESH_ENOUGH;  // the last reading is too old to reuse
    lines = coordinator->reevaluate();
    EXPECT_EQ(coordinator->mode(), DIRECT) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines.front(), "Puerto liberado en el relay.");
    EXPECT_EQ(lines.back(), "Los clientes vuelven a conectar directamente a tu conexión.");
    EXPECT_FALSE(wireguard::is_up(relay_if));
    EXPECT_FALSE(client.ping("10.8.0.1"));  // the relay path is gone
    EXPECT_EQ(veltra::read_file(server_conf).value_or("").find("veltra-relay"), std::string::npos);
    EXPECT_NE(veltra::read_file(server_conf).value_or("").find("\nMTU = 1380\n"), std::string::npos);
    EXPECT_NE(home.exec({"ip", "link", "show", server_if}).out.find("mtu 1380"), std::string::npos);
    EXPECT_TRUE(wireguard::is_up(server_if));
    EXPECT_TRUE(sim.state()["accounts"][0]["relay_allocation"].is_null());
  }

  // A client made in direct mode points at the home router again.
  auto direct_client = backend.add_client("portatil", 0);
  ASSERT_TRUE(direct_client.conf_path);
  const std::string direct_text = veltra::read_file(*direct_client.conf_path).value_or("");
  EXPECT_EQ(field(direct_text, "Endpoint"), "192.0.2.77:51820");
  EXPECT_EQ(field(direct_text, "MTU"), "");
  EXPECT_EQ(modes, (std::vector<std::string>{DIRECT, RELAY, DIRECT}));
}

}  // namespace
}  // namespace ostrel
