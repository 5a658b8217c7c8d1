/*
 * Manages the outgoing WireGuard tunnel to the relay, and what the local server and its clients
 * need while it is in use. enable() validates the relay record, writes the tunnel file, starts or
 * restarts the interface, then lowers the server's MTU and sets the endpoint and MTU given to
 * clients; disable() undoes these steps. The tunnel file doubles as stored state: its presence is
 * what configured() and ensure_up() go by. The server's MTU line carries a mark with the earlier
 * value, so the change can be reverted from the file alone. The private key is created on first
 * use and belongs to one recorded owner.
 */
#include "ostrel/relay.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <cmath>
#include <regex>

#include "base/files.h"
#include "base/log.h"
#include "base/strfmt.h"
#include "ostrel/wireguard/backend.h"
#include "ostrel/wireguard/keys.h"
#include "ostrel/wireguard/tunnel.h"

VELTRA_LOGGER(lc_relay, "relay")

namespace ostrel {

namespace fs = std::filesystem;
using veltra::Json;
using veltra::strfmt;

namespace {

// ---- the peer backend: what the tunnel reads from it and sets on it ----

// Only the native backend has a server file of its own (PiVPN manages its own).
const wireguard::NativeBackend* _native(wireguard::WireGuardBackend* backend) {
  // The cast gives null for a null backend as well as for one of another type, so callers make a
  // single test.
  return dynamic_cast<const wireguard::NativeBackend*>(backend);
}

std::optional<fs::path> _server_conf_of(wireguard::WireGuardBackend* backend) {
  auto native = _native(backend);
  if (!native || native->server_conf().empty()) return std::nullopt;
  return native->server_conf();
}

std::string _server_interface_of(wireguard::WireGuardBackend* backend, const fs::path& server_conf) {
  auto native = _native(backend);
  std::string name = native ? native->interface() : std::string();
  // Without a name from the backend the file's stem serves: wg0.conf gives wg0.
  return name.empty() ? server_conf.stem().string() : name;
}

// ---- relay record fields ----

std::string _text(const Json& info, const char* field) {
  // A record that is not a map, a missing key and a null all read as empty text, so callers need
  // only one emptiness test.
  if (!info.is_object() || !info.contains(field) || info[field].is_null()) return {};
  return veltra::json_text(info[field]);
}

// Relay values are pasted into a line-based configuration file, where a line break inside one
// would start a setting of its own.
bool _has_line_break(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

// "host:port" with a port 1-65535 and a host without blanks ("[v6]:port" too).
bool _is_host_port(const std::string& s) {
  static const std::regex re(R"(^(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9.\-_]+):([0-9]{1,5})$)");
  std::smatch m;
  // At most five digits can match, so std::stoi cannot overflow; 99999 matches and is refused by
  // the range test.
  if (!std::regex_match(s, m, re)) return false;
  int port = std::stoi(m[2].str());
  return port >= 1 && port <= 65535;
}

// An MTU field as an integer. Absent, null, 0 or empty text mean "not
// given" and give the default; a whole number written as 1340.0 is that
// number. Anything else is refused rather than written into a file wg-quick
// reads.
int _mtu_field(const Json& info, const char* field, int fallback) {
  if (!info.is_object() || !info.contains(field) || info[field].is_null()) return fallback;
  const Json& v = info[field];
  // -1 means "no whole number found"; it fails the range test below, so one throw covers wrong
  // types, fractions and bad text.
  long long n = -1;
  if (v.is_number_integer()) {
    n = v.get<long long>();
  } else if (v.is_number_float()) {
    double d = v.get<double>();
    // The bound keeps the cast defined for huge values; the real limits are applied at the end.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e9) n = static_cast<long long>(d);
  } else if (v.is_string()) {
    static const std::regex digits(R"(^\s*[0-9]{1,6}\s*$)");
    std::string s = v.get<std::string>();
    if (veltra::trim(s).empty()) return fallback;
    if (std::regex_match(s, digits)) n = std::stoll(s);
  }
  // Comes after the conversion so that 0, 0.0 and "0" all mean "not given".
  if (n == 0) return fallback;
  // Below IPv4's minimum or above a jumbo frame, the value cannot be meant.
  if (n < 576 || n > 9000) throw RelayTunnelError(strfmt("valor no valido de '%s' en los datos del relay", field));
  return static_cast<int>(n);
}

// Matches a line written by _edit_server_mtu: group 1 is the value in force, group 2 the one it
// replaced, if any. "MTU = 1340  # veltra-relay (antes: 1420)" gives 1340 and 1420. The written
// form and this pattern must change together, or a marked line is no longer recognised and cannot
// be restored.
const std::regex& _marked_re() {
  static const std::regex re(
      R"(^[ \t]*MTU[ \t]*=[ \t]*([0-9]+)[ \t]*#[ \t]*veltra-relay(?:[ \t]*\(antes:[ \t]*([0-9]+)\))?[ \t]*$)");
  return re;
}

// Splits without line endings, dropping a CR before the LF. "a\r\nb\n" gives "a" and "b" with
// `final_break` true: the last break adds no empty line but is remembered for joining the text
// again.
std::vector<std::string> _split_lines(const std::string& text, bool& final_break) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  final_break = !text.empty() && text.back() == '\n';
  return lines;
}

// Compares as text without leading zeros, so "01340" equals 1340 and a digit string of any length
// needs no conversion that could overflow.
bool _same_number(const std::string& digits, int n) {
  size_t first = digits.find_first_not_of('0');
  std::string d = first == std::string::npos ? "0" : digits.substr(first);
  return d == std::to_string(n);
}

}  // namespace

// ---------------------------------------------------------------- MTU line

std::optional<MtuMark> _parse_mtu_mark(const std::string& line) {
  std::smatch m;
  if (!std::regex_match(line, m, _marked_re())) return std::nullopt;
  MtuMark mark{m[1].str(), std::nullopt};
  if (m[2].matched) mark.previous = m[2].str();
  return mark;
}

// Only blanks may precede MTU, so a commented-out line does not match; whatever follows the number
// is ignored.
std::optional<std::string> _parse_plain_mtu(const std::string& line) {
  static const std::regex re(R"(^[ \t]*MTU[ \t]*=[ \t]*([0-9]+))");
  std::smatch m;
  if (!std::regex_search(line, m, re)) return std::nullopt;
  return m[1].str();
}

// Gives the new text of the server file, or nothing when no change is needed or possible. With
// 1340, "MTU = 1420" becomes 1340 followed by the mark and "(antes: 1420)"; a later call without a
// value turns that line back into "MTU = 1420". Only the text is worked on here; writing the file
// is left to the caller.
std::optional<std::string> _edit_server_mtu(const std::string& text, std::optional<int> mtu) {
  // One CRLF anywhere makes every line of the result end in CRLF.
  const std::string eol = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  bool final_break = false;
  std::vector<std::string> lines = _split_lines(text, final_break);

  std::optional<size_t> marked_at, plain_at;
  std::optional<MtuMark> mark;
  std::optional<std::string> plain_value;
  for (size_t i = 0; i < lines.size() && !marked_at; ++i) {
    if ((mark = _parse_mtu_mark(lines[i]))) marked_at = i;
  }
  // A plain MTU line matters only when no marked one exists; a marked line always takes
  // precedence, wherever it stands.
  if (!marked_at) {
    for (size_t i = 0; i < lines.size() && !plain_at; ++i) {
      if ((plain_value = _parse_plain_mtu(lines[i]))) plain_at = i;
    }
  }

  if (!mtu) {
    if (!marked_at) return std::nullopt;
    // A mark without an earlier value means the line was inserted here, so undoing it removes the
    // line.
    if (mark->previous) {
      lines[*marked_at] = "MTU = " + *mark->previous;
    } else {
      // The line goes together with its own line break.
      lines.erase(lines.begin() + static_cast<long>(*marked_at));
      if (lines.empty()) final_break = false;
    }
  } else {
    if (marked_at && _same_number(mark->value, *mtu)) return std::nullopt;
    // The original value is carried over, not the one in force: going from 1420 to 1340 and then
    // to 1300 still records 1420, so the restore returns to the value from before the relay.
    std::optional<std::string> previous = marked_at ? mark->previous : plain_value;
    std::string line = strfmt("MTU = %s  # %s", *mtu, RelayTunnel::MTU_MARK);
    if (previous) line += " (antes: " + *previous + ")";
    if (marked_at || plain_at) {
      lines[marked_at ? *marked_at : *plain_at] = line;
    } else {
      // MTU belongs to the [Interface] section, so a new line goes right after ListenPort or,
      // failing that, right after the section header.
      static const std::regex listen(R"(^[ \t]*ListenPort[ \t]*=)");
      static const std::regex iface(R"(^\[Interface\][ \t]*$)");
      std::optional<size_t> after;
      for (size_t i = 0; i < lines.size() && !after; ++i)
        if (std::regex_search(lines[i], listen)) after = i;
      for (size_t i = 0; i < lines.size() && !after; ++i)
        if (std::regex_match(lines[i], iface)) after = i;
      // A file with neither is no server file of ours: leave it alone.
      if (!after) return std::nullopt;
      // When the anchor was the last line, the inserted one becomes the last and gets a line break
      // even if the file had none.
      if (*after + 1 == lines.size()) final_break = true;
      lines.insert(lines.begin() + static_cast<long>(*after + 1), line);
    }
  }

  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    out += lines[i];
    if (i + 1 < lines.size() || final_break) out += eol;
  }
  return out;
}

