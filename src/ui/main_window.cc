/*
 * Drives the server panel's window, which joins the WireGuard manager, the agent and the signed-in
 * client in one shared core. Slow work runs in jobs that hold their own reference to that core and
 * answer by signals; the slot that takes the answer clears the job's pointer, and until then a
 * second job of that kind is refused. At start the tunnel is prepared while the account is asked
 * for its provisioning, and either may finish first, so not_server_ and stopped_unused_ carry what
 * one side decided over to the other. Unlinking, logging out and quitting are separate ways to
 * leave, and they differ in what they stop and erase.
 */
#include "ui/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTime>
#include <QVBoxLayout>

#include "auth/session_store.h"
#include "autostart.h"
#include "base/log.h"
#include "i18n.h"
#include "platform_utils.h"
#include "ui/qr_dialog.h"
#include "ui/style.h"
#include "ui/widgets.h"

VELTRA_LOGGER(lc_main, "main")

namespace veltra::ui {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }
QString tq(const std::string& key, const std::map<std::string, std::string>& vars = {}) { return q(t(key, vars)); }

Json to_json(const Lines& lines) {
  Json out = Json::array();
  for (const auto& line : lines) out.push_back(line);
  return out;
}

// The text a failed job shows: the errors of the managers, the controller
// and the REST client are already catalogue texts; anything else is wrapped.
QString error_text(std::exception_ptr error) {
  // Rethrowing gives the stored exception its type back. The specific types come before
  // std::exception so that their finished texts are not wrapped a second time in the "unexpected"
  // sentence.
  try {
    std::rethrow_exception(error);
  } catch (const WireGuardError& e) {
    return q(e.what());
  } catch (const AgentError& e) {
    return q(e.what());
  } catch (const AuthError& e) {
    return q(e.what());
  } catch (const std::exception& e) {
    return tq("login.unexpected", {{"error", e.what()}});
  } catch (...) {
    return tq("login.unexpected", {{"error", "?"}});
  }
}

// A job of the window: done(result), or failed(message) with a text ready to show.
class Job : public Worker {
  Q_OBJECT
 public:
  // The call runs on the worker, so it must capture the core or plain values and leave widgets to
  // the slots of done and failed.
  explicit Job(std::function<Json()> call) : call_(std::move(call)) {}

 Q_SIGNALS:
  void done(veltra::Json result);
  void failed(QString message);

 protected:
  void work() override {
    try {
      Json result = call_();
      Q_EMIT done(result);
    } catch (...) {
      Q_EMIT failed(error_text(std::current_exception()));
    }
  }

 private:
  std::function<Json()> call_;
};

// Provisioning or registration, then the agent's start.
class ProvisioningWorker : public Worker {
  Q_OBJECT
 public:
  // The device description is complete before the worker starts. It and the replace flag matter in
  // "register" mode alone, the port in the other mode alone.
  ProvisioningWorker(std::shared_ptr<MainWindowCore> core, int vpn_port, QString mode, Json device, bool replace)
      : core_(std::move(core)), vpn_port_(vpn_port), mode_(std::move(mode)), device_(std::move(device)),
        replace_(replace) {}

 Q_SIGNALS:
  void finished_ok(QStringList lines);
  void needs_decision(veltra::Json data);
  void failed(QString message);
  // A slow step of the agent's start begins (a translated sentence).
  void step(QString text);

 protected:
  void work() override {
    try {
      // agent_error is already a translated sentence, and as an AgentError it reaches the user
      // without another wrapper.
      if (!core_->agent) throw AgentError(core_->agent_error);
      Json answer;
      QStringList lines;
      if (mode_ == "register") {
        answer = core_->client->register_device(device_, replace_);
      } else {
        answer = core_->client->fetch_provisioning(core_->agent->device_id(), vpn_port_);
      }
      const ostrel::Provisioning record = ostrel::parse_provisioning(answer);
      if (mode_ == "register") {
        lines << tq(record.replaced ? "main.log_moved" : "main.log_registered");
      } else if (record.state != "ready") {
        // Any state but "ready" needs the user's word, so the raw answer goes to the window and
        // the agent is not started. A registration skips this test, because the user has agreed by
        // then.
        Q_EMIT needs_decision(answer);
        return;
      }
      lines << tq("main.log_server_of", {{"vpn", record.vpn_name_shown()}, {"email", record.credentials.email}});
      // The callback does no more than emit, which leaves the panel to the window's own slot.
      auto progress = [this](const std::string& text) { Q_EMIT step(q(text)); };
      // If the start throws, the lines gathered so far are dropped and failed is the one result
      // sent.
      for (const auto& line : core_->agent->start(record, progress)) lines << q(line);
      Q_EMIT finished_ok(lines);
    } catch (...) {
      Q_EMIT failed(error_text(std::current_exception()));
    }
  }

 private:
  std::shared_ptr<MainWindowCore> core_;
  int vpn_port_;
  QString mode_;
  Json device_;
  bool replace_;
};

