// The ports logic and the diagnosis against the router families of
// tests/support/routers.md: one row per recorded behaviour, each run twice
// (the first tick and a renewal) by the product's own discovery and SOAP
// client inside a LAN namespace, against a ReplayRouter in the router
// namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <regex>

#include "ostrel/upnp/upnp.h"
#include "ostrel/websocket/diagnose.h"
#include "replay_router.h"
#include "temp_dir.h"

namespace upnp_quirks_test {

using ostrel::MiniupnpcClient;
using ostrel::ScopedIgdClient;
using veltra::Json;
using veltra::testing::ReplayRouter;
using veltra::testing::RouterLan;
using veltra::testing::RouterQuirks;

// Short enough for a table of rows, long enough for a namespace's answers.
constexpr int WAIT_MS = 500;
constexpr const char* OTHER_HOST = "10.252.1.9";
constexpr const char* SECOND_GATEWAY = "10.252.1.3";
constexpr const char* ELSEWHERE = "10.252.1.5";
constexpr const char* VPN_PORTS =
    "- Name: VPN\n  Protocol: UDP\n  ExternalPort: 51820\n  Active: true\n  NewLeaseDuration: 130\n";

enum class Setup {
  One,                   // the router alone
  SecondGatewayFirst,    // another IGD, not on the default route, answers first
  DescriptionElsewhere,  // LOCATION names another host (which serves a working IGD)
  ControlElsewhere,      // the description's control URL names another host
};

struct Row {
  const char* name;
  RouterQuirks quirks;
  Setup setup = Setup::One;
  bool held_by_other = false;  // UDP 51820 is mapped to OTHER_HOST beforehand
  // Outcome, the same on the first tick and on the renewal:
  const char* result = "";   // apply_ports, the date of the no-router text as <fecha>
  const char* table = "";    // the router's mappings afterwards
  const char* verdict = "";  // diagnose(), no echo service answering
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

std::string table_text(const ReplayRouter& router) {
  std::string out;
  for (const auto& [key, m] : router.mappings())
    out += (out.empty() ? "" : "; ") + std::to_string(key.first) + "/" + key.second + " " + m.client + ":" +
           std::to_string(m.internal_port) + " " + std::to_string(m.lease);
  return out;
}

std::string without_date(const Json& result) {
  static const std::regex date(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{6})?: )");
  return std::regex_replace(result.dump(), date, "<fecha>: ");
}

const char* const OPENED =
    R"({"router":true,"opened":["VPN UDP/51820"],"closed":[],"errors":[],"protocol":"UPnP","external_ip":null})";
const char* const NO_ROUTER =
    R"({"router":false,"opened":[],"closed":[],"errors":["<fecha>: no hay router con UPnP, NAT-PMP ni PCP activado."],)"
    R"("protocol":null,"external_ip":null})";
const char* const MINE = "51820/UDP 10.252.1.2:51820 130";
const char* const PUBLIC_WAN = "wan_public_but_diff_from_external";
const char* const NO_WAN = "no_upnp_could_not_read_wan";

std::string failed(const std::string& text) {
  return R"({"router":true,"opened":[],"closed":[],"errors":["VPN: )" + text + R"("],"protocol":"UPnP","external_ip":null})";
}

const std::string E402 = failed("UPnPError 402: Invalid Args");
const std::string E501 = failed("UPnPError 501: Action Failed");
const std::string E606 = failed(
    "UPnPError 606: Action not authorized (el router no deja abrir puertos por UPnP a este equipo: modo seguro o "
    "permiso desactivado)");
const std::string E718 = failed(
    "UPnPError 718: ConflictInMappingEntry (el puerto UDP/51820 del router ya apunta a otro equipo: 10.252.1.9; no "
    "se toca)");
const std::string EMPTY = failed("respuesta no valida del router a AddPortMapping");

const Row ROWS[] = {
    {"plain IGD v1", {}, Setup::One, false, OPENED, MINE, PUBLIC_WAN},
    {"718 port held by another host", {}, Setup::One, true, E718.c_str(), "51820/UDP 10.252.1.9:51820 0", PUBLIC_WAN},
    {"718 on renewing its own mapping", {.refuse_overwrite = true}, Setup::One, false, OPENED, MINE, PUBLIC_WAN},
    {"725 only permanent leases", {.only_permanent = true}, Setup::One, false, OPENED,
     "51820/UDP 10.252.1.2:51820 0", PUBLIC_WAN},
    {"402 Invalid Args", {.add_error = 402}, Setup::One, false, E402.c_str(), "", PUBLIC_WAN},
    {"501 Action Failed", {.add_error = 501}, Setup::One, false, E501.c_str(), "", PUBLIC_WAN},
    {"empty 200 answer to AddPortMapping", {.empty_add_answer = true}, Setup::One, false, EMPTY.c_str(), "",
     PUBLIC_WAN},
    {"606 secure mode", {.add_error = 606}, Setup::One, false, E606.c_str(), "", PUBLIC_WAN},
    {"IGD v2, port held by another host",
     {.device_type = "urn:schemas-upnp-org:device:InternetGatewayDevice:2",
      .service_type = "urn:schemas-upnp-org:service:WANIPConnection:2"},
     Setup::One, true, R"({"router":true,"opened":["VPN UDP/51821"],"closed":[],"errors":[],"protocol":"UPnP","external_ip":null})",
     "51820/UDP 10.252.1.9:51820 0; 51821/UDP 10.252.1.2:51820 130", PUBLIC_WAN},
    {"WANPPPConnection", {.service_type = "urn:schemas-upnp-org:service:WANPPPConnection:1"}, Setup::One, false,
     OPENED, MINE, PUBLIC_WAN},
    {"two IGDs, the default route's answers last", {.ssdp_delay_ms = 150}, Setup::SecondGatewayFirst, false, OPENED,
     MINE, PUBLIC_WAN},
    {"SSDP answer later than the wait", {.ssdp_delay_ms = 3 * WAIT_MS}, Setup::One, false, NO_ROUTER, "", NO_WAN},
    {"no UPnP on the router", {.answer_ssdp = false}, Setup::One, false, NO_ROUTER, "", NO_WAN},
    {"description on another host", {}, Setup::DescriptionElsewhere, false, NO_ROUTER, "", NO_WAN},
    {"control URL on another host", {}, Setup::ControlElsewhere, false, NO_ROUTER, "", NO_WAN},
    {"CGNAT WAN address", {.wan_ip = "100.72.1.5"}, Setup::One, false, OPENED, MINE, "router_wan_private_or_cgnat"},
    {"private WAN address (router behind a router)", {.wan_ip = "192.168.1.2"}, Setup::One, false, OPENED, MINE,
     "router_wan_private_or_cgnat"},
    // UDP 5351 only: PCP is answered UNSUPP_VERSION, NAT-PMP maps and gives the public address.
    {"PCP UNSUPP_VERSION, NAT-PMP maps", {.answer_ssdp = false, .natpmp = true}, Setup::One, false,
     R"({"router":true,"opened":["VPN UDP/51820"],"closed":[],"errors":[],"protocol":"NAT-PMP",)"
     R"("external_ip":"11.22.33.44"})",
     "51820/UDP 10.252.1.2:51820 130", PUBLIC_WAN},
    // A router that speaks NAT-PMP but has no working uplink: no mapping, the reason in words.
    {"NAT-PMP result 3 network failure", {.answer_ssdp = false, .natpmp = true, .natpmp_result = 3}, Setup::One,
     false,
     R"x({"router":true,"opened":[],"closed":[],"errors":["VPN: NAT-PMP: el router no puede asignar ahora )x"
     R"x((fallo de red o sin IP externa) (3)"],"protocol":"NAT-PMP","external_ip":null})x",
     "", NO_WAN},
};

