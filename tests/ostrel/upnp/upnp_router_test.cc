// The ports logic against a real router: miniupnpd in a network namespace,
// this machine as LAN host A and a second LAN host B.
#include <gtest/gtest.h>

#include <fstream>

#include "base/files.h"
#include "miniupnpd_router.h"
#include "http_stub.h"
#include "ostrel/upnp/upnp.h"
#include "ostrel/websocket/diagnose.h"
#include "test_paths.h"

using namespace ostrel;
using ostrel::testing::EnterNetns;
using ostrel::testing::MiniupnpdRouter;
using veltra::Json;
using veltra::testing::TempDir;
using veltra::testing::wait_until;

namespace {

const char* HOST_A = "10.251.1.2";
const char* HOST_B = "10.251.2.2";

class RealRouter : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason = ostrel::testing::router_unavailable_reason();
    if (!reason.empty()) GTEST_SKIP() << "skipped: " << reason;
    router = std::make_unique<MiniupnpdRouter>();
    ASSERT_TRUE(router->ok);
    // Discovery answers once miniupnpd listens.
    EnterNetns in(router->lan_a);
    ASSERT_TRUE(in.ok());
    ScopedIgdClient fast(quick);
    ASSERT_TRUE(wait_until([] { return find_igd() != nullptr; }, 60, 0.2)) << "miniupnpd never answered";
  }
  void TearDown() override { router.reset(); }

  // Runs the upnp command inside a LAN host; its exit code and standard output.
  std::pair<int, std::string> upnp_once(const veltra::testing::Netns& host, const fs::path& conf) {
    auto config = dir.write("config-" + host.name() + ".yaml",
                            "data_dir: " + dir.path().string() + "\nnetwork:\n  probe_host: " +
                                (&host == &router->lan_a ? "10.251.1.1" : "10.251.2.1") + "\n");
    veltra::RunOptions opts;
    opts.env["VELTRA_CONFIG"] = config.string();
    opts.timeout = 60;
    auto r = host.exec({veltra::testing::built("upnp"), "-u", "-uc", conf.string(), "--once"}, opts);
    return {r.exit_code, r.out};
  }

  // The mapping of a port as the router reports it (the client address), or "".
  std::string mapped_to(int port, const std::string& proto) {
    EnterNetns in(router->lan_a);
    ScopedIgdClient fast(quick);
    return ostrel::testing::mapped_to(port, proto);
  }

  MiniupnpcClient quick{ostrel::testing::ROUTER_SEARCH_MS};
  TempDir dir;
  std::unique_ptr<MiniupnpdRouter> router;
};

}  // namespace

TEST_F(RealRouter, OnceMapsActivePortsAndReleaseKeepsOtherHosts) {
  auto ports_a = dir.write("a/UPNP_conf.yaml", R"(- Name: VPN
  Protocol: UDP
  ExternalPort: 51820
  InternalPort: 51820
  Active: true
  Description: "V</x><NewInternalClient>10.251.1.99"
  NewLeaseDuration: 130
- Name: WEB
  Protocol: TCP
  ExternalPort: 8080
  Active: false
)");
  auto [code, out] = upnp_once(router->lan_a, ports_a);
  EXPECT_EQ(code, 0) << out;
  // miniupnpd answers a deletion of a mapping it does not have with success;
  // the inactive WEB entry is looked up first, so it is not reported closed.
  EXPECT_EQ(out,
            "{\"router\":true,\"opened\":[\"VPN UDP/51820\"],\"closed\":[],\"errors\":[],"
            "\"protocol\":\"UPnP\",\"external_ip\":null}\n");
  EXPECT_EQ(mapped_to(51820, "UDP"), HOST_A);

  // A description holding markup stays a description: the mapping points to
  // this host and the text comes back as it was written.
  {
    EnterNetns in(router->lan_a);
    ScopedIgdClient fast(quick);
    auto out2 = find_igd()->call("GetSpecificPortMappingEntry",
                                 {{"NewRemoteHost", ""}, {"NewExternalPort", "51820"}, {"NewProtocol", "UDP"}});
    EXPECT_EQ(out2["NewInternalClient"], HOST_A);
    EXPECT_EQ(out2["NewPortMappingDescription"],
              "V</x><NewInternalClient>10.251.1.99");
  }

  // Host B maps port 8080 for itself.
  auto ports_b = dir.write("b/UPNP_conf.yaml", "- Name: WEB\n  Protocol: TCP\n  ExternalPort: 8080\n  Active: true\n");
  auto [code_b, out_b] = upnp_once(router->lan_b, ports_b);
  EXPECT_EQ(code_b, 0) << out_b;
  EXPECT_EQ(mapped_to(8080, "TCP"), HOST_B);

  // Host A releases: its own mapping goes, B's mapping of a port in A's file stays.
  Json released;
  {
    EnterNetns in(router->lan_a);
    ScopedIgdClient fast(quick);
    released = release_ports(ports_a, HOST_A);
  }
  EXPECT_EQ(released.dump(),
            R"({"router":true,"released":["VPN UDP/51820"],"kept":["WEB TCP/8080 -> 10.251.2.2"],"errors":[]})");
  EXPECT_EQ(mapped_to(51820, "UDP"), "");
  EXPECT_EQ(mapped_to(8080, "TCP"), HOST_B);
}

