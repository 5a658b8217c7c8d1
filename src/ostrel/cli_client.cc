#include "ostrel/cli_client.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>

#include "base/argparse.h"
#include "base/files.h"
#include "base/log.h"
#include "base/messages.h"
#include "ostrel/cli.h"
#include "ostrel/cli_agente.h"
#include "ostrel/doctor.h"
#include "ostrel/wireguard/backend.h"
#include "qr/qr.h"

#ifndef _WIN32
#include <unistd.h>
#endif

VELTRA_LOGGER(lc_client, "veltra")

namespace ostrel::cli {

namespace {

double ahora() {
  using namespace std::chrono;
  return duration_cast<duration<double>>(system_clock::now().time_since_epoch()).count();
}

// Characters, not bytes (names may carry accents, the state words do).
size_t ancho(const std::string& text) {
  size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string rellena(const std::string& text, size_t width) {
  size_t n = ancho(text);
  return n >= width ? text : text + std::string(width - n, ' ');
}

std::string texto(const Json& v, const std::string& fallback) {
  return v.is_string() && !v.get<std::string>().empty() ? v.get<std::string>() : fallback;
}

// The names of this server's clients; nothing (after the message) when they
// cannot be read. The native backend reads them from the server file, which
// it takes as empty when it cannot read it: that is told apart here.
std::optional<std::vector<std::string>> nombres(const Settings& settings, wireguard::WireGuardBackend* backend,
                                                const std::string& orden) {
  if (backend && backend->name() == "native") {
    const fs::path conf = settings.server_conf();
    std::error_code ec;
    if (!fs::exists(conf, ec)) {
      std::cerr << "ERROR: este equipo no tiene servidor WireGuard (falta " << conf.string()
                << "). Se crea al vincularlo:  sudo veltra setup -e " << EJEMPLO_CORREO << std::endl;
      return std::nullopt;
    }
    if (!veltra::read_file(conf)) {
      std::cerr << "Hace falta root para leer los clientes: sudo veltra " << orden << std::endl;
      return std::nullopt;
    }
  }
  if (!backend) {
    std::cerr << "ERROR: no se pueden leer los clientes de este servidor (configuracion de WireGuard no valida)."
              << std::endl;
    return std::nullopt;
  }
  try {
    auto names = backend->list_clients();
    std::sort(names.begin(), names.end());
    return names;
  } catch (const std::exception& e) {
    std::cerr << "ERROR: no se pueden leer los clientes de este servidor: " << e.what() << std::endl;
    return std::nullopt;
  }
}

// The last handshake in words: live ones by their age, older ones (from
// before the interface last started) by their date.
std::string ultimo_saludo(const Json& record, double now) {
  Json live = record.value("Last Handshake", Json(0));
  if (live.is_number() && live.get<double>() > 0) return _hace(live, now);
  std::string seen = texto(record.value("Last Seen", Json()), "never");
  return seen == "never" ? "nunca" : seen;
}

}  // namespace

std::optional<veltra::FileOwner> _dueno_del_png(const Settings& settings, const fs::path& png) {
#ifdef _WIN32
  (void)settings;
  (void)png;
  return std::nullopt;
#else
  // Under sudo the image is for the person who typed the command: root's file
  // in their folder would be one they cannot open. Inside the product's own
  // folders it stays root's, like everything there.
  if (::geteuid() != 0) return std::nullopt;
  auto id = [](const char* name) -> std::optional<unsigned> {
    const char* text = std::getenv(name);
    if (!text || !*text) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    unsigned long value = std::strtoul(text, &end, 10);
    if (errno || *end || value > 0xfffffffeUL || text[0] == '-') return std::nullopt;
    return static_cast<unsigned>(value);
  };
  auto uid = id("SUDO_UID"), gid = id("SUDO_GID");
  if (!uid || !gid || *uid == 0) return std::nullopt;
  std::error_code ec;
  auto real = [&](const fs::path& p) { return fs::weakly_canonical(fs::absolute(p, ec), ec); };
  const fs::path where = real(png).parent_path();
  for (const fs::path& ours : {settings.data_dir(), settings.configs_dir(), settings.server_conf().parent_path()}) {
    fs::path base = real(ours);
    auto mismatch = std::mismatch(base.begin(), base.end(), where.begin(), where.end());
    if (!base.empty() && mismatch.first == base.end()) return std::nullopt;
  }
  return veltra::FileOwner{*uid, *gid};
#endif
}

namespace {

// A code shown or saved may end up in an app that never fetches it again:
// the client keeps its keys from now on (while they pair). A failure to pin
// only costs that promise, so it is said and the command still succeeds.
void fijar(wireguard::WireGuardBackend& backend, const std::string& name) {
  try {
    auto antes = backend.pin(name);
    if (antes && antes->remade)
      std::cout << "AVISO: las claves de '" << name << "' se rehicieron el " << *antes->remade
                << " porque ya no casaban con el servidor: un codigo escaneado antes ya no vale." << std::endl;
    std::cout << "'" << name << "' queda fijado: conserva sus claves cuando el servidor se reinicia." << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "No se pudo fijar '" << name << "': " << e.what() << std::endl;
  }
}

}  // namespace

int cmd_client_list(const Settings& settings) {
  const Estilo e = Estilo::de_la_consola();
  auto backend = peer_backend(settings);
  auto names = nombres(settings, backend.get(), "client list");
  if (!names) return SIN_VINCULAR;
  if (names->empty()) {
    std::cout << "Aun no hay clientes: se crean desde Veltra o la app movil." << std::endl;
    return OK;
  }
  Json estados = lista_clientes(backend.get());
  const double now = ahora();
  // Names come from the server file (with PiVPN, from file names): a name
  // holding terminal controls is shown escaped, never obeyed.
  size_t largo = std::string("NOMBRE").size();
  for (const auto& n : *names) largo = std::max(largo, ancho(veltra::printable(n)));
  // The IPv6 column only where some client has an IPv6 address.
  size_t largo6 = 0;
  for (const auto& r : estados)
    if (r.is_object()) largo6 = std::max(largo6, ancho(veltra::printable(texto(r.value("Virtual IPv6", Json()), ""))));
  if (largo6) largo6 = std::max(largo6, std::string("DIRECCION IPV6").size());
  std::cout << rellena("NOMBRE", largo) << "  " << rellena("ESTADO", 12) << "  " << rellena("DIRECCION", 15)
            << (largo6 ? "  " + rellena("DIRECCION IPV6", largo6) : "") << "  FIJADO  ULTIMO SALUDO\n";
  for (const auto& name : *names) {
    Json record = Json::object();
    for (const auto& r : estados)
      if (r.is_object() && r.value("Name", Json()) == name) record = r;
    bool on = veltra::json_truthy(record.value("connected", Json()));
    std::cout << rellena(veltra::printable(name), largo) << "  " << (on ? e.verde("conectado   ") : e.gris("desconectado")) << "  "
              << rellena(texto(record.value("Virtual IP", Json()), "-"), 15) << "  "
              << (largo6 ? rellena(veltra::printable(texto(record.value("Virtual IPv6", Json()), "-")), largo6) + "  " : "")
              << rellena(backend->pin_of(name) ? "si" : "-", 6) << "  " << ultimo_saludo(record, now) << "\n";
  }
  std::cout << std::flush;
  return OK;
}

int cmd_client_qr(const Settings& settings, const std::string& name, const std::optional<std::string>& png) {
  if (!wireguard::_valid_client_name(name)) {
    std::cerr << "ERROR: '" << name << "' no es un nombre de cliente valido (letras, cifras, '_', '.' y '-')."
              << std::endl;
    return SIN_VINCULAR;
  }
  auto backend = peer_backend(settings);
  auto names = nombres(settings, backend.get(), "client qr " + name);
  if (!names) return SIN_VINCULAR;
  if (std::find(names->begin(), names->end(), name) == names->end()) {
    std::cerr << "ERROR: '" << name << "' no es un cliente de este servidor." << std::endl;
    if (names->empty()) std::cerr << "Este servidor aun no tiene clientes." << std::endl;
    else std::cerr << "Sus clientes:  veltra client list" << std::endl;
    return SIN_VINCULAR;
  }
  fs::path conf = backend->client_conf_path(name);
  std::string content;
  try {
    // Never more than a code can hold, and never from a FIFO, a device or a
    // link planted in its place.
    content = veltra::read_regular_file(conf, veltra::qr::MAX_BYTES);
  } catch (const std::exception& e) {
    const int error = errno;
    std::error_code ec;
    if (error == EINVAL || error == ELOOP || error == EFBIG) {
      std::cerr << "ERROR: " << e.what() << (error == EFBIG ? " (no cabe en un codigo QR)" : "") << std::endl;
    } else if (!fs::exists(conf, ec) && !ec) {
      std::cerr << "ERROR: falta el archivo de configuracion de '" << name << "' (" << conf.string() << ")."
                << std::endl;
    } else if (error == EACCES || error == EPERM) {
      std::cerr << "Hace falta root para leer la configuracion de los clientes: sudo veltra client qr " << name
                << std::endl;
    } else {
      std::cerr << "ERROR: no se pudo leer " << conf.string() << ": " << veltra::system_error_text(error) << std::endl;
    }
    return SIN_VINCULAR;
  }
  // The file carries the client's private key: it goes into the code and
  // nowhere else (no log line, no error text).
  veltra::log_debug(lc_client(), "codigo QR de %s (%s bytes)", name, content.size());
  try {
    veltra::qr::Matrix matrix = veltra::qr::encode(content);
    if (png) {
      veltra::qr::write_png(matrix, *png, 8, _dueno_del_png(settings, *png));
      std::cout << "Codigo QR de '" << name << "' guardado en " << *png
                << " (lleva la clave privada del cliente: borralo cuando lo hayas escaneado)." << std::endl;
    } else {
      const bool tty = Estilo::de_la_consola().color;
      std::cout << "Configuracion de '" << name << "': escanea el codigo con la app WireGuard del movil.\n"
                << veltra::qr::to_terminal(matrix, tty) << std::flush;
    }
    fijar(*backend, name);
    return OK;
  } catch (const veltra::qr::QrError& ex) {
    std::cerr << "ERROR: " << ex.what() << std::endl;
    return SIN_VINCULAR;
  }
}

int comando_extra(const std::string& sub, const std::vector<std::string>& args,
                  const std::optional<std::string>& config) {
  std::string accion;
  std::vector<std::string> opciones, posicionales;
  std::string prog = "veltra " + sub;
  size_t i = 0;
  if (sub == "client") {
    if (!args.empty() && (args[0] == "list" || args[0] == "qr")) {
      accion = args[0];
      prog += " " + accion;
      i = 1;
    }
  }
  veltra::ArgParser p(prog, sub == "doctor" ? AYUDA_DOCTOR : AYUDA_CLIENT, false, veltra::ArgLanguage::Spanish);
  if (accion == "qr") p.option({"--png"}, "Guardar el codigo en una imagen PNG en vez de mostrarlo.", std::nullopt,
                               veltra::ArgType::Text, "ARCHIVO");
  if (sub == "doctor") {
    p.flag({"--json"}, "Todo como un objeto JSON (para scripts).");
    p.flag({"--fix"}, "Aplicar los arreglos que indica cada linea.");
    p.flag({"--quick"}, "Sin preguntar al router ni a Internet (no toca la red).");
  }
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      // What follows is a name even when it begins with '-' ("-phone").
      posicionales.insert(posicionales.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (a == "--png" && i + 1 < args.size()) {
      opciones.push_back(a);
      opciones.push_back(args[++i]);
    } else if (!a.empty() && a[0] == '-') {
      opciones.push_back(a);
    } else {
      posicionales.push_back(a);
    }
  }
  const bool pide_ayuda = std::find(opciones.begin(), opciones.end(), "-h") != opciones.end() ||
                          std::find(opciones.begin(), opciones.end(), "--help") != opciones.end();
  if (sub == "client" && accion.empty() && !pide_ayuda) {
    std::cerr << "uso: veltra client {list,qr} ...\nveltra client: error: falta la accion: list o qr" << std::endl;
    return 2;
  }
  if (auto code = p.parse(opciones)) return *code;
  const size_t esperados = accion == "qr" ? 1 : 0;
  if (posicionales.size() != esperados) {
    std::cerr << veltra::trim(p.usage()) << (accion == "qr" ? " NOMBRE" : "") << "\n"
              << prog << ": error: "
              << (posicionales.size() < esperados ? std::string("falta el nombre del cliente")
                                                  : "argumento de mas: " + posicionales[esperados])
              << std::endl;
    return 2;
  }

  veltra::setup_stderr_logging();
  if (sub == "doctor") {
    doctor::Opciones o;
    o.json = p.is_set("json");
    o.arreglar = p.is_set("fix");
    o.rapido = p.is_set("quick");
    return doctor::main_doctor(config, o);
  }
  int codigo = SIN_VINCULAR;
  std::optional<Settings> cargados = settings_del_comando(config, codigo);
  if (!cargados) return codigo;
  const Settings& settings = *cargados;
  if (accion == "list") return cmd_client_list(settings);
  return cmd_client_qr(settings, posicionales[0], p.value("png"));
}

}  // namespace ostrel::cli
