#pragma once
// The WireGuard server of a headless Linux machine (VPS, small board), where
// no desktop application creates it: the setup command creates the server
// file when there is none, and the command-line tool starts, enables and
// removes its systemd unit together with the agent's. Only for native Linux
// machines (not the PiVPN backend).

#include <optional>
#include <string>
#include <vector>

#include "ostrel/config.h"

namespace ostrel {

// Default server network: server address and prefix.
inline constexpr const char* RED = "10.8.0.1/24";
inline constexpr const char* WG_CONF_DIR = "/etc/wireguard";
// File in the data directory naming the server file this system created: the
// only proof that the server file is ours and may be deleted.
inline constexpr const char* NOTA_CREADO = "servidor-wireguard-de-veltra";

// Linux with the native peer backend.
bool es_linux_nativo(const Settings& settings);

// The server file for a private key, port and network. The NAT rule is not
// tied to an output interface: it masquerades whatever leaves the VPN network,
// so a machine moving from cable to Wi-Fi, or a VPS with unusual interface
// names, keeps its clients online. Throws std::invalid_argument when `red` is
// not an address with prefix.
std::string contenido_servidor(const std::string& private_key, int port, const std::string& red = RED);

// Creates the server file (new key, mode 0600 from the start) unless one
// exists, which is never touched; lines for the user. File-system errors
// while creating the server file propagate.
std::vector<std::string> crear_servidor_si_falta(const Settings& settings, int port);

// The creation note names the server file, and it exists.
bool servidor_es_nuestro(const Settings& settings);

// Deletes the server file only when the creation note names it; true if it
// did. Call it before the data directory is removed (the note lives there).
bool borrar_servidor_si_es_nuestro(const Settings& settings);

// "wg-quick@<interface>" when the server file is /etc/wireguard/<interface>.conf
// on a native Linux machine; nothing otherwise (wg-quick@ reads only there).
std::optional<std::string> unidad_tunel(const Settings& settings);

}  // namespace ostrel
