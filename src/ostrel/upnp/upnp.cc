#include "ostrel/upnp/upnp.h"

#include <chrono>
#include <cmath>
#include <ctime>

#include "base/files.h"
#include "base/log.h"
#include "base/strfmt.h"
#include "base/yaml_file.h"

VELTRA_LOGGER(lc_upnp, "upnp")

namespace ostrel {

using veltra::Json;
using veltra::json_text;
using veltra::json_truthy;

namespace {

// Writers of the ports file within this process (port orders arrive on
// worker threads): one read-modify-write at a time.
std::mutex g_ports_write_mutex;

using veltra::SettingSpec;
using veltra::SettingType;

// The key's checked value; nothing when the entry lacks it, or gives it as
// null, "" or 0 (all of which mean "not given" in a ports file).
// A text that is not UTF-8 (a Latin-1 name, say) is read with its stray
// bytes replaced by U+FFFD rather than refusing the entry.
Json utf8_sanitised(const Json& value) {
  if (!value.is_string() || veltra::valid_utf8(value.get_ref<const std::string&>())) return value;
  return Json::parse(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::optional<Json> given(const Json& entry, const SettingSpec& spec, const std::string& file) {
  auto it = entry.find(spec.key);
  if (it == entry.end() || !json_truthy(*it)) return std::nullopt;
  Json raw = spec.type == SettingType::Text ? utf8_sanitised(*it) : *it;
  // Active was always "any value that is not empty or 0": a number other
  // than 0 or 1 still means active.
  if (spec.type == SettingType::Boolean && raw.is_number()) return Json(true);
  Json v = veltra::check_setting(spec, raw, file);
  if (v.is_null()) return std::nullopt;
  return v;
}

const SettingSpec& spec_of(const char* key) {
  for (const auto& spec : ports_file_schema())
    if (std::string(spec.key) == key) return spec;
  throw std::logic_error(key);
}

PortEntry check_entry(const Json& entry, const std::string& file) {
  PortEntry e;
  e.display = "?";
  if (!entry.is_object()) {
    e.error = "la entrada no es un mapa";
    return e;
  }
  try {
    for (const char* key : {"Name", "Description"}) {
      auto it = entry.find(key);
      if (it != entry.end() && json_truthy(*it)) {
        e.display = json_text(utf8_sanitised(*it));
        break;
      }
    }
    if (auto v = given(entry, spec_of("Name"), file)) e.name = v->get<std::string>();
    auto ext = given(entry, spec_of("ExternalPort"), file);
    if (!ext) throw std::runtime_error(file + ": falta ExternalPort");
    e.external = ext->get<int>();
    if (auto v = given(entry, spec_of("Protocol"), file)) e.protocol = v->get<std::string>();
    e.internal = e.external;
    if (auto v = given(entry, spec_of("InternalPort"), file)) e.internal = v->get<int>();
    if (auto v = given(entry, spec_of("Active"), file)) e.active = v->get<bool>();
    e.description = e.display;
    if (auto v = given(entry, spec_of("Description"), file)) e.description = v->get<std::string>();
    if (auto v = given(entry, spec_of("NewLeaseDuration"), file)) e.lease = v->get<long long>();
    if (auto v = given(entry, spec_of("InternalClient"), file)) e.client = v->get<std::string>();
  } catch (const std::exception& ex) {
    e.error = ex.what();
  }
  return e;
}

struct PortKey {
  int external;
  std::string protocol;
};

PortKey port_key(const PortEntry& e) {
  if (e.error) throw std::runtime_error(*e.error);
  return {e.external, e.protocol};
}

std::string port_text(const std::string& name, const PortKey& k) {
  return name + " " + k.protocol + "/" + std::to_string(k.external);
}

SoapArgs mapping_key(const PortKey& k) {
  return {{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(k.external)}, {"NewProtocol", k.protocol}};
}

Json empty_result(const char* second, const char* third) {
  return Json{{"router", false}, {second, Json::array()}, {third, Json::array()}, {"errors", Json::array()}};
}

}  // namespace

const std::vector<SettingSpec>& ports_file_schema() {
  static const std::vector<SettingSpec> SCHEMA = {
      {"Name", SettingType::Text, 0, 0, "", "", "Identifier of the entry: port orders switch entries by it (VPN, SSH)."},
      {"Protocol", SettingType::Choice, 0, 0, "TCP/UDP", "TCP", "Protocol of the port."},
      {"ExternalPort", SettingType::Integer, 1, 65535, "", "(required)", "Port on the router's public side."},
      {"InternalPort", SettingType::Integer, 0, 65535, "", "ExternalPort",
       "Port on the target machine; 0 or empty means the external port."},
      {"Active", SettingType::Boolean, 0, 0, "", "false", "Keep the port mapped; false removes the mapping."},
      {"Description", SettingType::Text, 0, 0, "", "Name", "Mapping description sent to the router."},
      {"NewLeaseDuration", SettingType::Integer, 0, 604800, "", "0",
       "Lease asked of the router, seconds; 0 means no expiry."},
      {"InternalClient", SettingType::IPv4, 0, 0, "", "this machine's local address",
       "Host the router forwards to."},
  };
  return SCHEMA;
}

std::vector<PortEntry> read_port_entries(const fs::path& conf_path) {
  std::vector<PortEntry> out;
  for (const auto& entry : load_ports(conf_path)) out.push_back(check_entry(entry, conf_path.string()));
  return out;
}

std::string now_text() {
  veltra::LocalTime now = veltra::local_time(std::chrono::system_clock::now());
  if (now.micros == 0) return now.stamp;
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%06ld", now.micros);
  return now.stamp + frac;
}

Json load_ports(const fs::path& conf_path) {
  Json doc = veltra::parse_yaml_file(conf_path);
  if (doc.is_null()) return Json::array();
  if (doc.is_object() && doc.contains("ports")) doc = doc["ports"];
  if (!doc.is_array()) throw PortsFileError(veltra::strfmt("%s: se esperaba una lista de puertos", conf_path.string()));
  return doc;
}

void save_ports(const fs::path& conf_path, const Json& ports) {
  veltra::write_file_atomic(conf_path, veltra::dump_yaml(ports));
}

bool set_port_active(const fs::path& conf_path, const std::string& name, bool active) {
  std::lock_guard lock(g_ports_write_mutex);
  Json ports = load_ports(conf_path);
  bool matched = false;
  for (auto& entry : ports) {
    if (entry.is_object() && entry.contains("Name") && json_text(entry["Name"]) == name) {
      entry["Active"] = active;
      matched = true;
    }
  }
  if (matched) save_ports(conf_path, ports);
  return matched;
}

std::map<std::string, bool> ports_status(const fs::path& conf_path) {
  std::map<std::string, bool> out;
  try {
    // What the file asks for, by the name set_port_active matches: an entry
    // that cannot be applied (no ExternalPort, say) still shows its switch.
    for (const auto& entry : load_ports(conf_path)) {
      if (!entry.is_object() || !entry.contains("Name") || entry["Name"].is_null()) continue;
      bool active = false;
      try {
        active = given(entry, spec_of("Active"), conf_path.string()).value_or(Json(false)).get<bool>();
      } catch (const veltra::SettingsError&) {
        // A value Active refuses: the entry is not applied, so not active.
      }
      out[json_text(entry["Name"])] = active;
    }
  } catch (const std::exception& e) {
    veltra::log_warning(lc_upnp(), "No se pudo leer %s: %s", conf_path.string(), e.what());
    out.clear();
  }
  return out;
}

std::shared_ptr<WanService> find_igd() { return wan_service_of(igd_client().discover()); }

std::shared_ptr<WanService> wan_service_of(const std::vector<UpnpDevice>& devices) {
  for (const auto& device : devices) {
    for (const char* id : {"WANIPConn1", "WANPPPConn1"}) {
      auto it = device.services.find(id);
      if (it != device.services.end() && it->second) return it->second;
    }
  }
  return nullptr;
}

Json apply_ports(const fs::path& conf_path, std::optional<std::string> local_ip, std::shared_ptr<WanService> igd,
                 const Settings& settings) {
  Json result = empty_result("opened", "closed");
  std::vector<PortEntry> ports = read_port_entries(conf_path);
  if (!igd) igd = find_igd();
  if (!igd) {
    std::string text = now_text() + ": no hay router con UPnP activado.";
    veltra::log_warning(lc_upnp(), text);
    result["errors"].push_back(text);
    return result;
  }
  result["router"] = true;
  if (!local_ip) local_ip = get_local_ip(settings);

  for (const auto& entry : ports) {
    const std::string& name = entry.display;
    try {
      PortKey key = port_key(entry);
      if (entry.active) {
        std::string target = entry.client ? *entry.client : local_ip.value_or("");
        if (target.empty()) throw std::runtime_error("no se conoce la IP local de este equipo");
        PortMappingGranted got = add_port_mapping(
            *igd, {key.external, key.protocol, entry.internal, target, entry.description, entry.lease});
        // The router may have given another external port (the asked one is
        // another host's): the result names the port that is open.
        result["opened"].push_back(port_text(name, {got.external_port, key.protocol}));
      } else {
        // Only this machine's mapping: another host may serve the same port.
        std::string mine = entry.client ? *entry.client : local_ip.value_or("");
        try {
          if (remove_own_port_mapping(*igd, key.external, key.protocol, mine))
            result["closed"].push_back(port_text(name, key));
        } catch (const UpnpError&) {
          // The router would not remove it.
        }
      }
    } catch (const std::exception& e) {
      std::string text = name + ": " + e.what();
      veltra::log_error(lc_upnp(), text);
      result["errors"].push_back(text);
    }
  }
  return result;
}

Json release_ports(const fs::path& conf_path, std::optional<std::string> local_ip, std::shared_ptr<WanService> igd,
                   const Settings& settings) {
  Json result = empty_result("released", "kept");
  std::vector<PortEntry> ports;
  try {
    ports = read_port_entries(conf_path);
  } catch (const std::exception& e) {
    result["errors"].push_back(e.what());
    return result;
  }
  if (!igd) igd = find_igd();
  if (!igd) return result;
  result["router"] = true;
  if (!local_ip) local_ip = get_local_ip(settings);

  for (const auto& entry : ports) {
    const std::string& name = entry.display;
    try {
      PortKey key = port_key(entry);
      std::string mine = entry.client ? *entry.client : local_ip.value_or("");
      // A WANIPConnection:2 router may have given this machine another
      // port when the file's one was another host's.
      auto release_elsewhere = [&] {
        if (igd->version() < 2 || mine.empty()) return;
        for (int port : own_ports_elsewhere(*igd, {key.external, key.protocol, entry.internal, mine,
                                                   entry.description, entry.lease})) {
          igd->call("DeletePortMapping", mapping_key({port, key.protocol}));
          result["released"].push_back(port_text(name, {port, key.protocol}));
        }
      };
      SoapOutput answer;
      try {
        answer = igd->call("GetSpecificPortMappingEntry", mapping_key(key));
      } catch (const UpnpError&) {
        release_elsewhere();
        continue;  // no such mapping
      }
      std::string destination = answer.count("NewInternalClient") ? answer["NewInternalClient"] : "";
      if (destination.empty() || destination != mine) {
        result["kept"].push_back(port_text(name, key) + " -> " + (destination.empty() ? "?" : destination));
        release_elsewhere();
        continue;
      }
      igd->call("DeletePortMapping", mapping_key(key));
      result["released"].push_back(port_text(name, key));
    } catch (const std::exception& e) {
      std::string text = name + ": " + e.what();
      veltra::log_warning(lc_upnp(), "al soltar el puerto %s", text);
      result["errors"].push_back(text);
    }
  }
  return result;
}

namespace {

using Summary = std::optional<std::tuple<bool, std::vector<std::string>, std::vector<std::string>>>;

Summary summarise(const std::shared_ptr<const Json>& r) {
  if (!r) return std::nullopt;
  auto sorted = [](const Json& list) {
    std::vector<std::string> out;
    for (const auto& v : list) out.push_back(json_text(v));
    std::sort(out.begin(), out.end());
    return out;
  };
  return std::make_tuple(r->value("router", false), sorted(r->value("opened", Json::array())),
                         sorted(r->value("closed", Json::array())));
}

}  // namespace

UpnpService::UpnpService(fs::path conf, double interval, OnChange on_change, Settings settings)
    : ThreadService("UpnpService", interval),
      conf_path(std::move(conf)),
      on_change_(std::move(on_change)),
      settings_(std::move(settings)) {}

UpnpService::~UpnpService() { stop_and_wait(); }

std::shared_ptr<const Json> UpnpService::last_result() const {
  std::lock_guard lock(mutex_);
  return last_result_;
}

fs::path UpnpService::estado_path() const { return conf_path.parent_path() / ESTADO_FILE; }

void UpnpService::tick() {
  Summary before = summarise(last_result());
  auto result = std::make_shared<const Json>(apply_ports(conf_path, std::nullopt, nullptr, settings_));
  {
    std::lock_guard lock(mutex_);
    last_result_ = result;
  }
  veltra::log_info(lc_upnp(), "UPnP: %s", result->dump(-1, ' ', false, Json::error_handler_t::replace));

  try {
    Json estado = *result;
    estado["ts"] = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    veltra::WriteOptions opts;
    opts.sync = false;  // a status file rewritten every two minutes; keep small boards' flash quiet
    veltra::write_file_atomic(estado_path(), estado.dump(-1, ' ', false, Json::error_handler_t::replace), opts);
  } catch (const std::exception& e) {
    veltra::log_debug(lc_upnp(), "no se pudo guardar el estado de UPnP: %s", e.what());
  }

  Summary after = summarise(result);
  if (on_change_ && before && before != after) {
    veltra::log_info(lc_upnp(), "el estado de UPnP ha cambiado: se pide revisar el modo");
    try {
      on_change_(*result);
    } catch (const std::exception& e) {
      veltra::log_warning(lc_upnp(), "no se pudo avisar del cambio de UPnP: %s", e.what());
    }
  }
}

}  // namespace ostrel
