// The desktop application's agent controller without a backend or a router:
// the link data it keeps on this machine, its state while stopped, the start
// on a host with its own public address, and the lines it queues for the
// activity log. Peers are an in-memory backend; outside programs a fake runner.
#include "integration/agent_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "../ostrel/relay_fakes.h"
#include "../ostrel/websocket/fake_peer_backend.h"
#include "base/files.h"
#include "base/log.h"
#include "fake_process_runner.h"
#include "i18n.h"
#include "ostrel/agentfiles.h"
#include "runlock.h"
#include "temp_dir.h"

namespace veltra {
namespace {

namespace fs = std::filesystem;
using ostrel::testing::FakePeerBackend;
using testing::FakeProcessRunner;
using testing::TempDir;

// Also the default of signed_in_, so the saved link and the session belong to the same account
// unless a test changes one of them.
constexpr const char* kEmail = "ana@example.com";

bool contains(const Lines& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// Keeps the order of the rows, so comparing the result checks the order of the clients as well as
// their names.
std::vector<std::string> names_of(const Json& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row["name"]);
  return out;
}

// A fresh directory, configuration, peer backend and clock for each test. The hooks in env_ that
// capture this read signed_in_ and now_ when they are called, so changing those members reaches a
// controller that already exists. Tests that replace a hook itself do it before make().
class AgentControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log file is set up in the data directory, where log() reads it back; several tests check
    // a failure by its log line because the call itself does not throw.
    setup_logging(data());
    // The backend and the probe both point at the loopback address, so what the tests configure
    // here stays on this machine.
    dir_.write("config.ini", "[agent]\ndata_dir = " + data().string() +
                                 "\n[wireguard]\nlisten_port = 51820\ninterface_name = wg-prueba\n"
                                 "[backend]\nbase_url = http://127.0.0.1:9\n"
                                 "[network]\nprobe_host = 127.0.0.1\nprobe_port = 9\n");
    config_ = std::make_unique<Config>(dir_ / "config.ini");
    backend_ = std::make_shared<FakePeerBackend>(data() / "clients");
    // The fixture keeps its own pointer to the same backend, so a test can add clients or switch
    // on failures behind the controller's back.
    env_.backend = backend_;
    env_.signed_in_email = [this] { return signed_in_; };
    // Not our address by default. The tests that need a start to succeed set this to true, which
    // takes the router out of the start.
    env_.public_address_is_ours = [] { return false; };
    env_.diagnose = [] { return Json{{"classification", "public_ip_on_router"}, {"host_public_ip", false}}; };
    env_.clock = [this] { return now_; };
  }

  // The null argument is the REST client: every controller made here has none. Calling make()
  // again gives a new controller over the same data directory, as after a restart of the
  // application.
  std::unique_ptr<AgentController> make() { return std::make_unique<AgentController>(*config_, nullptr, env_); }
  fs::path data() const { return dir_ / "data"; }
  // Built from the same configuration the controller gets, so save_agent_yaml() writes the
  // agent.yaml that the controller will read.
  ostrel::Settings settings() const { return ostrel::Settings(config_->agent_overrides()); }
  void save_agent_yaml(const Json& data) { ostrel::write_agent_yaml(settings(), data); }
  Json agent_yaml() const { return parse_yaml(read_file(data() / "agent.yaml").value_or("")); }
  std::string log() const { return read_file(data() / LOG_FILE_NAME).value_or(""); }

  // A complete record for a start. Tests blank or erase a single field of their copy to reach one
  // failure, so a field dropped from here would change what they prove.
  static Json ready_record() {
    return Json{{"state", "ready"},
                {"device_token", "dt-1"},
                {"email", kEmail},
                {"ws_token", "ws-1"},
                {"vpn_name", "Casa de Begoña"},
                {"vpn_port", 51820},
                {"upnp_config", Json::array({Json{{"Name", "VPN"},
                                                  {"Protocol", "UDP"},
                                                  {"ExternalPort", 51820},
                                                  {"InternalPort", 51820},
                                                  {"Active", true}}})}};
  }

