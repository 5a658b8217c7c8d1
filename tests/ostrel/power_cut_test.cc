// A power cut on a headless machine, for real: the machine is a network
// namespace linked to an account of the backend simulator by veltra-setup,
// serving with wireguard-go, behind miniupnpd as its router, with a client in
// the namespace on the router's other side. The cut kills every process of the
// machine with SIGKILL (wireguard-go and the product alike), its interfaces and
// kernel firewall go with them, /run is emptied and the files stay as they
// were, with half-written ".tmp" siblings. Then the commands of the machine's
// boot units run again, in the order systemd gives them, and nobody touches
// anything: the test measures the time until the client pings the server
// through the tunnel and the simulator sees both channels again, and checks
// that nothing was lost.
//
// The boot units are read from packaging/ (ExecStart, After, Type); the
// WireGuard server's unit is wireguard-tools' own wg-quick@<interface>.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>

#include <signal.h>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "backend_sim.h"
#include "base/files.h"
#include "base/json.h"
#include "netns.h"
#include "relay_site.h"
#include "miniupnpd_router.h"
#include "ostrel/wireguard/wgconf.h"
#include "temp_dir.h"
#include "test_paths.h"

namespace {

namespace fs = std::filesystem;
using veltra::Json;
using namespace veltra::testing;
using Clock = std::chrono::steady_clock;

const char* EMAIL = "ana@example.com";
const char* PASSWORD = "contrasena-de-ana";
constexpr int PROBE_PORT = 18080;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// One boot unit: what systemd would run, and when.
struct Unit {
  std::string name;
  veltra::Argv exec;
  std::set<std::string> after;
  bool oneshot = false;
};

// A unit file of the package: ExecStart with the installed prefix replaced by
// the build's programs, After= and Type=.
Unit package_unit(const std::string& name) {
  Unit unit{name, {}, {}, false};
  std::ifstream in(fs::path(veltra::testing::source_dir()) / "packaging" / (name + ".service.in"));
  for (std::string line; std::getline(in, line);) {
    auto value = [&](const std::string& key) -> std::optional<std::string> {
      if (line.rfind(key + "=", 0) != 0) return std::nullopt;
      return line.substr(key.size() + 1);
    };
    if (auto v = value("ExecStart")) {
      std::istringstream words(*v);
      for (std::string w; words >> w;) {
        const std::string prefix = "@VELTRA_PACKAGE_PREFIX@/bin/";
        if (w.rfind(prefix, 0) == 0) {
          const std::map<std::string, std::string> built = {{"upnp", veltra::testing::built("upnp")},
                                                            {"notify", veltra::testing::built("notify")}};
          auto it = built.find(w.substr(prefix.size()));
          if (it == built.end()) ADD_FAILURE() << name << " runs a program this test does not build: " << w;
          else w = it->second;
        }
        unit.exec.push_back(w);
      }
    } else if (auto v = value("After")) {
      std::istringstream words(*v);
      for (std::string w; words >> w;) unit.after.insert(w.substr(0, w.find(".service")));
    } else if (auto v = value("Type")) {
      unit.oneshot = *v == "oneshot";
    }
  }
  return unit;
}

std::string field(const std::string& conf_text, const std::string& key) {
  auto conf = ostrel::wireguard::parse(conf_text);
  if (auto v = conf.get(key)) return *v;
  for (const auto& peer : conf.peers)
    if (auto v = peer.get(key)) return *v;
  return {};
}

// The reduced form `wg setconf` reads, for a client configuration file.
std::string client_setconf(const std::string& text) {
  std::string psk = field(text, "PresharedKey");
  return "[Interface]\nPrivateKey = " + field(text, "PrivateKey") + "\n\n[Peer]\nPublicKey = " +
         field(text, "PublicKey") + (psk.empty() ? "" : "\nPresharedKey = " + psk) +
         "\nEndpoint = " + field(text, "Endpoint") + "\nAllowedIPs = 10.8.0.0/24\nPersistentKeepalive = 25\n";
}

// The headless machine: a namespace, its data and WireGuard folders, its
// config.yaml (handed to every command through VELTRA_CONFIG).
class Machine {
 public:
  // `probe` is an address outside the machine's network where TCP port
  // PROBE_PORT answers: what the machine asks to know it is online and which
  // of its addresses faces the internet.
  Machine(Netns& ns, BackendSim& sim, const std::string& endpoint_host, const std::string& probe, bool relay)
      : ns_(ns), iface_(unique_name("pcs")), bridge_(ns, sim.port()) {
    Json config = {
        {"data_dir", data().string()},
        {"upnp_conf", (data() / "UPNP_conf.yaml").string()},
        {"key_file", dir_.write("key", sim.key()).string()},
        {"backend", {{"url", sim.url()}}},
        {"wireguard",
         {{"backend", "native"},
          {"interface", iface_},
          {"server_conf", server_conf().string()},
          {"configs_dir", clients().string()},
          {"endpoint_host", endpoint_host}}},
        {"firewall", {{"manage", false}}},
        {"relay", {{"enabled", relay}}},
        // No public-IP echo service answers here.
        {"network",
         {{"probe_host", probe},
          {"probe_port", PROBE_PORT},
          {"ip_echo_services", {"http://127.0.0.1:9", "http://127.0.0.1:9/", "http://127.0.0.1:9"}}}},
    };
    config_ = dir_.write("config.yaml", veltra::dump_yaml(config));
  }