// The first 32 hex digits (128 bits) of the owner's SHA-256: enough to tell owners apart without
// storing the owner's text in the file.
std::string owner_mark(const std::string& owner) {
  QByteArray digest = QCryptographicHash::hash(QByteArray::fromStdString(owner), QCryptographicHash::Sha256);
  return digest.toHex().toStdString().substr(0, 32);
}

// ---------------------------------------------------------------- records

void validate_relay_info(const Json& info) {
  // Presence is checked first, then line breaks, then the format of each field; the first failure
  // throws RelayTunnelError. The network, client endpoint and MTU fields may be missing.
  for (const char* field : {"endpoint", "public_key", "tunnel_ip"}) {
    if (_text(info, field).empty()) throw RelayTunnelError(strfmt("falta '%s' en los datos del relay", field));
  }
  for (const char* field : {"endpoint", "public_key", "tunnel_ip", "tunnel_network", "client_endpoint"}) {
    if (_has_line_break(_text(info, field)))
      throw RelayTunnelError(strfmt("'%s' de los datos del relay ocupa mas de una linea", field));
  }
  auto malformed = [](const char* field, const std::string& what) {
    return RelayTunnelError(strfmt("'%s' no valido en los datos del relay: %s", field, what));
  };
  if (!_is_host_port(_text(info, "endpoint"))) throw malformed("endpoint", "se espera host:puerto");
  std::string client_endpoint = _text(info, "client_endpoint");
  if (!client_endpoint.empty() && !_is_host_port(client_endpoint))
    throw malformed("client_endpoint", "se espera host:puerto");
  if (!wireguard::is_valid_key(_text(info, "public_key")))
    throw malformed("public_key", "no es una clave WireGuard");
  QHostAddress tunnel_ip;
  // setAddress() accepts IPv6 too, so the protocol has to be tested separately.
  if (!tunnel_ip.setAddress(QString::fromStdString(_text(info, "tunnel_ip"))) ||
      tunnel_ip.protocol() != QAbstractSocket::IPv4Protocol)
    throw malformed("tunnel_ip", "se espera una direccion IPv4");
  std::string network = _text(info, "tunnel_network");
  if (!network.empty()) {
    auto subnet = QHostAddress::parseSubnet(QString::fromStdString(network));
    // parseSubnet() also takes an address without a prefix length, hence the explicit look for the
    // slash.
    if (subnet.first.isNull() || network.find('/') == std::string::npos)
      throw malformed("tunnel_network", "se espera una red en forma CIDR");
  }
  // Called only for their exceptions: a bad MTU is refused here, before a file is written or an
  // interface touched.
  _mtu_field(info, "tunnel_mtu", RelayTunnel::DEFAULT_TUNNEL_MTU);
  _mtu_field(info, "client_mtu", RelayTunnel::DEFAULT_CLIENT_MTU);
}

