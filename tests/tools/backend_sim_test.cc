// The backend simulator over real loopback sockets: REST operations, the two
// websocket channels, the notice views and the state file.

#include <QCoreApplication>
#include <QWebSocket>
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "backend_sim.h"
#include "base/files.h"
#include "base/http.h"
#include "base/token_cipher.h"
#include "temp_dir.h"

namespace veltra::testing {
namespace {

const std::string EMAIL = "ana@example.com";
const std::string PASSWORD = "secreto-de-ana";
const std::string RELAY_KEY_A = "cHViLWtleS1hYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWE=";
const std::string RELAY_KEY_B = "cHViLWtleS1iYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmI=";

// The status is 0 when no HTTP answer arrived, for instance after a timeout.
struct Answer {
  long status = 0;
  Json body;
};

// A REST client as thin as possible: the tests check what goes over the wire.
class Rest {
 public:
  explicit Rest(const BackendSim& sim) : base_(sim.url()) {}
  std::string token;
  std::string device;

  // A null body sends neither content nor a content type. An empty object is not null, so post()
  // without a body argument still sends "{}" as JSON.
  Answer call(const std::string& method, const std::string& path, const Json& body = nullptr) {
    HttpRequest request{method, base_ + path, body.is_null() ? "" : body.dump(),
                        body.is_null() ? "" : "application/json"};
    HttpOptions options;
    options.headers = {{"X-Service", "Veltra"}};
    // Both identity headers are left out while their member is empty. Tests rely on this to make
    // calls without a sign-in or without a device id.
    if (!token.empty()) options.headers.emplace_back("Authorization", "Bearer " + token);
    if (!device.empty()) options.headers.emplace_back("X-Device-Id", device);
    HttpResponse r = http_request(request, options);
    // A transport error fails the test but does not stop it, so the caller still receives an
    // Answer. Tests that expect such an error call http_get directly instead.
    EXPECT_TRUE(r.error.empty()) << r.error;
    // Parsing runs with exceptions off. Text that is not JSON comes back as a JSON string holding
    // the raw body, so a plain "OK" can be compared with body directly, and an empty answer
    // becomes an empty object.
    Json parsed = r.body.empty() ? Json::object() : Json::parse(r.body, nullptr, false);
    return {r.status, parsed.is_discarded() ? Json(r.body) : parsed};
  }
  Answer post(const std::string& path, const Json& body = Json::object()) { return call("POST", path, body); }
  Answer get(const std::string& path) { return call("GET", path); }

  Answer sign_in(const std::string& email = EMAIL, const std::string& password = PASSWORD) {
    Answer a = post("/api/login/", {{"username", email}, {"password", password}});
    // Only a successful sign-in replaces the token. After a refused one the client keeps whatever
    // token it had, which is none on a new client.
    if (a.status == 200) token = a.body["token"];
    return a;
  }
  Answer provisioning(const std::string& device_id) {
    // The device id stays set after the call, so later requests from this client carry it in the
    // header too. A test that needs a request without it must clear the member first.
    device = device_id;
    return get("/api/veltra/provisioning/?vpn_port=51820&device_id=" + device_id);
  }
  Answer register_device(const std::string& device_id, bool replace) {
    // Sets the header to the same id as the body, because the backend refuses a registration where
    // the two differ.
    device = device_id;
    return post("/api/veltra/device/register/", {{"device_id", device_id},
                                                 {"device_name", "equipo-" + device_id},
                                                 {"platform", "Linux"},
                                                 {"agent_version", "3.0.2"},
                                                 {"listen_port", 51820},
                                                 {"server_public_key", nullptr},
                                                 {"replace", replace}});
  }

