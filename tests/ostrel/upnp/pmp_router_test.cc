// UPnP, PCP and NAT-PMP against a real router: miniupnpd in a network
// namespace with UPnP only, NAT-PMP/PCP only, or all of them. Each way the
// `upnp` command maps the WireGuard port, a second run renews it, a WireGuard
// client on the internet side reaches the wireguard-go server on LAN host A
// through the mapping, and release gives the port back.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <fstream>
#include <sstream>

#include "base/files.h"
#include "http_stub.h"
#include "miniupnpd_router.h"
#include "ostrel/upnp/natpmp.h"
#include "ostrel/upnp/upnp.h"
#include "ostrel/websocket/diagnose.h"
#include "test_paths.h"

using namespace ostrel;
using ostrel::testing::EnterNetns;
using ostrel::testing::MiniupnpdRouter;
using veltra::Json;
using veltra::testing::TempDir;
using veltra::testing::wait_until;
using veltra::testing::WireGuardGo;

namespace pmp_router_test {

const char* PMP_HOST_A = "10.251.1.2";
const char* PMP_ROUTER_LAN_A = "10.251.1.1";
const char* PMP_ROUTER_WAN = "10.250.0.1";

// The lines of miniupnpd's lease file that map `port`.
std::vector<std::string> leases_of(const MiniupnpdRouter& router, int port) {
  std::vector<std::string> out;
  std::istringstream lines(veltra::read_file(router.lease_file()).value_or(""));
  for (std::string line; std::getline(lines, line);)
    if (line.find(":" + std::to_string(port) + ":" + PMP_HOST_A + ":") != std::string::npos) out.push_back(line);
  return out;
}

struct RouterSetup {
  const char* name;
  bool upnp;
  bool natpmp_and_pcp;
  const char* forced;    // --protocol, or nullptr for the default (auto)
  const char* protocol;  // the one that must map
  const char* lease;     // how miniupnpd's lease file names the mapping
};

void PrintTo(const RouterSetup& s, std::ostream* os) { *os << s.name; }

}  // namespace pmp_router_test

using namespace pmp_router_test;

class PmpRouter : public ::testing::TestWithParam<RouterSetup> {};

