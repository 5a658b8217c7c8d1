#pragma once
// What must hold for any content of agent.yaml: reading the credentials gives
// nothing, a mapping holding a device token and an e-mail, or the reader's own
// errors; the mapping written back (as the agent rewrites the file) reads the
// same; recording the relay endpoint changes only that key.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "ostrel/agentfiles.h"
#include "ostrel/provisioning.h"  // describe_device of a typed device

namespace ostrel::testing {

class AgentFileFuzzBed {
 public:
  explicit AgentFileFuzzBed(const std::filesystem::path& root)
      : read_(Json{{"data_dir", (root / "read").string()}, {"device_id", "fuzz"}}),
        copy_(Json{{"data_dir", (root / "copy").string()}, {"device_id", "fuzz"}}) {
    std::filesystem::create_directories(read_.data_dir());
  }

  static constexpr int MUTATIONS = 1500;
  static std::vector<std::string> tokens() {
    return {"\n", "  ", ": ", "device_token: ", "email: ", "ws_token: ", "vpn_port: ", "relay_endpoint: ", "true",
            "null", "~", "1e999", ".nan", "0x1F", "\"", "'", "[", "]", "{", "}", "&a ", "*a", "!!binary ", "? ", "---",
            "...", "#", "%YAML 1.2\n", std::string(1, '\0'), "\xc3", "\xff"};
  }

  // Empty when the invariants hold, else what went wrong.
  std::string violation(const std::string& content) {
    std::ofstream(agent_file(read_), std::ios::binary | std::ios::trunc) << content;
    std::optional<Json> data;
    try {
      data = load_agent_credentials(read_);
    } catch (const veltra::YamlError&) {
      return {};
    } catch (const std::exception& e) {
      return std::string("load_agent_credentials threw an unexpected error: ") + e.what();
    }
    if (!data) return {};
    if (!data->is_object() || !veltra::json_truthy(data->value("device_token", Json())) ||
        !veltra::json_truthy(data->value("email", Json())))
      return "credentials without a device token or e-mail: " + veltra::json_text(*data);
    try {
      data->dump();
    } catch (const Json::type_error&) {
      return {};  // text that is not UTF-8 (not YAML either) may be rewritten with replacement characters
    }
    try {
      write_agent_yaml(copy_, *data);
      auto again = load_agent_credentials(copy_);
      if (!again || *again != *data) return "agent.yaml changed when written and read back";
      _recordar_relay(copy_, "203.0.113.7:51820");
      auto relayed = load_agent_credentials(copy_);
      Json expected = *data;
      expected["relay_endpoint"] = "203.0.113.7:51820";
      if (!relayed || *relayed != expected) return "recording the relay changed other keys";
      describe_device(*data);
    } catch (const std::exception& e) {
      return std::string("rewriting agent.yaml threw: ") + e.what();
    }
    return {};
  }

 private:
  Settings read_;
  Settings copy_;
};

}  // namespace ostrel::testing
