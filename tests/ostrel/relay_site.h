#pragma once
// A relay host and a home behind a router that lets nothing in, in five
// network namespaces on this machine:
//
//   relay (172.31.1.1) ─┐
//   client (172.31.2.1) ─┤ hub (routes between them: "the internet")
//   router (172.31.3.1) ─┘
//     └─ home (192.168.77.2): the WireGuard server, behind the router, which
//        masquerades outbound and lets nothing in (a CGNAT-like router, no UPnP)
//
// The relay runs a wireguard-go interface (10.99.0.1/16, port 51999) and
// forwards its first reserved client port (40000) into the tunnel to the home
// server's tunnel address. The backend simulator describes it with
// sim_settings(); the relay operator's part, teaching the relay the key the
// backend registered, is learn_key().

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/json.h"
#include "netns.h"

namespace ostrel::testing {

using veltra::testing::Netns;

class RelaySite {
 public:
  static constexpr const char* RELAY_ADDRESS = "172.31.1.1";
  static constexpr int RELAY_WG_PORT = 51999;
  static constexpr int RELAY_PORT_BASE = 40000;
  static constexpr const char* HOME_TUNNEL_IP = "10.99.0.2";  // the simulator's first allocation

  RelaySite() : hub("rhub"), relay("rrly"), client("rcli"), router("rrtr"), home("rhom") {
    auto relay_link = veltra::testing::connect(relay, "172.31.1.1/24", hub, "172.31.1.254/24");
    veltra::testing::connect(client, "172.31.2.1/24", hub, "172.31.2.254/24");
    auto wan = veltra::testing::connect(router, "172.31.3.1/24", hub, "172.31.3.254/24");
    auto lan = veltra::testing::connect(home, "192.168.77.2/24", router, "192.168.77.1/24");
    for (Netns* ns : {&hub, &router, &relay})
      if (!ns->exec_ok({"sysctl", "-qw", "net.ipv4.ip_forward=1"})) return;
    if (!relay.exec_ok({"ip", "route", "add", "default", "via", "172.31.1.254"}) ||
        !client.exec_ok({"ip", "route", "add", "default", "via", "172.31.2.254"}) ||
        !router.exec_ok({"ip", "route", "add", "default", "via", "172.31.3.254"}) ||
        !home.exec_ok({"ip", "route", "add", "default", "via", "192.168.77.1"}))
      return;
    // The home router: out with its own address, nothing in but answers.
    for (const veltra::Argv& rule : std::vector<veltra::Argv>{
             {"iptables", "-t", "nat", "-A", "POSTROUTING", "-o", wan.first, "-j", "MASQUERADE"},
             {"iptables", "-P", "FORWARD", "DROP"},
             {"iptables", "-A", "FORWARD", "-i", lan.second, "-o", wan.first, "-j", "ACCEPT"},
             {"iptables", "-A", "FORWARD", "-i", wan.first, "-o", lan.second, "-m", "conntrack", "--ctstate",
              "ESTABLISHED,RELATED", "-j", "ACCEPT"}})
      if (!router.exec_ok(rule)) return;

    // The relay host.
    relay_keys = veltra::testing::make_wg_keys();
    relay_wg = std::make_unique<veltra::testing::WireGuardGo>(
        relay, std::vector<std::string>{"10.99.0.1/16"},
        "[Interface]\nPrivateKey = " + relay_keys.private_key + "\nListenPort = " + std::to_string(RELAY_WG_PORT) +
            "\n",
        "rwg");
    if (!relay_wg->ok()) return;
    const std::string pub_if = relay_link.first, wg_if = relay_wg->name();
    const std::string port = std::to_string(RELAY_PORT_BASE);
    for (const veltra::Argv& rule : std::vector<veltra::Argv>{
             {"iptables", "-t", "nat", "-A", "PREROUTING", "-i", pub_if, "-d", RELAY_ADDRESS, "-p", "udp", "--dport",
              port, "-j", "DNAT", "--to-destination", std::string(HOME_TUNNEL_IP) + ":51820"},
             {"iptables", "-t", "nat", "-A", "POSTROUTING", "-o", wg_if, "-d", HOME_TUNNEL_IP, "-p", "udp", "--dport",
              "51820", "-j", "SNAT", "--to-source", "10.99.0.1"},
             {"iptables", "-A", "FORWARD", "-i", pub_if, "-o", wg_if, "-d", HOME_TUNNEL_IP, "-p", "udp", "--dport",
              "51820", "-m", "conntrack", "--ctstate", "DNAT", "-j", "ACCEPT"},
             {"iptables", "-A", "FORWARD", "-i", wg_if, "-o", pub_if, "-m", "conntrack", "--ctstate",
              "ESTABLISHED,RELATED", "-j", "ACCEPT"}})
      if (!relay.exec_ok(rule)) return;
    ok = true;
  }

  // The relay record the backend simulator hands out ("relay" of its settings).
  veltra::Json sim_settings() const {
    return veltra::Json{{"relay",
                         {{"name", "relay-ns"},
                          {"host", RELAY_ADDRESS},
                          {"public_key", relay_keys.public_key},
                          {"wg_port", RELAY_WG_PORT},
                          {"port_base", RELAY_PORT_BASE},
                          {"tunnel_network", "10.99.0.0/16"},
                          {"tunnel_mtu", 1420},
                          {"client_mtu", 1340}}}};
  }

  // Where the relay's clients connect.
  static std::string client_endpoint() { return std::string(RELAY_ADDRESS) + ":" + std::to_string(RELAY_PORT_BASE); }

  // The relay learns (or forgets) a home server's tunnel key.
  bool learn_key(const std::string& public_key, const std::string& tunnel_ip) {
    return relay.exec_ok({"wg", "set", relay_wg->name(), "peer", public_key, "allowed-ips", tunnel_ip + "/32"});
  }
  bool forget_key(const std::string& public_key) {
    return relay.exec_ok({"wg", "set", relay_wg->name(), "peer", public_key, "remove"});
  }

  Netns hub, relay, client, router, home;
  veltra::testing::WgKeyPair relay_keys;
  std::unique_ptr<veltra::testing::WireGuardGo> relay_wg;
  bool ok = false;
};

}  // namespace ostrel::testing
