#pragma once
// What must hold for any content of the agent's config.yaml: loading gives the
// settings or a SettingsError (not YAML, or a value its schema refuses), and
// once loaded every setting reads as its type without any error. Nothing
// here writes files: the data folder comes from the input.

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/files.h"
#include "ostrel/config.h"

namespace ostrel::testing {

class SettingsFuzzBed {
 public:
  explicit SettingsFuzzBed(std::filesystem::path root) : file_(std::move(root) / "config.yaml") {}

  static constexpr int MUTATIONS = 1500;
  static std::vector<std::string> tokens() {
    return {"\n", "  ", ": ", "- ", "backend:", "wireguard:", "network:", "url: ", "keepalive: ", "probe_port: ",
            "ip_echo_services: ", "dns: ", "true", "null", "~", "1e999", "1e300", "-1e300", ".inf", "-.inf", ".nan",
            "0x7FFFFFFFFFF", "99999999999", "\"", "[", "]", "{", "}", "? ", "&a ", "*a", "#", std::string(1, '\0'),
            "\xcc"};
  }

  // Empty when the invariants hold, else what went wrong.
  std::string violation(const std::string& content) {
    std::ofstream(file_, std::ios::binary | std::ios::trunc) << content;
    std::optional<Settings> s;
    try {
      s = Settings::load(file_, Json{{"backend", {{"verify_ssl", true}}}});
    } catch (const SettingsError& e) {
      if (std::string(e.what()).find(file_.string()) == std::string::npos)
        return std::string("the error does not name the file: ") + e.what();
      return {};
    } catch (const std::exception& e) {
      return std::string("Settings::load threw an unexpected error: ") + e.what();
    }
    if (!s->verify_ssl()) return "an override was lost";
    const std::pair<const char*, std::function<void()>> reads[] = {
        {"data_dir", [&] { s->data_dir(); }},
        {"backend_host", [&] { s->backend_host(); }},
        {"http_url", [&] { s->http_url("/api/x/"); }},
        {"ws_url", [&] { s->ws_url("ws/x"); }},
        {"wg_interface", [&] { s->wg_interface(); }},
        {"server_conf", [&] { s->server_conf(); }},
        {"endpoint_host", [&] { s->endpoint_host(); }},
        {"client_dns", [&] { s->client_dns(); }},
        {"client_allowed_ips", [&] { s->client_allowed_ips(); }},
        {"keepalive", [&] { s->keepalive(); }},
        {"smtp", [&] { s->smtp(); }},
        {"relay_enabled", [&] { s->relay_enabled(); }},
        {"relay_auto_direct", [&] { s->relay_auto_direct(); }},
        {"firewall_manage", [&] { s->firewall_manage(); }},
        {"ip_echo_services", [&] { s->ip_echo_services(); }},
        {"probe_host", [&] { s->probe_host(); }},
        {"probe_port", [&] { s->probe_port(); }},
        {"dynv6_url", [&] { s->dynv6_url(); }},
    };
    for (const auto& [name, read] : reads) {
      try {
        read();
      } catch (const std::exception& e) {
        return std::string(name) + " threw after a load that passed: " + e.what();
      }
    }
    return {};
  }

 private:
  std::filesystem::path file_;
};

}  // namespace ostrel::testing
