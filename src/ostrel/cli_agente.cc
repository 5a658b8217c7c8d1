#include "ostrel/cli_agente.h"

#include "base/files.h"
#include "base/log.h"

// Each piece below is used as soon as its library is part of the build (the
// peer backends, tunnel control, the relay tunnel and the headless server
// arrive separately); until then the commands work without it and say so in
// the debug log.
// (The build announces each library with VELTRA_HAVE_<LIB>: src/ostrel/cli.cmake.)
#ifdef VELTRA_HAVE_OSTREL_WIREGUARD
#define VELTRA_CLI_TUNNEL 1
#define VELTRA_CLI_KEYS 1
#include "ostrel/wireguard/keys.h"
#include "ostrel/wireguard/tunnel.h"
#include "ostrel/wireguard/wgconf.h"
#endif
#ifdef VELTRA_HAVE_PEER_BACKEND
#define VELTRA_CLI_BACKEND 1
#include "ostrel/wireguard/backend.h"
#endif
#if defined(VELTRA_HAVE_OSTREL_RELAY) && defined(VELTRA_CLI_BACKEND)
#define VELTRA_CLI_RELAY 1
#include "ostrel/relay.h"
#endif
#ifdef VELTRA_HAVE_OSTREL_SERVIDOR
#define VELTRA_CLI_SERVIDOR 1
#include "ostrel/servidor_linux.h"
#endif

VELTRA_LOGGER(lc_cli, "veltra")

namespace ostrel::cli {

namespace {
// list_clients gives names or client records.
[[maybe_unused]] std::string nombre_de(const std::string& name) { return name; }
template <typename Record>
[[maybe_unused]] std::string nombre_de(const Record& record) {
  return record.name;
}
}  // namespace

std::shared_ptr<wireguard::WireGuardBackend> peer_backend(const Settings& settings) {
#ifdef VELTRA_CLI_BACKEND
  try {
    return std::shared_ptr<wireguard::WireGuardBackend>(wireguard::get_backend(settings));
  } catch (const std::exception& e) {
    veltra::log_debug(lc_cli(), "sin backend de pares: %s", e.what());
  }
#else
  (void)settings;
#endif
  return nullptr;
}

bool interfaz_arriba(const std::string& interface) {
#ifdef VELTRA_CLI_TUNNEL
  try {
    return wireguard::is_up(interface);
  } catch (const std::exception& e) {
    veltra::log_debug(lc_cli(), "is_up %s: %s", interface, e.what());
  }
#else
  (void)interface;
#endif
  return false;
}

Json lista_clientes(wireguard::WireGuardBackend* backend) {
#ifdef VELTRA_CLI_BACKEND
  if (backend) {
    try {
      Json list = backend->connected_clients();
      if (list.is_array()) return list;
    } catch (const std::exception& e) {
      veltra::log_debug(lc_cli(), "connected_clients: %s", e.what());
    }
  }
#else
  (void)backend;
#endif
  return Json::array();
}

int borrar_clientes(wireguard::WireGuardBackend* backend) {
  int removed = 0;
#ifdef VELTRA_CLI_BACKEND
  if (!backend) return 0;
  std::vector<std::string> names;
  try {
    for (const auto& c : backend->list_clients()) names.push_back(nombre_de(c));
  } catch (const std::exception& e) {
    veltra::log_debug(lc_cli(), "list_clients: %s", e.what());
  }
  for (const auto& name : names) {
    try {
      if (backend->remove_client(name)) ++removed;
    } catch (const std::exception& e) {
      veltra::log_debug(lc_cli(), "remove_client %s: %s", name, e.what());
    }
  }
#else
  (void)backend;
#endif
  return removed;
}

void relay_abajo(const Settings& settings, wireguard::WireGuardBackend* backend) {
#ifdef VELTRA_CLI_RELAY
  try {
    RelayTunnel(settings, backend).disable();
  } catch (const std::exception& e) {
    veltra::log_debug(lc_cli(), "relay disable: %s", e.what());
  }
#else
  (void)settings;
  (void)backend;
#endif
}

std::optional<std::string> unidad_servidor(const Settings& settings) {
#ifdef VELTRA_CLI_SERVIDOR
  return unidad_tunel(settings);
#else
  (void)settings;
  return std::nullopt;
#endif
}

std::vector<std::string> crear_servidor(const Settings& settings, int port) {
#ifdef VELTRA_CLI_SERVIDOR
  return crear_servidor_si_falta(settings, port);
#else
  (void)settings;
  (void)port;
  veltra::log_debug(lc_cli(), "sin creacion del servidor en esta version");
  return {};
#endif
}

bool borrar_servidor(const Settings& settings) {
#ifdef VELTRA_CLI_SERVIDOR
  return borrar_servidor_si_es_nuestro(settings);
#else
  (void)settings;
  return false;
#endif
}

std::optional<std::string> clave_publica_servidor(const Settings& settings) {
#ifdef VELTRA_CLI_KEYS
  try {
    fs::path conf = settings.server_conf();
    if (!fs::exists(conf)) return std::nullopt;
    auto key = wireguard::parse(veltra::read_file_or_throw(conf)).get("PrivateKey");
    if (!key || key->empty()) return std::nullopt;
    return wireguard::public_from_private(*key);
  } catch (const std::exception& e) {
    veltra::log_debug(lc_cli(), "clave publica del servidor: %s", e.what());
  }
#else
  (void)settings;
#endif
  return std::nullopt;
}

}  // namespace ostrel::cli