  fs::path data() const { return dir_ / "veltra"; }
  fs::path clients() const { return dir_ / "clients"; }
  fs::path server_conf() const { return dir_ / "wireguard" / (iface_ + ".conf"); }
  const std::string& iface() const { return iface_; }
  LoopbackBridge& bridge() { return bridge_; }
  std::string log(const std::string& unit) const { return veltra::read_file(dir_ / (unit + ".log")).value_or(""); }

  veltra::RunResult run(const veltra::Argv& argv, const std::string& input = {}) {
    veltra::RunOptions o;
    o.env = env();
    o.input = input;
    o.timeout = 120;
    return ns_.exec(argv, o);
  }

  // The machine's boot units, as `veltra enable` leaves them.
  std::vector<Unit> units() const {
    // wireguard-tools' wg-quick@.service: oneshot, "wg-quick up %i" after the network.
    Unit tunnel{"wg-quick@" + iface_, {"wg-quick", "up", server_conf().string()}, {"network-online"}, true};
    std::vector<Unit> units = {tunnel, package_unit("veltra-upnp"), package_unit("veltra-notify")};
    // The package orders its units after the default server's unit; this
    // machine's server has a name of its own (names are machine-wide).
    for (Unit& u : units)
      if (u.after.erase("wg-quick@wg0")) u.after.insert(tunnel.name);
    return units;
  }

  // Runs the units' commands in systemd's order: a unit starts once every unit
  // it is ordered after has started (a oneshot one: has finished).
  void boot() {
    std::vector<Unit> pending = units();
    std::set<std::string> started;
    while (!pending.empty()) {
      auto ready = std::find_if(pending.begin(), pending.end(), [&](const Unit& u) {
        return std::all_of(u.after.begin(), u.after.end(), [&](const std::string& a) {
          return started.count(a) || std::none_of(pending.begin(), pending.end(), [&](const Unit& p) { return p.name == a; });
        });
      });
      ASSERT_NE(ready, pending.end()) << "the units' order has a cycle";
      veltra::Argv argv = {"/bin/sh", "-c", "exec \"$@\" >>\"$UNIT_LOG\" 2>&1", "sh"};
      argv.insert(argv.end(), ready->exec.begin(), ready->exec.end());
      veltra::RunOptions o;
      o.env = env();
      o.env["UNIT_LOG"] = (dir_ / (ready->name + ".log")).string();
      auto* child = ns_.spawn(argv, o);
      if (ready->oneshot) {
        bool depended = std::any_of(pending.begin(), pending.end(), [&](const Unit& u) { return u.after.count(ready->name); });
        if (depended) child->wait_for(120);
      }
      started.insert(ready->name);
      pending.erase(ready);
    }
  }

