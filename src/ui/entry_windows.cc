#include "ui/entry_windows.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>
#include <algorithm>

#include "auth/session_store.h"
#include "i18n.h"
#include "ui/icons.h"
#include "ui/style.h"
#include "ui/widgets.h"
#include "ui/worker.h"

namespace veltra::ui {

namespace {

QString tr_(const std::string& key, const std::map<std::string, std::string>& variables = {}) {
  return QString::fromStdString(t(key, variables));
}

// The entry look: a white window; the dotted map is drawn by the card.
void entry_root(QWidget* window) {
  window->setObjectName("loginRoot");
  window->setAttribute(Qt::WA_StyledBackground, true);
  window->setStyleSheet("QWidget#loginRoot { background-color: #ffffff; }");
}

QLabel* centred_label(const QString& text, const char* object_name, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(object_name);
  label->setAlignment(Qt::AlignCenter);
  // Texts from the backend (an e-mail, an error's detail) are shown as they are, never as markup.
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  return label;
}

const char* LINK_STYLE = "color:#0ea2bd;text-decoration:none";

QString anchor(const QString& href, const QString& text) {
  return QString("<a href=\"%1\" style=\"%2\">%3</a>").arg(href.toHtmlEscaped(), LINK_STYLE, text.toHtmlEscaped());
}

// Lays a row out top to bottom when its widgets, at the size their text
// needs in the current language, do not fit side by side in `width`: longer
// translations stack instead of being cut.
void stack_if_too_wide(QBoxLayout* row, int width) {
  int needed = 0;
  int widgets = 0;
  for (int i = 0; i < row->count(); ++i) {
    QWidget* w = row->itemAt(i)->widget();
    if (!w) continue;
    w->ensurePolished();
    needed += w->sizeHint().width();
    ++widgets;
  }
  needed += std::max(0, widgets - 1) * std::max(row->spacing(), 8);
  if (needed <= width) return;
  row->setDirection(QBoxLayout::TopToBottom);
  for (int i = 0; i < row->count(); ++i)
    if (row->itemAt(i)->spacerItem()) row->removeItem(row->itemAt(i--));
}

}  // namespace

EntryCard::EntryCard(QWidget* parent) : QFrame(parent) {
  setObjectName("hero");
  add_shadow(this);
  // The sharper image where the screen has the pixels for it.
  const bool dense = qApp && qApp->devicePixelRatio() > 1.0;
  for (const char* name : {dense ? "world-map-dots@2x.png" : "world-map-dots.png", "world-map-dots.png"}) {
    std::error_code ec;
    std::filesystem::path file = assets_root() / name;
    if (std::filesystem::is_regular_file(file, ec) && map_.load(QString::fromStdString(file.string()))) break;
  }
}

QRect EntryCard::map_rect() const {
  if (map_.isNull()) return {};
  const int width = std::max(0, this->width() - 2 * MAP_INSET);
  return QRect(MAP_INSET, MAP_INSET, width, width * map_.height() / std::max(1, map_.width()));
}

void EntryCard::paintEvent(QPaintEvent* event) {
  QFrame::paintEvent(event);  // the card itself
  if (map_.isNull()) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.setOpacity(MAP_OPACITY);
  painter.drawPixmap(map_rect(), map_);
}

EntryCard* hero_card(QWidget* parent) { return new EntryCard(parent); }

QVBoxLayout* hero_column(QWidget* window, int vertical_margin, int spacing) {
  auto* outer = new QVBoxLayout(window);
  outer->setContentsMargins(36, 36, 36, 36);
  EntryCard* card = hero_card(window);
  outer->addWidget(card);
  auto* col = new QVBoxLayout(card);
  col->setContentsMargins(30, vertical_margin, 30, vertical_margin);
  col->setSpacing(spacing);
  return col;
}

// ---- splash ----

SplashWindow::SplashWindow(const QString& email, QWidget* parent) : QWidget(parent) {
  entry_root(this);
  setWindowTitle(tr_("app.name"));
  setFixedSize(420, 280);
  QVBoxLayout* col = hero_column(this, 28, 8);
  QWidget* card = col->parentWidget();
  col->addStretch(1);
  col->addWidget(logo_widget(44, card), 0, Qt::AlignHCenter);
  col->addWidget(centred_label(tr_("splash.title"), "heroTitle", card));
  col->addWidget(centred_label(email, "heroSub", card));
  col->addStretch(1);
}

// ---- sign-in ----

QString LoginWindow::forgot_password_url(const Config& config, const std::string& language) {
  std::string prefix = language == i18n::DEFAULT ? "" : "/" + language;
  return QString::fromStdString(config.backend_base_url() + prefix + "/reset_password/");
}

LoginWindow::LoginWindow(const Config& config, const QString& email, const QString& message, QWidget* parent)
    : QWidget(parent), config_(config), client_(std::make_shared<AuthClient>(config)) {
  entry_root(this);
  setWindowTitle(tr_("login.window_title"));
  setFixedSize(440, 580);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(34, 24, 34, 22);
  outer->addStretch(1);
  EntryCard* card = hero_card(this);
  outer->addWidget(card);
  outer->addStretch(1);

  auto* col = new QVBoxLayout(card);
  col->setContentsMargins(30, 18, 30, 22);
  col->setSpacing(4);

  auto* brand_row = new QHBoxLayout();
  brand_row->addStretch(1);
  brand_row->addWidget(new Brand(30, 22, card));
  brand_row->addStretch(1);
  col->addLayout(brand_row);
  col->addSpacing(10);

  auto* headline = centred_label(tr_("login.headline"), "heroTitle", card);
  headline->setTextFormat(Qt::RichText);
  headline->setWordWrap(true);
  headline->setMinimumHeight(30);
  col->addWidget(headline);
  auto* subtitle = centred_label(tr_("login.subtitle"), "heroSub", card);
  subtitle->setWordWrap(true);
  col->addWidget(subtitle);
  col->addSpacing(14);

  auto* email_label = new QLabel(tr_("login.email_label"), card);
  email_label->setObjectName("fieldLabel");
  col->addWidget(email_label);
  email_ = new QLineEdit(card);
  email_->setPlaceholderText(tr_("login.email_hint"));
  email_->setClearButtonEnabled(true);
  email_->addAction(icons::icon("envelope-fill", MUTED, 16), QLineEdit::LeadingPosition);
  col->addWidget(email_);
  col->addSpacing(6);

  auto* password_label = new QLabel(tr_("login.password_label"), card);
  password_label->setObjectName("fieldLabel");
  col->addWidget(password_label);
  password_ = new QLineEdit(card);
  password_->setEchoMode(QLineEdit::Password);
  password_->setPlaceholderText(tr_("login.password_hint"));
  password_->addAction(icons::icon("lock-fill", MUTED, 16), QLineEdit::LeadingPosition);
  eye_ = password_->addAction(icons::icon("eye-fill", MUTED, 16), QLineEdit::TrailingPosition);
  eye_->setToolTip(tr_("login.show_password"));
  connect(eye_, &QAction::triggered, this, &LoginWindow::_alternar_contrasena);
  col->addWidget(password_);
  col->addSpacing(4);

  auto* options = new QHBoxLayout();
  remember_ = new QCheckBox(tr_("login.remember"), card);
  remember_->setToolTip(tr_("login.remember_tip"));
  remember_->setChecked(config_.remember_session());
  options->addWidget(remember_);
  options->addStretch(1);
  forgot_ = new QLabel(card);
  forgot_->setObjectName("link");
  forgot_->setCursor(Qt::PointingHandCursor);
  forgot_->setOpenExternalLinks(true);
  forgot_->setTextFormat(Qt::RichText);
  forgot_->setText(anchor(forgot_password_url(config_, i18n::current_language()), tr_("login.forgot")));
  options->addWidget(forgot_);
  stack_if_too_wide(options, 440 - 34 - 34 - 30 - 30);
  col->addLayout(options);

  error_ = new QLabel(card);
  error_->setObjectName("error");
  error_->setTextFormat(Qt::PlainText);
  error_->setWordWrap(true);
  error_->setMinimumHeight(18);
  col->addWidget(error_);
  col->addSpacing(6);  // an error must not sit on the button

  button_ = new QPushButton(tr_("login.button"), card);
  set_button_icon(button_, "shield-fill-check", "#ffffff", 16);
  button_->setMinimumHeight(40);
  button_->setCursor(Qt::PointingHandCursor);
  connect(button_, &QPushButton::clicked, this, &LoginWindow::_on_login_clicked);
  col->addWidget(button_);
  col->addSpacing(8);

  no_account_ = new QLabel(card);
  no_account_->setObjectName("subtitle");
  no_account_->setWordWrap(true);
  no_account_->setAlignment(Qt::AlignCenter);
  no_account_->setOpenExternalLinks(true);
  no_account_->setTextFormat(Qt::RichText);
  no_account_->setText(tr_("login.no_account").toHtmlEscaped() +
                       anchor(QString::fromStdString(config_.backend_base_url()),
                              QString::fromStdString(config_.backend_host())));
  col->addWidget(no_account_);

  connect(password_, &QLineEdit::returnPressed, this, &LoginWindow::_on_login_clicked);
  connect(email_, &QLineEdit::returnPressed, password_, qOverload<>(&QWidget::setFocus));

  if (!email.isEmpty()) {
    email_->setText(email);
    password_->setFocus();
  }
  if (!message.isEmpty()) error_->setText(message);
}

void LoginWindow::_alternar_contrasena() {
  bool hidden = password_->echoMode() == QLineEdit::Password;
  password_->setEchoMode(hidden ? QLineEdit::Normal : QLineEdit::Password);
  eye_->setIcon(icons::icon(hidden ? "eye-slash-fill" : "eye-fill", MUTED, 16));
  eye_->setToolTip(tr_(hidden ? "login.hide_password" : "login.show_password"));
}

void LoginWindow::_on_login_clicked() {
  if (worker_) return;
  std::string email = email_->text().trimmed().toStdString();
  std::string password = password_->text().toStdString();
  if (email.empty() || password.empty()) {
    error_->setText(tr_("login.missing_fields"));
    return;
  }
  _set_loading(true);
  error_->clear();
  // The box decides for this sign-in; the saved session is written on the
  // worker too, because the credential store may take its time (an unlock
  // prompt) and the window must not freeze meanwhile.
  bool remember = remember_->isChecked();
  fs::path data_dir = config_.data_dir();
  std::shared_ptr<AuthClient> client = client_;
  worker_ = new AuthWorker([client, email, password, remember, data_dir] {
    Json user = client->login(email, password);
    std::optional<Json> session = client->session();
    if (remember && session) {
      try {
        session_store::save(data_dir, (*session)["email"].get<std::string>(), (*session)["refresh"].get<std::string>());
      } catch (const std::exception&) {
        // not remembered: the next start asks again
      }
    } else {
      session_store::clear(data_dir);
    }
    return user;
  });
  connect(worker_, &AuthWorker::success, this, [this](const Json&) { _on_success(); });
  connect(worker_, &AuthWorker::failure, this, &LoginWindow::_on_failure);
  worker_->start();
}

void LoginWindow::_on_success() {
  worker_ = nullptr;
  _set_loading(false);
  Q_EMIT logged_in(client_);
}

void LoginWindow::_on_failure(const QString& message) {
  worker_ = nullptr;
  _set_loading(false);
  error_->setText(message);
  // The fields were disabled while the request ran, which took the keyboard
  // focus away: give it back where the next attempt starts, ready to retype.
  password_->setFocus(Qt::OtherFocusReason);
  password_->selectAll();
}

void LoginWindow::_set_loading(bool loading) {
  button_->setEnabled(!loading);
  button_->setText(tr_(loading ? "login.connecting" : "login.button"));
  email_->setEnabled(!loading);
  password_->setEnabled(!loading);
  remember_->setEnabled(!loading);
}

// ---- e-mail verification ----

namespace {
constexpr int VERIFY_WIDTH = 470;
constexpr int VERIFY_MIN_HEIGHT = 430;
}  // namespace

VerifyEmailWindow::VerifyEmailWindow(std::shared_ptr<AuthClient> client, QWidget* parent)
    : QWidget(parent), client_(std::move(client)) {
  entry_root(this);
  setWindowTitle(tr_("app.name"));
  setFixedWidth(VERIFY_WIDTH);
  setMinimumHeight(VERIFY_MIN_HEIGHT);

  QVBoxLayout* col = hero_column(this, 26, 12);
  QWidget* card = col->parentWidget();
  col->addWidget(logo_widget(40, card), 0, Qt::AlignHCenter);
  col->addWidget(new RoundIcon("envelope-fill", "warn", 44, card), 0, Qt::AlignHCenter);
  col->addWidget(centred_label(tr_("verify.title"), "heroTitle", card));
  Json user = client_->user();
  std::string email = user.is_object() && user.contains("email") ? json_text(user["email"]) : "";
  col->addWidget(centred_label(QString::fromStdString(email), "heroSub", card));
  auto* text = centred_label(tr_("verify.text"), "subtitle", card);
  text->setWordWrap(true);
  col->addWidget(text);
  notice_ = centred_label({}, "heroSub", card);
  notice_->setWordWrap(true);
  notice_->setContentsMargins(0, 6, 0, 0);
  _reserve_notice_room(VERIFY_WIDTH - 36 - 36 - 30 - 30);
  notice_->hide();
  col->addWidget(notice_);
  col->addStretch(1);

  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(8);
  resend_ = new QPushButton(tr_("verify.resend"), card);
  resend_->setObjectName("secondary");
  resend_->setCursor(Qt::PointingHandCursor);
  check_ = new QPushButton(tr_("verify.check"), card);
  check_->setCursor(Qt::PointingHandCursor);
  buttons->addWidget(resend_);
  buttons->addWidget(check_);
  stack_if_too_wide(buttons, VERIFY_WIDTH - 36 - 36 - 30 - 30);
  col->addLayout(buttons);

  logout_ = new QPushButton(tr_("main.logout"), card);
  logout_->setObjectName("linkish");
  logout_->setCursor(Qt::PointingHandCursor);
  logout_->setStyleSheet("color: #1a1f24; border: none; background: transparent;");
  col->addWidget(logout_, 0, Qt::AlignHCenter);

  connect(resend_, &QPushButton::clicked, this, &VerifyEmailWindow::_on_resend);
  connect(check_, &QPushButton::clicked, this, &VerifyEmailWindow::_on_check);
  connect(logout_, &QPushButton::clicked, this, &VerifyEmailWindow::_on_logout);
  _fit_height();
}

// Not adjustSize(): for a window it caps the height at two thirds of the
// screen, counted in logical pixels (a 1400 px screen at scale 2 gives 466),
// and the window's own minimum height stands in for the layout's minimum, so
// nothing kept the content from being squeezed: the stacked buttons slid over
// one another. The height here is what the content needs at the fixed width,
// wrapped texts included, and that is also the least the window may shrink to.
void VerifyEmailWindow::_fit_height() {
  ensurePolished();
  // The card's layout has taken the change (a notice shown or re-worded), but
  // the window's layout keeps the card's old size until a posted layout
  // request gets to it: have it measure the card again now.
  notice_->parentWidget()->updateGeometry();
  QLayout* content = layout();
  int needed = content->totalMinimumHeightForWidth(VERIFY_WIDTH);
  setMinimumHeight(std::max(VERIFY_MIN_HEIGHT, needed));
  resize(VERIFY_WIDTH, std::max(minimumHeight(), content->totalHeightForWidth(VERIFY_WIDTH)));
}

// The notice comes and goes under the pointer's way to the buttons: the room
// for the tallest of the window's notices, in either look, is kept from the
// start, so that showing one moves nothing.
void VerifyEmailWindow::_reserve_notice_room(int width) {
  int tallest = 0;
  for (const char* look : {"statusWarn", "heroSub"}) {
    notice_->setObjectName(look);
    repolish(notice_);
    for (const char* key : {"verify.sending", "verify.sent", "verify.send_error", "verify.checking", "verify.not_yet"}) {
      notice_->setText(tr_(key));
      tallest = std::max(tallest, notice_->heightForWidth(width));
    }
  }
  notice_->clear();
  notice_->setMinimumHeight(tallest);
  QSizePolicy policy = notice_->sizePolicy();
  policy.setRetainSizeWhenHidden(true);
  notice_->setSizePolicy(policy);
}

void VerifyEmailWindow::_decir(const QString& text, bool alert) {
  notice_->setObjectName(alert ? "statusWarn" : "heroSub");
  repolish(notice_);
  notice_->setText(text);
  notice_->setVisible(!text.isEmpty());
  _fit_height();
}

void VerifyEmailWindow::_ocupado(bool busy) {
  resend_->setEnabled(!busy);
  check_->setEnabled(!busy);
}

void VerifyEmailWindow::_on_resend() {
  if (task_) return;
  _ocupado(true);
  _decir(tr_("verify.sending"));
  std::shared_ptr<AuthClient> client = client_;
  task_ = new Task([client] { return Json(client->resend_verification()); });
  connect(task_, &Task::done, this, [this](const Json& sent) {
    task_ = nullptr;
    _ocupado(false);
    if (sent.is_boolean() && sent.get<bool>())
      _decir(tr_("verify.sent"));
    else
      _decir(tr_("verify.send_error"), true);
  });
  task_->start();
}

void VerifyEmailWindow::_on_check() {
  if (task_) return;
  _ocupado(true);
  _decir(tr_("verify.checking"));
  std::shared_ptr<AuthClient> client = client_;
  task_ = new Task([client] { return client->me(); });
  connect(task_, &Task::done, this, [this](const Json& profile) {
    task_ = nullptr;
    _ocupado(false);
    if (profile.is_object() && !profile.empty()) client_->merge_user(profile);
    if (!client_->needs_email_verification()) {
      Q_EMIT verified(client_);
      return;
    }
    _decir(tr_("verify.not_yet"), true);
  });
  task_->start();
}

void VerifyEmailWindow::_on_logout() { Q_EMIT logged_out(); }

}  // namespace veltra::ui
