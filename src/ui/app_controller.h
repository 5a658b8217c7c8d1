#pragma once
// The window flow: which window of the desktop application is on screen, and
// how they chain. A saved session is resumed behind a splash, else the
// sign-in window opens; an account whose e-mail is not confirmed stops at the
// verification gate; then the main window, whose logout leads back to
// sign-in. The controller owns the windows in its four slots; a window taken
// out of its slot is closed only after the next one is shown, so that a
// window is always on screen.

#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>

#include "auth/auth_client.h"
#include "config.h"
#include "ui/entry_windows.h"
#include "ui/main_window_seam.h"

class QApplication;

namespace veltra::ui {

class AppController : public QObject {
  Q_OBJECT
 public:
  struct Hooks {
    std::function<bool()> is_admin;
    MainWindowFactory main_window;
  };
  static Hooks default_hooks();

  AppController(QApplication* app, const Config& config, Hooks hooks = default_hooks());
  ~AppController() override;

  void start();
  void show_login(const QString& email = {}, const QString& message = {});
  void show_verify(std::shared_ptr<AuthClient> client);
  void open_main(std::shared_ptr<AuthClient> client);

  // Run when the application's last visible window has closed: quits (and
  // returns true) only when no main window is kept, no splash waits for a
  // resume, and neither the sign-in nor the verification window is shown.
  bool _maybe_quit();

  LoginWindow* login() const { return login_; }
  VerifyEmailWindow* verify() const { return verify_; }
  MainWindowBase* main() const { return main_; }
  SplashWindow* splash() const { return splash_; }

 private:
  void _restore_session(const Json& session);
  void _on_restored(std::shared_ptr<AuthClient> client);
  void _on_restore_failed(const QString& email, const QString& message);
  void _on_verified(std::shared_ptr<AuthClient> client);
  void _on_verify_logout();

  QApplication* app_;
  Config config_;
  Hooks hooks_;
  QPointer<LoginWindow> login_;
  QPointer<VerifyEmailWindow> verify_;
  QPointer<MainWindowBase> main_;
  QPointer<SplashWindow> splash_;
  QPointer<AuthWorker> restore_worker_;
};

// Makes the application's font the base family ("Open Sans", else "Segoe
// UI") at 10 points, after registering the fonts of the assets folder.
void _load_fonts(QApplication& app);

// What the desktop shows, in the user's language, for the values of
// config.ini that its schema refused (one paragraph each); empty when none.
// With any, run_desktop shows it in a message box and ends with status 2.
std::string config_error_text(const Config& config);

// The desktop application: Qt application, fonts, stylesheet, icon, Config,
// log, language, the window flow; returns the event loop's exit code.
int run_desktop(int argc, char** argv);

}  // namespace veltra::ui
