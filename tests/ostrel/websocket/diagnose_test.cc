// The reachability verdict from a fake router's WAN address and loopback echo services.
#include "ostrel/websocket/diagnose.h"

#include <gtest/gtest.h>

#include "ostrel/upnp/natpmp.h"

#include "fake_router.h"
#include "http_stub.h"
#include "temp_dir.h"
#include "ostrel/upnp/upnp.h"

using namespace ostrel;
using ostrel::testing::FakeIgd;
using ostrel::testing::FakeWan;
using veltra::Json;
using veltra::testing::HttpStub;
using veltra::testing::StubRequest;
using veltra::testing::StubResponse;

namespace {

const char* NO_WAN_NOTE =
    "No se pudo leer la IP WAN por UPnP, NAT-PMP ni PCP (router sin UPnP, NAT-PMP ni PCP, o desactivados, o "
    "librería miniupnpc no instalada).";

// A fake IGD whose library way answers a fixed text.
struct LibraryIgd : FakeIgd {
  std::optional<std::string> answer;
  int library_searches = 0;
  std::optional<std::string> library_wan_ip(int) override {
    ++library_searches;
    return answer;
  }
};

struct Diagnose : ::testing::Test {
  LibraryIgd igd;
  ScopedIgdClient use{igd};
  natpmp::ScopedRouterAddress no_natpmp{std::nullopt};  // nothing asked of the machine's real gateway
  std::shared_ptr<FakeWan> wan = std::make_shared<FakeWan>();
  std::string echo_answer;  // "" = the echo services fail
  HttpStub html{[](const StubRequest&) { return StubResponse{200, "<html>203.0.113.9</html>", "text/html"}; }};
  HttpStub down{[](const StubRequest&) { return StubResponse{502, "bad gateway"}; }};
  HttpStub echo{[this](const StubRequest&) {
    return echo_answer.empty() ? StubResponse{500, ""} : StubResponse{200, echo_answer + "\n"};
  }};
  veltra::testing::TempDir dir;  // the ports file's folder, where the ports service leaves its state
  Settings settings{Json{{"network",
                          {{"ip_echo_services", {html.url(), down.url(), echo.url()}}, {"probe_host", "127.0.0.1"}}},
                         {"upnp_conf", (dir.path() / "UPNP_conf.yaml").string()}}};

  void router_wan(const std::string& ip) {
    wan->wan_ip = ip;
    igd.only(ip.empty() ? nullptr : wan);
  }
};

}  // namespace

TEST_F(Diagnose, EveryClassification) {
  struct Case {
    std::string wan, external, classification;
    std::vector<std::string> notes;
  } cases[] = {
      {"11.22.33.44", "127.0.0.1", "public_ip_on_host",
       {"La IP publica esta en este mismo equipo: no hay NAT por medio, no hace falta abrir puertos ni usar relay."}},
      {"100.72.1.5", "11.22.33.44", "router_wan_private_or_cgnat",
       {"La WAN del router es privada/CGNAT (o tras otro NAT). No tienes IP pública directa en el router."}},
      {"192.168.1.2", "11.22.33.44", "router_wan_private_or_cgnat",
       {"La WAN del router es privada/CGNAT (o tras otro NAT). No tienes IP pública directa en el router."}},
      {"11.22.33.44", "11.22.33.44", "public_ip_on_router",
       {"La WAN del router es pública y coincide con la IP vista desde Internet."}},
      {"11.22.33.44", "", "wan_public_but_diff_from_external",
       {"La WAN del router es pública pero distinta de la IP externa observada. Puede ser NAT aguas "
        "arriba/proxy/operador, multi-WAN o IPv6/DS-Lite."}},
      {"2001:db8::5", "11.22.33.44", "wan_public_but_diff_from_external", {}},
      {"", "", "no_upnp_could_not_read_wan",
       {NO_WAN_NOTE, "Tampoco se pudo obtener la IP externa desde un servicio público."}},
      {"", "11.22.33.44", "no_upnp_could_not_read_wan",
       {NO_WAN_NOTE,
        "IP externa observada: 11.22.33.44. Sin UPnP, NAT-PMP ni PCP no se puede confirmar si está en el router o en la red del ISP."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wan + " / " + c.external);
    router_wan(c.wan);
    echo_answer = c.external;
    Json d = diagnose(settings);
    EXPECT_EQ(d["classification"], c.classification);
    EXPECT_EQ(d["upnp_wan_ip"], c.wan.empty() ? Json(nullptr) : Json(c.wan));
    EXPECT_EQ(d["external_ip"], c.external.empty() ? Json(nullptr) : Json(c.external));
    EXPECT_EQ(d["host_public_ip"], c.classification == "public_ip_on_host");
    if (!c.notes.empty()) {
      EXPECT_EQ(d["notes"], Json(c.notes));
    }
    std::vector<std::string> keys;
    for (auto& [k, v] : d.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"upnp_wan_ip", "external_ip", "classification", "host_public_ip", "notes"}));
  }
}

