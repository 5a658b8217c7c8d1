// The connection-mode coordinator's decisions, with a scripted network, a
// scripted backend and a tunnel that only records what it was asked to do.
#include "ostrel/relay_mode.h"

#include <gtest/gtest.h>

#include "log_lines.h"

#include <atomic>
#include <deque>
#include <thread>

#include "base/files.h"
#include "fake_process_runner.h"
#include "relay_fakes.h"
#include "ostrel/wireguard/tunnel.h"
#include "temp_dir.h"

namespace ostrel {
namespace {

using veltra::Json;
using veltra::testing::TempDir;

using testing::FakeApi;
using testing::FakeTunnel;
using testing::reading;
using testing::relay_record;
using testing::RELAY_KEY;

// Fixture that scripts all the coordinator reads from outside: the clock, the network diagnosis,
// the ports report and the backend. A test prepares these members, builds a coordinator with
// make(), drives it, and then checks the mode, the returned lines and the calls the fakes
// recorded. Time moves only when a test changes now, so grace periods and reading ages are exact.
class Coordinator : public ::testing::Test {
 protected:
  // Must stay declared before settings_data, whose initializer already needs the path.
  TempDir dir;
  Json settings_data{{"data_dir", dir.path().string()}, {"device_id", "este-equipo"}};
  // Empty until make() runs, and replaced by a new fake each time it runs, so set tunnel fields
  // after make() and not before.
  std::shared_ptr<FakeTunnel> tunnel;
  std::shared_ptr<FakeApi> api = std::make_shared<FakeApi>();
  std::deque<Json> readings;  // the next diagnoses; the last one repeats
  int diagnoses = 0;
  // In seconds, moved by hand.
  double now = 1000;
  // What the ports service reports; empty means it has nothing to say.
  std::optional<Json> ports;
  std::vector<std::pair<std::string, Lines>> changes;
  std::vector<std::string> replaced_by;

