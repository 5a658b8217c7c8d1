// `veltra ipv6 on|off`: dual stack for the VPN clients of a headless machine.
// The switch lives in config.yaml (wireguard.ipv6); the server file follows it
// at once, and the running interface at its next start.
#include <iostream>
#include <sstream>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "ostrel/agentfiles.h"
#include "ostrel/cli.h"
#include "ostrel/servidor_linux.h"
#include "ostrel/wireguard/backend.h"
#include "ostrel/wireguard/ipv6.h"

VELTRA_LOGGER(lc_cli_ipv6, "veltra")

namespace ostrel::cli {

namespace {

bool indentada(const std::string& line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

// The line-by-line edit: the `ipv6` key of the block `wireguard:` replaced,
// or added as its last key, or the block added at the end (where a YAML
// reader puts a new key too, so that the two can be compared).
std::string editar_lineas(const std::string& text, const std::string& valor) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  auto unir = [&] {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  };
  size_t bloque = lines.size();
  for (size_t i = 0; i < lines.size(); ++i)
    if (veltra::trim(lines[i]) == "wireguard:" && !indentada(lines[i])) bloque = i;
  if (bloque == lines.size()) {
    lines.push_back("wireguard:");
    lines.push_back("  ipv6: " + valor);
    return unir();
  }
  std::string sangria;
  size_t ultima = bloque;
  for (size_t i = bloque + 1; i < lines.size(); ++i) {
    std::string t = veltra::trim(lines[i]);
    if (t.empty() || t[0] == '#') continue;
    if (!indentada(lines[i])) break;
    std::string propia = lines[i].substr(0, lines[i].find_first_not_of(" \t"));
    if (sangria.empty()) sangria = propia;
    if (propia == sangria && t.rfind("ipv6:", 0) == 0) {
      lines[i] = sangria + "ipv6: " + valor;
      return unir();
    }
    ultima = i;
  }
  lines.insert(lines.begin() + static_cast<long>(ultima) + 1, (sangria.empty() ? "  " : sangria) + "ipv6: " + valor);
  return unir();
}

}  // namespace

std::string _poner_ipv6_en_yaml(const std::string& text, bool on) {
  const std::string valor = on ? "on" : "off";
  veltra::Json antes = text.empty() ? veltra::Json::object() : veltra::parse_yaml(text);
  if (antes.is_null()) antes = veltra::Json::object();
  if (!antes.is_object()) throw std::runtime_error("config.yaml no es un mapa");
  veltra::Json esperado = antes;
  if (!esperado.contains("wireguard") || !esperado["wireguard"].is_object()) esperado["wireguard"] = veltra::Json::object();
  esperado["wireguard"]["ipv6"] = on;  // how YAML reads a bare on/off
  // The owner's comments and layout stay when the line edit reads back as
  // exactly the intended document; otherwise (flow style, unusual
  // indentation) the document is written anew.
  try {
    std::string editado = editar_lineas(text, valor);
    if (veltra::parse_yaml(editado) == esperado) return editado;
  } catch (const std::exception&) {
  }
  esperado["wireguard"]["ipv6"] = valor;
  return veltra::dump_yaml(esperado);
}

bool aplicar_ipv6_al_servidor(const Settings& settings) {
  if (!es_linux_nativo(settings)) return false;
  try {
    wireguard::NativeBackend backend(settings);
    return backend.aplicar_ipv6(settings.ipv6(), wireguard::linux_ipv6_hooks);
  } catch (const std::exception& e) {
    veltra::log_warning(lc_cli_ipv6(), "No se pudo aplicar ipv6 a %s: %s", settings.server_conf().string(), e.what());
    return false;
  }
}

int cmd_ipv6(const Settings& settings, bool on) {
  if (!exigir_root("ipv6")) return SIN_VINCULAR;
  std::optional<veltra::Json> cred;
  try {
    cred = load_agent_credentials(settings);
  } catch (const std::exception&) {
  }
  if (!cred) {
    std::cerr << "Este equipo no esta vinculado a ninguna cuenta: vincularlo primero con  sudo veltra setup -e "
                 "tu@correo.com"
              << std::endl;
    return SIN_VINCULAR;
  }
  try {
    std::string antes = veltra::read_file(settings.path()).value_or("");
    std::string despues = _poner_ipv6_en_yaml(antes, on);
    if (despues != antes) veltra::write_file_atomic(settings.path(), despues, veltra::WriteOptions{veltra::MODE_0600});
  } catch (const std::exception& e) {
    std::cerr << "No se pudo escribir " << settings.path().string() << ": " << e.what() << std::endl;
    return SIN_VINCULAR;
  }
  Settings nuevos = Settings::load(settings.path());
  aplicar_ipv6_al_servidor(nuevos);
  if (on)
    std::cout << "IPv6 activado: se aplica en el proximo arranque del servidor (sudo veltra restart); los clientes "
                 "ya creados lo reciben cuando se rehacen."
              << std::endl;
  else
    std::cout << "IPv6 desactivado: se aplica en el proximo arranque del servidor (sudo veltra restart)." << std::endl;
  return OK;
}

}  // namespace ostrel::cli