TEST_F(Diagnose, AWanAddressFromARecentPcpOrNatpmpMapping) {
  router_wan("");  // no UPnP
  echo_answer = "11.22.33.44";
  const double now = static_cast<double>(std::time(nullptr));
  const Json mapped{{"router", true}, {"opened", {"VPN UDP/51820"}}, {"closed", Json::array()},
                    {"errors", Json::array()}, {"protocol", "PCP"}, {"external_ip", "11.22.33.44"}, {"ts", now}};
  struct Case {
    const char* name;
    const char* key;
    Json value;
    const char* classification;
  } cases[] = {
      {"a PCP mapping", "protocol", "PCP", "public_ip_on_router"},
      {"a NAT-PMP mapping", "protocol", "NAT-PMP", "public_ip_on_router"},
      {"older than 300 s", "ts", now - 301, "no_upnp_could_not_read_wan"},
      {"UPnP's (its address is read over UPnP)", "protocol", "UPnP", "no_upnp_could_not_read_wan"},
      {"nothing opened", "opened", Json::array(), "no_upnp_could_not_read_wan"},
      {"no address", "external_ip", "<html>", "no_upnp_could_not_read_wan"},
  };
  for (const auto& c : cases) {
    Json state = mapped;
    state[c.key] = c.value;
    dir.write("upnp_estado.json", state.dump());
    Json d = diagnose(settings);
    EXPECT_EQ(d["classification"], c.classification) << c.name;
    if (std::string(c.classification) == "public_ip_on_router") {
      EXPECT_EQ(d["upnp_wan_ip"], "11.22.33.44") << c.name;
      EXPECT_EQ(d["notes"].back(), "IP WAN leida por " + state["protocol"].get<std::string>() + ".") << c.name;
    }
  }
}

TEST_F(Diagnose, ExternalIpChecksPlainTextAnswers) {
  echo_answer = "11.22.33.44";
  EXPECT_EQ(get_external_ip(2, settings), "11.22.33.44");
  // The HTML page is skipped; the services are asked for plain text on "/", "/ip", "/".
  EXPECT_EQ(html.requests().at(0).target, "/");
  EXPECT_EQ(down.requests().at(0).target, "/ip");
  EXPECT_EQ(echo.requests().at(0).target, "/");
  echo_answer = "not an address";
  EXPECT_EQ(get_external_ip(2, settings), std::nullopt);
}

TEST_F(Diagnose, WanIpFallsBackToTheLibraryAndChecksTheValue) {
  router_wan("11.22.33.44");
  EXPECT_EQ(get_upnp_wan_ip(), "11.22.33.44");
  // A router that answers the search but not the question: the library's way is tried.
  wan->wan_ip = "(null)";
  igd.answer = "11.22.33.45";
  EXPECT_EQ(get_upnp_wan_ip(), "11.22.33.45");
  igd.answer = "0.0.0.0garbage";
  EXPECT_EQ(get_upnp_wan_ip(), std::nullopt);
  igd.answer.reset();
  EXPECT_EQ(get_upnp_wan_ip(), std::nullopt);
  // Nobody answered the search: a second search would only wait as long again.
  router_wan("");
  igd.answer = "11.22.33.45";
  const int searches = igd.library_searches;
  EXPECT_EQ(get_upnp_wan_ip(), std::nullopt);
  EXPECT_EQ(igd.library_searches, searches);
}

TEST(IsPrivateOrCgn, SpecialPurposeRegistry) {
  struct {
    const char* address;
    bool expected;
  } cases[] = {{"10.1.2.3", true},        {"172.16.0.1", true},     {"172.31.255.255", true}, {"172.32.0.1", false},
               {"192.168.1.2", true},     {"100.64.0.1", true},     {"100.72.1.5", true},     {"100.127.255.255", true},
               {"100.128.0.1", false},    {"127.0.0.1", true},      {"169.254.10.1", true},   {"0.1.2.3", true},
               {"192.0.0.8", true},       {"192.0.0.9", false},     {"192.0.0.10", false},    {"192.0.2.1", true},
               {"198.18.5.5", true},      {"198.51.100.1", true},   {"203.0.113.7", true},    {"240.0.0.1", true},
               {"255.255.255.255", true}, {"8.8.8.8", false},       {"11.22.33.44", false},   {"224.0.0.1", false},
               {"2001:db8::1", false},    {"fd00::1", false},       {"::1", false}};
  for (auto& c : cases) EXPECT_EQ(is_private_or_cgn(c.address), c.expected) << c.address;
  EXPECT_THROW(is_private_or_cgn("300.1.1.1"), std::invalid_argument);
  EXPECT_FALSE(host_public_ip(std::nullopt));
  EXPECT_FALSE(host_public_ip(std::string("")));
}
