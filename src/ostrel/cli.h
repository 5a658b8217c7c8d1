#pragma once
// `veltra`: the everyday tool of a machine without a screen. Links it
// (`setup`), starts and stops the server with its agent (systemd units
// "veltra-upnp", "veltra-notify" and the server's wg-quick@ unit), reports the
// state the agent leaves on disk, shows the log, unlinks the machine and
// cleans up when the package is removed.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "ostrel/config.h"
#include "ostrel/provisioning.h"

namespace ostrel {

namespace wireguard {
class WireGuardBackend;
}

namespace cli {

inline const std::vector<std::string> UNITS = {"veltra-upnp", "veltra-notify"};

// Exit codes.
inline constexpr int OK = 0;
inline constexpr int SIN_VINCULAR = 1;  // not linked (and most failures)
inline constexpr int PARADO = 2;        // linked but not serving
inline constexpr int SIN_SYSTEMD = 3;   // systemd does not run this machine

// Seconds after which a state file counts as absent.
inline constexpr double FRESCO_AGENTE = 90;
inline constexpr double FRESCO_UPNP = 300;

inline constexpr const char* ESTADO_FILE = "estado.json";
inline constexpr const char* RELAY_INTERFACE = "wg-relay";
// The address shown in the hints.
inline constexpr const char* EJEMPLO_CORREO = "tu@correo.com";

// How the output looks: colour codes only on a terminal; the middle dot only
// where the output's encoding can write it.
struct Estilo {
  bool color = false;
  bool punto_medio = true;
  // From standard output (isatty) and the locale's character set.
  static Estilo de_la_consola();
  std::string sep() const;
  std::string pinta(const std::string& text, int code) const;
  std::string verde(const std::string& t) const { return pinta(t, 32); }
  std::string rojo(const std::string& t) const { return pinta(t, 31); }
  std::string gris(const std::string& t) const { return pinta(t, 90); }
  std::string negrita(const std::string& t) const { return pinta(t, 1); }
  std::string ambar(const std::string& t) const { return pinta(t, 33); }
};

// Whether a character set (nl_langinfo(CODESET) style name) can write "·".
bool admite_punto_medio(const std::string& codeset);

// Age of a handshake at `now` (both seconds since the epoch): "nunca",
// "ahora", "hace N min", "hace N h", "hace N dias".
std::string _hace(const Json& when, double now);

// A state file when it can be read, is a JSON object and its `ts` is no
// older than `limite` seconds at `now`; nothing otherwise.
std::optional<Json> _leer_estado(const fs::path& path, double limite, double now);
// " por PCP": the protocol that mapped, from a port-mapping result; "" when it names none.
std::string por_protocolo(const Json& upnp);

// systemd runs this machine: `systemctl` on the search path and the
// run-time marker directory present.
bool hay_systemd();
// Tests point the marker directory elsewhere (empty restores /run/systemd/system).
void _set_systemd_dir(const fs::path& dir);

// The server's unit (when it has one and its file exists) and the agent's units.
std::vector<std::string> _unidades(const Settings& settings);

// The drop-in, below systemd's folder of the administrator's units, that
// orders veltra-notify after the server's own unit: that unit is named after
// the interface in config.yaml, which the package's unit file cannot know.
inline constexpr const char* ORDEN_NOTIFY = "veltra-notify.service.d/10-veltra-tunel.conf";
// Tests point systemd's folder elsewhere (empty restores /etc/systemd/system).
void _set_unit_dir(const fs::path& dir);
// Writes the drop-in when the server has a unit, removes it when not; true
// when that changed anything (systemd must then reload its units).
bool _orden_tras_tunel(const Settings& settings);
// Removes the drop-in (and its folder when empty); true when there was one.
bool _quitar_orden_tras_tunel();
// _orden_tras_tunel, then `systemctl daemon-reload` when it changed anything
// and systemd runs this machine. Errors are logged, never raised.
void ordenar_unidades(const Settings& settings);
// "tunel", "upnp", "notify".
std::string nombre_corto(const std::string& unit);

// The "Puerto" value of the status report.
std::string _linea_puerto(const Estilo& e, const std::optional<Json>& agente, const std::optional<Json>& upnp,
                          const AgentLink& enlace, bool server_up, bool relay_up);

// Lines releasing this machine's router mappings (nothing without a ports file).
std::vector<std::string> _soltar_puertos_router(const Settings& settings);

// Relay tunnel down, local clients removed, link data and relay identity
// deleted; the number of clients removed. Never fails.
int _limpiar_local(const Settings& settings, wireguard::WireGuardBackend* backend = nullptr);

// The backend retired this machine: release, clean up, leave the boot
// sequence, end the process with 0.
[[noreturn]] void retirar_equipo(const Settings& settings, wireguard::WireGuardBackend* backend = nullptr);

// The effective user is root (a system without user ids counts as root).
bool es_root();

// The effective user is root (a system without user ids counts as root);
// otherwise "Hace falta root para <accion>. Prueba con: sudo veltra <accion>"
// on standard error and false.
bool exigir_root(const std::string& accion);

// Without systemd, the commands that start what does not run: the server
// interface (`wg-quick up`), the agent (`notify`) and, when there are router
// ports to keep, `upnp`; each in the background.
std::vector<std::string> _arranque_a_mano(const Settings& settings, bool server_up, bool agente_vivo, bool upnp_vivo);

// Subcommands (argument vectors without the program name); each returns the exit code.
int cmd_status(const Settings& settings, bool quick);
int cmd_accion(const Settings& settings, const std::string& accion);
// `veltra ipv6 on|off` (root, linked machine): wireguard.ipv6 in config.yaml,
// and the server file brought to it; the interface takes it at its next start.
int cmd_ipv6(const Settings& settings, bool on);
// config.yaml's text with wireguard.ipv6 set, the rest kept where a line edit can.
std::string _poner_ipv6_en_yaml(const std::string& text, bool on);
// Brings the server file of a native Linux machine to wireguard.ipv6; true
// when it was rewritten. Failures are logged.
bool aplicar_ipv6_al_servidor(const Settings& settings);
int cmd_logs(const Settings& settings, int lines, bool follow);
int cmd_unlink(const Settings& settings, bool yes, const std::optional<std::string>& password, bool password_stdin);
int cmd_desinstalar(const Settings& settings);

// The package's own folder for notes between its maintainer scripts, and the
// two notes: what a purge deletes (one absolute path a line) and that the
// units started with the system before a removal (a reinstall enables them
// again). Tests point the folder elsewhere (empty restores the real one).
inline constexpr const char* ESTADO_PAQUETE = "/var/lib/veltra-server";
inline constexpr const char* LISTA_PURGA = "purgar";
inline constexpr const char* ARRANCABA = "arrancaba";
void _set_estado_paquete(const fs::path& dir);

// What a purge deletes: the server file when this system created it, the
// drop-in (its folder when nothing else is in it), and the data directory
// when it may go whole (named "veltra", two levels below the root at least).
std::vector<fs::path> _lista_de_purga(const Settings& settings);

// The package's removal, which is not its purge: the units stopped and out of
// the boot sequence, the router mappings released, the relay tunnel down.
// Configuration, credentials, clients and the server file stay, so that
// installing the package again serves again without a new setup; the purge
// then deletes what the list written here names.
int cmd_quitar_paquete(const Settings& settings);

}  // namespace cli

// The whole command: `veltra [--version] [--config PATH] <subcommand> ...`.
int veltra_command(int argc, const char* const* argv);

}  // namespace ostrel