 private:
  std::string base_;
};

// Runs the Qt event loop of this thread until the condition holds. Socket signals arrive only
// while events are processed, so a plain sleep would never see a frame or a close. The condition
// is tested before the deadline, so a result that came in during the last round still counts.
bool pump_until(const std::function<bool()>& condition, double seconds = 20) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  return true;
}

// One websocket channel as the agent opens it.
class Channel {
 public:
  Channel(const BackendSim& sim, const std::string& path, const std::string& token, const std::string& device_id) {
    // The handlers are connected before open(), so no early signal is missed. They capture this,
    // which ties them to the address of the Channel.
    QObject::connect(&ws_, &QWebSocket::textMessageReceived, [this](const QString& t) { frames.push_back(t.toStdString()); });
    QObject::connect(&ws_, &QWebSocket::connected, [this] { connected = true; });
    QObject::connect(&ws_, &QWebSocket::disconnected, [this] { closed = true; });
    std::string url = "ws://" + sim.host() + path + "?" + url_query({{"token", token}, {"device_id", device_id}});
    ws_.open(QUrl(QString::fromStdString(url)));
  }
  // Stops waiting on a close as well as on a connection, so a refused channel fails at once
  // instead of using up the whole timeout.
  bool wait_open() { return pump_until([this] { return connected || closed; }) && connected && !closed; }
  // The close code the backend sent, or -1 when the channel did not close in time.
  int wait_close() { return pump_until([this] { return closed; }) ? static_cast<int>(ws_.closeCode()) : -1; }
  void send(const Json& frame) {
    ws_.sendTextMessage(QString::fromStdString(frame.dump()));
    // Tries to write the buffered frame to the socket now, rather than leaving it for a later turn
    // of the event loop.
    ws_.flush();
  }
  std::vector<std::string> frames;
  bool connected = false;
  bool closed = false;

 private:
  // Declared last so that it is destroyed first: if closing the socket in its destructor emits a
  // signal, the handlers still find frames and the flags alive.
  QWebSocket ws_;
};

// Each test gets its own simulator with one account that already has two clients, so tokens,
// faults and recorded traffic do not pass from one test to the next.
class BackendSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = std::make_unique<BackendSim>();
    sim->add_account({{"email", EMAIL}, {"password", PASSWORD}, {"clients", {"movil", "portatil"}}});
  }
  // Registers `device_id` for the account and returns the ready record.
  Json link(const std::string& device_id) {
    // This client is dropped on return. What tests go on to use is in the returned record:
    // device_token for the notice views and ws_token for the channels.
    Rest rest(*sim);
    rest.sign_in();
    Answer a = rest.register_device(device_id, false);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.body;
  }
  std::unique_ptr<BackendSim> sim;
};

TEST_F(BackendSimTest, SignInRefreshCheckAndProfile) {
  Rest rest(*sim);
  EXPECT_EQ(rest.sign_in(EMAIL, "mala").status, 401);
  EXPECT_EQ(rest.sign_in("nadie@example.com", PASSWORD).status, 401);
  EXPECT_EQ(rest.post("/api/login/", {{"username", EMAIL}}).status, 400);
  EXPECT_EQ(rest.get("/api/ping-auth/").status, 401);

  // The address is matched without regard to case, and the answer gives it back as the account was
  // created, in lower case.
  Answer login = rest.sign_in("ANA@example.com", PASSWORD);
  ASSERT_EQ(login.status, 200);
  EXPECT_FALSE(login.body["refresh"].get<std::string>().empty());
  EXPECT_EQ(login.body["user"]["email"], EMAIL);
  EXPECT_EQ(login.body["user"]["services"], Json::array({"Veltra"}));
  EXPECT_EQ(login.body["user"]["veltra_email_pending"], false);
  EXPECT_EQ(rest.get("/api/ping-auth/").status, 200);
  EXPECT_EQ(rest.get("/api/me/").body["email"], EMAIL);
  EXPECT_EQ(rest.get("/api/login/").status, 405);

  // An expired access token is refused until the refresh token gives a new one.
  sim->expire_tokens();
  EXPECT_EQ(rest.get("/api/me/").status, 401);
  EXPECT_EQ(rest.post("/api/token/refresh/", {{"refresh", "otro"}}).status, 401);
  Answer refreshed = rest.post("/api/token/refresh/", {{"refresh", login.body["refresh"]}});
  ASSERT_EQ(refreshed.status, 200);
  // Set by hand, because only sign_in() stores a token; until here the client still sends the
  // expired one.
  rest.token = refreshed.body["token"];
  EXPECT_EQ(rest.get("/api/me/").status, 200);

  // The login answer's shape is a setting: older backends answer "access" and no refresh token.
  sim->set_settings({{"login_token_field", "access"}, {"login_includes_refresh", false}});
  // Posted directly, because sign_in() reads the "token" field after a 200. With that field absent
  // it would try to turn a null into a string and throw.
  Answer old_style = rest.post("/api/login/", {{"username", EMAIL}, {"password", PASSWORD}});
  EXPECT_TRUE(old_style.body.contains("access"));
  EXPECT_FALSE(old_style.body.contains("token"));
  EXPECT_FALSE(old_style.body.contains("refresh"));

  // The password never shows in what the simulator recorded.
  EXPECT_EQ(sim->received().dump().find(PASSWORD), std::string::npos);
}