// Gives at most one sentence: the status could not be read, some parts are missing, or the network
// is ready through a named interface. The read error becomes a line here, so a caller's start does
// not fail because of it.
Lines lan_access_lines(BaseManager& wg) {
  LanAccess access;
  try {
    access = wg.lan_access_status();
  } catch (const std::exception& e) {
    return {t("main.lan_unknown", {{"error", e.what()}})};
  }
  // In words: a person reads this, not the names of the checks.
  std::vector<std::string> missing;
  if (access.tunnel_forwarding == false) missing.push_back(t("main.lan_part_tunnel_forwarding"));
  if (access.lan_forwarding == false) missing.push_back(t("main.lan_part_lan_forwarding"));
  if (access.nat == false) missing.push_back(t("main.lan_part_nat"));
  if (!missing.empty()) {
    std::string what;
    // The separator goes before every name but the first: two missing parts read "A, B".
    for (const auto& name : missing) what += (what.empty() ? "" : ", ") + name;
    return {t("main.lan_missing", {{"what", what}})};
  }
  if (access.lan_interface && !access.lan_interface->empty())
    return {t("main.lan_ready", {{"iface", *access.lan_interface}})};
  // Nothing is missing but no interface is known either, so there is nothing to report.
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------

MainWindowFactory default_main_window_factory() {
  return [](const Config& config, std::shared_ptr<AuthClient> client) -> MainWindowBase* {
    return new MainWindow(config, std::move(client));
  };
}

// A question that defaults to No is about giving something up, and its icon says so.
std::unique_ptr<QMessageBox> Dialogs::question_box(QWidget* parent, const QString& title, const QString& text,
                                                   bool default_no, QPushButton** accept) {
  std::unique_ptr<QMessageBox> box(default_no ? product_box("exclamation-triangle-fill", "warn", title, text, parent)
                                              : product_box("question-lg", "primary", title, text, parent));
  // default_no goes to one button and its opposite to the other, so exactly one of them is the
  // default.
  QPushButton* no = add_box_button(box.get(), tq("common.no"), QMessageBox::NoRole, default_no);
  QPushButton* yes = add_box_button(box.get(), tq("common.yes"), QMessageBox::YesRole, !default_no);
  // Escape means No even when Yes is the default button.
  box->setEscapeButton(no);
  // The button belongs to the box, so the pointer handed out is good for as long as the box lives.
  if (accept) *accept = yes;
  return box;
}

std::unique_ptr<QMessageBox> Dialogs::move_box(QWidget* parent, const QString& title, const QString& text,
                                               const QString& info, const QString& button, QPushButton** accept) {
  std::unique_ptr<QMessageBox> box(
      product_box("arrow-left-right", "warn", title, text + QStringLiteral("\n\n") + info, parent));
  QPushButton* cancel = add_box_button(box.get(), tq("common.cancel"), QMessageBox::RejectRole);
  QPushButton* move = add_box_button(box.get(), button, QMessageBox::AcceptRole, true);
  // The move button is the default here, but Escape still cancels.
  box->setEscapeButton(cancel);
  if (accept) *accept = move;
  return box;
}

Dialogs Dialogs::message_boxes() {
  Dialogs d;
  d.ask = [](QWidget* parent, const QString& title, const QString& text, bool default_no) {
    QPushButton* yes = nullptr;
    std::unique_ptr<QMessageBox> box = question_box(parent, title, text, default_no, &yes);
    // exec() runs an event loop of its own: timers and job results are still handled while the
    // question is open, so state read before asking may have changed by the time it returns.
    box->exec();
    // Comparing with the Yes button makes every other way of closing the box count as No.
    return box->clickedButton() == yes;
  };
  d.ask_move = [](QWidget* parent, const QString& title, const QString& text, const QString& info,
                  const QString& button) {
    QPushButton* move = nullptr;
    std::unique_ptr<QMessageBox> box = move_box(parent, title, text, info, button, &move);
    box->exec();
    return box->clickedButton() == move;
  };
  d.warn = [](QWidget* parent, const QString& title, const QString& text) {
    std::unique_ptr<QMessageBox> box(product_box("exclamation-triangle-fill", "bad", title, text, parent));
    add_box_button(box.get(), tq("common.close"), QMessageBox::AcceptRole, true);
    box->exec();
  };
  return d;
}

MainWindowCore::MainWindowCore(const Config& config_, std::shared_ptr<AuthClient> client_,
                               const MainWindowHooks& hooks)
    : config(config_), client(std::move(client_)) {
  // The manager and the agent are made in separate blocks so that one failing leaves the other
  // usable. What failed stays empty, with its reason kept as text, and the window still opens to
  // show it. Code that uses wg or agent has to test for this.
  try {
    wg = hooks.make_manager ? hooks.make_manager(config) : WireGuardManager(config);
  } catch (const std::exception& e) {
    manager_error = e.what();
    log_error(lc_main(), "no se pudo preparar el gestor de WireGuard: %s", manager_error);
  }
  try {
    // The agent gets a bare pointer to the client; the core holds the shared one and must keep it
    // for as long as the agent works.
    agent = std::make_unique<AgentController>(config, client.get(), hooks.agent_env);
  } catch (const std::exception& e) {
    agent_error = t("login.unexpected", {{"error", e.what()}});
    log_error(lc_main(), "no se pudo preparar el agente: %s", std::string(e.what()));
  }
}

MainWindowCore::~MainWindowCore() {
  // Done in the body, before the members are destroyed, so the agent has ended its work while the
  // client it points to still exists.
  if (agent) agent->shut_down();
}

bool MainWindowCore::installed() const { return wg && wg->is_installed(); }

// A true answer implies that wg is set, and callers reach through it on the strength of that.
// installed() is tested first for the same reason.
bool MainWindowCore::running() const { return installed() && wg->is_running(); }

std::string MainWindowCore::device_id() const { return agent ? agent->device_id() : std::string(); }

// Takes this computer out of the account: tunnel, agent, router ports, backend link, local data,
// then autostart. A tunnel that will not stop or a backend that does not answer adds a line and
// the sequence goes on, so the local data is erased even when offline. The calls are slow, so the
// window runs it in a job. With for_good the agent ends too, as a logout needs; otherwise it can
// be used again.
Lines MainWindowCore::abandonar_equipo(bool for_good) {
  Lines lines;
  if (running()) {
    try {
      wg->stop_server();
      lines.push_back(t("main.log_stopped"));
    } catch (const WireGuardError& e) {
      lines.push_back(t("main.log_error", {{"text", e.what()}}));
    }
  }
  // The run lock stays held until the link data is gone: a background agent
  // waiting for it would otherwise serve again from the files deleted below.
  if (agent) {
    agent->stop(/*keep_lock=*/true);
    for (const auto& line : agent->release_router_ports()) lines.push_back(line);
  }
  try {
    client->unregister_device(device_id());
    lines.push_back(t("main.log_unlinked"));
  } catch (const std::exception& e) {
    log_warning(lc_main(), "no se pudo desvincular en el backend: %s", std::string(e.what()));
    lines.push_back(t("main.log_unlink_error", {{"error", e.what()}}));
  }
  if (agent) {
    agent->forget_credentials();
    agent->forget_clients();
    // The link data is gone by now, so the lock kept by the first stop can be let go: either call
    // here ends that hold.
    if (for_good)
      agent->shut_down();
    else
      agent->stop();
  }
  // Without this, the next boot would start the background agent on a computer that no longer has
  // a link. Where autostart is off or unsupported, nothing is touched and no line is added.
  if (autostart::status() == autostart::ENABLED) {
    autostart::disable();
    lines.push_back(t("main.log_autostart_off"));
  }
  return lines;
}

// A courtesy to the backend: the server has already stopped when this is called, so a failure goes
// to the log file and the stop still counts as done.
void MainWindowCore::avisar_que_deja_de_servir() {
  try {
    client->release_device(device_id());
  } catch (const std::exception& e) {
    log_warning(lc_main(), "no se pudo avisar al backend de la parada: %s", std::string(e.what()));
  }
}

// ---------------------------------------------------------------------------

MainWindow::MainWindow(const Config& config, std::shared_ptr<AuthClient> client, MainWindowHooks hooks,
                       QWidget* parent)
    : MainWindowBase(parent), hooks_(std::move(hooks)) {
  // Calling an empty std::function throws, so every hook left unset gets its real counterpart
  // here, before anything below uses one.
  if (!hooks_.tray_available) hooks_.tray_available = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
  if (!hooks_.open_url) hooks_.open_url = [](const QUrl& url) { QDesktopServices::openUrl(url); };
  if (!hooks_.quit_application) hooks_.quit_application = [] { QCoreApplication::quit(); };
  // Filled one at a time: a caller that sets just ask keeps it and gets the real ask_move and
  // warn.
  if (!hooks_.dialogs.ask || !hooks_.dialogs.ask_move || !hooks_.dialogs.warn) {
    Dialogs real = Dialogs::message_boxes();
    if (!hooks_.dialogs.ask) hooks_.dialogs.ask = real.ask;
    if (!hooks_.dialogs.ask_move) hooks_.dialogs.ask_move = real.ask_move;
    if (!hooks_.dialogs.warn) hooks_.dialogs.warn = real.warn;
  }

  // 1. What the window works with. The agent tells of a takeover from its own
  // threads: the call is carried to the GUI thread, and only to a window that
  // still exists there.
  core_ = std::make_shared<MainWindowCore>(config, std::move(client), hooks_);
  connect(this, &MainWindow::servidor_reemplazado, this, &MainWindow::_on_servidor_reemplazado);
  if (core_->agent) {
    std::weak_ptr<int> alive = alive_;
    MainWindow* self = this;
    core_->agent->set_on_replaced([alive, self](const std::string& device) {
      // The call is posted to qApp because self may be gone when it is delivered. The window is
      // destroyed on the same thread that runs the posted call, so once alive is seen to hold, it
      // cannot vanish in the middle of the emit.
      QMetaObject::invokeMethod(
          qApp,
          [alive, self, device] {
            if (!alive.expired()) Q_EMIT self->servidor_reemplazado(q(device));
          },
          Qt::QueuedConnection);
    });
  }

  // The clients' state is read in the background; a change shows at once.
  if (core_->agent) {
    std::weak_ptr<int> alive = alive_;
    MainWindow* self = this;
    core_->agent->set_on_clients_read([alive, self] {
      QMetaObject::invokeMethod(
          qApp,
          [alive, self] {
            // The order of the test matters: quitting_ may be read only after alive has shown that
            // the window exists.
            if (!alive.expired() && !self->quitting_) self->_refresh_status();
          },
          Qt::QueuedConnection);
    });
  }

  // 3. The panel, the remembered banner, the tray, the switch, a first refresh.
  Json user = core_->client->user();
  std::string email = user.is_object() ? json_text(user.value("email", Json(""))) : "";
  // An account without an e-mail is shown by its user name; with neither, or with no user object,
  // the text stays empty.
  if (email.empty() && user.is_object()) email = json_text(user.value("username", Json("")));
  setMinimumSize(ServerPanel::MIN_WIDTH, ServerPanel::MIN_HEIGHT);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  panel_ = new ServerPanel(q(email), core_->config.data_dir(), this);
  layout->addWidget(panel_);
  connect(panel_->start_button(), &QPushButton::clicked, this, &MainWindow::_on_start);
  connect(panel_->stop_button(), &QPushButton::clicked, this, &MainWindow::_on_stop);
  connect(panel_->reconnect_button(), &QPushButton::clicked, this, &MainWindow::_run_provisioning);
  connect(panel_->unlink_button(), &QPushButton::clicked, this, &MainWindow::_on_unlink);
  connect(panel_->make_server_button(), &QPushButton::clicked, this, &MainWindow::_on_make_server);
  connect(panel_->logout_button(), &QPushButton::clicked, this, &MainWindow::_on_logout);
  connect(panel_, &ServerPanel::autostart_toggled, this, &MainWindow::_on_autostart_toggled);
  connect(panel_, &ServerPanel::plans_requested, this, &MainWindow::_open_plans);
  // The agent may be null here, so the reason for its absence goes along with it.
  connect(panel_, &ServerPanel::qr_requested, this,
          [this](const QString& name) { open_qr_dialog(core_->agent.get(), name, this, q(core_->agent_error)); });
  connect(panel_, &ServerPanel::language_changed, this, [this] { retranslate(true); });

  panel_->restore_banner();
  panel_->adjust_minimum_height();
  _build_tray();
  _refresh_autostart_box();
  // No refresh is asked for, since the next line does one with the tray and the switch in place.
  retranslate(false);
  _refresh_status();

  // 4. Timers.
  status_timer_.setInterval(REFRESH_MS);
  connect(&status_timer_, &QTimer::timeout, this, &MainWindow::_refresh_status);
  status_timer_.start();
  // The setting has a floor of five minutes: 2 becomes 5, or 300000 ms, while 30 gives 1800000 ms.
  session_timer_.setInterval(std::max(5, core_->config.refresh_minutes()) * 60 * 1000);
  connect(&session_timer_, &QTimer::timeout, this, &MainWindow::_refresh_session);
  session_timer_.start();

  // 5. The server and the link with the account, side by side.
  _prepare_server();
  // Comes after _prepare_server, which creates the server's key before it returns, so the device
  // description built here can already carry the public key.
  _run_provisioning();
}

MainWindow::~MainWindow() {
  _stop_timers();
  // Calls already posted to the GUI thread now find the window gone. The callbacks are cleared
  // next because a running job can keep the core, and with it the agent, alive beyond the window.
  alive_.reset();
  if (core_->agent) core_->agent->set_on_replaced({});
  if (core_->agent) core_->agent->set_on_clients_read({});
  // Jobs still running keep the core; the agent stops for good now.
  if (core_->agent) core_->agent->shut_down();
}

// A pointer is cleared when the result is handled on the GUI thread, so a job counts as running
// until then, even if its work has ended.
bool MainWindow::jobs_running() const {
  return provisioning_job_ || refresh_job_ || network_job_ || start_job_ || stop_job_ || logout_job_ ||
         unlink_job_;
}

// The window's own texts; the panel applies its own when it is made and when
// the language changes from its header.
void MainWindow::retranslate(bool refresh) {
  setWindowTitle(tq("main.window_title"));
  if (tray_) tray_->setToolTip(tq("app.name"));
  if (tray_menu_) retranslate_tray_menu(tray_menu_);
  if (refresh) _refresh_status();
}

void MainWindow::_log(const QString& message) { panel_->log(message); }

void MainWindow::_log_lines(const Lines& lines) {
  for (const auto& line : lines) _log(q(line));
}

void MainWindow::_log_relay_lines() {
  if (core_->agent) _log_lines(core_->agent->take_lines());
}

Lines MainWindow::_lan_access_lines() { return core_->wg ? lan_access_lines(*core_->wg) : Lines{}; }

void MainWindow::_stop_timers() {
  status_timer_.stop();
  session_timer_.stop();
}

// ---- status ---------------------------------------------------------------

void MainWindow::_refresh_status() {
  PanelFacts facts;
  facts.installed = core_->installed();
  // installed is false without a manager, so the test before it also guards the pointer.
  facts.running = facts.installed && core_->wg->is_running();
  facts.config_exists = core_->wg && core_->wg->server_config_exists();
  facts.install_hint = core_->wg ? q(core_->wg->install_hint()) : q(core_->manager_error);
  facts.port = core_->config.listen_port();
  facts.not_server = not_server_;
  if (core_->agent) {
    facts.status = core_->agent->status();
    // A list that cannot be read becomes an empty one, so the rest of the panel is still brought
    // up to date. This runs at every tick of the status timer, hence the debug level.
    try {
      facts.clients = core_->agent->clients();
    } catch (const std::exception& e) {
      log_debug(lc_main(), "lista de clientes no disponible: %s", std::string(e.what()));
      facts.clients = Json::array();
    }
  }
  _log_relay_lines();
  panel_->show_facts(facts);
}

// ---- preparation and provisioning ------------------------------------------

void MainWindow::_prepare_server() {
  // Each failure here ends in a log line and a return, so the window stays usable without a
  // working tunnel.
  if (!core_->wg) {
    _log(tq("main.log_prepare_error", {{"error", core_->manager_error}}));
    return;
  }
  BaseManager& wg = *core_->wg;
  if (!wg.is_installed()) {
    _log(tq("main.log_wg_missing", {{"hint", wg.install_hint()}}));
    return;
  }
  try {
    // Read before create_server_config, because afterwards a configuration exists in both cases
    // and "loaded" could not be told from "generated".
    bool existed = wg.server_config_exists();
    std::string key = wg.create_server_config();
    _log(tq(existed ? "main.log_server_loaded" : "main.log_server_generated", {{"key", key.substr(0, 12)}}));
  } catch (const std::exception& e) {
    _log(tq("main.log_prepare_error", {{"error", e.what()}}));
    return;
  }
  // The start job turns on forwarding and reports on the local network itself. The steps below are
  // for a tunnel that was already up when the window opened, where no start job runs.
  if (!wg.is_running()) {
    _on_start();
    return;
  }
  try {
    for (const auto& warning : wg.enable_ip_forwarding()) _log(tq("main.log_warning", {{"text", warning}}));
  } catch (const WireGuardError& e) {
    _log(tq("main.log_warning", {{"text", e.what()}}));
  }
  _log_lines(_lan_access_lines());
}

void MainWindow::_run_provisioning() { _start_worker("provision"); }

void MainWindow::_start_worker(const QString& mode, bool replace) {
  // One account request at a time, whether from the constructor, the reconnect button or an
  // answered question; a second one is dropped without a message.
  if (provisioning_job_) return;
  const QString step = tq(mode == "register" ? "main.log_registering" : "main.log_requesting");
  _log(step);
  // Unlinking or logging out in the middle of the request would interfere with it. The slots for
  // done, failed and decision unlock the buttons again.
  _botones_de_abandono(false);
  panel_->set_step(step);
  Json device = Json::object();
  // The description is built here so that the worker receives plain data. Without an agent it
  // stays an empty object, and the worker stops at its first check before sending it. Without a
  // manager the agent gets no key.
  if (core_->agent) {
    std::optional<std::string> key;
    if (core_->wg) key = core_->wg->get_server_public_key();
    device = core_->agent->device_info(key);
  }
  auto* worker = new ProvisioningWorker(core_, core_->config.listen_port(), mode, device, replace);
  connect(worker, &ProvisioningWorker::finished_ok, this, &MainWindow::_on_provisioning_done);
  connect(worker, &ProvisioningWorker::needs_decision, this, &MainWindow::_on_provisioning_decision);
  connect(worker, &ProvisioningWorker::failed, this, &MainWindow::_on_provisioning_failed);
  connect(worker, &ProvisioningWorker::step, this, [this](const QString& text) {
    // Steps queued before the user left can still arrive, and the panel should no longer follow
    // them.
    if (quitting_) return;
    _log(text);
    panel_->set_step(text);
  });
  provisioning_job_ = worker;
  worker->start();
}

void MainWindow::_on_provisioning_done(const QStringList& lines) {
  provisioning_job_ = nullptr;
  if (quitting_) return;  // the window is ending: nothing to show or unlock
  // The account now uses this computer, which takes back an earlier No.
  not_server_ = false;
  for (const auto& line : lines) _log(line);
  _botones_de_abandono(true);
  _refresh_status();
  // A running tunnel just needs its network checked again. One that is down is started only if the
  // window had stopped it as unused; a stop by the user does not set stopped_unused_, so
  // reconnecting does not undo that choice. If the start job is still running, its own slot does
  // the check.
  if (core_->running()) {
    _recheck_network();
  } else if (stopped_unused_) {
    // Stopped while no account used this computer; now one does.
    stopped_unused_ = false;
    _on_start();
  }
}

void MainWindow::_on_provisioning_failed(const QString& message) {
  // Cleared before the warning box opens, whose event loop lets other events in while it is on
  // screen.
  provisioning_job_ = nullptr;
  if (quitting_) return;
  _log(tq("main.log_error", {{"text", message.toStdString()}}));
  _botones_de_abandono(true);
  hooks_.dialogs.warn(this, tq("main.cannot_connect_title"), message);
  _refresh_status();
}

// Turns an account state into a question. "new" leads to a plain registration, "other_device" to
// one that replaces the other computer, and a No to either goes to _no_es_el_servidor. The data
// comes from the worker, or is the declined answer played again by _on_make_server.
void MainWindow::_on_provisioning_decision(const Json& data) {
  provisioning_job_ = nullptr;
  if (quitting_) return;
  // Unlocked before the question; _start_worker locks them again if the answer is Yes.
  _botones_de_abandono(true);
  const ostrel::Provisioning record = ostrel::parse_provisioning(data);
  const std::string& state = record.state;
  const std::string vpn = record.vpn_name_shown();
  const long long clients = record.clients_count;

  if (state == "new") {
    _log(tq("main.log_not_started"));
    if (hooks_.dialogs.ask(this, tq("main.register_title"), tq("main.register_text", {{"vpn", vpn}}), false)) {
      _start_worker("register", false);
    } else {
      _log(tq("main.log_register_cancelled"));
      _no_es_el_servidor(data);
    }
  } else if (state == "other_device") {
    std::string label = record.device.label;
    // The first name that is not empty wins: an empty label with the device name "pc-1" shows
    // "pc-1", and with both empty it shows "?".
    if (label.empty()) label = record.device.device_name;
    if (label.empty()) label = "?";
    std::string last = record.device.last_connection;
    if (last.empty()) last = t("common.never");
    _log(tq("main.log_installed_elsewhere", {{"label", label}, {"last", last}}));
    bool move = hooks_.dialogs.ask_move(this, tq("main.move_title"),
                                        tq("main.move_text", {{"vpn", vpn}, {"label", label}, {"last", last}}),
                                        q(t_count("main.move_info", clients, {{"clients", std::to_string(clients)}})),
                                        tq("main.move_button"));
    if (move) {
      // true tells the backend call to replace the computer registered now; the branch for a new
      // account passes false.
      _start_worker("register", true);
    } else {
      _log(tq("main.log_move_cancelled"));
      _no_es_el_servidor(data);
    }
  } else {
    // A state this window does not know is logged and changes neither not_server_ nor the tunnel.
    _log(tq("main.log_unknown_state", {{"state", state}}));
  }
}

void MainWindow::_botones_de_abandono(bool active) { panel_->set_leave_buttons(active); }

void MainWindow::_no_es_el_servidor(const Json& decision) {
  not_server_ = true;
  // Kept so that _on_make_server can tell which No was given and ask the move question again
  // without a new request.
  declined_ = decision;
  _refresh_status();
  // A tunnel up for an account that does not use this computer serves nobody.
  if (core_->running() && core_->agent && !core_->agent->linked_to_an_account()) _stop_unused_tunnel();
}

// Differs from _on_stop in that the agent is not paused and the backend is not told, since no
// account is linked. The true flag makes success set stopped_unused_, so a later link brings the
// tunnel back.
void MainWindow::_stop_unused_tunnel() {
  std::shared_ptr<MainWindowCore> core = core_;
  _stop_job(
      [core] {
        if (!core->wg) throw WireGuardError(core->manager_error);
        core->wg->stop_server();
        return Json::array({t("main.log_stopped_unused")});
      },
      /*unused=*/true);
}

void MainWindow::_on_make_server() {
  // The account had no server: registering is what the user asked for. It
  // had one elsewhere: moving it away from there is asked again, with what
  // it means for the clients.
  if (json_text(declined_.value("state", Json(""))) == "other_device")
    _on_provisioning_decision(declined_);
  else
    _start_worker("register", false);
}

// ---- server start, stop, network check ---------------------------------------

void MainWindow::_set_busy(bool busy, bool stopping) { panel_->set_busy(busy, stopping); }

void MainWindow::_on_start() {
  // The start button, _prepare_server and _on_provisioning_done can all lead here, so a start
  // under way absorbs the later ones.
  if (start_job_) return;
  _set_busy(true, false);
  // The job captures the core and not the window: it runs on another thread and may outlive the
  // window, and its copy keeps the manager and the agent alive until it ends.
  std::shared_ptr<MainWindowCore> core = core_;
  auto* job = new Job([core] {
    if (!core->wg) throw WireGuardError(core->manager_error);
    core->wg->start_server();
    Lines lines{t("main.log_started")};
    for (const auto& warning : core->wg->enable_ip_forwarding())
      lines.push_back(t("main.log_warning", {{"text", warning}}));
    for (const auto& line : lan_access_lines(*core->wg)) lines.push_back(line);
    return to_json(lines);
  });
  connect(job, &Job::done, this, [this](const Json& lines) {
    start_job_ = nullptr;
    if (quitting_) return;
    // The account said No while the tunnel was starting.
    if (not_server_ && core_->agent && !core_->agent->linked_to_an_account()) {
      for (const auto& line : lines) _log(q(json_text(line)));
      // Busy ends for the start and is taken up at once by the stop job, this time marked as
      // stopping.
      _set_busy(false);
      _stop_unused_tunnel();
      return;
    }
    for (const auto& line : lines) _log(q(json_text(line)));
    // the busy state ends with the network check
    _recheck_network();
    // While a network check is pending, its finish clears the busy state; this covers the case
    // where none is.
    if (!network_job_) _set_busy(false);
    _refresh_status();
  });
  connect(job, &Job::failed, this, [this](const QString& message) {
    start_job_ = nullptr;
    if (quitting_) return;
    _set_busy(false);
    _log(tq("main.log_error", {{"text", message.toStdString()}}));
    hooks_.dialogs.warn(this, tq("main.cannot_start_title"), message);
    _refresh_status();
  });
  start_job_ = job;
  job->start();
}

void MainWindow::_recheck_network() {
  if (network_job_) return;
  _log(tq("main.log_checking_network"));
  std::shared_ptr<MainWindowCore> core = core_;
  auto* job = new Job([core] {
    if (!core->agent) throw AgentError(core->agent_error);
    return to_json(core->agent->recheck_network());
  });
  auto finish = [this] {
    network_job_ = nullptr;
    if (quitting_) return;
    // A stop or an unlink begun during the check has marked the panel busy and stopping. That
    // state belongs to its own job, and clearing it here would unlock the buttons halfway through.
    if (!(panel_->busy() && panel_->stopping())) _set_busy(false);
    _refresh_status();
  };
  connect(job, &Job::done, this, [this, finish](const Json& lines) {
    for (const auto& line : lines) _log(q(json_text(line)));
    finish();
  });
  connect(job, &Job::failed, this, [this, finish](const QString& message) {
    // A check that fails says nothing against the tunnel, so it is logged as a warning, without a
    // box.
    _log(tq("main.log_warning", {{"text", message.toStdString()}}));
    finish();
  });
  network_job_ = job;
  job->start();
}

void MainWindow::_on_stop() {
  std::shared_ptr<MainWindowCore> core = core_;
  _stop_job([core] {
    if (!core->wg) throw WireGuardError(core->manager_error);
    // First on purpose: if the tunnel does not stop, the exception skips the rest, so the agent
    // goes on serving and the backend is not told of a stop that did not happen.
    core->wg->stop_server();
    Lines lines{t("main.log_stopped")};
    if (core->agent)
      for (const auto& line : core->agent->pause_serving()) log_info(lc_main(), "[relay] %s", line);
    core->avisar_que_deja_de_servir();
    return to_json(lines);
  });
}

// Shared by the user's stop and the window's own. The work runs on the worker, so it must not
// touch the window; unused tells the slots which of the two it was.
void MainWindow::_stop_job(std::function<Json()> work, bool unused) {
  if (stop_job_) return;
  _set_busy(true, true);
  auto* job = new Job(std::move(work));
  connect(job, &Job::done, this, [this, unused](const Json& lines) {
    stop_job_ = nullptr;
    if (quitting_) return;
    for (const auto& line : lines) _log(q(json_text(line)));
    // Set on success alone: after a failed stop the tunnel may still be up, with nothing to bring
    // back later.
    if (unused) stopped_unused_ = true;
    _set_busy(false);
    _refresh_status();
  });
  connect(job, &Job::failed, this, [this, unused](const QString& message) {
    stop_job_ = nullptr;
    if (quitting_) return;
    _set_busy(false);
    _log(tq("main.log_error", {{"text", message.toStdString()}}));
    // The user's own stop failed: said in a box. One the window made on its own is only logged.
    if (!unused) hooks_.dialogs.warn(this, tq("main.cannot_stop_title"), message);
    _refresh_status();
  });
  stop_job_ = job;
  job->start();
}

void MainWindow::_on_servidor_reemplazado(const QString& device) {
  // The stop runs right here on the GUI thread, so the tunnel has been dealt with before the
  // message and the refresh. A failure is logged and the takeover is still announced.
  if (core_->running()) {
    try {
      core_->wg->stop_server();
    } catch (const WireGuardError& e) {
      _log(tq("main.log_error", {{"text", e.what()}}));
    }
  }
  // An empty name means that the link was removed with no other computer taking over.
  if (!device.isEmpty())
    _log(tq("main.log_replaced", {{"device", device.toStdString()}}));
  else
    _log(tq("main.log_unlinked_elsewhere"));
  _refresh_status();
}

// ---- leaving the account -----------------------------------------------------

void MainWindow::_on_unlink() {
  // A logout may run the same leaving sequence, so the two must not overlap.
  if (unlink_job_ || logout_job_) return;
  if (!hooks_.dialogs.ask(this, tq("main.unlink_title"), tq("main.unlink_text"), true)) return;
  // The sequence stops services, talks to the router and the backend: it runs
  // on a worker like every slow job, with the buttons that would interfere locked.
  _botones_de_abandono(false);
  // The stopping mark also keeps a network check that ends meanwhile from clearing the busy state.
  _set_busy(true, true);
  std::shared_ptr<MainWindowCore> core = core_;
  auto* job = new Job([core] { return to_json(core->abandonar_equipo()); });
  auto finish = [this] {
    unlink_job_ = nullptr;
    if (quitting_) return;
    _set_busy(false);
    _botones_de_abandono(true);
    // The sequence may have turned autostart off, so the switch is read again from the system.
    _refresh_autostart_box();
    _refresh_status();
  };
  connect(job, &Job::done, this, [this, finish](const Json& lines) {
    for (const auto& line : lines) _log(q(json_text(line)));
    finish();
  });
  connect(job, &Job::failed, this, [this, finish](const QString& message) {
    // A backend that refuses the unlinking does not end up here: abandonar_equipo turns that into
    // an ordinary line. This is for what it lets through.
    _log(tq("main.log_unlink_error", {{"error", message.toStdString()}}));
    hooks_.dialogs.warn(this, tq("main.cannot_unlink_title"), message);
    finish();
  });
  unlink_job_ = job;
  job->start();
}

void MainWindow::_on_logout() {
  // Decided once, before asking, so that the text the user agrees to and the work of the job match
  // even if the agent's state changes while the question is open.
  logout_unlinks_ = core_->agent && core_->agent->serves_here();
  if (!hooks_.dialogs.ask(this, tq("main.logout_title"),
                          tq(logout_unlinks_ ? "main.logout_text" : "main.logout_text_not_linked"), true))
    return;
  if (logout_job_) return;
  // Set after the Yes, so a No leaves the window as it was. From here on late results of most
  // other jobs are ignored, and closeEvent lets the window close instead of hiding it in the tray.
  quitting_ = true;
  _stop_timers();
  panel_->logout_spinner()->start();
  panel_->start_button()->setEnabled(false);
  panel_->stop_button()->setEnabled(false);
  panel_->logout_button()->setEnabled(false);

  std::shared_ptr<MainWindowCore> core = core_;
  // A copy for the worker, which must not read the window's members.
  bool unlinks = logout_unlinks_;
  auto* job = new Job([core, unlinks] {
    Json result = Json::array();
    if (unlinks) {
      result = to_json(core->abandonar_equipo(/*for_good=*/true));
    } else if (core->agent) {
      // This computer does not serve for the account, so there is no link to undo: the agent ends,
      // and a tunnel that some account still uses is left up.
      core->agent->shut_down();
      // Signed out, nobody is left for a tunnel that no account uses.
      if (core->running() && !core->agent->linked_to_an_account()) {
        try {
          core->wg->stop_server();
          result.push_back(t("main.log_stopped_unused"));
        } catch (const WireGuardError& e) {
          result.push_back(t("main.log_error", {{"text", e.what()}}));
        }
      }
    }
    try {
      // Comes after the unlinking, which talks to the backend through this same client and
      // session. If the backend does not answer, the sign-out goes on locally.
      core->client->logout();
    } catch (const std::exception& e) {
      log_warning(lc_main(), "no se pudo cerrar sesion en el backend: %s", std::string(e.what()));
    }
    // Done whatever the backend said, so the next launch finds no saved session to resume.
    session_store::clear(core->config.data_dir());
    return result;
  });
  connect(job, &Job::done, this, [this](const Json& lines) { _on_logout_done(lines, {}); });
  // A null result is not an array, so _on_logout_done logs no lines for it.
  connect(job, &Job::failed, this, [this](const QString& message) { _on_logout_done(nullptr, message); });
  logout_job_ = job;
  job->start();
}

// Success and failure end alike: the user asked to leave, so an error goes to the log file and the
// window still closes.
void MainWindow::_on_logout_done(const Json& result, const QString& error) {
  logout_job_ = nullptr;
  panel_->logout_spinner()->stop();
  if (result.is_array())
    for (const auto& line : result) _log(q(json_text(line)));
  if (!error.isEmpty()) log_warning(lc_main(), "cerrar sesion acabo con un error: %s", error.toStdString());
  if (tray_) tray_->hide();
  // Sent before close(), so the receiver can act while this window still exists. As quitting_ is
  // set, closeEvent then accepts without ending the application.
  Q_EMIT logged_out();
  close();
}

// ---- session, start at boot, plans ---------------------------------------------

void MainWindow::_refresh_session() {
  if (refresh_job_) return;
  std::shared_ptr<MainWindowCore> core = core_;
  auto* job = new Job([core] {
    bool ok = core->client->refresh();
    if (ok) {
      std::optional<Json> session = core->client->session();
      fs::path data_dir = core->config.data_dir();
      // The refreshed token is written only where a session is already saved and remembering is
      // on. Testing for the saved one keeps this from creating a session on disk for someone who
      // did not ask for it.
      if (session && core->config.remember_session() && session_store::load(data_dir)) {
        try {
          session_store::save(data_dir, json_text((*session)["email"]), json_text((*session)["refresh"]));
        } catch (const std::exception&) {
          // the saved session stays as it was; the next refresh tries again
        }
      }
    }
    // A refusal comes back as false and is logged in the panel; an exception just clears the
    // pointer, and the next tick of the timer tries again.
    return Json(ok);
  });
  connect(job, &Job::done, this, [this](const Json& ok) {
    refresh_job_ = nullptr;
    if (ok == Json(false)) _log(tq("main.log_session_refresh_failed"));
  });
  connect(job, &Job::failed, this, [this](const QString&) { refresh_job_ = nullptr; });
  refresh_job_ = job;
  job->start();
}

void MainWindow::_refresh_autostart_box() {
  std::string status = autostart::status();
  // Two separate facts: whether the switch is on, and whether this system offers it at all.
  panel_->set_autostart(status == autostart::ENABLED, status != autostart::UNSUPPORTED);
}

void MainWindow::_on_autostart_toggled(bool checked) {
  autostart::Result result = checked ? autostart::enable() : autostart::disable();
  if (result.ok) {
    _log(tq(checked ? "main.autostart_on" : "main.autostart_off"));
    return;
  }
  // The detailed error is preferred; without one the result's code stands in, so the message is
  // not left without a cause.
  std::string error = result.params.is_object() && result.params.contains("error")
                          ? json_text(result.params["error"])
                          : result.code;
  _log(tq("main.autostart_error", {{"error", error}}));
  // The user has already flipped the switch, so after a failure it is set back to what the system
  // reports.
  _refresh_autostart_box();
}

void MainWindow::_open_plans() {
  hooks_.open_url(QUrl(q(core_->config.backend_base_url() + "/plans/?service=veltra&reason=no-upnp")));
}

// ---- tray, quitting, closing ------------------------------------------------

void MainWindow::_build_tray() {
  // Without a tray tray_ stays null, and that is how closeEvent knows that closing must end the
  // application instead of hiding the window.
  if (!hooks_.tray_available()) return;
  tray_ = new QSystemTrayIcon(this);
  fs::path ico = assets_root() / "logo.ico";
  std::error_code ec;
  // The error_code form of exists() does not throw: a file that cannot be examined counts as
  // absent, and the window's own icon is used.
  tray_->setIcon(fs::exists(ico, ec) ? QIcon(q(ico.string())) : windowIcon());
  tray_->setToolTip(tq("app.name"));
  tray_menu_ = make_tray_menu(this);
  for (QAction* action : tray_menu_->actions()) {
    // Matched by object name because the visible text changes with the language.
    if (action->objectName() == "trayOpen") connect(action, &QAction::triggered, this, &MainWindow::_show_from_tray);
    if (action->objectName() == "trayQuit") connect(action, &QAction::triggered, this, &MainWindow::quit_app);
  }
  tray_->setContextMenu(tray_menu_);
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    // A plain click opens the window; the context menu has been handed to the tray icon and needs
    // no code here.
    if (reason == QSystemTrayIcon::Trigger) _show_from_tray();
  });
  tray_->show();
}

