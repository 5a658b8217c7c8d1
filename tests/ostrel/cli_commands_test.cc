// The built commands run as a user runs them, against the backend simulator
// on loopback: veltra-setup links the machine, veltra status reads what it
// left, veltra unlink leaves the machine clean. Each machine is a private
// data directory handed over through VELTRA_CONFIG.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <sstream>

#include "backend_sim.h"
#include "base/files.h"
#include "base/process_runner.h"
#include "http_stub.h"
#include "ostrel/config.h"
#include "ostrel/wireguard/backend.h"
#include "temp_dir.h"
#include "test_paths.h"

using veltra::Json;
using veltra::testing::BackendSim;
using veltra::testing::TempDir;
namespace fs = std::filesystem;

namespace {

const char* EMAIL = "ana@example.com";
const char* PASSWORD = "contrasena-de-ana";

struct Salida {
  int code;
  std::string out, err;
};

class Equipo {
 public:
  // `backend_url` empty: the simulator's.
  Equipo(const BackendSim& sim, const std::string& backend_url = {}, int probe_port = 0,
         const Json& extra = Json::object()) {
    Json config = {
        {"data_dir", (dir_ / "veltra").string()},
        {"upnp_conf", (dir_ / "veltra" / "UPNP_conf.yaml").string()},
        {"backend", {{"url", backend_url.empty() ? sim.url() : backend_url}}},
        {"wireguard",
         {{"backend", "native"},
          {"interface", "wgcli" + std::to_string(getpid() % 100000)},
          {"server_conf", (dir_ / "wireguard" / "wg0.conf").string()},
          {"configs_dir", (dir_ / "clients").string()}}},
        {"firewall", {{"manage", false}}},
        // No network diagnosis: it would look for a router on the real network.
        {"relay", {{"enabled", false}}},
        {"network",
         {{"probe_host", "127.0.0.1"},
          {"probe_port", probe_port ? probe_port : sim.port()},
          {"ip_echo_services", {"http://127.0.0.1:" + std::to_string(veltra::testing::HttpStub::closed_port())}}}},
    };
    config.update(extra);
    config_ = dir_.write("config.yaml", veltra::dump_yaml(config));
  }
  ostrel::Settings settings() const { return ostrel::Settings::load(config_); }
  fs::path data() const { return dir_ / "veltra"; }
  const TempDir& dir() const { return dir_; }
  const fs::path& config() const { return config_; }
  fs::path server_conf() const { return dir_ / "wireguard" / "wg0.conf"; }

  Salida run(const std::string& program, std::vector<std::string> args, const std::string& input = {},
             const std::string& env_password = {}) const {
    veltra::Argv argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    veltra::RunOptions o;
    o.input = input;
    o.env = {{"VELTRA_CONFIG", config_.string()}, {"VELTRA_PASSWORD", env_password}, {"LANG", "C.UTF-8"}};
    o.timeout = 60;
    auto r = veltra::SystemProcessRunner().run(argv, o);
    return {r.exit_code, r.out, r.err};
  }
  Salida setup(std::vector<std::string> args, const std::string& input, const std::string& env_password = {}) const {
    args.insert(args.begin(), {"-e", EMAIL, "--password-stdin"});
    return run(veltra::testing::built("veltra-setup"), args, input, env_password);
  }
  Salida veltra(std::vector<std::string> args, const std::string& input = {}) const {
    return run(veltra::testing::built("veltra"), args, input);
  }

 private:
  TempDir dir_;
  fs::path config_;
};

Json cuenta(BackendSim& sim) {
  Json state = sim.state();
  for (const auto& a : state["accounts"])
    if (a["email"] == EMAIL) return a;
  return nullptr;
}

// veltra-setup refuses to run without root (it could not keep what it links).
#define SETUP_NEEDS_ROOT() \
  if (geteuid() != 0) GTEST_SKIP() << "veltra-setup needs root"

#define EXPECT_HAS(text, part) EXPECT_NE((text).find(part), std::string::npos) << "missing: " << (part) << "\n---\n" << (text)

class CliCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<BackendSim>();
    // No ports file: releasing router ports would look for a router on the real network.
    sim_->add_account({{"email", EMAIL}, {"password", PASSWORD}, {"vpn_name", "Casa"}, {"upnp_config", Json::array()}});
  }
  std::unique_ptr<BackendSim> sim_;
};

}  // namespace