  // Builds a coordinator over a new tunnel but the same data directory, backend, clock, readings
  // and counters. A second call in one test therefore acts like a restart of the machine: the
  // saved mode file is still there while the tunnel fake is down and unconfigured. The callbacks
  // hold a pointer to the fixture, so the coordinator must not outlive it.
  std::unique_ptr<RelayCoordinator> make(bool with_api = true) {
    Settings settings(settings_data);
    tunnel = std::make_shared<FakeTunnel>(settings);
    RelayCoordinator::Options o;
    // Without this the coordinator has no backend at all, which is the case of a host service with
    // no session.
    if (with_api) o.api = api;
    o.tunnel = tunnel;
    o.clock = [this] { return now; };
    o.diagnose = [this] {
      ++diagnoses;
      Json r = readings.empty() ? reading(PUBLIC_ON_ROUTER) : readings.front();
      // The last reading is never removed, so a script of one entry answers any number of
      // diagnoses. An empty script gives an open network.
      if (readings.size() > 1) readings.pop_front();
      return r;
    };
    o.port_status = [this] { return ports; };
    o.on_change = [this](const std::string& mode, const Lines& lines) { changes.emplace_back(mode, lines); };
    o.on_replaced = [this](const std::string& other) { replaced_by.push_back(other); };
    return std::make_unique<RelayCoordinator>(settings, nullptr, std::move(o));
  }
  // Replaces the readings still pending but leaves the diagnoses counter alone; a test that counts
  // again must reset it itself.
  void script(std::initializer_list<const char*> classes) {
    readings.clear();
    for (auto c : classes) readings.push_back(reading(c));
  }
};

// Compares whole lines, not parts of them.
bool has_line(const Lines& lines, const std::string& text) {
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// The two functions answer separately: needs_relay decides, relay_reason only words the decision.
// The reason follows the classification and has a general text for those that are no obstacle, or
// when there is no diagnosis.
TEST(RelayModeFunctions, NeedsRelayAndReasons) {
  struct Case {
    std::optional<Json> diagnosis;
    bool needed;
    std::string reason;
  } cases[] = {
      {std::nullopt, false, "la red no admite conexiones entrantes"},
      {Json::object(), false, "la red no admite conexiones entrantes"},
      {reading(CGNAT), true, "el router no tiene IP pública propia (CGNAT)"},
      {reading(CGNAT, true), false, "el router no tiene IP pública propia (CGNAT)"},
      {reading(NO_UPNP), true, "no se pudo abrir el puerto en el router (sin UPnP, NAT-PMP ni PCP)"},
      {reading(WAN_DIFF), true, "hay otro NAT por encima del router (el operador)"},
      {reading(UPNP_NO_PORT), true, "el router no deja abrir el puerto por UPnP"},
      {reading(NO_NAT), false, "la red no admite conexiones entrantes"},
      {reading(PUBLIC_ON_ROUTER), false, "la red no admite conexiones entrantes"},
  };
  // The two CGNAT rows show the difference: a public address on the host turns the need from true
  // to false, while the reason stays the same.
  for (const auto& c : cases) {
    EXPECT_EQ(needs_relay(c.diagnosis), c.needed) << (c.diagnosis ? c.diagnosis->dump() : "none");
    EXPECT_EQ(relay_reason(c.diagnosis), c.reason);
  }
}

TEST(RelayModeFunctions, EquipoAjenoNeedsBothIds) {
  // The spaces are deliberate: unless the id is trimmed, "yo" would not match " yo " and the
  // machine would take itself for another one.
  Settings mine(Json{{"device_id", " yo "}});
  EXPECT_EQ(equipo_ajeno(mine, parse_provisioning(Json{{"device_id", "otro"}})), "otro");
  EXPECT_EQ(equipo_ajeno(mine, parse_provisioning(Json{{"device_id", "yo"}})), std::nullopt);
  // An empty or missing id in the answer names nobody, so the machine goes on serving. Treating it
  // as foreign would stop a server on an incomplete answer.
  EXPECT_EQ(equipo_ajeno(mine, parse_provisioning(Json{{"device_id", ""}})), std::nullopt);
  EXPECT_EQ(equipo_ajeno(mine, parse_provisioning(Json::object())), std::nullopt);
  EXPECT_EQ(equipo_ajeno(mine, parse_provisioning(Json("no es un mapa"))), std::nullopt);
}

TEST_F(Coordinator, ProvisioningForAnotherDeviceStepsAsideEvenWhenTheBackendSaysRelay) {
  auto c = make();
  // The tunnel starts up so that disable has something to stop and returns its line.
  tunnel->conf = tunnel->up = true;
  auto lines = c->apply(parse_provisioning(Json{{"device_id", "el-otro"}, {"mode", "relay"}, {"relay", relay_record()}}));
  EXPECT_EQ(lines.front(),
            "Este equipo ya no es el que sirve tu servidor Veltra: ahora lo hace otro. Se deja de servir aquí.");
  EXPECT_TRUE(has_line(lines, "Túnel al relay detenido."));
  EXPECT_EQ(tunnel->calls, std::vector<std::string>{"disable"});
  EXPECT_EQ(replaced_by, std::vector<std::string>{"el-otro"});
  EXPECT_EQ(c->mode(), DIRECT);
  // The device id is looked at before the mode. If the relay branch ran first, this machine would
  // register its key and take the relay from the one now serving.
  EXPECT_TRUE(api->enable_keys.empty());
}

// A relay answer is acted on in steps: the key is tied to the device token, its public half is
// sent to the backend, and the tunnel is raised with whichever record is best. The fresh answer
// goes before the one stored in the provisioning.
TEST_F(Coordinator, RelayProvisioningConfirmsTheKeyAndPrefersTheFreshRecord) {
  auto c = make();
  // Both addresses differ from the stored record, so the checks below can tell which of the two
  // was used.
  api->enable_answer = relay_record("203.0.113.9:51999", "203.0.113.9:40007");
  auto lines = c->apply(parse_provisioning(Json{{"device_id", "este-equipo"},
                             {"device_token", "tok-1"},
                             {"mode", "relay"},
                             {"relay", relay_record()}}));
  EXPECT_EQ(api->enable_keys, std::vector<std::string>{"PUBKEY-OF-THIS-MACHINE"});
  EXPECT_EQ(tunnel->calls, (std::vector<std::string>{"ensure_key_for tok-1", "enable 203.0.113.9:51999"}));
  EXPECT_EQ(c->mode(), RELAY);
  EXPECT_EQ(c->status()["client_endpoint"], "203.0.113.9:40007");
  EXPECT_EQ(c->status()["relay_name"], "relay-1");
  // The backend has already decided on relay, so the network is not examined.
  EXPECT_EQ(diagnoses, 0);

  // An answer without endpoint: the stored record is used.
  api->enable_answer = Json{{"status", "ok"}};
  // The previous tunnel address differs from this one, so the last call proves that the stored
  // record was taken.
  c->apply(parse_provisioning(Json{{"mode", "relay"}, {"relay", relay_record()}}));
  EXPECT_EQ(tunnel->calls.back(), "enable 198.51.100.7:51999");
  // A failing confirmation: the stored record too, and the error is kept.
  api->enable_error = "HTTP 500";
  c->apply(parse_provisioning(Json{{"mode", "relay"}, {"relay", relay_record("192.0.2.1:1")}}));
  EXPECT_EQ(tunnel->calls.back(), "enable 192.0.2.1:1");
  EXPECT_EQ(c->last_error(), std::nullopt);  // cleared by the successful switch afterwards
}

// The plan's explicit false settles the matter before any diagnosis. The scripted CGNAT would ask
// for a relay if it were read, so both the zero count and the direct mode would give a mistake
// away.
TEST_F(Coordinator, DirectWithAPlanWithoutRelayNeverLooksAtTheNetwork) {
  auto c = make();
  tunnel->conf = tunnel->up = true;
  script({CGNAT});
  auto lines = c->apply(parse_provisioning(Json{{"mode", "direct"}, {"plan", {{"name", "free"}, {"relay", false}}}}));
  EXPECT_EQ(lines, Lines{"Túnel al relay detenido."});  // quiet: no closing sentence
  EXPECT_EQ(diagnoses, 0);
  EXPECT_EQ(c->mode(), DIRECT);
  EXPECT_FALSE(c->enabled());
}

// A search without an answer may be a passing failure, so a first NO_UPNP is repeated within the
// same decision. Only when both agree is the relay requested.
TEST_F(Coordinator, NoUpnpIsReadTwiceBeforeARelayIsRequested) {
  auto c = make();
  script({NO_UPNP, NO_UPNP});
  auto lines = c->apply(parse_provisioning(Json{{"mode", "direct"}}));
  EXPECT_EQ(diagnoses, 2);
  EXPECT_EQ(lines.front(), "Se activa el modo relay: no se pudo abrir el puerto en el router (sin UPnP, NAT-PMP ni PCP).");
  EXPECT_EQ(c->mode(), RELAY);
  // The listener is told once for the whole decision, not once per reading.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].first, RELAY);

  // An explicit re-evaluation within FRESH_ENOUGH reuses the last reading.
  now += 10;
  // Only 10 seconds have passed, so the count stays at 2 and the answer comes from the reading
  // already held.
  EXPECT_EQ(c->reevaluate(), Lines{"La red sigue necesitando relay."});
  EXPECT_EQ(diagnoses, 2);
}

TEST_F(Coordinator, TheRouterSearchOfThePortsServiceIsTheSecondReading) {
  // The ports service found no router either: no second search to wait for.
  auto c = make();
  // The second entry is a trap: if it were read, the mode would stay direct. One diagnosis and a
  // relay show that the ports report took its place.
  script({NO_UPNP, PUBLIC_ON_ROUTER});
  ports = Json{{"router", false}, {"opened", Json::array()}, {"errors", Json::array({"sin router"})}};
  c->apply(parse_provisioning(Json{{"mode", "direct"}}));
  EXPECT_EQ(diagnoses, 1);
  EXPECT_EQ(c->mode(), RELAY);
  // It found one: the reading is checked again.
  auto d = make();
  script({NO_UPNP, PUBLIC_ON_ROUTER});
  // The counter belongs to the fixture and still holds the reading made for the first coordinator.
  diagnoses = 0;
  ports = Json{{"router", true}, {"opened", Json::array({"51820/UDP"})}, {"errors", Json::array()}};
  d->apply(parse_provisioning(Json{{"mode", "direct"}}));
  EXPECT_EQ(diagnoses, 2);
  // With a router known to be there, the first NO_UPNP is in doubt, and the second reading, an
  // open network, decides.
  EXPECT_EQ(d->mode(), DIRECT);
}

// A refusal is handled apart from a failed request. After an error the stored record is still
// used, as tested above; after a refusal that record is worth nothing, so the tunnel goes down and
// the reason is kept in relay_refused().
TEST_F(Coordinator, ARelayTheBackendRefusesIsLeft) {
  auto c = make();
  c->apply(parse_provisioning(Json{{"mode", "relay"}, {"relay", relay_record()}}));
  ASSERT_EQ(c->mode(), RELAY);
  tunnel->conf = tunnel->up = true;
  // The plan lost the relay; the record still names it and the backend refuses to confirm it.
  api->enable_refusal = "El plan no incluye el modo relay.";
  // The network would need a relay, yet the machine must end in direct: the refusal outweighs the
  // diagnosis.
  script({CGNAT});
  auto lines =
      c->apply(parse_provisioning(Json{{"mode", "relay"}, {"relay", relay_record()}, {"plan", {{"relay", false}}}}));
  EXPECT_EQ(lines.front(), "El backend no admite el relay para este equipo: El plan no incluye el modo relay.");
  EXPECT_EQ(c->mode(), DIRECT);
  EXPECT_EQ(tunnel->calls.back(), "disable");
  EXPECT_EQ(c->relay_refused(), "El plan no incluye el modo relay.");
  // The record goes with the mode, so status no longer offers clients an endpoint that does not
  // serve them.
  EXPECT_EQ(c->status()["client_endpoint"], Json(nullptr));

  // The same refusal when the watchdog re-registers a silent tunnel.
  auto w = make();
  // Cleared so that this second coordinator can first reach relay mode; the backend fake is shared
  // by both.
  api->enable_refusal.reset();
  w->apply(parse_provisioning(Json{{"mode", "relay"}, {"relay", relay_record()}}));
  ASSERT_EQ(w->mode(), RELAY);
  api->enable_refusal = "El plan no incluye el modo relay.";
  // The fake is up but not online, so one second past the grace the watchdog registers the tunnel
  // again, and that request meets the refusal.
  now += GRACIA_SALUDO + 1;
  w->watchdog();
  EXPECT_EQ(w->mode(), DIRECT);
  EXPECT_TRUE(w->relay_refused());
  // A relay granted later clears the refusal.
  api->enable_refusal.reset();
  w->apply(parse_provisioning(Json{{"mode", "relay"}, {"relay", relay_record()}}));
  EXPECT_EQ(w->mode(), RELAY);
  EXPECT_FALSE(w->relay_refused());
}

// The counterpart of the double reading: the second one finds an open network, so nothing is
// requested and no line is given.
TEST_F(Coordinator, ASingleNoUpnpReadingDoesNotChangeTheMode) {
  auto c = make();
  script({NO_UPNP, PUBLIC_ON_ROUTER});
  auto lines = c->apply(parse_provisioning(Json{{"mode", "direct"}}));
  EXPECT_EQ(diagnoses, 2);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(c->mode(), DIRECT);
  EXPECT_TRUE(api->enable_keys.empty());
}

// At 59 seconds the first reading still serves; at 61 it is too old. The age counts from the
// diagnosis itself: if reusing a reading renewed it, the third apply would see an age of 2 seconds
// and the count would stay at 1.
TEST_F(Coordinator, ApplyTwiceWithinAMinuteDiagnosesOnce) {
  auto c = make();
  c->apply(parse_provisioning(Json{{"mode", "direct"}}));
  now += 59;
  c->apply(parse_provisioning(Json{{"mode", "direct"}}));
  EXPECT_EQ(diagnoses, 1);
  now += 2;
  c->apply(parse_provisioning(Json{{"mode", "direct"}}));
  EXPECT_EQ(diagnoses, 2);
}

// The diagnosis alone says the network is open. Combined with a ports report that has a router,
// nothing opened and at least one error, it is turned into UPNP_NO_PORT, which needs a relay.
TEST_F(Coordinator, ARouterThatRefusesTheMappingCountsAsBlocked) {
  auto c = make();
  script({PUBLIC_ON_ROUTER});
  ports = Json{{"router", true}, {"opened", Json::array()}, {"errors", {"718 ConflictInMappingEntry"}}};
  auto lines = c->apply(parse_provisioning(Json{{"mode", "direct"}}));
  EXPECT_EQ(lines.front(), "Se activa el modo relay: el router no deja abrir el puerto por UPnP.");
  auto d = c->last_diagnose();
  // The optional is read just below, so the test must end here if it is empty.
  ASSERT_TRUE(d);
  // The corrected classification is what gets stored, with a note added at the end to explain it.
  EXPECT_EQ((*d)["classification"], UPNP_NO_PORT);
  EXPECT_EQ((*d)["notes"].back(),
            "El router tiene IP publica y responde al UPnP, pero no acepta abrir el puerto. Desde fuera no entra "
            "nadie: hace falta relay.");

  // Not firm answers: nothing opened but no errors; something opened; no router.
  for (const Json& p : {Json{{"router", true}, {"opened", Json::array()}, {"errors", Json::array()}},
                        Json{{"router", true}, {"opened", {"51820/UDP"}}, {"errors", {"x"}}},
                        Json{{"router", false}, {"opened", Json::array()}, {"errors", {"x"}}}}) {
    ports = p;
    // Each report misses one of the three conditions, so the original classification must come
    // back. The relay already in force plays no part: check_network only reports.
    EXPECT_EQ(c->check_network()["classification"], PUBLIC_ON_ROUTER) << p.dump();
  }
}

// Without a backend there is nobody to grant a relay, so looking at the network would serve no
// purpose.
TEST_F(Coordinator, AHostWithoutBackendNeverAsksForARelay) {
  auto c = make(/*with_api=*/false);
  script({CGNAT});
  EXPECT_EQ(c->adopt(), DIRECT);
  // Three rounds, one more than the two blocked readings that would otherwise trigger a switch.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(c->watchdog().empty());
  EXPECT_EQ(diagnoses, 0);
  // An order to reconfigure that brings no record needs the backend's provisioning; without one it
  // ends in a line and a last_error, not in an exception.
  EXPECT_EQ(c->handle_order(Json{{"action", "reconfigure"}}),
            Lines{"No se puede consultar el backend desde este servicio."});
  EXPECT_EQ(c->last_error(), "sin sesión para consultar el backend");
}

// The directory holds no mode file, so the configured tunnel alone makes adopt() choose relay.
// There is no record to register with either, and the watchdog raises the tunnel as it stands.
TEST_F(Coordinator, AdoptedRelayWithTheTunnelDownIsRaisedAtTheFirstCheck) {
  auto c = make(/*with_api=*/false);
  tunnel->conf = true;
  EXPECT_EQ(c->adopt(), RELAY);
  EXPECT_EQ(c->watchdog(), Lines{"Túnel al relay levantado de nuevo."});
  EXPECT_TRUE(tunnel->up);
}

// A host that starts again after a reboot or a power cut, with no user
// signed in, takes up the mode that was in force: the relay record it had
// (so new clients point at the relay), or direct although the tunnel file
// stays on disk.
TEST_F(Coordinator, AStartAgainTakesUpTheModeInForceBeforeIt) {
  // This order leaves the mode and the record in the shared data directory, where the coordinators
  // built later find them.
  auto before = make(/*with_api=*/false);
  before->handle_order(Json{{"action", "move"}, {"relay", relay_record()}});
  ASSERT_EQ(before->mode(), RELAY);

  // The tunnel is now a new fake, down and with an empty call list, so the calls checked below
  // belong to this start alone.
  auto after = make(/*with_api=*/false);
  tunnel->conf = true;  // the tunnel file is on disk, the interface went with the cut
  EXPECT_EQ(after->adopt(), RELAY);
  EXPECT_EQ(after->relay_info(), relay_record());
  // adopt() only takes up the mode and the record; raising the tunnel is left to the first check.
  after->watchdog();
  EXPECT_EQ(tunnel->calls, std::vector<std::string>{"enable 198.51.100.7:51999"});  // from the record, not bare
  EXPECT_TRUE(tunnel->up);

  // Going direct has to rewrite the saved mode. If only the tunnel were stopped, the next start
  // would read "relay" and go back to it.
  after->handle_order(Json{{"action", "direct"}});
  auto again = make(/*with_api=*/false);
  tunnel->conf = true;
  // Here the two sources disagree: the tunnel is configured but the file says direct. The saved
  // mode wins, and the watchdog leaves the tunnel down.
  EXPECT_EQ(again->adopt(), DIRECT);
  EXPECT_EQ(again->relay_info(), std::nullopt);
  EXPECT_TRUE(again->watchdog().empty());
  EXPECT_FALSE(tunnel->up);

  // A machine from before the mode was noted keeps to the tunnel file.
  fs::remove(dir / MODE_FILE);
  auto older = make(/*with_api=*/false);
  tunnel->conf = true;
  // With no saved mode to go by, the tunnel configuration decides again.
  EXPECT_EQ(older->adopt(), RELAY);
}

// A corrupt or hand-edited mode file (a crash, an edit) never stops a start:
// what cannot be used takes its default, and a WARNING names the file, the
// key and the value.
TEST_F(Coordinator, ACorruptModeFileTakesItsDefaultsAndSaysWhich) {
  // Changes one key of a good record and leaves the rest intact, so a warning can come only from
  // that key.
  auto with = [](const char* key, Json value) {
    Json r = relay_record();
    r[key] = std::move(value);
    return Json{{"mode", "relay"}, {"relay", r}}.dump();
  };
  struct Case {
    std::string content;
    std::string mode;                 // adopted, with the tunnel file on disk
    std::optional<int> client_mtu;    // of the adopted relay record; none: no record
    std::vector<std::string> warned;  // pieces of the warning; empty: no warning
  } cases[] = {
      {with("client_mtu", 70000), RELAY, 1340, {"relay.client_mtu", "70000", "1340"}},
      {with("client_mtu", 100), RELAY, 1340, {"relay.client_mtu", "100", "1340"}},
      {with("client_mtu", "abc"), RELAY, 1340, {"relay.client_mtu", "abc", "1340"}},
      {with("client_mtu", 1e308), RELAY, 1340, {"relay.client_mtu", "1e+308", "1340"}},
      {with("tunnel_mtu", -5), RELAY, 1340, {"relay.tunnel_mtu", "-5", "1420"}},
      {with("client_mtu", 1280), RELAY, 1280, {}},
      {with("client_mtu", nullptr), RELAY, 1340, {}},
      {with("endpoint", "sin puerto"), RELAY, std::nullopt, {"'relay'", "endpoint"}},
      {R"({"mode": "relay", "relay": "x"})", RELAY, std::nullopt, {"'relay'", "\"x\""}},
      {R"({"mode": 5})", RELAY, std::nullopt, {"'mode'", "5"}},
      {R"({"mode": "direct", "relay": 7})", DIRECT, std::nullopt, {}},
      {"{", RELAY, std::nullopt, {"no es JSON"}},
      {"[1, 2]", RELAY, std::nullopt, {"[1,2]"}},
      {std::string("\xff\xfe", 2), RELAY, std::nullopt, {"no es JSON"}},
  };
  // Damage is contained at the smallest level that works. A bad MTU costs only that number: 70000
  // or 100 becomes 1340 and the record stays. A bad endpoint costs the whole record, since nothing
  // can connect without it, but the mode stays relay. A file that cannot be read, or has no known
  // mode, leaves the tunnel configuration to decide. A null MTU counts as not given and is not
  // worth a warning.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    veltra::write_file_atomic(dir / MODE_FILE, c.content);
    // Created before the coordinator, so that lines logged during the start are caught.
    veltra::testing::LogLines log;
    auto co = make(/*with_api=*/false);
    tunnel->conf = true;
    // The tunnel is configured in every row, so RELAY may come from the file or from the fallback.
    // Only the row with a saved "direct" can give DIRECT.
    EXPECT_EQ(co->adopt(), c.mode);
    auto info = co->relay_info();
    EXPECT_EQ(info.has_value(), c.client_mtu.has_value());
    // The row with a bad tunnel_mtu also expects 1340: its client_mtu was good and must not be
    // touched by the repair of the other.
    if (info && c.client_mtu) EXPECT_EQ(relay_client_mtu(*info), *c.client_mtu);
    std::vector<std::string> warnings;
    // Searching from position 0 only accepts the word at the start of the line, not somewhere
    // inside it.
    for (const auto& line : log.lines())
      if (line.rfind("WARNING ", 0) == 0) warnings.push_back(line);
    if (c.warned.empty()) {
      EXPECT_TRUE(warnings.empty()) << (warnings.empty() ? "" : warnings[0]);
      continue;
    }
    // One file gives one warning, never a series. Stopping here on a mismatch also protects the
    // reads of warnings[0] below.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find((dir / MODE_FILE).string()), std::string::npos) << warnings[0];
    for (const auto& piece : c.warned) EXPECT_NE(warnings[0].find(piece), std::string::npos) << warnings[0];
  }
}

// The clock does not move in this test, so the watchdog has to take a new reading at every check.
// If it reused a recent one, as reevaluate does, a single bad moment would be counted twice.
TEST_F(Coordinator, WatchdogNeedsTwoBlockedReadingsInARow) {
  auto c = make();
  c->adopt();
  script({CGNAT, PUBLIC_ON_ROUTER, CGNAT, CGNAT});
  EXPECT_TRUE(c->watchdog().empty());  // blocked once
  EXPECT_TRUE(c->watchdog().empty());  // open: the streak starts again
  EXPECT_TRUE(c->watchdog().empty());  // blocked once
  EXPECT_EQ(c->mode(), DIRECT);
  // The streak over the four readings runs 1, 0, 1, 2, and the switch comes only at 2.
  auto lines = c->watchdog();  // blocked twice in a row
  EXPECT_EQ(lines.front(), "Se activa el modo relay: el router no tiene IP pública propia (CGNAT).");
  EXPECT_EQ(c->mode(), RELAY);
}

// A reported change takes the place of the second check, so one blocked check is enough. The
// diagnosis itself is still confirmed: a NO_UPNP is read twice before it counts.
TEST_F(Coordinator, AReportedChangeActsAtTheNextCheckOnceConfirmed) {
  auto c = make();
  c->adopt();
  script({NO_UPNP, NO_UPNP});
  c->pedir_revision("el router ya no responde");
  c->watchdog();
  EXPECT_EQ(diagnoses, 2);  // the no-UPnP reading was repeated
  EXPECT_EQ(c->mode(), RELAY);

  // The note serves one check only, even when that check found the network open.
  auto d = make();
  d->adopt();
  script({PUBLIC_ON_ROUTER, CGNAT});
  // The note is used up by the first check, which finds the network open. The CGNAT that follows
  // is an ordinary first blocked reading and changes nothing.
  d->pedir_revision();
  EXPECT_TRUE(d->watchdog().empty());
  EXPECT_TRUE(d->watchdog().empty());  // one blocked reading, not urgent any more
  EXPECT_EQ(d->mode(), DIRECT);
}

// Without auto_direct an open network is only reported, because going back would oblige the
// clients to fetch their configuration again.
TEST_F(Coordinator, RelayedMachineReportsAnOpenNetworkButStaysWithoutAutoDirect) {
  auto c = make();
  c->apply(parse_provisioning(Json{{"mode", "relay"}, {"relay", relay_record()}}));
  // A relayed tunnel that is not online is treated as silent and registered again; with this set,
  // the checks go on to examine the network.
  tunnel->online = true;
  script({PUBLIC_ON_ROUTER});
  const std::string advice =
      "El router ya admite conexiones directas. El relay sigue activo: cambiar de modo obliga a los clientes a "
      "descargar otra vez su configuración.";
  // One open reading says nothing yet; the advice needs two in a row, like a switch does. It is
  // then repeated at each check while the network stays open.
  EXPECT_TRUE(c->watchdog().empty());
  EXPECT_EQ(c->watchdog(), Lines{advice});
  EXPECT_EQ(c->watchdog(), Lines{advice});
  EXPECT_EQ(c->mode(), RELAY);
  EXPECT_EQ(api->disables, 0);
}

TEST_F(Coordinator, AutoDirectReturnsAfterTwoOpenReadingsAndOneBlockedResets) {
  // Has to come before make(), which builds its Settings from this data.
  settings_data["relay"] = {{"auto_direct", true}};
  auto c = make();
  c->apply(parse_provisioning(Json{{"mode", "relay"}, {"relay", relay_record()}}));
  tunnel->online = true;
  // The streak of open readings runs 1, 0, 1, 2: the CGNAT in second place cancels the first one,
  // so only the fourth check switches.
  script({PUBLIC_ON_ROUTER, CGNAT, PUBLIC_ON_ROUTER, PUBLIC_ON_ROUTER});
  EXPECT_TRUE(c->watchdog().empty());
  EXPECT_TRUE(c->watchdog().empty());
  EXPECT_TRUE(c->watchdog().empty());
  EXPECT_EQ(c->mode(), RELAY);
  auto lines = c->watchdog();
  // The lines tell the order of the return: the port is released at the backend, the tunnel is
  // stopped, and then the clients' side is explained.
  EXPECT_EQ(lines, (Lines{"Puerto liberado en el relay.", "Túnel al relay detenido.",
                          "Los clientes vuelven a conectar directamente a tu conexión."}));
  EXPECT_EQ(c->mode(), DIRECT);
  EXPECT_EQ(api->disables, 1);
}

// A tunnel just raised may not have had its first handshake, so silence is excused for
// GRACIA_SALUDO seconds. Registering again at once would keep interrupting a connection that is
// still forming.
TEST_F(Coordinator, ASilentTunnelGetsGraceOnlyRightAfterItWasRaised) {
  auto c = make(/*with_api=*/false);
  c->handle_order(Json{{"action", "move"}, {"relay", relay_record()}});
  // Drops the enable made by the order, so that what appears from here on is the watchdog's doing.
  tunnel->calls.clear();
  now += GRACIA_SALUDO - 1;
  EXPECT_TRUE(c->watchdog().empty());
  EXPECT_TRUE(tunnel->calls.empty());
  // One second short of the grace before, one second past it now.
  now += 2;
  auto lines = c->watchdog();  // up but silent past the grace: registered again
  // With no backend to ask, the record in force is used again.
  EXPECT_EQ(tunnel->calls, std::vector<std::string>{"enable 198.51.100.7:51999"});
  EXPECT_EQ(lines.front(), "Túnel al relay levantado (198.51.100.7:51999).");
}

TEST_F(Coordinator, OrdersAndPlans) {
  auto c = make(/*with_api=*/false);
  // An order that carries its own record is obeyed without a backend; "rotate" raises the new
  // endpoint just as "move" does.
  EXPECT_EQ(c->handle_order(Json{{"action", "rotate"}, {"relay", relay_record("192.0.2.50:51999")}}).front(),
            "Túnel al relay levantado (192.0.2.50:51999).");
  EXPECT_EQ(c->mode(), RELAY);
  EXPECT_EQ(c->handle_order(Json{{"action", "direct"}}),
            (Lines{"Túnel al relay detenido.", "Los clientes vuelven a conectar directamente a tu conexión."}));
  EXPECT_EQ(c->mode(), DIRECT);
  // A message that is not a map, or whose plan is not one, is ignored. Only the third, with a real
  // plan and a boolean false, turns enabled() off.
  EXPECT_TRUE(c->handle_plan(Json("nada")).empty());
  EXPECT_TRUE(c->handle_plan(Json{{"plan", "premium"}}).empty());
  EXPECT_TRUE(c->handle_plan(Json{{"plan", {{"name", "free"}, {"relay", false}}}}).empty());
  EXPECT_FALSE(c->enabled());

  // With a backend, reconfigure without a record reads the provisioning.
  auto d = make();
  api->provisioning_answer = Json{{"mode", "relay"}, {"relay", relay_record("192.0.2.60:51999")}};
  // The backend's confirmation brings no record, so the one in the provisioning must be used.
  api->enable_answer = std::nullopt;
  // An order with no action at all is handled like a reconfigure.
  d->handle_order(Json::object());
  EXPECT_EQ(d->mode(), RELAY);
  api->provisioning_error = "sin red";
  EXPECT_EQ(d->refresh(), Lines{"No se pudo consultar el backend: sin red"});
  // Failing to reach the backend is no reason to change: the relay in force stays.
  EXPECT_EQ(d->mode(), RELAY);
}

// A plan that gains the relay matters only to a machine in direct mode. It looks at the network
// straight away instead of waiting for the watchdog, and a machine already relayed has nothing to
// do.
TEST_F(Coordinator, PlanEnablingRelayReevaluatesOnlyWhenNotRelayed) {
  auto c = make();
  script({CGNAT});
  c->apply(parse_provisioning(Json{{"mode", "direct"}, {"plan", {{"relay", false}}}}));
  EXPECT_EQ(c->mode(), DIRECT);
  auto lines = c->handle_plan(Json{{"plan", {{"name", "pro"}, {"relay", true}}}});
  EXPECT_EQ(lines.front(), "Se activa el modo relay: el router no tiene IP pública propia (CGNAT).");
  EXPECT_EQ(c->mode(), RELAY);
  // The same plan a second time gives no lines, because the mode is already relay.
  EXPECT_TRUE(c->handle_plan(Json{{"plan", {{"name", "pro"}, {"relay", true}}}}).empty());
}

TEST_F(Coordinator, ReevaluateSwitchesBackAndBackendFailuresBecomeLines) {
  auto c = make();
  script({CGNAT});
  c->apply(parse_provisioning(Json{{"mode", "direct"}}));
  ASSERT_EQ(c->mode(), RELAY);
  // Long enough for the held reading to expire; otherwise reevaluate would answer from the old
  // CGNAT.
  now += 100;
  script({PUBLIC_ON_ROUTER});
  api->disable_error = "HTTP 502";
  auto lines = c->reevaluate();
  // Releasing the port is a courtesy to the backend and not a condition: the failure becomes a
  // line, the error is kept, and the machine goes direct.
  EXPECT_EQ(lines.front(), "No se pudo avisar al backend: HTTP 502");
  EXPECT_EQ(c->mode(), DIRECT);  // direct all the same
  EXPECT_EQ(c->last_error(), "HTTP 502");

  now += 100;
  script({CGNAT});
  api->enable_error = "HTTP 403 El plan no incluye el modo relay.";
  lines = c->reevaluate();
  // In the other direction the backend is needed. With its error and no stored record there is
  // nothing to raise, so the mode stays direct.
  EXPECT_EQ(lines.back(), "No se pudo activar el modo relay: HTTP 403 El plan no incluye el modo relay.");
  EXPECT_EQ(c->mode(), DIRECT);

  now += 100;
  // The error is tested before the answer in the fake, so it must be cleared for the new answer to
  // be seen.
  api->enable_error.reset();
  api->enable_answer = Json{{"detail", "nada"}};
  lines = c->reevaluate();
  // An answer without an endpoint is no relay record. The provisioning applied here brought none
  // to fall back on, unlike the relay case tested earlier.
  EXPECT_EQ(lines.back(), "El backend no devolvió los datos del relay.");
  EXPECT_EQ(c->last_error(), "el backend no devolvió los datos del relay");
  EXPECT_EQ(c->mode(), DIRECT);
}

// A relay record that cannot be used is refused with a clear message; mode and
// record in force stay as they were.
TEST_F(Coordinator, BadRelayRecordsAreRefusedWithoutChangingTheMode) {
  auto c = make(/*with_api=*/false);
  // Puts a good record in force first, so there is something that a bad one could spoil.
  c->handle_order(Json{{"action", "move"}, {"relay", relay_record()}});
  struct Case {
    std::string field;
    Json value;  // null: removed
    std::string message;
  } cases[] = {
      {"endpoint", nullptr, "falta 'endpoint' en los datos del relay"},
      {"public_key", "", "falta 'public_key' en los datos del relay"},
      {"tunnel_ip", nullptr, "falta 'tunnel_ip' en los datos del relay"},
      {"endpoint", "relay.example.net", "'endpoint' no valido en los datos del relay: se espera host:puerto"},
      {"endpoint", "1.2.3.4:99999", "'endpoint' no valido en los datos del relay: se espera host:puerto"},
  };
  for (const auto& k : cases) {
    Json record = relay_record("192.0.2.99:51999");
    // Removing the key and emptying it are different faults for a reader; the public_key row shows
    // that an empty text counts as missing too.
    if (k.value.is_null()) record.erase(k.field);
    else record[k.field] = k.value;
    auto lines = c->handle_order(Json{{"action", "move"}, {"relay", record}});
    // The failure reaches the caller as a line with its cause, and last_error keeps the bare
    // cause. The port 99999 is refused like an endpoint with no port, since it exceeds 65535.
    EXPECT_EQ(lines, Lines{"No se pudo levantar el túnel al relay: " + k.message}) << k.field;
    EXPECT_EQ(c->last_error(), k.message);
    EXPECT_EQ(c->mode(), RELAY);
    // The record is replaced only once the tunnel has accepted the new one, so the first endpoint
    // is still there after every failed order.
    EXPECT_EQ((*c->relay_info())["endpoint"], "198.51.100.7:51999");
  }
}

// Decisions come from the watchdog thread, order workers and the
// application's workers at once; the ports thread only leaves a note. A
// decision must act on the mode it read: the backend is asked for a relay only
// by a machine that is not relayed, and told to release it only by one that
// is, however the other threads interleave.
TEST_F(Coordinator, DecisionsFromSeveralThreadsActOnTheModeTheyRead) {
  settings_data["relay"] = {{"auto_direct", true}};
  auto probe = make();  // builds the fake tunnel
  tunnel->online = true;
  // The backend fake must exist before the coordinator it watches, so this pointer is filled in
  // once the coordinator is built and before any thread starts.
  RelayCoordinator* coord = nullptr;
  std::atomic<int> stale{0};

  // Looks at the coordinator's mode at the moment of each request, before the base class records
  // it. The fakes' lists and counters have no lock of their own, so they too rely on decisions
  // running one at a time.
  class WatchingApi : public FakeApi {
   public:
    std::function<void(bool enabling)> check;
    Json relay_enable(const std::string& key) override {
      check(true);
      return FakeApi::relay_enable(key);
    }
    void relay_disable() override {
      check(false);
      FakeApi::relay_disable();
    }
  };
  auto watching = std::make_shared<WatchingApi>();
  watching->check = [&](bool enabling) {
    // Counts a request that contradicts the mode: asking for a relay while in RELAY gives true ==
    // true, and releasing one while in DIRECT gives false == false. The two proper cases compare
    // unequal.
    if ((coord->mode() == RELAY) == enabling) ++stale;
    // Holds the decision open for a moment, which gives the other threads a chance to step in
    // between reading the mode and acting on it.
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  };
  std::atomic<int> readings_made{0};
  RelayCoordinator::Options o;
  o.api = watching;
  o.tunnel = tunnel;
  o.clock = [this] { return now; };
  o.diagnose = [&] {
    int n = readings_made++;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    // Readings change in pairs: 0 and 1 are open, 2 and 3 are CGNAT, 4 and 5 open again. Streaks
    // of two can therefore complete, and the mode keeps moving both ways.
    return reading((n / 2) % 2 ? CGNAT : PUBLIC_ON_ROUTER);
  };
  o.on_change = [&](const std::string& mode, const Lines&) {
    if ((mode == RELAY) != tunnel->up) ++stale;  // announced mode and tunnel agree
  };
  // Declared after everything its callbacks refer to, so it is destroyed before them.
  RelayCoordinator c(Settings(settings_data), nullptr, std::move(o));
  coord = &c;

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 900; ++i) c.watchdog();
  });
  threads.emplace_back([&] {
    // Orders force the mode back and forth regardless of the network, so they cut across the
    // decisions of the watchdog and of reevaluate.
    for (int i = 0; i < 450; ++i) {
      c.handle_order(Json{{"action", "move"}, {"relay", relay_record()}});
      c.handle_order(Json{{"action", "disable"}});
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 450; ++i) c.reevaluate();
  });
  threads.emplace_back([&] {
    // This thread has no count of its own. It keeps leaving notes and reading the status for as
    // long as the others work, and any status it sees must hold a complete mode.
    while (!stop) {
      c.pedir_revision();
      auto s = c.status();
      EXPECT_TRUE(s["mode"] == DIRECT || s["mode"] == RELAY);
    }
  });
  // Joins all but the last thread, which only ends once stop is set; joining it here would wait
  // forever.
  for (size_t i = 0; i + 1 < threads.size(); ++i) threads[i].join();
  stop = true;
  threads.back().join();
  EXPECT_EQ(stale.load(), 0);
  // Without these two checks the test could pass with no release or no request ever made, and so
  // nothing compared.
  EXPECT_GT(watching->disables, 0);
  EXPECT_FALSE(watching->enable_keys.empty());
  EXPECT_EQ(c.mode() == RELAY, tunnel->up);
}

TEST_F(Coordinator, ServiceLogsEachLineAndSurvivesTunnelFailures) {
  // The service shares ownership of the coordinator, and the fixture hands out a unique one.
  auto c = std::shared_ptr<RelayCoordinator>(make(/*with_api=*/false));
  c->handle_order(Json{{"action", "move"}, {"relay", relay_record()}});
  // Takes the tunnel past its grace, so the service's first check tries to raise it again and
  // meets the failure.
  now += 100;
  tunnel->fail_enable = true;  // the silent tunnel cannot be raised again
  // With an hour between checks, the error can appear within the 30 seconds below only if the
  // first check runs soon after start().
  RelayService service(c, 3600);
  service.start();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls instead of sleeping a fixed time: the test goes on as soon as the error shows, and the
  // limit matters only when it never does.
  while (!service.last_error() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(service.last_error());
  EXPECT_NE(service.last_error()->find("wg-quick up: fallo"), std::string::npos);
  // An exception in one check is recorded and the service keeps running, so a later check can
  // still recover the tunnel.
  EXPECT_TRUE(service.running());
  service.stop();
}

}  // namespace
}  // namespace ostrel
