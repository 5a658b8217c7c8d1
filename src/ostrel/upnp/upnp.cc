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

std::string display_name(const Json& entry) {
  if (!entry.is_object()) return "?";
  for (const char* key : {"Name", "Description"}) {
    auto it = entry.find(key);
    if (it != entry.end() && json_truthy(*it)) return json_text(*it);
  }
  return "?";
}

// A value of the entry when present and not empty (YAML null, "" and 0 count as absent).
const Json* present(const Json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && json_truthy(*it) ? &*it : nullptr;
}

int as_port(const Json& v, const char* key) {
  long n;
  if (v.is_number_integer()) {
    n = v.get<long>();
  } else if (v.is_number_float() && std::floor(v.get<double>()) == v.get<double>()) {
    double d = v.get<double>();
    n = d < 0 ? -1 : d > 65535 ? 65536 : static_cast<long>(d);  // out of range is refused below
  } else {
    std::string text = veltra::trim(json_text(v));
    try {
      size_t used = 0;
      n = std::stol(text, &used);
      if (used != text.size()) throw std::invalid_argument(text);
    } catch (...) {
      throw std::runtime_error(std::string(key) + " no es un número: " + json_text(v));
    }
  }
  if (n < 0 || n > 65535) throw std::runtime_error(std::string(key) + " fuera de rango: " + json_text(v));
  return static_cast<int>(n);
}

// The router takes the lease as an unsigned 32-bit number of seconds.
long as_seconds(const Json* v) {
  if (!v) return 0;
  long n = -1;
  if (v->is_number_integer()) {
    n = v->get<long>();
  } else {
    std::string text = veltra::trim(json_text(*v));
    try {
      size_t used = 0;
      n = std::stol(text, &used);
      if (used != text.size()) n = -1;
    } catch (...) {
    }
  }
  if (n >= 0 && n <= 4294967295L) return n;
  throw std::runtime_error("NewLeaseDuration no es un número: " + json_text(*v));
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

struct PortKey {
  int external;
  std::string protocol;
};

PortKey port_key(const Json& entry) {
  if (!entry.is_object()) throw std::runtime_error("la entrada no es un mapa");
  auto ext = entry.find("ExternalPort");
  if (ext == entry.end() || ext->is_null()) throw std::runtime_error("falta ExternalPort");
  const Json* proto = present(entry, "Protocol");
  return {as_port(*ext, "ExternalPort"), upper(proto ? json_text(*proto) : "TCP")};
}

std::string port_text(const std::string& name, const PortKey& k) {
  return name + " " + k.protocol + "/" + std::to_string(k.external);
}

SoapArgs mapping_key(const PortKey& k) {
  return {{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(k.external)}, {"NewProtocol", k.protocol}};
}

bool is_conflict(const std::string& text) {
  return text.find("718") != std::string::npos || text.find("ConflictInMappingEntry") != std::string::npos;
}

Json empty_result(const char* second, const char* third) {
  return Json{{"router", false}, {second, Json::array()}, {third, Json::array()}, {"errors", Json::array()}};
}

}  // namespace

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
    for (const auto& entry : load_ports(conf_path)) {
      if (!entry.is_object() || !entry.contains("Name") || entry["Name"].is_null()) continue;
      out[json_text(entry["Name"])] = entry.contains("Active") && json_truthy(entry["Active"]);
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
  Json ports = load_ports(conf_path);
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
    std::string name = display_name(entry);
    try {
      PortKey key = port_key(entry);
      if (present(entry, "Active")) {
        long lease = as_seconds(present(entry, "NewLeaseDuration"));
        const Json* internal_port = present(entry, "InternalPort");
        const Json* client = present(entry, "InternalClient");
        const Json* description = present(entry, "Description");
        std::string target = client ? json_text(*client) : local_ip.value_or("");
        if (target.empty()) throw std::runtime_error("no se conoce la IP local de este equipo");
        auto add = [&](long lease_seconds) {
          SoapArgs args = mapping_key(key);
          args.emplace_back("NewInternalPort",
                            std::to_string(internal_port ? as_port(*internal_port, "InternalPort") : key.external));
          args.emplace_back("NewInternalClient", target);
          args.emplace_back("NewEnabled", "1");
          args.emplace_back("NewPortMappingDescription", description ? json_text(*description) : name);
          args.emplace_back("NewLeaseDuration", std::to_string(lease_seconds));
          igd->call("AddPortMapping", args);
        };
        try {
          add(lease);
        } catch (const UpnpError& e) {
          if (is_conflict(e.what())) {
            // The router holds this port for another mapping: take it over.
            igd->call("DeletePortMapping", mapping_key(key));
            add(lease);
          } else if (lease != 0) {
            // Some routers only accept permanent mappings.
            add(0);
          } else {
            throw;
          }
        }
        result["opened"].push_back(port_text(name, key));
      } else {
        try {
          igd->call("DeletePortMapping", mapping_key(key));
          result["closed"].push_back(port_text(name, key));
        } catch (const UpnpError&) {
          // The router had no such mapping.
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
  Json ports;
  try {
    ports = load_ports(conf_path);
  } catch (const std::exception& e) {
    result["errors"].push_back(e.what());
    return result;
  }
  if (!igd) igd = find_igd();
  if (!igd) return result;
  result["router"] = true;
  if (!local_ip) local_ip = get_local_ip(settings);

  for (const auto& entry : ports) {
    std::string name = display_name(entry);
    try {
      PortKey key = port_key(entry);
      const Json* client = present(entry, "InternalClient");
      std::string mine = client ? json_text(*client) : local_ip.value_or("");
      SoapOutput answer;
      try {
        answer = igd->call("GetSpecificPortMappingEntry", mapping_key(key));
      } catch (const UpnpError&) {
        continue;  // no such mapping
      }
      std::string destination = answer.count("NewInternalClient") ? answer["NewInternalClient"] : "";
      if (destination.empty() || destination != mine) {
        result["kept"].push_back(port_text(name, key) + " -> " + (destination.empty() ? "?" : destination));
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