TEST_P(PmpRouter, MapsRenewsReachesAndReleases) {
  const RouterSetup& s = GetParam();
  std::string reason = ostrel::testing::router_unavailable_reason();
  if (reason.empty()) reason = veltra::testing::netns_unavailable_reason(true);
  if (!reason.empty()) GTEST_SKIP() << "skipped: " << reason;
  MiniupnpdRouter router(s.upnp, s.natpmp_and_pcp);
  ASSERT_TRUE(router.ok);
  // Traffic crosses this router: forwarding on, answers to a mapped port let back out.
  ASSERT_TRUE(router.router.exec_ok({"sysctl", "-qw", "net.ipv4.ip_forward=1"}));
  ASSERT_TRUE(router.router.exec_ok(
      {"nft", "insert", "rule", "inet", "filter", "forward", "ct", "state", "established,related", "accept"}));

  TempDir dir;
  auto ports = dir.write("UPNP_conf.yaml",
                         "- Name: VPN\n  Protocol: UDP\n  ExternalPort: 51820\n  InternalPort: 51820\n  Active: true\n"
                         "  Description: Vpn server\n  NewLeaseDuration: 130\n");
  auto config = dir.write("config.yaml", "data_dir: " + dir.path().string() +
                                             "\nnetwork:\n  probe_host: " + PMP_ROUTER_LAN_A + "\n");
  auto upnp_once = [&] {
    veltra::RunOptions opts;
    opts.env["VELTRA_CONFIG"] = config.string();
    opts.timeout = 60;
    std::vector<std::string> argv{veltra::testing::built("upnp"), "-uc", ports.string(), "--once"};
    if (s.forced) argv.insert(argv.end(), {std::string("--protocol"), std::string(s.forced)});
    return router.lan_a.exec(argv, opts);
  };
  // miniupnpd takes a moment to listen: the first run is repeated until a router answers.
  veltra::RunResult first;
  ASSERT_TRUE(wait_until([&] {
    first = upnp_once();
    return first.exit_code == 0;
  }, 60, 0.5)) << first.out << first.err;
  Json mapped = Json::parse(first.out);
  EXPECT_EQ(mapped["protocol"], s.protocol) << first.out;
  EXPECT_EQ(mapped["opened"], Json::array({"VPN UDP/51820"})) << first.out;
  // PCP and NAT-PMP report the router's public address (a string of its configuration).
  EXPECT_EQ(mapped["external_ip"], std::string(s.protocol) == "UPnP" ? Json(nullptr) : Json(ostrel::testing::ROUTER_EXT_IP));
  auto leases = leases_of(router, 51820);
  ASSERT_EQ(leases.size(), 1u) << veltra::read_file(router.lease_file()).value_or("");
  EXPECT_NE(leases[0].find(s.lease), std::string::npos) << leases[0];

  // The renewal: the same mapping again (PCP: the same nonce, so the same line).
  auto renewed = upnp_once();
  ASSERT_EQ(renewed.exit_code, 0) << renewed.out << renewed.err;
  EXPECT_EQ(Json::parse(renewed.out)["protocol"], s.protocol);
  EXPECT_EQ(leases_of(router, 51820).size(), 1u) << veltra::read_file(router.lease_file()).value_or("");
  // Lease lines read PROTO:EXT:HOST:INT:EXPIRY:DESCRIPTION; a renewal moves the expiry only.
  auto expiry_and_description = [](const std::string& line) {
    auto desc = line.find(':', line.find(PMP_HOST_A) + std::string(PMP_HOST_A).size() + 1);
    auto end = line.find(':', desc + 1);
    return std::make_pair(std::stoll(line.substr(desc + 1, end - desc - 1)), line.substr(end + 1));
  };
  auto again = leases_of(router, 51820);
  if (again.size() == 1) {
    EXPECT_EQ(expiry_and_description(again[0]).second, expiry_and_description(leases[0]).second)
        << "PCP renews with the same nonce";
    EXPECT_GE(expiry_and_description(again[0]).first, expiry_and_description(leases[0]).first);
  }

  // A WireGuard client on the internet side reaches the server through the mapping.
  {
    auto server_keys = veltra::testing::make_wg_keys(), client_keys = veltra::testing::make_wg_keys();
    WireGuardGo server(router.lan_a, {"10.231.0.1/24"},
                       "[Interface]\nPrivateKey = " + server_keys.private_key + "\nListenPort = 51820\n\n[Peer]\n"
                       "PublicKey = " + client_keys.public_key + "\nAllowedIPs = 10.231.0.2/32\n",
                       "pmps");
    WireGuardGo client(router.internet, {"10.231.0.2/24"},
                       "[Interface]\nPrivateKey = " + client_keys.private_key + "\n\n[Peer]\nPublicKey = " +
                           server_keys.public_key + "\nAllowedIPs = 10.231.0.0/24\nEndpoint = " + PMP_ROUTER_WAN +
                           ":51820\n",
                       "pmpc");
    ASSERT_TRUE(server.ok() && client.ok());
    EXPECT_TRUE(wait_until([&] { return router.internet.ping("10.231.0.1"); }, 30, 0.2))
        << "no way in through the " << s.protocol << " mapping";
  }

  // Release, in-process on host A with the same protocol choice.
  Json released;
  {
    EnterNetns in(router.lan_a);
    ASSERT_TRUE(in.ok());
    MiniupnpcClient quick{ostrel::testing::ROUTER_SEARCH_MS};
    ScopedIgdClient fast(quick);
    in_addr gw{};
    ::inet_pton(AF_INET, PMP_ROUTER_LAN_A, &gw);
    natpmp::ScopedRouterAddress gateway(ntohl(gw.s_addr));
    Json settings{{"network", {{"probe_host", PMP_ROUTER_LAN_A}}}};
    if (s.forced) settings["upnp"] = Json{{"protocol", std::string(s.forced)}};
    released = release_ports(ports, PMP_HOST_A, nullptr, Settings(settings));

    // The diagnosis reads the router's public address over whichever protocol it speaks.
    veltra::testing::HttpStub echo([](const veltra::testing::StubRequest&) {
      return veltra::testing::StubResponse{200, std::string(ostrel::testing::ROUTER_EXT_IP) + "\n"};
    });
    settings["network"]["ip_echo_services"] = {echo.url(), echo.url(), echo.url()};
    settings["upnp_conf"] = ports.string();
    Json d = diagnose(Settings(settings));
    EXPECT_EQ(d["upnp_wan_ip"], ostrel::testing::ROUTER_EXT_IP) << d.dump();
    EXPECT_EQ(d["classification"], "public_ip_on_router") << d.dump();
  }
  EXPECT_EQ(released.dump(), R"({"router":true,"released":["VPN UDP/51820"],"kept":[],"errors":[]})");
  EXPECT_TRUE(leases_of(router, 51820).empty()) << veltra::read_file(router.lease_file()).value_or("");
}

INSTANTIATE_TEST_SUITE_P(
    MiniupnpdSetups, PmpRouter,
    ::testing::Values(RouterSetup{"UpnpOnly", true, false, nullptr, "UPnP", ":Vpn server"},
                      RouterSetup{"NatpmpAndPcpOnly", false, true, nullptr, "PCP", ":PCP MAP "},
                      RouterSetup{"AllProtocols", true, true, nullptr, "UPnP", ":Vpn server"},
                      RouterSetup{"AllProtocolsForcedNatpmp", true, true, "natpmp", "NAT-PMP", ":NAT-PMP 51820 udp"}),
    [](const ::testing::TestParamInfo<RouterSetup>& info) { return std::string(info.param.name); });
