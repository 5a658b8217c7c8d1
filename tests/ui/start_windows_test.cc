// The desktop start against the backend simulator: the sign-in window, the
// resume of a saved session behind the splash, the e-mail verification gate,
// logout back to sign-in, and when the application quits.
#include <QApplication>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include "auth/session_store.h"
#include "backend_sim.h"
#include "i18n.h"
#include "startup.h"
#include "temp_dir.h"
#include "ui/app_controller.h"
#include "window_test_support.h"

namespace veltra::ui {
namespace {

using testing::BackendSim;
using testing::TempDir;

// Everything here waits for the simulator's answers, queued to the GUI thread.
// No system credential store: the saved session lives in session.json.
class NoStore : public session_store::CredentialStore {
 public:
  // Reporting the store as unusable is what sends sessions to the file. The other methods back
  // that up: a write throws instead of pretending to keep the token, a read finds nothing, and a
  // remove has nothing to undo.
  bool usable() override { return false; }
  void write(const std::string&, const std::string&, const std::string&) override { throw std::runtime_error("no"); }
  std::optional<std::string> read(const std::string&, const std::string&) override { return std::nullopt; }
  void remove(const std::string&, const std::string&) override {}
};

// The flow's tests open the small stand-in: the real panel would run the
// machine's WireGuard server (its own tests give it a fake manager).
MainWindowFactory stand_in_factory() {
  // The window is allocated bare and handed over as a raw pointer. Nothing in this function keeps
  // or deletes it, so its lifetime is the caller's business.
  return [](const Config& config, std::shared_ptr<AuthClient> client) -> MainWindowBase* {
    return new StandInMainWindow(config, std::move(client));
  };
}

// Added without an email_verified entry, and expected to go straight to the main window. Tests
// that need the gate use the other account.
constexpr char ANA[] = "ana@example.com";
constexpr char BEA[] = "bea@example.com";  // e-mail not confirmed yet
constexpr char PASSWORD[] = "s3creto largo";

// Each test gets its own simulator, data directory and store, while the language and the
// registered credential store are process-wide and have to be put back by hand. Tests either build
// one window directly or drive the whole flow through controller().
class StartWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The simulator comes first because config() writes its URL into the file, so no configuration
    // can be built before it exists.
    sim_ = std::make_unique<BackendSim>();
    sim_->add_account({{"email", ANA}, {"password", PASSWORD}});
    sim_->add_account({{"email", BEA}, {"password", PASSWORD}, {"email_verified", false}});
    i18n::reset_for_testing();
    // Only the address of a fixture member is registered here. TearDown has to unregister it
    // before the fixture is destroyed, or the global pointer would dangle.
    session_store::set_credential_store_for_testing(&no_store_);
  }
  void TearDown() override {
    // The order matters. The controller goes first, then the deletions it left queued are carried
    // out, since no event loop runs here to do it. Workers are waited for next, while the
    // simulator and the store still exist for them, and only then is the store unregistered.
    controller_.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    wait_for_workers(30000);
    session_store::set_credential_store_for_testing(nullptr);
    i18n::reset_for_testing();
  }

  // Each call rewrites the same config.ini and names the same data directory. That is how a
  // session saved under one controller is found by the next one in the same test, even when the
  // remember setting differs.
  Config config(bool remember = true) {
    dir_.write("config.ini", "[backend]\nbase_url = " + sim_->url() + "\ntimeout = 5\n[agent]\ndata_dir = " +
                                 data().string() + "\n[session]\nremember = " + (remember ? "true" : "false") + "\n");
    return Config(dir_ / "config.ini");
  }
  // Lies inside the temporary directory, so saved sessions do not leak from one test into another.
  fs::path data() const { return dir_.path() / "data"; }

  // Stands for one start of the application; calling it again stands for the next start. The new
  // controller is built before the old one is destroyed by the assignment, and references returned
  // by earlier calls dangle from then on.
  AppController& controller(bool remember = true, bool admin = true) {
    // The hook captures admin by value because the controller keeps calling on it after this
    // function has returned.
    controller_ = std::make_unique<AppController>(qobject_cast<QApplication*>(qApp), config(remember),
                                                  AppController::Hooks{[admin] { return admin; },
                                                                       stand_in_factory()});
    return *controller_;
  }

