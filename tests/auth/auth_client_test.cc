// AuthClient against the backend simulator over loopback sockets: every
// operation, every failure class with its translated text, the refresh on
// 401 and the saved-session restore.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "auth/auth_client.h"
#include "backend_sim.h"
#include "http_stub.h"
#include "i18n.h"
#include "temp_dir.h"
#include "test_paths.h"

namespace veltra {
namespace {

using testing::BackendSim;

const std::string EMAIL = "ana@example.com";
const std::string PASSWORD = "clave-de-ana-123";
const std::string DEVICE = "equipo-ana";
const std::string OTHER_DEVICE = "equipo-viejo";
const std::string RELAY_KEY = "cHViLWtleS1hYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWE=";
// These paths serve both to place faults and to pick out received requests, so they have to match
// what the client sends exactly.
const std::string PROVISIONING = "/api/veltra/provisioning/";
const std::string REGISTER = "/api/veltra/device/register/";
const std::string LOGIN = "/api/login/";

// The real catalogues and not a test copy, so a key missing from the shipped texts makes
// expect_translated() fail.
std::filesystem::path shipped_catalogues() { return std::filesystem::path(veltra::testing::source_dir()) / "assets" / "i18n"; }

// A body for register_device() without a replace field: that one comes from the call's second
// argument, and the tests look for it in the request that was sent.
Json device_record(const std::string& id) {
  return Json{{"device_id", id},      {"device_name", "portatil"}, {"platform", "Linux"},
              {"agent_version", "3.0.2"}, {"listen_port", 51820},  {"server_public_key", nullptr}};
}

// The message of the AuthError that `action` throws ("" when none is thrown).
std::string error_of(const std::function<void()>& action) {
  // Only AuthError is caught. An exception of another type goes on to the test framework and fails
  // the test, instead of passing for "no error".
  try {
    action();
  } catch (const AuthError& e) {
    return e.what();
  }
  return {};
}

class AuthClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::reset_for_testing(shipped_catalogues());
    // Tests that compare with t(...) or with literal Spanish text count on this language. Whoever
    // switches to English has to switch back, as expect_translated() does at its end.
    i18n::set_language("es", false);
    // Several tests call add_account() again with the same email to change this account. They
    // leave the password out and still sign in with PASSWORD, so fields not mentioned are expected
    // to stay.
    sim_.add_account({{"email", EMAIL}, {"password", PASSWORD}});
  }
  void TearDown() override { i18n::reset_for_testing(); }

  Config config_for(const std::string& base_url, const std::string& extra = {}) {
    // The counter gives each configuration its own file, so a test can use several. `extra`
    // follows directly in the [backend] section, which is why callers can pass bare keys such as
    // verify_ssl.
    auto path = dir_.write("config-" + std::to_string(++configs_) + ".ini",
                           "[backend]\nbase_url = " + base_url + "\ntimeout = 2\n" + extra);
    return Config(path);
  }
  std::unique_ptr<AuthClient> client(const std::string& extra = {}) {
    // A new client on each call, with no tokens but against the same simulator. Tests use this to
    // act as a program that was started again.
    return std::make_unique<AuthClient>(config_for(sim_.url(), extra));
  }
  std::unique_ptr<AuthClient> signed_in() {
    auto c = client();
    c->login(EMAIL, PASSWORD);
    return c;
  }
  // The requests the simulator received on one path.
  Json requests_to(const std::string& path) {
    // Keeps the simulator's order, so at(0) is the first request on the path and back() the
    // latest. at(0) throws when there was none, which fails the test.
    Json found = Json::array();
    for (const auto& r : sim_.received("requests"))
      if (r["path"] == path) found.push_back(r);
    return found;
  }
  // `key` in both languages: the message each language gives, checked against
  // the catalogue. A variable whose value is an "auth.what_" key stands for
  // that key's text in the language at hand.
  void expect_translated(const std::function<void()>& action, const std::string& key,
                         const std::map<std::string, std::string>& vars = {}) {
    // The action runs once for each language, so twice in all. Callers that count requests, or set
    // a fault for a limited number of answers, have to allow for both runs.
    std::map<std::string, std::string> seen;
    for (const char* lang : {"es", "en"}) {
      i18n::set_language(lang, false);
      // Filled from a fresh copy in each round, because an "auth.what_" value becomes text in the
      // current language. Writing into vars itself would carry the Spanish words into the English
      // message.
      auto filled = vars;
      for (auto& [name, value] : filled)
        if (value.rfind("auth.what_", 0) == 0) value = t(value);
      std::string expected = t(key, filled);
      // A lookup that finds no text gives back the key itself. Without this check a missing text
      // could match an equally untranslated error.
      ASSERT_NE(expected, key) << "no text for " << key;
      EXPECT_EQ(error_of(action), expected) << lang;
      seen[lang] = expected;
    }
    // Equal texts in both languages mean that one catalogue only repeats the other.
    EXPECT_NE(seen["es"], seen["en"]) << key << " is not translated";
    i18n::set_language("es", false);
  }

