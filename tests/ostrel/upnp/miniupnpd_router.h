#pragma once
// A home router for integration tests: miniupnpd in a network namespace of
// its own, its WAN side joined to an "internet" namespace and its LAN side
// joined to two LAN hosts (namespaces A and B, each on its own /24 of the
// LAN). Tests run the product inside a LAN host, either as a program
// (lan_a.wrap(...)) or in-process on the calling thread (EnterNetns).

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "netns.h"
#include "ostrel/config.h"
#include "ostrel/upnp/igd.h"
#include "ostrel/upnp/upnp.h"
#include "temp_dir.h"

namespace ostrel::testing {

using veltra::testing::Netns;

// Moves the calling thread into a namespace until destroyed (threads it starts meanwhile stay there).
class EnterNetns {
 public:
  explicit EnterNetns(const Netns& ns) {
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = ::open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = original_ >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
  }
  ~EnterNetns() {
    if (original_ >= 0) {
      ::setns(original_, CLONE_NEWNET);
      ::close(original_);
    }
  }
  bool ok() const { return ok_; }

 private:
  int original_ = -1;
  bool ok_ = false;
};

// A configuration string for the router's WAN address: miniupnpd refuses
// private and reserved ones. Never assigned to an interface, never contacted.
inline constexpr const char* ROUTER_EXT_IP = "11.22.33.44";

class MiniupnpdRouter {
 public:
  // Which of its protocols miniupnpd serves: UPnP IGD, and NAT-PMP with PCP
  // (one switch turns on both on UDP 5351).
  explicit MiniupnpdRouter(bool upnp = true, bool natpmp_and_pcp = false)
      : internet("inet"), router("rtr"), lan_a("lana"), lan_b("lanb"), upnp_(upnp), natpmp_(natpmp_and_pcp) {
    wan_if = veltra::testing::connect(router, "10.250.0.1/24", internet, "10.250.0.2/24").first;
    lan_a_if = veltra::testing::connect(router, "10.251.1.1/24", lan_a, "10.251.1.2/24").first;
    lan_b_if = veltra::testing::connect(router, "10.251.2.1/24", lan_b, "10.251.2.2/24").first;
    // No traffic crosses the router in these tests, so forwarding stays off.
    ok = lan_a.exec_ok({"ip", "route", "add", "default", "via", "10.251.1.1"}) &&
         lan_b.exec_ok({"ip", "route", "add", "default", "via", "10.251.2.1"});
    // The chains miniupnpd fills; without them every action fails with 501.
    veltra::RunOptions nft;
    nft.input =
        "table inet filter {\n"
        "  chain forward { type filter hook forward priority 0; policy drop; jump miniupnpd; }\n"
        "  chain miniupnpd { }\n"
        "  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }\n"
        "  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }\n"
        "  chain prerouting_miniupnpd { }\n"
        "  chain postrouting_miniupnpd { }\n"
        "}\n";
    ok = ok && router.exec_ok({"nft", "-f", "-"}, nft);
    start();
  }

  // Starts (or restarts) miniupnpd.
  void start() {
    auto conf = dir / "miniupnpd.conf";
    std::ofstream(conf) << "ext_ifname=" << wan_if << "\n"
                        << "ext_ip=" << ROUTER_EXT_IP << "\n"
                        << "listening_ip=" << lan_a_if << "\n"
                        << "listening_ip=" << lan_b_if << "\n"
                        << "enable_upnp=" << (upnp_ ? "yes" : "no") << "\n"
                        << "enable_natpmp=" << (natpmp_ ? "yes" : "no") << "\n"
                        << "secure_mode=yes\nmin_lifetime=120\n"
                        << "lease_file=" << lease_file().string() << "\n"
                        << "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
                        << "allow 1024-65535 10.251.0.0/16 1024-65535\n"
                        << "deny 0-65535 0.0.0.0/0 0-65535\n";
    daemon = router.spawn({"miniupnpd", "-d", "-f", conf.string(), "-P", (dir / "miniupnpd.pid").string()});
  }

  // Stops miniupnpd by its pid and waits for it to end.
  bool stop() {
    if (!daemon) return true;
    daemon->terminate();
    bool ended = daemon->wait_for(30).has_value();
    daemon = nullptr;
    return ended;
  }

  // miniupnpd's list of mappings: one line per mapping, ending in its description.
  fs::path lease_file() const { return dir.path() / "leases"; }

  veltra::testing::TempDir dir;
  Netns internet, router, lan_a, lan_b;
  std::string wan_if, lan_a_if, lan_b_if;
  veltra::ChildProcess* daemon = nullptr;
  bool ok = false;

 private:
  bool upnp_;
  bool natpmp_;
};

// Why these tests cannot run here, or "".
inline std::string router_unavailable_reason() {
  std::string reason = veltra::testing::netns_unavailable_reason(false);
  if (!reason.empty()) return reason;
  for (const char* p : {"miniupnpd", "nft"})
    if (!ostrel::find_executable(p, {"/usr/sbin", "/sbin"}))
      return std::string("'") + p + "' is not installed (scripts/install-deps.sh installs it)";
  return "";
}

// How long the product's router searches wait in the tests that run it beside
// this router: half the product's own wait, far above what miniupnpd takes to
// answer even while the machine compiles beside the tests.
inline constexpr int ROUTER_SEARCH_MS = 1000;

// Where the router reached by the calling thread sends a port now ("" when it
// holds no mapping). Only the router's own answer counts: a search or a
// request lost on a busy machine is asked again, not read as "no mapping".
inline std::string mapped_to(int port, const std::string& protocol = "UDP") {
  std::string last_failure;
  for (int attempt = 0; attempt < 10; ++attempt) {
    try {
      auto igd = find_igd();
      if (!igd) {
        last_failure = "no router found";
        continue;
      }
      auto out = igd->call("GetSpecificPortMappingEntry",
                           {{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(port)}, {"NewProtocol", protocol}});
      return out["NewInternalClient"];
    } catch (const UpnpError& e) {
      if (e.code() != 0) return "";  // the router's refusal: NoSuchEntryInArray
      last_failure = e.what();
    } catch (const std::exception& e) {
      last_failure = e.what();
    }
  }
  ADD_FAILURE() << "the router could not be asked for port " << protocol << "/" << port << ": " << last_failure;
  return "";
}

}  // namespace ostrel::testing
