#pragma once
// The UPnP Internet Gateway Device client: SSDP discovery of the devices on
// the local network and SOAP action calls on their WAN connection services.
// The real client is miniupnpc; tests install their own with ScopedIgdClient.

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ostrel {

// A refused or failed action. The text carries the UPnP error code and
// description ("UPnPError 718: ConflictInMappingEntry") when the router sent them.
class UpnpError : public std::runtime_error {
 public:
  explicit UpnpError(const std::string& what, int code = 0) : std::runtime_error(what), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

using SoapArgs = std::vector<std::pair<std::string, std::string>>;
using SoapOutput = std::map<std::string, std::string>;

// One WAN connection service of a device ("WANIPConn1" or "WANPPPConn1").
class WanService {
 public:
  virtual ~WanService() = default;
  virtual std::string service_id() const = 0;
  // The version of the service type (2 for WANIPConnection:2, which offers
  // AddAnyPortMapping).
  virtual int version() const { return 1; }
  // Calls the action with its named arguments (in order); returns its output
  // arguments. Throws UpnpError.
  virtual SoapOutput call(const std::string& action, const SoapArgs& args) = 0;
};

struct UpnpDevice {
  std::string location;  // URL of the device description
  // Services by identifier ("WANIPConn1", "WANPPPConn1").
  std::map<std::string, std::shared_ptr<WanService>> services;
  std::string answered_from;  // the address that answered the search
};

class IgdClient {
 public:
  virtual ~IgdClient() = default;
  // The devices answering on the local network, in answer order.
  virtual std::vector<UpnpDevice> discover() = 0;
  // The WAN address read the library's own way (its description reading
  // and choice of connection service, on the devices a search accepts);
  // nothing when that fails.
  virtual std::optional<std::string> library_wan_ip(int timeout_ms) { return std::nullopt; }
};

// How long discovery waits for answers, in milliseconds.
inline constexpr int DISCOVERY_TIMEOUT_MS = 2000;

// The client on miniupnpc, with a search of its own: the library waits its
// whole delay once per search type (four of them), so a network without a
// router cost four times the wait; here every search type goes out at once
// and the answers are read for one wait. The search also knows who answered:
// a device whose description or control URL is on another host than the one
// that answered is refused (an answer on the LAN must not send the product's
// requests anywhere else). The device on the default route comes first.
class MiniupnpcClient : public IgdClient {
 public:
  explicit MiniupnpcClient(int discovery_timeout_ms = DISCOVERY_TIMEOUT_MS) : timeout_ms_(discovery_timeout_ms) {}
  std::vector<UpnpDevice> discover() override;
  std::optional<std::string> library_wan_ip(int timeout_ms) override;

 private:
  int timeout_ms_;
};

// What was asked of the router for one port.
struct PortMappingRequest {
  int external_port = 0;
  std::string protocol;  // "TCP" or "UDP"
  int internal_port = 0;
  std::string internal_client;
  std::string description;
  long long lease = 0;  // seconds; 0 asks for no expiry
};

// What the router granted: the external port may differ from the one asked
// (AddAnyPortMapping of WANIPConnection:2), the lease may be 0 (a router that
// only keeps permanent mappings).
struct PortMappingGranted {
  int external_port = 0;
  long long lease = 0;
};

// Adds (or renews) one mapping the way routers accept it:
// - 725 OnlyPermanentLeasesSupported: asked again with lease 0 (renewed by
//   re-adding on every tick);
// - 718 ConflictInMappingEntry: the holder is looked up; when it is this
//   machine (routers that refuse to overwrite even their own client's
//   mapping) the mapping is deleted and added again; when it is another host,
//   a WANIPConnection:2 service is asked for any free port with
//   AddAnyPortMapping, and a version 1 service gives a failure that names the
//   holder. Another host's mapping is never deleted;
// - anything else fails as the router answered (no second try: a permanent
//   mapping made after a passing failure would outlive the agent).
// Throws UpnpError.
PortMappingGranted add_port_mapping(WanService& wan, const PortMappingRequest& request);

// Removes a port's mapping when it points to `mine`: true when removed;
// false when the router has none, will not say, or it is another host's (a
// router without secure mode would let one host delete another's mapping).
// Throws UpnpError when the removal itself is refused.
bool remove_own_port_mapping(WanService& wan, int external_port, const std::string& protocol,
                             const std::string& mine);

// This machine's mappings of the same service on other external ports (what
// AddAnyPortMapping gave when the asked port was another host's): same
// internal client, protocol, internal port and description. Reads the
// router's table with GetGenericPortMappingEntry (at most
// MAX_TABLE_ENTRIES entries).
inline constexpr int MAX_TABLE_ENTRIES = 256;
std::vector<int> own_ports_elsewhere(WanService& wan, const PortMappingRequest& request);

// The process-wide client (a MiniupnpcClient unless replaced).
IgdClient& igd_client();
void set_igd_client(IgdClient* client);

class ScopedIgdClient {
 public:
  explicit ScopedIgdClient(IgdClient& client);
  ~ScopedIgdClient();
  ScopedIgdClient(const ScopedIgdClient&) = delete;
  ScopedIgdClient& operator=(const ScopedIgdClient&) = delete;

 private:
  IgdClient* previous_;
};

// Escapes &, <, >, " and ' for an XML text node.
std::string xml_escape(const std::string& text);
// Decodes those five entities again.
std::string xml_unescape(const std::string& text);
// The text with every byte that is not part of valid UTF-8 replaced by '?'.
std::string utf8_or_replaced(const std::string& text);

}  // namespace ostrel
