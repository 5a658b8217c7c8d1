#include <gtest/gtest.h>

#include "base/files.h"
#include "channel_fixture.h"
#include "ostrel/websocket/estado.h"

namespace ostrel::testing {
namespace {

struct Estado : ChannelFixture {
  int diagnoses = 0, links = 0;
  void SetUp() override {
    ChannelFixture::SetUp();
    ctx->facts.public_ip = [] { return Json("203.0.113.7"); };
    ctx->facts.system_info = [](const Json& ip) { return Json{{"IP", ip}}; };
    ctx->facts.local_ip = [] { return Json("192.168.1.20"); };
    ctx->facts.diagnose = [this] { return Json{{"classification", "ok"}, {"n", ++diagnoses}}; };
    ctx->facts.link_info = [this] { return Json{{"kind", "ethernet"}, {"n", ++links}}; };
    ctx->facts.ports_status = [] { return Json{{"VPN", true}}; };
  }
};

TEST_F(Estado, MessageHasItsKeysInOrderAndReusesTheDiagnosis) {
  backend->add_client("movil");
  Json m = build_status_message(*ctx, true);
  std::vector<std::string> keys;
  for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "system", "connected_users", "ports_status", "upnp", "public_ip",
                                            "local_ip", "link", "device_type", "device_id", "agent_version",
                                            "server_running", "relay_traffic"}));
  EXPECT_EQ(m["type"], "connected_users_update");
  EXPECT_EQ(m["system"]["IP"], "203.0.113.7");
  EXPECT_EQ(m["connected_users"][0]["name"], "movil");
  EXPECT_EQ(m["ports_status"]["VPN"], true);
  EXPECT_EQ(m["upnp"]["n"], 1);
  EXPECT_EQ(m["link"]["n"], 1);
  EXPECT_EQ(m["device_id"], "dev-1");
  EXPECT_EQ(m["agent_version"], "3.0.2");
  EXPECT_EQ(m["server_running"], true);
  EXPECT_EQ(m["relay_traffic"], Json::object());

  // Without a full diagnosis the kept records are reused...
  EXPECT_EQ(build_status_message(*ctx, false)["upnp"]["n"], 1);
  // ...until the desktop application drops the diagnosis.
  ctx->state_erase("upnp");
  Json again = build_status_message(*ctx, false);
  EXPECT_EQ(again["upnp"]["n"], 2);
  EXPECT_EQ(again["link"]["n"], 1);
}

TEST_F(Estado, BackendFailuresAreContained) {
  backend->fail_connected = true;
  backend->running_unknown = true;
  ctx->facts.ports_status = [] () -> Json { throw std::runtime_error("ports file"); };
  Json m = build_status_message(*ctx, true);
  EXPECT_EQ(m["connected_users"], Json::array());
  EXPECT_EQ(m["server_running"], true);
  EXPECT_EQ(m["ports_status"], Json::object());
  backend->running_unknown = false;
  backend->running = false;
  EXPECT_FALSE(servidor_en_marcha(*ctx));
}

TEST_F(Estado, RelayTrafficOnlyWithTraffic) {
  struct Case {
    std::function<Json()> source;
    Json expected;
  } cases[] = {
      {nullptr, Json::object()},
      {[] { return Json{{"rx", 0}, {"tx", 0}}; }, Json::object()},
      {[] { return Json::object(); }, Json::object()},
      {[]() -> Json { throw std::runtime_error("no wg-relay"); }, Json::object()},
      {[] { return Json{{"rx", 1500}, {"tx", 0}}; }, Json{{"rx", 1500}, {"tx", 0}}},
      {[] { return Json{{"rx", "7"}, {"tx", 9}}; }, Json{{"rx", 7}, {"tx", 9}}},
  };
  for (auto& c : cases) {
    ctx->facts.relay_counters = c.source;
    EXPECT_EQ(relay_traffic(*ctx), c.expected);
  }
}

TEST_F(Estado, EstadoFileKeysInOrderAndUnwritableDirIgnored) {
  ctx->state_set("status_connected", true);
  ctx->relay_status = [] { return Json{{"mode", "direct"}}; };
  Json m = build_status_message(*ctx, true);
  guardar_estado(*ctx, m);
  Json e = Json::parse(veltra::read_file_or_throw(dir / "estado.json"));
  std::vector<std::string> keys;
  for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "status_connected", "commands_connected", "server_running",
                                            "public_ip", "local_ip", "link", "upnp", "relay"}));
  EXPECT_TRUE(e["ts"].is_number_float());
  EXPECT_EQ(e["status_connected"], true);
  EXPECT_EQ(e["commands_connected"], false);
  EXPECT_EQ(e["relay"]["mode"], "direct");
  EXPECT_FALSE(std::filesystem::exists(dir / "estado.json.tmp"));

  ctx->relay_status = []() -> Json { throw std::runtime_error("coordinador"); };
  guardar_estado(*ctx, m);
  EXPECT_EQ(Json::parse(veltra::read_file_or_throw(dir / "estado.json"))["relay"], Json::object());

  // A data directory that is a file: the write fails quietly.
  make_context([&] { Json d = settings_data(); d["data_dir"] = dir.write("file", "x").string(); return d; }());
  EXPECT_NO_THROW(guardar_estado(*ctx, m));
}

TEST_F(Estado, TwoRefusalsInARowRetireOnce) {
  struct Case {
    std::vector<std::optional<int>> closes;  // nullopt: a status message was sent
    int unlinked;
    double wait;
  } cases[] = {
      {{4003, 4003}, 1, 300},
      {{4003, 4003, 4003, 4003}, 1, 300},
      {{4003, std::nullopt, 4003}, 0, 5},
      {{1000, 1006, 4003}, 0, 5},
      {{1006, 4003, 1000, 4003}, 1, 300},
  };
  for (const auto& c : cases) {
    NotifyContext ctx;
    int unlinked = 0;
    ctx.on_unlinked = [&] { ++unlinked; };
    for (const auto& close : c.closes) {
      if (close) anotar_cierre(ctx, *close);
      else ctx.state_set("rechazos_4003", 0);
    }
    EXPECT_EQ(unlinked, c.unlinked);
    EXPECT_EQ(espera_reconexion(ctx), c.wait);
  }
  NotifyContext failing;
  failing.on_unlinked = [] { throw std::runtime_error("no"); };
  anotar_cierre(failing, 4003);
  EXPECT_NO_THROW(anotar_cierre(failing, 4003));
  EXPECT_EQ(failing.state_get("retirado"), Json(true));
}

}  // namespace
}  // namespace ostrel::testing
