/*
 * Examines a machine that serves a WireGuard VPN and reports in Spanish what works, what doesn't
 * and which command would mend it. revisar builds one shared Contexto, picks the checks from PASOS
 * and runs them: in parallel under a common deadline for a plain report, or strictly in sequence
 * when fixes are to be applied. A check returns a Resultado holding a state, a message and either
 * commands (arreglo) or a hint (pista), which the report functions turn into console text or JSON.
 * main_doctor loads the settings, then cmd_doctor demands root, prints, and derives the exit
 * status from the states.
 */
#include "ostrel/doctor.h"
#include "ostrel/provisioning.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <cmath>
#include <ctime>
#include <iostream>
#include <sstream>

#include "base/files.h"
#include "base/log.h"
#include "base/strfmt.h"
#include "ostrel/agentfiles.h"
#include "ostrel/cli.h"
#include "ostrel/estado_agente.h"
#include "ostrel/cli_agente.h"
#include "ostrel/firewall.h"
#include "ostrel/netaddr.h"
#include "ostrel/netutil.h"
#include "ostrel/upnp/upnp.h"
#include "ostrel/websocket/diagnose.h"
#include "ostrel/wireguard/backend.h"
#include "ostrel/wireguard/ipv6.h"
#include "ostrel/wireguard/keys.h"
#include "ostrel/wireguard/tunnel.h"
#include "ostrel/wireguard/wgconf.h"
#include "runlock.h"

#ifndef _WIN32
#include <unistd.h>
#endif

VELTRA_LOGGER(lc_doctor, "doctor")