  // Declared first and therefore destroyed last: the directory outlives the configuration and the
  // backend that use it.
  TempDir dir_;
  std::unique_ptr<Config> config_;
  std::shared_ptr<FakePeerBackend> backend_;
  AgentController::Environment env_;
  std::string signed_in_ = kEmail;
  // Seconds. It moves only when a test adds to it.
  double now_ = 1000;
};

TEST_F(AgentControllerTest, StoppedControllerReportsNeutralStateAndIgnoresAgentEvents) {
  auto controller = make();
  Json s = controller->status();
  EXPECT_FALSE(s["running"]);
  EXPECT_EQ(s["mode"], "direct");
  EXPECT_FALSE(s["no_nat"]);
  for (const char* key : {"relay_online", "relay_available", "plan_no_relay", "plan_known", "status_connected",
                          "commands_connected"})
    EXPECT_EQ(s[key], false) << key;
  for (const char* key : {"upnp", "upnp_error", "plan_name", "relay_name", "relay_endpoint", "relay_error",
                          "relay_refused", "public_ip", "local_ip", "upnp_diagnose"})
    EXPECT_TRUE(s[key].is_null()) << key;
  EXPECT_EQ(s["commands"], Json::array());
  EXPECT_EQ(s["connected_users"], Json::array());
  // The checks above name 21 keys and the total is 22, so a field added to status() or taken from
  // it has to be counted here too.
  EXPECT_EQ(s.size(), 22u) << s.dump();

  // Orders and router changes that arrive while nothing serves change nothing.
  controller->_on_relay_order(Json{{"action", "reconfigure"}});
  // The same kind of order queues two lines once the controller is serving, as the test of a start
  // on a public address shows; here it must leave the queue empty.
  controller->_on_plan_order(Json{{"plan", {{"name", "Pro"}, {"relay", true}}}});
  controller->_on_upnp_change(Json{{"router", false}});
  EXPECT_TRUE(controller->take_lines().empty());
  EXPECT_TRUE(controller->connection_summary().empty());
  EXPECT_TRUE(controller->apply_connection_mode().empty());
  EXPECT_TRUE(controller->pause_serving().empty());
  EXPECT_TRUE(controller->recheck_network().empty());
}

TEST_F(AgentControllerTest, LinkIsReadOncePerMinuteAndAFailureCachesAnEmptyRecord) {
  int reads = 0;
  bool fail = false;
  // Captures the two locals by reference, which works because they are declared before the
  // controller and so outlive it.
  env_.read_link = [&] {
    ++reads;
    if (fail) throw std::runtime_error("sin interfaz");
    return Json{{"interface", "eth0"}, {"kind", "ethernet"}};
  };
  auto controller = make();
  EXPECT_EQ(controller->link_info()["interface"], "eth0");
  // The first read was at 1000. At 1059 the record is still fresh and is reused; at 1061, after
  // the next step, it is too old and is read again.
  now_ += 59;
  EXPECT_EQ(controller->link_info()["interface"], "eth0");
  EXPECT_EQ(reads, 1);

  now_ += 2;
  fail = true;
  // The failed read gives an empty object instead of an exception or the old eth0 record. The
  // second call comes at the same time and finds that empty record cached, so the count stays at 2
  // and a broken reader is not asked on each refresh.
  EXPECT_EQ(controller->link_info(), Json::object());
  EXPECT_EQ(controller->link_info(), Json::object());
  EXPECT_EQ(reads, 2);
  EXPECT_NE(log().find("no se pudo leer el enlace: sin interfaz"), std::string::npos) << log();
}

