// The veltra tool and the setup command's pieces, in process: ages, state
// files, the port card, systemd actions with recorded answers, the REST
// client's refusals against a loopback stub.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <iostream>
#include <sstream>

#include <sys/wait.h>
#include <unistd.h>

#include "base/files.h"
#include "fake_process_runner.h"
#include "http_stub.h"
#include "ostrel/cli.h"
#include "ostrel/relay.h"
#include "ostrel/relay_mode.h"
#include "ostrel/wireguard/keys.h"
#include "ostrel/wireguard/tunnel.h"
#include "ostrel/servidor_linux.h"
#include "ostrel/setup_cli.h"
#include "ostrel/websocket/backend_posts.h"
#include "temp_dir.h"

using namespace ostrel;
using namespace ostrel::cli;
using veltra::testing::FakeProcessRunner;
using veltra::testing::TempDir;

namespace {

// Wall clock seconds since the epoch with their fraction, the unit of the "ts" field in the state
// files and of the handshake times that wg reports.
double now_s() {
  using namespace std::chrono;
  return duration_cast<duration<double>>(system_clock::now().time_since_epoch()).count();
}

// Captures what a command writes to std::cout and std::cerr.
struct Captura {
  // The two streams must stay declared before the saved pointers: members are initialised in the
  // order of declaration, and the lines below hand out the buffers of streams that have to exist
  // by then.
  std::ostringstream out, err;
  std::streambuf* old_out = std::cout.rdbuf(out.rdbuf());
  std::streambuf* old_err = std::cerr.rdbuf(err.rdbuf());
  // The buffers go back even when a test returns early. Without this std::cout and std::cerr would
  // keep pointing into string streams that are already destroyed.
  ~Captura() {
    std::cout.rdbuf(old_out);
    std::cerr.rdbuf(old_err);
  }
};

// A machine whose data directory, server file and ports file live in a
// temporary directory; systemd's marker directory is ours to create.
struct Maquina {
  TempDir dir;
  Settings settings;
  // Builds settings that point into the temporary directory. The address echo service is a closed
  // local port, so looking up the public address cannot reach the network from a test.
  Maquina() {
    Json data = {{"data_dir", (dir / "veltra").string()},
                 {"wireguard", {{"backend", "native"}, {"server_conf", (dir / "wg" / "wg0.conf").string()},
                                {"configs_dir", (dir / "clients").string()}}},
                 {"network", {{"ip_echo_services", {"http://127.0.0.1:" + std::to_string(veltra::testing::HttpStub::closed_port())}}}}};
    settings = Settings(data);
    fs::create_directories(settings.data_dir());
    // This directory is named but not created, so the machine starts out as one without systemd;
    // con_systemd() changes that.
    _set_systemd_dir(dir / "no-systemd");
    _set_unit_dir(dir / "units");  // never the machine's own /etc/systemd/system
  }
  // Both overrides live outside the fixture and would carry over into the next test, pointing into
  // a deleted directory, if they were not emptied here.
  ~Maquina() {
    _set_systemd_dir({});
    _set_unit_dir({});
  }
  // Creates the marker directory before pointing at it. Call it before the command under test,
  // which then takes the systemd path.
  void con_systemd() {
    fs::create_directories(dir / "systemd");
    _set_systemd_dir(dir / "systemd");
  }
  // Makes the machine a linked one by writing agent.yaml into the data directory. Keys given in
  // extra replace the defaults of the same name or are added to them.
  void vincular(const Json& extra = Json::object()) {
    Json cred = {{"device_token", "tok"}, {"email", "ana@example.com"}, {"ws_token", "ws"}, {"vpn_name", "Casa"},
                 {"vpn_port", 51820}};
    cred.update(extra);
    veltra::write_file_atomic(settings.data_dir() / "agent.yaml", veltra::dump_yaml(cred));
  }
  // Writes the agent's state file as if it had been saved age seconds ago; a "ts" already in data
  // is overwritten. An age of 10 counts as a running agent in these tests, 91 as a stopped one.
  void estado(const Json& data, double age) {
    Json e = data;
    e["ts"] = now_s() - age;
    veltra::write_file_atomic(settings.data_dir() / "estado.json", e.dump());
  }
};

}  // namespace

TEST(VeltraStatus, HandshakeAgesAndStateFileFreshness) {
  // A fixed present passed in by hand, so the limits can be tested to the second without depending
  // on the clock.
  const double now = 1'000'000;
  // Ages drop their remainder: 200 seconds read as 3 minutes, three days and ten seconds as 3
  // days. At 179 seconds the text is still "ahora". Zero, negative, text and null times all read
  // as "nunca" instead of failing.
  struct {
    Json when;
    std::string text;
  } ages[] = {{now - 200, "hace 3 min"}, {now - 179, "ahora"}, {0, "nunca"}, {-5, "nunca"}, {"x", "nunca"},
              {nullptr, "nunca"},        {now - 7200, "hace 2 h"}, {now - 3 * 86400 - 10, "hace 3 dias"}};
  for (const auto& a : ages) EXPECT_EQ(_hace(a.when, now), a.text) << a.when.dump();

  TempDir dir;
  // The limit itself is included: 1000000 - 999910 = 90 is used, one second more is not. The third
  // file is 200 seconds old and passes only because its limit is 300. An array or text that is not
  // JSON yields no state, not an exception.
  struct {
    std::string content;
    double limit;
    bool used;
  } files[] = {{R"({"ts": 999910})", 90, true},   // 90 s old: still fresh
               {R"({"ts": 999909})", 90, false},  // 91 s: stale
               {R"({"ts": 999800})", 300, true},
               {R"({"a": 1})", 90, false},        // no ts counts as 0
               {R"([1, 2])", 90, false},
               {"no es json", 90, false}};
  for (const auto& f : files) {
    auto path = dir.write("estado.json", f.content);
    EXPECT_EQ(_leer_estado(path, f.limit, now).has_value(), f.used) << f.content;
  }
  EXPECT_FALSE(_leer_estado(dir / "missing.json", 90, now));
}

TEST(VeltraStatus, SeparatorAndColoursFollowTheConsole) {
  Estilo plain{false, false};
  EXPECT_EQ(plain.sep(), "  |  ");
  EXPECT_EQ(plain.verde("activo"), "activo");
  Estilo tty{true, true};
  // The two bytes are the middle dot in UTF-8, which a console with another encoding would show as
  // something else; hence the plain bar in the other style.
  EXPECT_EQ(tty.sep(), "  \xC2\xB7  ");
  EXPECT_EQ(tty.rojo("parado"), "\033[31mparado\033[0m");
  EXPECT_TRUE(admite_punto_medio("UTF-8"));
  // ANSI_X3.4-1968 is the name glibc reports for plain ASCII, the usual answer under the C locale.
  EXPECT_FALSE(admite_punto_medio("ANSI_X3.4-1968"));
}

