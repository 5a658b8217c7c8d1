#include <QDir>
#include <QTemporaryFile>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string_view>
#include <unordered_set>

#include "base/files.h"
#include "base/log.h"
#include "base/platform.h"
#include "ostrel/netaddr.h"
#include "ostrel/netutil.h"
#include "ostrel/wireguard/backend.h"
#include "ostrel/wireguard/file_lock.h"
#include "ostrel/wireguard/ipv6.h"
#include "ostrel/wireguard/keys.h"
#include "ostrel/wireguard/tunnel.h"

VELTRA_LOGGER(lc_backend, "wireguard")

namespace ostrel::wireguard {

using veltra::Json;

namespace {

// One lock for the server file and clients.json of every backend object in the
// process: read-change-write sequences must not interleave.
std::recursive_mutex& files_mutex() {
  static std::recursive_mutex m;
  return m;
}

// The files of the backend, held: the process-wide mutex (re-entrant: an
// operation may call another) and, at the outermost level only, a lock on
// "<configs_dir>/.lock" that other processes working on the same clients (the
// console tool beside the agent) wait for as well. A reader (`veltra status`,
// `doctor`, `client list`) creates neither the folder nor the lock file: where
// no writer has made them there is nothing to wait for, and the files it
// reads are each replaced in one atomic step.
class FilesLock {
 public:
  enum Use { Write, Read };
  explicit FilesLock(const fs::path& configs_dir, Use use = Write) : guard_(files_mutex()) {
    if (depth()++ == 0) {
      if (use == Write) veltra::ensure_private_dir(configs_dir);
      file_.emplace(veltra::join_os(configs_dir, ".lock"), use == Write);
    }
  }
  ~FilesLock() {
    if (--depth() == 0) file_.reset();
  }
  FilesLock(const FilesLock&) = delete;
  FilesLock& operator=(const FilesLock&) = delete;

 private:
  static int& depth() {  // guarded by files_mutex()
    static int d = 0;
    return d;
  }
  std::lock_guard<std::recursive_mutex> guard_;
  std::optional<FileLock> file_;
};

using ServerNetwork = Ipv4Interface;

// The server's own address and network, from the first item of its Address
// (a prefix length or a netmask after the slash).
ServerNetwork server_network(const WGConfig& config) {
  auto address = config.get("Address");
  if (!address) throw WireGuardError("El .conf del servidor no tiene 'Address'.");
  std::string item = veltra::trim(address->substr(0, address->find(',')));
  if (item.find(':') != std::string::npos) throw WireGuardError("Solo se soporta IPv4 en la direccion del servidor.");
  auto net = parse_ipv4_interface(item);
  if (!net) throw std::invalid_argument("direccion del servidor no valida: " + item);
  return *net;
}

// The lowest free host address of the server network: the server's own and
// every address in any peer's AllowedIPs are taken.
std::string next_free_address(const WGConfig& config, const ServerNetwork& net) {
  std::unordered_set<std::uint32_t> used = {net.address};
  for (const auto& peer : config.peers) {
    std::stringstream items(peer.get("AllowedIPs").value_or(""));
    for (std::string item; std::getline(items, item, ',');) {
      item = veltra::trim(item);
      if (item.empty()) continue;
      if (auto a = parse_ipv4(item.substr(0, item.find('/')))) used.insert(*a);
    }
  }
  std::uint64_t mask = net.prefix == 0 ? 0 : (~std::uint64_t{0} << (32 - net.prefix)) & 0xffffffffu;
  std::uint64_t network = net.address & mask;
  std::uint64_t size = std::uint64_t{1} << (32 - net.prefix);
  std::uint64_t first = network, last = network + size - 1;
  if (net.prefix < 31) {
    ++first;  // network address
    --last;   // broadcast address
  }
  for (std::uint64_t a = first; a <= last; ++a)
    if (!used.count(static_cast<std::uint32_t>(a))) return ipv4_text(static_cast<std::uint32_t>(a));
  throw WireGuardError("No quedan direcciones libres en la red del servidor.");
}

// The first single IPv6 address (a /128) of a peer's allowed IPs as `wg show
// dump` lists them ("10.8.0.2/32,fd12::2/128").
std::optional<std::string> first_ipv6_host(const std::string& allowed) {
  std::stringstream items(allowed);
  for (std::string item; std::getline(items, item, ',');)
    if (auto a = parse_ipv6_net(item); a && a->prefix == 128) return ipv6_text(a->bytes);
  return std::nullopt;
}

std::int64_t int_or_zero(const std::string& s) {
  if (s.empty()) return 0;
  try {
    return std::stoll(s);
  } catch (...) {
    return 0;
  }
}

std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream cells(line);
  for (std::string cell; std::getline(cells, cell, '\t');) fields.push_back(cell);
  if (!line.empty() && line.back() == '\t') fields.emplace_back();
  return fields;
}

// A file only the current user can read, deleted when the object goes: how a
// secret reaches `wg` on Windows, which has no /dev/stdin.
class PrivateTempFile {
 public:
  PrivateTempFile(const char* prefix, const char* suffix, const std::string& content)
      : file_(QDir::tempPath() + "/" + prefix + "XXXXXX" + suffix) {
    file_.setAutoRemove(true);
    if (!file_.open()) throw WireGuardError("no se pudo crear un fichero temporal: " + file_.errorString().toStdString());
    file_.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file_.write(content.data(), static_cast<qint64>(content.size()));
    file_.flush();
    file_.close();  // the file stays until destruction; closed so that wg can open it on every system
  }
  std::string path() const { return file_.fileName().toStdString(); }

