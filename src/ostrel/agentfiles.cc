/*
 * Turns a provisioning record into the agent's files on disk, reads them back, and builds and
 * words device records. write_agent_files picks the credentials out of the record, hands them to
 * write_agent_yaml and then writes the ports file when writes_ports_file says so.
 * load_agent_credentials and _recordar_relay later read the same agent.yaml. Nothing is kept in
 * memory: paths are worked out from Settings at each call, so the file itself is the shared state.
 * The writers let errors reach the caller, while the temporaries sweep and the relay note log
 * theirs and go on.
 */
#include "ostrel/agentfiles.h"

#include "base/files.h"
#include "base/log.h"
#include "base/platform.h"
#include "base/yaml_file.h"
#include "ostrel/provisioning.h"

VELTRA_LOGGER(lc_agentfiles, "agentfiles")

namespace ostrel {

using veltra::json_text;
using veltra::json_truthy;

namespace {

// Gives a copy. A record that is no object and a missing key both end as null, so callers need no
// check of their own.
Json member_or_null(const Json& record, const char* key) {
  if (record.is_object()) {
    auto it = record.find(key);
    if (it != record.end()) return *it;
  }
  return nullptr;
}

// The reference points into `record` and lives as long as it does. A key that is present with a
// null value passes: absence is what throws.
const Json& required(const Json& record, const char* key) {
  if (!record.is_object() || !record.contains(key))
    throw AgentFilesError(veltra::strfmt("falta %s en el registro del dispositivo", key));
  return record.at(key);
}

// The ports file from the record's upnp_config: a list as YAML, ready text as it is.
void store_ports(const fs::path& path, const Json& ports) {
  veltra::write_file_atomic(path, ports.is_string() ? ports.get<std::string>() : veltra::dump_yaml(ports));
}

}  // namespace

fs::path agent_file(const Settings& settings) { return settings.data_dir() / AGENT_FILE; }

size_t sweep_own_temporaries(const Settings& settings) {
  size_t removed = 0;
  // One try spans the sweeps: a failure skips those still to come, but what was already removed
  // stays in the count.
  try {
    // Folders that hold only the product's files: every stale temporary goes.
    removed += veltra::sweep_stale_temps_in(settings.data_dir());
    if (settings.wg_backend() == "native") removed += veltra::sweep_stale_temps_in(settings.configs_dir());
    // Files in folders shared with others (/etc/wireguard): only their own siblings.
    for (const fs::path& file : {settings.server_conf(), settings.upnp_conf()}) removed += veltra::sweep_stale_temps(file);
  } catch (const std::exception& e) {
    veltra::log_debug(lc_agentfiles(), "no se pudieron barrer los temporales: %s", e.what());
  }
  if (removed > 0) veltra::log_info(lc_agentfiles(), "Borrados %s ficheros temporales a medio escribir", removed);
  return removed;
}

fs::path write_agent_files(const Settings& settings, const Json& record) {
  Json data = Json::object();
  // The required keys are taken before the first write, so a record that lacks one throws with the
  // disk untouched.
  data["device_token"] = required(record, "device_token");
  data["email"] = required(record, "email");
  data["ws_token"] = required(record, "ws_token");
  data["vpn_name"] = member_or_null(record, "vpn_name");
  data["vpn_port"] = member_or_null(record, "vpn_port");
  fs::path path = write_agent_yaml(settings, data);

  // When this write fails, agent.yaml is already in place. A record without ports leaves an
  // existing ports file as it was.
  if (writes_ports_file(record)) store_ports(settings.upnp_conf(), member_or_null(record, "upnp_config"));
  return path;
}

fs::path write_agent_yaml(const Settings& settings, const Json& data) {
  fs::path dir = settings.data_dir();
  // A folder made here is private; an existing one keeps its mode, and the
  // writer refuses it when others can write to it.
  if (!veltra::ensure_private_dir(dir)) fs::create_directories(dir);  // throws the reason
  fs::path path = dir / AGENT_FILE;
  // The file is replaced whole: a key missing from `data`, such as a relay_endpoint recorded
  // earlier, is gone afterwards.
  veltra::write_private_file(path, veltra::dump_yaml(data));
  return path;
}

bool writes_ports_file(const Json& record) { return json_truthy(member_or_null(record, "upnp_config")); }

std::optional<Json> load_agent_credentials(const Settings& settings) {
  fs::path path = agent_file(settings);
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  Json data = veltra::parse_yaml_file(path);
  if (!data.is_object()) return std::nullopt;
  // ws_token is not checked here, although write_agent_files demands it: a caller that needs it
  // must look for itself.
  if (!json_truthy(member_or_null(data, "device_token")) || !json_truthy(member_or_null(data, "email")))
    return std::nullopt;
  return data;
}

std::string _device_name(const std::string& host) { return veltra::utf8_prefix(host, DEVICE_NAME_MAX); }

Json device_payload(const Settings& settings, int listen_port, bool replace,
                    const std::optional<std::string>& server_public_key) {
  std::string platform = veltra::system_name();
  Json record = Json::object();
  record["device_id"] = settings.device_id();
  record["device_name"] = _device_name(host_name());
  record["platform"] = platform.empty() ? "Linux" : platform;
  record["agent_version"] = VELTRA_VERSION;  // the agent package's version
  record["listen_port"] = listen_port;
  // Without a key the field is still sent, as an explicit null.
  record["server_public_key"] = server_public_key ? Json(*server_public_key) : Json(nullptr);
  record["replace"] = replace;
  return record;
}

// Wrapped as {"device": ...} so that parse_provisioning reads the fields and both overloads share
// one wording.
std::string describe_device(const Json& device) { return describe_device(parse_provisioning(Json{{"device", device}}).device); }

std::string describe_device(const ServingDevice& device) {
  std::string who = !device.label.empty() ? device.label : !device.device_name.empty() ? device.device_name : "otro equipo";
  return who + " (ultima conexion: " + (device.last_connection.empty() ? "nunca" : device.last_connection) + ")";
}

void _recordar_relay(const Settings& settings, const std::optional<std::string>& endpoint) {
  fs::path path = agent_file(settings);
  try {
    Json data = veltra::parse_yaml_file(path);
    // Thrown to the catch below: a file that is not a mapping stays as it is, instead of being
    // replaced by one that holds just the endpoint.
    if (!data.is_object()) throw veltra::YamlError("no es un mapa");
    data["relay_endpoint"] = endpoint ? Json(*endpoint) : Json(nullptr);
    veltra::write_private_file(path, veltra::dump_yaml(data));
  } catch (const std::exception& e) {
    veltra::log_debug(lc_agentfiles(), "no se pudo apuntar el relay en %s: %s", path.string(), e.what());
  }
}

}  // namespace ostrel