int relay_client_mtu(const Json& info) { return _mtu_field(info, "client_mtu", RelayTunnel::DEFAULT_CLIENT_MTU); }

// ---------------------------------------------------------------- RelayTunnel

RelayTunnel::RelayTunnel(Settings settings, wireguard::WireGuardBackend* backend, std::string interface)
    : settings_(std::move(settings)), backend_(backend), interface_(std::move(interface)) {}

fs::path RelayTunnel::key_path() const { return settings_.data_dir() / KEY_FILE; }
fs::path RelayTunnel::owner_path() const { return settings_.data_dir() / OWNER_FILE; }
fs::path RelayTunnel::conf_path() const { return settings_.data_dir() / (interface_ + ".conf"); }

// Reads the stored key or creates one; a blank file counts as missing. The key must stay the same
// between calls, since the relay knows this machine by the matching public key.
std::string RelayTunnel::private_key() {
  if (auto stored = veltra::read_file(key_path())) {
    std::string key = veltra::trim(*stored);
    if (!key.empty()) return key;
  }
  std::string key = wireguard::genkey();
  veltra::ensure_private_dir(settings_.data_dir());
  veltra::write_private_file(key_path(), key + "\n");
  veltra::log_info(lc_relay(), "clave del túnel al relay generada en %s", key_path().string());
  return key;
}