TEST(VeltraStatus, PortCardInDirectAndRelayModes) {
  Estilo e{false, true};
  const std::string s = e.sep();
  // A port other than the default 51820, so a card showing 51900 proves that it was taken from the
  // link data.
  Json cred = {{"vpn_port", 51900}};
  // Each row gives the agent's state, the port service's state, the link data and which tunnels
  // are up. The agent's word counts without the port service, as in the public address row, and a
  // relay endpoint it reports is shown even with relay_up false. The 60 letter error comes out cut
  // to 50. NAT-PMP is named on the card because the state gives it as the protocol; without that
  // field the text stops at the router.
  struct {
    std::optional<Json> agente, upnp;
    Json cred;
    bool server_up, relay_up;
    std::string expected;
  } cases[] = {
      {std::nullopt, std::nullopt, cred, true, false, "UDP 51900" + s + "sin datos del servicio de puertos"},
      {Json{{"upnp", {{"classification", "public_ip_on_host"}}}}, std::nullopt, cred, true, false,
       "UDP 51900" + s + "accesible (IP publica en este equipo)"},
      {std::nullopt, Json{{"router", false}}, Json::object(), true, false, "UDP 51820" + s + "sin UPnP, NAT-PMP ni PCP en el router"},
      {std::nullopt, Json{{"router", true}, {"opened", {"VPN UDP/51900"}}}, cred, true, false,
       "UDP 51900" + s + "abierto en el router"},
      {std::nullopt, Json{{"router", true}, {"opened", {"VPN UDP/51900"}}, {"protocol", "NAT-PMP"}}, cred, true, false,
       "UDP 51900" + s + "abierto en el router por NAT-PMP"},
      {std::nullopt, Json{{"router", true}, {"opened", Json::array()}, {"errors", {std::string(60, 'x')}}}, cred, true,
       false, "UDP 51900" + s + "error: " + std::string(50, 'x')},
      {std::nullopt, Json{{"router", true}, {"opened", Json::array()}, {"errors", Json::array()}}, cred, true, false,
       "UDP 51900" + s + "cerrado en el router"},
      // Relay: the agent's endpoint first, then the one noted in agent.yaml.
      {Json{{"relay", {{"mode", "relay"}, {"client_endpoint", "r1.example.net:40001"}, {"online", true}}}},
       std::nullopt, cred, true, false, "UDP 40001" + s + "a traves del relay de Veltra (r1.example.net)"},
      {std::nullopt, std::nullopt, Json{{"relay_endpoint", "r2.example.net:40002"}}, false, true,
       "UDP 40002" + s + "reservado en el relay"},
      {std::nullopt, std::nullopt, Json::object(), true, true, "puerto del relay" + s + "conectando con el relay..."},
      // A hand-edited agent.yaml: a port out of range or of the wrong type is not given.
      {std::nullopt, Json{{"router", false}}, Json{{"vpn_port", 70000}}, true, false, "UDP 51820" + s + "sin UPnP, NAT-PMP ni PCP en el router"},
      {std::nullopt, Json{{"router", false}}, Json{{"vpn_port", Json::array()}}, true, false,
       "UDP 51820" + s + "sin UPnP, NAT-PMP ni PCP en el router"},
      {std::nullopt, std::nullopt, Json{{"relay_endpoint", nullptr}}, true, true,
       "puerto del relay" + s + "conectando con el relay..."},
  };
  // The link data passes through parse_agent_link first, as raw agent.yaml content would. That is
  // where 70000 or an array is dropped, so the card falls back to 51820, and where a null relay
  // endpoint ends up as no endpoint.
  for (const auto& c : cases)
    EXPECT_EQ(_linea_puerto(e, c.agente, c.upnp, parse_agent_link(c.cred), c.server_up, c.relay_up), c.expected);
}

TEST(VeltraStatus, UnlinkedMachineShowsTheHintAndExits1) {
  Maquina m;
  Captura cap;
  EXPECT_EQ(cmd_status(m.settings, true), SIN_VINCULAR);
  std::string out = cap.out.str();
  EXPECT_NE(out.find("Veltra Server  "), std::string::npos);
  // The text searched for runs across the blank line, so it also pins that the hint comes straight
  // after the account row, with no server or client rows in between.
  EXPECT_NE(out.find("  Cuenta         sin vincular\n\nVincula este equipo con:  sudo veltra setup -e "), std::string::npos)
      << out;
}