  testing::TempDir dir_;
  BackendSim sim_;
  int configs_ = 0;
};

// ------------------------------------------------------------ sign-in

TEST_F(AuthClientTest, LoginStoresTokensSetsHeadersAndMergesUser) {
  auto c = client();
  Json user = c->login(EMAIL, PASSWORD);
  EXPECT_EQ(user["username"], EMAIL);
  EXPECT_EQ(user["email"], EMAIL);
  EXPECT_TRUE(user.contains("veltra_email_pending"));
  EXPECT_EQ(c->user(), user);
  ASSERT_TRUE(c->token());
  ASSERT_TRUE(c->refresh_token());
  // Besides its result, this call sends the ping-auth request whose headers are examined below.
  EXPECT_TRUE(c->verify());

  Json login = requests_to(LOGIN).at(0);
  EXPECT_EQ(login["headers"]["x-service"], "Veltra");
  // The sign-in request goes out without a bearer header, as there is no token yet. The check
  // request after it carries one.
  EXPECT_FALSE(login["headers"].contains("authorization"));
  EXPECT_EQ(login["body"]["username"], EMAIL);
  Json check = requests_to("/api/ping-auth/").at(0);
  EXPECT_EQ(check["headers"]["authorization"], "Bearer " + *c->token());
  EXPECT_EQ(check["headers"]["x-service"], "Veltra");

  // What is saved for the next start is just the email and the refresh token. The exact comparison
  // would fail if the password or the access token were added.
  Json saved = *c->session();
  EXPECT_EQ(saved, (Json{{"email", EMAIL}, {"refresh", *c->refresh_token()}}));

  c->logout();
  EXPECT_FALSE(c->token());
  EXPECT_FALSE(c->refresh_token());
  EXPECT_TRUE(c->user().is_null());
  EXPECT_FALSE(c->session());
  EXPECT_FALSE(c->verify());
  // Cleared after the sign-in traffic, so the emptiness check below covers just the two me() calls
  // made while signed out.
  sim_.clear_received();
  EXPECT_EQ(error_of([&] { c->me(); }), "");  // me() swallows: an empty map
  EXPECT_TRUE(c->me().empty());
  EXPECT_TRUE(sim_.received("requests").empty()) << "nothing is sent without a token";
}

TEST_F(AuthClientTest, LoginTakesAccessFieldAndWithoutRefreshHasNothingToSave) {
  // The access token arrives under "access" instead of "token", and no refresh token comes with
  // it. The client has to accept both forms.
  sim_.set_settings({{"login_token_field", "access"}, {"login_includes_refresh", false}});
  auto c = client();
  c->login(EMAIL, PASSWORD);
  EXPECT_TRUE(c->token());
  EXPECT_FALSE(c->refresh_token());
  // Being signed in is not enough for a session to save: without a refresh token there is nothing
  // to resume from. refresh() then answers false and does not throw, while the access token alone
  // still serves calls.
  EXPECT_FALSE(c->session());
  EXPECT_FALSE(c->refresh());
  EXPECT_FALSE(c->fetch_provisioning(DEVICE, 51820).empty());
}

