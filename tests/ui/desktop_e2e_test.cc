// The desktop application from sign-in to unlink, for real: the backend
// simulator, miniupnpd as the home router, the machine's own WireGuard server
// (wg-quick with wireguard-go) on LAN host A, the background agent
// (`veltra-server --agent`) on the same host, and a phone on the Internet
// side that connects with the file the server made for it. Everything in
// network namespaces this test makes; the GUI thread enters host A.
#include <QApplication>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTest>
#include <QTextEdit>
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "auth/session_store.h"
#include "autostart.h"
#include "backend_sim.h"
#include "base/files.h"
#include "base/log.h"
#include "i18n.h"
#include "netns.h"
#include "platform_utils.h"
#include "runlock.h"
#include "home_lan_window.h"
#include "temp_dir.h"
#include "ui/app_controller.h"
#include "ui/main_window.h"
#include "ui/widgets.h"
#include "test_paths.h"
#include "window_test_support.h"

namespace veltra::ui {
namespace {

namespace fs = std::filesystem;
using testing::BackendSim;
using testing::HomeLan;
using testing::NetnsRunner;
using testing::HomeLanWindowTest;
using testing::TempDir;

constexpr char E2E_PASSWORD[] = "s3creto largo";
constexpr char E2E_DEVICE[] = "equipo-casa";

// The same file the product made, with the phone's routes limited to the VPN
// network (the phone's namespace has no other way out).
std::string phone_file(const std::string& made) {
  return std::regex_replace(made, std::regex("AllowedIPs *=.*"), "AllowedIPs = 10.8.0.0/24");
}

class DesktopEndToEnd : public HomeLanWindowTest {
 protected:
  // Phones reach the server at the router's public side, through the mapping.
  DesktopEndToEnd()
      : HomeLanWindowTest({E2E_PASSWORD, E2E_DEVICE, "wgdsk", HomeLan::ROUTER_WAN, "app/config.ini",
                           "[session]\nremember = false\n"}) {}

  void SetUp() override {
    HomeLanWindowTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    relay_iface_ = testing::unique_name("wgrly");
  }

  void TearDown() override {
    controller_.reset();
    window_.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    wait_for_workers(30000);
    if (agent_ && !agent_->wait_for(0)) {
      agent_->terminate();
      agent_->wait_for(60);
    }
    if (!phone_if_.empty()) lan_->router().internet.exec({"ip", "link", "del", phone_if_});
    HomeLanWindowTest::TearDown();
  }

  MainWindowHooks hooks() {
    MainWindowHooks h;
    h.tray_available = [] { return false; };
    h.quit_application = [] {};
    h.agent_env.relay_interface = relay_iface_;
    h.dialogs.ask = [this](QWidget*, const QString& title, const QString&, bool) {
      asked_ << title;
      return true;  // register this computer; unlink
    };
    h.dialogs.ask_move = [](QWidget*, const QString&, const QString&, const QString&, const QString&) {
      return false;
    };
    h.dialogs.warn = [this](QWidget*, const QString& title, const QString& text) { warned_ << title + ": " + text; };
    return h;
  }

  // The background agent, as the system starts it at boot: config.ini beside it.
  void start_background_agent() {
    testing::copy_program(veltra::testing::built("veltra-server"), dir_ / "app" / "veltra-server");
    // systemctl as the agent sees it, should it retire: records and returns.
    dir_.write("bin/systemctl", "#!/bin/sh\necho \"$*\" >> '" + (dir_ / "systemctl.log").string() + "'\n");
    fs::permissions(dir_ / "bin/systemctl", fs::perms::owner_all);
    RunOptions options;
    options.env["PATH"] = (dir_ / "bin").string() + ":" + env_var("PATH").value_or("/usr/bin:/bin");
    options.env["WG_QUICK_USERSPACE_IMPLEMENTATION"] = "wireguard-go";
    options.capture = false;  // what the agent says before its log is open reaches the test's output
    agent_ = process_runner().spawn({(dir_ / "app" / "veltra-server").string(), "--agent", "--no-admin"}, options);
  }

  MainWindow* main_window() const { return window_ ? window_.get() : qobject_cast<MainWindow*>(controller_->main()); }
  bool refreshed_until(const std::function<bool()>& condition, int seconds = 60) {
    return QTest::qWaitFor(
        [&] {
          if (MainWindow* w = main_window()) w->_refresh_status();
          return condition();
        },
        seconds * 1000);
  }
  std::string holder() const { return RunLock(data()).holder().value("owner", std::string()); }
  std::string panel_log() const {
    MainWindow* w = main_window();
    return w ? w->panel()->log_view()->toPlainText().toStdString() : "";
  }
  Json server_of(const std::string& email) {
    Json state = sim_->state();
    for (const auto& a : state["accounts"])
      if (a["email"] == email) return a["server"];
    return nullptr;
  }