TEST(VeltraStatus, LinkedWithoutSystemdIsStoppedAndStaleAgentDataIgnored) {
  Maquina m;
  m.vincular();
  // At 91 seconds the state is too old to be believed, although it says that both channels are
  // connected. The expected lines must therefore call the agent stopped and leave out its public
  // address.
  m.estado({{"status_connected", true}, {"commands_connected", true}, {"public_ip", "203.0.113.9"}}, 91);
  Captura cap;
  EXPECT_EQ(cmd_status(m.settings, true), PARADO);
  std::string out = cap.out.str();
  // The separator depends on the console's encoding, which differs between the machines that run
  // this, so it is read from the output. The services row contains one in any case, which makes
  // the choice reliable.
  std::string sep = out.find("  |  ") != std::string::npos ? "  |  " : "  \xC2\xB7  ";
  // Every line is looked for on its own, so their order is not checked. The last one has to be
  // built at run time because it names the server file inside the temporary directory.
  for (const std::string& line :
       {std::string("  Cuenta         ana@example.com"), std::string("servidor \"Casa\""),
        "  Servicios      systemd no disponible" + sep + "notify parado" + sep + "upnp parado\n",
        std::string("  Servidor       parado\n"), std::string("  Veltra         sin conexion (el agente esta parado)\n"),
        std::string("  Clientes       0 de 0 conectados\n"),
        std::string("      Aun no hay clientes: se crean desde Veltra o la app movil.\n"),
        "\nEl servidor no esta sirviendo. Aqui no manda systemd: arrancalo a mano con  sudo wg-quick up " +
            m.settings.server_conf().string() + "  y  sudo -b notify\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n---\n" << out;
  EXPECT_EQ(out.find("203.0.113.9"), std::string::npos) << "stale public address shown";
  EXPECT_EQ(out.find("\033["), std::string::npos) << "colour codes on a pipe";
}

// Without systemd (a container, another init) the server may well run, by
// hand: the state and the hint follow what runs, and the hint is one that
// works here (`veltra start` does not).
TEST(VeltraStatus, WithoutSystemdTheStateFollowsWhatRuns) {
  // The exit code hangs on the server interface and the agent. A stopped port service alone still
  // gives OK and no hint, yet it is named in the hint once the server is not serving, and only the
  // parts that are stopped are named.
  struct {
    const char* name;
    bool server_up, agent_fresh, upnp_fresh;
    int code;
    std::string hint;  // empty: serving, no hint
  } cases[] = {
      {"all running by hand", true, true, true, OK, ""},
      {"router ports not kept, still serving", true, true, false, OK, ""},
      {"agent stopped", true, false, true, PARADO, "sudo -b notify"},
      {"nothing runs", false, false, false, PARADO, "sudo wg-quick up {conf}  y  sudo -b notify  y  sudo -b upnp"},
  };
  for (const auto& c : cases) {
    Maquina m;
    m.vincular();
    veltra::write_file_atomic(m.settings.data_dir() / "UPNP_conf.yaml", "- Name: VPN\n  ExternalPort: 51820\n");
    // A case with a stopped agent has no state file at all; together with the 91 second one in the
    // test above, both ways of being stopped are covered.
    if (c.agent_fresh) m.estado({{"status_connected", true}, {"commands_connected", true}}, 10);
    if (c.upnp_fresh)
      veltra::write_file_atomic(m.settings.data_dir() / "upnp_estado.json",
                                Json{{"router", true}, {"opened", {"VPN UDP/51820"}}, {"ts", now_s()}}.dump());
    FakeProcessRunner runner;
    const bool up = c.server_up;
    // An empty command prefix matches whatever is run, so this one handler answers everything and
    // decides by the arguments. The program itself is not compared, since its path varies.
    runner.on({}, [up](const veltra::Argv& argv, const veltra::RunOptions&) {
      // `wg show all dump`, by the wg tool's full path
      bool show = argv.size() == 4 && argv[1] == "show" && argv[2] == "all";
      // The fields are the interface name, private key, public key, port and firewall mark,
      // separated by tabs. Empty output is how wg says that no interface is up.
      return veltra::testing::ok(show && up ? "wg0\t(hidden)\tpub=\t51820\toff\n" : "");
    });
    veltra::ScopedProcessRunner scoped(runner);
    Captura cap;
    EXPECT_EQ(cmd_status(m.settings, true), c.code) << c.name;
    std::string out = cap.out.str();
    std::string sep = out.find("  |  ") != std::string::npos ? "  |  " : "  \xC2\xB7  ";
    EXPECT_NE(out.find("  Servicios      systemd no disponible" + sep + "notify " +
                       (c.agent_fresh ? "activo" : "parado") + sep + "upnp " + (c.upnp_fresh ? "activo" : "parado") +
                       "\n"),
              std::string::npos)
        << c.name << "\n" << out;
    EXPECT_NE(out.find(std::string("  Servidor       ") + (c.code == OK ? "en marcha\n" : "parado\n")), std::string::npos)
        << c.name << "\n" << out;
    // That command needs systemd, so it must not be suggested here, whatever the state.
    EXPECT_EQ(out.find("sudo veltra start"), std::string::npos) << c.name << "\n" << out;
    if (c.hint.empty()) {
      EXPECT_EQ(out.find("no esta sirviendo"), std::string::npos) << c.name << "\n" << out;
    } else {
      std::string hint = c.hint;
      // The path exists only once the fixture does, so the table holds a placeholder; 6 is the
      // length of "{conf}". A hint without it is used as it is.
      if (auto at = hint.find("{conf}"); at != std::string::npos) hint.replace(at, 6, m.settings.server_conf().string());
      EXPECT_NE(out.find("\nEl servidor no esta sirviendo. Aqui no manda systemd: arrancalo a mano con  " + hint + "\n"),
                std::string::npos)
          << c.name << "\n" << out;
    }
  }
}

TEST(VeltraStatus, ServiceLineAndChannelStateWithRecordedSystemd) {
  Maquina m;
  m.vincular();
  m.con_systemd();
  // One channel connected and the other not, which is what the half connected line further down
  // shows. Ten seconds of age keep the data fresh, so the link speed and addresses are shown this
  // time.
  m.estado({{"status_connected", true}, {"commands_connected", false}, {"public_ip", "203.0.113.9"},
            {"local_ip", "192.168.1.20"}, {"link", {{"label", "Ethernet"}, {"speed_mbps", 1000}}}},
           10);
  // Every unit active; the server interface up or down as the case says.
  for (bool server_up : {false, true}) {
    FakeProcessRunner runner;
    // The strict rules compare the full command, so the rule below needs the very path that the
    // code will use. The test cannot go on where wg is not installed.
    auto wg = wireguard::find_wg();
    ASSERT_TRUE(wg) << "wg is not installed";
    // From here a command outside the three rules counts as unmatched, and the check for an empty
    // unmatched() below would fail.
    runner.strict();
    runner.on({*wg, "show", "all", "dump"},
              veltra::testing::ok(server_up ? "wg0\t(hidden)\tpub=\t51820\toff\n" : ""));
    // One line per unit; the exit status says only whether any unit is so.
    runner.on({"systemctl", "is-active", "veltra-upnp", "veltra-notify"}, veltra::testing::ok("active\nactive\n"));
    // The lines answer for the units in the order asked: upnp enabled, notify not. One disabled
    // unit is enough for the row to say that the server does not start with the system.
    runner.on({"systemctl", "is-enabled", "veltra-upnp", "veltra-notify"}, veltra::testing::ok("enabled\ndisabled\n"));
    veltra::ScopedProcessRunner scoped(runner);
    Captura cap;
    int code = cmd_status(m.settings, true);
    std::string out = cap.out.str();
    std::string ran;
    for (const auto& argv : runner.commands()) ran += veltra::describe_argv(argv) + "\n";
    // Both units are active in either round, so the interface alone makes the difference between
    // OK and PARADO.
    EXPECT_EQ(code, server_up ? OK : PARADO) << ran;
    // One program per question: the interfaces, then the units' two states.
    EXPECT_EQ(runner.commands().size(), 3u) << ran;
    EXPECT_TRUE(runner.unmatched().empty()) << ran;
    std::string sep = out.find("  |  ") != std::string::npos ? "  |  " : "  \xC2\xB7  ";
    EXPECT_NE(out.find("  Servicios      upnp activo" + sep + "notify activo" + sep + "arranque con el sistema: no\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(std::string("  Servidor       ") + (server_up ? "en marcha\n" : "parado\n")), std::string::npos)
        << out;
    // Comparing the two booleans checks both directions at once: the hint is missing when the
    // server is up and present when it is not.
    EXPECT_EQ(out.find("El servidor no esta sirviendo") == std::string::npos, server_up) << out;
    EXPECT_NE(out.find("  Veltra         a medias (estado: si, ordenes: no)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  Red            Ethernet 1000 Mbps\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  IP publica     203.0.113.9" + sep + "local 192.168.1.20\n"), std::string::npos) << out;
  }
}

TEST(VeltraStatus, ClientsConnectedFirstWithTheirHandshakeAge) {
  Maquina m;
  m.vincular();
  // 43 characters and the "=" added later make the base64 length of a 32 byte WireGuard key, so
  // the parsers accept them. One letter per key keeps the peers apart.
  const std::string k1(43, 'A'), k2(43, 'B');
  // The server file gives the clients their names through the begin and end marks, and the dump
  // below knows them only by public key. The status has to join the two by that key.
  m.dir.write("wg/wg0.conf", "[Interface]\nPrivateKey = " + std::string(43, 'C') +
                                 "=\nAddress = 10.8.0.1/24\nListenPort = 51820\n\n"
                                 "### begin portatil\n[Peer]\nPublicKey = " + k2 + "=\nAllowedIPs = 10.8.0.3/32\n### end portatil\n\n"
                                 "### begin movil\n[Peer]\nPublicKey = " + k1 + "=\nAllowedIPs = 10.8.0.2/32\n### end movil\n");
  // 200 seconds lie well inside the three minute reading, so the moment that passes before the
  // command looks at the clock does not change the expected text. It is also recent enough to
  // count as connected.
  const long long hs = static_cast<long long>(now_s()) - 200;
  FakeProcessRunner runner;
  // A peer line holds the interface, public key, preshared key, endpoint, allowed addresses, last
  // handshake, bytes received and sent, and keepalive. A handshake of 0 means there has been none,
  // which is why portatil shows "nunca" and counts as disconnected.
  runner.on({}, [&](const veltra::Argv& argv, const veltra::RunOptions&) {
    if (argv.size() == 4 && argv[1] == "show" && argv[2] == "all" && argv[3] == "dump")
      return veltra::testing::ok("wg0\t" + std::string(43, 'C') + "=\t(none)\t51820\toff\n" +
                                 "wg0\t" + k2 + "=\t(none)\t(none)\t10.8.0.3/32\t0\t0\t0\toff\n" +
                                 // A dual-stack client: its IPv6 address follows the IPv4 one.
                                 "wg0\t" + k1 + "=\t(none)\t198.51.100.7:4444\t10.8.0.2/32,fd30:c9c:9603::2/128\t" +
                                 std::to_string(hs) +
                                 "\t100\t200\toff\n");
    return veltra::testing::ok();
  });
  veltra::ScopedProcessRunner scoped(runner);
  Captura cap;
  // The exit code is left aside: this machine has no agent state, and only the client table
  // matters here.
  cmd_status(m.settings, true);
  std::string out = cap.out.str();
  // The connected client comes first although the server file lists it second. Addresses lose
  // their /32 and /128, and the client without an IPv6 address gets its age right after the IPv4
  // one.
  EXPECT_NE(out.find("  Clientes       1 de 2 conectados\n"
                     "      movil     conectado     10.8.0.2        fd30:c9c:9603::2 hace 3 min\n"
                     "      portatil  desconectado  10.8.0.3        nunca\n"),
            std::string::npos)
      << out;
}

TEST(VeltraServices, ActionsRunSystemctlWithTheUnitsAndReportFailures) {
  Maquina m;
  {
    Captura cap;
    EXPECT_EQ(cmd_accion(m.settings, "start"), SIN_SYSTEMD);
    EXPECT_NE(cap.err.str().find("Aqui no manda systemd (contenedor, WSL o init distinto).\nArranca el agente a mano:  notify &  y  upnp &"),
              std::string::npos);
  }
  // The block above had to run first: once the marker directory is there, SIN_SYSTEMD is no longer
  // the answer.
  m.con_systemd();
  FakeProcessRunner runner;
  // No rule for daemon-reload is needed. The fixture's server file lies outside /etc/wireguard, so
  // there is no server unit to order notify after and no drop-in to write.
  runner.strict();
  runner.on({"systemctl", "enable", "--now", "veltra-upnp", "veltra-notify"}, veltra::testing::ok());
  // The message arrives on stderr with leading blanks and a line end, and the expected text has
  // neither: the command trims it before putting its own words in front.
  runner.on({"systemctl", "stop", "veltra-upnp", "veltra-notify"},
            veltra::testing::fail(5, "  Failed to stop veltra-upnp.service: Access denied\n"));
  // With stderr empty the reason is taken from stdout, so a failure is not reported without one.
  runner.on({"systemctl", "restart", "veltra-upnp", "veltra-notify"}, veltra::testing::fail(1, "", "only stdout\n"));
  veltra::ScopedProcessRunner scoped(runner);
  // The code returned does not repeat systemctl's: statuses 5 and 1 both come back as
  // SIN_VINCULAR.
  struct {
    std::string action;
    int code;
    std::string out, err;
  } cases[] = {
      {"enable", OK, "El servidor arrancara con el sistema, y queda funcionando.\n", ""},
      {"stop", SIN_VINCULAR, "", "No se pudo parar el servidor: Failed to stop veltra-upnp.service: Access denied\n"},
      {"restart", SIN_VINCULAR, "", "No se pudo reiniciar el servidor: only stdout\n"},
  };
  // A new capture for each action, so the exact comparisons see only what that action wrote.
  for (const auto& c : cases) {
    Captura cap;
    EXPECT_EQ(cmd_accion(m.settings, c.action), c.code) << c.action;
    EXPECT_EQ(cap.out.str(), c.out);
    EXPECT_EQ(cap.err.str(), c.err);
  }
  EXPECT_TRUE(runner.unmatched().empty());
}

// The package's notify unit cannot know the interface's name: the drop-in
// orders it after the server's unit of the configured interface, is rewritten
// when the interface changes and goes when the server has no unit.
TEST(VeltraServices, NotifyIsOrderedAfterTheServerUnitOfTheConfiguredInterface) {
  Maquina m;
  m.con_systemd();
  // Settings for the same machine with another interface. The server file is only named under
  // /etc/wireguard, never created; its place there is what gives the server a wg-quick unit.
  auto con_interfaz = [&](const std::string& iface) {
    return Settings(Json{{"data_dir", m.settings.data_dir().string()},
                         {"wireguard", {{"backend", "native"}, {"interface", iface},
                                        {"server_conf", "/etc/wireguard/" + iface + ".conf"},
                                        {"configs_dir", (m.dir / "clients").string()}}}});
  };
  // ORDEN_NOTIFY is a relative path with a folder of its own, which is why the checks at the end
  // look at the parent of this file.
  fs::path dropin = m.dir / "units" / ORDEN_NOTIFY;
  FakeProcessRunner runner;
  runner.strict();
  runner.on({"systemctl", "daemon-reload"}, veltra::testing::ok());
  // The rule gives only the first two words and so matches the action whatever options and units
  // follow.
  for (const char* action : {"start", "stop", "restart", "enable"})
    runner.on({"systemctl", action}, veltra::testing::ok());
  veltra::ScopedProcessRunner scoped(runner);
  // Counts over the whole life of the runner. The numbers in the table are therefore running
  // totals: 1, 1, 1, 2, 3 means that the second and third steps added no reload.
  auto reloads = [&] {
    int n = 0;
    for (const auto& call : runner.calls()) n += call.argv == veltra::Argv{"systemctl", "daemon-reload"};
    return n;
  };
  struct {
    std::string iface;  // empty: the fixture's server, outside /etc/wireguard (no unit)
    std::string action;
    // The line the drop-in must hold after the step, or nothing if the file must be gone. After
    // the stop step it still names wgt5 although the settings already say wgt6.
    std::optional<std::string> after;
    int reloads;
  } steps[] = {
      {"wgt5", "start", "After=wg-quick@wgt5.service", 1},
      {"wgt5", "restart", "After=wg-quick@wgt5.service", 1},  // unchanged: no reload
      {"wgt6", "stop", "After=wg-quick@wgt5.service", 1},     // stopping writes nothing
      {"wgt6", "enable", "After=wg-quick@wgt6.service", 2},
      {"", "start", std::nullopt, 3},
  };
  // The steps depend on each other, since each one finds the drop-in that the one before it left;
  // they cannot be reordered or run alone.
  for (const auto& step : steps) {
    Captura cap;
    Settings s = step.iface.empty() ? m.settings : con_interfaz(step.iface);
    EXPECT_EQ(cmd_accion(s, step.action), OK) << step.iface << " " << step.action << cap.err.str();
    auto text = veltra::read_file(dropin);
    EXPECT_EQ(text.has_value(), step.after.has_value()) << step.iface << " " << step.action;
    if (text && step.after) {
      EXPECT_NE(text->find("[Unit]\n" + *step.after + "\n"), std::string::npos) << *text;
      // The default interface name must not slip in where another one is configured.
      EXPECT_EQ(text->find("wg0"), std::string::npos) << *text;
    }
    EXPECT_EQ(reloads(), step.reloads) << step.iface << " " << step.action;
  }
  // The last step removed the drop-in, and its folder went too because nothing else was in it.
  EXPECT_FALSE(fs::exists(dropin.parent_path()));
  // The administrator's own drop-ins beside ours stay, with their folder.
  EXPECT_TRUE(_orden_tras_tunel(con_interfaz("wgt7")));
  // With a second file in the folder, removal must take only our own. The first call reports true
  // because it deleted something, the next one false because there was nothing left to delete.
  veltra::write_file_atomic(dropin.parent_path() / "override.conf", "[Service]\nNice=5\n");
  EXPECT_TRUE(_quitar_orden_tras_tunel());
  EXPECT_FALSE(_quitar_orden_tras_tunel());
  EXPECT_TRUE(fs::exists(dropin.parent_path() / "override.conf"));
  EXPECT_TRUE(runner.unmatched().empty());
}

TEST(VeltraServices, LogsFollowTheUnitsOnTheTerminal) {
  Maquina m;
  FakeProcessRunner runner;
  // An unusual exit status, so the 7 expected below can only have come from journalctl itself: the
  // command passes it on unchanged.
  runner.on({"journalctl"}, veltra::testing::fail(7));
  veltra::ScopedProcessRunner scoped(runner);
  // A machine without journalctl tests the refusal instead and stops there, so which half of this
  // test runs depends on where it runs.
  if (!find_executable("journalctl")) {
    Captura cap;
    EXPECT_EQ(cmd_logs(m.settings, 50, false), SIN_SYSTEMD);
    EXPECT_EQ(cap.err.str(), "No hay journalctl en este equipo.\n");
    return;
  }
  EXPECT_EQ(cmd_logs(m.settings, 20, true), 7);
  auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 1u);
  // The exact order matters to this comparison: the line count, one -u for each unit, and -f at
  // the end because following was asked for.
  EXPECT_EQ(calls[0].argv, (veltra::Argv{"journalctl", "-n", "20", "-u", "veltra-upnp", "-u", "veltra-notify", "-f"}));
  // No capture surrounds this call: the program is to write to the terminal directly, and this
  // flag is what asks for it.
  EXPECT_TRUE(calls[0].options.terminal);
}

TEST(VeltraCleanup, LocalCleanupDeletesLinkDataAndRelayIdentityOnly) {
  Maquina m;
  m.vincular();
  fs::path d = m.settings.data_dir();
  // Seven kinds of file would be too many to tell apart by content, so all hold the same letter;
  // only whether each name survives is checked. The device's own id and token must, the link and
  // relay files must not.
  for (const char* f : {"relay.key", "relay.key.owner", "wg-relay.conf", "estado.json", "device_id", "token"})
    veltra::write_file_atomic(d / f, "x");
  EXPECT_EQ(_limpiar_local(m.settings), 0);
  for (const char* gone : {"agent.yaml", "relay.key", "relay.key.owner", "wg-relay.conf", "estado.json"})
    EXPECT_FALSE(fs::exists(d / gone)) << gone;
  for (const char* kept : {"device_id", "token"}) EXPECT_TRUE(fs::exists(d / kept)) << kept;
}

// A power cut while a file was being rewritten leaves its temporary copy:
// unlinking must not leave the device token, a client's keys or the relay key
// behind in such copies (whoever wrote them), nor a half-made client file.
TEST(VeltraCleanup, LocalCleanupTakesHalfWrittenCopiesOfSecretsWithIt) {
  Maquina m;
  m.vincular();
  // A child that ends at once and is waited for leaves a process number that no longer belongs to
  // a running process. _exit keeps the child from flushing output buffers and running exit
  // handlers it copied from the test.
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  // Temporary names carry the number of the process that wrote them. One number is finished and
  // the other is this very process, so the cleanup is shown not to spare copies whose writer still
  // runs.
  const std::string dead = std::to_string(gone), alive = std::to_string(getpid());
  fs::path d = m.settings.data_dir(), clients = m.settings.configs_dir();
  fs::create_directories(clients);
  fs::create_directories(m.settings.server_conf().parent_path());
  // Two shapes of name appear, with and without process number and random part, spread over the
  // three places where secrets are written: the data directory, the clients' folder and the folder
  // of the server file.
  std::vector<fs::path> copies = {
      d / "agent.yaml.tmp",                                               // an older version's name
      d / ("agent.yaml." + alive + ".0123456789abcdef.tmp"),              // "ours", still: it goes too
      d / ("relay.key." + dead + ".0123456789abcdef.tmp"),
      d / ("modo-conexion.json." + dead + ".0123456789abcdef.tmp"),
      clients / "movil.conf.tmp",
      clients / ("portatil.conf." + dead + ".0123456789abcdef.tmp"),     // a client never finished
      clients / ("clients.json." + dead + ".0123456789abcdef.tmp"),
      m.settings.server_conf().string() + ".tmp",
  };
  for (const auto& p : copies) veltra::write_file_atomic(p, "device_token: t\nPrivateKey = k\n");
  // It ends in .tmp like the rest, but belongs to no file of this program. A cleanup that went by
  // the ending alone would delete it.
  auto foreign = m.dir / "wg" / "otro.conf.tmp";  // beside the server file, not ours
  veltra::write_file_atomic(foreign, "x");
  _limpiar_local(m.settings);
  for (const auto& p : copies) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(foreign));
}

TEST(VeltraCleanup, RetirementCleansUpLeavesTheBootSequenceAndEndsWith0) {
  Maquina m;
  m.vincular();
  m.con_systemd();
  FakeProcessRunner runner;
  // From inside the unit being stopped: systemd must not be waited for, and
  // the call itself is bounded.
  runner.on({"systemctl", "disable", "--now", "--no-block", "veltra-upnp", "veltra-notify"},
            [&](const veltra::Argv& argv, const veltra::RunOptions& options) {
              // Six arguments are the four words of the rule and the two units, so nothing may be
              // added. The marker file is written only if the call also has a time limit.
              if (argv.size() == 6 && options.timeout > 0)
                veltra::write_file_atomic(m.dir / "disabled", "yes");
              return veltra::testing::ok();
            });
  veltra::ScopedProcessRunner scoped(runner);
  // EXPECT_EXIT runs the statement in a child process, so what the fake runner records there is
  // lost to this one. That is why the handler leaves a file on disk and the checks below look at
  // files. The message is a regular expression matched against stderr, hence the escaped brackets.
  EXPECT_EXIT(retirar_equipo(m.settings), ::testing::ExitedWithCode(0),
              "Equipo retirado: borradas las credenciales y 0 cliente\\(s\\). Para volver a usarlo: sudo veltra setup -e");
  EXPECT_FALSE(fs::exists(m.settings.data_dir() / "agent.yaml"));
  EXPECT_TRUE(fs::exists(m.dir / "disabled"));
}

TEST(VeltraCleanup, UninstallRemovesADataDirectoryNamedVeltraAndSaysWhatStays) {
  // The folder goes only if its last name is Veltra, in any case and with any number of slashes
  // behind it. Under another name it stays, since it may hold things that are not ours.
  struct {
    std::string name;  // as config.yaml gives it
    bool removed;
  } cases[] = {{"Veltra", true}, {"veltra/", true}, {"veltra//", true}, {"otra", false}, {"otra/", false}};
  for (const auto& c : cases) {
    TempDir dir;
    // Joined as plain text so that the trailing slashes reach the settings just as an owner would
    // have typed them.
    std::string data_dir = (dir / "").string() + c.name;
    Settings s(Json{{"data_dir", data_dir},
                    {"wireguard", {{"backend", "native"}, {"server_conf", (dir / "wg0.conf").string()}}}});
    // The folder without its slashes: "veltra//" is cut at the first one to "veltra". A name
    // without a slash is kept whole, because find then returns npos.
    fs::path real = dir / c.name.substr(0, c.name.find('/'));
    fs::create_directories(real);
    veltra::write_file_atomic(real / "agent.yaml", "device_token: t\nemail: e\n");
    veltra::write_file_atomic(real / "device_id", "abc");
    veltra::write_file_atomic(real / "token", "k");
    _set_systemd_dir(dir / "none");
    _set_unit_dir(dir / "units");
    // The drop-in has to go in every case, including those where the data folder stays and, as
    // here, where systemd is not running.
    veltra::write_file_atomic(dir / "units" / ORDEN_NOTIFY, "[Unit]\nAfter=wg-quick@wg0.service\n");
    Captura cap;
    EXPECT_EQ(cmd_desinstalar(s), OK);
    _set_systemd_dir({});
    _set_unit_dir({});
    EXPECT_FALSE(fs::exists(dir / "units" / ORDEN_NOTIFY)) << c.name;
    EXPECT_EQ(fs::exists(real), !c.removed) << c.name;
    // Also where the folder is left behind: the credentials in it are deleted regardless of its
    // name.
    EXPECT_FALSE(fs::exists(real / "agent.yaml"));
    if (c.removed) {
      // The whole output is compared, so the claim that nothing is left cannot come with a list of
      // leftovers.
      EXPECT_EQ(cap.out.str(), "Veltra Server desinstalado: no queda nada en este equipo.\n") << c.name;
    } else {
      EXPECT_EQ(cap.out.str().find("no queda nada"), std::string::npos) << c.name << ": " << cap.out.str();
      EXPECT_NE(cap.out.str().find("Veltra Server desinstalado. Se deja la carpeta de datos " + real.string()),
                std::string::npos)
          << cap.out.str();
    }
  }
}

// The package's removal is not its purge: the server stops and leaves the
// boot sequence, and everything a reinstall needs to serve again stays; the
// notes tell the purge what to delete and the reinstall what to start.
TEST(VeltraCleanup, PackageRemovalKeepsTheSetupAndNotesWhatAPurgeDeletes) {
  // The first flag decides whether a note about starting at boot is left, the second whether the
  // purge list names the drop-in's folder or only the file.
  struct {
    const char* name;
    bool enabled;  // the units started with the system
    bool own_dropin_only;
  } cases[] = {{"serving at boot", true, true}, {"started by hand", false, false}};
  for (const auto& c : cases) {
    Maquina m;
    m.vincular();
    m.con_systemd();
    _set_estado_paquete(m.dir / "paquete");
    fs::path d = m.settings.data_dir();
    for (const char* f : {"token", "device_id", "ddns.yaml", "relay.key"}) veltra::write_file_atomic(d / f, "x");
    veltra::write_file_atomic(m.settings.server_conf(), "[Interface]\nAddress = 10.8.0.1/24\n");
    // This note names the server file as one that the setup created. Without it the purge list
    // leaves the file out, as the end of the test shows.
    veltra::write_file_atomic(d / NOTA_CREADO, m.settings.server_conf().string());
    fs::path dropin = m.dir / "units" / ORDEN_NOTIFY;
    veltra::write_file_atomic(dropin, "[Unit]\nAfter=wg-quick@wg0.service\n");
    if (!c.own_dropin_only) veltra::write_file_atomic(dropin.parent_path() / "override.conf", "[Service]\n");
    FakeProcessRunner runner;
    // Answers by exit status alone, with no text: 0 means that the units start with the system, 1
    // that they do not.
    runner.on({"systemctl", "is-enabled"}, c.enabled ? veltra::testing::ok() : veltra::testing::fail(1));
    veltra::ScopedProcessRunner scoped(runner);
    {
      Captura cap;
      EXPECT_EQ(cmd_quitar_paquete(m.settings), OK) << c.name;
      EXPECT_NE(cap.out.str().find("Servidor parado y fuera del arranque.\n"), std::string::npos) << cap.out.str();
      EXPECT_NE(cap.out.str().find("Para borrarlo todo:  sudo apt purge veltra-server\n"), std::string::npos)
          << cap.out.str();
    }
    // The recorded calls are searched for the exact command. Unlike the retirement above it has no
    // --no-block, since here the caller is not inside the unit being stopped.
    bool disabled = false;
    for (const auto& call : runner.calls())
      disabled = disabled || call.argv == veltra::Argv{"systemctl", "disable", "--now", "veltra-upnp", "veltra-notify"};
    EXPECT_TRUE(disabled) << c.name;
    for (const char* kept : {"agent.yaml", "token", "device_id", "ddns.yaml", "relay.key", NOTA_CREADO})
      EXPECT_TRUE(fs::exists(d / kept)) << c.name << ": " << kept;
    EXPECT_TRUE(fs::exists(m.settings.server_conf())) << c.name;
    EXPECT_TRUE(fs::exists(dropin)) << c.name;
    // The note has to be absent for a server started by hand, or a reinstall would start something
    // that was not set to start.
    EXPECT_EQ(fs::exists(m.dir / "paquete" / ARRANCABA), c.enabled) << c.name;
    // One path per line: the server file, the drop-in, the data directory. With nothing else
    // beside the drop-in its whole folder is listed; with override.conf there only our file is, so
    // the administrator's stays.
    std::string expected = m.settings.server_conf().string() + "\n" +
                           (c.own_dropin_only ? dropin.parent_path() : dropin).string() + "\n" + d.string() + "\n";
    EXPECT_EQ(veltra::read_file(m.dir / "paquete" / LISTA_PURGA).value_or("none"), expected) << c.name;
    // The fixture's destructor does not reset this one, so it has to happen before the temporary
    // directory goes.
    _set_estado_paquete({});
  }
  // A server file this system did not create, a data directory named
  // otherwise: the purge leaves both.
  TempDir dir;
  // No note says that the server file was created here, the folder is called "datos" and no
  // drop-in exists, so each of the three possible entries is missing and the list is empty.
  Settings s(Json{{"data_dir", (dir / "datos").string()},
                  {"wireguard", {{"backend", "native"}, {"server_conf", (dir / "wg0.conf").string()}}}});
  veltra::write_file_atomic(dir / "wg0.conf", "[Interface]\n");
  _set_unit_dir(dir / "units");
  EXPECT_EQ(_lista_de_purga(s), std::vector<fs::path>{});
  _set_unit_dir({});
}

TEST(SetupBackendClient, RefusalsBecomeSetupErrorsAndTheRestNetworkErrors) {
  veltra::testing::StubResponse answer;
  // The stub reads answer by reference at each request, so a case only has to assign it before
  // calling. It must be declared before the stub, which is then destroyed first.
  veltra::testing::HttpStub stub([&](const veltra::testing::StubRequest&) { return answer; });
  Settings s(Json{{"backend", {{"url", stub.url()}}}, {"device_id", "dev-1"}});
  // A known code decides the message even when a detail is given, as in the 409 row; then comes
  // the detail, then the bare status. A 500 and a 200 whose body is not JSON are network errors
  // instead.
  struct {
    int status;
    std::string body;
    std::string error;  // "setup:" or "red:" then the message
  } cases[] = {
      {409, R"({"code": "in_use", "detail": "x"})", "setup:Otro equipo esta sirviendo el servidor ahora mismo. Cierra la app alli primero."},
      {403, "", "setup:Rechazado (403)"},
      {400, R"({"detail": "Puerto no valido."})", "setup:Puerto no valido."},
      {403, R"({"code": "inactive"})", "setup:El servidor Veltra esta inactivo o cancelado."},
      {500, "boom", "red:HTTP 500"},
      {200, "<html>", "red:"},
  };
  for (const auto& c : cases) {
    answer = {c.status, c.body, "application/json"};
    BackendClient client(s);
    try {
      client.provisioning();
      ADD_FAILURE() << "no error for " << c.status;
    } catch (const SetupError& e) {
      // The prefix makes the type part of the comparison: a SetupError where "red:" was expected
      // fails here too.
      EXPECT_EQ("setup:" + std::string(e.what()), c.error);
    } catch (const NetworkError& e) {
      ASSERT_EQ(c.error.rfind("red:", 0), 0u) << e.what();
      // "red:" has four characters, so a longer entry also gives the message. For the body that is
      // not JSON only the type is checked, as the text comes from the parser.
      if (c.error.size() > 4) {
        EXPECT_EQ(std::string(e.what()), c.error.substr(4));
      }
    }
  }
  // Provisioning without arguments: the settings' device id and 51820.
  auto req = stub.requests().front();
  EXPECT_EQ(req.query, "vpn_port=51820");
  EXPECT_EQ(req.headers["x-device-id"], "dev-1");
  EXPECT_EQ(req.headers["x-service"], "Veltra");

  // Sign-in: bad credentials, no token, an account without the service.
  struct {
    int status;
    std::string body;
    std::string error;
  } logins[] = {
      {401, "{}", "Usuario o contrasena incorrectos."},
      {200, R"({"user": {}})", "El backend no devolvio un token."},
      {200, R"({"access": "a", "user": {"services": ["Otro"]}})", "La cuenta no tiene ningun servidor Veltra contratado."},
  };
  for (const auto& c : logins) {
    answer = {c.status, c.body, "application/json"};
    BackendClient client(s);
    try {
      client.login("ana@example.com", "pw");
      ADD_FAILURE() << c.body;
    } catch (const SetupError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  answer = {200, R"({"token": "T1", "refresh": "R", "user": {"services": ["Veltra"]}})", "application/json"};
  BackendClient client(s);
  client.login("ana@example.com", "pw");
  // The device id and port given here are remembered by the client. The call after it has no
  // arguments, and it is the one that back() looks at, so it must repeat dev-2 and 51999 and carry
  // the token from the login.
  client.provisioning("dev-2", 51999);
  client.provisioning();
  auto all = stub.requests();
  EXPECT_EQ(all.back().headers["authorization"], "Bearer T1");
  EXPECT_EQ(all.back().query, "vpn_port=51999");
  EXPECT_EQ(all.back().headers["x-device-id"], "dev-2");
}

// The backend never redirects: the setup command's client and the form
// posts treat a 3xx like a server fault, and the host it points to hears
// nothing (no password, no token, no device id).
TEST(SetupBackendClient, RedirectIsAFaultAndNothingGoesElsewhere) {
  // It answers with a good token on purpose: a client that followed the redirect would sign in
  // successfully, and the test would notice.
  veltra::testing::HttpStub thief([](const veltra::testing::StubRequest&) {
    return veltra::testing::StubResponse{200, R"({"token": "robado", "user": {}, "state": "new"})",
                                         "application/json"};
  });
  // Every request is sent on to the same path at the other stub, so no route can escape the check.
  veltra::testing::HttpStub backend([&](const veltra::testing::StubRequest& r) {
    return veltra::testing::StubResponse{302, "", "text/html", {{"Location", thief.url() + r.target}}};
  });
  Settings s(Json{{"backend", {{"url", backend.url()}}}, {"device_id", "dev-1"}});
  BackendClient client(s);
  try {
    client.login("ana@example.com", "clave-de-ana");
    ADD_FAILURE() << "signed in through a redirect";
  } catch (const NetworkError& e) {
    EXPECT_EQ(std::string(e.what()), "HTTP 302");
  }
  EXPECT_THROW(client.provisioning(), NetworkError);

  // Unlike the client, the form post does not throw: it returns the fault as an object with an
  // error text, which its callers have to look at.
  Json answer = send_post_request(backend.url() + "/add-user-notify/", {{"token", "device-token"}, {"name", "movil"}});
  EXPECT_EQ(answer, (Json{{"error", "HTTP 302"}}));
  // One request for each of the three calls, so a redirect is not retried either.
  EXPECT_EQ(backend.requests().size(), 3u);
  EXPECT_TRUE(thief.requests().empty());
}

TEST(SetupSteps, FirewallLineFollowsTheSettingAndThePort) {
  // No fake runner is in place yet: with the setting off, the line is returned and the firewall is
  // left alone.
  Settings off(Json{{"firewall", {{"manage", false}}}});
  EXPECT_EQ(abrir_puerto(off, parse_provisioning(Json{{"vpn_port", 51900}})), "Cortafuegos: no se toca (firewall.manage = false).");
  // A port that is not a number opens 51820 (the Windows firewall answers here: its rule exists).
  veltra::ScopedOs windows(veltra::Os::Windows);
  // The only rule is the query by name, and it succeeds, which means that the firewall rule
  // exists. Any attempt to add one would turn up as unmatched.
  FakeProcessRunner runner;
  runner.strict();
  runner.on({"netsh", "advfirewall", "firewall", "show", "rule", "name=Veltra WireGuard (UDP 51820)"},
            veltra::testing::ok());
  veltra::ScopedProcessRunner scoped(runner);
  // The port "abc" becomes 51820 in parse_provisioning, and that number has to appear both in the
  // rule's name and in the line returned.
  EXPECT_EQ(abrir_puerto(Settings(), parse_provisioning(Json{{"vpn_port", "abc"}})), "El puerto 51820/udp ya estaba abierto en el cortafuegos.");
  EXPECT_TRUE(runner.unmatched().empty());
}

namespace {
// A relay tunnel that only comes up when asked to and allowed to.
class TunelDePrueba : public RelayTunnel {
 public:
  explicit TunelDePrueba(const Settings& s, bool falla) : RelayTunnel(s), falla_(falla) {}
  std::string public_key() override { return "CLAVE-DE-ESTE-EQUIPO"; }
  bool ensure_key_for(const std::string&) override { return false; }
  // The exception leaves before up_ is set, so a tunnel that failed goes on reporting itself as
  // down.
  Lines enable(const Json&) override {
    if (falla_) throw wireguard::TunnelError("wg-quick up: fallo");
    up_ = true;
    return {"Túnel al relay levantado."};
  }
  Lines disable() override {
    up_ = false;
    return {};
  }
  bool is_up() override { return up_; }
  // Never raises the tunnel, so enable() is the only way up and a line claiming an active relay
  // needs a real call to it.
  bool ensure_up() override { return false; }
  bool configured() const override { return up_; }
  // Every question about the state is answered from the one flag, so the answers cannot contradict
  // each other.
  Json status() override { return Json{{"online", up_}, {"up", up_}}; }

 private:
  bool falla_, up_ = false;
};

class RelayDePrueba : public CoordinatorApi {
 public:
  // Set, it makes relay_enable fail like a backend that cannot be reached or refuses; empty, the
  // call hands out a fixed relay record.
  std::optional<std::string> error;
  Json provisioning() override { return Json::object(); }
  Json relay_enable(const std::string&) override {
    if (error) throw NetworkError(*error);
    return Json{{"endpoint", "198.51.100.7:51999"}, {"public_key", std::string(43, 'A') + "="},
                {"tunnel_ip", "10.99.0.2"},         {"client_endpoint", "198.51.100.7:40001"},
                {"host", "relay.example"}};
  }
  void relay_disable() override {}
};
}  // namespace

TEST(SetupSteps, ConnectionModeSaysWhatIsTrueAboutReachability) {
  // Taken from the fake itself, so a machine whose record already says relay holds the same data
  // that enabling it would return.
  const Json relay_record = RelayDePrueba().relay_enable("");
  // Together the cases separate what the plan allows, what the network allows and what really came
  // up. Only an open network or a running relay counts as reachable; a refused relay and a failed
  // tunnel both end in the advice to run the setup again.
  struct {
    std::string name;
    Json record;
    std::string network;
    std::optional<std::string> api_error;
    bool tunnel_fails;
    std::vector<std::string> expected;
    bool accesible;
  } cases[] = {
      {"plan without relay behind CGNAT", {{"mode", "direct"}, {"plan", {{"relay", false}}}}, CGNAT, {}, false,
       {"Tu conexion no admite conexiones entrantes (el router no tiene IP pública propia (CGNAT)) y tu plan no "
        "incluye relay: puede que desde fuera no se llegue a este equipo."},
       false},
      {"relay refused by the backend", {{"mode", "direct"}}, NO_UPNP, "HTTP 502", false,
       {"No se pudo activar el modo relay: HTTP 502",
        "El relay no esta en marcha: puede que desde fuera no se llegue a este equipo. Vuelve a intentarlo con:  "
        "sudo veltra setup"},
       false},
      {"relay tunnel does not come up", {{"mode", "relay"}, {"relay", relay_record}}, "public_ip_on_router", {}, true,
       {"No se pudo levantar el túnel al relay: wg-quick up: fallo",
        "El relay no esta en marcha: puede que desde fuera no se llegue a este equipo. Vuelve a intentarlo con:  "
        "sudo veltra setup"},
       false},
      {"open network", {{"mode", "direct"}}, "public_ip_on_router", {}, false,
       {"Tu conexion admite conexiones directas: no hace falta relay."}, true},
      {"plan without relay, open network", {{"mode", "direct"}, {"plan", {{"relay", false}}}}, "public_ip_on_router",
       {}, false, {"Tu conexion admite conexiones directas: no hace falta relay."}, true},
      {"relay running", {{"mode", "relay"}, {"relay", relay_record}}, CGNAT, {}, false,
       {"Modo relay activo a traves de relay.example."}, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Settings settings(Json{{"data_dir", dir.path().string()}, {"firewall", {{"manage", false}}}});
    BackendClient client(settings);
    auto api = std::make_shared<RelayDePrueba>();
    // Set through the concrete type before the coordinator gets it, because the interface has no
    // such field.
    api->error = c.api_error;
    RelayCoordinator::Options options;
    options.api = api;
    options.tunnel = std::make_shared<TunelDePrueba>(settings, c.tunnel_fails);
    // Copied and captured by value, so the function owns its text and stays valid wherever the
    // options are kept.
    std::string network = c.network;
    options.diagnose = [network] {
      return Json{{"classification", network}, {"host_public_ip", false}, {"notes", Json::array()}};
    };
    ModoConexion modo = setup_connection_mode(settings, nullptr, client, parse_provisioning(c.record), options);
    std::string all;
    for (const auto& l : modo.lines) all += l + "\n";
    // Each expected line must appear whole, but others may stand around it; the complete list is
    // printed when one is missing.
    for (const auto& line : c.expected)
      EXPECT_NE(std::find(modo.lines.begin(), modo.lines.end(), line), modo.lines.end()) << c.name << ":\n" << all;
    EXPECT_EQ(modo.accesible, c.accesible) << c.name;
    if (!c.accesible) {
      // A machine that may not be reachable must not also be told that it needs no relay.
      EXPECT_EQ(all.find("no hace falta relay"), std::string::npos) << c.name << ":\n" << all;
    }
    // Linked is success either way: `veltra-setup ... && veltra enable` must
    // still start the server; the closing words say whether to check it.
    std::ostringstream end;
    EXPECT_EQ(fin_del_setup(modo.accesible, end), 0) << c.name;
    EXPECT_NE(end.str().find("\n  sudo veltra enable\n"), std::string::npos) << c.name << ":\n" << end.str();
    // The advice to run the doctor and the word "Listo." exclude each other: each case must show
    // exactly one of them.
    EXPECT_EQ(end.str().find("sudo veltra doctor") != std::string::npos, !c.accesible) << c.name << ":\n" << end.str();
    EXPECT_EQ(end.str().find("Listo.") != std::string::npos, c.accesible) << c.name << ":\n" << end.str();
  }
}

TEST(SetupPrompts, ConfirmationAnswersAndPasswordSources) {
  // The answer is trimmed and compared without regard to case, and as a whole: "sx" begins like a
  // yes and is still a no. The bytes C3 AD are the accented i in UTF-8. An empty line takes the
  // default, which is no.
  struct {
    std::string input;
    bool yes;
  } answers[] = {{"s\n", true}, {"  SI \n", true}, {"s\xC3\xAD\n", true}, {"yes\n", true},
                 {"\n", false}, {"no\n", false},   {"sx\n", false}};
  for (const auto& a : answers) {
    std::istringstream in(a.input);
    auto* old = std::cin.rdbuf(in.rdbuf());
    Captura cap;
    EXPECT_EQ(_confirm("Registrar?", false), a.yes) << a.input;
    // The input buffer has to be restored in every round, as the stream it points to ends with the
    // round.
    std::cin.rdbuf(old);
    EXPECT_EQ(cap.out.str(), "Registrar? [s/N]: ");
  }
  // With the second argument true the answer is yes without anything being read, which is how
  // --yes avoids the question.
  EXPECT_TRUE(_confirm("x", true));

  std::istringstream in("secreto\r\nresto\n");
  auto* old = std::cin.rdbuf(in.rdbuf());
  // Only the first line is taken, without the carriage return that Windows line ends leave behind.
  // Standard input wins over the option when it is asked for.
  EXPECT_EQ(_password(true, std::string("ignorada")), "secreto");
  std::cin.rdbuf(old);
  veltra::testing::ScopedEnv env("VELTRA_PASSWORD", "del-entorno");
  // The option comes before the environment variable, which is used only when no option was given.
  EXPECT_EQ(_password(false, std::string("opcion")), "opcion");
  EXPECT_EQ(_password(false, std::nullopt), "del-entorno");
}

TEST(SetupPrompts, PasswordOnTheCommandLineIsBlankedOut) {
  // The password can stand alone, after an equals sign, after a shortened option name, directly
  // after -p or behind grouped letters. In each form its 7 characters become 7 letters x and the
  // rest stays readable.
  struct {
    std::vector<std::string> args, shown;
  } cases[] = {
      {{"-p", "s3creto", "-e"}, {"-p", "xxxxxxx", "-e"}},
      {{"--password=s3creto"}, {"--password=xxxxxxx"}},
      {{"--passw=s3creto"}, {"--passw=xxxxxxx"}},
      {{"-ps3creto", "-y"}, {"-pxxxxxxx", "-y"}},
      {{"-yps3creto"}, {"-ypxxxxxxx"}},
  };
  for (auto& c : cases) {
    // Copies in strings of our own, because the function overwrites the arguments in place. The
    // vector must be complete before the pointers are taken: growing it later could move the
    // strings and leave argv pointing nowhere.
    std::vector<std::string> storage = {"veltra-setup"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    std::vector<const char*> argv;
    for (auto& a : storage) argv.push_back(a.data());
    _ocultar_argumento(static_cast<int>(argv.size()), argv.data(), std::string("s3creto"));
    // Read back through the same pointers after the call, since process listings show that very
    // memory. The program's name at index 0 is skipped.
    std::vector<std::string> shown(argv.begin() + 1, argv.end());
    EXPECT_EQ(shown, c.shown) << c.args[0];
  }
}

TEST(SetupCommand, PortOutsideTheRangeIsAUsageErrorBeforeAnythingHappens) {
  // 0 and 65536 lie just outside the two ends of the range. "-1" must be taken as the value of
  // --port and not as another option, or the message would be a different one.
  for (std::string port : {"0", "70000", "-1", "65536"}) {
    TempDir dir;
    std::string config_path = dir.write("config.yaml", "data_dir: " + (dir / "veltra").string() + "\n").string();
    // Points the command at a configuration inside the temporary directory, so it does not pick up
    // one belonging to the machine.
    veltra::testing::ScopedEnv config("VELTRA_CONFIG", config_path.c_str());
    // The password and --yes are given so that nothing waits for input; the port is then the only
    // thing wrong with the command.
    std::vector<std::string> storage = {"veltra-setup", "-e", "ana@example.com", "-p", "pw", "--yes", "--port", port};
    std::vector<const char*> argv;
    for (auto& a : storage) argv.push_back(a.data());
    Captura cap;
    EXPECT_EQ(setup_command(static_cast<int>(argv.size()), argv.data()), 2) << port;
    EXPECT_NE(cap.err.str().find("veltra-setup: error: opcion --port: debe estar entre 1 y 65535"), std::string::npos)
        << cap.err.str();
    // The data directory was never made, which shows that the port is refused before the setup
    // begins its work.
    EXPECT_FALSE(fs::exists(dir / "veltra")) << port;
  }
}
