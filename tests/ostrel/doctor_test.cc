// The doctor's rules over a scripted machine: which commands it runs to look
// (questions only), which it runs with --fix (exactly the ones its lines
// show, each check looked at again after its own fix), and how it reads what
// the agent leaves on disk. Checks that would ask the network run in their
// --quick form here.
#include "ostrel/doctor.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/platform.h"
#include "fake_process_runner.h"
#include "ostrel/cli.h"
#include "temp_dir.h"

namespace ostrel::doctor {
namespace {

using veltra::Argv;
using veltra::Json;
using veltra::testing::fail;
using veltra::testing::FakeProcessRunner;
using veltra::testing::ok;
using veltra::testing::ScopedEnv;
using veltra::testing::TempDir;

double ahora() {
  using namespace std::chrono;
  return duration_cast<duration<double>>(system_clock::now().time_since_epoch()).count();
}

TEST(DoctorNat, WhichRulesMasqueradeTheVpnNetwork) {
  const struct {
    const char* rule;
    bool covers;
  } cases[] = {
      {"-A POSTROUTING -s 10.8.0.0/24 ! -d 10.8.0.0/24 -j MASQUERADE", true},  // headless server file
      {"-A POSTROUTING -s 10.8.0.0/24 -o eth0 -j MASQUERADE", true},           // desktop rule
      {"-A POSTROUTING -o eth0 -j MASQUERADE", true},                          // every source
      {"-A POSTROUTING -s 10.9.0.0/24 -j MASQUERADE", false},                  // another network
      {"-A POSTROUTING ! -s 10.8.0.0/24 -j MASQUERADE", false},                // everything but the VPN
      {"-A POSTROUTING -s 10.8.0.0/24 -j ACCEPT", false},
      {"-A PREROUTING -s 10.8.0.0/24 -j MASQUERADE", false},
      {"-P POSTROUTING ACCEPT", false},
  };
  for (const auto& c : cases) EXPECT_EQ(regla_nat_cubre(c.rule, "10.8.0.0/24"), c.covers) << c.rule;
}

// A machine with systemd whose server is down, forwarding off, no NAT rule,
// the clock not synchronised, the agent's units stopped and its estado.json
// 100 s old. The fake runner keeps that state and changes it only when a
// fixing command runs.
class DoctorMachine : public ::testing::Test {
 protected:
  DoctorMachine() : path_("PATH", (dir_ / "bin").c_str()), scoped_(fake_) {
    for (const char* tool : {"wg", "wg-quick", "sysctl", "iptables", "systemctl", "timedatectl"}) {
      auto p = dir_.write(std::string("bin/") + tool, "");
      fs::permissions(p, fs::perms::owner_all);
    }
    fs::create_directories(dir_ / "systemd");
    cli::_set_systemd_dir(dir_ / "systemd");
    conf_ = dir_.write("wg0.conf", "[Interface]\nPrivateKey = dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=\n"
                                   "Address = 10.8.0.1/24\nListenPort = 51820\n");
    settings_ = Settings(Json{{"data_dir", (dir_ / "data").string()},
                              {"upnp_conf", (dir_ / "data" / "UPNP_conf.yaml").string()},
                              {"wireguard",
                               {{"backend", "native"},
                                {"interface", "wg0"},
                                {"server_conf", conf_.string()},
                                {"configs_dir", (dir_ / "clients").string()}}}});
    veltra::write_private_file(dir_ / "data" / "agent.yaml",
                               veltra::dump_yaml(Json{{"device_token", "dt"}, {"email", "ana@example.com"}}));
    estado(Json{{"ts", ahora() - 100}, {"status_connected", true}, {"commands_connected", true}});

    const std::string wg = (dir_ / "bin" / "wg").string();
    fake_.strict();
    fake_.on({wg, "show", "wg0"}, [this](const Argv&, const veltra::RunOptions&) {
      return up_ ? ok("interface: wg0\n") : fail(1, "Unable to access interface: No such device\n");
    });
    fake_.on({wg, "show", "wg0", "listen-port"}, [this](const Argv&, const veltra::RunOptions&) {
      return up_ ? ok("51820\n") : fail(1, "Unable to access interface: No such device\n");
    });
    fake_.on({wg, "show", "wg0", "dump"}, ok("priv\tpub\t51820\toff\n"));
    fake_.on({wg, "show", "wg-relay"}, fail(1, "Unable to access interface: No such device\n"));
    fake_.on({"wg-quick", "up"}, [this](const Argv&, const veltra::RunOptions&) { return up_ = true, ok(); });
    fake_.on({"sysctl", "-n", "net.ipv4.ip_forward"},
             [this](const Argv&, const veltra::RunOptions&) { return ok(forwarding_ ? "1\n" : "0\n"); });
    fake_.on({"sysctl", "-w", "net.ipv4.ip_forward=1"},
             [this](const Argv&, const veltra::RunOptions&) { return forwarding_ = true, ok(); });
    fake_.on({"iptables", "-t", "nat", "-S", "POSTROUTING"}, [this](const Argv&, const veltra::RunOptions&) {
      return ok(std::string("-P POSTROUTING ACCEPT\n") +
                (nat_ ? "-A POSTROUTING -s 10.8.0.0/24 ! -d 10.8.0.0/24 -j MASQUERADE\n" : ""));
    });
    fake_.on({"iptables", "-t", "nat", "-A"}, [this](const Argv&, const veltra::RunOptions&) { return nat_ = true, ok(); });
    fake_.on({"systemctl", "is-active"}, [this](const Argv& a, const veltra::RunOptions&) {
      return activas_.count(a[2]) ? ok("active\n") : fail(3, "", "inactive\n");
    });
    fake_.on({"systemctl", "start"}, [this](const Argv& a, const veltra::RunOptions&) {
      activas_.insert(a.begin() + 2, a.end());
      return ok();
    });
    fake_.on({"systemctl", "restart", "veltra-notify"}, ok());
    fake_.on({"timedatectl", "show", "-p", "NTPSynchronized", "--value"},
             [this](const Argv&, const veltra::RunOptions&) { return ok(ntp_ ? "yes\n" : "no\n"); });
    fake_.on({"timedatectl", "set-ntp", "true"}, [this](const Argv&, const veltra::RunOptions&) { return ntp_ = true, ok(); });
  }
  ~DoctorMachine() override { cli::_set_systemd_dir({}); }