  // Every file of the data, clients and WireGuard folders with its content.
  std::map<fs::path, std::string> files() const {
    std::map<fs::path, std::string> out;
    for (const fs::path& root : {data(), clients(), server_conf().parent_path()}) {
      if (!fs::exists(root)) continue;
      for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) out[e.path()] = veltra::read_file(e.path()).value_or("");
    }
    return out;
  }

  // The cut: every process of the machine dies at once, the kernel's state
  // (interfaces of those processes, firewall rules, /run) is gone, the disk
  // stays as it was. The backend keeps the dead connections until it notices.
  int power_cut(const std::vector<std::string>& interfaces) {
    bridge_.freeze_open_connections();
    int killed = ns_.kill_everything();
    for (const auto& name : interfaces) fs::remove(fs::path("/var/run/wireguard") / (name + ".sock"));
    for (const char* table : {"filter", "nat"}) ns_.exec({"iptables", "-t", table, "-F"});
    ns_.exec({"sysctl", "-qw", "net.ipv4.ip_forward=0"});
    return killed;
  }

  // Half-written ".tmp" siblings of the files that matter, as a write cut short leaves them.
  void leave_half_written_tmp(const std::map<fs::path, std::string>& files) {
    for (const auto& [path, content] : files) {
      if (path.extension() == ".tmp" || path.filename() == "veltra-server.log") continue;
      std::ofstream(path.string() + ".tmp", std::ios::binary) << content.substr(0, content.size() / 2);
    }
  }

 private:
  std::map<std::string, std::string> env() const {
    return {{"VELTRA_CONFIG", config_.string()},
            {"LANG", "C.UTF-8"},
            {"WG_QUICK_USERSPACE_IMPLEMENTATION", "wireguard-go"},
            {"VELTRA_PASSWORD", ""}};
  }

  Netns& ns_;
  TempDir dir_;
  fs::path config_;
  std::string iface_;
  LoopbackBridge bridge_;
};

Json account(BackendSim& sim) {
  Json state = sim.state();
  for (const auto& a : state["accounts"])
    if (a["email"] == EMAIL) return a;
  return nullptr;
}

bool backend_has_client(BackendSim& sim, const std::string& name) {
  Json clients = account(sim)["clients"];
  return clients.is_array() && std::find(clients.begin(), clients.end(), Json(name)) != clients.end();
}

// Both channels of the machine opened again (an "open" event of each kind).
bool both_channels_open(BackendSim& sim) {
  bool status = false, commands = false;
  Json events = sim.received("channel_events");
  for (const auto& e : events) {
    if (e.value("event", "") != "open") continue;
    status = status || e.value("channel", "") == "status";
    commands = commands || e.value("channel", "") == "commands";
  }
  return status && commands;
}

struct Timing {
  double ping = -1, channels = -1;
};

// From the units' start until the client's ping passes and both channels are
// open again; each figure is printed for the report.
Timing measure_recovery(Machine& m, BackendSim& sim, Netns& client, const std::string& label) {
  sim.clear_received();
  Timing t;
  auto t0 = Clock::now();
  m.boot();
  m.bridge().drop_frozen_connections();
  wait_until([&] {
    if (t.channels < 0 && both_channels_open(sim)) t.channels = seconds_since(t0);
    if (t.ping < 0 && client.ping("10.8.0.1")) t.ping = seconds_since(t0);
    return t.ping >= 0 && t.channels >= 0;
  }, 120, 0.1);
  std::printf("[recovery] %s: client ping through the server after %.1f s, both channels after %.1f s\n",
              label.c_str(), t.ping, t.channels);
  std::fflush(stdout);
  return t;
}

class PowerCut : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason = ostrel::testing::router_unavailable_reason();
    if (reason.empty()) reason = netns_unavailable_reason(true);
    if (!reason.empty()) GTEST_SKIP() << reason;
    if (!ostrel::find_executable("wg-quick", {"/usr/bin"})) GTEST_SKIP() << "wg-quick is not installed";
  }
};

// The direct machine: the router (miniupnpd) with its WAN side in `internet`,
// where the client lives; the machine on the router's LAN (lan_a).
struct DirectSite {
  ostrel::testing::MiniupnpdRouter net;
  BackendSim sim;
  std::unique_ptr<Machine> machine;
  std::unique_ptr<WireGuardGo> client;