// Asking for the public key generates and stores a private key when there is none yet.
std::string RelayTunnel::public_key() { return wireguard::pubkey(private_key()); }

// Ties the stored key to `owner`. Returns true when a key was found that is not recorded as this
// owner's; an empty owner changes nothing. The new key is not made here: private_key() generates
// it on its next call, once the old file is gone. Call this before the key is used for an owner,
// or the earlier owner's key is handed out.
bool RelayTunnel::ensure_key_for(const std::string& owner) {
  if (owner.empty()) return false;
  const std::string mark = owner_mark(owner);
  std::optional<std::string> recorded;
  std::error_code ec;
  if (fs::exists(owner_path(), ec)) {
    try {
      recorded = veltra::trim(veltra::read_file_or_throw(owner_path()));
    } catch (const std::exception& e) {
      veltra::log_info(lc_relay(), "no se pudo leer el dueño de la clave: %s", e.what());
    }
  }
  // A missing or unreadable record leaves `recorded` empty, which never equals the mark, so a key
  // of unknown origin is treated as someone else's.
  if (recorded == mark) return false;

  bool replaced = false;
  if (fs::exists(key_path(), ec)) {
    veltra::log_warning(lc_relay(),
                        "la clave del tunel no consta como de este servidor (dueño apuntado: %s): se genera una nueva",
                        recorded ? *recorded : std::string("ninguno"));
    // The old tunnel goes down before the files are deleted, because down() is given the tunnel
    // file. A failure here does not stop the change of key.
    try {
      std::optional<fs::path> conf;
      if (fs::exists(conf_path(), ec)) conf = conf_path();
      wireguard::down(interface_, conf);
    } catch (const std::exception& e) {
      veltra::log_info(lc_relay(), "no se pudo bajar el tunel anterior: %s", e.what());
    }
    // The tunnel file goes as well because it contains the private key.
    for (const auto& path : {key_path(), conf_path()})
      if (!veltra::remove_with_temps(path))
        veltra::log_info(lc_relay(), "no se pudo borrar la clave anterior: %s", path.string());
    replaced = true;
  }
  // Written even when no key existed, so that a key generated later already counts as this
  // owner's.
  try {
    veltra::ensure_private_dir(settings_.data_dir());
    veltra::write_private_file(owner_path(), mark + "\n");
  } catch (const std::exception& e) {
    veltra::log_info(lc_relay(), "no se pudo apuntar el dueño de la clave: %s", e.what());
  }
  return replaced;
}