TEST_F(AgentControllerTest, ALockKeptThroughAStopGoesWithTheShutDownAndALateStartTakesNothing) {
  FakeProcessRunner runner;
  // Declared before the controller, so the fake runner is still in place when the controller is
  // destroyed at the end of the test.
  ScopedProcessRunner scoped(runner);
  env_.public_address_is_ours = [] { return true; };
  auto controller = make();
  controller->start(ostrel::parse_provisioning(ready_record()));
  ASSERT_TRUE(controller->running());
  // Stopped but still holding the lock while link data is being deleted.
  controller->stop(/*keep_lock=*/true);
  EXPECT_FALSE(controller->running());
  // The holder is read from the data directory, not from the controller, so this shows what
  // another process would see: the application still owns the place although it no longer serves.
  EXPECT_EQ(RunLock(data()).holder()["owner"], "app");
  // Unlike stop(), this is final. It releases the lock that keep_lock left behind, and from then
  // on start() throws before taking the lock again.
  controller->shut_down();
  EXPECT_FALSE(controller->running());
  EXPECT_TRUE(RunLock(data()).holder().empty());
  // A job that was already on its way when the window ended.
  EXPECT_THROW(controller->start(ostrel::parse_provisioning(ready_record())), AgentError);
  EXPECT_FALSE(controller->running());
  EXPECT_TRUE(RunLock(data()).holder().empty());
  controller->stop();  // still harmless
}

TEST_F(AgentControllerTest, StartWithoutRouterPortsFailsAfterTakingTheLock) {
  auto controller = make();
  Json record = ready_record();
  // The address is not ours in this test, so the router would have to be mapped and there are no
  // ports to ask it for.
  record.erase("upnp_config");
  try {
    controller->start(ostrel::parse_provisioning(record));
    FAIL() << "no error";
  } catch (const AgentError& e) {
    EXPECT_EQ(std::string(e.what()), t("agent.no_upnp_config"));
    EXPECT_NE(std::string(e.what()), "agent.no_upnp_config");  // a text, not the key
  }
  EXPECT_FALSE(controller->running());
  // The exception leaves the lock taken, so whoever calls start() must call stop() after a failure
  // as well. The credentials are not written yet at this point: a failed start leaves no saved
  // link.
  EXPECT_EQ(RunLock(data()).holder()["owner"], "app");
  EXPECT_FALSE(fs::exists(data() / "agent.yaml"));
  controller->stop();
  EXPECT_TRUE(RunLock(data()).holder().empty());
}

TEST_F(AgentControllerTest, StartOnAHostWithItsOwnPublicAddressServesWithoutRouterMapping) {
  FakeProcessRunner runner;
  ScopedProcessRunner scoped(runner);
  env_.public_address_is_ours = [] { return true; };
  auto controller = make();
  Json record = ready_record();
  // Neither name exists in the backend yet. The start has to create them, and because their keys
  // are then new it ends with the line that says so.
  record["clients"] = Json::array({"movil", "portatil"});

  Lines lines = controller->start(ostrel::parse_provisioning(record));
  // The window says what was done; the file's place is for the application log.
  EXPECT_TRUE(contains(lines, t("agent.ports_saved"))) << Json(lines).dump();
  EXPECT_FALSE(contains(lines, data().string())) << Json(lines).dump();
  EXPECT_NE(log().find((data() / "UPNP_conf.yaml").string()), std::string::npos);
  EXPECT_TRUE(contains(lines, t("agent.upnp_not_needed"))) << Json(lines).dump();
  EXPECT_TRUE(contains(lines, "127.0.0.1:9")) << Json(lines).dump();  // connecting to the backend host
  EXPECT_FALSE(contains(lines, t("agent.upnp_started", {{"interval", "120"}})));
  // The connection mode, then the account's clients made anew here.
  ASSERT_GE(lines.size(), 2u);
  // Counted from the end because the lines before these two may vary. The size is asserted first,
  // since size() - 2 is unsigned and would wrap around on a shorter list.
  EXPECT_EQ(lines[lines.size() - 2], t("agent.direct_active"));
  EXPECT_EQ(lines.back(), t("agent.clients_new_keys"));
  EXPECT_EQ(backend_->list_clients(), (std::vector<std::string>{"movil", "portatil"}));

  Json s = controller->status();
  EXPECT_TRUE(s["running"]);
  EXPECT_TRUE(s["no_nat"]);
  EXPECT_TRUE(s["upnp"].is_null());
  EXPECT_TRUE(s["relay_available"]);  // no plan yet: a relay may be requested
  EXPECT_EQ(RunLock(data()).holder()["owner"], "app");
  // The ports file is written even though no router mapping is needed on this host.
  EXPECT_EQ(read_file(data() / "UPNP_conf.yaml").value_or("").find("51820") != std::string::npos, true);

  Json saved = agent_yaml();
  std::vector<std::string> keys;
  for (auto it = saved.begin(); it != saved.end(); ++it) keys.push_back(it.key());
  // The order matters as well as the names. The record's state and upnp_config are left out of
  // agent.yaml; the ports have their own file.
  EXPECT_EQ(keys, (std::vector<std::string>{"device_token", "email", "ws_token", "vpn_name", "vpn_port", "clients"}));
  EXPECT_EQ(saved["clients"], Json::array({"movil", "portatil"}));
  // Looks at the raw text, not the parsed value, so it proves that the ñ is written as it is and
  // not as an escape.
  EXPECT_NE(read_file(data() / "agent.yaml").value_or("").find("Casa de Begoña"), std::string::npos);

  // A plan order queues the change (an unnamed plan gives an empty name) and the summary, in order.
  controller->_on_plan_order(Json{{"plan", {{"relay", false}}}});
  EXPECT_EQ(controller->take_lines(), (Lines{t("agent.plan_changed", {{"plan", ""}}), t("agent.direct_active")}));
  EXPECT_TRUE(controller->status()["plan_no_relay"]);
  EXPECT_TRUE(controller->status()["plan_known"]);
  // take_lines() empties the queue, and reading the status in between adds nothing to it.
  EXPECT_TRUE(controller->take_lines().empty());

  // Without keep_lock a stop gives the lock back at once.
  controller->stop();
  EXPECT_FALSE(controller->running());
  EXPECT_TRUE(RunLock(data()).holder().empty());
  EXPECT_EQ(controller->status()["mode"], "direct");
}