TEST_F(CliCommands, SetupLinksANewMachineAndStatusShowsIt) {
  SETUP_NEEDS_ROOT();
  Equipo m(*sim_);
  Salida s = m.setup({"--yes"}, std::string(PASSWORD) + "\r\n");
  ASSERT_EQ(s.code, 0) << s.out << s.err;
  EXPECT_HAS(s.out, "Sesion iniciada como ana@example.com.\n");
  EXPECT_HAS(s.out, "Servidor WireGuard creado en " + m.server_conf().string() + " (red 10.8.0.0/24, puerto 51820/udp).\n");
  EXPECT_EQ(fs::status(m.server_conf()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_HAS(s.out, "Servidor 'Casa' todavia no esta en marcha en ningun equipo.\n");
  EXPECT_HAS(s.out, "Credenciales del agente guardadas en " + (m.data() / "agent.yaml").string() + "\n");
  EXPECT_HAS(s.out, "\nComprobando si tu conexion admite conexiones entrantes...\n");
  EXPECT_HAS(s.out, "Cortafuegos: no se toca (firewall.manage = false).\nModo relay desactivado (relay.enabled = false): no "
                    "se ha comprobado si tu conexion admite conexiones entrantes.\n");
  EXPECT_EQ(veltra::parse_yaml(veltra::read_file_or_throw(m.data() / "agent.yaml")).value("relay_endpoint", Json("x")), Json());
  EXPECT_HAS(s.out, "\nListo. Arranca el servidor, y que lo haga tambien al encender:\n  sudo veltra enable\n");
  EXPECT_EQ(s.err.find(PASSWORD), std::string::npos);
  // The account has no router ports: no ports file, and no word of one.
  EXPECT_EQ(s.out.find("Puertos UPnP guardados"), std::string::npos) << s.out;
  EXPECT_FALSE(fs::exists(m.data() / "UPNP_conf.yaml"));
  // What is printed is not logged again ("LEVEL message" lines on standard error).
  std::istringstream err_lines(s.err);
  for (std::string line; std::getline(err_lines, line);) {
    std::string message = line.substr(line.find(' ') + 1);
    EXPECT_EQ(s.out.find(message), std::string::npos) << "printed twice: " << message;
  }

  Json agent = veltra::parse_yaml(veltra::read_file_or_throw(m.data() / "agent.yaml"));
  Json server = cuenta(*sim_)["server"];
  ASSERT_TRUE(server.is_object()) << sim_->state().dump(1);
  EXPECT_EQ(server["device_id"], m.settings().device_id());
  EXPECT_EQ(agent["device_token"], server["device_token"]);
  EXPECT_EQ(agent["email"], EMAIL);
  // The device record carries the new server's public key.
  ASSERT_TRUE(server["server_public_key"].is_string());
  EXPECT_EQ(server["server_public_key"].get<std::string>().size(), 44u);
  EXPECT_EQ((fs::status(m.data() / "agent.yaml").permissions() & fs::perms::others_read), fs::perms::none);

  // Again: the record is ready, nothing is asked, the same token stays;
  // standard input wins over the environment; --no-relay skips the network step.
  Salida again = m.setup({"--no-relay"}, std::string(PASSWORD) + "\n", "otra");
  EXPECT_EQ(again.out.find("Comprobando"), std::string::npos) << again.out;
  ASSERT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_EQ(again.out.find("?"), std::string::npos) << again.out;
  EXPECT_HAS(again.out, "Servidor WireGuard: se usa el que ya hay en " + m.server_conf().string() + ".\n");
  EXPECT_EQ(cuenta(*sim_)["server"]["device_token"], server["device_token"]);

  // No systemd here: linked, not serving.
  Salida st = m.veltra({"status", "--quick"});
  EXPECT_EQ(st.code, 2) << st.out << st.err;
  EXPECT_HAS(st.out, "  Cuenta         ana@example.com  \xC2\xB7  servidor \"Casa\"\n");
  EXPECT_HAS(st.out, "  Servicios      systemd no disponible");
  EXPECT_HAS(st.out, "Aqui no manda systemd: arrancalo a mano con  sudo wg-quick up " + m.server_conf().string() +
                         "  y  sudo -b notify\n");
  EXPECT_EQ(st.out.find("\033["), std::string::npos);
}

TEST_F(CliCommands, SetupRefusalsAndDeclinedQuestionsChangeNothing) {
  SETUP_NEEDS_ROOT();
  struct {
    std::string name;
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string out, err;
  } cases[] = {
      {"wrong password", {"--yes"}, "otra\n", 1, "", "ERROR: Usuario o contrasena incorrectos.\n"},
      {"empty password", {"--yes"}, "\n", 2, "", "Contrasena vacia.\n"},
      {"question declined", {}, std::string(PASSWORD) + "\n\n", 1,
       "Registrar ESTE equipo como tu servidor Veltra? [s/N]: ", ""},
  };
  for (const auto& c : cases) {
    Equipo m(*sim_);
    Salida s = m.setup(c.args, c.input);
    EXPECT_EQ(s.code, c.code) << c.name << "\n" << s.out << s.err;
    EXPECT_HAS(s.out, c.out);
    EXPECT_HAS(s.err, c.err);
    EXPECT_FALSE(fs::exists(m.data() / "agent.yaml")) << c.name;
    EXPECT_TRUE(cuenta(*sim_)["server"].is_null()) << c.name;
  }
  Equipo offline(*sim_, {}, veltra::testing::HttpStub::closed_port());
  Salida s = offline.setup({"--yes"}, std::string(PASSWORD) + "\n");
  EXPECT_EQ(s.code, 1);
  EXPECT_EQ(s.err, "Sin conexion a Internet.\n");

  Equipo nowhere(*sim_, "http://127.0.0.1:" + std::to_string(veltra::testing::HttpStub::closed_port()));
  s = nowhere.setup({"--yes"}, std::string(PASSWORD) + "\n");
  EXPECT_EQ(s.code, 1);
  EXPECT_HAS(s.err, "ERROR de red: ");

  s = Equipo(*sim_).setup({}, "");
  EXPECT_EQ(s.code, 2);

  // --backend-url overrides config.yaml's address.
  s = nowhere.setup({"--yes", "--backend-url", sim_->url()}, std::string(PASSWORD) + "\n");
  EXPECT_EQ(s.code, 0) << s.out << s.err;
}

TEST_F(CliCommands, TakingTheServerOverAsksUnlessReplaceIsGiven) {
  SETUP_NEEDS_ROOT();
  sim_->link_device(EMAIL, PASSWORD, "equipo-anterior");
  Equipo m(*sim_);
  Salida no = m.setup({}, std::string(PASSWORD) + "\nn\n");
  EXPECT_EQ(no.code, 1);
  EXPECT_HAS(no.out, "AVISO: el servidor ya esta instalado en ");
  EXPECT_HAS(no.out, "Si continuas, ese equipo dejara de funcionar y los 0 clientes tendran que descargar de nuevo "
                     "su configuracion.\nTrasladar el servidor a ESTE equipo? [s/N]: ");
  EXPECT_EQ(cuenta(*sim_)["server"]["device_id"], "equipo-anterior");

  Salida yes = m.setup({"--replace"}, std::string(PASSWORD) + "\n");
  ASSERT_EQ(yes.code, 0) << yes.out << yes.err;
  EXPECT_EQ(yes.out.find("[s/N]"), std::string::npos);
  EXPECT_EQ(cuenta(*sim_)["server"]["device_id"], m.settings().device_id());
}

TEST_F(CliCommands, UnlinkLeavesTheMachineCleanOrTouchesNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "unlink needs root";
  Equipo m(*sim_);
  ASSERT_EQ(m.setup({"--yes"}, std::string(PASSWORD) + "\n").code, 0);
  veltra::write_file_atomic(m.data() / "relay.key", "k");
  // Two clients on the server this setup created (its interface is not running).
  auto backend = ostrel::wireguard::get_backend(m.settings());
  fs::path movil = backend->add_client("movil").conf_path.value_or(backend->client_conf_path("movil"));
  backend->add_client("portatil");
  ASSERT_TRUE(fs::exists(movil));

  // An empty answer cancels; a wrong password stops before anything is done.
  Salida cancel = m.veltra({"unlink"}, "\n");
  EXPECT_EQ(cancel.code, 1);
  EXPECT_HAS(cancel.out, "Se va a desvincular este equipo de ana@example.com:\n");
  EXPECT_HAS(cancel.out, "Desvincular este equipo? [s/N] Cancelado: no se ha tocado nada.\n");
  Salida wrong = m.veltra({"unlink", "--yes", "--password-stdin"}, "otra\n");
  EXPECT_EQ(wrong.code, 1);
  EXPECT_HAS(wrong.err, "ERROR: Usuario o contrasena incorrectos. No se ha tocado nada.\n");
  EXPECT_TRUE(fs::exists(m.data() / "agent.yaml"));
  EXPECT_TRUE(cuenta(*sim_)["server"].is_object());

  Salida ok = m.veltra({"unlink", "--yes", "--password-stdin"}, std::string(PASSWORD) + "\n");
  ASSERT_EQ(ok.code, 0) << ok.out << ok.err;
  EXPECT_HAS(ok.out, "Equipo desvinculado de Veltra.\n");
  EXPECT_HAS(ok.out, "Borradas las credenciales y 2 cliente(s) de este equipo.\n\nPara volver a usarlo como servidor:  "
                     "sudo veltra setup -e ");
  EXPECT_FALSE(fs::exists(movil)) << "a client's keys stayed";
  EXPECT_TRUE(ostrel::wireguard::get_backend(m.settings())->list_clients().empty());
  EXPECT_TRUE(cuenta(*sim_)["server"].is_null());
  for (const char* gone : {"agent.yaml", "relay.key", "estado.json"}) EXPECT_FALSE(fs::exists(m.data() / gone)) << gone;

  Salida st = m.veltra({"status", "--quick"});
  EXPECT_EQ(st.code, 1);
  EXPECT_HAS(st.out, "sin vincular");
  Salida again = m.veltra({"unlink", "--yes"});
  EXPECT_EQ(again.code, 1);
  EXPECT_HAS(again.out, "Este equipo no esta vinculado a ninguna cuenta: no hay nada que desvincular.\n");
}

TEST_F(CliCommands, UnlinkWithoutTheBackendStillCleansUp) {
  if (geteuid() != 0) GTEST_SKIP() << "unlink needs root";
  Equipo m(*sim_);
  ASSERT_EQ(m.setup({"--yes"}, std::string(PASSWORD) + "\n").code, 0);
  Equipo* same = &m;
  sim_.reset();  // the backend is gone
  Salida s = same->veltra({"unlink", "-y", "--password-stdin"}, std::string(PASSWORD) + "\n");
  ASSERT_EQ(s.code, 0) << s.out << s.err;
  EXPECT_HAS(s.out, "AVISO: no se pudo avisar a Veltra (");
  EXPECT_HAS(s.out, "       el servidor se podra trasladar a otro equipo desde alli.\n");
  EXPECT_FALSE(fs::exists(m.data() / "agent.yaml"));
}

TEST_F(CliCommands, SetupOnlyAsTheFirstArgument) {
  Equipo m(*sim_);
  Salida s = m.veltra({"--config", "x.yaml", "setup", "-e", EMAIL});
  EXPECT_NE(s.code, 0);
  EXPECT_HAS(s.out, "uso: veltra");
  EXPECT_TRUE(cuenta(*sim_)["server"].is_null());
  Salida v = m.veltra({"--version"});
  EXPECT_EQ(v.out, std::string(VELTRA_VERSION) + "\n");
}

// The password prompt on a terminal of the test's own (a pseudo-terminal):
// echo goes off while the password is typed and comes back on every way out.
TEST_F(CliCommands, PasswordPromptGivesTheTerminalBackOnEveryWayOut) {
  SETUP_NEEDS_ROOT();
  using Clock = std::chrono::steady_clock;
  struct {
    const char* name;
    std::function<void(int master, pid_t pid)> leave;
    bool signaled;
    int signal_or_code;
  } cases[] = {
      {"Ctrl-C", [](int master, pid_t) { (void)!write(master, "\x03", 1); }, true, SIGINT},
      {"end of input", [](int master, pid_t) { (void)!write(master, "\x04", 1); }, false, 2},
      {"terminated", [](int, pid_t pid) { kill(pid, SIGTERM); }, true, SIGTERM},
  };
  for (const auto& c : cases) {
    Equipo m(*sim_);
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    std::string program = veltra::testing::built("veltra-setup"), dash_e = "-e", email = EMAIL;
    std::string config = "VELTRA_CONFIG=" + m.config().string(), lang = "LANG=C.UTF-8";
    char* argv[] = {program.data(), dash_e.data(), email.data(), nullptr};
    char* envp[] = {config.data(), lang.data(), nullptr};
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      setsid();
      ioctl(slave, TIOCSCTTY, 0);
      dup2(slave, 0);
      dup2(slave, 1);
      dup2(slave, 2);
      execve(argv[0], argv, envp);
      _exit(127);
    }
    // Until the prompt is shown and echo is off (generous bounds: the machine is shared).
    std::string seen;
    termios t{};
    auto deadline = Clock::now() + std::chrono::seconds(60);
    auto echo_off = [&] { return tcgetattr(slave, &t) == 0 && !(t.c_lflag & ECHO); };
    while (Clock::now() < deadline && !(seen.find("Contrasena de Veltra: ") != std::string::npos && echo_off())) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        char buf[256];
        ssize_t n = read(master, buf, sizeof buf);
        if (n > 0) seen.append(buf, static_cast<size_t>(n));
      }
    }
    bool prompted = echo_off();
    EXPECT_TRUE(prompted) << c.name << ": " << seen;
    if (prompted) c.leave(master, pid);
    int status = 0;
    deadline = Clock::now() + std::chrono::seconds(60);
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        char buf[256];
        ssize_t n = read(master, buf, sizeof buf);
        if (n > 0) seen.append(buf, static_cast<size_t>(n));
      }
    }
    if (c.signaled) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal_or_code) << c.name << " status " << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.signal_or_code) << c.name << " status " << status;
    }
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    EXPECT_TRUE(t.c_lflag & ECHO) << c.name << ": the terminal was left without echo";
    EXPECT_TRUE(cuenta(*sim_)["server"].is_null()) << c.name;
    close(slave);
    close(master);
  }
}

