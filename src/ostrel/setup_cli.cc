#include "ostrel/setup_cli.h"

#include <algorithm>
#include <cstring>
#include <iostream>

#include "base/argparse.h"
#include "base/files.h"
#include "base/log.h"
#include "ostrel/agentfiles.h"
#include "ostrel/cli_agente.h"
#include "ostrel/firewall.h"
#include "ostrel/netutil.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#endif

// The connection-mode coordinator and the client re-creation join the setup
// as soon as their libraries are part of the build.
#if defined(VELTRA_HAVE_OSTREL_RELAY) && defined(VELTRA_HAVE_PEER_BACKEND)
#define VELTRA_SETUP_RELAY 1
#include "ostrel/relay_mode.h"
#endif
#if defined(VELTRA_HAVE_CLIENTES) && defined(VELTRA_HAVE_PEER_BACKEND)
#define VELTRA_SETUP_CLIENTES 1
#include "ostrel/websocket/clientes.h"
#endif

VELTRA_LOGGER(lc_setup, "setup")

namespace ostrel {

const std::map<std::string, std::string> MESSAGES = {
    {"no_veltra", "La cuenta no tiene ningun servidor Veltra contratado."},
    {"inactive", "El servidor Veltra esta inactivo o cancelado."},
    {"hardware_server", "El servidor Veltra es un dispositivo hardware; contacta con soporte."},
    {"in_use", "Otro equipo esta sirviendo el servidor ahora mismo. Cierra la app alli primero."},
};

namespace {

constexpr int DEFAULT_PORT = 51820;

std::string texto(const Json& v, const std::string& fallback = {}) {
  if (v.is_string() && !v.get<std::string>().empty()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  return fallback;
}

Json parse_body(const veltra::HttpResponse& r) {
  try {
    return r.body.empty() ? Json::object() : Json::parse(r.body);
  } catch (const std::exception&) {
    throw NetworkError("respuesta que no es JSON (HTTP " + std::to_string(r.status) + ")");
  }
}

std::string read_line(std::istream& in) {
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

// A line typed without echo on the controlling terminal (standard input
// when there is none).
std::string prompt_sin_eco(const std::string& prompt) {
#ifdef _WIN32
  HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  bool console = GetConsoleMode(h, &mode);
  std::cerr << prompt << std::flush;
  if (console) SetConsoleMode(h, mode & ~ENABLE_ECHO_INPUT);
  std::string line = read_line(std::cin);
  if (console) SetConsoleMode(h, mode);
  std::cerr << std::endl;
  return line;
#else
  int fd = open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    std::cerr << prompt << std::flush;
    return read_line(std::cin);
  }
  (void)!write(fd, prompt.data(), prompt.size());
  termios old{};
  bool term = tcgetattr(fd, &old) == 0;
  if (term) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  if (term) tcsetattr(fd, TCSAFLUSH, &old);
  close(fd);
  while (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
#endif
}

}  // namespace

// ---------------------------------------------------------------- REST client

BackendClient::BackendClient(Settings settings, double timeout) : settings_(std::move(settings)), timeout_(timeout) {}

veltra::HttpOptions BackendClient::options(const veltra::HttpFields& extra) const {
  veltra::HttpOptions o;
  o.timeout = timeout_;
  o.verify_tls = settings_.verify_ssl();
  o.headers = {{"X-Service", "Veltra"}};
  if (access_) o.headers.emplace_back("Authorization", "Bearer " + *access_);
  o.headers.insert(o.headers.end(), extra.begin(), extra.end());
  return o;
}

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
  std::string token = body.is_object() ? texto(body.value("token", Json())) : "";
  if (token.empty() && body.is_object()) token = texto(body.value("access", Json()));
  if (token.empty()) throw SetupError("El backend no devolvio un token.");
  access_ = token;
  Json user = body.value("user", Json::object());
  if (user.is_object() && user.contains("services") && user["services"].is_array()) {
    const Json& services = user["services"];
    if (std::find(services.begin(), services.end(), Json("Veltra")) == services.end())
      throw SetupError(MESSAGES.at("no_veltra"));
  }
  return user;
}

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
  if (device_id) last_device_id_ = device_id;
  if (port) last_port_ = port;
  std::string id = last_device_id_.value_or(settings_.device_id());
  int p = last_port_.value_or(DEFAULT_PORT);
  return call("GET", "api/veltra/provisioning/", std::nullopt, {{"X-Device-Id", id}},
              veltra::url_query({{"vpn_port", std::to_string(p)}}));
}

Json BackendClient::register_device(const Json& payload) {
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
  std::transform(answer.begin(), answer.end(), answer.begin(), [](unsigned char c) { return std::tolower(c); });
  return accepted.count(answer) > 0;
}

std::string _password(bool from_stdin, const std::optional<std::string>& option) {
  if (from_stdin) return read_line(std::cin);
  if (option) return *option;
  auto env = veltra::env_var("VELTRA_PASSWORD");
  if (env && !env->empty()) return *env;
  return prompt_sin_eco("Contrasena de Veltra: ");
}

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
    bool attached = arg[0] == '-' && arg[1] != '-' && len > n + 1 && std::strcmp(arg + len - n, value->c_str()) == 0;
    if (whole || after_eq || attached) std::memset(arg + len - n, 'x', n);
  }
}