  void build() {
    ASSERT_TRUE(net.ok);
    // Forward what the router maps (miniupnpd adds those rules) and the answers.
    ASSERT_TRUE(net.router.exec_ok({"sysctl", "-qw", "net.ipv4.ip_forward=1"}));
    ASSERT_TRUE(net.router.exec_ok({"nft", "add", "rule", "inet", "filter", "forward", "ct", "state",
                                    "established,related", "accept"}));
    ASSERT_TRUE(net.router.exec_ok({"nft", "add", "rule", "inet", "filter", "forward", "iifname", net.lan_a_if, "accept"}));
    ASSERT_TRUE(net.router.exec_ok({"nft", "add", "rule", "inet", "filter", "postrouting", "oifname", net.wan_if,
                                    "masquerade"}));
    veltra::RunOptions quiet;
    quiet.cwd = net.dir.path().string();
    net.internet.spawn({"python3", "-m", "http.server", "--bind", "10.250.0.2", std::to_string(PROBE_PORT)}, quiet);
    sim.add_account({{"email", EMAIL},
                     {"password", PASSWORD},
                     {"vpn_name", "Casa"},
                     {"upnp_config",
                      {{{"Name", "VPN"}, {"Protocol", "UDP"}, {"ExternalPort", 51820}, {"InternalPort", 51820},
                        {"Active", true}, {"Description", "Vpn server"}, {"NewLeaseDuration", 130}},
                       {{"Name", "SSH"}, {"Protocol", "TCP"}, {"ExternalPort", 2222}, {"InternalPort", 2222},
                        {"Active", false}, {"Description", "SSH"}, {"NewLeaseDuration", 130}}}}});
    ASSERT_TRUE(wait_until([&] {
      return net.lan_a.exec({"curl", "-s", "-o", "/dev/null", "--max-time", "2", "http://10.250.0.2:" + std::to_string(PROBE_PORT) + "/"}).ok();
    }, 30)) << "the outside probe does not answer through the router";
    machine = std::make_unique<Machine>(net.lan_a, sim, "10.250.0.1", "10.250.0.2", false);
    ASSERT_TRUE(machine->bridge().ok());
    auto setup = machine->run({veltra::testing::built("veltra-setup"), "-e", EMAIL, "--password-stdin", "--yes", "--no-relay"},
                              std::string(PASSWORD) + "\n");
    ASSERT_EQ(setup.exit_code, 0) << setup.out << setup.err;
    machine->boot();
    ASSERT_TRUE(sim.wait_until([&] { return both_channels_open(sim); }, 60)) << machine->log("veltra-notify");
    // A client knocking before the router maps the port would leave the router
    // a connection entry without the forward, which its knocking keeps alive.
    ASSERT_TRUE(wait_until([&] { return mapped_since(0); }, 60)) << machine->log("veltra-upnp");
  }

  // The ports service has mapped the VPN port since `since` (seconds since the epoch).
  bool mapped_since(double since) {
    Json upnp = Json::parse(veltra::read_file(machine->data() / "upnp_estado.json").value_or("{}"), nullptr, false);
    if (!upnp.is_object() || upnp.value("ts", 0.0) < since) return false;
    Json opened = upnp.value("opened", Json::array());
    return std::find(opened.begin(), opened.end(), Json("VPN UDP/51820")) != opened.end();
  }

  // An order through the command channel, and its acknowledgement.
  void order(const Json& o, const std::string& view, const std::string& name) {
    sim.clear_received();
    sim.queue_order(o);
    Json post = sim.wait_for("form_posts", [&](const Json& p) {
      return p["view"] == view && p["fields"].value(view == "on-function-notify" ? "port" : "name", "") == name;
    }, 60);
    ASSERT_FALSE(post.is_null()) << machine->log("veltra-notify");
  }

