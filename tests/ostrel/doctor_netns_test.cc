// `veltra doctor` as built, run inside a network namespace that serves a real
// WireGuard server (wireguard-go, brought up by wg-quick from the file the
// headless setup writes, so its PostUp adds forwarding and NAT) with a client
// connected from a second namespace. The agent's side is what it leaves on
// disk: agent.yaml, a fresh estado.json and the run lock.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <functional>

#include "base/files.h"
#include "base/platform.h"
#include "base/process_runner.h"
#include "http_stub.h"
#include "netns.h"
#include "ostrel/config.h"
#include "ostrel/servidor_linux.h"
#include "ostrel/wireguard/backend.h"
#include "ostrel/wireguard/keys.h"
#include "ostrel/wireguard/tunnel.h"
#include "runlock.h"
#include "temp_dir.h"
#include "test_paths.h"

namespace {

using namespace veltra::testing;
using veltra::Json;
namespace fs = std::filesystem;

const char* const RED = "10.232.0.0/24";

// Wall-clock seconds since the epoch, with the fraction kept. A steady clock would not do, because
// another process compares this time with its own.
double ahora() {
  using namespace std::chrono;
  return duration_cast<duration<double>>(system_clock::now().time_since_epoch()).count();
}

// The result of one doctor run. The json member is null unless --json was requested, and check and
// ids need it to be an object, because value() throws on a null.
struct Informe {
  int code;
  std::string out, err;
  Json json;
  // id -> the check's object
  Json check(const std::string& id) const {
    for (const auto& c : json.value("checks", Json::array()))
      if (c["id"] == id) return c;
    // An unknown id gives null. Indexing that result gives null again, so a missing check fails
    // the comparison in the test instead of crashing it.
    return nullptr;
  }
  // Keeps the order of the report, so callers can compare the result with an exact list.
  std::vector<std::string> ids(const std::string& estado) const {
    std::vector<std::string> out;
    for (const auto& c : json.value("checks", Json::array()))
      if (c["estado"] == estado) out.push_back(c["id"]);
    return out;
  }
};

// One machine serving VPN clients, healthy when built.
class Maquina {
 public:
  // The order matters: the namespaces are linked first, then the files are written, the server
  // comes up, a client is added, and that client connects. Problems are recorded with EXPECT
  // because ASSERT returns a value-less result that a constructor cannot use, so each test checks
  // HasFailure right after building this object.
  Maquina() : in_server_(server_), in_client_(client_) {
    connect(server_, "10.231.0.1/24", client_, "10.231.0.2/24");
    iface_ = unique_name("wgd");
    // wg-quick takes the interface name from the file name, so the two must match.
    conf_ = dir_ / (iface_ + ".conf");
    veltra::write_private_file(conf_, ostrel::contenido_servidor(ostrel::wireguard::genkey(), 51850, "10.232.0.1/24"));
    // The outside probes stay on the machine: probe_host is loopback and the address lookup points
    // at a closed port. A keepalive of 1 second keeps the tunnel active without other traffic.
    Json config = {
        {"data_dir", data().string()},
        {"upnp_conf", (data() / "UPNP_conf.yaml").string()},
        {"wireguard",
         {{"backend", "native"},
          {"interface", iface_},
          {"server_conf", conf_.string()},
          {"configs_dir", (dir_ / "clients").string()},
          {"endpoint_host", "10.231.0.1"},
          {"dns", ""},
          {"client_allowed_ips", RED},
          {"keepalive", 1}}},
        {"firewall", {{"manage", false}}},
        {"network",
         {{"probe_host", "127.0.0.1"},
          {"ip_echo_services", {"http://127.0.0.1:" + std::to_string(HttpStub::closed_port())}}}},
    };
    config_ = dir_.write("config.yaml", veltra::dump_yaml(config));
    veltra::write_private_file(data() / "agent.yaml",
                               veltra::dump_yaml(Json{{"device_token", "dt"},
                                                      {"email", "ana@example.com"},
                                                      {"ws_token", "ws"},
                                                      {"vpn_name", "Casa"},
                                                      {"vpn_port", 51850}}));
    // Held for as long as this object lives, as a running agent would hold it, so that doctor
    // finds it taken.
    lock_.acquire();
    {
      // Inside this block, commands started by up and by the backend go through the server's
      // runner. The client's commands below name their own runner.
      veltra::ScopedProcessRunner scoped(in_server_);
      ostrel::wireguard::up(conf_, iface_);
      ostrel::wireguard::NativeBackend backend(ostrel::Settings::load(config_));
      auto record = backend.add_client("phone");
      client_conf_ = dir_.write(unique_name("wgc") + ".conf", veltra::read_file_or_throw(*record.conf_path));
    }
    auto r = in_client_.run({"wg-quick", "up", client_conf_.string()});
    EXPECT_TRUE(r.ok()) << r.err;
    // A reply through the tunnel proves that a handshake has taken place, which the later check of
    // connected clients depends on.
    EXPECT_TRUE(wait_until([&] { return client_.ping("10.232.0.1"); }, 30));
  }