// ---------------------------------------------------------------- steps

std::string abrir_puerto(const Settings& settings, const Json& record) {
  if (!veltra::json_truthy(settings.get({"firewall", "manage"}, true)))
    return "Cortafuegos: no se toca (firewall.manage = false).";
  int port = DEFAULT_PORT;
  Json v = record.value("vpn_port", Json());
  if (v.is_number_integer()) port = v.get<int>();
  else if (v.is_string()) {
    try {
      size_t used = 0;
      int n = std::stoi(v.get<std::string>(), &used);
      if (used == v.get<std::string>().size()) port = n;
    } catch (const std::exception&) {
    }
  }
  return firewall::describe(firewall::allow(port));
}

#ifdef VELTRA_SETUP_RELAY
namespace {
// The coordinator's backend calls, made by this command's REST client.
class ClienteRelay : public CoordinatorApi {
 public:
  explicit ClienteRelay(BackendClient& client) : client_(client) {}
  Json provisioning() override { return client_.provisioning(); }
  Json relay_enable(const std::string& public_key) override { return client_.relay_enable(public_key); }
  void relay_disable() override { client_.relay_disable(); }

 private:
  BackendClient& client_;
};
}  // namespace
#endif

std::vector<std::string> setup_connection_mode(const Settings& settings,
                                               std::shared_ptr<wireguard::WireGuardBackend> backend,
                                               BackendClient& client, const Json& record) {
  std::vector<std::string> lines;
#ifdef VELTRA_SETUP_RELAY
  RelayCoordinator::Options options;
  options.api = std::make_shared<ClienteRelay>(client);
  RelayCoordinator coordinator(settings, backend.get(), options);
  for (const auto& l : coordinator.apply(record)) lines.push_back(l);
  auto info = coordinator.relay_info();
  bool relay = coordinator.mode() == std::string(RELAY);
  std::optional<std::string> endpoint;
  if (relay && info) {
    std::string ep = texto(info->value("client_endpoint", Json()));
    if (!ep.empty()) endpoint = ep;
  }
  _recordar_relay(settings, endpoint);
  lines.push_back(abrir_puerto(settings, record));
  lines.push_back(relay ? "Modo relay activo a traves de " + (info ? texto(info->value("host", Json()), "?") : "?") + "."
                        : "Tu conexion admite conexiones directas: no hace falta relay.");
#else
  (void)backend;
  (void)client;
  veltra::log_debug(lc_setup(), "sin coordinador de modo en esta version: modo directo");
  _recordar_relay(settings, std::nullopt);
  lines.push_back(abrir_puerto(settings, record));
#endif
  return lines;
}

