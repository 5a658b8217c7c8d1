/*
 * Runs the `veltra` command line: veltra_command splits the arguments at the subcommand, parses
 * each side and calls one cmd_ function, whose result is the exit status. cmd_status puts its
 * report together from agent.yaml, the state files the services keep fresh, systemctl and the
 * network interfaces. Unlinking, package removal and uninstalling share the same steps in the same
 * order: units stopped, router port released, then local data dealt with. retirar_equipo runs
 * inside one of those units and therefore stops them last. A few path overrides are kept as
 * globals, where empty means the system's usual place.
 */
#include "ostrel/cli.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "base/argparse.h"
#include "base/files.h"
#include "base/log.h"
#include "base/messages.h"
#include "base/process_runner.h"
#include "base/strfmt.h"
#include "ostrel/agentfiles.h"
#include "ostrel/cli_agente.h"
#include "ostrel/cli_client.h"
#include "ostrel/estado_agente.h"
#include "ostrel/netinfo.h"
#include "ostrel/netutil.h"
#include "ostrel/servidor_linux.h"
#include "ostrel/setup_cli.h"
#include "ostrel/upnp/upnp.h"
#include "ostrel/wireguard/tunnel.h"

#ifdef _WIN32
#include <io.h>
// The Windows C runtime spells these two functions with an underscore; the macros let
// de_la_consola use one line for both platforms.
#define VELTRA_ISATTY _isatty
#define VELTRA_FILENO _fileno
#else
#include <langinfo.h>
#include <sys/utsname.h>
#include <unistd.h>
#define VELTRA_ISATTY isatty
#define VELTRA_FILENO fileno
#endif

VELTRA_LOGGER(lc_veltra, "veltra")