TEST_F(BackendSimTest, EmailVerificationFlagsAndResend) {
  sim->add_account({{"email", "nuevo@example.com"}, {"password", "pw"}, {"email_verified", false}});
  Rest rest(*sim);
  // An unverified address does not block the sign-in; it only shows in the profile flags.
  ASSERT_EQ(rest.sign_in("nuevo@example.com", "pw").status, 200);
  Json me = rest.get("/api/me/").body;
  EXPECT_EQ(me["veltra_email_pending"], true);
  EXPECT_EQ(me["requires_email_verification"], true);
  EXPECT_EQ(rest.post("/api/resend-verification/").body["status"], "sent");
  EXPECT_EQ(sim->received("verification_mails").size(), 1u);

  // Adding an account whose email exists updates just the given fields. The password is not
  // repeated here, yet the sign-in with it further down still works.
  sim->add_account({{"email", "nuevo@example.com"}, {"email_verified", true}});
  EXPECT_EQ(rest.post("/api/resend-verification/").body["status"], "verified");
  EXPECT_EQ(rest.get("/api/me/").body["veltra_email_pending"], false);

  // Profiles of older or odd backends: fields replaced or left out, in the
  // sign-in answer's user as in the profile.
  sim->add_account({{"email", "nuevo@example.com"},
                    {"profile_overrides", {{"veltra_email_pending", nullptr}, {"first_name", "Nuevo"}}}});
  // A null override removes the field, and any other value replaces it. The second flag is still
  // present and false, because the override names only the first one and the address was verified
  // above.
  me = rest.get("/api/me/").body;
  EXPECT_FALSE(me.contains("veltra_email_pending"));
  EXPECT_EQ(me["requires_email_verification"], false);
  EXPECT_EQ(me["first_name"], "Nuevo");
  Answer login = rest.sign_in("nuevo@example.com", "pw");
  EXPECT_FALSE(login.body["user"].contains("veltra_email_pending"));
  EXPECT_EQ(login.body["user"]["first_name"], "Nuevo");
}

TEST_F(BackendSimTest, FaultsReplaceAnswersUntilUsedUpOrCleared) {
  Rest rest(*sim);
  Answer login = rest.sign_in();
  // The values are the status, the body and the content type. With count set to 2 the fault
  // answers two requests, and the third gets the normal answer.
  BackendSim::Fault twice{503, "caido", "text/plain"};
  twice.count = 2;
  sim->set_fault("/api/me/", twice);
  for (int i = 0; i < 2; ++i) {
    Answer a = rest.get("/api/me/");
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.body, "caido");
  }
  EXPECT_EQ(rest.get("/api/me/").status, 200) << "used up";

  sim->set_fault("/api/me/", BackendSim::Fault{401, Json{{"code", "token_not_valid"}}});
  // This fault has no count, so it keeps answering until clear_faults(); three rounds show that it
  // does not run out.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rest.get("/api/me/").status, 401);
  EXPECT_EQ(rest.get("/api/ping-auth/").status, 200) << "other paths answer as usual";
  sim->clear_faults();
  EXPECT_EQ(rest.get("/api/me/").status, 200);
  // The simulator's own control paths cannot be given a fault.
  EXPECT_ANY_THROW(sim->set_fault("/__sim/state", BackendSim::Fault{}));

  // A hang: the request is taken and never answered; the client gives up.
  BackendSim::Fault hang{200, nullptr};
  // The hang must be longer than the client's timeout of 1 second, so that the client gives up
  // first.
  hang.hang = 30;
  sim->set_fault("/api/ping-auth/", hang);
  HttpOptions options;
  options.timeout = 1;
  // Sent without a token, yet it hangs instead of getting a 401: the fault acts before the sign-in
  // is checked.
  HttpResponse r = http_get(sim->url() + "/api/ping-auth/", options);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.error_kind, HttpErrorKind::timeout);
  // Waits for the record, since it may appear only after the client has given up. Status 0 tells
  // this request from the one to the same path that was answered with 200 above.
  Json recorded = sim->wait_for("requests", [](const Json& q) { return q["path"] == "/api/ping-auth/" && q["status"] == 0; });
  EXPECT_FALSE(recorded.is_null());

  // Refresh tokens can expire too.
  sim->clear_faults();
  sim->expire_tokens(/*refresh=*/true);
  EXPECT_EQ(rest.post("/api/token/refresh/", {{"refresh", login.body["refresh"]}}).status, 401);
}