namespace {

std::vector<std::string> rehacer(const Settings& settings, std::shared_ptr<wireguard::WireGuardBackend> backend,
                                 const Json& record) {
#ifdef VELTRA_SETUP_CLIENTES
  ContextOptions options;
  options.ws_token = texto(record.value("ws_token", Json()));
  options.settings = settings;
  options.backend = backend;
  auto ctx = build_context(texto(record.value("device_token", Json())), texto(record.value("email", Json())), options);
  std::optional<Json> names;
  if (record.contains("clients")) names = record["clients"];
  return sync_clients(*ctx, names, texto(record.value("vpn_name", Json())));
#else
  (void)settings;
  (void)backend;
  (void)record;
  veltra::log_debug(lc_setup(), "sin recreacion de clientes en esta version");
  return {};
#endif
}

void print_lines(const std::vector<std::string>& lines) {
  for (const auto& l : lines) std::cout << l << "\n";
  std::cout << std::flush;
}

int link_machine(const veltra::ArgParser& args, const std::string& email) {
  Json overrides = Json::object();
  if (auto url = args.value("backend_url")) overrides["backend"]["url"] = *url;
  if (args.is_set("no_verify_ssl")) overrides["backend"]["verify_ssl"] = false;
  auto config = args.value("config");
  Settings settings = Settings::load(config ? std::optional<fs::path>(*config) : std::nullopt, overrides);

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
  password.assign(password.size(), '\0');
  password.clear();
  std::cout << "Sesion iniciada como " << email << "." << std::endl;

  print_lines(cli::crear_servidor(settings, port));
  auto backend = cli::peer_backend(settings);
  auto public_key = cli::clave_publica_servidor(settings);

  Json record = client.provisioning(settings.device_id(), port);
  std::string state = texto(record.value("state", Json()));
  if (state == "new") {
    std::cout << "Servidor '" << texto(record.value("vpn_name", Json()), "Veltra")
              << "' todavia no esta en marcha en ningun equipo." << std::endl;
    if (!_confirm("Registrar ESTE equipo como tu servidor Veltra?", yes)) return 1;
    record = client.register_device(device_payload(settings, port, false, public_key));
  } else if (state == "other_device") {
    std::cout << "AVISO: el servidor ya esta instalado en " << describe_device(record.value("device", Json::object()))
              << "\n"
              << "Si continuas, ese equipo dejara de funcionar y los "
              << texto(record.value("clients_count", Json()), "0")
              << " clientes tendran que descargar de nuevo su configuracion." << std::endl;
    if (!args.is_set("replace") && !_confirm("Trasladar el servidor a ESTE equipo?", yes)) return 1;
    record = client.register_device(device_payload(settings, port, true, public_key));
  } else if (state != "ready") {
    throw SetupError("Estado desconocido: " + state);
  }

  fs::path agent = write_agent_files(settings, record);
  std::cout << "Credenciales del agente guardadas en " << agent.string() << "\n"
            << "Puertos UPnP guardados en " << settings.upnp_conf().string() << std::endl;

  if (!args.is_set("no_relay")) {
    std::cout << "\nComprobando si tu conexion admite conexiones entrantes..." << std::endl;
    print_lines(setup_connection_mode(settings, backend, client, record));
  }
  print_lines(rehacer(settings, backend, record));
  std::cout << "\nListo. Arranca el servidor, y que lo haga tambien al encender:\n  sudo veltra enable" << std::endl;
  return 0;
}

}  // namespace

int setup_command(int argc, const char* const* argv) {
  veltra::ArgParser args("veltra-setup", "Vincula este equipo como servidor Veltra de tu cuenta.", true);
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
  _ocultar_argumento(argc, argv, args.value("password"));
  if (args.is_set("version")) {
    std::cout << VELTRA_VERSION << std::endl;
    return 0;
  }
  auto email = args.value("email");
  if (!email || email->empty()) {
    std::cerr << "Falta -e/--email. Ayuda: veltra-setup -h" << std::endl;
    return 2;
  }
  veltra::setup_stderr_logging(veltra::LogFormat::LevelMessage);
  try {
    return link_machine(args, *email);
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