// A setup that could not keep what it links (no root, a data directory it
// cannot write) stops before the backend hears of it: no phantom device.
TEST_F(CliCommands, SetupWithoutRightsOrDataDirectoryStopsBeforeTheBackend) {
  Equipo sin_root(*sim_);
  // The data directory would have to live below a plain file.
  TempDir elsewhere;
  fs::path file = elsewhere.write("fichero", "x");
  Equipo bloqueado(*sim_, {}, 0, Json{{"data_dir", (file / "veltra").string()}});
  // A data_dir pointed at a folder everyone can write to (/tmp by mistake):
  // the device token and the clients' keys are not kept there, and the
  // folder keeps its mode.
  TempDir shared_root;
  fs::path shared = shared_root / "compartida";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  Equipo compartido(*sim_, {}, 0, Json{{"data_dir", shared.string()}});
  // Someone else may read the configuration, as on a real machine.
  fs::permissions(sin_root.dir().path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(sin_root.config(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  // As an ordinary user: root drops to "nobody" for the run.
  std::vector<std::string> como_nobody;
  if (geteuid() == 0) como_nobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  struct {
    const char* name;
    const Equipo& machine;
    std::vector<std::string> prefix;
    std::string error;
  } cases[] = {
      {"not root", sin_root, como_nobody, "Hace falta root para setup. Prueba con: sudo veltra setup\n"},
      {"data directory below a file", bloqueado, {}, "No se puede escribir en la carpeta de datos " + (file / "veltra").string() + ": "},
      {"data directory others can write to", compartido, {},
       "No se puede escribir en la carpeta de datos " + shared.string() + ": otros usuarios pueden escribir en ella"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.prefix;
    args.insert(args.end(), {veltra::testing::built("veltra-setup"), "-e", EMAIL, "--yes", "--password-stdin"});
    std::string program = args.front();
    args.erase(args.begin());
    Salida s = c.machine.run(program, args, std::string(PASSWORD) + "\n");
    EXPECT_EQ(s.code, 1) << c.name << "\n" << s.out << s.err;
    EXPECT_HAS(s.err, c.error);
    EXPECT_EQ(sim_->received("requests"), Json::array()) << c.name;
    EXPECT_TRUE(cuenta(*sim_)["server"].is_null()) << c.name;
  }
  EXPECT_EQ(fs::status(shared).permissions(), fs::perms::all | fs::perms::sticky_bit);
}

// A configuration that is missing or broken stops the command at once and
// names the file; nothing falls back to the system's configuration. Both are
// configuration errors and end with status 2.
TEST_F(CliCommands, ConfigurationProblemsNameTheFile) {
  SETUP_NEEDS_ROOT();
  Equipo m(*sim_);
  const std::string missing = (m.dir() / "no-existe.yaml").string();
  const std::string broken = m.dir().write("roto.yaml", "data_dir: [sin cerrar\n").string();
  const std::string no_file = "No existe el fichero de configuracion " + missing + " (--config).";
  struct {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {"setup, missing", veltra::testing::built("veltra-setup"), {"--config", missing, "-e", EMAIL, "--password-stdin"}, 2, no_file},
      {"veltra, missing", veltra::testing::built("veltra"), {"--config", missing, "status"}, 2, no_file},
      {"notify, missing", veltra::testing::built("notify"), {"--config", missing}, 2, no_file},
      {"client list, missing", veltra::testing::built("veltra"), {"--config", missing, "client", "list"}, 2, no_file},
      {"client qr, missing", veltra::testing::built("veltra"), {"--config", missing, "client", "qr", "phone"}, 2, no_file},
      {"doctor, missing", veltra::testing::built("veltra"), {"--config", missing, "doctor", "--quick"}, 2, no_file},
      {"setup, broken", veltra::testing::built("veltra-setup"), {"--config", broken, "-e", EMAIL, "--password-stdin"}, 2, "ERROR: " + broken + ": "},
      {"veltra, broken", veltra::testing::built("veltra"), {"--config", broken, "status"}, 2, "ERROR: " + broken + ": "},
      {"client, broken", veltra::testing::built("veltra"), {"--config", broken, "client", "list"}, 2, "ERROR: " + broken + ": "},
      {"doctor, broken", veltra::testing::built("veltra"), {"--config", broken, "doctor", "--quick"}, 2, "ERROR: " + broken + ": "},
  };
  for (const auto& c : cases) {
    Salida s = m.run(c.program, c.args, std::string(PASSWORD) + "\n");
    EXPECT_EQ(s.code, c.code) << c.name << "\n" << s.out << s.err;
    EXPECT_HAS(s.err, c.err);
  }
  EXPECT_EQ(sim_->received("requests"), Json::array());
}

// notify cannot reach the backend: each channel says which host and why.
TEST_F(CliCommands, NotifyNamesTheBackendItCannotReachAndWhy) {
  const int closed = veltra::testing::HttpStub::closed_port();
  Equipo m(*sim_, "http://127.0.0.1:" + std::to_string(closed));
  veltra::RunOptions o;
  o.env = {{"VELTRA_CONFIG", m.config().string()}};
  o.timeout = 4;  // notify keeps retrying; its first attempts are all this needs
  auto r = veltra::SystemProcessRunner().run({veltra::testing::built("notify"), "-t", "tok", "-e", EMAIL, "--ws-token", "ws"}, o);
  const std::string why = "sin conexion con 127.0.0.1:" + std::to_string(closed) + ": conexion rechazada";
  EXPECT_HAS(r.err, "[estado] error: " + why);
  EXPECT_HAS(r.err, "[ordenes] error: " + why);
  EXPECT_EQ(r.err.find("Unknown error"), std::string::npos) << r.err;
}

namespace {
// Every path below `root` with its size: what a command left behind.
std::map<std::string, std::uintmax_t> arbol(const fs::path& root) {
  std::map<std::string, std::uintmax_t> found;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::error_code ec;
    found[fs::relative(e.path(), root).string()] = e.is_regular_file(ec) ? e.file_size(ec) : 0;
  }
  return found;
}
}  // namespace

// Reading the state is no reason to write: status, doctor and the client list
// of a linked machine leave its folders as they found them (no clients/.lock).
TEST_F(CliCommands, ReadOnlyCommandsCreateNoFile) {
  Equipo m(*sim_);
  m.dir().write("veltra/agent.yaml", "device_token: t\nemail: ana@example.com\nws_token: w\nvpn_name: Casa\n");
  m.dir().write("wireguard/wg0.conf",
                "[Interface]\nPrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\nAddress = 10.8.0.1/24\n"
                "ListenPort = 51820\n");
  const auto before = arbol(m.dir().path());
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"status", "--quick"}, {"client", "list"}, {"doctor", "--quick"}}) {
    Salida s = m.veltra(args);
    EXPECT_EQ(arbol(m.dir().path()), before) << args[0] << "\n" << s.out << s.err;
  }
}