TEST_F(AgentControllerTest, WithoutARestClientABlockedNetworkStaysDirectAndTheRecheckSaysWhy) {
  FakeProcessRunner runner;
  ScopedProcessRunner scoped(runner);
  env_.public_address_is_ours = [] { return true; };  // no router to ask
  // The diagnosis says the network is blocked while the hook above says the address is ours. The
  // two are separate inputs: the hook lets the start go on without a router, the diagnosis decides
  // whether a relay is needed.
  env_.diagnose = [] { return Json{{"classification", "router_wan_private_or_cgnat"}, {"host_public_ip", false}}; };
  auto controller = make();
  Lines lines = controller->start(ostrel::parse_provisioning(ready_record()));
  EXPECT_EQ(lines.back(), t("agent.direct_active")) << Json(lines).dump();
  EXPECT_EQ(controller->status()["mode"], "direct");
  EXPECT_NE(log().find("Este servicio no puede pedir el relay"), std::string::npos);

  std::map<std::string, std::string> port{{"port", "51820"}};
  // The recheck returns its lines to the caller instead of queueing them: first what the network
  // is like, then the resulting mode.
  EXPECT_EQ(controller->recheck_network(), (Lines{t("agent.net_cgnat", port), t("agent.direct_active")}));
  // A plan without relay: the network still needs one, and the line says the plan is why.
  controller->_on_plan_order(Json{{"plan", {{"name", "Gratis"}, {"relay", false}}}});
  EXPECT_EQ(controller->take_lines(),
            (Lines{t("agent.plan_changed", {{"plan", "Gratis"}}), t("agent.direct_active")}));
  // Same network and same mode as in the recheck before, but the second line changes from
  // direct_active to relay_not_in_plan because the plan is now known to have no relay.
  EXPECT_EQ(controller->recheck_network(), (Lines{t("agent.net_cgnat", port), t("agent.relay_not_in_plan")}));
  EXPECT_EQ(controller->status()["plan_name"], "Gratis");
  // False only now: with no plan known, a started controller reports the relay as available.
  EXPECT_FALSE(controller->status()["relay_available"]);
}

