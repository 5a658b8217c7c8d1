#pragma once
// How the window flow opens "the main window": through a factory, so that the
// server panel plugs in without the flow knowing it, and tests can open a
// small stand-in instead.

#include <QWidget>
#include <functional>
#include <memory>

#include "auth/auth_client.h"
#include "config.h"

namespace veltra::ui {

// What the flow needs of the main window: a top-level window that says when
// the user has logged out. It closes itself right after emitting logged_out;
// the flow releases it only once control is back in the event loop.
class MainWindowBase : public QWidget {
  Q_OBJECT
 public:
  using QWidget::QWidget;

 Q_SIGNALS:
  void logged_out();
};

// Makes the main window for the signed-in client (the flow shows it).
using MainWindowFactory = std::function<MainWindowBase*(const Config&, std::shared_ptr<AuthClient>)>;

// The main window of this build.
MainWindowFactory default_main_window_factory();

// A minimal main window: who is signed in and a logout button that forgets
// the saved session, signs the client out, emits logged_out and closes.
class StandInMainWindow : public MainWindowBase {
  Q_OBJECT
 public:
  StandInMainWindow(const Config& config, std::shared_ptr<AuthClient> client, QWidget* parent = nullptr);
  std::shared_ptr<AuthClient> client() const { return client_; }
  void logout();

 private:
  Config config_;
  std::shared_ptr<AuthClient> client_;
};

}  // namespace veltra::ui
