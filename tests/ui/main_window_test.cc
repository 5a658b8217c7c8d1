// The server panel's window against the backend simulator: linking this
// machine (ready, new, other device), starting and stopping the server,
// start at boot, unlinking, logging out, a takeover, the tray and quitting
// while a job runs. The agent controller is the real one with an in-memory
// peer backend; the WireGuard server manager is a small fake whose tunnel is
// a flag; outside programs go to a fake runner.
#include <QApplication>
#include <QLabel>
#include <QLoggingCategory>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTest>
#include <QTextEdit>
#include <gtest/gtest.h>

#include <deque>

#include "../ostrel/websocket/fake_peer_backend.h"
#include "auth/session_store.h"
#include "autostart.h"
#include "backend_sim.h"
#include "base/files.h"
#include "base/log.h"
#include "base/platform.h"
#include "ui/app_controller.h"
#include "fake_process_runner.h"
#include "i18n.h"
#include "platform_utils.h"
#include "ostrel/upnp/natpmp.h"
#include "ostrel/upnp/igd.h"
#include "runlock.h"
#include "temp_dir.h"
#include "ui/main_window.h"
#include "ui/qr_dialog.h"
#include "ui/widgets.h"
#include "window_test_support.h"

namespace veltra::ui {
namespace {

namespace fs = std::filesystem;
using ostrel::testing::FakePeerBackend;
using testing::BackendSim;
using testing::FakeProcessRunner;
using testing::TempDir;

constexpr char PANEL_ACCOUNT[] = "ana@example.com";
constexpr char PASSWORD[] = "pw";
constexpr char DEVICE[] = "equipo-panel";

// The server tunnel as a flag; start and stop fail when told to.
struct TunnelState {
  std::atomic<bool> installed{true};
  std::atomic<bool> running{false};
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  std::string start_error;  // set before the window opens or while no job runs
  std::string stop_error;
};

class FakeManager : public BaseManager {
 public:
  FakeManager(const Config& config, TunnelState& state) : BaseManager(config), state_(state) {
    admin_check = [] { return true; };
  }
  std::string platform_name() const override { return "prueba"; }
  std::string install_hint() const override { return "apt install wireguard-tools"; }
  bool is_installed() override { return state_.installed; }
  void start_server() override {
    ++state_.starts;
    if (!state_.start_error.empty()) throw WireGuardError(state_.start_error);
    state_.running = true;
  }
  void stop_server() override {
    ++state_.stops;
    if (!state_.stop_error.empty()) throw WireGuardError(state_.stop_error);
    state_.running = false;
  }
  bool is_running() override { return state_.running; }
  std::string get_status() override { return {}; }
  std::vector<std::string> enable_ip_forwarding() override { return {}; }
  LanAccess lan_access_status() override { return {true, true, false, "eth0"}; }

 private:
  TunnelState& state_;
};

// No router answers on this host (and nothing is sent to look for one).
class NoRouter : public ostrel::IgdClient {
 public:
  std::vector<ostrel::UpnpDevice> discover() override { return {}; }
};

// The questions the window asked, and the answers it gets, in order.
struct Script {
  std::deque<bool> answers;
  QStringList asked;   // titles
  QStringList texts;   // what each question said (with its informative text)
  QStringList warned;  // "title: text"
  QStringList infos;   // the move question's informative texts
};

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::reset_for_testing();
    i18n::set_language("en", false);
    sim_ = std::make_unique<BackendSim>();
    sim_->add_account({{"email", PANEL_ACCOUNT}, {"password", PASSWORD}, {"vpn_name", "Casa"}});
    autostart::_set_files_for_testing(dir_ / "veltra-agent.service", dir_ / "net.veltra.agent.plist");
    runner_.on({"systemctl", "is-enabled"}, testing::fail(1, "disabled"));
    setup_logging(data());
    write_file_atomic(data() / "device_id", DEVICE);
    dir_.write("config.ini", "[backend]\nbase_url = " + sim_->url() + "\ntimeout = 5\n[agent]\ndata_dir = " +
                                 data().string() +
                                 "\n[wireguard]\ninterface_name = wg-panel\nlisten_port = 51820\n"
                                 "[network]\nip_echo_services = http://127.0.0.1:9/eco\nprobe_host = 127.0.0.1\nprobe_port = " +
                                 std::to_string(sim_->port()) + "\n[session]\nremember = true\n");
    config_ = std::make_unique<Config>(dir_ / "config.ini");
    peers_ = std::make_shared<FakePeerBackend>(data() / "clients");
    session_store::set_credential_store_for_testing(nullptr);
  }

  void TearDown() override {
    window_.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    wait_for_workers(30000);
    autostart::_set_files_for_testing({}, {});
    i18n::reset_for_testing();
  }

  std::shared_ptr<AuthClient> signed_in() {
    auto client = std::make_shared<AuthClient>(*config_);
    client->login(PANEL_ACCOUNT, PASSWORD);
    return client;
  }

