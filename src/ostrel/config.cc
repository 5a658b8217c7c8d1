#include "ostrel/config.h"

#include <QHostInfo>
#include <QUuid>
#include <climits>
#include <cstdlib>

#include "base/files.h"
#include "base/yaml_file.h"

namespace ostrel {

using veltra::json_text;
using veltra::json_truthy;

namespace {

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool is_empty_value(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return v.empty();
  return false;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool starts_with(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// A YAML number as an int (a fraction is cut off); nothing when it does not
// fit, such as 1e300 or .inf, whose conversion would be undefined.
std::optional<int> number_as_int(const Json& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<unsigned long long>();
    if (n <= static_cast<unsigned long long>(INT_MAX)) return static_cast<int>(n);
  } else if (v.is_number_integer()) {
    auto n = v.get<long long>();
    if (n >= INT_MIN && n <= INT_MAX) return static_cast<int>(n);
  } else if (v.is_number_float()) {
    double d = v.get<double>();
    if (d > INT_MIN - 1.0 && d < INT_MAX + 1.0) return static_cast<int>(d);
  }
  return std::nullopt;
}

// Device identifier creation must happen once per process even across
// Settings copies on several threads.
std::mutex g_device_id_mutex;

}  // namespace

fs::path default_data_dir() { return veltra::default_data_dir(); }

fs::path default_config_path() {
  auto v = veltra::env_var("VELTRA_CONFIG");
  if (v && !v->empty()) return *v;
  return veltra::join_os(default_data_dir(), "config.yaml");
}

std::optional<std::string> find_executable(const std::string& name, const std::vector<fs::path>& extra_dirs) {
  auto path = veltra::env_var("PATH").value_or("");
#ifdef _WIN32
  const char sep = ';';
#else
  const char sep = ':';
#endif
  size_t start = 0;
  while (!name.empty() && start <= path.size()) {
    size_t end = path.find(sep, start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) continue;
    for (const std::string& candidate : {name, name + ".exe"}) {
      fs::path p = fs::path(dir) / candidate;
      std::error_code ec;
      if (fs::is_regular_file(p, ec)) {
#ifndef _WIN32
        if (candidate != name) continue;
        auto perms = fs::status(p, ec).permissions();
        if ((perms & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) == fs::perms::none)
          continue;
#endif
        return p.string();
      }
    }
  }
  for (const auto& dir : extra_dirs) {
    for (const std::string& candidate : {name, name + ".exe"}) {
      fs::path p = dir / candidate;
      if (path_exists(p)) return p.string();
    }
  }
  return std::nullopt;
}

void _deep_update(Json& base, const Json& extra) {
  if (!extra.is_object()) return;
  if (!base.is_object()) base = Json::object();
  for (auto it = extra.begin(); it != extra.end(); ++it) {
    auto found = base.find(it.key());
    if (found != base.end() && found->is_object() && it.value().is_object()) {
      _deep_update(*found, it.value());
    } else {
      base[it.key()] = it.value();
    }
  }
}

Settings::Settings(Json data, std::optional<fs::path> path)
    : data_(data.is_object() ? std::move(data) : Json::object()), path_(path ? *path : default_config_path()) {}

Settings Settings::load(std::optional<fs::path> path, const Json& overrides) {
  fs::path p = path ? *path : default_config_path();
  Json data = Json::object();
  if (path_exists(p)) {
    Json parsed = veltra::parse_yaml_file(p);
    if (parsed.is_object()) data = std::move(parsed);
    else if (!parsed.is_null()) throw veltra::YamlError(p.string() + ": the configuration is not a YAML mapping");
  }
  _deep_update(data, overrides);
  return Settings(std::move(data), p);
}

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

Json Settings::get(std::initializer_list<std::string> keys, const Json& fallback) const {
  auto v = get(keys);
  return v ? *v : fallback;
}

std::optional<std::string> Settings::nonempty_text(std::initializer_list<std::string> keys) const {
  auto v = get(keys);
  if (!v || is_empty_value(*v)) return std::nullopt;
  return json_text(*v);
}

fs::path Settings::data_dir() const {
  if (auto v = nonempty_text({"data_dir"})) return *v;
  return default_data_dir();
}

fs::path Settings::key_file() const {
  if (auto v = nonempty_text({"key_file"})) return *v;
  fs::path candidate = veltra::join_os(data_dir(), "token");
  if (IS_WINDOWS() || path_exists(candidate)) return candidate;
  if (path_exists(LEGACY_KEY_FILE)) return LEGACY_KEY_FILE;
  return candidate;
}

fs::path Settings::upnp_conf() const {
  if (auto v = nonempty_text({"upnp_conf"})) return *v;
  fs::path candidate = veltra::join_os(data_dir(), "UPNP_conf.yaml");
  if (IS_WINDOWS() || path_exists(candidate)) return candidate;
  if (path_exists(LEGACY_UPNP_CONF)) return LEGACY_UPNP_CONF;
  return candidate;
}

std::string Settings::backend_url_trimmed() const {
  // A key left empty (YAML null) means the default backend, not a host called "None".
  Json v = get({"backend", "url"}, DEFAULT_BACKEND_URL);
  return veltra::trim(v.is_null() ? std::string(DEFAULT_BACKEND_URL) : json_text(v));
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

bool Settings::verify_ssl() const { return json_truthy(get({"backend", "verify_ssl"}, true)); }

std::string Settings::wg_backend() const {
  std::string b = lower(json_text(get({"wireguard", "backend"}, "auto")));
  if (b != "auto") return b;
  if (!IS_WINDOWS() && find_executable("pivpn")) return "pivpn";
  return "native";
}

std::string Settings::wg_interface() const {
  if (auto v = nonempty_text({"wireguard", "interface"})) return *v;
  return IS_WINDOWS() ? "wg-server" : "wg0";
}

fs::path Settings::server_conf() const {
  if (auto v = nonempty_text({"wireguard", "server_conf"})) return *v;
  std::string file = wg_interface() + ".conf";
  if (IS_WINDOWS()) return veltra::join_os(data_dir(), file);
  return fs::path("/etc/wireguard") / file;
}

fs::path Settings::configs_dir() const {
  if (auto v = nonempty_text({"wireguard", "configs_dir"})) return *v;
  if (wg_backend() == "pivpn") return LEGACY_CONFIGS_DIR;
  return veltra::join_os(data_dir(), "clients");
}

std::optional<std::string> Settings::endpoint_host() const { return nonempty_text({"wireguard", "endpoint_host"}); }

std::string Settings::client_dns() const { return json_text(get({"wireguard", "dns"}, "1.1.1.1, 8.8.8.8")); }

std::string Settings::client_allowed_ips() const {
  return json_text(get({"wireguard", "client_allowed_ips"}, "0.0.0.0/0, ::/0"));
}

int Settings::keepalive() const {
  Json v = get({"wireguard", "keepalive"}, 25);
  if (auto n = number_as_int(v)) return *n;
  if (v.is_string()) {
    std::string s = veltra::trim(v.get<std::string>());
    try {
      size_t used = 0;
      int n = std::stoi(s, &used);
      if (used == s.size()) return n;
    } catch (...) {
    }
  }
  throw SettingsError("invalid literal for int() with base 10: " + json_text(v) + " (wireguard.keepalive)");
}

std::optional<Json> Settings::smtp() const {
  auto v = get({"smtp"});
  if (!v || !v->is_object()) return std::nullopt;
  auto host = v->find("host");
  if (host == v->end() || !json_truthy(*host)) return std::nullopt;
  return *v;
}

std::string Settings::device_type() const {
  if (auto v = nonempty_text({"device_type"})) return *v;
  if (wg_backend() == "pivpn") return "Zero2";
  std::string name = veltra::system_name();
  return name.empty() ? "Unknown" : name;
}

std::string Settings::device_id() const {
  if (auto v = nonempty_text({"device_id"})) return *v;
  std::lock_guard lock(g_device_id_mutex);
  try {
    fs::path dir = data_dir();
    fs::path file = veltra::join_os(dir, "device_id");
    if (path_exists(file)) {
      std::string current = veltra::trim(veltra::read_file_or_throw(file));
      if (!current.empty()) return current;
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw veltra::FileError(ec.message());
    std::string id = uuid4_hex();
    veltra::write_file_atomic(file, id, veltra::WriteOptions{veltra::MODE_0644});
    return id;
  } catch (const std::exception&) {
    return uuid5_dns_hex(host_name());
  }
}

std::vector<std::string> Settings::ip_echo_services() const {
  auto v = get({"network", "ip_echo_services"});
  std::vector<std::string> out;
  if (v && v->is_array()) {
    for (const auto& item : *v)
      if (json_truthy(item)) out.push_back(json_text(item));
  } else if (v && v->is_string() && !v->get<std::string>().empty()) {
    // config.ini gives a comma-separated list
    std::string s = v->get<std::string>();
    size_t start = 0;
    while (start <= s.size()) {
      size_t end = s.find(',', start);
      if (end == std::string::npos) end = s.size();
      std::string item = veltra::trim(s.substr(start, end - start));
      if (!item.empty()) out.push_back(item);
      start = end + 1;
    }
  }
  if (out.empty())
    for (const char* d : DEFAULT_IP_ECHO_SERVICES) out.push_back(d);
  return out;
}

std::string Settings::probe_host() const {
  return nonempty_text({"network", "probe_host"}).value_or(DEFAULT_PROBE_HOST);
}

int Settings::probe_port() const {
  Json v = get({"network", "probe_port"}, DEFAULT_PROBE_PORT);
  if (auto n = number_as_int(v)) return *n;
  if (!v.is_number()) {
    try {
      return std::stoi(json_text(v));
    } catch (...) {
    }
  }
  throw SettingsError("invalid literal for int() with base 10: " + json_text(v) + " (network.probe_port)");
}

std::string Settings::dynv6_url() const {
  std::string u = nonempty_text({"network", "dynv6_url"}).value_or(DEFAULT_DYNV6_URL);
  while (!u.empty() && u.back() == '/') u.pop_back();
  return u;
}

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

std::string uuid5_dns_hex(const std::string& name) {
  static const QUuid dns_ns(QStringLiteral("6ba7b810-9dad-11d1-80b4-00c04fd430c8"));
  return QUuid::createUuidV5(dns_ns, QByteArray::fromStdString(name)).toString(QUuid::Id128).toStdString();
}

std::string uuid4_hex() { return QUuid::createUuid().toString(QUuid::Id128).toStdString(); }

}  // namespace ostrel