  void estado(const Json& e) const { veltra::write_file_atomic(dir_ / "data" / "estado.json", e.dump()); }

  std::vector<Resultado> revisa(bool arreglar) const {
    Opciones o;
    o.rapido = true;
    o.arreglar = arreglar;
    return revisar(settings_, o);
  }

  // The commands that only ask.
  static bool pregunta(const Argv& a) {
    auto starts = [&](const Argv& p) { return a.size() >= p.size() && std::equal(p.begin(), p.end(), a.begin()); };
    return (a.size() > 1 && a[1] == "show") || starts({"sysctl", "-n"}) || starts({"iptables", "-t", "nat", "-S"}) ||
           starts({"systemctl", "is-active"}) || starts({"timedatectl", "show"});
  }
  std::vector<Argv> cambios() const {
    std::vector<Argv> out;
    for (const auto& a : fake_.commands())
      if (!pregunta(a)) out.push_back(a);
    return out;
  }

  TempDir dir_;
  ScopedEnv path_;
  veltra::ScopedOs os_{veltra::Os::Linux};
  FakeProcessRunner fake_;
  veltra::ScopedProcessRunner scoped_;
  fs::path conf_;
  Settings settings_;
  bool up_ = false, forwarding_ = false, nat_ = false, ntp_ = false;
  std::set<std::string> activas_;
};

const Resultado& de(const std::vector<Resultado>& rs, const std::string& id) {
  for (const auto& r : rs)
    if (r.id == id) return r;
  throw std::runtime_error("no check " + id);
}

TEST_F(DoctorMachine, LookingOnlyAsksAndEveryFailHasItsFix) {
  auto rs = revisa(false);
  EXPECT_TRUE(fake_.unmatched().empty()) << veltra::describe_argv(fake_.unmatched().front());
  EXPECT_TRUE(cambios().empty()) << veltra::describe_argv(cambios().front());
  EXPECT_EQ(codigo_salida(rs), 1);

  const struct {
    const char* id;
    Estado estado;
    std::string arreglo;
  } expected[] = {
      {"cuenta", Estado::OK, ""},
      {"interfaz", Estado::FAIL, "sudo wg-quick up " + conf_.string()},
      {"reenvio", Estado::FAIL, "sudo sysctl -w net.ipv4.ip_forward=1"},
      {"nat", Estado::FAIL, "sudo iptables -t nat -A POSTROUTING -s 10.8.0.0/24 ! -d 10.8.0.0/24 -j MASQUERADE"},
      {"cortafuegos", Estado::OK, ""},
      // --quick without the ports service's file: nothing known about the router.
      {"puerto", Estado::WARN, ""},
      {"red", Estado::WARN, ""},
      {"clientes", Estado::OK, ""},
      {"reloj", Estado::WARN, "sudo timedatectl set-ntp true"},
      {"canales", Estado::FAIL, "sudo systemctl restart veltra-notify"},
      {"agente", Estado::FAIL, "sudo systemctl start veltra-upnp veltra-notify"},
  };
  ASSERT_EQ(rs.size(), std::size(expected));
  for (size_t i = 0; i < rs.size(); ++i) {
    SCOPED_TRACE(expected[i].id);
    EXPECT_EQ(rs[i].id, expected[i].id);
    EXPECT_EQ(rs[i].estado, expected[i].estado) << rs[i].mensaje;
    EXPECT_EQ(texto_arreglo(rs[i]), expected[i].arreglo);
  }
  EXPECT_EQ(de(rs, "canales").mensaje, "estado.json es de hace 100 s: el agente no habla con Veltra");

  const std::string text = informe(rs, false, true);
  EXPECT_NE(text.find("  FALLO  Reenvio IP           desactivado: los clientes no llegan ni a Internet ni a la red de casa\n"
                      "                              arreglo:  sudo sysctl -w net.ipv4.ip_forward=1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\n3 bien, 3 aviso(s), 5 fallo(s). Para aplicar los arreglos:  sudo veltra doctor --fix\n"),
            std::string::npos)
      << text;

  Json j = informe_json(rs);
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["resumen"].dump(), R"({"OK":3,"WARN":3,"FAIL":5})");
  EXPECT_EQ(j["checks"][2].dump(),
            R"({"id":"reenvio","titulo":"Reenvio IP","estado":"FAIL","mensaje":"desactivado: los clientes no llegan ni a Internet ni a la red de casa","arreglo":"sudo sysctl -w net.ipv4.ip_forward=1"})");
}

// With wireguard.ipv6 on, two more lines: IPv6 forwarding and the NAT66 rule
// for the server's IPv6 network, each with its fix; before the server file
// has that network, the line says how it gets it.
TEST_F(DoctorMachine, Ipv6OnChecksItsForwardingAndNatRule) {
  auto ip6 = dir_.write("bin/ip6tables", "");
  fs::permissions(ip6, fs::perms::owner_all);
  Json data = settings_.data();
  data["wireguard"]["ipv6"] = "on";
  settings_ = Settings(data);
  bool forwarding6 = false, nat6 = false;
  fake_.on({"sysctl", "-n", "net.ipv6.conf.all.forwarding"},
           [&](const Argv&, const veltra::RunOptions&) { return ok(forwarding6 ? "1\n" : "0\n"); });
  fake_.on({"sysctl", "-w", "net.ipv6.conf.all.forwarding=1"},
           [&](const Argv&, const veltra::RunOptions&) { return forwarding6 = true, ok(); });
  fake_.on({"ip6tables", "-t", "nat", "-S", "POSTROUTING"}, [&](const Argv&, const veltra::RunOptions&) {
    return ok(std::string("-P POSTROUTING ACCEPT\n") +
              (nat6 ? "-A POSTROUTING -s fd30:c9c:9603::/64 ! -d fd30:c9c:9603::/64 -j MASQUERADE\n" : ""));
  });
  fake_.on({"ip6tables", "-t", "nat", "-A"}, [&](const Argv&, const veltra::RunOptions&) { return nat6 = true, ok(); });

  // Not applied to the server file yet.
  auto rs = revisa(false);
  EXPECT_TRUE(fake_.unmatched().empty()) << veltra::describe_argv(fake_.unmatched().front());
  ASSERT_EQ(rs.size(), 13u);
  EXPECT_EQ(rs[4].id, "reenvio6");
  EXPECT_EQ(rs[5].id, "nat6");
  EXPECT_EQ(de(rs, "nat6").estado, Estado::FAIL);
  EXPECT_EQ(de(rs, "nat6").pista, "sudo veltra restart");

  veltra::write_private_file(conf_, "[Interface]\nPrivateKey = dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=\n"
                                    "Address = 10.8.0.1/24, fd30:c9c:9603::1/64\nListenPort = 51820\n");
  rs = revisa(false);
  EXPECT_EQ(texto_arreglo(de(rs, "reenvio6")), "sudo sysctl -w net.ipv6.conf.all.forwarding=1");
  EXPECT_EQ(texto_arreglo(de(rs, "nat6")),
            "sudo ip6tables -t nat -A POSTROUTING -s fd30:c9c:9603::/64 ! -d fd30:c9c:9603::/64 -j MASQUERADE");
  EXPECT_EQ(de(rs, "nat").estado, Estado::FAIL);  // the IPv4 rule is its own line

  rs = revisa(true);
  EXPECT_EQ(de(rs, "reenvio6").estado, Estado::OK);
  EXPECT_EQ(de(rs, "nat6").estado, Estado::OK);
  EXPECT_EQ(de(rs, "nat6").mensaje, "MASQUERADE para fd30:c9c:9603::/64");
}

TEST_F(DoctorMachine, FixRunsExactlyTheCommandsShownInOrder) {
  auto rs = revisa(true);
  EXPECT_TRUE(fake_.unmatched().empty());
  EXPECT_EQ(cambios(), (std::vector<Argv>{
                           {"wg-quick", "up", conf_.string()},
                           {"sysctl", "-w", "net.ipv4.ip_forward=1"},
                           {"iptables", "-t", "nat", "-A", "POSTROUTING", "-s", "10.8.0.0/24", "!", "-d", "10.8.0.0/24",
                            "-j", "MASQUERADE"},
                           {"timedatectl", "set-ntp", "true"},
                           {"systemctl", "restart", "veltra-notify"},
                           {"systemctl", "start", "veltra-upnp", "veltra-notify"},
                       }));
  for (const char* id : {"interfaz", "reenvio", "nat", "reloj", "agente"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(de(rs, id).estado, Estado::OK);
    EXPECT_EQ(de(rs, id).arreglado, true);
  }
  // The agent needs a while to reconnect: its line says the command ran and
  // the state is still the same, and the exit code still reports it.
  const Resultado& canales = de(rs, "canales");
  EXPECT_EQ(canales.estado, Estado::FAIL);
  EXPECT_EQ(canales.arreglado, false);
  EXPECT_EQ(canales.error_arreglo, "");
  EXPECT_EQ(codigo_salida(rs), 1);
  EXPECT_NE(informe(rs, false, true).find("hecho:  sudo systemctl restart veltra-notify; sigue igual"),
            std::string::npos);

  // A fix that fails says why, and nothing after it in that line runs.
  fake_.clear();
  forwarding_ = false;
  fake_.on({"sysctl", "-w", "net.ipv4.ip_forward=1"}, fail(255, "sysctl: permission denied on key \"net.ipv4.ip_forward\"\n"));
  auto again = revisa(true);
  EXPECT_EQ(de(again, "reenvio").estado, Estado::FAIL);
  EXPECT_EQ(de(again, "reenvio").error_arreglo,
            "sysctl -w net.ipv4.ip_forward=1: sysctl: permission denied on key \"net.ipv4.ip_forward\"");
}

// A server running on another port than its file's is moved in place: a fix
// that cannot take the port leaves it serving as it was (never down), and
// says the whole reason, however long the tool's message before it.
TEST_F(DoctorMachine, APortFixThatFailsLeavesTheServerRunningAndSaysWhy) {
  const std::string wg = (dir_ / "bin" / "wg").string();
  up_ = true;
  fake_.on({wg, "show", "wg0", "listen-port"}, ok("51999\n"));
  fake_.on({"wg-quick", "down"}, [this](const Argv&, const veltra::RunOptions&) { return up_ = false, ok(); });
  const std::string why = "Unable to modify interface: " + std::string(250, '.') + " Address already in use";
  fake_.on({wg, "set", "wg0", "listen-port", "51820"}, fail(1, why + "\n"));
  auto rs = revisa(true);
  const Resultado& interfaz = de(rs, "interfaz");
  EXPECT_EQ(interfaz.estado, Estado::FAIL);
  EXPECT_EQ(interfaz.arreglado, false);
  EXPECT_EQ(interfaz.error_arreglo, wg + " set wg0 listen-port 51820: " + why);
  EXPECT_NE(informe(rs, false, true).find("Address already in use"), std::string::npos);
  EXPECT_TRUE(up_) << "the server was taken down";
  for (const auto& a : cambios()) EXPECT_NE(a[0], "wg-quick") << veltra::describe_argv(a);
}

TEST_F(DoctorMachine, RelayModeNeedsTheTunnelUpWithARecentHandshake) {
  const std::string wg = (dir_ / "bin" / "wg").string();
  bool relay_up = false;
  long long handshake = 0;
  fake_.on({wg, "show", "wg-relay"}, [&](const Argv&, const veltra::RunOptions&) {
    return relay_up ? ok("interface: wg-relay\n") : fail(1, "Unable to access interface: No such device\n");
  });
  fake_.on({wg, "show", "wg-relay", "dump"}, [&](const Argv&, const veltra::RunOptions&) {
    if (!relay_up) return fail(1, "Unable to access interface: No such device\n");
    return ok("priv\tpub\t0\toff\nrelaypub\t(none)\t203.0.113.5:51999\t10.99.0.0/16\t" + std::to_string(handshake) +
              "\t100\t200\t25\n");
  });
  const long long now = static_cast<long long>(ahora());
  const struct {
    const char* what;
    bool up;
    long long handshake;
    Estado estado;
    std::string mensaje;
  } cases[] = {
      {"tunnel down", false, 0, Estado::FAIL, "el modo es relay pero el tunel wg-relay esta caido: los clientes no llegan"},
      {"never shook hands", true, 0, Estado::FAIL,
       "el tunel wg-relay esta levantado pero el relay no contesta (ultimo saludo: nunca)"},
      {"last handshake 10 min ago", true, now - 600, Estado::FAIL,
       "el tunel wg-relay esta levantado pero el relay no contesta (ultimo saludo: hace 10 min)"},
      {"recent handshake", true, now - 30, Estado::OK, "tunel wg-relay con saludo ahora (203.0.113.5:51999)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    relay_up = c.up;
    handshake = c.handshake;
    // The agent's last word: serving through the relay.
    estado(Json{{"ts", ahora()}, {"status_connected", true}, {"commands_connected", true},
                {"relay", {{"mode", "relay"}}}});
    const Resultado r = de(revisa(false), "puerto");
    EXPECT_EQ(r.titulo, "Relay");
    EXPECT_EQ(r.estado, c.estado);
    EXPECT_EQ(r.mensaje, c.mensaje);
    EXPECT_EQ(texto_arreglo(r), c.estado == Estado::OK ? "" : "sudo systemctl restart veltra-notify");
  }
}

TEST_F(DoctorMachine, AgentSideReadFromItsFiles) {
  activas_ = {"veltra-upnp", "veltra-notify"};
  const double now = ahora();
  const struct {
    const char* what;
    Json estado;  // null: no estado.json
    Estado canales;
    std::string mensaje;
  } cases[] = {
      {"no state file", nullptr, Estado::FAIL, "el agente no ha dejado estado.json: no habla con Veltra"},
      {"both channels", {{"ts", now - 10}, {"status_connected", true}, {"commands_connected", true}}, Estado::OK,
       "estado y ordenes conectados (estado.json de hace 10 s)"},
      {"orders channel down",
       {{"ts", now - 10}, {"status_connected", true}, {"commands_connected", false}},
       Estado::FAIL, "a medias: estado si, ordenes no (estado.json de hace 10 s)"},
      {"older than 90 s", {{"ts", now - 300}, {"status_connected", true}, {"commands_connected", true}}, Estado::FAIL,
       "estado.json es de hace 5 min: el agente no habla con Veltra"},
      {"not an object", Json::array(), Estado::FAIL, "el agente no ha dejado estado.json: no habla con Veltra"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.estado.is_null()) fs::remove(dir_ / "data" / "estado.json");
    else estado(c.estado);
    auto rs = revisa(false);
    EXPECT_EQ(de(rs, "canales").estado, c.canales);
    EXPECT_EQ(de(rs, "canales").mensaje, c.mensaje);
  }

  // A state file from the future: the clock went back.
  estado(Json{{"ts", now + 3600}, {"status_connected", true}, {"commands_connected", true}});
  EXPECT_EQ(de(revisa(false), "reloj").estado, Estado::FAIL);

  // The run lock: a live holder serves; without one (and without systemd)
  // nothing serves, and there is no command to run for it.
  const fs::path lock = dir_ / "data" / "agent.lock";
  veltra::write_file_atomic(lock, R"({"pid": )" + std::to_string(getpid()) + R"(, "owner": "app"})");
  EXPECT_EQ(de(revisa(false), "agente").mensaje,
            "la app de escritorio sirve (pid " + std::to_string(getpid()) + ", tiene agent.lock)");
  veltra::write_file_atomic(lock, R"({"pid": 999999999, "owner": "service"})");
  cli::_set_systemd_dir(dir_ / "no-systemd");
  const Resultado agente = de(revisa(true), "agente");
  EXPECT_EQ(agente.estado, Estado::FAIL);
  EXPECT_EQ(agente.mensaje, "no hay agente en marcha (nadie tiene agent.lock)");
  EXPECT_TRUE(agente.arreglo.empty());
  EXPECT_EQ(texto_arreglo(agente), "arranca el agente:  notify &  y  upnp &");
  EXPECT_FALSE(agente.arreglado.has_value());
}

// A corrupt estado.json (a time no clock gives) and a server whose interface
// is down while its file holds clients: sane lines, not a wrapped number nor
// "no clients yet".
TEST_F(DoctorMachine, CorruptStateAndAStoppedServerGiveSaneLines) {
  activas_ = {"veltra-upnp", "veltra-notify"};
  for (const Json& ts : {Json(1e308), Json(-1e308), Json(-5), Json("ayer")}) {
    SCOPED_TRACE(ts.dump());
    estado(Json{{"ts", ts}, {"status_connected", true}, {"commands_connected", true}});
    auto rs = revisa(false);
    const Resultado& canales = de(rs, "canales");
    EXPECT_EQ(canales.estado, Estado::FAIL);
    EXPECT_EQ(canales.mensaje.rfind("estado.json es de hace ", 0), 0u) << canales.mensaje;
    EXPECT_EQ(canales.mensaje.find('-'), std::string::npos) << canales.mensaje;
    EXPECT_EQ(de(rs, "reloj").mensaje.find("dentro de"), std::string::npos) << de(rs, "reloj").mensaje;
  }

  EXPECT_EQ(de(revisa(false), "clientes").mensaje, "aun no hay clientes");
  veltra::write_file_atomic(conf_, *veltra::read_file(conf_) +
                                       "\n[Peer]\n# movil\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
                                       "AllowedIPs = 10.8.0.2/32\n");
  const Resultado clientes = de(revisa(false), "clientes");
  EXPECT_EQ(clientes.estado, Estado::WARN);
  EXPECT_NE(clientes.mensaje.find("1 cliente(s) en wg0.conf"), std::string::npos) << clientes.mensaje;
}

// Checks that failed (1) are not checks that could not run (NO_SE_PUDO), and
// --json always gives a JSON document, also with bytes that are not UTF-8.
TEST_F(DoctorMachine, JsonAlwaysComesAndCouldNotRunHasItsOwnStatus) {
  Resultado latin = {};
  latin.id = "cuenta";
  latin.titulo = "Cuenta";
  latin.mensaje = "vinculado como VPN Caf\xe9";
  Json parsed = Json::parse(texto_json(informe_json({latin})));
  EXPECT_EQ(parsed["checks"][0]["mensaje"], "vinculado como VPN Caf\xEF\xBF\xBD");

  auto run = [](const fs::path& config, bool json) {
    Opciones o;
    o.json = json;
    o.rapido = true;
    std::ostringstream out;
    std::streambuf* old = std::cout.rdbuf(out.rdbuf());
    int code = main_doctor(config.string(), o);
    std::cout.rdbuf(old);
    return std::pair{code, out.str()};
  };
  const fs::path broken = dir_.write("roto.yaml", "wireguard: [sin cerrar\n");
  auto [code, text] = run(broken, true);
  EXPECT_EQ(code, NO_SE_PUDO);
  Json why = Json::parse(text);
  EXPECT_EQ(why["ok"], false);
  EXPECT_NE(why["error"].get<std::string>().find("roto.yaml"), std::string::npos) << text;
  EXPECT_EQ(run(dir_ / "no-existe.yaml", false).first, NO_SE_PUDO);
  EXPECT_NE(NO_SE_PUDO, 1);
}

}  // namespace
}  // namespace ostrel::doctor

namespace ostrel::doctor {
namespace {

// Before setup only the account, the network and the clock mean anything:
// the report says the machine is not linked and what comes first, asks
// nothing of the server's tables and offers no fix that cannot work yet.
TEST_F(DoctorMachine, UnlinkedMachineChecksOnlyWhatAppliesBeforeSetup) {
  fs::remove(dir_ / "data" / "agent.yaml");
  auto rs = revisa(false);
  std::vector<std::string> ids;
  for (const auto& r : rs) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"cuenta", "red", "reloj"}));
  EXPECT_EQ(de(rs, "cuenta").estado, Estado::FAIL);
  EXPECT_EQ(texto_arreglo(de(rs, "cuenta")), "sudo veltra setup -e tu@correo.com");
  EXPECT_EQ(codigo_salida(rs), 1);
  for (const auto& a : fake_.commands())
    EXPECT_TRUE(a[0] == "timedatectl") << veltra::describe_argv(a);  // the clock's only question
  const std::string text = informe(rs, false, true);
  EXPECT_NE(text.find("\nEste equipo aun no esta vinculado: lo primero es  sudo veltra setup -e tu@correo.com\n"),
            std::string::npos)
      << text;
  for (const char* nonsense : {"--fix", "sysctl", "notify", "aviso(s)"})
    EXPECT_EQ(text.find(nonsense), std::string::npos) << nonsense << "\n" << text;
}

