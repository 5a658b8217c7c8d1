/*
 * Wraps the agent's settings, backend, interface, relay and server file calls for the console
 * commands, mostly turning exceptions into plain results. A command first gets its settings here,
 * then passes them to the other helpers; the client helpers work on the backend that peer_backend
 * built from those settings. Failures become null, false, an empty list or no value, with a log
 * line, so a caller can't tell "none" from "could not ask". The thin wrappers around the server
 * file and its unit catch nothing, so their exceptions reach the caller.
 */
#include "ostrel/cli_agente.h"

#include <iostream>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "base/files.h"
#include "base/log.h"
#include "ostrel/agentfiles.h"
#include "ostrel/cli.h"
#include "ostrel/relay.h"
#include "ostrel/servidor_linux.h"
#include "ostrel/wireguard/backend.h"
#include "ostrel/wireguard/keys.h"
#include "ostrel/wireguard/tunnel.h"
#include "ostrel/wireguard/wgconf.h"

VELTRA_LOGGER(lc_cli, "veltra")

namespace ostrel::cli {

Settings cargar_settings(const std::optional<std::string>& config, const Json& overrides) {
  if (config) {
    std::error_code ec;
    // The error_code overload returns false instead of throwing, so a directory or a path that
    // cannot be examined is refused just like a missing file.
    if (!fs::is_regular_file(*config, ec))
      throw ConfigNoExiste("No existe el fichero de configuracion " + *config + " (--config).");
  }
  return Settings::load(config ? std::optional<fs::path>(*config) : std::nullopt, overrides);
}

// On success `codigo` is left untouched, so it means something only when the result is empty.
std::optional<Settings> settings_del_comando(const std::optional<std::string>& config, int& codigo) {
  try {
    Settings settings = cargar_settings(config);
    // Every command starts by clearing what a power cut left half-written
    // (as root; a user's `veltra status` cannot and need not).
#ifndef _WIN32
    if (::geteuid() == 0)
#endif
      sweep_own_temporaries(settings);
    return settings;
  } catch (const SettingsError& e) {
    // ConfigNoExiste arrives here too, being a SettingsError, which is how a mistyped --config
    // gets status 2 rather than 1.
    std::cerr << "ERROR: " << e.what() << std::endl;
    codigo = 2;
  } catch (const std::exception& e) {
    std::cerr << "ERROR: " << e.what() << std::endl;
    codigo = SIN_VINCULAR;
  }
  return std::nullopt;
}

std::shared_ptr<wireguard::WireGuardBackend> peer_backend(const Settings& settings) {
  try {
    return std::shared_ptr<wireguard::WireGuardBackend>(wireguard::get_backend(settings));
  } catch (const std::exception& e) {
    veltra::log_debug(lc_cli(), "sin backend de pares: %s", e.what());
  }
  return nullptr;
}

bool interfaz_arriba(const std::string& interface) {
  try {
    return wireguard::is_up(interface);
  } catch (const std::exception& e) {
    veltra::log_debug(lc_cli(), "is_up %s: %s", interface, e.what());
  }
  return false;
}

Json lista_clientes(wireguard::WireGuardBackend* backend) {
  if (backend) {
    try {
      Json list = backend->connected_clients();
      // An answer that is not an array falls through to the empty one below, so callers can
      // iterate without checking the type.
      if (list.is_array()) return list;
    } catch (const std::exception& e) {
      veltra::log_debug(lc_cli(), "connected_clients: %s", e.what());
    }
  }
  return Json::array();
}

std::vector<std::string> nombres_clientes(wireguard::WireGuardBackend* backend) {
  if (!backend) return {};
  try {
    return backend->list_clients();
  } catch (const std::exception& e) {
    veltra::log_warning(lc_cli(), "no se pudo leer la lista de clientes: %s", e.what());
    return {};
  }
}

int borrar_clientes(wireguard::WireGuardBackend* backend) {
  int removed = 0;
  std::vector<std::string> names = nombres_clientes(backend);
  // A null backend gives no names, so the loop body never dereferences it. Each client has its own
  // try: with three names where the second throws, the third is still removed and the result is 2.
  // A false from remove_client is not counted either.
  for (const auto& name : names) {
    try {
      if (backend->remove_client(name)) ++removed;
    } catch (const std::exception& e) {
      veltra::log_warning(lc_cli(), "no se pudo borrar el cliente %s: %s", name, e.what());
    }
  }
  return removed;
}

void relay_abajo(const Settings& settings, wireguard::WireGuardBackend* backend) {
  try {
    RelayTunnel(settings, backend).disable();
  } catch (const std::exception& e) {
    veltra::log_debug(lc_cli(), "relay disable: %s", e.what());
  }
}

std::optional<std::string> unidad_servidor(const Settings& settings) {
  return unidad_tunel(settings);
}

std::vector<std::string> crear_servidor(const Settings& settings, int port) {
  return crear_servidor_si_falta(settings, port);
}

bool borrar_servidor(const Settings& settings) {
  return borrar_servidor_si_es_nuestro(settings);
}

std::optional<std::string> clave_publica_servidor(const Settings& settings) {
  try {
    fs::path conf = settings.server_conf();
    if (!fs::exists(conf)) return std::nullopt;
    auto key = wireguard::parse(veltra::read_file_or_throw(conf)).get("PrivateKey");
    // An empty PrivateKey counts as no key and never reaches the derivation.
    if (!key || key->empty()) return std::nullopt;
    return wireguard::public_from_private(*key);
  } catch (const std::exception& e) {
    veltra::log_debug(lc_cli(), "clave publica del servidor: %s", e.what());
  }
  return std::nullopt;
}

}  // namespace ostrel::cli
