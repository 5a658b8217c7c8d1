/*
 * Creates, recognises and deletes the WireGuard server configuration of a native Linux machine,
 * and derives the name of its wg-quick unit. Creation writes the configuration first and then a
 * note in the data directory holding its path. The ownership check compares that note with the
 * currently configured path, and deletion goes ahead only if they match. Failing to create the
 * configuration reaches the caller as an exception, while exceptions from the IPv6 step or the
 * note are only logged.
 */
#include "ostrel/servidor_linux.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/files.h"
#include "base/log.h"
#include "base/messages.h"
#include "base/platform.h"
#include "base/strfmt.h"
#include "ostrel/netaddr.h"
#include "ostrel/wireguard/backend.h"
#include "ostrel/wireguard/ipv6.h"
#include "ostrel/wireguard/keys.h"

#ifdef _WIN32
#include <cstdio>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

VELTRA_LOGGER(lc_servidor, "servidor")

namespace ostrel {

namespace {

// Creates `path` exclusively (failing if it exists) with mode 0600 from the
// first byte, and writes `content`. A half-written file is removed again.
void create_exclusive_private(const fs::path& path, const std::string& content) {
  bool written = false;
#ifdef _WIN32
  // The "x" flag makes fopen fail when the file exists, the counterpart of O_EXCL below.
  FILE* f = std::fopen(path.string().c_str(), "wbx");
  if (!f) throw veltra::FileError(veltra::strfmt("%s: %s", path.string(), veltra::system_error_text(errno)));
  written = std::fwrite(content.data(), 1, content.size(), f) == content.size();
  written = std::fclose(f) == 0 && written;
#else
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw veltra::FileError(veltra::strfmt("%s: %s", path.string(), veltra::system_error_text(errno)));
  size_t done = 0;
  // write() may accept only part of the buffer, so the loop resumes at `done`; an interrupted call
  // is simply retried.
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  written = done == content.size() && ::fsync(fd) == 0;
  // close() comes first in the expression so that the descriptor is released even when writing or
  // fsync has failed.
  written = ::close(fd) == 0 && written;
#endif
  if (!written) {
    // Saved before fs::remove, which may overwrite errno.
    int err = errno;
    std::error_code ec;
    fs::remove(path, ec);
    throw veltra::FileError(veltra::strfmt("%s: %s", path.string(), veltra::system_error_text(err)));
  }
}

}  // namespace

bool es_linux_nativo(const Settings& settings) { return veltra::is_linux() && settings.wg_backend() == "native"; }

std::string contenido_servidor(const std::string& private_key, int port, const std::string& red) {
  auto vpn = network_of(red);
  if (!vpn) throw std::invalid_argument("red no valida: " + red);
  const std::string& v = *vpn;
  // wg-quick replaces %i with the interface name. "! -d" leaves traffic between VPN addresses
  // unmasqueraded. Each iptables -A in PostUp has its -D twin in PostDown, so change them in pairs
  // or rules stay behind when the tunnel goes down.
  return "[Interface]\nPrivateKey = " + private_key + "\nAddress = " + red + "\nListenPort = " + std::to_string(port) +
         "\nPostUp = sysctl -q -w net.ipv4.ip_forward=1; iptables -t nat -A POSTROUTING -s " + v + " ! -d " + v +
         " -j MASQUERADE; iptables -A FORWARD -i %i -j ACCEPT; iptables -A FORWARD -o %i -j ACCEPT"
         "\nPostDown = iptables -t nat -D POSTROUTING -s " + v + " ! -d " + v +
         " -j MASQUERADE; iptables -D FORWARD -i %i -j ACCEPT; iptables -D FORWARD -o %i -j ACCEPT\n";
}

std::vector<std::string> crear_servidor_si_falta(const Settings& settings, int port) {
  if (!es_linux_nativo(settings)) return {};
  const fs::path path = settings.server_conf();
  // With an error code, exists() returns false on failure instead of throwing; the exclusive
  // creation below still refuses a file that is there after all.
  std::error_code ec;
  // Never touched: it may hold a previous installation's clients, or be a
  // server made by hand.
  if (fs::exists(path, ec))
    return {veltra::strfmt("Servidor WireGuard: se usa el que ya hay en %s.", path.string())};
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  create_exclusive_private(path, contenido_servidor(wireguard::genkey(), port));
  veltra::log_info(lc_servidor(), "Servidor WireGuard creado en %s", path.string());
  // Dual stack from the start when the owner asked for it before setup.
  if (settings.ipv6()) {
    try {
      wireguard::NativeBackend(settings).aplicar_ipv6(true, wireguard::linux_ipv6_hooks);
    } catch (const std::exception& e) {
      veltra::log_warning(lc_servidor(), "No se pudo dar IPv6 al servidor: %s", e.what());
    }
  }
  try {
    fs::path data_dir = settings.data_dir();
    // Written only after the server file exists. Without the note the server still works, but it
    // does not count as ours and is never deleted here.
    if (veltra::ensure_private_dir(data_dir)) veltra::write_file_atomic(data_dir / NOTA_CREADO, path.string());
  } catch (const std::exception& e) {
    veltra::log_warning(lc_servidor(), "No se pudo escribir la nota de creacion: %s", e.what());
  }
  return {veltra::strfmt("Servidor WireGuard creado en %s (red %s, puerto %s/udp).", path.string(),
                         network_of(RED).value_or(RED), port)};
}

bool servidor_es_nuestro(const Settings& settings) {
  try {
    auto note = veltra::read_file(settings.data_dir() / NOTA_CREADO);
    if (!note) return false;
    const fs::path path = settings.server_conf();
    // Paths are compared as text: after the configured path changes, the old note no longer proves
    // ownership.
    return veltra::trim(*note) == path.string() && fs::exists(path);
  } catch (const std::exception&) {
    return false;
  }
}

bool borrar_servidor_si_es_nuestro(const Settings& settings) {
  try {
    if (!servidor_es_nuestro(settings)) return false;
    return veltra::remove_with_temps(settings.server_conf());
  } catch (const std::exception& e) {
    veltra::log_warning(lc_servidor(), "No se pudo borrar el servidor WireGuard: %s", e.what());
    return false;
  }
}

std::optional<std::string> unidad_tunel(const Settings& settings) {
  if (!es_linux_nativo(settings)) return std::nullopt;
  const std::string iface = settings.wg_interface();
  // Normalising is purely textual: /etc/wireguard/./wg0.conf becomes /etc/wireguard/wg0.conf,
  // which matches interface wg0, but symbolic links are not resolved.
  const fs::path path = settings.server_conf().lexically_normal();
  if (!valid_interface_name(iface) || path.parent_path() != fs::path(WG_CONF_DIR) ||
      path.filename() != iface + ".conf")
    return std::nullopt;
  return "wg-quick@" + iface;
}

}  // namespace ostrel