  // click() runs the handler before it returns, but the answer needs the event loop, so a caller
  // can check the locked state right after this. The box is set explicitly and overrides what the
  // configuration put there. A failed assertion leaves only this helper, not the test that called
  // it.
  static void sign_in(LoginWindow* w, const QString& email, const QString& password, bool remember = true) {
    ASSERT_NE(w, nullptr) << "no sign-in window";
    w->email_field()->setText(email);
    w->password_field()->setText(password);
    w->remember_box()->setChecked(remember);
    w->login_button()->click();
  }

  int login_requests() {
    int n = 0;
    // The comparison counts as 0 or 1. The simulator's log covers the whole test, so this is a
    // running total, and requests to other paths do not add to it.
    for (const auto& r : sim_->received("requests")) n += r["path"] == "/api/login/";
    return n;
  }

  // Declared first and therefore destroyed last, after everything that may hold its URL. One test
  // resets it early to play a backend that has gone away.
  std::unique_ptr<BackendSim> sim_;
  NoStore no_store_;
  TempDir dir_;
  std::unique_ptr<AppController> controller_;
};

TEST_F(StartWindowsTest, SignInRefusedShowsTheTranslatedErrorAndUnlocks) {
  for (const char* language : {"en", "es"}) {
    // The language is chosen before the window is built, so that its texts are created in that
    // language.
    i18n::set_language(language, false);
    LoginWindow w(config());
    sign_in(&w, ANA, "wrong");
    // locked while the request runs
    EXPECT_FALSE(w.login_button()->isEnabled());
    EXPECT_EQ(w.login_button()->text(), tr_("login.connecting"));
    EXPECT_FALSE(w.email_field()->isEnabled());
    EXPECT_FALSE(w.password_field()->isEnabled());
    ASSERT_TRUE(eventually([&] { return !w.loading(); }));
    EXPECT_EQ(w.error_label()->text(), tr_("auth.bad_credentials")) << language;
    // The comparison above would also hold if the translation were missing and both sides were the
    // bare key. This rules that out.
    EXPECT_NE(w.error_label()->text(), "auth.bad_credentials");
    EXPECT_TRUE(w.login_button()->isEnabled());
    EXPECT_EQ(w.login_button()->text(), tr_("login.button"));
    EXPECT_TRUE(w.email_field()->isEnabled());
    EXPECT_TRUE(w.password_field()->isEnabled());
    EXPECT_EQ(w.email_field()->text(), ANA);  // nothing typed is lost
    EXPECT_EQ(w.password_field()->text(), "wrong");
  }
  // The loop compares tr_ with tr_; this pins one real sentence, accents included, so a wrong or
  // badly encoded text is noticed too.
  EXPECT_EQ(i18n::set_language("es", false), "es");
  EXPECT_EQ(QString::fromStdString(t("auth.bad_credentials")), "Correo o contraseña incorrectos.");
}

TEST_F(StartWindowsTest, ARefusedSignInGivesTheKeyboardBackToThePasswordReadyToRetype) {
  LoginWindow w(config());
  w.show();
  w.activateWindow();
  // A widget only reports hasFocus() while its window is active, so without this wait the focus
  // checks below would depend on timing.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
  w.email_field()->setFocus();
  QTest::keyClicks(w.email_field(), ANA);
  QTest::keyClick(w.email_field(), Qt::Key_Return);  // on to the password
  ASSERT_TRUE(w.password_field()->hasFocus());
  QTest::keyClicks(w.password_field(), "wrong");
  QTest::keyClick(w.password_field(), Qt::Key_Return);
  ASSERT_TRUE(w.loading());
  ASSERT_TRUE(eventually([&] { return !w.loading(); }));
  ASSERT_EQ(w.error_label()->text(), tr_("auth.bad_credentials"));
  // Qt takes the focus away from a widget that is disabled, and the fields are disabled during the
  // request. The window therefore has to give it back after unlocking.
  EXPECT_TRUE(w.password_field()->hasFocus());
  // The refused text must be selected as well as focused: typing "right" then replaces it, where a
  // bare cursor at the end would give "wrongright".
  EXPECT_EQ(w.password_field()->selectedText(), "wrong");
  // What is typed next goes where the person expects it: over the refused password.
  QTest::keyClicks(QApplication::focusWidget(), "right");
  EXPECT_EQ(w.password_field()->text(), "right");
  EXPECT_EQ(w.email_field()->text(), ANA);
}

