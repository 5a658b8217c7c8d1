// The typed records read where outside documents enter: a null, an absent
// field and one of another type all give the field's default, so nothing
// after the boundary ever shows or stores the text of a null.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ostrel/agentfiles.h"
#include "ostrel/estado_agente.h"
#include "ostrel/provisioning.h"

namespace ostrel {
namespace {

// Each row pairs one backend answer with what the record must give after parse_provisioning. The
// reader checks fields one by one, so a bad value costs only its own field and the parse still
// returns a whole record. A row that breaks shows its name through SCOPED_TRACE.
TEST(ProvisioningRecord, EveryShownFieldTakesItsDefaultWhenNullAbsentOrOfAnotherType) {
  struct Case {
    const char* what;
    Json answer;
    std::string vpn_name;  // as shown
    std::string label, device_name, last;
    long long clients_count;
    // Empty means no usable port. The rows with 70000 and 0 fall outside 1-65535 and give none, as
    // does the text "abc", while the text "51900" is read as the number 51900.
    std::optional<int> vpn_port;
  } cases[] = {
      {"all null",
       {{"state", nullptr}, {"vpn_name", nullptr}, {"vpn_port", nullptr}, {"clients_count", nullptr},
        {"device", {{"label", nullptr}, {"device_name", nullptr}, {"last_connection", nullptr}}}},
       "Veltra", "", "", "", 0, std::nullopt},
      {"all absent", Json::object(), "Veltra", "", "", "", 0, std::nullopt},
      {"not a map at all", Json("None"), "Veltra", "", "", "", 0, std::nullopt},
      {"other types",
       {{"vpn_name", 7}, {"vpn_port", "abc"}, {"clients_count", "muchos"},
        {"device", {{"label", false}, {"device_name", Json::array()}, {"last_connection", 12}}}},
       "Veltra", "", "", "", 0, std::nullopt},
      {"out of range", {{"vpn_name", ""}, {"vpn_port", 70000}, {"clients_count", -3}}, "Veltra", "", "", "", 0,
       std::nullopt},
      {"device null", {{"device", nullptr}, {"vpn_port", 0}}, "Veltra", "", "", "", 0, std::nullopt},
      {"given",
       {{"vpn_name", "Casa"}, {"vpn_port", "51900"}, {"clients_count", 4},
        {"device", {{"label", "Salon"}, {"device_name", "pc"}, {"last_connection", "ayer"}}}},
       "Casa", "Salon", "pc", "ayer", 4, 51900},
  };
  // The answers go in as built Json values, so only the typed reading is tested here, not the
  // parsing of text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Provisioning p = parse_provisioning(c.answer);
    EXPECT_EQ(p.vpn_name_shown(), c.vpn_name);
    EXPECT_EQ(p.device.label, c.label);
    EXPECT_EQ(p.device.device_name, c.device_name);
    EXPECT_EQ(p.device.last_connection, c.last);
    EXPECT_EQ(p.clients_count, c.clients_count);
    EXPECT_EQ(p.vpn_port, c.vpn_port);
    // No row carries a mode, so all of them must come out as "direct", the complete answer
    // included.
    EXPECT_EQ(p.mode, "direct");
  }
}

// The console setup names the serving machine the same way for the same nulls.
TEST(ProvisioningRecord, TheServingDeviceIsDescribedWithoutNulls) {
  // describe_device takes the raw device map instead of the typed record, so it has to handle
  // nulls by itself. With neither label nor device_name it falls back to "otro equipo", and a
  // missing time reads "nunca".
  EXPECT_EQ(describe_device(Json{{"label", nullptr}, {"device_name", nullptr}, {"last_connection", nullptr}}),
            "otro equipo (ultima conexion: nunca)");
  // A null label does not end the search for a name: device_name is tried next, and only then the
  // general wording.
  EXPECT_EQ(describe_device(Json{{"label", nullptr}, {"device_name", "pc"}, {"last_connection", "ayer"}}),
            "pc (ultima conexion: ayer)");
  // A null in place of the whole map reads like a map full of nulls.
  EXPECT_EQ(describe_device(Json(nullptr)), "otro equipo (ultima conexion: nunca)");
}

// Covers the optional parts of the record, where "not given" must stay apart from "given but
// empty", and the subset of fields handed on to agent.yaml.
TEST(ProvisioningRecord, ClientsPlanRelayAndTheLinkDataKeptInAgentYaml) {
  // An empty map for plan or relay counts as not given, so code that tests has_value() never meets
  // a plan or relay without content.
  Provisioning none = parse_provisioning(Json{{"clients", nullptr}, {"plan", Json::object()}, {"relay", Json::object()}});
  EXPECT_FALSE(none.clients.has_value());  // no list recorded, unlike an empty one
  EXPECT_FALSE(none.plan.has_value());
  EXPECT_FALSE(none.relay.has_value());
  Provisioning some = parse_provisioning(
      Json{{"clients", {"a", 5, nullptr, "b"}}, {"plan", {{"name", "free"}, {"relay", "no"}}},
           {"mode", "relay"}, {"relay", {{"endpoint", "x:1"}}}, {"replaced", "true"}});
  // Of the four entries the null is dropped and the number 5 is kept as the text "5", so three
  // names remain in their order.
  EXPECT_EQ(some.clients, (std::vector<std::string>{"a", "5", "b"}));
  ASSERT_TRUE(some.plan.has_value());
  EXPECT_TRUE(some.plan->relay);  // only a boolean says the plan lacks relay
  EXPECT_EQ(some.mode, "relay");
  EXPECT_TRUE(some.relay.has_value());
  // The text "true" is not a boolean, so the flag keeps its default of false.
  EXPECT_FALSE(some.replaced);

  // agent.yaml keeps the five link fields in its order, null where not given.
  Provisioning ready = parse_provisioning(
      Json{{"vpn_port", 51820}, {"email", "a@b.c"}, {"device_token", "t"}, {"vpn_name", nullptr}, {"extra", 1}});
  // Comparing the dumped text checks order as well as content: "extra" is left out, and both the
  // missing ws_token and the null vpn_name are written as null.
  EXPECT_EQ(agent_yaml_fields(ready).dump(),
            R"({"device_token":"t","email":"a@b.c","ws_token":null,"vpn_name":null,"vpn_port":51820})");
}

// Zero is the reading for any time that cannot be used, so every bad row expects 0 and only the
// first keeps its value.
TEST(EstadoRecord, ACorruptStateFileGivesSaneFields) {
  // JSON text has no way to write infinity, so the value is placed straight into the document.
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    Json doc;
    double ts;
  } cases[] = {
      {"a time", {{"ts", 1700000000.5}}, 1700000000.5},
      {"huge", {{"ts", 1e308}}, 0},
      {"infinite", {{"ts", inf}}, 0},
      {"negative", {{"ts", -5}}, 0},
      {"text", {{"ts", "1700000000"}}, 0},
      {"absent", Json::object(), 0},
      {"not a map", Json::array({1, 2}), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EstadoAgente e = parse_estado(c.doc);
    // Exact comparison holds because 1700000000.5 has an exact binary form and is handed over
    // without arithmetic.
    EXPECT_EQ(e.ts, c.ts);
    EXPECT_FALSE(e.status_connected);
    EXPECT_TRUE(e.upnp.is_object());
  }
  // Good and bad fields share one document here: the text "yes" is refused as a boolean while the
  // true beside it is kept, and a upnp that is not a map becomes an empty map.
  EstadoAgente odd = parse_estado(Json{{"status_connected", "yes"}, {"commands_connected", true}, {"public_ip", nullptr},
                                       {"upnp", "x"}, {"relay", {{"mode", "relay"}}}});
  EXPECT_FALSE(odd.status_connected);
  EXPECT_TRUE(odd.commands_connected);
  EXPECT_FALSE(odd.public_ip.has_value());
  EXPECT_TRUE(odd.upnp.empty());
  EXPECT_EQ(odd.relay_mode(), "relay");
}

}  // namespace
}  // namespace ostrel
