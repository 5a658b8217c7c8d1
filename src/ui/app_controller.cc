/*
 * Runs the desktop application and moves it between the splash, sign-in, verification and main
 * windows. run_desktop sets up Qt, the log and the language, then lets an AppController drive the
 * event loop. From start() on, signals of the windows and of the resume worker choose the next
 * step. The signed-in AuthClient travels with them as a shared pointer until open_main hands it to
 * the main window or to the verification gate.
 */
#include "ui/app_controller.h"

#include <QApplication>
#include <QLocale>
#include <QMessageBox>

#include "auth/session_store.h"
#include "base/log.h"
#include "i18n.h"
#include "platform_utils.h"
#include "startup.h"
#include "ui/style.h"
#include "ui/widgets.h"
#include "ui/worker.h"

VELTRA_LOGGER(lc_app, "main")

namespace veltra::ui {

namespace {

// Takes a window out of its slot and closes it; it is deleted once control is
// back in the event loop (it may be in the middle of its own signal).
template <typename W>
void release(QPointer<W>& slot) {
  W* window = slot.data();
  slot = nullptr;
  // The slot may well be empty: after a resumed session open_main finds no sign-in window to
  // close.
  if (!window) return;
  window->close();
  window->deleteLater();
}

// Longest wait for jobs still running when the application ends.
constexpr unsigned long WORKER_WAIT_MS = 30000;

}  // namespace

AppController::Hooks AppController::default_hooks() { return {is_admin, default_main_window_factory()}; }

AppController::AppController(QApplication* app, const Config& config, Hooks hooks)
    : app_(app), config_(config), hooks_(std::move(hooks)) {}

AppController::~AppController() {
  // Deleting a null pointer does nothing, so empty slots need no check. The resume worker is not
  // deleted here; run_desktop waits for running jobs afterwards.
  delete login_.data();
  delete verify_.data();
  delete main_.data();
  delete splash_.data();
}

void AppController::start() {
  std::optional<Json> session;
  if (config_.remember_session()) session = session_store::load(config_.data_dir());
  if (session)
    _restore_session(*session);
  else
    show_login();
}

void AppController::_restore_session(const Json& session) {
  std::string email = session["email"].get<std::string>();
  std::string refresh = session["refresh"].get<std::string>();
  QString shown = QString::fromStdString(email);
  splash_ = new SplashWindow(shown);
  splash_->show();

  auto client = std::make_shared<AuthClient>(config_);
  fs::path data_dir = config_.data_dir();
  // The job captures copies and a shared client, nothing of the controller, so it can finish even
  // if the controller is gone by then.
  restore_worker_ = new AuthWorker([client, email, refresh, data_dir] {
    try {
      return client->restore(email, refresh);
    } catch (...) {
      // a session that cannot be resumed is not tried again at the next start
      session_store::clear(data_dir);
      throw;
    }
  });
  // Connected before start(), so that even an immediate result is received. With the controller as
  // context, a result that comes after its destruction is dropped.
  connect(restore_worker_, &AuthWorker::success, this, [this, client](const Json&) { _on_restored(client); });
  connect(restore_worker_, &AuthWorker::failure, this,
          [this, shown](const QString& message) { _on_restore_failed(shown, message); });
  restore_worker_->start();
}

void AppController::_on_restored(std::shared_ptr<AuthClient> client) {
  QPointer<SplashWindow> old = splash_;
  // Emptied before the next window opens, because _maybe_quit takes a filled splash slot for a
  // resume still under way.
  splash_ = nullptr;
  open_main(std::move(client));
  release(old);
}

void AppController::_on_restore_failed(const QString& email, const QString& message) {
  QPointer<SplashWindow> old = splash_;
  splash_ = nullptr;
  show_login(email, message);
  release(old);
}

void AppController::open_main(std::shared_ptr<AuthClient> client) {
  // Sign-in, resume and verification all come through here, so none of them skips this check.
  // login_ is still filled at this point, and show_verify closes that window.
  if (client->needs_email_verification()) {
    show_verify(std::move(client));
    return;
  }
  QPointer<LoginWindow> old = login_;
  login_ = nullptr;
  main_ = hooks_.main_window(config_, std::move(client));
  connect(main_, &MainWindowBase::logged_out, this, [this] { show_login(); });
  main_->show();
  release(old);

  // Reached without rights after --no-admin, or when the elevated relaunch failed and start-up
  // went on regardless.
  if (!hooks_.is_admin()) {
    auto* box = new QMessageBox(QMessageBox::Warning, QString::fromStdString(t("main.noadmin_title")),
                                QString::fromStdString(t("main.noadmin_text", {{"hint", elevation_hint()}})),
                                QMessageBox::Ok, main_);
    apply_box_look(box, "shield-fill-exclamation", "warn");
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();  // modal over the main window, whose own start-up goes on meanwhile
  }
}

void AppController::show_verify(std::shared_ptr<AuthClient> client) {
  auto* window = new VerifyEmailWindow(std::move(client));
  connect(window, &VerifyEmailWindow::verified, this, &AppController::_on_verified);
  connect(window, &VerifyEmailWindow::logged_out, this, &AppController::_on_verify_logout);
  QPointer<LoginWindow> old = login_;
  login_ = nullptr;
  verify_ = window;
  verify_->show();
  release(old);
}

void AppController::_on_verified(std::shared_ptr<AuthClient> client) {
  QPointer<VerifyEmailWindow> old = verify_;
  // The slot is freed first because open_main may fill it again through show_verify; the local
  // pointer still names the old window.
  verify_ = nullptr;
  open_main(std::move(client));
  release(old);
}

void AppController::_on_verify_logout() {
  QPointer<VerifyEmailWindow> old = verify_;
  verify_ = nullptr;
  // Without this, a remembered session would bring the same unconfirmed account back at the next
  // start.
  session_store::clear(config_.data_dir());
  show_login();
  release(old);
}

void AppController::show_login(const QString& email, const QString& message) {
  // The main window emits logged_out and then closes itself: it is released
  // here but deleted only once control is back in the event loop.
  if (main_) {
    main_->deleteLater();
    main_ = nullptr;
  }
  // The callers in this file arrive with login_ empty, so no earlier sign-in window is lost here.
  login_ = new LoginWindow(config_, email, message);
  connect(login_, &LoginWindow::logged_in, this, &AppController::open_main);
  login_->show();
}

bool AppController::_maybe_quit() {
  // A closed sign-in window stays in its slot but is hidden, so closing it with the other slots
  // empty quits. A main window hidden in the tray still fills main_ and keeps the application
  // running.
  bool quit = !main_ && (!login_ || login_->isHidden()) && (!verify_ || verify_->isHidden()) && !splash_;
  if (quit) app_->quit();
  return quit;
}

void _load_fonts(QApplication&) { load_fonts(); }

std::string config_error_text(const Config& config) {
  std::string shown;
  for (const auto& e : config.errors())
    shown += (shown.empty() ? "" : "\n\n") +
             t("app.config_error", {{"file", e.file()}, {"key", e.key()}, {"value", e.value()}, {"range", e.accepted()}});
  return shown;
}

int run_desktop(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Veltra Server");
  QApplication::setOrganizationName("Veltra");
  QApplication::setQuitOnLastWindowClosed(false);  // the main window lives on in the tray
  _load_fonts(app);
  app.setStyleSheet(stylesheet());
  fs::path ico = assets_root() / "logo.ico";
  std::error_code ec;
  if (fs::exists(ico, ec)) QApplication::setWindowIcon(QIcon(QString::fromStdString(ico.string())));

  Config config;
  _setup_logging(config);
  // Comes before the first translated text, which may be the configuration error below.
  std::string language = i18n::init(config.data_dir(), QLocale::system().name().toStdString());
  log_info(lc_app(), "Veltra Server en %s, admin=%s, idioma=%s", PLATFORM_NAME(), is_admin() ? "True" : "False",
           language);
  if (!config.errors().empty()) {
    for (const auto& e : config.errors()) log_error(lc_app(), "%s", e.what());
    const std::string shown = config_error_text(config);
    QMessageBox::critical(nullptr, QString::fromStdString(t("app.name")), QString::fromStdString(shown));
    return 2;
  }

  int code;
  {
    // The inner block destroys the controller and its windows while the QApplication still exists,
    // and before the wait for workers.
    AppController controller(&app, config);
    controller.start();
    QObject::connect(&app, &QGuiApplication::lastWindowClosed, &controller, &AppController::_maybe_quit);
    code = QApplication::exec();
  }
  // Leaving the event loop cancels no job: a sign-in may still be saving its session, so it gets
  // up to 30 seconds.
  wait_for_workers(WORKER_WAIT_MS);
  return code;
}

}  // namespace veltra::ui
