#pragma once
// config.ini: the settings file of the desktop application and the background
// agent. Every key has a default; a missing file, section or key is never an
// error. A malformed line or a value of the wrong type is reported with a
// warning naming the file and key, and that key keeps its default.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace veltra {

namespace fs = std::filesystem;

// The production backend; a deployment setting.
inline constexpr const char* DEFAULT_BASE_URL = "https://api.veltra.net";

class Config {
 public:
  // Reads `path`, or config.ini in base_dir() when none is given.
  explicit Config(std::optional<fs::path> path = std::nullopt);

  const fs::path& path() const { return path_; }
  // Problems met while reading (also logged as warnings).
  const std::vector<std::string>& warnings() const { return warnings_; }

  std::string backend_base_url() const;
  std::string login_endpoint() const { return text("backend", "login_endpoint"); }
  std::string refresh_endpoint() const { return text("backend", "refresh_endpoint"); }
  std::string verify_endpoint() const { return text("backend", "verify_endpoint"); }
  std::string provisioning_endpoint() const { return text("backend", "provisioning_endpoint"); }
  std::string register_endpoint() const { return text("backend", "register_endpoint"); }
  std::string unregister_endpoint() const { return text("backend", "unregister_endpoint"); }
  std::string release_endpoint() const { return text("backend", "release_endpoint"); }
  std::string relay_enable_endpoint() const { return text("backend", "relay_enable_endpoint"); }
  std::string relay_disable_endpoint() const { return text("backend", "relay_disable_endpoint"); }
  std::string me_endpoint() const { return text("backend", "me_endpoint"); }
  std::string resend_verification_endpoint() const { return text("backend", "resend_verification_endpoint"); }
  int timeout() const { return integer("backend", "timeout"); }
  bool verify_ssl() const { return boolean("backend", "verify_ssl"); }

  std::string interface_name() const { return text("wireguard", "interface_name"); }
  int listen_port() const { return integer("wireguard", "listen_port"); }
  std::string server_address() const { return text("wireguard", "server_address"); }
  std::string client_dns() const { return text("wireguard", "client_dns"); }
  std::string endpoint_host() const;

  fs::path data_dir() const;
  int upnp_interval() const { return integer("agent", "upnp_interval"); }

  bool remember_session() const { return boolean("session", "remember"); }
  int refresh_minutes() const { return integer("session", "refresh_minutes"); }

  // Outside hosts other than the backend.
  std::vector<std::string> ip_echo_services() const;
  std::string probe_host() const { return text("network", "probe_host"); }
  int probe_port() const { return integer("network", "probe_port"); }
  std::string dynv6_url() const { return text("network", "dynv6_url"); }

  std::string backend_host() const;
  fs::path server_conf_path() const;
  fs::path clients_dir() const;
  fs::path upnp_config_path() const;

  // backend_base_url() followed directly by the endpoint.
  std::string url(const std::string& endpoint) const;

  // The map from which the embedded agent's Settings is built.
  Json agent_overrides() const;

 private:
  std::string text(const std::string& section, const std::string& key) const;
  int integer(const std::string& section, const std::string& key) const;
  bool boolean(const std::string& section, const std::string& key) const;
  void read_file();
  void validate();
  void warn(const std::string& message);

  fs::path path_;
  // section -> key (lower case) -> value
  std::map<std::string, std::map<std::string, std::string>> values_;
  std::map<std::string, std::map<std::string, std::string>> defaults_;
  std::vector<std::string> warnings_;
};

// Where config.ini is looked for: the executable's folder (a macOS bundle's
// Resources folder when the executable lies in its MacOS folder).
fs::path base_dir();
// Same rule from a given executable folder (testable).
fs::path base_dir_for(const fs::path& executable_dir);
// The read-only resources (i18n, icons, fonts, logos).
fs::path assets_dir();

}  // namespace veltra