TEST_F(StartWindowsTest, SignInHandsOnTheClientWithTheEmailTrimmedAndThePasswordAsTyped) {
  // The account's password really has the outer spaces, so a window that trimmed it would be
  // refused and the spy would stay empty.
  sim_->add_account({{"email", "spaces@example.com"}, {"password", " pw with spaces "}});
  LoginWindow w(config());
  QSignalSpy spy(&w, &LoginWindow::logged_in);
  sign_in(&w, "  spaces@example.com\t", " pw with spaces ");
  ASSERT_TRUE(eventually([&] { return spy.count() == 1; })) << w.error_label()->text().toStdString();
  // First emission, first argument. The comparison that follows is between pointers: the signal
  // must carry the window's own signed-in client, not another one for the same user.
  auto client = spy.at(0).at(0).value<std::shared_ptr<AuthClient>>();
  EXPECT_EQ(client, w.client());
  EXPECT_EQ(client->user()["email"], "spaces@example.com");
  EXPECT_TRUE(client->signed_in());
  EXPECT_TRUE(w.error_label()->text().isEmpty());
  Json login = sim_->wait_for("requests", [](const Json& r) { return r["path"] == "/api/login/"; });
  EXPECT_EQ(login["body"]["username"], "spaces@example.com");
  EXPECT_EQ(login["status"], 200);
}

TEST_F(StartWindowsTest, MissingFieldsSendNothing) {
  struct Case {
    // The third case is blank rather than empty: the e-mail is trimmed before the check, so three
    // spaces count as missing.
    QString email, password;
  } cases[] = {{"", PASSWORD}, {ANA, ""}, {"   ", PASSWORD}, {"", ""}};
  LoginWindow w(config());
  for (const auto& c : cases) {
    // One window serves all the cases, so the label is emptied first. Otherwise the message left
    // by the previous case would satisfy the check.
    w.error_label()->clear();
    w.email_field()->setText(c.email);
    w.password_field()->setText(c.password);
    QTest::keyClick(w.password_field(), Qt::Key_Return);
    EXPECT_FALSE(w.loading());
    EXPECT_TRUE(w.login_button()->isEnabled());
    EXPECT_EQ(w.error_label()->text(), tr_("login.missing_fields"));
  }
  // Covers the four cases together. The same running count must be exactly 1 after the complete
  // sign-in below.
  EXPECT_EQ(login_requests(), 0);

  // Return in the password field with both filled signs in like the button
  QSignalSpy spy(&w, &LoginWindow::logged_in);
  w.email_field()->setText(ANA);
  w.password_field()->setText(PASSWORD);
  QTest::keyClick(w.password_field(), Qt::Key_Return);
  EXPECT_TRUE(w.loading());
  ASSERT_TRUE(eventually([&] { return spy.count() == 1; }));
  EXPECT_EQ(login_requests(), 1);
}

TEST_F(StartWindowsTest, EyeShowsAndHidesThePasswordAndSaysWhatTheNextClickDoes) {
  LoginWindow w(config());
  EXPECT_EQ(w.password_field()->echoMode(), QLineEdit::Password);
  EXPECT_EQ(w.eye_action()->toolTip(), tr_("login.show_password"));
  // The tooltip names the coming action, not the present state, so it changes together with the
  // echo mode: hidden text goes with "show", visible text with "hide".
  w.eye_action()->trigger();
  EXPECT_EQ(w.password_field()->echoMode(), QLineEdit::Normal);
  EXPECT_EQ(w.eye_action()->toolTip(), tr_("login.hide_password"));
  w.eye_action()->trigger();
  EXPECT_EQ(w.password_field()->echoMode(), QLineEdit::Password);
  EXPECT_EQ(w.eye_action()->toolTip(), tr_("login.show_password"));
}