TEST(BackendSimTls, ServesHttpsWithASelfSignedCertificate) {
  BackendSim::Options options;
  options.tls = true;
  BackendSim sim(options);
  // A backward search from position 0 can only match at the start, so the result 0 means that the
  // URL has this prefix, whatever the port.
  ASSERT_EQ(sim.url().rfind("https://127.0.0.1:", 0), 0u) << sim.url();
  HttpResponse checked = http_get(sim.url() + "/__sim/health");
  // The same path is fetched twice, and only the certificate check differs. The 200 below shows
  // that this failure comes from the check and not from a server that is down.
  EXPECT_EQ(checked.error_kind, HttpErrorKind::tls) << checked.error;
  HttpOptions trusting;
  trusting.verify_tls = false;
  HttpResponse health = http_get(sim.url() + "/__sim/health", trusting);
  EXPECT_EQ(health.status, 200) << health.error;
}

TEST_F(BackendSimTest, ProvisioningStatesRegisterAndTakeOver) {
  // Two clients of one account stand for two machines. The account has one server at a time, so
  // what one machine registers decides the state the other one sees.
  Rest a(*sim), b(*sim);
  a.sign_in();
  b.sign_in();
  Answer fresh = a.provisioning("equipo-a");
  ASSERT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.body["state"], "new");
  EXPECT_FALSE(fresh.body.contains("device_token"));
  EXPECT_EQ(fresh.body["clients"], Json::array({"movil", "portatil"}));
  EXPECT_EQ(fresh.body["upnp_config"][0]["Name"], "VPN");

  Answer reg = a.register_device("equipo-a", false);
  ASSERT_EQ(reg.status, 200);
  EXPECT_EQ(reg.body["state"], "ready");
  EXPECT_EQ(reg.body["replaced"], false);
  EXPECT_EQ(reg.body["device_id"], "equipo-a");
  std::string token_a = reg.body["device_token"];
  auto creds = decrypt_text(sim->key(), reg.body["ws_token"].get<std::string>());
  ASSERT_TRUE(creds);
  // The websocket token is this JSON text encrypted with the shared key. It is compared as text,
  // so the order of the fields and the spacing must match too.
  EXPECT_EQ(*creds, Json({{"device_token", token_a}, {"email", EMAIL}}).dump());

  Answer ready = a.provisioning("equipo-a");
  EXPECT_EQ(ready.body["state"], "ready");
  EXPECT_EQ(ready.body["device_token"], token_a);
  EXPECT_EQ(a.register_device("equipo-a", false).body["device_token"], token_a);  // same machine, same token

  Answer other = b.provisioning("equipo-b");
  EXPECT_EQ(other.body["state"], "other_device");
  EXPECT_EQ(other.body["device_id"], "equipo-a");
  EXPECT_EQ(other.body["clients_count"], 2);
  EXPECT_EQ(other.body["device"]["device_name"], "equipo-equipo-a");

  // Without replace, a second machine gets a conflict that also describes the current server. The
  // same request with replace set is what can take over.
  Answer refused = b.register_device("equipo-b", false);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body["code"], "other_device");
  EXPECT_EQ(refused.body["device"]["device_name"], "equipo-equipo-a");

  // While A reports its status it counts as online and cannot be displaced.
  Channel status(*sim, "/ws/veltra-notify/", reg.body["ws_token"], "equipo-a");
  ASSERT_TRUE(status.wait_open());
  status.send({{"type", "connected_users_update"}});
  // The take-over below must not be sent before the simulator has recorded this message, or
  // machine A would not yet count as online and the answer would not be "in_use".
  ASSERT_FALSE(sim->wait_for("status_messages", [](const Json&) { return true; }).is_null());
  Answer busy = b.register_device("equipo-b", true);
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body["code"], "in_use");

  // Release ends that at once; the take-over closes A's channel with 4003.
  a.device = "equipo-a";
  EXPECT_EQ(a.post("/api/veltra/device/release/", {{"device_id", "equipo-a"}}).status, 200);
  Answer moved = b.register_device("equipo-b", true);
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.body["replaced"], true);
  // The new server gets its own device token, so the one machine A still holds no longer
  // identifies the account's server.
  EXPECT_NE(moved.body["device_token"], token_a);
  EXPECT_EQ(status.wait_close(), 4003);
  EXPECT_EQ(a.provisioning("equipo-a").body["state"], "other_device");

  // Unregister forgets the server; a second unregister is harmless.
  b.device = "equipo-b";
  EXPECT_EQ(b.post("/api/veltra/device/unregister/", {{"device_id", "equipo-b"}}).status, 200);
  EXPECT_EQ(b.provisioning("equipo-b").body["state"], "new");
  EXPECT_EQ(b.post("/api/veltra/device/unregister/", {{"device_id", "equipo-b"}}).body["status"], "not_registered");
}

