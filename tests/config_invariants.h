#pragma once
// What must hold for any content of config.ini: loading never fails (bad
// lines and values become warnings and defaults), every typed value reads,
// and the agent settings built from it agree with it and read without error.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config.h"
#include "ostrel/config.h"

namespace veltra::testing {

class ConfigIniFuzzBed {
 public:
  explicit ConfigIniFuzzBed(std::filesystem::path root) : file_(std::move(root) / "config.ini") {}

  static constexpr int MUTATIONS = 3000;
  static std::vector<std::string> tokens() {
    return {"\n", "\r\n", "[", "]", "[backend]", "[network]", "[agent]", "[wireguard]", "=", ":", " = ", "#", ";",
            "base_url", "probe_port", "data_dir", "ip_echo_services", "keepalive", ",", "/", "-1", "2147483648",
            "0x10", "1e300", "true", "off", "\xEF\xBB\xBF", std::string(1, '\0'), "\xff"};
  }

  // Empty when the invariants hold, else what went wrong.
  std::string violation(const std::string& content) {
    std::ofstream(file_, std::ios::binary | std::ios::trunc) << content;
    try {
      Config c(file_);
      ostrel::Settings s(c.agent_overrides());
      if (s.probe_port() != c.probe_port()) return "probe_port differs in the agent settings";
      if (s.verify_ssl() != c.verify_ssl()) return "verify_ssl differs in the agent settings";
      if (s.data_dir() != c.data_dir()) return "data_dir differs in the agent settings";
      if (s.ip_echo_services() != c.ip_echo_services() && !c.ip_echo_services().empty())
        return "ip_echo_services differ in the agent settings";
      for (const auto& service : s.ip_echo_services())
        if (service.empty()) return "an empty echo service";
      if (c.url(c.login_endpoint()).rfind(c.backend_base_url(), 0) != 0) return "url() lost the base";
      c.timeout(), c.listen_port(), c.upnp_interval(), c.refresh_minutes(), c.remember_session();
      c.backend_host(), c.endpoint_host(), c.server_conf_path(), c.clients_dir(), c.upnp_config_path();
      s.backend_host(), s.http_url("/api/x/"), s.ws_url("ws/"), s.wg_interface(), s.configs_dir();
      s.client_dns(), s.endpoint_host(), s.probe_host(), s.dynv6_url(), s.keepalive();
    } catch (const std::exception& e) {
      return std::string("reading config.ini threw: ") + e.what();
    }
    return {};
  }

 private:
  std::filesystem::path file_;
};

}  // namespace veltra::testing