  std::string relay_iface_, phone_if_;
  std::unique_ptr<ChildProcess> agent_;
  QStringList asked_, warned_;
  std::unique_ptr<AppController> controller_;
  std::unique_ptr<MainWindow> window_;
};

TEST_F(DesktopEndToEnd, FromSignInToAPhoneOnlineThenTheAgentTakesOverAndUnlinkLeavesNothing) {
  // Sign in; the backend says "new"; the window registers this computer on Yes.
  AppController::Hooks app_hooks{[] { return true; }, [this](const Config& c, std::shared_ptr<AuthClient> client) {
                                   return new MainWindow(c, std::move(client), hooks());
                                 }};
  controller_ = std::make_unique<AppController>(qobject_cast<QApplication*>(qApp), *config_, app_hooks);
  controller_->start();
  LoginWindow* login = controller_->login();
  ASSERT_NE(login, nullptr);
  login->email_field()->setText(ANA);
  login->password_field()->setText(E2E_PASSWORD);
  login->login_button()->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return main_window() != nullptr; }, 30000)) << "no main window";
  MainWindow& w = *main_window();
  ServerPanel* panel = w.panel();
  ASSERT_TRUE(QTest::qWaitFor([&] { return server_of(ANA).is_object(); }, 60000)) << panel_log();
  EXPECT_EQ(asked_, QStringList{tr_("main.register_title")});
  EXPECT_EQ(server_of(ANA)["device_id"], E2E_DEVICE);

  // Serving on the machine's own tunnel; the background agent has stepped aside.
  ASSERT_TRUE(refreshed_until([&] { return panel->hero_title()->text() == tr_("main.state_running"); }, 90))
      << panel_log() << log();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w.jobs_running(); }, 90000));
  EXPECT_EQ(holder(), "app");
  EXPECT_TRUE(warned_.isEmpty()) << warned_.join("\n").toStdString();
  // The background agent, as the system starts it at boot now that this
  // machine is linked: it steps aside while the window serves.
  start_background_agent();
  QTest::qWait(3000);
  const std::optional<int> agent_ended = agent_->wait_for(0);
  ASSERT_FALSE(agent_ended.has_value()) << "the background agent ended with status " << agent_ended.value_or(-1)
                                        << "\n" << log();
  EXPECT_EQ(holder(), "app");
  ASSERT_TRUE(refreshed_until([&] { return panel->tile_port()->detail()->text() == tr_("main.port_open") + " (UPnP)"; }))
      << panel_log();
  EXPECT_EQ(HomeLan::mapped_to(PORT), HomeLan::HOST_A);

  // An order from the web makes a client; it shows in the panel.
  sim_->queue_order({{"mode", "add"}, {"name", "movil"}});
  ASSERT_TRUE(refreshed_until([&] { return panel->clients_table()->rowCount() > 0; })) << panel_log() << log();
  EXPECT_EQ(panel->clients_table()->item(0, 0)->text(), "movil");
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(data() / "clients" / "movil.conf"); }, 60));

  // The phone, on the Internet side, connects with that very file through the
  // router's mapping: this router forwards what miniupnpd lets in, and replies.
  ASSERT_TRUE(lan_->router().router.exec_ok({"sysctl", "-qw", "net.ipv4.ip_forward=1"}));
  ASSERT_TRUE(lan_->router().router.exec_ok(
      {"nft", "insert", "rule", "inet", "filter", "forward", "ct", "state", "established,related", "accept"}));
  phone_if_ = testing::unique_name("wgph");
  fs::path phone_conf = dir_.write(phone_if_ + ".conf", phone_file(read_file(data() / "clients" / "movil.conf").value()));
  NetnsRunner on_internet(lan_->router().internet);
  RunResult up = on_internet.run({"wg-quick", "up", phone_conf.string()});
  ASSERT_TRUE(up.ok()) << up.err;
  ASSERT_TRUE(testing::wait_until([&] { return lan_->router().internet.ping("10.8.0.1"); }, 60)) << log();
  ASSERT_TRUE(refreshed_until([&] { return panel->clients_table()->item(0, 1)->text() == tr_("main.client_connected"); },
                              120))
      << panel_log();
  EXPECT_EQ(panel->tile_clients()->value()->text(), "1");

  // Quit: the tunnel stays up and the background agent takes over at once.
  w.quit_app();
  ASSERT_TRUE(testing::wait_until([&] { return holder() == "service"; }, 60)) << log();
  EXPECT_TRUE(WireGuardManager(*config_)->is_running());
  EXPECT_TRUE(testing::wait_until([&] { return lan_->router().internet.ping("10.8.0.1"); }, 30));
  EXPECT_FALSE(fs::exists(dir_ / "systemctl.log"));  // it never retired
  controller_.reset();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  wait_for_workers(30000);

  // Open the window again and unlink: the machine keeps nothing of the account.
  auto client = std::make_shared<AuthClient>(*config_);
  client->login(ANA, E2E_PASSWORD);
  window_ = std::make_unique<MainWindow>(*config_, client, hooks());
  window_->show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window_->jobs_running() && holder() == "app"; }, 90000)) << log();
  window_->panel()->unlink_button()->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window_->jobs_running(); }, 90000));
  EXPECT_TRUE(server_of(ANA).is_null());
  EXPECT_FALSE(fs::exists(data() / "agent.yaml"));
  EXPECT_FALSE(fs::exists(data() / "clients" / "movil.conf"));
  EXPECT_EQ(HomeLan::mapped_to(PORT), "");
  EXPECT_FALSE(WireGuardManager(*config_)->is_running());
  EXPECT_FALSE(lan_->router().internet.ping("10.8.0.1"));
  EXPECT_TRUE(warned_.isEmpty()) << warned_.join("\n").toStdString();
}

}  // namespace
}  // namespace veltra::ui