std::string RelayTunnel::build_conf(const Json& info) {
  // Must come first: the values below are joined into the file as they are, relying on the checks
  // for single lines and correct formats.
  validate_relay_info(info);
  std::string network = _text(info, "tunnel_network");
  if (network.empty()) network = DEFAULT_TUNNEL_NETWORK;
  std::string text;
  text += "# Túnel saliente al relay de Veltra. Lo gestiona el agente:\n";
  text += "# no lo edites a mano, se reescribe al reconectar.\n";
  text += "[Interface]\n";
  text += "PrivateKey = " + private_key() + "\n";
  text += "Address = " + _text(info, "tunnel_ip") + "/32\n";
  text += strfmt("MTU = %s\n", _mtu_field(info, "tunnel_mtu", DEFAULT_TUNNEL_MTU));
  text += "\n";
  text += "[Peer]\n";
  text += "PublicKey = " + _text(info, "public_key") + "\n";
  text += "Endpoint = " + _text(info, "endpoint") + "\n";
  text += "AllowedIPs = " + network + "\n";
  // A packet every 25 seconds keeps NAT and firewall mappings open, so the relay can reach this
  // machine through a connection that it opened itself.
  text += "PersistentKeepalive = 25\n";
  return text;
}

fs::path RelayTunnel::write_conf(const Json& info) {
  std::string text = build_conf(info);
  veltra::ensure_private_dir(settings_.data_dir());
  // A missing file compares unequal to the text, so it is written; identical content is left
  // untouched.
  if (veltra::read_file(conf_path()) != text) veltra::write_private_file(conf_path(), text);
  return conf_path();
}

// Repeating the call with the same record is harmless: with the file unchanged and the interface
// up, the tunnel is not restarted. Errors from validation, from the restart or from the server's
// MTU change reach the caller.
Lines RelayTunnel::enable(const Json& info) {
  Lines lines;
  // Has to be read before write_conf() overwrites the file: it decides whether a restart is needed
  // and is what a failed restart puts back.
  const std::optional<std::string> before = veltra::read_file(conf_path());
  write_conf(info);
  const bool changed = before != veltra::read_file(conf_path());
  if (changed || !is_up()) {
    try {
      wireguard::restart(conf_path(), interface_);
    } catch (...) {
      // The file must keep describing the relay in force, not one that failed.
      if (changed) {
        std::error_code ec;
        if (before) veltra::write_private_file(conf_path(), *before);
        else fs::remove(conf_path(), ec);
      }
      throw;
    }
    lines.push_back("Túnel al relay levantado (" + _text(info, "endpoint") + ").");
  } else {
    lines.push_back("Túnel al relay ya estaba levantado.");
  }
  const int mtu = relay_client_mtu(info);
  if (set_server_mtu(mtu)) lines.push_back(strfmt("MTU del servidor ajustado a %s para el doble encapsulado.", mtu));
  const std::string client_endpoint = _text(info, "client_endpoint");
  // Comes last, so that clients are pointed at the relay only after the tunnel and the server's
  // MTU are in place; an earlier exception leaves the client defaults as they were.
  set_client_defaults(client_endpoint, mtu);
  lines.push_back("Los clientes entran ahora por " +
                  (client_endpoint.empty() ? std::string("el relay") : client_endpoint) + ".");
  return lines;
}

// Stops only the interface. The tunnel file, the server's MTU and the client defaults stay, so
// configured() remains true and ensure_up() can bring the tunnel back.
Lines RelayTunnel::pausar() {
  if (!is_up()) return {};
  wireguard::down(interface_, conf_path());
  return {"Túnel al relay detenido mientras el servidor está parado."};
}

Lines RelayTunnel::disable() {
  Lines lines;
  // Direct mode for good: without the tunnel file a restart reads the stored
  // state as direct and brings nothing back up. The key stays (a later relay
  // keeps its registration); the file is rewritten by the next enable.
  struct SinFichero {
    fs::path path;
    // Runs when disable() is left, by return or by exception, so the file is removed even if
    // down() or set_server_mtu() throws. Until then it exists for down() to use.
    ~SinFichero() {
      std::error_code ec;
      fs::remove(path, ec);
      if (ec) veltra::log_warning(lc_relay(), "no se pudo borrar %s: %s", path.string(), ec.message());
    }
  } sin_fichero{conf_path()};
  if (is_up()) {
    std::error_code ec;
    std::optional<fs::path> conf;
    if (fs::exists(conf_path(), ec)) conf = conf_path();
    wireguard::down(interface_, conf);
    lines.push_back("Túnel al relay detenido.");
  }
  if (set_server_mtu(std::nullopt)) lines.push_back("MTU del servidor restaurado.");
  set_client_defaults(std::nullopt, std::nullopt);
  return lines;
}