  // The body runs before any member is destroyed, so the namespaces and the configuration files
  // that wg-quick reads still exist. Results are ignored because a test may already have taken the
  // interface down.
  ~Maquina() {
    lock_.release();
    in_client_.run({"wg-quick", "down", client_conf_.string()});
    in_server_.run({"wg-quick", "down", conf_.string()});
  }

  fs::path data() const { return dir_ / "veltra"; }
  const fs::path& conf() const { return conf_; }
  const std::string& iface() const { return iface_; }
  Netns& server() { return server_; }
  NetnsRunner& in_server() { return in_server_; }

  // The agent has just sent a status message: both channels up, the
  // diagnosis of a rented server (its public address on its own interface).
  void agente_al_dia() const {
    Json estado = {{"ts", ahora()},
                   {"status_connected", true},
                   {"commands_connected", true},
                   {"server_running", true},
                   {"public_ip", "10.231.0.1"},
                   {"local_ip", "10.231.0.1"},
                   {"link", Json::object()},
                   {"upnp",
                    {{"upnp_wan_ip", nullptr},
                     {"external_ip", "10.231.0.1"},
                     {"classification", "public_ip_on_host"},
                     {"host_public_ip", true},
                     {"notes", {"La IP publica esta en este mismo equipo: no hay NAT por medio."}}}},
                   {"relay", Json::object()}};
    veltra::write_file_atomic(data() / "estado.json", estado.dump());
  }

  // The tool inside the server's namespace.
  Informe doctor(std::vector<std::string> args) {
    // Rewritten before every run so that its timestamp is current; otherwise a slow test could
    // make the agent look stale.
    agente_al_dia();
    veltra::Argv argv = {veltra::testing::built("veltra"), "doctor"};
    argv.insert(argv.end(), args.begin(), args.end());
    veltra::RunOptions o;
    // With --fix the tool may run wg-quick itself, so it is told to use the same userspace
    // implementation, wireguard-go.
    o.env = {{"VELTRA_CONFIG", config_.string()}, {"LANG", "C.UTF-8"}, {"WG_QUICK_USERSPACE_IMPLEMENTATION", "wireguard-go"}};
    o.timeout = 120;
    auto r = server_.exec(argv, o);
    Informe i{r.exit_code, r.out, r.err, nullptr};
    // Exit code 1 is an expected outcome and is handed to the caller. Output that does not parse
    // is recorded as a failure, and json stays null.
    if (std::find(args.begin(), args.end(), "--json") != args.end()) {
      try {
        i.json = Json::parse(r.out);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "not JSON: " << e.what() << "\n" << r.out << r.err;
      }
    }
    return i;
  }

  // MASQUERADE rules for the VPN network in the server's namespace.
  int reglas_nat() {
    auto r = server_.exec({"iptables", "-t", "nat", "-S", "POSTROUTING"});
    int n = 0;
    std::stringstream lines(r.out);
    for (std::string l; std::getline(lines, l);)
      if (l.find(RED) != std::string::npos && l.find("MASQUERADE") != std::string::npos) ++n;
    return n;
  }

