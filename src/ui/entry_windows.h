#pragma once
// The windows before the server panel: the splash while a saved session is
// resumed, the sign-in window and the e-mail verification gate. All three
// share the entry look: a white dotted background and one centred card.

#include <QAction>
#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <memory>

#include "auth/auth_client.h"
#include "config.h"
#include "ui/worker.h"

class QVBoxLayout;

namespace veltra::ui {

// Small fixed window showing the e-mail of the session being resumed.
class SplashWindow : public QWidget {
 public:
  explicit SplashWindow(const QString& email, QWidget* parent = nullptr);
};

// E-mail and password, signed in on a worker thread; on success the window's
// own client is handed on with logged_in.
class LoginWindow : public QWidget {
  Q_OBJECT
 public:
  explicit LoginWindow(const Config& config, const QString& email = {}, const QString& message = {},
                       QWidget* parent = nullptr);

  // Backend page where a password is reset, in the language `language`.
  static QString forgot_password_url(const Config& config, const std::string& language);

  std::shared_ptr<AuthClient> client() const { return client_; }
  QLineEdit* email_field() const { return email_; }
  QLineEdit* password_field() const { return password_; }
  QAction* eye_action() const { return eye_; }
  QCheckBox* remember_box() const { return remember_; }
  QLabel* error_label() const { return error_; }
  QPushButton* login_button() const { return button_; }
  QLabel* forgot_link() const { return forgot_; }
  QLabel* no_account_hint() const { return no_account_; }
  bool loading() const { return worker_ != nullptr; }

  void _alternar_contrasena();
  void _on_login_clicked();

 Q_SIGNALS:
  void logged_in(std::shared_ptr<veltra::AuthClient> client);

 private:
  void _on_success();
  void _on_failure(const QString& message);
  void _set_loading(bool loading);

  Config config_;
  std::shared_ptr<AuthClient> client_;
  QPointer<AuthWorker> worker_;
  QLineEdit* email_;
  QLineEdit* password_;
  QAction* eye_;
  QCheckBox* remember_;
  QLabel* error_;
  QPushButton* button_;
  QLabel* forgot_;
  QLabel* no_account_;
};

// The gate for an account whose e-mail is not confirmed yet: send the mail
// again, check again, or log out.
class VerifyEmailWindow : public QWidget {
  Q_OBJECT
 public:
  explicit VerifyEmailWindow(std::shared_ptr<AuthClient> client, QWidget* parent = nullptr);

  std::shared_ptr<AuthClient> client() const { return client_; }
  QPushButton* resend_button() const { return resend_; }
  QPushButton* check_button() const { return check_; }
  QPushButton* logout_button() const { return logout_; }
  QLabel* notice() const { return notice_; }
  bool busy() const { return task_ != nullptr; }

  void _on_resend();
  void _on_check();
  void _on_logout();
  // Shows a progress or result notice (amber and bold for an alert); empty hides it.
  void _decir(const QString& text, bool alert = false);

 Q_SIGNALS:
  void verified(std::shared_ptr<veltra::AuthClient> client);
  void logged_out();

 private:
  void _ocupado(bool busy);
  // Sizes the window to its content at the fixed width.
  void _fit_height();
  // Keeps room for the tallest notice at `width`, shown or not.
  void _reserve_notice_room(int width);

  std::shared_ptr<AuthClient> client_;
  QPointer<Task> task_;
  QPushButton* resend_;
  QPushButton* check_;
  QPushButton* logout_;
  QLabel* notice_;
};

// The card every entry window centres: a "hero" frame with the soft shadow
// and, faint behind its upper part, the whole dotted world map at the card's
// width (the windows are too narrow to show it whole around the card).
class EntryCard : public QFrame {
 public:
  static constexpr int MAP_INSET = 18;  // from the card's sides and top
  static constexpr qreal MAP_OPACITY = 0.45;
  explicit EntryCard(QWidget* parent = nullptr);
  // Where the map is drawn, in the card's coordinates; empty without the image.
  QRect map_rect() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QPixmap map_;
};
EntryCard* hero_card(QWidget* parent);
// A hero card filling `window` inside 36 px margins; returns the card's
// column (margins 30 at the sides, `vertical_margin` above and below).
QVBoxLayout* hero_column(QWidget* window, int vertical_margin, int spacing);

}  // namespace veltra::ui
