/*
 * Reads config.yaml, lays the caller's overrides over it and answers the program's questions about
 * its settings. Settings::load() parses and merges, and the constructor then checks the result
 * against the schema table, so a bad value throws SettingsError before a Settings object exists.
 * The getters read the checked values: some fall back to the schema's default text, others to a
 * rule worked out at the time of the call from the platform, the files present or the programs
 * installed. The device identifier is the one setting that is also written to disk, under a
 * process-wide lock.
 */
#include "ostrel/config.h"

#include <QHostInfo>
#include <QUuid>
#include <map>
#include <cstdlib>

#include "base/files.h"
#include "base/yaml_file.h"

namespace ostrel {


namespace {

// The error_code form does not throw: a path that cannot be examined, for instance for lack of
// permission on a parent folder, counts as absent.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

using veltra::SettingSpec;
using veltra::SettingType;

// Sections of config.yaml: a key under them is looked for only in a map.
const char* const SECTIONS[] = {"backend", "wireguard", "smtp", "relay", "firewall", "network"};

// rfind() with position 0 can match only at the very start, so the rest of the string is not
// scanned.
bool starts_with(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// Device identifier creation must happen once per process even across
// Settings copies on several threads.
std::mutex g_device_id_mutex;

}  // namespace

// One row per known key; a dot in the key separates the section from the name inside it. The two
// numbers are the bounds of the Integer rows, as 1 to 65535 for ports. The default text is more
// than help: checked_or_default() parses it into a value, so changing it here changes behaviour
// for the keys read that way. Other rows describe a rule in words, such as "<data_dir>/token", and
// the rule itself is coded in the getter. The table is built on the first call and lives as long
// as the process, so references to it stay valid.
const std::vector<SettingSpec>& config_yaml_schema() {
  static const std::vector<SettingSpec> SCHEMA = {
      {"data_dir", SettingType::Path, 0, 0, "", "/etc/veltra; %PROGRAMDATA%\\Veltra; /Library/Application Support/Veltra",
       "Folder of the agent's data: keys, state files, the ports file, client files."},
      {"key_file", SettingType::Path, 0, 0, "", "<data_dir>/token (else /etc/veltra_token when only it exists)",
       "Shared key from which the websocket token is made."},
      {"upnp_conf", SettingType::Path, 0, 0, "", "<data_dir>/UPNP_conf.yaml (else /opt/UPNP_conf.yaml when only it exists)",
       "The ports file: which router ports to keep mapped."},
      {"upnp.protocol", SettingType::Choice, 0, 0, "auto/upnp/pcp/natpmp", "auto",
       "How the router is asked to map the ports: auto tries UPnP, then PCP, then NAT-PMP."},
      {"backend.url", SettingType::Text, 0, 0, "", DEFAULT_BACKEND_URL,
       "Backend address; http:// or ws:// means without TLS, anything else with TLS."},
      {"backend.verify_ssl", SettingType::Boolean, 0, 0, "", "true", "Check the backend's TLS certificate."},
      {"wireguard.backend", SettingType::Choice, 0, 0, "auto/native/pivpn", "auto",
       "Who manages the peers: auto picks pivpn when the pivpn program is installed."},
      {"wireguard.interface", SettingType::Interface, 0, 0, "", "wg0 (wg-server on Windows)",
       "Name of the server's WireGuard interface."},
      {"wireguard.server_conf", SettingType::Path, 0, 0, "", "/etc/wireguard/<interface>.conf (<data_dir>\\<interface>.conf on Windows)",
       "The server's WireGuard configuration file."},
      {"wireguard.configs_dir", SettingType::Path, 0, 0, "", "<data_dir>/clients (/home/orangepi/configs with pivpn)",
       "Folder of the clients' configuration files."},
      {"wireguard.endpoint_host", SettingType::Text, 0, 0, "", "",
       "Public host written into the clients' Endpoint; empty means the public address found."},
      {"wireguard.dns", SettingType::Text, 0, 0, "", "1.1.1.1, 8.8.8.8",
       "DNS servers written into new clients' files; \"\" writes no DNS line.", true},
      {"wireguard.client_allowed_ips", SettingType::Text, 0, 0, "", "0.0.0.0/0, ::/0",
       "AllowedIPs written into new clients' files."},
      {"wireguard.keepalive", SettingType::Integer, 0, 65535, "", "25",
       "PersistentKeepalive of new clients, seconds; 0 turns it off."},
      {"wireguard.ipv6", SettingType::Choice, 0, 0, "off/on", "off",
       "Clients also get IPv6 (a unique-local /64 through NAT66); applied at the next start of the server."},
      {"smtp.host", SettingType::Text, 0, 0, "", "", "Mail server; without it client files are not mailed."},
      {"smtp.port", SettingType::Integer, 1, 65535, "", "587", "Mail server port."},
      {"smtp.user", SettingType::Text, 0, 0, "", "", "Mail account user; empty means no authentication."},
      {"smtp.password", SettingType::Text, 0, 0, "", "", "Mail account password."},
      {"smtp.from", SettingType::Text, 0, 0, "", "", "Sender address of the mails; empty means smtp.user."},
      {"smtp.use_ssl", SettingType::Boolean, 0, 0, "", "false", "Implicit TLS from the first byte (port 465)."},
      {"smtp.use_tls", SettingType::Boolean, 0, 0, "", "true", "STARTTLS when use_ssl is off."},
      {"smtp.verify_ssl", SettingType::Boolean, 0, 0, "", "true", "Check the mail server's TLS certificate."},
      {"smtp.ca_file", SettingType::Path, 0, 0, "", "", "Certificate authorities for the mail server."},
      {"device_type", SettingType::Text, 0, 0, "", "Zero2 with pivpn, else the system's name",
       "Device type sent to the backend."},
      {"device_id", SettingType::Text, 0, 0, "", "generated once into <data_dir>/device_id",
       "This machine's identifier at the backend."},
      {"relay.enabled", SettingType::Boolean, 0, 0, "", "true", "The relay may be used when the router cannot be reached."},
      {"relay.auto_direct", SettingType::Boolean, 0, 0, "", "false",
       "Leave the relay on its own once the router is reachable."},
      {"firewall.manage", SettingType::Boolean, 0, 0, "", "true", "Setup opens the WireGuard port in the local firewall."},
      {"network.ip_echo_services", SettingType::TextList, 0, 0, "",
       "https://api.ipify.org, https://ifconfig.me, https://icanhazip.com", "Services that tell the public address."},
      {"network.probe_host", SettingType::Text, 0, 0, "", DEFAULT_PROBE_HOST,
       "Address towards which the outgoing interface and the connection are probed."},
      {"network.probe_port", SettingType::Integer, 1, 65535, "", "53", "Port of the probe address."},
      {"network.dynv6_url", SettingType::Text, 0, 0, "", DEFAULT_DYNV6_URL, "The dynamic DNS update service."},
  };
  return SCHEMA;
}

fs::path default_data_dir() { return veltra::default_data_dir(); }

// The environment variable wins over the default folder; set but empty, it counts as not set.
fs::path default_config_path() {
  auto v = veltra::env_var("VELTRA_CONFIG");
  if (v && !v->empty()) return *v;
  return veltra::join_os(default_data_dir(), "config.yaml");
}

// Searches PATH in its order, then `extra_dirs`, and returns the first match as a full path.
std::optional<std::string> find_executable(const std::string& name, const std::vector<fs::path>& extra_dirs) {
  auto path = veltra::env_var("PATH").value_or("");
#ifdef _WIN32
  const char sep = ';';
#else
  const char sep = ':';
#endif
  size_t start = 0;
  // `start` ends one past the end of PATH, which stops the loop after the last entry. With
  // "/bin:/usr/bin" (13 characters) the first turn takes 0 to 4 and sets start to 5; the second
  // finds no separator, takes the rest and sets start to 14.
  while (!name.empty() && start <= path.size()) {
    size_t end = path.find(sep, start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    // POSIX shells read an empty entry as the current directory; here it is skipped, so a program
    // is not picked up from wherever the command happens to run.
    if (dir.empty()) continue;
    for (const std::string& candidate : {name, name + ".exe"}) {
      fs::path p = fs::path(dir) / candidate;
      std::error_code ec;
      if (fs::is_regular_file(p, ec)) {
#ifndef _WIN32
        // Outside Windows only the bare name counts in PATH, and the file needs at least one
        // execute bit, be it the owner's, the group's or the others'.
        if (candidate != name) continue;
        auto perms = fs::status(p, ec).permissions();
        if ((perms & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) == fs::perms::none)
          continue;
#endif
        return p.string();
      }
    }
  }
  // Reached only when PATH gave nothing; the bare name is tried before the one with ".exe".
  for (const auto& dir : extra_dirs) {
    for (const std::string& candidate : {name, name + ".exe"}) {
      fs::path p = dir / candidate;
      if (path_exists(p)) return p.string();
    }
  }
  return std::nullopt;
}

// Merges `extra` into `base`, with `extra` winning. Maps present on both sides are merged key by
// key: {smtp: {host: a, port: 25}} with {smtp: {port: 587}} keeps host a and gets port 587. An
// `extra` that is not a map changes nothing.
void _deep_update(Json& base, const Json& extra) {
  if (!extra.is_object()) return;
  if (!base.is_object()) base = Json::object();
  for (auto it = extra.begin(); it != extra.end(); ++it) {
    auto found = base.find(it.key());
    if (found != base.end() && found->is_object() && it.value().is_object()) {
      _deep_update(*found, it.value());
    } else {
      // Anything but a pair of maps is replaced whole: a list is not joined to the old one, and a
      // null overwrites the value that was there.
      base[it.key()] = it.value();
    }
  }
}

// Fills checked_ with one entry per schema row, under the full dotted key, holding null when the
// key is absent. checked() depends on that completeness. Data that is not a map is taken as empty
// here; load() rejects such a file earlier.
Settings::Settings(Json data, std::optional<fs::path> path)
    : data_(data.is_object() ? std::move(data) : Json::object()),
      path_(path ? *path : default_config_path()),
      checked_(Json::object()) {
  const std::string file = path_.string();
  for (const char* section : SECTIONS) {
    auto it = data_.find(section);
    // A section header with nothing under it reads as null and is let through; its keys then count
    // as absent.
    if (it != data_.end() && !it->is_object() && !it->is_null())
      throw SettingsError(file, section, veltra::shown_value(*it), "map");
  }
  for (const auto& spec : config_yaml_schema()) {
    std::string key = spec.key;
    size_t dot = key.find('.');
    const Json* node = &data_;
    // "wireguard.dns" splits at index 9 into the section "wireguard" and the key "dns". When the
    // section is missing or null, node becomes null and the value stays null.
    if (dot != std::string::npos) {
      auto section = data_.find(key.substr(0, dot));
      node = section != data_.end() && section->is_object() ? &*section : nullptr;
      key = key.substr(dot + 1);
    }
    Json value;
    if (node) {
      auto it = node->find(key);
      if (it != node->end()) value = veltra::check_setting(spec, *it, file);
    }
    checked_[spec.key] = std::move(value);
  }
}

// A missing or empty file is no error: the settings then come from the overrides and the defaults.
// A parser failure is rethrown as SettingsError, so callers have one type to catch for a bad
// configuration.
Settings Settings::load(std::optional<fs::path> path, const Json& overrides) {
  fs::path p = path ? *path : default_config_path();
  Json data = Json::object();
  if (path_exists(p)) {
    Json parsed;
    try {
      parsed = veltra::parse_yaml_file(p);
    } catch (const std::exception& e) {
      throw SettingsError(e.what());
    }
    if (parsed.is_object()) data = std::move(parsed);
    else if (!parsed.is_null()) throw SettingsError(p.string() + ": la configuracion no es un mapa YAML");
  }
  // Merging comes before the constructor's checks, so overrides obey the same rules as the file.
  // An error about an overridden value therefore names the file's path too.
  _deep_update(data, overrides);
  return Settings(std::move(data), p);
}

// Takes the full dotted key. at() throws for a key that has no schema row, so a new getter needs
// its row first. The reference points into this object and must not outlive it.
const Json& Settings::checked(const char* key) const { return checked_.at(key); }

// Gives the configured value, or else the schema's default text run through the same check as a
// configured one. For wireguard.keepalive the text "25" has to come out as a number, since
// keepalive() reads it as an int. The defaults are parsed once and shared by all Settings objects.
Json Settings::checked_or_default(const char* key) const {
  const Json& v = checked(key);
  if (!v.is_null()) return v;
  // Only keys whose default is a value (not a rule such as "<data_dir>/token") come here.
  static const std::map<std::string, Json> DEFAULTS = [] {
    std::map<std::string, Json> out;
    for (const auto& spec : config_yaml_schema()) {
      try {
        // A default text that does not pass its own check is left out of the table, and the lookup
        // below then yields null for that key.
        out[spec.key] = veltra::check_setting(spec, spec.default_text, "(defaults)");
      } catch (const SettingsError&) {
      }
    }
    return out;
  }();
  auto it = DEFAULTS.find(key);
  return it == DEFAULTS.end() ? Json() : it->second;
}

// For settings whose default is a rule: nullopt tells the getter to work the value out itself.
// Path settings come through here as well, as text.
std::optional<std::string> Settings::text_setting(const char* key) const {
  const Json& v = checked(key);
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}

// Walks the raw document, not the checked values, so neither schema checks nor defaults apply to
// the result. A key present but null gives a JSON null, which is different from nullopt for a
// missing key.
std::optional<Json> Settings::get(std::initializer_list<std::string> keys) const {
  const Json* node = &data_;
  for (const auto& k : keys) {
    if (!node->is_object()) return std::nullopt;
    auto it = node->find(k);
    if (it == node->end()) return std::nullopt;
    node = &*it;
  }
  return *node;
}

// The fallback serves only a missing key; one that is present with null returns that null.
Json Settings::get(std::initializer_list<std::string> keys, const Json& fallback) const {
  auto v = get(keys);
  return v ? *v : fallback;
}

fs::path Settings::data_dir() const {
  if (auto v = text_setting("data_dir")) return *v;
  return default_data_dir();
}

// A configured path wins even if nothing exists there. Otherwise the legacy file is used only
// outside Windows, when it exists and the one in data_dir does not; with neither, the data_dir
// path is returned. The disk is looked at on each call, so the answer can change once a file
// appears.
fs::path Settings::key_file() const {
  if (auto v = text_setting("key_file")) return *v;
  fs::path candidate = veltra::join_os(data_dir(), "token");
  if (IS_WINDOWS() || path_exists(candidate)) return candidate;
  if (path_exists(LEGACY_KEY_FILE)) return LEGACY_KEY_FILE;
  return candidate;
}

// Same order of choice as key_file(), with the ports file's own legacy path.
fs::path Settings::upnp_conf() const {
  if (auto v = text_setting("upnp_conf")) return *v;
  fs::path candidate = veltra::join_os(data_dir(), "UPNP_conf.yaml");
  if (IS_WINDOWS() || path_exists(candidate)) return candidate;
  if (path_exists(LEGACY_UPNP_CONF)) return LEGACY_UPNP_CONF;
  return candidate;
}

std::string Settings::backend_url_trimmed() const {
  // A key left empty (YAML null) means the default backend, not a host called "None".
  return checked_or_default("backend.url").get<std::string>();
}

std::string Settings::backend_host() const {
  std::string url = backend_url_trimmed();
  for (const char* prefix : {"https://", "http://", "wss://", "ws://"}) {
    if (starts_with(url, prefix)) url = url.substr(std::string(prefix).size());
  }
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

bool Settings::backend_secure() const {
  std::string url = backend_url_trimmed();
  return !(starts_with(url, "http://") || starts_with(url, "ws://"));
}

bool Settings::verify_ssl() const { return checked_or_default("backend.verify_ssl").get<bool>(); }

std::string Settings::port_mapping_protocol() const {
  return checked_or_default("upnp.protocol").get<std::string>();
}

// An explicit choice is returned without looking for the program. With "auto", PATH is searched on
// each call, so installing pivpn also changes what configs_dir() and device_type() answer by
// default.
std::string Settings::wg_backend() const {
  std::string b = checked_or_default("wireguard.backend").get<std::string>();
  if (b != "auto") return b;
  if (!IS_WINDOWS() && find_executable("pivpn")) return "pivpn";
  return "native";
}

std::string Settings::wg_interface() const {
  if (auto v = text_setting("wireguard.interface")) return *v;
  return IS_WINDOWS() ? "wg-server" : "wg0";
}

// Follows the interface name unless set explicitly: interface wg1 alone leads to
// /etc/wireguard/wg1.conf, or to wg1.conf in data_dir on Windows.
fs::path Settings::server_conf() const {
  if (auto v = text_setting("wireguard.server_conf")) return *v;
  std::string file = wg_interface() + ".conf";
  if (IS_WINDOWS()) return veltra::join_os(data_dir(), file);
  return fs::path("/etc/wireguard") / file;
}

fs::path Settings::configs_dir() const {
  if (auto v = text_setting("wireguard.configs_dir")) return *v;
  if (wg_backend() == "pivpn") return LEGACY_CONFIGS_DIR;
  return veltra::join_os(data_dir(), "clients");
}

std::optional<std::string> Settings::endpoint_host() const { return text_setting("wireguard.endpoint_host"); }

std::string Settings::client_dns() const { return checked_or_default("wireguard.dns").get<std::string>(); }

std::string Settings::client_allowed_ips() const {
  return checked_or_default("wireguard.client_allowed_ips").get<std::string>();
}

int Settings::keepalive() const { return checked_or_default("wireguard.keepalive").get<int>(); }

// The checked value has to be the text "on", although YAML reads a bare on as a boolean:
// get<std::string>() throws on a JSON boolean.
bool Settings::ipv6() const { return checked_or_default("wireguard.ipv6").get<std::string>() == "on"; }

// The host decides whether there is a mail configuration at all. In the result the keys lose their
// "smtp." prefix, and one with neither a value nor a usable default is left out, so readers must
// allow for missing keys.
std::optional<Json> Settings::smtp() const {
  if (checked("smtp.host").is_null()) return std::nullopt;
  Json out = Json::object();
  for (const char* key : {"host", "port", "user", "password", "from", "use_ssl", "use_tls", "verify_ssl", "ca_file"}) {
    Json v = checked_or_default(("smtp." + std::string(key)).c_str());
    if (!v.is_null()) out[key] = std::move(v);
  }
  return out;
}

bool Settings::relay_enabled() const { return checked_or_default("relay.enabled").get<bool>(); }
bool Settings::relay_auto_direct() const { return checked_or_default("relay.auto_direct").get<bool>(); }
bool Settings::firewall_manage() const { return checked_or_default("firewall.manage").get<bool>(); }

// Configured text first, then the fixed name for pivpn machines, then the system's name.
std::string Settings::device_type() const {
  if (auto v = text_setting("device_type")) return *v;
  if (wg_backend() == "pivpn") return "Zero2";
  std::string name = veltra::system_name();
  return name.empty() ? "Unknown" : name;
}

// A configured identifier is returned without touching the lock or the disk. Otherwise the lock
// covers both the read and the write: without it two threads could each generate an identifier,
// and one would return a value the other had just overwritten.
std::string Settings::device_id() const {
  if (auto v = text_setting("device_id")) return *v;
  std::lock_guard lock(g_device_id_mutex);
  try {
    fs::path dir = data_dir();
    fs::path file = veltra::join_os(dir, "device_id");
    if (path_exists(file)) {
      std::string current = veltra::trim(veltra::read_file_or_throw(file));
      // A file that is empty or holds only blanks counts as missing, and a new identifier replaces
      // it.
      if (!current.empty()) return current;
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    // Turned into an exception so that a folder that cannot be created ends in the same fallback
    // as a failed read or write.
    if (ec) throw veltra::FileError(ec.message());
    std::string id = uuid4_hex();
    veltra::write_file_atomic(file, id, veltra::WriteOptions{veltra::MODE_0644});
    return id;
  } catch (const std::exception&) {
    // Derived from the host name, so it repeats from call to call without being stored, as long as
    // that name stays the same. Since it is not saved, a later call tries the file again and may
    // then return a different identifier.
    return uuid5_dns_hex(host_name());
  }
}

std::vector<std::string> Settings::ip_echo_services() const {
  std::vector<std::string> out = checked_or_default("network.ip_echo_services").get<std::vector<std::string>>();
  // A list that comes out empty is filled with the built-in services instead of being handed on.
  if (out.empty())
    for (const char* d : DEFAULT_IP_ECHO_SERVICES) out.push_back(d);
  return out;
}

std::string Settings::probe_host() const { return checked_or_default("network.probe_host").get<std::string>(); }

int Settings::probe_port() const { return checked_or_default("network.probe_port").get<int>(); }

std::string Settings::dynv6_url() const {
  std::string u = checked_or_default("network.dynv6_url").get<std::string>();
  while (!u.empty() && u.back() == '/') u.pop_back();
  return u;
}

// Leaves a single slash between host and path however many `path` begins with: "//api/x" becomes
// "api/x" before joining. An empty path, or one of slashes alone, gives the host followed by "/".
std::string Settings::http_url(const std::string& path) const {
  size_t i = path.find_first_not_of('/');
  std::string p = i == std::string::npos ? "" : path.substr(i);
  return std::string(backend_secure() ? "https://" : "http://") + backend_host() + "/" + p;
}

std::string Settings::ws_url(const std::string& path) const {
  size_t i = path.find_first_not_of('/');
  std::string p = i == std::string::npos ? "" : path.substr(i);
  return std::string(backend_secure() ? "wss://" : "ws://") + backend_host() + "/" + p;
}

std::string host_name() { return QHostInfo::localHostName().toStdString(); }

// A version 5 UUID in the standard DNS namespace: the same name gives the same result on any
// machine. Id128 formats it as 32 hex digits without dashes or braces.
std::string uuid5_dns_hex(const std::string& name) {
  static const QUuid dns_ns(QStringLiteral("6ba7b810-9dad-11d1-80b4-00c04fd430c8"));
  return QUuid::createUuidV5(dns_ns, QByteArray::fromStdString(name)).toString(QUuid::Id128).toStdString();
}

// Random, so each call gives a new value; device_id() has to store it to keep it. Same 32-digit
// form as uuid5_dns_hex().
std::string uuid4_hex() { return QUuid::createUuid().toString(QUuid::Id128).toStdString(); }

}  // namespace ostrel