class RouterFamilies : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    std::string reason = veltra::testing::netns_unavailable_reason(false);
    if (!reason.empty()) GTEST_SKIP() << "skipped: " << reason;
  }
};

TEST_P(RouterFamilies, MappingAndVerdict) {
  const Row& row = GetParam();
  RouterLan net;
  ASSERT_TRUE(net.ok);
  RouterQuirks quirks = row.quirks;
  std::unique_ptr<ReplayRouter> other;
  if (row.setup == Setup::SecondGatewayFirst) {
    ASSERT_TRUE(net.add_router_address(SECOND_GATEWAY));
    other = std::make_unique<ReplayRouter>(net.router, SECOND_GATEWAY, RouterQuirks{});
  } else if (row.setup != Setup::One) {
    ASSERT_TRUE(net.add_router_address(ELSEWHERE));
    other = std::make_unique<ReplayRouter>(net.router, ELSEWHERE, RouterQuirks{.answer_ssdp = false});
    if (row.setup == Setup::DescriptionElsewhere) quirks.location = other->description_url();
    if (row.setup == Setup::ControlElsewhere)
      quirks.control_url = "http://" + std::string(ELSEWHERE) + ":" + std::to_string(other->http_port()) + "/ctl/Conn";
  }
  ASSERT_TRUE(!other || other->ok());
  ReplayRouter router(net.router, net.router_ip, quirks);
  ASSERT_TRUE(router.ok());
  if (row.held_by_other) router.hold(51820, "UDP", OTHER_HOST);

  veltra::testing::TempDir dir;
  auto conf = dir.write("UPNP_conf.yaml", VPN_PORTS);
  ostrel::Settings settings(Json{{"network", {{"probe_host", net.router_ip}}}});
  MiniupnpcClient client(WAIT_MS);
  for (const char* tick : {"first tick", "renewal"}) {
    SCOPED_TRACE(tick);
    Json result, diagnosis;
    net.lan.run_inside([&] {
      ScopedIgdClient use(client);
      result = ostrel::apply_ports(conf, net.host_ip, nullptr, settings);
      diagnosis = ostrel::diagnose(settings, [] { return std::optional<std::string>(); });
    });
    EXPECT_EQ(without_date(result), row.result);
    EXPECT_EQ(table_text(router), row.table);
    EXPECT_EQ(diagnosis["classification"], row.verdict) << diagnosis.dump();
  }
  // Another host's mapping is never asked to go.
  if (row.held_by_other) EXPECT_TRUE(router.requests("DeletePortMapping").empty());
  // A refused router is never asked anything (not even its description);
  // a second gateway off the default route is not used.
  if (row.setup == Setup::DescriptionElsewhere || row.setup == Setup::ControlElsewhere)
    EXPECT_TRUE(other->requests().empty()) << other->requests().front().action;
  if (row.setup == Setup::SecondGatewayFirst) {
    EXPECT_TRUE(other->requests("AddPortMapping").empty());
    EXPECT_TRUE(other->mappings().empty());
  }
}

