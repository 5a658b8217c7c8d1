// The server panel's window for real: the machine's own WireGuard server
// (wg-quick with wireguard-go) on LAN host A behind miniupnpd, the backend
// simulator and the real agent controller, in network namespaces this test
// makes. The GUI thread enters host A; the window's workers inherit it.
#include <QPushButton>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTest>
#include <QTextEdit>
#include <gtest/gtest.h>

#include <cstdlib>

#include "auth/session_store.h"
#include "autostart.h"
#include "backend_sim.h"
#include "base/files.h"
#include "base/log.h"
#include "fake_process_runner.h"
#include "i18n.h"
#include "runlock.h"
#include "home_lan_window.h"
#include "temp_dir.h"
#include "ui/main_window.h"
#include "ui/widgets.h"
#include "window_test_support.h"

namespace veltra::ui {
namespace {

namespace fs = std::filesystem;
using testing::BackendSim;
using testing::HomeLan;
using testing::HomeLanWindowTest;
using testing::TempDir;

constexpr char PASSWORD[] = "pw";
constexpr char DEVICE[] = "equipo-panel";

class MainWindowNetns : public HomeLanWindowTest {
 protected:
  MainWindowNetns() : HomeLanWindowTest({PASSWORD, DEVICE, "wgpan", HomeLan::HOST_A, "config.ini", ""}) {}

  void SetUp() override {
    HomeLanWindowTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    sim_->link_device(ANA, PASSWORD, DEVICE);
  }

  void TearDown() override {
    if (window_) {
      window_->quit_app();
      window_.reset();
    }
    wait_for_workers(30000);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    HomeLanWindowTest::TearDown();
  }

  MainWindow& open() {
    auto client = std::make_shared<AuthClient>(*config_);
    client->login(ANA, PASSWORD);
    MainWindowHooks hooks;
    hooks.tray_available = [] { return false; };
    hooks.quit_application = [] {};
    hooks.dialogs.warn = [this](QWidget*, const QString& title, const QString& text) {
      warned_ << title + ": " + text;
    };
    hooks.dialogs.ask = [](QWidget*, const QString&, const QString&, bool) { return false; };
    hooks.dialogs.ask_move = [](QWidget*, const QString&, const QString&, const QString&, const QString&) {
      return false;
    };
    hooks.agent_env.relay_interface = testing::unique_name("wgrly");
    window_ = std::make_unique<MainWindow>(*config_, client, std::move(hooks));
    window_->show();
    return *window_;
  }

  // Refreshes as the status timer would, until the condition holds.
  bool refreshed_until(const std::function<bool()>& condition, int seconds = 60) {
    return QTest::qWaitFor(
        [&] {
          window_->_refresh_status();
          return condition();
        },
        seconds * 1000);
  }

  std::string panel_log() const { return window_->panel()->log_view()->toPlainText().toStdString(); }

  QStringList warned_;
  std::unique_ptr<MainWindow> window_;
};

TEST_F(MainWindowNetns, ReadyAccountServesOnItsOwnTunnelAndListsAClientAddedFromTheWeb) {
  MainWindow& w = open();
  ServerPanel* panel = w.panel();

  // The machine's tunnel comes up, the agent links, the router maps the port.
  ASSERT_TRUE(refreshed_until([&] { return panel->hero_title()->text() == tr_("main.state_running"); }))
      << panel_log() << log();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w.jobs_running(); }, 60000));
  EXPECT_TRUE(warned_.isEmpty()) << warned_.join("\n").toStdString();
  EXPECT_TRUE(WireGuardManager(*config_)->is_running());
  EXPECT_TRUE(panel->tile_port()->value()->text().contains(QString::number(PORT)));
  ASSERT_TRUE(refreshed_until([&] { return panel->tile_port()->detail()->text() == tr_("main.port_open") + " (UPnP)"; }))
      << panel_log();
  // This host's address on the LAN, from the first status message.
  ASSERT_TRUE(refreshed_until([&] { return panel->tile_ip()->detail()->text() == tr_("main.ip_local", {{"ip", HomeLan::HOST_A}}); }, 120))
      << panel->tile_ip()->detail()->text().toStdString() << " " << w.core()->agent->status().dump();
  EXPECT_EQ(panel->clients_stack()->currentIndex(), 0);

  // An order from the web: the client is in the list at the next refresh.
  sim_->queue_order({{"mode", "add"}, {"name", "movil"}});
  ASSERT_TRUE(refreshed_until([&] { return panel->clients_table()->rowCount() > 0; })) << panel_log() << log();
  EXPECT_EQ(panel->clients_stack()->currentIndex(), 1);
  EXPECT_EQ(panel->clients_table()->item(0, 0)->text(), "movil");
  // Its VPN address once the server has made it (with the next status message).
  ASSERT_TRUE(refreshed_until([&] { return panel->clients_table()->item(0, 2)->text().startsWith("10."); }, 120))
      << w.core()->agent->clients().dump();
  // The peer is on the running interface.
  EXPECT_NE(lan_->runner().run({"wg", "show", iface_, "peers"}).out, "");

  // Stop: the tunnel goes down, the agent stays linked.
  panel->stop_button()->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w.jobs_running(); }, 60000));
  EXPECT_FALSE(WireGuardManager(*config_)->is_running());
  EXPECT_TRUE(w.core()->agent->running());
  EXPECT_EQ(panel->hero_title()->text(), tr_("main.state_stopped"));
}

}  // namespace
}  // namespace veltra::ui