  void connect_client(const std::string& name) {
    auto text = veltra::read_file(machine->clients() / (name + ".conf"));
    ASSERT_TRUE(text) << name;
    EXPECT_EQ(field(*text, "Endpoint"), "10.250.0.1:51820");
    client = std::make_unique<WireGuardGo>(net.internet, std::vector<std::string>{field(*text, "Address")},
                                           client_setconf(*text), "pcc");
    ASSERT_TRUE(client->ok());
    ASSERT_TRUE(wait_until([&] { return net.internet.ping("10.8.0.1"); }, 30))
        << machine->log("veltra-upnp") << veltra::read_file(machine->data() / "upnp_estado.json").value_or("")
        << machine->log("wg-quick@" + machine->iface()) << net.lan_a.exec({"wg", "show"}).out
        << net.router.exec({"nft", "list", "ruleset"}).out << client->wg({"show"}).out;
  }

  // Linked and serving: a client "movil" and the SSH router port ordered on
  // the web and acknowledged, the client connected through the router.
  void build_serving() {
    build();
    if (::testing::Test::HasFatalFailure()) return;
    order({{"mode", "add"}, {"name", "movil"}}, "add-user-notify", "movil");
    order({{"mode", "port"}, {"ssh_active", true}}, "on-function-notify", "SSH");
    ASSERT_TRUE(wait_until([&] { return backend_has_client(sim, "movil"); }, 20));
    connect_client("movil");
  }