// Started by its unit before setup, upnp has nothing to map: it says so in
// the journal and ends with the status its unit does not restart on.
TEST_F(CliCommands, UpnpServiceBeforeSetupEndsWithTwo) {
  Equipo m(*sim_);
  auto start = std::chrono::steady_clock::now();
  Salida s = m.run(veltra::testing::built("upnp"), {});
  EXPECT_EQ(s.code, 2) << s.out << s.err;
  EXPECT_HAS(s.err, "no esta vinculado");
  EXPECT_HAS(s.err, "sudo veltra setup");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));  // no router looked for
  EXPECT_FALSE(fs::exists(m.data() / "upnp_estado.json"));
}

// Each command speaks one language from its first line to its last (the
// console's Spanish), names the command as the user typed it, and lists the
// commands when given one that does not exist.
TEST_F(CliCommands, ConsoleLinesInOneLanguageNamingTheCommandTyped) {
  Equipo m(*sim_);
  Salida unknown = m.veltra({"estado"});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_HAS(unknown.err, "veltra: error: no hay ningun comando 'estado'; los comandos son: setup, start, stop, "
                          "restart, enable, disable, status, unlink, logs, client, doctor, ipv6\n");
  Salida no_email = m.veltra({"setup", "--yes"});
  EXPECT_EQ(no_email.code, 2);
  EXPECT_EQ(no_email.err, "Falta -e/--email. Ayuda: veltra setup -h\n");
  Salida setup_help = m.veltra({"setup", "-h"});
  EXPECT_EQ(setup_help.out.rfind("uso: veltra setup [-h]", 0), 0u) << setup_help.out;
  Salida bad_option = m.run(veltra::testing::built("veltra-setup"), {"--port", "x"});
  EXPECT_HAS(bad_option.err, "veltra-setup: error: opcion --port: no es un numero entero\n");
  struct {
    std::string program;
    std::vector<std::string> args;
  } runs[] = {
      {veltra::testing::built("veltra"), {"--help"}},
      {veltra::testing::built("veltra"), {"status", "--bogus"}},
      {veltra::testing::built("veltra"), {"client"}},
      {veltra::testing::built("veltra"), {"doctor", "-h"}},
      {veltra::testing::built("veltra-setup"), {"--help"}},
      {veltra::testing::built("notify"), {"--help"}},
      {veltra::testing::built("upnp"), {"--help"}},
      {veltra::testing::built("upnp"), {"--interval"}},
  };
  for (const auto& r : runs) {
    Salida s = m.run(r.program, r.args);
    const std::string all = s.out + s.err;
    EXPECT_FALSE(all.empty()) << r.program;
    for (const char* english : {"usage:", "options:", "show this help", "(default", "None", "error: argument ", "invalid",
                                "unrecognized", "expected one"})
      EXPECT_EQ(all.find(english), std::string::npos) << r.program << " " << r.args[0] << ": " << english << "\n" << all;
  }
}