TEST_F(StartWindowsTest, LinksPointAtTheBackendInTheWindowsLanguage) {
  struct Case {
    const char* language;
    // English has no prefix and the other languages put their code first: "gl" gives the
    // simulator's URL followed by /gl/reset_password/.
    std::string path;
  } cases[] = {{"en", "/reset_password/"}, {"gl", "/gl/reset_password/"}, {"fr", "/fr/reset_password/"}};
  for (const auto& c : cases) {
    i18n::set_language(c.language, false);
    LoginWindow w(config());
    QString href = QString::fromStdString(sim_->url() + c.path);
    // The quotes are part of the match, so the address must be complete: nothing may come before
    // the URL or follow the path.
    EXPECT_TRUE(w.forgot_link()->text().contains("href=\"" + href + "\"")) << w.forgot_link()->text().toStdString();
    // The label holds HTML, so the translation is compared in its escaped form; a quote or an
    // ampersand in a text would not match otherwise.
    EXPECT_TRUE(w.forgot_link()->text().contains(tr_("login.forgot").toHtmlEscaped()));
    EXPECT_TRUE(w.forgot_link()->openExternalLinks());
    QString hint = w.no_account_hint()->text();
    EXPECT_TRUE(hint.startsWith(tr_("login.no_account").toHtmlEscaped())) << hint.toStdString();
    EXPECT_TRUE(hint.contains("href=\"" + QString::fromStdString(sim_->url()) + "\"")) << hint.toStdString();
    // The link shows only the host, while its target above is the full URL.
    EXPECT_TRUE(hint.endsWith(">" + QString::fromStdString(sim_->host()) + "</a>")) << hint.toStdString();
  }
}

TEST_F(StartWindowsTest, RememberDecidesWhetherTheNextStartResumesOrAsks) {
  {  // remembered: the next start resumes behind the splash and opens the main window
    AppController& c = controller();
    c.start();
    ASSERT_NE(c.login(), nullptr);
    EXPECT_TRUE(c.login()->email_field()->text().isEmpty());
    EXPECT_TRUE(c.login()->remember_box()->isChecked());  // from the configuration
    sign_in(c.login(), ANA, PASSWORD, true);
    ASSERT_TRUE(eventually([&] { return c.main() != nullptr; }));
    EXPECT_EQ(c.login(), nullptr);
    // Asserted before the next line dereferences the result, which would be undefined on an empty
    // optional.
    ASSERT_TRUE(session_store::load(data()).has_value());
    EXPECT_EQ((*session_store::load(data()))["email"], ANA);
  }
  {
    // Replaces the first controller along with its main window. Only the session on disk carries
    // over, which is what a restart looks like.
    AppController& c = controller();
    c.start();
    // The splash is there as soon as start() returns. The outcome of the resume needs the event
    // loop, so the main window has to be waited for.
    ASSERT_NE(c.splash(), nullptr);
    EXPECT_TRUE(c.splash()->isVisible());
    EXPECT_EQ(c.login(), nullptr);
    ASSERT_TRUE(eventually([&] { return c.main() != nullptr; }));
    EXPECT_EQ(c.splash(), nullptr);
    EXPECT_EQ(c.login(), nullptr);
    auto* main = qobject_cast<StandInMainWindow*>(c.main());
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->client()->user()["email"], ANA);
    EXPECT_TRUE(main->isVisible());
  }
  {  // not remembered this time: the session saved before is gone afterwards
    ASSERT_TRUE(session_store::load(data()).has_value());
    // This window is not connected to any controller, so the old session must be dropped by the
    // sign-in itself.
    LoginWindow w(config());
    QSignalSpy spy(&w, &LoginWindow::logged_in);
    sign_in(&w, ANA, PASSWORD, false);
    ASSERT_TRUE(eventually([&] { return spy.count() == 1; }));
    EXPECT_FALSE(session_store::load(data()).has_value());
    EXPECT_FALSE(fs::exists(data() / session_store::FILE));
  }
  {
    AppController& c = controller();
    c.start();
    EXPECT_EQ(c.splash(), nullptr);
    ASSERT_NE(c.login(), nullptr);
    EXPECT_TRUE(c.login()->email_field()->text().isEmpty());
  }
}