  MainWindowHooks hooks() {
    MainWindowHooks h;
    h.make_manager = [this](const Config& c) { return std::make_unique<FakeManager>(c, tunnel_); };
    h.agent_env.backend = peers_;
    h.agent_env.public_address_is_ours = [] { return true; };  // no router to ask
    h.agent_env.diagnose = [] { return Json{{"classification", "public_ip_on_router"}, {"host_public_ip", true}}; };
    h.agent_env.read_link = [] { return Json{{"interface", "eth0"}, {"kind", "ethernet"}, {"speed_mbps", 1000}}; };
    h.tray_available = [this] { return tray_; };
    h.open_url = [this](const QUrl& url) { opened_.push_back(url); };
    h.quit_application = [this] { ++quits_; };
    h.dialogs.ask = [this](QWidget*, const QString& title, const QString& text, bool) {
      script_.texts << text;
      return answer(title);
    };
    h.dialogs.ask_move = [this](QWidget*, const QString& title, const QString& text, const QString& info,
                                const QString&) {
      script_.texts << text + " " + info;
      script_.infos << info;
      return answer(title);
    };
    h.dialogs.warn = [this](QWidget*, const QString& title, const QString& text) {
      script_.warned << title + ": " + text;
    };
    return h;
  }
  // Records the question and gives the next scripted answer ("No" when none is left).
  bool answer(const QString& title) {
    script_.asked << title;
    if (script_.answers.empty()) return false;
    bool answer = script_.answers.front();
    script_.answers.pop_front();
    return answer;
  }

  MainWindow& open(MainWindowHooks h) {
    window_ = std::make_unique<MainWindow>(*config_, signed_in(), std::move(h));
    window_->show();
    return *window_;
  }
  MainWindow& open() { return open(hooks()); }
  bool settled() { return eventually([this] { return !window_->jobs_running(); }, 30000); }

  QString log_text() const { return window_->panel()->log_view()->toPlainText(); }
  bool logged(const QString& line) const { return log_text().contains(line); }
  Json server_of(const std::string& email) {
    Json state = sim_->state();
    for (const auto& a : state["accounts"])
      if (a["email"] == email) return a["server"];
    return nullptr;
  }
  fs::path data() const { return dir_.path() / "data"; }
  std::string app_log() const { return read_file(data() / LOG_FILE_NAME).value_or(""); }

  TempDir dir_;
  std::unique_ptr<BackendSim> sim_;
  std::unique_ptr<Config> config_;
  std::shared_ptr<FakePeerBackend> peers_;
  FakeProcessRunner runner_;
  ScopedProcessRunner scoped_runner_{runner_};
  NoRouter no_router_;
  ostrel::ScopedIgdClient scoped_igd_{no_router_};
  ostrel::natpmp::ScopedRouterAddress no_pcp_{std::nullopt};  // nor PCP, nor NAT-PMP
  TunnelState tunnel_;
  Script script_;
  bool tray_ = false;
  std::vector<QUrl> opened_;
  int quits_ = 0;
  std::unique_ptr<MainWindow> window_;
};

TEST_F(MainWindowTest, ReadyAccountServesAndAnAddOrderAppearsAtTheNextRefresh) {
  sim_->link_device(PANEL_ACCOUNT, PASSWORD, DEVICE);
  MainWindow& w = open();
  ASSERT_TRUE(settled());
  EXPECT_EQ(tunnel_.starts, 1);  // the tunnel was down: preparation started it
  EXPECT_TRUE(logged(tr_("main.log_server_generated", {{"key", w.core()->wg->get_server_public_key()->substr(0, 12)}})));
  EXPECT_TRUE(logged(tr_("main.log_started")));
  EXPECT_TRUE(logged(tr_("main.lan_missing", {{"what", t("main.lan_part_nat")}})));
  EXPECT_TRUE(logged(tr_("main.log_server_of", {{"vpn", "Casa"}, {"email", PANEL_ACCOUNT}}))) << log_text().toStdString();
  EXPECT_TRUE(w.panel()->reconnect_button()->isEnabled());  // the leave buttons are unlocked again

  // Both channels up: the hero says the server runs; port and address tiles.
  ASSERT_TRUE(eventually([&] {
    w._refresh_status();
    return w.panel()->hero_title()->text() == tr_("main.state_running");
  })) << log_text().toStdString();
  EXPECT_TRUE(w.panel()->tile_port()->value()->text().contains("51820"));
  EXPECT_FALSE(w.panel()->start_button()->isEnabled());
  EXPECT_TRUE(w.panel()->stop_button()->isEnabled());
  EXPECT_EQ(w.panel()->clients_stack()->currentIndex(), 0);  // no clients yet: the empty message

  sim_->queue_order({{"mode", "add"}, {"name", "movil"}});
  ASSERT_TRUE(eventually([&] {
    w._refresh_status();
    return w.panel()->clients_table()->rowCount() > 0;
  })) << log_text().toStdString();
  EXPECT_EQ(w.panel()->clients_stack()->currentIndex(), 1);
  EXPECT_EQ(w.panel()->clients_table()->item(0, 0)->text(), "movil");
  EXPECT_EQ(w.panel()->count_badge()->count(), 1);
}

