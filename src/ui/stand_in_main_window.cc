/*
 * Shows a small white window with the signed-in account's email and a logout button. The
 * constructor reads the account once from the client, so the label doesn't follow later changes.
 * The button leads to logout(), which ends the session, emits logged_out and closes the window.
 */
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "auth/session_store.h"
#include "ui/entry_windows.h"
#include "i18n.h"
#include "ui/main_window_seam.h"
#include "ui/style.h"
#include "ui/widgets.h"

namespace veltra::ui {

StandInMainWindow::StandInMainWindow(const Config& config, std::shared_ptr<AuthClient> client, QWidget* parent)
    : MainWindowBase(parent), config_(config), client_(std::move(client)) {
  setObjectName("loginRoot");
  setWindowTitle(QString::fromStdString(t("main.window_title")));
  // A plain QWidget subclass paints a stylesheet background only with this attribute set.
  setAttribute(Qt::WA_StyledBackground, true);
  setStyleSheet("QWidget#loginRoot { background-color: #ffffff; }");
  setMinimumSize(520, 360);

  QVBoxLayout* col = hero_column(this, 26, 12);
  QWidget* card = col->parentWidget();
  col->addWidget(new Brand(30, 22, card), 0, Qt::AlignHCenter);
  Json user = client_->user();
  std::string email = user.is_object() ? json_text(user.value("email", Json(""))) : "";
  auto* who = new QLabel(QString::fromStdString(email), card);
  who->setObjectName("heroTitle");
  who->setAlignment(Qt::AlignCenter);
  col->addWidget(who);
  col->addStretch(1);
  auto* out = new QPushButton(QString::fromStdString(t("main.logout")), card);
  out->setObjectName("secondary");
  out->setCursor(Qt::PointingHandCursor);
  col->addWidget(out, 0, Qt::AlignHCenter);
  connect(out, &QPushButton::clicked, this, &StandInMainWindow::logout);
}

void StandInMainWindow::logout() {
  // The stored session goes first, so it is gone even if the client's logout throws. Directly
  // connected slots of logged_out run before the window closes.
  session_store::clear(config_.data_dir());
  client_->logout();
  Q_EMIT logged_out();
  close();
}

}  // namespace veltra::ui
