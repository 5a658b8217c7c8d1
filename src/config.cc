#include "config.h"

#include <algorithm>
#include <cctype>

#include "base/files.h"
#include "base/log.h"
#include "base/platform.h"

namespace veltra {

VELTRA_LOGGER(lc_config, "config")

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::optional<bool> parse_bool(const std::string& v) {
  std::string l = lower(v);
  if (l == "1" || l == "yes" || l == "true" || l == "on") return true;
  if (l == "0" || l == "no" || l == "false" || l == "off") return false;
  return std::nullopt;
}

std::optional<int> parse_int(const std::string& v) {
  std::string s = trim(v);
  if (s.empty()) return std::nullopt;
  try {
    size_t used = 0;
    long long n = std::stoll(s, &used, 10);
    if (used != s.size() || n < INT32_MIN || n > INT32_MAX) return std::nullopt;
    return static_cast<int>(n);
  } catch (...) {
    return std::nullopt;
  }
}

enum class Kind { Text, Int, Bool };
struct Key {
  const char* section;
  const char* name;
  const char* value;
  Kind kind;
};

const Key KEYS[] = {
    {"backend", "base_url", DEFAULT_BASE_URL, Kind::Text},
    {"backend", "login_endpoint", "/api/login/", Kind::Text},
    {"backend", "refresh_endpoint", "/api/token/refresh/", Kind::Text},
    {"backend", "verify_endpoint", "/api/ping-auth/", Kind::Text},
    {"backend", "provisioning_endpoint", "/api/veltra/provisioning/", Kind::Text},
    {"backend", "register_endpoint", "/api/veltra/device/register/", Kind::Text},
    {"backend", "unregister_endpoint", "/api/veltra/device/unregister/", Kind::Text},
    {"backend", "release_endpoint", "/api/veltra/device/release/", Kind::Text},
    {"backend", "relay_enable_endpoint", "/api/veltra/relay/enable/", Kind::Text},
    {"backend", "relay_disable_endpoint", "/api/veltra/relay/disable/", Kind::Text},
    {"backend", "me_endpoint", "/api/me/", Kind::Text},
    {"backend", "resend_verification_endpoint", "/api/resend-verification/", Kind::Text},
    {"backend", "timeout", "15", Kind::Int},
    {"backend", "verify_ssl", "true", Kind::Bool},
    {"wireguard", "interface_name", "wg-server", Kind::Text},
    {"wireguard", "listen_port", "51820", Kind::Int},
    {"wireguard", "server_address", "10.8.0.1/24", Kind::Text},
    {"wireguard", "client_dns", "1.1.1.1, 8.8.8.8", Kind::Text},
    {"wireguard", "endpoint_host", "", Kind::Text},
    {"agent", "data_dir", "", Kind::Text},
    {"agent", "upnp_interval", "120", Kind::Int},
    {"session", "remember", "true", Kind::Bool},
    {"session", "refresh_minutes", "30", Kind::Int},
    {"network", "ip_echo_services", "https://api.ipify.org, https://ifconfig.me, https://icanhazip.com", Kind::Text},
    {"network", "probe_host", "8.8.8.8", Kind::Text},
    {"network", "probe_port", "53", Kind::Int},
    {"network", "dynv6_url", "https://dynv6.com", Kind::Text},
};

}  // namespace

Config::Config(std::optional<fs::path> path) : path_(path ? *path : base_dir() / "config.ini") {
  for (const auto& k : KEYS) defaults_[k.section][k.name] = k.value;
  values_ = defaults_;
  read_file();
  validate();
}

void Config::warn(const std::string& message) {
  warnings_.push_back(message);
  log_warning(lc_config(), message);
}

void Config::read_file() {
  std::error_code ec;
  if (!fs::exists(path_, ec)) return;
  auto content = veltra::read_file(path_);
  if (!content) {
    warn(strfmt("No se pudo leer %s: se usan los valores por defecto", path_.string()));
    return;
  }
  std::string text = *content;
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);  // UTF-8 byte order mark
  std::string section;
  size_t line_no = 0;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = trim(std::string_view(text).substr(pos, end - pos));
    pos = end + 1;
    ++line_no;
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[') {
      if (line.back() != ']') {
        warn(strfmt("%s, linea %s: seccion mal escrita: %s", path_.string(), line_no, line));
        section.clear();
        continue;
      }
      section = trim(std::string_view(line).substr(1, line.size() - 2));
      continue;
    }
    size_t sep = line.find_first_of("=:");
    if (sep == std::string::npos) {
      warn(strfmt("%s, linea %s: linea sin clave ni valor: %s", path_.string(), line_no, line));
      continue;
    }
    if (section.empty()) {
      warn(strfmt("%s, linea %s: clave fuera de seccion: %s", path_.string(), line_no, line));
      continue;
    }
    std::string key = lower(trim(std::string_view(line).substr(0, sep)));
    values_[section][key] = trim(std::string_view(line).substr(sep + 1));
  }
}

