/*
 * Reads the ports file, checks each entry, and makes a router match it through whichever mapping
 * protocol works. An entry becomes a PortEntry, then a MapRequest, which goes to a PortMapper; the
 * outcome is collected in a JSON result that lists successes and errors side by side. A bad entry
 * is carried along with its error text and reported in the result, so it does not stop the others,
 * while an unreadable file stops the whole run. UpnpService repeats the application on its thread,
 * publishes each result under a mutex, and remembers the protocol that worked to shorten the next
 * round.
 */
#include "ostrel/upnp/upnp.h"

#include <chrono>
#include <cmath>
#include <ctime>

#include "base/files.h"
#include "base/log.h"
#include "base/strfmt.h"
#include "base/yaml_file.h"
#include "ostrel/upnp/natpmp.h"
#include "ostrel/upnp/pcp.h"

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
  // Dumping with the replace handler swaps the bad bytes, and parsing the output gives back an
  // ordinary string value that later dumps accept.
  return Json::parse(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Lets check_setting throw on a value outside the schema; check_entry turns that into the entry's
// error, and ports_status into an inactive switch.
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

// Returns a reference into the static schema table, so it stays valid for the whole program. An
// unknown key is a mistake in the calling code, not in the ports file, hence the logic_error.
const SettingSpec& spec_of(const char* key) {
  for (const auto& spec : ports_file_schema())
    if (std::string(spec.key) == key) return spec;
  throw std::logic_error(key);
}

// Checking stops at the first value refused, and the fields after it keep their defaults. An entry
// that fails on ExternalPort therefore has active false whatever the file says, so test error, as
// port_key does, before relying on the other fields.
PortEntry check_entry(const Json& entry, const std::string& file) {
  PortEntry e;
  e.display = "?";
  if (!entry.is_object()) {
    e.error = "la entrada no es un mapa";
    return e;
  }
  try {
    // The display name is settled before any check can throw, so that even a refused entry is
    // reported under a name its owner recognises.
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
    // Set before InternalPort is looked up, because a missing or 0 port counts as not given.
    // ExternalPort 8080 with InternalPort 0 forwards to 8080; with InternalPort 80 it forwards to
    // 80.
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

// The gate between checking and use: an entry that failed its check throws its stored text here,
// inside the caller's per-entry try block, and so ends up in the errors list without a request to
// the router.
PortKey port_key(const PortEntry& e) {
  if (e.error) throw std::runtime_error(*e.error);
  return {e.external, e.protocol};
}

// Builds the text shown in result lists, such as "VPN UDP/1194". UpnpService also compares these
// texts between ticks, so changing the format changes what counts as a difference.
std::string port_text(const std::string& name, const PortKey& k) {
  return name + " " + k.protocol + "/" + std::to_string(k.external);
}

// These three arguments together identify one mapping on the router. The lookup and the deletion
// both build them here, so the mapping that was examined is the one deleted.
SoapArgs mapping_key(const PortKey& k) {
  return {{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(k.external)}, {"NewProtocol", k.protocol}};
}

// The common shape of apply and release results, which differ in the names of two lists. It starts
// with router false, and the callers set it to true once they have a mapper.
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
  // Padding to six digits keeps the fraction right: 450 microseconds must read .000450, not .450.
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
  // Held from the load to the save. Otherwise two orders could start from the same list, and the
  // later save would undo the earlier switch.
  std::lock_guard lock(g_ports_write_mutex);
  Json ports = load_ports(conf_path);
  bool matched = false;
  for (auto& entry : ports) {
    // The loop does not stop at the first match, so entries that share a name are switched
    // together, for example the TCP and UDP halves of one service.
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
      // When several entries share a name, the last one in the file decides the value shown.
      out[json_text(entry["Name"])] = active;
    }
  } catch (const std::exception& e) {
    veltra::log_warning(lc_upnp(), "No se pudo leer %s: %s", conf_path.string(), e.what());
    // Drops the names gathered before the failure, so callers get either the full map or an empty
    // one.
    out.clear();
  }
  return out;
}

std::shared_ptr<WanService> find_igd() { return wan_service_of(igd_client().discover()); }

// Device order outweighs connection type: a PPP service on the first device is chosen before an IP
// service on the second. Null service pointers are passed over.
std::shared_ptr<WanService> wan_service_of(const std::vector<UpnpDevice>& devices) {
  for (const auto& device : devices) {
    for (const char* id : {"WANIPConn1", "WANPPPConn1"}) {
      auto it = device.services.find(id);
      if (it != device.services.end() && it->second) return it->second;
    }
  }
  return nullptr;
}

namespace {

// UPnP IGD behind the mapper interface, with the router families' answers
// handled by the IGD layer: a port another host holds is never taken (a
// WANIPConnection:2 router is asked for any free port instead), a router that
// only keeps permanent mappings gets one without expiry, and removing or
// releasing asks whom the mapping points to first.
class UpnpMapper : public PortMapper {
 public:
  explicit UpnpMapper(std::shared_ptr<WanService> igd) : igd_(std::move(igd)) {}
  MapProtocol protocol() const override { return MapProtocol::Upnp; }

  int map(const MapRequest& r) override {
    return add_port_mapping(*igd_, request(r)).external_port;
  }

  // Only UpnpError becomes false, so a router's refusal adds nothing to the closed or errors
  // lists. Other exceptions go up to apply_with and are recorded as errors.
  bool unmap(const MapRequest& r) override {
    // Only this machine's mapping: another host may serve the same port.
    try {
      return remove_own_port_mapping(*igd_, r.external, r.protocol, r.client);
    } catch (const UpnpError&) {
      return false;  // the router would not remove it
    }
  }

  ReleaseOutcome release(const MapRequest& r) override {
    ReleaseOutcome outcome;
    // A WANIPConnection:2 router may have given this machine another port
    // when the file's one was another host's.
    auto release_elsewhere = [&] {
      // Own mappings are recognised by the address they point to, so without a client address
      // there is nothing to compare and no other port is touched.
      if (igd_->version() < 2 || r.client.empty()) return;
      for (int port : own_ports_elsewhere(*igd_, request(r))) {
        igd_->call("DeletePortMapping", mapping_key({port, r.protocol}));
        outcome.also_released.push_back(port);
      }
    };
    SoapOutput answer;
    try {
      answer = igd_->call("GetSpecificPortMappingEntry", key(r));
    } catch (const UpnpError&) {
      release_elsewhere();
      return outcome;  // no such mapping
    }
    std::string destination = answer.count("NewInternalClient") ? answer["NewInternalClient"] : "";
    // The empty test comes first so that a router naming no host never matches a request that has
    // no client address either; such a mapping is kept.
    if (destination.empty() || destination != r.client) {
      outcome.kind = ReleaseOutcome::Kept;
      outcome.destination = destination;
      release_elsewhere();
      return outcome;
    }
    // Outside the try block on purpose: a deletion the router refuses must surface as an error,
    // not be taken for a mapping that does not exist.
    igd_->call("DeletePortMapping", key(r));
    outcome.kind = ReleaseOutcome::Released;
    return outcome;
  }

 private:
  static SoapArgs key(const MapRequest& r) { return mapping_key({r.external, r.protocol}); }
  static PortMappingRequest request(const MapRequest& r) {
    return {r.external, r.protocol, r.internal, r.client, r.description, r.lease};
  }
  std::shared_ptr<WanService> igd_;
};

MapRequest request_of(const PortEntry& entry, const PortKey& key, const std::string& target) {
  return {key.external, key.protocol, entry.internal, target, entry.description, entry.lease};
}

// The ports file applied through one mapper (router found).
Json apply_with(PortMapper& mapper, const std::vector<PortEntry>& ports, const std::optional<std::string>& local_ip) {
  Json result = empty_result("opened", "closed");
  result["router"] = true;
  for (const auto& entry : ports) {
    const std::string& name = entry.display;
    try {
      PortKey key = port_key(entry);
      std::string target = entry.client ? *entry.client : local_ip.value_or("");
      if (entry.active) {
        if (target.empty()) throw std::runtime_error("no se conoce la IP local de este equipo");
        // The router may have given another external port (the asked one is
        // another host's): the result names the port that is open.
        int opened = mapper.map(request_of(entry, key, target));
        result["opened"].push_back(port_text(name, {opened, key.protocol}));
      } else if (mapper.unmap(request_of(entry, key, target))) {
        result["closed"].push_back(port_text(name, key));
      }
    } catch (const std::exception& e) {
      std::string text = name + ": " + e.what();
      veltra::log_error(lc_upnp(), text);
      result["errors"].push_back(text);
    }
  }
  result["protocol"] = protocol_label(mapper.protocol());
  auto external = mapper.external_ip();
  result["external_ip"] = external ? Json(*external) : Json(nullptr);
  return result;
}

// A protocol "maps" when it opened a port, or when nothing failed (a file
// without active ports): then it is the one kept.
bool maps(const Json& result) { return !result["opened"].empty() || result["errors"].empty(); }

Json no_router_result(MapProtocol wanted) {
  Json result = empty_result("opened", "closed");
  // The text begins with the current time and so differs from one run to the next. summarise
  // leaves errors out, so this alone is not taken for a change of state.
  std::string text = now_text() + ": no hay router con " + protocols_sought(wanted) + " activado.";
  veltra::log_warning(lc_upnp(), text);
  result["errors"].push_back(text);
  result["protocol"] = nullptr;
  result["external_ip"] = nullptr;
  return result;
}

// With a service already in hand, the only finder returns it without any discovery. Callers must
// then ask for Upnp, as apply_ports and release_ports do, since another protocol would have no
// finder here.
MapperFinders finders_for(std::shared_ptr<WanService> igd, const fs::path& conf_path) {
  if (igd) return {{MapProtocol::Upnp, [igd] { return std::make_shared<UpnpMapper>(igd); }}};
  return default_finders(conf_path);
}

}  // namespace

MapProtocol mapping_protocol(const Settings& settings) {
  // Text that is not one of the known names is treated like auto instead of failing.
  return parse_map_protocol(settings.port_mapping_protocol()).value_or(MapProtocol::Auto);
}

MapperFinders default_finders(const fs::path& conf_path) {
  MapperFinders finders;
  finders[MapProtocol::Upnp] = []() -> std::shared_ptr<PortMapper> {
    auto igd = find_igd();
    return igd ? std::make_shared<UpnpMapper>(igd) : nullptr;
  };
  // The path is captured by value because the finder runs later on another thread, possibly after
  // the caller's path is gone.
  finders[MapProtocol::Pcp] = [conf_path]() -> std::shared_ptr<PortMapper> {
    auto gateway = natpmp::router_address();
    if (!gateway) return nullptr;
    // A PCP router ties a mapping to the nonce that created it, so the nonce is loaded from its
    // file; with a fresh one after a restart, renewing or deleting earlier mappings would be
    // refused.
    auto mapper = std::make_shared<pcp::PcpMapper>(
        *gateway, pcp::load_or_make_nonce(conf_path.parent_path() / pcp::NONCE_FILE));
    return mapper->speaks_pcp() ? mapper : nullptr;
  };
  finders[MapProtocol::Natpmp] = []() -> std::shared_ptr<PortMapper> {
    auto gateway = natpmp::router_address();
    if (!gateway) return nullptr;
    auto mapper = std::make_shared<natpmp::NatpmpMapper>(*gateway);
    return mapper->speaks_natpmp() ? mapper : nullptr;
  };
  return finders;
}

Json apply_ports(const fs::path& conf_path, std::optional<std::string> local_ip, std::shared_ptr<WanService> igd,
                 const Settings& settings) {
  MapProtocol wanted = igd ? MapProtocol::Upnp : mapping_protocol(settings);
  return apply_ports_via(conf_path, local_ip, wanted, finders_for(igd, conf_path), nullptr, settings);
}

Json apply_ports_via(const fs::path& conf_path, std::optional<std::string> local_ip, MapProtocol wanted,
                     const MapperFinders& finders, std::optional<MapProtocol>* remembered, const Settings& settings) {
  std::vector<PortEntry> ports = read_port_entries(conf_path);
  // The local address is looked up only once a mapper exists, and then kept for the other mappers
  // of this run, so a run without a router skips the lookup.
  auto resolved_ip = [&] {
    if (!local_ip) local_ip = get_local_ip(settings);
    return local_ip;
  };
  // The protocol that mapped last time goes first, alone: a renewal does not
  // wait for the others' searches.
  if (remembered && *remembered && (wanted == MapProtocol::Auto || wanted == **remembered)) {
    auto only = find_mappers(**remembered, finders);
    if (!only.empty()) {
      Json result = apply_with(*only.front(), ports, resolved_ip());
      if (maps(result)) return result;
    }
    veltra::log_info(lc_upnp(), "%s ya no abre los puertos: se buscan de nuevo los protocolos del router",
                     protocol_label(**remembered));
  }
  auto mappers = find_mappers(wanted, finders);
  // Cleared before the mappers are tried, so that a run in which none maps leaves nothing
  // remembered and the next run searches them all.
  if (remembered) *remembered = std::nullopt;
  if (mappers.empty()) return no_router_result(wanted);
  Json first;
  // Mappers are used one after another, although they were searched for at once: two protocols
  // opening the same ports would compete for them on the router.
  for (const auto& mapper : mappers) {
    Json result = apply_with(*mapper, ports, resolved_ip());
    if (maps(result)) {
      if (remembered) *remembered = mapper->protocol();
      if (mapper != mappers.front())
        veltra::log_info(lc_upnp(), "puertos abiertos por %s", protocol_label(mapper->protocol()));
      return result;
    }
    // None mapped: the preferred protocol's result, with every protocol's failures.
    if (first.is_null()) first = result;
    else for (const auto& e : result["errors"]) first["errors"].push_back(e);
  }
  return first;
}

Json release_ports(const fs::path& conf_path, std::optional<std::string> local_ip, std::shared_ptr<WanService> igd,
                   const Settings& settings) {
  MapProtocol wanted = igd ? MapProtocol::Upnp : mapping_protocol(settings);
  return release_ports_via(conf_path, local_ip, wanted, finders_for(igd, conf_path), settings);
}

Json release_ports_via(const fs::path& conf_path, std::optional<std::string> local_ip, MapProtocol wanted,
                       const MapperFinders& finders, const Settings& settings) {
  Json result = empty_result("released", "kept");
  std::vector<PortEntry> ports;
  // Unlike apply_ports_via, which lets a file error through to its caller, this reports it inside
  // the result.
  try {
    ports = read_port_entries(conf_path);
  } catch (const std::exception& e) {
    result["errors"].push_back(e.what());
    return result;
  }
  auto mappers = find_mappers(wanted, finders);
  // Without a router there is nothing to give back, so the result has router false and an empty
  // errors list.
  if (mappers.empty()) return result;
  PortMapper& mapper = *mappers.front();
  result["router"] = true;
  if (!local_ip) local_ip = get_local_ip(settings);

  for (const auto& entry : ports) {
    const std::string& name = entry.display;
    // PCP and NAT-PMP cannot ask whether a mapping exists, and confirm any
    // deletion: only the ports this machine keeps mapped are given back.
    if (mapper.protocol() != MapProtocol::Upnp && !entry.active) continue;
    try {
      PortKey key = port_key(entry);
      std::string mine = entry.client ? *entry.client : local_ip.value_or("");
      ReleaseOutcome outcome = mapper.release(request_of(entry, key, mine));
      if (outcome.kind == ReleaseOutcome::Kept)
        result["kept"].push_back(port_text(name, key) + " -> " +
                                 (outcome.destination.empty() ? "?" : outcome.destination));
      else if (outcome.kind == ReleaseOutcome::Released)
        result["released"].push_back(port_text(name, key));
      // Added whatever happened to the asked port. If 443 belongs to another host but 1024 was
      // this machine's, 443 is listed as kept and 1024 as released.
      for (int port : outcome.also_released) result["released"].push_back(port_text(name, {port, key.protocol}));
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

// Reduces a result to what counts as a change: router found, ports opened, ports closed. The lists
// are sorted so that reordering the file is no change; errors, protocol and external address are
// left out. No result gives nothing, which differs from an empty one.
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

// wanted_ is computed from settings_, which works because settings_ is declared before it in the
// class and members are initialised in declaration order. The setting is read only here, so the
// choice holds for the service's lifetime.
UpnpService::UpnpService(fs::path conf, double interval, OnChange on_change, Settings settings,
                         std::optional<MapProtocol> protocol)
    : ThreadService("UpnpService", interval),
      conf_path(std::move(conf)),
      on_change_(std::move(on_change)),
      settings_(std::move(settings)),
      wanted_(protocol.value_or(mapping_protocol(settings_))) {}

// The thread must end while this object is still whole: tick uses the members and is virtual, and
// both are gone by the time the base destructor runs.
UpnpService::~UpnpService() { stop_and_wait(); }

// The lock covers only the copy of the pointer. The result behind it is const, so readers can use
// it without a lock while a tick publishes the next one.
std::shared_ptr<const Json> UpnpService::last_result() const {
  std::lock_guard lock(mutex_);
  return last_result_;
}

fs::path UpnpService::estado_path() const { return conf_path.parent_path() / ESTADO_FILE; }

void UpnpService::tick() {
  Summary before = summarise(last_result());
  // Runs without the mutex, since searching and mapping may block for seconds and last_result must
  // still answer. No local address is passed, so it is looked up again and a new address is picked
  // up at the next renewal. If this throws, the previous result stays published.
  auto result = std::make_shared<const Json>(
      apply_ports_via(conf_path, std::nullopt, wanted_, default_finders(conf_path), &remembered_, settings_));
  {
    std::lock_guard lock(mutex_);
    last_result_ = result;
  }
  // The replace handler matters here: router replies can put bytes that are not UTF-8 into the
  // result, and a strict dump would throw.
  veltra::log_info(lc_upnp(), "UPnP: %s", result->dump(-1, ' ', false, Json::error_handler_t::replace));

  try {
    Json estado = *result;
    // Seconds since the epoch, with a fraction, added to a copy so that the published result stays
    // as it was.
    estado["ts"] = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    veltra::WriteOptions opts;
    opts.sync = false;  // a status file rewritten every two minutes; keep small boards' flash quiet
    veltra::write_file_atomic(estado_path(), estado.dump(-1, ' ', false, Json::error_handler_t::replace), opts);
  } catch (const std::exception& e) {
    veltra::log_debug(lc_upnp(), "no se pudo guardar el estado de UPnP: %s", e.what());
  }

  Summary after = summarise(result);
  // The first tick has nothing to compare with, so it never calls back. The new result is already
  // published by then, so a callback that reads last_result sees the same state it is handed.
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