  // The pid of a process of the machine whose command line holds `word`.
  long machine_process(const std::string& word) {
    std::istringstream pids(net.lan_a.exec({"ip", "netns", "pids", net.lan_a.name()}).out);
    for (long pid; pids >> pid;) {
      std::string cmdline = veltra::read_file("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      if (cmdline.find(word) != std::string::npos) return pid;
    }
    return 0;
  }

  // A cut longer than the lease: the router has dropped the machine's
  // mappings by the time it comes back.
  void leases_expire() {
    for (const char* port : {"51820 UDP", "2222 TCP"}) {
      std::istringstream words(port);
      std::string number, proto;
      words >> number >> proto;
      net.lan_a.exec({"upnpc", "-d", number, proto});
    }
    ASSERT_EQ(net.router.exec({"nft", "list", "chain", "inet", "filter", "prerouting_miniupnpd"}).out.find("dnat"),
              std::string::npos);
  }
};

TEST_F(PowerCut, HeadlessMachineServesAgainUnattendedWithNothingLost) {
  DirectSite site;
  site.build_serving();
  if (HasFatalFailure()) return;
  Machine& m = *site.machine;
  EXPECT_NE(veltra::read_file(m.data() / "UPNP_conf.yaml").value_or("").find("Active: true"), std::string::npos);
  // The agent's next status cycle writes the client's first handshake to the
  // registry: the files are taken once that write is done, not half-way.
  ASSERT_TRUE(wait_until(
      [&] {
        return veltra::read_file(m.clients() / "clients.json").value_or("").find("last_handshake") != std::string::npos;
      },
      60));
  auto before = m.files();
  before.erase(m.data() / "estado.json");
  before.erase(m.data() / "upnp_estado.json");
  before.erase(m.data() / "veltra-server.log");

  // ---- the cut
  const double cut_at = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GE(m.power_cut({m.iface()}), 3);  // at least wireguard-go, upnp, notify
  EXPECT_FALSE(wireguard_socket_exists(m.iface()));
  m.leave_half_written_tmp(before);
  site.leases_expire();
  if (HasFatalFailure()) return;
  ASSERT_FALSE(site.net.internet.ping("10.8.0.1"));

  // ---- the boot units, and nobody else
  Timing t = measure_recovery(m, site.sim, site.net.internet, "direct");
  ASSERT_GE(t.ping, 0) << "the client never got through\n"
                       << m.log("wg-quick@" + m.iface()) << m.log("veltra-upnp") << m.log("veltra-notify");
  ASSERT_GE(t.channels, 0) << m.log("veltra-notify");
  EXPECT_LT(t.ping, 30);
  EXPECT_LT(t.channels, 30);

  // The router mapping was made again, for both active ports.
  EXPECT_TRUE(site.mapped_since(cut_at));
  Json upnp = Json::parse(veltra::read_file(m.data() / "upnp_estado.json").value_or("{}"), nullptr, false);
  EXPECT_EQ(upnp.value("opened", Json::array()), (Json{"VPN UDP/51820", "SSH TCP/2222"})) << upnp.dump();
  // Every file is whole and as it was; no half-written ".tmp" took a file's place.
  auto after = m.files();
  for (const auto& [path, content] : before) EXPECT_EQ(after[path], content) << path;
  // The server runs with every peer of its file.
  auto peers = site.net.lan_a.exec({"wg", "show", m.iface(), "peers"}).out;
  auto server_peers = ostrel::wireguard::parse(veltra::read_file(m.server_conf()).value_or("")).peers;
  ASSERT_EQ(server_peers.size(), 1u);
  EXPECT_NE(peers.find(*server_peers[0].get("PublicKey")), std::string::npos) << peers;
  // The server's NAT and forwarding (its PostUp) are in place again.
  EXPECT_NE(site.net.lan_a.exec({"iptables", "-t", "nat", "-S"}).out.find("MASQUERADE"), std::string::npos);
}

// The cut lands in the middle of an order creating a client, once its files
// are written: the next start keeps the client and finishes its creation
// (the backend may already hold its configuration, mailed or shown as a
// code), so the backend knows it, holds its configuration and the server
// admits it.
TEST_F(PowerCut, ClientCreationCutShortWithItsFilesWrittenIsFinished) {
  DirectSite site;
  site.build_serving();
  if (HasFatalFailure()) return;
  Machine& m = *site.machine;

  struct Case {
    const char* where;
    const char* name;
    std::function<void()> before_order;        // sets the trap
    std::function<bool(const fs::path&)> caught;  // the order is stuck there now
  };
  std::vector<Case> cases = {
      {"files written, the server still taking the peer", "tableta",
       [&] {
         long wg = site.machine_process("wireguard-go " + m.iface());
         ASSERT_GT(wg, 0);
         ::kill(static_cast<pid_t>(wg), SIGSTOP);  // `wg set` waits on it
       },
       [&](const fs::path& conf) { return fs::exists(conf); }},
      {"the notice on its way to the backend", "portatil",
       [&] { m.bridge().hold_new_connections(true); },
       [&](const fs::path&) {
         for (const auto& data : m.bridge().held_data())
           if (data.find("add-user-notify") != std::string::npos) return true;
         return false;
       }},
  };
  size_t peers = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    const fs::path conf = m.clients() / (std::string(c.name) + ".conf");
    c.before_order();
    if (HasFatalFailure()) return;
    site.sim.clear_received();
    site.sim.queue_order({{"mode", "add"}, {"name", c.name}});
    ASSERT_TRUE(wait_until([&] { return c.caught(conf); }, 60)) << m.log("veltra-notify");
    m.power_cut({m.iface()});
    m.bridge().hold_new_connections(false);

    Timing t = measure_recovery(m, site.sim, site.net.internet, std::string("add cut: ") + c.where);
    ASSERT_GE(t.ping, 0) << m.log("veltra-notify");
    ASSERT_TRUE(wait_until([&] { return !fs::exists(m.data() / "alta-sin-confirmar.json"); }, 60))
        << m.log("veltra-notify");
    EXPECT_TRUE(wait_until([&] { return backend_has_client(site.sim, c.name); }, 20));
    Json upload = site.sim.wait_for("form_posts", [&](const Json& p) {
      return p["view"] == "get-ovpn-file-notify" && p["fields"].value("name", "") == c.name;
    }, 30);
    EXPECT_FALSE(upload.is_null()) << m.log("veltra-notify");
    EXPECT_TRUE(fs::exists(conf));
    auto server = ostrel::wireguard::parse(veltra::read_file(m.server_conf()).value_or(""));
    ASSERT_EQ(server.peers.size(), ++peers);
    std::string live = site.net.lan_a.exec({"wg", "show", m.iface(), "peers"}).out;
    for (const auto& peer : server.peers) EXPECT_NE(live.find(*peer.get("PublicKey")), std::string::npos) << peer.name.value_or("");
  }
}