TEST_F(StartWindowsTest, SessionIsSavedOnlyWhenAskedForAndGivenAToken) {
  struct Case {
    bool remember, backend_gives_refresh, saved;
  } cases[] = {{true, true, true}, {true, false, false}, {false, true, false}};
  for (const auto& c : cases) {
    sim_->set_settings({{"login_includes_refresh", c.backend_gives_refresh}});
    // Written again for each case, so that an empty store afterwards means deleted, and a filled
    // one must hold the new e-mail and token instead of these.
    session_store::save(data(), "old@example.com", "old-refresh");  // a session from before
    LoginWindow w(config());
    QSignalSpy spy(&w, &LoginWindow::logged_in);
    sign_in(&w, ANA, PASSWORD, c.remember);
    ASSERT_TRUE(eventually([&] { return spy.count() == 1; }));
    std::optional<Json> saved = session_store::load(data());
    ASSERT_EQ(saved.has_value(), c.saved) << c.remember << c.backend_gives_refresh;
    if (saved) {
      EXPECT_EQ((*saved)["email"], ANA);
      EXPECT_EQ((*saved)["refresh"], *w.client()->refresh_token());
    }
  }
}

TEST_F(StartWindowsTest, RememberOffInTheConfigurationNeverResumes) {
  // The token can be any text because it must not be used: the last check expects that the
  // simulator received no request.
  session_store::save(data(), ANA, "any-refresh");
  AppController& c = controller(false);
  c.start();
  EXPECT_EQ(c.splash(), nullptr);
  ASSERT_NE(c.login(), nullptr);
  EXPECT_TRUE(c.login()->email_field()->text().isEmpty());
  EXPECT_TRUE(c.login()->error_label()->text().isEmpty());
  EXPECT_FALSE(c.login()->remember_box()->isChecked());
  EXPECT_TRUE(session_store::load(data()).has_value());  // neither read nor deleted
  EXPECT_EQ(sim_->received("requests").size(), 0u);
}

TEST_F(StartWindowsTest, SavedSessionThatCannotBeResumedLandsOnSignInWithTheEmail) {
  session_store::save(data(), ANA, "refresh-the-backend-never-issued");
  AppController& c = controller();
  c.start();
  ASSERT_NE(c.splash(), nullptr);
  // A QPointer turns null when its object is destroyed. The controller forgets the splash before
  // that happens, so both moments are checked separately.
  QPointer<SplashWindow> splash = c.splash();
  ASSERT_TRUE(eventually([&] { return c.login() != nullptr; }));
  EXPECT_EQ(c.splash(), nullptr);
  EXPECT_EQ(c.main(), nullptr);
  LoginWindow* w = c.login();
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(w->email_field()->text(), ANA);
  // Asks the window which child would have the focus, which works even if the window is not
  // active. With the e-mail filled in, the password is all that is left to type.
  EXPECT_EQ(w->focusWidget(), w->password_field());
  EXPECT_EQ(w->error_label()->text(), tr_("auth.saved_session_expired"));
  // A refused session is deleted, so the next start asks at once instead of failing the same way
  // again.
  EXPECT_FALSE(session_store::load(data()).has_value());
  EXPECT_FALSE(fs::exists(data() / session_store::FILE));
  ASSERT_TRUE(eventually([&] { return splash.isNull(); }));  // closed and released
}

TEST_F(StartWindowsTest, UnconfirmedEmailIsHeldAtTheGateUntilConfirmed) {
  AppController& c = controller();
  c.start();
  sign_in(c.login(), BEA, PASSWORD);
  ASSERT_TRUE(eventually([&] { return c.verify() != nullptr; }));
  EXPECT_EQ(c.main(), nullptr);
  EXPECT_EQ(c.login(), nullptr);
  VerifyEmailWindow* v = c.verify();
  EXPECT_TRUE(v->isVisible());
  EXPECT_TRUE(v->notice()->isHidden());

  v->check_button()->click();
  EXPECT_FALSE(v->check_button()->isEnabled());
  EXPECT_FALSE(v->resend_button()->isEnabled());
  EXPECT_EQ(v->notice()->text(), tr_("verify.checking"));
  ASSERT_TRUE(eventually([&] { return !v->busy(); }));
  EXPECT_EQ(v->notice()->text(), tr_("verify.not_yet"));
  // The object name tells an alert from a plain notice: statusWarn here, heroSub in the resend
  // test.
  EXPECT_EQ(v->notice()->objectName(), "statusWarn");
  EXPECT_TRUE(v->notice()->isVisible());
  EXPECT_TRUE(v->check_button()->isEnabled());
  EXPECT_TRUE(v->resend_button()->isEnabled());
  EXPECT_EQ(c.verify(), v);

  // Adding the same address again changes the existing account. No password is needed, since the
  // gate checks with the client that is already signed in.
  sim_->add_account({{"email", BEA}, {"email_verified", true}});
  QPointer<VerifyEmailWindow> gate = v;
  v->check_button()->click();
  ASSERT_TRUE(eventually([&] { return c.main() != nullptr; }));
  EXPECT_EQ(c.verify(), nullptr);
  // The client's user data must be up to date when it reaches the main window, not the copy from
  // the sign-in, when the address was still pending.
  EXPECT_EQ(qobject_cast<StandInMainWindow*>(c.main())->client()->user()["veltra_email_pending"], false);
  ASSERT_TRUE(eventually([&] { return gate.isNull(); }));
}