TEST_F(AuthClientTest, LoginRefusalsAreTranslatedAndLeaveTheClientSignedOut) {
  struct Case {
    const char* name;
    // Prepares the simulator for the case. It runs after clear_faults(), so a fault from the case
    // before does not reach this one.
    std::function<void()> arrange;
    std::string password;
    std::string key;
    std::map<std::string, std::string> vars;
  };
  using Fault = BackendSim::Fault;
  // The last case changes the account itself and does not set a fault, so clear_faults() is no way
  // back from it. Cases that need the normal account belong before it.
  std::vector<Case> cases = {
      {"wrong password", [] {}, "otra", "auth.bad_credentials", {}},
      {"403", [&] { sim_.set_fault(LOGIN, Fault{403, Json{{"detail", "x"}}}); }, PASSWORD, "auth.bad_credentials", {}},
      {"500", [&] { sim_.set_fault(LOGIN, Fault{500, Json::object()}); }, PASSWORD, "auth.server_error", {{"code", "500"}}},
      {"503 html", [&] { sim_.set_fault(LOGIN, Fault{503, "<html>down</html>", "text/html"}); }, PASSWORD,
       "auth.server_error", {{"code", "503"}}},
      {"418", [&] { sim_.set_fault(LOGIN, Fault{418, Json::object()}); }, PASSWORD, "auth.rejected", {{"code", "418"}}},
      {"no token", [&] { sim_.set_fault(LOGIN, Fault{200, Json{{"refresh", "r"}, {"user", Json::object()}}}); },
       PASSWORD, "auth.no_token", {}},
      {"not JSON", [&] { sim_.set_fault(LOGIN, Fault{200, "<html>ok</html>", "text/html"}); }, PASSWORD,
       "auth.invalid_json", {}},
      {"no service", [&] { sim_.add_account({{"email", EMAIL}, {"services", Json::array({"Otro"})}}); }, PASSWORD,
       "auth.no_veltra", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.clear_faults();
    c.arrange();
    auto client_ = client();
    expect_translated([&] { client_->login(EMAIL, c.password); }, c.key, c.vars);
    // A further sign-in, in Spanish, to look at the raw message: whatever the reason for the
    // refusal, the password typed must not appear in it.
    std::string message = error_of([&] { client_->login(EMAIL, c.password); });
    EXPECT_EQ(message.find(c.password), std::string::npos) << "the password shows in " << message;
    // This matters most for "no service": the password was right and the backend may have handed
    // out tokens, yet the client must keep none of them.
    EXPECT_FALSE(client_->token());
    EXPECT_FALSE(client_->refresh_token());
    EXPECT_TRUE(client_->user().is_null());
  }
}

TEST_F(AuthClientTest, UserWithoutServicesListIsAccepted) {
  // A null override makes the simulator leave the field out. A missing services list is accepted,
  // while a list without Veltra is refused with auth.no_veltra.
  sim_.add_account({{"email", EMAIL}, {"profile_overrides", {{"services", nullptr}}}});
  auto c = client();
  Json user = c->login(EMAIL, PASSWORD);
  EXPECT_FALSE(user.contains("services"));
  EXPECT_TRUE(c->token());
}

// ------------------------------------------------------------ transport failures

TEST_F(AuthClientTest, TransportFailuresHaveTheirOwnMessages) {
  {
    SCOPED_TRACE("nothing listens");
    AuthClient c(config_for("http://127.0.0.1:" + std::to_string(testing::HttpStub::closed_port())));
    expect_translated([&] { c.login(EMAIL, PASSWORD); }, "auth.connection_error");
    // verify() reports a plain false when there is no token, where login() throws.
    EXPECT_FALSE(c.verify());
  }
  {
    SCOPED_TRACE("accepted and never answered");
    // The fault has to last for two sign-ins, since expect_translated() runs the action once for
    // each language.
    sim_.set_fault(LOGIN, BackendSim::Fault{200, nullptr, "application/json", 30, -1});
    auto c = client("timeout = 1\n");
    expect_translated([&] { c->login(EMAIL, PASSWORD); }, "auth.timeout");
    sim_.clear_faults();
  }
  {
    SCOPED_TRACE("answer too large to take");
    // A body of 5 MiB, more than the client agrees to read, so the failure comes from the
    // transport and not from the JSON parser.
    testing::HttpStub stub([](const testing::StubRequest&) {
      return testing::StubResponse{200, std::string(5 * 1024 * 1024, 'x'), "application/json"};
    });
    AuthClient c(config_for(stub.url()));
    std::string message = error_of([&] { c.login(EMAIL, PASSWORD); });
    i18n::set_language("en", false);
    std::string english = error_of([&] { c.login(EMAIL, PASSWORD); });
    i18n::set_language("es", false);
    // Only the translated start is compared, because the rest is the transport's own description.
    // The size check below makes sure that there is one.
    EXPECT_EQ(message.rfind("Error de red: ", 0), 0u) << message;
    EXPECT_EQ(english.rfind("Network error: ", 0), 0u) << english;
    EXPECT_GT(english.size(), std::string("Network error: ").size());
  }
}

// The backend never redirects. A redirect (a hijacked name, a proxy in the
// way) must not carry the password, the refresh token, the access token or
// the device id to another host, nor sign the user in with a token that host
// hands out: it fails like a server fault, and the other host hears nothing.
TEST_F(AuthClientTest, RedirectsAreServerFaultsAndNothingReachesTheOtherHost) {
  // The other host answers with what would be a good sign-in, token included. A client that
  // followed the redirect would therefore end up signed in, and the checks below would notice.
  testing::HttpStub thief([](const testing::StubRequest&) {
    return testing::StubResponse{
        200, R"({"token": "robado", "refresh": "r2", "state": "new", "user": {"services": ["Veltra"]}})",
        "application/json"};
  });
  // Atomic because the stub's handler reads it while the test thread changes it.
  std::atomic<bool> login_ok{false};
  testing::HttpStub backend([&](const testing::StubRequest& r) {
    // Once login_ok is set, sign-in is answered directly. The client then holds tokens that the
    // redirected calls could leak.
    if (login_ok && r.path == LOGIN)
      return testing::StubResponse{200, R"({"token": "T", "refresh": "R"})", "application/json"};
    // Same host, another path: not followed either; another host: never.
    std::string where = r.path == REGISTER ? "/elsewhere/" : thief.url() + r.target;
    // Registration gets a 307, which asks for the same method and body again, so following it
    // would resend the whole device record. The other calls get a 302 to the other host.
    return testing::StubResponse{r.path == REGISTER ? 307 : 302, "<html>moved</html>", "text/html",
                                 {{"Location", where}}};
  });
  AuthClient c(config_for(backend.url()));
  expect_translated([&] { c.login(EMAIL, PASSWORD); }, "auth.server_error", {{"code", "302"}});
  EXPECT_FALSE(c.signed_in());
  // In restore() the redirect hits the token refresh. A refresh that fails is reported as an
  // expired saved session, not as a server fault.
  EXPECT_EQ(error_of([&] { c.restore(EMAIL, "refresh-de-ana"); }), t("auth.saved_session_expired"));

  login_ok = true;
  c.login(EMAIL, PASSWORD);
  expect_translated([&] { c.fetch_provisioning(DEVICE, 51820); }, "auth.cannot_complete",
                    {{"what", "auth.what_provisioning"}, {"code", "302"}});
  expect_translated([&] { c.register_device(device_record(DEVICE)); }, "auth.cannot_complete",
                    {{"what", "auth.what_register"}, {"code", "307"}});
  expect_translated([&] { c.relay_enable(RELAY_KEY); }, "auth.cannot_complete",
                    {{"what", "auth.what_relay"}, {"code", "302"}});
  expect_translated([&] { c.unregister_device(DEVICE); }, "auth.cannot_complete",
                    {{"what", "auth.what_unlink"}, {"code", "302"}});
  EXPECT_TRUE(c.me().empty());
  EXPECT_FALSE(c.resend_verification());
  // None of the redirected answers replaced the token from the direct sign-in.
  EXPECT_EQ(c.token(), "T");
  // The real proof: the error messages alone would not show whether a request had already gone out
  // to the other host.
  EXPECT_TRUE(thief.requests().empty());
  for (const auto& r : backend.requests()) EXPECT_NE(r.path, "/elsewhere/");
}

TEST_F(AuthClientTest, SelfSignedCertificateIsRefusedUnlessCheckingIsOff) {
  BackendSim::Options options;
  options.tls = true;
  BackendSim tls_sim(options);
  tls_sim.add_account({{"email", EMAIL}, {"password", PASSWORD}});
  // Without TLS, the half with checking turned off would pass without having met a certificate.
  ASSERT_EQ(tls_sim.url().rfind("https://", 0), 0u);

  AuthClient checking(config_for(tls_sim.url()));
  expect_translated([&] { checking.login(EMAIL, PASSWORD); }, "auth.tls_error");
  EXPECT_FALSE(checking.token());

  AuthClient trusting(config_for(tls_sim.url(), "verify_ssl = false\n"));
  trusting.login(EMAIL, PASSWORD);
  EXPECT_TRUE(trusting.verify());
  // The setting has to hold for the calls made with the token too, not just for signing in.
  EXPECT_EQ(trusting.fetch_provisioning(DEVICE, 51820)["state"], "new");
}

// ------------------------------------------------------------ tokens

TEST_F(AuthClientTest, ExpiredAccessTokenIsRefreshedAndTheCallRepeatedOnce) {
  auto c = signed_in();
  std::string first = *c->token();
  std::string refresh = *c->refresh_token();
  // Called without an argument it ends the access token but leaves the refresh token usable. With
  // true, as in later tests, the refresh fails as well.
  sim_.expire_tokens();
  sim_.clear_received();

  Json record = c->fetch_provisioning(DEVICE, 51820);
  EXPECT_EQ(record["state"], "new");
  EXPECT_NE(*c->token(), first);
  EXPECT_EQ(*c->refresh_token(), refresh);
  Json calls = requests_to(PROVISIONING);
  // The first call gets 401, the client refreshes and repeats it once with the new token, and that
  // one gets 200. The caller sees only the second answer.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["status"], 401);
  EXPECT_EQ(calls[1]["status"], 200);
  EXPECT_EQ(calls[1]["headers"]["authorization"], "Bearer " + *c->token());
  EXPECT_EQ(requests_to("/api/token/refresh/").at(0)["body"]["refresh"], refresh);
}

TEST_F(AuthClientTest, SecondUnauthorizedAnswerMeansSessionExpired) {
  auto c = signed_in();
  sim_.set_fault(PROVISIONING, BackendSim::Fault{401, Json{{"code", "token_not_valid"}}});
  sim_.clear_received();
  // Each attempt is call, 401, refresh, call, 401, then the error. With one attempt per language
  // that makes 2 refreshes and 4 calls, the counts checked below. More would mean that the client
  // keeps retrying.
  expect_translated([&] { c->fetch_provisioning(DEVICE, 51820); }, "auth.session_expired");
  EXPECT_EQ(requests_to("/api/token/refresh/").size(), 2u) << "one refresh per attempt";
  EXPECT_EQ(requests_to(PROVISIONING).size(), 4u) << "the call is repeated once per attempt";
}

TEST_F(AuthClientTest, FailedRefreshKeepsTheOldTokensAndReportsSessionExpired) {
  auto c = signed_in();
  std::string token = *c->token();
  std::string refresh = *c->refresh_token();
  // Ends both tokens, so the 401 leads to a refresh that is refused too.
  sim_.expire_tokens(/*refresh=*/true);
  expect_translated([&] { c->relay_disable(); }, "auth.session_expired");
  // A failed refresh reports the expired session but does not sign the client out. restore()
  // differs: it forgets the refresh token when that is no longer accepted.
  EXPECT_EQ(*c->token(), token);
  EXPECT_EQ(*c->refresh_token(), refresh);
  EXPECT_FALSE(c->refresh());
}

TEST_F(AuthClientTest, RefreshIgnoresANewRefreshTokenAndFailsOnlyOnBadJson) {
  auto c = signed_in();
  std::string refresh = *c->refresh_token();
  // This fault serves a single answer, so each refresh() below meets the one set just before it.
  sim_.set_fault("/api/token/refresh/", BackendSim::Fault{200, Json{{"access", "nuevo"}, {"refresh", "otro"}}, "application/json", 0, 1});
  EXPECT_TRUE(c->refresh());
  EXPECT_EQ(*c->token(), "nuevo");
  // The answer also brought "otro" as a refresh token. The client keeps the one from the sign-in,
  // so a session saved earlier stays equal to session().
  EXPECT_EQ(*c->refresh_token(), refresh);

  sim_.set_fault("/api/token/refresh/", BackendSim::Fault{200, Json::object(), "application/json", 0, 1});
  EXPECT_FALSE(c->refresh()) << "no token in the answer";
  sim_.set_fault("/api/token/refresh/", BackendSim::Fault{500, Json::object(), "application/json", 0, 1});
  EXPECT_FALSE(c->refresh());
  // Two answers, one for each run of expect_translated(). A 200 that is not JSON throws, whereas a
  // missing token or a 500 just makes refresh() return false.
  sim_.set_fault("/api/token/refresh/", BackendSim::Fault{200, "no es json", "text/plain", 0, 2});
  expect_translated([&] { c->refresh(); }, "auth.invalid_json");
}

TEST_F(AuthClientTest, RestoreResumesASavedSessionOrForgetsAnExpiredOne) {
  // The client that signed in is gone after this line. Only the saved email and refresh token live
  // on, as after a restart of the program.
  Json saved = *signed_in()->session();

  auto resumed = client();
  Json user = resumed->restore(saved["email"], saved["refresh"]);
  EXPECT_EQ(user["username"], EMAIL);
  EXPECT_EQ(user["email"], EMAIL);
  EXPECT_TRUE(user.contains("plan")) << "the profile is merged in";
  EXPECT_TRUE(resumed->verify());
  EXPECT_EQ(*resumed->session(), saved);

  sim_.expire_tokens(/*refresh=*/true);
  auto expired = client();
  expect_translated([&] { expired->restore(saved["email"], saved["refresh"]); }, "auth.saved_session_expired");
  // After a refused restore nothing is left to save, so the useless session is not offered again.
  EXPECT_FALSE(expired->refresh_token());
  EXPECT_FALSE(expired->session());
}

TEST_F(AuthClientTest, RestoreRefusesAnAccountWithoutTheService) {
  Json saved = *signed_in()->session();
  // The account loses the service after the session was saved. The refresh token still works, so
  // restore() has to look at the profile again and not rely on the earlier sign-in.
  sim_.add_account({{"email", EMAIL}, {"profile_overrides", {{"services", Json::array({"Otro"})}}}});
  auto c = client();
  expect_translated([&] { c->restore(saved["email"], saved["refresh"]); }, "auth.no_veltra");
  EXPECT_FALSE(c->signed_in());
}

TEST_F(AuthClientTest, CallsWithoutSignInSendNothing) {
  auto c = client();
  expect_translated([&] { c->fetch_provisioning(DEVICE, 51820); }, "auth.login_first");
  expect_translated([&] { c->register_device(device_record(DEVICE)); }, "auth.login_first");
  expect_translated([&] { c->relay_enable(RELAY_KEY); }, "auth.login_first");
  expect_translated([&] { c->unregister_device(DEVICE); }, "auth.login_first");
  // The missing token is noticed before anything goes out, so not even the device id or the relay
  // key reaches the network.
  EXPECT_TRUE(sim_.received("requests").empty());
}

// ------------------------------------------------------------ profile and verification

TEST_F(AuthClientTest, EmailVerificationFlagsAndResend) {
  struct Case {
    const char* name;
    Json account;
    bool needs;
  };
  // veltra_email_pending decides whenever it is there, even against the other flag: false together
  // with requires_email_verification true needs nothing. The older flag counts only when the first
  // is missing, and with neither no verification is asked for.
  std::vector<Case> cases = {
      {"verified", {{"email_verified", true}}, false},
      {"not verified", {{"email_verified", false}}, true},
      {"product flag false wins", {{"profile_overrides", {{"veltra_email_pending", false}, {"requires_email_verification", true}}}}, false},
      {"older backend flag only", {{"profile_overrides", {{"veltra_email_pending", nullptr}, {"requires_email_verification", true}}}}, true},
      {"no flag at all", {{"profile_overrides", {{"veltra_email_pending", nullptr}, {"requires_email_verification", nullptr}}}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case is laid over a full starting account. update() replaces top-level fields whole, so
    // the empty profile_overrides clears what the previous case set unless this one brings its
    // own.
    Json account = {{"email", EMAIL}, {"email_verified", true}, {"profile_overrides", Json::object()}};
    account.update(c.account);
    sim_.add_account(account);
    auto client_ = signed_in();
    EXPECT_EQ(client_->needs_email_verification(), c.needs);
    EXPECT_EQ(client_->me()["email"], EMAIL);
  }

  sim_.add_account({{"email", EMAIL}, {"email_verified", false}, {"profile_overrides", Json::object()}});
  auto c = signed_in();
  sim_.clear_received();
  EXPECT_TRUE(c->resend_verification());
  EXPECT_EQ(sim_.received("verification_mails").size(), 1u);
  sim_.add_account({{"email", EMAIL}, {"email_verified", true}});
  EXPECT_TRUE(c->resend_verification()) << "already verified";
  EXPECT_FALSE(c->me()["veltra_email_pending"].get<bool>());
  // A 200 is not enough: with the status "throttled" no mail was sent, and the caller has to hear
  // false.
  sim_.set_fault("/api/resend-verification/", BackendSim::Fault{200, Json{{"status", "throttled"}}});
  EXPECT_FALSE(c->resend_verification());
  sim_.set_fault("/api/resend-verification/", BackendSim::Fault{429, Json{{"detail", "espera"}}});
  EXPECT_FALSE(c->resend_verification());
  sim_.set_fault("/api/me/", BackendSim::Fault{500, Json::object()});
  EXPECT_TRUE(c->me().empty());
  // me() gives an empty map for an error status such as the 500 above, but a 200 whose body is not
  // JSON still throws.
  sim_.set_fault("/api/me/", BackendSim::Fault{200, "<html/>", "text/html"});
  expect_translated([&] { c->me(); }, "auth.invalid_json");
}

// ------------------------------------------------------------ devices

TEST_F(AuthClientTest, ProvisioningRegisterReleaseUnregister) {
  auto c = signed_in();
  sim_.clear_received();
  Json record = c->fetch_provisioning(DEVICE, 51820);
  EXPECT_EQ(record["state"], "new");
  Json call = requests_to(PROVISIONING).at(0);
  // nlohmann::json keeps object keys sorted, so the order of the parameters does not matter. The
  // port is compared as text because query values are strings.
  EXPECT_EQ(nlohmann::json(call["query"]), (nlohmann::json{{"vpn_port", "51820"}, {"device_id", DEVICE}}));
  EXPECT_EQ(call["headers"]["x-device-id"], DEVICE);

  Json ready = c->register_device(device_record(DEVICE));
  EXPECT_EQ(ready["state"], "ready");
  EXPECT_FALSE(ready["replaced"].get<bool>());
  EXPECT_FALSE(ready["device_token"].get<std::string>().empty());
  Json sent = requests_to(REGISTER).at(0);
  EXPECT_EQ(sent["body"]["replace"], false);
  EXPECT_EQ(sent["body"]["device_name"], "portatil");
  EXPECT_EQ(sent["headers"]["x-device-id"], DEVICE);
  Json again = c->fetch_provisioning(DEVICE, 51820);
  EXPECT_EQ(again["state"], "ready");
  // Once the machine is registered, asking again hands back the same device token. A new one on
  // each request would leave stored credentials out of date.
  EXPECT_EQ(again["device_token"], ready["device_token"]);

  c->release_device(DEVICE);
  Json released = requests_to("/api/veltra/device/release/").at(0);
  EXPECT_EQ(released["body"], (Json{{"device_id", DEVICE}}));
  EXPECT_EQ(released["headers"]["x-device-id"], DEVICE);
  EXPECT_EQ(released["status"], 200);

  c->unregister_device(DEVICE);
  // SetUp adds a single account, so index 0 is this one. After unregistering it has no server, and
  // the same device counts as new again.
  EXPECT_TRUE(sim_.state()["accounts"][0]["server"].is_null());
  EXPECT_EQ(requests_to("/api/veltra/device/unregister/").at(0)["headers"]["x-device-id"], DEVICE);
  EXPECT_EQ(c->fetch_provisioning(DEVICE, 51820)["state"], "new");
}

TEST_F(AuthClientTest, MovingTheServerFromAnotherMachine) {
  // Makes another machine the account's server before this client signs in.
  sim_.link_device(EMAIL, PASSWORD, OTHER_DEVICE);
  auto c = signed_in();
  Json other = c->fetch_provisioning(DEVICE, 51820);
  EXPECT_EQ(other["state"], "other_device");

  try {
    // Without replace the client must not take over: the backend refuses and the refusal arrives
    // as a DeviceConflict, with a code and a description of the machine that holds the place.
    c->register_device(device_record(DEVICE));
    FAIL() << "no conflict";
  } catch (const DeviceConflict& e) {
    EXPECT_EQ(e.code(), "other_device");
    EXPECT_EQ(std::string(e.what()), t("auth.other_device"));
    EXPECT_EQ(e.device()["device_name"], "test-" + OTHER_DEVICE);
  }
  Json moved = c->register_device(device_record(DEVICE), /*replace=*/true);
  EXPECT_TRUE(moved["replaced"].get<bool>());
  // back() is the second registration. The first one, sent without replace, was refused.
  EXPECT_EQ(requests_to(REGISTER).back()["body"]["replace"], true);
  EXPECT_EQ(c->fetch_provisioning(DEVICE, 51820)["state"], "ready");
}

TEST_F(AuthClientTest, RelayOnAndOff) {
  auto c = signed_in();
  c->register_device(device_record(DEVICE));
  sim_.clear_received();
  Json relay = c->relay_enable(RELAY_KEY);
  EXPECT_FALSE(relay["endpoint"].get<std::string>().empty());
  EXPECT_FALSE(relay["tunnel_ip"].get<std::string>().empty());
  Json enable = requests_to("/api/veltra/relay/enable/").at(0);
  EXPECT_EQ(enable["body"], (Json{{"public_key", RELAY_KEY}}));
  // Relay calls carry no device id header, unlike the provisioning, registration, release and
  // unregister calls.
  EXPECT_FALSE(enable["headers"].contains("x-device-id"));
  EXPECT_EQ(c->relay_enable(RELAY_KEY)["client_endpoint"], relay["client_endpoint"]) << "same key, same port";

  c->relay_disable();
  Json disable = requests_to("/api/veltra/relay/disable/").at(0);
  // Sent with an empty JSON object as its body, not with no body at all.
  EXPECT_EQ(disable["body"], Json::object());
  EXPECT_FALSE(disable["headers"].contains("x-device-id"));
  EXPECT_EQ(c->fetch_provisioning(DEVICE, 51820)["mode"], "direct");

  // A refusal with a code of no text of its own shows the backend's detail.
  sim_.add_account({{"email", EMAIL}, {"plan", {{"name", "free"}, {"relay", false}}}});
  EXPECT_EQ(error_of([&] { c->relay_enable(RELAY_KEY); }), "El plan no incluye el modo relay.");
}

// How an error answer of a device operation reaches the user.
TEST_F(AuthClientTest, ErrorAnswersOfDeviceOperations) {
  struct Case {
    const char* name;
    int status;
    Json body;  // a string is sent as text/html
    std::string key;  // empty: `detail` expected as it comes
    std::map<std::string, std::string> vars;
    std::string detail = {};
  };
  // The choice of message goes from the particular to the general: a known code wins, so
  // "inactive" hides the detail "x"; then the backend's detail as it comes; then a general text,
  // auth.rejected_action for 400 and 404 and auth.cannot_complete for 500. A 200 is checked too:
  // "ready" needs its fields filled in and the state has to be a known one.
  std::vector<Case> cases = {
      {"403 known code", 403, {{"code", "inactive"}, {"detail", "x"}}, "auth.inactive", {}},
      {"403 no_veltra", 403, {{"code", "no_veltra"}}, "auth.no_veltra", {}},
      {"404 hardware_server", 404, {{"code", "hardware_server"}}, "auth.hardware_server", {}},
      {"403 detail only", 403, {{"detail", "Cuenta bloqueada por impago."}}, "", {}, "Cuenta bloqueada por impago."},
      {"400 nothing", 400, Json::object(), "auth.rejected_action", {{"code", "400"}}},
      {"404 list body", 404, Json::array({1, 2}), "auth.rejected_action", {{"code", "404"}}},
      {"500 nothing", 500, Json::object(), "auth.cannot_complete", {{"code", "500"}}},
      {"429 detail", 429, {{"detail", "Demasiadas peticiones."}}, "", {}, "Demasiadas peticiones."},
      {"502 html", 502, "<html><body>Bad gateway</body></html>", "auth.invalid_json", {}},
      {"ready without ws_token", 200, {{"state", "ready"}, {"device_token", "d"}, {"email", EMAIL}},
       "auth.missing_field", {{"key", "ws_token"}}},
      {"ready with empty device_token", 200, {{"state", "ready"}, {"device_token", ""}, {"email", EMAIL}},
       "auth.missing_field", {{"key", "device_token"}}},
      {"unknown state", 200, {{"state", "paused"}}, "auth.unknown_state", {{"state", "paused"}}},
      {"no state", 200, Json::object(), "auth.unknown_state", {{"state", ""}}},
      {"200 not JSON", 200, "hola", "auth.invalid_json", {}},
  };
  // One client goes through all the cases, so none of these errors may sign it out. If one did,
  // the next case would end in auth.login_first.
  auto c = signed_in();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    bool text = k.body.is_string();
    sim_.set_fault(PROVISIONING, BackendSim::Fault{k.status, k.body, text ? "text/html" : "application/json"});
    auto action = [&] { c->fetch_provisioning(DEVICE, 51820); };
    if (k.key.empty()) {
      // The backend's detail is shown untranslated, so it is compared directly and not once per
      // language.
      EXPECT_EQ(error_of(action), k.detail);
      continue;
    }
    auto vars = k.vars;
    // Added here and not in the table because each case goes through the same operation.
    // expect_translated() turns the key into words in each language.
    if (k.key == "auth.rejected_action" || k.key == "auth.cannot_complete") vars["what"] = "auth.what_provisioning";
    expect_translated(action, k.key, vars);
  }
}

TEST_F(AuthClientTest, ConflictsCarryCodeAndDevice) {
  struct Case {
    const char* name;
    Json body;
    std::string code;
    std::string message_key;  // empty: the detail
    Json device;
  };
  Json machine = {{"label", "Salon"}, {"device_name", "pc-salon"}, {"last_connection", "ayer"}};
  // A 409 without a body still becomes a conflict, with "in_use" as its code and an empty device.
  // An unknown code is kept as it came and shows the detail.
  std::vector<Case> cases = {
      {"empty body", nullptr, "in_use", "auth.in_use", Json::object()},
      {"other device", {{"code", "other_device"}, {"device", machine}}, "other_device", "auth.other_device", machine},
      {"in use", {{"code", "in_use"}, {"detail", "x"}, {"device", machine}}, "in_use", "auth.in_use", machine},
      {"unknown code", {{"code", "cupo"}, {"detail", "Sin cupo."}}, "cupo", "", Json::object()},
  };
  auto c = signed_in();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    sim_.set_fault(REGISTER, BackendSim::Fault{409, k.body});
    try {
      // Even with replace set the backend can refuse, and that must reach the caller as a conflict
      // too.
      c->register_device(device_record(DEVICE), true);
      ADD_FAILURE() << "no conflict";
    } catch (const DeviceConflict& e) {
      EXPECT_EQ(e.code(), k.code);
      EXPECT_EQ(e.device(), k.device);
      EXPECT_EQ(std::string(e.what()), k.message_key.empty() ? "Sin cupo." : t(k.message_key));
    }
  }
  // A successful registration is held to the same rule as a "ready" answer: a missing email is an
  // error, not credentials with a gap.
  sim_.set_fault(REGISTER, BackendSim::Fault{200, Json{{"device_token", "d"}, {"ws_token", "w"}}});
  expect_translated([&] { c->register_device(device_record(DEVICE)); }, "auth.missing_field", {{"key", "email"}});
  sim_.set_fault(REGISTER, BackendSim::Fault{500, Json::object()});
  expect_translated([&] { c->register_device(device_record(DEVICE)); }, "auth.cannot_complete",
                    {{"what", "auth.what_register"}, {"code", "500"}});
}

// ------------------------------------------------------------ threads

TEST_F(AuthClientTest, RequestsFromSeveralThreadsWhileTheTokenIsReplaced) {
  // One client is shared by four threads: three make 15 calls each, 45 in all, while the fourth
  // keeps replacing the token under them.
  auto c = signed_in();
  std::atomic<bool> stop{false};
  std::atomic<int> refreshed{0};
  std::thread refresher([&] {
    while (!stop) {
      if (c->refresh()) ++refreshed;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // The workers only count, and the test thread judges the total after joining them. An AuthError
  // is caught inside the loop because an exception leaving a std::thread ends the whole program.
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 3; ++w) {
    workers.emplace_back([&] {
      for (int i = 0; i < 15; ++i) {
        try {
          // DEVICE is not registered in this test, so "new" is the one right answer.
          if (c->fetch_provisioning(DEVICE, 51820)["state"] != "new") ++failures;
        } catch (const AuthError&) {
          ++failures;
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  // Set only after the workers are done, so tokens go on changing during all their calls.
  stop = true;
  refresher.join();
  EXPECT_EQ(failures, 0);
  // Without at least one successful refresh the calls would have run with an unchanging token, and
  // the test would prove nothing.
  EXPECT_GT(refreshed, 0);
  // Every request carried a complete header of one token or another.
  for (const auto& r : requests_to(PROVISIONING))
    EXPECT_EQ(r["headers"]["authorization"].get<std::string>().rfind("Bearer ", 0), 0u);
}

}  // namespace
}  // namespace veltra
