#pragma once
// agent.yaml: what the agent services need to reconnect to the backend
// without a user (device token, account e-mail, websocket token, VPN name,
// port, client names, relay endpoint). Written when the machine is linked,
// read by every agent entry point, deleted when it is unlinked. Also the
// device record a machine sends when it registers.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/json.h"
#include "ostrel/config.h"

namespace ostrel {

struct ServingDevice;

inline constexpr const char* AGENT_FILE = "agent.yaml";
// Longest host name sent as the device name.
inline constexpr size_t DEVICE_NAME_MAX = 100;

// A provisioning record that lacks a credential agent.yaml must hold.
class AgentFilesError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// <data_dir>/agent.yaml
fs::path agent_file(const Settings& settings);

// Removes the temporary files a power cut or a killed process left beside the
// product's files (data folder, clients folder, server file, ports file):
// half-written copies of keys and tokens. Every entry point calls it at
// start; a writer still running keeps its own. Returns how many went.
size_t sweep_own_temporaries(const Settings& settings);

// Writes agent.yaml (mode 0600) from a provisioning record: device_token,
// email and ws_token (all required, AgentFilesError otherwise), vpn_name and
// vpn_port (null when absent). A non-empty `upnp_config` (list, or ready YAML
// text) becomes the ports file at settings.upnp_conf(). File errors reach the
// caller (veltra::FileError, std::filesystem errors). Returns the path.
fs::path write_agent_files(const Settings& settings, const Json& record);
// Whether write_agent_files writes the ports file for this record.
bool writes_ports_file(const Json& record);

// Writes `data` as agent.yaml (mode 0600), creating the data directory (kept
// private) with its parents. File errors reach the caller. Returns the path.
fs::path write_agent_yaml(const Settings& settings, const Json& data);

// The whole mapping of agent.yaml when it holds a non-empty device_token and
// email; nothing when the file is missing, empty, not a mapping or lacks
// either. Throws veltra::FileError when it cannot be read and
// veltra::YamlError when it cannot be parsed: each caller decides.
std::optional<Json> load_agent_credentials(const Settings& settings);

// The device record for the register operation:
// {device_id, device_name, platform, agent_version, listen_port, server_public_key, replace}.
Json device_payload(const Settings& settings, int listen_port, bool replace = false,
                    const std::optional<std::string>& server_public_key = std::nullopt);

// A host name cut to DEVICE_NAME_MAX characters (whole UTF-8 characters).
std::string _device_name(const std::string& host);

// "<label or device_name or 'otro equipo'> (ultima conexion: <last_connection or 'nunca'>)".
std::string describe_device(const Json& device);
std::string describe_device(const ServingDevice& device);

// Records the relay endpoint (null in direct mode) in agent.yaml, keeping the
// other keys and their order. Any failure skips the step with a debug line.
void _recordar_relay(const Settings& settings, const std::optional<std::string>& endpoint);

}  // namespace ostrel