namespace ostrel::doctor {

using veltra::Argv;
using veltra::strfmt;

namespace {

// Wall-clock seconds since the epoch, not a steady clock: the result is compared with times stored
// in state files and with the build date, so a clock that was set back shows up as a negative age.
double ahora() {
  using namespace std::chrono;
  return duration_cast<duration<double>>(system_clock::now().time_since_epoch()).count();
}

// Runs a fact-finding command; a program that cannot be started counts as
// exit status 127 with the reason as its error output.
veltra::RunResult corre(const Argv& argv) {
  // Only ProcessError is turned into a result. Callers can then treat a missing program like a
  // failing one: ok() is false and the reason goes into the message.
  try {
    return veltra::process_runner().run(argv);
  } catch (const veltra::ProcessError& e) {
    return veltra::RunResult{127, {}, e.what()};
  }
}

// What a failed command said: cut to a line's worth for a fact, whole for a
// fix that failed (its cause is often at the end: "Address already in use").
std::string salida_de_error(const veltra::RunResult& r, size_t limite = 200) {
  // The error output wins unless it is blank, then the standard output is used; when both are
  // blank the text is "codigo N". Passing std::string::npos as limite keeps the whole text.
  std::string text = veltra::trim(veltra::trim(r.err).empty() ? r.out : r.err);
  return veltra::utf8_prefix(text.empty() ? "codigo " + std::to_string(r.exit_code) : text, limite);
}

// Writes an age in one unit, truncated. Each unit starts at two of itself, so a 1 never appears
// above seconds: 119 gives "119 s", 120 gives "2 min", 7199 gives "119 min", 7200 gives "2 h" and
// 172800 gives "2 dias". Negative input reads as "0 s".
std::string segundos(double s) {
  // Beyond a thousand years (or not a number) the file is corrupt, not old:
  // no conversion may see such a value.
  if (!(s >= 0)) s = 0;
  // The cap comes before the conversion because llround has no defined result for a value outside
  // long long, infinity included.
  long long n = std::llround(std::min(s, 3.2e10));
  if (n < 120) return strfmt("%s s", n);
  if (n < 7200) return strfmt("%s min", n / 60);
  if (n < 172800) return strfmt("%s h", n / 3600);
  return strfmt("%s dias", n / 86400);
}

// Reads a JSON value that may be written as text or as a whole number, so a port given as "51820"
// or 51820 compares equal afterwards. An empty string, null, a boolean or a fraction yields the
// fallback.
std::string texto(const Json& v, const std::string& fallback = {}) {
  if (v.is_string() && !v.get<std::string>().empty()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  return fallback;
}

// Common start of each check's answer. It leaves arreglo, pista and arreglado untouched, so a
// caller adds a remedy only where there is one.
Resultado linea(const char* id, const char* titulo, Estado estado, std::string mensaje) {
  Resultado r;
  r.id = id;
  r.titulo = titulo;
  r.estado = estado;
  r.mensaje = std::move(mensaje);
  return r;
}

// When this program was built (midnight UTC of the compiler's date): a clock
// earlier than that is certainly wrong.
std::time_t fecha_de_compilacion() {
  static const char* const MESES = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const std::string d = __DATE__;  // "Mmm dd yyyy"
  std::tm tm{};
  // The offset of the month's name in the packed string is three times its number: "Mar" is found
  // at 6, which gives 2, and tm_mon counts from 0.
  tm.tm_mon = static_cast<int>(std::string(MESES).find(d.substr(0, 3)) / 3);
  // The compiler pads a one-digit day with a space ("Jan  5"); stoi skips that space, so both
  // forms parse.
  tm.tm_mday = std::stoi(d.substr(4, 2));
  tm.tm_year = std::stoi(d.substr(7, 4)) - 1900;
  return timegm(&tm);
}

std::string fecha_utc(double t) {
  std::time_t s = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

// What every check reads once.
// Checks may run at once on threads of their own, and a check still running
// when the report is due is left behind: the context is the checks' own copy,
// and its one lazily filled member is guarded.
struct Contexto {
  // Copies, not references: a check left running after revisar returns may still read them once
  // the caller's objects are gone.
  const Settings settings;
  const Opciones opciones;
  // One instant for the whole report, so the ages in different lines agree. It is not renewed for
  // the second look that con_arreglo takes after a fix.
  double now = ahora();
  bool systemd = cli::hay_systemd();
  // agent.yaml, read once; nothing when the machine is not linked.
  std::optional<AgentLink> cred;
  // estado.json whatever its age, and its age.
  std::optional<EstadoAgente> estado;
  // Seconds between the state file's time and now. It means something only when estado is set, and
  // it is negative when the file is dated later than the present clock.
  double edad_estado = 0;
  std::optional<Json> diagnostico;
  // Tells "not tried yet" from "tried, and there is none", which an empty diagnostico alone could
  // not.
  bool diagnostico_leido = false;
  std::mutex diagnostico_mutex;

  Contexto(const Settings& s, const Opciones& o) : settings(s), opciones(o) {
    // A credentials file that cannot be loaded or parsed leaves cred empty, so the report treats
    // the machine as not linked. The reason is found only in the debug log.
    try {
      if (auto mapping = load_agent_credentials(settings)) cred = parse_agent_link(*mapping);
    } catch (const std::exception& e) {
      veltra::log_debug(lc_doctor(), "agent.yaml: %s", e.what());
    }
    // INFINITY lifts the age limit: an old file is still wanted, because check_canales tells how
    // old it is and check_reloj looks for one from the future. Those who need recent data ask
    // estado_fresco() first.
    if (auto doc = cli::_leer_estado(settings.data_dir() / cli::ESTADO_FILE, INFINITY, now)) {
      estado = parse_estado(*doc);
      edad_estado = estado->edad(now);
    }
  }

  // There is no lower bound, so a file dated in the future counts as fresh too; check_reloj is
  // where a negative age gets reported.
  bool estado_fresco() const { return estado && edad_estado <= cli::FRESCO_AGENTE; }

  // The agent's last diagnosis when estado.json is fresh; otherwise one made
  // now (not with --quick).
  const std::optional<Json>& diagnosis() {
    // The lock stays held while diagnose runs, so the second caller waits for the first answer and
    // doesn't start another probe. The returned reference outlives the lock, which works because
    // diagnostico is not written again once the flag is set and the call is over.
    std::lock_guard lock(diagnostico_mutex);  // the port and network checks share one diagnosis
    if (diagnostico_leido) return diagnostico;
    // Set before the work, so if diagnose throws, the next caller gets an empty answer and doesn't
    // repeat the failing probe.
    diagnostico_leido = true;
    if (estado_fresco()) {
      // A state file without a classification holds no diagnosis; diagnostico then stays empty and
      // a new one is made below unless the quick mode is on.
      if (estado->upnp.contains("classification")) diagnostico = estado->upnp;
    }
    if (!diagnostico && !opciones.rapido) diagnostico = diagnose(settings);
    return diagnostico;
  }

  // Either sign is enough. The state file matters when the tunnel is down: a fresh one that still
  // says "relay" sends check_puerto to check_relay, which can then report the fallen tunnel.
  bool relay_en_uso() const {
    if (cli::interfaz_arriba(cli::RELAY_INTERFACE)) return true;
    if (!estado_fresco()) return false;
    return estado->relay_mode() == "relay";
  }

  // The server file, parsed; nothing when missing or unreadable.
  std::optional<wireguard::WGConfig> servidor(std::string* error = nullptr) const {
    // The file is read again on each call, so a check repeated after a fix sees what the fix
    // changed. error is written only on failure, as words that check_interfaz puts straight after
    // the file's name.
    auto text = veltra::read_file(settings.server_conf());
    if (!text) {
      std::error_code ec;
      if (error) *error = fs::exists(settings.server_conf(), ec) ? "no se puede leer" : "no existe";
      return std::nullopt;
    }
    return wireguard::parse(*text);
  }

  // Port expected for the VPN, by priority: ListenPort of the server file, the port in the account
  // link, then 51820. A ListenPort that stoi refuses is skipped like a missing one, so this
  // returns a port even with no server file.
  int puerto() const {
    if (auto s = servidor()) {
      try {
        if (auto p = s->get("ListenPort")) return std::stoi(*p);
      } catch (const std::exception&) {
      }
    }
    if (cred) {
      if (cred->vpn_port) return *cred->vpn_port;
    }
    return 51820;
  }

  // The VPN network of the server file ("10.8.0.0/24").
  std::optional<std::string> red_vpn() const {
    auto s = servidor();
    if (!s) return std::nullopt;
    // Address may list several networks separated by commas, in either order of families. Entries
    // with a colon are IPv6 and are passed over, as are those network_of cannot read; the first
    // that remains decides. A missing Address reads as an empty list and gives nothing.
    std::stringstream addresses(s->get("Address").value_or(""));
    for (std::string a; std::getline(addresses, a, ',');) {
      a = veltra::trim(a);
      if (a.find(':') != std::string::npos) continue;  // IPv4 is what is masqueraded
      if (auto net = network_of(a)) return net;
    }
    return std::nullopt;
  }

  // The server file's IPv6 network ("fd..::/64"), when it has one.
  std::optional<std::string> red_vpn6() const {
    auto s = servidor();
    if (!s) return std::nullopt;
    auto net = wireguard::server_ipv6(*s);
    if (!net) return std::nullopt;
    return wireguard::ipv6_network_text(*net);
  }

  // Restart of the agent's channel service, or the hint without systemd.
  void arreglo_agente(Resultado& r, const std::string& unit) const {
    // Only the systemd branch gives a command that --fix can run. The other gives text for the
    // user and ignores unit, which is why check_agente may pass an empty name there.
    if (systemd) r.arreglo = {{"systemctl", "restart", unit}};
    else r.pista = "arranca el agente:  notify &  y  upnp &";
  }
};

// ---------------------------------------------------------------- checks

Resultado check_cuenta(Contexto& c) {
  // setup is offered as a hint and not as arreglo, so --fix does not run it. The id "cuenta" is
  // also what resumen_informe looks for to tell an unlinked machine.
  if (!c.cred) {
    Resultado r = linea("cuenta", "Cuenta", Estado::FAIL,
                        "este equipo no esta vinculado a ninguna cuenta: el servidor, sus puertos y el agente se "
                        "comprueban despues");
    r.pista = std::string("sudo veltra setup -e ") + cli::EJEMPLO_CORREO;
    return r;
  }
  return linea("cuenta", "Cuenta", Estado::OK,
               c.cred->email_shown() + ", servidor \"" + c.cred->vpn_name_shown() + "\"");
}

// Goes from the most basic condition to the finest: the server file is readable, the interface is
// up, its port can be asked, and that port is the configured one. The first that fails decides the
// line, since the later ones depend on it.
Resultado check_interfaz(Contexto& c) {
  const std::string iface = c.settings.wg_interface();
  const fs::path conf = c.settings.server_conf();
  std::string error;
  if (!c.servidor(&error)) {
    Resultado r = linea("interfaz", "Interfaz WireGuard", Estado::FAIL,
                        "el archivo del servidor " + conf.string() + " " + error);
    r.pista = std::string("sudo veltra setup -e ") + cli::EJEMPLO_CORREO;
    return r;
  }
  const int puerto = c.puerto();
  // May be empty, and then the start falls back to wg-quick, or to a hint when the file name
  // doesn't match the interface.
  auto unidad = cli::unidad_servidor(c.settings);
  // wg-quick names the interface after the file: only a file named after the
  // interface can be brought up by hand.
  const bool a_mano = conf.stem() == iface;
  if (!cli::interfaz_arriba(iface)) {
    Resultado r = linea("interfaz", "Interfaz WireGuard", Estado::FAIL,
                        iface + " esta parada: nadie atiende a los clientes");
    if (unidad) r.arreglo = {{"systemctl", "start", *unidad}};
    else if (a_mano) r.arreglo = {{"wg-quick", "up", conf.string()}};
    else r.pista = "arranca el servidor:  sudo veltra start";
    return r;
  }
  // When wg is not found the bare name is tried; if that cannot start either, corre returns status
  // 127 and the line becomes a warning, since the interface is known to be up and only its port is
  // unknown.
  veltra::RunResult lp = corre({wireguard::find_wg().value_or("wg"), "show", iface, "listen-port"});
  std::string escucha = veltra::trim(lp.out);
  if (!lp.ok() || escucha.empty())
    return linea("interfaz", "Interfaz WireGuard", Estado::WARN,
                 iface + " en marcha, pero no se pudo leer su puerto: " + salida_de_error(lp));
  // Compared as text, so output that is not a number also counts as a mismatch and is shown as it
  // came.
  if (escucha != std::to_string(puerto)) {
    Resultado r = linea("interfaz", "Interfaz WireGuard", Estado::FAIL,
                        strfmt("%s escucha en el puerto %s/udp, no en el %s/udp de %s", iface, escucha, puerto,
                               conf.string()));
    // Moved in place: a restart (down, then up) that fails to come up
    // leaves no server at all, while `wg set` either takes the new port or
    // keeps the interface serving on the old one.
    r.arreglo = {{wireguard::find_wg().value_or("wg"), "set", iface, "listen-port", std::to_string(puerto)}};
    return r;
  }
  return linea("interfaz", "Interfaz WireGuard", Estado::OK,
               strfmt("%s en marcha, escucha en el puerto %s/udp", iface, puerto));
}

// A forwarding switch of the kernel (`clave`), with the command that turns it on.
Resultado reenvio(const char* id, const char* titulo, const std::string& clave, const std::string& sin_el) {
  // With -n sysctl prints the value alone, so the trimmed output can be compared with "1". A key
  // that cannot be read is a warning without a command; a value other than "1" is a failure with
  // one.
  veltra::RunResult r = corre({"sysctl", "-n", clave});
  if (!r.ok()) return linea(id, titulo, Estado::WARN, "no se pudo leer " + clave + ": " + salida_de_error(r));
  if (veltra::trim(r.out) == "1") return linea(id, titulo, Estado::OK, "activado");
  Resultado f = linea(id, titulo, Estado::FAIL, "desactivado: " + sin_el);
  f.arreglo = {{"sysctl", "-w", clave + "=1"}};
  return f;
}

Resultado check_reenvio(Contexto&) {
  return reenvio("reenvio", "Reenvio IP", "net.ipv4.ip_forward", "los clientes no llegan ni a Internet ni a la red de casa");
}

// The MASQUERADE rule for `red` among those `programa` (iptables, ip6tables)
// shows in its nat table, with the command that adds it.
Resultado regla_nat(const char* id, const char* titulo, const std::string& programa, const std::string& red,
                    const std::string& tabla, const std::string& sin_ella) {
  if (!find_executable(programa))
    return linea(id, titulo, Estado::WARN, "no hay " + programa + " en este equipo: no se puede comprobar");
  // With -S the rules come out in the form of the arguments that would create them, one to a line,
  // which is the form regla_nat_cubre takes apart.
  veltra::RunResult r = corre({programa, "-t", "nat", "-S", "POSTROUTING"});
  if (!r.ok()) return linea(id, titulo, Estado::WARN, "no se pudo leer " + tabla + ": " + salida_de_error(r));
  std::stringstream lines(r.out);
  for (std::string l; std::getline(lines, l);)
    if (regla_nat_cubre(l, red)) return linea(id, titulo, Estado::OK, "MASQUERADE para " + red);
  Resultado f = linea(id, titulo, Estado::FAIL, "falta la regla MASQUERADE para " + red + ": " + sin_ella);
  // "! -d red" leaves traffic between VPN clients alone, so they see each other's VPN addresses
  // and not the server's. -A appends without looking for an equal rule, so this command belongs
  // only on the path where no covering rule was found.
  f.arreglo = {{programa, "-t", "nat", "-A", "POSTROUTING", "-s", red, "!", "-d", red, "-j", "MASQUERADE"}};
  return f;
}

Resultado check_nat(Contexto& c) {
  // Without an IPv4 network there is no rule to look for, so the outcome is unknown (WARN) and not
  // a failure.
  auto red = c.red_vpn();
  if (!red)
    return linea("nat", "NAT de la VPN", Estado::WARN,
                 "no se sabe la red de la VPN (sin Address IPv4 en " + c.settings.server_conf().string() + ")");
  return regla_nat("nat", "NAT de la VPN", "iptables", *red, "la tabla nat", "los clientes conectan pero no navegan");
}

// Only with wireguard.ipv6 on: IPv6 clients need forwarding of their own.
Resultado check_reenvio6(Contexto&) {
  return reenvio("reenvio6", "Reenvio IPv6", "net.ipv6.conf.all.forwarding", "los clientes no navegan por IPv6");
}

// Only with wireguard.ipv6 on: the unique-local network goes out through NAT66.
Resultado check_nat6(Contexto& c) {
  // Here a missing network is a failure, because ipv6 is on and the address should exist. The
  // restart is a hint and not a command, so --fix leaves the running server as it is.
  auto red = c.red_vpn6();
  if (!red) {
    Resultado f = linea("nat6", "NAT IPv6", Estado::FAIL,
                        "ipv6 esta activado pero " + c.settings.server_conf().string() +
                            " aun no tiene direccion IPv6: se aplica al arrancar el servidor");
    f.pista = "sudo veltra restart";
    return f;
  }
  return regla_nat("nat6", "NAT IPv6", "ip6tables", *red, "la tabla nat IPv6",
                   "los clientes conectan pero no navegan por IPv6");
}

Resultado check_cortafuegos(Contexto& c) {
  const int puerto = c.puerto();
  // No recognised firewall, one that is installed but inactive, and an open port all give OK. Any
  // other answer from firewall::check is reported as a closed port.
  auto kind = firewall::backend();
  if (!kind || *kind == "windows")
    return linea("cortafuegos", "Cortafuegos", Estado::OK, "no hay cortafuegos (ufw, firewalld) en este equipo");
  const std::string port = strfmt("%s/udp", puerto);
  const std::string estado = firewall::check(puerto, "udp");
  if (estado == firewall::NO_FIREWALL)
    return linea("cortafuegos", "Cortafuegos", Estado::OK, *kind + " instalado pero no activo");
  if (estado == firewall::OPEN)
    return linea("cortafuegos", "Cortafuegos", Estado::OK, "puerto " + port + " abierto (" + *kind + ")");
  Resultado f = linea("cortafuegos", "Cortafuegos", Estado::FAIL, *kind + " cierra el puerto " + port);
  // ufw takes the rule at once. firewall-cmd --permanent changes only the stored configuration, so
  // the reload must follow to put it into effect; aplica keeps that order and skips the reload if
  // the first command fails.
  if (*kind == "ufw") f.arreglo = {{"ufw", "allow", port, "comment", firewall::RULE_NAME}};
  else f.arreglo = {{"firewall-cmd", "--permanent", "--add-port=" + port}, {"firewall-cmd", "--reload"}};
  return f;
}

// The active UDP entry of the ports file that carries the VPN: the one named
// VPN, else the one on the server's port.
std::optional<Json> entrada_vpn(const Contexto& c) {
  // A ports file that cannot be loaded gives nothing, the same as one without a suitable entry,
  // and check_puerto warns in both cases.
  Json ports;
  try {
    ports = load_ports(c.settings.upnp_conf());
  } catch (const std::exception& e) {
    veltra::log_debug(lc_doctor(), "%s: %s", c.settings.upnp_conf().string(), e.what());
    return std::nullopt;
  }
  std::optional<Json> by_port;
  for (const auto& p : ports) {
    if (!p.is_object() || !veltra::json_truthy(p.value("Active", Json(false)))) continue;
    // An entry without a protocol is taken as TCP and so is not a candidate: WireGuard runs over
    // UDP only.
    std::string proto = texto(p.value("Protocol", Json()), "TCP");
    for (auto& ch : proto) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (proto != "UDP") continue;
    if (p.value("Name", Json()) == "VPN") return p;
    // Remembers the first entry on the server's port but keeps searching, because a later one
    // named VPN takes precedence. With "juego" on 51820 followed by "VPN" on 40000, the second is
    // returned.
    if (texto(p.value("ExternalPort", Json())) == std::to_string(c.puerto()) && !by_port) by_port = p;
  }
  return by_port;
}

// Stands in for the router check when the relay carries the traffic. It keeps the id "puerto"
// under the title "Relay", so a reader of the JSON finds the way in for clients under one id in
// both modes.
Resultado check_relay(Contexto& c) {
  wireguard::HandshakeInfo hs;
  try {
    hs = wireguard::handshake(cli::RELAY_INTERFACE);
  } catch (const std::exception& e) {
    veltra::log_debug(lc_doctor(), "handshake relay: %s", e.what());
  }
  Resultado r = linea("puerto", "Relay", Estado::OK, "");
  // The tunnel being down is tested before the handshake, since a stopped interface explains a
  // missing greeting. Both failures go on to the shared restart at the end; the good case returns
  // before it.
  if (!cli::interfaz_arriba(cli::RELAY_INTERFACE)) {
    r.estado = Estado::FAIL;
    r.mensaje = "el modo es relay pero el tunel wg-relay esta caido: los clientes no llegan";
  } else if (!hs.online) {
    r.estado = Estado::FAIL;
    r.mensaje = "el tunel wg-relay esta levantado pero el relay no contesta (ultimo saludo: " +
                cli::_hace(Json(hs.last_handshake.value_or(0)), c.now) + ")";
  } else {
    // Reads last_handshake without testing it: this branch relies on online being set only when
    // there was a handshake.
    r.mensaje = "tunel wg-relay con saludo " + cli::_hace(Json(*hs.last_handshake), c.now) +
                (hs.endpoint ? " (" + *hs.endpoint + ")" : "");
    return r;
  }
  c.arreglo_agente(r, "veltra-notify");
  return r;
}

// Finds out whether the VPN port reaches this machine, leaving at the first answer that settles
// it: relay in use, public address on the host itself, no entry to open, what the ports service
// recorded, and last a direct question to the router.
Resultado check_puerto(Contexto& c) {
  if (c.relay_en_uso()) return check_relay(c);
  const auto& diag = c.diagnosis();
  if (diag && diag->value("classification", Json()) == "public_ip_on_host")
    return linea("puerto", "Puerto en el router", Estado::OK,
                 "la IP publica esta en este mismo equipo: no hay router que abrir");
  auto entrada = entrada_vpn(c);
  if (!entrada)
    return linea("puerto", "Puerto en el router", Estado::WARN,
                 "ningun puerto UDP activo en " + c.settings.upnp_conf().string() +
                     ": nadie abre el router para la VPN");
  const std::string ext = texto(entrada->value("ExternalPort", Json()), "?");
  const std::string port = ext + "/udp";
  // Prepared once, so each failing return below carries the same remedy and only fills in its
  // message. Warnings are built separately and carry no command, because repeating the request
  // would not help them.
  Resultado fallo = linea("puerto", "Puerto en el router", Estado::FAIL, "");
  if (c.systemd) fallo.arreglo = {{"systemctl", "restart", "veltra-upnp"}};
  else fallo.arreglo = {{"upnp", "--once", "-uc", c.settings.upnp_conf().string()}};

  // The ports service's own state file lies beside the ports file. Past FRESCO_UPNP it is refused
  // and upnp is empty, which means "unknown" and not "closed".
  auto upnp = cli::_leer_estado(c.settings.upnp_conf().parent_path() / UpnpService::ESTADO_FILE, cli::FRESCO_UPNP,
                                c.now);
  // What the ports service last did, when it holds the port.
  auto abierto_segun_servicio = [&]() -> std::optional<Resultado> {
    if (!upnp) return std::nullopt;
    for (const auto& o : upnp->value("opened", Json::array()))
      if (texto(o).find("UDP/" + ext) != std::string::npos)
        return linea("puerto", "Puerto en el router", Estado::OK,
                     "abierto en el router" + cli::por_protocolo(*upnp) + " (segun el servicio de puertos)");
    return std::nullopt;
  };
  // The quick mode settles the matter from the service's file alone and returns in every branch,
  // so it never reaches the search for a router below.
  if (c.opciones.rapido) {
    if (!upnp)
      return linea("puerto", "Puerto en el router", Estado::WARN,
                   "sin datos recientes del servicio de puertos (upnp_estado.json)");
    // Only an explicit false means that no router was found. A missing or null value goes on to
    // the list of opened ports.
    if (upnp->value("router", Json()) == false)
      return linea("puerto", "Puerto en el router", Estado::WARN,
                   "el servicio de puertos no encuentra router con UPnP, NAT-PMP ni PCP: abre el puerto " + port +
                       " a mano o usa el relay");
    if (auto ok = abierto_segun_servicio()) return *ok;
    fallo.mensaje = "el servicio de puertos no consigue abrir el " + port + " en el router";
    return fallo;
  }

  // PCP and NAT-PMP cannot be asked whom a mapping points to: their mapping
  // is vouched for by the service that made it.
  if (upnp && upnp->value("protocol", Json()).is_string() && upnp->value("protocol", Json()) != "UPnP") {
    if (auto ok = abierto_segun_servicio()) return *ok;
    fallo.mensaje = "el servicio de puertos no consigue abrir el " + port + " en el router" + cli::por_protocolo(*upnp);
    return fallo;
  }
  auto igd = find_igd();
  // The entry may name the machine it is meant for; without that, this machine's local address is
  // expected. "?" remains when neither is known.
  const std::string mio = texto(entrada->value("InternalClient", Json()), get_local_ip(c.settings).value_or("?"));
  if (!igd)
    return linea("puerto", "Puerto en el router", Estado::WARN,
                 "no hay router con UPnP, NAT-PMP ni PCP: abre a mano el puerto " + port + " hacia " + mio +
                     ", o usa el relay");
  std::string destino;
  try {
    // Asks the router where it sends this one port. Any exception from the call counts as "not
    // open", with its cause kept in the debug log. An answer without NewInternalClient leaves
    // destino empty and fails the comparison below.
    SoapOutput out = igd->call("GetSpecificPortMappingEntry",
                               {{"NewRemoteHost", ""}, {"NewExternalPort", ext}, {"NewProtocol", "UDP"}});
    destino = out.count("NewInternalClient") ? out["NewInternalClient"] : "";
  } catch (const std::exception& e) {
    veltra::log_debug(lc_doctor(), "GetSpecificPortMappingEntry %s: %s", port, e.what());
    fallo.mensaje = "el router no tiene abierto el puerto " + port;
    return fallo;
  }
  // A mapping can exist and still be useless, for example when this machine's local address
  // changed and the router goes on sending the port to the former one.
  if (destino != mio) {
    fallo.mensaje = "el router manda el puerto " + port + " a " + (destino.empty() ? "?" : destino) +
                    ", no a este equipo (" + mio + ")";
    return fallo;
  }
  return linea("puerto", "Puerto en el router", Estado::OK,
               "el router manda el puerto " + port + " a este equipo (" + mio + ")");
}

Resultado check_red(Contexto& c) {
  const auto& diag = c.diagnosis();
  if (!diag)
    return linea("red", "Red", Estado::WARN, "sin diagnostico de la red: el agente no ha dejado estado.json reciente");
  // The address in a fresh state file is preferred over the one in the diagnosis. Without either
  // the line is a warning, whatever the classification says.
  std::string publica = c.estado_fresco() ? c.estado->public_ip.value_or("") : "";
  if (publica.empty()) publica = texto(diag->value("external_ip", Json()));
  const std::string cls = texto(diag->value("classification", Json()), "?");
  std::string nota;
  Json notes = diag->value("notes", Json::array());
  // Only the first note is shown. Where there is none, the raw classification takes its place in
  // the message.
  if (notes.is_array() && !notes.empty()) nota = texto(notes[0]);
  if (publica.empty())
    return linea("red", "Red", Estado::WARN, "no se sabe la IP publica de este equipo" + (nota.empty() ? "" : ": " + nota));
  const std::string prefijo = "IP publica " + publica + ": ";
  if (cls == "public_ip_on_host" || cls == "public_ip_on_router")
    return linea("red", "Red", Estado::OK, prefijo + (nota.empty() ? cls : nota));
  // Must come after the two public classifications, which are good by themselves, and before the
  // warning: behind a router that lets nothing in, the relay is what makes the same finding
  // acceptable.
  if (c.relay_en_uso())
    return linea("red", "Red", Estado::OK, prefijo + "sin entrada directa, se sirve por el relay");
  return linea("red", "Red", Estado::WARN, prefijo + (nota.empty() ? cls : nota));
}

Resultado check_clientes(Contexto& c) {
  auto backend = cli::peer_backend(c.settings);
  Json lista = cli::lista_clientes(backend.get());
  size_t conectados = 0;
  for (const auto& r : lista)
    if (veltra::json_truthy(r.value("connected", Json()))) ++conectados;
  if (lista.empty()) {
    // Without an answer from the interface (stopped, or wg failing) the list
    // is empty whatever the server file holds.
    auto servidor = c.servidor();
    // Tells two empty lists apart: no peers in the file is normal on a new server, while peers in
    // the file that the interface doesn't report is a warning.
    const size_t en_fichero = servidor ? servidor->peers.size() : 0;
    if (en_fichero == 0) return linea("clientes", "Clientes", Estado::OK, "aun no hay clientes");
    return linea("clientes", "Clientes", Estado::WARN,
                 strfmt("%s cliente(s) en %s, pero %s no dice si han saludado (parada?)", en_fichero,
                        c.settings.server_conf().filename().string(), c.settings.wg_interface()));
  }
  const long long minutos = wireguard::ONLINE_WINDOW / 60;
  // One client with a recent handshake is enough for OK. None at all is only a warning, because
  // clients that are switched off look just the same.
  if (conectados)
    return linea("clientes", "Clientes", Estado::OK,
                 strfmt("%s de %s con saludo en los ultimos %s min", conectados, lista.size(), minutos));
  return linea("clientes", "Clientes", Estado::WARN,
               strfmt("ninguno de los %s clientes ha saludado en los ultimos %s min", lista.size(), minutos));
}

Resultado check_reloj(Contexto& c) {
  auto con_arreglo = [&](Resultado r) {
    if (c.systemd) r.arreglo = {{"timedatectl", "set-ntp", "true"}};
    else r.pista = "pon el reloj en hora (NTP)";
    return r;
  };
  const std::time_t compilado = fecha_de_compilacion();
  // __DATE__ is the local date of the machine that compiled, which can run a day ahead of UTC. The
  // 86400 seconds of slack keep a correct clock from failing right after a build.
  if (c.now < static_cast<double>(compilado) - 86400)
    return con_arreglo(linea("reloj", "Reloj", Estado::FAIL,
                             "el reloj marca " + fecha_utc(c.now) +
                                 ", antes de que existiera este programa: WireGuard rechaza los saludos"));
  // Up to five minutes into the future is tolerated. With an age of -600 the line says that the
  // file is from "dentro de 10 min".
  if (c.estado && c.edad_estado < -300)
    return con_arreglo(linea("reloj", "Reloj", Estado::FAIL,
                             "el reloj ha ido hacia atras: estado.json es de dentro de " + segundos(-c.edad_estado)));
  // A clock that passed both tests is already plausible, so lack of synchronisation is only a
  // warning. If timedatectl fails or answers neither yes nor no, the plain OK at the end applies.
  if (c.systemd) {
    veltra::RunResult r = corre({"timedatectl", "show", "-p", "NTPSynchronized", "--value"});
    if (r.ok() && veltra::trim(r.out) == "no")
      return con_arreglo(linea("reloj", "Reloj", Estado::WARN, fecha_utc(c.now) + ", sin sincronizar por NTP"));
    if (r.ok() && veltra::trim(r.out) == "yes")
      return linea("reloj", "Reloj", Estado::OK, fecha_utc(c.now) + ", sincronizado por NTP");
  }
  return linea("reloj", "Reloj", Estado::OK, fecha_utc(c.now));
}

Resultado check_canales(Contexto& c) {
  if (!c.cred) return linea("canales", "Canales con Veltra", Estado::FAIL, "sin vincular: no hay canales con Veltra");
  Resultado r = linea("canales", "Canales con Veltra", Estado::FAIL, "");
  if (!c.estado) {
    r.mensaje = "el agente no ha dejado estado.json: no habla con Veltra";
  } else if (c.edad_estado > cli::FRESCO_AGENTE) {
    // The connection flags of an old file say nothing about the present, so age is judged before
    // they are read.
    r.mensaje = "estado.json es de hace " + segundos(c.edad_estado) + ": el agente no habla con Veltra";
  } else {
    const bool st = c.estado->status_connected;
    const bool cmd = c.estado->commands_connected;
    const std::string hace = " (estado.json de hace " + segundos(c.edad_estado) + ")";
    // Both channels are needed for OK; with just one the line still fails and names which of them
    // is missing.
    if (st && cmd) return linea("canales", "Canales con Veltra", Estado::OK, "estado y ordenes conectados" + hace);
    if (st || cmd)
      r.mensaje = std::string("a medias: estado ") + (st ? "si" : "no") + ", ordenes " + (cmd ? "si" : "no") + hace;
    else r.mensaje = "sin conexion con Veltra" + hace;
  }
  c.arreglo_agente(r, "veltra-notify");
  return r;
}

Resultado check_agente(Contexto& c) {
  Json holder = veltra::RunLock(c.settings.data_dir()).holder();
  // Whoever holds the lock in the data directory is serving, be it the desktop application or the
  // agent, so the systemd units are not asked: they may rightly be stopped while the application
  // does the work.
  if (holder.is_object() && !holder.empty()) {
    std::string quien = holder.value("owner", Json()) == veltra::RunLock::APP ? "la app de escritorio" : "el agente";
    return linea("agente", "Agente", Estado::OK,
                 strfmt("%s sirve (pid %s, tiene %s)", quien, texto(holder.value("pid", Json()), "?"), veltra::LOCK_FILE));
  }
  if (!c.systemd) {
    Resultado r = linea("agente", "Agente", Estado::FAIL,
                        std::string("no hay agente en marcha (nadie tiene ") + veltra::LOCK_FILE + ")");
    c.arreglo_agente(r, "");
    return r;
  }
  std::vector<std::string> parados;
  // systemctl is-active exits with 0 only for an active unit, so the exit status is enough and its
  // output is not read.
  for (const auto& unit : cli::UNITS)
    if (!corre({"systemctl", "is-active", unit}).ok()) parados.push_back(unit);
  if (parados.empty()) return linea("agente", "Agente", Estado::OK, "veltra-upnp y veltra-notify en marcha");
  std::string lista;
  for (const auto& u : parados) lista += (lista.empty() ? "" : " y ") + u;
  Resultado r = linea("agente", "Agente", Estado::FAIL, lista + (parados.size() > 1 ? " parados" : " parado"));
  // One command starts all the stopped units and leaves out those already running.
  Argv argv = {"systemctl", "start"};
  argv.insert(argv.end(), parados.begin(), parados.end());
  r.arreglo = {argv};
  return r;
}

// Runs the fix's commands in order, stopping at the first failure.
std::pair<bool, std::string> aplica(const Resultado& r) {
  // The commands build on each other, so a later one is not tried after a failure. The error names
  // the command that failed and quotes its output uncut. On success the text is empty, which
  // con_arreglo passes on as "no error".
  for (const auto& argv : r.arreglo) {
    veltra::log_info(lc_doctor(), "arreglo de %s: %s", r.id, veltra::describe_argv(argv));
    veltra::RunResult res = corre(argv);
    if (!res.ok()) return {false, veltra::describe_argv(argv) + ": " + salida_de_error(res, std::string::npos)};
  }
  return {true, {}};
}

}  // namespace

// The names used in the JSON report; the console has its own words in palabra_de, so the two can
// change apart.
const char* nombre(Estado estado) {
  switch (estado) {
    case Estado::OK: return "OK";
    case Estado::WARN: return "WARN";
    case Estado::FAIL: return "FAIL";
  }
  return "?";
}

// linea_informe pads these words to five characters by subtracting their length from 5 in unsigned
// arithmetic, so none may be longer than that.
const char* palabra_de(Estado estado) {
  switch (estado) {
    case Estado::OK: return "BIEN";
    case Estado::WARN: return "AVISO";
    case Estado::FAIL: return "FALLO";
  }
  return "?";
}

// Decides whether one line of "iptables -S" masquerades the network red. "-A POSTROUTING -s RED !
// -d RED -j MASQUERADE" does, and so does a rule with no source at all, while one whose only
// source is another network doesn't. Sources are compared as text, so red has to be written as the
// program prints it. Other conditions, such as an output interface, have no influence on the
// answer.
bool regla_nat_cubre(const std::string& regla, const std::string& red) {
  std::stringstream words(regla);
  std::vector<std::string> w;
  for (std::string x; words >> x;) w.push_back(x);
  if (w.size() < 2 || w[0] != "-A" || w[1] != "POSTROUTING") return false;
  bool masquerade = false, fuente = false, otra_fuente = false;
  // Stops one word before the end because each option is read together with the word that follows
  // it.
  for (size_t i = 2; i + 1 < w.size(); ++i) {
    if (w[i] == "-j" && w[i + 1] == "MASQUERADE") masquerade = true;
    if (w[i] == "-s") {
      // "! -s X" excludes the source instead of naming it.
      bool negada = i > 0 && w[i - 1] == "!";
      (w[i + 1] == red && !negada ? fuente : otra_fuente) = true;
    }
  }
  // fuente wins if both flags are set; with neither, the rule applies to all sources and so covers
  // this network too.
  return masquerade && (fuente || !otra_fuente);
}

namespace {

using Check = Resultado (*)(Contexto&);
// One row of the table that drives the report: its order is the order of the lines, and its two
// flags decide whether a check is run at all.
struct Paso {
  Check check;
  const char* titulo;  // the longest title the check may give its line
  bool antes_del_setup;  // means something on a machine not linked yet
  bool solo_ipv6 = false;  // only with wireguard.ipv6 on
};
// In the order of the report. Before setup only the account, the network and
// the clock mean anything: the server file, its interface, forwarding, NAT,
// the firewall rule, the router port and the agent are what setup makes.
const Paso PASOS[] = {
    {check_cuenta, "Cuenta", true},
    {check_interfaz, "Interfaz WireGuard", false},
    {check_reenvio, "Reenvio IP", false},
    {check_nat, "NAT de la VPN", false},
    {check_reenvio6, "Reenvio IPv6", false, true},
    {check_nat6, "NAT IPv6", false, true},
    {check_cortafuegos, "Cortafuegos", false},
    {check_puerto, "Puerto en el router", false},
    {check_red, "Red", true},
    {check_clientes, "Clientes", false},
    {check_reloj, "Reloj", true},
    {check_canales, "Canales con Veltra", false},
    {check_agente, "Agente", false},
};

// Every check in PASOS needs an entry here. at() throws for an unknown one, and revisar calls this
// inside a thread's catch block, from where the exception would end the process.
const char* id_de(Check check) {
  static const std::map<Check, const char*> IDS = {
      {check_cuenta, "cuenta"},   {check_interfaz, "interfaz"}, {check_reenvio, "reenvio"}, {check_nat, "nat"},
      {check_cortafuegos, "cortafuegos"}, {check_puerto, "puerto"}, {check_red, "red"}, {check_clientes, "clientes"},
      {check_reloj, "reloj"},     {check_canales, "canales"},   {check_agente, "agente"},
      {check_reenvio6, "reenvio6"}, {check_nat6, "nat6"}};
  return IDS.at(check);
}

// Checks still running on a thread of their own after their report was given.
std::atomic<int> g_sin_terminar{0};

// Runs a check, applies its commands if it isn't OK and has any, then checks again so that the
// line shows the state after the fix. Without a fix the first result is returned and arreglado
// stays unset, which the reports read as "nothing was tried".
Resultado con_arreglo(Contexto& c, Check check) {
  Resultado r = check(c);
  if (!c.opciones.arreglar || r.estado == Estado::OK || r.arreglo.empty()) return r;
  auto [ok, error] = aplica(r);
  Resultado despues = check(c);
  // Both conditions count: commands that ran well but left the check failing give false with an
  // empty error, which linea_informe words differently from a command that failed.
  despues.arreglado = ok && despues.estado == Estado::OK;
  despues.error_arreglo = error;
  despues.arreglo = r.arreglo;  // what was run
  return despues;
}

}  // namespace

// Measured over the whole table, skipped checks included, so the column is fixed before the first
// line is printed. Bytes equal columns here because the titles are plain ASCII.
size_t ancho_titulos() {
  size_t ancho = 0;
  for (const auto& p : PASOS) ancho = std::max(ancho, std::string(p.titulo).size());
  return ancho;
}

// Can be above zero even when every result arrived in time, since a thread posts its result before
// it counts itself out.
int sin_terminar() { return g_sin_terminar; }

std::vector<Resultado> revisar(const Settings& settings, const Opciones& opciones,
                               const std::function<void(const Resultado&)>& al_saber) {
  // Shared with the threads, so the context lives until the last check lets go of it, even after
  // this function has returned. Building it reads the credentials and the state file before any
  // check starts.
  auto c = std::make_shared<Contexto>(settings, opciones);
  std::vector<Check> checks;
  for (const auto& p : PASOS)
    if ((c->cred || p.antes_del_setup) && (!p.solo_ipv6 || settings.ipv6())) checks.push_back(p.check);
  std::vector<Resultado> out;
  // Runs on the caller's thread in both modes, so al_saber is not called from two threads at once
  // and gets the lines in table order.
  auto dar = [&](Resultado r) {
    if (al_saber) al_saber(r);
    out.push_back(std::move(r));
  };
  // opciones.limite plays no part in this mode: each check and its commands are waited for until
  // they end.
  if (opciones.arreglar) {
    // One after the other: a fix may change what the next check finds (a
    // restarted interface brings its NAT rule back, which must not be added twice).
    for (Check check : checks) dar(con_arreglo(*c, check));
    return out;
  }
  // The checks ask different things (files, tables, the router, the
  // internet): all at once, each line given as soon as it and those before
  // it are known, none waited for past the bound.
  struct Buzon {
    // Guards resultados between the threads that fill it and the loop below that reads it.
    std::mutex mutex;
    std::condition_variable cambio;
    std::vector<std::optional<Resultado>> resultados;
  };
  auto buzon = std::make_shared<Buzon>();
  // Sized before any thread starts and not resized later; each thread fills only the slot of its
  // own index.
  buzon->resultados.resize(checks.size());
  for (size_t i = 0; i < checks.size(); ++i) {
    // Counted before the thread exists, so sin_terminar() cannot miss one that has yet to begin.
    ++g_sin_terminar;
    // Everything is captured by value, because the thread is detached and may outlive this call.
    // mutable lets it release its two shared pointers before it counts itself out.
    std::thread([c, buzon, i, check = checks[i]]() mutable {
      Resultado r;
      try {
        r = check(*c);
      } catch (const std::exception& e) {
        // An exception that left the thread would terminate the program, so it becomes a warning
        // under the check's own id and title.
        r = linea(id_de(check), "?", Estado::WARN, std::string("no se pudo comprobar: ") + e.what());
        for (const auto& p : PASOS)
          if (p.check == check) r.titulo = p.titulo;
      }
      {
        std::lock_guard lock(buzon->mutex);
        buzon->resultados[i] = std::move(r);
      }
      buzon->cambio.notify_all();
      // Counted out only once nothing of the check's is left to release.
      c.reset();
      buzon.reset();
      --g_sin_terminar;
    }).detach();
  }
  // One deadline for all, not one for each: with a limit of 20 s, if the first check uses all of
  // it, the others are given whatever they have ready by then and the whole wait stays near 20 s.
  // The steady clock keeps a time correction from moving it.
  const auto hasta = std::chrono::steady_clock::now() + std::chrono::duration<double>(opciones.limite);
  for (size_t i = 0; i < checks.size(); ++i) {
    std::unique_lock lock(buzon->mutex);
    // The condition is tested before sleeping, so a result that came in while an earlier line was
    // awaited is taken at once, even past the deadline.
    buzon->cambio.wait_until(lock, hasta, [&] { return buzon->resultados[i].has_value(); });
    if (buzon->resultados[i]) {
      // Copied under the lock and handed over after releasing it, so a slow al_saber doesn't hold
      // up threads that want to post their results.
      Resultado r = *buzon->resultados[i];
      lock.unlock();
      dar(std::move(r));
      continue;
    }
    lock.unlock();
    const char* titulo = "?";
    for (const auto& p : PASOS)
      if (p.check == checks[i]) titulo = p.titulo;
    // A result that comes in after this is left unread in the mailbox; the line is not corrected.
    dar(linea(id_de(checks[i]), titulo, Estado::WARN,
              strfmt("sin respuesta en %s s: no se pudo comprobar", std::llround(opciones.limite))));
  }
  return out;
}

// The text a user can paste: two commands become "sudo A && sudo B", which stops at the first
// failure just as aplica does. The sudo exists only here, since aplica runs the bare commands.
// Without commands the hint is returned, possibly empty.
std::string texto_arreglo(const Resultado& r) {
  std::string out;
  for (const auto& argv : r.arreglo) out += (out.empty() ? "sudo " : " && sudo ") + veltra::describe_argv(argv);
  return out.empty() ? r.pista : out;
}

// Warnings do not affect the status: 1 needs at least one FAIL, and an empty list gives 0.
int codigo_salida(const std::vector<Resultado>& resultados) {
  for (const auto& r : resultados)
    if (r.estado == Estado::FAIL) return 1;
  return 0;
}

std::string cabecera_informe(bool color) {
  cli::Estilo e;
  e.color = color;
  return e.negrita("Veltra doctor") + "  " + e.gris(host_name()) + "\n";
}

std::string linea_informe(const Resultado& r, bool color) {
  cli::Estilo e;
  e.color = color;
  // A title longer than those in the table widens only its own line. It also keeps the subtraction
  // further down from going below zero in unsigned arithmetic.
  const size_t ancho = std::max(ancho_titulos(), r.titulo.size());
  std::string palabra = palabra_de(r.estado);
  // Padded before it is coloured, as the invisible colour codes would otherwise be counted in the
  // width.
  palabra += std::string(5 - palabra.size(), ' ');
  palabra = r.estado == Estado::OK ? e.verde(palabra) : r.estado == Estado::WARN ? e.ambar(palabra) : e.rojo(palabra);
  std::string out = "  " + palabra + "  " + r.titulo + std::string(ancho - r.titulo.size(), ' ') + "  " + r.mensaje + "\n";
  const std::string arreglo = texto_arreglo(r);
  // Nine spaces for the margin of 2, the word of 5 and the gap of 2, then the title column and its
  // gap: the remedy starts exactly below the message.
  const std::string sangria = "         " + std::string(ancho, ' ') + "  ";
  // Three outcomes of a fix that was tried: it worked, a command failed, or the commands ran and
  // the check is still not OK. The last suggests looking again later, as a restarted service may
  // need time to show its effect.
  if (r.arreglado) {
    if (*r.arreglado) out += sangria + "arreglado con:  " + arreglo + "\n";
    else if (!r.error_arreglo.empty()) out += sangria + "el arreglo fallo: " + r.error_arreglo + "\n";
    else out += sangria + "hecho:  " + arreglo + "; sigue igual (vuelve a mirar en un minuto)\n";
  } else if (r.estado != Estado::OK && !arreglo.empty()) {
    out += sangria + "arreglo:  " + arreglo + "\n";
  }
  return out;
}

std::string resumen_informe(const std::vector<Resultado>& resultados) {
  // Indexed by the numeric value of Estado, which must therefore run OK, WARN, FAIL from 0. A
  // further state would need a larger array here and in informe_json.
  int n[3] = {0, 0, 0};
  bool arreglable = false, vinculado = true;
  for (const auto& r : resultados) {
    ++n[static_cast<int>(r.estado)];
    // --fix is advertised only if some line has commands that were not tried yet; a hint alone
    // doesn't count, because --fix cannot carry it out.
    if (r.estado != Estado::OK && !r.arreglado && !r.arreglo.empty()) arreglable = true;
    if (r.id == "cuenta" && r.estado != Estado::OK) vinculado = false;
  }
  // On an unlinked machine the counts give way to the one step that has to come first.
  if (!vinculado)
    return strfmt("\nEste equipo aun no esta vinculado: lo primero es  sudo veltra setup -e %s\n", cli::EJEMPLO_CORREO);
  std::string out = strfmt("\n%s bien, %s aviso(s), %s fallo(s).", n[0], n[1], n[2]);
  if (arreglable) out += " Para aplicar los arreglos:  sudo veltra doctor --fix";
  return out + "\n";
}

std::string informe(const std::vector<Resultado>& resultados, bool color, bool punto_medio) {
  (void)punto_medio;  // no separator in this report
  std::string out = cabecera_informe(color);
  for (const auto& r : resultados) out += linea_informe(r, color);
  return out + resumen_informe(resultados);
}

Json informe_json(const std::vector<Resultado>& resultados) {
  Json checks = Json::array();
  int n[3] = {0, 0, 0};
  for (const auto& r : resultados) {
    ++n[static_cast<int>(r.estado)];
    Json item = {{"id", r.id}, {"titulo", r.titulo}, {"estado", nombre(r.estado)}, {"mensaje", r.mensaje}};
    const std::string arreglo = texto_arreglo(r);
    // The key is present in every item, with null when there is no remedy. arreglado and
    // error_arreglo, in contrast, appear only where a fix was tried.
    item["arreglo"] = arreglo.empty() ? Json() : Json(arreglo);
    if (r.arreglado) {
      item["arreglado"] = *r.arreglado;
      item["error_arreglo"] = r.error_arreglo.empty() ? Json() : Json(r.error_arreglo);
    }
    checks.push_back(std::move(item));
  }
  Json out;
  // Follows the exit status, so a report with warnings but no failure still has ok set to true.
  out["ok"] = codigo_salida(resultados) == 0;
  out["resumen"] = {{"OK", n[0]}, {"WARN", n[1]}, {"FAIL", n[2]}};
  out["checks"] = std::move(checks);
  return out;
}

std::string texto_json(const Json& informe) {
  // Values read from files may hold bytes that are not UTF-8 (a Latin-1
  // name): replaced, never the end of the report.
  return informe.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// For when no check could be run. With JSON asked for, the output remains a parseable document
// with ok and an empty checks list, plus the reason in error; otherwise the reason goes to the
// error stream. The status returned is a separate constant, not the one derived from a report.
int no_se_pudo(const Opciones& opciones, const std::string& motivo) {
  if (opciones.json) {
    Json out;
    out["ok"] = false;
    out["error"] = motivo;
    out["checks"] = Json::array();
    std::cout << texto_json(out) << std::endl;
  } else {
    std::cerr << motivo << std::endl;
  }
  return NO_SE_PUDO;
}

int main_doctor(const std::optional<std::string>& config, const Opciones& opciones) {
  std::optional<Settings> settings;
  try {
    // Settings are loaded before root is demanded, so a bad configuration is reported even to an
    // ordinary user. The sweep of temporary files waits for root, and an exception from it ends
    // the run like a configuration error.
    settings = cli::cargar_settings(config);
    if (cli::es_root()) sweep_own_temporaries(*settings);
  } catch (const std::exception& e) {
    return no_se_pudo(opciones, std::string("ERROR: ") + e.what());
  }
  return cmd_doctor(*settings, opciones);
}

int cmd_doctor(const Settings& settings, const Opciones& opciones) {
  // The server file, the firewall tables and the state files are root's.
  if (!cli::es_root()) {
    const std::string accion = opciones.arreglar ? "doctor --fix" : "doctor";
    return no_se_pudo(opciones, strfmt("Hace falta root para %s. Prueba con: sudo veltra %s", accion, accion));
  }
  std::vector<Resultado> resultados;
  if (opciones.json) {
    // No callback in this mode: the document is printed whole once all the results are in, so
    // nothing else mixes with it on the standard output.
    resultados = revisar(settings, opciones);
    std::cout << texto_json(informe_json(resultados)) << std::endl;
  } else {
    // Each line as soon as it is known: a slow network shows as the line
    // being waited for, not as a silent terminal.
    const bool color = cli::Estilo::de_la_consola().color;
    std::cout << cabecera_informe(color) << std::flush;
    resultados = revisar(settings, opciones, [&](const Resultado& r) { std::cout << linea_informe(r, color) << std::flush; });
    std::cout << resumen_informe(resultados) << std::flush;
  }
  const int codigo = codigo_salida(resultados);
  if (sin_terminar() > 0) {
    // A check past the bound still runs on its thread: end here rather than
    // wait for it, without the process-wide clean-up it may still use.
    std::fflush(nullptr);
    // _Exit runs no destructors or exit handlers and need not write out buffered output, so the
    // flush has to come before it. The status is the same one that a normal return would give.
    std::_Exit(codigo);
  }
  return codigo;
}

}  // namespace ostrel::doctor