TEST_F(BackendSimTest, RequestErrorsAndAccountRefusals) {
  Rest rest(*sim);
  EXPECT_EQ(rest.provisioning("x").status, 401);
  // The token is checked before the device id: without a sign-in this is a 401, and the same
  // request after signing in is a 400 for the missing id.
  EXPECT_EQ(rest.get("/api/veltra/provisioning/?vpn_port=51820").status, 401);
  rest.sign_in();
  // The provisioning call above left "x" in the header, which would otherwise supply the device id
  // that the next request must lack.
  rest.device.clear();
  EXPECT_EQ(rest.get("/api/veltra/provisioning/?vpn_port=51820").status, 400);  // no device id anywhere
  rest.device = "uno";
  EXPECT_EQ(rest.post("/api/veltra/device/register/", {{"device_id", "otro"}}).status, 400);  // header and body differ
  EXPECT_EQ(rest.get("/api/no-existe/").status, 404);

  struct Case {
    Json change;
    std::string code;
  };
  // Each case changes one field of the account, and both provisioning and registration must refuse
  // it with the same code.
  for (const Case& c : {Case{{{"services", Json::array()}}, "no_veltra"}, Case{{{"active", false}}, "inactive"},
                        Case{{{"hardware_server", true}}, "hardware_server"}}) {
    Json account = c.change;
    account["email"] = EMAIL;
    sim->add_account(account);
    Answer prov = rest.provisioning("uno");
    EXPECT_EQ(prov.status, 403) << c.code;
    EXPECT_EQ(prov.body["code"], c.code);
    Answer reg = rest.register_device("uno", false);
    EXPECT_EQ(reg.status, 403) << c.code;
    EXPECT_EQ(reg.body["code"], c.code);
    // Puts all three fields back, so that the next case is refused for its own reason and not for
    // the one before.
    sim->add_account({{"email", EMAIL}, {"services", {"Veltra"}}, {"active", true}, {"hardware_server", false}});
  }
}

