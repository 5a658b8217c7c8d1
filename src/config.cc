/*
 * Loads the settings once, in the constructor, and serves them from memory. read_file splits the
 * file into raw texts by section and key; validate then checks them against the schema table and
 * leaves one value per schema key, so the accessors need no test for a missing key. Problems are
 * collected on the way instead of stopping the load. A later change to the file is seen only by a
 * new Config. The free functions at the end find the folders that hold the program's files.
 */
#include "config.h"

#include <algorithm>
#include <cctype>

#include "base/files.h"
#include "base/log.h"
#include "base/platform.h"
#include "ostrel/config.h"

namespace veltra {

VELTRA_LOGGER(lc_config, "config")

namespace {

// The unsigned char parameter matters: tolower is undefined for the negative values a plain char
// can give for non-ASCII bytes.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

using veltra::SettingSpec;
using veltra::SettingType;

// "[section] key" -> ("section", "key")
std::pair<std::string, std::string> section_and_key(const SettingSpec& spec) {
  // For "[agent] data_dir" close is 6, which gives "agent" and "data_dir". Each schema key must
  // therefore contain "] " with exactly one space.
  std::string k = spec.key;
  size_t close = k.find("] ");
  return {k.substr(1, close - 1), k.substr(close + 2)};
}

}  // namespace

// Built on the first call and kept, so the reference stays valid. Key names must be in lower case,
// because read_file lowers those of the file, while section names are matched as written. The
// accessors use these key strings literally, so renaming a row means changing its accessor as
// well. The row order is also the order in which errors are collected.
const std::vector<SettingSpec>& config_ini_schema() {
  static const std::vector<SettingSpec> SCHEMA = {
      {"[backend] base_url", SettingType::Text, 0, 0, "", DEFAULT_BASE_URL,
       "Backend address with its scheme; trailing slashes are dropped."},
      {"[backend] login_endpoint", SettingType::Text, 0, 0, "", "/api/login/", "REST path of the sign-in."},
      {"[backend] refresh_endpoint", SettingType::Text, 0, 0, "", "/api/token/refresh/", "REST path of the token refresh."},
      {"[backend] verify_endpoint", SettingType::Text, 0, 0, "", "/api/ping-auth/", "REST path of the session check."},
      {"[backend] provisioning_endpoint", SettingType::Text, 0, 0, "", "/api/veltra/provisioning/",
       "REST path of the provisioning record."},
      {"[backend] register_endpoint", SettingType::Text, 0, 0, "", "/api/veltra/device/register/",
       "REST path of the device registration."},
      {"[backend] unregister_endpoint", SettingType::Text, 0, 0, "", "/api/veltra/device/unregister/",
       "REST path of the device removal."},
      {"[backend] release_endpoint", SettingType::Text, 0, 0, "", "/api/veltra/device/release/",
       "REST path of the device release."},
      {"[backend] relay_enable_endpoint", SettingType::Text, 0, 0, "", "/api/veltra/relay/enable/",
       "REST path that asks for a relay."},
      {"[backend] relay_disable_endpoint", SettingType::Text, 0, 0, "", "/api/veltra/relay/disable/",
       "REST path that gives the relay up."},
      {"[backend] me_endpoint", SettingType::Text, 0, 0, "", "/api/me/", "REST path of the account's details."},
      {"[backend] resend_verification_endpoint", SettingType::Text, 0, 0, "", "/api/resend-verification/",
       "REST path that sends the verification mail again."},
      {"[backend] timeout", SettingType::Integer, 1, 300, "", "15", "Time-out of a backend request, seconds."},
      {"[backend] verify_ssl", SettingType::Boolean, 0, 0, "", "true", "Check the backend's TLS certificate."},
      {"[wireguard] interface_name", SettingType::Interface, 0, 0, "", "wg-server",
       "Name of the server's WireGuard interface (and of its file)."},
      {"[wireguard] listen_port", SettingType::Integer, 1, 65535, "", "51820", "UDP port the server listens on."},
      {"[wireguard] server_address", SettingType::Text, 0, 0, "", "10.8.0.1/24",
       "The server's VPN address with its prefix length."},
      {"[wireguard] client_dns", SettingType::Text, 0, 0, "", "1.1.1.1, 8.8.8.8",
       "DNS servers written into the clients' files; empty writes no DNS line.", true},
      {"[wireguard] endpoint_host", SettingType::Text, 0, 0, "", "",
       "Public host written into the clients' Endpoint; empty means the public address found."},
      {"[wireguard] ipv6", SettingType::Choice, 0, 0, "off/on", "off",
       "Clients also get IPv6 (a unique-local /64 through NAT66); applied at the next start of the server."},
      {"[agent] data_dir", SettingType::Path, 0, 0, "", "",
       "Data folder; empty means /etc/veltra, %PROGRAMDATA%\\Veltra or /Library/Application Support/Veltra."},
      {"[agent] upnp_interval", SettingType::Integer, ostrel::MIN_UPNP_INTERVAL, ostrel::MAX_UPNP_INTERVAL, "", "120",
       "Seconds between router port renewals; above the lease (130 s) mappings may lapse in between."},
      {"[session] remember", SettingType::Boolean, 0, 0, "", "true", "Keep the session for the next start."},
      {"[session] refresh_minutes", SettingType::Integer, 1, 1440, "", "30",
       "Minutes between token refreshes (at least every 5)."},
      {"[network] ip_echo_services", SettingType::TextList, 0, 0, "",
       "https://api.ipify.org, https://ifconfig.me, https://icanhazip.com", "Services that tell the public address."},
      {"[network] probe_host", SettingType::Text, 0, 0, "", "8.8.8.8",
       "Address towards which the outgoing interface and the connection are probed."},
      {"[network] probe_port", SettingType::Integer, 1, 65535, "", "53", "Port of the probe address."},
      {"[network] dynv6_url", SettingType::Text, 0, 0, "", "https://dynv6.com", "The dynamic DNS update service."},
  };
  return SCHEMA;
}

// validate uses up what read_file leaves in raw_, and it has to run even without a file, since it
// is what puts the defaults in place.
Config::Config(std::optional<fs::path> path) : path_(path ? *path : base_dir() / "config.ini") {
  read_file();
  validate();
}

// For problems that leave the settings usable: the caller carries on with the next line or with
// the defaults.
void Config::warn(const std::string& message) {
  warnings_.push_back(message);
  log_warning(lc_config(), message);
}

void Config::read_file() {
  std::error_code ec;
  // With the error code the check does not throw; a path that cannot be examined counts as a
  // missing file.
  if (!fs::exists(path_, ec)) return;
  auto content = veltra::read_file(path_);
  if (!content) {
    warn(strfmt("No se pudo leer %s: se usan los valores por defecto", path_.string()));
    return;
  }
  std::string text = *content;
  // Left in place, the mark would stand before the '[' of a header on the first line, which would
  // then not be recognised as a section.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);  // UTF-8 byte order mark
  std::string section;
  size_t line_no = 0;
  size_t pos = 0;
  // After a last line without a line break pos is size + 1, which ends the loop. A text that ends
  // in a break gives one more, empty line, which is skipped.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = trim(std::string_view(text).substr(pos, end - pos));
    pos = end + 1;
    ++line_no;
    // Comments are recognised only at the start of a line; a '#' or ';' further on is part of the
    // value.
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[') {
      if (line.back() != ']') {
        warn(strfmt("%s, linea %s: seccion mal escrita: %s", path_.string(), line_no, line));
        // Forgetting the section keeps the keys that follow from being filed under the previous
        // one; they are reported as outside a section instead.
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
    // A repeated key overwrites the earlier one, and a section that appears twice is merged. Keys
    // unknown to the schema are stored too, but validate goes by the schema and ignores them
    // without a warning.
    raw_[section][key] = trim(std::string_view(line).substr(sep + 1));
  }
}

void Config::validate() {
  for (const auto& spec : config_ini_schema()) {
    auto [section, name] = section_and_key(spec);
    // The default goes through the same check as a given value, so the text "15" becomes an
    // integer. This stands outside the try: a default its own row refuses throws out of the
    // constructor.
    Json value = veltra::check_setting(spec, spec.default_text, "(defaults)");
    auto s = raw_.find(section);
    if (s != raw_.end()) {
      auto k = s->second.find(name);
      if (k != s->second.end()) {
        try {
          Json given = veltra::check_setting(spec, k->second, path_.string());
          // A blank entry gives null and keeps the default. client_dns is the exception: its blank
          // text comes back as "", which replaces the default.
          if (!given.is_null()) value = std::move(given);
        } catch (const SettingsError& e) {
          errors_.push_back(e);  // the program reports them once its log is set up
        }
      }
    }
    // Reached after a refused value as well, so each schema key has an entry, though it may be
    // null when the default is empty.
    values_[spec.key] = std::move(value);
  }
  // The raw text is not needed past this point.
  raw_.clear();
}

// Throws std::out_of_range for a key that is not spelled exactly as in the schema.
const Json& Config::value(const char* key) const { return values_.at(key); }

// Null, as for an endpoint_host that is not set, becomes an empty string, so callers test with
// empty().
std::string Config::text(const char* key) const {
  const Json& v = value(key);
  return v.is_null() ? std::string() : v.get<std::string>();
}

// The default endpoints start with a slash and url() adds none, so a slash kept here would be
// doubled.
std::string Config::backend_base_url() const {
  std::string u = text("[backend] base_url");
  while (!u.empty() && u.back() == '/') u.pop_back();
  return u;
}

std::string Config::endpoint_host() const { return text("[wireguard] endpoint_host"); }

// The platform's folder is filled in here rather than in the schema, so the stored value stays
// null when none is configured.
fs::path Config::data_dir() const {
  std::string d = text("[agent] data_dir");
  return d.empty() ? default_data_dir() : fs::path(d);
}

std::vector<std::string> Config::ip_echo_services() const {
  // A blank entry keeps the default list, so the value is not null here.
  return value("[network] ip_echo_services").get<std::vector<std::string>>();
}

// Removes only the scheme; a port or path in the address stays in the result.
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

// The schema's Interface type allows no path separator, so the file name stays within the data
// folder.
fs::path Config::server_conf_path() const { return join_os(data_dir(), interface_name() + ".conf"); }
fs::path Config::clients_dir() const { return join_os(data_dir(), "clients"); }
fs::path Config::upnp_config_path() const { return join_os(data_dir(), "UPNP_conf.yaml"); }

std::string Config::url(const std::string& endpoint) const { return backend_base_url() + endpoint; }

// Built afresh on each call from the checked values, with the paths already resolved. The key
// names here are the agent's, and differ in places from those of config.ini: client_dns goes over
// as "dns".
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
  // Only when on: with it off the agent's map is what it always was.
  if (ipv6()) o["wireguard"]["ipv6"] = "on";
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
  // Both conditions must hold: "X.app/Contents/MacOS" gives "X.app/Contents/Resources" only if
  // that folder exists; otherwise the executable's folder is used.
  if (executable_dir.filename() == "MacOS" && fs::is_directory(executable_dir.parent_path() / "Resources", ec))
    return executable_dir.parent_path() / "Resources";
  return executable_dir;
}

fs::path base_dir() {
  fs::path exe = executable_path();
  // Without a known executable path the current folder stands in, so the result then depends on
  // where the program was started.
  if (exe.empty()) return fs::current_path();
  return base_dir_for(exe.parent_path());
}

// Tries the folder beside the program first, then the installed layout, where /usr/bin leads to
// /usr/share/veltra-server/assets. The source tree, fixed at build time, is the last resort and is
// returned without checking that it exists.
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