namespace ostrel::cli {

using veltra::strfmt;

namespace {

// Wall-clock seconds since the epoch, with fractions: they are compared with time stamps read from
// files, so both must count from the same start.
double ahora() {
  using namespace std::chrono;
  return duration_cast<duration<double>>(system_clock::now().time_since_epoch()).count();
}

// Empty until _set_systemd_dir or _set_unit_dir gives another folder; hay_systemd and
// orden_notify_path then use that one instead of the system's.
fs::path g_systemd_dir;
fs::path g_unit_dir;

fs::path orden_notify_path() {
  return (g_unit_dir.empty() ? fs::path("/etc/systemd/system") : g_unit_dir) / ORDEN_NOTIFY;
}

// Characters, not bytes: names may carry accents.
size_t ancho(const std::string& text) {
  // Counts the bytes that do not continue a UTF-8 character (those are 10xxxxxx): "Mañana" has 7
  // bytes and gives 6. Colour codes would be counted as well, so text is padded before it is
  // coloured.
  size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Text that already fills the width comes back uncut. The test also keeps the unsigned `width - w`
// from wrapping round to a huge count.
std::string rellena(const std::string& text, size_t width) {
  size_t w = ancho(text);
  return w >= width ? text : text + std::string(width - w, ' ');
}

// Values start after 17 characters: 2 of indent, 14 of label and 1 space. "Cuenta" is thus
// followed by 8 spaces of padding and the separating one. The value may carry colour codes, since
// nothing is aligned after it.
std::string linea(const std::string& label, const std::string& value) {
  return "  " + rellena(label, 14) + " " + value;
}

// The separator goes before each part except the first, so a single part comes out bare and an
// empty list gives an empty text.
std::string une(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

// A non-empty string or an integer as text: 51820 gives "51820". Null, an empty string, a
// fraction, a boolean, a list or an object gives the fallback.
std::string texto(const Json& v, const std::string& fallback = {}) {
  if (v.is_string() && !v.get<std::string>().empty()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  return fallback;
}

// Missing map, non-object and missing key all become null, so cmd_status can ask a state file that
// was not there without testing it first.
Json clave(const std::optional<Json>& map, const char* key) {
  if (map && map->is_object() && map->contains(key)) return (*map)[key];
  return nullptr;
}

std::string arquitectura() {
#ifdef _WIN32
  return veltra::env_var("PROCESSOR_ARCHITECTURE").value_or("?");
#else
  struct utsname u {};
  return uname(&u) == 0 ? std::string(u.machine) : "?";
#endif
}


// The systemctl answer for one unit: exit status 0 is the yes.
bool systemctl_si(const std::string& question, const std::string& unit) {
  try {
    return veltra::process_runner().run({"systemctl", question, unit}).ok();
  } catch (const veltra::ProcessError&) {
    // A systemctl that could not be run counts as a no; the caller cannot tell it from a real one.
    return false;
  }
}

// One systemctl question about several units in one call: systemctl answers
// one line per unit, in their order (its exit status only says whether any
// unit is so). Each answer is what the exit status of the question about that
// unit alone would say; a unit without a line is a no.
std::vector<bool> systemctl_si_cada(const std::string& question, const std::vector<std::string>& units) {
  static const std::set<std::string> activo = {"active", "reloading", "refreshing"};
  static const std::set<std::string> habilitado = {"enabled", "enabled-runtime", "static", "alias",
                                                   "indirect", "generated", "transient"};
  // Whatever is not "is-active" is judged by the enabled states, so a third kind of question would
  // need a set of its own.
  const std::set<std::string>& si = question == "is-active" ? activo : habilitado;
  std::vector<bool> out(units.size(), false);
  if (units.empty()) return out;
  veltra::Argv argv = {"systemctl", question};
  argv.insert(argv.end(), units.begin(), units.end());
  veltra::RunResult r;
  try {
    r = veltra::process_runner().run(argv);
  } catch (const veltra::ProcessError&) {
    return out;
  }
  // The exit status is not looked at, just the lines. For three units, the output "active",
  // "inactive", "active" gives {true, false, true}; if the output stops early, the units left over
  // keep their false.
  std::istringstream lines(r.out);
  std::string line;
  for (size_t i = 0; i < units.size() && std::getline(lines, line); ++i) out[i] = si.count(veltra::trim(line)) > 0;
  return out;
}

// How long a systemctl call that stops units may take before it is given up.
constexpr double ESPERA_SYSTEMCTL = 90;

// `systemctl disable --now` with the server's units; true when it went well.
// `sin_esperar`: called from inside one of those units, where waiting for the
// stop would wait for this very process (--no-block queues the stop instead).
bool fuera_del_arranque(const Settings& settings, bool sin_esperar = false) {
  veltra::Argv argv = {"systemctl", "disable", "--now"};
  // An option, so it goes in before the unit names are appended.
  if (sin_esperar) argv.push_back("--no-block");
  for (const auto& u : _unidades(settings)) argv.push_back(u);
  veltra::RunOptions options;
  options.timeout = ESPERA_SYSTEMCTL;
  try {
    veltra::RunResult r = veltra::process_runner().run(argv, options);
    if (!r.ok()) veltra::log_warning(lc_veltra(), "%s: %s", veltra::describe_argv(argv), veltra::trim(r.err));
    return r.ok();
  } catch (const veltra::ProcessError& e) {
    // A failure ends as a warning and a false, not as an exception, because the callers have more
    // to clean up after this step.
    veltra::log_warning(lc_veltra(), "%s: %s", veltra::describe_argv(argv), e.what());
    return false;
  }
}

// Prints the way to start things by hand as well, so the caller has nothing left to do but return
// its status.
bool exigir_systemd() {
  if (hay_systemd()) return true;
  std::cerr << "Aqui no manda systemd (contenedor, WSL o init distinto).\n"
            << "Arranca el agente a mano:  notify &  y  upnp &" << std::endl;
  return false;
}

// An agent.yaml that cannot be read or parsed counts as not linked here; the reason shows just in
// the debug log.
std::optional<Json> credenciales(const Settings& settings) {
  try {
    return load_agent_credentials(settings);
  } catch (const std::exception& e) {
    veltra::log_debug(lc_veltra(), "agent.yaml: %s", e.what());
    return std::nullopt;
  }
}

// The file and any half-written copy of it a power cut left: a copy of
// agent.yaml or relay.key is the same secret.
void borra(const fs::path& path) { veltra::remove_with_temps(path); }

}  // namespace

bool es_root() {
#ifdef _WIN32
  return true;  // a system without user ids counts as root
#else
  // The effective id is the one that decides access, so a command run through sudo counts as root.
  return geteuid() == 0;
#endif
}

// `accion` goes into both the sentence and the suggested command, so it must be the bare
// subcommand: "stop" gives "sudo veltra stop".
bool exigir_root(const std::string& accion) {
  if (es_root()) return true;
  std::cerr << strfmt("Hace falta root para %s. Prueba con: sudo veltra %s", accion, accion) << std::endl;
  return false;
}

// ---------------------------------------------------------------- output style

bool admite_punto_medio(const std::string& codeset) {
  // Spelling differences are dropped first: "UTF-8", "utf8" and "utf_8" all become "utf8", and
  // "ISO-8859-15" becomes "iso885915". The cast to unsigned char is needed because tolower is
  // undefined for negative values.
  std::string c;
  for (char ch : codeset)
    if (ch != '-' && ch != '_') c += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // The encodings that hold U+00B7: any Unicode one and the Latin ones most
  // consoles use (the dot is then one byte, written as such).
  return c == "utf8" || c == "utf16" || c == "cp65001" || c.rfind("iso88591", 0) == 0 || c == "latin1" ||
         c == "cp1252" || c == "iso885915";
}

Estilo Estilo::de_la_consola() {
  Estilo e;
  // Colour depends on standard output being a terminal, so a pipe or a redirected file gets plain
  // text without escape codes.
  e.color = VELTRA_ISATTY(VELTRA_FILENO(stdout)) != 0;
#ifdef _WIN32
  e.punto_medio = true;  // the console is switched to UTF-8 by the entry point
#else
  // nl_langinfo answers for the current LC_CTYPE, and a C program starts in the "C" locale:
  // without this call the user's encoding would not be seen.
  std::setlocale(LC_CTYPE, "");
  const char* codeset = nl_langinfo(CODESET);
  // Copied at once, because a later setlocale may overwrite the text the pointer leads to.
  std::string cs = codeset ? codeset : "";
  // Only a Unicode console gets the dot: the text is written as UTF-8.
  e.punto_medio = admite_punto_medio(cs) && (cs.find('8') != std::string::npos) &&
                  (cs.find("UTF") != std::string::npos || cs.find("utf") != std::string::npos);
  // Set back so that character functions elsewhere in the process do not start to depend on the
  // user's locale.
  std::setlocale(LC_CTYPE, "C");
#endif
  return e;
}

// The two escaped bytes are U+00B7 in UTF-8, written out so that the encoding of the source file
// does not matter. The fallback is plain ASCII of the same width.
std::string Estilo::sep() const { return punto_medio ? "  \xC2\xB7  " : "  |  "; }

// Code 32, for example, gives ESC[32m, the text and ESC[0m. The reset at the end keeps the colour
// from running into what is printed next.
std::string Estilo::pinta(const std::string& text, int code) const {
  if (!color) return text;
  return "\033[" + std::to_string(code) + "m" + text + "\033[0m";
}

// ---------------------------------------------------------------- state files

std::string _hace(const Json& when, double now) {
  if (!when.is_number()) return "nunca";
  double t = when.get<double>();
  if (t <= 0) return "nunca";
  // Whole units are cut, not rounded: 600 seconds give "hace 10 min", 7300 give "hace 2 h" and
  // 200000 give "hace 2 dias". Anything under three minutes is "ahora", and so is a stamp ahead of
  // this clock, whose difference is negative.
  double d = now - t;
  if (d < 180) return "ahora";
  if (d < 3600) return strfmt("hace %s min", static_cast<long long>(d / 60));
  if (d < 86400) return strfmt("hace %s h", static_cast<long long>(d / 3600));
  return strfmt("hace %s dias", static_cast<long long>(d / 86400));
}

// Carries its own leading space, so it can be glued to the end of a sentence; without a protocol
// name it adds nothing.
std::string por_protocolo(const Json& upnp) {
  Json protocol = upnp.value("protocol", Json());
  return protocol.is_string() && !protocol.get<std::string>().empty() ? " por " + protocol.get<std::string>() : "";
}

// Gives the state only when it is fresh. A missing, broken, non-object or outdated file all end as
// nothing, which is why cmd_status can take the mere presence of a value as a sign that the
// service runs.
std::optional<Json> _leer_estado(const fs::path& path, double limite, double now) {
  try {
    auto text = veltra::read_file(path);
    if (!text) return std::nullopt;
    Json data = Json::parse(*text);
    if (!data.is_object()) return std::nullopt;
    Json ts = data.value("ts", Json(0));
    double t = sello_de(data);
    // With a limit of 60, a stamp exactly 60 seconds old still counts and one of 61 does not. A
    // stamp ahead of the clock gives a negative age and passes.
    if (now - t > limite) return std::nullopt;
    return data;
  } catch (const std::exception& e) {
    veltra::log_debug(lc_veltra(), "%s: %s", path.string(), e.what());
    return std::nullopt;
  }
}

// ---------------------------------------------------------------- units

bool hay_systemd() {
  fs::path dir = g_systemd_dir.empty() ? fs::path("/run/systemd/system") : g_systemd_dir;
  std::error_code ec;
  // Both are needed: systemctl may be installed in a container where systemd does not run, and the
  // folder under /run exists when systemd is the running init.
  return find_executable("systemctl").has_value() && fs::is_directory(dir, ec);
}

void _set_systemd_dir(const fs::path& dir) { g_systemd_dir = dir; }

std::vector<std::string> _unidades(const Settings& settings) {
  std::vector<std::string> units;
  auto tunel = unidad_servidor(settings);
  std::error_code ec;
  // The server's unit joins the list once its configuration file exists, so that systemctl is not
  // asked for a tunnel that has not been set up. It goes first, ahead of the agent's units.
  if (tunel && fs::exists(settings.server_conf(), ec)) units.push_back(*tunel);
  units.insert(units.end(), UNITS.begin(), UNITS.end());
  return units;
}

void _set_unit_dir(const fs::path& dir) { g_unit_dir = dir; }

// Returns true when something on disk changed, which is what tells ordenar_unidades that systemd
// has to reload.
bool _orden_tras_tunel(const Settings& settings) {
  // The unit, not whether its file exists yet: an order after a unit that
  // does not exist is no order at all, and setup creates the file later.
  std::optional<std::string> unit = unidad_servidor(settings);
  // With no unit to wait for, an older drop-in would order the agent after the wrong thing, so it
  // is taken away.
  if (!unit) return _quitar_orden_tras_tunel();
  std::string text = "# Written by veltra: orders and the undoing of a client creation cut short by a power cut\n"
                     "# must find the server running with its file's peers. Its unit is named after the\n"
                     "# interface in config.yaml.\n"
                     "[Unit]\n"
                     "After=" + *unit + ".service\n";
  fs::path path = orden_notify_path();
  // A missing file compares as different and is written. An identical one is left alone, which
  // spares a daemon-reload at each start.
  if (veltra::read_file(path) == text) return false;
  fs::create_directories(path.parent_path());
  veltra::write_file_atomic(path, text);
  return true;
}

bool _quitar_orden_tras_tunel() {
  fs::path path = orden_notify_path();
  std::error_code ec;
  // False both when there was no drop-in and when it could not be removed; the folder is then not
  // touched.
  if (!fs::remove(path, ec)) return false;
  fs::remove(path.parent_path(), ec);  // only when empty: the administrator's own drop-ins stay
  return true;
}

void ordenar_unidades(const Settings& settings) {
  try {
    // The order of the tests matters: the drop-in is written even where systemd is not running,
    // and the reload follows only when the file changed and there is a systemd to tell. Until it
    // reloads, systemd keeps using the unit files as it last read them.
    if (!_orden_tras_tunel(settings) || !hay_systemd()) return;
    veltra::RunResult r = veltra::process_runner().run({"systemctl", "daemon-reload"});
    if (!r.ok()) veltra::log_warning(lc_veltra(), "systemctl daemon-reload: %s", veltra::trim(r.err));
  } catch (const std::exception& e) {
    // Not fatal: cmd_accion goes on and starts the units without the new order.
    veltra::log_warning(lc_veltra(), "orden de veltra-notify tras el servidor: %s", e.what());
  }
}

// "wg-quick@wg0" gives "tunel" and "veltra-notify" gives "notify", 7 being the length of
// "veltra-". Other names stay whole.
std::string nombre_corto(const std::string& unit) {
  if (unit.rfind("wg-quick@", 0) == 0) return "tunel";
  if (unit.rfind("veltra-", 0) == 0) return unit.substr(7);
  return unit;
}

// ---------------------------------------------------------------- status

std::string _linea_puerto(const Estilo& e, const std::optional<Json>& agente, const std::optional<Json>& upnp,
                          const AgentLink& enlace, bool server_up, bool relay_up) {
  // The cases are tried in order and the first that fits wins: relay, public address on this
  // machine, no data, no router support, port open, error, closed. A state with both an opened
  // port and an error therefore reads as open.
  Json relay = clave(agente, "relay");
  bool modo_relay = relay.is_object() && relay.value("mode", Json()) == "relay";
  // Either sign is enough: the tunnel interface can be up while the agent's state is stale, and
  // the agent can be in relay mode before the tunnel is up.
  if (relay_up || modo_relay) {
    std::string endpoint = relay.is_object() ? texto(relay.value("client_endpoint", Json())) : "";
    // The endpoint kept in agent.yaml stands in when the agent's state has none.
    if (endpoint.empty()) endpoint = enlace.relay_endpoint.value_or("");
    std::string host, port;
    // The last colon parts host and port, so the colons of an IPv6 host stay with the host:
    // "[2001:db8::1]:51820" gives port 51820. Without a colon the whole text is the host and the
    // port stays unnamed.
    auto colon = endpoint.rfind(':');
    if (colon != std::string::npos) {
      host = endpoint.substr(0, colon);
      port = endpoint.substr(colon + 1);
    } else {
      host = endpoint;
    }
    std::string value = port.empty() ? "puerto del relay" : "UDP " + port;
    value += e.sep();
    bool online = relay.is_object() && (veltra::json_truthy(relay.value("online", Json())) ||
                                        veltra::json_truthy(relay.value("up", Json())));
    // Asked before `online`: with the server down, a connected relay has nothing to lead to, so
    // the port is shown as merely reserved.
    if (!server_up) value += e.gris("reservado en el relay");
    else if (online) value += e.verde("a traves del relay de Veltra") + (host.empty() ? "" : " (" + host + ")");
    else value += e.ambar("conectando con el relay...");
    return value;
  }
  // 51820 is WireGuard's customary port, shown when agent.yaml names none.
  std::string value = "UDP " + std::to_string(enlace.vpn_port.value_or(51820)) + e.sep();
  Json diag = clave(agente, "upnp");
  // With the public address on this very machine there is no router to open, so the port service's
  // state is not consulted.
  if (diag.is_object() && diag.value("classification", Json()) == "public_ip_on_host")
    return value + e.verde("accesible (IP publica en este equipo)");
  if (!upnp) return value + e.gris("sin datos del servicio de puertos");
  // Just an explicit false counts. A state without the key gives null, which is not equal to
  // false, and the checks below decide.
  if (upnp->value("router", Json()) == false) return value + e.rojo("sin UPnP, NAT-PMP ni PCP en el router");
  Json opened = upnp->value("opened", Json::array());
  if (opened.is_array() && !opened.empty()) return value + e.verde("abierto en el router" + por_protocolo(*upnp));
  Json errors = upnp->value("errors", Json::array());
  if (errors.is_array() && !errors.empty()) {
    // An error that is not text is shown as its JSON. The cut at 50 characters keeps the report to
    // one line and does not split a UTF-8 character.
    std::string first = errors[0].is_string() ? errors[0].get<std::string>() : errors[0].dump();
    return value + e.ambar("error: " + veltra::utf8_prefix(first, 50));
  }
  return value + e.ambar("cerrado en el router");
}

// Lists just the commands for what is not running, the server first. cmd_status shows them joined
// by "y" when systemd is absent.
std::vector<std::string> _arranque_a_mano(const Settings& settings, bool server_up, bool agente_vivo, bool upnp_vivo) {
  std::vector<std::string> orden;
  if (!server_up) {
    // wg-quick takes an interface name only for a file in /etc/wireguard.
    auto unidad = unidad_servidor(settings);
    orden.push_back("sudo wg-quick up " + (unidad ? settings.wg_interface() : settings.server_conf().string()));
  }
  if (!agente_vivo) orden.push_back("sudo -b notify");
  std::error_code ec;
  // Without a ports file the port service is not suggested.
  if (!upnp_vivo && fs::exists(settings.upnp_conf(), ec)) orden.push_back("sudo -b upnp");
  return orden;
}

// Returns SIN_VINCULAR when the machine is not linked or its folder cannot be read, PARADO when it
// is linked but not serving, and OK when it serves, so scripts can tell these apart without
// reading the text.
int cmd_status(const Settings& settings, bool quick) {
  const Estilo e = Estilo::de_la_consola();
  const std::string sep = e.sep();
  fs::path data_dir = settings.data_dir();
  std::error_code ec;
#ifndef _WIN32
  // Checked up front because credenciales and _leer_estado turn a read failure into "nothing
  // there": without it, an ordinary user would be told that a linked machine is not linked.
  if (fs::is_directory(data_dir, ec) && access(data_dir.c_str(), R_OK | X_OK) != 0) {
    std::cerr << "Hace falta root para leer el estado: sudo veltra status" << std::endl;
    return SIN_VINCULAR;
  }
#endif
  auto cred = credenciales(settings);
  std::cout << e.negrita("Veltra Server") << "  " << e.gris(host_name() + " (" + arquitectura() + ")") << "\n";
  if (!cred) {
    std::cout << linea("Cuenta", e.rojo("sin vincular")) << "\n\n"
              << "Vincula este equipo con:  sudo veltra setup -e " << EJEMPLO_CORREO << std::endl;
    return SIN_VINCULAR;
  }
  const AgentLink enlace = parse_agent_link(*cred);
  std::cout << linea("Cuenta", enlace.email_shown() + sep + "servidor \"" + enlace.vpn_name_shown() + "\"")
            << "\n";

  // Whether the server and the relay tunnel run and the clients' state: one
  // reading of the interfaces answers all three.
  wireguard::ReadingScope lectura(std::make_shared<wireguard::InterfacesReading>());
  // Taken once, so that the freshness of the state files and the clients' last handshakes are
  // measured from the same moment.
  const double now = ahora();
  auto agente = _leer_estado(data_dir / ESTADO_FILE, FRESCO_AGENTE, now);
  // This state lies beside the ports file, which need not be in the data folder.
  auto upnp = _leer_estado(settings.upnp_conf().parent_path() / UpnpService::ESTADO_FILE, FRESCO_UPNP, now);
  const bool server_up = interfaz_arriba(settings.wg_interface());
  const bool relay_up = interfaz_arriba(RELAY_INTERFACE);

  // Services. Without systemd the agent runs by hand, or not at all: the state
  // files it keeps fresh while it runs tell.
  const bool systemd = hay_systemd();
  const bool agente_vivo = agente.has_value(), upnp_vivo = upnp.has_value();
  bool todas_activas = false, notify_activo = false;
  if (!systemd) {
    notify_activo = agente_vivo;
    std::cout << linea("Servicios", une({e.gris("systemd no disponible"),
                                         "notify " + (agente_vivo ? e.verde("activo") : e.rojo("parado")),
                                         "upnp " + (upnp_vivo ? e.verde("activo") : e.rojo("parado"))},
                                        sep))
              << "\n";
  } else {
    std::vector<std::string> parts;
    bool todas_habilitadas = true;
    todas_activas = true;
    // The list is fixed once, and both answers below come back in its order: index i means the
    // same unit in `units`, `activas` and `habilitadas`.
    const auto units = _unidades(settings);
    const auto activas = systemctl_si_cada("is-active", units);
    const auto habilitadas = systemctl_si_cada("is-enabled", units);
    for (size_t i = 0; i < units.size(); ++i) {
      bool activo = activas[i];
      // One unit that is not enabled is enough for the report to say that the server does not
      // start with the system.
      if (!habilitadas[i]) todas_habilitadas = false;
      if (!activo) todas_activas = false;
      if (units[i] == "veltra-notify") notify_activo = activo;
      parts.push_back(nombre_corto(units[i]) + " " + (activo ? e.verde("activo") : e.rojo("parado")));
    }
    parts.push_back(std::string("arranque con el sistema: ") + (todas_habilitadas ? "si" : "no"));
    std::cout << linea("Servicios", une(parts, sep)) << "\n";
  }
  // Serving is what runs: the server interface up, and the agent's units
  // active or the agent talking to Veltra however it was started.
  const bool sirviendo = server_up && (todas_activas || agente_vivo);
  std::cout << linea("Servidor", sirviendo ? e.verde("en marcha") : e.rojo("parado")) << "\n";

  // Link to the backend.
  std::string veltra_txt;
  // No fresh state has two readings: with the notify unit active the agent has probably not
  // written one yet, otherwise it is stopped.
  if (!agente) {
    veltra_txt = notify_activo ? e.gris("sin datos todavia (el agente acaba de arrancar)")
                               : e.rojo("sin conexion (el agente esta parado)");
  } else {
    bool st = veltra::json_truthy(agente->value("status_connected", Json()));
    bool cmd = veltra::json_truthy(agente->value("commands_connected", Json()));
    if (st && cmd) veltra_txt = e.verde("conectado") + " (estado y ordenes)";
    else if (st) veltra_txt = e.ambar("a medias") + " (estado: si, ordenes: no)";
    else if (cmd) veltra_txt = e.ambar("a medias") + " (estado: no, ordenes: si)";
    else veltra_txt = e.rojo("sin conexion");
  }
  std::cout << linea("Veltra", veltra_txt) << "\n";

  // Network link.
  Json link = clave(agente, "link");
  // What the agent reported is preferred; the link is examined here when that is missing or empty.
  if (!link.is_object() || link.empty()) link = link_info();
  std::string red = texto(link.value("label", Json()));
  if (red.empty()) red = texto(link.value("interface", Json()), "?");
  Json speed = link.value("speed_mbps", Json());
  if (speed.is_number()) red += " " + std::to_string(speed.get<long long>()) + " Mbps";
  std::cout << linea("Red", red) << "\n";

  std::cout << linea("Puerto", _linea_puerto(e, agente, upnp, enlace, server_up, relay_up)) << "\n";

  std::string publica = texto(clave(agente, "public_ip"));
  // The network is asked only when the agent gave no address and --quick is off. With --quick the
  // line then shows "-".
  if (publica.empty() && !quick) publica = get_public_ip(4.0, settings).value_or("");
  std::string local = texto(clave(agente, "local_ip"));
  if (local.empty()) local = get_local_ip(settings).value_or("");
  std::cout << linea("IP publica", (publica.empty() ? "-" : publica) + sep + "local " + (local.empty() ? "-" : local))
            << "\n";

  // Clients.
  auto backend = peer_backend(settings);
  Json clientes = lista_clientes(backend.get());
  // Connected first, then by name; each client's keys are taken once, not
  // again in every comparison (a server of thousands makes tens of thousands).
  struct Fila {
    bool connected;
    std::string name;
    Json client;
  };
  std::vector<Fila> filas;
  filas.reserve(clientes.size());
  // The elements of a braced list are evaluated from left to right, so the flag and the name are
  // read before the client is moved away. From here on `clientes` holds emptied entries and
  // `filas` owns the data.
  for (auto& c : clientes)
    filas.push_back({veltra::json_truthy(c.value("connected", Json())), texto(c.value("Name", Json())), std::move(c)});
  // Names compare byte by byte, so capitals come before small letters. Being stable, the sort
  // leaves clients with the same state and name in the order they were listed.
  std::stable_sort(filas.begin(), filas.end(), [](const Fila& a, const Fila& b) {
    if (a.connected != b.connected) return a.connected;
    return a.name < b.name;
  });
  size_t conectados = 0, largo = 0;
  for (const auto& f : filas) {
    if (f.connected) ++conectados;
    // Measured on the very text that is printed below, after printable() and with "?" for an empty
    // name; measuring the raw name could put the columns out of line.
    largo = std::max(largo, ancho(veltra::printable(f.name.empty() ? "?" : f.name)));
  }
  std::cout << linea("Clientes", strfmt("%s de %s conectados", conectados, filas.size())) << "\n";
  if (filas.empty()) std::cout << "      Aun no hay clientes: se crean desde Veltra o la app movil.\n";
  for (const auto& [on, name, c] : filas) {
    std::string vip = texto(c.value("Virtual IP", Json()), "-");
    std::string vip6 = texto(c.value("Virtual IPv6", Json()));
    // "conectado" carries three spaces of its own to match the 12 characters of "desconectado",
    // because padding after colouring would count the escape codes. 15 is the length of the
    // longest dotted IPv4 address, 255.255.255.255.
    std::cout << "      " << rellena(veltra::printable(name.empty() ? "?" : name), largo) << "  "
              << (on ? e.verde("conectado   ") : e.gris("desconectado")) << "  " << rellena(vip, 15) << " "
              << (vip6.empty() ? "" : veltra::printable(vip6) + " ") << _hace(c.value("Last Handshake", Json()), now)
              << "\n";
  }
  if (!sirviendo) {
    std::cout << "\nEl servidor no esta sirviendo. "
              << (systemd ? "Arrancalo con:  sudo veltra start"
                          : "Aqui no manda systemd: arrancalo a mano con  " +
                                une(_arranque_a_mano(settings, server_up, agente_vivo, upnp_vivo), "  y  "))
              << std::endl;
    return PARADO;
  }
  std::cout << std::flush;
  return OK;
}

// ---------------------------------------------------------------- services

int cmd_accion(const Settings& settings, const std::string& accion) {
  // Each action has two texts: an infinitive that completes "No se pudo ..." and the sentence
  // printed on success.
  static const std::map<std::string, std::pair<std::string, std::string>> ACCIONES = {
      {"start", {"arrancar el servidor", "Servidor arrancado."}},
      {"stop", {"parar el servidor", "Servidor parado."}},
      {"restart", {"reiniciar el servidor", "Servidor reiniciado."}},
      {"enable", {"activar el arranque automatico", "El servidor arrancara con el sistema, y queda funcionando."}},
      {"disable", {"desactivar el arranque automatico", "El servidor ya no arrancara con el sistema."}},
  };
  // at() throws for a name outside the table, so a new action needs its row here as well as its
  // place in veltra_command.
  const auto& [descripcion, mensaje] = ACCIONES.at(accion);
  // Asked before root: where systemd is not in charge, repeating the command with sudo would not
  // help.
  if (!exigir_systemd()) return SIN_SYSTEMD;
  if (!exigir_root(accion)) return SIN_VINCULAR;
  // A machine set up before the drop-in existed, or whose interface changed
  // since, gets it before its units start.
  if (accion == "start" || accion == "restart" || accion == "enable") {
    ordenar_unidades(settings);
    // wireguard.ipv6 as it is now (the file may have been edited by hand).
    aplicar_ipv6_al_servidor(settings);
  }
  veltra::Argv argv = {"systemctl", accion};
  // `enable` also starts the units, as its message promises. `disable` gets no --now, so a server
  // that is running goes on until it is stopped; fuera_del_arranque is the one that does both.
  if (accion == "enable") argv.push_back("--now");
  for (const auto& u : _unidades(settings)) argv.push_back(u);
  std::string error;
  veltra::RunOptions options;
  options.timeout = ESPERA_SYSTEMCTL;
  try {
    veltra::RunResult r = veltra::process_runner().run(argv, options);
    if (r.ok()) {
      std::cout << mensaje << std::endl;
      return OK;
    }
    // The reason is taken from the error output, and from the standard output when that one is
    // blank.
    error = veltra::trim(veltra::trim(r.err).empty() ? r.out : r.err);
  } catch (const veltra::ProcessError& ex) {
    error = ex.what();
  }
  std::cerr << strfmt("No se pudo %s: %s", descripcion, error) << std::endl;
  return SIN_VINCULAR;
}

int cmd_logs(const Settings& settings, int lines, bool follow) {
  if (!find_executable("journalctl")) {
    std::cerr << "No hay journalctl en este equipo." << std::endl;
    return SIN_SYSTEMD;
  }
  veltra::Argv argv = {"journalctl", "-n", std::to_string(lines)};
  for (const auto& u : _unidades(settings)) {
    // journalctl takes several -u options as alternatives and shows the entries of these units as
    // one stream.
    argv.push_back("-u");
    argv.push_back(u);
  }
  if (follow) argv.push_back("-f");
  veltra::RunOptions options;
  options.terminal = true;
  try {
    // journalctl's own exit status becomes the command's.
    return veltra::process_runner().run(argv, options).exit_code;
  } catch (const veltra::ProcessError& e) {
    std::cerr << e.what() << std::endl;
    return SIN_VINCULAR;
  }
}

// ---------------------------------------------------------------- clean-up

std::vector<std::string> _soltar_puertos_router(const Settings& settings) {
  // Returns the lines instead of printing them, because retirar_equipo sends them to the log while
  // the console commands print them. No lines means there was nothing to tell.
  fs::path conf = settings.upnp_conf();
  std::error_code ec;
  // Without a ports file there is no list of what to release, so the router is not contacted.
  if (!fs::exists(conf, ec)) return {};
  try {
    Json result = release_ports(conf, std::nullopt, nullptr, settings);
    std::vector<std::string> released;
    // An entry that is neither text nor an integer is shown as its JSON.
    for (const auto& r : result.value("released", Json::array())) released.push_back(texto(r, r.dump()));
    if (released.empty()) return {};
    return {"Puerto del router liberado (" + une(released, ", ") + ")."};
  } catch (const std::exception& e) {
    // Turned into a notice: a router that does not answer must not keep the machine from being
    // unlinked or uninstalled.
    return {std::string("AVISO: no se pudo soltar el puerto del router: ") + e.what()};
  }
}

int _limpiar_local(const Settings& settings, wireguard::WireGuardBackend* backend) {
  // The relay tunnel is taken down before the loop below deletes its key and configuration.
  relay_abajo(settings, backend);
  // The count covers the clients deleted by this call. The server's own file is not touched here:
  // cmd_desinstalar removes it separately with borrar_servidor.
  int removed = borrar_clientes(backend);
  fs::path dir = settings.data_dir();
  for (const char* name : {AGENT_FILE, "relay.key", "relay.key.owner", "wg-relay.conf", ESTADO_FILE}) borra(dir / name);
  // Half-written copies of files no client list names any more (a client
  // being created when the power went) hold keys too.
  sweep_own_temporaries(settings);
  return removed;
}

void retirar_equipo(const Settings& settings, wireguard::WireGuardBackend* backend) {
  for (const auto& l : _soltar_puertos_router(settings)) veltra::log_warning(lc_veltra(), l);
  int removed = _limpiar_local(settings, backend);
  veltra::log_warning(lc_veltra(),
                      strfmt("Equipo retirado: borradas las credenciales y %s cliente(s). Para volver a usarlo: "
                             "sudo veltra setup -e %s",
                             removed, EJEMPLO_CORREO));
  // Last of the work on purpose: once systemd carries out the queued stop it ends this very
  // process, so the credentials and clients must be gone by then.
  if (hay_systemd()) fuera_del_arranque(settings, /*sin_esperar=*/true);
  // _Exit runs no destructors or exit handlers and need not write out buffered output, so both
  // streams are flushed by hand. The function does not return to its caller.
  std::cout.flush();
  std::cerr.flush();
  std::_Exit(0);
}

int cmd_unlink(const Settings& settings, bool yes, const std::optional<std::string>& password, bool password_stdin) {
  if (!exigir_root("unlink")) return SIN_VINCULAR;
  auto cred = credenciales(settings);
  if (!cred) {
    std::cout << "Este equipo no esta vinculado a ninguna cuenta: no hay nada que desvincular." << std::endl;
    return SIN_VINCULAR;
  }
  std::string email = parse_agent_link(*cred).email_shown();
  std::cout << strfmt("Se va a desvincular este equipo de %s:", email) << "\n"
            << "  - se para el servidor VPN y sus clientes dejan de conectar\n"
            << "  - se suelta su puerto del router y del relay\n"
            << "  - se borran sus credenciales y las claves de sus clientes\n"
            << "  - deja de arrancar con el sistema" << std::endl;
  // With --yes the question is skipped. Up to this point nothing has been changed, so a no can
  // leave at once.
  if (!yes && !_confirm("Desvincular este equipo?", false, " [s/N] ", {"s", "si", "y", "yes"})) {
    std::cout << "Cancelado: no se ha tocado nada." << std::endl;
    return SIN_VINCULAR;
  }
  std::optional<std::string> aviso;
  std::unique_ptr<BackendClient> client;
  // Where no service manager stops it first, a running agent hears of the
  // unlink from the backend and clears the clients itself, before this
  // command gets to them: count the clients that are gone, not the ones this
  // command happened to delete.
  auto backend = peer_backend(settings);
  const std::vector<std::string> antes = nombres_clientes(backend.get());
  // The login comes before the first change. A SetupError stops here with the machine as it was,
  // while a network failure does not: `client` is emptied, the reason is kept for the notice and
  // the local clean-up goes ahead.
  try {
    std::string pw = _password(password_stdin, password);
    client = std::make_unique<BackendClient>(settings);
    client->login(email, pw);
  } catch (const SetupError& e) {
    std::cerr << "ERROR: " << e.what() << " No se ha tocado nada." << std::endl;
    return SIN_VINCULAR;
  } catch (const NetworkError& e) {
    aviso = e.what();
    client.reset();
  }
  // The units stop before the port and the credentials go, so that a service they run is not still
  // using them.
  if (hay_systemd()) {
    fuera_del_arranque(settings);
    std::cout << "Servidor parado y fuera del arranque." << std::endl;
  }
  for (const auto& l : _soltar_puertos_router(settings)) std::cout << l << std::endl;
  if (client) {
    try {
      // Comes after the login succeeded and the units were stopped. A failure just fills the
      // notice: by now the local clean-up has to be finished in either case.
      client->unregister(settings.device_id());
      std::cout << "Equipo desvinculado de Veltra." << std::endl;
    } catch (const std::exception& e) {
      aviso = e.what();
    }
  }
  if (aviso) {
    std::cout << strfmt("AVISO: no se pudo avisar a Veltra (%s). Este equipo se limpia igual;", *aviso) << "\n"
              << "       el servidor se podra trasladar a otro equipo desde alli." << std::endl;
  }
  _limpiar_local(settings, backend.get());
  const std::vector<std::string> quedan = nombres_clientes(backend.get());
  size_t removed = 0;
  // Each comparison adds 1 or 0. With {a, b, c} before and {c} left the result is 2, whichever
  // process deleted a and b.
  for (const auto& name : antes) removed += std::find(quedan.begin(), quedan.end(), name) == quedan.end();
  std::cout << strfmt("Borradas las credenciales y %s cliente(s) de este equipo.", removed) << "\n\n"
            << "Para volver a usarlo como servidor:  sudo veltra setup -e " << EJEMPLO_CORREO << std::endl;
  return OK;
}

namespace {

// Empty means ESTADO_PAQUETE; _set_estado_paquete names another folder.
fs::path g_estado_paquete;

fs::path estado_paquete() { return g_estado_paquete.empty() ? fs::path(ESTADO_PAQUETE) : g_estado_paquete; }

// The data directory, absolute and without a trailing separator ("/etc/veltra/"
// names the same folder as "/etc/veltra"), and whether it may be deleted whole.
std::pair<fs::path, bool> carpeta_de_datos(const Settings& settings) {
  std::error_code ec;
  // The path is normalised by its text, without following links: "/etc/veltra/../otra" is judged
  // as "/etc/otra" and not by the "veltra" in the middle.
  fs::path dir = fs::absolute(settings.data_dir(), ec).lexically_normal();
  while (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();
  std::string name = dir.filename().string();
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  size_t below_root = 0;
  for (const auto& part : dir.relative_path())
    if (!part.empty()) ++below_root;
  // All three must hold before a recursive delete: the path could be made absolute, its last part
  // is "veltra" in upper or lower case, and it lies at least two levels deep. "/etc/veltra"
  // passes; "/veltra" has one level and "/etc" another name, so both are refused. This guards
  // against a configuration that names a shared folder as its data folder.
  return {dir, !ec && name == "veltra" && below_root >= 2};
}

}  // namespace

void _set_estado_paquete(const fs::path& dir) { g_estado_paquete = dir; }

std::vector<fs::path> _lista_de_purga(const Settings& settings) {
  std::vector<fs::path> lista;
  std::error_code ec;
  // The configured server file may belong to someone else, so it is listed only when
  // servidor_es_nuestro says it is the product's own.
  if (servidor_es_nuestro(settings)) lista.push_back(fs::absolute(settings.server_conf(), ec));
  fs::path orden = orden_notify_path();
  if (fs::exists(orden, ec)) {
    // When the drop-in is alone in its folder the folder itself is listed. With another file
    // beside it, or if the folder could not be read, just the drop-in is.
    bool sola = true;
    for (const auto& e : fs::directory_iterator(orden.parent_path(), ec)) sola = sola && e.path() == orden;
    lista.push_back(sola && !ec ? orden.parent_path() : orden);
  }
  auto [dir, borrable] = carpeta_de_datos(settings);
  // A data folder that may not be deleted whole is left out of the list altogether.
  if (borrable) lista.push_back(dir);
  return lista;
}

// Stops serving but keeps the configuration and credentials. It leaves notes in the package's
// state folder: whether the server started with the system, and which paths a purge would delete.
int cmd_quitar_paquete(const Settings& settings) {
  const fs::path notas = estado_paquete();
  std::error_code ec;
  fs::create_directories(notas, ec);
  if (hay_systemd()) {
    bool arrancaba = true;
    // Asked before fuera_del_arranque, which disables the units: afterwards the answer would be no
    // even for a server that used to start with the system. After the first no the remaining units
    // are not asked.
    for (const auto& unit : _unidades(settings)) arrancaba = arrancaba && systemctl_si("is-enabled", unit);
    if (fuera_del_arranque(settings)) std::cout << "Servidor parado y fuera del arranque." << std::endl;
    if (arrancaba && credenciales(settings)) {
      try {
        // The file is empty: its existence is the message. It is written only for a linked machine
        // whose units were all enabled.
        veltra::write_file_atomic(notas / ARRANCABA, "");
      } catch (const std::exception& e) {
        veltra::log_warning(lc_veltra(), "%s", e.what());
      }
    }
  }
  for (const auto& l : _soltar_puertos_router(settings)) std::cout << l << std::endl;
  auto backend = peer_backend(settings);
  // Just the tunnel goes down; unlike _limpiar_local, this command deletes neither its key nor the
  // clients.
  relay_abajo(settings, backend.get());
  std::string lista;
  // One path per line. The list is worked out now, since it takes this program and its
  // configuration to know the paths.
  for (const auto& path : _lista_de_purga(settings)) lista += path.string() + "\n";
  try {
    veltra::write_file_atomic(notas / LISTA_PURGA, lista);
  } catch (const std::exception& e) {
    // The package removal goes on even if the note could not be written.
    veltra::log_warning(lc_veltra(), "%s", e.what());
  }
  std::cout << "Veltra Server quitado. La configuracion y las credenciales se quedan en "
            << carpeta_de_datos(settings).first.string() << ": al instalarlo de nuevo vuelve a servir.\n"
            << "Para borrarlo todo:  sudo apt purge veltra-server" << std::endl;
  return OK;
}

int cmd_desinstalar(const Settings& settings) {
  if (hay_systemd()) fuera_del_arranque(settings);
  for (const auto& l : _soltar_puertos_router(settings)) std::cout << l << std::endl;
  auto backend = peer_backend(settings);
  _limpiar_local(settings, backend.get());
  // After the units were stopped, so the file is not deleted under a server that systemd still
  // runs.
  if (borrar_servidor(settings)) std::cout << "Servidor WireGuard de Veltra borrado." << std::endl;
  _quitar_orden_tras_tunel();
  std::error_code ec;
  auto [dir, borrable] = carpeta_de_datos(settings);
  // Fills `ec` on failure instead of throwing, and the message below gives the reason. When the
  // folder was not to be deleted whole, `ec` is clear and the message names no error.
  if (borrable) fs::remove_all(dir, ec);
  // The outcome is judged by what is on disk, so a data folder that did not exist in the first
  // place also counts as nothing left.
  if (!fs::exists(dir)) {
    std::cout << "Veltra Server desinstalado: no queda nada en este equipo." << std::endl;
  } else {
    std::cout << "Veltra Server desinstalado. Se deja la carpeta de datos " << dir.string()
              << (ec ? " (no se pudo borrar: " + veltra::system_error_text(ec.value()) + ")" : "") << ": borrala a mano si ya no te hace falta."
              << std::endl;
  }
  return OK;
}

}  // namespace ostrel::cli

namespace ostrel {

int veltra_command(int argc, const char* const* argv) {
  using namespace cli;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // `setup` hands everything after it to the setup command, whose options
  // this parser does not know.
  if (!args.empty() && args[0] == "setup") {
    // The first entry takes the place of the program name: "veltra setup -e x" reaches
    // setup_command as {"veltra setup", "-e", "x"}. The pointers are those of argv, which outlives
    // the call.
    std::vector<const char*> rest = {"veltra setup"};
    for (int i = 2; i < argc; ++i) rest.push_back(argv[i]);
    return setup_command(static_cast<int>(rest.size()), rest.data());
  }

  // The order here is the order of the help. An empty description hides a command from the help
  // and from the list of valid names, but `conocido` still accepts it.
  static const std::vector<std::pair<std::string, std::string>> SUBCOMANDOS = {
      {"setup", "Vincular este equipo con tu cuenta de Veltra."},
      {"start", "Arrancar el servidor (tunel y agente)."},
      {"stop", "Pararlo."},
      {"restart", "Reiniciarlo."},
      {"enable", "Que el servidor arranque con el sistema (y arrancarlo ya)."},
      {"disable", "Que no arranque con el sistema."},
      {"status", "Como esta todo, como en la ventana de la app."},
      {"unlink", "Desvincular este equipo y dejarlo limpio."},
      {"logs", "El registro del agente."},
      {"client", AYUDA_CLIENT},
      {"doctor", AYUDA_DOCTOR},
      {"ipv6", "IPv6 para los clientes: on u off (se aplica al proximo arranque)."},
      {"desinstalar", ""},
  };
  auto conocido = [](const std::string& a) {
    return std::any_of(SUBCOMANDOS.begin(), SUBCOMANDOS.end(), [&](const auto& s) { return s.first == a; });
  };

  // Global options come before the subcommand.
  size_t split = args.size();
  for (size_t i = 0; i < args.size(); ++i) {
    // The value of --config is a word of its own and must be stepped over, or its path would be
    // taken for the subcommand. In "--config c.yaml status --quick" the split falls at index 2:
    // the first two words are global and the rest belongs to `status`.
    if (args[i] == "--config") {
      ++i;
      continue;
    }
    if (!args[i].empty() && args[i][0] != '-') {
      split = i;
      break;
    }
  }
  std::vector<std::string> globales(args.begin(), args.begin() + static_cast<long>(split));
  std::vector<std::string> resto(args.begin() + static_cast<long>(split), args.end());

  veltra::ArgParser global("veltra", "El servidor Veltra de este equipo, desde la linea de comandos.", false,
                           veltra::ArgLanguage::Spanish);
  global.flag({"--version"}, "Version del paquete.");
  global.option({"--config"}, "Ruta de config.yaml.");
  std::string ayuda_sub = "\nsubcomandos:\n";
  for (const auto& [name, help] : SUBCOMANDOS)
    if (!help.empty()) ayuda_sub += "  " + rellena(name, 12) + help + "\n";

  // Looked for before parsing, so that help appears even beside a wrong global option and can be
  // followed by the list of subcommands.
  bool pide_ayuda = std::any_of(globales.begin(), globales.end(), [](const auto& a) { return a == "-h" || a == "--help"; });
  if (pide_ayuda) {
    std::cout << global.help() << ayuda_sub << std::flush;
    return 0;
  }
  // A value here means that the parser has ended the command, and it is the exit status to return.
  if (auto code = global.parse(globales)) return *code;
  if (global.is_set("version")) {
    std::cout << VELTRA_VERSION << std::endl;
    return 0;
  }
  if (resto.empty()) {
    std::cout << global.help() << ayuda_sub << std::flush;
    return 0;
  }
  const std::string sub = resto[0];
  if (sub == "setup") {
    // Only a first argument `setup` runs the setup command: after global
    // options its own options could not be told apart from this tool's.
    std::cout << global.help() << ayuda_sub << std::flush;
    return 2;
  }
  // The name is checked before the settings are loaded, so a typing mistake gets the list of
  // commands and status 2 whatever state the configuration is in.
  if (!conocido(sub)) {
    std::string validos;
    for (const auto& [name, help] : SUBCOMANDOS)
      if (!help.empty()) validos += (validos.empty() ? "" : ", ") + name;
    std::cerr << global.usage() << "veltra: error: no hay ningun comando '" << sub << "'; los comandos son: " << validos
              << std::endl;
    return 2;
  }
  // Their arguments are passed on unparsed, together with --config, because this function does not
  // know their options.
  if (sub == "client" || sub == "doctor")
    return comando_extra(sub, std::vector<std::string>(resto.begin() + 1, resto.end()), global.value("config"));

  if (sub == "ipv6") {
    const std::string uso = "uso: veltra ipv6 {on,off}";
    if (resto.size() == 2 && (resto[1] == "-h" || resto[1] == "--help")) {
      std::cout << uso << "\n\nIPv6 para los clientes de la VPN (una red local unica /64 con NAT66).\n" << std::flush;
      return 0;
    }
    // Parsed by hand, since the one argument is a word and not an option. Exactly one is accepted:
    // "ipv6", "ipv6 maybe" and "ipv6 on off" all end with status 2.
    if (resto.size() != 2 || (resto[1] != "on" && resto[1] != "off")) {
      std::cerr << uso << "\nveltra ipv6: error: hay que decir on u off" << std::endl;
      return 2;
    }
    veltra::setup_stderr_logging();
    int codigo = SIN_VINCULAR;
    std::optional<Settings> cargados = settings_del_comando(global.value("config"), codigo);
    if (!cargados) return codigo;
    return cmd_ipv6(*cargados, resto[1] == "on");
  }

  // One parser serves the remaining subcommands. Each declares just its own options, so --quick
  // after `stop`, for instance, is not known to it.
  veltra::ArgParser p("veltra " + sub, "", sub == "logs", veltra::ArgLanguage::Spanish);
  if (sub == "status") p.flag({"--quick"}, "Sin consultar la IP publica (no toca la red).");
  if (sub == "unlink") {
    p.flag({"-y", "--yes"}, "No pedir confirmacion.");
    p.option({"-p", "--password"}, "Contrasena (desaconsejado: queda en el historial).");
    p.flag({"--password-stdin"}, "Leer la contrasena de la entrada estandar.");
  }
  if (sub == "desinstalar")
    p.flag({"--conservar"}, "Lo que hace quitar el paquete sin purgarlo: parar, soltar el puerto del router y "
                            "dejar la configuracion y las credenciales.");
  if (sub == "logs") {
    p.flag({"-f", "--follow"}, "Seguir en vivo.");
    p.option({"-n", "--lines"}, "Cuantas lineas.", "50", veltra::ArgType::Int);
  }
  std::vector<std::string> sub_args(resto.begin() + 1, resto.end());
  if (auto code = p.parse(sub_args)) return *code;
  // Command lines can be seen in process listings, so the password's argument is handled as soon
  // as it is known, before logging and settings. The parser was given copies of the arguments, so
  // cmd_unlink still receives the value.
  if (sub == "unlink") _ocultar_argumento(argc, argv, p.value("password"));

  veltra::setup_stderr_logging();
  // settings_del_comando fills in the status when it returns no settings; the starting value is
  // what remains if it sets none.
  int codigo = SIN_VINCULAR;
  std::optional<Settings> cargados = settings_del_comando(global.value("config"), codigo);
  if (!cargados) return codigo;
  const Settings& settings = *cargados;
  if (sub == "start" || sub == "stop" || sub == "restart" || sub == "enable" || sub == "disable")
    return cmd_accion(settings, sub);
  if (sub == "status") return cmd_status(settings, p.is_set("quick"));
  if (sub == "logs") return cmd_logs(settings, static_cast<int>(p.number("lines")), p.is_set("follow"));
  if (sub == "unlink") return cmd_unlink(settings, p.is_set("yes"), p.value("password"), p.is_set("password_stdin"));
  // Every other known command has returned by now, so what is left is `desinstalar`. --conservar
  // picks the variant that keeps the data, and without it the data goes too. A new subcommand
  // needs its own return above this line, or it would end up uninstalling the server.
  if (p.is_set("conservar")) return cmd_quitar_paquete(settings);
  return cmd_desinstalar(settings);
}

}  // namespace ostrel