 private:
  QTemporaryFile file_;
};

// Runs `wg` with one argument standing for a secret text (a preshared key, a
// whole configuration): elsewhere than on Windows `wg` reads it from
// /dev/stdin, fed through a pipe, so the secret never lands on disk (a
// process killed half-way left key files in /tmp behind).
veltra::RunResult run_wg_with_secret(veltra::Argv args, size_t secret_at, const std::string& secret,
                                     const char* prefix, const char* suffix) {
  if (!veltra::is_windows()) {
    args[secret_at] = "/dev/stdin";
    return run_wg(args, secret, false);
  }
  PrivateTempFile file(prefix, suffix, secret);
  args[secret_at] = file.path();
  return run_wg(args, std::nullopt, false);
}

// A parsed copy of a file that the backend reads again for every change: at
// thousands of clients, parsing the server file and the registry costs ten
// times what reading and hashing them does. The copy is found by the file's
// bytes (their length and hash), never by its name or times, so that a change
// by any writer (the console tool beside the agent, a hand edit) is seen.
// Small files are parsed every time and nothing is kept for them: the copy
// would cost the long-running agent memory for no time worth saving.
template <typename T>
class ParsedCopy {
 public:
  static constexpr size_t MIN_BYTES = 64 * 1024;

  // A copy of what `text` parses to, when that is what is kept.
  std::optional<T> copy(std::string_view text) const {
    std::lock_guard lock(mutex_);
    if (!holds(text)) return std::nullopt;
    return *value_;
  }
  // The same, moved out: for a change whose result keep() then brings back.
  std::optional<T> take(std::string_view text) {
    std::lock_guard lock(mutex_);
    if (!holds(text)) return std::nullopt;
    std::optional<T> value = std::move(value_);
    value_.reset();
    return value;
  }
  // Keeps `value` as what `text` parses to (a copy only when it is kept).
  template <typename V>
  void keep(std::string_view text, V&& value) {
    std::lock_guard lock(mutex_);
    value_.reset();
    if (text.size() < MIN_BYTES) return;
    size_ = text.size();
    hash_ = std::hash<std::string_view>{}(text);
    value_ = std::forward<V>(value);
  }