TEST_F(RealRouter, ConflictAndLeaseAnswersOfARealRouter) {
  // A port held by host B: miniupnpd in secure mode answers 718 to host A.
  auto ports_b = dir.write("b/UPNP_conf.yaml", "- Name: GAME\n  Protocol: UDP\n  ExternalPort: 40000\n  Active: true\n");
  ASSERT_EQ(upnp_once(router->lan_b, ports_b).first, 0);
  EnterNetns in(router->lan_a);
  ScopedIgdClient fast(quick);
  auto igd = find_igd();
  ASSERT_TRUE(igd);
  try {
    igd->call("AddPortMapping", {{"NewRemoteHost", ""}, {"NewExternalPort", "40000"}, {"NewProtocol", "UDP"},
                                 {"NewInternalPort", "40000"}, {"NewInternalClient", HOST_A}, {"NewEnabled", "1"},
                                 {"NewPortMappingDescription", "x"}, {"NewLeaseDuration", "130"}});
    FAIL() << "the router accepted a mapping of a port held by another host";
  } catch (const UpnpError& e) {
    EXPECT_NE(std::string(e.what()).find("718"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("ConflictInMappingEntry"), std::string::npos) << e.what();
  }
  // apply_ports leaves another host's port alone. This miniupnpd offers
  // WANIPConnection:2, so AddAnyPortMapping gives the next free port, and
  // the result names the port that is open; a second run keeps that port.
  EXPECT_EQ(igd->version(), 2);
  auto ports_a = dir.write("a/UPNP_conf.yaml",
                           "- Name: GAME\n  Protocol: UDP\n  ExternalPort: 40000\n  Active: true\n"
                           "- Name: VPN\n  Protocol: UDP\n  ExternalPort: 51820\n  Active: true\n  NewLeaseDuration: 130\n");
  for (int run = 0; run < 2; ++run) {
    auto r = apply_ports(ports_a, HOST_A, igd);
    EXPECT_EQ(r.dump(), R"({"router":true,"opened":["GAME UDP/40001","VPN UDP/51820"],"closed":[],"errors":[],)"
                        R"("protocol":"UPnP","external_ip":null})");
  }
  EXPECT_EQ(mapped_to(40001, "UDP"), HOST_A);
  EXPECT_EQ(mapped_to(40002, "UDP"), "");
  // Releasing finds that port in the router's table and leaves B's.
  EXPECT_EQ(release_ports(ports_a, HOST_A, igd).dump(),
            R"({"router":true,"released":["GAME UDP/40001","VPN UDP/51820"],"kept":["GAME UDP/40000 -> 10.251.2.2"],)"
            R"("errors":[]})");
  EXPECT_EQ(mapped_to(40001, "UDP"), "");
  EXPECT_EQ(mapped_to(40000, "UDP"), HOST_B);
  EXPECT_EQ(mapped_to(40000, "UDP"), HOST_B);
}

TEST_F(RealRouter, ServiceReportsTheRouterDisappearing) {
  auto conf = dir.write("a/UPNP_conf.yaml",
                        "- Name: VPN\n  Protocol: UDP\n  ExternalPort: 51820\n  Active: true\n  NewLeaseDuration: 130\n");
  std::vector<Json> changes;
  {
    EnterNetns in(router->lan_a);
    ScopedIgdClient fast(quick);
    UpnpService svc(conf, 120, [&](const Json& r) { changes.push_back(r); },
                    Settings(Json{{"network", {{"probe_host", "10.251.1.1"}}}}));
    svc.tick();
    ASSERT_TRUE(svc.last_result());
    EXPECT_EQ(svc.last_result()->at("opened"), Json::array({"VPN UDP/51820"}));
    svc.tick();
    EXPECT_TRUE(changes.empty());
    ASSERT_TRUE(router->stop());
    svc.tick();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0]["router"], false);
    Json estado = Json::parse(*veltra::read_file(dir / "a" / "upnp_estado.json"));
    EXPECT_EQ(estado["router"], false);
  }
}

TEST_F(RealRouter, DiagnoseReadsTheRoutersWanAddress) {
  EnterNetns in(router->lan_a);
  ScopedIgdClient fast(quick);
  // Echo services on host A's own loopback (made inside the namespace).
  veltra::testing::HttpStub echo([](const veltra::testing::StubRequest&) {
    return veltra::testing::StubResponse{200, std::string(ostrel::testing::ROUTER_EXT_IP) + "\n"};
  });
  Settings settings(Json{{"network", {{"ip_echo_services", {echo.url(), echo.url(), echo.url()}},
                                      {"probe_host", "10.251.1.1"}}}});
  Json d = diagnose(settings);
  EXPECT_EQ(d["upnp_wan_ip"], ostrel::testing::ROUTER_EXT_IP);
  EXPECT_EQ(d["classification"], "public_ip_on_router") << d.dump();
  // The library's own way finds the same router.
  EXPECT_EQ(quick.library_wan_ip(1000), ostrel::testing::ROUTER_EXT_IP);
}
