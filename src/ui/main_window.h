#pragma once
// The server panel's window: links this machine to the signed-in account
// (provisioning and its three answers), runs the WireGuard server and the
// embedded agent services, checks the network, reacts when another device
// takes the server over, unlinks, logs out, renews the access token, hides
// to the tray and quits. What it shows is the ServerPanel's job.
//
// Threads: every slow job (provisioning, start, stop, network check, token
// refresh, logout) runs on a worker thread of its own kind, at most one of
// each kind at a time; results come back to the GUI thread through queued
// signals. The jobs share the window's core (configuration, client, server
// manager, agent controller) by reference count, so a job that outlives a
// closed window still finds everything it uses; the agent is shut down for
// good when the window ends, so no late job starts it again.

#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <functional>
#include <memory>

#include "auth/auth_client.h"
#include "config.h"
#include "integration/agent_controller.h"
#include "ui/main_window_seam.h"
#include "ui/server_panel.h"
#include "ui/worker.h"
#include "wireguard/manager.h"

class QMenu;
class QMessageBox;
class QPushButton;
class QSystemTrayIcon;

namespace veltra::ui {

// What the window asks the user. The real one opens message boxes; tests
// answer with a script.
struct Dialogs {
  // A Yes/No question; true for Yes. `default_no` makes No the default button.
  std::function<bool(QWidget*, const QString& title, const QString& text, bool default_no)> ask;
  // The move question: accept button `button`, reject button common.cancel; true when accepted.
  std::function<bool(QWidget*, const QString& title, const QString& text, const QString& info,
                     const QString& button)>
      ask_move;
  // A warning box with one button.
  std::function<void(QWidget*, const QString& title, const QString& text)> warn;

  static Dialogs message_boxes();

  // The boxes message_boxes shows, built and not yet shown (the screenshots
  // draw them too). `accept` receives the button that answers yes.
  static std::unique_ptr<QMessageBox> question_box(QWidget* parent, const QString& title, const QString& text,
                                                   bool default_no, QPushButton** accept = nullptr);
  static std::unique_ptr<QMessageBox> move_box(QWidget* parent, const QString& title, const QString& text,
                                               const QString& info, const QString& button,
                                               QPushButton** accept = nullptr);
};

// How the window meets the system; every member left empty means the real one.
struct MainWindowHooks {
  std::function<std::unique_ptr<BaseManager>(const Config&)> make_manager;
  AgentController::Environment agent_env;
  std::function<bool()> tray_available;
  std::function<void(const QUrl&)> open_url;
  std::function<void()> quit_application;
  Dialogs dialogs;
};

// What the window and its jobs share; alive as long as the window or a job holds it.
struct MainWindowCore {
  MainWindowCore(const Config& config, std::shared_ptr<AuthClient> client, const MainWindowHooks& hooks);
  ~MainWindowCore();

  Config config;
  std::shared_ptr<AuthClient> client;
  // Empty when the manager cannot be made here; `manager_error` says why.
  std::unique_ptr<BaseManager> wg;
  std::string manager_error;
  // Empty when the agent cannot be made here; `agent_error` says why.
  std::unique_ptr<AgentController> agent;
  std::string agent_error;

  bool installed() const;
  bool running() const;
  std::string device_id() const;
  // Stops serving, unlinks at the backend while the session is valid, then
  // deletes the local link data and turns start at boot off; log lines.
  // With `for_good` the agent is shut down for good instead of stopped.
  Lines abandonar_equipo(bool for_good = false);
  // Tells the backend that this device stops serving (failures are only logged).
  void avisar_que_deja_de_servir();
};

class MainWindow : public MainWindowBase {
  Q_OBJECT
 public:
  static constexpr int REFRESH_MS = 5000;
  static constexpr int TRAY_NOTICE_MS = 6000;

  MainWindow(const Config& config, std::shared_ptr<AuthClient> client, MainWindowHooks hooks = {},
             QWidget* parent = nullptr);
  ~MainWindow() override;

  ServerPanel* panel() const { return panel_; }
  const std::shared_ptr<MainWindowCore>& core() const { return core_; }
  QSystemTrayIcon* tray() const { return tray_; }
  QMenu* tray_menu() const { return tray_menu_; }
  // The notice shown by the tray the first time the window hides there (Linux), or nullptr.
  TrayNotice* tray_notice() const { return tray_notice_; }
  QTimer& status_timer() { return status_timer_; }
  QTimer& session_timer() { return session_timer_; }
  bool quitting() const { return quitting_; }
  // A job of any kind still running.
  bool jobs_running() const;

  // ---- what the window does (public for the tests) ----
  void retranslate(bool refresh = true);
  void _refresh_status();
  void _prepare_server();
  void _run_provisioning();
  void _start_worker(const QString& mode, bool replace = false);
  void _on_start();
  void _on_stop();
  void _recheck_network();
  void _on_unlink();
  void _on_logout();
  void _refresh_session();
  void _on_autostart_toggled(bool checked);
  void _refresh_autostart_box();
  void _open_plans();
  void _show_from_tray();
  void quit_app();
  void _log(const QString& message);

 Q_SIGNALS:
  // Another device now serves the account (empty: this one was unlinked elsewhere).
  void servidor_reemplazado(const QString& device);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void _on_provisioning_done(const QStringList& lines);
  void _on_provisioning_decision(const Json& data);
  void _on_provisioning_failed(const QString& message);
  void _on_servidor_reemplazado(const QString& device);
  void _on_logout_done(const Json& result, const QString& error);
  void _botones_de_abandono(bool active);
  // The user declined to make this computer the account's server.
  void _no_es_el_servidor(const Json& decision);
  void _stop_unused_tunnel();
  // A stop of the tunnel on a worker (`work` returns the lines to log); with
  // `unused`, one the window makes because no account uses this computer.
  void _stop_job(std::function<Json()> work, bool unused = false);
  void _on_make_server();
  void _set_busy(bool busy, bool stopping = false);
  void _log_lines(const Lines& lines);
  void _log_relay_lines();
  Lines _lan_access_lines();
  void _build_tray();
  void _show_tray_notice();
  void _stop_timers();

  MainWindowHooks hooks_;
  std::shared_ptr<MainWindowCore> core_;
  ServerPanel* panel_ = nullptr;
  QSystemTrayIcon* tray_ = nullptr;
  QMenu* tray_menu_ = nullptr;
  TrayNotice* tray_notice_ = nullptr;
  QTimer status_timer_;
  QTimer session_timer_;

  QPointer<Worker> provisioning_job_;
  QPointer<Worker> refresh_job_;
  QPointer<Worker> network_job_;
  QPointer<Worker> start_job_;
  QPointer<Worker> stop_job_;
  QPointer<Worker> logout_job_;
  QPointer<Worker> unlink_job_;
  // Gone with the window: the agent's takeover hook checks it on the GUI thread.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);

  bool quitting_ = false;
  bool tray_notice_shown_ = false;
  bool logout_unlinks_ = false;
  // The account does not use this computer (the user declined); the answer declined.
  bool not_server_ = false;
  bool stopped_unused_ = false;  // the window stopped the tunnel for that reason
  Json declined_ = Json::object();
};

}  // namespace veltra::ui