 private:
  TempDir dir_;
  // Members are initialised in the order they are declared, so the namespaces must come before the
  // runners built from them, and dir_ before the lock whose path it supplies.
  Netns server_{"dS"}, client_{"dC"};
  NetnsRunner in_server_, in_client_;
  std::string iface_;
  fs::path conf_, config_, client_conf_;
  veltra::RunLock lock_{dir_ / "veltra"};
};

class DoctorNetns : public ::testing::Test {
 protected:
  void SetUp() override { require_root_and_tun(); }
  veltra::ScopedOs os_{veltra::Os::Linux};
};

#define EXPECT_HAS(text, part) EXPECT_NE((text).find(part), std::string::npos) << "missing: " << (part) << "\n---\n" << (text)

TEST_F(DoctorNetns, AHealthyServerIsAllOk) {
  Maquina m;
  ASSERT_FALSE(HasFailure());
  Informe i = m.doctor({"--json"});
  EXPECT_EQ(i.code, 0) << i.out << i.err;
  EXPECT_EQ(i.json["ok"], true);
  std::vector<std::string> ids;
  for (const auto& c : i.json["checks"]) {
    ids.push_back(c["id"]);
    EXPECT_EQ(c["estado"], "OK") << c.dump();
    EXPECT_TRUE(c["arreglo"].is_null()) << c.dump();
  }
  // The comparison covers the order as well as the set, so adding or moving a check means changing
  // this list and the total of 11 below.
  EXPECT_EQ(ids, (std::vector<std::string>{"cuenta", "interfaz", "reenvio", "nat", "cortafuegos", "puerto", "red",
                                           "clientes", "reloj", "canales", "agente"}));
  EXPECT_EQ(i.json["resumen"], (Json{{"OK", 11}, {"WARN", 0}, {"FAIL", 0}}));
  EXPECT_EQ(i.check("interfaz")["mensaje"], m.iface() + " en marcha, escucha en el puerto 51850/udp");
  EXPECT_EQ(i.check("clientes")["mensaje"], "1 de 1 con saludo en los ultimos 5 min");

  // The same in words, for a person.
  Informe t = m.doctor({});
  EXPECT_EQ(t.code, 0);
  EXPECT_HAS(t.out, "  BIEN   NAT de la VPN        MASQUERADE para 10.232.0.0/24\n");
  EXPECT_HAS(t.out, "\n11 bien, 0 aviso(s), 0 fallo(s).\n");
}

TEST_F(DoctorNetns, EachFaultHasItsFailLineAndOnlyFixRepairsIt) {
  Maquina m;
  ASSERT_FALSE(HasFailure());
  const std::string nat_rule = std::string("-s ") + RED + " ! -d " + RED + " -j MASQUERADE";
  struct Fault {
    const char* what;
    // The first function causes the fault and the second tells whether it is present. The second
    // is used three times: after breaking, after a plain report and after the repair.
    std::function<void()> romper;
    std::function<bool()> roto;
    std::string id, titulo, arreglo;
    // Every check that fails with it (a stopped interface also took its NAT rule down).
    std::vector<std::string> fallan;
  };
  // The faults run one after another on the same machine, so each relies on the previous --fix
  // having restored it. The stopped interface fails two checks, but not forwarding, which is a
  // setting of the namespace and not of the interface.
  const Fault faults[] = {
      {"missing NAT rule",
       [&] { m.server().exec_ok({"iptables", "-t", "nat", "-D", "POSTROUTING", "-s", RED, "!", "-d", RED, "-j", "MASQUERADE"}); },
       [&] { return m.reglas_nat() == 0; },
       "nat", "NAT de la VPN", "sudo iptables -t nat -A POSTROUTING " + nat_rule,
       {"nat"}},
      {"forwarding off",
       [&] { m.server().exec_ok({"sysctl", "-w", "net.ipv4.ip_forward=0"}); },
       [&] { return veltra::trim(m.server().exec({"sysctl", "-n", "net.ipv4.ip_forward"}).out) == "0"; },
       "reenvio", "Reenvio IP", "sudo sysctl -w net.ipv4.ip_forward=1",
       {"reenvio"}},
      {"stopped interface",
       [&] { m.in_server().run({"wg-quick", "down", m.conf().string()}); },
       [&] { return !m.server().exec({"wg", "show", m.iface()}).ok(); },
       "interfaz", "Interfaz WireGuard", "sudo wg-quick up " + m.conf().string(),
       {"interfaz", "nat"}},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.what);
    f.romper();
    // Stops here if the fault did not take hold, since the reports below would then prove nothing.
    ASSERT_TRUE(f.roto());

    Informe t = m.doctor({});
    EXPECT_EQ(t.code, 1) << t.out << t.err;
    EXPECT_HAS(t.out, "  FALLO  " + f.titulo);
    EXPECT_HAS(t.out, "arreglo:  " + f.arreglo + "\n");
    EXPECT_HAS(t.out, "Para aplicar los arreglos:  sudo veltra doctor --fix\n");

    Informe j = m.doctor({"--json"});
    EXPECT_EQ(j.code, 1);
    EXPECT_EQ(j.json["ok"], false);
    // An exact list, so an unrelated check that starts to fail is caught as well.
    EXPECT_EQ(j.ids("FAIL"), f.fallan) << j.out;
    EXPECT_EQ(j.check(f.id)["arreglo"], f.arreglo);
    // Looking changes nothing.
    EXPECT_TRUE(f.roto());

    // The report printed by --fix describes the state after the repair: the exit code is 0 and the
    // check reads OK, with "arreglado" marking it as repaired in this run.
    Informe fixed = m.doctor({"--fix", "--json"});
    EXPECT_EQ(fixed.code, 0) << fixed.out << fixed.err;
    EXPECT_TRUE(fixed.ids("FAIL").empty()) << fixed.out;
    EXPECT_EQ(fixed.check(f.id)["estado"], "OK");
    EXPECT_EQ(fixed.check(f.id)["arreglado"], true);
    EXPECT_FALSE(f.roto());
    // The interface's own PostUp put the NAT rule back: no second one.
    EXPECT_EQ(m.reglas_nat(), 1);
  }
}

}  // namespace
