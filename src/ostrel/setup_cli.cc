/*
 * Runs the console setup from the command line to an exit status. setup_command parses the
 * arguments, blanks the password out of them and turns exceptions into messages and a status: 2
 * for bad usage or settings, 1 for a refusal or failure, 0 once linked. link_machine does the work
 * in a fixed order: check the data directory, sign in, create the local server, register, store
 * the credentials, settle the connection mode, re-create the clients. One BackendClient serves the
 * whole run; its login must come first because it sets the token, and it remembers the device id
 * and port that the relay coordinator's later calls depend on.
 */
#include "ostrel/setup_cli.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <iterator>
#include <iostream>
#include <mutex>

#include "base/argparse.h"
#include "base/files.h"
#include "base/log.h"
#include "base/messages.h"
#include "ostrel/agentfiles.h"
#include "ostrel/cli.h"
#include "ostrel/cli_agente.h"
#include "ostrel/firewall.h"
#include "ostrel/netutil.h"
#include "ostrel/relay_mode.h"
#include "ostrel/websocket/clientes.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace ostrel {

// login() reads no_veltra with at(), which throws std::out_of_range if that key is removed. call()
// tests with count() first, so a code that is not listed falls through to the backend's own detail
// text.
const std::map<std::string, std::string> MESSAGES = {
    {"no_veltra", "La cuenta no tiene ningun servidor Veltra contratado."},
    {"inactive", "El servidor Veltra esta inactivo o cancelado."},
    {"hardware_server", "El servidor Veltra es un dispositivo hardware; contacta con soporte."},
    {"in_use", "Otro equipo esta sirviendo el servidor ahora mismo. Cierra la app alli primero."},
};