 private:
  bool holds(std::string_view text) const {
    return value_ && text.size() == size_ && std::hash<std::string_view>{}(text) == hash_;
  }
  mutable std::mutex mutex_;
  size_t size_ = 0, hash_ = 0;
  std::optional<T> value_;
};

}  // namespace

struct NativeBackend::ParsedFiles {
  ParsedCopy<WGConfig> server;
  ParsedCopy<Json> registry;
};

NativeBackend::~NativeBackend() = default;

NativeBackend::NativeBackend(Settings settings, std::optional<std::string> interface)
    : settings_(std::move(settings)),
      interface_(interface ? *interface : settings_.wg_interface()),
      server_conf_(settings_.server_conf()),
      configs_dir_(settings_.configs_dir()),
      registry_path_(veltra::join_os(configs_dir_, "clients.json")),
      parsed_(std::make_unique<ParsedFiles>()) {}

std::string NativeBackend::wg_name() const { return real_interface(interface_); }

WGConfig NativeBackend::load_server(Use use) const {
  auto text = veltra::read_file(server_conf_);
  if (!text) throw WireGuardError("No existe la configuracion del servidor: " + server_conf_.string());
  auto known = use == Use::Change ? parsed_->server.take(*text) : parsed_->server.copy(*text);
  if (known) return std::move(*known);
  WGConfig config = parse(*text);
  parsed_->server.keep(*text, config);
  return config;
}

void NativeBackend::save_server(WGConfig config) const {
  // Bringing the interface up, wg-quick checks a route for every peer with
  // one `ip` run each: minutes for a server of thousands of clients. On Linux
  // the route the server's Address brings for its network already reaches
  // every client this backend makes (a /32 inside it), so where that holds for
  // every peer the file says `Table = off` and the server comes up in seconds.
  // A file that sets Table itself, or has a peer beyond the network, is left
  // to wg-quick's routing.
  if (veltra::is_linux() && !config.get("Table") && routes_by_address_network(config))
    config.interface.set("Table", "off");
  // ".tmp" sibling, 0600, flushed, then renamed over the file.
  const std::string text = dump(config);
  veltra::write_private_file(server_conf_, text);
  parsed_->server.keep(text, std::move(config));
}

Json NativeBackend::read_registry(Use use) const {
  auto text = veltra::read_file(registry_path_);
  if (!text) return Json::object();
  auto known = use == Use::Change ? parsed_->registry.take(*text) : parsed_->registry.copy(*text);
  if (known) return std::move(*known);
  Json j = veltra::parse_json(*text);
  if (j.is_discarded() || !j.is_object()) {
    veltra::log_warning(lc_backend(), "clients.json corrupto; se regenera");
    return Json::object();
  }
  parsed_->registry.keep(*text, j);
  return j;
}

void NativeBackend::write_registry(Json registry) const {
  veltra::ensure_private_dir(configs_dir_);
  const std::string text = registry.dump(2);
  veltra::write_file_atomic(registry_path_, text);
  parsed_->registry.keep(text, std::move(registry));
}

std::string NativeBackend::endpoint_host() const {
  if (auto host = settings_.endpoint_host()) return *host;
  if (auto ip = get_public_ip(5.0, settings_)) return *ip;
  return "PUBLIC_IP";
}

fs::path NativeBackend::client_conf_path(const std::string& name) const {
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) throw _invalid_name_error(name);
  return veltra::join_os(configs_dir_, name + ".conf");
}

std::vector<std::string> NativeBackend::list_clients() {
  std::vector<std::string> names;
  WGConfig config;
  try {
    config = load_server();
  } catch (const WireGuardError&) {
    return names;
  }
  for (const auto& peer : config.peers)
    if (peer.name && !peer.name->empty()) names.push_back(*peer.name);
  return names;
}

bool NativeBackend::is_running() { return is_up(interface_); }

