#pragma once
// The agent pieces the console commands reach: the peer backend and its
// client list, the tunnel interfaces, the relay tunnel and the headless
// server file. Gathered here so that the commands read as their steps.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.h"
#include "ostrel/config.h"

namespace ostrel {
namespace wireguard {
class WireGuardBackend;
}

namespace cli {

// An explicit configuration path (--config) that does not exist. Like a
// value that config.yaml's schema refuses, it ends a command with status 2.
class ConfigNoExiste : public SettingsError {
 public:
  using SettingsError::SettingsError;
};

// The agent settings from --config when given (it must exist: a mistyped
// path must not quietly fall back to the system's configuration and its
// backend), else from the default config.yaml. YAML errors name the file.
Settings cargar_settings(const std::optional<std::string>& config, const Json& overrides = Json::object());
// cargar_settings for the `veltra` commands: on failure says why on standard
// error ("ERROR: ...") and gives nothing, with the exit code in `codigo`: 2
// for a --config that does not exist or a configuration that is not valid
// (not YAML, a value out of range), 1 for anything else (a file that cannot
// be read).
std::optional<Settings> settings_del_comando(const std::optional<std::string>& config, int& codigo);

// The peer backend of these settings; null where none can be built.
std::shared_ptr<wireguard::WireGuardBackend> peer_backend(const Settings& settings);
// Whether a WireGuard interface is up.
bool interfaz_arriba(const std::string& interface);
// Client status records (a list; empty on failure or when the backend
// answers with text).
Json lista_clientes(wireguard::WireGuardBackend* backend);
// Removes every local client; how many went. Errors skip the client.
int borrar_clientes(wireguard::WireGuardBackend* backend);
// The clients the server file names; none when there is no backend or the
// file cannot be read.
std::vector<std::string> nombres_clientes(wireguard::WireGuardBackend* backend);
// Relay tunnel down, direct-mode settings back (errors ignored).
void relay_abajo(const Settings& settings, wireguard::WireGuardBackend* backend);
// The server's systemd unit (wg-quick@<interface>) when it has one.
std::optional<std::string> unidad_servidor(const Settings& settings);
// Creates the server file when missing; lines for the user.
std::vector<std::string> crear_servidor(const Settings& settings, int port);
// Deletes the server file when this system created it.
bool borrar_servidor(const Settings& settings);
// Public key of the server file's PrivateKey; nothing on any failure.
std::optional<std::string> clave_publica_servidor(const Settings& settings);

}  // namespace cli
}  // namespace ostrel
