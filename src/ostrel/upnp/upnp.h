#pragma once
// Router port mapping over UPnP: the ports file (UPNP_conf.yaml), applying it
// to the router with short leases, releasing this machine's mappings, and the
// ports service that renews them every 120 seconds.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/json.h"
#include "ostrel/config.h"
#include "ostrel/netutil.h"
#include "ostrel/service.h"
#include "ostrel/upnp/igd.h"
#include "ostrel/upnp/port_mapper.h"

namespace ostrel {

// The ports file holds something other than a list of ports.
class PortsFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The entries of the ports file (a list, or a map whose `ports` is the list;
// an empty file is an empty list). Throws veltra::FileError, veltra::YamlError
// or PortsFileError ("<path>: se esperaba una lista de puertos").
veltra::Json load_ports(const fs::path& conf_path);
// The schema of one entry of the ports file.
const std::vector<veltra::SettingSpec>& ports_file_schema();

// One entry of the ports file, checked against ports_file_schema().
struct PortEntry {
  std::string display;                // Name, else Description, else "?"
  std::optional<std::string> name;    // the Name key: orders and ports_status go by it
  std::optional<std::string> error;   // why this entry cannot be applied; the others still are
  int external = 0;
  std::string protocol = "TCP";
  int internal = 0;                   // the external port unless given
  bool active = false;
  std::string description;            // the display name unless given
  long long lease = 0;                // seconds; 0 asks for no expiry
  std::optional<std::string> client;  // this machine's address unless given
};

// load_ports, each entry checked: a value the schema refuses makes that
// entry's `error` (naming the file, the key, the value and the range).
std::vector<PortEntry> read_port_entries(const fs::path& conf_path);

// Writes the list as YAML in one atomic step (the directory is created).
void save_ports(const fs::path& conf_path, const veltra::Json& ports);
// Sets `Active` on every entry named `name`; saves and returns true when one matched.
bool set_port_active(const fs::path& conf_path, const std::string& name, bool active);
// Name -> Active for the named entries; empty (with a warning) when unreadable.
std::map<std::string, bool> ports_status(const fs::path& conf_path);

// The first discovered device's WANIPConn1, else its WANPPPConn1; nothing when none has either.
std::shared_ptr<WanService> find_igd();
// The WAN connection service of the first of `devices` that has one.
std::shared_ptr<WanService> wan_service_of(const std::vector<UpnpDevice>& devices);

// The protocol of the upnp.protocol setting (auto when unset).
MapProtocol mapping_protocol(const Settings& settings);
// The real routers: UPnP discovery, PCP and NAT-PMP at router_address(). The
// PCP nonce is kept beside the ports file.
MapperFinders default_finders(const fs::path& conf_path);

// Port-mapping result {router, opened, closed, errors, protocol, external_ip}:
// `protocol` names the one that mapped ("UPnP", "PCP", "NAT-PMP"; null without
// a router), `external_ip` the public address it reported (null when it did not).
// Given `igd`, that UPnP service alone; else the setting's protocol(s).
veltra::Json apply_ports(const fs::path& conf_path, std::optional<std::string> local_ip = std::nullopt,
                         std::shared_ptr<WanService> igd = nullptr, const Settings& settings = Settings());
// The same with the protocol and its routers given. `remembered` (may be
// null) holds the protocol that mapped last time: it is tried first and alone,
// and is updated to the one that mapped now (nothing when none did).
veltra::Json apply_ports_via(const fs::path& conf_path, std::optional<std::string> local_ip, MapProtocol wanted,
                             const MapperFinders& finders, std::optional<MapProtocol>* remembered,
                             const Settings& settings = Settings());
// Release result {router, released, kept, errors}: removes only the mappings
// that point to this machine.
veltra::Json release_ports(const fs::path& conf_path, std::optional<std::string> local_ip = std::nullopt,
                           std::shared_ptr<WanService> igd = nullptr, const Settings& settings = Settings());
veltra::Json release_ports_via(const fs::path& conf_path, std::optional<std::string> local_ip, MapProtocol wanted,
                               const MapperFinders& finders, const Settings& settings = Settings());

// Local date and time as "2024-05-01 10:20:30.123456" (no fraction when it is zero).
std::string now_text();

class UpnpService : public ThreadService {
 public:
  static constexpr double DEFAULT_INTERVAL = 120.0;
  static constexpr const char* ESTADO_FILE = "upnp_estado.json";
  using OnChange = std::function<void(const veltra::Json&)>;

  // `protocol` overrides the setting's (the `upnp --protocol` switch).
  explicit UpnpService(fs::path conf_path, double interval = DEFAULT_INTERVAL, OnChange on_change = nullptr,
                       Settings settings = Settings(), std::optional<MapProtocol> protocol = std::nullopt);
  ~UpnpService() override;

  const fs::path conf_path;
  // The last complete result (never modified once published); null before the first tick.
  std::shared_ptr<const veltra::Json> last_result() const;
  fs::path estado_path() const;

  // One renewal (public so that tests and callers can run it synchronously).
  void tick() override;

 private:
  OnChange on_change_;
  Settings settings_;
  MapProtocol wanted_;
  std::optional<MapProtocol> remembered_;  // the protocol that mapped last (ports thread only)
  mutable std::mutex mutex_;
  std::shared_ptr<const veltra::Json> last_result_;
};

}  // namespace ostrel