std::string row_name(const ::testing::TestParamInfo<Row>& info) {
  std::string name;
  for (char c : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Rows, RouterFamilies, ::testing::ValuesIn(ROWS), row_name);

// A machine that got another port from AddAnyPortMapping releases that one
// too when it stops serving, and leaves the other host's alone.
TEST(RouterFamiliesRelease, TheAnyPortIsReleasedWithTheRest) {
  if (!veltra::testing::netns_unavailable_reason(false).empty()) GTEST_SKIP() << "no namespaces here";
  RouterLan net;
  ASSERT_TRUE(net.ok);
  ReplayRouter router(net.router, net.router_ip,
                      {.device_type = "urn:schemas-upnp-org:device:InternetGatewayDevice:2",
                       .service_type = "urn:schemas-upnp-org:service:WANIPConnection:2"});
  ASSERT_TRUE(router.ok());
  router.hold(51820, "UDP", OTHER_HOST);
  router.hold(51900, "UDP", net.host_ip, 22);  // this host's, for another service: not the entry's
  veltra::testing::TempDir dir;
  auto conf = dir.write("UPNP_conf.yaml", VPN_PORTS);
  MiniupnpcClient client(WAIT_MS);
  Json applied, released;
  net.lan.run_inside([&] {
    ScopedIgdClient use(client);
    applied = ostrel::apply_ports(conf, net.host_ip);
    released = ostrel::release_ports(conf, net.host_ip);
  });
  EXPECT_EQ(applied["opened"], Json::array({"VPN UDP/51821"}));
  EXPECT_EQ(released.dump(),
            R"({"router":true,"released":["VPN UDP/51821"],"kept":["VPN UDP/51820 -> 10.252.1.9"],"errors":[]})");
  EXPECT_EQ(table_text(router), "51820/UDP 10.252.1.9:51820 0; 51900/UDP 10.252.1.2:22 0");
}

// The PCP and NAT-PMP responders answer as the RFCs say: an independent
// NAT-PMP client (natpmpc) maps and is refused with result 3, and a PCP
// request gets a PCP MAP answer, or NAT-PMP's UNSUPP_VERSION from a router
// that speaks only NAT-PMP.
class PortControlResponders : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason = veltra::testing::netns_unavailable_reason(false);
    if (!reason.empty()) GTEST_SKIP() << "skipped: " << reason;
  }

  // An RFC 6887 MAP request for UDP `port`, lifetime 130, from `client`.
  static std::string pcp_map(const std::string& client, int port) {
    std::string b(60, '\0');
    b[0] = 2;
    b[1] = 1;
    b[7] = static_cast<char>(130);
    b[18] = b[19] = static_cast<char>(0xff);
    in_addr a{};
    ::inet_pton(AF_INET, client.c_str(), &a);
    std::memcpy(&b[20], &a, 4);
    for (int i = 24; i < 36; ++i) b[i] = static_cast<char>(i);  // nonce
    b[36] = 17;
    b[40] = b[42] = static_cast<char>(port >> 8);
    b[41] = b[43] = static_cast<char>(port & 0xff);
    return b;
  }

  // Sends one datagram to the router's 5351 from the LAN host; the answer ("" after 2 s).
  static std::string ask(RouterLan& net, const std::string& request) {
    return net.lan.run_inside([&] {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      timeval tv{2, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(5351);
      ::inet_pton(AF_INET, net.router_ip.c_str(), &to.sin_addr);
      ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      char buf[1100];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      ::close(fd);
      return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    });
  }
};