TEST_F(StartWindowsTest, ResumedSessionWithPendingEmailStopsAtTheGate) {
  std::string refresh;
  {
    // This client exists only to obtain a refresh token the simulator accepts. login() is
    // synchronous, so the token can be read on the next line.
    AuthClient client(config());
    client.login(BEA, PASSWORD);
    refresh = *client.refresh_token();
  }
  // Saved by hand, as if an earlier run had ended at the gate. The token is good, so the start
  // gets past the splash and only the pending address stops it.
  session_store::save(data(), BEA, refresh);
  AppController& c = controller();
  c.start();
  ASSERT_TRUE(eventually([&] { return c.verify() != nullptr; }));
  EXPECT_EQ(c.main(), nullptr);
  EXPECT_EQ(c.splash(), nullptr);
}

TEST_F(StartWindowsTest, ResendReportsSentAndFailureAndAlwaysUnlocks) {
  auto client = std::make_shared<AuthClient>(config());
  client->login(BEA, PASSWORD);
  VerifyEmailWindow v(client);
  v.show();

  // Puts the notice in its alert state first; without this, the heroSub checks could pass on a
  // name that had not changed at all.
  v._decir("old alert", true);  // a normal notice after an alert goes back to grey
  v.resend_button()->click();
  EXPECT_FALSE(v.resend_button()->isEnabled());
  EXPECT_FALSE(v.check_button()->isEnabled());
  EXPECT_EQ(v.notice()->text(), tr_("verify.sending"));
  EXPECT_EQ(v.notice()->objectName(), "heroSub");
  ASSERT_TRUE(eventually([&] { return !v.busy(); }));
  EXPECT_EQ(v.notice()->text(), tr_("verify.sent"));
  EXPECT_EQ(v.notice()->objectName(), "heroSub");
  EXPECT_TRUE(v.resend_button()->isEnabled());
  EXPECT_TRUE(v.check_button()->isEnabled());
  Json mails = sim_->received("verification_mails");
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0]["email"], BEA);

  // the backend goes away: the resend fails, the check finds nothing; both unlock
  sim_.reset();
  v.resend_button()->click();
  ASSERT_TRUE(eventually([&] { return !v.busy(); }));
  EXPECT_EQ(v.notice()->text(), tr_("verify.send_error"));
  EXPECT_EQ(v.notice()->objectName(), "statusWarn");
  EXPECT_TRUE(v.resend_button()->isEnabled());
  v.check_button()->click();
  ASSERT_TRUE(eventually([&] { return !v.busy(); }));
  // A check that cannot reach the backend reads the same as an address still unconfirmed, whereas
  // a failed resend has its own message.
  EXPECT_EQ(v.notice()->text(), tr_("verify.not_yet"));
  EXPECT_TRUE(v.check_button()->isEnabled());
  EXPECT_TRUE(v.resend_button()->isEnabled());
}

