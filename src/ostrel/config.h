#pragma once
// Agent settings: typed, read-only access to the agent's configuration.
//
// Two ways to build one, which do not mix: the console commands call
// Settings::load (config.yaml plus command-line overrides); the desktop
// application and the background agent build Settings from the map that
// Config::agent_overrides() produces, and then config.yaml is never read.
// Every property is computed on each access, so files created later (the
// data-directory token, the ports file, device_id) are seen by the next read.

#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/platform.h"
#include "base/settings_schema.h"

namespace ostrel {

namespace fs = std::filesystem;
using veltra::Json;

inline constexpr const char* LEGACY_KEY_FILE = "/etc/veltra_token";
inline constexpr const char* LEGACY_UPNP_CONF = "/opt/UPNP_conf.yaml";
inline constexpr const char* LEGACY_CONFIGS_DIR = "/home/orangepi/configs";
// The production backend; a deployment setting.
inline constexpr const char* DEFAULT_BACKEND_URL = "https://api.veltra.net";

// Outside hosts the agent contacts besides the backend. Each is a setting
// (config.yaml `network` map, config.ini [network] section).
inline constexpr const char* DEFAULT_IP_ECHO_SERVICES[3] = {
    "https://api.ipify.org", "https://ifconfig.me", "https://icanhazip.com"};
inline constexpr const char* DEFAULT_PROBE_HOST = "8.8.8.8";
inline constexpr int DEFAULT_PROBE_PORT = 53;
inline constexpr const char* DEFAULT_DYNV6_URL = "https://dynv6.com";

// Seconds between router port renewals that config.ini and `upnp --interval`
// accept: a discovery takes up to ~8 s, and past an hour every lease lapses.
inline constexpr int MIN_UPNP_INTERVAL = 10;
inline constexpr int MAX_UPNP_INTERVAL = 3600;

inline bool IS_WINDOWS() { return veltra::is_windows(); }
inline bool IS_MAC() { return veltra::is_mac(); }

// A value that the schema of config.yaml refuses (wrong type, out of range,
// not UTF-8), or a config.yaml that cannot be read as a YAML mapping.
using veltra::SettingsError;

// The schema of config.yaml: every key the agent reads, with its type,
// accepted range, default and meaning. Settings checks every value against it.
const std::vector<veltra::SettingSpec>& config_yaml_schema();

fs::path default_data_dir();
// $VELTRA_CONFIG when set and not empty, else config.yaml in default_data_dir().
fs::path default_config_path();
// The program on PATH; failing that the first existing <dir>/<name> or <dir>/<name>.exe.
std::optional<std::string> find_executable(const std::string& name,
                                           const std::vector<fs::path>& extra_dirs = {});

// Merges `extra` into `base` in place: maps merge recursively, anything else replaces.
void _deep_update(Json& base, const Json& extra);

class Settings {
 public:
  // Checks every value of `data` against config_yaml_schema(); throws
  // SettingsError naming the file (`path`), the key, the value and the range.
  explicit Settings(Json data = Json::object(), std::optional<fs::path> path = std::nullopt);

  // Reads the YAML file (default default_config_path()) if it exists and merges
  // `overrides` over it. A file that is not a YAML mapping, or a value the
  // schema refuses, throws SettingsError.
  static Settings load(std::optional<fs::path> path = std::nullopt, const Json& overrides = Json::object());

  // Walks the nested map; nothing when a node on the way is not a map or lacks
  // the key. A key present with null gives a null value, not nothing.
  std::optional<Json> get(std::initializer_list<std::string> keys) const;
  Json get(std::initializer_list<std::string> keys, const Json& fallback) const;

  const fs::path& path() const { return path_; }
  const Json& data() const { return data_; }

  fs::path data_dir() const;
  fs::path key_file() const;
  fs::path upnp_conf() const;
  // "auto", "upnp", "pcp" or "natpmp": how the router is asked to map ports.
  std::string port_mapping_protocol() const;
  std::string backend_host() const;
  bool backend_secure() const;
  bool verify_ssl() const;
  std::string wg_backend() const;
  std::string wg_interface() const;
  fs::path server_conf() const;
  fs::path configs_dir() const;
  std::optional<std::string> endpoint_host() const;
  std::string client_dns() const;
  std::string client_allowed_ips() const;
  int keepalive() const;
  // Dual stack for the VPN clients (wireguard.ipv6: on).
  bool ipv6() const;
  // The smtp map with every key checked and its defaults filled in (port
  // 587, use_ssl false, use_tls true, verify_ssl true); nothing without a host.
  std::optional<Json> smtp() const;
  bool relay_enabled() const;
  bool relay_auto_direct() const;
  bool firewall_manage() const;
  std::string device_type() const;
  std::string device_id() const;

  // Outside hosts (tests point them at loopback).
  std::vector<std::string> ip_echo_services() const;
  std::string probe_host() const;
  int probe_port() const;
  std::string dynv6_url() const;

  std::string http_url(const std::string& path) const;
  std::string ws_url(const std::string& path) const;

 private:
  // The checked value of a schema key: null when absent (or empty, for texts).
  const Json& checked(const char* key) const;
  // The checked value, else the schema's default.
  Json checked_or_default(const char* key) const;
  std::optional<std::string> text_setting(const char* key) const;
  std::string backend_url_trimmed() const;

  Json data_;
  fs::path path_;
  // Schema key -> value as check_setting normalised it (null when absent).
  Json checked_;
};

// The first non-empty line of the system's host name (for the v5 device identifier).
std::string host_name();
// RFC 4122 name-based (SHA-1, version 5) UUID of `name` in the DNS namespace, 32 hex digits.
std::string uuid5_dns_hex(const std::string& name);
// Random (version 4) UUID, 32 lower-case hex digits.
std::string uuid4_hex();

}  // namespace ostrel