// Needs no fixture, as network_summary() is static and works from its three arguments alone.
TEST(AgentControllerNetworkWords, AdviceThatTheRelayMadeMootIsNotGiven) {
  const std::map<std::string, std::string> port{{"port", "51820"}};
  struct Case {
    const char* what;
    std::optional<Json> diagnosis;
    bool via_relay;
    Lines expected;
  };
  // The order of precedence shows in the rows: host_public_ip wins over the classification, and no
  // diagnosis or an unknown classification gives no line at all. Going through the relay changes
  // the words for NO_UPNP, while CGNAT gives the same line either way.
  for (const Case& c : std::vector<Case>{
           {"no diagnosis yet", std::nullopt, false, {}},
           {"no UPnP, direct: the way out is advised", Json{{"classification", ostrel::NO_UPNP}}, false,
            {t("agent.net_no_upnp", port)}},
           {"no UPnP, through the relay: why the relay serves, no advice",
            Json{{"classification", ostrel::NO_UPNP}}, true, {t("agent.net_no_upnp_relay", port)}},
           {"CGNAT through the relay says so as it is", Json{{"classification", ostrel::CGNAT}}, true,
            {t("agent.net_cgnat", port)}},
           {"own public address wins", Json{{"classification", ostrel::NO_UPNP}, {"host_public_ip", true}}, true,
            {t("agent.net_no_nat", port)}},
           {"unknown classification", Json{{"classification", "something_new"}}, true, {}},
       }) {
    EXPECT_EQ(AgentController::network_summary(c.diagnosis, 51820, c.via_relay), c.expected) << c.what;
  }
  // The rows above compare against t() and would pass with any wording, so this one looks at the
  // words themselves: the relay text must not advise opening the port by hand.
  EXPECT_EQ(t("agent.net_no_upnp_relay", port).find("by hand"), std::string::npos);
}

TEST_F(AgentControllerTest, RememberedClientsDecideWhatThePanelLists) {
  // The three clients exist in the backend in every case, so any difference in what is listed
  // comes from agent.yaml.
  for (const char* name : {"movil", "portatil", "tablet"}) backend_->add_client(name);
  // The email has capitals and blanks around it on purpose: the cases that keep it must still
  // count as the signed-in account.
  Json base{{"device_token", "dt"}, {"email", " Ana@Example.com "}, {"ws_token", "ws"}, {"vpn_name", nullptr},
            {"vpn_port", nullptr}};
  struct Case {
    const char* what;
    // Three states to keep apart: no value means no file, a JSON null means a file without the
    // clients key, and an array is written as it is.
    std::optional<Json> clients;  // nothing: no agent.yaml at all
    std::string email;
    std::vector<std::string> listed;
  };
  for (const Case& c : std::vector<Case>{
           {"no saved link", std::nullopt, "", {}},
           {"older file without a list", Json(nullptr), "", {"movil", "portatil", "tablet"}},
           {"list of this account", Json::array({"movil", "tablet"}), "", {"movil", "tablet"}},
           {"empty list of this account", Json::array(), "", {}},
           {"list of another account", Json::array({"movil"}), "otra@example.com", {}},
       }) {
    // The cases share one data directory, so the file of the case before has to go first. Removing
    // a file that is not there is no error.
    fs::remove(data() / "agent.yaml");
    if (c.clients) {
      Json saved = base;
      // A missing list and an empty one mean opposite things: with no key the panel lists every
      // local client, with an empty array it lists none.
      if (!c.clients->is_null()) saved["clients"] = *c.clients;
      if (!c.email.empty()) saved["email"] = c.email;
      save_agent_yaml(saved);
    }
    auto controller = make();
    EXPECT_EQ(names_of(controller->clients()), c.listed) << c.what;
    // The configuration file (what a QR code carries) only for the listed ones.
    for (const std::string name : {"movil", "portatil", "tablet"}) {
      const bool listed = std::find(c.listed.begin(), c.listed.end(), name) != c.listed.end();
      // A client the backend knows but the account does not list gives no configuration, the same
      // answer as for a name that does not exist.
      EXPECT_EQ(controller->client_config(name),
                listed ? read_file(backend_->client_conf_path(name)) : std::nullopt)
          << c.what << ": " << name;
    }
    // The name is not used as a path: "../movil" gives nothing even in the cases where movil is
    // listed.
    EXPECT_EQ(controller->client_config("../movil"), std::nullopt) << c.what;
    EXPECT_EQ(controller->client_config(""), std::nullopt) << c.what;
  }
}