// The machine serves through a relay (behind a router that lets nothing in):
// after the cut nothing but its units bring the relay tunnel back, from the
// files on disk, and the client gets in through the relay again.
TEST_F(PowerCut, RelayedMachineServesThroughTheRelayAgain) {
  if (wireguard_socket_exists("wg-relay"))
    GTEST_SKIP() << "a 'wg-relay' interface runs on this machine: the relayed machine needs that name";
  ostrel::testing::RelaySite site;
  ASSERT_TRUE(site.ok);
  BackendSim sim;
  sim.set_settings(site.sim_settings());
  sim.add_account({{"email", EMAIL}, {"password", PASSWORD}, {"vpn_name", "Casa"}});
  veltra::RunOptions quiet;
  TempDir www;
  quiet.cwd = www.path().string();
  site.hub.spawn({"python3", "-m", "http.server", "--bind", "172.31.3.254", std::to_string(PROBE_PORT)}, quiet);
  ASSERT_TRUE(wait_until([&] {
    return site.home.exec({"curl", "-s", "-o", "/dev/null", "--max-time", "2",
                           "http://172.31.3.254:" + std::to_string(PROBE_PORT) + "/"}).ok();
  }, 30));

  Machine m(site.home, sim, "192.0.2.77", "172.31.3.254", true);
  ASSERT_TRUE(m.bridge().ok());
  auto setup = m.run({veltra::testing::built("veltra-setup"), "-e", EMAIL, "--password-stdin", "--yes"}, std::string(PASSWORD) + "\n");
  ASSERT_EQ(setup.exit_code, 0) << setup.out << setup.err;
  ASSERT_TRUE(fs::exists(m.data() / "wg-relay.conf")) << setup.out;
  // The relay operator's part: the relay learns the key the backend registered.
  Json alloc = account(sim)["relay_allocation"];
  ASSERT_TRUE(alloc.is_object()) << account(sim).dump(1);
  ASSERT_TRUE(site.learn_key(alloc["public_key"], alloc["tunnel_ip"]));
  // Setup leaves the tunnel up; the units take over from here, as after `veltra enable`.
  site.home.exec({"ip", "link", "del", "wg-relay"});
  ASSERT_TRUE(wait_until([&] { return !wireguard_socket_exists("wg-relay"); }, 30));
  m.boot();
  ASSERT_TRUE(sim.wait_until([&] { return both_channels_open(sim); }, 60)) << m.log("veltra-notify");

  sim.clear_received();
  sim.queue_order({{"mode", "add"}, {"name", "movil"}});
  ASSERT_TRUE(wait_until([&] { return backend_has_client(sim, "movil"); }, 60)) << m.log("veltra-notify");
  auto text = veltra::read_file(m.clients() / "movil.conf");
  ASSERT_TRUE(text);
  EXPECT_EQ(field(*text, "Endpoint"), site.client_endpoint());
  WireGuardGo client(site.client, {field(*text, "Address")}, client_setconf(*text), "pcr");
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(site.client.exec_ok({"ip", "link", "set", client.name(), "mtu", "1340"}));
  ASSERT_TRUE(wait_until([&] { return site.client.ping("10.8.0.1"); }, 60)) << m.log("veltra-notify");
  auto before = m.files();
  before.erase(m.data() / "estado.json");
  before.erase(m.data() / "upnp_estado.json");

  m.power_cut({m.iface(), "wg-relay"});
  m.leave_half_written_tmp(before);
  ASSERT_FALSE(site.client.ping("10.8.0.1"));

  Timing t = measure_recovery(m, sim, site.client, "relay");
  ASSERT_GE(t.ping, 0) << "no way in through the relay\n" << m.log("veltra-notify");
  ASSERT_GE(t.channels, 0) << m.log("veltra-notify");
  EXPECT_LT(t.ping, 30);
  EXPECT_LT(t.channels, 30);
  auto after = m.files();
  for (const auto& [path, content] : before) EXPECT_EQ(after[path], content) << path;
  // The server still carries the relay's MTU, and the tunnel is the same one.
  EXPECT_NE(site.home.exec({"ip", "link", "show", m.iface()}).out.find("mtu 1340"), std::string::npos);
  EXPECT_NE(site.home.exec({"wg", "show", "wg-relay", "endpoints"}).out.find(
                std::string(ostrel::testing::RelaySite::RELAY_ADDRESS) + ":" +
                std::to_string(ostrel::testing::RelaySite::RELAY_WG_PORT)),
            std::string::npos);
}

}  // namespace