bool NativeBackend::peer_en_marcha(const std::string& public_key) {
  veltra::RunResult r;
  try {
    r = run_wg({"show", wg_name(), "dump"}, std::nullopt, false);
  } catch (const std::exception&) {
    return false;
  }
  if (!r.ok()) return false;
  std::stringstream lines(r.out);
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line))
    if (line.substr(0, line.find('\t')) == public_key) return true;
  return false;
}

void NativeBackend::sync_running_config() {
  if (!is_running()) return;
  FilesLock lock(configs_dir_);
  WGConfig config = load_server();
  try {
    auto r = run_wg_with_secret({"syncconf", wg_name(), ""}, 2, strip_for_wg(config), "wg", ".conf");
    if (!r.ok()) veltra::log_warning(lc_backend(), "wg syncconf fallo: %s", veltra::trim(r.err));
  } catch (const std::exception& e) {
    veltra::log_warning(lc_backend(), "wg syncconf fallo: %s", e.what());
  }
}

void NativeBackend::apply_new_peer(const std::string& public_key, const std::string& psk,
                                   const std::string& allowed_ips) {
  // `wg set` exits 0 only once the running interface has taken the peer with
  // its key, preshared key and address: it fails for an interface that does
  // not exist, a key or address it cannot read, or a change the interface
  // refuses. That status is the check that the peer took. Reading every peer
  // back (`wg show dump`) would cost as much as the server is large, on every
  // client added, and tell nothing more; it is kept for when `wg set` failed.
  // Trying `wg set` first also spares the separate question whether the
  // interface runs on the common path.
  std::optional<std::string> failure;
  try {
    auto r = run_wg_with_secret({"set", wg_name(), "peer", public_key, "preshared-key", "", "allowed-ips", allowed_ips},
                                5, psk + "\n", "psk", ".key");
    if (!r.ok()) failure = veltra::trim(r.err);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure) {
    add_routes(interface_, allowed_ips);
    return;
  }
  if (!is_running()) {
    veltra::log_warning(lc_backend(),
                        "el tunel no esta en marcha: el cliente entrara cuando se levante, que lee el .conf entero");
    return;
  }
  veltra::log_warning(lc_backend(), "wg set fallo: %s", *failure);
  if (peer_en_marcha(public_key)) {
    add_routes(interface_, allowed_ips);
    return;
  }
  veltra::log_warning(lc_backend(), "el peer no entro con 'wg set': se vuelca el .conf entero");
  sync_running_config();
  add_routes(interface_, allowed_ips);
  if (!peer_en_marcha(public_key))
    veltra::log_error(lc_backend(),
                      "el cliente no esta en el tunel en marcha ni despues de volcar el .conf: no conectara hasta "
                      "reiniciar el servidor");
}