// Needs tray_ to be set; closeEvent, which calls it, has tested that.
void MainWindow::_show_tray_notice() {
  const QString title = tq("main.tray_running_title");
  const QString text = tq("main.tray_running_text");
  if (!IS_LINUX()) {
    // Windows and macOS show tray messages as the system's own notifications.
    tray_->showMessage(title, text, QSystemTrayIcon::Information, TRAY_NOTICE_MS);
    return;
  }
  // On Linux Qt draws an old-style balloon of its own: the product's notice instead.
  if (!tray_notice_) tray_notice_ = new TrayNotice(this);
  tray_notice_->show_notice(title, text, tray_->geometry(), TRAY_NOTICE_MS);
}

void MainWindow::_show_from_tray() {
  // Brings back a window that is hidden or minimised; the two calls after it put it above the
  // others and give it the focus.
  showNormal();
  raise();
  activateWindow();
}

void MainWindow::quit_app() {
  // Set first, so that a close event caused by quitting is accepted and not turned into hiding.
  // The computer stays linked and the session saved, unlike after a logout.
  quitting_ = true;
  _stop_timers();
  // The WireGuard tunnel is a system service and keeps running; the run lock
  // released here lets the background agent take over.
  if (core_->agent) core_->agent->shut_down();
  if (tray_) tray_->hide();
  hooks_.quit_application();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // With a tray, closing hides the window and everything goes on running: timers, jobs and agent.
  if (tray_ && !quitting_) {
    event->ignore();
    hide();
    // The notice that the program is still running is shown at the first close and not repeated
    // for this window.
    if (!tray_notice_shown_) {
      tray_notice_shown_ = true;
      _show_tray_notice();
    }
    return;
  }
  _stop_timers();
  // Quitting, logging out and the destructor call this as well, so shut_down has to tolerate being
  // repeated.
  if (core_->agent) core_->agent->shut_down();
  event->accept();
  // Without a tray nothing would be left on screen: the application ends
  // rather than run on invisibly (a logout instead shows the sign-in window).
  if (!quitting_) {
    // Set before the hook runs, so a further close event during the quit does not ask for it
    // again.
    quitting_ = true;
    hooks_.quit_application();
  }
}

}  // namespace veltra::ui

#include "main_window.moc"