TEST_F(MainWindowTest, AClientRowShowsItsQrCodeAndThePrivateKeyReachesNoLog) {
  QLoggingCategory::setFilterRules("*.debug=true");  // not even a debug line may carry the key
  sim_->link_device(PANEL_ACCOUNT, PASSWORD, DEVICE);
  sim_->queue_order({{"mode", "add"}, {"name", "movil"}});
  MainWindow& w = open();
  ASSERT_TRUE(settled());
  ASSERT_TRUE(eventually([&] {
    w._refresh_status();
    return w.panel()->client_name(0) == "movil";
  })) << log_text().toStdString();
  const std::string key = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
  const std::string conf = "[Interface]\nPrivateKey = " + key +
                           "\nAddress = 10.8.0.2/24\n\n[Peer]\nPublicKey = "
                           "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\nEndpoint = 203.0.113.24:51820\n"
                           "AllowedIPs = 0.0.0.0/0\n";
  write_file_atomic(peers_->client_conf_path("movil"), conf);
  QrDialog expected("movil", &w);
  expected.show_code(conf);

  // What the window opens for `act`; closed and gone before the next one.
  auto opened = [&](const std::function<void()>& act) {
    act();
    QList<QrDialog*> dialogs = w.findChildren<QrDialog*>();
    dialogs.removeOne(&expected);
    struct Seen {
      int count;
      QString client, message;
      bool code;
      QImage image;
    } seen{static_cast<int>(dialogs.size()), {}, {}, false, {}};
    if (dialogs.size() == 1) {
      QrDialog* d = dialogs.front();
      EXPECT_TRUE(d->isVisible());
      seen = {1, d->client(), d->message_label()->text(), d->has_code(), d->code_image()};
      d->close();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return seen;
  };

  // The row's QR button: that client's file as the code.
  auto shown = opened([&] {
    QTest::mouseClick(w.panel()->clients_table()->viewport(), Qt::LeftButton, {},
                      w.panel()->qr_button_rect(0).center());
  });
  EXPECT_EQ(shown.count, 1);
  EXPECT_EQ(shown.client, "movil");
  EXPECT_TRUE(shown.code);
  EXPECT_EQ(shown.image, expected.code_image());
  EXPECT_EQ(w.findChildren<QrDialog*>().size(), 1);  // closed means gone

  // A name that is not a client of this account, and a client whose file is gone.
  shown = opened([&] { Q_EMIT w.panel()->qr_requested("ghost"); });
  EXPECT_EQ(shown.count, 1);
  EXPECT_FALSE(shown.code);
  EXPECT_EQ(shown.message, tr_("main.qr_not_client", {{"name", "ghost"}}));
  fs::remove(peers_->client_conf_path("movil"));
  shown = opened([&] { w.panel()->request_qr(0); });
  EXPECT_EQ(shown.count, 1);
  EXPECT_FALSE(shown.code);
  EXPECT_EQ(shown.message, tr_("agent.client_conf_unreadable", {{"name", "movil"}}));

  QLoggingCategory::setFilterRules("");
  EXPECT_EQ(app_log().find(key), std::string::npos);
  EXPECT_FALSE(log_text().contains(QString::fromStdString(key)));
  EXPECT_NE(app_log().find("movil"), std::string::npos);  // the log itself was written
}

TEST_F(MainWindowTest, NewAccountRegistersOnlyWhenTheUserSaysYes) {
  for (bool yes : {false, true}) {
    SCOPED_TRACE(yes ? "yes" : "no");
    script_ = {};
    script_.answers = {yes};
    MainWindow& w = open();
    ASSERT_TRUE(settled());
    ASSERT_EQ(script_.asked, QStringList{tr_("main.register_title")});
    EXPECT_TRUE(logged(tr_("main.log_not_started")));
    if (yes) {
      EXPECT_TRUE(logged(tr_("main.log_registered")));
      // Each slow step of the start is said as it begins, before the results.
      const QString log = log_text();
      const qsizetype results = log.indexOf(tr_("main.log_registered"));
      for (const char* step : {"agent.step_router", "agent.step_network", "agent.step_clients"}) {
        SCOPED_TRACE(step);
        const qsizetype at = log.indexOf(tr_(step));
        EXPECT_GE(at, 0) << log.toStdString();
        EXPECT_LT(at, results);
      }
      EXPECT_TRUE(w.panel()->step().isEmpty());  // the hero shows the state again
      EXPECT_EQ(server_of(PANEL_ACCOUNT)["device_id"], DEVICE);
      EXPECT_TRUE(w.core()->agent->serves_here());
      EXPECT_EQ(RunLock(data()).holder()["owner"], "app");
    } else {
      EXPECT_TRUE(logged(tr_("main.log_register_cancelled")));
      EXPECT_TRUE(server_of(PANEL_ACCOUNT).is_null());
      EXPECT_FALSE(w.core()->agent->running());
      // Not "linking" for ever: this computer is not the account's server,
      // the tunnel that served nobody is down, and the way back is offered.
      EXPECT_FALSE(tunnel_.running);
      EXPECT_TRUE(logged(tr_("main.log_stopped_unused")));
      EXPECT_EQ(w.panel()->hero_title()->text(), tr_("main.state_not_server"));
      EXPECT_TRUE(w.panel()->make_server_button()->isVisibleTo(&w));
      EXPECT_FALSE(w.panel()->start_button()->isVisibleTo(&w));
      // The reconnect button asks again.
      w.panel()->reconnect_button()->click();
      ASSERT_TRUE(settled());
      EXPECT_EQ(script_.asked.size(), 2);
    }
    EXPECT_TRUE(script_.warned.isEmpty()) << script_.warned.join("\n").toStdString();
    window_.reset();
    wait_for_workers(30000);
  }
}

TEST_F(MainWindowTest, AnotherDeviceIsAskedAboutAndARefusalChangesNothing) {
  sim_->link_device(PANEL_ACCOUNT, PASSWORD, "equipo-viejo");
  for (bool move : {false, true}) {
    SCOPED_TRACE(move ? "move" : "cancel");
    script_ = {};
    script_.answers = {move};
    MainWindow& w = open();
    ASSERT_TRUE(settled());
    ASSERT_EQ(script_.asked, QStringList{tr_("main.move_title")});
    // An account without clients is not told that its "0 VPN clients" will keep working.
    EXPECT_EQ(script_.infos, QStringList{tr_("main.move_info.zero")});
    if (move) {
      EXPECT_TRUE(logged(tr_("main.log_moved"))) << log_text().toStdString();
      EXPECT_EQ(server_of(PANEL_ACCOUNT)["device_id"], DEVICE);
      EXPECT_TRUE(w.core()->agent->running());
    } else {
      EXPECT_TRUE(logged(tr_("main.log_move_cancelled")));
      EXPECT_EQ(server_of(PANEL_ACCOUNT)["device_id"], "equipo-viejo");
      EXPECT_FALSE(w.core()->agent->running());
      EXPECT_FALSE(fs::exists(data() / "agent.yaml"));
    }
    window_.reset();
    wait_for_workers(30000);
  }
}

TEST_F(MainWindowTest, AComputerDeclinedAsServerIsMadeTheServerFromTheHero) {
  script_.answers = {false};
  MainWindow& w = open();
  ASSERT_TRUE(settled());
  ASSERT_EQ(w.panel()->hero_title()->text(), tr_("main.state_not_server"));
  ASSERT_FALSE(tunnel_.running);
  // The hero's button makes it the server: registered, the tunnel up again.
  w.panel()->make_server_button()->click();
  ASSERT_TRUE(settled());
  EXPECT_EQ(server_of(PANEL_ACCOUNT)["device_id"], DEVICE);
  EXPECT_TRUE(tunnel_.running);
  EXPECT_FALSE(w.panel()->make_server_button()->isVisibleTo(&w));
  EXPECT_NE(w.panel()->hero_title()->text(), tr_("main.state_not_server"));
}

TEST_F(MainWindowTest, SigningOutLeavesNoTunnelThatNoAccountUses) {
  // The backend could not be asked: the tunnel came up for nobody.
  sim_->set_fault("/api/veltra/provisioning/", {.status = 500});
  MainWindow& w = open();
  ASSERT_TRUE(settled());
  ASSERT_TRUE(tunnel_.running);
  QSignalSpy out(&w, &MainWindowBase::logged_out);
  script_.answers = {true};
  w.panel()->logout_button()->click();
  ASSERT_TRUE(eventually([&] { return out.count() == 1; }, 30000)) << log_text().toStdString();
  EXPECT_FALSE(tunnel_.running);
  EXPECT_TRUE(logged(tr_("main.log_stopped_unused")));
}

TEST_F(MainWindowTest, ARelayThePlanRefusesIsLeftAndTheWindowTellsOneStory) {
  // The account's record still names a relay, but its plan has none: the
  // backend refuses to confirm it. Behind CGNAT nobody gets in.
  sim_->add_account({{"email", PANEL_ACCOUNT},
                     {"plan", {{"name", "free"}, {"relay", false}}},
                     {"mode", "relay"},
                     {"relay_allocation",
                      {{"index", 1}, {"public_key", "x"}, {"port", 52001}, {"tunnel_ip", "10.99.0.3"}}}});
  sim_->link_device(PANEL_ACCOUNT, PASSWORD, DEVICE);
  // The relay key is made in this process (no wg tool to answer through the fake runner).
  fs::create_directories(dir_ / "sin-herramientas");
  testing::ScopedEnv no_tools("PATH", (dir_ / "sin-herramientas").c_str());
  MainWindowHooks h = hooks();
  h.agent_env.public_address_is_ours = [] { return false; };
  h.agent_env.diagnose = [] { return Json{{"classification", "router_wan_private_or_cgnat"}, {"host_public_ip", false}}; };
  MainWindow& w = open(std::move(h));
  ASSERT_TRUE(settled());
  Json status = w.core()->agent->status();
  EXPECT_EQ(status["mode"], "direct") << status.dump();
  EXPECT_FALSE(status["relay_refused"].is_null());

  ASSERT_TRUE(eventually([&] {
    w._refresh_status();
    return w.panel()->hero_sub()->text() ==
           tr_("main.state_unreachable_sub", {{"reason", t("main.reason_cgnat")}});
  })) << w.panel()->hero_sub()->text().toStdString() << "\n" << log_text().toStdString();
  EXPECT_EQ(w.panel()->hero_title()->text(), tr_("main.state_running"));
  EXPECT_EQ(w.panel()->tile_port()->detail()->text(), tr_("main.port_unreachable"));
  EXPECT_EQ(w.panel()->banner_mode(), "alert");
  EXPECT_FALSE(w.panel()->tile_port()->detail()->text().contains(tr_("main.relay_connecting")));
}

// Every field of the backend's answer that the window shows, null, absent
// or of another type: the question and the log show the defaults ("Veltra",
// the device name or "?", "never", 0 clients), never the text of a null.
TEST_F(MainWindowTest, NullsInTheBackendAnswerShowTheirDefaults) {
  Json ready = sim_->link_device(PANEL_ACCOUNT, PASSWORD, DEVICE);
  ASSERT_EQ(ready["state"], "ready");
  Json ready_null = ready;
  ready_null["vpn_name"] = nullptr;
  const std::string never = t("common.never");
  auto device = [](Json label, Json name, Json last) {
    return Json{{"label", std::move(label)}, {"device_name", std::move(name)}, {"last_connection", std::move(last)}};
  };
  struct Case {
    const char* what;
    Json answer;
    QString asked;   // the question's text; empty: none asked
    QString logged;  // a line of the activity log
  } cases[] = {
      {"new, null name", {{"state", "new"}, {"vpn_name", nullptr}}, tr_("main.register_text", {{"vpn", "Veltra"}}),
       tr_("main.log_not_started")},
      {"new, no name", {{"state", "new"}}, tr_("main.register_text", {{"vpn", "Veltra"}}), tr_("main.log_not_started")},
      {"new, empty name", {{"state", "new"}, {"vpn_name", ""}}, tr_("main.register_text", {{"vpn", "Veltra"}}),
       tr_("main.log_not_started")},
      {"new, name a number", {{"state", "new"}, {"vpn_name", 7}}, tr_("main.register_text", {{"vpn", "Veltra"}}),
       tr_("main.log_not_started")},
      {"other device, every field null",
       {{"state", "other_device"}, {"vpn_name", nullptr}, {"clients_count", nullptr},
        {"device", device(nullptr, nullptr, nullptr)}},
       tr_("main.move_text", {{"vpn", "Veltra"}, {"label", "?"}, {"last", never}}) + " " +
           QString::fromStdString(t_count("main.move_info", 0, {{"clients", "0"}})),
       tr_("main.log_installed_elsewhere", {{"label", "?"}, {"last", never}})},
      {"other device, null label, a name",
       {{"state", "other_device"}, {"vpn_name", "Casa"}, {"clients_count", 3},
        {"device", device(nullptr, "pc-de-ana", nullptr)}},
       tr_("main.move_text", {{"vpn", "Casa"}, {"label", "pc-de-ana"}, {"last", never}}) + " " +
           QString::fromStdString(t_count("main.move_info", 3, {{"clients", "3"}})),
       tr_("main.log_installed_elsewhere", {{"label", "pc-de-ana"}, {"last", never}})},
      {"other device, device null, count not a number",
       {{"state", "other_device"}, {"device", nullptr}, {"clients_count", "muchos"}},
       tr_("main.move_text", {{"vpn", "Veltra"}, {"label", "?"}, {"last", never}}) + " " +
           QString::fromStdString(t_count("main.move_info", 0, {{"clients", "0"}})),
       tr_("main.log_installed_elsewhere", {{"label", "?"}, {"last", never}})},
      {"other device, last connection a number",
       {{"state", "other_device"}, {"device", device("Salon", 5, 12)}},
       tr_("main.move_text", {{"vpn", "Veltra"}, {"label", "Salon"}, {"last", never}}) + " " +
           QString::fromStdString(t_count("main.move_info", 0, {{"clients", "0"}})),
       tr_("main.log_installed_elsewhere", {{"label", "Salon"}, {"last", never}})},
      {"ready, null name", ready_null, QString(), tr_("main.log_server_of", {{"vpn", "Veltra"}, {"email", PANEL_ACCOUNT}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    script_ = {};
    BackendSim::Fault fault;
    fault.status = 200;
    fault.body = c.answer;
    sim_->set_fault("/api/veltra/provisioning/", fault);
    open();
    ASSERT_TRUE(settled());
    if (c.asked.isEmpty()) {
      EXPECT_TRUE(script_.texts.isEmpty()) << script_.texts.join("\n").toStdString();
    } else {
      EXPECT_EQ(script_.texts, QStringList{c.asked});
    }
    EXPECT_TRUE(logged(c.logged)) << log_text().toStdString();
    EXPECT_FALSE(log_text().contains("None")) << log_text().toStdString();
    EXPECT_EQ(app_log().find("None"), std::string::npos);
    window_.reset();
    wait_for_workers(30000);
  }
  sim_->clear_faults();
}

TEST_F(MainWindowTest, ProvisioningRefusedShowsTheMessageAndUnlocks) {
  sim_->set_fault("/api/veltra/provisioning/", {.status = 500});
  MainWindow& w = open();
  ASSERT_TRUE(settled());
  ASSERT_EQ(script_.warned.size(), 1) << log_text().toStdString();
  EXPECT_TRUE(script_.warned[0].startsWith(tr_("main.cannot_connect_title") + ": "));
  EXPECT_TRUE(w.panel()->reconnect_button()->isEnabled());
  EXPECT_TRUE(w.panel()->unlink_button()->isEnabled());
  EXPECT_TRUE(w.panel()->logout_button()->isEnabled());
  EXPECT_NE(w.panel()->clients_stack()->currentIndex(), 2);  // no skeleton rows left behind
}

TEST_F(MainWindowTest, StopAndStartAndAFailedStartUnlocksTheButtons) {
  sim_->link_device(PANEL_ACCOUNT, PASSWORD, DEVICE);
  MainWindow& w = open();
  ASSERT_TRUE(settled());
  ASSERT_TRUE(tunnel_.running);

  w.panel()->stop_button()->click();
  EXPECT_TRUE(w.panel()->stop_spinner()->running());
  EXPECT_EQ(w.panel()->hero_title()->text(), tr_("main.state_stopping"));
  ASSERT_TRUE(settled());
  EXPECT_FALSE(tunnel_.running);
  EXPECT_TRUE(logged(tr_("main.log_stopped")));
  EXPECT_FALSE(w.panel()->stop_spinner()->running());
  EXPECT_TRUE(w.panel()->start_button()->isEnabled());
  EXPECT_FALSE(w.panel()->stop_button()->isEnabled());
  EXPECT_EQ(w.panel()->hero_title()->text(), tr_("main.state_stopped"));
  // The backend hears that this device stopped serving; the channels stay up.
  EXPECT_FALSE(sim_->wait_for("requests", [](const Json& r) { return r["path"] == "/api/veltra/device/release/"; }).is_null());
  EXPECT_TRUE(w.core()->agent->running());

  w.panel()->start_button()->click();
  ASSERT_TRUE(settled());
  EXPECT_TRUE(tunnel_.running);
  EXPECT_FALSE(w.panel()->start_button()->isEnabled());
  EXPECT_TRUE(w.panel()->stop_button()->isEnabled());

  // A start that fails: the message in a box, the spinner off, the buttons as the tunnel is.
  w.panel()->stop_button()->click();
  ASSERT_TRUE(settled());
  tunnel_.start_error = "wg-quick: permiso denegado";
  w.panel()->start_button()->click();
  ASSERT_TRUE(settled());
  EXPECT_EQ(script_.warned.last(), tr_("main.cannot_start_title") + ": wg-quick: permiso denegado");
  EXPECT_TRUE(logged(tr_("main.log_error", {{"text", "wg-quick: permiso denegado"}})));
  EXPECT_FALSE(w.panel()->start_spinner()->running());
  EXPECT_TRUE(w.panel()->start_button()->isEnabled());
  EXPECT_FALSE(w.panel()->stop_button()->isEnabled());
  EXPECT_EQ(w.panel()->hero_title()->text(), tr_("main.state_stopped"));
}

TEST_F(MainWindowTest, StartAtBootSwitchRegistersTheAgentAndShowsRefusals) {
  ScopedOs os(Os::Linux);
  MainWindow& w = open();
  ASSERT_TRUE(settled());
  Switch* box = w.panel()->autostart_switch();
  EXPECT_TRUE(box->isEnabled());
  EXPECT_FALSE(box->isChecked());

  // On: the unit is written and enabled, and the switch reads the system again.
  runner_.clear();
  runner_.on({"systemctl", "is-enabled"}, testing::ok("enabled"));
  box->click();
  EXPECT_EQ(runner_.commands_starting({"systemctl"}),
            (std::vector<Argv>{{"systemctl", "daemon-reload"},
                               {"systemctl", "enable", "--now", autostart::UNIT_NAME}}));
  EXPECT_EQ(read_file(dir_ / "veltra-agent.service").value_or(""), autostart::unit_text(autostart::agent_command()));
  EXPECT_TRUE(logged(tr_("main.autostart_on")));
  EXPECT_TRUE(box->isChecked());

  // Off.
  runner_.clear();
  runner_.on({"systemctl", "is-enabled"}, testing::fail(1, "disabled"));
  box->click();
  EXPECT_EQ(runner_.commands_starting({"systemctl"}),
            (std::vector<Argv>{{"systemctl", "disable", "--now", autostart::UNIT_NAME},
                               {"systemctl", "daemon-reload"}}));
  EXPECT_FALSE(fs::exists(dir_ / "veltra-agent.service"));
  EXPECT_TRUE(logged(tr_("main.autostart_off")));
  EXPECT_FALSE(box->isChecked());

  // Refused: the system's words in the log, and the switch back to what the system says.
  runner_.on({"systemctl", "enable"}, testing::fail(1, "Access denied"));
  box->click();
  EXPECT_TRUE(logged(tr_("main.autostart_error", {{"error", "Access denied"}}))) << log_text().toStdString();
  EXPECT_FALSE(box->isChecked());

  // Where start at boot cannot be had, the switch cannot be used.
  ScopedOs other(Os::Other);
  w._refresh_autostart_box();
  EXPECT_FALSE(box->isEnabled());
}

TEST_F(MainWindowTest, UnlinkLeavesTheMachineClean) {
  sim_->link_device(PANEL_ACCOUNT, PASSWORD, DEVICE);
  sim_->queue_order({{"mode", "add"}, {"name", "movil"}});
  MainWindow& w = open();
  ASSERT_TRUE(settled());
  ASSERT_TRUE(eventually([&] { return !peers_->list_clients().empty(); })) << log_text().toStdString();
  ASSERT_TRUE(fs::exists(data() / "agent.yaml"));

  script_.answers = {false};  // "No" leaves everything as it was
  w.panel()->unlink_button()->click();
  ASSERT_TRUE(settled());
  EXPECT_EQ(server_of(PANEL_ACCOUNT)["device_id"], DEVICE);
  EXPECT_TRUE(fs::exists(data() / "agent.yaml"));

  script_.answers = {true};
  w.panel()->unlink_button()->click();
  EXPECT_FALSE(w.panel()->logout_button()->isEnabled());  // locked while the sequence runs
  ASSERT_TRUE(settled());
  EXPECT_EQ(script_.asked, (QStringList{tr_("main.unlink_title"), tr_("main.unlink_title")}));
  EXPECT_TRUE(logged(tr_("main.log_unlinked"))) << log_text().toStdString();
  EXPECT_TRUE(server_of(PANEL_ACCOUNT).is_null());
  EXPECT_FALSE(fs::exists(data() / "agent.yaml"));
  EXPECT_TRUE(peers_->list_clients().empty());
  EXPECT_FALSE(tunnel_.running);
  EXPECT_FALSE(w.core()->agent->running());
  EXPECT_TRUE(RunLock(data()).holder().empty());
  EXPECT_TRUE(w.panel()->logout_button()->isEnabled());
  EXPECT_TRUE(w.isVisible());  // the window stays, unlinked

  // Reconnecting links again: the backend now says "new".
  script_.answers = {true};
  w.panel()->reconnect_button()->click();
  ASSERT_TRUE(settled());
  EXPECT_EQ(script_.asked.last(), tr_("main.register_title"));
  EXPECT_EQ(server_of(PANEL_ACCOUNT)["device_id"], DEVICE);
}

TEST_F(MainWindowTest, LogoutUnlinksOnlyAMachineThatServes) {
  struct Case {
    bool linked;
    const char* question;
  };
  for (const Case& c : {Case{true, "main.logout_text"}, Case{false, "main.logout_text_not_linked"}}) {
    SCOPED_TRACE(c.question);
    if (c.linked) sim_->link_device(PANEL_ACCOUNT, PASSWORD, DEVICE);
    script_ = {};
    script_.answers = {false};  // the first logout is declined
    session_store::save(data(), PANEL_ACCOUNT, "token-guardado");
    MainWindow& w = open();
    ASSERT_TRUE(settled());
    std::string text;
    // The question's text decides with serves_here; "No" changes nothing.
    w.panel()->logout_button()->click();
    EXPECT_FALSE(w.quitting());
    EXPECT_TRUE(session_store::load(data()).has_value());

    QSignalSpy out(&w, &MainWindowBase::logged_out);
    script_.answers = {true};
    w.panel()->logout_button()->click();
    ASSERT_TRUE(eventually([&] { return out.count() == 1; }, 30000)) << log_text().toStdString();
    EXPECT_FALSE(w.isVisible());
    EXPECT_FALSE(session_store::load(data()).has_value());
    EXPECT_FALSE(w.core()->agent->running());
    EXPECT_TRUE(RunLock(data()).holder().empty());
    EXPECT_EQ(quits_, 0);  // a logout goes back to sign-in, it does not end the application
    if (c.linked) {
      EXPECT_TRUE(server_of(PANEL_ACCOUNT).is_null());
      EXPECT_FALSE(fs::exists(data() / "agent.yaml"));
    }
    window_.reset();
    wait_for_workers(30000);
  }
}

TEST_F(MainWindowTest, AnotherDeviceTakingOverStopsTheTunnelAndKeepsTheLinkData) {
  sim_->link_device(PANEL_ACCOUNT, PASSWORD, DEVICE);
  open();
  ASSERT_TRUE(settled());
  ASSERT_TRUE(tunnel_.running);
  // Another device takes the server over; the backend refuses this one from now on.
  sim_->set_settings({{"online_seconds", 0}});
  sim_->link_device(PANEL_ACCOUNT, PASSWORD, "equipo-nuevo", /*replace=*/true);
  ASSERT_TRUE(eventually([&] { return logged(tr_("main.log_replaced", {{"device", "equipo-nuevo"}})) ||
                                      logged(tr_("main.log_unlinked_elsewhere")); }, 30000))
      << log_text().toStdString();
  EXPECT_FALSE(tunnel_.running);
  EXPECT_TRUE(fs::exists(data() / "agent.yaml"));  // linking again brings the server back
}

TEST_F(MainWindowTest, ClosingHidesToTheTrayOnceAndQuitFromTheTrayLeavesTheTunnelUp) {
  tray_ = true;
  sim_->link_device(PANEL_ACCOUNT, PASSWORD, DEVICE);
  MainWindow& w = open();
  ASSERT_TRUE(settled());
  ASSERT_NE(w.tray(), nullptr);
  QStringList entries;
  for (QAction* a : w.tray_menu()->actions())
    if (!a->isSeparator()) entries << a->text();
  EXPECT_EQ(entries, (QStringList{tr_("main.tray_open"), tr_("main.tray_quit")}));

  w.close();
  EXPECT_FALSE(w.isVisible());
  EXPECT_TRUE(w.core()->agent->running());  // hidden, still serving
  EXPECT_TRUE(w.status_timer().isActive());
  // Said once, in the product's own notice.
  ASSERT_NE(w.tray_notice(), nullptr);
  EXPECT_TRUE(w.tray_notice()->isVisible());
  EXPECT_EQ(w.tray_notice()->title()->text(), tr_("main.tray_running_title"));
  EXPECT_EQ(w.tray_notice()->text()->text(), tr_("main.tray_running_text"));
  w.tray_notice()->close_button()->click();
  w._show_from_tray();
  EXPECT_TRUE(w.isVisible());
  w.close();
  EXPECT_FALSE(w.tray_notice()->isVisible());
  w._show_from_tray();
  EXPECT_TRUE(w.isVisible());

  int stops = tunnel_.stops;
  for (QAction* a : w.tray_menu()->actions())
    if (a->objectName() == "trayQuit") a->trigger();
  EXPECT_EQ(quits_, 1);
  EXPECT_FALSE(w.core()->agent->running());
  EXPECT_TRUE(RunLock(data()).holder().empty());  // the background agent may take over
  EXPECT_EQ(tunnel_.stops, stops);
  EXPECT_TRUE(tunnel_.running);
}

TEST_F(MainWindowTest, WithoutATrayClosingEndsTheApplication) {
  MainWindow& w = open();
  ASSERT_TRUE(settled());
  EXPECT_EQ(w.tray(), nullptr);
  w.close();
  EXPECT_FALSE(w.isVisible());
  EXPECT_EQ(quits_, 1);
  EXPECT_FALSE(w.status_timer().isActive());
}

TEST_F(MainWindowTest, QuittingWhileAJobRunsNeitherCrashesNorLeavesTheLock) {
  sim_->link_device(PANEL_ACCOUNT, PASSWORD, DEVICE);
  // The provisioning answer arrives only after the window has gone.
  sim_->set_fault("/api/veltra/provisioning/", {.hang = 2, .count = 1});
  tray_ = true;
  MainWindow& w = open();
  ASSERT_TRUE(w.jobs_running());
  w.quit_app();
  window_.reset();  // the window is deleted while its job still waits for the backend
  wait_for_workers(30000);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QTest::qWait(100);
  EXPECT_EQ(quits_, 1);
  EXPECT_TRUE(RunLock(data()).holder().empty());
  EXPECT_FALSE(fs::exists(data() / "UPNP_conf.yaml"));  // the late answer started nothing
}

TEST_F(MainWindowTest, AnUnusableInterfaceNameIsShownNotACrash) {
  dir_.write("config.ini", "[backend]\nbase_url = " + sim_->url() + "\n[agent]\ndata_dir = " + data().string() +
                               "\n[wireguard]\ninterface_name = ../wg0\n");
  config_ = std::make_unique<Config>(dir_ / "config.ini");
  // config.ini refuses the name as it loads: the desktop shows this text in a
  // box, in the user's language, and closes with status 2 before any window
  // opens or any command runs.
  ASSERT_EQ(config_->errors().size(), 1u);
  const SettingsError& refused = config_->errors().front();
  EXPECT_EQ(refused.key(), "[wireguard] interface_name");
  EXPECT_NE(refused.value().find("../wg0"), std::string::npos);
  const std::string box = config_error_text(*config_);
  EXPECT_EQ(box, t("app.config_error", {{"file", (dir_ / "config.ini").string()},
                                        {"key", "[wireguard] interface_name"},
                                        {"value", refused.value()},
                                        {"range", refused.accepted()}}));
  EXPECT_NE(box.find("../wg0"), std::string::npos) << box;
  EXPECT_EQ(box.find("app.config_error"), std::string::npos) << box;
  EXPECT_NE(config_->interface_name(), "../wg0");
  // A manager that still refuses a name (its own check, as on a platform
  // with other limits) is shown in the window, not a crash.
  MainWindowHooks h = hooks();
  h.make_manager = [](const Config&) -> std::unique_ptr<BaseManager> {
    throw WireGuardError(t("wg.invalid_interface", {{"name", "../wg0"}, {"max", "15"}}));
  };
  MainWindow& w = open(h);
  ASSERT_TRUE(settled());
  // In the user's language, naming the value to fix.
  ASSERT_EQ(w.core()->manager_error, t("wg.invalid_interface", {{"name", "../wg0"}, {"max", "15"}}));
  EXPECT_TRUE(logged(tr_("main.log_prepare_error", {{"error", w.core()->manager_error}}))) << log_text().toStdString();
  EXPECT_EQ(w.panel()->hero_title()->text(), tr_("main.state_missing"));
  EXPECT_EQ(w.panel()->hero_sub()->text().toStdString(), w.core()->manager_error);
  EXPECT_FALSE(w.panel()->start_button()->isEnabled());
  // Asked to start anyway, it says why in a box.
  w._on_start();
  ASSERT_TRUE(settled());
  ASSERT_FALSE(script_.warned.isEmpty());
  EXPECT_EQ(script_.warned.last().toStdString(),
            t("main.cannot_start_title") + ": " + w.core()->manager_error);
}

TEST_F(MainWindowTest, TheTokenIsRenewedOnItsTimerAndAFailureIsLoggedOnly) {
  struct Case {
    const char* minutes;
    int interval_min;
  };
  for (const Case& c : {Case{"2", 5}, Case{"30", 30}}) {
    std::string base = read_file(dir_ / "config.ini").value_or("");
    dir_.write("config.ini", base + "refresh_minutes = " + c.minutes + "\n");  // in [session]
    config_ = std::make_unique<Config>(dir_ / "config.ini");
    MainWindow& w = open();
    EXPECT_EQ(w.session_timer().interval(), c.interval_min * 60 * 1000) << c.minutes;
    ASSERT_TRUE(settled());
    window_.reset();
    wait_for_workers(30000);
    dir_.write("config.ini", base);
  }

  // A renewal keeps a remembered session current.
  MainWindow& w = open();
  ASSERT_TRUE(settled());
  session_store::save(data(), PANEL_ACCOUNT, "vieja");
  w._refresh_session();
  ASSERT_TRUE(settled());
  std::optional<Json> saved = session_store::load(data());
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ((*saved)["refresh"], *w.core()->client->refresh_token());
  EXPECT_FALSE(logged(tr_("main.log_session_refresh_failed")));

  // The backend no longer renews it: one line, nothing else changes.
  sim_->expire_tokens(/*refresh=*/true);
  w._refresh_session();
  ASSERT_TRUE(settled());
  EXPECT_TRUE(logged(tr_("main.log_session_refresh_failed")));
  EXPECT_TRUE(w.isVisible());
  EXPECT_TRUE(script_.warned.isEmpty());
}

}  // namespace
}  // namespace veltra::ui