TEST_F(BackendSimTest, RelayKeepsPortAndAddressPerServer) {
  sim->add_account({{"email", "otra@example.com"}, {"password", "pw"}});
  link("equipo-a");
  Rest a(*sim), other(*sim);
  a.sign_in();
  other.sign_in("otra@example.com", "pw");

  EXPECT_EQ(a.post("/api/veltra/relay/enable/", {{"public_key", "corta"}}).status, 400);
  Answer first = a.post("/api/veltra/relay/enable/", {{"public_key", RELAY_KEY_A}});
  ASSERT_EQ(first.status, 200) << first.body;
  for (const char* field : {"endpoint", "public_key", "tunnel_ip", "client_endpoint", "name", "host"})
    EXPECT_FALSE(first.body[field].get<std::string>().empty()) << field;
  // Enabling again with the same key changes nothing and returns the identical record, so an agent
  // can repeat the call.
  EXPECT_EQ(a.post("/api/veltra/relay/enable/", {{"public_key", RELAY_KEY_A}}).body, first.body);
  // A new key replaces the old one but keeps the port and the tunnel address. From here on this
  // server holds key B and key A is free.
  Answer new_key = a.post("/api/veltra/relay/enable/", {{"public_key", RELAY_KEY_B}});
  EXPECT_EQ(new_key.body["client_endpoint"], first.body["client_endpoint"]);
  EXPECT_EQ(new_key.body["tunnel_ip"], first.body["tunnel_ip"]);

  Answer prov = a.provisioning("equipo-a");
  EXPECT_EQ(prov.body["mode"], "relay");
  EXPECT_EQ(prov.body["relay"], first.body);

  // Another server never gets the same key, port or address.
  EXPECT_EQ(other.post("/api/veltra/relay/enable/", {{"public_key", RELAY_KEY_B}}).status, 400);
  Answer second = other.post("/api/veltra/relay/enable/", {{"public_key", RELAY_KEY_A}});
  ASSERT_EQ(second.status, 200);
  EXPECT_NE(second.body["client_endpoint"], first.body["client_endpoint"]);
  EXPECT_NE(second.body["tunnel_ip"], first.body["tunnel_ip"]);

  // Disable frees the port; the plan can exclude the relay.
  EXPECT_EQ(a.post("/api/veltra/relay/disable/").status, 200);
  EXPECT_EQ(a.provisioning("equipo-a").body["mode"], "direct");
  EXPECT_FALSE(a.provisioning("equipo-a").body.contains("relay"));
  sim->add_account({{"email", EMAIL}, {"plan", {{"name", "basic"}, {"relay", false}}}});
  // The relay was disabled above, so key B is free again and only the plan can cause this refusal.
  Answer refused = a.post("/api/veltra/relay/enable/", {{"public_key", RELAY_KEY_B}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(a.provisioning("equipo-a").body["plan"]["relay"], false);
}

TEST_F(BackendSimTest, ChannelsTakeTheTokenAndOrdersFollowAgentReady) {
  Json ready = link("equipo-a");
  // A token made locally with the shared key is as good as the one handed out.
  std::string local = encrypt_text(sim->key(), Json({{"device_token", ready["device_token"]}, {"email", EMAIL}}).dump());
  // Queued before a channel exists, to show that the order is kept until the agent says it is
  // ready.
  sim->queue_order({{"mode", "add"}, {"name", "tablet"}});

  Channel status(*sim, "/ws/veltra-notify/", local, "equipo-a");
  Channel commands(*sim, "/ws/add-client/", ready["ws_token"], "equipo-a");
  ASSERT_TRUE(status.wait_open());
  ASSERT_TRUE(commands.wait_open());
  // An open socket on this side does not prove that the simulator has listed the channel. Waiting
  // for both gives the checks for "nothing sent" a meaning.
  ASSERT_TRUE(BackendSim::wait_until([&] { return sim->channels().size() == 2; }));
  EXPECT_TRUE(sim->received("orders_sent").empty());  // nothing before "agent ready"
  EXPECT_TRUE(commands.frames.empty());

  commands.send({{"type", "text"}, {"content", "agent ready"}});
  ASSERT_TRUE(pump_until([&] { return commands.frames.size() == 1; }));
  EXPECT_EQ(Json::parse(commands.frames[0]), Json({{"message", {{"mode", "add"}, {"name", "tablet"}}}}));
  // Once ready, an order goes out at once, one per frame; raw frames as they are.
  sim->queue_order({{"mode", "delete"}, {"name", "movil"}});
  sim->queue_raw_frame("no es json");
  // Three frames in total: the first order, then the delete order and the raw text in the order
  // they were queued.
  ASSERT_TRUE(pump_until([&] { return commands.frames.size() == 3; }));
  EXPECT_EQ(Json::parse(commands.frames[1])["message"]["mode"], "delete");
  EXPECT_EQ(commands.frames[2], "no es json");

  // A relay rotation: the order carries the record with the new relay's data.
  Rest rest(*sim);
  rest.sign_in();
  ASSERT_EQ(rest.post("/api/veltra/relay/enable/", {{"public_key", RELAY_KEY_A}}).status, 200);
  // Changes the relay after the account has enabled it, so the next record differs in host and
  // name from the one the agent was given.
  sim->set_settings({{"relay", {{"host", "10.0.0.9"}, {"name", "relay-2"}}}});
  Json rotation = sim->queue_relay_order();
  ASSERT_TRUE(pump_until([&] { return commands.frames.size() == 4; }));
  EXPECT_EQ(Json::parse(commands.frames[3])["message"], rotation);
  EXPECT_EQ(rotation["relay"]["endpoint"], "10.0.0.9:51999");
  EXPECT_EQ(rotation["relay"]["name"], "relay-2");

  Json message = {{"type", "connected_users_update"}, {"device_id", "equipo-a"}, {"server_running", true}};
  status.send(message);
  // The predicate accepts anything, so this returns as soon as one status message has been
  // recorded.
  Json got = sim->wait_for("status_messages", [](const Json&) { return true; });
  EXPECT_EQ(got["message"], message);
  EXPECT_EQ(got["device_id"], "equipo-a");
  EXPECT_FALSE(sim->state()["accounts"][0]["server"]["last_connection"].is_null());

  // A forced close code reaches the agent, and keeps coming while it persists.
  EXPECT_EQ(sim->close_channels(4010, "status", true), 1);
  EXPECT_EQ(status.wait_close(), 4010);
  Channel again(*sim, "/ws/veltra-notify/", local, "equipo-a");
  EXPECT_EQ(again.wait_close(), 4010);
  sim->clear_forced_close();
  Channel third(*sim, "/ws/veltra-notify/", local, "equipo-a");
  EXPECT_TRUE(third.wait_open());
}

TEST_F(BackendSimTest, ChannelsRefuseBadTokensAndFormerServers) {
  Json ready = link("equipo-a");
  std::string good = ready["ws_token"];
  std::string raw = *base64url_decode(good);
  // Flips one bit in the middle of the decoded token and encodes it again. The text stays valid
  // base64url of the same length, so only the check of the encrypted content can refuse it.
  raw[raw.size() / 2] ^= 0x01;
  struct Case {
    const char* what;
    std::string path, token, device;
    int code;
  };
  // The codes separate three refusals: 4001 for a token that is absent or does not decrypt, 4003
  // for one that decrypts but does not match the registered server, and 4004 for an unknown path.
  const Case cases[] = {
      {"tampered", "/ws/veltra-notify/", base64url_encode(raw), "equipo-a", 4001},
      {"other key", "/ws/add-client/", encrypt_text("otra-clave", Json({{"device_token", ready["device_token"]}, {"email", EMAIL}}).dump()), "equipo-a", 4001},
      {"no token", "/ws/add-client/", "", "equipo-a", 4001},
      {"unknown device token", "/ws/add-client/", encrypt_text(sim->key(), Json({{"device_token", "inventado"}, {"email", EMAIL}}).dump()), "equipo-a", 4003},
      {"device id of another machine", "/ws/veltra-notify/", good, "equipo-b", 4003},
      {"unknown path", "/ws/otro/", good, "equipo-a", 4004},
  };
  for (const Case& c : cases) {
    Channel ch(*sim, c.path, c.token, c.device);
    // A channel that does not close in time yields -1, which equals none of the expected codes, so
    // a missing refusal fails here as well.
    EXPECT_EQ(ch.wait_close(), c.code) << c.what;
  }

  // Both channels of a replaced machine close with 4003, and stay refused.
  Channel status(*sim, "/ws/veltra-notify/", good, "equipo-a");
  Channel commands(*sim, "/ws/add-client/", good, "equipo-a");
  ASSERT_TRUE(status.wait_open());
  ASSERT_TRUE(commands.wait_open());
  Rest b(*sim);
  b.sign_in();
  // The take-over works although both channels are open: what makes a server count as online is a
  // status message, and none was sent here.
  ASSERT_EQ(b.register_device("equipo-b", true).status, 200);
  EXPECT_EQ(status.wait_close(), 4003);
  EXPECT_EQ(commands.wait_close(), 4003);
  // This token still decrypts with the shared key, but the device token inside belongs to the
  // former server, hence 4003 and not 4001.
  Channel retry(*sim, "/ws/add-client/", good, "equipo-a");
  EXPECT_EQ(retry.wait_close(), 4003);
}

// A configuration upload as the product's HTTP client sends it (libcurl's multipart).
HttpResponse upload(const BackendSim& sim, std::vector<HttpPart> parts) {
  HttpRequest request;
  request.method = "POST";
  request.url = sim.url() + "/get-ovpn-file-notify/";
  request.parts = std::move(parts);
  return http_request(request);
}

TEST_F(BackendSimTest, NoticeViewsAnswerOkOrTheConfiguredFailure) {
  Json ready = link("equipo-a");
  std::string token = ready["device_token"];
  auto form_post = [&](const std::string& view, const HttpFields& fields) {
    return http_request({"POST", sim->url() + "/" + view + "/", url_query(fields), "application/x-www-form-urlencoded"});
  };
  for (const char* view : {"add-user-notify", "remove-user-notify", "on-function-notify"}) {
    HttpResponse ok = form_post(view, {{"token", token}, {"name", "móvil de ana"}});
    EXPECT_EQ(ok.status, 200) << view;
    EXPECT_EQ(ok.body, "OK") << view;
    sim->set_view(view, 500, "ERROR");
    HttpResponse bad = form_post(view, {{"token", token}, {"name", "x"}});
    EXPECT_EQ(bad.status, 500) << view;
    EXPECT_EQ(bad.body, "ERROR");
    // Restores the normal answer, since the posts further down need these views to accept them.
    sim->reset_view(view);
  }
  EXPECT_EQ(form_post("add-user-notify", {{"name", "sin-token"}}).status, 400);

  Json posts = sim->received("form_posts");
  ASSERT_GE(posts.size(), 1u);
  // The first recorded post is the first one of the loop. Its accented name must survive URL
  // encoding and decoding unchanged.
  EXPECT_EQ(posts[0]["fields"], Json({{"token", token}, {"name", "móvil de ana"}}));
  EXPECT_EQ(posts[0]["token_known"], true);

  // The configuration upload carries the file part "file".
  const std::string conf = "[Interface]\nPrivateKey = abc\n\n[Peer]\nEndpoint = 1.2.3.4:51820\n";
  // Two values make a plain form field; four give the field name, the content, the file name and
  // the content type.
  HttpResponse uploaded = upload(*sim, {{"name", "movil"}, {"vpn_name", "Casa"}, {"token", token},
                                        {"file", conf, "movil.conf", "application/octet-stream"}});
  EXPECT_EQ(uploaded.status, 200);
  EXPECT_EQ(uploaded.body, "OK");
  Json last = sim->received("form_posts").back();
  EXPECT_EQ(last["view"], "get-ovpn-file-notify");
  EXPECT_EQ(last["fields"]["vpn_name"], "Casa");
  ASSERT_EQ(last["files"].size(), 1u);
  EXPECT_EQ(last["files"][0]["filename"], "movil.conf");
  EXPECT_EQ(last["files"][0]["content"], conf);
  EXPECT_EQ(last["files"][0]["field"], "file");
  HttpResponse no_file = upload(*sim, {{"name", "movil"}, {"token", token}});
  EXPECT_EQ(no_file.status, 400);

  // Accepted notices change the account as the real backend does.
  form_post("add-user-notify", {{"token", token}, {"name", "tablet"}});
  form_post("remove-user-notify", {{"token", token}, {"name", "movil"}});
  form_post("on-function-notify", {{"token", token}, {"action", "OFF"}, {"port", "VPN"}});
  Rest rest(*sim);
  rest.sign_in();
  Json prov = rest.provisioning("equipo-a").body;
  // The account starts with movil and portatil. Tablet is added and movil removed, which leaves
  // these two. The name "x" is absent because its posts were answered with 500 and changed
  // nothing.
  EXPECT_EQ(prov["clients"], Json::array({"portatil", "tablet"}));  // "móvil de ana" came and went above
  EXPECT_EQ(prov["upnp_config"][0]["Active"], false);
}

TEST(BackendSimState, SurvivesARestartThroughItsFileWithoutClearPasswords) {
  TempDir dir;
  BackendSim::Options options;
  options.state_file = dir / "sim.json";
  std::string device_token;
  long pid = 0;
  {
    BackendSim sim(options);
    // Kept outside the block, because the process can be checked only after the object that owns
    // it is gone.
    pid = sim.pid();
    sim.add_account({{"email", EMAIL}, {"password", PASSWORD}});
    device_token = sim.link_device(EMAIL, PASSWORD, "equipo-a")["device_token"];
  }
  // Signal 0 sends nothing and only tests whether the process exists. One that had ended but was
  // not yet waited for would still be found, so ESRCH proves both steps.
  EXPECT_TRUE(kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH);  // stopped and reaped
  std::string saved = read_file_or_throw(options.state_file);
  EXPECT_EQ(saved.find(PASSWORD), std::string::npos);
  // Masked to the permission bits before comparing, so that group and others must have no access
  // at all.
  EXPECT_EQ(std::filesystem::status(options.state_file).permissions() & std::filesystem::perms::all, MODE_0600);

  // A second simulator with the same options loads the saved file. The sign-in must still accept
  // the password although the file does not contain it in clear, and the agent keeps its device
  // token without registering again.
  BackendSim sim(options);
  Rest rest(sim);
  ASSERT_EQ(rest.sign_in().status, 200);
  Answer prov = rest.provisioning("equipo-a");
  EXPECT_EQ(prov.body["state"], "ready");
  EXPECT_EQ(prov.body["device_token"], device_token);
}

}  // namespace
}  // namespace veltra::testing