TEST_F(PortControlResponders, NatPmpAnswersAnIndependentClient) {
  if (!ostrel::find_executable("natpmpc")) GTEST_SKIP() << "natpmpc is not installed";
  RouterLan net;
  ASSERT_TRUE(net.ok);
  {
    ReplayRouter router(net.router, net.router_ip, {.answer_ssdp = false, .natpmp = true});
    ASSERT_TRUE(router.ok());
    auto r = net.lan.exec({"natpmpc", "-g", net.router_ip, "-a", "51820", "51820", "udp", "130"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Public IP address : 11.22.33.44"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Mapped public port 51820 protocol UDP to local port 51820 liftime 130"), std::string::npos)
        << r.out;
    EXPECT_EQ(table_text(router), "51820/UDP 10.252.1.2:51820 130");
  }
  ReplayRouter failing(net.router, net.router_ip, {.answer_ssdp = false, .natpmp = true, .natpmp_result = 3});
  ASSERT_TRUE(failing.ok());
  auto r = net.lan.exec({"natpmpc", "-g", net.router_ip, "-a", "51820", "51820", "udp", "130"});
  EXPECT_NE(r.exit_code, 0) << r.out;
  EXPECT_TRUE(failing.mappings().empty());
}

TEST_F(PortControlResponders, PcpMapAndUnsupportedVersion) {
  RouterLan net;
  {
    ReplayRouter pcp(net.router, net.router_ip, {.answer_ssdp = false, .pcp = true});
    ASSERT_TRUE(pcp.ok());
    std::string a = ask(net, pcp_map(net.host_ip, 51820));
    ASSERT_EQ(a.size(), 60u);
    EXPECT_EQ(a[0], 2);
    EXPECT_EQ(static_cast<unsigned char>(a[1]), 0x81);  // response to MAP
    EXPECT_EQ(a[3], 0);                                  // SUCCESS
    EXPECT_EQ(a.substr(24, 12), pcp_map(net.host_ip, 51820).substr(24, 12));  // nonce echoed
    EXPECT_EQ(table_text(pcp), "51820/UDP 10.252.1.2:51820 130");
    // The client address must be the sender's: ADDRESS_MISMATCH (12).
    EXPECT_EQ(ask(net, pcp_map("10.252.1.77", 51821))[3], 12);
  }
  ReplayRouter natpmp_only(net.router, net.router_ip, {.answer_ssdp = false, .natpmp = true});
  ASSERT_TRUE(natpmp_only.ok());
  std::string a = ask(net, pcp_map(net.host_ip, 51820));
  ASSERT_EQ(a.size(), 8u);  // NAT-PMP's header: version 0, 128 + op, result 1 UNSUPP_VERSION
  EXPECT_EQ(a.substr(0, 4), std::string("\0\x81\0\x01", 4));
  EXPECT_TRUE(natpmp_only.mappings().empty());
}

}  // namespace upnp_quirks_test