ClientRecord NativeBackend::add_client(const std::string& name, int days) {
  if (!_valid_client_name(name)) throw _invalid_name_error(name);
  // Asking the echo services may take seconds: not while holding the files.
  std::optional<std::string> host = client_endpoint_override() ? std::nullopt : std::optional(endpoint_host());
  FilesLock lock(configs_dir_);
  WGConfig config = load_server(Use::Change);
  if (config.find_peer(name)) throw WireGuardError("El cliente '" + name + "' ya existe.");
  auto server_private = config.get("PrivateKey");
  if (!server_private) throw WireGuardError("El .conf del servidor no tiene 'PrivateKey'.");
  std::string port = config.get("ListenPort").value_or("51820");
  ServerNetwork net = server_network(config);
  std::string address = next_free_address(config, net);
  // Keys are made in this process (OpenSSL's X25519, the same keys `wg`
  // makes): three `wg` processes per client cost more than the rest of the
  // work together.
  std::string server_public = public_from_private(veltra::trim(*server_private));
  auto [client_private, client_public] = generate_keypair();
  std::string psk = genpsk();
  std::string allowed = address + "/32";
  // Dual stack when the owner turned it on and the server file has its IPv6
  // address: the client's keeps the host part of its IPv4 one. (An IPv6
  // address written by hand into a server file gives clients nothing while
  // the setting is off: their files stay as they always were.)
  std::optional<Ipv6Net> server6 = settings_.ipv6() ? server_ipv6(config) : std::nullopt;
  std::optional<Ipv6Net> address6;
  if (server6) {
    std::uint32_t mask = net.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - net.prefix);
    address6 = ipv6_with_host(*server6, *parse_ipv4(address) & ~mask);
  }
  if (address6) allowed += ", " + ipv6_text(address6->bytes) + "/128";

  // Everything the client's file says is known before any file changes: an
  // add either writes the peer and the client's file, or neither.
  std::string endpoint;
  if (auto over = client_endpoint_override()) {
    endpoint = *over;
  } else {
    if (!host) host = endpoint_host();  // the override was dropped meanwhile
    // An IPv6 literal needs brackets before the port.
    if (host->find(':') != std::string::npos && host->front() != '[') host = "[" + *host + "]";
    endpoint = *host + ":" + port;
  }
  std::string text = "[Interface]\nPrivateKey = " + client_private + "\nAddress = " + address + "/" +
                     std::to_string(net.prefix);
  if (address6) text += ", " + ipv6_text(address6->bytes) + "/" + std::to_string(address6->prefix);
  text += "\n";
  // An explicitly empty wireguard.dns: the client keeps its own resolver.
  if (std::string dns = settings_.client_dns(); !dns.empty()) text += "DNS = " + dns + "\n";
  if (auto mtu = client_mtu_override()) text += "MTU = " + std::to_string(*mtu) + "\n";
  text += "\n[Peer]\nPublicKey = " + server_public + "\nPresharedKey = " + psk + "\nEndpoint = " + endpoint +
          "\nAllowedIPs = " +
          (address6 ? allowed_ips_with_ipv6(settings_.client_allowed_ips(), *server6) : settings_.client_allowed_ips()) +
          "\nPersistentKeepalive = " + std::to_string(settings_.keepalive()) + "\n";
  fs::path conf_path = client_conf_path(name);

  // The rollback puts back the file's own bytes: save_server may add lines
  // (Table = off) that the file did not have before this add.
  const std::optional<std::string> before = veltra::read_file(server_conf_);
  Peer peer;
  peer.name = name;
  peer.fields.set("PublicKey", client_public);
  peer.fields.set("PresharedKey", psk);
  peer.fields.set("AllowedIPs", allowed);
  config.peers.push_back(std::move(peer));
  save_server(std::move(config));
  try {
    veltra::ensure_private_dir(configs_dir_);
    veltra::write_private_file(conf_path, text);
  } catch (...) {
    // Without its file the peer is a name that can never be added again.
    if (before) veltra::write_private_file(server_conf_, *before);
    throw;
  }

  ClientRecord record;
  record.name = name;
  record.public_key = client_public;
  record.address = address;
  if (address6) record.address6 = ipv6_text(address6->bytes);
  record.created = _today();
  if (days != 0) record.expires = _add_days(record.created, days);
  record.conf_path = conf_path;

  Json registry = read_registry(Use::Change);
  Json entry = Json::object();
  entry["public_key"] = client_public;
  entry["address"] = address;
  if (address6) entry["address6"] = *record.address6;
  entry["created"] = record.created;
  entry["expires"] = record.expires ? Json(*record.expires) : Json(nullptr);
  registry[name] = entry;
  write_registry(std::move(registry));

  apply_new_peer(client_public, psk, allowed);
  return record;
}

