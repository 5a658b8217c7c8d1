#pragma once
// A home router that replays what real router families answer, for tests of
// the product's port mapping: SSDP search answers, the IGD description, the
// SOAP actions of a WAN connection service, and PCP (RFC 6887) and NAT-PMP
// (RFC 6886) on UDP 5351. The behaviours and their sources are listed in
// routers.md beside this file.
//
// It lives in a network namespace the test made (RouterLan builds the usual
// one: a router namespace and a LAN host whose default route goes through
// it), so its SSDP multicast never reaches the machine's own network:
//
//   RouterLan net;                                   // router 10.252.1.1, host 10.252.1.2
//   ReplayRouter router(net.router, net.router_ip, quirks);
//   net.lan.run_inside([&] { /* the product's discovery and mapping */ });
//   router.requests();                               // what the product asked
//
// Sockets are made inside the namespace and served by one thread of the test
// process; everything is closed and the thread joined on destruction.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "netns.h"

namespace veltra::testing {

// What one router family does. The defaults are a plain IGD v1 router that
// maps whatever a LAN host asks for itself.
struct RouterQuirks {
  // Device and connection service types of the description.
  std::string device_type = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
  std::string service_type = "urn:schemas-upnp-org:service:WANIPConnection:1";
  // SSDP: whether it answers searches at all, and how late.
  bool answer_ssdp = true;
  int ssdp_delay_ms = 0;
  // SSDP answers carry this LOCATION instead of the router's own
  // description URL (another ReplayRouter's, say).
  std::string location{};
  // The description gives this absolute control URL instead of its own
  // relative one.
  std::string control_url{};
  // GetExternalIPAddress.
  std::string wan_ip = "11.22.33.44";
  // Every AddPortMapping is refused with this UPnP error code (402, 501, 606...).
  int add_error = 0;
  // AddPortMapping with a lease other than 0 is refused with 725.
  bool only_permanent = false;
  // AddPortMapping of a port the same client already holds is refused with 718.
  bool refuse_overwrite = false;
  // AddPortMapping is answered with HTTP 200 and an empty SOAP body (nothing mapped).
  bool empty_add_answer = false;
  // UDP 5351: which protocols it speaks, and the result code it answers with
  // (0 is success; NAT-PMP 3 is "network failure", PCP 1 UNSUPP_VERSION is
  // what a NAT-PMP-only router answers a PCP request with).
  bool natpmp = false;
  bool pcp = false;
  int natpmp_result = 0;
  int pcp_result = 0;
};

// The UPnP error descriptions of WANIPConnection v1/v2 and the UPnP
// Device Architecture, by code ("" for an unknown code).
std::string upnp_error_description(int code);

struct ReplayMapping {
  std::string client;
  int internal_port = 0;
  long long lease = 0;
  std::string description;
  std::string via;  // "upnp", "natpmp" or "pcp"
};

// One request the router received: a SOAP action ("AddPortMapping"), a
// description fetch ("GET /rootDesc.xml"), an SSDP search ("M-SEARCH"),
// "NAT-PMP" or "PCP" (args: op, internal_port, external_port, lifetime, ...).
struct ReplayRequest {
  std::string from;
  std::string action;
  std::map<std::string, std::string> args;
};

class ReplayRouter {
 public:
  // Serves on `address` (already on an interface of `ns`): SSDP on 1900,
  // HTTP on an ephemeral port, PCP/NAT-PMP on 5351 when either is on.
  ReplayRouter(const Netns& ns, std::string address, RouterQuirks quirks);
  ~ReplayRouter();
  ReplayRouter(const ReplayRouter&) = delete;
  ReplayRouter& operator=(const ReplayRouter&) = delete;

  bool ok() const { return ok_; }
  const std::string& address() const { return address_; }
  int http_port() const { return http_port_; }
  // The description URL it serves (whatever LOCATION its answers carry).
  std::string description_url() const;

  // A mapping held by another host (made before the test's product runs).
  void hold(int external_port, const std::string& protocol, const std::string& client, int internal_port = 0);
  // (external port, protocol) -> mapping.
  std::map<std::pair<int, std::string>, ReplayMapping> mappings() const;
  std::vector<ReplayRequest> requests() const;
  // The requests of one action (or kind), in order.
  std::vector<ReplayRequest> requests(const std::string& action) const;

 private:
  struct Pending;
  void serve();
  void on_ssdp();
  void on_http();
  void on_pmp();
  std::string soap(const std::string& from, const std::string& action, std::map<std::string, std::string> args,
                   int& status);
  void record(ReplayRequest r);

  std::string address_;
  RouterQuirks quirks_;
  int ssdp_fd_ = -1, reply_fd_ = -1, http_fd_ = -1, pmp_fd_ = -1;
  int wake_[2] = {-1, -1};
  int http_port_ = 0;
  bool ok_ = false;
  long long started_ = 0;  // monotonic seconds, for the PCP/NAT-PMP epoch
  mutable std::mutex mutex_;
  std::map<std::pair<int, std::string>, ReplayMapping> table_;
  std::vector<ReplayRequest> requests_;
  std::vector<std::unique_ptr<Pending>> pending_;  // delayed SSDP answers (serving thread only)
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A LAN host behind a router: namespaces `router` (router_ip on its LAN
// side) and `lan` (host_ip, default route via router_ip), joined by a veth.
// More router addresses (a second gateway, a host serving a foreign
// description) go on the same link with add_router_address.
struct RouterLan {
  RouterLan();
  bool add_router_address(const std::string& address);  // "10.252.1.5"
  Netns router, lan;
  std::string router_if, lan_if;
  const std::string router_ip = "10.252.1.1";
  const std::string host_ip = "10.252.1.2";
  bool ok = false;
};

}  // namespace veltra::testing
