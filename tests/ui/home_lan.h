#pragma once
// LAN host A behind miniupnpd, for the window's tests in namespaces: the
// calling (GUI) thread enters host A, so the window and the workers it starts
// live there; outside programs run there too; the router answers UPnP at
// once; a small HTTP server on the router's LAN side answers the
// public-address echo (the router's WAN address, as text) and the
// connectivity probe. Everything goes when the object does.
#include <memory>
#include <string>

#include "../ostrel/upnp/miniupnpd_router.h"
#include "netns.h"
#include "ostrel/upnp/igd.h"
#include "ostrel/upnp/upnp.h"
#include "temp_dir.h"

namespace veltra::testing {

class HomeLan {
 public:
  static constexpr char HOST_A[] = "10.251.1.2";
  static constexpr char ROUTER_LAN[] = "10.251.1.1";
  static constexpr char ROUTER_WAN[] = "10.250.0.1";
  static constexpr int PROBE_PORT = 8099;

  // Why this machine cannot run it (no root, no TUN, no miniupnpd), or "".
  static std::string unavailable_reason() {
    if (std::string reason = netns_unavailable_reason(true); !reason.empty()) return reason;
    return ostrel::testing::router_unavailable_reason();
  }

  // `scratch` holds the echo server's files.
  explicit HomeLan(TempDir& scratch) {
    router_ = std::make_unique<ostrel::testing::MiniupnpdRouter>();
    if (!router_->ok) {
      error_ = "the router namespaces could not be made";
      return;
    }
    inside_ = std::make_unique<ostrel::testing::EnterNetns>(router_->lan_a);
    if (!inside_->ok()) {
      error_ = "could not enter host A";
      return;
    }
    runner_ = std::make_unique<NetnsRunner>(router_->lan_a);
    scoped_runner_ = std::make_unique<ScopedProcessRunner>(*runner_);
    scoped_igd_ = std::make_unique<ostrel::ScopedIgdClient>(quick_igd_);
    if (!wait_until([] { return ostrel::find_igd() != nullptr; }, 60, 0.2)) {
      error_ = "miniupnpd never answered";
      return;
    }
    scratch.write("probe/eco/index.html", std::string(ostrel::testing::ROUTER_EXT_IP) + "\n");
    router_->router.spawn({"python3", "-m", "http.server", std::to_string(PROBE_PORT), "--bind", ROUTER_LAN,
                           "--directory", (scratch / "probe").string()});
  }

  // Empty when everything came up; else what did not.
  const std::string& error() const { return error_; }
  ostrel::testing::MiniupnpdRouter& router() { return *router_; }
  NetnsRunner& runner() { return *runner_; }

  // The [network] section that points the echo and the probe at the router.
  static std::string network_ini() {
    std::string base = std::string("http://") + ROUTER_LAN + ":" + std::to_string(PROBE_PORT);
    return "[network]\nip_echo_services = " + base + "/eco\nprobe_host = " + ROUTER_LAN +
           "\nprobe_port = " + std::to_string(PROBE_PORT) + "\n";
  }

  // Where the router sends a UDP port now ("" when it holds no mapping).
  static std::string mapped_to(int port) { return ostrel::testing::mapped_to(port); }

 private:
  // Declared in the order they come up; they go in reverse.
  std::string error_;
  std::unique_ptr<ostrel::testing::MiniupnpdRouter> router_;
  std::unique_ptr<ostrel::testing::EnterNetns> inside_;
  std::unique_ptr<NetnsRunner> runner_;
  std::unique_ptr<ScopedProcessRunner> scoped_runner_;
  ostrel::MiniupnpcClient quick_igd_{ostrel::testing::ROUTER_SEARCH_MS};
  std::unique_ptr<ostrel::ScopedIgdClient> scoped_igd_;
};

}  // namespace veltra::testing