TEST_F(StartWindowsTest, LogoutFromTheGateAndFromTheMainWindowLeadsBackToSignIn) {
  AppController& c = controller();
  c.start();
  sign_in(c.login(), BEA, PASSWORD);
  ASSERT_TRUE(eventually([&] { return c.verify() != nullptr; }));
  // Makes sure there is something to delete, so that the empty store after the logout proves
  // something.
  ASSERT_TRUE(session_store::load(data()).has_value());
  QPointer<VerifyEmailWindow> gate = c.verify();
  // The controller reacts within the click, so the new sign-in window and the deleted session are
  // checked without waiting. Only the destruction of the old window comes later.
  gate->logout_button()->click();
  EXPECT_EQ(c.verify(), nullptr);
  ASSERT_NE(c.login(), nullptr);
  EXPECT_TRUE(c.login()->isVisible());
  EXPECT_TRUE(c.login()->email_field()->text().isEmpty());
  EXPECT_TRUE(c.login()->error_label()->text().isEmpty());
  EXPECT_FALSE(session_store::load(data()).has_value());
  ASSERT_TRUE(eventually([&] { return gate.isNull(); }));

  sign_in(c.login(), ANA, PASSWORD);
  ASSERT_TRUE(eventually([&] { return c.main() != nullptr; }));
  QPointer<MainWindowBase> main = c.main();
  // the main window emits logged_out and closes itself; it outlives its own handler
  qobject_cast<StandInMainWindow*>(main.data())->logout();
  // Deletion is deferred until the event loop runs. Destroying the window inside its own signal
  // would leave logout() running on a dead object.
  EXPECT_FALSE(main.isNull());
  EXPECT_EQ(c.main(), nullptr);
  ASSERT_NE(c.login(), nullptr);
  EXPECT_TRUE(c.login()->isVisible());
  EXPECT_TRUE(c.login()->email_field()->text().isEmpty());
  EXPECT_FALSE(session_store::load(data()).has_value());
  ASSERT_TRUE(eventually([&] { return main.isNull(); }));
  // Checked again once the old window is really gone: its destruction must not take the new
  // sign-in window with it.
  EXPECT_TRUE(c.login()->isVisible());
}

TEST_F(StartWindowsTest, QuitsOnlyWhenNothingIsLeftToShow) {
  // closing the sign-in window when nothing else is open quits
  AppController& c = controller();
  c.start();
  EXPECT_FALSE(c._maybe_quit());
  c.login()->close();
  EXPECT_TRUE(c._maybe_quit());

  // closing the splash while the resume runs does not; the next window still comes
  session_store::save(data(), ANA, "refresh-the-backend-never-issued");
  // From here on c refers to a destroyed controller. The saved token is one the backend refuses,
  // so this start ends at sign-in instead of the main window.
  AppController& r = controller();
  r.start();
  ASSERT_NE(r.splash(), nullptr);
  r.splash()->close();
  // No window is visible now, but the resume is still pending, and that alone must hold the
  // application open.
  EXPECT_FALSE(r._maybe_quit());
  ASSERT_TRUE(eventually([&] { return r.login() != nullptr; }));
  EXPECT_TRUE(r.login()->isVisible());

  // a main window hidden in the tray keeps the application; a closed gate does not
  sign_in(r.login(), ANA, PASSWORD);
  ASSERT_TRUE(eventually([&] { return r.main() != nullptr; }));
  r.main()->hide();
  EXPECT_FALSE(r._maybe_quit());

  // Remember is off because the sign-in just above saved a session. With it on, this start would
  // show the splash and resume instead of offering a sign-in window.
  AppController& g = controller(false);
  g.start();
  ASSERT_NE(g.login(), nullptr);
  sign_in(g.login(), BEA, PASSWORD);
  ASSERT_TRUE(eventually([&] { return g.verify() != nullptr; }));
  g.verify()->close();
  EXPECT_TRUE(g._maybe_quit());
}

TEST_F(StartWindowsTest, WithoutRightsTheMainWindowCarriesTheElevationHint) {
  for (bool admin : {true, false}) {
    // Remember is off so that both passes begin at sign-in; the first pass ticks the box and
    // leaves a saved session behind.
    AppController& c = controller(false, admin);
    c.start();
    sign_in(c.login(), ANA, PASSWORD);
    ASSERT_TRUE(eventually([&] { return c.main() != nullptr; }));
    // Searches the window's descendants, so the box has to be parented to the main window to be
    // found at all.
    auto boxes = c.main()->findChildren<QMessageBox*>();
    if (admin) {
      EXPECT_TRUE(boxes.empty());
      continue;
    }
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes[0]->windowTitle(), tr_("main.noadmin_title"));
    EXPECT_TRUE(boxes[0]->text().contains(QString::fromStdString(elevation_hint())));
    EXPECT_TRUE(boxes[0]->isVisible());
    EXPECT_TRUE(c.main()->isVisible());  // its start-up goes on behind the box
  }
}

}  // namespace
}  // namespace veltra::ui