void Config::validate() {
  for (const auto& k : KEYS) {
    std::string& v = values_[k.section][k.name];
    bool bad = (k.kind == Kind::Int && !parse_int(v)) || (k.kind == Kind::Bool && !parse_bool(v));
    if (bad) {
      warn(strfmt("%s: valor no valido para [%s] %s: '%s'; se usa %s", path_.string(), k.section, k.name, v,
                  k.value));
      v = k.value;
    }
  }
}

std::string Config::text(const std::string& section, const std::string& key) const {
  auto s = values_.find(section);
  if (s != values_.end()) {
    auto k = s->second.find(key);
    if (k != s->second.end()) return k->second;
  }
  return defaults_.at(section).at(key);
}

int Config::integer(const std::string& section, const std::string& key) const {
  return parse_int(text(section, key)).value_or(0);
}

bool Config::boolean(const std::string& section, const std::string& key) const {
  return parse_bool(text(section, key)).value_or(false);
}

std::string Config::backend_base_url() const {
  std::string u = text("backend", "base_url");
  while (!u.empty() && u.back() == '/') u.pop_back();
  return u;
}

std::string Config::endpoint_host() const { return trim(text("wireguard", "endpoint_host")); }

fs::path Config::data_dir() const {
  std::string d = trim(text("agent", "data_dir"));
  return d.empty() ? default_data_dir() : fs::path(d);
}

std::vector<std::string> Config::ip_echo_services() const {
  std::vector<std::string> out;
  std::string s = text("network", "ip_echo_services");
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(',', start);
    if (end == std::string::npos) end = s.size();
    std::string item = trim(s.substr(start, end - start));
    if (!item.empty()) out.push_back(item);
    start = end + 1;
  }
  return out;
}

std::string Config::backend_host() const {
  std::string u = backend_base_url();
  for (const char* p : {"https://", "http://"}) {
    std::string prefix = p;
    if (u.rfind(prefix, 0) == 0) {
      u = u.substr(prefix.size());
      break;
    }
  }
  return u;
}

fs::path Config::server_conf_path() const { return join_os(data_dir(), interface_name() + ".conf"); }
fs::path Config::clients_dir() const { return join_os(data_dir(), "clients"); }
fs::path Config::upnp_config_path() const { return join_os(data_dir(), "UPNP_conf.yaml"); }

std::string Config::url(const std::string& endpoint) const { return backend_base_url() + endpoint; }

Json Config::agent_overrides() const {
  Json o = Json::object();
  o["data_dir"] = data_dir().string();
  o["upnp_conf"] = upnp_config_path().string();
  o["backend"] = Json{{"url", backend_base_url()}, {"verify_ssl", verify_ssl()}};
  std::string endpoint = endpoint_host();
  o["wireguard"] = Json{{"backend", "native"},
                        {"interface", interface_name()},
                        {"server_conf", server_conf_path().string()},
                        {"configs_dir", clients_dir().string()},
                        {"dns", client_dns()},
                        {"endpoint_host", endpoint.empty() ? Json(nullptr) : Json(endpoint)}};
  Json services = Json::array();
  for (const auto& s : ip_echo_services()) services.push_back(s);
  o["network"] = Json{{"ip_echo_services", services},
                      {"probe_host", probe_host()},
                      {"probe_port", probe_port()},
                      {"dynv6_url", dynv6_url()}};
  return o;
}

fs::path base_dir_for(const fs::path& executable_dir) {
  std::error_code ec;
  if (executable_dir.filename() == "MacOS" && fs::is_directory(executable_dir.parent_path() / "Resources", ec))
    return executable_dir.parent_path() / "Resources";
  return executable_dir;
}

fs::path base_dir() {
  fs::path exe = executable_path();
  if (exe.empty()) return fs::current_path();
  return base_dir_for(exe.parent_path());
}

fs::path assets_dir() {
  std::error_code ec;
  fs::path base = base_dir();
  if (fs::is_directory(base / "assets", ec)) return base / "assets";
  // Installed layout: <prefix>/bin/<exe> with <prefix>/share/veltra-server/assets.
  fs::path installed = base.parent_path() / "share" / "veltra-server" / "assets";
  if (fs::is_directory(installed, ec)) return installed;
  return fs::path(VELTRA_SOURCE_DIR) / "assets";
}

}  // namespace veltra