TEST_F(AgentControllerTest, ClientRowsCarryNeutralValuesWhileNothingServes) {
  backend_->add_client("movil");
  auto controller = make();  // no agent.yaml: none of the local clients is this account's
  EXPECT_EQ(controller->clients(), Json::array());
  save_agent_yaml(Json{{"device_token", "dt"}, {"email", kEmail}, {"clients", Json::array({"movil"})}});
  auto again = make();
  EXPECT_EQ(again->clients(), Json::array({Json{{"name", "movil"}, {"connected", false}, {"last_seen", "-"},
                                                {"virtual_ip", "-"}, {"pinned", false}}}));
}

// The VPN address of a client comes from the peer backend itself, read in the
// background, not from a status message that may be 20 seconds away (here
// none ever comes: nothing serves).
TEST_F(AgentControllerTest, ClientAddressesComeFromThePeerBackendReadInTheBackground) {
  save_agent_yaml(Json{{"device_token", "dt"}, {"email", kEmail}, {"clients", Json::array({"movil", "tablet"})}});
  backend_->add_client("movil");
  backend_->add_client("tablet");
  auto controller = make();
  // Atomic because the callback runs on the background reader while the test thread polls the
  // count.
  std::atomic<int> reads{0};
  // Set before status() starts the reading, so that the end of the first read cannot be missed.
  controller->set_on_clients_read([&] { ++reads; });
  controller->status();  // what the window's refresh does: the reading starts in the background
  auto address_of = [&](const std::string& name) {
    for (const auto& row : controller->clients())
      if (row["name"] == name) return row["virtual_ip"].get<std::string>();
    return std::string("<none>");
  };
  // Waits up to 2000 steps of 5 ms, about 10 seconds, and leaves as soon as one read has ended.
  // Before that the rows may still lack the addresses.
  for (int i = 0; i < 2000 && reads.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GT(reads.load(), 0);
  // The fake backend gives out addresses in the order the clients were added: movil first with .2,
  // then tablet with .3.
  EXPECT_EQ(address_of("movil"), "10.8.0.2");
  EXPECT_EQ(address_of("tablet"), "10.8.0.3");
  // Showing the code pins the client; the row says so.
  EXPECT_FALSE(controller->pin_client("movil"));
  // The call returns false for movil and for this unknown name alike, so the pin is checked in the
  // rows and in the backend, not by the return value.
  EXPECT_FALSE(controller->pin_client("ghost"));
  EXPECT_FALSE(backend_->pin_of("ghost"));
  Json rows = controller->clients();
  EXPECT_TRUE(rows[0]["pinned"]);
  EXPECT_FALSE(rows[1]["pinned"]);
}

TEST_F(AgentControllerTest, ServesHereComparesEmailsWithoutCaseOrBlanks) {
  struct Case {
    const char* saved;  // nullptr: no agent.yaml
    const char* signed_in;
    bool serves;
  };
  // Blanks, a line break and capitals are ignored on both sides, the saved one and the signed-in
  // one. An empty session matches no saved email.
  for (const Case& c : std::vector<Case>{{" Ana@Example.COM\n", "ana@example.com", true},
                                         {"ana@example.com", "  ANA@example.com ", true},
                                         {"otra@example.com", "ana@example.com", false},
                                         {"ana@example.com", "", false},
                                         {nullptr, "ana@example.com", false}}) {
    fs::remove(data() / "agent.yaml");
    if (c.saved) save_agent_yaml(Json{{"device_token", "dt"}, {"email", c.saved}});
    signed_in_ = c.signed_in;
    EXPECT_EQ(make()->serves_here(), c.serves) << (c.saved ? c.saved : "none") << " / " << c.signed_in;
  }
  // An unreadable file counts as no link, with a warning.
  dir_.write("data/agent.yaml", "device_token: [sin cerrar\n");
  signed_in_ = kEmail;
  EXPECT_FALSE(make()->serves_here());
  EXPECT_NE(log().find("no se pudieron leer las credenciales guardadas"), std::string::npos);
}

TEST_F(AgentControllerTest, SaveCredentialsNeedsTokenAndEmail) {
  auto controller = make();
  // Either field left blank is enough to refuse: no path is returned and no file is created.
  for (const char* missing : {"device_token", "email"}) {
    Json record = ready_record();
    record[missing] = "";
    EXPECT_FALSE(controller->save_credentials(ostrel::parse_provisioning(record)).has_value()) << missing;
    EXPECT_FALSE(fs::exists(data() / "agent.yaml")) << missing;
  }
  // Nothing recorded about the clients: the file says so with a null list.
  Json saved_record = ready_record();
  saved_record.erase("vpn_port");
  fs::remove(data() / "agent.yaml");
  auto fresh = make();  // no saved link: the account's list is known to be empty
  ASSERT_TRUE(fresh->save_credentials(ostrel::parse_provisioning(saved_record)).has_value());
  EXPECT_EQ(agent_yaml()["clients"], Json::array());
  // The erased port stays in the file as a null value, so the key is there to be read.
  EXPECT_TRUE(agent_yaml()["vpn_port"].is_null());
  save_agent_yaml(Json{{"device_token", "dt"}, {"email", kEmail}});  // older file: no list
  auto older = make();
  ASSERT_TRUE(older->save_credentials(ostrel::parse_provisioning(saved_record)).has_value());
  // Null and not an empty array: the list was unknown before and must stay unknown. Writing an
  // empty one here would hide every local client from the panel.
  EXPECT_TRUE(agent_yaml()["clients"].is_null());
  // The file holds the device and service tokens, so its mode must be exactly read and write for
  // the owner, with nothing for group or others.
  EXPECT_EQ(fs::status(data() / "agent.yaml").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(AgentControllerTest, ForgettingRemovesLinkDataRelayIdentityAndClients) {
  FakeProcessRunner runner;
  ScopedProcessRunner scoped(runner);
  // The account lists only movil, yet forget_clients() later counts 2: it removes whatever the
  // backend has, not just the clients of this account.
  for (const char* name : {"movil", "portatil"}) backend_->add_client(name);
  save_agent_yaml(Json{{"device_token", "dt"}, {"email", kEmail}, {"clients", Json::array({"movil"})}});
  for (const char* file : {"relay.key", "relay.key.owner", "wg-relay.conf"}) dir_.write(std::string("data/") + file, "x");
  auto controller = make();
  ASSERT_EQ(controller->account_clients(), (std::set<std::string>{"movil"}));

  // Clears the link files and the remembered list but leaves the clients in the backend; removing
  // those is the separate call below.
  controller->forget_credentials();
  for (const char* file : {"agent.yaml", "relay.key", "relay.key.owner", "wg-relay.conf"})
    EXPECT_FALSE(fs::exists(data() / file)) << file;
  EXPECT_EQ(controller->account_clients(), std::set<std::string>());
  EXPECT_EQ(controller->forget_clients(), 2);
  EXPECT_TRUE(backend_->list_clients().empty());

  // Again with nothing left: no complaint about files that are not there.
  controller->forget_credentials();
  EXPECT_EQ(controller->forget_clients(), 0);
  EXPECT_EQ(log().find("no se pudo borrar"), std::string::npos) << log();
}

TEST_F(AgentControllerTest, ForgetClientsCountsOnlyWhatWentAndLogsTheRest) {
  for (const char* name : {"movil", "portatil"}) backend_->add_client(name);
  auto controller = make();
  // A failed removal is logged with the client's name and does not throw, so the loop goes on and
  // the count stays at 0.
  backend_->fail_remove = true;
  EXPECT_EQ(controller->forget_clients(), 0);
  EXPECT_NE(log().find("no se pudo borrar el cliente movil: no se pudo borrar"), std::string::npos) << log();
  backend_->fail_remove = false;
  // Both clients are still there after the failed removals, so this 0 comes from the listing that
  // failed and not from an empty backend.
  backend_->fail_list = true;
  EXPECT_EQ(controller->forget_clients(), 0);
  EXPECT_NE(log().find("no se pudieron listar los clientes: servidor ilegible"), std::string::npos);
}

TEST_F(AgentControllerTest, PortsFileIsWrittenFromTextListOrMap) {
  auto controller = make();
  fs::path path = data() / "UPNP_conf.yaml";
  // Text is written unchanged, byte for byte, while a list or a map is turned into YAML and
  // compared after parsing.
  EXPECT_EQ(controller->write_upnp_yaml("- Name: VPN\n  ExternalPort: 51820\n"), path);
  EXPECT_EQ(read_file(path), "- Name: VPN\n  ExternalPort: 51820\n");

  Json list = Json::array({Json{{"Name", "Cámara"}, {"ExternalPort", 8080}, {"Active", false}}});
  controller->write_upnp_yaml(list);
  EXPECT_EQ(parse_yaml(read_file(path).value()), list);
  EXPECT_NE(read_file(path)->find("Cámara"), std::string::npos);
  Json map{{"ports", list}};
  controller->write_upnp_yaml(map);
  EXPECT_EQ(parse_yaml(read_file(path).value()), map);

  // Null, empty text, empty list and empty map are each refused before the file is opened for
  // writing, which is why the map written just before survives.
  for (const Json& empty : {Json(nullptr), Json(""), Json::array(), Json::object()})
    EXPECT_THROW(controller->write_upnp_yaml(empty), AgentError) << empty.dump();
  EXPECT_EQ(parse_yaml(read_file(path).value()), map);  // an empty value never wipes the file
}

TEST_F(AgentControllerTest, DeviceRecordLeavesReplaceToTheRestClient) {
  auto controller = make();
  Json record = controller->device_info("clave-del-servidor");
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  // There is no replace key: whether to take the place of another device is not decided in this
  // record.
  EXPECT_EQ(keys, (std::vector<std::string>{"device_id", "device_name", "platform", "agent_version", "listen_port",
                                            "server_public_key"}));
  EXPECT_EQ(record["device_id"], controller->device_id());
  EXPECT_EQ(record["platform"], "Linux");
  EXPECT_EQ(record["agent_version"], "3.0.2");
  EXPECT_EQ(record["listen_port"], 51820);
  EXPECT_EQ(record["server_public_key"], "clave-del-servidor");
  // Without a key the field is still present, with a null value.
  EXPECT_TRUE(controller->device_info()["server_public_key"].is_null());
}

// The watchdog's own lines stay in the log; only a change of mode reaches the window, once.
TEST(RelayWatchTest, QueuesTheSummaryOnlyWhenTheModeChanges) {
  // Makes tick() callable from the test, so each round is run by hand and in order instead of by a
  // timer.
  struct Watch : RelayWatch {
    using RelayWatch::RelayWatch;
    using RelayWatch::tick;
  };
  TempDir dir;
  ostrel::Settings settings(Json{{"data_dir", dir.path().string()}, {"device_id", "este-equipo"}});
  ostrel::RelayCoordinator::Options options;
  auto tunnel = std::make_shared<ostrel::testing::FakeTunnel>(settings);
  options.tunnel = tunnel;
  options.api = std::make_shared<ostrel::testing::FakeApi>();
  // The clock stands still, so nothing in this test happens because time has passed; only the
  // number of ticks counts.
  options.clock = [] { return 1000.0; };
  options.diagnose = [] { return ostrel::testing::reading(ostrel::CGNAT); };
  auto coordinator = std::make_shared<ostrel::RelayCoordinator>(settings, nullptr, std::move(options));

  LineQueue lines;
  int summaries = 0;
  Watch watch(coordinator, lines, [&] {
    ++summaries;
    return Lines{"modo " + coordinator->mode().value_or("?")};
  });
  watch.tick();  // first blocked reading: not yet confirmed
  EXPECT_TRUE(lines.empty());
  watch.tick();  // confirmed: the relay is requested and the tunnel raised
  EXPECT_EQ(coordinator->mode(), ostrel::RELAY);
  EXPECT_EQ(lines.take_all(), Lines{"modo relay"});
  watch.tick();
  watch.tick();
  EXPECT_TRUE(lines.empty());
  // The callback itself ran once. Without this check, a watch that built the summary on each tick
  // and then dropped it would pass as well.
  EXPECT_EQ(summaries, 1);
}

}  // namespace
}  // namespace veltra