bool NativeBackend::remove_client(const std::string& name) {
  FilesLock lock(configs_dir_);
  WGConfig config = load_server(Use::Change);
  auto it = std::find_if(config.peers.begin(), config.peers.end(),
                         [&](const Peer& p) { return p.name && *p.name == name; });
  if (it == config.peers.end()) return false;
  Peer peer = *it;
  config.peers.erase(it);
  save_server(std::move(config));

  auto key = peer.get("PublicKey");
  if (key && !key->empty()) {
    // As when adding: a `wg set` that exits 0 has removed the peer from the
    // running interface (or it was not there); only a failure needs the
    // running interface read back.
    bool removed = false;
    std::optional<std::string> error;
    try {
      removed = run_wg({"set", wg_name(), "peer", *key, "remove"}, std::nullopt, false).ok();
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!removed && is_running()) {
      if (error) veltra::log_warning(lc_backend(), "wg set fallo: %s", *error);
      if (peer_en_marcha(*key)) {
        veltra::log_warning(lc_backend(), "el peer no se fue con 'wg set': se vuelca el .conf");
        sync_running_config();
        if (peer_en_marcha(*key))
          veltra::log_error(lc_backend(),
                            "el cliente borrado sigue admitido en el tunel en marcha: hay que reiniciar el servidor");
      }
    }
  }
  del_routes(interface_, peer.get("AllowedIPs").value_or(""));

  // The name came from the server file, but a hand-edited file may hold any
  // name: only a name that stays inside configs_dir reaches the file system.
  // A half-written copy left by a power cut holds the same private key.
  if (name.find('/') == std::string::npos && name.find('\\') == std::string::npos)
    veltra::remove_with_temps(client_conf_path(name));
  drop_pin(name);
  Json registry = read_registry(Use::Change);
  if (registry.contains(name)) {
    registry.erase(name);
    write_registry(std::move(registry));
  }
  return true;
}

bool NativeBackend::conf_hace_pareja(const std::string& name) {
  fs::path path = client_conf_path(name);
  std::optional<std::string> private_key;
  const Peer* peer = nullptr;
  WGConfig server;
  try {
    auto text = veltra::read_file(path);
    if (!text) return false;
    private_key = parse(*text).get("PrivateKey");
    server = load_server();
    peer = server.find_peer(name);
  } catch (const std::exception& e) {
    veltra::log_warning(lc_backend(), "no se pudo cotejar la conf de '%s': %s", name, e.what());
    return false;
  }
  if (!private_key || !peer) return false;
  try {
    return peer->get("PublicKey") == public_from_private(veltra::trim(*private_key));
  } catch (const std::exception& e) {
    veltra::log_warning(lc_backend(), "no se pudo derivar la clave publica de '%s': %s", name, e.what());
    return false;
  }
}

bool NativeBackend::aplicar_ipv6(bool on, const Ipv6HooksFor& hooks) {
  // Off, and a server file that never had IPv6 (every start of a machine that
  // never turned it on): nothing to do, and nothing created for it, not even
  // the lock file.
  if (!on) {
    auto text = veltra::read_file(server_conf_);
    if (!text || !server_ipv6(parse(*text))) return false;
  }
  FilesLock lock(configs_dir_);
  WGConfig config;
  try {
    config = load_server();
  } catch (const WireGuardError&) {
    return false;
  }
  if (!wireguard::aplicar_ipv6(config, on, hooks)) return false;
  save_server(std::move(config));
  return true;
}

int NativeBackend::asegurar_rutas() {
  if (!is_running()) return 0;
  WGConfig config;
  try {
    config = load_server();
  } catch (const WireGuardError&) {
    return 0;
  }
  int count = 0;
  for (const auto& peer : config.peers) {
    std::string allowed = peer.get("AllowedIPs").value_or("");
    if (allowed.empty()) continue;
    add_routes(interface_, allowed);
    ++count;
  }
  return count;
}

