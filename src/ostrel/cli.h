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

// systemd runs this machine: `systemctl` on the search path and the
// run-time marker directory present.
bool hay_systemd();
// Tests point the marker directory elsewhere (empty restores /run/systemd/system).
void _set_systemd_dir(const fs::path& dir);

// The server's unit (when it has one and its file exists) and the agent's units.
std::vector<std::string> _unidades(const Settings& settings);
// "tunel", "upnp", "notify".
std::string nombre_corto(const std::string& unit);

// The "Puerto" value of the status report.
std::string _linea_puerto(const Estilo& e, const std::optional<Json>& agente, const std::optional<Json>& upnp,
                          const Json& credenciales, bool server_up, bool relay_up);

// Lines releasing this machine's router mappings (nothing without a ports file).
std::vector<std::string> _soltar_puertos_router(const Settings& settings);

// Relay tunnel down, local clients removed, link data and relay identity
// deleted; the number of clients removed. Never fails.
int _limpiar_local(const Settings& settings, wireguard::WireGuardBackend* backend = nullptr);

// The backend retired this machine: release, clean up, leave the boot
// sequence, end the process with 0.
[[noreturn]] void retirar_equipo(const Settings& settings, wireguard::WireGuardBackend* backend = nullptr);

// The effective user is root (a system without user ids counts as root);
// otherwise "Hace falta root para <accion>. Prueba con: sudo veltra <accion>"
// on standard error and false.
bool exigir_root(const std::string& accion);

// Subcommands (argument vectors without the program name); each returns the exit code.
int cmd_status(const Settings& settings, bool quick);
int cmd_accion(const Settings& settings, const std::string& accion);
int cmd_logs(const Settings& settings, int lines, bool follow);
int cmd_unlink(const Settings& settings, bool yes, const std::optional<std::string>& password, bool password_stdin);
int cmd_desinstalar(const Settings& settings);

}  // namespace cli

// The whole command: `veltra [--version] [--config PATH] <subcommand> ...`.
int veltra_command(int argc, const char* const* argv);

}  // namespace ostrel