// True only when this call brought the tunnel up; false both when there is no tunnel file and when
// the interface was already up. A failing start throws.
bool RelayTunnel::ensure_up() {
  if (!configured() || is_up()) return false;
  wireguard::up(conf_path(), interface_);
  return true;
}

bool RelayTunnel::is_up() { return wireguard::is_up(interface_); }

bool RelayTunnel::configured() const {
  std::error_code ec;
  return fs::exists(conf_path(), ec);
}

Json RelayTunnel::status() {
  Json record = wireguard::handshake(interface_).to_json();
  record["configured"] = configured();
  record["interface"] = interface_;
  record["up"] = is_up();
  return record;
}

// Empty text and 0 count as no value and clear the override, as disable() does with both. Without
// a backend there is nothing to set.
void RelayTunnel::set_client_defaults(const std::optional<std::string>& endpoint, std::optional<int> mtu) {
  if (!backend_) return;
  backend_->set_client_endpoint_override(endpoint && !endpoint->empty() ? endpoint : std::nullopt);
  backend_->set_client_mtu_override(mtu && *mtu != 0 ? mtu : std::nullopt);
}

// Applies or, without a value, reverts the relay's MTU in the server file. False means nothing was
// changed: no native backend, no server file, or text already as wanted. True means that the file
// was rewritten and the reload did not fail.
bool RelayTunnel::set_server_mtu(std::optional<int> mtu) {
  std::optional<fs::path> server_conf = _server_conf_of(backend_);
  std::error_code ec;
  if (!server_conf || !fs::exists(*server_conf, ec)) return false;
  // Kept whole so that a failed reload can put back the exact earlier content.
  const std::string old_text = veltra::read_file_or_throw(*server_conf);
  std::optional<std::string> new_text = _edit_server_mtu(old_text, mtu);
  if (!new_text) return false;
  auto write_back = [&](const std::string& text) {
    // The server file holds its private key: keep it private.
    veltra::write_file_atomic(*server_conf, text, veltra::WriteOptions{veltra::MODE_0600});
  };
  write_back(*new_text);
  const std::string interface = _server_interface_of(backend_, *server_conf);
  try {
    reload_server(*server_conf, interface);
  } catch (const RelayTunnelError&) {
    veltra::log_error(lc_relay(), "se deshace el cambio de MTU en %s", server_conf->string());
    write_back(old_text);
    // Caught separately so that a second failure is only logged and the rethrow below still
    // reports the original error.
    try {
      wireguard::up(*server_conf, interface);
    } catch (const wireguard::TunnelError& e) {
      veltra::log_error(lc_relay(), "tampoco arranca con el fichero anterior: %s", e.what());
    }
    throw;
  }
  return true;
}

void RelayTunnel::reload_server(const fs::path& server_conf, const std::string& interface) {
  // A stopped server is not started just for an MTU change; it reads the new value at its next
  // start.
  if (!wireguard::is_up(interface)) return;
  try {
    wireguard::restart(server_conf, interface);
  } catch (const wireguard::TunnelError& e) {
    veltra::log_warning(lc_relay(), "fallo al reiniciar %s (%s); se reintenta", interface, e.what());
  }
  // The interface's actual state decides, not whether restart() threw: if it is down, one plain
  // start is tried, and only a failure of that reaches the caller, where set_server_mtu() rolls
  // the file back.
  if (wireguard::is_up(interface)) return;
  try {
    wireguard::up(server_conf, interface);
  } catch (const wireguard::TunnelError& e) {
    throw RelayTunnelError(strfmt(
        "El servidor WireGuard (%s) se quedo parado al cambiar el MTU: %s. Arrancalo de nuevo desde la app.",
        interface, e.what()));
  }
}

}  // namespace ostrel