Json NativeBackend::connected_clients() {
  return _connected_clients(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

Json NativeBackend::remembered_list(const Json& registry) const {
  // ordered_json keeps insertion order: sort by name (and reach each entry
  // by its place, not by a search of the whole registry per name).
  std::vector<std::pair<std::string, const Json*>> named;
  for (auto it = registry.begin(); it != registry.end(); ++it) named.emplace_back(it.key(), &it.value());
  std::sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json list = Json::array();
  for (const auto& [name, at] : named) {
    const Json& entry = *at;
    std::string address = "-";
    std::optional<std::string> address6;
    std::int64_t last = 0;
    if (entry.is_object()) {
      if (entry.contains("address") && entry["address"].is_string() && !entry["address"].get<std::string>().empty())
        address = entry["address"].get<std::string>();
      if (entry.contains("address6") && entry["address6"].is_string() && parse_ipv6_net(entry["address6"].get<std::string>()))
        address6 = entry["address6"].get<std::string>();
      if (entry.contains("last_handshake") && entry["last_handshake"].is_number())
        last = entry["last_handshake"].get<std::int64_t>();
    }
    Json r = Json::object();
    r["Name"] = name;
    r["Remote IP"] = "-";
    r["Virtual IP"] = address;
    if (address6) r["Virtual IPv6"] = *address6;
    r["Bytes Received"] = "0B";
    r["Bytes Sent"] = "0B";
    r["Last Seen"] = _last_seen(last);
    r["Last Handshake"] = 0;
    r["connected"] = false;
    list.push_back(std::move(r));
  }
  return list;
}

Json NativeBackend::_connected_clients(std::int64_t now) {
  // A dump that fails is the interface not running: one program tells both.
  std::optional<std::string> dump;
  try {
    dump = interface_dump(interface_);
  } catch (const std::exception&) {
  }
  FilesLock lock(configs_dir_, FilesLock::Read);
  Json registry = read_registry();
  if (!dump) return remembered_list(registry);

  std::map<std::string, std::string> names;
  try {
    for (const auto& peer : load_server().peers) {
      auto key = peer.get("PublicKey");
      if (key && peer.name) names[*key] = *peer.name;
    }
  } catch (const WireGuardError&) {
  }

  // A server of thousands of clients would otherwise pay their square here.
  veltra::KeyIndex entry_of(registry);

  Json list = Json::array();
  bool changed = false;
  std::stringstream lines(*dump);
  std::string line;
  std::getline(lines, line);  // the interface itself
  while (std::getline(lines, line)) {
    auto f = split_tabs(line);
    if (f.size() < 8) continue;
    const std::string& key = f[0];
    auto mapped = names.find(key);
    std::string name = mapped != names.end() ? mapped->second : key.substr(0, 8);
    std::int64_t live = int_or_zero(f[4]);
    Json& entry = entry_of[name];
    if (!entry.is_object()) entry = Json::object();
    std::int64_t remembered =
        entry.contains("last_handshake") && entry["last_handshake"].is_number() ? entry["last_handshake"].get<std::int64_t>() : 0;
    if (live > remembered) {
      entry["last_handshake"] = live;
      remembered = live;
      changed = true;
    }
    Json r = Json::object();
    r["Name"] = name;
    r["Remote IP"] = f[2] == "(none)" ? "-" : f[2];
    r["Virtual IP"] = f[3] == "(none)" ? "-" : f[3].substr(0, f[3].find('/'));
    if (auto v6 = first_ipv6_host(f[3])) r["Virtual IPv6"] = *v6;
    r["Bytes Received"] = _human_bytes(int_or_zero(f[5]));
    r["Bytes Sent"] = _human_bytes(int_or_zero(f[6]));
    r["Last Seen"] = _last_seen(remembered);
    r["Last Handshake"] = live;
    r["connected"] = live != 0 && now - live <= ONLINE_WINDOW;
    list.push_back(std::move(r));
  }
  if (changed) write_registry(std::move(registry));
  return list;
}

}  // namespace ostrel::wireguard