namespace {

// Shared by the --port default, the provisioning query and the firewall rule, so that the three
// agree when no port has been given.
constexpr int DEFAULT_PORT = 51820;

// Gives text for a non-empty string or an integer (42 becomes "42"). Null, an empty string, a
// fraction, a boolean, a list or an object gives the fallback, so callers need no type checks of
// their own.
std::string texto(const Json& v, const std::string& fallback = {}) {
  if (v.is_string() && !v.get<std::string>().empty()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  return fallback;
}

// An empty body counts as an empty object, so an answer without content is a success for calls
// whose result nobody reads. Other text that does not parse becomes a NetworkError carrying the
// HTTP status.
Json parse_body(const veltra::HttpResponse& r) {
  try {
    return r.body.empty() ? Json::object() : Json::parse(r.body);
  } catch (const std::exception&) {
    throw NetworkError("respuesta que no es JSON (HTTP " + std::to_string(r.status) + ")");
  }
}

// End of input looks the same as an empty line: _confirm takes it as a no with its default
// answers, and link_machine reports an empty password. The carriage return is stripped because a
// password piped from a file with CRLF line ends would otherwise carry it to the backend.
std::string read_line(std::istream& in) {
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

// Echo is switched off only while the password is typed, and the terminal is
// put back on every way out: the line, end of input, an error, and a signal
// (Ctrl-C, Ctrl-\, a hang-up, a kill), after which the signal does what it
// would have done.
#ifdef _WIN32
HANDLE g_console = nullptr;
DWORD g_console_mode = 0;

// Windows runs control handlers on a thread of their own while the main one is still blocked
// reading, so the saved mode and handle have to be globals rather than members of SinEco.
BOOL WINAPI restaura_consola(DWORD) {
  if (g_console) SetConsoleMode(g_console, g_console_mode);
  return FALSE;  // the default handling goes on
}

class SinEco {
 public:
  SinEco() {
    HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
    // Fails when standard input is a pipe or a file. g_console then stays null, the destructor
    // does nothing, and the line is read as it comes.
    if (!GetConsoleMode(h, &g_console_mode)) return;
    // The handle is stored and the handler registered before echo goes off, so an interruption
    // right after the switch already finds what it needs to restore.
    g_console = h;
    SetConsoleCtrlHandler(restaura_consola, TRUE);
    SetConsoleMode(h, g_console_mode & ~ENABLE_ECHO_INPUT);
  }
  ~SinEco() {
    if (!g_console) return;
    SetConsoleMode(g_console, g_console_mode);
    SetConsoleCtrlHandler(restaura_consola, FALSE);
    g_console = nullptr;
  }
  SinEco(const SinEco&) = delete;
  SinEco& operator=(const SinEco&) = delete;
};

std::string prompt_sin_eco(const std::string& prompt) {
  std::cerr << prompt << std::flush;
  std::string line;
  {
    SinEco quiet;
    line = read_line(std::cin);
  }
  // With echo off the Enter key is not shown either, so the line break is printed here.
  std::cerr << std::endl;
  return line;
}
#else
constexpr int SENALES[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// -1 means that no terminal is muted. The signal handler and the destructor both test it, and
// sig_atomic_t is the type a handler may read while the main code is writing it.
volatile sig_atomic_t g_tty = -1;
termios g_tty_antes{};
// Runs parallel to SENALES: entry i holds the handling that signal i had before SinEco replaced
// it.
struct sigaction g_previas[std::size(SENALES)];

// May interrupt the program at any point, so it keeps to calls that POSIX allows inside a handler:
// tcsetattr, write, sigaction and raise. Streams or memory allocation here could deadlock.
extern "C" void restaura_terminal(int sig) {
  int fd = g_tty;
  if (fd >= 0) {
    tcsetattr(fd, TCSANOW, &g_tty_antes);
    (void)!write(fd, "\n", 1);
  }
  // The old handling has to be back before raise(). The signal stays blocked while its own handler
  // runs, so the raised one waits until the return; with this handler still installed it would
  // come straight back here, again and again.
  for (size_t i = 0; i < std::size(SENALES); ++i)
    if (SENALES[i] == sig) sigaction(sig, &g_previas[i], nullptr);
  raise(sig);  // delivered with the previous handling once this returns
}

class SinEco {
 public:
  explicit SinEco(int fd) {
    // When the descriptor is not a terminal nothing is changed and g_tty stays -1, which also
    // turns the destructor into a no-op.
    if (tcgetattr(fd, &g_tty_antes) != 0) return;
    // Set after the old settings are saved and before the handlers go in, so a handler that sees a
    // valid descriptor also finds valid settings to restore.
    g_tty = fd;
    struct sigaction sa {};
    sa.sa_handler = restaura_terminal;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(SENALES); ++i) sigaction(SENALES[i], &sa, &g_previas[i]);
    termios quiet = g_tty_antes;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // ECHONL still echoes the Enter key with ECHO off, so the cursor moves to a new line and,
    // unlike on Windows, no line break has to be printed afterwards.
    quiet.c_lflag |= ECHONL;
    // TCSAFLUSH also drops input typed before echo went off, so keys pressed ahead of the prompt
    // do not end up in the password.
    tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  ~SinEco() {
    if (g_tty < 0) return;
    // The terminal is restored while the handlers are still in place, and g_tty is cleared last,
    // so a signal arriving between these steps still finds a usable descriptor.
    tcsetattr(g_tty, TCSAFLUSH, &g_tty_antes);
    for (size_t i = 0; i < std::size(SENALES); ++i) sigaction(SENALES[i], &g_previas[i], nullptr);
    g_tty = -1;
  }
  SinEco(const SinEco&) = delete;
  SinEco& operator=(const SinEco&) = delete;
};

// A line typed without echo on the controlling terminal (standard input
// when there is none).
std::string prompt_sin_eco(const std::string& prompt) {
  int fd = open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    std::cerr << prompt << std::flush;
    return read_line(std::cin);
  }
  (void)!write(fd, prompt.data(), prompt.size());
  std::string line;
  {
    // The inner block ends before close(fd) because the destructor still needs the descriptor to
    // switch echo back on.
    SinEco quiet(fd);
    // One byte at a time, so nothing beyond the line break is taken from the terminal. End of
    // input or a read error also ends the loop, with whatever was typed so far as the result.
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  }
  close(fd);
  while (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}
#endif

}  // namespace

// ---------------------------------------------------------------- REST client

BackendClient::BackendClient(Settings settings, double timeout) : settings_(std::move(settings)), timeout_(timeout) {}

// Used by login() and call() alike, so both share the time-out, the TLS setting and the fixed
// headers. The caller's own headers, such as X-Device-Id, go last.
veltra::HttpOptions BackendClient::options(const veltra::HttpFields& extra) const {
  veltra::HttpOptions o;
  o.timeout = timeout_;
  o.verify_tls = settings_.verify_ssl();
  // The backend never redirects; following one would carry the password,
  // the token and the device id elsewhere. A 3xx fails like a server fault.
  o.redirects = veltra::HttpRedirects::none;
  o.headers = {{"X-Service", "Veltra"}};
  // access_ is empty until login() has received a token, so the first sign-in goes out without an
  // Authorization header.
  if (access_) o.headers.emplace_back("Authorization", "Bearer " + *access_);
  o.headers.insert(o.headers.end(), extra.begin(), extra.end());
  return o;
}

// Refused credentials become a SetupError and transport or server trouble a NetworkError, which
// setup_command words differently. The token is stored before the services are checked, so it
// stays set even when that check throws.
Json BackendClient::login(const std::string& email, const std::string& password) {
  veltra::HttpRequest req;
  req.method = "POST";
  req.url = settings_.http_url("api/login/");
  req.content_type = "application/json";
  req.body = Json{{"username", email}, {"password", password}}.dump();
  veltra::HttpResponse r = veltra::http_request(req, options({}));
  if (!r.error.empty()) throw NetworkError(r.error);
  if (r.status == 400 || r.status == 401 || r.status == 403) throw SetupError("Usuario o contrasena incorrectos.");
  if (!r.ok()) throw NetworkError(r.failure());
  Json body = parse_body(r);
  // The token may come under "token" or, failing that, "access". A body that is a list or a bare
  // value has no named members, so it is tested first and ends as a missing token.
  std::string token = body.is_object() ? texto(body.value("token", Json())) : "";
  if (token.empty() && body.is_object()) token = texto(body.value("access", Json()));
  if (token.empty()) throw SetupError("El backend no devolvio un token.");
  access_ = token;
  Json user = body.value("user", Json::object());
  // Only a list of services that lacks Veltra is a refusal. When the list is missing or has
  // another type the sign-in goes on, and the provisioning call has the last word.
  if (user.is_object() && user.contains("services") && user["services"].is_array()) {
    const Json& services = user["services"];
    if (std::find(services.begin(), services.end(), Json("Veltra")) == services.end())
      throw SetupError(MESSAGES.at("no_veltra"));
  }
  return user;
}

// Sorts the outcome in three: 400, 403 and 409 are refusals and throw SetupError, other failures
// throw NetworkError, and the rest is parsed. A 409 with code "in_use" shows the text from
// MESSAGES, an unknown code shows the answer's "detail", and a body with neither gives "Rechazado
// (409)".
Json BackendClient::call(const std::string& method, const std::string& path, const std::optional<Json>& body,
                         const veltra::HttpFields& extra_headers, const std::string& query) {
  veltra::HttpRequest req;
  req.method = method;
  req.url = settings_.http_url(path) + (query.empty() ? "" : "?" + query);
  if (body) {
    req.content_type = "application/json";
    req.body = body->dump();
  }
  veltra::HttpResponse r = veltra::http_request(req, options(extra_headers));
  if (!r.error.empty()) throw NetworkError(r.error);
  if (r.status == 400 || r.status == 403 || r.status == 409) {
    // Stays null when the body is not JSON, which skips the lookups below and leads to the generic
    // message instead of hiding the refusal behind a parse error.
    Json answer;
    try {
      answer = Json::parse(r.body);
    } catch (const std::exception&) {
    }
    std::string message;
    if (answer.is_object()) {
      std::string code = texto(answer.value("code", Json()));
      if (MESSAGES.count(code)) message = MESSAGES.at(code);
      if (message.empty()) message = texto(answer.value("detail", Json()));
    }
    if (message.empty()) message = "Rechazado (" + std::to_string(r.status) + ")";
    throw SetupError(message);
  }
  if (!r.ok()) throw NetworkError(r.failure());
  return parse_body(r);
}

Json BackendClient::provisioning(const std::optional<std::string>& device_id, std::optional<int> port) {
  // Remembered for ClienteRelay, whose provisioning() passes no arguments. After a setup with
  // --port 51900 the coordinator's later queries also ask for 51900; without this they would go
  // back to 51820.
  if (device_id) last_device_id_ = device_id;
  if (port) last_port_ = port;
  std::string id = last_device_id_.value_or(settings_.device_id());
  int p = last_port_.value_or(DEFAULT_PORT);
  return call("GET", "api/veltra/provisioning/", std::nullopt, {{"X-Device-Id", id}},
              veltra::url_query({{"vpn_port", std::to_string(p)}}));
}

Json BackendClient::register_device(const Json& payload) {
  // The header repeats the payload's own device id, so the two cannot name different machines.
  return call("POST", "api/veltra/device/register/", payload, {{"X-Device-Id", texto(payload.value("device_id", Json()))}});
}

void BackendClient::unregister(const std::string& device_id) {
  call("POST", "api/veltra/device/unregister/", Json{{"device_id", device_id}}, {{"X-Device-Id", device_id}});
}

Json BackendClient::relay_enable(const std::string& public_key) {
  return call("POST", "api/veltra/relay/enable/", Json{{"public_key", public_key}});
}

void BackendClient::relay_disable() { call("POST", "api/veltra/relay/disable/", Json::object()); }

// ---------------------------------------------------------------- prompts

bool _confirm(const std::string& question, bool yes, const std::string& suffix, const std::set<std::string>& accepted) {
  if (yes) return true;
  std::cout << question << suffix << std::flush;
  std::string answer = veltra::trim(read_line(std::cin));
  // Taken as unsigned char because std::tolower is undefined for negative values, which the bytes
  // of accented letters are where char is signed.
  std::transform(answer.begin(), answer.end(), answer.begin(), [](unsigned char c) { return std::tolower(c); });
  return accepted.count(answer) > 0;
}

// The first source that applies is final: an empty line with --password-stdin, or an empty option
// value, is returned as it is and does not fall through. An empty VELTRA_PASSWORD does go on to
// the prompt.
std::string _password(bool from_stdin, const std::optional<std::string>& option) {
  if (from_stdin) return read_line(std::cin);
  if (option) return *option;
  auto env = veltra::env_var("VELTRA_PASSWORD");
  if (env && !env->empty()) return *env;
  return prompt_sin_eco("Contrasena de Veltra: ");
}

// Overwrites the argument in place and keeps its length, so "--password=abc" becomes
// "--password=xxx". It has to run after the arguments are parsed, since the originals are lost.
void _ocultar_argumento(int argc, const char* const* argv, const std::optional<std::string>& value) {
  if (!value || value->empty()) return;
  const size_t n = value->size();
  for (int i = 1; i < argc; ++i) {
    char* arg = const_cast<char*>(argv[i]);
    const size_t len = std::strlen(arg);
    const char* eq = std::strchr(arg, '=');
    // "SECRET", "--password=SECRET" (or a shortened name), "-pSECRET", "-ypSECRET".
    bool whole = *value == arg;
    bool after_eq = std::strncmp(arg, "--", 2) == 0 && eq && std::strcmp(eq + 1, value->c_str()) == 0;
    // len > n + 1 asks for at least one option letter between the dash and the value: with "abc",
    // "-pabc" (5 > 4) matches and "-abc" (4 > 4) does not.
    bool attached = arg[0] == '-' && arg[1] != '-' && len > n + 1 && std::strcmp(arg + len - n, value->c_str()) == 0;
    if (whole || after_eq || attached) std::memset(arg + len - n, 'x', n);
  }
}

// ---------------------------------------------------------------- steps

std::string abrir_puerto(const Settings& settings, const Provisioning& record) {
  if (!settings.firewall_manage())
    return "Cortafuegos: no se toca (firewall.manage = false).";
  // The record's port wins over the default, so the rule opened is for the port the backend has on
  // file.
  return firewall::describe(firewall::allow(record.vpn_port.value_or(DEFAULT_PORT)));
}

namespace {
// The coordinator's backend calls, made by this command's REST client.
class ClienteRelay : public CoordinatorApi {
 public:
  explicit ClienteRelay(BackendClient& client) : client_(client) {}
  Json provisioning() override { return client_.provisioning(); }
  Json relay_enable(const std::string& public_key) override { return client_.relay_enable(public_key); }
  void relay_disable() override { client_.relay_disable(); }

 private:
  // A reference, not a copy: the client must outlive the coordinator, and it brings along the
  // token and the remembered device id and port.
  BackendClient& client_;
};
}  // namespace

// Lets the coordinator settle the mode first and then reads the result back from it, because the
// mode reached can differ from the one in the record. The returned lines keep the order of the
// steps: coordinator, firewall, verdict.
ModoConexion setup_connection_mode(const Settings& settings, std::shared_ptr<wireguard::WireGuardBackend> backend,
                                   BackendClient& client, const Provisioning& record, RelayCoordinator::Options options) {
  ModoConexion result;
  auto& lines = result.lines;
  if (!options.api) options.api = std::make_shared<ClienteRelay>(client);
  RelayCoordinator coordinator(settings, backend.get(), options);
  for (const auto& l : coordinator.apply(record)) lines.push_back(l);
  auto info = coordinator.relay_info();
  bool relay = coordinator.mode() == std::string(RELAY);
  std::optional<std::string> endpoint;
  if (relay && info) {
    std::string ep = texto(info->value("client_endpoint", Json()));
    if (!ep.empty()) endpoint = ep;
  }
  // Runs in both modes. Direct mode, or a relay whose info has no client_endpoint, passes an empty
  // optional.
  _recordar_relay(settings, endpoint);
  lines.push_back(abrir_puerto(settings, record));
  if (relay) {
    lines.push_back("Modo relay activo a traves de " + (info ? texto(info->value("host", Json()), "?") : "?") + ".");
    return result;
  }
  // Direct mode: say only what is known about the network.
  bool backend_pidio_relay = record.mode == RELAY && record.relay.has_value();
  std::optional<Json> diagnosis = coordinator.last_diagnose();
  // A missing diagnosis has two causes. When the plan excludes relay the network is checked here,
  // so the user still learns whether direct connections work; otherwise it stays empty and may
  // lead to the last message below.
  if (!backend_pidio_relay && !diagnosis && coordinator.plan_excludes_relay())
    diagnosis = coordinator.check_network(FRESH_ENOUGH);  // the plan kept the coordinator from looking
  if (backend_pidio_relay || needs_relay(diagnosis)) {
    result.accesible = false;
    if (!backend_pidio_relay && coordinator.plan_excludes_relay()) {
      lines.push_back("Tu conexion no admite conexiones entrantes (" + relay_reason(diagnosis) +
                      ") y tu plan no incluye relay: puede que desde fuera no se llegue a este equipo.");
    } else {
      // The coordinator's lines above say why.
      lines.push_back("El relay no esta en marcha: puede que desde fuera no se llegue a este equipo. Vuelve a "
                      "intentarlo con:  sudo veltra setup");
    }
  } else if (diagnosis) {
    lines.push_back("Tu conexion admite conexiones directas: no hace falta relay.");
  } else {
    lines.push_back("Modo relay desactivado (relay.enabled = false): no se ha comprobado si tu conexion admite "
                    "conexiones entrantes.");
  }
  return result;
}

namespace {

// Needs the record as it stands after registration, since the device and websocket tokens in it
// are what the context is built from. A missing websocket token or server name is passed on as an
// empty string.
std::vector<std::string> rehacer(const Settings& settings, std::shared_ptr<wireguard::WireGuardBackend> backend,
                                 const Provisioning& record) {
  ContextOptions options;
  options.ws_token = record.credentials.ws_token.value_or("");
  options.settings = settings;
  options.backend = backend;
  auto ctx = build_context(record.credentials.device_token, record.credentials.email, options);
  return sync_clients(*ctx, record.clients, record.vpn_name.value_or(""));
}

// Whether this process can keep files in the data directory (creating it
// when missing); the reason when not. Asked before anything is sent: a setup
// that cannot store the device token must not register the machine.
std::optional<std::string> carpeta_inservible(const fs::path& dir) {
  try {
    veltra::ensure_private_dir(dir);
    // The device token and the clients' keys go there: in a folder others
    // can write to, they could swap what the agent reads back.
    if (veltra::writable_by_others(dir))
      return std::string("otros usuarios pueden escribir en ella; no se guardan secretos ahi (dejala en 0700 o "
                         "elige otra data_dir)");
#ifdef _WIN32
    fs::path probe = dir / ".veltra-setup";
    veltra::write_file_atomic(probe, "");
#else
    fs::path probe = dir / (".veltra-setup-" + std::to_string(::getpid()));
    // O_EXCL refuses a name that already exists, symbolic links included, so the probe cannot open
    // or truncate another file. The process id in the name keeps two setups running at once from
    // colliding.
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return veltra::system_error_text(errno);
    ::close(fd);
#endif
    fs::remove(probe);
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

// Lower case, without blanks or a full stop at the end: how a log message
// and a printed line are compared.
std::string comparable(std::string text) {
  text = veltra::trim(text);
  while (!text.empty() && text.back() == '.') text.pop_back();
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The steps both log what they do and return it as lines for the user. While
// a step runs its log is held back; once its lines are printed, only what
// they do not already say goes on to standard error, so no line shows twice.
class LogDiferido {
 public:
  LogDiferido() { previo_ = qInstallMessageHandler(&LogDiferido::guardar); }
  // If the step throws before imprimir, the held messages are released here unfiltered, so the log
  // that explains the failure is not lost. After imprimir this does nothing.
  ~LogDiferido() { soltar({}); }
  LogDiferido(const LogDiferido&) = delete;
  LogDiferido& operator=(const LogDiferido&) = delete;

  // Prints the lines, then the held log lines that are not among them.
  void imprimir(const std::vector<std::string>& lines) {
    for (const auto& l : lines) std::cout << l << "\n";
    std::cout << std::flush;
    soltar(lines);
  }

 private:
  // The category is kept as a pointer, so its string must stay valid until soltar replays the
  // message; the text is held by value.
  struct Mensaje {
    QtMsgType type;
    const char* category;
    QString text;
  };
  // Qt takes a plain function as its handler, hence the static list, and may call it from several
  // threads, hence the lock.
  static void guardar(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    std::lock_guard lock(mutex_);
    retenidos_.push_back({type, context.category, text});
  }
  void soltar(const std::vector<std::string>& lines) {
    if (!previo_) return;
    // The old handler goes back before the list is taken, so new messages no longer pile up here.
    // The replay runs outside the lock, because the handler it calls is foreign code.
    qInstallMessageHandler(previo_);
    std::vector<Mensaje> retenidos;
    {
      std::lock_guard lock(mutex_);
      retenidos.swap(retenidos_);
    }
    for (const auto& m : retenidos) {
      std::string text = comparable(m.text.toStdString());
      // A message counts as said when a printed line begins with it: "Relay activo." is dropped
      // next to "Relay activo en casa", but a message longer than the line is still shown. Empty
      // text is excluded because it is a prefix of any line.
      bool dicho = std::any_of(lines.begin(), lines.end(),
                               [&](const std::string& l) { return !text.empty() && comparable(l).rfind(text, 0) == 0; });
      if (dicho) continue;
      QMessageLogContext context(nullptr, 0, nullptr, m.category);
      previo_(m.type, context, m.text);
    }
    // Marks the release as done; without it the destructor would install the old handler a second
    // time.
    previo_ = nullptr;
  }

  QtMessageHandler previo_ = nullptr;
  static inline std::mutex mutex_;
  static inline std::vector<Mensaje> retenidos_;
};

int link_machine(const veltra::ArgParser& args, const std::string& email) {
  // Holds just the options that were typed, so the configuration file's values stand for the rest.
  Json overrides = Json::object();
  if (auto url = args.value("backend_url")) overrides["backend"]["url"] = *url;
  if (args.is_set("no_verify_ssl")) overrides["backend"]["verify_ssl"] = false;
  Settings settings = cli::cargar_settings(args.value("config"), overrides);
  sweep_own_temporaries(settings);  // what a power cut left half-written
  if (auto problema = carpeta_inservible(settings.data_dir())) {
    std::cerr << "No se puede escribir en la carpeta de datos " << settings.data_dir().string() << ": " << *problema
              << std::endl;
    return 1;
  }

  // Tested before the password is asked for, so nobody types it for a run that cannot go on.
  if (!there_is_connection(3.0, settings)) {
    std::cerr << "Sin conexion a Internet." << std::endl;
    return 1;
  }
  std::string password = _password(args.is_set("password_stdin"), args.value("password"));
  if (password.empty()) {
    std::cerr << "Contrasena vacia." << std::endl;
    return 2;
  }
  const int port = static_cast<int>(args.number("port"));
  const bool yes = args.is_set("yes");

  BackendClient client(settings);
  client.login(email, password);
  // clear() alone just sets the length to zero, so the characters are overwritten first.
  password.assign(password.size(), '\0');
  password.clear();
  std::cout << "Sesion iniciada como " << email << "." << std::endl;

  {
    LogDiferido log;
    // The local server comes before registration: an exception here leaves the account untouched,
    // and the public key read below is sent in the registration.
    log.imprimir(cli::crear_servidor(settings, port));
  }
  cli::ordenar_unidades(settings);  // veltra-notify after this server's own unit
  auto backend = cli::peer_backend(settings);
  auto public_key = cli::clave_publica_servidor(settings);

  Json record = client.provisioning(settings.device_id(), port);
  Provisioning prov = parse_provisioning(record);
  // "new" and "other_device" need consent and then register, "ready" goes on with the record it
  // already has, and an unknown state stops the run rather than being guessed at. Saying no
  // returns 1 with the local server created but nothing registered.
  if (prov.state == "new") {
    std::cout << "Servidor '" << prov.vpn_name_shown() << "' todavia no esta en marcha en ningun equipo." << std::endl;
    if (!_confirm("Registrar ESTE equipo como tu servidor Veltra?", yes)) return 1;
    record = client.register_device(device_payload(settings, port, false, public_key));
  } else if (prov.state == "other_device") {
    std::cout << "AVISO: el servidor ya esta instalado en " << describe_device(prov.device) << "\n"
              << "Si continuas, ese equipo dejara de funcionar y los " << prov.clients_count
              << " clientes tendran que descargar de nuevo su configuracion." << std::endl;
    if (!args.is_set("replace") && !_confirm("Trasladar el servidor a ESTE equipo?", yes)) return 1;
    // The third argument is true only in this branch, after --replace, --yes or a typed yes has
    // agreed to the move.
    record = client.register_device(device_payload(settings, port, true, public_key));
  } else if (prov.state != "ready") {
    throw SetupError("Estado desconocido: " + prov.state);
  }
  // Registration replaced the record, so the earlier parse is out of date. The steps below take
  // their port, credentials and clients from this one.
  prov = parse_provisioning(record);

  // Stored before the network and client steps, so an exception in those does not lose the
  // credentials of a machine that is already registered.
  fs::path agent = write_agent_files(settings, record);
  std::cout << "Credenciales del agente guardadas en " << agent.string() << std::endl;
  if (writes_ports_file(record)) std::cout << "Puertos UPnP guardados en " << settings.upnp_conf().string() << std::endl;

  bool accesible = true;
  // --no-relay skips the whole step, firewall included, and accesible keeps its initial true
  // because nothing was checked.
  if (!args.is_set("no_relay")) {
    std::cout << "\nComprobando si tu conexion admite conexiones entrantes..." << std::endl;
    LogDiferido log;
    ModoConexion modo = setup_connection_mode(settings, backend, client, prov);
    log.imprimir(modo.lines);
    accesible = modo.accesible;
  }
  {
    LogDiferido log;
    // Comes after the mode step, which has noted the relay endpoint by then.
    log.imprimir(rehacer(settings, backend, prov));
  }
  return fin_del_setup(accesible, std::cout);
}

}  // namespace

int fin_del_setup(bool accesible, std::ostream& out) {
  if (accesible) {
    out << "\nListo. Arranca el servidor, y que lo haga tambien al encender:\n  sudo veltra enable" << std::endl;
    return 0;
  }
  out << "\nEquipo vinculado, pero puede que desde fuera no se llegue a el (ver arriba).\n"
      << "Arranca el servidor igualmente, y que lo haga tambien al encender:\n  sudo veltra enable\n"
      << "El router puede abrir el puerto en la siguiente renovacion (cada 2 minutos). Para saber si se llega "
         "desde fuera:\n  sudo veltra doctor" << std::endl;
  return 0;
}

int setup_command(int argc, const char* const* argv) {
  // Run as `veltra setup`, the command the user typed is named so in the
  // usage, errors and hints.
  const std::string prog = argc > 0 && std::string(argv[0]) == "veltra setup" ? "veltra setup" : "veltra-setup";
  veltra::ArgParser args(prog, "Vincula este equipo como servidor Veltra de tu cuenta.", true,
                         veltra::ArgLanguage::Spanish);
  args.option({"-e", "--email"}, "Correo de la cuenta Veltra.");
  args.option({"-p", "--password"},
              "Contrasena. Desaconsejado: queda en el historial y la ve cualquiera con `ps`. Mejor "
              "--password-stdin o VELTRA_PASSWORD.");
  args.flag({"--password-stdin"}, "Leer la contrasena de la entrada estandar, para guiones.");
  args.option({"--port"}, "Puerto UDP del servidor WireGuard.", std::to_string(DEFAULT_PORT), veltra::ArgType::Int)
      .range(1, 65535);
  args.flag({"--replace"}, "Trasladar el servidor desde otro equipo sin preguntar.");
  args.flag({"--yes", "-y"}, "No pedir confirmaciones.");
  args.flag({"--no-relay"}, "No comprobar la red ni activar el modo relay.");
  args.option({"--config"}, "Ruta de config.yaml.");
  args.option({"--backend-url"}, "Host del backend (Veltra).");
  args.flag({"--no-verify-ssl"}, "");
  args.flag({"--version"}, "");
  if (auto code = args.parse(argc, argv)) return *code;
  // Done right after parsing and before any prompt or network call, so the password stays visible
  // in the process list as briefly as possible.
  _ocultar_argumento(argc, argv, args.value("password"));
  if (args.is_set("version")) {
    std::cout << VELTRA_VERSION << std::endl;
    return 0;
  }
  auto email = args.value("email");
  if (!email || email->empty()) {
    std::cerr << "Falta -e/--email. Ayuda: " << prog << " -h" << std::endl;
    return 2;
  }
  veltra::setup_stderr_logging(veltra::LogFormat::LevelMessage);
  // Without rights the data directory cannot be read: the device id would be
  // made up and the account's server registered to a machine that does not exist.
  if (!cli::exigir_root("setup")) return 1;
  // SetupError and NetworkError derive from std::exception, so the general handler has to stay
  // last or it would take them first. Settings errors return 2 like bad usage; the others fall
  // through to 1.
  try {
    return link_machine(args, *email);
  } catch (const SettingsError& e) {
    std::cerr << "ERROR: " << e.what() << std::endl;
    return 2;
  } catch (const SetupError& e) {
    std::cerr << "ERROR: " << e.what() << std::endl;
  } catch (const NetworkError& e) {
    std::cerr << "ERROR de red: " << e.what() << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "ERROR: " << e.what() << std::endl;
  }
  return 1;
}

}  // namespace ostrel
