#pragma once
// config.ini: the settings file of the desktop application and the background
// agent. Every key has a default; a missing file, section or key is never an
// error. Every value is checked against config_ini_schema(): one it refuses
// (wrong type, out of range, not UTF-8) is an error naming the file, the key,
// the value and the accepted range, and the key keeps its default; the
// program does not run on such a file (the agent ends with status 2, the
// window says why). A malformed line is a warning.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/settings_schema.h"

namespace veltra {

namespace fs = std::filesystem;

// The production backend; a deployment setting.
inline constexpr const char* DEFAULT_BASE_URL = "https://api.veltra.net";

// The schema of config.ini, keys written "[section] key".
const std::vector<veltra::SettingSpec>& config_ini_schema();

class Config {
 public:
  // Reads `path`, or config.ini in base_dir() when none is given.
  explicit Config(std::optional<fs::path> path = std::nullopt);

  const fs::path& path() const { return path_; }
  // Malformed lines met while reading (also logged as warnings).
  const std::vector<std::string>& warnings() const { return warnings_; }
  // Values the schema refused (also logged as errors).
  const std::vector<SettingsError>& errors() const { return errors_; }

  std::string backend_base_url() const;
  std::string login_endpoint() const { return text("[backend] login_endpoint"); }
  std::string refresh_endpoint() const { return text("[backend] refresh_endpoint"); }
  std::string verify_endpoint() const { return text("[backend] verify_endpoint"); }
  std::string provisioning_endpoint() const { return text("[backend] provisioning_endpoint"); }
  std::string register_endpoint() const { return text("[backend] register_endpoint"); }
  std::string unregister_endpoint() const { return text("[backend] unregister_endpoint"); }
  std::string release_endpoint() const { return text("[backend] release_endpoint"); }
  std::string relay_enable_endpoint() const { return text("[backend] relay_enable_endpoint"); }
  std::string relay_disable_endpoint() const { return text("[backend] relay_disable_endpoint"); }
  std::string me_endpoint() const { return text("[backend] me_endpoint"); }
  std::string resend_verification_endpoint() const { return text("[backend] resend_verification_endpoint"); }
  int timeout() const { return value("[backend] timeout").get<int>(); }
  bool verify_ssl() const { return value("[backend] verify_ssl").get<bool>(); }

  std::string interface_name() const { return text("[wireguard] interface_name"); }
  int listen_port() const { return value("[wireguard] listen_port").get<int>(); }
  std::string server_address() const { return text("[wireguard] server_address"); }
  std::string client_dns() const { return text("[wireguard] client_dns"); }
  // Dual stack for the VPN clients ([wireguard] ipv6 = on).
  bool ipv6() const { return text("[wireguard] ipv6") == "on"; }
  std::string endpoint_host() const;

  fs::path data_dir() const;
  int upnp_interval() const { return value("[agent] upnp_interval").get<int>(); }

  bool remember_session() const { return value("[session] remember").get<bool>(); }
  int refresh_minutes() const { return value("[session] refresh_minutes").get<int>(); }

  // Outside hosts other than the backend.
  std::vector<std::string> ip_echo_services() const;
  std::string probe_host() const { return text("[network] probe_host"); }
  int probe_port() const { return value("[network] probe_port").get<int>(); }
  std::string dynv6_url() const { return text("[network] dynv6_url"); }

  std::string backend_host() const;
  fs::path server_conf_path() const;
  fs::path clients_dir() const;
  fs::path upnp_config_path() const;

  // backend_base_url() followed directly by the endpoint.
  std::string url(const std::string& endpoint) const;

  // The map from which the embedded agent's Settings is built.
  Json agent_overrides() const;

 private:
  // The checked value of a schema key ("[section] key").
  const Json& value(const char* key) const;
  std::string text(const char* key) const;
  void read_file();
  void validate();
  void warn(const std::string& message);

  fs::path path_;
  // section -> key (lower case) -> text, while reading
  std::map<std::string, std::map<std::string, std::string>> raw_;
  // schema key -> checked value (the default where the file has none)
  std::map<std::string, Json> values_;
  std::vector<std::string> warnings_;
  std::vector<SettingsError> errors_;
};

// Where config.ini is looked for: the executable's folder (a macOS bundle's
// Resources folder when the executable lies in its MacOS folder).
fs::path base_dir();
// Same rule from a given executable folder (testable).
fs::path base_dir_for(const fs::path& executable_dir);
// The read-only resources (i18n, icons, fonts, logos).
fs::path assets_dir();

}  // namespace veltra