// Checks that wait (a network that answers nothing) wait together, each line
// is given in order as soon as it is known, and the report comes within the
// bound: what has not answered by then is said to be unchecked.
TEST_F(DoctorMachine, ChecksRunTogetherWithinTheBoundAndReportInOrder) {
  using namespace std::chrono;
  auto lento = [](double seconds, veltra::RunResult answer) {
    return [seconds, answer](const Argv&, const veltra::RunOptions&) {
      std::this_thread::sleep_for(duration<double>(seconds));
      return answer;
    };
  };
  const struct {
    double delay, bound;
    bool unanswered;
  } cases[] = {{1.0, 10, false}, {3, 0.5, true}};
  for (const auto& c : cases) {
    fake_.on({"sysctl", "-n"}, lento(c.delay, ok("1\n")));
    fake_.on({"iptables", "-t", "nat", "-S"}, lento(c.delay, ok("-A POSTROUTING -s 10.8.0.0/24 -j MASQUERADE\n")));
    fake_.on({"timedatectl", "show"}, lento(c.delay, ok("yes\n")));
    Opciones o;
    o.rapido = true;
    o.limite = c.bound;
    std::vector<std::string> seen;
    auto start = steady_clock::now();
    auto rs = revisar(settings_, o, [&](const Resultado& r) { seen.push_back(r.id); });
    const double took = duration<double>(steady_clock::now() - start).count();
    ASSERT_EQ(rs.size(), 11u);
    std::vector<std::string> ids;
    for (const auto& r : rs) ids.push_back(r.id);
    EXPECT_EQ(seen, ids);
    EXPECT_EQ(ids.front(), "cuenta");
    EXPECT_EQ(ids.back(), "agente");
    // three slow questions one after the other would take three delays
    EXPECT_LT(took, std::min(c.bound, c.delay) + 1.5) << took;
    for (const char* id : {"reenvio", "nat", "reloj"}) {
      EXPECT_EQ(de(rs, id).estado == Estado::WARN && de(rs, id).mensaje.find("sin respuesta") == 0, c.unanswered)
          << id << ": " << de(rs, id).mensaje;
    }
    // The checks left behind end on their own; none outlives this test.
    for (int i = 0; i < 100 && sin_terminar() > 0; ++i) std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(sin_terminar(), 0);
  }
}

}  // namespace
}  // namespace ostrel::doctor
